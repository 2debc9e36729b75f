// The learn's training fields through the server: each refusal names what was wrong and stores nothing, a
// seeded learn with every field is repeated to the byte, its reply carries the validation figures, and a
// softmax network's think outputs sum to 1.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "protocol/protocol.h"
#include "tests/e2e/server_fixture.h"

namespace e2e {
namespace {

using namespace protocol;

// Three classes of two inputs, one-hot targets: 30 patterns around three centres.
BMessage Classes(int32 seed) {
  Vectors inputs;
  Vectors outputs;
  for (int p = 0; p < 30; ++p) {
    const int c = p % 3;
    const double wobble = double((p * 7) % 5) / 20.0;
    inputs.push_back({c == 1 ? 1.0 - wobble : wobble, c == 2 ? 1.0 - wobble : wobble});
    outputs.push_back({c == 0 ? 1.0 : 0.0, c == 1 ? 1.0 : 0.0, c == 2 ? 1.0 : 0.0});
  }
  BMessage m = Learn_Request(kClient, {2, 6, 3}, inputs, outputs, 0.1, 0.5, 0.3);
  m.AddInt32(kRandomSeed, seed);
  m.AddInt32(kMaxPasses, 3000);
  return m;
}

BMessage Every_Field(int32 seed) {
  BMessage m = Classes(seed);
  m.AddString(kErrorFunction, "cross_entropy");
  m.AddString(kOutputFunction, "softmax");
  const char yes = 1;
  m.AddData(kBias, B_BOOL_TYPE, &yes, 1);
  m.AddData(kShuffle, B_BOOL_TYPE, &yes, 1);
  m.AddDouble(kValidationFraction, 0.3);
  m.AddInt32(kPatience, 20);
  return m;
}

class LearnFieldsTest : public ServerTest {};

TEST_F(LearnFieldsTest, EachBadFieldIsRefusedByNameAndNothingIsStored) {
  struct Bad {
    const char* field;
    void (*add)(BMessage*);
    const char* text;
  };
  const Bad cases[] = {
      {"unknown error function", [](BMessage* m) { m->AddString(kErrorFunction, "hinge"); },
       "error_function must be squared or cross_entropy"},
      {"unknown output function", [](BMessage* m) { m->AddString(kOutputFunction, "tanh"); },
       "output_function must be sigmoid or softmax"},
      {"softmax without cross-entropy", [](BMessage* m) { m->AddString(kOutputFunction, "softmax"); },
       "output_function softmax needs error_function cross_entropy"},
      {"fraction of 1", [](BMessage* m) { m->AddDouble(kValidationFraction, 1.0); },
       "validation_fraction must be below 1"},
      {"fraction of 0", [](BMessage* m) { m->AddDouble(kValidationFraction, 0.0); },
       "validation_fraction must be above 0"},
      {"fraction holding out nothing", [](BMessage* m) { m->AddDouble(kValidationFraction, 0.01); },
       "validation_fraction holds out none or all of the 30 patterns"},
      {"patience without validation", [](BMessage* m) { m->AddInt32(kPatience, 5); },
       "patience needs validation_fraction"},
      {"warm start of no network", [](BMessage* m) { m->AddInt32(kWarmStart, -3); },
       "warm_start -3: no stored network of that generation"},
  };
  for (const Bad& bad : cases) {
    BMessage m = Classes(1);
    bad.add(&m);
    EXPECT_EQ(Outcome(m).rfind(bad.text, 0), 0u) << bad.field << ": " << Outcome(m);
  }
  EXPECT_TRUE(Files().empty());

  // A warm start from a network of another shape.
  ASSERT_EQ(Outcome(Learn_Request(kClient, {2, 4, 3}, {{0, 1}}, {{1, 0, 0}}, 0.5, 0.9, 0.45)), "leok");
  BMessage other = Classes(1);
  other.AddInt32(kWarmStart, 0);
  EXPECT_EQ(Outcome(other), "warm_start 0 is a network of layers 2,4,3: a warm start needs the learn's own layers "
                            "and functions");
  EXPECT_EQ(Files().size(), 1u);
}

TEST_F(LearnFieldsTest, ASeededLearnWithEveryFieldRepeatsToTheByteAndReportsItsValidation) {
  Send(Every_Field(7));
  std::optional<BMessage> reply = Reply(kLearnReply);
  ASSERT_TRUE(reply);
  EXPECT_GE(reply->FindInt32(kBestPass), 1);
  double error = -1;
  double accuracy = -1;
  EXPECT_EQ(reply->FindDouble(kValidationError, &error), B_OK);
  EXPECT_EQ(reply->FindDouble(kValidationAccuracy, &accuracy), B_OK);
  EXPECT_GE(error, 0.0);
  EXPECT_GE(accuracy, 0.0);
  EXPECT_LE(accuracy, 1.0);
  ASSERT_EQ(Outcome(Every_Field(7)), "leok");
  const std::vector<StoredFile> files = Files_Of(kClient);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].content, files[1].content);
  ASSERT_EQ(Outcome(Every_Field(8)), "leok");
  EXPECT_NE(Files_Of(kClient).back().content, files[0].content);

  // Its think outputs are probabilities.
  Send(Think_Request(kClient, {{0.1, 0.9}, {0.9, 0.1}}));
  std::optional<BMessage> thought = Reply(kThinkReply);
  ASSERT_TRUE(thought);
  for (int32 row = 0; row < 2; ++row) {
    double sum = 0.0;
    for (int32 j = 0; j < 3; ++j) {
      double o = 0;
      ASSERT_EQ(thought->FindDouble(kIThink, row * 3 + j, &o), B_OK);
      EXPECT_GT(o, 0.0);
      sum += o;
    }
    EXPECT_NEAR(sum, 1.0, 1e-12);
  }
}

}  // namespace
}  // namespace e2e
