// The private PostgreSQL cluster of the store tests: it is reached on its socket only, runs unprivileged,
// and leaves nothing behind, even when the test process is killed.
#include "tests/support/postgres_cluster.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

namespace {

using test_support::PostgresCluster;

bool Gone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// The real user id of a process, from /proc.
std::string Uid_Of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Uid:", 0) == 0) return line.substr(5, line.find('\t', 5) - 5);
  }
  return "";
}

bool Within(std::chrono::seconds limit, bool (*done)(pid_t, const std::string&), pid_t pid, const std::string& dir) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done(pid, dir)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done(pid, dir);
}

bool All_Gone(pid_t pid, const std::string& dir) { return Gone(pid) && !Exists(dir); }

TEST(PostgresClusterTest, ListensOnItsSocketOnlyRunsUnprivilegedAndLeavesNothing) {
  pid_t pid = -1;
  std::string dir;
  {
    PostgresCluster cluster;
    ASSERT_TRUE(cluster.Ok()) << cluster.Error();
    pid = cluster.Server_Pid();
    dir = cluster.Directory();
    EXPECT_EQ(cluster.Value("SHOW listen_addresses"), "");
    EXPECT_EQ(cluster.Value("SHOW unix_socket_directories"), dir);
    EXPECT_EQ(cluster.Value("SELECT current_database()"), "cogniflux");
    EXPECT_TRUE(Exists(dir + "/.s.PGSQL.5432"));
    if (geteuid() == 0) {
      EXPECT_EQ(Uid_Of(pid), "65534");
    }
    EXPECT_NE(cluster.Sql("SELEKT").find("syntax error"), std::string::npos);
    // Stopped and started again, on the same socket, with what it held.
    ASSERT_EQ(cluster.Sql("CREATE TABLE kept (n integer); INSERT INTO kept VALUES (7)"), "");
    ASSERT_TRUE(cluster.Stop());
    EXPECT_TRUE(Gone(pid));
    EXPECT_EQ(cluster.Value("SELECT 1"), "");
    ASSERT_TRUE(cluster.Start());
    EXPECT_EQ(cluster.Value("SELECT n FROM kept"), "7");
    pid = cluster.Server_Pid();
  }
  EXPECT_TRUE(Gone(pid));
  EXPECT_FALSE(Exists(dir));
}

// A test process killed before its destructors run: alone (SIGKILL), or with its whole process group as a
// time-out does it (SIGTERM to the group, which reaches the cluster's processes too).
TEST(PostgresClusterTest, AKilledTestProcessLeavesNoClusterRunning) {
  struct Case {
    const char* name;
    bool whole_group;
    int signal;
  };
  const Case cases[] = {{"the test alone, SIGKILL", false, SIGKILL}, {"its process group, SIGTERM", true, SIGTERM}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t test = fork();
    ASSERT_GE(test, 0);
    if (test == 0) {
      close(report[0]);
      setpgid(0, 0);
      PostgresCluster cluster;
      const std::string line = std::to_string(cluster.Ok() ? cluster.Server_Pid() : -1) + " " + cluster.Directory();
      if (write(report[1], line.data(), line.size()) < 0) _exit(1);
      close(report[1]);
      if (c.whole_group) kill(0, c.signal);
      raise(c.signal);
      _exit(1);
    }
    close(report[1]);
    char buffer[512] = {};
    const ssize_t got = read(report[0], buffer, sizeof buffer - 1);
    close(report[0]);
    waitpid(test, nullptr, 0);
    ASSERT_GT(got, 0);
    const std::string line(buffer, size_t(got));
    const pid_t pid = pid_t(std::stol(line.substr(0, line.find(' '))));
    const std::string dir = line.substr(line.find(' ') + 1);
    ASSERT_GT(pid, 0) << line;
    EXPECT_TRUE(Within(std::chrono::seconds(30), All_Gone, pid, dir)) << line;
  }
}

}  // namespace
