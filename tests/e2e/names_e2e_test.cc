// Names, pins and the networks kept, end to end on the file store: a name follows its network while later
// learns age the others out, moves and goes away; a learn that would have to age out a pinned network is
// refused with nothing changed; a lower count ages out the oldest unprotected networks; ListApplications gives
// every application's counts; and a request that names its network badly is refused, naming what was wrong.
// Both doors: the envelope's messages and the typed interface.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>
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
using Json = nlohmann::json;

// The second application beside kClient. Its learn goes through Typed_Learn, whose result comes
// back as the answer to the bus call itself.
constexpr const char* kOther = "application/x-vnd.cogniflux-e2e-names-other";

// Gives a dictionary with one entry, the form in which the typed methods take a network. The key
// is not checked here, so the refusal cases can build selectors the server must not accept.
BBusValue Selector(const char* key, const BBusValue& value) {
  BBusValue selector = BBusValue::Dictionary();
  selector.AddValue(key, value);
  return selector;
}
BBusValue By_Name(const std::string& name) { return Selector("name", BBusValue::String(name)); }
// Generations count back from 0, the newest: after two learns the first network is -1. A learn
// shifts them, so tests that follow one network across learns hold its id instead.
BBusValue By_Generation(int32 generation) { return Selector("generation", BBusValue::Int32(generation)); }
BBusValue By_Id(const std::string& id) { return Selector("id", BBusValue::String(id)); }

// The settings of an XOR learn through the typed interface.
BBusValue Xor_Settings(uint32 seed) {
  BBusValue settings = BBusValue::Dictionary();
  // The array is declared with element type "u", so its items have to be UInt32. The sizes are 2
  // inputs, 4 hidden neurons and 1 output.
  BBusValue layers = BBusValue::Array("u");
  for (uint32 size : {2u, 4u, 1u}) layers.AddItem(BBusValue::UInt32(size));
  settings.AddValue("layers", layers);
  settings.AddDouble("learning_rate", 0.5);
  settings.AddDouble("momentum", 0.9);
  settings.AddDouble("tolerance", 0.1);
  settings.AddUInt32("seed", seed);
  return settings;
}

// Turns doubles into their bit patterns, so that a comparison asks for identical results.
// Comparing the doubles themselves would take 0.0 and -0.0 as equal and a NaN as different from
// itself.
std::vector<uint64_t> Bits(const std::vector<double>& values) {
  std::vector<uint64_t> bits;
  for (const double value : values) bits.push_back(std::bit_cast<uint64_t>(value));
  return bits;
}

