// The data digest against SHA-256 sums that sha256sum computes over the bytes the patterns stand for.
#include "server/work/data_digest.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

// A pattern's values and their little-endian binary64 bytes, written out by hand.
struct Value {
  double value;
  // The bytes include zeros, so the length cannot be found with strlen; whoever reads them has to
  // take exactly eight.
  const char* bytes;  // eight bytes, least significant first
};

const Value kOne{1.0, "\x00\x00\x00\x00\x00\x00\xf0\x3f"};
// Only the sign bit is set, which is why this value equals 0.0 in a comparison but has different
// bytes.
const Value kMinusZero{-0.0, "\x00\x00\x00\x00\x00\x00\x00\x80"};
// Subnormals count in steps of the smallest one, so three steps are stored as the plain integer 3.
const Value kSubnormal{std::numeric_limits<double>::denorm_min() * 3, "\x03\x00\x00\x00\x00\x00\x00\x00"};
const Value kMinusTwoAndAHalf{-2.5, "\x00\x00\x00\x00\x00\x00\x04\xc0"};
const Value kLargest{std::numeric_limits<double>::max(), "\xff\xff\xff\xff\xff\xff\xef\x7f"};

// The lengths of in and out must match the inputs and outputs of the DigestCase, because a
// Configuration is built from bare pointers to these values.
struct Pattern {
  std::vector<Value> in;
  std::vector<Value> out;
};

// Gets the expected digest from a separate program, so the test does not check the hash code
// against itself. The prefix is added here because Data_Digest puts it in front of its hex digits.
std::string Sha256sum_Of(const std::string& bytes) {
  test_support::TempDir dir;
  const std::string path = dir.File("bytes");
  // The stream is a temporary, destroyed at the end of this statement, so the file is written out
  // and closed before sha256sum opens it.
  std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(("sha256sum " + path).c_str(), "r"), pclose);
  // 64 hex digits and a terminator: the array starts zeroed and only 64 bytes are read, which also
  // leaves out the file name that sha256sum prints after the sum.
  char hex[65] = {};
  EXPECT_EQ(std::fread(hex, 1, 64, pipe.get()), 64u);
  return std::string("sha256:") + hex;
}

struct DigestCase {
  const char* name;
  std::vector<Pattern> patterns;
  int32 inputs;
  int32 outputs;
  // Must not exceed inputs and outputs, since the test copies that many values from the front of
  // each pattern.
  int32 used_inputs;  // the inputs and outputs the digest is asked for (the network's)
  int32 used_outputs;
};

// Builds the expected bytes pattern by pattern, used inputs first and then used outputs, and
// checks both forms of Data_Digest against them. In "unused_values" one input and one output
// count, so two patterns give four values, 32 bytes: kOne, kSubnormal, kMinusZero, kOne.
TEST(DataDigestTest, IsTheSha256OfTheUsedValuesInOrder) {
  const DigestCase cases[] = {
      {"one_pattern", {{{kOne, kMinusTwoAndAHalf}, {kOne}}}, 2, 1, 2, 1},
      {"minus_zero_and_subnormal", {{{kMinusZero, kSubnormal}, {kMinusZero}}}, 2, 1, 2, 1},
      {"several_patterns",
       {{{kOne, kMinusZero}, {kSubnormal, kLargest}},
        {{kLargest, kOne}, {kMinusTwoAndAHalf, kOne}},
        {{kSubnormal, kSubnormal}, {kMinusZero, kMinusZero}}},
       2, 2, 2, 2},
      // Values past the network's inputs and outputs do not count.
      {"unused_values", {{{kOne, kLargest, kMinusZero}, {kSubnormal, kOne}}, {{kMinusZero, kOne, kOne}, {kOne, kOne}}},
       3, 2, 1, 1},
      {"no_outputs_used", {{{kOne}, {kLargest}}}, 1, 1, 1, 0},
  };
  for (const DigestCase& c : cases) {
    // Owns the patterns while table holds plain pointers to them, so it has to outlive the calls
    // below.
    std::vector<std::unique_ptr<Configuration>> owned;
    std::vector<Configuration*> table;
    std::string bytes;
    std::vector<double> flat_in;  // the used values alone, row by row, as a learn holds them
    std::vector<double> flat_out;
    for (const Pattern& p : c.patterns) {
      std::vector<double> in;
      std::vector<double> out;
      for (const Value& v : p.in) in.push_back(v.value);
      for (const Value& v : p.out) out.push_back(v.value);
      // Rows are packed at the used width, not the pattern's: with 3 inputs of which 1 is used,
      // row 1 starts at index 1, not 3.
      flat_in.insert(flat_in.end(), in.begin(), in.begin() + c.used_inputs);
      flat_out.insert(flat_out.end(), out.begin(), out.begin() + c.used_outputs);
      owned.push_back(std::make_unique<Configuration>(c.inputs, c.outputs, 1, in.data(), out.data()));
      table.push_back(owned.back().get());
      for (int32 i = 0; i < c.used_inputs; ++i) bytes.append(p.in[i].bytes, 8);
      for (int32 j = 0; j < c.used_outputs; ++j) bytes.append(p.out[j].bytes, 8);
    }
    std::string digest;
    ASSERT_EQ(Data_Digest(table.data(), int32(table.size()), c.used_inputs, c.used_outputs, &digest), B_OK)
        << c.name;
    EXPECT_EQ(digest, Sha256sum_Of(bytes)) << c.name;
    std::string flat_digest;
    ASSERT_EQ(Data_Digest(flat_in.data(), flat_out.data(), int32(table.size()), c.used_inputs, c.used_outputs,
                          &flat_digest),
              B_OK)
        << c.name;
    // The flat form must give the same digest as the table form, so the same data has one digest
    // however it is held.
    EXPECT_EQ(flat_digest, digest) << c.name;
  }
}

