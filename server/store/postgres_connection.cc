#include "server/store/postgres_connection.h"

#include <cstdlib>
#include <utility>

namespace {

// libpq's messages end in a newline and may run over several lines; the log wants one line.
std::string One_Line(const char* message) {
  std::string text;
  for (const char* c = message != nullptr ? message : ""; *c != '\0'; ++c) {
    const bool blank = *c == '\n' || *c == '\t' || *c == ' ';
    if (!blank) text += *c;
    else if (!text.empty() && text.back() != ' ') text += ' ';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text.empty() ? "no reason given" : text;
}

}  // namespace

PostgresResult& PostgresResult::operator=(PostgresResult&& other) noexcept {
  if (this != &other) {
    if (result_ != nullptr) PQclear(result_);
    result_ = other.result_;
    other.result_ = nullptr;
  }
  return *this;
}

std::string PostgresResult::Text(int row, int column) const {
  return std::string(PQgetvalue(result_, row, column), size_t(PQgetlength(result_, row, column)));
}

int64 PostgresResult::Int64(int row, int column) const {
  return int64(std::strtoll(PQgetvalue(result_, row, column), nullptr, 10));
}

Status PostgresConnection::Connect(const std::string& conninfo, std::unique_ptr<PostgresConnection>* made) {
  // A database that does not answer must not hold a request for ever: ten seconds unless the string says.
  // A transaction left open by a server that vanished (its machine lost) would keep the signature's lock
  // until the connection times out: the database ends it after 30 idle seconds, far more than any of
  // ours waits between two statements.
  const char* const keywords[] = {"connect_timeout", "options", "dbname", nullptr};
  const char* const values[] = {"10", "-c idle_in_transaction_session_timeout=30s", conninfo.c_str(), nullptr};
  PGconn* connection = PQconnectdbParams(keywords, values, /*expand_dbname=*/1);
  if (connection == nullptr) return Status::IO_Error("out of memory for a database connection");
  if (PQstatus(connection) != CONNECTION_OK) {
    const std::string why = One_Line(PQerrorMessage(connection));
    PQfinish(connection);
    return Status::IO_Error("the database cannot be reached: " + why);
  }
  made->reset(new PostgresConnection(connection));
  return Status::OK();
}

PostgresConnection::~PostgresConnection() { PQfinish(connection_); }

bool PostgresConnection::Usable() const { return PQstatus(connection_) == CONNECTION_OK; }

bool PostgresConnection::Reusable() const { return Usable() && PQtransactionStatus(connection_) == PQTRANS_IDLE; }

Status PostgresConnection::Run(const char* sql, const std::vector<PostgresValue>& values, PostgresResult* result,
                               bool binary_rows) {
  last_state_.clear();
  std::vector<const char*> texts;
  std::vector<int> lengths;
  std::vector<int> formats;
  for (const PostgresValue& value : values) {
    texts.push_back(value.null ? nullptr : value.value.data());
    lengths.push_back(int(value.value.size()));
    formats.push_back(value.binary ? 1 : 0);
  }
  PGresult* raw = PQexecParams(connection_, sql, int(values.size()), nullptr, texts.data(), lengths.data(),
                               formats.data(), binary_rows ? 1 : 0);
  const ExecStatusType state = raw != nullptr ? PQresultStatus(raw) : PGRES_FATAL_ERROR;
  if (state == PGRES_COMMAND_OK || state == PGRES_TUPLES_OK) {
    if (result != nullptr) *result = PostgresResult(raw);
    else PQclear(raw);
    return Status::OK();
  }
  const std::string why = One_Line(raw != nullptr ? PQresultErrorMessage(raw) : PQerrorMessage(connection_));
  if (raw != nullptr) {
    if (const char* code = PQresultErrorField(raw, PG_DIAG_SQLSTATE)) last_state_ = code;
    PQclear(raw);
  }
  if (PQstatus(connection_) != CONNECTION_OK) {
    last_state_.clear();
    return Status::IO_Error("the connection to the database was lost: " + why);
  }
  return Status::Not_Stored("the database refused: " + why);
}

PostgresPool::~PostgresPool() = default;

Status PostgresPool::Acquire(std::unique_ptr<PostgresConnection>* connection, bool* reused) {
  {
    BMutexLocker lock(mutex_);
    returned_.wait(lock.UniqueLock(), [this]() REQUIRES(mutex_) { return !idle_.empty() || open_ < max_connections_; });
    if (!idle_.empty()) {
      *connection = std::move(idle_.back());
      idle_.pop_back();
      *reused = true;
      return Status::OK();
    }
    ++open_;
  }
  *reused = false;
  const Status connected = PostgresConnection::Connect(conninfo_, connection);
  if (!connected.Ok()) {
    BMutexLocker lock(mutex_);
    --open_;
    returned_.notify_one();
  }
  return connected;
}

void PostgresPool::Release(std::unique_ptr<PostgresConnection> connection) {
  std::unique_ptr<PostgresConnection> closed;
  BMutexLocker lock(mutex_);
  if (connection != nullptr && connection->Reusable()) {
    idle_.push_back(std::move(connection));
  } else {
    closed = std::move(connection);
    --open_;
  }
  returned_.notify_one();
}

void PostgresPool::Drop_Idle() {
  std::vector<std::unique_ptr<PostgresConnection>> dropped;
  BMutexLocker lock(mutex_);
  dropped.swap(idle_);
  open_ -= int32(dropped.size());
  returned_.notify_all();
}

Status Describe_Conninfo(const std::string& conninfo, std::string* description) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &error);
  if (options == nullptr) {
    const std::string why = One_Line(error != nullptr ? error : "it cannot be read");
    if (error != nullptr) PQfreemem(error);
    return Status::Invalid_Argument("the connection string cannot be read: " + why);
  }
  std::string database, host, user;
  for (PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
    if (option->val == nullptr || option->val[0] == '\0') continue;
    const std::string keyword = option->keyword;
    if (keyword == "dbname") database = option->val;
    if (keyword == "host" || (keyword == "hostaddr" && host.empty())) host = option->val;
    if (keyword == "user") user = option->val;
  }
  PQconninfoFree(options);
  std::string text = database.empty() ? "the default database" : "database \"" + database + "\"";
  if (!host.empty()) text += " on " + host;
  if (!user.empty()) text += " as role \"" + user + "\"";
  *description = text;
  return Status::OK();
}
