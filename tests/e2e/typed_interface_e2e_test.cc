// The typed interface org.cogniflux.Cogniflux1 of the real server on a private bus, called as any other
// program calls it (a plain sd-bus connection that owns no name, and the gdbus and busctl tools): a network
// learned through the envelope thinks the same bits through Think; bad arguments are the right D-Bus error,
// naming what was wrong, with nothing stored changed; the management methods, properties and signals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/bus_name.h"
#include "platform/direct_line.h"
#include "protocol/cogniflux1_interface.h"
#include "protocol/protocol.h"
#include "tests/e2e/server_fixture.h"
#include "tests/platform/bus_test_client.h"

namespace e2e {
namespace {

using messaging_test::BusAnswer;
using messaging_test::BusTestClient;
using namespace protocol;

// Copies the numbers out, since DoubleItems gives a view that ends with its BBusValue. Tests here
// pass a value of a temporary BusAnswer, as in Doubles_Of(Think(...).values.at(0)), and the copy
// outlives it.
std::vector<double> Doubles_Of(const BBusValue& value) {
  const std::span<const double> items = value.DoubleItems();
  return {items.begin(), items.end()};
}

// The doubles of a reply field, item after item.
std::vector<double> Field_Doubles(const BMessage& reply, const char* field) {
  std::vector<double> values;
  const void* data = nullptr;
  ssize_t size = 0;
  // The loop ends at the first index that finds no item, so a field the reply lacks gives an empty
  // vector. Callers that compare two results therefore need a check on the size as well.
  for (int32 i = 0; reply.FindData(field, B_DOUBLE_TYPE, i, &data, &size) == B_OK; ++i) {
    // The old size is kept before the resize, and data() is read after it, because growing may
    // move the storage. An item of 8 bytes adds one double, an item of 32 bytes four.
    const size_t at = values.size();
    values.resize(at + size_t(size) / sizeof(double));
    std::memcpy(values.data() + at, data, size_t(size));
  }
  return values;
}

// googletest builds a new fixture for each test, so the connection bus_, with the watches set on
// it, belongs to one test.
class TypedInterfaceTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    // A fatal failure in SetUp keeps the test body from running, so no test makes calls on a
    // connection that did not open.
    ASSERT_TRUE(bus_.ok());
  }

  // Calls a method of the server's main object. A D-Bus error comes back inside the BusAnswer, not
  // as a test failure, so the same helper serves tests that expect success and tests that expect a
  // refusal.
  BusAnswer Call(const char* member, const std::vector<BBusValue>& arguments) {
    return bus_.Call(kCognifluxBusName, kCognifluxPath, kCognifluxInterface, member, arguments);
  }
  // The arguments must stand in the order and with the types of the signature siad: application,
  // generation as an int32, then the input vectors one after another in a single array of doubles.
  BusAnswer Think(const char* application, int32 generation, std::vector<double> inputs) {
    return Call("Think", {BBusValue::String(application), BBusValue::Int32(generation),
                          BBusValue::Doubles(std::move(inputs))});
  }
  // Learns XOR for `signature` through the envelope.
  void Learn_Xor(const char* signature) {
    BMessage learn = Learn_Request(signature, {2, 4, 1}, Xor_Inputs(), Xor_Outputs());
    // A fixed seed makes the starting weights, and so the outcome of the learn, the same on each
    // run.
    learn.AddInt32(kRandomSeed, 42);
    // ASSERT_EQ returns from the function it stands in, so it needs a void function, and a failure
    // here ends this helper but not the test that called it.
    ASSERT_EQ(Outcome(learn), "leok");
  }
  // The standard Get method answers with one variant, and ItemAt(0) takes the value out of it. A
  // failed call fails the test and gives an empty BBusValue, which the caller can still compare.
  BBusValue Property(const char* name) {
    const BusAnswer got = bus_.Call(kCognifluxBusName, kCognifluxPath, "org.freedesktop.DBus.Properties", "Get",
                                    {BBusValue::String(kCognifluxInterface), BBusValue::String(name)});
    EXPECT_EQ(got.error_name, "") << got.error_message;
    return got.values.empty() ? BBusValue() : got.values[0].ItemAt(0);
  }

  // The property once it reads `expected`, or what it read last after five seconds: the counts follow the
  // queues and the running learns a pulse behind.
  BBusValue Settled_Property(const char* name, const BBusValue& expected) {
    // The first read comes before any sleep, so a property that has settled costs no wait. The
    // last value read is returned even when it is not the expected one, so that the caller's
    // EXPECT_EQ can print it.
    BBusValue value = Property(name);
    for (int i = 0; i < 100 && !(value == expected); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      value = Property(name);
    }
    return value;
  }

