// Who may name which application through the typed interface, on the real server and a private bus: with
// --owner-only only the process that owns the application's bus name; a caller in a sandbox (bubblewrap with
// a .flatpak-info in its root) only the application of its id; a caller the server cannot recognise and a
// caller of another user not at all. Every refusal is AccessDenied, saying why, and stores nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "protocol/cogniflux1_interface.h"
#include "protocol/protocol.h"
#include "tests/e2e/server_fixture.h"
#include "tests/platform/bus_test_client.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace e2e {
namespace {

using messaging_test::BusAnswer;
using messaging_test::BusTestClient;
using namespace protocol;

const char* const kUnowned = "application/x-vnd.cogniflux-e2e-unowned";

BBusValue Xor_Settings() {
  BBusValue settings = BBusValue::Dictionary();
  BBusValue layers = BBusValue::Array("u");
  for (uint32 size : {2u, 4u, 1u}) layers.AddItem(BBusValue::UInt32(size));
  settings.AddValue("layers", layers);
  settings.AddDouble("learning_rate", 0.5);
  settings.AddDouble("momentum", 0.9);
  settings.AddDouble("tolerance", 0.1);
  settings.AddValue("seed", BBusValue::UInt32(42));
  return settings;
}

class TypedAccessTest : public ServerTest {
 protected:
  BusAnswer Call(const char* member, const std::vector<BBusValue>& arguments) {
    return bus_.Call(kCognifluxBusName, kCognifluxPath, kCognifluxInterface, member, arguments);
  }
  BusAnswer Learn_And_Wait(const char* application) {
    return Call("LearnAndWait", {BBusValue::String(application), Xor_Settings(),
                                 BBusValue::Doubles({0, 0, 0, 1, 1, 0, 1, 1}), BBusValue::Doubles({0, 1, 1, 0})});
  }

  // What gdbus printed calling ListNetworks for `application` in a sandbox whose root holds `info` as its
  // .flatpak-info (none when empty), and its exit status in *status.
  std::string List_From_Sandbox(const std::string& info, const std::string& application, int* status) {
    const std::string address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const std::string prefix = "unix:path=";
    const std::string socket = address.substr(prefix.size(), address.find(',') - prefix.size());
    const std::string socket_dir = socket.substr(0, socket.rfind('/'));
    std::vector<std::string> args = {"--ro-bind", "/usr", "/usr", "--symlink", "usr/lib", "/lib",
                                     "--symlink", "usr/lib64", "/lib64", "--symlink", "usr/bin", "/bin",
                                     "--proc", "/proc", "--dev", "/dev", "--unshare-pid", "--die-with-parent",
                                     "--bind", socket_dir, socket_dir};
    if (!info.empty()) {
      std::ofstream(sandbox_.File("info")) << info;
      args.insert(args.end(), {"--ro-bind", sandbox_.File("info"), "/.flatpak-info"});
    }
    args.insert(args.end(), {"--setenv", "DBUS_SESSION_BUS_ADDRESS", address, "--", "/usr/bin/gdbus", "call",
                             "--session", "--dest", kCognifluxBusName, "--object-path", kCognifluxPath, "--method",
                             std::string(kCognifluxInterface) + ".ListNetworks", application});
    test_support::ChildProcess child;
    std::string why;
    if (!child.Start("bwrap", args, {}, &why)) return "bwrap did not start (scripts/install-deps.sh installs it): " + why;
    const test_support::ChildProcess::Status ended = child.Wait(std::chrono::seconds(60));
    *status = ended.exited ? ended.exit_code : -1;
    return child.Stdout() + child.Stderr();
  }

