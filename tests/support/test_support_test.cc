/*
 * Tests the temporary directory, the child process wrapper and the private bus against real
 * directories, shells and daemons. Each test makes its own objects, and inner scopes or explicit
 * calls end them so that the effects of destruction can be checked. Some tests change the
 * environment, which the whole process shares, so they must not run at the same time on several
 * threads.
 */
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/child_process.h"
#include "tests/support/private_bus.h"
#include "tests/support/private_bus_environment.h"
#include "tests/support/temp_dir.h"

namespace test_support {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

TEST(TempDirTest, IsFreshAndRemovedWithItsContent) {
  std::string kept;
  {
    TempDir a;
    TempDir b;
    EXPECT_NE(a.path(), b.path());
    ASSERT_TRUE(Exists(a.path()));
    ASSERT_EQ(mkdir(a.File("sub").c_str(), 0755), 0);
    // The temporary stream closes at the end of this statement. A file inside a subdirectory makes
    // the removal recursive.
    std::ofstream(a.File("sub/file")) << "x";
    kept = a.path();
  }
  EXPECT_FALSE(Exists(kept));
}

TEST(ChildProcessTest, CapturesOutputEnvironmentAndExitCode) {
  TempDir work;
  ChildProcess child;
  std::string error;
  // One script covers it all: the variable gives "out:42", pwd shows the working directory, "err"
  // must appear on stderr alone, and 3 is an exit code that no ordinary success gives.
  ASSERT_TRUE(child.Start("/bin/sh", {"-c", "echo out:$COGNIFLUX_X; pwd; echo err >&2; exit 3"},
                          {.env = {{"COGNIFLUX_X", "42"}}, .unset_env = {}, .working_directory = work.path()}, &error))
      << error;
  EXPECT_GT(child.Pid(), 0);
  ChildProcess::Status status = child.Wait(seconds(20));
  ASSERT_TRUE(status.exited) << status.Describe();
  EXPECT_EQ(status.exit_code, 3);
  EXPECT_EQ(child.Stdout(), "out:42\n" + work.path() + "\n");
  EXPECT_EQ(child.Stderr(), "err\n");
  EXPECT_FALSE(child.Running());
}

TEST(ChildProcessTest, UnsetsVariables) {
  setenv("COGNIFLUX_GONE", "1", 1);
  ChildProcess child;
  // The shell prints "unset" only if the variable does not exist; an empty one would give "[]".
  ASSERT_TRUE(child.Start("/bin/sh", {"-c", "echo \"[${COGNIFLUX_GONE-unset}]\""}, {.unset_env = {"COGNIFLUX_GONE"}}));
  ASSERT_TRUE(child.Wait(seconds(20)).exited);
  EXPECT_EQ(child.Stdout(), "[unset]\n");
  unsetenv("COGNIFLUX_GONE");
}

TEST(ChildProcessTest, TimesOutThenEndsBySignal) {
  ChildProcess child;
  // exec turns the shell into sleep, so SIGTERM reaches the process that sleeps; otherwise sleep
  // could outlive its shell.
  ASSERT_TRUE(child.Start("/bin/sh", {"-c", "echo ready; exec sleep 600"}));
  ASSERT_TRUE(child.WaitForOutput("ready", seconds(20)));
  // A wait of 0 is a poll: it reports the time-out and leaves the child running.
  EXPECT_TRUE(child.Wait(milliseconds(0)).timed_out);
  EXPECT_TRUE(child.Running());
  ASSERT_TRUE(child.Signal(SIGTERM));
  ChildProcess::Status status = child.Wait(seconds(20));
  EXPECT_FALSE(status.exited);
  EXPECT_EQ(status.term_signal, SIGTERM);
  EXPECT_FALSE(child.Signal(SIGTERM));  // gone
}

TEST(ChildProcessTest, MissingProgramFailsToStart) {
  ChildProcess child;
  std::string error;
  // The missing program must show up as a failed Start, not as an exit code of a child.
  EXPECT_FALSE(child.Start("/nonexistent/program", {}, {}, &error));
  EXPECT_NE(error.find("/nonexistent/program"), std::string::npos);
}

TEST(ChildProcessTest, WaitForOutputGivesUpWhenTheChildEnds) {
  ChildProcess child;
  ASSERT_TRUE(child.Start("/bin/sh", {"-c", "echo something else"}));
  // The 60 seconds are only an upper bound, as the child prints other text and ends at once.
  EXPECT_FALSE(child.WaitForOutput("never printed", seconds(60)));
}

TEST(PrivateBusTest, SetsTheSessionAddressAndRestoresIt) {
  // A known earlier value lets the test tell restoring the variable from merely unsetting it.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
  pid_t daemon = 0;
  {
    PrivateBus bus;
    ASSERT_TRUE(bus.ok()) << bus.error();
    EXPECT_EQ(bus.Address().rfind("unix:path=", 0), 0u) << bus.Address();
    EXPECT_EQ(std::getenv("DBUS_SESSION_BUS_ADDRESS"), bus.Address());
    // The daemon owns this name itself, so it is found without any client. The next name has no
    // owner, and its timeout of 0 gives one question and then false.
    EXPECT_TRUE(bus.WaitForName("org.freedesktop.DBus", seconds(10)));
    EXPECT_FALSE(bus.WaitForName("org.cogniflux.nobody", milliseconds(0)));
    daemon = bus.Pid();
    EXPECT_EQ(kill(daemon, 0), 0);
  }
  EXPECT_STREQ(std::getenv("DBUS_SESSION_BUS_ADDRESS"), "unix:path=/nonexistent");
  // Signal 0 only probes for the process. An unreaped zombie would still answer with 0, so a
  // failure here shows more than that the daemon ended.
  EXPECT_NE(kill(daemon, 0), 0);  // reaped
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

TEST(PrivateBusTest, ProgramsStartedLaterSeeTheBus) {
  PrivateBus bus;
  ASSERT_TRUE(bus.ok()) << bus.error();
  ChildProcess client;
  ASSERT_TRUE(client.Start("busctl", {"--user", "call", "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                      "org.freedesktop.DBus", "RequestName", "su", "org.cogniflux.test.Child", "0"}));
  // busctl --user uses DBUS_SESSION_BUS_ADDRESS; the name lives only as long as busctl does, so look at
  // the answer rather than at the bus.
  ChildProcess::Status status = client.Wait(seconds(20));
  ASSERT_TRUE(status.exited) << status.Describe() << client.Stderr();
  EXPECT_EQ(status.exit_code, 0) << client.Stderr();
  // RequestName answers with an unsigned integer, and 1 means that the caller became the primary
  // owner.
  EXPECT_EQ(client.Stdout(), "u 1\n");
}

TEST(PrivateBusTest, StopEndsTheDaemon) {
  PrivateBus bus;
  ASSERT_TRUE(bus.ok()) << bus.error();
  bus.Stop();
  // The second call finds no running daemon and must return without harm.
  bus.Stop();
  // ok() stays true after Stop(), so this goes on to try the dead address and must fail there.
  EXPECT_FALSE(bus.WaitForName("org.freedesktop.DBus", milliseconds(0)));
}

TEST(PrivateBusEnvironmentTest, RunsABusBetweenSetUpAndTearDown) {
  // Not registered with GoogleTest: the test calls SetUp and TearDown by hand, so this bus exists
  // for this test only.
  PrivateBusEnvironment environment;
  EXPECT_EQ(environment.bus(), nullptr);
  environment.SetUp();
  ASSERT_NE(environment.bus(), nullptr);
  EXPECT_TRUE(environment.bus()->WaitForName("org.freedesktop.DBus", seconds(10)));
  // Read now, because TearDown destroys the bus that knows the process id.
  pid_t daemon = environment.bus()->Pid();
  environment.TearDown();
  EXPECT_EQ(environment.bus(), nullptr);
  EXPECT_NE(kill(daemon, 0), 0);
}

}  // namespace
}  // namespace test_support