  BusTestClient bus_;
};

// The envelope's answer is the reference and the typed call is held against it. Both use the
// network of one learn, so any difference would come from the way the numbers travel or are
// computed.
TEST_F(TypedInterfaceTest, ANetworkLearnedThroughTheEnvelopeThinksTheSameBitsThroughThink) {
  Learn_Xor(kClient);
  BMessage think = Think_Request(kClient, Xor_Inputs());
  Send_Waiting(think);  // acknowledged; the reply follows
  const std::optional<BMessage> envelope = Reply(kThinkReply);
  // Reply gives an empty optional when no such reply came, so this must stand before the
  // dereference below.
  ASSERT_TRUE(envelope.has_value());
  const std::vector<double> expected = Field_Doubles(*envelope, kIThink);
  // Four XOR rows with one output neuron make four numbers. Without this check two empty answers
  // would agree and the loop below would compare nothing.
  ASSERT_EQ(expected.size(), 4u);

  const BusAnswer typed = Think(kClient, 0, Flat(Xor_Inputs()));
  ASSERT_EQ(typed.error_name, "") << typed.error_message;
  ASSERT_EQ(typed.values.size(), 1u);
  const std::vector<double> outputs = Doubles_Of(typed.values[0]);
  ASSERT_EQ(outputs.size(), expected.size());
  for (size_t k = 0; k < outputs.size(); ++k) {
    // Comparing the bit patterns is stricter than ==, which takes 0.0 and -0.0 as equal, and it
    // also works for a NaN, which is not equal to itself.
    EXPECT_EQ(std::bit_cast<uint64_t>(outputs[k]), std::bit_cast<uint64_t>(expected[k])) << "output " << k;
  }
}

// The network is learned first so that the Think cases on kClient are refused for the argument in
// question and not because kClient has no network. The stored files are noted before the first bad
// call.
TEST_F(TypedInterfaceTest, EveryBadArgumentIsTheRightErrorNamingItAndNothingStoredChanges) {
  Learn_Xor(kClient);
  const std::vector<StoredFile> before = Files_Of(kClient);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // One row of the table: the call, the error name it must give and a fragment of the message.
  // `what` is used for nothing but the text of a failed expectation.
  struct Case {
    const char* what;
    const char* member;
    std::vector<BBusValue> arguments;
    const char* error;
    const char* named;  // a part of the message
  };
  // After one learn just generation 0 exists. So -1, -2 and -3 are well-formed but absent and give
  // NotFound, while 1 is outside the range and gives InvalidArgument. Three inputs for 2 neurons
  // leave one over. "hello" is not recognised as any format, while "12 not a network" gets as far
  // as loading and fails there with another message.
  const Case cases[] = {
      {"a NaN input", "Think", {BBusValue::String(kClient), BBusValue::Int32(0), BBusValue::Doubles({0, nan})},
       kErrorInvalidArgument, "input_values"},
      {"inputs that are no whole number of vectors", "Think",
       {BBusValue::String(kClient), BBusValue::Int32(0), BBusValue::Doubles({0, 1, 1})}, kErrorInvalidArgument,
       "not a whole number of vectors of the input layer's 2 neurons"},
      {"no inputs at all", "Think", {BBusValue::String(kClient), BBusValue::Int32(0), BBusValue::Doubles({})},
       kErrorInvalidArgument, "input_values"},
      {"a generation that is not there", "Think",
       {BBusValue::String(kClient), BBusValue::Int32(-2), BBusValue::Doubles({0, 1})}, kErrorNotFound,
       kErrEntryNotFound},
      {"an application with no network", "Think",
       {BBusValue::String("application/x-vnd.nobody"), BBusValue::Int32(0), BBusValue::Doubles({0, 1})},
       kErrorNotFound, kErrEntryNotFound},
      {"a generation out of the store's range", "RemoveNetwork", {BBusValue::String(kClient), BBusValue::Int32(1)},
       kErrorInvalidArgument, "generation"},
      {"a generation to describe that is not there", "DescribeNetwork",
       {BBusValue::String(kClient), BBusValue::Int32(-1)}, kErrorNotFound, "generation -1"},
      {"a generation to export that is not there", "ExportNetwork",
       {BBusValue::String(kClient), BBusValue::Int32(-3)}, kErrorNotFound, kErrNoSuchNetwork},
      {"an import that is no network", "ImportNetwork", {BBusValue::String(kClient), BBusValue::String("hello")},
       kErrorInvalidArgument, "neither an export file nor a network file"},
      {"an import whose network does not load", "ImportNetwork",
       {BBusValue::String(kClient), BBusValue::String("12 not a network")}, kErrorInvalidArgument,
       kErrNotImported},
  };
  for (const Case& c : cases) {
    const BusAnswer got = Call(c.member, c.arguments);
    EXPECT_EQ(got.error_name, c.error) << c.what << ": " << got.error_message;
    // A fragment is looked for, not the whole message, so the wording around it may change without
    // breaking the test.
    EXPECT_NE(got.error_message.find(c.named), std::string::npos) << c.what << ": " << got.error_message;
  }
  // One comparison after the loop covers all the rows, including the refused RemoveNetwork and
  // ImportNetwork calls, which are the ones that would change the store if they went through.
  Expect_Same_Files(before, Files_Of(kClient));
}

