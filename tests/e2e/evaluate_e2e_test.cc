// The evaluate request through the server: its figures are those a client computes from the think's outputs
// on the same rows (accuracy, confusion matrix, log-loss and mean squared error, to the bit), targets that are
// not classes get the mean squared error alone, and each bad labelled set is refused by name.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "protocol/protocol.h"
#include "tests/e2e/server_fixture.h"

namespace e2e {
namespace {

using namespace protocol;

constexpr int kClasses = 3;

// Rows of two inputs around three centres, one-hot targets; `flipped` rows carry the next class's target, so
// that a network that learned the centres gets them wrong.
void Three_Classes(int rows, int flipped, int salt, Vectors* inputs, Vectors* targets) {
  // Classes take turns, row p belonging to class p % 3, so 21 rows give seven of each.
  for (int p = 0; p < rows; ++p) {
    const int c = p % kClasses;
    // Keeps each coordinate within 0.2 of its centre, (0,0), (1,0) or (0,1), so the three groups
    // never overlap. With salt 2, row 1 gets (7 + 2) % 5 = 4, a wobble of 0.2, and its inputs are
    // {0.8, 0.2}; another salt shifts the pattern of wobbles.
    const double wobble = double((p * 7 + salt) % 5) / 20.0;
    inputs->push_back({c == 1 ? 1.0 - wobble : wobble, c == 2 ? 1.0 - wobble : wobble});
    // Only the label moves, not the inputs: with `flipped` at 4, rows 0 to 3 lie at centres 0, 1,
    // 2, 0 but are labelled 1, 2, 0, 1.
    const int label = p < flipped ? (c + 1) % kClasses : c;
    std::vector<double> target(kClasses, 0.0);
    target[size_t(label)] = 1.0;
    targets->push_back(target);
  }
}

// Row counts and widths go in unchecked, so the refusal test can build malformed sets with it. It
// names no generation; the tests count on the network they have just learned answering.
BMessage Evaluate_Request(const Vectors& inputs, const Vectors& targets) {
  BMessage m(kEvaluateRequest);
  m.AddString(kSignatureApp, kClient);
  for (const auto& v : inputs) Add_Vector(&m, kInputValues, v);
  for (const auto& v : targets) Add_Vector(&m, kOutputValues, v);
  return m;
}


class EvaluateTest : public ServerTest {
 protected:
  // The think's reply is one flat run of doubles, row after row: with 3 outputs, output 1 of row 2
  // is at index 7. Without a reply the result is empty, which is why callers assert its size
  // before indexing it.
  Vectors Thought(const Vectors& inputs, int outputs) {
    Send(Think_Request(kClient, inputs));
    std::optional<BMessage> reply = Reply(kThinkReply);
    EXPECT_TRUE(reply);
    Vectors rows;
    for (size_t r = 0; reply && r < inputs.size(); ++r) {
      std::vector<double> row(static_cast<size_t>(outputs));
      for (int j = 0; j < outputs; ++j) {
        EXPECT_EQ(reply->FindDouble(kIThink, int32(r) * outputs + j, &row[size_t(j)]), B_OK);
      }
      rows.push_back(row);
    }
    return rows;
  }

