/*
 * Gathers benchmark timings and counters while the library reports them, then turns them into
 * medians and table text. ReportRuns fills the two maps, so the medians are asked for after the
 * run. A missing measurement travels as -1.0 from the lookup to Fixed, which prints it as a dash.
 */
#include "bench/bench_report.h"

#include <algorithm>
#include <cstdio>

namespace bench {

void Median_Collector::ReportRuns(const std::vector<Run>& runs) {
  for (const Run& run : runs) {
    // Aggregate rows would count the repetitions twice, and zero iterations would divide by zero
    // below.
    if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations == 0) continue;
    // The library gives the total time of all iterations: 2 s over 1000 iterations is stored as
    // 0.002. The key is the function name alone, so runs differing only in arguments share one
    // list.
    seconds_[run.run_name.function_name].push_back(run.real_accumulated_time /
                                                   static_cast<double>(run.iterations));
    for (const auto& [counter, value] : run.counters)
      counters_[run.run_name.function_name + "/" + counter].push_back(value.value);
  }
  ConsoleReporter::ReportRuns(runs);
}

double Median(std::vector<double> values) {
  if (values.empty()) return -1.0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  // Sorted values 1, 2, 3, 4 give n = 4 and (2 + 3) / 2 = 2.5.
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

namespace {

double Median_Of(const std::map<std::string, std::vector<double>>& values, const std::string& key) {
  auto found = values.find(key);
  return found == values.end() ? -1.0 : Median(found->second);
}

}  // namespace

double Median_Collector::Median_Seconds(const std::string& name) const { return Median_Of(seconds_, name); }

double Median_Collector::Median_Counter(const std::string& name, const std::string& counter) const {
  return Median_Of(counters_, name + "/" + counter);
}

void Markdown_Table(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows) {
  auto print_row = [](const std::vector<std::string>& cells) {
    std::printf("|");
    for (const std::string& c : cells) std::printf(" %s |", c.c_str());
    std::printf("\n");
  };
  print_row(header);
  std::printf("|");
  for (std::size_t i = 0; i < header.size(); ++i) std::printf("---|");
  std::printf("\n");
  for (const auto& row : rows) print_row(row);
  std::fflush(stdout);
}

std::string Fixed(double value, int digits) {
  if (value < 0) return "-";
  char text[64];
  // Text longer than 63 characters is cut to fit, still null-terminated.
  std::snprintf(text, sizeof text, "%.*f", digits, value);
  return text;
}

}  // namespace bench