// A null table is accepted when the count is 0. The sum is that of empty input although 2 inputs
// and 1 output are asked for, so these sizes do not go into the hash.
TEST(DataDigestTest, NoPatternsGiveTheSha256OfNothing) {
  std::string digest;
  ASSERT_EQ(Data_Digest(nullptr, 0, 2, 1, &digest), B_OK);
  EXPECT_EQ(digest, "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// The two values compare equal, so this fails if the digest normalises zeros or works on anything
// but their bits.
TEST(DataDigestTest, ZeroAndMinusZeroDiffer) {
  double zero = 0.0;
  double minus_zero = -0.0;
  Configuration a(1, 0, 1, &zero);
  Configuration b(1, 0, 1, &minus_zero);
  Configuration* ta[] = {&a};
  Configuration* tb[] = {&b};
  std::string da;
  std::string db;
  ASSERT_EQ(Data_Digest(ta, 1, 1, 0, &da), B_OK);
  ASSERT_EQ(Data_Digest(tb, 1, 1, 0, &db), B_OK);
  EXPECT_NE(da, db);
}

TEST(DataDigestTest, RefusesShortPatternsAndNegativeSizes) {
  double in[2] = {1, 2};
  double out[1] = {3};
  Configuration pattern(2, 1, 1, in, out);
  Configuration* table[] = {&pattern};
  // A marker: after the nine refused calls it must still be there, so a refusal leaves the
  // caller's string alone.
  std::string digest = "untouched";
  EXPECT_EQ(Data_Digest(table, 1, 3, 1, &digest), B_BAD_VALUE);  // more inputs than the pattern holds
  EXPECT_EQ(Data_Digest(table, 1, 2, 2, &digest), B_BAD_VALUE);  // more targets than it holds
  EXPECT_EQ(Data_Digest(table, -1, 2, 1, &digest), B_BAD_VALUE);
  EXPECT_EQ(Data_Digest(table, 1, -1, 1, &digest), B_BAD_VALUE);
  // Null is refused here because one pattern would have to be read, unlike the empty table above.
  EXPECT_EQ(Data_Digest(nullptr, 1, 2, 1, &digest), B_BAD_VALUE);
  // Flat patterns: negative sizes, and a null array that would be read.
  EXPECT_EQ(Data_Digest(in, out, -1, 2, 1, &digest), B_BAD_VALUE);
  EXPECT_EQ(Data_Digest(in, out, 1, 2, -1, &digest), B_BAD_VALUE);
  EXPECT_EQ(Data_Digest(nullptr, out, 1, 2, 1, &digest), B_BAD_VALUE);
  EXPECT_EQ(Data_Digest(in, nullptr, 1, 2, 1, &digest), B_BAD_VALUE);
  EXPECT_EQ(digest, "untouched");
  EXPECT_EQ(Data_Digest(in, nullptr, 1, 2, 0, &digest), B_OK);  // no targets asked for: none read
}

}  // namespace
