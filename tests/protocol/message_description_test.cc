// The engine on the two requests: what is written is read back as it was, and a field of any other type
// than its own is refused with a text naming it (or the protocol's "missing" text), never misread.
#include "protocol/message_description.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "protocol/learn_request.h"
#include "protocol/protocol.h"
#include "protocol/think_request.h"

namespace {

using namespace protocol;

// The names and types of a message's fields, in their order.
std::vector<std::pair<std::string, type_code>> Fields(const BMessage& m) {
  // Walks the fields by index. With B_ANY_TYPE each name counts once however many items it holds,
  // so the three layers of the round trip below give one entry. The first index past the end makes
  // GetInfo fail, which ends the loop.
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
  // Two input neurons and one output neuron cut the flat vectors into patterns: 4 inputs / 2 and 2
  // outputs / 1 both give 2, the pattern_count expected after reading.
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
  // given() tells a 0 that was in the message from the 0 that stands for an absent field, which
  // the value alone cannot show.
  EXPECT_TRUE(read.tolerated_failures.given());
  EXPECT_EQ(read.tolerated_failures, 0);
  EXPECT_EQ(read.progress_interval_ms, 70);
  EXPECT_EQ(read.request_token, written.request_token);

  // Without the optional fields, the plain request.
  LearnRequest plain = written;
  // Assigning a whole Defaulted, unlike assigning a bare number as above, leaves the field not
  // given, so the writer omits it.
  plain.max_passes = Defaulted<int32>(0);
  plain.random_seed.reset();
  plain.tolerated_failures = Defaulted<int32>(0);
  plain.progress_interval_ms = Defaulted<int32>(-1);
  plain.request_token.reset();
  ASSERT_EQ(Write_Learn_Request(plain, &message), B_OK);
  // Twelve fields less the five optional ones. The message still held all twelve from the first
  // write, so the count also shows that writing starts from an emptied message.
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
  // The width of 3 splits the six doubles into two items, {1, 2, 3} and {4, 5, 6}; the reader is
  // given the same width and joins them again.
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
  // Items of width 0 could hold none of the three doubles, so this width is refused like the one
  // that leaves a remainder.
  EXPECT_EQ(Write_Think_Request(think, 0, &message), B_BAD_VALUE);
}

// A valid learn request for a 2-1 network with two patterns.
BMessage Valid_Learn() {
  LearnRequest request;
  request.signature_app = "application/x-vnd.test";
  request.learning_rate = 0.5;
  request.momentum_term = 0.9;
  request.tolerance = 0.1;
  request.layers = {2, 1};
  request.inputs = {0, 1, 1, 0};
  request.outputs = {1, 0};
  request.request_token = "t";
  BMessage message;
  // A function that returns a value cannot use ASSERT_EQ, so a failed write is only recorded and
  // the message is returned all the same.
  EXPECT_EQ(Write_Learn_Request(request, &message), B_OK);
  return message;
}

// Replaces the field `name` of `message` by one item of the type `type`, keeping the field order aside.
void Retype(BMessage* message, const char* name, type_code type) {
  // The count must be taken before the field is removed. As many items go back as came out, so the
  // item counts still agree and only the type or the size is at fault. An absent field keeps the
  // count 0 and gets nothing, which is why the caller adds an item first.
  int32 count = 0;
  type_code old_type = 0;
  message->GetInfo(name, &old_type, &count);
  message->RemoveName(name);
  const int32 value = 1;
  const double number = 1;
  for (int32 i = 0; i < count; ++i) {
    switch (type) {
      case B_STRING_TYPE:
        message->AddString(name, "1");
        break;
      case B_INT32_TYPE:
        message->AddData(name, type, &value, sizeof value);
        break;
      case B_INT64_TYPE:
        message->AddInt64(name, 1);
        break;
      case B_DOUBLE_TYPE:
        message->AddData(name, type, &number, 0);  // an empty 'DBLE' item holds no double
        break;
      default:
        message->AddData(name, type, &value, 3);
        break;
    }
  }
}

// The highest byte is the first letter, so a code reads here as it does in the refusal texts, such
// as 'LONG'.
std::string Code_Name(type_code type) { return {char(type >> 24), char(type >> 16), char(type >> 8), char(type)}; }

TEST(RequestTypesTest, AFieldOfAnotherTypeIsRefusedByName) {
  const type_code types[] = {B_STRING_TYPE, B_INT32_TYPE, B_INT64_TYPE, B_DOUBLE_TYPE, B_FLOAT_TYPE, four_cc("RAWT")};
  for (const FieldRow<LearnRequest>& row : Learn_Request_Fields()) {
    const FieldSpec& field = row.field;
    for (type_code type : types) {
      // A field's own type is no error and is skipped, except B_DOUBLE_TYPE: Retype gives that one
      // empty items, which must be refused although the type matches.
      if (type == field.type && type != B_DOUBLE_TYPE) continue;
      SCOPED_TRACE(std::string(field.name) + " as '" + Code_Name(type) + "'");
      // A fresh message for each pair, so that the one retyped field is the only thing wrong with
      // it.
      BMessage message = Valid_Learn();
      if (!message.HasData(field.name, B_ANY_TYPE)) message.AddInt32(field.name, 1);  // an optional one
      Retype(&message, field.name, type);
      LearnRequest request;
      std::string error;
      const bool accepted = Read_Learn_Request(message, 100, &request, &error);
      // A wrong type counts as absence here, and absence has no error text, so the read goes
      // through.
      if (field.missing == nullptr && field.mistyped == Mistyped::kMissing) {
        EXPECT_TRUE(accepted) << error;  // the signature and the token: checked before reading, or ignored
        continue;
      }
      EXPECT_FALSE(accepted);
      if (field.mistyped == Mistyped::kMissing) {
        EXPECT_EQ(error, field.missing);  // a 'DBLE' item that holds no double too
      } else if (type == field.type && field.shape == Shape::kVectors) {
        // Only the beginning is compared: rfind with position 0 matches nowhere but at the start.
        // Both items were emptied, and the first is the one reported.
        EXPECT_EQ(error.rfind(std::string(field.name) + " item 0 holds 0 doubles;", 0), 0u) << error;
      } else {
        EXPECT_EQ(error, std::string(field.name) + " must be of type '" + Code_Name(field.type) + "'");
      }
    }
  }
}

}  // namespace