// Runs each test against a server of its own, spoken to in two ways: envelope messages through the
// helpers of ServerTest, and typed calls through bus_. Helpers that return a value record failures
// without ending the test, because a fatal gtest assertion needs a void function.
class NamesTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    // Checked before the server starts: without a bus connection every typed call would fail, and
    // a fatal failure in SetUp keeps the test body from running.
    ASSERT_TRUE(bus_.ok());
    StartServer();
  }

  // The answer holds the returned values or, in error_name, the error. An empty error_name means
  // success, so tests check it before they read values.
  BusAnswer Call(const char* member, const std::vector<BBusValue>& arguments) {
    return bus_.Call(kCognifluxBusName, kCognifluxPath, kCognifluxInterface, member, arguments);
  }

  // Learns XOR through the envelope and expects success. The seed is fixed to make the run
  // repeatable, and the pass limit ends a training that does not converge. A failed assertion
  // leaves only this helper; the calling test goes on with the failure recorded.
  void Learn_Xor(const char* signature, int32 seed) {
    BMessage learn = Learn_Request(signature, {2, 4, 1}, Xor_Inputs(), Xor_Outputs());
    learn.AddInt32(kRandomSeed, seed);
    learn.AddInt32(kMaxPasses, 200000);
    ASSERT_EQ(Outcome(learn), "leok") << seed;
  }

  // Gives the networks of a signature, newest first, each parsed from its JSON text. Tests rely on
  // that order: front() is generation 0 and back() the oldest.
  std::vector<Json> List(const char* signature = kClient) {
    BMessage request(kListNetworks);
    request.AddString(kSignatureApp, signature);
    const BMessage reply = Send_Waiting(std::move(request));
    EXPECT_EQ(reply.what, kListReply);
    std::vector<Json> networks;
    const char* item = nullptr;
    // Stops at the first index without a string, so a reply of another kind gives an empty list
    // besides the failed check above.
    for (int32 i = 0; reply.FindString(kNetworks, i, &item) == B_OK; ++i) networks.push_back(Json::parse(item));
    return networks;
  }

  // Looks the generation up in a fresh listing of kClient, so the id is that of the network
  // holding the generation at this moment. A missing generation fails the test and gives an empty
  // id.
  std::string Id_Of(int32 generation) {
    for (const Json& network : List()) {
      if (network["generation"] == generation) return network["network_id"];
    }
    ADD_FAILURE() << "no generation " << generation;
    return "";
  }

  // Returns the answer unchecked, unlike Learn_Xor, because one test expects this learn to be
  // refused. The patterns are passed flattened, one array for all inputs and one for all outputs.
  BusAnswer Typed_Learn(const char* signature, uint32 seed) {
    return Call("LearnAndWait", {BBusValue::String(signature), Xor_Settings(seed),
                                 BBusValue::Doubles(Flat(Xor_Inputs())), BBusValue::Doubles(Flat(Xor_Outputs()))});
  }

  // The outputs of the typed ThinkNetwork on the XOR inputs, or its error.
  BusAnswer Think_By(const BBusValue& network, const char* signature = kClient) {
    return Call("ThinkNetwork", {BBusValue::String(signature), network, BBusValue::Doubles(Flat(Xor_Inputs()))});
  }

  // Copies the items out, since the span only views memory and callers pass a temporary answer. An
  // error gives an empty vector; two failed thinks would then compare equal, but the check on
  // error_name has already failed the test.
  std::vector<double> Outputs(const BusAnswer& answer) {
    EXPECT_EQ(answer.error_name, "") << answer.error_message;
    if (answer.values.size() != 1) return {};
    const std::span<const double> items = answer.values[0].DoubleItems();
    return {items.begin(), items.end()};
  }

  // The envelope's think of the XOR inputs with `field` set to `value`: its outputs, or the 'boko' text.
  std::vector<double> Envelope_Think(const char* field, const std::string& value, std::string* refusal) {
    // The request is built without a generation, because the server refuses a generation given
    // together with a name.
    BMessage think = Think_Request(kClient, Xor_Inputs());
    think.AddString(field, value.c_str());
    Send(std::move(think));
    std::optional<BMessage> reply = Reply();
    std::vector<double> outputs;
    // Without a reply the outputs are empty and *refusal keeps what it held, so the caller's
    // comparison of outputs is what fails.
    if (!reply) return outputs;
    if (reply->what == kErrorReply) *refusal = reply->FindString(kCognfluxErr);
    double output = 0;
    for (int32 i = 0; reply->FindDouble(kIThink, i, &output) == B_OK; ++i) outputs.push_back(output);
    return outputs;
  }

  // The connection for typed calls and signals, apart from the client that receives the envelope's
  // replies.
  BusTestClient bus_;
};

