/*
 * Checks an object that holds an id, a vector of inputs and a vector of outputs. Values enter
 * through the constructors, the setters, Copy or a text stream, and leave through the accessors,
 * the tab-separated record and the printed line. The record tests compare whole strings, so the
 * tabs, line feeds and digits are part of the contract. Several records can follow each other on
 * one stream, because a read also takes the line feeds behind its record.
 */
#include "core/configuration.h"

#include <gtest/gtest.h>

#include <sstream>
#include <type_traits>

namespace {

TEST(ConfigurationTest, IsNotCopyable) {
  EXPECT_FALSE(std::is_copy_constructible_v<Configuration>);
  EXPECT_FALSE(std::is_copy_assignable_v<Configuration>);
}

// The sizes decide how the trailing values are split: with 2 and 1, the first two become In(0) and
// In(1) and the third Out(0). The id stands between the sizes and the values.
TEST(ConfigurationTest, VariadicConstructorTakesInputsThenOutputs) {
  Configuration pattern(2, 1, 7, 0.5, 1.0, 0.0);
  EXPECT_EQ(pattern.In_Size(), 2);
  EXPECT_EQ(pattern.Out_Size(), 1);
  EXPECT_EQ(pattern.In(0), 0.5);
  EXPECT_EQ(pattern.In(1), 1.0);
  EXPECT_EQ(pattern.Out(0), 0.0);
  EXPECT_EQ(pattern.Recup_Identifiant(), 7);
}

TEST(ConfigurationTest, ArrayConstructorsCopyTheCallersValues) {
  double in[] = {0.25, 0.75};
  double out[] = {0.125};
  Configuration both(2, 1, 4, in, out);
  // Without an output array the three outputs start at 0.0.
  Configuration inputs_only(2, 3, 5, in);
  // Overwriting the caller's arrays after construction shows that the values were copied: an
  // object that kept the pointers would now answer 9.0.
  in[0] = 9.0;
  out[0] = 9.0;
  EXPECT_EQ(both.In(0), 0.25);
  EXPECT_EQ(both.Out(0), 0.125);
  EXPECT_EQ(inputs_only.In(1), 0.75);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(inputs_only.Out(i), 0.0);
}

TEST(ConfigurationTest, SettersTakeTheIndexFirst) {
  Configuration pattern(2, 1);
  pattern.Set_In(1, 0.9);
  pattern.Set_Out(0, 0.1);
  EXPECT_EQ(pattern.In(1), 0.9);
  EXPECT_EQ(pattern.Out(0), 0.1);
  EXPECT_EQ(pattern.Recup_Identifiant(), 0);
}

// Each vector is judged on its own. The inputs differ in size (3 against 2), so none of them is
// copied, while the outputs (1 and 1) are; the target keeps its own id 8.
TEST(ConfigurationTest, CopyTakesOnlyVectorsOfTheSameSize) {
  Configuration source(3, 1, 1, 0.1, 0.2, 0.3, 0.9);
  Configuration target(2, 1, 8, 0.5, 0.6, 0.7);
  target.Copy(source);
  EXPECT_EQ(target.In(0), 0.5);
  EXPECT_EQ(target.In(1), 0.6);
  EXPECT_EQ(target.Out(0), 0.9);
  EXPECT_EQ(target.Recup_Identifiant(), 8);

  Configuration no_outputs(2, 0, 2, 0.25, 0.5);
  Configuration other(2, 0, 3, 0.75, 1.0);
  EXPECT_EQ(other.Out_Size(), 0);
  other.Copy(no_outputs);
  EXPECT_EQ(other.In(0), 0.25);
  EXPECT_EQ(other.In(1), 0.5);
}

// The id and each input are followed by a tab, and outputs have tabs only between them. That is
// why one input without outputs ends in a tab before the line feed. `values` holds the inputs
// first, then the outputs.
TEST(ConfigurationTest, RecordLayout) {
  struct Case {
    int in_size, out_size;
    double values[3];
    const char* line;
  };
  const Case cases[] = {
      {2, 1, {0.5, 1.0, 0.25}, "3\t0.5\t1\t0.25\n"},
      {1, 0, {0.5}, "3\t0.5\t\n"},
      {0, 1, {2.0}, "3\t2\n"},
      {0, 0, {}, "3\t\n"},
      {1, 2, {0.1, 1.0 / 3.0, -0.0}, "3\t0.1\t0.333333\t-0\n"},
  };
  for (const Case& c : cases) {
    Configuration pattern(c.in_size, c.out_size);
    for (int i = 0; i < c.in_size; ++i) pattern.Set_In(i, c.values[i]);
    for (int i = 0; i < c.out_size; ++i) pattern.Set_Out(i, c.values[c.in_size + i]);
    // This stream supplies just the id; Copy then fills both vectors from `pattern` and leaves the
    // id 3 in place.
    std::istringstream id_only("3");
    Configuration with_id(c.in_size, c.out_size, id_only);
    with_id.Copy(pattern);
    std::ostringstream out;  // a fresh stream: 6 significant digits
    with_id.Enregistrement(out);
    EXPECT_EQ(out.str(), c.line);
  }
}

TEST(ConfigurationTest, RecordUsesThePrecisionTheStreamHolds) {
  Configuration pattern(1, 1, 9, 0.1, 2.0 / 3.0);
  std::ostringstream out;
  // The record follows the caller's precision: this call gives eighteen digits where a fresh
  // stream gives six.
  out.precision(18);
  pattern.Enregistrement(out);
  EXPECT_EQ(out.str(), "9\t0.100000000000000006\t0.66666666666666663\n");
}

TEST(ConfigurationTest, ConsecutiveRecordsReadOneByOne) {
  std::istringstream in("3\t0.5\t1\t0.25\n\n4\t-1\t2e-3\t0.75\n");
  Configuration first(2, 1, in);
  Configuration second(2, 1, in);
  ASSERT_FALSE(in.fail());
  EXPECT_EQ(first.Recup_Identifiant(), 3);
  EXPECT_EQ(first.In(1), 1.0);
  EXPECT_EQ(first.Out(0), 0.25);
  EXPECT_EQ(second.Recup_Identifiant(), 4);
  EXPECT_EQ(second.In(0), -1.0);
  EXPECT_EQ(second.In(1), 0.002);
  EXPECT_EQ(second.Out(0), 0.75);
  // Skipping the line feeds behind the last record runs into the end of the text, which sets
  // eofbit but not failbit.
  EXPECT_TRUE(in.eof());

  // Lecture by itself reads no id.
  std::istringstream values("0.125 0.5 1\nnext");
  Configuration pattern(2, 1, 6, 0.0, 0.0, 0.0);
  pattern.Lecture(values);
  EXPECT_EQ(pattern.Recup_Identifiant(), 6);
  EXPECT_EQ(pattern.In(0), 0.125);
  EXPECT_EQ(pattern.Out(0), 1.0);
  EXPECT_EQ(values.peek(), 'n');  // the line feeds after the record are taken, nothing more
}

TEST(ConfigurationTest, ShortRecordFailsTheStream) {
  // One input of the two is present. What was read before the failure stays in the object: the id
  // 3 and In(0), while In(1) is 0.0.
  std::istringstream in("3\t0.5\n");
  Configuration pattern(2, 1, in);
  EXPECT_TRUE(in.fail());
  EXPECT_EQ(pattern.Recup_Identifiant(), 3);
  EXPECT_EQ(pattern.In(0), 0.5);
  EXPECT_EQ(pattern.In(1), 0.0);
}

TEST(ConfigurationTest, PrintLayout) {
  Configuration pattern(2, 1, 3, 0.5, 1.0, 0.25);
  ::testing::internal::CaptureStdout();
  pattern.Print();
  // Each value is followed by a space and three more spaces precede "Out:", so four spaces
  // separate the last input from it.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "ID: 3   In: 0.5 1    Out: 0.25 \n");
  Configuration empty(0, 0, 12);
  ::testing::internal::CaptureStdout();
  empty.Print();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "ID: 12   In:    Out: \n");
}

TEST(ConfigurationDeathTest, NegativeSizeAborts) {
  // EXPECT_DEATH runs the constructor in a child process and looks for "negative" in what it
  // writes to standard error.
  EXPECT_DEATH(Configuration(-1, 1), "negative");
}

}  // namespace
