// The lineage of stored networks and the requests that manage them, end to end: what 'lsnt' lists after
// real learns, export and import between clients, removal, the refusal of bad imports and of other
// processes, and the lineage restored from the sidecars after the catalogue is lost.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "protocol/protocol.h"
#include "tests/e2e/server_fixture.h"
#include "tests/support/child_process.h"

namespace e2e {
namespace {

using namespace protocol;
using Json = nlohmann::json;

// A second client's signature. What is stored under it stays apart from the networks of kClient,
// so a test can import here and still find the owner's list unchanged.
constexpr const char* kOther = "application/x-vnd.cogniflux-e2e-other";

// The digest of the patterns, computed here from their bytes: each input and then each target value as its
// 8 IEEE-754 bytes, least significant first, pattern by pattern.
std::string Digest_Of(const Vectors& inputs, const Vectors& outputs) {
  std::string bytes;
  auto append = [&bytes](double value) {
    uint64_t bits;
    // The copy gives the bit pattern of the double without reading it through a pointer of another
    // type, which the language does not allow.
    std::memcpy(&bits, &value, sizeof bits);
    // Shifting fixes the byte order whatever the machine's own is: 1.0 is 0x3FF0000000000000 and
    // gives six zero bytes, then F0, then 3F.
    for (int i = 0; i < 8; ++i) bytes.push_back(char((bits >> (8 * i)) & 0xFF));
  };
  // Rows are counted by the inputs alone, so `outputs` must have at least as many rows.
  for (size_t p = 0; p < inputs.size(); ++p) {
    for (double v : inputs[p]) append(v);
    for (double v : outputs[p]) append(v);
  }
  unsigned char hash[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), hash, &length, EVP_sha256(), nullptr);
  std::string hex = "sha256:";
  // Room for two hex digits and the terminating zero that snprintf writes. SHA-256 gives 32 bytes,
  // so 64 digits follow the prefix.
  char two[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(two, sizeof two, "%02x", hash[i]);
    hex += two;
  }
  return hex;
}

// The part common to the requests that manage networks: the code and the signature of the client
// whose networks are meant. Callers add the remaining fields, or leave one out on purpose to see
// the refusal.
BMessage Request(uint32 what, const char* signature) {
  BMessage m(what);
  m.AddString(kSignatureApp, signature);
  return m;
}

// The helpers send one request each and return what came back. Those that return a value check
// with EXPECT, because gtest's ASSERT works only in functions returning void; after a failure they
// go on and return an empty message or list, so a test asserts the size or the code before it
// relies on the content.
class LineageTest : public ServerTest {
 protected:
  // Sends a learn and gives its 'leok' (or fails).
  BMessage Learned(BMessage request) {
    Send(std::move(request));
    std::optional<BMessage> reply = Reply(kLearnReply);
    EXPECT_TRUE(reply.has_value());
    return reply.value_or(BMessage());
  }

  // A learn of the four XOR patterns on a 2-4-1 network. Without a seed the field is left out
  // altogether, and the server then has to choose one. Each note is written "name=value" and is
  // listed as a member of the JSON object "annotations": "bias_input=1" becomes {"bias_input":
  // "1"}, with the value kept as a string.
  BMessage Xor_Learn(const char* signature, std::optional<int32> seed, const std::vector<std::string>& notes = {}) {
    BMessage m = Learn_Request(signature, {2, 4, 1}, Xor_Inputs(), Xor_Outputs());
    m.AddInt32(kMaxPasses, 200000);
    if (seed) m.AddInt32(kRandomSeed, *seed);
    for (const std::string& note : notes) m.AddString(kAnnotations, note.c_str());
    return m;
  }

  // The list of `signature`, each network's JSON parsed.
  std::vector<Json> List(const char* signature = kClient) {
    BMessage reply = Send_Waiting(Request(kListNetworks, signature));
    EXPECT_EQ(reply.what, kListReply) << reply.FindString(kCognfluxErr);
    std::vector<Json> networks;
    const char* item = nullptr;
    // The index runs until the field has no further value, so an empty list gives an empty vector.
    // The order of the reply is kept, and the tests rely on it: element 0 is generation 0, the
    // newest. Text that is not JSON makes parse throw, which fails the test.
    for (int32 i = 0; reply.FindString(kNetworks, i, &item) == B_OK; ++i) networks.push_back(Json::parse(item));
    return networks;
  }

