// What the client prints: numbers, the think table, the progress line, and the count of tolerated failures.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <locale>
#include <sstream>

#include "client/data_reader.h"
#include "client/number_format.h"
#include "client/progress_line.h"
#include "client/think_table.h"
#include "client/tolerated_failures.h"

namespace client {
namespace {

// Compares the client's printed text, character by character, with the expected strings, and its
// number text with what the reader makes of it. Format_Number and Parse_Number are tested as a
// pair, because a printed number must read back as the same double under whatever global locale is
// set. The think table is built from a flat ThinkResult, and the progress line is tested both as
// plain text and as the terminal bytes that ProgressLine writes to a stream.
// Resolve_Tolerated_Failures turns an option text and a pattern count into a number of patterns or
// an error message.
TEST(NumberFormatTest, ShortestTextThatReadsBackExactly) {
  const std::vector<std::pair<double, const char*>> cases = {{0.0, "0"},
                                                             {-0.0, "-0"},
                                                             {1.0, "1"},
                                                             {0.5, "0.5"},
                                                             {-0.25, "-0.25"},
                                                             {0.1, "0.1"},
                                                             {1e-5, "1e-05"},
                                                             {1e21, "1e+21"},
                                                             {0.1 + 0.2, "0.30000000000000004"},
                                                             {123456789012.0, "123456789012"}};
  for (const auto& [value, text] : cases) EXPECT_EQ(Format_Number(value), text);
}

TEST(NumberFormatTest, RoundTripsThroughTheReader) {
  // The values sit at the edges of double: the largest, the smallest normal and the smallest
  // subnormal. The last literal, 2^53 + 1, has no double of its own and is rounded to
  // 9007199254740992 before it reaches Format_Number.
  const double cases[] = {1.0 / 3,
                          2.0 / 3,
                          M_PI,
                          DBL_MIN,
                          DBL_MAX,
                          DBL_TRUE_MIN,
                          -DBL_EPSILON,
                          0.999999999999999889,
                          0.0123456789012345678,
                          9007199254740993.0};
  for (double value : cases) {
    double back = 0;
    ASSERT_TRUE(Parse_Number(Format_Number(value), &back)) << Format_Number(value);
    // Compared with == and not with a tolerance, since one lost bit is already a failure. It can't
    // tell -0 from 0; the sign of zero is held by the text cases of the test above.
    EXPECT_EQ(back, value) << Format_Number(value);
  }
}

// A locale whose decimal point is a comma must change neither what is printed nor what is read.
struct CommaDecimal : std::numpunct<char> {
  char do_decimal_point() const override { return ','; }
};

TEST(NumberFormatTest, IgnoresTheGlobalLocale) {
  // The new locale owns the facet and deletes it with its last reference, so the bare new needs no
  // delete. Streams created from here on take the comma.
  std::locale previous = std::locale::global(std::locale(std::locale::classic(), new CommaDecimal));
  const std::string text = Format_Number(0.5);
  double back = 0;
  const bool read = Parse_Number("0.5", &back);
  // Both results are kept in variables so that the old locale is back before the first
  // expectation. Otherwise a failure message and the tests that run later would still use the
  // comma.
  std::locale::global(previous);
  EXPECT_EQ(text, "0.5");
  EXPECT_TRUE(read);
  EXPECT_EQ(back, 0.5);
}

// Both vectors are flat, one scheme after the other: 2 x 3 inputs and 2 x 1 outputs. Scheme 1
// starts at applied[3], so its inputs are 1, 0.5, 1 and its output is results[1].
ThinkResult TwoSchemes() {
  ThinkResult r;
  r.schemes = 2;
  r.inputs = 3;
  r.outputs = 1;
  r.applied = {0, 1, 1, 1, 0.5, 1};
  r.results = {0.9, 0.125};
  return r;
}

TEST(ThinkTableTest, OneLinePerSchemeInputsThenOutputs) {
  EXPECT_EQ(Format_Think_Table(TwoSchemes(), TableFormat::kTsv), "0\t1\t1\t0.9\n1\t0.5\t1\t0.125\n");
  EXPECT_EQ(Format_Think_Table(TwoSchemes(), TableFormat::kCsv), "0,1,1,0.9\n1,0.5,1,0.125\n");
}

TEST(ThinkTableTest, HidesTheInputsTheClientAdded) {
  // The 2 is the number of inputs to show. The third input of each scheme is left out of the text
  // but still counts in the layout, or the second line would start at applied[2] instead of
  // applied[3].
  EXPECT_EQ(Format_Think_Table(TwoSchemes(), TableFormat::kTsv, 2), "0\t1\t0.9\n1\t0.5\t0.125\n");
}

TEST(ThinkTableTest, SeveralOutputsAndNoSchemes) {
  ThinkResult r;
  r.schemes = 1;
  r.inputs = 1;
  r.outputs = 2;
  r.applied = {-1};
  r.results = {0.25, 0.75};
  EXPECT_EQ(Format_Think_Table(r, TableFormat::kCsv), "-1,0.25,0.75\n");
  // A default ThinkResult has no schemes to print, so there is not even a newline.
  EXPECT_EQ(Format_Think_Table(ThinkResult(), TableFormat::kTsv), "");
}

TEST(ProgressLineTest, TellsPassLearnedOfAllAndElapsed) {
  EXPECT_EQ(Format_Progress(1200, 3, 4, 0.84), "pass 1200  learned 3/4  elapsed 0.8 s");
  // Elapsed time is rounded to one decimal and stays in seconds: 3599.96 becomes 3600.0, with no
  // change to minutes or hours.
  EXPECT_EQ(Format_Progress(1, 0, 3500, 3599.96), "pass 1  learned 0/3500  elapsed 3600.0 s");
  EXPECT_EQ(Format_Progress(1200, 3, 4, 0.84, {.passes_left = 3800}),
            "pass 1200  learned 3/4  elapsed 0.8 s  3800 passes to the bound");
}

// The pass's error, in three significant digits whatever its size, comes before the passes left.
TEST(ProgressLineTest, TellsTheErrorWhenTheReportHasIt) {
  // An error of 0 is a set value and is printed, unlike an unset one, which leaves the words out.
  // Trailing zeros are dropped, so 0.25 does not become 0.250.
  const struct {
    ProgressExtras extras;
    const char* line;
  } cases[] = {
      {{.error = 0.0123456}, "pass 7  learned 3/4  elapsed 0.8 s  error 0.0123"},
      {{.error = 0.25}, "pass 7  learned 3/4  elapsed 0.8 s  error 0.25"},
      {{.error = 0.0}, "pass 7  learned 3/4  elapsed 0.8 s  error 0"},
      {{.error = 1.23456e-7}, "pass 7  learned 3/4  elapsed 0.8 s  error 1.23e-07"},
      {{.error = std::numeric_limits<double>::quiet_NaN()}, "pass 7  learned 3/4  elapsed 0.8 s  error nan"},
      {{.passes_left = 10, .error = 0.5}, "pass 7  learned 3/4  elapsed 0.8 s  error 0.5  10 passes to the bound"},
  };
  for (const auto& c : cases) EXPECT_EQ(Format_Progress(7, 3, 4, 0.84, c.extras), c.line);
}

TEST(ProgressLineTest, DrawsOverItselfAndErasesWhenDone) {
  std::ostringstream out;
  {
    // The inner block ends the line's life before the stream is read, because the last erase is
    // written by the destructor. Each drawing returns to column 0 and clears to the end of the
    // line, so a shorter text leaves no tail of a longer one.
    ProgressLine line(out);
    line.Show(1, 0, 4, 0);
    line.Show(2, 1, 4, 0.1);
  }
  EXPECT_EQ(out.str(), "\rpass 1  learned 0/4  elapsed 0.0 s\x1b[K\rpass 2  learned 1/4  elapsed 0.1 s\x1b[K\r\x1b[K");
  std::ostringstream untouched;
  { ProgressLine line(untouched); }
  EXPECT_EQ(untouched.str(), "") << "a line never drawn is never erased";
}

TEST(ToleratedFailuresTest, CountsAndPercentagesRoundedDown) {
  struct Case {
    const char* text;
    std::int64_t patterns;
    std::int32_t count;
  };
  // Fractions are cut off, not rounded: 1% of 199 is 1.99 and gives 1, and 1% of 99 gives 0. A
  // count equal to the number of patterns is still accepted.
  const Case cases[] = {{"0", 4, 0},   {"3", 4, 3},      {"4", 4, 4},       {"1%", 300, 3},
                        {"1%", 99, 0}, {"1%", 199, 1},   {"0.5%", 1000, 5}, {"100%", 7, 7},
                        {"0%", 7, 0},  {"33.3%", 10, 3}, {"7%", 100, 7},    {"10%", 3500, 350}};
  for (const Case& c : cases) {
    // Starts at a value no case expects, so a call that returns true without setting the count
    // fails even where 0 is right.
    std::int32_t count = -1;
    std::string error;
    EXPECT_TRUE(Resolve_Tolerated_Failures(c.text, c.patterns, &count, &error)) << c.text << ": " << error;
    EXPECT_EQ(count, c.count) << c.text << " of " << c.patterns;
  }
}

TEST(ToleratedFailuresTest, RefusesWhatTheServerWouldRefuse) {
  // The percent sign decides which rule and which message apply. "5" is a well-formed count and
  // fails only against the 4 patterns. NaN compares false with both 0 and 100, so a check that
  // merely rejects values outside the range would let "nan%" through.
  const std::pair<const char*, const char*> cases[] = {
      {"5", "--tolerated-failures: 5 is more than the 4 patterns of the data"},
      {"-1", "--tolerated-failures: \"-1\" is not a count of patterns or a percentage such as 1%"},
      {"1.5", "--tolerated-failures: \"1.5\" is not a count of patterns or a percentage such as 1%"},
      {"", "--tolerated-failures: \"\" is not a count of patterns or a percentage such as 1%"},
      {"x", "--tolerated-failures: \"x\" is not a count of patterns or a percentage such as 1%"},
      {"%", "--tolerated-failures: \"%\" is not a percentage from 0% to 100%"},
      {"101%", "--tolerated-failures: \"101%\" is not a percentage from 0% to 100%"},
      {"-1%", "--tolerated-failures: \"-1%\" is not a percentage from 0% to 100%"},
      {"nan%", "--tolerated-failures: \"nan%\" is not a percentage from 0% to 100%"},
  };
  for (const auto& [text, message] : cases) {
    std::int32_t count;
    std::string error;
    EXPECT_FALSE(Resolve_Tolerated_Failures(text, 4, &count, &error)) << text;
    EXPECT_EQ(error, message);
  }
}

}  // namespace
}  // namespace client
