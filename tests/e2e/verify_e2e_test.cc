// Verify on the real server, through the envelope ('vrfy') and the typed VerifyNetwork: a network trained from
// a seed trains again to the same file, whatever training fields its learn gave; a weight edited in an
// export is found with both its values; data of another digest and a network imported without its lineage
// are refused before any training; nothing stored changes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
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

// Rows of two inputs around two centres, one-hot targets.
void Two_Classes(Vectors* inputs, Vectors* targets) {
  // Odd rows lie near (1, 0) and even rows near (0, 1), with wobble running from 0 to 0.2 in steps
  // of 0.05. For p = 0 it is 2 / 20 = 0.1, giving inputs (0.1, 0.9) and target (0, 1); for p = 1
  // it is 4 / 20 = 0.2, giving (0.8, 0.2) and (1, 0). Nothing here is random, so the learn and
  // both verifies get the same data.
  for (int p = 0; p < 16; ++p) {
    const double wobble = double((p * 7 + 2) % 5) / 20.0;
    inputs->push_back({p % 2 ? 1.0 - wobble : wobble, p % 2 ? wobble : 1.0 - wobble});
    targets->push_back({p % 2 ? 1.0 : 0.0, p % 2 ? 0.0 : 1.0});
  }
}

// Generation 0 is the newest network and negative numbers count back from it. Each row goes in as
// one more item under the same field name, so the order of the rows is kept.
BMessage Verify_Request(int32 generation, const Vectors& inputs, const Vectors& outputs) {
  BMessage request(kVerifyRequest);
  request.AddString(kSignatureApp, kClient);
  request.AddInt32(kGeneration, generation);
  for (const auto& v : inputs) Add_Vector(&request, kInputValues, v);
  for (const auto& v : outputs) Add_Vector(&request, kOutputValues, v);
  return request;
}

// A missing field becomes an empty string, because building a std::string from a null pointer is
// undefined.
std::string Text(const BMessage& message, const char* field) {
  const char* text = message.FindString(field);
  return text != nullptr ? text : "";
}

// The pointer and size are looked at after the lookup has succeeded. A missing field, or one that
// is not a single byte, reads as not identical.
bool Identical(const BMessage& vrok) {
  const void* data = nullptr;
  ssize_t size = 0;
  return vrok.FindData(kIdentical, B_BOOL_TYPE, &data, &size) == B_OK && size == 1 &&
         *static_cast<const char*>(data) != 0;
}

// Gives each test two routes to the same verify: Answer sends an envelope and waits for its final
// reply, while Verify_Typed makes a method call on the bus and gets values or a named error back.
class VerifyTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    ASSERT_TRUE(bus_.ok());
  }

  // The worker's reply to `request`, progress skipped: 'vrok' or 'boko'.
  BMessage Answer(BMessage request) {
    Send(std::move(request));
    // When no reply comes, the empty message returned fails the caller's check of `what`, so the
    // loop cannot spin on silence.
    for (;;) {
      std::optional<BMessage> reply = Reply();
      if (!reply) return BMessage();
      if (reply->what != kLearnProgress) return *reply;
    }
  }

  BusAnswer Call(const char* member, std::vector<BBusValue> arguments) {
    return bus_.Call(kCognifluxBusName, kCognifluxPath, kCognifluxInterface, member, std::move(arguments));
  }

  // Flat turns the rows into one run of numbers, so their width is not sent along. The receiver
  // has to cut the run by the network's layer sizes.
  BusAnswer Verify_Typed(int32 generation, const Vectors& inputs, const Vectors& outputs) {
    return Call("VerifyNetwork", {BBusValue::String(kClient), BBusValue::Int32(generation),
                                  BBusValue::Doubles(Flat(inputs)), BBusValue::Doubles(Flat(outputs))});
  }

  // Built together with the fixture, hence before SetUp runs, which is where the connection is
  // checked.
  BusTestClient bus_;
};