TEST_F(NamesTest, ANamedNetworkThinksTheSameAfterTenLaterLearnsAgedTheOthersOut) {
  Learn_Xor(kClient, 1);
  // The reference outputs are taken before any other learn; everything after the ageing is
  // compared with them bit by bit.
  const std::vector<double> first = Outputs(Think_By(By_Generation(0)));
  ASSERT_EQ(first.size(), 4u);
  const std::string id = Id_Of(0);
  const BusAnswer tagged = Call("TagNetwork", {BBusValue::String(kClient), BBusValue::String("production"),
                                               By_Generation(0)});
  ASSERT_EQ(tagged.error_name, "") << tagged.error_message;
  // Starts with a text the server would not give, so an answer that could not be read is not
  // mistaken for a name that had no network before.
  std::string moved_from = "unset";
  ASSERT_EQ(tagged.values.size(), 1u);
  tagged.values[0].GetString(&moved_from);
  EXPECT_EQ(moved_from, "");

  // Ten more learns make eleven networks in all. With five kept, seeds 8 to 11 stay as the newest
  // four and seed 1 stays for its name; the six between them age out.
  for (int32 seed = 2; seed <= 11; ++seed) Learn_Xor(kClient, seed);
  const std::vector<Json> listed = List();
  ASSERT_EQ(listed.size(), 5u) << "the named network and the four newest";
  // The named network keeps its place by age, at the end of the list, and is still the same
  // network by id.
  EXPECT_EQ(listed.back()["network_id"], id);
  EXPECT_EQ(listed.back()["names"], Json::array({"production"}));
  EXPECT_EQ(listed.front()["names"], Json::array());
  EXPECT_EQ(listed.front()["pinned"], false);

  EXPECT_EQ(Bits(Outputs(Think_By(By_Name("production")))), Bits(first));
  std::string refusal;
  // The refusal text is printed only if the comparison fails, after the think has filled it in.
  EXPECT_EQ(Bits(Envelope_Think(kNetworkName, "production", &refusal)), Bits(first)) << refusal;
  const BusAnswer described = Call("DescribeNetworkBy", {BBusValue::String(kClient), By_Name("production")});
  ASSERT_EQ(described.error_name, "") << described.error_message;
  std::string described_id;
  described.values[0].FindString("id", &described_id);
  EXPECT_EQ(described_id, id);
  // The export says the names too.
  BMessage exported(kExportNetwork);
  exported.AddString(kSignatureApp, kClient);
  exported.AddString(kNetworkName, "production");
  const BMessage reply = Send_Waiting(std::move(exported));
  ASSERT_EQ(reply.what, kExportReply) << reply.FindString(kCognfluxErr);
  EXPECT_STREQ(reply.FindString(kNames), "production");
  EXPECT_EQ(Json::parse(reply.FindString(kLineage))["network_id"], id);
}

TEST_F(NamesTest, ANameMovesToAnotherNetworkAndGoesAway) {
  Learn_Xor(kClient, 1);
  Learn_Xor(kClient, 2);
  // After two learns, seed 1 is generation -1 and seed 2 is generation 0.
  const std::string older = Id_Of(-1);
  const std::string newer = Id_Of(0);
  ASSERT_EQ(Call("TagNetwork", {BBusValue::String(kClient), BBusValue::String("candidate"), By_Id(older)}).error_name,
            "");
  // Giving a name that is already in use moves it, and the answer is the id of the network that
  // had it.
  const BusAnswer moved = Call("TagNetwork", {BBusValue::String(kClient), BBusValue::String("candidate"),
                                              By_Generation(0)});
  ASSERT_EQ(moved.error_name, "") << moved.error_message;
  std::string moved_from;
  moved.values[0].GetString(&moved_from);
  EXPECT_EQ(moved_from, older);
  // The name has to lead to the newer network now, so its outputs must be those found by that
  // network's id.
  EXPECT_EQ(Bits(Outputs(Think_By(By_Name("candidate")))), Bits(Outputs(Think_By(By_Id(newer)))));

  ASSERT_EQ(Call("UntagNetwork", {BBusValue::String(kClient), BBusValue::String("candidate")}).error_name, "");
  // A removal by name announces the generation its network had.
  ASSERT_EQ(Call("TagNetwork", {BBusValue::String(kClient), BBusValue::String("doomed"), By_Id(older)}).error_name,
            "");
  // The watch is set before the removal; set afterwards, it could miss the signal.
  bus_.Watch(std::string("type='signal',interface='") + kCognifluxInterface + "',member='NetworkRemoved'");
  // Removes the older network, which had lost "candidate" and was then named "doomed". It is
  // generation -1 at that time, the value the signal must carry second.
  ASSERT_EQ(Call("RemoveNetworkBy", {BBusValue::String(kClient), By_Name("doomed")}).error_name, "");
  EXPECT_TRUE(bus_.WaitForSignal([&](const messaging_test::SeenSignal& seen) {
    int32 gone = 0;
    return seen.member == "NetworkRemoved" && seen.values.size() == 2 && seen.values[1].GetInt32(&gone) == B_OK &&
           gone == -1;
  }));
  // The newer network is still stored, but nothing leads to it by this name any more. The error
  // has to quote the name that was asked for.
  const BusAnswer gone = Think_By(By_Name("candidate"));
  EXPECT_EQ(gone.error_name, kErrorNotFound);
  EXPECT_NE(gone.error_message.find("\"candidate\""), std::string::npos) << gone.error_message;
  const BusAnswer again = Call("UntagNetwork", {BBusValue::String(kClient), BBusValue::String("candidate")});
  EXPECT_EQ(again.error_name, kErrorNotFound) << again.error_message;
  EXPECT_EQ(List().size(), 1u) << "taking a name away kept its network; removing it by name took it";
}

