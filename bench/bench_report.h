// Median_Collector: a Google Benchmark reporter that prints as the console reporter does and also keeps,
// per benchmark name, the real time of every repetition, so that a program can print its own summary table
// (medians and ratios) after the run. Markdown_Table prints such a table.
//
// Thread rules: used by the thread that runs the benchmarks.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace bench {

class Median_Collector : public benchmark::ConsoleReporter {
 public:
  // Plain text, no colours: the output is meant for logs and documents.
  Median_Collector() : ConsoleReporter(OO_None) {}
  void ReportRuns(const std::vector<Run>& runs) override;
  // Median real seconds per iteration of the benchmark with this name; a negative value when it did not run.
  double Median_Seconds(const std::string& name) const;
  // Median over the repetitions of a user counter of that benchmark; negative when it was not reported.
  double Median_Counter(const std::string& name, const std::string& counter) const;

 private:
  std::map<std::string, std::vector<double>> seconds_;
  std::map<std::string, std::vector<double>> counters_;  // keyed by "benchmark/counter"
};

// Prints a markdown table: a header row, the separator, then the rows.
void Markdown_Table(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows);

// The median of `values` (the mean of the two middle ones for an even count); negative when there are none.
double Median(std::vector<double> values);

// A number with `digits` digits after the point, or "-" for a negative value (not measured).
std::string Fixed(double value, int digits);

}  // namespace bench
