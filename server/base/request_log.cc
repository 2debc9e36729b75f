#include "server/base/request_log.h"

#include <unistd.h>

#include <cstdio>

#include "platform/os.h"

void Log_Line(const std::string& line) {
  const std::string whole = "cogniflux-server: " + line + "\n";
  size_t done = 0;
  while (done < whole.size()) {
    const ssize_t written = write(STDERR_FILENO, whole.data() + done, whole.size() - done);
    if (written <= 0) return;  // nothing sensible to do when standard error is gone
    done += size_t(written);
  }
}

namespace {

std::string Escaped(const char* text, size_t limit, bool quotes_too) {
  std::string out;
  size_t i = 0;
  for (; text[i] != '\0' && i < limit; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c >= 0x7F || (quotes_too && (c == '\\' || c == '"'))) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      out += escaped;
    } else {
      out += char(c);
    }
  }
  if (text[i] != '\0') out += "...";
  return out;
}

}  // namespace

std::string Printable(const char* text, size_t limit) { return Escaped(text, limit, true); }

std::string Printable_Reason(const char* text, size_t limit) { return Escaped(text, limit, false); }

RequestLog::RequestLog(const char* kind, const char* signature)
    : kind_(kind),
      signature_(signature ? "\"" + Printable(signature) + "\"" : "(no signature_app)"),
      start_(system_time()) {}

void RequestLog::Finish(const std::string& outcome) {
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.3f s", double(system_time() - start_) / 1e6);
  Log_Line(kind_ + " from " + signature_ + ": " + outcome + " in " + seconds);
}