TEST_F(TypedInterfaceTest, TheManagementMethodsListExportImportAndRemoveWithTheirSignals) {
  Learn_Xor(kClient);
  // The match rule has to be in place before the import and the removal below, because the bus
  // does not repeat a signal for a connection that starts to listen later.
  bus_.Watch(std::string("type='signal',interface='") + kCognifluxInterface + "'");

  const BusAnswer listed = Call("ListNetworks", {BBusValue::String(kClient)});
  ASSERT_EQ(listed.error_name, "") << listed.error_message;
  ASSERT_EQ(listed.values[0].CountItems(), 1);
  const BBusValue listing = listed.values[0].ItemAt(0);
  // The variable starts at 1 so that the 0 expected below can come from nowhere but the reply.
  int32 generation = 1;
  EXPECT_EQ(listing.FindInt32("generation", &generation), B_OK);
  EXPECT_EQ(generation, 0);
  double rate = 0;
  EXPECT_EQ(listing.FindDouble("learning_rate", &rate), B_OK);
  // Exact comparison is right here: 0.5 has an exact binary form and is not rounded on its way
  // through the store.
  EXPECT_EQ(rate, 0.5);
  BBusValue layers;
  ASSERT_EQ(listing.FindValue("layers", &layers), B_OK);
  EXPECT_EQ(layers.Signature(), "au");
  // One entry for each layer of the 2-4-1 network.
  EXPECT_EQ(layers.CountItems(), 3);
  std::string id;
  EXPECT_EQ(listing.FindString("id", &id), B_OK);
  EXPECT_EQ(id.size(), 36u) << id;

  const BusAnswer described = Call("DescribeNetwork", {BBusValue::String(kClient), BBusValue::Int32(0)});
  ASSERT_EQ(described.error_name, "") << described.error_message;
  // The description must equal the list's entry as a whole, key by key, so a key added to one of
  // the two methods has to be added to the other.
  EXPECT_EQ(described.values[0], listing);

  const BusAnswer exported = Call("ExportNetwork", {BBusValue::String(kClient), BBusValue::Int32(0)});
  ASSERT_EQ(exported.error_name, "") << exported.error_message;
  std::string file;
  ASSERT_EQ(exported.values[0].GetString(&file), B_OK);
  EXPECT_NE(file.find("\"format\": \"cogniflux-network\""), std::string::npos) << file.substr(0, 200);

  const char* other = "application/x-vnd.cogniflux-e2e-other";
  // The exported text goes back in unchanged, under an application that has stored nothing so far.
  // The import therefore becomes that application's generation 0, which the Think and
  // RemoveNetwork calls below rely on.
  const BusAnswer imported = Call("ImportNetwork", {BBusValue::String(other), BBusValue::String(file)});
  ASSERT_EQ(imported.error_name, "") << imported.error_message;
  std::string origin;
  EXPECT_EQ(imported.values[0].FindString("origin", &origin), B_OK);
  EXPECT_EQ(origin, "imported");
  std::string imported_id;
  EXPECT_EQ(imported.values[0].FindString("id", &imported_id), B_OK);
  EXPECT_EQ(imported_id, id) << "an import to another client keeps the exported id";
  // The application is compared too, so that a NetworkStored for kClient cannot satisfy the wait.
  EXPECT_TRUE(bus_.WaitForSignal([&](const messaging_test::SeenSignal& seen) {
    std::string application;
    return seen.member == "NetworkStored" && seen.values.size() == 2 &&
           seen.values[0].GetString(&application) == B_OK && application == other;
  }));
  // The imported network thinks as its original.
  EXPECT_EQ(Doubles_Of(Think(other, 0, Flat(Xor_Inputs())).values.at(0)),
            Doubles_Of(Think(kClient, 0, Flat(Xor_Inputs())).values.at(0)));

  const BusAnswer removed = Call("RemoveNetwork", {BBusValue::String(other), BBusValue::Int32(0)});
  ASSERT_EQ(removed.error_name, "") << removed.error_message;
  // The second value of NetworkRemoved is the bare generation, an int32, while NetworkStored
  // carries a dictionary there that holds the generation under a key.
  EXPECT_TRUE(bus_.WaitForSignal([&](const messaging_test::SeenSignal& seen) {
    int32 gone = 1;
    return seen.member == "NetworkRemoved" && seen.values.size() == 2 && seen.values[1].GetInt32(&gone) == B_OK &&
           gone == 0;
  }));
  // An application whose last network was removed gives an empty list and not an error.
  EXPECT_EQ(Call("ListNetworks", {BBusValue::String(other)}).values.at(0).CountItems(), 0);

  // The learn above has ended, so there is nothing to cancel. That is no error: the answer is the
  // count 0, as a uint32.
  const BusAnswer cancelled = Call("CancelLearns", {BBusValue::String(kClient)});
  ASSERT_EQ(cancelled.error_name, "") << cancelled.error_message;
  EXPECT_EQ(cancelled.values[0], BBusValue::UInt32(0));
}

