// What --classes and --scale do to a learn's data and annotations, and a think's inputs and table: plain
// data passes untouched, and what a learn records is what the think reads back.
#include "client/data_mapping.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace client {
namespace {

using Rows = std::vector<std::vector<double>>;
using Annotations = std::vector<std::string>;

DataSet Data(Rows inputs, Rows targets, std::vector<std::string> labels = {}) {
  DataSet d;
  d.inputs = static_cast<int>(inputs.front().size());
  d.outputs = targets.empty() ? 0 : static_cast<int>(targets.front().size());
  d.input_rows = std::move(inputs);
  d.target_rows = std::move(targets);
  d.labels = std::move(labels);
  for (std::size_t p = 0; p < d.input_rows.size(); ++p) d.row_lines.push_back(static_cast<int>(p) + 2);
  return d;
}

// The last layer is the one that varies, since the class count is checked against it; the file
// name is what starts a message about a bad row.
LearnOptions Learn(int outputs, bool scale) {
  LearnOptions options;
  options.layers = {2, 4, outputs};
  options.scale = scale;
  options.file = "d.csv";
  return options;
}

TEST(DataMappingTest, PlainDataIsLeftAsReadAndAnnotatesNothing) {
  // Mapping works in place, so an untouched copy is kept to compare with.
  const DataSet read = Data({{0, 0}, {0.5, 1}}, {{0}, {1}});
  DataSet data = read;
  Annotations annotations;
  std::string error;
  ASSERT_TRUE(Map_Learn_Data(Learn(1, false), &data, &annotations, &error)) << error;
  EXPECT_EQ(data.input_rows, read.input_rows);
  EXPECT_EQ(data.target_rows, read.target_rows);
  EXPECT_TRUE(annotations.empty());
}

TEST(DataMappingTest, ClassesAndScalingRewriteTheDataAndSaySoInAnnotations) {
  struct Case {
    const char* name;
    DataSet data;
    LearnOptions options;
    Rows inputs;
    Rows targets;
    Annotations annotations;
  };
  // Scaling runs per column: input 15 in 10 to 20 gives (15 - 10) / 10 = 0.5, and target 200 in
  // 100 to 300 gives 0.5. A column that holds only 2 has no span to divide by and becomes 0.5.
  // Classes are sorted, not taken in order of appearance: "dog" comes first in the data but second
  // in cat,dog, so its target is {0, 1}.
  const std::vector<Case> cases = {
      {"scaled regression", Data({{10, -1}, {20, 1}, {15, 0}}, {{100}, {300}, {200}}), Learn(1, true),
       {{0, 0}, {1, 1}, {0.5, 0.5}}, {{0}, {1}, {0.5}},
       {"scale_inputs=10:20,-1:1", "scale_targets=100:300"}},
      {"classes", Data({{1, 2}, {3, 4}, {5, 6}}, {}, {"dog", "cat", "dog"}), Learn(2, false),
       {{1, 2}, {3, 4}, {5, 6}}, {{0, 1}, {1, 0}, {0, 1}}, {"classes=cat,dog"}},
      {"classes with scaled inputs, the one-hot targets as they are",
       Data({{1, 2}, {3, 2}}, {}, {"b", "a"}), Learn(2, true), {{0, 0.5}, {1, 0.5}}, {{0, 1}, {1, 0}},
       {"classes=a,b", "scale_inputs=1:3,2:2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DataSet data = c.data;
    Annotations annotations;
    std::string error;
    ASSERT_TRUE(Map_Learn_Data(c.options, &data, &annotations, &error)) << error;
    EXPECT_EQ(data.input_rows, c.inputs);
    EXPECT_EQ(data.target_rows, c.targets);
    // Labelled data starts with 0 outputs, so the mapping must also set the width of the one-hot
    // targets it makes.
    EXPECT_EQ(data.outputs, static_cast<int>(c.targets.front().size()));
    EXPECT_EQ(annotations, c.annotations);
  }
}

TEST(DataMappingTest, RefusesWhatCannotBeLearnedSayingWhy) {
  struct Case {
    const char* name;
    DataSet data;
    LearnOptions options;
    std::string error;
  };
  // Columns are counted from 1 in the messages. In the last case both ends are finite doubles, but
  // their difference, 2e308, overflows to infinity, so no scale can be computed from it.
  const std::vector<Case> cases = {
      {"target below 0", Data({{0, 0}, {1, 1}}, {{0}, {-0.5}}), Learn(1, false),
       "d.csv:3: target 1 is -0.5, outside [0, 1]: the network's outputs (sigmoids) cannot reach it; --scale maps "
       "the targets into [0, 1] from the data's smallest and largest, and think maps the outputs back"},
      {"classes unlike the layer", Data({{0, 0}, {1, 1}}, {}, {"x", "y"}), Learn(3, false),
       "--classes: the data holds 2 classes (x, y), so the last layer of --layers must be 2, not 3"},
      {"one class", Data({{0, 0}}, {}, {"x"}), Learn(1, false),
       "--classes: the data holds one class only (x): there is nothing to tell apart"},
      {"a column too wide to scale", Data({{-1e308, 0}, {1e308, 1}}, {{0}, {1}}), Learn(1, true),
       "--scale: input 1 spans from -1e+308 to 1e+308, too wide to scale"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DataSet data = c.data;
    Annotations annotations;
    std::string error;
    EXPECT_FALSE(Map_Learn_Data(c.options, &data, &annotations, &error));
    EXPECT_EQ(error, c.error);
  }
}

// What a learn records, read back by the think: the inputs scaled alike, shown as given, the outputs in the
// data's units.
TEST(DataMappingTest, ThinkUndoesWhatTheLearnRecorded) {
  // The ranges recorded here are 10 to 20 and -1 to 1 for the inputs and 100 to 300 for the
  // target; the numbers below follow from them.
  DataSet training = Data({{10, -1}, {20, 1}}, {{100}, {300}});
  Annotations annotations;
  std::string error;
  ASSERT_TRUE(Map_Learn_Data(Learn(1, true), &training, &annotations, &error)) << error;
  std::map<std::string, std::string> stored;
  // Each annotation is split at its first '=' into the key and value that the think looks up.
  for (const std::string& item : annotations) stored[item.substr(0, item.find('='))] = item.substr(item.find('=') + 1);
  ThinkMapping mapping;
  ASSERT_TRUE(Read_Think_Mapping(stored, &mapping, &error)) << error;

  // The second row goes beyond the learned range: 30 becomes (30 - 10) / 10 = 2 and is not clamped
  // to 1.
  const DataSet given = Data({{15, 0}, {30, 1}}, {});
  DataSet sent = given;
  ASSERT_TRUE(Map_Think_Inputs(mapping, &sent, &error)) << error;
  EXPECT_EQ(sent.input_rows, (Rows{{0.5, 0.5}, {2, 1}}));
  // A reply made by hand, with the scaled inputs in applied. The table must show the given 15 and
  // 30 instead, and outputs mapped back: 100 + 0.5 * 200 = 200 and 100 + 0.25 * 200 = 150.
  ThinkResult reply;
  reply.schemes = 2;
  reply.inputs = 2;
  reply.outputs = 1;
  reply.applied = {0.5, 0.5, 2, 1};
  reply.results = {0.5, 0.25};
  std::string table;
  ASSERT_TRUE(Format_Mapped_Think(mapping, given, reply, TableFormat::kTsv, -1, false, &table, &error)) << error;
  EXPECT_EQ(table, "15\t0\t200\n30\t1\t150\n");

  DataSet narrow = Data({{15}}, {});
  EXPECT_FALSE(Map_Think_Inputs(mapping, &narrow, &error));
  EXPECT_EQ(error, "the network was trained on 2 scaled inputs, but the rows give 1");
  // The range has its low end above its high end, so it is refused even though both parts are
  // numbers.
  EXPECT_FALSE(Read_Think_Mapping({{"scale_inputs", "1:0"}}, &mapping, &error));
  EXPECT_EQ(error, "the network's annotation scale_inputs=1:0 is not one this client writes");
  // Two class names need two outputs, while the reply above has one.
  ThinkMapping two_classes;
  two_classes.classes = {"a", "b"};
  EXPECT_FALSE(Format_Mapped_Think(two_classes, given, reply, TableFormat::kTsv, -1, false, &table, &error));
  EXPECT_EQ(error, "the network's annotation classes names 2 classes, but the network has 1 output");
}

}  // namespace
}  // namespace client
