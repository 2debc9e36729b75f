#include "server/store/postgres_connection.h"

#include <algorithm>
#include <chrono>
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

// A statement's error as the database gives it ("ERROR: ...", its detail and hint), without the excerpt of
// the statement that libpq's full message adds: a reason for a reply, not a listing of our SQL.
std::string Result_Error(const PGresult* result) {
  const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
  if (primary == nullptr) return One_Line(PQresultErrorMessage(result));
  const char* severity = PQresultErrorField(result, PG_DIAG_SEVERITY);
  std::string text = std::string(severity != nullptr ? severity : "ERROR") + ": " + primary;
  if (const char* detail = PQresultErrorField(result, PG_DIAG_MESSAGE_DETAIL)) text += " DETAIL: " + std::string(detail);
  if (const char* hint = PQresultErrorField(result, PG_DIAG_MESSAGE_HINT)) text += " HINT: " + std::string(hint);
  return One_Line(text.c_str());
}

// The passwords a connection string holds, as written and as libpq reads them, and the string itself: the
// texts that must never reach a reply or the log. Read by hand as well as by libpq, so that a string libpq
// cannot parse (whose error may quote the password) is covered too.
std::vector<std::string> Conninfo_Secrets(const std::string& conninfo) {
  std::vector<std::string> secrets{conninfo};
  if (PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), nullptr)) {
    for (PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
      if (std::string(option->keyword) == "password" && option->val != nullptr) secrets.push_back(option->val);
    }
    PQconninfoFree(options);
  }
  const size_t scheme = conninfo.find("://");
  if (scheme != std::string::npos) {
    // postgresql://user:password@host/db?password=...
    const size_t start = scheme + 3;
    const size_t end = conninfo.find_first_of("/?", start);
    const size_t at = conninfo.find('@', start);
    if (at != std::string::npos && at < end) {
      const size_t colon = conninfo.find(':', start);
      if (colon < at) secrets.push_back(conninfo.substr(colon + 1, at - colon - 1));
    }
    for (size_t key = conninfo.find("password=", start); key != std::string::npos;
         key = conninfo.find("password=", key + 1)) {
      const size_t value = key + 9;
      secrets.push_back(conninfo.substr(value, conninfo.find('&', value) - value));
    }
  } else {
    // password = value, or password = 'quoted value'
    for (size_t key = conninfo.find("password"); key != std::string::npos; key = conninfo.find("password", key + 1)) {
      size_t value = conninfo.find_first_not_of(" \t\n=", key + 8);
      if (value == std::string::npos) break;
      const bool quoted = conninfo[value] == '\'';
      if (quoted) ++value;
      const size_t end = conninfo.find_first_of(quoted ? "'" : " \t\n", value);
      secrets.push_back(conninfo.substr(value, end == std::string::npos ? std::string::npos : end - value));
    }
  }
  // A password of one or two characters would blank every such pair of a message, and says nothing there.
  std::vector<std::string> kept;
  for (std::string& secret : secrets) {
    if (secret.size() >= 3) kept.push_back(std::move(secret));
  }
  std::sort(kept.begin(), kept.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return kept;
}

// `text` with every secret of `secrets` replaced by "***".
std::string Without_Secrets(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
      text.replace(at, secret.size(), "***");
    }
  }
  return text;
}

// The SQLSTATEs of a statement stopped by a bound of the connection: lock_not_available (the store never
// asks for NOWAIT, so only lock_timeout gives it) and query_canceled (statement_timeout, or an
// administrator's pg_cancel_backend).
constexpr const char* kLockTimedOut = "55P03";
constexpr const char* kStatementCancelled = "57014";

}  // namespace

std::string Seconds_Text(int32 milliseconds) {
  std::string text = std::to_string(milliseconds / 1000);
  if (const int32 rest = milliseconds % 1000; rest != 0) {
    std::string fraction = std::to_string(1000 + rest).substr(1);
    while (fraction.back() == '0') fraction.pop_back();
    text += "." + fraction;
  }
  return text + " s";
}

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