TEST_F(VerifyTest, ASeededLearnTrainsAgainToTheSameFileWhateverTrainingFieldsItGave) {
  Vectors class_in, class_out;
  Two_Classes(&class_in, &class_out);
  struct Case {
    const char* what;
    std::vector<int32> layers;
    Vectors inputs, outputs;
    // Adds the case's own training fields to a finished learn request. The lambdas capture
    // nothing, so they convert to a plain function pointer.
    void (*fields)(BMessage*);
  };
  const Case cases[] = {
      {"XOR from a seed", {2, 4, 1}, Xor_Inputs(), Xor_Outputs(), [](BMessage* m) { m->AddInt32(kRandomSeed, 7); }},
      {"seeded by the clock: the lineage keeps the seed", {2, 3, 1}, Xor_Inputs(), Xor_Outputs(),
       [](BMessage*) {}},
      {"bias, shuffle, cross-entropy, softmax, a validation fraction with patience",
       {2, 3, 2},
       class_in,
       class_out,
       [](BMessage* m) {
         m->AddInt32(kRandomSeed, 11);
         const char yes = 1;
         m->AddData(kBias, B_BOOL_TYPE, &yes, 1);
         m->AddData(kShuffle, B_BOOL_TYPE, &yes, 1);
         m->AddString(kErrorFunction, kErrorCrossEntropy);
         m->AddString(kOutputFunction, kOutputSoftmax);
         // A quarter of the sixteen rows, so four of them, is set aside for validation.
         m->AddDouble(kValidationFraction, 0.25);
         m->AddInt32(kPatience, 5);
       }},
      {"kept at its bound unconverged", {2, 2, 1}, Xor_Inputs(), Xor_Outputs(),
       [](BMessage* m) {
         m->AddInt32(kRandomSeed, 3);
         m->AddInt32(kMaxPasses, 20);
         const char yes = 1;
         // Without this field a learn that stops at its 20 passes is answered with an error and
         // stores nothing, so there would be no network to verify.
         m->AddData(kKeepUnconverged, B_BOOL_TYPE, &yes, 1);
       }},
      {"warm-started from the network before it", {2, 4, 1}, Xor_Inputs(), Xor_Outputs(),
       [](BMessage* m) {
         m->AddInt32(kRandomSeed, 5);
         m->AddInt32(kWarmStart, 0);  // a seeded XOR learned just before
         // Adding to a field that already exists appends a second item, so the tolerance set by
         // Learn_Request is removed first.
         m->RemoveName(kTolerance);
         m->AddDouble(kTolerance, 0.05);
       }},
  };
  for (const Case& c : cases) {
    BMessage learn = Learn_Request(kClient, c.layers, c.inputs, c.outputs);
    c.fields(&learn);
    // The parent has to be learned before the warm start is sent, since generation 0 means the
    // newest network at that moment. Otherwise it would be the 2-2-1 network of the case before,
    // whose layers differ from 2-4-1.
    if (learn.HasData(kWarmStart, B_INT32_TYPE)) {
      BMessage parent = Learn_Request(kClient, {2, 4, 1}, Xor_Inputs(), Xor_Outputs());
      parent.AddInt32(kRandomSeed, 7);
      ASSERT_EQ(Outcome(parent), "leok");
    }
    ASSERT_EQ(Outcome(learn), "leok") << c.what;
    const std::vector<StoredFile> before = Files_Of(kClient);

    const BMessage vrok = Answer(Verify_Request(0, c.inputs, c.outputs));
    ASSERT_EQ(vrok.what, kVerifyReply) << c.what << ": " << Text(vrok, kCognfluxErr);
    EXPECT_TRUE(Identical(vrok)) << c.what << ": " << Text(vrok, kDifferingPosition);
    EXPECT_FALSE(vrok.HasData(kDifferingPosition, B_STRING_TYPE)) << c.what;

    const BusAnswer typed = Verify_Typed(0, c.inputs, c.outputs);
    ASSERT_EQ(typed.error_name, "") << c.what << ": " << typed.error_message;
    bool identical = false;
    EXPECT_EQ(typed.values.at(0).FindBool(kIdentical, &identical), B_OK) << c.what;
    EXPECT_TRUE(identical) << c.what;
    std::string file;
    EXPECT_EQ(typed.values.at(0).FindString(kFile, &file), B_OK) << c.what;
    // Files_Of is expected to list the newest file last, so its last entry is generation 0.
    EXPECT_EQ(file, before.back().leaf) << c.what;
    // Compared after both routes have run, so a file changed by either verify shows up here.
    Expect_Same_Files(before, Files_Of(kClient));
  }
}

