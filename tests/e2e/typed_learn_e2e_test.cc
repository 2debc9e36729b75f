// The typed interface's learns on the real server on a private bus: LearnAndWait learns XOR and its network
// thinks through Think; a Learn's job object announces its progress and ends with Finished, and stays
// listed by the ObjectManager; Cancel ends a job cancelled with nothing stored; every bad settings key is
// InvalidArgument naming it; a learn stops at its time_limit; a learn's patterns come in a sealed memfd
// ("data") as well as inline; the documented gdbus and busctl learn lines answer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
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
using messaging_test::SeenSignal;
using namespace protocol;

// The rows lie one after another, two numbers each: row k is at 2k and 2k + 1, so row 2 is (1, 0)
// at indices 4 and 5. Its target is kXorTargets[2], which is 1.
const std::vector<double> kXorInputs = {0, 0, 0, 1, 1, 0, 1, 1};
const std::vector<double> kXorTargets = {0, 1, 1, 0};

// The array is made with its element type u before any item is added, because the server wants
// layers as "au" and checks the types of settings.
BBusValue Layers(std::vector<uint32> sizes) {
  BBusValue layers = BBusValue::Array("u");
  for (uint32 size : sizes) layers.AddItem(BBusValue::UInt32(size));
  return layers;
}

// The settings of a 2-4-1 XOR learn that converges (seed 42), with the keys of `changed` in their place.
BBusValue Xor_Settings(const std::vector<std::pair<std::string, BBusValue>>& changed = {}) {
  // The keys are gathered in a list first because a dictionary with a repeated key is refused by
  // the server. A change must take the default's place, not stand beside it.
  std::vector<std::pair<std::string, BBusValue>> keys = {{"layers", Layers({2, 4, 1})},
                                                         {"learning_rate", BBusValue::Double(0.5)},
                                                         {"momentum", BBusValue::Double(0.9)},
                                                         {"tolerance", BBusValue::Double(0.1)},
                                                         {"seed", BBusValue::UInt32(42)}};
  for (const auto& change : changed) {
    // A change to "layers" finds the default and overwrites its value, while "time_limit" finds
    // none and is added at the end, giving six keys instead of five.
    bool replaced = false;
    for (auto& key : keys) {
      // The comma joins both assignments into one statement, so both depend on the if.
      if (key.first == change.first) key.second = change.second, replaced = true;
    }
    if (!replaced) keys.push_back(change);
  }
  BBusValue settings = BBusValue::Dictionary();
  for (const auto& [key, value] : keys) settings.AddValue(key.c_str(), value);
  return settings;
}

// A memfd holding `values` as doubles of the machine's order, sealed with `seals`; -1 when it cannot be made.
int Memfd_Of(const std::vector<double>& values, unsigned int seals) {
  // A memfd made without MFD_ALLOW_SEALING refuses F_ADD_SEALS, so the flag is needed for the
  // sealed cases.
  const int fd = memfd_create("cogniflux-e2e-data", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  const ssize_t bytes = ssize_t(values.size() * sizeof(double));
  // The numbers are written before the seals are added, since F_SEAL_WRITE and F_SEAL_GROW would
  // both stop the write. A short write counts as failure. An empty vector writes 0 bytes and
  // succeeds, and with seals 0 the file stays unsealed.
  if (write(fd, values.data(), size_t(bytes)) != bytes || (seals != 0 && fcntl(fd, F_ADD_SEALS, seals) != 0)) {
    // The descriptor is closed on failure because the caller gets -1 and has nothing left to
    // close.
    close(fd);
    return -1;
  }
  return fd;
}

// The settings with "data" the descriptor `fd`, which they copy (the caller closes fd).
BBusValue With_Data(BBusValue settings, int fd) {
  // The settings came in by value, so the key is added to this function's copy and the caller's
  // own settings stay without "data".
  settings.AddValue("data", BBusValue::Descriptor(fd));
  return settings;
}

// The three seals the server asks for. Together they fix both the content and the length, so that
// mapped pages cannot change or vanish during a training.
constexpr unsigned int kSealed = F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW;

// The fixture of the learn tests. It adds calls on a job's own object to those on the main object,
// with one bus connection for each test.
class TypedLearnTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    // The server is started here with its default options. A test that needs others stops it and
    // starts it again.
    StartServer();
    ASSERT_TRUE(bus_.ok());
  }

  BusAnswer Call(const char* member, const std::vector<BBusValue>& arguments) {
    return bus_.Call(kCognifluxBusName, kCognifluxPath, kCognifluxInterface, member, arguments);
  }
  // Builds the four arguments of Learn and LearnAndWait, which share the signature sa{sv}adad. XOR
  // is the default, so a test passes inputs or targets just where they matter, and two empty lists
  // when the patterns come in "data".
  std::vector<BBusValue> Learn_Arguments(BBusValue settings, std::vector<double> inputs = kXorInputs,
                                         std::vector<double> targets = kXorTargets) {
    return {BBusValue::String(kClient), std::move(settings), BBusValue::Doubles(std::move(inputs)),
            BBusValue::Doubles(std::move(targets))};
  }
  // Starts a Learn; its job's path, or "" (the test failed).
  std::string Start_Job(BBusValue settings) {
    // Learn answers with the job's object path as soon as the job is accepted. How the training
    // went comes later, in the job's Finished signal.
    const BusAnswer job = Call("Learn", Learn_Arguments(std::move(settings)));
    EXPECT_EQ(job.error_name, "") << job.error_message;
    std::string path;
    // The check on the values keeps a refused call from reading an answer that is not there, and
    // the path stays "".
    if (!job.values.empty()) job.values[0].GetString(&path);
    return path;
  }
  // Reads from the job's object and its interface, not from the main object. It works after the
  // job has ended too, as the tests of a finished and of a cancelled job rely on.
  BBusValue Job_Property(const std::string& path, const char* name) {
    const BusAnswer got = bus_.Call(kCognifluxBusName, path, "org.freedesktop.DBus.Properties", "Get",
                                    {BBusValue::String(kLearnInterface), BBusValue::String(name)});
    EXPECT_EQ(got.error_name, "") << got.error_message;
    return got.values.empty() ? BBusValue() : got.values[0].ItemAt(0);
  }
  // The result of the job's Finished, waited for.
  BBusValue Finished_Of(const std::string& path) {
    // A watch has to be set before the job starts, or a short job could finish unheard. The lambda
    // fills `result` when it accepts a signal; if none comes in time the test fails and an empty
    // value is returned.
    BBusValue result;
    EXPECT_TRUE(bus_.WaitForSignal([&](const SeenSignal& seen) {
      // The path is compared first because the watches of these tests take in all signals of the
      // server, those of other objects and jobs included.
      if (seen.path != path || seen.member != "Finished" || seen.values.size() != 1) return false;
      result = seen.values[0];
      return true;
    })) << path;
    return result;
  }

  BusTestClient bus_;
};