  // Generation 0 is the newest network, -1 the one before it, and so on. An error reply is
  // returned like any other, so the caller must look at `what` before reading the network or the
  // lineage.
  BMessage Export(int32 generation, const char* signature = kClient) {
    BMessage request = Request(kExportNetwork, signature);
    request.AddInt32(kGeneration, generation);
    return Send_Waiting(std::move(request));
  }

  // A null `lineage` leaves the field out, which is a valid import; a text that does not parse is
  // sent as it is and has to be refused.
  BMessage Import(const char* signature, const std::string& text, const std::string* lineage) {
    BMessage request = Request(kImportNetwork, signature);
    request.AddString(kNetwork, text.c_str());
    if (lineage != nullptr) request.AddString(kLineage, lineage->c_str());
    return Send_Waiting(std::move(request));
  }

  BMessage Remove(int32 generation, const char* signature = kClient) {
    BMessage request = Request(kRemoveNetwork, signature);
    request.AddInt32(kGeneration, generation);
    return Send_Waiting(std::move(request));
  }

  // Runs the four XOR inputs through the newest network of `signature`. The answer is awaited at
  // `client`, so the two must belong together: kClient with client_, kOther with the collector
  // made for it.
  std::vector<double> Think(const char* signature, test_support::ReplyCollector* client) {
    Send(Think_Request(signature, Xor_Inputs()));
    std::optional<BMessage> reply = client->Next(kThinkReply);
    EXPECT_TRUE(reply.has_value());
    std::vector<double> outputs;
    double value = 0;
    // Testing `reply` in the condition keeps a missing answer from being dereferenced; the result
    // is then empty.
    for (int32 i = 0; reply && reply->FindDouble(kIThink, i, &value) == B_OK; ++i) outputs.push_back(value);
    return outputs;
  }
};

TEST_F(LineageTest, TwoSeededLearnsAreListedNewestFirstWithTheirLineage) {
  const BMessage first = Learned(Xor_Learn(kClient, 7, {"columns=a,b", "bias_input=1"}));
  BMessage second_request = Xor_Learn(kClient, 11);
  // A setting in which the two learns differ, besides the seed and the notes, so that a lineage
  // attached to the wrong network shows.
  second_request.AddInt32(kToleratedFailures, 1);
  const BMessage second = Learned(std::move(second_request));

  const std::vector<Json> networks = List();
  ASSERT_EQ(networks.size(), 2u);
  const std::vector<StoredFile> files = Files_Of(kClient);  // oldest first
  ASSERT_EQ(files.size(), 2u);
  // Put in the order of the list, newest first. The files come oldest first, hence files[1 - i]
  // below: entry 0 of the list belongs to files[1].
  const BMessage* replies[] = {&second, &first};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const Json& n = networks[i];
    // The cast comes before the minus because negating the unsigned i would wrap round: i = 1 must
    // give -1.
    EXPECT_EQ(n["generation"], -int32(i));
    EXPECT_EQ(n["file"], files[1 - i].leaf);
    EXPECT_EQ(n["size_bytes"], files[1 - i].content.size());
    EXPECT_EQ(n["random_seed"], i == 0 ? 11 : 7);
    EXPECT_EQ(n["passes"], replies[i]->FindInt32(kPasses));
    EXPECT_EQ(n["unlearned"], replies[i]->FindInt32(kUnlearned));
    EXPECT_EQ(n["tolerated_failures"], i == 0 ? 1 : 0);
    EXPECT_EQ(n["layers"], Json::array({2, 4, 1}));
    // Xor_Learn sets none of these three itself, so the lineage must also record the values that a
    // test does not spell out.
    EXPECT_EQ(n["learning_rate"], 0.5);
    EXPECT_EQ(n["momentum_term"], 0.9);
    EXPECT_EQ(n["tolerance"], 0.1);
    EXPECT_EQ(n["patterns"], 4);
    EXPECT_EQ(n["origin"], "trained");
    EXPECT_EQ(n["data_digest"], Digest_Of(Xor_Inputs(), Xor_Outputs()));
    EXPECT_TRUE(n["final_error"].is_number() && n["final_error"].get<double>() > 0);
    EXPECT_TRUE(n["training_seconds"].is_number());
    // Asserted rather than expected, since the next line takes the value as a string and would
    // throw on another type.
    ASSERT_TRUE(n["created"].is_string());
    EXPECT_EQ(n["created"].get<std::string>().back(), 'Z');
    // The list leaves the curve out; only an export carries it.
    EXPECT_FALSE(n.contains("curve"));
  }
  EXPECT_EQ(networks[1]["annotations"], Json({{"columns", "a,b"}, {"bias_input", "1"}}));
  EXPECT_EQ(networks[0]["annotations"], Json::object());
  // Comparing the times as text orders them correctly as long as both have the same fixed-width
  // form. The comparison is strict, so two learns in a row must not get the same time.
  EXPECT_LT(networks[1]["created"].get<std::string>(), networks[0]["created"].get<std::string>());

