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
#include <vector>

#include "core/base_network.h"
#include "core/lien_sur_un_reseau.h"
#include "core/neurone_sur_un_reseau.h"

namespace {

using namespace std::string_literals;
using network_file::Read_Double;
using network_file::Read_Int;
using network_file::Write_Double;
using network_file::Write_Int;

// Each call uses a fresh stream, so no precision or flag carries over from one value to the next.
std::string Written(double value, int precision = 18) {
  std::ostringstream out;
  Write_Double(out, value, precision);
  return out.str();
}

TEST(NetworkFileTest, DoublesAsEighteenSignificantDigits) {
  // The form follows printf's %g. Exponents below -4 or not below the precision switch to exponent
  // form: 0.0001 stays plain and 0.00001 does not; 1e17 has eighteen digits and stays plain, while
  // 1e18 would need nineteen.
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
  // The fixed seed repeats the same patterns on each run. Random bits rather than random numbers
  // spread the values over the whole exponent range.
  std::mt19937_64 generator(20240601);
  std::uniform_int_distribution<std::uint64_t> bits;
  for (int i = 0; i < 20000; ++i) {
    std::uint64_t pattern = bits(generator);
    double value;
    std::memcpy(&value, &pattern, sizeof value);
    // Infinities and NaNs are left to the tests with explicit cases.
    if (!std::isfinite(value)) continue;
    for (int precision : {18, 6}) {
      char expected[64];
      // snprintf is the reference, at both eighteen and six digits.
      std::snprintf(expected, sizeof expected, "%.*g", precision, value);
      ASSERT_EQ(Written(value, precision), expected) << precision;
    }
    std::istringstream in(Written(value));
    double back = 0.0;
    ASSERT_TRUE(Read_Double(in, back, "a value"));
    // Comparing bytes is stricter than ==, which would accept 0.0 for -0.0.
    ASSERT_EQ(std::memcmp(&back, &value, sizeof value), 0) << Written(value);
  }
  // Random patterns are unlikely to hit these limits. The subnormal values matter because a reader
  // that treated underflow as an error would reject them.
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
    // The space separates the tokens; without it "inf" and "-inf" would run together.
    file.put(' ');
  }
  double a = 0, b = 0, c = 0, d = 0;
  ASSERT_TRUE(Read_Double(file, a, "a") && Read_Double(file, b, "b") && Read_Double(file, c, "c") &&
              Read_Double(file, d, "d"));
  EXPECT_EQ(a, infinity);
  EXPECT_EQ(b, -infinity);
  // A NaN compares unequal even to itself, so only its class is checked, not its sign or payload.
  EXPECT_TRUE(std::isnan(c));
  EXPECT_TRUE(std::isnan(d));
}

TEST(NetworkFileTest, IntegersRightAlignedInTheirField) {
  struct Case {
    long long value;
    int width;
    const char* text;
  };
  // The width is a minimum and the sign counts towards it: -1 in a field of 4 gets two spaces,
  // while 12345 is written whole.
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
  // The weight stands second and has no padding, while the three integers go through width-4
  // fields. The single spaces between them are written separately, so five-digit ids cannot run
  // together.
  network_file::Write_Weight_Record(out, 12345, 0.5, 23456, 34567);
  EXPECT_EQ(out.str(), "12345 0.5 23456 34567\n");
  out.str("");
  network_file::Write_Weight_Record(out, 6, -0.25, 9, 11);
  EXPECT_EQ(out.str(), "   6 -0.25    9   11\n");
  // The writer leaves the stream at eighteen digits, which affects later output through
  // operator<<.
  EXPECT_EQ(out.precision(), 18);
}

// A locale whose numbers use a decimal comma and group thousands.
struct Comma_Numbers : std::numpunct<char> {
  char do_decimal_point() const override { return ','; }
  char do_thousands_sep() const override { return '.'; }
  // A grouping byte is a count and not a digit character: "\3" asks for groups of three.
  std::string do_grouping() const override { return "\3"; }
};

TEST(NetworkFileTest, WritingIgnoresTheStreamLocale) {
  std::ostringstream out;
  // The locale takes ownership of the facet, so the plain `new` needs no matching delete.
  out.imbue(std::locale(std::locale::classic(), new Comma_Numbers));
  Write_Int(out, 1234567, 4);
  out.put(' ');
  Write_Double(out, 1234.5, 18);
  // Through operator<< this locale would give "1.234.567" and "1.234,5".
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
  // The last token reaches the end of the text, which may set eofbit but is not a failure. Only
  // the next read, which finds no token, fails, and it leaves `a` at 12.
  EXPECT_FALSE(in.fail());
  EXPECT_FALSE(Read_Int(in, a, "e"));
  EXPECT_TRUE(in.fail());
  EXPECT_EQ(a, 12);
}