TEST_F(TypedLearnTest, LearnAndWaitLearnsXorAndItsNetworkThinksTheFourRows) {
  const BusAnswer learned = Call("LearnAndWait", Learn_Arguments(Xor_Settings()));
  ASSERT_EQ(learned.error_name, "") << learned.error_message;
  // A reference into `learned`, which has to stay alive while the result is read.
  const BBusValue& result = learned.values.at(0);
  std::string text;
  EXPECT_EQ(result.FindString("result", &text), B_OK);
  EXPECT_EQ(text, "OK");
  uint32 passes = 0;
  EXPECT_EQ(result.FindUInt32("passes", &passes), B_OK);
  // `passes` began at 0, so this also fails when the key is missing.
  EXPECT_GT(passes, 0u);
  BBusValue info;
  ASSERT_EQ(result.FindValue("info", &info), B_OK);
  uint32 seed = 0;
  EXPECT_EQ(info.FindUInt32("seed", &seed), B_OK);
  // The info records the seed that was asked for, so that the learn can be repeated from it.
  EXPECT_EQ(seed, 42u);
  ASSERT_EQ(Files_Of(kClient).size(), 1u);

  const BusAnswer thought = Call("Think", {BBusValue::String(kClient), BBusValue::Int32(0),
                                           BBusValue::Doubles(kXorInputs)});
  ASSERT_EQ(thought.error_name, "") << thought.error_message;
  // This is a view into `thought`, with no copy made, so the answer must be a named variable that
  // outlives the loop below.
  const std::span<const double> outputs = thought.values.at(0).DoubleItems();
  ASSERT_EQ(outputs.size(), 4u);
  // The margin is the tolerance the network was trained to: an output for row 1, whose target is
  // 1, must lie between 0.9 and 1.1.
  for (size_t row = 0; row < 4; ++row) EXPECT_NEAR(outputs[row], kXorTargets[row], 0.1) << "row " << row;
}