  // The export adds the curve, whose last point is the last pass.
  const BMessage exported = Export(0);
  ASSERT_EQ(exported.what, kExportReply) << exported.FindString(kCognfluxErr);
  // Generation 0 is the newer learn, which is files[1]; the exported text must be the stored file
  // byte for byte.
  EXPECT_EQ(exported.FindString(kNetwork), files[1].content);
  const Json lineage = Json::parse(exported.FindString(kLineage));
  const Json& curve = lineage["curve"];
  ASSERT_TRUE(curve.is_array() && !curve.empty());
  // A point of the curve is [pass, patterns learned, error]. Passes count from 1.
  EXPECT_EQ(curve.front()[0], 1);
  EXPECT_EQ(curve.back()[0], second.FindInt32(kPasses));
  // The reply counts the patterns not learned and the curve those learned, so the two add up to
  // the 4 patterns: with 1 unlearned the last point must say 3.
  EXPECT_EQ(curve.back()[1], 4 - second.FindInt32(kUnlearned));
  EXPECT_EQ(curve.back()[2], networks[0]["final_error"]);
  // The learn may take up to 200000 passes, so the curve must stay within 1000 points and still
  // hold the first and the last pass.
  EXPECT_LE(curve.size(), 1000u);
}

// The fields of a message in their order, each as its name and type code.
std::vector<std::pair<std::string, type_code>> Fields_Of(const BMessage& message) {
  std::vector<std::pair<std::string, type_code>> fields;
  const char* name = nullptr;
  type_code type = 0;
  // GetInfo walks the field names by index and fails after the last one, which ends the loop.
  // Comparing two such lists checks names, types and order at once.
  for (int32 i = 0; message.GetInfo(B_ANY_TYPE, i, &name, &type) == B_OK; ++i) fields.emplace_back(name, type);
  return fields;
}