TEST_F(NamesTest, ALearnIsRefusedWhenEveryKeptNetworkIsPinnedAndNothingChanges) {
  // With two kept, the two learns below fill the store, and a third has to age one out.
  const BusAnswer kept = Call("SetNetworksKept", {BBusValue::String(kClient), BBusValue::Int32(2)});
  ASSERT_EQ(kept.error_name, "") << kept.error_message;
  Learn_Xor(kClient, 1);
  Learn_Xor(kClient, 2);
  for (int32 generation : {0, -1}) {
    const BusAnswer pinned =
        Call("PinNetwork", {BBusValue::String(kClient), By_Generation(generation), BBusValue::Bool(true)});
    ASSERT_EQ(pinned.error_name, "") << pinned.error_message;
  }
  const std::vector<Json> before = List();
  const std::vector<StoredFile> files = Files();
  ASSERT_TRUE(before[0]["pinned"] == true && before[1]["pinned"] == true);

  BMessage learn = Learn_Request(kClient, {2, 4, 1}, Xor_Inputs(), Xor_Outputs());
  learn.AddInt32(kRandomSeed, 3);
  const std::string refusal = Outcome(learn);
  // Finding the text at position 0 means the refusal begins with it; the details after the colon
  // are left open.
  EXPECT_EQ(refusal.rfind(std::string(kErrNoneMayAge) + ": ", 0), 0u) << refusal;
  const BusAnswer typed = Typed_Learn(kClient, 4);
  EXPECT_EQ(typed.error_name, kErrorRefused) << typed.error_message;
  // Compares the whole listing, so a shifted generation or a lost pin would show, and then the
  // stored files.
  EXPECT_EQ(List(), before);
  Expect_Same_Files(files, Files());

  // Unpinned, the oldest ages out again.
  ASSERT_EQ(Call("PinNetwork", {BBusValue::String(kClient), By_Generation(-1), BBusValue::Bool(false)}).error_name, "");
  Learn_Xor(kClient, 3);
  const std::vector<Json> after = List();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[1]["network_id"], before[0]["network_id"]);
}

TEST_F(NamesTest, ALowerCountAgesOutTheOldestNetworksNeitherNamedNorPinned) {
  for (int32 seed = 1; seed <= 4; ++seed) Learn_Xor(kClient, seed);
  // Seeds 1 to 4 are generations -3 to 0. The oldest gets a name, so a count of 2 must pass over
  // it and age out -2 and -1.
  const std::string oldest = Id_Of(-3);
  const std::set<std::string> unprotected = {Id_Of(-2), Id_Of(-1)};
  ASSERT_EQ(Call("TagNetwork", {BBusValue::String(kClient), BBusValue::String("first"), By_Generation(-3)}).error_name,
            "");
  const BusAnswer kept = Call("SetNetworksKept", {BBusValue::String(kClient), BBusValue::Int32(2)});
  ASSERT_EQ(kept.error_name, "") << kept.error_message;
  // The answer lists the ids aged out. They are collected in a set because their order is not part
  // of what is checked.
  std::set<std::string> aged_out;
  for (int32 i = 0; i < kept.values[0].CountItems(); ++i) {
    std::string id;
    kept.values[0].ItemAt(i).GetString(&id);
    aged_out.insert(id);
  }
  EXPECT_EQ(aged_out, unprotected);
  const std::vector<Json> left = List();
  // The named network counts towards the two kept: generation 0 and the named oldest are left, not
  // the named one and two more.
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[1]["network_id"], oldest);

  // Counts out of bounds are refused naming the count; nothing changes.
  for (const auto& [count, named] : {std::pair<int32, std::string>{0, "networks_kept must be at least 1"},
                                     std::pair<int32, std::string>{101, "101"}}) {
    const BusAnswer refused = Call("SetNetworksKept", {BBusValue::String(kClient), BBusValue::Int32(count)});
    EXPECT_EQ(refused.error_name, kErrorInvalidArgument) << count;
    EXPECT_NE(refused.error_message.find(named), std::string::npos) << refused.error_message;
  }
  EXPECT_EQ(List(), left);
}