TEST_F(TypedLearnTest, EveryBadSettingIsInvalidArgumentNamingItAndNothingIsStored) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Each row has its own inputs because one of the cases has sound settings and bad inputs. The
  // targets stay those of XOR throughout.
  struct Case {
    const char* what;
    BBusValue settings;
    std::vector<double> inputs;
    const char* named;  // a part of the message
  };
  // Built by hand, since Xor_Settings can replace or add a key but cannot leave one out.
  BBusValue without_layers = BBusValue::Dictionary();
  without_layers.AddDouble("learning_rate", 0.5);
  BBusValue twice = Xor_Settings();
  // The second momentum is added straight to the dictionary, because Xor_Settings would have
  // replaced the first and the server would see no repetition.
  twice.AddDouble("momentum", 0.5);
  // Faults of a single key are reported under the key's name in the settings, while conflicts
  // between validation fields are reported under the envelope's names, such as
  // validation_input_values. A time limit of 0 or -1 breaks the bound "above 0"; NaN and infinity
  // are refused earlier as not finite. Int32(10) for max_passes has a fitting value but the type i
  // where u is wanted.
  const Case cases[] = {
      {"an unknown key", Xor_Settings({{"learning_speed", BBusValue::Double(1)}}), kXorInputs,
       "settings key learning_speed is not known"},
      {"a key of another type", Xor_Settings({{"max_passes", BBusValue::Int32(10)}}), kXorInputs,
       "settings key max_passes is of type i, not u"},
      {"layers not given", without_layers, kXorInputs, "settings key layers is required"},
      {"a key given twice", twice, kXorInputs, "settings key momentum is given twice"},
      {"a layer of no neurons", Xor_Settings({{"layers", Layers({2, 0, 1})}}), kXorInputs, "layer"},
      {"a NaN learning rate", Xor_Settings({{"learning_rate", BBusValue::Double(nan)}}), kXorInputs,
       "learning_rate"},
      {"a tolerance of 0", Xor_Settings({{"tolerance", BBusValue::Double(0)}}), kXorInputs, "tolerance"},
      {"inputs that are no whole vectors", Xor_Settings(), {0, 0, 1}, "inputs holds 3 numbers"},
      {"an unknown error function", Xor_Settings({{"error_function", BBusValue::String("cubic")}}), kXorInputs,
       "error_function must be squared or cross_entropy"},
      {"validation inputs that are no whole vectors",
       Xor_Settings({{"validation_inputs", BBusValue::Doubles({0, 1, 1})}}), kXorInputs,
       "settings key validation_inputs holds 3 numbers"},
      {"validation inputs of one number", Xor_Settings({{"validation_inputs", BBusValue::Double(1)}}), kXorInputs,
       "settings key validation_inputs is of type d, not ad"},
      {"validation targets without inputs", Xor_Settings({{"validation_outputs", BBusValue::Doubles({1})}}),
       kXorInputs, "validation_output_values holds 1 patterns, validation_input_values 0"},
      {"validation patterns and a fraction",
       Xor_Settings({{"validation_inputs", BBusValue::Doubles(kXorInputs)},
                     {"validation_outputs", BBusValue::Doubles(kXorTargets)},
                     {"validation_fraction", BBusValue::Double(0.5)}}),
       kXorInputs, "validation_fraction and validation_input_values exclude each other"},
      {"a time limit of 0", Xor_Settings({{"time_limit", BBusValue::Double(0)}}), kXorInputs,
       "time_limit must be above 0"},
      {"a negative time limit", Xor_Settings({{"time_limit", BBusValue::Double(-1)}}), kXorInputs,
       "time_limit must be above 0"},
      {"a NaN time limit", Xor_Settings({{"time_limit", BBusValue::Double(nan)}}), kXorInputs,
       "time_limit must be a finite number"},
      {"an infinite time limit",
       Xor_Settings({{"time_limit", BBusValue::Double(std::numeric_limits<double>::infinity())}}), kXorInputs,
       "time_limit must be a finite number"},
      {"a time limit of another type", Xor_Settings({{"time_limit", BBusValue::UInt32(5)}}), kXorInputs,
       "settings key time_limit is of type u, not d"},
  };
  // Learn must refuse bad settings in its own answer, just as LearnAndWait does, and not accept a
  // job that fails later.
  for (const char* member : {"Learn", "LearnAndWait"}) {
    for (const Case& c : cases) {
      const BusAnswer answer = Call(member, Learn_Arguments(c.settings, c.inputs));
      EXPECT_EQ(answer.error_name, kErrorInvalidArgument) << member << ", " << c.what << ": " << answer.error_message;
      EXPECT_NE(answer.error_message.find(c.named), std::string::npos)
          << member << ", " << c.what << ": " << answer.error_message;
    }
  }
  // One look after both rounds shows that none of the refused learns stored a network.
  EXPECT_TRUE(Files_Of(kClient).empty());
}

