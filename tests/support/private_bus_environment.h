// PrivateBusEnvironment: a GoogleTest global environment that runs one PrivateBus for the whole test
// program (started before the first test, stopped after the last).
//
// Register it at namespace scope in one source file of the test program:
//   ::testing::Environment* const bus_environment =
//       ::testing::AddGlobalTestEnvironment(new test_support::PrivateBusEnvironment);
// GoogleTest owns the object. bus() is null before SetUp and after TearDown.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "tests/support/private_bus.h"

namespace test_support {

class PrivateBusEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    bus_ = std::make_unique<PrivateBus>();
    ASSERT_TRUE(bus_->ok()) << bus_->error();
  }
  void TearDown() override { bus_.reset(); }
  PrivateBus* bus() const { return bus_.get(); }

 private:
  std::unique_ptr<PrivateBus> bus_;
};

}  // namespace test_support
