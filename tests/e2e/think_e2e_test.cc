// Thinks through the server on its cache of loaded networks: every output bit for bit that of the object
// network loaded from the stored file, whether the think loaded the network or found it cached, packed or
// not; a network that left the store is never served from the cache; thinks and learns of one client at
// once all answered.
#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "backprop/cogniflux_network.h"
#include "core/configuration.h"
#include "core/random.h"
#include "protocol/protocol.h"
#include "protocol/think_request.h"
#include "tests/e2e/server_fixture.h"

namespace e2e {
namespace {

using namespace protocol;

Vectors Random_Vectors(int count, int width, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  Vectors vectors(static_cast<size_t>(count), std::vector<double>(static_cast<size_t>(width)));
  for (auto& v : vectors) {
    for (double& x : v) x = value(rng);
  }
  return vectors;
}

BMessage Learn_Shape(const std::vector<int32>& layers, unsigned seed) {
  BMessage m = Learn_Request(kClient, layers, Random_Vectors(6, layers.front(), seed),
                             Random_Vectors(6, layers.back(), seed + 1), 0.5, 0.5, 0.01);
  m.AddInt32(kMaxPasses, 3);
  m.AddInt32(kRandomSeed, int32(seed));
  m.AddInt32(kToleratedFailures, 6);
  return m;
}

// The doubles of a reply field, item after item, whatever the items hold.
std::vector<double> Field_Doubles(const BMessage& reply, const char* field) {
  std::vector<double> values;
  const void* data = nullptr;
  ssize_t size = 0;
  for (int32 i = 0; reply.FindData(field, B_DOUBLE_TYPE, i, &data, &size) == B_OK; ++i) {
    const size_t at = values.size();
    values.resize(at + size_t(size) / sizeof(double));
    std::memcpy(values.data() + at, data, size_t(size));
  }
  return values;
}

// The outputs the object network loaded from `text` gives for `inputs`, as every think once computed them.
std::vector<double> Object_Outputs(const std::string& text, const Vectors& inputs, const std::string& scratch) {
  std::ofstream(scratch) << text;
  std::unique_ptr<Server_Network> network;
  {
    std::lock_guard<std::mutex> lock(Random_Mutex());
    network = std::make_unique<Server_Network>(scratch.c_str());
  }
  EXPECT_TRUE(network->Load_Ok()) << network->Load_Error();
  std::vector<double> outputs;
  if (!network->Load_Ok()) return outputs;
  const int n_out = network->Recup_NombreNeur_Dans_Couche(network->Recup_Nombre_Couche() - 1);
  for (size_t k = 0; k < inputs.size(); ++k) {
    std::vector<double> in = inputs[k];
    Configuration pattern(int(in.size()), n_out, int(k + 1), in.data());
    network->MAJ_Valeur(&pattern);
    network->Run(0);
    for (int j = 0; j < n_out; ++j) outputs.push_back(network->Recup_Valeur(j));
  }
  return outputs;
}

bool Same_Bits(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::bit_cast<uint64_t>(a[i]) != std::bit_cast<uint64_t>(b[i])) return false;
  }
  return true;
}

class ThinkTest : public ServerTest {
 protected:
  // Thinks on `inputs` and gives the reply, packed or not.
  BMessage Think(const Vectors& inputs, bool packed, std::optional<int32> generation = {}) {
    BMessage request = Think_Request(kClient, inputs, generation);
    if (packed) {
      const char yes = 1;
      request.AddData(kPacked, B_BOOL_TYPE, &yes, 1);
    }
    Send(std::move(request));
    std::optional<BMessage> reply = Reply();
    EXPECT_TRUE(reply.has_value());
    return reply ? *reply : BMessage();
  }
  std::string Text_Of(int32 generation) {
    for (const StoredFile& f : Files_Of(kClient)) {
      if (f.generation == generation) return f.content;
    }
    ADD_FAILURE() << "no file of generation " << generation;
    return "";
  }
  test_support::TempDir scratch_{"cogniflux-think"};
};

TEST_F(ThinkTest, LoadedCachedPackedAndUnpackedThinksGiveTheObjectNetworksBits) {
  StartServer();
  ASSERT_EQ(Outcome(Learn_Shape({64, 32, 10}, 5)), "leok");
  const Vectors inputs = Random_Vectors(1000, 64, 9);  // enough to run on several threads
  const std::vector<double> expected = Object_Outputs(Text_Of(0), inputs, scratch_.File("net"));
  std::vector<double> sent;
  for (const auto& v : inputs) sent.insert(sent.end(), v.begin(), v.end());

  // The first think loads the network, the others find it cached.
  for (bool packed : {false, true, false, true}) {
    const BMessage reply = Think(inputs, packed);
    ASSERT_EQ(reply.what, kThinkReply);
    type_code type = 0;
    int32 items = 0;
    ASSERT_EQ(reply.GetInfo(kIThink, &type, &items), B_OK);
    EXPECT_EQ(items, packed ? 1000 : 10000);
    EXPECT_TRUE(Same_Bits(Field_Doubles(reply, kIThink), expected)) << "packed " << packed;
    EXPECT_TRUE(Same_Bits(Field_Doubles(reply, kYouSend), sent)) << "packed " << packed;
    EXPECT_EQ(reply.FindInt32(kNumberScheme), 1000);
  }
}

