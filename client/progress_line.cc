#include "client/progress_line.h"

#include <cstdio>

namespace client {

std::string FormatProgress(std::int64_t pass, std::int64_t learned, std::int64_t patterns, double seconds) {
  char elapsed[32];
  std::snprintf(elapsed, sizeof elapsed, "%.1f", seconds < 0 ? 0.0 : seconds);  // %.1f never uses a locale's comma here:
  // the client never calls setlocale, so the C library stays in the "C" locale.
  return "pass " + std::to_string(pass) + "  learned " + std::to_string(learned) + "/" + std::to_string(patterns) +
         "  elapsed " + elapsed + " s";
}

void ProgressLine::Show(std::int64_t pass, std::int64_t learned, std::int64_t patterns, double seconds) {
  out_ << '\r' << FormatProgress(pass, learned, patterns, seconds) << "\x1b[K" << std::flush;
  drawn_ = true;
}

void ProgressLine::Clear() {
  if (!drawn_) return;
  out_ << "\r\x1b[K" << std::flush;
  drawn_ = false;
}

}  // namespace client
