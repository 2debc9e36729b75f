// The bad-input table: requests that are missing fields, carry fields of the wrong type, empty or oversized
// items, NaN and infinite numbers, absurd shapes (huge layers, a million layers, 10^5 patterns), very wide
// messages, bus calls that are not messages at all, and signatures made of every byte value, each sent to a
// live server through the wire. For each: the reply it must get (or that it must get none, or that the
// bus refuses it), and afterwards the server must still acknowledge, think and learn. Nothing a refused
// request carried may be stored.
#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/bus_name.h"
#include "platform/messenger.h"
#include "protocol/protocol.h"
#include "tests/reliability/live_server.h"
#include "tests/server/reply_collector.h"
#include "tests/support/private_bus.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace protocol;
using reliability::Add_Vector;
using reliability::Describe_Reply;
using std::chrono::seconds;

// Both the signature that the shared collector client_ registers and the one that Learn() and
// Think() carry, so their replies arrive at that collector.
constexpr const char* kClient = "application/x-vnd.cogniflux-bad-input";
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// What a case must get back.
struct Expected {
  enum class Kind { kReply, kNoReply, kSendRefused } kind = Kind::kReply;
  std::string reply;          // kReply: the exact Describe_Reply text ("leok", "thok", "boko: ...")
  bool prefix_only = false;   // kReply: `reply` need only begin the text
  status_t send_status = B_OK;  // kSendRefused
};
// The braces fill the members by position, so these five helpers must follow any change of their
// order in Expected.
Expected Reply(const std::string& text) { return {Expected::Kind::kReply, text, false, B_OK}; }
Expected Boko(const std::string& text) { return Reply("boko: " + text); }
Expected Boko_Beginning(const std::string& text) { return {Expected::Kind::kReply, "boko: " + text, true, B_OK}; }
Expected No_Reply() { return {Expected::Kind::kNoReply, "", false, B_OK}; }
Expected Send_Refused(status_t status) { return {Expected::Kind::kSendRefused, "", false, status}; }

// A learn request that trains at once: a 2-1 network on one pattern.
BMessage Learn() {
  BMessage m = reliability::Learn_Request(kClient, {2, 1}, {{1, 0}}, {{0.9}}, "", 1, 100000);
  return m;
}
BMessage Think() { return reliability::Think_Request(kClient, {{1, 0}}); }

BMessage Without(BMessage m, const char* field) {
  m.RemoveName(field);
  return m;
}
// The message with `field` replaced by one item of another type.
BMessage Retyped(BMessage m, const char* field, type_code type) {
  m.RemoveName(field);
  // The values are small and ordinary, so that the type is what the server has to object to. A
  // code without a case of its own becomes a double, which is how B_DOUBLE_TYPE is served.
  switch (type) {
    case B_STRING_TYPE: m.AddString(field, "0.5"); break;
    case B_INT32_TYPE: m.AddInt32(field, 2); break;
    case B_INT64_TYPE: m.AddInt64(field, 2); break;
    case B_FLOAT_TYPE: m.AddFloat(field, 0.5f); break;
    default: m.AddDouble(field, 0.5); break;
  }
  return m;
}
BMessage With_Double(BMessage m, const char* field, double value) {
  m.RemoveName(field);
  m.AddDouble(field, value);
  return m;
}
BMessage With_Vectors(BMessage m, const char* field, const reliability::Vectors& vectors) {
  // The items are replaced, not added to: {{}} becomes one item of no doubles, while an empty list
  // would leave the field absent.
  m.RemoveName(field);
  for (const auto& v : vectors) Add_Vector(&m, field, v);
  return m;
}
BMessage With_Layers(BMessage m, const std::vector<int32>& layers) {
  // One item for each layer, in order. In the row {2, 65536, 65536, 1} the middle product is
  // 4294967296, which is 0 in 32 bits, so a link count kept in 32 bits would miss the limit.
  m.RemoveName(kNeuronsInLayer);
  for (int32 size : layers) m.AddInt32(kNeuronsInLayer, size);
  return m;
}

// One row of the table. The name doubles as the test's name and as the request token, so it must
// be unique and hold only letters, digits and underscores.
struct Case {
  const char* name;
  // A function rather than a message, so that a request is built only when its test runs: the
  // largest row alone holds 9000000 doubles, or 72000000 bytes.
  std::function<BMessage()> request;
  Expected expected;
};
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

