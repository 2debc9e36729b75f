// Evaluate of the typed interface on the real server: its result carries the figures of the envelope's
// evaluate on the same network and rows, to the bit, for classes and for other targets; flat rows that do not
// fit the network are InvalidArgument naming the argument, and nothing stored changes; the documented line.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "protocol/cogniflux1_interface.h"
#include "protocol/protocol.h"
#include "tests/e2e/server_fixture.h"
#include "tests/platform/bus_test_client.h"

namespace e2e {
namespace {

using messaging_test::BusAnswer;
using messaging_test::BusTestClient;
using namespace protocol;

// Rows of two inputs around three centres, one-hot targets; the first `flipped` rows carry the next class's
// target, so that a network that learned the centres gets them wrong.
void Three_Classes(int rows, int flipped, Vectors* inputs, Vectors* targets) {
  for (int p = 0; p < rows; ++p) {
    // Classes take turns, with centres (0,0), (1,0) and (0,1) for c = 0, 1 and 2. The row count
    // thus sets the balance: 30 rows give ten of each class.
    const int c = p % 3;
    // The offset is one of 0, 0.05, 0.1, 0.15 and 0.2 and depends on p alone, so the rows are the
    // same on every run. Row 1 has c = 1 and (7 + 2) % 5 = 4, so a wobble of 0.2 and the point
    // (0.8, 0.2).
    const double wobble = double((p * 7 + 2) % 5) / 20.0;
    inputs->push_back({c == 1 ? 1.0 - wobble : wobble, c == 2 ? 1.0 - wobble : wobble});
    std::vector<double> target(3, 0.0);
    // With flipped = 4, rows 0 to 3 have classes 0, 1, 2, 0 and get targets 1, 2, 0, 1; the modulo
    // wraps class 2 round to 0. The inputs stay at the true centre.
    target[size_t(p < flipped ? (c + 1) % 3 : c)] = 1.0;
    targets->push_back(target);
  }
}

// The typed result an envelope 'evok' stands for: its fields under their own names, "class_count" as
// "classes" and the confusion matrix as au.
BBusValue Expected_Result(const BMessage& evok) {
  BBusValue result = BBusValue::Dictionary();
  result.AddUInt32("rows", uint32(evok.FindInt32(kEvaluatedRows)));
  double figure = 0;
  for (const char* name : {kMeanSquaredError, kAccuracy, kLogLoss}) {
    // A figure the envelope left out is left out here too, so comparing whole dictionaries also
    // catches a typed result that carries a figure too many.
    if (evok.FindDouble(name, &figure) == B_OK) result.AddDouble(name, figure);
  }
  int32 count = 0;
  // Targets that are no classes come without a class count; then neither "classes" nor "confusion"
  // may appear in the typed result.
  if (evok.FindInt32(kClassCount, &count) == B_OK) {
    result.AddUInt32("classes", uint32(count));
    BBusValue confusion = BBusValue::Array("u");
    int32 cell = 0;
    // Reads cells until the index runs out, keeping the envelope's order, instead of assuming
    // count times count of them.
    for (int32 k = 0; evok.FindInt32(kConfusion, k, &cell) == B_OK; ++k) confusion.AddItem(BBusValue::UInt32(cell));
    result.AddValue("confusion", confusion);
  }
  return result;
}

// Both interfaces are asked about the same two stored networks: Evaluate goes over the bus as flat
// arrays, Envelope_Evaluate as a message, and Expected_Result turns the second answer into the
// form of the first.
class TypedEvaluateTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    ASSERT_TRUE(bus_.ok());
    // Generation -1: three classes (2-6-3, softmax); generation 0: XOR (2-4-1).
    Vectors inputs, targets;
    Three_Classes(30, 0, &inputs, &targets);
    BMessage classes = Learn_Request(kClient, {2, 6, 3}, inputs, targets, 0.1, 0.5, 0.3);
    classes.AddInt32(kRandomSeed, 3);
    classes.AddString(kErrorFunction, "cross_entropy");
    classes.AddString(kOutputFunction, "softmax");
    // The order of the two learns fixes the generations the tests use: this network is the newest
    // until the XOR learn is stored, then becomes -1. A failed assertion in SetUp keeps the test
    // body from running without its networks.
    ASSERT_EQ(Outcome(classes), "leok");
    BMessage xor_learn = Learn_Request(kClient, {2, 4, 1}, Xor_Inputs(), Xor_Outputs());
    xor_learn.AddInt32(kRandomSeed, 42);
    ASSERT_EQ(Outcome(xor_learn), "leok");
  }

