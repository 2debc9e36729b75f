// The pure parts of --classes and --scale: the order of the classes, their one-hot targets, the annotations
// that carry the class names and the ranges (and what they refuse), and the class table think prints.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "client/labels.h"
#include "client/scaling.h"
#include "client/think_table.h"

namespace client {
namespace {

using Names = std::vector<std::string>;

// Follows class labels and column ranges from the data to the annotation text and back to printed
// answers. Class_Names fixes an order of the distinct labels, and that order gives each class its
// position in the one-hot targets and later its output in the think results. Names and ranges are
// encoded as text that must decode to equal values, while text that does not decode leaves the
// caller's vector as it was. Format_Class_Table closes the path by printing the class name that
// belongs to a scheme's highest output.
TEST(LabelsTest, ClassesInNumericOrderWhenAllAreNumbersElseByBytes) {
  const std::vector<std::pair<Names, Names>> cases = {
      {{"virginica", "setosa", "versicolor", "setosa"}, {"setosa", "versicolor", "virginica"}},
      {{"10", "9", "2", "10", "-1"}, {"-1", "2", "9", "10"}},
      {{"10", "9", "b"}, {"10", "9", "b"}},  // one word: every label is text
      {{"1.0", "1", "0"}, {"0", "1", "1.0"}},  // two texts of one value stay two classes
  };
  for (const auto& [labels, classes] : cases) EXPECT_EQ(Class_Names(labels), classes);
}

TEST(LabelsTest, OneHotTargetsFollowTheClasses) {
  DataSet data;
  data.labels = {"dog", "cat", "dog", "bird"};
  // The classes come out as bird, cat, dog, so "dog" has index 2 and its row is {0, 0, 1}. The
  // call also sets outputs to the number of classes.
  Set_One_Hot_Targets(Class_Names(data.labels), &data);
  EXPECT_EQ(data.outputs, 3);
  EXPECT_EQ(data.target_rows,
            (std::vector<std::vector<double>>{{0, 0, 1}, {0, 1, 0}, {0, 0, 1}, {1, 0, 0}}));
}

TEST(LabelsTest, ClassNamesRoundTripThroughTheAnnotation) {
  // The comma separates names and the percent sign starts an escape, so both must be escaped
  // inside a name, or "a,b" would come back as two classes.
  const std::vector<std::pair<Names, std::string>> cases = {
      {{"setosa", "versicolor"}, "setosa,versicolor"},
      {{"a,b", "50%", "tab\there"}, "a%2Cb,50%25,tab%09here"},
      {{"été", "ünï"}, "été,ünï"},                 // UTF-8 text stays as it is
      {{"caf\xE9", "x"}, "caf%E9,x"},              // a byte that is no UTF-8 is escaped
      {{"\xED\xA0\x80", "y"}, "%ED%A0%80,y"},      // nor is a surrogate
  };
  for (const auto& [names, text] : cases) {
    EXPECT_EQ(Encode_Class_Names(names), text);
    Names back;
    ASSERT_TRUE(Decode_Class_Names(text, &back)) << text;
    EXPECT_EQ(back, names);
  }
  // An empty name is refused wherever it stands, and so is an escape that is cut short or has
  // digits that are not hexadecimal.
  for (const char* bad : {"", "a,,b", "a,", "a%2", "a%zz", "%"}) {
    Names back = {"kept"};
    EXPECT_FALSE(Decode_Class_Names(bad, &back)) << bad;
    EXPECT_EQ(back, Names{"kept"});
  }
}

TEST(LabelsTest, HighestOutputIsTheFirstOfEqualOnes) {
  const double outputs[] = {0.2, 0.7, 0.7, 0.1};
  EXPECT_EQ(Highest_Output(outputs, 4), 1u);
  EXPECT_EQ(Highest_Output(outputs, 1), 0u);
  // With no outputs the result is still 0, which is then not a valid index.
  EXPECT_EQ(Highest_Output(outputs, 0), 0u);
}

TEST(ScalingTest, ColumnsMapToTheUnitRangeAndBack) {
  std::vector<std::vector<double>> rows = {{2, -5, 7}, {4, 5, 7}, {3, 0, 7}};
  // Must run before Scale_Rows, which overwrites the rows in place. In column 0 the range is 2 to
  // 4, so 3 becomes (3 - 2) / (4 - 2) = 0.5. Column 2 has width 0 and nothing to divide by; its
  // values become 0.5.
  const std::vector<ColumnRange> ranges = Measure_Columns(rows);
  EXPECT_EQ(ranges, (std::vector<ColumnRange>{{2, 4}, {-5, 5}, {7, 7}}));
  Scale_Rows(ranges, &rows);
  EXPECT_EQ(rows, (std::vector<std::vector<double>>{{0, 0, 0.5}, {1, 1, 0.5}, {0.5, 0.5, 0.5}}));
  EXPECT_EQ(Unscale_Value(ranges[0], 0.5), 3);
  EXPECT_EQ(Unscale_Value(ranges[2], 0.9), 7) << "a column of one value maps back to it";
  EXPECT_EQ(Scale_Value(ranges[0], 6), 2) << "a value past the range maps past [0, 1]";
  EXPECT_EQ(Too_Wide_Column(ranges), -1);
  // The result is the index of a column whose width is no finite double, or -1. Here 1e308 -
  // (-1e308) is 2e308, above the largest double of about 1.8e308.
  EXPECT_EQ(Too_Wide_Column({{0, 1}, {-1e308, 1e308}}), 1);
}

TEST(ScalingTest, RangesRoundTripThroughTheAnnotationExactly) {
  const std::vector<ColumnRange> ranges = {{0.1, 0.30000000000000004}, {-2, 1e-300}, {5, 5}};
  const std::string text = Encode_Ranges(ranges);
  EXPECT_EQ(text, "0.1:0.30000000000000004,-2:1e-300,5:5");
  std::vector<ColumnRange> back;
  ASSERT_TRUE(Decode_Ranges(text, &back));
  EXPECT_EQ(back, ranges);
  // A lower end above the upper one ("2:1") is refused, while equal ends, as in 5:5 above, are a
  // valid range.
  for (const char* bad : {"", "1", "1:", ":2", "1:2,", "2:1", "1:nan", "1:2:3", "a:b"}) {
    std::vector<ColumnRange> kept = {{1, 2}};
    EXPECT_FALSE(Decode_Ranges(bad, &kept)) << bad;
    EXPECT_EQ(kept, (std::vector<ColumnRange>{{1, 2}}));
  }
}

TEST(ClassTableTest, InputsThenTheClassThenTheOutputsWhenAsked) {
  ThinkResult r;
  r.schemes = 2;
  r.inputs = 2;
  r.outputs = 3;
  r.applied = {5.1, 3.5, 6.7, 3.1};
  // Three outputs per scheme: the first scheme's highest is 0.9 at index 0, setosa, and the
  // second's is 0.8 at index 2, virginica.
  r.results = {0.9, 0.2, 0.1, 0.1, 0.3, 0.8};
  const Names classes = {"setosa", "a \"b\", c", "virginica"};
  EXPECT_EQ(Format_Class_Table(r, TableFormat::kTsv, -1, classes, false), "5.1\t3.5\tsetosa\n6.7\t3.1\tvirginica\n");
  // The third argument limits the inputs shown, here to the first, and -1 shows them all. The last
  // argument appends the outputs after the class.
  EXPECT_EQ(Format_Class_Table(r, TableFormat::kCsv, 1, classes, true),
            "5.1,setosa,0.9,0.2,0.1\n6.7,virginica,0.1,0.3,0.8\n");
  r.results = {0.1, 0.9, 0.1, 0.1, 0.9, 0.1};
  EXPECT_EQ(Format_Class_Table(r, TableFormat::kCsv, -1, classes, false),
            "5.1,3.5,\"a \"\"b\"\", c\"\n6.7,3.1,\"a \"\"b\"\", c\"\n")
      << "a CSV field with a comma or quote is quoted";
}

}  // namespace
}  // namespace client