const std::string kLayersNeedTwo = "neurons_in_layer must give at least two layers (input and output)";

std::vector<Case> Cases() {
  // In the rows that expect no reply the signature is missing, of another type or empty. Replies
  // are addressed to the signature, so there is nowhere to send one. Doubles past the input layer
  // are ignored rather than refused: {0, 1, NaN} on two input neurons still gives "thok".
  std::vector<Case> cases = {
      // Every field missing in turn.
      {"learn_without_signature", [] { return Without(Learn(), kSignatureApp); }, No_Reply()},
      {"learn_without_learning_rate", [] { return Without(Learn(), kLearningRate); }, Boko(kErrLearningRate)},
      {"learn_without_momentum_term", [] { return Without(Learn(), kMomentumTerm); }, Boko(kErrMomentumTerm)},
      {"learn_without_tolerance", [] { return Without(Learn(), kTolerance); }, Boko(kErrTolerance)},
      {"learn_without_layers", [] { return Without(Learn(), kNeuronsInLayer); }, Boko(kErrLayers)},
      {"learn_without_inputs", [] { return Without(Learn(), kInputValues); }, Boko(kErrInputValues)},
      {"learn_without_outputs", [] { return Without(Learn(), kOutputValues); }, Boko(kErrOutputValues)},
      {"learn_without_bounds", [] { return Without(Without(Learn(), kMaxPasses), kRandomSeed); }, Reply("leok")},
      {"learn_with_nothing", [] { return BMessage(kLearnRequest); }, No_Reply()},
      {"think_without_signature", [] { return Without(Think(), kSignatureApp); }, No_Reply()},
      {"think_without_generation", [] { return Without(Think(), kGeneration); }, Reply("thok")},
      {"think_without_inputs", [] { return Without(Think(), kInputValues); }, Boko(kErrThinkInputValues)},

      // Every field of the wrong type.
      {"signature_as_long", [] { return Retyped(Learn(), kSignatureApp, B_INT32_TYPE); }, No_Reply()},
      {"learning_rate_as_float", [] { return Retyped(Learn(), kLearningRate, B_FLOAT_TYPE); },
       Boko(kErrLearningRate)},
      {"learning_rate_as_string", [] { return Retyped(Learn(), kLearningRate, B_STRING_TYPE); },
       Boko(kErrLearningRate)},
      {"momentum_term_as_long", [] { return Retyped(Learn(), kMomentumTerm, B_INT32_TYPE); },
       Boko(kErrMomentumTerm)},
      {"tolerance_as_llng", [] { return Retyped(Learn(), kTolerance, B_INT64_TYPE); }, Boko(kErrTolerance)},
      {"layers_as_double", [] { return Retyped(Learn(), kNeuronsInLayer, B_DOUBLE_TYPE); },
       Boko("neurons_in_layer must be of type 'LONG'")},
      {"inputs_as_long", [] { return Retyped(Learn(), kInputValues, B_INT32_TYPE); },
       Boko("input_values must be of type 'DBLE'")},
      {"outputs_as_string", [] { return Retyped(Learn(), kOutputValues, B_STRING_TYPE); },
       Boko("output_values must be of type 'DBLE'")},
      {"max_passes_as_double", [] { return Retyped(Learn(), kMaxPasses, B_DOUBLE_TYPE); },
       Boko("max_passes must be of type 'LONG'")},
      {"random_seed_as_string", [] { return Retyped(Learn(), kRandomSeed, B_STRING_TYPE); },
       Boko("random_seed must be of type 'LONG'")},
      {"think_generation_as_string", [] { return Retyped(Think(), kGeneration, B_STRING_TYPE); }, Reply("thok")},
      {"think_inputs_as_long", [] { return Retyped(Think(), kInputValues, B_INT32_TYPE); },
       Boko(kErrThinkInputValues)},

      // Empty and oversized items.
      {"empty_input_item", [] { return With_Vectors(Learn(), kInputValues, {{}}); },
       Boko("input_values item 0 holds 0 doubles; the input layer has 2 neurons")},
      {"empty_output_item", [] { return With_Vectors(Learn(), kOutputValues, {{}}); },
       Boko("output_values item 0 holds 0 doubles; the output layer has 1 neurons")},
      {"empty_think_item", [] { return With_Vectors(Think(), kInputValues, {{}}); },
       Boko("input_values item 0 holds 0 doubles; the input layer has 2 neurons")},
      {"empty_signature", [] {
         BMessage m = Learn();
         m.RemoveName(kSignatureApp);
         m.AddString(kSignatureApp, "");
         return m;
       },
       No_Reply()},
      {"input_item_of_a_million_doubles",
       [] { return With_Vectors(Learn(), kInputValues, {std::vector<double>(1'000'000, 0.5)}); }, Reply("leok")},
      {"think_item_of_a_million_doubles",
       [] { return With_Vectors(Think(), kInputValues, {std::vector<double>(1'000'000, 0.5)}); }, Reply("thok")},
      {"message_over_the_bus_limit",
       [] { return With_Vectors(Learn(), kInputValues, {std::vector<double>(9'000'000, 0.5)}); },
       Send_Refused(B_MESSAGE_TOO_LARGE)},

      // Non-finite inputs to a think: refused, naming the item and the double.
      {"think_input_nan", [] { return With_Vectors(Think(), kInputValues, {{kNaN, kInf}}); },
       Boko("input_values item 0 double 0 is not a finite number")},
      {"think_input_infinite_in_a_later_scheme",
       [] { return With_Vectors(Think(), kInputValues, {{0, 1}, {1, -kInf}}); },
       Boko("input_values item 1 double 1 is not a finite number")},
      {"think_input_nan_past_the_input_layer_is_not_used",
       [] { return With_Vectors(Think(), kInputValues, {{0, 1, kNaN}}); }, Reply("thok")},

      // Non-finite numbers in a learn request: refused, naming the field.
      {"learning_rate_nan", [] { return With_Double(Learn(), kLearningRate, kNaN); },
       Boko_Beginning(kLearningRate)},
      {"learning_rate_infinite", [] { return With_Double(Learn(), kLearningRate, kInf); },
       Boko_Beginning(kLearningRate)},
      {"momentum_term_nan", [] { return With_Double(Learn(), kMomentumTerm, kNaN); },
       Boko_Beginning(kMomentumTerm)},
      {"momentum_term_infinite", [] { return With_Double(Learn(), kMomentumTerm, -kInf); },
       Boko_Beginning(kMomentumTerm)},
      {"tolerance_nan", [] { return With_Double(Learn(), kTolerance, kNaN); }, Boko_Beginning(kTolerance)},
      // No output is ever strictly within a tolerance of 0 or less.
      {"tolerance_zero", [] { return With_Double(Learn(), kTolerance, 0); }, Boko("tolerance must be above 0")},
      {"tolerance_negative", [] { return With_Double(Learn(), kTolerance, -0.1); }, Boko("tolerance must be above 0")},
      {"tolerance_negative_zero", [] { return With_Double(Learn(), kTolerance, -0.0); },
       Boko("tolerance must be above 0")},
      {"input_nan", [] { return With_Vectors(Learn(), kInputValues, {{kNaN, 0}}); }, Boko_Beginning(kInputValues)},
      {"input_infinite", [] { return With_Vectors(Learn(), kInputValues, {{1, kInf}}); },
       Boko_Beginning(kInputValues)},
      {"target_nan", [] { return With_Vectors(Learn(), kOutputValues, {{kNaN}}); }, Boko_Beginning(kOutputValues)},
      {"target_infinite", [] { return With_Vectors(Learn(), kOutputValues, {{-kInf}}); },
       Boko_Beginning(kOutputValues)},
      {"learning_rate_nan_with_every_failure_tolerated",
       [] {
         // The request has a single pattern, so tolerating one failure would let any trained
         // network count as good, even one spoilt by the NaN rate. The rate must therefore be
         // refused before training.
         BMessage m = With_Double(Learn(), kLearningRate, kNaN);
         m.AddInt32(kToleratedFailures, 1);
         return m;
       },
       Boko_Beginning(kLearningRate)},

      // Absurd shapes.
      {"one_layer", [] { return With_Layers(Learn(), {2}); }, Boko(kLayersNeedTwo)},
      {"zero_neurons", [] { return With_Layers(Learn(), {2, 0, 1}); },
       Boko("neurons_in_layer item 1 must be at least 1")},
      {"negative_neurons", [] { return With_Layers(Learn(), {2, -5, 1}); },
       Boko("neurons_in_layer item 1 must be at least 1")},
      {"huge_layer", [] { return With_Layers(Learn(), {2, 2'000'000'000, 1}); },
       Boko("neurons_in_layer gives a network of more than 10000000 links")},
      {"layers_whose_product_overflows", [] { return With_Layers(Learn(), {2, 65536, 65536, 1}); },
       Boko("neurons_in_layer gives a network of more than 10000000 links")},
      {"a_hundred_thousand_tiny_patterns", [] {
         // Both fields get the same 100000 items, so the counts agree and the server's limit is
         // what refuses them. The 3500 in the expected text is the --max-patterns given in
         // SetUpTestSuite; change the two together.
         BMessage m = Without(Without(Learn(), kInputValues), kOutputValues);
         for (int i = 0; i < 100'000; ++i) {
           Add_Vector(&m, kInputValues, {double(i % 2), 1});
           Add_Vector(&m, kOutputValues, {0.5});
         }
         return m;
       },
       Boko("input_values holds 100000 patterns; this server takes at most 3500 (its --max-patterns)")},
      {"a_million_layers", [] {
         BMessage m = Learn();
         // From layer to layer this makes 2 + 999998 = 1000000 weights, below the 10000000 links
         // named in the rows above, so the row does not count on that text and expects only the
         // field's name.
         std::vector<int32> layers(1'000'000, 1);
         layers.front() = 2;
         return With_Layers(m, layers);
       },
       Boko_Beginning(kNeuronsInLayer)},
      {"more_inputs_than_outputs", [] { return With_Vectors(Learn(), kInputValues, {{1, 0}, {0, 1}}); },
       Boko(kErrPatternCounts)},

      // Wide messages: many fields, many items.
      {"ten_thousand_extra_fields", [] {
         BMessage m = Learn();
         for (int i = 0; i < 10'000; ++i) m.AddInt32(("junk_" + std::to_string(i)).c_str(), i);
         return m;
       },
       Reply("leok")},
      {"a_million_items_in_one_field", [] {
         BMessage m = Learn();
         for (int i = 0; i < 1'000'000; ++i) m.AddInt32("junk", i);
         return m;
       },
       Reply("leok")},
      {"a_hundred_thousand_extra_fields", [] {
         // Ten times the fields of the row before last. If adding or finding a field walked all
         // the earlier ones, the steps would grow a hundredfold, from about 5 * 10^7 to 5 * 10^9,
         // and the reply could miss its deadline.
         BMessage m = Learn();
         for (int i = 0; i < 100'000; ++i) m.AddInt32(("junk_" + std::to_string(i)).c_str(), i);
         return m;
       },
       Reply("leok")},
  };
  return cases;
}

class BadInputTest : public ::testing::TestWithParam<Case> {
 protected:
  // Runs once for each suite that uses the fixture, so BusCallTest gets a bus, a store and a
  // server of its own. The order is fixed: the server and the client need the bus, and the server
  // needs the directory.
  static void SetUpTestSuite() {
    bus_ = new test_support::PrivateBus;
    ASSERT_TRUE(bus_->ok()) << bus_->error();
    data_ = new test_support::TempDir("cogniflux-bad-input");
    server_ = new reliability::LiveServer(data_->path());
    std::string error;
    ASSERT_TRUE(server_->Start({"--max-training-seconds", "30", "--max-patterns", "3500"}, &error)) << error;
    client_ = new test_support::ReplyCollector(kClient);
    ASSERT_EQ(client_->InitCheck(), B_OK);
    // One network, so that thinks have something to run and a refused learn has something to spare.
    ASSERT_EQ(reliability::Send(Learn()), B_OK);
    // The reply is taken out here; left in the collector, it could be read as the answer to the
    // first case.
    std::optional<BMessage> reply = client_->Next(0, seconds(60));
    ASSERT_TRUE(reply && reply->what == kLearnReply);
  }
  static void TearDownTestSuite() {
    if (server_ != nullptr && server_->Running()) {
      const test_support::ChildProcess::Status status = server_->Stop();
      EXPECT_TRUE(status.exited && status.exit_code == 0) << status.Describe() << "\n" << server_->Stderr();
    }
    // In the reverse order of creation, so that the client and the server go before the directory
    // and the bus they use.
    delete client_;
    delete server_;
    delete data_;
    delete bus_;
  }

  // The number of files the client has in the store.
  static size_t Stored() {
    // Six queries, generations 0 down to -5. The learn in SetUpTestSuite and the five rows that
    // expect "leok" make six networks. Files of older generations are not counted, so a table with
    // more successful learns may need a wider range.
    size_t count = 0;
    for (int32 g = 0; g >= -5; --g) {
      std::vector<std::string> leaves;
      EXPECT_EQ(reliability::Query_Leaves(data_->path(), kClient, g, &leaves), B_OK);
      count += leaves.size();
    }
    return count;
  }

  // The server acknowledges, thinks and learns.
  static void Expect_Server_Answers() {
    // An ASSERT returns from this helper only; a caller that should stop as well wraps the call in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(server_->Running()) << server_->Stderr();
    EXPECT_EQ(reliability::Send_Waiting(BMessage(four_cc("ping"))), kAcknowledgement);
    ASSERT_EQ(reliability::Send(Think()), B_OK);
    // A case must have collected its own reply before this point, since one still waiting could be
    // taken for the think's answer and fail the comparison with "thok".
    std::optional<BMessage> reply = client_->Next(0, seconds(60));
    ASSERT_TRUE(reply.has_value()) << "no answer to a think after the bad input";
    EXPECT_EQ(Describe_Reply(*reply), "thok");
  }

  static test_support::PrivateBus* bus_;
  static test_support::TempDir* data_;
  static reliability::LiveServer* server_;
  static test_support::ReplyCollector* client_;
};

test_support::PrivateBus* BadInputTest::bus_ = nullptr;
test_support::TempDir* BadInputTest::data_ = nullptr;
reliability::LiveServer* BadInputTest::server_ = nullptr;
test_support::ReplyCollector* BadInputTest::client_ = nullptr;

TEST_P(BadInputTest, GetsItsReplyAndLeavesTheServerAnswering) {
  const Case& c = GetParam();
  // An ASSERT that fails in SetUpTestSuite only leaves that function, so the pointers it had not
  // yet set can still be null here.
  ASSERT_NE(server_, nullptr);
  const size_t stored_before = Stored();
  BMessage request = c.request();
  // Added after the case has changed the message, so no change can remove it. The reply must bring
  // the token back, which ties it to this request and not to an earlier one.
  request.AddString(kRequestToken, c.name);
  // Sent synchronously: the acknowledgement comes whatever the request holds.
  BMessenger server(kServerSignature);
  BMessage ack;
  const status_t sent = server.SendMessage(&request, &ack, 60'000'000, 60'000'000);
  // A request refused here never reaches the server. The 9000000 doubles are 72000000 bytes, more
  // than the 67108864 that D-Bus allows one array, while the rows with 1000000 doubles take
  // 8000000 bytes and pass.
  if (c.expected.kind == Expected::Kind::kSendRefused) {
    EXPECT_EQ(sent, c.expected.send_status);
  } else {
    ASSERT_EQ(sent, B_OK);
    // A refusal is not a failed send: the request is acknowledged all the same, and the "boko"
    // comes later as a message of its own to the client.
    EXPECT_EQ(ack.what, kAcknowledgement);
  }
  // Nothing is awaited for a kNoReply case, which would cost the full timeout. A reply that came
  // all the same could surface in Expect_Server_Answers below, where anything but "thok" fails.
  if (c.expected.kind == Expected::Kind::kReply) {
    std::optional<BMessage> reply = client_->Next(0, seconds(90));
    ASSERT_TRUE(reply.has_value()) << "no reply\n" << server_->Stderr();
    const std::string got = Describe_Reply(*reply);
    if (c.expected.prefix_only) {
      EXPECT_EQ(got.substr(0, c.expected.reply.size()), c.expected.reply) << got;
    } else {
      EXPECT_EQ(got, c.expected.reply);
    }
    const char* token = reply->FindString(kRequestToken);
    EXPECT_STREQ(token, c.name);
    const bool learned = got == "leok";
    // Holds for a "thok" too, since a think must add no file either. After a "leok" the store may
    // have grown, so nothing is compared.
    if (!learned) {
      EXPECT_EQ(Stored(), stored_before) << "a refused request changed the store";
    }
  }
  Expect_Server_Answers();
  // Expect_Server_Answers is called bare above, so even after a fatal failure in it control comes
  // back here and the log is printed.
  if (HasFailure()) std::printf("server log:\n%s\n", server_->Stderr().c_str());
}

std::string Case_Name(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }
INSTANTIATE_TEST_SUITE_P(Table, BadInputTest, ::testing::ValuesIn(Cases()), Case_Name);

// Calls that are not messages: another body signature, a body cut short, nesting as deep as the bus allows,
// and items that do not fit their type code. The bus call must fail with an error, and the server go on.
class BusCallTest : public BadInputTest {};

// Calls Deliver on the server with a body built by `fill`; the D-Bus error name, or "" when it succeeded.
std::string Raw_Deliver(const std::function<int(sd_bus_message*)>& fill) {
  // Speaks sd-bus directly on a connection of its own, since the bodies to be sent are not ones
  // that a BMessage is meant to produce.
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) return "(no bus)";
  std::string name;
  bus_name_for_signature(kServerSignature, &name);
  sd_bus_message* call = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  // None of the texts in parentheses begins with "org.", nor does the empty text of success, so
  // the caller's one prefix check also catches a call that was never built or sent.
  std::string result = "(could not build the call)";
  if (sd_bus_message_new_method_call(bus, &call, name.c_str(), "/", "org.cogniflux.Messenger", "Deliver") >= 0 &&
      fill(call) >= 0) {
    const int r = sd_bus_call(bus, call, 30'000'000, &error, &reply);
    result = r >= 0 ? "" : (error.name != nullptr ? error.name : "(error " + std::to_string(r) + ")");
  }
  // Reached on every path once the bus is open. The unref functions accept null, which `reply`
  // still is when no call was made. The messages are released before the bus they belong to.
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_message_unref(call);
  sd_bus_flush_close_unref(bus);
  return result;
}

int One_Field(sd_bus_message* m, const char* name, type_code type, const void* item, size_t size) {
  // Builds the body "ua(suaay)" by hand: the what-code, then an array with one struct of name,
  // type code and items, each item an array of bytes. Once r is negative the remaining steps are
  // skipped and the first error is returned.
  int r = sd_bus_message_append(m, "u", kLearnRequest);
  if (r >= 0) r = sd_bus_message_open_container(m, 'a', "(suaay)");
  if (r >= 0) r = sd_bus_message_open_container(m, 'r', "suaay");
  if (r >= 0) r = sd_bus_message_append(m, "su", name, type);
  if (r >= 0) r = sd_bus_message_open_container(m, 'a', "ay");
  // The size is taken as given and not held against the type, which is how 12 bytes, one and a
  // half doubles, can go out as a 'DBLE' item.
  if (r >= 0) r = sd_bus_message_append_array(m, 'y', item, size);
  if (r >= 0) r = sd_bus_message_close_container(m);
  if (r >= 0) r = sd_bus_message_close_container(m);
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

TEST_F(BusCallTest, MalformedCallsAreRefusedAndTheServerGoesOn) {
  ASSERT_NE(server_, nullptr);
  struct Call {
    const char* name;
    std::function<int(sd_bus_message*)> fill;
  };
  // Four bytes, of which the call sends the first three. The lambda captures it by reference, so
  // it must outlive the loop over `calls`.
  const int32 three_bytes = 7;
  const std::vector<Call> calls = {
      {"no body", [](sd_bus_message*) { return 0; }},
      {"what-code only", [](sd_bus_message* m) { return sd_bus_message_append(m, "u", kLearnRequest); }},
      {"another signature", [](sd_bus_message* m) { return sd_bus_message_append(m, "s", "less"); }},
      {"arrays nested as deep as the bus allows",
       [](sd_bus_message* m) {
         // 30 arrays of arrays around an array of bytes: as deep as sd-bus lets a message be built.
         constexpr int kDepth = 30;
         int r = 0;
         for (int depth = 0; depth < kDepth && r >= 0; ++depth) {
           // The signature names what is inside the array being opened, so it loses one 'a' at
           // each step: 29 of them stand before "ay" at depth 0 and none at depth 29.
           r = sd_bus_message_open_container(m, 'a', (std::string(size_t(kDepth - depth - 1), 'a') + "ay").c_str());
         }
         if (r >= 0) r = sd_bus_message_append_array(m, 'y', "x", 1);
         for (int depth = 0; depth < kDepth && r >= 0; ++depth) r = sd_bus_message_close_container(m);
         return r;
       }},
      {"a 'LONG' item of 3 bytes",
       [&](sd_bus_message* m) { return One_Field(m, kSignatureApp, B_INT32_TYPE, &three_bytes, 3); }},
      {"a 'CSTR' item without its NUL",
       [](sd_bus_message* m) { return One_Field(m, kSignatureApp, B_STRING_TYPE, "abc", 3); }},
      {"a 'CSTR' item with an inner NUL",
       [](sd_bus_message* m) { return One_Field(m, kSignatureApp, B_STRING_TYPE, "a\0b", 4); }},
      {"a 'DBLE' item of 12 bytes",
       [](sd_bus_message* m) { return One_Field(m, kLearningRate, B_DOUBLE_TYPE, "0123456789ab", 12); }},
      {"a field with no items",
       [](sd_bus_message* m) {
         int r = sd_bus_message_append(m, "u", kLearnRequest);
         // The 1 is the number of fields and the final 0 the number of items, so a name and a type
         // arrive with nothing behind them.
         if (r >= 0) r = sd_bus_message_append(m, "a(suaay)", 1, kSignatureApp, B_STRING_TYPE, 0);
         return r;
       }},
  };
  for (const Call& call : calls) {
    SCOPED_TRACE(call.name);
    const std::string error = Raw_Deliver(call.fill);
    EXPECT_EQ(error.rfind("org.", 0), 0u) << "the call should fail with a D-Bus error, not: \"" << error << "\"";
    ASSERT_NO_FATAL_FAILURE(Expect_Server_Answers());
  }
}

// Signatures made of every byte value from 1 to 255 (in five groups, each short enough for a bus name):
// each registers as a client, learns and thinks, and gets its own replies from its own network.
TEST_F(BusCallTest, SignaturesOfEveryByteValueLearnAndThink) {
  ASSERT_NE(server_, nullptr);
  // Five groups of 51: 1 to 51, 52 to 102, and so on up to 205 to 255. Zero is left out because
  // the signature is passed as a C string, which a zero byte would end.
  for (int first = 1; first <= 255; first += 51) {
    std::string signature = "x-";
    for (int byte = first; byte < first + 51 && byte <= 255; ++byte) signature.push_back(char(byte));
    SCOPED_TRACE("bytes " + std::to_string(first) + " to " + std::to_string(first + 50));
    test_support::ReplyCollector app(signature.c_str());
    ASSERT_EQ(app.InitCheck(), B_OK);
    BMessage learn = reliability::Learn_Request(signature, {2, 1}, {{1, 0}}, {{0.2}}, "", first, 100000);
    ASSERT_EQ(reliability::Send_Waiting(std::move(learn)), kAcknowledgement);
    // The learn's reply must be in before the think is sent: only then is there a stored network
    // for it to find.
    std::optional<BMessage> reply = app.Next(0, seconds(60));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(Describe_Reply(*reply), "leok");
    ASSERT_EQ(reliability::Send(reliability::Think_Request(signature, {{1, 0}})), B_OK);
    reply = app.Next(0, seconds(60));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(Describe_Reply(*reply), "thok");
    std::vector<std::string> leaves;
    EXPECT_EQ(reliability::Query_Leaves(data_->path(), signature, 0, &leaves), B_OK);
    // The signature is new to the store and has learned once, so exactly one file shows that no
    // other group's network was mixed in.
    EXPECT_EQ(leaves.size(), 1u);
  }
  // A signature too long for a bus name cannot be answered: the waiting sender is refused in the reply to
  // its send, and the server goes on.
  const std::string too_long(300, 'q');
  BMessage learn = reliability::Learn_Request(too_long, {2, 1}, {{1, 0}}, {{0.2}}, "", 1, 100000);
  EXPECT_EQ(reliability::Send_Waiting(std::move(learn)), kErrorReply);
  ASSERT_NO_FATAL_FAILURE(Expect_Server_Answers());
  // Expect_Server_Answers has taken the replies meant for this client, so whatever is left would
  // belong to another signature.
  EXPECT_EQ(client_->Count(), 0u) << "replies for other signatures reached this client";
}

}  // namespace
