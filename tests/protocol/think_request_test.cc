// The checks of a think request, in their order, without a bus; and both requests written and read back.
#include "protocol/think_request.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "protocol/learn_request.h"
#include "protocol/protocol.h"

namespace {

using namespace protocol;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

void Add_Vector(BMessage* message, const std::vector<double>& values) {
  const ssize_t size = ssize_t(values.size() * sizeof(double));
  ASSERT_EQ(message->AddData(kInputValues, B_DOUBLE_TYPE, values.data(), size), B_OK);
}

BMessage Think(const std::vector<std::vector<double>>& schemes) {
  BMessage message(kThinkRequest);
  message.AddString(kSignatureApp, "application/x-vnd.test");
  for (const auto& scheme : schemes) Add_Vector(&message, scheme);
  return message;
}

struct Case {
  const char* name;
  std::function<BMessage()> message;
  std::string expected;  // error text for a network of two inputs; empty: accepted
};

const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"Valid", [] { return Think({{0, 1}, {1, 0}}); }, ""},
      {"NoInputs", [] { return Think({}); }, "input_values BMessage not found"},
      {"InputsAsFloats",
       [] {
         BMessage m = Think({});
         m.AddFloat(kInputValues, 1.0f);
         return m;
       },
       "input_values BMessage not found"},
      {"ShortItem", [] { return Think({{1, 0}, {1}}); },
       "input_values item 1 holds 1 doubles; the input layer has 2 neurons"},
      {"EmptyItem", [] { return Think({{}}); }, "input_values item 0 holds 0 doubles; the input layer has 2 neurons"},
      {"NaN", [] { return Think({{1, 0}, {1, kNaN}}); }, "input_values item 1 double 1 is not a finite number"},
      {"Infinite", [] { return Think({{-kInf, 0}}); }, "input_values item 0 double 0 is not a finite number"},
      {"NaNPastTheInputLayer", [] { return Think({{1, 0, kNaN}}); }, ""},
      // Item by item: a NaN before a short item gives its own text.
      {"NaNBeforeAShortItem", [] { return Think({{kNaN, 0}, {1}}); },
       "input_values item 0 double 0 is not a finite number"},
      {"ShortItemBeforeANaN", [] { return Think({{1}, {kNaN, 0}}); },
       "input_values item 0 holds 1 doubles; the input layer has 2 neurons"},
  };
  return cases;
}

class ThinkRequestCheckTest : public ::testing::TestWithParam<Case> {};

