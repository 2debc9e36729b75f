// PostgresCluster: a private PostgreSQL cluster for one test program, made in a fresh directory of /tmp and
// reached through a Unix socket in that directory only (no TCP port is opened). It has a superuser
// "postgres" and a database "cogniflux"; every connection on the socket is trusted.
//
// initdb and postgres refuse to run as root: when the tests run as root, the directory is given to the
// user nobody and both run as nobody (setpriv); otherwise they run as the test's own user. The server
// process is a child of the test (ChildProcess): the destructor stops it (a fast shutdown, then SIGKILL)
// and removes the directory. A watcher process does the same within a second should the test process be
// killed before its destructors run (a time-out), so no cluster is ever left running.
//
// Not thread-safe: use one PostgresCluster from the thread that made it.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace test_support {

class PostgresCluster {
 public:
  // Makes the cluster and starts it; Ok() tells whether that worked, Error() why not. Without `durable`
  // the server does not sync to disk (tests need no durability against power loss, and a fast shutdown
  // still writes everything out); with it, it does, as a real one would (for measurements).
  explicit PostgresCluster(bool durable = false);
  ~PostgresCluster();
  PostgresCluster(const PostgresCluster&) = delete;
  PostgresCluster& operator=(const PostgresCluster&) = delete;

  bool Ok() const { return error_.empty(); }
  const std::string& Error() const { return error_; }

  // A fast shutdown (every connection is cut); true once the server has ended.
  bool Stop();
  // Starts the stopped cluster again, on the same socket; true once it accepts connections.
  bool Start();
  bool Running() const { return server_ != nullptr && server_->Running(); }
  // The process id of the server (the postmaster), -1 before a start.
  pid_t Server_Pid() const { return server_ != nullptr ? server_->Pid() : -1; }

  // The URI that connects as `role` to `database` over the socket.
  std::string Uri(const std::string& role, const std::string& database = "cogniflux") const;
  // Runs `sql` (one or more statements, the test's own text) as the superuser in `database`. "" when it
  // succeeded, else the server's message.
  std::string Sql(const std::string& sql, const std::string& database = "cogniflux") const;
  // The first column of the first row of `query`, as the superuser ("" when there is none).
  std::string Value(const std::string& query, const std::string& database = "cogniflux") const;

  const std::string& Directory() const { return directory_; }
  // What the server has logged so far.
  std::string Log() const;

 private:
  bool Run_As_Owner(const std::string& program, const std::vector<std::string>& args);
  // Starts the watcher.
  void Watch_Over();
  // A new directory inside the cluster's for one child's output, so that the watcher's removal of the
  // cluster's directory takes it too; "" when it cannot be made (the child then gets a private one).
  std::string Output_Directory();

  const bool durable_;
  std::string directory_;
  std::string error_;
  std::unique_ptr<ChildProcess> server_;
  std::unique_ptr<ChildProcess> watcher_;
  int outputs_ = 0;  // output directories made
  std::string previous_logs_;
};

// The test program's cluster: made and started on first use, stopped and removed when the tests end
// (a test environment of GoogleTest). Fails the calling test when it cannot be made.
PostgresCluster& Test_Cluster();
// A new database of the test program's cluster ("test_1", "test_2", ...), and these login roles
// (made once per cluster; none is a superuser). Returns its name, "" after a failure of the test.
std::string Fresh_Database(const std::vector<std::string>& roles);

}  // namespace test_support