// The settings' validation patterns are the envelope's "validation_input_values" and
// "validation_output_values": the same learn stores the same bytes.
TEST_F(TypedLearnTest, ValidationPatternsInTheSettingsTrainAsTheEnvelopesDo) {
  // Points near the four XOR corners, in the order of the training rows, so kXorTargets serves as
  // their targets too. They differ from the training inputs, so mixing up the two sets would show
  // in the stored bytes.
  const std::vector<double> inputs = {0.1, 0.1, 0.1, 0.9, 0.9, 0.1, 0.9, 0.9};
  const BusAnswer learned =
      Call("LearnAndWait", Learn_Arguments(Xor_Settings({{"validation_inputs", BBusValue::Doubles(inputs)},
                                                         {"validation_outputs", BBusValue::Doubles(kXorTargets)},
                                                         {"patience", BBusValue::UInt32(50)}})));
  ASSERT_EQ(learned.error_name, "") << learned.error_message;
  // The same learn by the other door. For equal files Learn_Request has to bring the same rates
  // and tolerance as Xor_Settings, so a default changed in one place must be changed in the other.
  BMessage envelope = Learn_Request(kClient, {2, 4, 1}, Xor_Inputs(), Xor_Outputs());
  envelope.AddInt32(kRandomSeed, 42);
  // The envelope takes one vector for each pattern where the settings take one flat array. For p =
  // 2 the input is (inputs[4], inputs[5]) = (0.9, 0.1) and the target is 1.
  for (size_t p = 0; p < 4; ++p) {
    Add_Vector(&envelope, kValidationInputValues, {inputs[2 * p], inputs[2 * p + 1]});
    Add_Vector(&envelope, kValidationOutputValues, {kXorTargets[p]});
  }
  // The same number has another type at each door: an int32 in the envelope, a uint32 in the
  // settings.
  envelope.AddInt32(kPatience, 50);
  ASSERT_EQ(Outcome(envelope), "leok");
  const std::vector<StoredFile> files = Files_Of(kClient);
  // The second learn does not replace the first, so both networks are there to be compared.
  ASSERT_EQ(files.size(), 2u);
  // Whole contents are compared, so anything that differs from learn to learn, such as a time or
  // an id, must stay out of these files.
  EXPECT_EQ(files[0].content, files[1].content);

  // The info names the training's fields and figures, as the lineage has them.
  const BusAnswer described = Call("DescribeNetwork", {BBusValue::String(kClient), BBusValue::Int32(0)});
  ASSERT_EQ(described.error_name, "") << described.error_message;
  const BBusValue& info = described.values.at(0);
  uint32 patience = 0, best_pass = 0;
  EXPECT_EQ(info.FindUInt32("patience", &patience), B_OK);
  EXPECT_EQ(patience, 50u);
  EXPECT_EQ(info.FindUInt32("best_pass", &best_pass), B_OK);
  EXPECT_GT(best_pass, 0u);
  // An error cannot be negative, so the starting value -1 fails the check below if the key was not
  // found.
  double validation_error = -1;
  EXPECT_EQ(info.FindDouble("validation_error", &validation_error), B_OK);
  EXPECT_GE(validation_error, 0);
  std::string digest;
  EXPECT_EQ(info.FindString("validation_digest", &digest), B_OK);
  EXPECT_FALSE(digest.empty());
}

// A 2-2-1 network has no bias and never learns XOR: only its time limit ends the training.
TEST_F(TypedLearnTest, ALearnThatCannotConvergeInItsTimeLimitStopsThereByEitherDoor) {
  // Long enough for more than one pass over four patterns, which is checked below, and short
  // enough to run the training several times in one test.
  const double limit = 0.3;
  const BBusValue settings = Xor_Settings({{"layers", Layers({2, 2, 1})}, {"time_limit", BBusValue::Double(limit)}});
  const BusAnswer typed = Call("LearnAndWait", Learn_Arguments(settings));
  // LearnAndWait reports a training that did not converge as a D-Bus error, whereas a job reports
  // it in the dictionary of its Finished signal. The message starts with the same words in both.
  EXPECT_EQ(typed.error_name, kErrorNotConverged) << typed.error_message;
  EXPECT_EQ(typed.error_message.rfind("Training did not converge within the time_limit of 0.3 s: ", 0), 0u)
      << typed.error_message;
  EXPECT_NE(typed.error_message.find(" patterns unlearned"), std::string::npos) << typed.error_message;
  // Set after the waiting learn and before the job, whose Finished must not be missed. The rule
  // names the sender alone, so it covers the signals of every object of the server.
  bus_.Watch(std::string("type='signal',sender='") + kCognifluxBusName + "'");
  const std::string path = Start_Job(settings);
  const BBusValue finished = Finished_Of(path);
  std::string message;
  EXPECT_EQ(finished.FindString("message", &message), B_OK);
  EXPECT_EQ(message.rfind("Training did not converge within the time_limit of 0.3 s: ", 0), 0u) << message;

  // The envelope's learn carries the same field; its 'boko' is that of a pass-limit stop, with the limit.
  BMessage learn = Learn_Request(kClient, {2, 2, 1}, Xor_Inputs(), Xor_Outputs());
  learn.AddInt32(kRandomSeed, 42);
  learn.AddDouble(kTimeLimit, limit);
  Send(learn);
  const std::optional<BMessage> refused = Reply(kErrorReply);
  ASSERT_TRUE(refused.has_value());
  EXPECT_STREQ(refused->FindString(kCognfluxErr), kErrNotConverged);
  // More than one pass shows that the training ran until its time was up and was not refused or
  // stopped at the start.
  EXPECT_GT(refused->FindInt32(kPasses), 1);
  EXPECT_GT(refused->FindInt32(kUnlearned), 0);
  double carried = 0;
  EXPECT_EQ(refused->FindDouble(kTimeLimit, &carried), B_OK);
  // Equality is safe although 0.3 has no exact binary form: the same double is sent and returned,
  // with no arithmetic in between.
  EXPECT_EQ(carried, limit);
  // A learn whose pass bound comes first says nothing of a time.
  BMessage bounded = Learn_Request(kClient, {2, 2, 1}, Xor_Inputs(), Xor_Outputs());
  // Fifty passes over four patterns end long before 60 seconds, so the pass bound decides. The
  // reply then lacks the time limit field, and by that a client can tell the two stops apart.
  bounded.AddInt32(kMaxPasses, 50);
  bounded.AddDouble(kTimeLimit, 60.0);
  Send(bounded);
  const std::optional<BMessage> by_passes = Reply(kErrorReply);
  ASSERT_TRUE(by_passes.has_value());
  EXPECT_EQ(by_passes->FindInt32(kPasses), 50);
  EXPECT_FALSE(by_passes->HasData(kTimeLimit, B_DOUBLE_TYPE));
  // Looked at before the kept learn below, so that it speaks for the refused learns of both doors.
  EXPECT_TRUE(Files_Of(kClient).empty());

  // Kept at its limit, the network's lineage records it.
  const BBusValue keep = Xor_Settings({{"layers", Layers({2, 2, 1})},
                                       {"time_limit", BBusValue::Double(limit)},
                                       {"keep_unconverged", BBusValue::Bool(true)}});
  // The same training with keep_unconverged set is a success: no error name, one stored network,
  // and a result that says it stopped at a bound where a converged learn says OK.
  const BusAnswer kept = Call("LearnAndWait", Learn_Arguments(keep));
  ASSERT_EQ(kept.error_name, "") << kept.error_message;
  std::string result;
  EXPECT_EQ(kept.values.at(0).FindString("result", &result), B_OK);
  EXPECT_EQ(result, kStoppedAtBound);
  const BusAnswer exported = Call("ExportNetwork", {BBusValue::String(kClient), BBusValue::Int32(0)});
  std::string file;
  ASSERT_EQ(exported.values.at(0).GetString(&file), B_OK);
  // The text looked for has no space after the colon, so the test depends on how the lineage is
  // written out. The limit must appear as 0.3 and not with a long tail of digits.
  EXPECT_NE(file.find("\"time_limit\":0.3"), std::string::npos) << file.substr(0, 600);
}

