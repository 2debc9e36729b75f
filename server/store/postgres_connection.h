// PostgresConnection: the server's connections to a PostgreSQL database (libpq), for the shared store
// (server/store/postgres_network_store.h).
//
// A PostgresPool hands out one connection at a time to each caller and takes it back afterwards, with at
// most a given number open; an idle connection is kept for the next caller, a broken one is closed, so that the first request after the
// database comes back connects again. A caller waits a bounded time for a connection, and every connection
// bounds its statements' waits for locks and their running time (PostgresTimeouts), so that nothing another
// session of the database does can hold a request for ever. Statements are always sent with their values as
// bound parameters (PQexecParams): no text of a request is ever part of a statement.
//
// Thread rules: a PostgresPool may be used from any thread at once; a PostgresConnection (what Acquire
// gives) by one thread at a time.
#pragma once

#include <libpq-fe.h>

#include <condition_variable>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/mutex.h"
#include "platform/support_defs.h"
#include "server/base/status.h"

// The result of one statement; frees itself.
class PostgresResult {
 public:
  explicit PostgresResult(PGresult* result = nullptr) : result_(result) {}
  ~PostgresResult() {
    if (result_ != nullptr) PQclear(result_);
  }
  PostgresResult(PostgresResult&& other) noexcept : result_(other.result_) { other.result_ = nullptr; }
  PostgresResult& operator=(PostgresResult&& other) noexcept;
  PostgresResult(const PostgresResult&) = delete;
  PostgresResult& operator=(const PostgresResult&) = delete;

  int Rows() const { return result_ != nullptr ? PQntuples(result_) : 0; }
  bool Is_Null(int row, int column) const { return PQgetisnull(result_, row, column) != 0; }
  // The value as libpq gives it (text, or the raw bytes of a binary result).
  std::string Text(int row, int column) const;
  int64 Int64(int row, int column) const;
  int32 Int32(int row, int column) const { return int32(Int64(row, column)); }

 private:
  PGresult* result_;
};

// One bound parameter: a text value, or raw bytes (for a bytea), or NULL.
struct PostgresValue {
  static PostgresValue Of(const std::string& text) { return PostgresValue{text, false, false}; }
  static PostgresValue Of(int64 number) { return PostgresValue{std::to_string(number), false, false}; }
  static PostgresValue Bytes(const std::string& bytes) { return PostgresValue{bytes, true, false}; }
  static PostgresValue Null() { return PostgresValue{std::string(), false, true}; }
  std::string value;
  bool binary = false;
  bool null = false;
};

// The bounds a connection sets on itself once it is made, whatever the connection string says (its
// `options` cannot lift them): lock_timeout, the most one statement waits for a lock, and statement_timeout,
// the most one statement runs. The defaults are the server's (--store-lock-timeout, --store-statement-timeout).
struct PostgresTimeouts {
  int32 lock_ms = 10'000;
  int32 statement_ms = 60'000;
};

// "10 s", "2.5 s": a count of milliseconds as the log and the replies give it.
std::string Seconds_Text(int32 milliseconds);

class PostgresConnection {
 public:
  // Connects with `conninfo` (a libpq connection string or URI) and sets `timeouts` on the connection. Ok, or
  // IO_Error with libpq's reason.
  static Status Connect(const std::string& conninfo, std::unique_ptr<PostgresConnection>* made,
                        const PostgresTimeouts& timeouts = PostgresTimeouts());
  ~PostgresConnection();
  PostgresConnection(const PostgresConnection&) = delete;
  PostgresConnection& operator=(const PostgresConnection&) = delete;

  // Runs `sql` with `values` bound to $1, $2, ...; rows in text form, or in binary form when `binary_rows`.
  // Ok with *result set (may be null when the rows are not wanted); otherwise IO_Error when the connection
  // is lost ("the connection to the database was lost: ..."), else Not_Stored with the database's message
  // (a statement stopped by one of the timeouts says which, and its bound).
  Status Run(const char* sql, const std::vector<PostgresValue>& values, PostgresResult* result = nullptr,
             bool binary_rows = false);
  // Whether the connection still works as far as libpq knows.
  bool Usable() const;
  // Whether it works and is outside any transaction, fit for the next caller.
  bool Reusable() const;
  // The SQLSTATE of the last failed Run ("" when there was none or the connection was lost).
  const std::string& Last_State() const { return last_state_; }

 private:
  PostgresConnection(PGconn* connection, const PostgresTimeouts& timeouts, std::vector<std::string> secrets)
      : connection_(connection), timeouts_(timeouts), secrets_(std::move(secrets)) {}
  PGconn* connection_;
  const PostgresTimeouts timeouts_;
  // The connection string and its passwords, never quoted in a message (the database's or libpq's).
  const std::vector<std::string> secrets_;
  std::string last_state_;
};

// At most `max_connections` connections are open at once; a caller beyond them waits at most `wait_ms` for
// one to come back. `name` says what the connections serve, for a refusal ("the 8 connections of the learns
// and thinks").
class PostgresPool {
 public:
  PostgresPool(std::string conninfo, int32 max_connections, const PostgresTimeouts& timeouts = PostgresTimeouts(),
               int32 wait_ms = 30'000, std::string name = "the connections to the database")
      : conninfo_(std::move(conninfo)),
        max_connections_(max_connections < 1 ? 1 : max_connections),
        timeouts_(timeouts),
        wait_ms_(wait_ms < 0 ? 0 : wait_ms),
        name_(std::move(name)) {}
  ~PostgresPool();
  PostgresPool(const PostgresPool&) = delete;
  PostgresPool& operator=(const PostgresPool&) = delete;

  // An idle connection (*reused true), or a new one (*reused false), waiting while all are in use; Busy
  // ("<name> stayed in use for 30 s") when none came back within the wait; IO_Error with libpq's reason
  // when the database cannot be reached. Every connection it gives must come back through Release.
  Status Acquire(std::unique_ptr<PostgresConnection>* connection, bool* reused);
  // Takes a connection back: kept when it is Reusable, closed otherwise.
  void Release(std::unique_ptr<PostgresConnection> connection);
  // Closes every idle connection (after the database was lost, none of them works).
  void Drop_Idle();

 private:
  const std::string conninfo_;
  const int32 max_connections_;
  const PostgresTimeouts timeouts_;
  const int32 wait_ms_;
  const std::string name_;
  BMutex mutex_;
  std::condition_variable returned_;
  int32 open_ GUARDED_BY(mutex_) = 0;  // idle or given out
  std::vector<std::unique_ptr<PostgresConnection>> idle_ GUARDED_BY(mutex_);
};

// Where a connection string leads, without its password, for the log: "database \"x\" on /run/pg as role
// \"y\"" (the parts libpq would use by default are left out). Invalid_Argument with libpq's reason when the
// string cannot be read, its password and the string itself left out of it.
Status Describe_Conninfo(const std::string& conninfo, std::string* description);
