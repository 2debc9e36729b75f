// TempDir: a fresh, private directory for one test, removed with everything in it on destruction.
//
// The directory is made under $TMPDIR (else /tmp) with mkdtemp, so parallel tests never share one.
// A TempDir owns its directory; it is neither copyable nor movable. Not thread-safe: use it from the
// thread that made it, or share it read-only.
#pragma once

#include <string>

namespace test_support {

class TempDir {
 public:
  // Makes the directory; aborts the test program with a message on stderr if that fails (a test that cannot
  // get a scratch directory cannot mean anything).
  explicit TempDir(const std::string& prefix = "cogniflux-test");
  ~TempDir();  // removes the directory recursively; errors are ignored
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace test_support
