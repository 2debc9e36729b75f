// A file name in the test scratch directory that no other test of any process uses, removed when the
// object dies.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

class Scratch_File {
 public:
  explicit Scratch_File(const std::string& stem) {
    static int serial = 0;
    name_ = ::testing::TempDir() + "cogniflux_" + stem + "_" + std::to_string(::getpid()) + "_" +
            std::to_string(serial++);
  }
  ~Scratch_File() { std::remove(name_.c_str()); }
  Scratch_File(const Scratch_File&) = delete;
  Scratch_File& operator=(const Scratch_File&) = delete;

  const std::string& Name() const { return name_; }

 private:
  std::string name_;
};