TEST_F(TypedLearnTest, AJobAnnouncesItsProgressAndFinishesAndTheObjectManagerListsIt) {
  // Set before the job starts, since InterfacesAdded is sent when its object appears and could not
  // be had afterwards.
  bus_.Watch(std::string("type='signal',sender='") + kCognifluxBusName + "'");
  const std::string path = Start_Job(Xor_Settings());
  // This also stops the test when Start_Job gave "", as every later step needs a real path.
  ASSERT_EQ(path.rfind(kLearnPathPrefix, 0), 0u) << path;
  const BBusValue result = Finished_Of(path);
  std::string state;
  EXPECT_EQ(result.FindString("state", &state), B_OK);
  EXPECT_EQ(state, "finished");
  // Starts at 1 so that a missing key cannot pass for generation 0.
  int32 generation = 1;
  EXPECT_EQ(result.FindInt32("generation", &generation), B_OK);
  EXPECT_EQ(generation, 0);
  std::string file;
  EXPECT_EQ(result.FindString("file", &file), B_OK);
  ASSERT_EQ(Files_Of(kClient).size(), 1u);
  // The result names the file by its leaf, without a directory, which is how the fixture lists it
  // too.
  EXPECT_EQ(Files_Of(kClient)[0].leaf, file);

  // Its properties changed while it trained (the first report comes after the first pass), and it is still
  // there, ended, with its figures.
  EXPECT_TRUE(bus_.WaitForSignal([&](const SeenSignal& seen) {
    std::string interface;
    return seen.path == path && seen.member == "PropertiesChanged" && !seen.values.empty() &&
           seen.values[0].GetString(&interface) == B_OK && interface == kLearnInterface;
  }));
  // The State property and the "state" in Finished must agree once the job has ended.
  EXPECT_EQ(Job_Property(path, "State"), BBusValue::String("finished"));
  EXPECT_EQ(Job_Property(path, "Application"), BBusValue::String(kClient));
  // Four patterns: eight input numbers for two input neurons, one target each.
  EXPECT_EQ(Job_Property(path, "Patterns"), BBusValue::UInt32(4));
  uint32 pass = 0;
  EXPECT_EQ(Job_Property(path, "Pass").GetUInt32(&pass), B_OK);
  EXPECT_GT(pass, 0u);

  bool announced = false;
  // Goes through the signals already seen, with no more waiting. The first value of
  // InterfacesAdded is the path of the new object.
  for (const SeenSignal& seen : bus_.signals()) {
    std::string added;
    announced |= seen.member == "InterfacesAdded" && seen.values[0].GetString(&added) == B_OK && added == path;
  }
  EXPECT_TRUE(announced);
  const BusAnswer managed = bus_.Call(kCognifluxBusName, kCognifluxPath, "org.freedesktop.DBus.ObjectManager",
                                      "GetManagedObjects");
  ASSERT_EQ(managed.error_name, "") << managed.error_message;
  bool listed = false;
  // GetManagedObjects gives a dictionary from object path to interfaces. ItemAt(i) is one entry
  // and ItemAt(0) of that is its key, the path.
  for (int32 i = 0; i < managed.values.at(0).CountItems(); ++i) {
    std::string object;
    managed.values[0].ItemAt(i).ItemAt(0).GetString(&object);
    listed |= object == path;
  }
  EXPECT_TRUE(listed);
}

