// A learn that reaches its bound unconverged, end to end: the 'boko' reply tells how far training came, and
// with "keep_unconverged" the network reached is stored as a generation whose lineage says it stopped at
// the bound, and ages as any other. Without the field nothing of that is stored or said.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "protocol/protocol.h"
#include "tests/e2e/server_fixture.h"

namespace e2e {
namespace {

using namespace protocol;
using Json = nlohmann::json;

void Add_Keep(BMessage* m, char byte = 1) { ASSERT_EQ(m->AddData(kKeepUnconverged, B_BOOL_TYPE, &byte, 1), B_OK); }

// XOR on 2-2-1 without a bias node never comes within 0.1 of every target: it always stops at its bound.
BMessage Bounded_Xor(int32 max_passes, int32 seed = 5) {
  BMessage m = Learn_Request(kClient, {2, 2, 1}, Xor_Inputs(), Xor_Outputs());
  m.AddInt32(kRandomSeed, seed);
  m.AddInt32(kMaxPasses, max_passes);
  return m;
}

// The names of a message's fields, in their order.
std::vector<std::string> Field_Names(const BMessage& m) {
  std::vector<std::string> names;
  const char* name = nullptr;
  type_code type = 0;
  int32 count = 0;
  for (int32 i = 0; m.GetInfo(B_ANY_TYPE, i, &name, &type, &count) == B_OK; ++i) names.push_back(name);
  return names;
}

class UnconvergedTest : public ServerTest {
 protected:
  // Sends a learn with a token of its own (a repeated token is a retry) and gives its reply.
  BMessage Learn(BMessage request) {
    request.AddString(kRequestToken, ("t" + std::to_string(++sent_)).c_str());
    Send(std::move(request));
    std::optional<BMessage> reply = Reply();
    while (reply && reply->what == kLearnProgress) reply = Reply();
    EXPECT_TRUE(reply.has_value());
    return reply.value_or(BMessage());
  }

  std::vector<Json> List() {
    BMessage request(kListNetworks);
    request.AddString(kSignatureApp, kClient);
    BMessage reply = Send_Waiting(std::move(request));
    EXPECT_EQ(reply.what, kListReply);
    std::vector<Json> networks;
    const char* item = nullptr;
    for (int32 i = 0; reply.FindString(kNetworks, i, &item) == B_OK; ++i) networks.push_back(Json::parse(item));
    return networks;
  }

  int sent_ = 0;
};

TEST_F(UnconvergedTest, TheNotConvergedReplyCarriesThePassesAndTheUnlearnedCount) {
  const BMessage reply = Learn(Bounded_Xor(40));
  ASSERT_EQ(reply.what, kErrorReply);
  EXPECT_STREQ(reply.FindString(kCognfluxErr), "Training did not converge");
  EXPECT_EQ(Field_Names(reply), (std::vector<std::string>{kCognfluxErr, kPasses, kUnlearned, kRequestToken}));
  EXPECT_EQ(reply.FindInt32(kPasses), 40);
  const int32 unlearned = reply.FindInt32(kUnlearned);
  EXPECT_GE(unlearned, 1);
  EXPECT_LE(unlearned, 4);
  EXPECT_TRUE(Files().empty());
}

// Every other error keeps its one text field.
TEST_F(UnconvergedTest, OtherErrorsCarryNoFiguresAndAFalseKeepStoresNothing) {
  BMessage refused = Bounded_Xor(40);
  refused.RemoveName(kTolerance);
  const BMessage error = Learn(std::move(refused));
  ASSERT_EQ(error.what, kErrorReply);
  EXPECT_EQ(Field_Names(error), (std::vector<std::string>{kCognfluxErr, kRequestToken}));

  BMessage kept_not = Bounded_Xor(40);
  Add_Keep(&kept_not, 0);
  const BMessage reply = Learn(std::move(kept_not));
  EXPECT_STREQ(reply.FindString(kCognfluxErr), "Training did not converge");
  EXPECT_TRUE(Files().empty());
}

TEST_F(UnconvergedTest, KeepUnconvergedStoresTheNetworkReachedAtTheBound) {
  BMessage request = Bounded_Xor(60);
  Add_Keep(&request);
  const BMessage reply = Learn(std::move(request));
  ASSERT_EQ(reply.what, kLearnReply) << reply.FindString(kCognfluxErr);
  EXPECT_STREQ(reply.FindString(kLearningResult), "Stopped at the bound");
  EXPECT_EQ(reply.FindInt32(kPasses), 60);
  EXPECT_GE(reply.FindInt32(kUnlearned), 1);

  const std::vector<StoredFile> files = Files_Of(kClient);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].generation, 0);
  const std::vector<Json> networks = List();
  ASSERT_EQ(networks.size(), 1u);
  EXPECT_EQ(networks[0]["stopped_at_bound"], true);
  EXPECT_EQ(networks[0]["passes"], 60);
  EXPECT_EQ(networks[0]["unlearned"], reply.FindInt32(kUnlearned));
  EXPECT_EQ(networks[0]["origin"], "trained");

