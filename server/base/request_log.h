// The server's log: lines on standard error, one per request and a few about start-up and shutdown, each with
// a priority (error, warning, notice, info, debug, as syslog numbers them).
//
// A request's line gives its kind, the client signature, its outcome and its duration, never the data of
// the request. Text that comes from a client (the signature) is written with every byte outside printable
// ASCII escaped, so a client cannot forge or break log lines. Each line goes out in one write, so lines of
// concurrent workers never interleave; any thread may log.
//
// Under systemd, when standard error is the journal (JOURNAL_STREAM names its device and inode), a line goes
// to the journal instead (sd_journal_send) with its PRIORITY and, for a request, the fields APPLICATION (the
// signature), REQUEST_TOKEN, REQUEST (its kind) and OUTCOME; otherwise it is the text on standard error, as
// readable as ever. Lines less important than the log level (Set_Log_Level; info by default) are not written.
//
// Thinks come too many to log one by one: each is a debug line, and every kThinkSummaryPeriod while thinks
// arrive one info line sums them up (their count, how many failed, their mean and 99th percentile time).
// A think the server refused (busy, not the owner, quitting, ...) or failed on its store stays a line of its
// own, a warning or an error.
#pragma once

#include <string>

#include "platform/support_defs.h"

enum class LogPriority { kError = 3, kWarning = 4, kNotice = 5, kInfo = 6, kDebug = 7 };

// From now on only lines of `level` and more important are written.
void Set_Log_Level(LogPriority level);
// The priority named `name` (error, warning, notice, info, debug): false, *level unchanged, for any other.
bool Log_Level_From_Name(const std::string& name, LogPriority* level);

// Writes "cogniflux-server: <line>" and a line end to standard error (or `line` to the journal).
void Log_Line(const std::string& line, LogPriority priority = LogPriority::kInfo);

// `text` with bytes outside printable ASCII (and the backslash and the double quote) written as \xHH,
// cut to at most `limit` bytes of input.
std::string Printable(const char* text, size_t limit = 200);
// A reason given by one of our own readers, which escapes what it quotes from a file: only bytes outside
// printable ASCII are escaped (so a line stays one line), its quotes and backslashes are kept as written.
std::string Printable_Reason(const char* text, size_t limit = 400);

// How often the thinks are summed up while they arrive.
inline constexpr bigtime_t kThinkSummaryPeriod = 10'000'000;
// Writes the summary of the thinks since the last one when a period has passed since it began (at once with
// `now_anyway`, for the quit); nothing when no think came. The thinks' own lines call it; the server's loop
// calls it too, so that the last thinks of a burst are summed up without waiting for another.
void Log_Think_Summary(bool now_anyway = false);

// The log record of one request: made when the worker starts, finished once with the outcome.
class RequestLog {
 public:
  // `kind` is "learn", "think", ...; `signature` may be null (the request had none).
  RequestLog(const char* kind, const char* signature);
  RequestLog(const RequestLog&) = delete;
  RequestLog& operator=(const RequestLog&) = delete;

  // The client's token of the request (may be null: none), for the journal's REQUEST_TOKEN.
  void Set_Token(const char* token);
  // Logs the line: kind, signature, outcome, duration in seconds; its priority follows from the kind and
  // the outcome (Outcome_Priority).
  void Finish(const std::string& outcome);

  // The priority of a request's line: a failure of the store or of the server an error; a refusal (busy, too
  // large, not the owner, quitting, a bad field, no reply possible) or a reply that could not be delivered a
  // warning; a learn that stored its network
  // a notice; a think debug (its summary tells of it), unless it was a repeat answered again; everything else
  // info.
  static LogPriority Outcome_Priority(const std::string& kind, const std::string& outcome);

 private:
  // Outcome_Priority but for the delivery of the reply.
  static LogPriority Served_Priority(const std::string& kind, const std::string& outcome);

  std::string kind_;
  std::string signature_;
  std::string raw_signature_;
  std::string token_;
  bigtime_t start_;
};