// A token must match as a whole, so "12abc" and "1.5" do not yield 12 and 1. An integer in valid
// form but beyond 32 bits gets its own message, and a control byte is shown escaped.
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
    // The report is attached to the stream before the read and is asked for its text afterwards;
    // the read functions themselves only return a bool.
    network_file::Read_Report report(in);
    // Start values that occur in none of the texts, so a failed read that still wrote to its
    // target would show.
    int i = 41;
    double d = 4.5;
    bool ok = c.as_int ? Read_Int(in, i, "the count") : Read_Double(in, d, "the count");
    EXPECT_FALSE(ok) << c.text;
    EXPECT_TRUE(in.fail()) << c.text;
    EXPECT_EQ(i, 41);
    EXPECT_EQ(d, 4.5);
    EXPECT_EQ(report.Text(), c.report);
  }
  // Three hundred digits still fit the range of a double, about 1.1e299, so it is the length of
  // the token that makes this read fail.
  std::istringstream long_token(std::string(300, '1'));
  double d = 0;
  EXPECT_FALSE(Read_Double(long_token, d, "a value"));
}

TEST(NetworkFileTest, BytesLeftCountsFromTheReadPosition) {
  std::istringstream in("12 345");
  // All six bytes lie ahead at first. After "12" the space still counts, which gives 4; after
  // "345" nothing is left.
  EXPECT_EQ(network_file::Bytes_Left(in), 6);
  int a = 0;
  Read_Int(in, a, "a");
  EXPECT_EQ(network_file::Bytes_Left(in), 4);
  Read_Int(in, a, "a");
  EXPECT_EQ(network_file::Bytes_Left(in), 0);
  EXPECT_EQ(a, 345);
  Read_Int(in, a, "a");
  // The read before this found no token and failed the stream, and a failed stream answers -1
  // rather than 0.
  EXPECT_EQ(network_file::Bytes_Left(in), -1);
}

// What one read did: its result, the value (as bits for a double), the report, the state bits and where the
// read position was left.
struct Read_Outcome {
  bool ok = false;
  std::string value;
  std::string report;
  std::ios_base::iostate state = std::ios_base::goodbit;
  std::streamoff position = -1;

  // Compares all five members, so two reads with equal values still differ if their state bits or
  // positions do.
  bool operator==(const Read_Outcome&) const = default;
};

// gtest uses this to print both outcomes when a comparison fails.
std::ostream& operator<<(std::ostream& out, const Read_Outcome& o) {
  return out << (o.ok ? "ok " : "failed ") << o.value << " [" << o.report << "] state " << o.state << " at "
             << o.position;
}

// Bits make a NaN equal to itself and keep 0.0 apart from -0.0, neither of which == on doubles
// would do.
std::string Bits(double value) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  return std::to_string(bits);
}

// Runs `plan` on `in`: 'i' reads an integer, 'd' a double, 'w' a link record. Each step's outcome.
std::vector<Read_Outcome> Run_Plan(std::istream& in, const std::string& plan) {
  // The plan goes on after a failure, so the outcomes also cover reads on a stream that has
  // already failed. One report serves the whole plan, and its text is recorded after each step.
  std::vector<Read_Outcome> outcomes;
  network_file::Read_Report report(in);
  for (char step : plan) {
    Read_Outcome o;
    // Set anew for each step, so a read that stores nothing shows 41 or 4.5 rather than the
    // previous value.
    int i = 41;
    double d = 4.5;
    if (step == 'i') {
      o.ok = Read_Int(in, i, "the integer");
      o.value = std::to_string(i);
    } else if (step == 'd') {
      o.ok = Read_Double(in, d, "the number");
      o.value = Bits(d);
    } else {
      o.ok = network_file::Read_Weight_Record(in, i, d);
      o.value = std::to_string(i) + " " + Bits(d);
    }
    o.report = report.Text();
    o.state = in.rdstate();
    // The buffer is asked directly, because tellg answers -1 once the stream has failed and the
    // position would be lost.
    o.position = in.rdbuf()->pubseekoff(0, std::ios_base::cur, std::ios_base::in);
    outcomes.push_back(o);
  }
  return outcomes;
}

