// The token writer and reader of the network text file.
#include "core/network_file.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <locale>
#include <random>
#include <sstream>
#include <string>

namespace {

using network_file::Read_Double;
using network_file::Read_Int;
using network_file::Write_Double;
using network_file::Write_Int;

std::string Written(double value, int precision = 18) {
  std::ostringstream out;
  Write_Double(out, value, precision);
  return out.str();
}

TEST(NetworkFileTest, DoublesAsEighteenSignificantDigits) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {0.5, "0.5"},
      {1.0, "1"},
      {0.0, "0"},
      {-0.0, "-0"},
      {-0.25, "-0.25"},
      {0.1, "0.100000000000000006"},
      {0.00001, "1.00000000000000008e-05"},
      {0.0001, "0.000100000000000000005"},
      {1e17, "100000000000000000"},
      {1e18, "1e+18"},
      {123456789.0, "123456789"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
  };
  for (const Case& c : cases) EXPECT_EQ(Written(c.value), c.text);
}

TEST(NetworkFileTest, DoublesMatchPrintfAndReadBackExactly) {
  std::mt19937_64 generator(20240601);
  std::uniform_int_distribution<std::uint64_t> bits;
  for (int i = 0; i < 20000; ++i) {
    std::uint64_t pattern = bits(generator);
    double value;
    std::memcpy(&value, &pattern, sizeof value);
    if (!std::isfinite(value)) continue;
    for (int precision : {18, 6}) {
      char expected[64];
      std::snprintf(expected, sizeof expected, "%.*g", precision, value);
      ASSERT_EQ(Written(value, precision), expected) << precision;
    }
    std::istringstream in(Written(value));
    double back = 0.0;
    ASSERT_TRUE(Read_Double(in, back, "a value"));
    ASSERT_EQ(std::memcmp(&back, &value, sizeof value), 0) << Written(value);
  }
  for (double edge : {std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::min(),
                      std::numeric_limits<double>::max(), -std::numeric_limits<double>::denorm_min()}) {
    std::istringstream in(Written(edge));
    double back = 0.0;
    ASSERT_TRUE(Read_Double(in, back, "a value")) << Written(edge);
    EXPECT_EQ(back, edge);
  }
}

TEST(NetworkFileTest, NonFiniteValuesReadBackToTheirClass) {
  const double infinity = std::numeric_limits<double>::infinity();
  std::stringstream file;
  for (double value : {infinity, -infinity, std::numeric_limits<double>::quiet_NaN(),
                       -std::numeric_limits<double>::quiet_NaN()}) {
    Write_Double(file, value, 18);
    file.put(' ');
  }
  double a = 0, b = 0, c = 0, d = 0;
  ASSERT_TRUE(Read_Double(file, a, "a") && Read_Double(file, b, "b") && Read_Double(file, c, "c") &&
              Read_Double(file, d, "d"));
  EXPECT_EQ(a, infinity);
  EXPECT_EQ(b, -infinity);
  EXPECT_TRUE(std::isnan(c));
  EXPECT_TRUE(std::isnan(d));
}

TEST(NetworkFileTest, IntegersRightAlignedInTheirField) {
  struct Case {
    long long value;
    int width;
    const char* text;
  };
  const Case cases[] = {{9, 4, "   9"},       {10, 4, "  10"},   {1234, 4, "1234"}, {12345, 4, "12345"},
                        {-1, 4, "  -1"},      {-123, 4, "-123"}, {-1234, 4, "-1234"}, {0, 0, "0"},
                        {2147483647, 0, "2147483647"}, {-2147483647 - 1, 4, "-2147483648"}};
  for (const Case& c : cases) {
    std::ostringstream out;
    Write_Int(out, c.value, c.width);
    EXPECT_EQ(out.str(), c.text);
  }
}

TEST(NetworkFileTest, LinkRecordWithLongIdsHasSingleSpaces) {
  std::ostringstream out;
  network_file::Write_Weight_Record(out, 12345, 0.5, 23456, 34567);
  EXPECT_EQ(out.str(), "12345 0.5 23456 34567\n");
  out.str("");
  network_file::Write_Weight_Record(out, 6, -0.25, 9, 11);
  EXPECT_EQ(out.str(), "   6 -0.25    9   11\n");
  EXPECT_EQ(out.precision(), 18);
}