TEST_F(TypedInterfaceTest, ALearnThroughTheEnvelopeIsAnnouncedAndThePropertiesAreServed) {
  // The watch stands before the learn, whose signal is the one waited for. With the member in the
  // rule, the predicate below need not check the signal's name.
  bus_.Watch(std::string("type='signal',interface='") + kCognifluxInterface + "',member='NetworkStored'");
  Learn_Xor(kClient);
  EXPECT_TRUE(bus_.WaitForSignal([](const messaging_test::SeenSignal& seen) {
    int32 generation = 1;
    return seen.values.size() == 2 && seen.values[1].FindInt32("generation", &generation) == B_OK && generation == 0;
  }));
  std::string version;
  EXPECT_EQ(Property("Version").GetString(&version), B_OK);
  // The text of the version changes from build to build, so the test asks no more than that there
  // is one.
  EXPECT_FALSE(version.empty());
  std::string store;
  EXPECT_EQ(Property("Store").GetString(&store), B_OK);
  // The path lies below the test's own data directory, which shows that the server works on that
  // store and not on the user's.
  EXPECT_EQ(store, data_.path() + "/home/config/settings/cogniflux");
  EXPECT_EQ(Settled_Property("RunningLearns", BBusValue::UInt32(0)), BBusValue::UInt32(0));
  EXPECT_EQ(Settled_Property("WaitingThinks", BBusValue::UInt32(0)), BBusValue::UInt32(0));
}

TEST_F(TypedInterfaceTest, OpenLineHandsTheCallerALine) {
  const BusAnswer line = Call("OpenLine", {BBusValue::String(kClient)});
  ASSERT_EQ(line.error_name, "") << line.error_message;
  ASSERT_EQ(line.values.size(), 1u);
  // The reply carries an open file descriptor, and 0 is a valid one, hence GE and not GT.
  EXPECT_GE(line.values[0].Descriptor(), 0);
}

// A bigtime_t counts microseconds, so this is 30 seconds for each Send or Receive on a line.
constexpr bigtime_t kWait = 30'000'000;