// Progress reports with and without "progress_error": without it they have the fields they always had; with it
// each also has "error", the figure the stored curve keeps for that pass; and the network is the same. The
// seeded XOR learn has a wide hidden layer, so that its thousand passes last for several reports, and keeps
// the network it reaches at the bound, so that its curve holds every pass.
TEST_F(LineageTest, ProgressReportsCarryTheCurvesErrorOnlyWhenAskedFor) {
  // Indexed by `with_error`: reports[0] holds those of the learn that did not ask for the error,
  // reports[1] those of the one that did.
  std::vector<BMessage> reports[2];
  for (const bool with_error : {false, true}) {
    BMessage learn = Learn_Request(kClient, {2, 8000, 1}, Xor_Inputs(), Xor_Outputs(), 0.05, 0.0, 0.001);
    learn.AddInt32(kMaxPasses, 1000);
    // Both learns use the same seed, without which their files could not be compared below.
    learn.AddInt32(kRandomSeed, 7);
    const char yes = 1;
    learn.AddData(kKeepUnconverged, B_BOOL_TYPE, &yes, 1);
    learn.AddInt32(kProgressInterval, 0);
    learn.AddString(kRequestToken, with_error ? "with-error" : "without-error");
    if (with_error) learn.AddData(kProgressError, B_BOOL_TYPE, &yes, 1);
    Send(std::move(learn));
    std::optional<BMessage> reply = Reply();
    // Reply() is called without a code so that messages are taken as they arrive and no report is
    // skipped. The loop ends at the first message that is not a report, or when none comes; the
    // assertion after it tells these apart.
    for (; reply && reply->what == kLearnProgress; reply = Reply()) reports[with_error].push_back(*reply);
    ASSERT_TRUE(reply && reply->what == kLearnReply) << (reply ? reply->FindString(kCognfluxErr) : "none");
    ASSERT_FALSE(reports[with_error].empty()) << "the first pass is always reported";
  }
  const std::vector<std::pair<std::string, type_code>> plain = {{kProgressPass, B_INT32_TYPE},
                                                                {kProgressLearned, B_INT32_TYPE},
                                                                {kProgressPatterns, B_INT32_TYPE},
                                                                {kProgressSeconds, B_DOUBLE_TYPE},
                                                                {kRequestToken, B_STRING_TYPE}};
  std::vector<std::pair<std::string, type_code>> with_error = plain;
  // The new field goes just before the last one, the request token, because the comparison below
  // also checks the order.
  with_error.insert(with_error.end() - 1, {kProgressPassError, B_DOUBLE_TYPE});
  for (const BMessage& report : reports[0]) EXPECT_EQ(Fields_Of(report), plain);
  for (const BMessage& report : reports[1]) EXPECT_EQ(Fields_Of(report), with_error);

  const std::vector<StoredFile> files = Files_Of(kClient);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].content, files[1].content) << "asking for the error changes nothing of the training";
  // The learn with the error ran second, so it is generation 0 and this curve belongs to
  // reports[1]. The message returned by Export lasts until the end of the statement, so its string
  // is still valid while it is parsed.
  const Json curve = Json::parse(Export(0).FindString(kLineage))["curve"];
  ASSERT_TRUE(curve.is_array() && !curve.empty());
  int matched = 0;
  for (const BMessage& report : reports[1]) {
    const int32 pass = report.FindInt32(kProgressPass);
    SCOPED_TRACE("pass " + std::to_string(pass));
    // No valid error is negative, so a value left unset would fail the check that follows.
    double error = -1;
    ASSERT_EQ(report.FindDouble(kProgressPassError, &error), B_OK);
    EXPECT_GE(error, 0.0);
    for (const Json& point : curve) {
      if (point[0] != pass) continue;
      EXPECT_EQ(point[1], report.FindInt32(kProgressLearned));
      // Compared exactly, not within a tolerance: the number must come through the message and
      // through the JSON text without losing a bit.
      EXPECT_EQ(point[2].get<double>(), error) << "the very figure of the curve";
      ++matched;
    }
  }
  EXPECT_EQ(reports[1].front().FindInt32(kProgressPass), 1);
  // The loop above passes silently over a report whose pass is not in the curve; this count is
  // what makes such a report fail the test.
  EXPECT_EQ(matched, int(reports[1].size())) << "a curve of at most 1000 passes keeps every pass";
}

TEST_F(LineageTest, TheSeedRecordedForAClockSeededLearnTrainsTheSameFileAgain) {
  // No seed is sent here. The one the server chose is read back from the list and given to the
  // second learn, which must then end in an identical file.
  ASSERT_EQ(Outcome(Xor_Learn(kClient, std::nullopt)), "leok");
  const std::vector<Json> networks = List();
  ASSERT_EQ(networks.size(), 1u);
  ASSERT_TRUE(networks[0]["random_seed"].is_number_integer());
  ASSERT_EQ(Outcome(Xor_Learn(kClient, networks[0]["random_seed"].get<int32>())), "leok");
  const std::vector<StoredFile> files = Files_Of(kClient);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].content, files[1].content);
}