  BusAnswer Evaluate(const char* application, int32 generation, std::vector<double> inputs,
                     std::vector<double> outputs) {
    return bus_.Call(kCognifluxBusName, kCognifluxPath, kCognifluxInterface, "Evaluate",
                     {BBusValue::String(application), BBusValue::Int32(generation),
                      BBusValue::Doubles(std::move(inputs)), BBusValue::Doubles(std::move(outputs))});
  }

  // The envelope's evaluate of the same rows.
  BMessage Envelope_Evaluate(int32 generation, const Vectors& inputs, const Vectors& targets) {
    BMessage request(kEvaluateRequest);
    request.AddString(kSignatureApp, kClient);
    request.AddInt32(kGeneration, generation);
    // Each row is an item of its own under the repeated field, whereas the typed call gets one
    // flat array that has to be split by the layer sizes.
    for (const auto& v : inputs) Add_Vector(&request, kInputValues, v);
    for (const auto& v : targets) Add_Vector(&request, kOutputValues, v);
    Send(request);
    const std::optional<BMessage> reply = Reply(kEvaluateReply);
    // ASSERT_ cannot be used in a function that returns a value, so a missing reply is recorded as
    // a failure and an empty message goes back to the caller.
    EXPECT_TRUE(reply.has_value());
    return reply.value_or(BMessage());
  }

  BusTestClient bus_;
};

TEST_F(TypedEvaluateTest, ItsFiguresAreThoseOfTheEnvelopesEvaluateOnTheSameRows) {
  Vectors three_in, three_out;
  Three_Classes(21, 4, &three_in, &three_out);
  // 0.5 is neither zero nor one, so these targets mark no class.
  const Vectors halves = {{0.5}, {0.5}, {0.5}, {0.5}};
  struct Case {
    const char* what;
    int32 generation;
    Vectors inputs, targets;
    bool classes;
  };
  // The first case uses rows the network was trained on, four of them with wrong targets, so that
  // the confusion matrix has cells off its diagonal to compare if the centres were learned.
  const Case cases[] = {
      {"three classes, some rows wrong", -1, three_in, three_out, true},
      {"one output of zeros and ones: two classes", 0, Xor_Inputs(), Xor_Outputs(), true},
      {"targets that are no classes: the error alone", 0, Xor_Inputs(), halves, false},
      {"one row", 0, {{1, 0}}, {{1}}, true},
  };
  for (const Case& c : cases) {
    const BMessage evok = Envelope_Evaluate(c.generation, c.inputs, c.targets);
    const BusAnswer typed = Evaluate(kClient, c.generation, Flat(c.inputs), Flat(c.targets));
    ASSERT_EQ(typed.error_name, "") << c.what << ": " << typed.error_message;
    // Stops the test before values[0] is read from an empty answer.
    ASSERT_EQ(typed.values.size(), 1u) << c.what;
    EXPECT_EQ(typed.values[0], Expected_Result(evok)) << c.what;
    uint32 classes = 0;
    // The comparison above would also pass if both interfaces dropped the classes, so their
    // presence is checked against the case itself; the row count below is checked for the same
    // reason.
    EXPECT_EQ(typed.values[0].FindUInt32("classes", &classes) == B_OK, c.classes) << c.what;
    uint32 rows = 0;
    EXPECT_EQ(typed.values[0].FindUInt32("rows", &rows), B_OK) << c.what;
    EXPECT_EQ(rows, c.inputs.size()) << c.what;
  }
}

