// LiveServerTest: the fixture of the tests that drive one real server: a private bus, a data directory, a
// client application that collects the replies, and the server itself, started by the test with the
// options it needs.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/reliability/live_server.h"
#include "tests/server/reply_collector.h"
#include "tests/support/private_bus.h"
#include "tests/support/temp_dir.h"

namespace reliability {

class LiveServerTest : public ::testing::Test {
 protected:
  // The client registers under `client_signature`; the data directory's name begins with `data_prefix`.
  LiveServerTest(const char* client_signature, const char* data_prefix)
      : data_(data_prefix), client_signature_(client_signature) {}

  void SetUp() override {
    ASSERT_TRUE(bus_.ok()) << bus_.error();
    client_ = std::make_unique<test_support::ReplyCollector>(client_signature_);
    ASSERT_EQ(client_->InitCheck(), B_OK);
  }
  void TearDown() override {
    if (server_) server_->Kill();
    client_.reset();
  }

  // Starts a server on the data directory with these options (one started before is dropped, and so killed,
  // if it still runs) and waits until it answers.
  void Start_Server(const std::vector<std::string>& options = {}) {
    server_ = std::make_unique<LiveServer>(data_.path());
    std::string error;
    ASSERT_TRUE(server_->Start(options, &error)) << error;
  }

  // Declared first, destroyed last: the server is gone before its directory is.
  test_support::TempDir data_;
  test_support::PrivateBus bus_;
  std::unique_ptr<test_support::ReplyCollector> client_;
  std::unique_ptr<LiveServer> server_;

 private:
  const char* client_signature_;
};

}  // namespace reliability