// A typed caller needs no bus name for a line, as for any typed method: the line of an application whose name
// nobody owns thinks, and goes on thinking when a process takes the name afterwards.
TEST_F(TypedInterfaceTest, ALineOfTheTypedInterfaceNeedsNoBusName) {
  constexpr const char* kUnownedLine = "application/x-vnd.example-line";
  Learn_Xor(kClient);
  // Export and import give the unowned application a network without any program having to appear
  // on the bus under its name.
  const BusAnswer exported = Call("ExportNetwork", {BBusValue::String(kClient), BBusValue::Int32(0)});
  ASSERT_EQ(exported.error_name, "") << exported.error_message;
  ASSERT_EQ(Call("ImportNetwork", {BBusValue::String(kUnownedLine), exported.values.at(0)}).error_name, "");
  const BusAnswer opened = Call("OpenLine", {BBusValue::String(kUnownedLine)});
  ASSERT_EQ(opened.error_name, "") << opened.error_message;
  ASSERT_EQ(opened.values.size(), 1u);
  // The line gets a duplicate, so closing either descriptor leaves the other open. F_DUPFD_CLOEXEC
  // takes the lowest free number from 0 up and keeps the copy from programs this process starts.
  const auto line = std::make_shared<BDirectLine>(fcntl(opened.values[0].Descriptor(), F_DUPFD_CLOEXEC, 0));
  const std::vector<double> expected = Doubles_Of(Think(kUnownedLine, 0, Flat(Xor_Inputs())).values.at(0));
  // One full exchange on the line: a think request out, its reply in, the reply's doubles back. It
  // runs before and after the name is taken, on the same open line.
  const auto think_on_line = [&] {
    EXPECT_EQ(line->Send(Think_Request(kUnownedLine, Xor_Inputs()), kWait), B_OK);
    BMessage reply;
    EXPECT_EQ(line->Receive(&reply, kWait), B_OK);
    EXPECT_EQ(reply.what, kThinkReply);
    return Field_Doubles(reply, kIThink);
  };
  EXPECT_EQ(think_on_line(), expected);
  // Another connection of this process takes the name; a line tied to the name's owner would now be closed.
  std::string bus_name;
  ASSERT_EQ(bus_name_for_signature(kUnownedLine, &bus_name), B_OK);
  sd_bus* taker = nullptr;
  ASSERT_GE(sd_bus_open_user(&taker), 0);
  // With flags 0 the request fails when another connection owns the name, so success also shows
  // that nobody owned it until now.
  ASSERT_GE(sd_bus_request_name(taker, bus_name.c_str(), 0), 0);
  // The bus tells of the new owner by a signal. The pause gives the server time to receive it, as
  // otherwise the next think could pass before the server knew of any change.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(think_on_line(), expected);
  // The name is held until this call closes the connection, so it has to come after the second
  // think.
  sd_bus_flush_close_unref(taker);
}

// The think lines of docs/dbus-api.md, as a user types them.
TEST_F(TypedInterfaceTest, TheDocumentedGdbusAndBusctlThinkLinesAnswer) {
  Learn_Xor(kClient);
  // The documented lines name application/x-vnd.example, so the learned network is copied there
  // before they run.
  const BusAnswer exported = Call("ExportNetwork", {BBusValue::String(kClient), BBusValue::Int32(0)});
  ASSERT_EQ(exported.error_name, "") << exported.error_message;
  ASSERT_EQ(Call("ImportNetwork", {BBusValue::String("application/x-vnd.example"), exported.values.at(0)}).error_name,
            "");
  int status = -1;
  const std::string busctl = Shell(
      "busctl --user call org.cogniflux.Cogniflux1 /org/cogniflux/Cogniflux1 org.cogniflux.Cogniflux1 "
      "Think siad application/x-vnd.example 0 8 0 0 0 1 1 0 1 1",
      &status);
  EXPECT_EQ(status, 0) << busctl;
  // busctl prints the reply's signature and the array's length before the items: one array of
  // doubles with 4 of them. A result of 0 from rfind at position 0 means that the text starts so.
  EXPECT_EQ(busctl.rfind("ad 4 ", 0), 0u) << busctl;
  const std::string gdbus = Shell(
      "gdbus call --session --dest org.cogniflux.Cogniflux1 --object-path /org/cogniflux/Cogniflux1 "
      "--method org.cogniflux.Cogniflux1.Think application/x-vnd.example 0 '[0.0, 0, 0, 1, 1, 0, 1, 1]'",
      &status);
  EXPECT_EQ(status, 0) << gdbus;
  // gdbus prints a reply as a tuple, here one whose first member is an array.
  EXPECT_EQ(gdbus.rfind("([", 0), 0u) << gdbus;
  // The two dashes end gdbus's options, so that -4 is read as the generation and not as an option.
  const std::string refused = Shell(
      "gdbus call --session --dest org.cogniflux.Cogniflux1 --object-path /org/cogniflux/Cogniflux1 "
      "--method org.cogniflux.Cogniflux1.Think -- application/x-vnd.example -4 '[0.0, 0]'",
      &status);
  EXPECT_NE(status, 0);
  // The name of the D-Bus error has to appear in what the tool prints, since that is what a user
  // of the command line has to go by.
  EXPECT_NE(refused.find("org.cogniflux.Cogniflux1.Error.NotFound"), std::string::npos) << refused;
}

}  // namespace
}  // namespace e2e
