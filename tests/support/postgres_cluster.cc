/*
 * Runs a private PostgreSQL server for the tests in a new directory under /tmp, reached only
 * through a socket there. The constructor creates the directory, runs initdb, starts a watcher
 * process and then the server; a step that fails leaves its reason in error_ and ends the setup.
 * Test_Cluster builds one cluster on first use and shares it for the whole test run, and
 * Fresh_Database gives each caller a new database in it. Stop and Start can be repeated on the
 * same data, with the log carried over.
 */
#include "tests/support/postgres_cluster.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

namespace test_support {

namespace {

constexpr const char* kBinaries = "/usr/lib/postgresql/15/bin/";
constexpr uid_t kNobody = 65534;

// The command that runs `program` as the directory's owner: itself, or under setpriv as nobody.
std::vector<std::string> As_Owner(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> command;
  // PostgreSQL's programs refuse to run as root. setpriv replaces itself with the program, so the
  // child's pid is the server's own and signals sent to it reach the server.
  if (geteuid() == 0) {
    command = {"/usr/bin/setpriv", "--reuid=" + std::to_string(kNobody), "--regid=" + std::to_string(kNobody),
               "--clear-groups", "--"};
  }
  command.push_back(program);
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

// `output_directory` as ChildOptions has it.
bool Spawn(ChildProcess* child, const std::vector<std::string>& command, const std::string& output_directory = "") {
  // Keeps the caller's surroundings out: LC_ALL=C fixes the language of messages, and the PG
  // variables can't point the programs at another server. "/" is a working directory that nobody
  // may enter too.
  return child->Start(command.front(), std::vector<std::string>(command.begin() + 1, command.end()),
                      ChildOptions{{{"LC_ALL", "C"}}, {"PGDATA", "PGHOST", "PGPORT"}, "/", output_directory});
}

}  // namespace

PostgresCluster::PostgresCluster(bool durable) : durable_(durable) {
  char pattern[] = "/tmp/cfx-pg-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    error_ = "mkdtemp in /tmp failed";
    return;
  }
  directory_ = pattern;
  // mkdtemp makes the directory for its creator alone, so as root it has to be handed over before
  // initdb can write in it.
  if (geteuid() == 0 && chown(directory_.c_str(), kNobody, kNobody) != 0) {
    error_ = "the cluster's directory cannot be given to nobody";
    return;
  }
  if (!Run_As_Owner(std::string(kBinaries) + "initdb",
                    {"-D", directory_ + "/data", "-U", "postgres", "--auth=trust", "-E", "UTF8", "--locale=C",
                     "--no-sync", "--no-instructions"})) {
    return;
  }
  // After initdb but before Start, so a server never runs without something to clean up after it.
  Watch_Over();
  if (!Start()) return;
  const std::string made = Sql("CREATE DATABASE cogniflux", "postgres");
  if (!made.empty()) error_ = "CREATE DATABASE: " + made;
}

PostgresCluster::~PostgresCluster() {
  // The server must be down before its files are deleted. The watcher is still running at this
  // point and ends with the members.
  Stop();
  if (!directory_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }
}

bool PostgresCluster::Run_As_Owner(const std::string& program, const std::vector<std::string>& args) {
  ChildProcess child;
  std::string why;
  if (!Spawn(&child, As_Owner(program, args))) {
    error_ = program + " cannot be started";
    return false;
  }
  // On a time-out the function returns and the local ChildProcess kills the program.
  const ChildProcess::Status status = child.Wait(std::chrono::seconds(120));
  if (!status.exited || status.exit_code != 0) {
    error_ = program + " failed (" + status.Describe() + "): " + child.Stderr();
    return false;
  }
  return true;
}

void PostgresCluster::Watch_Over() {
  // The watcher ends with this object (ChildProcess kills it). Should this process be killed first, it
  // stops the cluster (pg_ctl finds the server by the data directory) and removes the directory.
  const std::vector<std::string> stop = As_Owner(std::string(kBinaries) + "pg_ctl", {});
  std::string as_owner;
  // Joins everything but the last element, which is the path of pg_ctl. As root this gives the
  // setpriv words up to "--"; otherwise it stays empty and the script calls pg_ctl directly.
  for (size_t k = 0; k + 1 < stop.size(); ++k) as_owner += stop[k] + " ";
  // It ignores the signals a time-out sends to the whole process group, so as to outlive the test.
  const std::string script = "trap '' TERM INT HUP; while kill -0 \"$0\" 2>/dev/null; do sleep 1; done; " + as_owner + stop.back() +
                             " stop -D \"$1/data\" -m fast -w >/dev/null 2>&1; rm -rf \"$1\"";
  watcher_ = std::make_unique<ChildProcess>();
  ChildOptions options;
  // The watcher's output lies inside the cluster's directory, so its own rm -rf takes that away as
  // well.
  options.output_directory = Output_Directory();
  // With sh -c, the first argument after the script is $0 and the next $1: here this process's pid
  // and the directory. kill -0 sends nothing and only tests whether the pid exists.
  watcher_->Start("/bin/sh", {"-c", script, std::to_string(getpid()), directory_}, options);
}

// A new numbered directory for each call, so a restarted server doesn't truncate the output of the
// one before. If mkdir fails, "" makes ChildProcess use a temporary directory of its own.
std::string PostgresCluster::Output_Directory() {
  const std::string made = directory_ + "/output-" + std::to_string(++outputs_);
  return mkdir(made.c_str(), 0700) == 0 ? made : "";
}

bool PostgresCluster::Start() {
  if (Running()) return true;
  // Has to happen before server_ is replaced, as the path of the old log goes with the old object.
  if (server_ != nullptr) previous_logs_ += server_->Stderr();
  server_ = std::make_unique<ChildProcess>();
  // Only the socket in the private directory: no TCP port.
  std::vector<std::string> args = {"-D", directory_ + "/data", "-k", directory_, "-c", "listen_addresses=",
                                   "-c", "max_connections=300"};
  if (!durable_) args.insert(args.end(), {"-c", "fsync=off", "-c", "full_page_writes=off"});
  if (!Spawn(server_.get(), As_Owner(std::string(kBinaries) + "postgres", args), Output_Directory())) {
    error_ = "postgres cannot be started";
    return false;
  }
  const std::string conninfo = Uri("postgres", "postgres");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    // Answers OK only when the server accepts connections. While it is still starting up the
    // answer differs, and the loop tries again after 20 ms.
    if (PQping(conninfo.c_str()) == PQPING_OK) return true;
    if (!server_->Running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  error_ = "postgres did not start: " + server_->Stderr();
  return false;
}

bool PostgresCluster::Stop() {
  if (!Running()) return true;
  server_->Signal(SIGINT);  // a fast shutdown
  // False means that the server had to be killed, so its next start goes through crash recovery. A
  // server that isn't running counts as stopped.
  if (server_->Wait(std::chrono::seconds(30)).timed_out) {
    server_->Signal(SIGKILL);
    server_->Wait(std::chrono::seconds(10));
    return false;
  }
  return true;
}

std::string PostgresCluster::Uri(const std::string& role, const std::string& database) const {
  return "postgresql:///" + database + "?host=" + directory_ + "&user=" + role;
}

// Each call makes its own connection as the superuser and returns "" on success. CREATE DATABASE
// can't run inside a transaction, so it has to be sent as a single statement. PQfinish is due even
// when connecting failed.
std::string PostgresCluster::Sql(const std::string& sql, const std::string& database) const {
  PGconn* connection = PQconnectdb(Uri("postgres", database).c_str());
  std::string error;
  if (PQstatus(connection) != CONNECTION_OK) {
    error = PQerrorMessage(connection);
  } else {
    PGresult* result = PQexec(connection, sql.c_str());
    const ExecStatusType state = PQresultStatus(result);
    if (state != PGRES_COMMAND_OK && state != PGRES_TUPLES_OK) error = PQresultErrorMessage(result);
    PQclear(result);
  }
  PQfinish(connection);
  return error;
}

// Gives the first column of the first row as text. A failed connection or query, an empty result
// and a NULL all give "".
std::string PostgresCluster::Value(const std::string& query, const std::string& database) const {
  PGconn* connection = PQconnectdb(Uri("postgres", database).c_str());
  std::string value;
  if (PQstatus(connection) == CONNECTION_OK) {
    PGresult* result = PQexec(connection, query.c_str());
    if (PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) > 0) value = PQgetvalue(result, 0, 0);
    PQclear(result);
  }
  PQfinish(connection);
  return value;
}

namespace {

class ClusterEnvironment : public ::testing::Environment {
 public:
  // Stops the cluster after the last test, while gtest is still running, and not during the
  // destruction of statics.
  void TearDown() override { cluster.reset(); }
  std::unique_ptr<PostgresCluster> cluster;
  std::set<std::string> roles;
  int databases = 0;
};

// Registered while statics are initialised, and so before the tests run. gtest owns and deletes
// the object.
ClusterEnvironment* const cluster_environment =
    static_cast<ClusterEnvironment*>(::testing::AddGlobalTestEnvironment(new ClusterEnvironment));

}  // namespace

// The cluster is made by the first test that asks, so a run without database tests starts no
// server. A failed setup isn't tried again; each further call reports its error in the test that
// made it.
PostgresCluster& Test_Cluster() {
  if (cluster_environment->cluster == nullptr) cluster_environment->cluster = std::make_unique<PostgresCluster>();
  PostgresCluster& cluster = *cluster_environment->cluster;
  EXPECT_TRUE(cluster.Ok()) << cluster.Error();
  return cluster;
}

std::string Fresh_Database(const std::vector<std::string>& roles) {
  PostgresCluster& cluster = Test_Cluster();
  if (!cluster.Ok()) return "";
  for (const std::string& role : roles) {
    // Roles belong to the whole cluster and outlive a single database, so each is created only the
    // first time it is named. A second CREATE ROLE would fail.
    if (cluster_environment->roles.insert(role).second) {
      const std::string made = cluster.Sql("CREATE ROLE \"" + role + "\" LOGIN", "postgres");
      EXPECT_EQ(made, "") << role;
    }
  }
  // The counter only goes up, so names run test_1, test_2 and so on, and a failed attempt uses up
  // its number.
  const std::string name = "test_" + std::to_string(++cluster_environment->databases);
  const std::string made = cluster.Sql("CREATE DATABASE " + name, "postgres");
  EXPECT_EQ(made, "");
  return made.empty() ? name : "";
}

// The output of earlier servers comes first, followed by what the current one has written so far.
std::string PostgresCluster::Log() const { return previous_logs_ + (server_ != nullptr ? server_->Stderr() : ""); }

}  // namespace test_support
