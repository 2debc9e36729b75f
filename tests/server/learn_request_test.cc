// The checks of a learn request, in their order, without a bus.
#include "server/learn_request.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "server/protocol.h"

namespace {

using namespace protocol;

// Checks how a BMessage becomes a LearnRequest, or which error text it gets instead. Most of the
// work is a table: each case alters a fresh valid request, and the parameterized test compares the
// result with the expected text. Several cases break two rules at once, which pins the order of
// the checks as well as their wording. The remaining tests read accepted requests field by field,
// with the optional fields present and absent. The helpers add one vector as one data item, so the
// number of items under a name is the number of patterns.
void Add_Vector(BMessage* message, const char* name, const std::vector<double>& values) {
  ASSERT_EQ(message->AddData(name, B_DOUBLE_TYPE, values.data(), ssize_t(values.size() * sizeof(double))), B_OK);
}

// A well-formed request for a 2-3-1 network with three patterns.
BMessage Valid_Request() {
  BMessage message(kLearnRequest);
  message.AddString(kSignatureApp, "application/x-vnd.test");
  message.AddDouble(kLearningRate, 0.5);
  message.AddDouble(kMomentumTerm, 0.9);
  message.AddDouble(kTolerance, 0.1);
  // Layer sizes are repeated items under one name; their order is the order of the layers, input
  // first.
  for (int32 size : {2, 3, 1}) message.AddInt32(kNeuronsInLayer, size);
  for (int i = 0; i < 3; ++i) {
    // Pattern i has the inputs {i, 1} and the target 0.25 * i, so the patterns can be told apart.
    Add_Vector(&message, kInputValues, {double(i), 1.0});
    Add_Vector(&message, kOutputValues, {0.25 * i});
  }
  return message;
}

// Removes every item of the name first; adding alone would append to the 2, 3, 1 already there.
void Replace_Int32s(BMessage* message, const char* name, const std::vector<int32>& values) {
  message->RemoveName(name);
  for (int32 v : values) message->AddInt32(name, v);
}

struct Case {
  const char* name;
  // Applied to a fresh valid request, so a case states only what differs from it.
  std::function<void(BMessage*)> change;
  std::string expected;  // error text; empty: accepted
  // Far above the three patterns of the valid request, so only a case that sets its own limit
  // meets this check.
  int32 max_patterns = 3500;
};

// The table is built on the first call and lives until the program ends, so the returned reference
// stays good.
const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"Valid", [](BMessage*) {}, ""},
      {"NoLearningRate", [](BMessage* m) { m->RemoveName(kLearningRate); }, "learning_rate not found"},
      {"FloatLearningRate",
       [](BMessage* m) {
         m->RemoveName(kLearningRate);
         // The name is present but with another type. The lookup asks for a double, so the answer
         // is "not found" and not a message about the type.
         m->AddFloat(kLearningRate, 0.5f);
       },
       "learning_rate not found"},
      {"NoMomentumNorTolerance",
       [](BMessage* m) {
         // With both fields gone the text names the momentum term, which shows that it is checked
         // before the tolerance.
         m->RemoveName(kMomentumTerm);
         m->RemoveName(kTolerance);
       },
       "momentum_term not found"},
      {"NoTolerance", [](BMessage* m) { m->RemoveName(kTolerance); }, "Tolerance not found"},
      {"NoLayers", [](BMessage* m) { m->RemoveName(kNeuronsInLayer); }, "Can't evaluate number of layers"},
      {"NoLayersNoInputs",
       [](BMessage* m) {
         // Both are missing, and the layers are reported: they are checked before the inputs.
         m->RemoveName(kNeuronsInLayer);
         m->RemoveName(kInputValues);
       },
       "Can't evaluate number of layers"},
      {"NoInputs", [](BMessage* m) { m->RemoveName(kInputValues); }, "input_values not found"},
      {"NoOutputs", [](BMessage* m) { m->RemoveName(kOutputValues); }, "output_values not found"},
      {"ThreeInputsTwoOutputs",
       [](BMessage* m) {
         // Leaves two output items against the three input items.
         m->RemoveName(kOutputValues);
         Add_Vector(m, kOutputValues, {0});
         Add_Vector(m, kOutputValues, {1});
       },
       "number of input pattern not equal to number of output pattern"},
      // The protocol's checks come before ours: one layer and unequal counts give the protocol's text.
      {"OneLayerAndUnequalCounts",
       [](BMessage* m) {
         Replace_Int32s(m, kNeuronsInLayer, {2});
         // A fourth output item against three inputs, on top of the single layer.
         Add_Vector(m, kOutputValues, {1});
       },
       "number of input pattern not equal to number of output pattern"},
      {"LayersAsDoubles",
       [](BMessage* m) {
         m->RemoveName(kNeuronsInLayer);
         m->AddDouble(kNeuronsInLayer, 2);
         m->AddDouble(kNeuronsInLayer, 1);
       },
       "neurons_in_layer must be of type 'LONG'"},
      {"OneLayer", [](BMessage* m) { Replace_Int32s(m, kNeuronsInLayer, {2}); },
       "neurons_in_layer must give at least two layers (input and output)"},
      {"EmptyHiddenLayer",
       [](BMessage* m) {
         // Items are counted from 0, so the empty middle layer is item 1.
         Replace_Int32s(m, kNeuronsInLayer, {2, 0, 1});
       },
       "neurons_in_layer item 1 must be at least 1"},
      {"NegativeOutputLayer",
       [](BMessage* m) {
         Replace_Int32s(m, kNeuronsInLayer, {2, 3, -1});
       },
       "neurons_in_layer item 2 must be at least 1"},
      {"TooManyLinks",
       [](BMessage* m) {
         // Between neighbouring layers this gives 200000 + 10000000000 + 100000 links. The middle
         // product alone does not fit in 32 bits, so the case also needs a count that doesn't wrap
         // around.
         Replace_Int32s(m, kNeuronsInLayer, {2, 100000, 100000, 1});
       },
       "neurons_in_layer gives a network of more than 10000000 links"},
      {"TooManyPatterns", [](BMessage*) {}, "input_values holds 3 patterns; this server takes at most 2", 2},
      {"InputsAsFloats",
       [](BMessage* m) {
         m->RemoveName(kInputValues);
         // Three items again, so the counts still match the outputs and the type check is the one
         // that fails.
         for (int i = 0; i < 3; ++i) m->AddFloat(kInputValues, 1.0f);
       },
       "input_values must be of type 'DBLE'"},
      {"ShortInputItem",
       [](BMessage* m) {
         // All three items are put back, with only the middle one short; otherwise the unequal
         // counts would be reported first.
         m->RemoveName(kInputValues);
         Add_Vector(m, kInputValues, {1, 2});
         Add_Vector(m, kInputValues, {1});
         Add_Vector(m, kInputValues, {1, 2});
       },
       "input_values item 1 holds 1 doubles; the input layer has 2 neurons"},
      {"EmptyOutputItem",
       [](BMessage* m) {
         m->RemoveName(kOutputValues);
         Add_Vector(m, kOutputValues, {1});
         Add_Vector(m, kOutputValues, {1});
         // An item of zero bytes still counts as an item, so the request gets past the comparison
         // of counts and fails on the length.
         Add_Vector(m, kOutputValues, {});
       },
       "output_values item 2 holds 0 doubles; the output layer has 1 neurons"},
      {"MaxPassesZero", [](BMessage* m) { m->AddInt32(kMaxPasses, 0); }, "max_passes must be at least 1"},
      {"MaxPassesAsDouble", [](BMessage* m) { m->AddDouble(kMaxPasses, 10); }, "max_passes must be of type 'LONG'"},
      {"SeedAsString", [](BMessage* m) { m->AddString(kRandomSeed, "7"); }, "random_seed must be of type 'LONG'"},
      {"NegativeToleratedFailures", [](BMessage* m) { m->AddInt32(kToleratedFailures, -1); },
       "tolerated_failures must be between 0 and the number of patterns (3)"},
      {"ToleratedFailuresAbovePatterns", [](BMessage* m) { m->AddInt32(kToleratedFailures, 4); },
       "tolerated_failures must be between 0 and the number of patterns (3)"},
      {"ToleratedFailuresAllPatterns", [](BMessage* m) { m->AddInt32(kToleratedFailures, 3); }, ""},
      {"ToleratedFailuresAsInt64", [](BMessage* m) { m->AddInt64(kToleratedFailures, 1); },
       "tolerated_failures must be of type 'LONG'"},
      {"NegativeProgressInterval", [](BMessage* m) { m->AddInt32(kProgressInterval, -5); },
       "progress_interval must not be negative"},
  };
  return cases;
}