// A locale whose numbers use a decimal comma and group thousands.
struct Comma_Numbers : std::numpunct<char> {
  char do_decimal_point() const override { return ','; }
  char do_thousands_sep() const override { return '.'; }
  std::string do_grouping() const override { return "\3"; }
};

TEST(NetworkFileTest, WritingIgnoresTheStreamLocale) {
  std::ostringstream out;
  out.imbue(std::locale(std::locale::classic(), new Comma_Numbers));
  Write_Int(out, 1234567, 4);
  out.put(' ');
  Write_Double(out, 1234.5, 18);
  EXPECT_EQ(out.str(), "1234567 1234.5");
}

TEST(NetworkFileTest, ReadsWholeTokensAcrossAnyWhitespace) {
  std::istringstream in(" \t12\r\n-7\v\f0.5e1   inf");
  int a = 0, b = 0;
  double c = 0, d = 0;
  ASSERT_TRUE(Read_Int(in, a, "a"));
  ASSERT_TRUE(Read_Int(in, b, "b"));
  ASSERT_TRUE(Read_Double(in, c, "c"));
  ASSERT_TRUE(Read_Double(in, d, "d"));
  EXPECT_EQ(a, 12);
  EXPECT_EQ(b, -7);
  EXPECT_EQ(c, 5.0);
  EXPECT_TRUE(std::isinf(d));
  EXPECT_FALSE(in.fail());
  EXPECT_FALSE(Read_Int(in, a, "e"));
  EXPECT_TRUE(in.fail());
  EXPECT_EQ(a, 12);
}

TEST(NetworkFileTest, BadTokensFailAndNameWhatWasExpected) {
  struct Case {
    const char* text;
    bool as_int;
    const char* report;
  };
  const Case cases[] = {
      {"", true, "expected the count, but the file ends"},
      {"   \n", true, "expected the count, but the file ends"},
      {"12abc", true, "expected the count (an integer), found \"12abc\""},
      {"1.5", true, "expected the count (an integer), found \"1.5\""},
      {"+3", true, "expected the count (an integer), found \"+3\""},
      {"0x10", true, "expected the count (an integer), found \"0x10\""},
      {"2147483648", true, "expected the count (a 32-bit integer), found \"2147483648\", which is out of range"},
      {"abc", false, "expected the count (a number), found \"abc\""},
      {"1e400", false, "expected the count (a number), found \"1e400\""},
      {"--1", false, "expected the count (a number), found \"--1\""},
      {"0.5.5", false, "expected the count (a number), found \"0.5.5\""},
      {"1,5", false, "expected the count (a number), found \"1,5\""},
      {"\x01", false, "expected the count (a number), found \"\\x01\""},
  };
  for (const Case& c : cases) {
    std::istringstream in(c.text);
    network_file::Read_Report report(in);
    int i = 41;
    double d = 4.5;
    bool ok = c.as_int ? Read_Int(in, i, "the count") : Read_Double(in, d, "the count");
    EXPECT_FALSE(ok) << c.text;
    EXPECT_TRUE(in.fail()) << c.text;
    EXPECT_EQ(i, 41);
    EXPECT_EQ(d, 4.5);
    EXPECT_EQ(report.Text(), c.report);
  }
  std::istringstream long_token(std::string(300, '1'));
  double d = 0;
  EXPECT_FALSE(Read_Double(long_token, d, "a value"));
}

TEST(NetworkFileTest, BytesLeftCountsFromTheReadPosition) {
  std::istringstream in("12 345");
  EXPECT_EQ(network_file::Bytes_Left(in), 6);
  int a = 0;
  Read_Int(in, a, "a");
  EXPECT_EQ(network_file::Bytes_Left(in), 4);
  Read_Int(in, a, "a");
  EXPECT_EQ(network_file::Bytes_Left(in), 0);
  EXPECT_EQ(a, 345);
  Read_Int(in, a, "a");
  EXPECT_EQ(network_file::Bytes_Left(in), -1);
}

}  // namespace