TEST_F(TypedLearnTest, CancelEndsAJobCancelledWithNothingStored) {
  bus_.Watch(std::string("type='signal',sender='") + kCognifluxBusName + "'");
  // XOR cannot be learned by 2-2-1 without a bias: this one trains until it is cancelled.
  BBusValue settings = BBusValue::Dictionary();
  // Neither a time limit nor a pass limit is given, so the settings themselves set no early end to
  // the training.
  settings.AddValue("layers", Layers({2, 2, 1}));
  settings.AddDouble("learning_rate", 0.5);
  settings.AddDouble("momentum", 0.9);
  settings.AddDouble("tolerance", 0.01);
  const std::string path = Start_Job(settings);
  ASSERT_FALSE(path.empty());
  // Waits until the training has begun, so that Cancel meets a running job and not one still
  // waiting for its turn.
  ASSERT_TRUE(bus_.Pump([&] { return Job_Property(path, "State") == BBusValue::String("running"); }));

  const BusAnswer cancelled = bus_.Call(kCognifluxBusName, path, kLearnInterface, "Cancel");
  // The empty error name says that Cancel was accepted. How the job ended is learned from
  // Finished, which is waited for next.
  ASSERT_EQ(cancelled.error_name, "") << cancelled.error_message;
  const BBusValue result = Finished_Of(path);
  std::string state, error_name;
  EXPECT_EQ(result.FindString("state", &state), B_OK);
  EXPECT_EQ(state, "cancelled");
  EXPECT_EQ(result.FindString("error_name", &error_name), B_OK);
  // A cancelled job names its D-Bus error inside the result, because the Learn call that started
  // it was answered long before.
  EXPECT_EQ(error_name, kErrorCancelled);
  EXPECT_EQ(Job_Property(path, "State"), BBusValue::String("cancelled"));
  EXPECT_TRUE(Files_Of(kClient).empty());

  // A job that has ended is left as it is.
  EXPECT_EQ(bus_.Call(kCognifluxBusName, path, kLearnInterface, "Cancel").error_name, "");
  // The second Cancel was answered without an error and left the state unchanged, so a client may
  // cancel without checking first whether the job has just ended.
  EXPECT_EQ(Job_Property(path, "State"), BBusValue::String("cancelled"));
}

TEST_F(TypedLearnTest, ALearnFromASealedMemfdStoresTheNetworkOfTheSameLearnWithItsPatternsInline) {
  // The reference learn, with its patterns in the arguments. Both learns use seed 42, without
  // which their files could not be expected to match.
  const BusAnswer inline_learn = Call("LearnAndWait", Learn_Arguments(Xor_Settings()));
  ASSERT_EQ(inline_learn.error_name, "") << inline_learn.error_message;
  std::vector<double> data = kXorInputs;
  // The layout of "data" is all inputs first, then all targets, not pattern by pattern: 8 + 4 = 12
  // doubles, or 96 bytes.
  data.insert(data.end(), kXorTargets.begin(), kXorTargets.end());
  const int fd = Memfd_Of(data, kSealed);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  // Inputs and targets must be empty here, because data given together with either of them is
  // refused.
  const BusAnswer from_data = Call("LearnAndWait", Learn_Arguments(With_Data(Xor_Settings(), fd), {}, {}));
  // Closed once the answer is in, when the training that read the data is over.
  close(fd);
  ASSERT_EQ(from_data.error_name, "") << from_data.error_message;
  uint32 inline_passes = 0, data_passes = 0;
  EXPECT_EQ(inline_learn.values.at(0).FindUInt32("passes", &inline_passes), B_OK);
  EXPECT_EQ(from_data.values.at(0).FindUInt32("passes", &data_passes), B_OK);
  // An equal number of passes shows that the trainings took the same course, besides ending in the
  // same network.
  EXPECT_EQ(data_passes, inline_passes);
  const std::vector<StoredFile> files = Files_Of(kClient);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].content, files[1].content);
  BBusValue info;
  ASSERT_EQ(from_data.values.at(0).FindValue("info", &info), B_OK);
  uint32 patterns = 0;
  EXPECT_EQ(info.FindUInt32("patterns", &patterns), B_OK);
  // The server works out the count from the size of the file: 96 bytes at 24 bytes a pattern make
  // 4.
  EXPECT_EQ(patterns, 4u);
}

