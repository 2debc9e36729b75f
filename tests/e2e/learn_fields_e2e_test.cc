// The learn's training fields through the server: each refusal names what was wrong and stores nothing, a
// seeded learn with every field is repeated to the byte, its reply carries the validation figures, a
// softmax network's think outputs sum to 1, a warm start goes on from its network's weights, and a learn
// with validation patterns of its own stops by its patience on them and names them in its lineage.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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

// Validation patterns of the learn's own: 12 around the same centres, wobbled otherwise, the last three
// given the next class, so that a network ever surer of the training patterns gets worse on them.
struct Validation {
  Vectors inputs;
  Vectors outputs;
};
Validation Validation_Patterns(int input_width = 2, int output_width = 3) {
  Validation v;
  for (int p = 0; p < 12; ++p) {
    const int c = p % 3;
    const double wobble = 0.05 + double((p * 3) % 4) / 16.0;
    v.inputs.emplace_back(size_t(input_width), wobble);
    if (c > 0 && input_width >= c) v.inputs.back()[size_t(c - 1)] = 1.0 - wobble;
    v.outputs.emplace_back(size_t(output_width), 0.0);
    const int target = p < 9 ? c : (c + 1) % 3;
    if (output_width > target) v.outputs.back()[size_t(target)] = 1.0;
  }
  return v;
}
void Add_Validation(BMessage* m, const Validation& v = Validation_Patterns()) {
  for (const std::vector<double>& in : v.inputs) Add_Vector(m, kValidationInputValues, in);
  for (const std::vector<double>& out : v.outputs) Add_Vector(m, kValidationOutputValues, out);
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
      {"warm start of no network's id",
       [](BMessage* m) { m->AddString(kWarmStartId, "00000000-0000-4000-8000-000000000000"); },
       "warm_start_id: no network with id 00000000-0000-4000-8000-000000000000"},
      {"validation patterns and a fraction",
       [](BMessage* m) {
         Add_Validation(m);
         m->AddDouble(kValidationFraction, 0.2);
       },
       "validation_fraction and validation_input_values exclude each other: give one of them"},
      {"validation inputs narrower than the input layer",
       [](BMessage* m) { Add_Validation(m, Validation_Patterns(1, 3)); },
       "validation_input_values item 0 holds 1 doubles; the input layer has 2 neurons"},
      {"validation targets narrower than the output layer",
       [](BMessage* m) { Add_Validation(m, Validation_Patterns(2, 2)); },
       "validation_output_values item 0 holds 2 doubles; the output layer has 3 neurons"},
      {"a validation input not finite",
       [](BMessage* m) {
         Add_Validation(m);
         Add_Vector(m, kValidationInputValues, {0.5, NAN});
       },
       "validation_input_values item 12 double 1 is not a finite number"},
      {"fewer validation targets than inputs",
       [](BMessage* m) {
         Add_Validation(m);
         Add_Vector(m, kValidationInputValues, {0.5, 0.5});
       },
       "validation_output_values holds 12 patterns, validation_input_values 13: one target per input"},
      {"validation targets without inputs", [](BMessage* m) { Add_Vector(m, kValidationOutputValues, {1, 0, 0}); },
       "validation_output_values holds 1 patterns, validation_input_values 0: one target per input"},
      {"validation inputs of another type",
       [](BMessage* m) { m->AddString(kValidationInputValues, "0.5,0.5"); },
       "validation_input_values must be of type 'DBLE'"},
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

// A warm start trains its network's weights as they are stored: the error of its first pass is the network's
// error on the data as the evaluate request measures it. The pass's error adds each pattern's error before
// that pattern's step, so it is the stored network's for one pattern at any rate, and for every pattern at a
// rate and momentum of 0; a learn from new weights (the parent's seed) has another.
TEST_F(LearnFieldsTest, AWarmStartsFirstPassHasItsNetworksErrorOnTheData) {
  struct Case {
    const char* name;
    bool softmax;  // with bias, cross-entropy and softmax, or plain
    int patterns;  // of the parent's 30
    double rate;
  };
  const Case cases[] = {
      {"plain, one pattern", false, 1, 0.1},
      {"plain, every pattern at rate 0", false, 30, 0.0},
      {"bias and softmax, one pattern", true, 1, 0.1},
      {"bias and softmax, every pattern at rate 0", true, 30, 0.0},
  };
  const char yes = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BMessage parent = Classes(11);
    parent.RemoveName(kMaxPasses);
    parent.AddInt32(kMaxPasses, 40);
    parent.AddData(kKeepUnconverged, B_BOOL_TYPE, &yes, 1);
    if (c.softmax) {
      parent.AddString(kErrorFunction, "cross_entropy");
      parent.AddString(kOutputFunction, "softmax");
      parent.AddData(kBias, B_BOOL_TYPE, &yes, 1);
    }
    ASSERT_EQ(Outcome(parent), "leok");

    // The same fields on the first patterns, one pass, its error reported.
    BMessage learn(parent);
    learn.RemoveName(kInputValues);
    learn.RemoveName(kOutputValues);
    Vectors inputs, targets;
    for (int p = 0; p < c.patterns; ++p) {
      std::vector<double> in(2), out(3);
      for (int i = 0; i < 2; ++i) in[size_t(i)] = parent.FindDouble(kInputValues, p * 2 + i);
      for (int j = 0; j < 3; ++j) out[size_t(j)] = parent.FindDouble(kOutputValues, p * 3 + j);
      inputs.push_back(in);
      targets.push_back(out);
      Add_Vector(&learn, kInputValues, in);
      Add_Vector(&learn, kOutputValues, out);
    }
    for (const char* name : {kLearningRate, kMomentumTerm, kMaxPasses}) learn.RemoveName(name);
    learn.AddDouble(kLearningRate, c.rate);
    learn.AddDouble(kMomentumTerm, 0.0);
    learn.AddInt32(kMaxPasses, 1);
    learn.AddInt32(kProgressInterval, 0);
    learn.AddData(kProgressError, B_BOOL_TYPE, &yes, 1);

    BMessage evaluate(kEvaluateRequest);
    evaluate.AddString(kSignatureApp, kClient);
    for (size_t p = 0; p < inputs.size(); ++p) {
      Add_Vector(&evaluate, kInputValues, inputs[p]);
      Add_Vector(&evaluate, kOutputValues, targets[p]);
    }
    Send(evaluate);
    std::optional<BMessage> evaluated = Reply(kEvaluateReply);
    ASSERT_TRUE(evaluated);
    const double stored_error = evaluated->FindDouble(kMeanSquaredError);

    auto first_pass_error = [this](BMessage request) {
      Send(std::move(request));
      std::optional<BMessage> report = Reply();
      EXPECT_TRUE(report && report->what == kLearnProgress);
      const double error = report ? report->FindDouble(kProgressPassError) : -1;
      while (report && report->what == kLearnProgress) report = Reply();
      EXPECT_TRUE(report && report->what == kLearnReply);
      return error;
    };
    BMessage cold(learn);
    EXPECT_NE(first_pass_error(cold), stored_error);
    learn.AddInt32(kWarmStart, -1);  // the parent, behind the cold learn just stored
    EXPECT_EQ(first_pass_error(learn), stored_error);
  }
}

