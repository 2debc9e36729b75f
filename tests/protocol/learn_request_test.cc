// The checks of a learn request, in their order, without a bus.
#include "protocol/learn_request.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "protocol/protocol.h"

namespace {

using namespace protocol;

// A NaN is false under each ordering comparison, so a check such as "not above 0" written as value
// <= 0 lets it pass. The table therefore expects a separate finite-number text for it, and
// infinity needs the same check because it does pass "above 0".
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Adds one item to the field, so the number of calls for a name is its number of patterns and the
// item's byte length over 8 is its number of doubles: {1, 2} makes one item of 16 bytes. An empty
// vector makes an item of zero bytes, which still counts as a pattern. A failed ASSERT leaves only
// this helper; the calling test goes on.
void Add_Vector(BMessage* message, const char* name, const std::vector<double>& values) {
  ASSERT_EQ(message->AddData(name, B_DOUBLE_TYPE, values.data(), ssize_t(values.size() * sizeof(double))), B_OK);
}

// A well-formed request for a 2-3-1 network with three patterns.
BMessage Valid_Request() {
  // The tests rely on these exact values: the inputs are {0, 1}, {1, 1}, {2, 1} and the targets
  // {0}, {0.25}, {0.5}. Changing the number of patterns or the layer sizes changes the counts and
  // indexes in the expected error texts below.
  BMessage message(kLearnRequest);
  message.AddString(kSignatureApp, "application/x-vnd.test");
  message.AddDouble(kLearningRate, 0.5);
  message.AddDouble(kMomentumTerm, 0.9);
  message.AddDouble(kTolerance, 0.1);
  for (int32 size : {2, 3, 1}) message.AddInt32(kNeuronsInLayer, size);
  for (int i = 0; i < 3; ++i) {
    Add_Vector(&message, kInputValues, {double(i), 1.0});
    Add_Vector(&message, kOutputValues, {0.25 * i});
  }
  return message;
}

// The name is removed first because adding to an existing name appends: without that, {2} would
// give the layers 2, 3, 1, 2 instead of a single one.
void Replace_Int32s(BMessage* message, const char* name, const std::vector<int32>& values) {
  message->RemoveName(name);
  for (int32 v : values) message->AddInt32(name, v);
}

void Replace_Double(BMessage* message, const char* name, double value) {
  message->RemoveName(name);
  message->AddDouble(name, value);
}

// The result of the removal is not looked at, so this also serves for fields a valid request does
// not have, such as the validation vectors.
void Replace_Vectors(BMessage* message, const char* name, const std::vector<std::vector<double>>& vectors) {
  message->RemoveName(name);
  for (const auto& v : vectors) Add_Vector(message, name, v);
}

// Appends without removing, so items given in two calls add up. The length limit covers the whole
// item, key and equals sign included: "a=" with 4094 characters makes 4096 bytes and is accepted,
// with 4095 it makes 4097 and is refused.
void Add_Strings(BMessage* message, const std::vector<std::string>& items) {
  for (const std::string& item : items) message->AddString(kAnnotations, item.c_str());
}

// A 'BOOL' field of one item holding `bytes`.
void Add_Bool(BMessage* message, const char* name, const std::string& bytes) {
  // The bytes go in raw so that a test can give what a plain bool cannot express: an item of no
  // bytes, or a byte other than 0 and 1.
  ASSERT_EQ(message->AddData(name, B_BOOL_TYPE, bytes.data(), ssize_t(bytes.size())), B_OK);
}

// Each item gets a key of its own (k0=v, k1=v and so on), so a long list can fail only on the
// count of items and not on a repeated key.
std::vector<std::string> Numbered_Annotations(int32 count) {
  std::vector<std::string> items;
  for (int32 i = 0; i < count; ++i) items.push_back("k" + std::to_string(i) + "=v");
  return items;
}

// Shared by the cases whose second item is wrong: no equals sign, an empty key, or a key already
// used by item 0. Item numbers in the error texts start at 0.
constexpr const char* kBadAnnotation1 =
    "annotations item 1 must be key=value of at most 4096 bytes, with a key that is not empty and not given before";

// Layer sizes: `first`, then `count` - 1 layers of `rest`.
std::vector<int32> Layers(int32 first, int32 rest, int32 count) {
  // The count must be at least 1, as front() needs an element. Layers(2, 1, 1000) is a 2 followed
  // by 999 ones: 1001 neurons and 1000 links, far below those two bounds, so only the number of
  // layers can decide.
  std::vector<int32> layers(size_t(count), rest);
  layers.front() = first;
  return layers;
}

// One row of the table. The change is applied to a fresh valid request, so a row states only how
// it differs from that one. The default of 3500 patterns keeps the pattern limit out of the way of
// the three patterns; a row that tests the limit sets its own.
struct Case {
  const char* name;
  std::function<void(BMessage*)> change;
  std::string expected;  // error text; empty: accepted
  int32 max_patterns = 3500;
};

// Rows with one fault fix the wording of a check, and rows with two faults fix which check comes
// first, so reordering the checks in the reader breaks the latter. Limits are tested on both
// sides: {2, 999997, 1} is exactly 1000000 neurons with 2999991 links and is accepted, while one
// more neuron is refused. The list is built on the first call and kept, so the returned reference
// stays valid.
const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"Valid", [](BMessage*) {}, ""},
      {"NoLearningRate", [](BMessage* m) { m->RemoveName(kLearningRate); }, "learning_rate not found"},
      {"FloatLearningRate",
       [](BMessage* m) {
         // A float under the right name counts as a missing field, not as one of the wrong type.
         // The layers, the patterns and the optional fields differ: they get a text that names the
         // type.
         m->RemoveName(kLearningRate);
         m->AddFloat(kLearningRate, 0.5f);
       },
       "learning_rate not found"},
      {"NoMomentumNorTolerance",
       [](BMessage* m) {
         // With both gone only the momentum term is reported, which shows that it is looked up
         // before the tolerance and that reading stops at the first fault.
         m->RemoveName(kMomentumTerm);
         m->RemoveName(kTolerance);
       },
       "momentum_term not found"},
      {"NoTolerance", [](BMessage* m) { m->RemoveName(kTolerance); }, "Tolerance not found"},
      {"NoLayers", [](BMessage* m) { m->RemoveName(kNeuronsInLayer); }, "Can't evaluate number of layers"},
      {"NoLayersNoInputs",
       [](BMessage* m) {
         m->RemoveName(kNeuronsInLayer);
         m->RemoveName(kInputValues);
       },
       "Can't evaluate number of layers"},
      {"NoInputs", [](BMessage* m) { m->RemoveName(kInputValues); }, "input_values not found"},
      {"NoOutputs", [](BMessage* m) { m->RemoveName(kOutputValues); }, "output_values not found"},
      {"ThreeInputsTwoOutputs",
       [](BMessage* m) {
         m->RemoveName(kOutputValues);
         Add_Vector(m, kOutputValues, {0});
         Add_Vector(m, kOutputValues, {1});
       },
       "number of input pattern not equal to number of output pattern"},
      // The protocol's checks come before ours: one layer and unequal counts give the protocol's text.
      {"OneLayerAndUnequalCounts",
       [](BMessage* m) {
         // The added target makes four outputs against three inputs, so the request fails on the
         // counts as well as on its single layer.
         Replace_Int32s(m, kNeuronsInLayer, {2});
         Add_Vector(m, kOutputValues, {1});
       },
       "number of input pattern not equal to number of output pattern"},
      {"LayersAsDoubles",
       [](BMessage* m) {
         // Two items are given so that the number of layers would be enough and the type is the
         // only fault. A field that is absent altogether gets the other text, about the number of
         // layers.
         m->RemoveName(kNeuronsInLayer);
         m->AddDouble(kNeuronsInLayer, 2);
         m->AddDouble(kNeuronsInLayer, 1);
       },
       "neurons_in_layer must be of type 'LONG'"},
      {"OneLayer", [](BMessage* m) { Replace_Int32s(m, kNeuronsInLayer, {2}); },
       "neurons_in_layer must give at least two layers (input and output)"},
      {"EmptyHiddenLayer",
       [](BMessage* m) {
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
         // The links are the sum of the products of neighbouring layers: 2 * 100000 + 100000 *
         // 100000 + 100000 * 1 = 10000300000. That does not fit in 32 bits, so the sum needs a
         // wider type or an early stop. The 200003 neurons are within their own bound.
         Replace_Int32s(m, kNeuronsInLayer, {2, 100000, 100000, 1});
       },
       "neurons_in_layer gives a network of more than 10000000 links"},
      // Non-finite numbers: refused with the field's name, after the protocol's checks and before ours.
      {"NaNLearningRate", [](BMessage* m) { Replace_Double(m, kLearningRate, kNaN); },
       "learning_rate must be a finite number"},
      {"InfiniteLearningRate", [](BMessage* m) { Replace_Double(m, kLearningRate, kInf); },
       "learning_rate must be a finite number"},
      {"NaNMomentumTerm", [](BMessage* m) { Replace_Double(m, kMomentumTerm, kNaN); },
       "momentum_term must be a finite number"},
      {"NegativeInfiniteMomentumTerm", [](BMessage* m) { Replace_Double(m, kMomentumTerm, -kInf); },
       "momentum_term must be a finite number"},
      {"NaNTolerance", [](BMessage* m) { Replace_Double(m, kTolerance, kNaN); }, "tolerance must be a finite number"},
      {"InfiniteTolerance", [](BMessage* m) { Replace_Double(m, kTolerance, kInf); },
       "tolerance must be a finite number"},
      {"ZeroTolerance", [](BMessage* m) { Replace_Double(m, kTolerance, 0); }, "tolerance must be above 0"},
      {"NegativeToleranceAndOneLayer",
       [](BMessage* m) {
         // Both faults are in the values rather than in missing fields; the tolerance is reported,
         // so its range is checked before the number of layers.
         Replace_Double(m, kTolerance, -1);
         Replace_Int32s(m, kNeuronsInLayer, {2});
       },
       "tolerance must be above 0"},
      {"NaNMomentumAndTolerance",
       [](BMessage* m) {
         Replace_Double(m, kMomentumTerm, kNaN);
         Replace_Double(m, kTolerance, kNaN);
       },
       "momentum_term must be a finite number"},
      {"NaNLearningRateAndNoOutputs",
       [](BMessage* m) {
         // Missing fields are reported before non-finite values, even when the bad value belongs
         // to a field that is read earlier.
         Replace_Double(m, kLearningRate, kNaN);
         m->RemoveName(kOutputValues);
       },
       "output_values not found"},
      {"NaNLearningRateAndOneLayer",
       [](BMessage* m) {
         // The other side of that order: the finite check of the settings comes before the check
         // for at least two layers.
         Replace_Double(m, kLearningRate, kNaN);
         Replace_Int32s(m, kNeuronsInLayer, {2});
       },
       "learning_rate must be a finite number"},
      // Bounds on the layers and the neurons, beside the link bound.
      {"ThousandLayers", [](BMessage* m) { Replace_Int32s(m, kNeuronsInLayer, Layers(2, 1, 1000)); }, ""},
      {"ThousandAndOneLayers", [](BMessage* m) { Replace_Int32s(m, kNeuronsInLayer, Layers(2, 1, 1001)); },
       "neurons_in_layer must give at most 1000 layers"},
      {"AMillionLayers", [](BMessage* m) { Replace_Int32s(m, kNeuronsInLayer, Layers(2, 1, 1'000'000)); },
       "neurons_in_layer must give at most 1000 layers"},
      {"TooManyLayersWithAnEmptyOne",
       [](BMessage* m) {
         // The empty layer at index 5 would give an "item 5" text if the sizes were looked at
         // first. The expected text shows that the number of layers is bounded before that.
         std::vector<int32> layers = Layers(2, 1, 1001);
         layers[5] = 0;
         Replace_Int32s(m, kNeuronsInLayer, layers);
       },
       "neurons_in_layer must give at most 1000 layers"},
      {"AMillionNeurons", [](BMessage* m) { Replace_Int32s(m, kNeuronsInLayer, {2, 999'997, 1}); }, ""},
      {"AMillionAndOneNeurons", [](BMessage* m) { Replace_Int32s(m, kNeuronsInLayer, {2, 999'998, 1}); },
       "neurons_in_layer gives a network of more than 1000000 neurons"},
      // 1000006 neurons in two wide layers, each between layers of one: 2000004 links.
      {"NeuronsSpreadOverLayers",
       [](BMessage* m) { Replace_Int32s(m, kNeuronsInLayer, {2, 1, 500'000, 1, 500'001, 1}); },
       "neurons_in_layer gives a network of more than 1000000 neurons"},
      // A network too big in links and in neurons is refused for its links.
      {"TooManyLinksAndNeurons", [](BMessage* m) { Replace_Int32s(m, kNeuronsInLayer, {2, 2'000'000'000, 1}); },
       "neurons_in_layer gives a network of more than 10000000 links"},
      {"TooManyNeuronsAndAnEmptyLayer",
       [](BMessage* m) { Replace_Int32s(m, kNeuronsInLayer, {2, 999'998, 1, 0}); },
       "neurons_in_layer item 3 must be at least 1"},
      {"TooManyPatterns", [](BMessage*) {},
       "input_values holds 3 patterns; this server takes at most 2 (its --max-patterns)", 2},
      {"InputsAsFloats",
       [](BMessage* m) {
         // Three floats match the three targets, so the request passes the comparison of counts
         // and reaches the type check.
         m->RemoveName(kInputValues);
         for (int i = 0; i < 3; ++i) m->AddFloat(kInputValues, 1.0f);
       },
       "input_values must be of type 'DBLE'"},
      {"ShortInputItem",
       [](BMessage* m) {
         // Still three items, to keep the counts equal; only the middle one is too short for the
         // two input neurons.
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
         Add_Vector(m, kOutputValues, {});
       },
       "output_values item 2 holds 0 doubles; the output layer has 1 neurons"},
      // Non-finite values among the doubles the network uses; the doubles past them are not looked at.
      {"NaNInput", [](BMessage* m) { Replace_Vectors(m, kInputValues, {{0, 1}, {kNaN, 1}, {2, 1}}); },
       "input_values item 1 double 0 is not a finite number"},
      {"InfiniteInput", [](BMessage* m) { Replace_Vectors(m, kInputValues, {{0, 1}, {1, 1}, {2, -kInf}}); },
       "input_values item 2 double 1 is not a finite number"},
      {"NaNTarget", [](BMessage* m) { Replace_Vectors(m, kOutputValues, {{kNaN}, {0}, {0}}); },
       "output_values item 0 double 0 is not a finite number"},
      {"InfiniteTarget", [](BMessage* m) { Replace_Vectors(m, kOutputValues, {{0}, {kInf}, {0}}); },
       "output_values item 1 double 0 is not a finite number"},
      {"NaNPastTheInputLayer", [](BMessage* m) { Replace_Vectors(m, kInputValues, {{0, 1, kNaN}, {1, 1}, {2, 1}}); },
       ""},
      {"InfinityPastTheOutputLayer",
       [](BMessage* m) { Replace_Vectors(m, kOutputValues, {{0, kInf}, {0, kNaN, kNaN}, {0}}); }, ""},
      // Items in their order: a non-finite value before a short item gives its own text, and after one, not.
      {"NaNInputBeforeAShortOne", [](BMessage* m) { Replace_Vectors(m, kInputValues, {{0, 1}, {1, kNaN}, {2}}); },
       "input_values item 1 double 1 is not a finite number"},
      {"ShortInputBeforeANaN", [](BMessage* m) { Replace_Vectors(m, kInputValues, {{0}, {1, kNaN}, {2, 1}}); },
       "input_values item 0 holds 1 doubles; the input layer has 2 neurons"},
      // The inputs are all read before the targets.
      {"NaNTargetAndShortInput",
       [](BMessage* m) {
         Replace_Vectors(m, kOutputValues, {{kNaN}, {0}, {0}});
         Replace_Vectors(m, kInputValues, {{0, 1}, {1, 1}, {2}});
       },
       "input_values item 2 holds 1 doubles; the input layer has 2 neurons"},
      {"NaNInputAndBadMaxPasses",
       [](BMessage* m) {
         // The NaN sits in the last input item, so the whole input field has been read before the
         // fault is found, and still the pass limit of 0 is not reported: the optional fields are
         // checked after the patterns.
         Replace_Vectors(m, kInputValues, {{0, 1}, {1, 1}, {kNaN, 1}});
         m->AddInt32(kMaxPasses, 0);
       },
       "input_values item 2 double 0 is not a finite number"},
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
      // Annotations: "key=value" items, each key once, bounded in count and size.
      {"Annotations", [](BMessage* m) { Add_Strings(m, {"labels=cat,dog", "x==1", "empty="}); }, ""},
      {"AnnotationsAsLong", [](BMessage* m) { m->AddInt32(kAnnotations, 1); }, "annotations must be of type 'CSTR'"},
      {"TooManyAnnotations", [](BMessage* m) { Add_Strings(m, Numbered_Annotations(kMaxAnnotations + 1)); },
       "annotations must give at most 64 items"},
      {"AsManyAnnotationsAsTaken", [](BMessage* m) { Add_Strings(m, Numbered_Annotations(kMaxAnnotations)); }, ""},
      {"AnnotationWithoutEquals", [](BMessage* m) { Add_Strings(m, {"a=1", "no equals sign"}); }, kBadAnnotation1},
      {"AnnotationWithEmptyKey", [](BMessage* m) { Add_Strings(m, {"a=1", "=1"}); }, kBadAnnotation1},
      {"AnnotationKeyGivenTwice", [](BMessage* m) { Add_Strings(m, {"a=1", "a=2"}); }, kBadAnnotation1},
      {"AnnotationTooLong",
       [](BMessage* m) { Add_Strings(m, {"a=" + std::string(size_t(kMaxAnnotationBytes) - 1, 'x')}); },
       "annotations item 0 must be key=value of at most 4096 bytes, with a key that is not empty and not given before"},
      {"AnnotationAsLongAsTaken",
       [](BMessage* m) { Add_Strings(m, {"a=" + std::string(size_t(kMaxAnnotationBytes) - 2, 'x')}); }, ""},
      // "keep_unconverged": a 'BOOL' of one byte.
      {"KeepUnconverged", [](BMessage* m) { Add_Bool(m, kKeepUnconverged, "\x01"); }, ""},
      {"KeepUnconvergedAsLong", [](BMessage* m) { m->AddInt32(kKeepUnconverged, 1); },
       "keep_unconverged must be of type 'BOOL'"},
      {"KeepUnconvergedEmpty", [](BMessage* m) { Add_Bool(m, kKeepUnconverged, ""); },
       "keep_unconverged must be of type 'BOOL'"},
      {"KeepUnconvergedAfterBadAnnotations",
       [](BMessage* m) {
         // The fields are added in the reverse of the order in which they are checked. The
         // annotations are reported although they were added last, so the order of checks does not
         // follow the order of the fields in the message.
         m->AddInt32(kKeepUnconverged, 1);
         m->AddInt32(kAnnotations, 1);
       },
       "annotations must be of type 'CSTR'"},
      // "progress_error": a 'BOOL' of one byte, checked after "keep_unconverged".
      {"ProgressError", [](BMessage* m) { Add_Bool(m, kProgressError, "\x01"); }, ""},
      {"ProgressErrorAsDouble", [](BMessage* m) { m->AddDouble(kProgressError, 1); },
       "progress_error must be of type 'BOOL'"},
      {"ProgressErrorEmpty", [](BMessage* m) { Add_Bool(m, kProgressError, ""); },
       "progress_error must be of type 'BOOL'"},
      {"ProgressErrorAfterBadKeepUnconverged",
       [](BMessage* m) {
         m->AddInt32(kProgressError, 1);
         m->AddInt32(kKeepUnconverged, 1);
       },
       "keep_unconverged must be of type 'BOOL'"},
  };
  return cases;
}

class LearnRequestCheckTest : public ::testing::TestWithParam<Case> {};

// Each row starts from its own valid request, so rows do not affect one another. The error must
// match the expected text in full, which is what tells two failing checks apart.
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

// The row's name becomes part of the test's name, so it must be unique in the table and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, LearnRequestCheckTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(LearnRequestTest, TakesTheFirstDoublesOfLongerItemsAndTheOptionalFields) {
  BMessage message = Valid_Request();
  message.RemoveName(kOutputValues);
  // Each item holds three doubles for an output layer of one neuron: the first is used and 99 and
  // 98 are passed over, giving the outputs 0.5, 1.5, 2.5.
  for (int i = 0; i < 3; ++i) Add_Vector(&message, kOutputValues, {0.5 + i, 99.0, 98.0});
  message.AddInt32(kMaxPasses, 40);
  message.AddInt32(kRandomSeed, -3);
  message.AddInt32(kToleratedFailures, 1);
  message.AddInt32(kProgressInterval, 0);
  LearnRequest request;
  std::string error;
  // The limit of 3 equals the number of patterns: a request that just reaches the limit is
  // accepted.
  ASSERT_TRUE(Read_Learn_Request(message, 3, &request, &error)) << error;
  EXPECT_EQ(request.learning_rate, 0.5);
  EXPECT_EQ(request.momentum_term, 0.9);
  EXPECT_EQ(request.tolerance, 0.1);
  EXPECT_EQ(request.layers, (std::vector<int>{2, 3, 1}));
  EXPECT_EQ(request.pattern_count, 3);
  // The vectors lie one after another in a flat list, so input i of pattern p is at p * 2 + i:
  // pattern 2 takes places 4 and 5, the values 2 and 1.
  EXPECT_EQ(request.inputs, (std::vector<double>{0, 1, 1, 1, 2, 1}));
  EXPECT_EQ(request.outputs, (std::vector<double>{0.5, 1.5, 2.5}));
  EXPECT_EQ(request.max_passes, 40);
  // An ASSERT, not an EXPECT, because reading an empty optional on the next line would be
  // undefined.
  ASSERT_TRUE(request.random_seed.has_value());
  EXPECT_EQ(*request.random_seed, -3);
  EXPECT_EQ(request.tolerated_failures, 1);
  EXPECT_EQ(request.progress_interval_ms, 0);
}

// The defaults for the pass limit (0) and the progress interval (-1) are values the reader refuses
// in a message, so they can only mean "not given". A seed may be negative, as the -3 above shows,
// so no number is free to mark its absence and it is an optional instead.
TEST(LearnRequestTest, OptionalFieldsDefaultWhenAbsent) {
  LearnRequest request;
  std::string error;
  ASSERT_TRUE(Read_Learn_Request(Valid_Request(), 3500, &request, &error)) << error;
  EXPECT_EQ(request.max_passes, 0);
  EXPECT_FALSE(request.random_seed.has_value());
  EXPECT_EQ(request.tolerated_failures, 0);
  EXPECT_EQ(request.progress_interval_ms, -1);
  EXPECT_TRUE(request.annotations.empty());
}

// Only the first equals sign separates the key, so "scale=0.5=half" is one valid item. The second
// read runs the written message through the same checks, so it proves that the writer's output is
// itself an acceptable request.
TEST(LearnRequestTest, AnnotationsAreReadAndWrittenAsGiven) {
  BMessage message = Valid_Request();
  const std::vector<std::string> items = {"columns=x,y", "scale=0.5=half", "bias_input=1"};
  Add_Strings(&message, items);
  LearnRequest request;
  std::string error;
  ASSERT_TRUE(Read_Learn_Request(message, 3, &request, &error)) << error;
  EXPECT_EQ(request.annotations, items);
  BMessage written;
  ASSERT_EQ(Write_Learn_Request(request, &written), B_OK);
  LearnRequest again;
  ASSERT_TRUE(Read_Learn_Request(written, 3, &again, &error)) << error;
  EXPECT_EQ(again.annotations, items);
}

// Each 'BOOL' field reads as its first byte; it is written, as the byte 1, only when true, and leaves the
// other one false.
TEST(LearnRequestTest, BoolFieldsAreReadFromTheirByteAndWrittenOnlyWhenTrue) {
  const struct {
    const char* name;
    bool LearnRequest::*member;
    bool LearnRequest::*other;
  } fields[] = {{kKeepUnconverged, &LearnRequest::keep_unconverged, &LearnRequest::progress_error},
                {kProgressError, &LearnRequest::progress_error, &LearnRequest::keep_unconverged}};
  // The zero byte is built with a length because the literal "\0" would make an empty string,
  // which here stands for no field at all. The byte 2 reads as true and must come back as 1, so
  // the original byte is not kept.
  const struct {
    std::string bytes;  // empty: no field
    bool read;
  } cases[] = {{"", false}, {std::string(1, '\0'), false}, {"\x01", true}, {"\x02", true}};
  for (const auto& field : fields) {
    for (const auto& c : cases) {
      // The trace shows the byte of the failing case, or -1 where no field was added.
      SCOPED_TRACE(std::string(field.name) + " " + std::to_string(c.bytes.size() > 0 ? int(c.bytes[0]) : -1));
      BMessage message = Valid_Request();
      if (!c.bytes.empty()) Add_Bool(&message, field.name, c.bytes);
      LearnRequest request;
      std::string error;
      ASSERT_TRUE(Read_Learn_Request(message, 3, &request, &error)) << error;
      EXPECT_EQ(request.*field.member, c.read);
      EXPECT_FALSE(request.*field.other);
      BMessage written;
      ASSERT_EQ(Write_Learn_Request(request, &written), B_OK);
      const void* data = nullptr;
      ssize_t size = 0;
      if (c.read) {
        ASSERT_EQ(written.FindData(field.name, B_BOOL_TYPE, 0, &data, &size), B_OK);
        EXPECT_EQ(std::string(static_cast<const char*>(data), size_t(size)), "\x01");
      } else {
        type_code type = 0;
        // For false the lookup itself must fail; a field holding the byte 0 would read the same
        // but is not what the writer produces.
        EXPECT_NE(written.GetInfo(field.name, &type), B_OK) << "no field for false";
      }
    }
  }
}

// Every field of a message in field order, each item's bytes after its name and type: two messages with the
// same fields in the same order read the same.
std::vector<std::string> Field_Dump(const BMessage& message) {
  std::vector<std::string> dump;
  for (int32 f = 0; f < message.CountNames(B_ANY_TYPE); ++f) {
    const char* name = nullptr;
    type_code type = 0;
    int32 count = 0;
    // EXPECT is used because ASSERT needs a function that returns void.
    EXPECT_EQ(message.GetInfo(B_ANY_TYPE, f, &name, &type, &count), B_OK);
    for (int32 i = 0; i < count; ++i) {
      const void* data = nullptr;
      ssize_t size = 0;
      EXPECT_EQ(message.FindData(name, type, i, &data, &size), B_OK);
      // The length is passed explicitly since the bytes of a double may hold zeros: 0.0 is eight
      // of them, and a plain C string would end at the first.
      dump.push_back(std::string(name) + " " + std::to_string(type) + " " +
                     std::string(static_cast<const char*>(data), size_t(size)));
    }
  }
  return dump;
}

// Patterns given apart from the request (a typed call's arguments) are written where and as its own vectors
// are, between the same fields; patterns that do not fill whole vectors of the layers make no request.
TEST(LearnRequestTest, PatternsGivenApartAreWrittenAsTheRequestsOwnVectors) {
  BMessage message = Valid_Request();
  message.AddInt32(kMaxPasses, 7);
  Add_Strings(&message, {"columns=x,y"});
  // Two validation patterns that fit the 2-3-1 layers, so that all four pattern vectors are filled
  // and take part in the comparison.
  Replace_Vectors(&message, kValidationInputValues, {{0.5, 0.5}, {1, 0}});
  Replace_Vectors(&message, kValidationOutputValues, {{1}, {0}});
  message.AddDouble(kTimeLimit, 2);
  LearnRequest request;
  std::string error;
  ASSERT_TRUE(Read_Learn_Request(message, 3, &request, &error)) << error;
  BMessage own;
  ASSERT_EQ(Write_Learn_Request(request, &own), B_OK);

  // The settings lose their own patterns while the request keeps them. If the writer took any
  // vector from the settings, the two dumps would differ.
  LearnRequest settings = request;
  settings.inputs.clear();
  settings.outputs.clear();
  settings.validation_inputs = {9, 9};  // not looked at: the patterns given are written
  settings.validation_outputs.clear();
  const LearnPatterns apart{request.inputs, request.outputs, request.validation_inputs, request.validation_outputs};
  BMessage written;
  ASSERT_EQ(Write_Learn_Request(settings, apart, &written), B_OK);
  EXPECT_EQ(written.what, kLearnRequest);
  // Comparing the dumps covers the order of the fields as well as their contents, so a pattern
  // field written in another place fails too.
  EXPECT_EQ(Field_Dump(written), Field_Dump(own));

  const std::vector<double> five = {1, 2, 3, 4, 5};  // no whole number of 2-input vectors
  // Five doubles leave one over when split into vectors of two. The fault is put once in the
  // training inputs and once in the validation inputs, with the other training data intact.
  const LearnPatterns broken[] = {{five, request.outputs, {}, {}}, {request.inputs, request.outputs, five, {}}};
  for (const LearnPatterns& patterns : broken) {
    BMessage refused;
    EXPECT_EQ(Write_Learn_Request(settings, patterns, &refused), B_BAD_VALUE);
  }
}

}  // namespace