TEST_F(TypedLearnTest, DataThatIsNotSealedOrNotWholePatternsIsInvalidArgumentNamingItAndNothingIsStored) {
  std::vector<double> xor_data = kXorInputs;
  xor_data.insert(xor_data.end(), kXorTargets.begin(), kXorTargets.end());
  std::vector<double> nan_data = xor_data;
  // Inputs come first, two for each pattern, so input 1 of pattern 2 is at 2 * 2 + 1 = 5. The
  // error message counts both from 0 in the same way.
  nan_data[5] = std::numeric_limits<double>::quiet_NaN();  // pattern 2, input 1
  std::vector<double> longer = xor_data;
  // The thirteenth double makes 104 bytes: four patterns of 24 and 8 bytes over.
  longer.push_back(0);
  struct Case {
    const char* what;
    std::vector<double> data;
    unsigned int seals;
    std::vector<double> inputs, targets;  // given beside the data
    const char* named;                    // a part of the message
  };
  // A pattern is 2 inputs and 1 target, 24 bytes. {0, 1} is 16 bytes and so less than one. The
  // second case has the seals for size but not the one for writing. The last two show that targets
  // alone beside the data are enough for a refusal.
  const Case cases[] = {
      {"an unsealed memfd", xor_data, 0, {}, {}, "data cannot be read as patterns: it is not sealed with "
                                                 "F_SEAL_WRITE, F_SEAL_SHRINK, F_SEAL_GROW"},
      {"a memfd that can still be written", xor_data, F_SEAL_SHRINK | F_SEAL_GROW, {}, {},
       "it is not sealed with F_SEAL_WRITE"},
      {"no bytes", {}, kSealed, {}, {}, "data holds 0 bytes, no whole number of patterns, holding none"},
      {"less than one pattern", {0, 1}, kSealed, {}, {},
       "data holds 16 bytes, less than one pattern of 2 inputs and 1 targets (24 bytes a pattern)"},
      {"no whole number of patterns", longer, kSealed, {}, {}, "data holds 104 bytes, no whole number of patterns"},
      {"a NaN among the patterns", nan_data, kSealed, {}, {}, "data pattern 2 input 1 is not a finite number"},
      {"data and inputs both", xor_data, kSealed, kXorInputs, kXorTargets,
       "settings key data is given with inputs or outputs"},
      {"data and targets both", xor_data, kSealed, {}, kXorTargets,
       "settings key data is given with inputs or outputs"},
  };
  for (const char* member : {"Learn", "LearnAndWait"}) {
    for (const Case& c : cases) {
      // Each call gets its own memfd, because the seals differ from case to case and cannot be
      // taken off again once set.
      const int fd = Memfd_Of(c.data, c.seals);
      ASSERT_GE(fd, 0) << c.what << ": " << std::strerror(errno);
      const BusAnswer answer = Call(member, Learn_Arguments(With_Data(Xor_Settings(), fd), c.inputs, c.targets));
      close(fd);
      EXPECT_EQ(answer.error_name, kErrorInvalidArgument) << member << ", " << c.what << ": " << answer.error_message;
      EXPECT_NE(answer.error_message.find(c.named), std::string::npos)
          << member << ", " << c.what << ": " << answer.error_message;
    }
  }
  // A descriptor that is no memfd at all.
  const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(null, 0);
  const BusAnswer answer = Call("LearnAndWait", Learn_Arguments(With_Data(Xor_Settings(), null), {}, {}));
  close(null);
  EXPECT_EQ(answer.error_name, kErrorInvalidArgument) << answer.error_message;
  EXPECT_NE(answer.error_message.find("data cannot be read as patterns: it is not a memfd"), std::string::npos)
      << answer.error_message;
  EXPECT_TRUE(Files_Of(kClient).empty());
}