// Validation patterns of the learn's own: training takes all 30 patterns, the patience stops it on the error
// of the 12 given beside them, the best pass's network is stored, and a repeat gives its bytes again. The
// lineage names the validation patterns by their digest, the one a learn on them as its training data gets.
TEST_F(LearnFieldsTest, ALearnWithItsOwnValidationPatternsStopsByPatienceOnThem) {
  const auto learn = [](int32 seed) {
    BMessage m = Classes(seed);
    m.RemoveName(kMaxPasses);
    m.AddInt32(kMaxPasses, 20000);
    m.AddString(kErrorFunction, "cross_entropy");
    m.AddString(kOutputFunction, "softmax");
    const char yes = 1;
    m.AddData(kBias, B_BOOL_TYPE, &yes, 1);
    m.RemoveName(kTolerance);
    m.AddDouble(kTolerance, 1e-9);  // never learned: only the patience ends it
    Add_Validation(&m);
    m.AddInt32(kPatience, 8);
    return m;
  };
  Send(learn(5));
  std::optional<BMessage> reply = Reply(kLearnReply);
  ASSERT_TRUE(reply);
  EXPECT_STREQ(reply->FindString(kLearningResult), kOK);
  const int32 best = reply->FindInt32(kBestPass);
  EXPECT_GE(best, 1);
  EXPECT_EQ(reply->FindInt32(kPasses), best + 8);
  double accuracy = -1;
  EXPECT_EQ(reply->FindDouble(kValidationAccuracy, &accuracy), B_OK);
  EXPECT_EQ(accuracy, 0.75);  // all but the three of the next class
  ASSERT_EQ(Outcome(learn(5)), "leok");
  std::vector<StoredFile> files = Files_Of(kClient);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].content, files[1].content);

  // The validation patterns as a learn's training data.
  const Validation v = Validation_Patterns();
  BMessage on_them = Learn_Request(kClient, {2, 6, 3}, v.inputs, v.outputs, 0.1, 0.5, 0.45);
  on_them.AddInt32(kMaxPasses, 1);
  const char yes = 1;
  on_them.AddData(kKeepUnconverged, B_BOOL_TYPE, &yes, 1);
  ASSERT_EQ(Outcome(on_them), "leok");

  BMessage list(kListNetworks);
  list.AddString(kSignatureApp, kClient);
  const BMessage listed = Send_Waiting(std::move(list));
  ASSERT_EQ(listed.what, kListReply);
  const auto lineage = [&listed](int32 i) { return nlohmann::json::parse(listed.FindString(kNetworks, i)); };
  const nlohmann::json newest = lineage(0), own = lineage(1);
  ASSERT_TRUE(own.contains("validation_digest"));
  EXPECT_EQ(own["validation_digest"], newest["data_digest"]);
  EXPECT_NE(own["validation_digest"], own["data_digest"]);
  EXPECT_EQ(own["best_pass"], best);
  EXPECT_EQ(own["patience"], 8);
  EXPECT_FALSE(own.contains("validation_fraction"));
  EXPECT_FALSE(newest.contains("validation_digest"));
}

}  // namespace
}  // namespace e2e