TEST_F(ThinkTest, ANetworkThatLeftTheStoreIsNeverServedFromTheCache) {
  StartServer();
  const Vectors inputs = Random_Vectors(3, 4, 11);
  ASSERT_EQ(Outcome(Learn_Shape({4, 3, 2}, 21)), "leok");
  const std::vector<double> first = Object_Outputs(Text_Of(0), inputs, scratch_.File("first"));
  EXPECT_TRUE(Same_Bits(Field_Doubles(Think(inputs, true), kIThink), first));

  // Five more learns age the first network out of the store: every generation gives its own file's bits.
  for (unsigned seed = 22; seed < 27; ++seed) ASSERT_EQ(Outcome(Learn_Shape({4, 3, 2}, seed)), "leok");
  for (int32 generation = 0; generation >= -4; --generation) {
    const std::vector<double> expected =
        Object_Outputs(Text_Of(generation), inputs, scratch_.File("g" + std::to_string(-generation)));
    EXPECT_FALSE(Same_Bits(expected, first)) << generation;
    EXPECT_TRUE(Same_Bits(Field_Doubles(Think(inputs, true, generation), kIThink), expected)) << generation;
  }

  // The newest file removed behind the server's back, after a think cached it: the store no longer finds
  // it, and the think gets the store's text, not the cached network.
  std::string leaf;
  for (const StoredFile& f : Files_Of(kClient)) {
    if (f.generation == 0) leaf = f.leaf;
  }
  ASSERT_FALSE(leaf.empty());
  ASSERT_EQ(::unlink((Settings_Directory() + "/" + leaf).c_str()), 0);
  EXPECT_EQ(Outcome(Think_Request(kClient, inputs, 0)), std::string(kErrEntryNotFound));
}

TEST_F(ThinkTest, WithFileTheReplyNamesTheStoredNetworkThatAnswered) {
  StartServer();
  const Vectors inputs = Random_Vectors(2, 4, 13);
  for (unsigned seed = 31; seed < 33; ++seed) ASSERT_EQ(Outcome(Learn_Shape({4, 3, 2}, seed)), "leok");
  std::map<int32, std::string> leaves;
  for (const StoredFile& f : Files_Of(kClient)) leaves[f.generation.value_or(1)] = f.leaf;
  ASSERT_EQ(leaves.size(), 2u);

  struct Case {
    const char* what;
    std::function<void(BMessage*)> add;  // what the request carries beside its inputs
    bool named;
  };
  const char yes = 1;
  const char no = 0;
  const Case cases[] = {
      {"with_file true", [&](BMessage* m) { m->AddData(kWithFile, B_BOOL_TYPE, &yes, 1); }, true},
      {"with_file false", [&](BMessage* m) { m->AddData(kWithFile, B_BOOL_TYPE, &no, 1); }, false},
      {"with_file mistyped", [](BMessage* m) { m->AddInt32(kWithFile, 1); }, false},
      {"no with_file", [](BMessage*) {}, false},
  };
  for (const Case& c : cases) {
    for (const int32 generation : {0, -1}) {
      SCOPED_TRACE(std::string(c.what) + ", generation " + std::to_string(generation));
      BMessage request = Think_Request(kClient, inputs, generation);
      c.add(&request);
      Send(std::move(request));
      const std::optional<BMessage> reply = Reply();
      ASSERT_TRUE(reply.has_value());
      ASSERT_EQ(reply->what, kThinkReply);
      const char* file = nullptr;
      if (c.named) {
        ASSERT_EQ(reply->FindString(kFile, &file), B_OK);
        EXPECT_EQ(std::string(file), leaves[generation]);
      } else {
        EXPECT_NE(reply->FindString(kFile, &file), B_OK);
      }
      EXPECT_EQ(reply->FindInt32(kNumberScheme), 2);
    }
  }
}

TEST_F(ThinkTest, ThinksAndLearnsOfOneClientAtOnceAreAllAnswered) {
  StartServer({"--think-workers", "4", "--learn-workers", "2"});
  ASSERT_EQ(Outcome(Learn_Shape({16, 8, 4}, 31)), "leok");
  ASSERT_EQ(Outcome(Learn_Shape({16, 8, 4}, 32)), "leok");  // generations 0 and -1 exist throughout
  const Vectors inputs = Random_Vectors(200, 16, 33);
  int sent = 0;
  for (int round = 0; round < 6; ++round) {
    Send(Learn_Shape({16, 8, 4}, 40 + unsigned(round)));
    ++sent;
    for (int k = 0; k < 4; ++k, ++sent) {
      BMessage request = Think_Request(kClient, inputs, -(k % 2));
      if (k % 2 == 0) {
        const char yes = 1;
        request.AddData(kPacked, B_BOOL_TYPE, &yes, 1);
      }
      Send(std::move(request));
    }
  }
  int learned = 0;
  int thought = 0;
  for (int i = 0; i < sent; ++i) {
    std::optional<BMessage> reply = Reply();
    ASSERT_TRUE(reply.has_value()) << i;
    if (reply->what == kLearnReply) ++learned;
    if (reply->what == kThinkReply) {
      ++thought;
      EXPECT_EQ(Field_Doubles(*reply, kIThink).size(), 800u);
    }
    EXPECT_NE(reply->what, kErrorReply) << reply->FindString(kCognfluxErr);
  }
  EXPECT_EQ(learned, 6);
  EXPECT_EQ(thought, 24);
}

}  // namespace
}  // namespace e2e