// A signature that keeps more than five has older generations than -4, each reachable by its generation; one
// past the oldest it keeps is refused as -5 is for a signature of the default five.
TEST_F(NamesTest, AnApplicationThatKeepsMoreReachesEachOfItsGenerations) {
  // Has to come before the learns: under the default of five, three of the eight networks would
  // have aged out.
  ASSERT_EQ(Call("SetNetworksKept", {BBusValue::String(kClient), BBusValue::Int32(8)}).error_name, "");
  for (int32 seed = 1; seed <= 8; ++seed) Learn_Xor(kClient, seed);
  ASSERT_EQ(List().size(), 8u);
  const std::string deepest = Id_Of(-7);
  // This method takes a bare generation, where DescribeNetworkBy takes a selector; the bound must
  // follow the application's count here too.
  const BusAnswer described = Call("DescribeNetwork", {BBusValue::String(kClient), BBusValue::Int32(-7)});
  ASSERT_EQ(described.error_name, "") << described.error_message;
  BBusValue id;
  std::string described_id;
  ASSERT_EQ(described.values.at(0).FindValue("id", &id), B_OK);
  id.GetString(&described_id);
  EXPECT_EQ(described_id, deepest);
  EXPECT_EQ(Outputs(Think_By(By_Generation(-7))), Outputs(Think_By(By_Id(deepest))));
  // The lowest generation allowed is one minus the count kept: -7 for eight, -4 for five. The
  // second signature has learned nothing, so its bound comes from the count and not from what is
  // stored.
  const struct {
    const char* signature;
    int32 generation;
    const char* refusal;
  } past_the_oldest[] = {
      {kClient, -8, "Request refused: generation must be at least -7"},
      {"application/x-vnd.cogniflux-five", -5, "Request refused: generation must be at least -4"},
  };
  for (const auto& c : past_the_oldest) {
    const BusAnswer refused =
        Call("RemoveNetwork", {BBusValue::String(c.signature), BBusValue::Int32(c.generation)});
    EXPECT_EQ(refused.error_name, kErrorInvalidArgument) << c.generation;
    EXPECT_NE(refused.error_message.find(c.refusal), std::string::npos) << refused.error_message;
  }
  // The envelope must accept the deepest generation as well; its removal leaves seven of the
  // eight.
  BMessage remove(kRemoveNetwork);
  remove.AddString(kSignatureApp, kClient);
  remove.AddInt32(kGeneration, -7);
  EXPECT_EQ(Send_Waiting(std::move(remove)).what, kRemoveReply);
  EXPECT_EQ(List().size(), 7u);
}

TEST_F(NamesTest, ListApplicationsGivesEveryApplicationWithItsCountsAndBytes) {
  Learn_Xor(kClient, 1);
  Learn_Xor(kClient, 2);
  ASSERT_EQ(Typed_Learn(kOther, 3).error_name, "");
  // The sizes listed for kClient's two networks are added up, to be compared with the total that
  // ListApplications gives.
  int64 bytes = 0;
  for (const Json& network : List()) bytes += network["size_bytes"].get<int64>();

  const BusAnswer all = Call("ListApplications", {BBusValue::String("")});
  ASSERT_EQ(all.error_name, "") << all.error_message;
  ASSERT_EQ(all.values.size(), 1u);
  std::vector<std::string> applications;
  for (int32 i = 0; i < all.values[0].CountItems(); ++i) {
    const BBusValue application = all.values[0].ItemAt(i);
    std::string name;
    application.FindString("application", &name);
    applications.push_back(name);
    uint32 networks = 0;
    uint64 held = 0;
    application.FindUInt32("networks", &networks);
    BBusValue held_value;
    if (application.FindValue("bytes", &held_value) == B_OK) held_value.GetUInt64(&held);
    if (name == kClient) {
      EXPECT_EQ(networks, 2u);
      EXPECT_EQ(int64(held), bytes);
    } else {
      // Any application but kClient is taken to be kOther with its one network; the comparison of
      // names after the loop shows that there is no third.
      EXPECT_EQ(networks, 1u);
    }
  }
  EXPECT_EQ(applications, (std::vector<std::string>{kClient, kOther}));

  const BusAnswer some = Call("ListApplications", {BBusValue::String(kOther)});
  ASSERT_EQ(some.error_name, "") << some.error_message;
  EXPECT_EQ(some.values[0].CountItems(), 1);
}