Status PostgresConnection::Connect(const std::string& conninfo, std::unique_ptr<PostgresConnection>* made,
                                   const PostgresTimeouts& timeouts) {
  // A database that does not answer must not hold a request for ever: ten seconds unless the string says.
  // A transaction left open by a server that vanished (its machine lost) would keep the signature's lock
  // until the connection times out: the database ends it after 30 idle seconds, far more than any of
  // ours waits between two statements.
  const char* const keywords[] = {"connect_timeout", "options", "dbname", nullptr};
  const char* const values[] = {"10", "-c idle_in_transaction_session_timeout=30s", conninfo.c_str(), nullptr};
  PGconn* connection = PQconnectdbParams(keywords, values, /*expand_dbname=*/1);
  if (connection == nullptr) return Status::IO_Error("out of memory for a database connection");
  std::vector<std::string> secrets = Conninfo_Secrets(conninfo);
  if (PQstatus(connection) != CONNECTION_OK) {
    const std::string why = Without_Secrets(One_Line(PQerrorMessage(connection)), secrets);
    PQfinish(connection);
    return Status::IO_Error("the database cannot be reached: " + why);
  }
  std::unique_ptr<PostgresConnection> connected(new PostgresConnection(connection, timeouts, std::move(secrets)));
  // Set after the start rather than in `options`, so that no connection string can lift them.
  const Status bounded = connected->Run(
      "SELECT set_config('lock_timeout', $1, false), set_config('statement_timeout', $2, false)",
      {PostgresValue::Of(std::to_string(timeouts.lock_ms) + "ms"),
       PostgresValue::Of(std::to_string(timeouts.statement_ms) + "ms")});
  if (!bounded.Ok()) return Status::IO_Error("the database refused the connection's time-outs: " + bounded.Text());
  *made = std::move(connected);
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
  const std::string why = Without_Secrets(raw != nullptr ? Result_Error(raw) : One_Line(PQerrorMessage(connection_)),
                                          secrets_);
  if (raw != nullptr) {
    if (const char* code = PQresultErrorField(raw, PG_DIAG_SQLSTATE)) last_state_ = code;
    PQclear(raw);
  }
  if (PQstatus(connection_) != CONNECTION_OK) {
    last_state_.clear();
    return Status::IO_Error("the connection to the database was lost: " + why);
  }
  if (last_state_ == kLockTimedOut) {
    return Status::Not_Stored("the database refused: " + why + ": another session held a lock the statement " +
                              "needed for " + Seconds_Text(timeouts_.lock_ms) + ", the store's lock timeout");
  }
  if (last_state_ == kStatementCancelled) {
    return Status::Not_Stored("the database refused: " + why + ": a statement is stopped after " +
                              Seconds_Text(timeouts_.statement_ms) + ", the store's statement timeout, or by an " +
                              "administrator");
  }
  return Status::Not_Stored("the database refused: " + why);
}

PostgresPool::~PostgresPool() = default;

Status PostgresPool::Acquire(std::unique_ptr<PostgresConnection>* connection, bool* reused) {
  {
    BMutexLocker lock(mutex_);
    if (!returned_.wait_for(lock.UniqueLock(), std::chrono::milliseconds(wait_ms_),
                            [this]() REQUIRES(mutex_) { return !idle_.empty() || open_ < max_connections_; })) {
      return Status::Busy(name_ + " stayed in use for " + Seconds_Text(wait_ms_));
    }
    if (!idle_.empty()) {
      *connection = std::move(idle_.back());
      idle_.pop_back();
      *reused = true;
      return Status::OK();
    }
    ++open_;
  }
  *reused = false;
  const Status connected = PostgresConnection::Connect(conninfo_, connection, timeouts_);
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
    const std::string why = Without_Secrets(One_Line(error != nullptr ? error : "it cannot be read"),
                                            Conninfo_Secrets(conninfo));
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