TEST_F(LineageTest, AnExportImportedUnderAnotherSignatureThinksTheSame) {
  test_support::ReplyCollector other(kOther);
  ASSERT_EQ(other.InitCheck(), B_OK);
  ASSERT_EQ(Outcome(Xor_Learn(kClient, 5, {"labels=x"})), "leok");
  const BMessage exported = Export(0);
  ASSERT_EQ(exported.what, kExportReply);
  const std::string text = exported.FindString(kNetwork);
  const std::string lineage = exported.FindString(kLineage);
  const BMessage imported = Import(kOther, text, &lineage);
  ASSERT_EQ(imported.what, kImportReply) << imported.FindString(kCognfluxErr);

  const std::vector<double> mine = Think(kClient, client_.get());
  const std::vector<double> theirs = Think(kOther, &other);
  ASSERT_EQ(mine.size(), 4u);
  ASSERT_EQ(theirs.size(), mine.size());
  // Compares the bits, which is stricter than ==, since it also tells 0.0 from -0.0. The sizes are
  // asserted first so that memcmp does not read past the shorter vector.
  EXPECT_EQ(std::memcmp(mine.data(), theirs.data(), mine.size() * sizeof(double)), 0);

  const std::vector<Json> listed = List(kOther);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["origin"], "imported");
  EXPECT_EQ(listed[0]["random_seed"], 5);
  EXPECT_EQ(listed[0]["annotations"], Json({{"labels", "x"}}));
  Json again = Json::parse(Export(0, kOther).FindString(kLineage));
  Json before = Json::parse(lineage);
  // The origin changes from "trained" to "imported" and is the one member allowed to differ. All
  // else in the lineage, the curve and the network id included, has to survive the import.
  again.erase("origin");
  before.erase("origin");
  EXPECT_EQ(again, before);
  EXPECT_EQ(Export(0, kOther).FindString(kNetwork), text);
  // An import without a lineage has the network's layers and nothing else it could not know.
  ASSERT_EQ(Import(kOther, text, nullptr).what, kImportReply);
  // The import without a lineage is the newer of the two and so comes first. Its layers can only
  // come from the network text; the seed is not in what was sent and is listed as null.
  const std::vector<Json> now = List(kOther);
  ASSERT_EQ(now.size(), 2u);
  EXPECT_EQ(now[0]["layers"], Json::array({2, 4, 1}));
  EXPECT_TRUE(now[0]["random_seed"].is_null());
}

// Every learned network has a stable id, listed with it; think, export and remove take it in place of the
// generation, and an id the client has no network of is refused naming it.
TEST_F(LineageTest, ANetworksIdChoosesItForThinkExportAndRemove) {
  ASSERT_EQ(Outcome(Xor_Learn(kClient, 1)), "leok");
  ASSERT_EQ(Outcome(Xor_Learn(kClient, 2)), "leok");
  const std::vector<Json> listed = List();
  ASSERT_EQ(listed.size(), 2u);
  ASSERT_TRUE(listed[0]["network_id"].is_string() && listed[1]["network_id"].is_string());
  // The older network is chosen on purpose: a server that ignored the id and took the newest would
  // give other answers and another file.
  const std::string older = listed[1]["network_id"];
  EXPECT_NE(listed[0]["network_id"], listed[1]["network_id"]);

  BMessage by_generation = Think_Request(kClient, Xor_Inputs());
  by_generation.AddInt32(kGeneration, -1);
  Send(std::move(by_generation));
  std::optional<BMessage> expected = client_->Next(kThinkReply);
  BMessage by_id = Think_Request(kClient, Xor_Inputs());
  by_id.AddString(kNetworkId, older.c_str());
  Send(std::move(by_id));
  std::optional<BMessage> answered = client_->Next(kThinkReply);
  ASSERT_TRUE(expected && answered);
  for (int32 i = 0; i < 4; ++i) EXPECT_EQ(answered->FindDouble(kIThink, i), expected->FindDouble(kIThink, i)) << i;

  BMessage export_by_id = Request(kExportNetwork, kClient);
  export_by_id.AddString(kNetworkId, older.c_str());
  const BMessage exported = Send_Waiting(std::move(export_by_id));
  ASSERT_EQ(exported.what, kExportReply) << exported.FindString(kCognfluxErr);
  EXPECT_EQ(Json::parse(exported.FindString(kLineage))["network_id"], older);
  EXPECT_STREQ(exported.FindString(kNetwork), Export(-1).FindString(kNetwork));

  // Has the form of a version 4 UUID, but belongs to neither of the two networks.
  const std::string unknown = "00000000-0000-4000-8000-000000000000";
  BMessage think_unknown = Think_Request(kClient, Xor_Inputs());
  think_unknown.AddString(kNetworkId, unknown.c_str());
  Send(std::move(think_unknown));
  // The refusal of a think arrives at the client's collector, while that of an export is the
  // direct answer to the request. Both must name the id.
  std::optional<BMessage> refused = client_->Next(kErrorReply);
  ASSERT_TRUE(refused);
  EXPECT_NE(std::string(refused->FindString(kCognfluxErr)).find("no network with id " + unknown), std::string::npos)
      << refused->FindString(kCognfluxErr);
  BMessage export_unknown = Request(kExportNetwork, kClient);
  export_unknown.AddString(kNetworkId, unknown.c_str());
  EXPECT_EQ(std::string(Send_Waiting(std::move(export_unknown)).FindString(kCognfluxErr)),
            std::string(kErrNoSuchNetwork) + ": no network with id " + unknown);

  BMessage remove_by_id = Request(kRemoveNetwork, kClient);
  remove_by_id.AddString(kNetworkId, older.c_str());
  ASSERT_EQ(Send_Waiting(std::move(remove_by_id)).what, kRemoveReply);
  const std::vector<Json> left = List();
  ASSERT_EQ(left.size(), 1u);
  // The network that is left keeps the id it was listed with before the removal.
  EXPECT_EQ(left[0]["network_id"], listed[0]["network_id"]);
}