  // Waits for a reply of any kind instead of the evaluate reply alone, so that a refusal fails the
  // test with the server's own error text.
  BMessage Evaluated(const Vectors& inputs, const Vectors& targets) {
    Send(Evaluate_Request(inputs, targets));
    std::optional<BMessage> reply = Reply();
    EXPECT_TRUE(reply);
    EXPECT_EQ(reply->what, kEvaluateReply) << (reply->FindString(kCognfluxErr) ? reply->FindString(kCognfluxErr) : "");
    return *reply;
  }
};

TEST_F(EvaluateTest, TheFiguresOfClassesAreThoseOfTheThinksOutputs) {
  Vectors train_in, train_out;
  Three_Classes(30, 0, 0, &train_in, &train_out);
  BMessage learn = Learn_Request(kClient, {2, 6, 3}, train_in, train_out, 0.1, 0.5, 0.3);
  // A fixed seed makes the learn start alike on every run, so the checks on `right` below don't
  // depend on chance.
  learn.AddInt32(kRandomSeed, 3);
  learn.AddString(kErrorFunction, "cross_entropy");
  learn.AddString(kOutputFunction, "softmax");
  ASSERT_EQ(Outcome(learn), "leok");

  Vectors inputs, targets;
  Three_Classes(21, 4, 2, &inputs, &targets);
  const Vectors outputs = Thought(inputs, kClasses);
  ASSERT_EQ(outputs.size(), inputs.size());
  std::vector<int32> confusion(kClasses * kClasses, 0);
  int right = 0;
  double squared = 0.0;
  double loss = 0.0;
  for (size_t r = 0; r < inputs.size(); ++r) {
    // On equal values max_element gives the first, so a tie goes to the lowest class.
    const int truth = int(std::max_element(targets[r].begin(), targets[r].end()) - targets[r].begin());
    const int guess = int(std::max_element(outputs[r].begin(), outputs[r].end()) - outputs[r].begin());
    // Rows of the matrix are true classes, columns guessed ones: truth 1 guessed as 2 counts in
    // cell 1 * 3 + 2 = 5.
    ++confusion[size_t(truth * kClasses + guess)];
    right += truth == guess ? 1 : 0;
    for (int j = 0; j < kClasses; ++j) {
      const double d = targets[r][size_t(j)] - outputs[r][size_t(j)];
      // Summed row by row, output by output, and divided once at the end: floating-point sums
      // depend on their order, and the comparison below allows no tolerance.
      squared = squared + d * d;
    }
    // The clamp keeps the logarithm finite when the true class got an output of 0; such a row adds
    // about 34.5.
    loss += -std::log(std::clamp(outputs[r][size_t(truth)], 1e-15, 1.0 - 1e-15));
  }
  // Right and wrong rows are both needed: otherwise the accuracy would be 0 or 1 and part of the
  // confusion matrix would go untested.
  ASSERT_GT(right, 0);
  ASSERT_LT(right, int(inputs.size())) << "the flipped rows are to be wrong";

  const BMessage reply = Evaluated(inputs, targets);
  EXPECT_EQ(reply.FindInt32(kEvaluatedRows), int32(inputs.size()));
  EXPECT_EQ(reply.FindDouble(kAccuracy), double(right) / double(inputs.size()));
  // The squared error is a mean over every output, 21 * 3 = 63 values, while the log-loss is a
  // mean over the 21 rows.
  EXPECT_EQ(reply.FindDouble(kMeanSquaredError), squared / double(inputs.size() * kClasses));
  EXPECT_EQ(reply.FindDouble(kLogLoss), loss / double(inputs.size()));
  EXPECT_EQ(reply.FindInt32(kClassCount), kClasses);
  std::vector<int32> served;
  int32 cell = 0;
  // Reads until an index is missing, so a matrix with too few or too many cells fails the
  // comparison too.
  for (int32 k = 0; reply.FindInt32(kConfusion, k, &cell) == B_OK; ++k) served.push_back(cell);
  EXPECT_EQ(served, confusion);
}

TEST_F(EvaluateTest, OneOutputOfZerosAndOnesIsTwoClassesAndOtherTargetsGetTheErrorAlone) {
  BMessage learn = Learn_Request(kClient, {2, 4, 1}, Xor_Inputs(), Xor_Outputs());
  learn.AddInt32(kRandomSeed, 42);
  ASSERT_EQ(Outcome(learn), "leok");
  const Vectors outputs = Thought(Xor_Inputs(), 1);
  ASSERT_EQ(outputs.size(), 4u);

  const BMessage classes = Evaluated(Xor_Inputs(), Xor_Outputs());
  EXPECT_EQ(classes.FindInt32(kClassCount), 2);
  EXPECT_EQ(classes.FindDouble(kAccuracy), 1.0);  // a learn to a tolerance of 0.1 gets XOR right
  std::vector<int32> served;
  int32 cell = 0;
  for (int32 k = 0; classes.FindInt32(kConfusion, k, &cell) == B_OK; ++k) served.push_back(cell);
  // XOR has two rows of each class, so with all four right the counts stand on the diagonal.
  EXPECT_EQ(served, (std::vector<int32>{2, 0, 0, 2}));

  // 0.5 is neither 0 nor 1, so these targets name no class.
  const Vectors halves = {{0.5}, {0.5}, {0.5}, {0.5}};
  double squared = 0.0;
  for (size_t r = 0; r < 4; ++r) squared = squared + (0.5 - outputs[r][0]) * (0.5 - outputs[r][0]);
  const BMessage plain = Evaluated(Xor_Inputs(), halves);
  EXPECT_EQ(plain.FindDouble(kMeanSquaredError), squared / 4.0);
  double unused = 0;
  // The form that returns a status tells a field left out from one sent as 0.
  EXPECT_NE(plain.FindDouble(kAccuracy, &unused), B_OK);
  EXPECT_NE(plain.FindInt32(kClassCount, &cell), B_OK);
}

TEST_F(EvaluateTest, EachBadLabelledSetIsRefusedByName) {
  // Stores the 2-4-3 network whose layer sizes the refusals below quote.
  ASSERT_EQ(Outcome(Learn_Request(kClient, {2, 4, 3}, {{0, 1}}, {{1, 0, 0}}, 0.5, 0.9, 0.45)), "leok");
  struct Bad {
    const char* what;
    BMessage request;
    std::string text;
  };
  BMessage no_targets(kEvaluateRequest);
  no_targets.AddString(kSignatureApp, kClient);
  Add_Vector(&no_targets, kInputValues, {0, 1});
  // The labelled set itself is valid, so only the generation can be refused: one network is
  // stored, and -2 reaches behind it.
  BMessage older = Evaluate_Request({{0, 1}}, {{1, 0, 0}});
  older.AddInt32(kGeneration, -2);
  Bad cases[] = {
      {"no targets", no_targets, "output_values not found"},
      {"fewer targets than rows", Evaluate_Request({{0, 1}, {1, 0}}, {{1, 0, 0}}), kErrPatternCounts},
      {"a short input row", Evaluate_Request({{0, 1}, {1}}, {{1, 0, 0}, {0, 1, 0}}),
       "input_values item 1 holds 1 doubles; the input layer has 2 neurons"},
      {"a short target row", Evaluate_Request({{0, 1}}, {{1, 0}}),
       "output_values item 0 holds 2 doubles; the output layer has 3 neurons"},
      {"a NaN target", Evaluate_Request({{0, 1}, {1, 0}}, {{1, 0, 0}, {0, std::nan(""), 0}}),
       "output_values item 1 double 1 is not a finite number"},
      {"no such network", older, std::string(kErrEntryNotFound)},
  };
  for (Bad& bad : cases) EXPECT_EQ(Outcome(bad.request), bad.text) << bad.what;
  // The one file is the network learned at the start; no refused request added or removed any.
  EXPECT_EQ(Files().size(), 1u);
}

}  // namespace
}  // namespace e2e