// Reads `text` by `plan` both ways, from a string stream (character by character) and from a Memory_Stream
// (in place), and requires the same outcome at every step.
void Expect_Both_Ways_Alike(const std::string& text, const std::string& plan) {
  std::istringstream by_character(text);
  network_file::Memory_Stream in_place(text);
  // Makes sure that the two streams really take different routes; otherwise the comparison would
  // prove nothing.
  ASSERT_FALSE(network_file::Is_Memory_Stream(by_character));
  ASSERT_TRUE(network_file::Is_Memory_Stream(in_place));
  std::vector<Read_Outcome> expected = Run_Plan(by_character, plan);
  std::vector<Read_Outcome> got = Run_Plan(in_place, plan);
  // The loop below indexes both vectors, so a difference in length has to stop the test first.
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t k = 0; k < got.size(); ++k) {
    EXPECT_EQ(got[k], expected[k]) << "read " << k << " (" << plan[k] << ") of \"" << text << "\"";
  }
}

TEST(NetworkFileTest, InPlaceReadsMatchTheCharacterReads) {
  const std::string digits256(256, '1');
  // The texts mix valid, malformed and out-of-range tokens, tokens of 256 characters and more, and
  // bytes outside printable ASCII. The split literal keeps the digit 1 from becoming part of the
  // hex escape before it, and the `s` suffix keeps the embedded zero bytes, where a plain C string
  // would stop.
  const std::vector<std::string> texts = {
      "",
      " \t\r\n\v\f",
      "42",
      "42\n",
      "0.25",
      "  -7\t",
      "12 -7 0.5e1 inf",
      "\t12\r\n-7\v\f0.5e1   inf",
      "nan -nan inf -inf infinity -infinity nan(abc) nan() NaN INF",
      "nan( x) nan(",
      "1e400 1e-400 2147483647 2147483648 -2147483648 -2147483649 99999999999",
      "12abc 1.5 +3 0x10 --1 0.5.5 1,5 - . e5 1e 1e+ .5 5. -0 -0.0 0x1p3",
      "\x01 \xff" "1 1\xff \x7f",
      "1\0 2 \0"s,
      digits256,
      digits256 + " 5",
      digits256 + "1",
      digits256 + "1 5",
      std::string(300, '7') + " 6 -0.25 9 11",
      std::string(256, '0') + " " + std::string(257, '0'),
      std::string(200, ' ') + "3" + std::string(200, ' '),
      "0.100000000000000006 1.00000000000000008e-05 -0.25 1e+18 4.9406564584124654e-324",
      "   6 -0.25    9   11\n   7 0.375   10   11\n",
      "   6 -0.25    9   11\n   7 0.375   10",
      "6 w 9 11",
  };
  // Eighteen steps are more than the tokens of any text above, so the long plans also read beyond
  // the end. The mixed plans apply the wrong kind of read to some tokens.
  const std::vector<std::string> plans = {"iiiiiiiiiiiiiiiiii", "dddddddddddddddddd", "ididididid", "www",
                                          "wiwdw"};
  for (const std::string& text : texts) {
    for (const std::string& plan : plans) Expect_Both_Ways_Alike(text, plan);
  }
}

TEST(NetworkFileTest, InPlaceReadsMatchOnEveryPrefixAndFlippedByte) {
  const std::string records = "8 2 2 1 3 2\n   9\n1 1\n1 0\n  11\n3 0.75 0.5 0.25\n1 0.046875\n"
                              "   6 -0.25    9   11\n   7 0.375   10   11\n";
  const std::string plan = "iiiiiiiiidiiiddddidwwi";
  // Cutting at each length puts the end of the input inside tokens, between them and right behind
  // them.
  for (std::size_t length = 0; length <= records.size(); ++length) {
    Expect_Both_Ways_Alike(records.substr(0, length), plan);
  }
  for (std::size_t at = 0; at < records.size(); ++at) {
    for (char c : {'x', '-', '.', ' ', '\0', 'e', '+', '5', '\n'}) {
      // Starts from an unchanged copy each time, so at most one byte differs from `records`. The
      // replacements can split a token, join two tokens or change a number.
      std::string text = records;
      text[at] = c;
      Expect_Both_Ways_Alike(text, plan);
    }
  }
}