TEST_F(LineageTest, RemovingMinusOneOfFiveLeavesZeroToMinusThreeWithTheRightFiles) {
  // The seed marks each network: newest first the list has the seeds 5, 4, 3, 2, 1. Removing
  // generation -1 takes out seed 4 and must leave 5, 3, 2, 1 as generations 0 to -3.
  for (int32 seed = 1; seed <= 5; ++seed) ASSERT_EQ(Outcome(Xor_Learn(kClient, seed)), "leok") << seed;
  const std::vector<Json> before = List();
  ASSERT_EQ(before.size(), 5u);
  const BMessage removed = Remove(-1);
  ASSERT_EQ(removed.what, kRemoveReply) << removed.FindString(kCognfluxErr);
  const std::vector<Json> after = List();
  ASSERT_EQ(after.size(), 4u);
  const std::vector<StoredFile> files = Files_Of(kClient);
  ASSERT_EQ(files.size(), 4u);
  for (size_t g = 0; g < 4; ++g) {
    SCOPED_TRACE(g);
    // Generation 0 stays where it was and the older ones move up by one: the new 1, 2 and 3 are
    // the old 2, 3 and 4.
    const Json& expected = before[g == 0 ? 0 : g + 1];
    EXPECT_EQ(after[g]["generation"], -int32(g));
    EXPECT_EQ(after[g]["file"], expected["file"]);
    EXPECT_EQ(after[g]["random_seed"], expected["random_seed"]);
    // The files come oldest first, so generation 0 is files[3].
    EXPECT_EQ(files[3 - g].generation, std::optional<int32>(-int32(g)));
  }
  std::vector<std::string> leaves;
  for (const StoredFile& file : Files()) leaves.push_back(file.leaf);
  const std::string gone = before[1]["file"];
  EXPECT_EQ(std::count(leaves.begin(), leaves.end(), gone), 0);
  EXPECT_EQ(std::count(leaves.begin(), leaves.end(), gone + ".cfx-tags"), 0) << "its sidecar goes too";

  // Four networks are left, 0 to -3. Generation -4 is within the allowed range but holds nothing,
  // so the answer is that there is no such network; -5 lies outside the range and is refused as a
  // bad request.
  const BMessage missing = Remove(-4);
  ASSERT_EQ(missing.what, kErrorReply);
  // rfind from position 0 can match only at the start, so this asks whether the error begins with
  // the text.
  EXPECT_EQ(std::string(missing.FindString(kCognfluxErr)).rfind(kErrNoSuchNetwork, 0), 0u);
  BMessage no_generation = Request(kRemoveNetwork, kClient);
  EXPECT_STREQ(Send_Waiting(std::move(no_generation)).FindString(kCognfluxErr),
               "Request refused: generation not found");
  EXPECT_STREQ(Remove(-5).FindString(kCognfluxErr), "Request refused: generation must be at least -4");
  EXPECT_EQ(List().size(), 4u);
}

