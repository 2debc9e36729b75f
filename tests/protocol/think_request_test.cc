// The checks of a think request, in their order, without a bus.
#include "protocol/think_request.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "protocol/protocol.h"

namespace {

using namespace protocol;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The size is given in bytes, not doubles, and each call adds one more item to the same field. The
// position of a scheme in the list is thus the item number in the error texts. ASSERT_EQ needs a
// function that returns void, and a failure leaves this helper alone, not the calling test.
void Add_Vector(BMessage* message, const std::vector<double>& values) {
  const ssize_t size = ssize_t(values.size() * sizeof(double));
  ASSERT_EQ(message->AddData(kInputValues, B_DOUBLE_TYPE, values.data(), size), B_OK);
}

// An empty list adds no input field at all, while {{}} adds one item of no bytes. The cases tell
// these two apart.
BMessage Think(const std::vector<std::vector<double>>& schemes) {
  BMessage message(kThinkRequest);
  message.AddString(kSignatureApp, "application/x-vnd.test");
  for (const auto& scheme : schemes) Add_Vector(&message, scheme);
  return message;
}

// The message is held as a function so that it is built while its test runs, not when the tests
// are registered.
struct Case {
  const char* name;
  std::function<BMessage()> message;
  std::string expected;  // error text for a network of two inputs; empty: accepted
};

const std::vector<Case>& Cases() {
  // The network has two inputs, so {1, 0, NaN} is accepted: double 2 lies past the input layer and
  // is not checked.
  static const std::vector<Case> cases = {
      {"Valid", [] { return Think({{0, 1}, {1, 0}}); }, ""},
      {"NoInputs", [] { return Think({}); }, "input_values BMessage not found"},
      {"InputsAsFloats",
       [] {
         // Think({}) leaves the field out, so the float is its sole item and the text must be the
         // one for a missing field.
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

// The text is compared whole, so an item with several faults also shows which check comes first.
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

// The case names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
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
    // The NaN would make Read_Think_Inputs fail, so a first step that looked at the inputs would
    // show up here.
    BMessage message = Think({{kNaN}});  // refused only once the inputs are read
    c.add(&message);
    ThinkRequest request;
    Read_Think_Request(message, &request);
    EXPECT_EQ(request.generation, c.generation);
    EXPECT_EQ(request.signature_app, "application/x-vnd.test");
    // The message does hold one scheme; the zero shows that it has not been counted yet.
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
  // The inputs lie flat, two doubles to a scheme: 99 is dropped, and scheme 1 starts at index 1 *
  // 2.
  EXPECT_EQ(request.inputs, (std::vector<double>{1, 2, 3, 4}));
  ASSERT_TRUE(request.request_token.has_value());
  EXPECT_EQ(*request.request_token, "tok");
}

TEST(ThinkRequestTest, PackedIsABoolThatMeansFalseWhenMissingOrMistyped) {
  const char yes = 1;
  const char no = 0;
  const struct {
    std::function<void(BMessage*)> add;
    bool packed;
  } cases[] = {
      {[](BMessage*) {}, false},
      {[&](BMessage* m) { m->AddData(kPacked, B_BOOL_TYPE, &yes, 1); }, true},
      {[&](BMessage* m) { m->AddData(kPacked, B_BOOL_TYPE, &no, 1); }, false},
      {[](BMessage* m) { m->AddInt32(kPacked, 1); }, false},  // another type counts as missing
  };
  for (const auto& c : cases) {
    BMessage message = Think({{1, 2}});
    c.add(&message);
    ThinkRequest request;
    Read_Think_Request(message, &request);
    EXPECT_EQ(request.packed, c.packed);
    std::string error;
    ASSERT_TRUE(Read_Think_Inputs(message, 2, &request, &error)) << error;
    // Looked at again because the second step fills the same request and must not lose the flag.
    EXPECT_EQ(request.packed, c.packed);
  }
}

TEST(ThinkRequestTest, WritingAPackedRequestReadsBackPacked) {
  ThinkRequest written;
  written.signature_app = "application/x-vnd.test";
  // Four values at two to a scheme make two schemes.
  written.inputs = {1, 2, 3, 4};
  for (bool packed : {false, true}) {
    written.packed = packed;
    BMessage message;
    ASSERT_EQ(Write_Think_Request(written, 2, &message), B_OK);
    ThinkRequest read;
    std::string error;
    ASSERT_TRUE(Read_Think_Inputs(message, 2, &read, &error)) << error;
    EXPECT_EQ(read.packed, packed);
    EXPECT_EQ(read.inputs, written.inputs);
    type_code type = 0;
    // The field is written only for a packed request; without it the reader falls back to false.
    EXPECT_EQ(message.GetInfo(kPacked, &type) == B_OK, packed);
  }
}

}  // namespace