TEST_F(TypedEvaluateTest, RowsThatDoNotFitTheNetworkAreRefusedNamingTheArgumentAndNothingStoredChanges) {
  const std::vector<StoredFile> before = Files_Of(kClient);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    const char* application;
    int32 generation;
    std::vector<double> inputs, outputs;
    const char* error;
    const char* named;  // a part of the message
  };
  // The network of generation 0 takes 2 inputs and gives 1 output, that of -1 gives 3. Zero
  // doubles would divide evenly by any layer size, yet must be refused; with both arrays empty,
  // inputs is the one named. Eight inputs make 4 vectors against 3 targets. For values that are
  // not finite the message uses the envelope's field name with item and position. Only two
  // networks were learned, so -2 finds nothing.
  const Case cases[] = {
      {"inputs no whole number of vectors", kClient, 0, {0, 1, 1}, {0}, kErrorInvalidArgument,
       "inputs holds 3 doubles, not a whole number of vectors of the input layer's 2 neurons"},
      {"outputs no whole number of vectors", kClient, -1, {0, 1}, {1, 0}, kErrorInvalidArgument,
       "outputs holds 2 doubles, not a whole number of vectors of the output layer's 3 neurons"},
      {"no rows at all", kClient, 0, {}, {}, kErrorInvalidArgument, "inputs holds 0 doubles"},
      {"inputs but no targets", kClient, 0, {0, 1}, {}, kErrorInvalidArgument, "outputs holds 0 doubles"},
      {"fewer target vectors than input vectors", kClient, 0, Flat(Xor_Inputs()), {0, 1, 1}, kErrorInvalidArgument,
       "outputs holds 3 vectors of the output layer's 1 neurons, inputs 4"},
      {"a NaN input", kClient, 0, {0, nan}, {1}, kErrorInvalidArgument, "input_values item 0 double 1"},
      {"an infinite target", kClient, 0, {0, 1}, {std::numeric_limits<double>::infinity()}, kErrorInvalidArgument,
       "output_values item 0 double 0"},
      {"a generation with no network", kClient, -2, {0, 1}, {1}, kErrorNotFound, kErrEntryNotFound},
      {"an application with no network", "application/x-vnd.nobody", 0, {0, 1}, {1}, kErrorNotFound,
       kErrEntryNotFound},
  };
  for (const Case& c : cases) {
    const BusAnswer got = Evaluate(c.application, c.generation, c.inputs, c.outputs);
    EXPECT_EQ(got.error_name, c.error) << c.what << ": " << got.error_message;
    EXPECT_NE(got.error_message.find(c.named), std::string::npos) << c.what << ": " << got.error_message;
  }
  // Compared once after all the refusals, so a change made by one of them shows here without
  // telling which.
  Expect_Same_Files(before, Files_Of(kClient));
}

// The Evaluate line of docs/dbus-api.md, as a user types it.
TEST_F(TypedEvaluateTest, TheDocumentedBusctlLineAnswers) {
  // The documented line names an application that has learned nothing here, so the XOR network is
  // copied to it by export and import. The export's error is checked first because values.at(0)
  // throws on an empty answer.
  const BusAnswer exported =
      bus_.Call(kCognifluxBusName, kCognifluxPath, kCognifluxInterface, "ExportNetwork",
                {BBusValue::String(kClient), BBusValue::Int32(0)});
  ASSERT_EQ(exported.error_name, "") << exported.error_message;
  ASSERT_EQ(bus_.Call(kCognifluxBusName, kCognifluxPath, kCognifluxInterface, "ImportNetwork",
                      {BBusValue::String("application/x-vnd.example"), exported.values.at(0)})
                .error_name,
            "");
  int status = -1;
  // In busctl's notation each ad is preceded by its length: 8 inputs for four rows of two, then 4
  // targets.
  const std::string busctl = Shell(
      "busctl --user call org.cogniflux.Cogniflux1 /org/cogniflux/Cogniflux1 org.cogniflux.Cogniflux1 "
      "Evaluate siadad application/x-vnd.example 0 8 0 0 0 1 1 0 1 1 4 0 1 1 0",
      &status);
  EXPECT_EQ(status, 0) << busctl;
  // rfind from position 0 can match only at the start, so the answer has to open with its
  // signature.
  EXPECT_EQ(busctl.rfind("a{sv} ", 0), 0u) << busctl;
  EXPECT_NE(busctl.find("\"accuracy\" d 1"), std::string::npos) << busctl;
  // The first 4 is the array's length; the cells 2 0 0 2 are a 2 by 2 matrix. XOR has two rows of
  // each class, and with none mistaken both counts lie on the diagonal.
  EXPECT_NE(busctl.find("\"confusion\" au 4 2 0 0 2"), std::string::npos) << busctl;
}

}  // namespace
}  // namespace e2e
