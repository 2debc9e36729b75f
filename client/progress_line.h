// ProgressLine: the one-line progress display of `cogniflux learn` on a terminal.
//
// Format_Progress gives the text of one report ("pass 1200  learned 3/4  elapsed 0.8 s"), followed by the
// pass's mean squared error when the report carries it ("  error 0.0123", three significant digits) and the
// passes left to the learn's --max-passes when it has one ("  3800 passes to the bound"). A ProgressLine
// draws such reports over each other on one line of a stream (carriage return, the text, erase to the end of
// the line) and erases the line when cleared or destroyed. It does not own the stream. One thread.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

namespace client {

// What the line shows besides a report's pass, patterns learned and time.
struct ProgressExtras {
  std::optional<std::int64_t> passes_left{};  // to the bound on the passes, when the learn has one
  std::optional<double> error{};              // the pass's mean squared error, when the report has it
};

std::string Format_Progress(std::int64_t pass, std::int64_t learned, std::int64_t patterns, double seconds,
                            const ProgressExtras& extras = {});

class ProgressLine {
 public:
  explicit ProgressLine(std::ostream& out) : out_(out) {}
  ~ProgressLine() { Clear(); }
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  void Show(std::int64_t pass, std::int64_t learned, std::int64_t patterns, double seconds,
            const ProgressExtras& extras = {});
  void Clear();  // erases the line if something is drawn

 private:
  std::ostream& out_;
  bool drawn_ = false;
};

}  // namespace client