TEST_F(LineageTest, ABadImportIsRefusedAndLeavesTheStoreAsItWas) {
  ASSERT_EQ(Outcome(Xor_Learn(kClient, 3)), "leok");
  const BMessage exported = Export(0);
  const std::string text = exported.FindString(kNetwork);
  const std::string lineage = exported.FindString(kLineage);
  // The text with its second token (the layer count) replaced.
  const size_t first_end = text.find_first_of(" \n");
  // Tokens are separated by spaces or line ends. The second runs from count_start up to count_end,
  // and only it is replaced, so the huge count is the sole difference from a valid file.
  const size_t count_start = text.find_first_not_of(" \n", first_end);
  const size_t count_end = text.find_first_of(" \n", count_start);
  const std::string huge = text.substr(0, count_start) + "2000000000" + text.substr(count_end);
  Json other_layers = Json::parse(lineage);
  // A lineage that is valid by itself but describes a 2-3-1 network, while the text holds a 2-4-1
  // one.
  other_layers["layers"] = Json::array({2, 3, 1});
  const std::string mismatched = other_layers.dump();

  // One bad import: `lineage` without a value is not sent at all, and `says` is a part of the
  // error that identifies the reason.
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> lineage;
    const char* says;
  };
  const Case cases[] = {
      {"garbage", "this is not a network", std::nullopt, "does not load as a network file"},
      {"truncated", text.substr(0, text.size() / 2), std::nullopt, "does not load as a network file"},
      {"empty", "", std::nullopt, "does not load as a network file"},
      {"huge layer count", huge, std::nullopt, "does not load as a network file"},
      {"lineage not JSON", text, std::string("{not json"), "the lineage is not JSON"},
      {"lineage not an object", text, std::string("[2,4,1]"), "the lineage is not a JSON object"},
      {"lineage of a wrong type", text, std::string("{\"passes\":\"many\"}"), "passes must be an integer"},
      {"layers not the network's", text, mismatched, "the lineage's layers 2,3,1 are not the network's 2,4,1"},
  };
  const std::vector<StoredFile> before = Files();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BMessage reply = Import(kClient, c.text, c.lineage ? &*c.lineage : nullptr);
    ASSERT_EQ(reply.what, kErrorReply);
    const std::string error = reply.FindString(kCognfluxErr);
    EXPECT_EQ(error.rfind(std::string(kErrNotImported) + ": ", 0), 0u) << error;
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
  }
  // A request without the network field is refused as a request, unlike the empty text above,
  // which counts as a network that does not load.
  BMessage no_network = Request(kImportNetwork, kClient);
  EXPECT_STREQ(Send_Waiting(std::move(no_network)).FindString(kCognfluxErr), "Request refused: network not found");
  const std::vector<StoredFile> after = Files();
  ASSERT_EQ(after.size(), before.size());
  // Files are paired by position, so a file added, removed, renamed or rewritten by a refused
  // import shows up here.
  for (size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].leaf, before[i].leaf);
    EXPECT_EQ(after[i].generation, before[i].generation);
    EXPECT_EQ(after[i].content, before[i].content);
  }
}

