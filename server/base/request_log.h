// The server's log: lines on standard error, one per request and a few about start-up and shutdown.
//
// A request's line gives its kind, the client signature, its outcome and its duration, never the data of
// the request. Text that comes from a client (the signature) is written with every byte outside printable
// ASCII escaped, so a client cannot forge or break log lines. Each line goes out in one write, so lines of
// concurrent workers never interleave; any thread may log.
#pragma once

#include <string>

#include "platform/support_defs.h"

// Writes "cogniflux-server: <line>" and a line end to standard error.
void Log_Line(const std::string& line);

// `text` with bytes outside printable ASCII (and the backslash and the double quote) written as \xHH,
// cut to at most `limit` bytes of input.
std::string Printable(const char* text, size_t limit = 200);
// A reason given by one of our own readers, which escapes what it quotes from a file: only bytes outside
// printable ASCII are escaped (so a line stays one line), its quotes and backslashes are kept as written.
std::string Printable_Reason(const char* text, size_t limit = 400);

// The log record of one request: made when the worker starts, finished once with the outcome.
class RequestLog {
 public:
  // `kind` is "learn" or "think"; `signature` may be null (the request had none).
  RequestLog(const char* kind, const char* signature);
  RequestLog(const RequestLog&) = delete;
  RequestLog& operator=(const RequestLog&) = delete;

  // Logs the line: kind, signature, outcome, duration in seconds.
  void Finish(const std::string& outcome);

 private:
  std::string kind_;
  std::string signature_;
  bigtime_t start_;
};