TEST_F(NamesTest, ANetworkNamedBadlyIsRefusedNamingWhatWasWrong) {
  Learn_Xor(kClient, 1);
  const std::vector<StoredFile> files = Files();
  BBusValue none = BBusValue::Dictionary();
  // Starts from a valid selector and adds a second key, so only the combination is wrong.
  BBusValue two = By_Generation(0);
  two.AddString("name", "production");
  struct Case {
    const char* what;
    BBusValue network;
    const char* error;
    const char* named;  // a part of the message (a missing generation keeps the texts it always had)
  };
  // A selector that is malformed is an invalid argument; one that is well formed but leads to no
  // network is not found. Generation -2 belongs to the second kind: it lies within the default
  // bound of -4, but only generation 0 is stored.
  const std::vector<Case> cases = {
      {"no key", none, kErrorInvalidArgument, "one of generation, id and name"},
      {"two keys", two, kErrorInvalidArgument, "not generation and name"},
      {"an unknown key", Selector("colour", BBusValue::String("red")), kErrorInvalidArgument, "colour"},
      {"a name of another type", Selector("name", BBusValue::Int32(3)), kErrorInvalidArgument, "name is of type i"},
      {"a name nobody gave", By_Name("nightly"), kErrorNotFound, "\"nightly\""},
      {"an id no network has", By_Id("00000000-0000-4000-8000-000000000000"), kErrorNotFound,
       "00000000-0000-4000-8000-000000000000"},
      {"a generation not stored", By_Generation(-2), kErrorNotFound, ""},
  };
  for (const Case& c : cases) {
    // The three methods must refuse a selector alike, so each of the seven cases runs three times.
    // RemoveNetworkBy is among them, so a selector taken wrongly could cost the stored network,
    // which the checks at the end would show.
    for (const char* member : {"ThinkNetwork", "ExportNetworkBy", "RemoveNetworkBy"}) {
      std::vector<BBusValue> arguments = {BBusValue::String(kClient), c.network};
      // Only ThinkNetwork takes inputs after the selector.
      if (std::strcmp(member, "ThinkNetwork") == 0) arguments.push_back(BBusValue::Doubles(Flat(Xor_Inputs())));
      const BusAnswer answer = Call(member, arguments);
      EXPECT_EQ(answer.error_name, c.error) << c.what << ", " << member << ": " << answer.error_message;
      EXPECT_NE(answer.error_message.find(c.named), std::string::npos) << c.what << ", " << member << ": "
                                                                      << answer.error_message;
    }
  }
  // A name the store will not keep.
  const BusAnswer bad_name = Call("TagNetwork", {BBusValue::String(kClient), BBusValue::String("-x"), By_Generation(0)});
  EXPECT_EQ(bad_name.error_name, kErrorInvalidArgument);
  EXPECT_NE(bad_name.error_message.find("-x"), std::string::npos) << bad_name.error_message;
  // The envelope: two selectors at once, named.
  BMessage think = Think_Request(kClient, Xor_Inputs(), 0);
  think.AddString(kNetworkName, "production");
  EXPECT_EQ(Outcome(think),
            std::string(kErrBadRequest) + ": give one of generation, network_id and network_name, not generation and "
                                          "network_name");
  BMessage remove(kRemoveNetwork);
  remove.AddString(kSignatureApp, kClient);
  // The id is that of the stored network, so a server that simply used the first selector would
  // remove it.
  remove.AddString(kNetworkId, Id_Of(0).c_str());
  remove.AddString(kNetworkName, "production");
  EXPECT_STREQ(Send_Waiting(std::move(remove)).FindString(kCognfluxErr),
               (std::string(kErrBadRequest) + ": give one of generation, network_id and network_name, not network_id "
                                              "and network_name")
                   .c_str());
  EXPECT_EQ(List().size(), 1u);
  Expect_Same_Files(files, Files());
}

}  // namespace
}  // namespace e2e