  BusTestClient bus_;
  test_support::TempDir sandbox_{"cogniflux-sandbox"};
};

// The test's process owns kClient's bus name (its client application), not kUnowned's.
TEST_F(TypedAccessTest, WithOwnerOnlyOnlyTheOwnerOfTheNameMayNameTheApplication) {
  StartServer({"--owner-only"});
  ASSERT_TRUE(bus_.ok());
  EXPECT_EQ(Learn_And_Wait(kClient).error_name, "");
  EXPECT_EQ(Files_Of(kClient).size(), 1u);
  struct Case {
    const char* member;
    std::vector<BBusValue> arguments;
  };
  const Case cases[] = {
      {"Think", {BBusValue::String(kUnowned), BBusValue::Int32(0), BBusValue::Doubles({0, 1})}},
      {"ListNetworks", {BBusValue::String(kUnowned)}},
      {"CancelLearns", {BBusValue::String(kUnowned)}},
      {"OpenLine", {BBusValue::String(kUnowned)}},
      {"Learn", {BBusValue::String(kUnowned), Xor_Settings(), BBusValue::Doubles({0, 0}), BBusValue::Doubles({0})}},
  };
  for (const Case& c : cases) {
    const BusAnswer answer = Call(c.member, c.arguments);
    EXPECT_EQ(answer.error_name, kErrorAccessDenied) << c.member << ": " << answer.error_message;
    EXPECT_NE(answer.error_message.find(kErrNotOwner), std::string::npos) << c.member << ": " << answer.error_message;
  }
  EXPECT_EQ(Learn_And_Wait(kUnowned).error_name, kErrorAccessDenied);
  EXPECT_TRUE(Files_Of(kUnowned).empty());
  // Without --owner-only the same caller may name it.
  StopServer();
  StartServer();
  EXPECT_EQ(Learn_And_Wait(kUnowned).error_name, "");
  EXPECT_EQ(Files_Of(kUnowned).size(), 1u);
}

TEST_F(TypedAccessTest, ASandboxedCallerMayNameOnlyTheApplicationOfItsId) {
  StartServer();
  ASSERT_TRUE(bus_.ok());
  const std::string notes = "[Application]\nname=org.example.Notes\n";
  struct Case {
    const char* what;
    std::string info;
    std::string application;
    bool allowed;
    const char* said;  // a part of what gdbus printed
  };
  const Case cases[] = {
      {"its own application", notes, "application/x-vnd.org.example.Notes", true, "(@aa{sv} [],)"},
      {"another application", notes, kClient, false,
       "a caller in the sandbox of org.example.Notes may name only application/x-vnd.org.example.Notes"},
      {"a sandbox file naming no valid id", "[Application]\nname=1bad..id\n", kClient, false,
       "the caller cannot be recognised"},
      {"no sandbox file: the host's", "", kClient, true, "(@aa{sv} [],)"},
  };
  for (const Case& c : cases) {
    int status = -1;
    const std::string printed = List_From_Sandbox(c.info, c.application, &status);
    EXPECT_EQ(status == 0, c.allowed) << c.what << ": " << printed;
    if (!c.allowed) {
      EXPECT_NE(printed.find(kErrorAccessDenied), std::string::npos) << c.what << ": " << printed;
    }
    EXPECT_NE(printed.find(c.said), std::string::npos) << c.what << ": " << printed;
  }
}

// The bus daemon of the session authenticates only its own user, so a caller of another user is refused
// before the server sees it; the server's own check of the caller's user (Caller_Refusal) stands behind it.
TEST_F(TypedAccessTest, ACallerOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "running a caller under another uid needs root (setpriv)";
  StartServer();
  const std::string command = "setpriv --reuid=65534 --regid=65534 --clear-groups gdbus call --session --dest " +
                              std::string(kCognifluxBusName) + " --object-path " + kCognifluxPath + " --method " +
                              kCognifluxInterface + ".ListNetworks " + kClient + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string printed;
  char buffer[4096];
  size_t got = 0;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) printed.append(buffer, got);
  EXPECT_NE(pclose(pipe), 0) << printed;
  EXPECT_EQ(printed.find("aa{sv}"), std::string::npos) << printed;
}

}  // namespace
}  // namespace e2e
