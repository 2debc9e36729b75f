#include "client/progress_line.h"

#include <charconv>
#include <cmath>

namespace client {

std::string Format_Progress(std::int64_t pass, std::int64_t learned, std::int64_t patterns, double seconds,
                            const ProgressExtras& extras) {
  // Tenths of a second with a full stop whatever the locale (to_chars never looks at one).
  char elapsed[400];
  const double shown = std::isfinite(seconds) && seconds > 0 ? seconds : 0.0;
  char* end = std::to_chars(elapsed, elapsed + sizeof elapsed, shown, std::chars_format::fixed, 1).ptr;
  std::string text = "pass " + std::to_string(pass) + "  learned " + std::to_string(learned) + "/" +
                     std::to_string(patterns);
  text += "  elapsed " + std::string(elapsed, end) + " s";
  if (extras.error) {
    // Three significant digits say how far training has come; "nan" or "inf" say that it went astray.
    char error[64];
    end = std::to_chars(error, error + sizeof error, *extras.error, std::chars_format::general, 3).ptr;
    text += "  error " + std::string(error, end);
  }
  if (extras.passes_left) text += "  " + std::to_string(*extras.passes_left) + " passes to the bound";
  return text;
}

void ProgressLine::Show(std::int64_t pass, std::int64_t learned, std::int64_t patterns, double seconds,
                        const ProgressExtras& extras) {
  out_ << '\r' << Format_Progress(pass, learned, patterns, seconds, extras) << "\x1b[K" << std::flush;
  drawn_ = true;
}

void ProgressLine::Clear() {
  if (!drawn_) return;
  out_ << "\r\x1b[K" << std::flush;
  drawn_ = false;
}

}  // namespace client