class LearnRequestCheckTest : public ::testing::TestWithParam<Case> {};

// Runs once for each entry of the table. An empty expected text means the request must be
// accepted; otherwise the whole error text must match, not just a part of it.
TEST_P(LearnRequestCheckTest, GivesTheFirstFailingCheck) {
  const Case& c = GetParam();
  BMessage message = Valid_Request();
  c.change(&message);
  LearnRequest request;
  std::string error;
  const bool accepted = Read_Learn_Request(message, c.max_patterns, &request, &error);
  if (c.expected.empty()) {
    EXPECT_TRUE(accepted) << error;
  } else {
    EXPECT_FALSE(accepted);
    EXPECT_EQ(error, c.expected);
  }
}

// The case name becomes part of the test's name, so names must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, LearnRequestCheckTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(LearnRequestTest, TakesTheFirstDoublesOfLongerItemsAndTheOptionalFields) {
  BMessage message = Valid_Request();
  message.RemoveName(kOutputValues);
  // Three doubles for an output layer of one neuron: an item that is too long is accepted, while
  // one that is too short is refused.
  for (int i = 0; i < 3; ++i) Add_Vector(&message, kOutputValues, {0.5 + i, 99.0, 98.0});
  message.AddInt32(kMaxPasses, 40);
  message.AddInt32(kRandomSeed, -3);
  message.AddInt32(kToleratedFailures, 1);
  message.AddInt32(kProgressInterval, 0);
  LearnRequest request;
  std::string error;
  // The limit equals the number of patterns, which is still allowed.
  ASSERT_TRUE(Read_Learn_Request(message, 3, &request, &error)) << error;
  EXPECT_EQ(request.learning_rate, 0.5);
  EXPECT_EQ(request.momentum_term, 0.9);
  EXPECT_EQ(request.tolerance, 0.1);
  EXPECT_EQ(request.layers, (std::vector<int>{2, 3, 1}));
  EXPECT_EQ(request.pattern_count, 3);
  // One flat array, pattern after pattern: {0, 1}, {1, 1}, {2, 1}.
  EXPECT_EQ(request.inputs, (std::vector<double>{0, 1, 1, 1, 2, 1}));
  // Only the first double of each item is kept; 99 and 98 are dropped and do not shift the next
  // row.
  EXPECT_EQ(request.outputs, (std::vector<double>{0.5, 1.5, 2.5}));
  EXPECT_EQ(request.max_passes, 40);
  // An assertion that ends the test, because the next line reads the optional's value.
  ASSERT_TRUE(request.random_seed.has_value());
  EXPECT_EQ(*request.random_seed, -3);
  EXPECT_EQ(request.tolerated_failures, 1);
  EXPECT_EQ(request.progress_interval_ms, 0);
}

TEST(LearnRequestTest, OptionalFieldsDefaultWhenAbsent) {
  LearnRequest request;
  std::string error;
  ASSERT_TRUE(Read_Learn_Request(Valid_Request(), 3500, &request, &error)) << error;
  // 0 can stand for "absent" because a request that gives 0 passes is refused.
  EXPECT_EQ(request.max_passes, 0);
  // Negative seeds are valid, so no number could mark an absent one; an empty optional does.
  EXPECT_FALSE(request.random_seed.has_value());
  EXPECT_EQ(request.tolerated_failures, 0);
  // An interval of 0 is a valid request and negative ones are refused, which leaves -1 free to
  // mean that none was given.
  EXPECT_EQ(request.progress_interval_ms, -1);
}

}  // namespace