// A network whose file loads but holds a weight no think can run on is refused, naming the value, and the
// store is left as it was; a weight at the bound is taken, and its thinks stay finite.
TEST_F(LineageTest, AnImportOfANonFiniteOrHugeWeightIsRefusedNamingTheValue) {
  ASSERT_EQ(Outcome(Xor_Learn(kClient, 3)), "leok");
  const std::string text = Export(0).FindString(kNetwork);
  const std::vector<double> answers = Think(kClient, client_.get());
  // The text with the weight of its last link record (of 2*4 + 4*1 links, record 11) written as `weight`.
  const auto with_last_weight = [&text](const std::string& weight) {
    // The search starts before the final line end, so it finds the one that precedes the last
    // line. The weight is the second token of that line: the next statement skips leading spaces,
    // the first token and the spaces after it.
    const size_t line = text.rfind('\n', text.size() - 2) + 1;
    const size_t start = text.find_first_not_of(' ', text.find(' ', text.find_first_not_of(' ', line)));
    const size_t end = text.find(' ', start);
    return text.substr(0, start) + weight + text.substr(end);
  };
  // Makes sure the helper really changes the text; otherwise the cases below would import the
  // unchanged network.
  ASSERT_NE(with_last_weight("0.5"), text);
  const std::string refused = std::string(kErrNotImported) + ": the weight of link record 11 is ";
  const std::pair<const char*, std::string> cases[] = {
      {"nan", refused + "nan, not a finite number"},
      {"-inf", refused + "-inf, not a finite number"},
      {"1e308", refused + "1e+308, outside [-1e+300, 1e+300]"},
      {"-1.5e300", refused + "-1.5e+300, outside [-1e+300, 1e+300]"},
  };
  const std::vector<StoredFile> before = Files();
  const std::vector<Json> listed = List();
  for (const auto& [weight, says] : cases) {
    SCOPED_TRACE(weight);
    // Sent without a lineage, so only the weight can be the reason for the refusal.
    const BMessage reply = Import(kClient, with_last_weight(weight), nullptr);
    ASSERT_EQ(reply.what, kErrorReply);
    EXPECT_EQ(reply.FindString(kCognfluxErr), says);
  }
  const std::vector<StoredFile> after = Files();
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].leaf, before[i].leaf);
    EXPECT_EQ(after[i].generation, before[i].generation);
    EXPECT_EQ(after[i].content, before[i].content);
  }
  EXPECT_EQ(List(), listed);
  EXPECT_EQ(Think(kClient, client_.get()), answers) << "the stored network answers as before";

  // At the bound: stored, and a think's sums past the input layer do not overflow.
  test_support::ReplyCollector other(kOther);
  ASSERT_EQ(other.InitCheck(), B_OK);
  const BMessage imported = Import(kOther, with_last_weight("1e300"), nullptr);
  ASSERT_EQ(imported.what, kImportReply) << imported.FindString(kCognfluxErr);
  const std::vector<double> outputs = Think(kOther, &other);
  ASSERT_EQ(outputs.size(), 4u);
  // A NaN fails both comparisons, so this also rejects an output that is not a number.
  for (const double output : outputs) EXPECT_TRUE(output >= 0 && output <= 1) << output;
}

TEST_F(LineageTest, ARestartWithoutTheCatalogueListsTheSameLineage) {
  ASSERT_EQ(Outcome(Xor_Learn(kClient, 7, {"k=v"})), "leok");
  ASSERT_EQ(Outcome(Xor_Learn(kClient, 8)), "leok");
  const std::vector<Json> before = List();
  // The list has no curve, so the lineage of the older network is exported as well, to be compared
  // as text after the restart.
  const std::string curve_before = Export(-1).FindString(kLineage);
  // The server must be down before the files are deleted: a running one would keep using the
  // database it has open, and nothing would be restored.
  StopServer();
  // SQLite may keep a write-ahead log and a shared-memory file beside the database. Either may be
  // absent after a clean stop, so the results of unlink are not checked; the assertion below makes
  // sure that the database itself is gone.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    unlink((data_.path() + "/.cogniflux/catalogue.sqlite3" + suffix).c_str());
  }
  ASSERT_NE(access((data_.path() + "/.cogniflux/catalogue.sqlite3").c_str(), F_OK), 0);
  StartServer();
  EXPECT_EQ(List(), before);
  EXPECT_EQ(Export(-1).FindString(kLineage), curve_before);
}

TEST_F(LineageTest, AnotherProcessIsRefusedTheOwnersRequests) {
  constexpr const char* kPeer = "application/x-vnd.cogniflux-e2e-peer";
  test_support::ChildProcess peer;
  std::string error;
  ASSERT_TRUE(peer.Start(MESSAGING_PEER, {kPeer}, {}, &error)) << error;
  // The requests wait until the peer reports that it is ready, so that its signature belongs to a
  // running process other than this one.
  ASSERT_TRUE(peer.WaitForOutput("ready", std::chrono::seconds(20))) << peer.Stderr();
  for (const uint32 what : {kListNetworks, kExportNetwork, kImportNetwork, kRemoveNetwork}) {
    BMessage request = Request(what, kPeer);
    // All four requests carry both a generation and a network, whether they use them or not, so
    // that none can be refused for a missing field instead of for its sender.
    request.AddInt32(kGeneration, 0);
    request.AddString(kNetwork, "x");
    const BMessage reply = Send_Waiting(std::move(request));
    EXPECT_EQ(reply.what, kErrorReply) << what;
    EXPECT_STREQ(reply.FindString(kCognfluxErr), kErrNotOwner) << what;
  }
}

}  // namespace
}  // namespace e2e