// The pattern bound and the memory budget weigh a learn's data as they weigh its inline vectors.
TEST_F(TypedLearnTest, TheBoundsOfEveryLearnApplyToItsData) {
  std::vector<double> xor_data = kXorInputs;
  xor_data.insert(xor_data.end(), kXorTargets.begin(), kXorTargets.end());
  // The bounds are options given when the server starts, so it has to be restarted for each of the
  // two parts.
  StopServer();
  // One below the four patterns of the XOR data, so the smallest excess is what gets refused.
  StartServer({"--max-patterns", "3"});
  int fd = Memfd_Of(xor_data, kSealed);
  ASSERT_GE(fd, 0);
  BusAnswer answer = Call("LearnAndWait", Learn_Arguments(With_Data(Xor_Settings(), fd), {}, {}));
  close(fd);
  EXPECT_EQ(answer.error_name, kErrorInvalidArgument) << answer.error_message;
  EXPECT_NE(answer.error_message.find("data holds 4 patterns; this server takes at most 3 (its --max-patterns)"),
            std::string::npos)
      << answer.error_message;

  // 600,000 patterns of XOR's rows: the mapped pages are the caller's, but a validation fraction copies them,
  // a learn of some 17 MiB by the estimate, past 12 MiB for learns.
  std::vector<double> many;
  // The inputs run through (0,0), (1,0), (0,1), (1,1) and begin again; p = 3 gives 3 % 2 = 1 and 3
  // / 2 % 2 = 1.
  for (int p = 0; p < 600'000; ++p) many.insert(many.end(), {double(p % 2), double(p / 2 % 2)});
  // A second loop, because all targets must follow all inputs. The XOR of the same two bits gives
  // 1 for p = 1 and 0 for p = 3. In all there are 1.8 million doubles, 14.4 million bytes.
  for (int p = 0; p < 600'000; ++p) many.push_back(double((p % 2) ^ (p / 2 % 2)));
  StopServer();
  StartServer({"--memory-budget", "16"});
  fd = Memfd_Of(many, kSealed);
  ASSERT_GE(fd, 0);
  // A variable of its own, because the fraction has to be added after the data.
  BBusValue split = With_Data(Xor_Settings(), fd);
  split.AddDouble("validation_fraction", 0.5);
  answer = Call("LearnAndWait", Learn_Arguments(split, {}, {}));
  close(fd);
  // The refusal is TooLarge and not InvalidArgument: the settings are well-formed, and a server
  // with a larger budget could take them.
  EXPECT_EQ(answer.error_name, kErrorTooLarge) << answer.error_message;
  // The check ends before the figure, so the estimate may be refined without breaking the test.
  EXPECT_EQ(answer.error_message.rfind("Network too large: the learn needs about ", 0), 0u) << answer.error_message;
  EXPECT_TRUE(Files_Of(kClient).empty());
}

// The learn lines of docs/dbus-api.md, as a user types them, then the think line on what they stored.
TEST_F(TypedLearnTest, TheDocumentedGdbusAndBusctlLearnLinesAnswer) {
  int status = -1;
  // The 5 counts the settings, each written as key, type and value. "au 3 2 4 1" is an array of
  // three numbers, 2, 4 and 1. The 8 and the 4 are the lengths of the inputs and the targets.
  const std::string busctl = Shell(
      "busctl --user call org.cogniflux.Cogniflux1 /org/cogniflux/Cogniflux1 org.cogniflux.Cogniflux1 "
      "LearnAndWait 'sa{sv}adad' application/x-vnd.example 5 layers au 3 2 4 1 learning_rate d 0.5 "
      "momentum d 0.9 tolerance d 0.1 seed u 42 8 0 0 0 1 1 0 1 1 4 0 1 1 0",
      &status);
  EXPECT_EQ(status, 0) << busctl;
  // busctl prints a dictionary entry as its key, the type of its value and the value, here a
  // string.
  EXPECT_NE(busctl.find("\"result\" s \"OK\""), std::string::npos) << busctl;
  // Double quotes for the shell surround the single quotes of the dictionary. Each <...> marks a
  // variant, and uint32 before the first layer gives the whole array its type, as bare numbers
  // would be read as int32.
  const std::string gdbus = Shell(
      "gdbus call --session --dest org.cogniflux.Cogniflux1 --object-path /org/cogniflux/Cogniflux1 "
      "--method org.cogniflux.Cogniflux1.Learn application/x-vnd.example "
      "\"{'layers': <[uint32 2, 4, 1]>, 'learning_rate': <0.5>, 'momentum': <0.9>, 'tolerance': <0.1>}\" "
      "'[0.0, 0, 0, 1, 1, 0, 1, 1]' '[0.0, 1, 1, 0]'",
      &status);
  EXPECT_EQ(status, 0) << gdbus;
  // Learn prints the path of a job at once, while the LearnAndWait line above printed a result.
  EXPECT_EQ(gdbus.rfind("(objectpath '/org/cogniflux/Cogniflux1/learn/", 0), 0u) << gdbus;
  // LearnAndWait has already stored a network, so this line is answered whether or not the job
  // just started has finished. For that reason the output values are left unchecked.
  const std::string think = Shell(
      "gdbus call --session --dest org.cogniflux.Cogniflux1 --object-path /org/cogniflux/Cogniflux1 "
      "--method org.cogniflux.Cogniflux1.Think application/x-vnd.example 0 '[0.0, 0, 0, 1, 1, 0, 1, 1]'",
      &status);
  EXPECT_EQ(status, 0) << think;
  EXPECT_EQ(think.rfind("([", 0), 0u) << think;
  // Its four rows, as "([a, b, c, d],)".
  EXPECT_EQ(std::count(think.begin(), think.end(), ','), 4) << think;
}

}  // namespace
}  // namespace e2e