TEST(NetworkFileTest, MemoryStreamSeeksWithinItsBytesAndMeasuresWhatIsLeft) {
  network_file::Memory_Stream in("12 345");
  EXPECT_EQ(network_file::Bytes_Left(in), 6);
  int a = 0;
  ASSERT_TRUE(Read_Int(in, a, "a"));
  // The read stops right behind "12" and leaves the space unread.
  EXPECT_EQ(in.tellg(), 2);
  EXPECT_EQ(network_file::Bytes_Left(in), 4);
  // One byte before the end lies inside the token "345", so the read gives 5.
  in.seekg(-1, std::ios_base::end);
  ASSERT_TRUE(Read_Int(in, a, "a"));
  EXPECT_EQ(a, 5);
  EXPECT_TRUE(in.eof());
  in.clear();
  in.seekg(3);
  EXPECT_EQ(network_file::Read_Rest(in), "345");
  EXPECT_EQ(in.tellg(), 6);
  // Position 6, just behind the last byte, is valid; 7 is not. The failed seek leaves the position
  // at 6.
  in.seekg(7);
  EXPECT_TRUE(in.fail());
  in.clear();
  EXPECT_EQ(in.tellg(), 6);
  // From 6, seven bytes back would be before the first byte.
  in.seekg(-7, std::ios_base::cur);
  EXPECT_TRUE(in.fail());

  // Reading what is left of a stream that cannot tell its size takes everything up to its end.
  struct Pipe_Buffer : std::stringbuf {
    explicit Pipe_Buffer(const std::string& text) : std::stringbuf(text, std::ios_base::in) {}
    // -1 is how a stream buffer says that it cannot be positioned, so neither the size nor the
    // position can be found by seeking.
    pos_type seekoff(off_type, std::ios_base::seekdir, std::ios_base::openmode) override { return -1; }
    pos_type seekpos(pos_type, std::ios_base::openmode) override { return -1; }
  };
  const std::string big(200000, 'z');
  Pipe_Buffer pipe("1 " + big);
  std::istream piped(&pipe);
  ASSERT_TRUE(Read_Int(piped, a, "a"));
  // The integer read took just the "1", so the space behind it belongs to the rest.
  EXPECT_EQ(network_file::Read_Rest(piped), " " + big);
  // Although everything up to the end was taken, neither eofbit nor failbit remains set.
  EXPECT_TRUE(piped.good());
}

// Two plain nodes joined by one plain link, for loads that read every kind of record.
class Pair_Network : public Base_Network {
 public:
  void Creation_du_Reseau() override {
    // Builds the network for exactly two nodes and one link; for other counts it creates nothing.
    if (node_count != 2 || link_count != 1) return;
    nodes = new Neurone_Sur_Un_Reseau*[2]{new Neurone_Sur_Un_Reseau(1, 1), new Neurone_Sur_Un_Reseau(1, 1)};
    links = new Lien_Sur_Un_Reseau*[1]{new Lien_Sur_Un_Reseau(1)};
    // The link's ends are set here, since its record holds just an id and values.
    Connect(*nodes[0], *nodes[1], links[0]);
  }
};

TEST(NetworkFileTest, ALoadLeavesItsStreamJustAfterTheLastTokenItRead) {
  // The text gives the counts 2 and 1, then node 5 with value 0.5 and error 0, node 6 with value
  // 0.25 and error -1, and link 7 with value 0.75.
  const std::string records = "2 1  5 1 0.5 1 0  6 1 0.25 1 -1  7 1 0.75";
  struct Case {
    std::string text;
    bool ok;
    std::string next;  // the next token after the load, on a stream cleared of failbit
    bool eof;
  };
  // Whether eof is set depends on what follows the last token: nothing sets it, while a single
  // line feed is left unread. In the last case the "x" stands for node 6's error, and the stream
  // stops behind it, so the next token is 7.
  const Case cases[] = {
      {records, true, "", true},
      {records + "\n", true, "", false},
      {records + "\n3\t0.5\t1\n", true, "3", false},
      {records + " 9 more", true, "9", false},
      {"2 1  5 1 0.5 1 0  6 1 0.25 1 x  7 1 0.75 next", false, "7", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The leading word makes the load start in the middle of a stream rather than at position 0.
    std::istringstream in("header " + c.text);
    std::string header;
    in >> header;
    Pair_Network network;
    network.Load_Nodes_Links(in);
    ASSERT_EQ(network.Load_Ok(), c.ok) << network.Load_Error();
    EXPECT_EQ(in.fail(), !c.ok);
    EXPECT_EQ(in.eof(), c.eof);
    if (c.ok) {
      EXPECT_EQ(network.Link_At(0)->Recup_Valeur(0), 0.75);
    }
    // Drops failbit and eofbit so that the next token can be read; if none is left, `next` stays
    // empty.
    in.clear();
    std::string next;
    in >> next;
    EXPECT_EQ(next, c.next);

    // The same text loaded from a Memory_Stream leaves that stream at the same place.
    network_file::Memory_Stream bytes(c.text);
    Pair_Network from_memory;
    from_memory.Load_Nodes_Links(bytes);
    EXPECT_EQ(from_memory.Load_Ok(), c.ok);
    EXPECT_EQ(from_memory.Load_Error(), network.Load_Error());
    EXPECT_EQ(bytes.eof(), c.eof);
    bytes.clear();
    // An extraction that finds the end at once leaves the string untouched, so the token from the
    // first stream would otherwise pass for a match.
    next.clear();
    bytes >> next;
    EXPECT_EQ(next, c.next);
  }
}

}  // namespace
