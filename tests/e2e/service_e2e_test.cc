// The server as a service of the user's manager: it tells the manager when it is ready and what it serves
// (a notification socket the test reads, as systemd's would be).
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "platform/messenger.h"
#include "protocol/cogniflux1_interface.h"
#include "protocol/protocol.h"
#include "tests/e2e/server_fixture.h"
#include "tests/platform/bus_test_client.h"

namespace e2e {
namespace {

using namespace protocol;

// A datagram socket bound where NOTIFY_SOCKET will point, as the service manager listens on one.
class NotifySocket {
 public:
  NotifySocket() : path_(dir_.File("notify")) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~NotifySocket() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

  // The next notification, or "" when none comes within `timeout`.
  std::string Next(std::chrono::milliseconds timeout) {
    pollfd ready{fd_, POLLIN, 0};
    if (poll(&ready, 1, int(timeout.count())) <= 0) return "";
    char buffer[4096];
    const ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
    return got > 0 ? std::string(buffer, size_t(got)) : "";
  }

 private:
  test_support::TempDir dir_{"cfx-notify"};
  std::string path_;
  int fd_ = -1;
};

class ServiceTest : public ServerTest {
 protected:
  // Learns XOR for the test client, `count` times: that many networks in the store.
  void Learn_Networks(int count) {
    for (int i = 0; i < count; ++i) {
      BMessage learn = Learn_Request(kClient, {2, 4, 1}, Xor_Inputs(), Xor_Outputs());
      learn.AddInt32(kRandomSeed, 42 + i);
      ASSERT_EQ(Outcome(learn), "leok");
    }
  }
};

// The catalogue is gone, so start-up rebuilds it from the network files before it can serve: the manager
// hears that the store is being reconciled, and READY=1 only once the store holds its networks again, at
// which moment both bus names answer.
TEST_F(ServiceTest, ReadyComesOnceTheStoreIsReconciledAndTheNamesServe) {
  Learn_Networks(3);
  StopServer();
  const std::string catalogue = data_.path() + "/.cogniflux/catalogue.sqlite3";
  for (const char* suffix : {"", "-wal", "-shm"}) unlink((catalogue + suffix).c_str());

  NotifySocket notify;
  ASSERT_TRUE(notify.ok()) << std::strerror(errno);
  server_ = std::make_unique<test_support::ChildProcess>();
  std::string error;
  test_support::ChildOptions child;
  child.env = {{"NOTIFY_SOCKET", notify.path()}};
  ASSERT_TRUE(server_->Start(COGNIFLUX_SERVER_PATH, {"--data-dir", data_.path()}, child, &error)) << error;

  std::vector<std::string> before_ready;
  std::string ready;
  for (std::string note; ready.empty() && !(note = notify.Next(std::chrono::seconds(30))).empty();) {
    if (note.find("READY=1") != std::string::npos) {
      ready = note;
    } else {
      before_ready.push_back(note);
    }
  }
  ASSERT_FALSE(ready.empty()) << "no READY=1 came\n" << server_->Stderr();
  // Read at the moment READY came: the reconciliation has been done and logged already.
  const std::string log = server_->Stderr();
  EXPECT_NE(log.find("there was no catalogue; a new one was made from the network files"), std::string::npos) << log;
  EXPECT_NE(log.find("the store holds 3 networks"), std::string::npos) << log;
  ASSERT_FALSE(before_ready.empty());
  EXPECT_EQ(before_ready.front(), "STATUS=Reconciling the store in " + Settings_Directory());
  EXPECT_EQ(ready, "READY=1\nSTATUS=Serving 3 networks from the store in " + Settings_Directory());

  BMessenger envelope(kServerSignature);
  BMessage ping(four_cc("ping"));
  BMessage answer;
  ASSERT_EQ(envelope.SendMessage(&ping, &answer, 5'000'000, 5'000'000), B_OK);
  EXPECT_EQ(answer.what, kAcknowledgement);
  messaging_test::BusTestClient typed;
  ASSERT_TRUE(typed.ok());
  const messaging_test::BusAnswer think =
      typed.Call(kCognifluxBusName, kCognifluxPath, kCognifluxInterface, "Think",
                 {BBusValue::String(kClient), BBusValue::Int32(0), BBusValue::Doubles({1, 0})});
  EXPECT_EQ(think.error_name, "") << think.error_message;
  ASSERT_EQ(think.values.size(), 1u);
  EXPECT_EQ(think.values[0].DoubleItems().size(), 1u);
}

}  // namespace
}  // namespace e2e