TEST_F(VerifyTest, AWeightEditedInAnExportIsFoundWithBothItsValues) {
  BMessage learn = Learn_Request(kClient, {2, 4, 1}, Xor_Inputs(), Xor_Outputs());
  learn.AddInt32(kRandomSeed, 42);
  ASSERT_EQ(Outcome(learn), "leok");
  const BusAnswer exported = Call("ExportNetwork", {BBusValue::String(kClient), BBusValue::Int32(0)});
  ASSERT_EQ(exported.error_name, "") << exported.error_message;
  std::string text;
  ASSERT_EQ(exported.values.at(0).GetString(&text), B_OK);
  // The export is a JSON object that holds the network as text under "network". Only that text is
  // edited, so the lineage needed for retraining goes back in with the import.
  nlohmann::json file = nlohmann::json::parse(text);
  // The network's lines: header (1 + 1 + 3 + 1 + 1), 7 nodes of 3 lines, then links 0 to 11.
  std::vector<std::string> lines;
  std::istringstream network(file["network"].get<std::string>());
  for (std::string line; std::getline(network, line);) lines.push_back(line);
  // The index counts from zero: 7 header lines and 21 node lines put link 0 at 28 and link 5 at
  // 33. Layers 2-4-1 have 2 * 4 + 4 * 1 = 12 links, which makes 40 lines.
  const size_t link_5 = 7 + 7 * 3 + 5;
  ASSERT_EQ(lines.size(), 7 + 7 * 3 + 12u);
  std::istringstream words(lines[link_5]);
  std::string id, weight, from, to;
  words >> id >> weight >> from >> to;
  ASSERT_EQ(id, "5");
  // 0.25 has an exact binary form, so the stored weight can be compared for equality below. The
  // end nodes are kept, leaving the weight as the one value changed.
  lines[link_5] = "   5 0.25 " + from + " " + to;
  std::string edited;
  for (const std::string& line : lines) edited += line + "\n";
  file["network"] = edited;
  ASSERT_EQ(Call("ImportNetwork", {BBusValue::String(kClient), BBusValue::String(file.dump())}).error_name, "");

  // The import became the newest generation, so 0 now names the edited copy and not the network
  // that was trained.
  const BMessage vrok = Answer(Verify_Request(0, Xor_Inputs(), Xor_Outputs()));
  ASSERT_EQ(vrok.what, kVerifyReply) << Text(vrok, kCognfluxErr);
  EXPECT_FALSE(Identical(vrok));
  EXPECT_EQ(vrok.FindInt32(kDifferingLink), 5);
  EXPECT_EQ(vrok.FindDouble(kStoredWeight), 0.25);
  // Retraining must give back the weight read from the export before the edit, to the last bit.
  EXPECT_EQ(vrok.FindDouble(kRetrainedWeight), std::stod(weight));
  EXPECT_STREQ(vrok.FindString(kDifferingPosition), ("link 5 (node " + from + " to node " + to + ")").c_str());

  const BusAnswer typed = Verify_Typed(0, Xor_Inputs(), Xor_Outputs());
  ASSERT_EQ(typed.error_name, "") << typed.error_message;
  // These start at values the expectations reject, so a lookup that writes nothing cannot pass.
  bool identical = true;
  int32 link = -1;
  double stored = 0;
  EXPECT_EQ(typed.values.at(0).FindBool(kIdentical, &identical), B_OK);
  EXPECT_FALSE(identical);
  EXPECT_EQ(typed.values.at(0).FindInt32(kDifferingLink, &link), B_OK);
  EXPECT_EQ(link, 5);
  EXPECT_EQ(typed.values.at(0).FindDouble(kStoredWeight, &stored), B_OK);
  EXPECT_EQ(stored, 0.25);
}