TEST_P(ThinkRequestCheckTest, GivesTheFirstFailingCheck) {
  const Case& c = GetParam();
  ThinkRequest request;
  std::string error;
  const bool accepted = Read_Think_Inputs(c.message(), 2, &request, &error);
  if (c.expected.empty()) {
    EXPECT_TRUE(accepted) << error;
  } else {
    EXPECT_FALSE(accepted);
    EXPECT_EQ(error, c.expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ThinkRequestCheckTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(ThinkRequestTest, TheFirstStepReadsTheGenerationAndLeavesTheInputs) {
  const struct {
    std::function<void(BMessage*)> add;
    int32 generation;
  } cases[] = {
      {[](BMessage*) {}, 0},
      {[](BMessage* m) { m->AddInt32(kGeneration, -2); }, -2},
      {[](BMessage* m) { m->AddString(kGeneration, "-2"); }, 0},  // another type means the newest
      {[](BMessage* m) { m->AddDouble(kGeneration, -2); }, 0},
  };
  for (const auto& c : cases) {
    BMessage message = Think({{kNaN}});  // refused only once the inputs are read
    c.add(&message);
    ThinkRequest request;
    Read_Think_Request(message, &request);
    EXPECT_EQ(request.generation, c.generation);
    EXPECT_EQ(request.signature_app, "application/x-vnd.test");
    EXPECT_EQ(request.scheme_count, 0);
    EXPECT_TRUE(request.inputs.empty());
  }
}

TEST(ThinkRequestTest, TakesTheFirstDoublesOfEachScheme) {
  BMessage message = Think({{1, 2, 99}, {3, 4}});
  message.AddString(kRequestToken, "tok");
  ThinkRequest request;
  std::string error;
  ASSERT_TRUE(Read_Think_Inputs(message, 2, &request, &error)) << error;
  EXPECT_EQ(request.scheme_count, 2);
  EXPECT_EQ(request.inputs, (std::vector<double>{1, 2, 3, 4}));
  ASSERT_TRUE(request.request_token.has_value());
  EXPECT_EQ(*request.request_token, "tok");
}

// The names and types of a message's fields, in their order.
std::vector<std::pair<std::string, type_code>> Fields(const BMessage& m) {
  std::vector<std::pair<std::string, type_code>> fields;
  const char* name;
  type_code type;
  for (int32 i = 0; m.GetInfo(B_ANY_TYPE, i, &name, &type) == B_OK; ++i) fields.emplace_back(name, type);
  return fields;
}

TEST(RequestRoundTripTest, ALearnRequestWrittenIsReadBackAsItWas) {
  LearnRequest written;
  written.signature_app = "application/x-vnd.test";
  written.learning_rate = 0.25;
  written.momentum_term = 0.5;
  written.tolerance = 0.125;
  written.layers = {2, 3, 1};
  written.inputs = {0, 1, 1, 0};
  written.outputs = {1, 0};
  written.max_passes = 9;
  written.random_seed = -1;
  written.tolerated_failures = 0;  // set to the default: written all the same
  written.progress_interval_ms = 70;
  written.request_token = "t-1";
  BMessage message;
  ASSERT_EQ(Write_Learn_Request(written, &message), B_OK);
  EXPECT_EQ(message.what, kLearnRequest);
  EXPECT_EQ(Fields(message), (std::vector<std::pair<std::string, type_code>>{
                                 {kSignatureApp, B_STRING_TYPE},
                                 {kLearningRate, B_DOUBLE_TYPE},
                                 {kMomentumTerm, B_DOUBLE_TYPE},
                                 {kTolerance, B_DOUBLE_TYPE},
                                 {kNeuronsInLayer, B_INT32_TYPE},
                                 {kInputValues, B_DOUBLE_TYPE},
                                 {kOutputValues, B_DOUBLE_TYPE},
                                 {kMaxPasses, B_INT32_TYPE},
                                 {kRandomSeed, B_INT32_TYPE},
                                 {kToleratedFailures, B_INT32_TYPE},
                                 {kProgressInterval, B_INT32_TYPE},
                                 {kRequestToken, B_STRING_TYPE},
                             }));
  LearnRequest read;
  std::string error;
  ASSERT_TRUE(Read_Learn_Request(message, 10, &read, &error)) << error;
  EXPECT_EQ(read.signature_app, written.signature_app);
  EXPECT_EQ(read.learning_rate, written.learning_rate);
  EXPECT_EQ(read.momentum_term, written.momentum_term);
  EXPECT_EQ(read.tolerance, written.tolerance);
  EXPECT_EQ(read.layers, written.layers);
  EXPECT_EQ(read.pattern_count, 2);
  EXPECT_EQ(read.inputs, written.inputs);
  EXPECT_EQ(read.outputs, written.outputs);
  EXPECT_EQ(read.max_passes, 9);
  EXPECT_EQ(read.random_seed, written.random_seed);
  EXPECT_TRUE(read.tolerated_failures.given());
  EXPECT_EQ(read.tolerated_failures, 0);
  EXPECT_EQ(read.progress_interval_ms, 70);
  EXPECT_EQ(read.request_token, written.request_token);

  // Without the optional fields, the plain request.
  LearnRequest plain = written;
  plain.max_passes = Defaulted<int32>(0);
  plain.random_seed.reset();
  plain.tolerated_failures = Defaulted<int32>(0);
  plain.progress_interval_ms = Defaulted<int32>(-1);
  plain.request_token.reset();
  ASSERT_EQ(Write_Learn_Request(plain, &message), B_OK);
  EXPECT_EQ(Fields(message).size(), 7u);
  EXPECT_FALSE(message.HasData(kMaxPasses, B_ANY_TYPE));
}

TEST(RequestRoundTripTest, AThinkRequestWrittenIsReadBackAsItWas) {
  ThinkRequest written;
  written.signature_app = "application/x-vnd.test";
  written.generation = -3;
  written.inputs = {1, 2, 3, 4, 5, 6};
  written.request_token = "t-2";
  BMessage message;
  ASSERT_EQ(Write_Think_Request(written, 3, &message), B_OK);
  EXPECT_EQ(message.what, kThinkRequest);
  type_code type;
  int32 count;
  ASSERT_EQ(message.GetInfo(kInputValues, &type, &count), B_OK);
  EXPECT_EQ(count, 2) << "one item per scheme";
  ThinkRequest read;
  std::string error;
  ASSERT_TRUE(Read_Think_Inputs(message, 3, &read, &error)) << error;
  EXPECT_EQ(read.generation, -3);
  EXPECT_EQ(read.scheme_count, 2);
  EXPECT_EQ(read.inputs, written.inputs);
  EXPECT_EQ(read.request_token, written.request_token);
}

TEST(RequestRoundTripTest, VectorsThatDoNotFillWholeItemsAreNotWritten) {
  LearnRequest learn;
  learn.layers = {2, 1};
  learn.inputs = {0, 1, 1};  // one and a half patterns
  BMessage message;
  EXPECT_EQ(Write_Learn_Request(learn, &message), B_BAD_VALUE);
  ThinkRequest think;
  think.inputs = {1, 2, 3};
  EXPECT_EQ(Write_Think_Request(think, 2, &message), B_BAD_VALUE);
  EXPECT_EQ(Write_Think_Request(think, 0, &message), B_BAD_VALUE);
}

}  // namespace