  // The network answers a think.
  Send(Think_Request(kClient, Xor_Inputs()));
  std::optional<BMessage> think = Reply();
  ASSERT_TRUE(think);
  EXPECT_EQ(think->what, kThinkReply) << think->FindString(kCognfluxErr);
}

TEST_F(UnconvergedTest, AKeptNetworkAgesAsAnyOtherAndOnlyItsLineageSaysSo) {
  BMessage kept = Bounded_Xor(30);
  Add_Keep(&kept);
  ASSERT_EQ(Learn(std::move(kept)).what, kLearnReply);
  // A learn that converges with the field is answered and stored as without it.
  BMessage converging = Learn_Request(kClient, {2, 4, 1}, Xor_Inputs(), Xor_Outputs());
  converging.AddInt32(kRandomSeed, 77);
  converging.AddInt32(kMaxPasses, 200000);
  Add_Keep(&converging);
  const BMessage ok = Learn(std::move(converging));
  ASSERT_EQ(ok.what, kLearnReply);
  EXPECT_STREQ(ok.FindString(kLearningResult), "OK");
  for (int i = 0; i < 4; ++i) {
    BMessage more = Bounded_Xor(20, 10 + i);
    more.RemoveName(kMaxPasses);
    more.AddInt32(kMaxPasses, 20 + i);
    Add_Keep(&more);
    ASSERT_EQ(Learn(std::move(more)).what, kLearnReply);
  }
  // Five are kept: the first, kept at its bound, has aged out; the converged one is now the oldest.
  const std::vector<Json> networks = List();
  ASSERT_EQ(networks.size(), 5u);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(networks[size_t(i)]["generation"], -i);
    EXPECT_EQ(networks[size_t(i)]["passes"], 23 - i);
    EXPECT_EQ(networks[size_t(i)]["stopped_at_bound"], true);
  }
  EXPECT_EQ(networks[4]["generation"], -4);
  EXPECT_FALSE(networks[4].contains("stopped_at_bound"));
  EXPECT_EQ(Files_Of(kClient).size(), 5u);
}

TEST_F(UnconvergedTest, AMistypedKeepIsRefused) {
  BMessage request = Bounded_Xor(30);
  request.AddInt32(kKeepUnconverged, 1);
  const BMessage reply = Learn(std::move(request));
  ASSERT_EQ(reply.what, kErrorReply);
  EXPECT_STREQ(reply.FindString(kCognfluxErr), "keep_unconverged must be of type 'BOOL'");
  EXPECT_TRUE(Files().empty());
}

// A cancelled learn stores nothing, "keep_unconverged" or not.
TEST_F(UnconvergedTest, ACancelledLearnWithKeepStoresNothing) {
  BMessage request = Bounded_Xor(100'000'000);
  Add_Keep(&request);
  request.AddInt32(kProgressInterval, 0);
  request.AddString(kRequestToken, "long");
  Send(std::move(request));
  ASSERT_TRUE(Reply(kLearnProgress));  // it is training
  BMessage cancel(kCancelRequest);
  cancel.AddString(kSignatureApp, kClient);
  const BMessage answer = Send_Waiting(std::move(cancel));
  ASSERT_EQ(answer.what, kCancelReply);
  std::optional<BMessage> reply = Reply(kErrorReply);
  ASSERT_TRUE(reply);
  EXPECT_STREQ(reply->FindString(kCognfluxErr), "Training cancelled");
  EXPECT_TRUE(Files().empty());
}

}  // namespace
}  // namespace e2e