TEST_F(VerifyTest, WhatCannotBeVerifiedIsRefusedBeforeAnyTrainingNamingWhy) {
  BMessage learn = Learn_Request(kClient, {2, 4, 1}, Xor_Inputs(), Xor_Outputs());
  learn.AddInt32(kRandomSeed, 42);
  ASSERT_EQ(Outcome(learn), "leok");
  const BusAnswer exported = Call("ExportNetwork", {BBusValue::String(kClient), BBusValue::Int32(0)});
  ASSERT_EQ(exported.error_name, "") << exported.error_message;
  std::string text;
  ASSERT_EQ(exported.values.at(0).GetString(&text), B_OK);
  // Importing the bare network text leaves the lineage behind. The import becomes generation 0 and
  // moves the trained network to -1, which is why the cases below use both numbers.
  const std::string network_alone = nlohmann::json::parse(text)["network"].get<std::string>();
  ASSERT_EQ(Call("ImportNetwork", {BBusValue::String(kClient), BBusValue::String(network_alone)}).error_name, "");
  const std::vector<StoredFile> before = Files_Of(kClient);
  Vectors other_targets = Xor_Outputs();
  // The row keeps its single value, so the shape still fits and the refusal has to come from the
  // digest.
  other_targets[2] = {0};

  struct Case {
    const char* what;
    int32 generation;
    Vectors outputs;
    const char* error;
    // Fragments are matched because digests and the file name lie between them in the full text.
    std::vector<std::string> named;  // parts of the text
  };
  const Case cases[] = {
      {"data of another digest", -1, other_targets, kErrorInvalidArgument,
       {"Request refused: the data's digest sha256:", " is not generation -1's, sha256:", "trained on other data"}},
      {"imported without its lineage", 0, Xor_Outputs(), kErrorInvalidArgument,
       {"Network cannot be verified: generation 0 (", "): it was imported without the lineage of its training"}},
      {"no network of that generation", -3, Xor_Outputs(), kErrorNotFound,
       {"Network not found: no network of generation -3"}},
      {"rows that do not fit the network", -1, {{0, 1}, {1, 0}, {1, 1}, {0, 0}}, kErrorInvalidArgument,
       {"outputs holds 8 vectors of the output layer's 1 neurons, inputs 4"}},
  };
  for (const Case& c : cases) {
    const BMessage boko = Answer(Verify_Request(c.generation, Xor_Inputs(), c.outputs));
    // For the last case the typed call sends 4 rows of 2 as 8 numbers. Cut by the one output
    // neuron they make 8 vectors against 4 inputs, which is the count the error names.
    const BusAnswer typed = Verify_Typed(c.generation, Xor_Inputs(), c.outputs);
    EXPECT_EQ(typed.error_name, c.error) << c.what << ": " << typed.error_message;
    for (const std::string& part : c.named) {
      EXPECT_NE(typed.error_message.find(part), std::string::npos) << c.what << ": " << typed.error_message;
    }
    if (c.outputs.front().size() == 2) continue;  // the envelope's rows are items, read as long as needed
    ASSERT_EQ(boko.what, kErrorReply) << c.what;
    // The envelope carries no error name, so here the refusal is recognised by its text alone,
    // which must hold the same parts as the typed error.
    const std::string envelope = Text(boko, kCognfluxErr);
    for (const std::string& part : c.named) EXPECT_NE(envelope.find(part), std::string::npos) << envelope;
  }
  Expect_Same_Files(before, Files_Of(kClient));
}

}  // namespace
}  // namespace e2e
