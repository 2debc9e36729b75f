// Typed objects served by an application on a private bus: calls answered at once and later from other
// threads, errors by name, properties and their changes, signals, the object manager, who calls (also from a
// sandbox), extra names, and the live introspection against an interface file.
#include "platform/bus_object.h"

#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/application.h"
#include "platform/bus_call.h"
#include "platform/bus_name.h"
#include "platform/errors.h"
#include "platform/messenger.h"
#include "tests/platform/bus_test_client.h"
#include "tests/platform/introspection_shape.h"
#include "tests/platform/test_app.h"
#include "tests/support/child_process.h"
#include "tests/support/private_bus.h"
#include "tests/support/temp_dir.h"

namespace messaging_test {
namespace {

// Serves a small typed object, and job objects below it, from an application on a private bus,
// then calls them as a client and checks the answers, errors and signals. Two tables tie member
// names to hook functions, and the pointer given with a table to AddInterface comes back to each
// hook as its state. The fixture publishes the object on the test thread; StartLoop then hands the
// connection to a loop thread, where the hooks run. Hooks and tests meet in ExampleState, whose
// mutex and condition variable let a test wait until a hook has acted. The loop has to end before
// the published objects are destroyed on the test thread.
constexpr const char* kSignature = "application/x-vnd.test-typed";
constexpr const char* kName = "org.cogniflux.Example1";
constexpr const char* kPath = "/org/cogniflux/Example1";
constexpr const char* kInterface = "org.cogniflux.Example1";
constexpr const char* kJobInterface = "org.cogniflux.Example1.Job";
constexpr const char* kRefused = "org.cogniflux.Example1.Error.Refused";
constexpr const char* kAccessDenied = "org.cogniflux.Example1.Error.AccessDenied";

// Every job path lies below kPath, which is why the object manager added there lists the jobs:
// JobPath(2) is "/org/cogniflux/Example1/job/2".
std::string JobPath(uint32 number) { return std::string(kPath) + "/job/" + std::to_string(number); }

// What the hooks share with the test: the calls they keep for a worker, what they saw, the job objects.
struct ExampleState {
  // Not owned. SetUp points it at the fixture's application, and Make_Job builds each job object
  // on it.
  BApplication* app = nullptr;
  // Guards `later`, `dropped` and `misreply`, which hooks fill on the loop thread while the test
  // reads them. `jobs` is left out because only the thread that owns the connection touches it.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::shared_ptr<BBusCall>> later;    // Later calls waiting for the worker
  std::vector<std::shared_ptr<BBusCall>> dropped;  // Drop calls, for the test to let go of
  std::vector<status_t> misreply;                  // what Misreply's answers returned
  std::map<uint32, std::unique_ptr<BBusObject>> jobs;  // loop thread only

  // Waits until `predicate` holds and returns false if it still does not after kPatience. The
  // predicate runs with `mutex` held, so it may read the guarded fields directly but must not lock
  // the mutex itself. A hook has to call notify_all after a change, or the waiter may sleep until
  // its time runs out.
  template <typename P>
  bool WaitFor(P predicate) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, kPatience, predicate);
  }
};

// Right only for hooks of an interface that was added with an ExampleState pointer, as SetUp does
// for kExample. Cancel_Job gets a BBusObject instead and makes its own cast.
ExampleState* State(void* state) { return static_cast<ExampleState*>(state); }

// Answers before the hook returns, so the call needs no Defer. The result must match the table's
// out signature "i": arguments 40 and 2 give one Int32 of 42.
void Add(BBusCall* call, void*) {
  int32 a = 0;
  int32 b = 0;
  call->ArgumentAt(0).GetInt32(&a);
  call->ArgumentAt(1).GetInt32(&b);
  call->Reply({BBusValue::Int32(a + b)});
}

// The argument has signature "v" and goes back as it came, still a variant, so a test unwraps the
// answer with ItemAt(0) before comparing.
void Echo(BBusCall* call, void*) { call->Reply({call->ArgumentAt(0)}); }

// Returns without answering. Defer gives a shared handle that keeps the call open after the hook
// ends, and any thread may answer through it later. The handle is stored under the lock and then
// announced, so a test waiting on the size of `later` wakes up.
void Later(BBusCall* call, void* state) {
  ExampleState* s = State(state);
  std::lock_guard<std::mutex> lock(s->mutex);
  s->later.push_back(call->Defer());
  s->changed.notify_all();
}

// Sends back the error name and text the caller asked for. A name that ReplyError refuses leaves
// the call open, so the second ReplyError can still answer it with kRefused and the reason. For
// "not an error name" the caller gets "ReplyError: invalid argument".
void Fail(BBusCall* call, void*) {
  std::string name;
  std::string text;
  call->ArgumentAt(0).GetString(&name);
  call->ArgumentAt(1).GetString(&text);
  status_t status = call->ReplyError(name.c_str(), text);
  if (status != B_OK) call->ReplyError(kRefused, std::string("ReplyError: ") + strerror_status(status));
}

// Tries five answers on one call and notes what each returned. The first three are refused and
// leave the call open, the fourth goes out, and the fifth comes too late because a call takes one
// answer. The statuses are stored only after the tries, so the caller may have its answer before
// `misreply` is filled.
void Misreply(BBusCall* call, void* state) {
  std::vector<status_t> statuses;
  statuses.push_back(call->Reply({BBusValue::Int32(1)}));            // not the out signature
  // The byte c3 opens a two-byte UTF-8 sequence that never ends here. The type is right, so this
  // is refused for its value, unlike the Int32 before it.
  statuses.push_back(call->Reply({BBusValue::String("caf\xc3")}));   // not UTF-8
  statuses.push_back(call->ReplyError("no dots", "text"));           // not an error name
  statuses.push_back(call->Reply({BBusValue::String("answered")}));
  statuses.push_back(call->Reply({BBusValue::String("twice")}));
  ExampleState* s = State(state);
  std::lock_guard<std::mutex> lock(s->mutex);
  s->misreply = statuses;
  s->changed.notify_all();
}

// Returns with neither an answer nor a Defer, so that the caller's answer has to come from the
// object itself: an error saying "Forget was not answered".
void Forget(BBusCall*, void*) {}

// Keeps the call open like Later, but in a list that the test clears without answering. Letting go
// of the last handle is what then produces the error for the caller.
void Drop(BBusCall* call, void* state) {
  ExampleState* s = State(state);
  std::lock_guard<std::mutex> lock(s->mutex);
  s->dropped.push_back(call->Defer());
  s->changed.notify_all();
}

// Relies on B_BUS_METHOD_CALLER_INFO in this method's table entry. When the caller cannot be
// established, the reason in `why` goes out as the error text, which the sandbox test compares
// word for word. Otherwise the three values follow the out signature "uus"; the application id is
// empty for a caller outside a sandbox.
void Whoami(BBusCall* call, void*) {
  bus_caller_info caller;
  std::string why;
  if (call->GetCallerInfo(&caller, &why) != B_OK) {
    call->ReplyError(kAccessDenied, why);
    return;
  }
  call->Reply({BBusValue::UInt32(caller.uid), BBusValue::UInt32(static_cast<uint32>(caller.pid)),
               BBusValue::String(caller.sandbox_app_id)});
}

// Here the state is the job object itself, as Make_Job passes it to AddInterface, so one table
// serves every job and each call acts on the job it was sent to. The property is set before the
// signal goes out, and the reply comes last with no values, to match the empty out signature.
void Cancel_Job(BBusCall* call, void* state) {
  BBusObject* job = static_cast<BBusObject*>(state);
  job->SetProperty(kJobInterface, "State", BBusValue::String("cancelled"));
  BBusValue result = BBusValue::Dictionary();
  result.AddString("state", "cancelled");
  job->EmitSignal(kJobInterface, "Finished", {result});
  call->Reply();
}

const bus_interface_info kJob = {
    kJobInterface,
    {{"Cancel", "", "", "", "", Cancel_Job, 0}},
    {{"Finished", "a{sv}", "result"}},
    {{"State", "s", 0}, {"Pass", "u", 0}},
};

// Makes and publishes job `number` on the calling thread, which owns the connection.
status_t Make_Job(ExampleState* s, uint32 number) {
  // Owned by this function until everything has succeeded. If a step fails, the later ones are
  // skipped, the object is destroyed on return and `jobs` is unchanged.
  auto job = std::make_unique<BBusObject>(s->app, JobPath(number).c_str());
  status_t status = job->AddInterface(&kJob, job.get());
  // Set before Publish, so a job is already "queued" when it first appears on the bus.
  if (status == B_OK) status = job->SetProperty(kJobInterface, "State", BBusValue::String("queued"));
  if (status == B_OK) status = job->Publish();
  // Reached only after a successful Publish. Since Publish refuses an interface already served at
  // the path, a repeated number ends in B_NAME_IN_USE and the job already stored under it stays.
  if (status == B_OK) s->jobs[number] = std::move(job);
  return status;
}

// Runs on the loop thread, which owns the connection by then, as Make_Job requires. A failure,
// such as a number already in use, reaches the caller as kRefused with the status as text; success
// returns the new job's path.
void Add_Job(BBusCall* call, void* state) {
  uint32 number = 0;
  call->ArgumentAt(0).GetUInt32(&number);
  status_t status = Make_Job(State(state), number);
  if (status != B_OK) {
    call->ReplyError(kRefused, strerror_status(status));
    return;
  }
  call->Reply({BBusValue::ObjectPath(JobPath(number))});
}

void Remove_Job(BBusCall* call, void* state) {
  uint32 number = 0;
  call->ArgumentAt(0).GetUInt32(&number);
  // Erasing destroys the job object, which takes it off the bus and makes the manager announce
  // InterfacesRemoved. A number that is not there erases nothing, and the call is still answered
  // without error.
  State(state)->jobs.erase(number);
  call->Reply();
}

// A method row holds the name, the in signature with its argument names, the out signature with
// its names, the hook and the flags. The names show up in introspection: Add reads there as
// "Add(in i a, in i b, out i sum)". Unserved has a null hook, so it is listed but a call gets
// NotSupported. Name is constant, while Count and Ratio, with flags 0, are announced when they
// change. A change here must also be made in the interface file, or the introspection test fails.
const bus_interface_info kExample = {
    kInterface,
    {
        {"Add", "ii", "a b", "i", "sum", Add, 0},
        {"Echo", "v", "value", "v", "same", Echo, 0},
        {"Later", "s", "text", "s", "same", Later, 0},
        {"Fail", "ss", "name text", "", "", Fail, 0},
        {"Misreply", "", "", "s", "answer", Misreply, 0},
        {"Forget", "", "", "", "", Forget, 0},
        {"Drop", "", "", "", "", Drop, 0},
        {"Unserved", "a{sv}", "what", "aa{sv}", "answer", nullptr, 0},
        {"Whoami", "", "", "uus", "uid pid app_id", Whoami, B_BUS_METHOD_CALLER_INFO},
        {"AddJob", "u", "number", "o", "job", Add_Job, 0},
        {"RemoveJob", "u", "number", "", "", Remove_Job, 0},
    },
    {{"Changed", "su", "what count"}},
    {{"Name", "s", B_BUS_PROPERTY_CONST}, {"Count", "u", 0}, {"Ratio", "d", 0}},
};

class BusObjectTest : public ::testing::Test {
 protected:
  // Does everything that needs the connection on this thread, before a loop exists. Name is set
  // before Publish because a constant property is refused afterwards. The loop is not started
  // here, so a test can first add jobs or a message handler.
  void SetUp() override {
    ASSERT_TRUE(bus_.ok()) << bus_.error();
    app_ = std::make_unique<TestApp>(kSignature);
    ASSERT_EQ(app_->InitCheck(), B_OK);
    state_.app = app_.get();
    ASSERT_EQ(app_->RequestName(kName), B_OK);
    object_ = std::make_unique<BBusObject>(app_.get(), kPath);
    ASSERT_EQ(object_->InitCheck(), B_OK);
    std::string why;
    ASSERT_EQ(object_->AddInterface(&kExample, &state_, &why), B_OK) << why;
    ASSERT_EQ(object_->AddObjectManager(), B_OK);
    ASSERT_EQ(object_->SetProperty(kInterface, "Name", BBusValue::String("example")), B_OK);
    ASSERT_EQ(object_->Publish(), B_OK);
    ASSERT_TRUE(client_.ok());
  }
  // Ends the loop first, then lets go of jobs and held calls, then the object, and the application
  // last, since the objects were built on it. With the loop gone no hook can run, so the lists are
  // cleared without the mutex. The resets also work on empty pointers, as when SetUp stopped
  // early.
  void TearDown() override {
    loop_.reset();  // the loop has ended: the objects may go on this thread
    state_.jobs.clear();
    state_.later.clear();
    state_.dropped.clear();
    object_.reset();
    app_.reset();
  }
  // From here on the connection belongs to the loop thread. Work that needs it, such as Make_Job
  // called directly, has to come before this or after `loop_` is reset.
  void StartLoop() {
    loop_ = std::make_unique<LoopThread>(app_.get());
    ASSERT_TRUE(app_->WaitUntilReady());
  }
  BusAnswer Call(const std::string& member, const std::vector<BBusValue>& arguments = {}) {
    return client_.Call(kName, kPath, kInterface, member, arguments);
  }
  // Goes through the standard Properties interface, whose Get returns a variant. Tests therefore
  // compare the answer with BBusValue::Variant(...) and not with the bare value.
  BusAnswer GetProperty(const std::string& path, const std::string& interface, const std::string& name) {
    return client_.Call(kName, path, "org.freedesktop.DBus.Properties", "Get",
                        {BBusValue::String(interface), BBusValue::String(name)});
  }
  // Asks the bus daemon which connection owns a name. The result is empty when the daemon returns
  // no value, as for a name nobody owns.
  std::string UniqueNameOf(const std::string& name) {
    BusAnswer owner = client_.Call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                   "GetNameOwner", {BBusValue::String(name)});
    std::string unique;
    if (!owner.values.empty()) owner.values[0].GetString(&unique);
    return unique;
  }

  // Declared first, so the private bus is up before the client and the application are constructed
  // and goes away after them.
  test_support::PrivateBus bus_;
  std::unique_ptr<TestApp> app_;
  ExampleState state_;
  std::unique_ptr<BBusObject> object_;
  BusTestClient client_;
  std::unique_ptr<LoopThread> loop_;
};

TEST_F(BusObjectTest, AMethodIsAnsweredAtOnceWithItsResults) {
  StartLoop();
  // Called through plain sd-bus, as any other program would.
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  // This call blocks the test thread until the reply comes, which works because the application's
  // loop runs on another thread.
  ASSERT_GE(sd_bus_call_method(client_.bus(), kName, kPath, kInterface, "Add", &error, &reply, "ii", 40, 2), 0)
      << error.message;
  int32_t sum = 0;
  EXPECT_GE(sd_bus_message_read(reply, "i", &sum), 0);
  EXPECT_EQ(sum, 42);
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
}

TEST_F(BusObjectTest, ValuesOfEveryKindComeBackAsTheyWent) {
  StartLoop();
  BBusValue dict = BBusValue::Dictionary();
  dict.AddString("name", "caf\xc3\xa9");
  dict.AddDouble("rate", -0.25);
  dict.AddValue("layers", [] {
    BBusValue layers = BBusValue::Array("u");
    layers.AddItem(BBusValue::UInt32(2));
    layers.AddItem(BBusValue::UInt32(4));
    return layers;
  }());
  BBusValue list = BBusValue::Array("a{sv}");
  list.AddItem(dict);
  // An empty dictionary as an item shows that the element type "a{sv}" survives where there is no
  // content to derive it from.
  list.AddItem(BBusValue::Dictionary());
  // Takes the extremes of the integer types, empty and non-empty containers, and nested ones, so a
  // lost sign, a narrowed width or a dropped signature would show as a difference.
  const std::vector<BBusValue> cases = {
      BBusValue::Bool(true), BBusValue::Byte(255), BBusValue::Int16(-32768), BBusValue::UInt16(65535),
      BBusValue::Int32(INT32_MIN), BBusValue::UInt32(UINT32_MAX), BBusValue::Int64(INT64_MIN),
      BBusValue::UInt64(UINT64_MAX), BBusValue::Double(-1e-300), BBusValue::String(""),
      BBusValue::ObjectPath("/org/cogniflux/x"), BBusValue::TypeSignature("a{sv}"),
      BBusValue::Doubles({}), BBusValue::Doubles({0.1, 1e308, -0.0}), dict, list,
      BBusValue::Struct({BBusValue::Int32(1), BBusValue::Variant(BBusValue::String("in"))}),
  };
  for (const BBusValue& value : cases) {
    BusAnswer answer = Call("Echo", {BBusValue::Variant(value)});
    ASSERT_TRUE(answer.error_name.empty()) << value.Signature() << ": " << answer.error_message;
    ASSERT_EQ(answer.values.size(), 1u);
    EXPECT_EQ(answer.values[0].ItemAt(0), value) << value.Signature();
  }
  // A large vector of doubles travels packed, item for item.
  std::vector<double> many(200000);
  // Most of these quotients have no exact binary form and fill the whole mantissa, so a detour
  // through float or rounded text would change them. The 200000 doubles make about 1.6 MB.
  for (size_t i = 0; i < many.size(); ++i) many[i] = static_cast<double>(i) / 7;
  BusAnswer answer = Call("Echo", {BBusValue::Variant(BBusValue::Doubles(many))});
  ASSERT_EQ(answer.values.size(), 1u);
  // Kept in a variable because a span does not own its items: `back` is read on the next line, and
  // the value it came from should still be alive then.
  const BBusValue echoed = answer.values[0].ItemAt(0);
  std::span<const double> back = echoed.DoubleItems();
  EXPECT_TRUE(std::equal(back.begin(), back.end(), many.begin(), many.end()));
}

TEST_F(BusObjectTest, AnswersFromOtherThreadsLeaveOnTheReceivingConnectionWhileTheLoopGoesOn) {
  StartLoop();
  constexpr int kCalls = 40;
  // Start does not wait. It returns a pointer to an answer whose `arrived` turns true once the
  // client has processed the reply.
  std::vector<const BusAnswer*> pending;
  for (int i = 0; i < kCalls; ++i) {
    pending.push_back(client_.Start(kName, kPath, kInterface, "Later", {BBusValue::String("t" + std::to_string(i))}));
  }
  // Ensures that all 40 calls are in the test's hands before Add is sent. Add is thus the last
  // call in and the first one answered.
  ASSERT_TRUE(state_.WaitFor([&] { return state_.later.size() == kCalls; }));
  // With every Later call held by the test, the loop still answers others at once.
  BusAnswer sum = Call("Add", {BBusValue::Int32(1), BBusValue::Int32(2)});
  ASSERT_EQ(sum.values.size(), 1u);
  for (const BusAnswer* answer : pending) EXPECT_FALSE(answer->arrived);

  // Four workers answer them, in reverse order, each echoing its own call's text.
  std::vector<std::shared_ptr<BBusCall>> calls;
  {
    std::lock_guard<std::mutex> lock(state_.mutex);
    // Takes the handles out under the lock. The workers then share only this local vector, which
    // nobody changes while they run.
    calls.swap(state_.later);
  }
  std::vector<std::thread> workers;
  // Preset to an error, so a call that no worker answered fails the check below. Each worker
  // writes only its own elements, so no lock is needed, and the joins come before the reading.
  std::vector<status_t> statuses(kCalls, B_ERROR);
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&, w] {
      // Splits the calls by stepping four at a time from the end. Worker 0 takes 39, 35, down to
      // 3, and worker 3 takes 36, 32, down to 0: ten calls each, with none taken twice.
      for (int i = kCalls - 1 - w; i >= 0; i -= 4) {
        std::string text;
        calls[static_cast<size_t>(i)]->ArgumentAt(0).GetString(&text);
        statuses[static_cast<size_t>(i)] = calls[static_cast<size_t>(i)]->Reply({BBusValue::String(text)});
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  for (status_t status : statuses) EXPECT_EQ(status, B_OK);
  ASSERT_TRUE(client_.Pump([&] {
    return std::all_of(pending.begin(), pending.end(), [](const BusAnswer* a) { return a->arrived; });
  }));
  // The unique name identifies the connection. An answer sent by a worker must carry the same
  // sender as the one that owns kName, or it went out over some other connection.
  const std::string server = UniqueNameOf(kName);
  for (int i = 0; i < kCalls; ++i) {
    const BusAnswer& answer = *pending[static_cast<size_t>(i)];
    ASSERT_EQ(answer.values.size(), 1u) << answer.error_name;
    EXPECT_EQ(answer.values[0], BBusValue::String("t" + std::to_string(i)));
    EXPECT_EQ(answer.sender, server);
  }
}

TEST_F(BusObjectTest, ErrorsGoOutByNameAndACallIsAlwaysAnswered) {
  StartLoop();
  // A null `message` leaves the text unchecked and compares only the error name. The Fail row with
  // a single argument must end in InvalidArgs: had the hook run, it would have answered with
  // kRefused.
  struct Case {
    const char* member;
    std::vector<BBusValue> arguments;
    const char* error_name;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"Fail", {BBusValue::String("org.cogniflux.Example1.Error.NotFound"), BBusValue::String("no network -3")},
       "org.cogniflux.Example1.Error.NotFound", "no network -3"},
      {"Fail", {BBusValue::String("not an error name"), BBusValue::String("x")}, kRefused,
       "ReplyError: invalid argument"},
      {"Fail", {BBusValue::String("")}, "org.freedesktop.DBus.Error.InvalidArgs", nullptr},  // signature "s", not "ss"
      {"Unserved", {BBusValue::Dictionary()}, "org.freedesktop.DBus.Error.NotSupported",
       "org.cogniflux.Example1.Unserved is not served yet"},
      {"Forget", {}, kNotAnsweredError, "Forget was not answered"},
      {"Nothing", {}, "org.freedesktop.DBus.Error.UnknownMethod", nullptr},
  };
  for (const Case& c : cases) {
    BusAnswer answer = Call(c.member, c.arguments);
    ASSERT_TRUE(answer.arrived) << c.member;
    EXPECT_EQ(answer.error_name, c.error_name) << c.member << ": " << answer.error_message;
    if (c.message != nullptr) {
      EXPECT_EQ(answer.error_message, c.message) << c.member;
    }
  }

  // A deferred call whose last handle goes unanswered, on another thread, is answered all the same.
  const BusAnswer* dropped = client_.Start(kName, kPath, kInterface, "Drop");
  // Without this wait the thread below could clear the list before the hook has put the call into
  // it, and the handle would then stay there unanswered.
  ASSERT_TRUE(state_.WaitFor([&] { return state_.dropped.size() == 1; }));
  std::thread([&] {
    std::lock_guard<std::mutex> lock(state_.mutex);
    state_.dropped.clear();
  }).join();
  ASSERT_TRUE(client_.Pump([&] { return dropped->arrived; }));
  EXPECT_EQ(dropped->error_name, kNotAnsweredError);
  EXPECT_EQ(dropped->error_message, "Drop was not answered");
}

TEST_F(BusObjectTest, AnAnswerThatDoesNotFitIsRefusedAndTheCallStaysOpen) {
  StartLoop();
  BusAnswer answer = Call("Misreply");
  ASSERT_EQ(answer.values.size(), 1u) << answer.error_name;
  EXPECT_EQ(answer.values[0], BBusValue::String("answered"));
  // The answer leaves before the hook has returned and noted what its tries returned.
  ASSERT_TRUE(state_.WaitFor([&] { return !state_.misreply.empty(); }));
  std::lock_guard<std::mutex> lock(state_.mutex);
  EXPECT_EQ(state_.misreply, (std::vector<status_t>{B_BAD_TYPE, B_BAD_VALUE, B_BAD_VALUE, B_OK, B_NOT_ALLOWED}));
}

TEST_F(BusObjectTest, PropertiesAreReadAndTheirChangesAnnounced) {
  StartLoop();
  // Watching starts before anything is set, so no announcement can be missed. The path limits the
  // match to the main object.
  client_.Watch(std::string("type='signal',interface='org.freedesktop.DBus.Properties',path='") + kPath + "'");
  BusAnswer name = GetProperty(kPath, kInterface, "Name");
  ASSERT_EQ(name.values.size(), 1u) << name.error_name;
  EXPECT_EQ(name.values[0], BBusValue::Variant(BBusValue::String("example")));
  BusAnswer count = GetProperty(kPath, kInterface, "Count");
  ASSERT_EQ(count.values.size(), 1u);
  EXPECT_EQ(count.values[0], BBusValue::Variant(BBusValue::UInt32(0)));  // never set: zero

  // Set from a worker: the value is there at once, and the loop announces it.
  std::thread([&] {
    EXPECT_EQ(object_->SetProperty(kInterface, "Count", BBusValue::UInt32(7)), B_OK);
    EXPECT_EQ(object_->SetProperty(kInterface, "Ratio", BBusValue::Double(0.5)), B_OK);
  }).join();
  BBusValue now;
  ASSERT_EQ(object_->GetProperty(kInterface, "Count", &now), B_OK);
  EXPECT_EQ(now, BBusValue::UInt32(7));
  // PropertiesChanged carries the interface name, a dictionary of changed properties with their
  // new values, and a list of invalidated names. A signal counts only if the property is in the
  // dictionary with exactly the expected value.
  auto announced = [](const SeenSignal& seen, const char* property, const BBusValue& value) {
    if (seen.member != "PropertiesChanged" || seen.values.size() != 3) return false;
    BBusValue found;
    return seen.values[0] == BBusValue::String(kInterface) && seen.values[1].FindValue(property, &found) == B_OK &&
           found == value;
  };
  EXPECT_TRUE(client_.WaitForSignal([&](const SeenSignal& s) { return announced(s, "Count", BBusValue::UInt32(7)); }));
  EXPECT_TRUE(client_.WaitForSignal([&](const SeenSignal& s) { return announced(s, "Ratio", BBusValue::Double(0.5)); }));
  count = GetProperty(kPath, kInterface, "Count");
  ASSERT_EQ(count.values.size(), 1u);
  EXPECT_EQ(count.values[0], BBusValue::Variant(BBusValue::UInt32(7)));

  // What cannot be set is refused, and changes nothing.
  std::string why;
  // An Int32 is refused for a property of type "u" even though 8 would fit: types are matched by
  // signature and not converted.
  EXPECT_EQ(object_->SetProperty(kInterface, "Count", BBusValue::Int32(8), &why), B_BAD_TYPE);
  EXPECT_EQ(why, "Count is of type \"u\", not \"i\"");
  // SetUp could set this constant property because the object was not yet published; now it is
  // refused. The next two lines show that an unknown property and an unknown interface give the
  // same status.
  EXPECT_EQ(object_->SetProperty(kInterface, "Name", BBusValue::String("other")), B_NOT_ALLOWED);
  EXPECT_EQ(object_->SetProperty(kInterface, "Size", BBusValue::UInt32(1)), B_NAME_NOT_FOUND);
  EXPECT_EQ(object_->SetProperty("org.cogniflux.Other", "Count", BBusValue::UInt32(1)), B_NAME_NOT_FOUND);
  ASSERT_EQ(object_->GetProperty(kInterface, "Count", &now), B_OK);
  EXPECT_EQ(now, BBusValue::UInt32(7));
}

// Several properties set together are announced together, and one that cannot be set leaves all of them.
TEST_F(BusObjectTest, PropertiesSetTogetherAreAnnouncedInOneChange) {
  StartLoop();
  client_.Watch(std::string("type='signal',interface='org.freedesktop.DBus.Properties',path='") + kPath + "'");
  // Every round sets both values from a fresh thread while the loop is sending, so an announcement
  // that caught only one of the pair would have fifty chances to appear. Round 50 sets Count to 50
  // and Ratio to 0.5.
  for (uint32 round = 1; round <= 50; ++round) {
    std::thread([&] {
      EXPECT_EQ(object_->SetProperties(kInterface, {{"Count", BBusValue::UInt32(round)},
                                                    {"Ratio", BBusValue::Double(round / 100.0)}}),
                B_OK);
    }).join();
  }
  // Every announcement of a count carries its ratio.
  EXPECT_TRUE(client_.WaitForSignal([&](const SeenSignal& seen) {
    BBusValue count;
    if (seen.member != "PropertiesChanged" || seen.values.size() != 3) return false;
    if (seen.values[1].FindValue("Count", &count) != B_OK) return false;
    BBusValue ratio;
    EXPECT_EQ(seen.values[1].FindValue("Ratio", &ratio), B_OK) << "a count announced without its ratio";
    return count == BBusValue::UInt32(50);
  }));
  std::string why;
  // Count is valid and stands first, and only Ratio has the wrong type. Reading 50 and not 51
  // below shows that a good entry ahead of a bad one is not kept.
  EXPECT_EQ(object_->SetProperties(kInterface, {{"Count", BBusValue::UInt32(51)}, {"Ratio", BBusValue::UInt32(1)}},
                                   &why),
            B_BAD_TYPE);
  EXPECT_EQ(why, "Ratio is of type \"d\", not \"u\"");
  BBusValue now;
  ASSERT_EQ(object_->GetProperty(kInterface, "Count", &now), B_OK);
  EXPECT_EQ(now, BBusValue::UInt32(50));
}

TEST_F(BusObjectTest, SignalsCarryTheirArgumentsFromAnyThread) {
  StartLoop();
  client_.Watch(std::string("type='signal',interface='") + kInterface + "'");
  std::thread([&] {
    EXPECT_EQ(object_->EmitSignal(kInterface, "Changed", {BBusValue::String("count"), BBusValue::UInt32(3)}), B_OK);
  }).join();
  EXPECT_TRUE(client_.WaitForSignal([](const SeenSignal& seen) {
    return seen.path == kPath && seen.member == "Changed" &&
           seen.values == std::vector<BBusValue>{BBusValue::String("count"), BBusValue::UInt32(3)};
  }));
  std::string why;
  // The arguments are checked as one signature against the table's "su", so a missing argument is
  // a type error. In the next call the types fit, but the byte ff never occurs in UTF-8, which
  // makes it a value error.
  EXPECT_EQ(object_->EmitSignal(kInterface, "Changed", {BBusValue::String("count")}, &why), B_BAD_TYPE);
  EXPECT_EQ(why, "Changed carries \"su\", not \"s\"");
  EXPECT_EQ(object_->EmitSignal(kInterface, "Changed", {BBusValue::String("\xff"), BBusValue::UInt32(1)}, &why),
            B_BAD_VALUE);
  EXPECT_EQ(object_->EmitSignal(kInterface, "Moved", {}), B_NAME_NOT_FOUND);
}

TEST_F(BusObjectTest, TheObjectManagerListsAndAnnouncesTheObjectsBelowIt) {
  ASSERT_EQ(Make_Job(&state_, 1), B_OK);  // before Run, on the thread that made the application
  // The same interface cannot be served twice at one path.
  BBusObject twin(app_.get(), JobPath(1).c_str());
  ASSERT_EQ(twin.AddInterface(&kJob, &twin), B_OK);
  EXPECT_EQ(twin.Publish(), B_NAME_IN_USE);
  EXPECT_FALSE(twin.IsPublished());
  // Same interface as a job, but the path is not below kPath, so the manager must leave it out
  // while it still answers calls.
  BBusObject outside(app_.get(), "/org/cogniflux/Outside");
  ASSERT_EQ(outside.AddInterface(&kJob, &outside), B_OK);
  ASSERT_EQ(outside.SetProperty(kJobInterface, "State", BBusValue::String("alone")), B_OK);
  ASSERT_EQ(outside.Publish(), B_OK);
  // Publishing fixes the object: a second Publish and a later AddInterface are both refused with
  // the same status.
  EXPECT_EQ(outside.Publish(), B_NOT_ALLOWED);
  EXPECT_EQ(outside.AddInterface(&kExample, nullptr), B_NOT_ALLOWED);
  StartLoop();
  // InterfacesAdded and InterfacesRemoved are sent from the manager's path, not the job's. The
  // job's path is the first value they carry.
  client_.Watch(std::string("type='signal',interface='org.freedesktop.DBus.ObjectManager',path='") + kPath + "'");
  BusAnswer added = Call("AddJob", {BBusValue::UInt32(2)});  // made on the loop thread by the hook
  ASSERT_EQ(added.values.size(), 1u) << added.error_message;
  EXPECT_EQ(added.values[0], BBusValue::ObjectPath(JobPath(2)));
  EXPECT_TRUE(client_.WaitForSignal([](const SeenSignal& seen) {
    return seen.member == "InterfacesAdded" && !seen.values.empty() && seen.values[0] == BBusValue::ObjectPath(JobPath(2));
  }));

  BusAnswer managed = client_.Call(kName, kPath, "org.freedesktop.DBus.ObjectManager", "GetManagedObjects");
  ASSERT_EQ(managed.values.size(), 1u) << managed.error_message;
  // From the outside in: object path to interfaces, interface name to properties, property name to
  // variant. Each level is walked below as entries with the key at ItemAt(0) and the value at
  // ItemAt(1).
  ASSERT_EQ(managed.values[0].Signature(), "a{oa{sa{sv}}}");
  std::map<std::string, BBusValue> objects;  // path -> its interfaces
  for (int32 i = 0; i < managed.values[0].CountItems(); ++i) {
    BBusValue entry = managed.values[0].ItemAt(i);
    std::string path;
    entry.ItemAt(0).GetString(&path);
    objects[path] = entry.ItemAt(1);
  }
  // Jobs 1 and 2 only. The manager's own object is not in its list, nor is the one outside its
  // tree.
  ASSERT_EQ(objects.size(), 2u);
  for (uint32 number : {1u, 2u}) {
    ASSERT_EQ(objects.count(JobPath(number)), 1u) << JobPath(number);
    const BBusValue& interfaces = objects[JobPath(number)];
    BBusValue properties;
    // Searches by name, so the result does not depend on the order of interfaces or on others
    // listed beside the job's. If it is absent, `properties` stays empty and FindString fails
    // below.
    for (int32 i = 0; i < interfaces.CountItems(); ++i) {
      if (interfaces.ItemAt(i).ItemAt(0) == BBusValue::String(kJobInterface)) properties = interfaces.ItemAt(i).ItemAt(1);
    }
    std::string job_state;
    EXPECT_EQ(properties.FindString("State", &job_state), B_OK);
    EXPECT_EQ(job_state, "queued");
  }

  // A job's own method changes its property and emits its signal.
  client_.Watch(std::string("type='signal',interface='") + kJobInterface + "'");
  BusAnswer cancelled = client_.Call(kName, JobPath(1), kJobInterface, "Cancel");
  EXPECT_TRUE(cancelled.arrived && cancelled.error_name.empty()) << cancelled.error_message;
  EXPECT_TRUE(client_.WaitForSignal([](const SeenSignal& seen) {
    std::string s;
    return seen.path == JobPath(1) && seen.member == "Finished" && seen.values.size() == 1 &&
           seen.values[0].FindString("state", &s) == B_OK && s == "cancelled";
  }));
  BusAnswer state = GetProperty(JobPath(1), kJobInterface, "State");
  ASSERT_EQ(state.values.size(), 1u);
  EXPECT_EQ(state.values[0], BBusValue::Variant(BBusValue::String("cancelled")));

  BusAnswer removed = Call("RemoveJob", {BBusValue::UInt32(2)});
  EXPECT_TRUE(removed.arrived && removed.error_name.empty());
  EXPECT_TRUE(client_.WaitForSignal([](const SeenSignal& seen) {
    return seen.member == "InterfacesRemoved" && !seen.values.empty() && seen.values[0] == BBusValue::ObjectPath(JobPath(2));
  }));
  BusAnswer gone = GetProperty(JobPath(2), kJobInterface, "State");
  EXPECT_EQ(gone.error_name, "org.freedesktop.DBus.Error.UnknownObject");

  // An object outside the manager's tree is served, not listed (job 1 is all that is left below).
  BusAnswer alone = GetProperty("/org/cogniflux/Outside", kJobInterface, "State");
  ASSERT_EQ(alone.values.size(), 1u) << alone.error_message;
  EXPECT_EQ(alone.values[0], BBusValue::Variant(BBusValue::String("alone")));
  managed = client_.Call(kName, kPath, "org.freedesktop.DBus.ObjectManager", "GetManagedObjects");
  ASSERT_EQ(managed.values.size(), 1u);
  EXPECT_EQ(managed.values[0].CountItems(), 1);
  // `outside` and `twin` are locals, destroyed at the end of this body and so before TearDown
  // would stop the loop.
  loop_.reset();  // before `outside` goes
}

TEST_F(BusObjectTest, TheCallerIsTheUserAndProcessTheBusDaemonKnows) {
  StartLoop();
  BusAnswer answer = Call("Whoami");
  ASSERT_EQ(answer.values.size(), 3u) << answer.error_name << ": " << answer.error_message;
  // The client lives in the test process, so the caller the application sees is this very user and
  // process.
  EXPECT_EQ(answer.values[0], BBusValue::UInt32(getuid()));
  EXPECT_EQ(answer.values[1], BBusValue::UInt32(static_cast<uint32>(getpid())));
  EXPECT_EQ(answer.values[2], BBusValue::String(""));  // on the host
}

TEST_F(BusObjectTest, TheTypedObjectAndTheEnvelopeShareTheConnectionAndItsNames) {
  std::vector<uint32> seen;
  app_->on_message = [&](BMessage* message) { seen.push_back(message->what); };
  StartLoop();
  status_t status = B_ERROR;
  BMessenger envelope(kSignature, -1, &status);
  ASSERT_EQ(status, B_OK);
  ASSERT_EQ(envelope.SendMessage(four_cc("ping")), B_OK);
  ASSERT_TRUE(app_->WaitForMessages(1));
  EXPECT_EQ(app_->received()[0].message.what, four_cc("ping"));
  // The versioned name and the signature's name lead to the same connection.
  std::string signature_name;
  // The application holds two names on one connection: one derived from its signature, which the
  // messenger uses, and kName. Equal unique names prove that they share it.
  ASSERT_EQ(bus_name_for_signature(kSignature, &signature_name), B_OK);
  EXPECT_EQ(UniqueNameOf(kName), UniqueNameOf(signature_name));

  // A second application does not take the versioned name; queued, it gets it when the first lets it go.
  TestApp second("application/x-vnd.test-typed-second");
  ASSERT_EQ(second.InitCheck(), B_OK);
  // Without the second argument a taken name is refused. With true the request is accepted and
  // waits in the daemon's queue, so B_OK there does not yet mean ownership.
  EXPECT_EQ(second.RequestName(kName), B_NAME_IN_USE);
  EXPECT_EQ(second.RequestName(kName, true), B_OK);
  EXPECT_EQ(second.RequestName("not a name"), B_BAD_VALUE);
  loop_.reset();  // the connection is this thread's again
  EXPECT_EQ(app_->RequestName(kName), B_OK);  // owned already
  EXPECT_EQ(app_->ReleaseName(kName), B_OK);
  // After the release the daemon passes kName to the queued second application, while the
  // signature's name stays with the first, so the two owners differ. Releasing again fails because
  // the first no longer holds the name.
  ASSERT_TRUE(client_.Pump([&] { return UniqueNameOf(kName) != UniqueNameOf(signature_name); }));
  EXPECT_EQ(app_->ReleaseName(kName), B_NAME_NOT_FOUND);
}

// Both interfaces' live introspection (the object's and a job's) against the file that describes them.
IntrospectionShape LiveShape(BusTestClient& client, const std::vector<std::string>& paths) {
  IntrospectionShape shape;
  for (const std::string& path : paths) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(client.bus(), kName, path.c_str(), "org.freedesktop.DBus.Introspectable", "Introspect",
                               &error, &reply, "");
    EXPECT_GE(r, 0) << path << ": " << (error.message ? error.message : "");
    // sd-bus lends this string from inside `reply`, so it is parsed before the message is
    // released. If the call failed it stays null and an empty text goes to the parser.
    const char* xml = nullptr;
    if (r >= 0) sd_bus_message_read(reply, "s", &xml);
    IntrospectionShape part;
    std::string why;
    EXPECT_TRUE(ReadIntrospectionShape(xml != nullptr ? xml : "", &part, &why)) << why;
    shape.insert(part.begin(), part.end());
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
  }
  return shape;
}

TEST_F(BusObjectTest, TheLiveIntrospectionIsTheInterfaceFile) {
  // A job has to exist, or its path would have nothing to introspect and the Job interface would
  // be missing from the live side.
  ASSERT_EQ(Make_Job(&state_, 1), B_OK);
  StartLoop();
  const std::string file_text = test_support::ReadWholeFile(EXAMPLE_INTERFACE_XML);
  ASSERT_FALSE(file_text.empty()) << EXAMPLE_INTERFACE_XML;
  IntrospectionShape file;
  std::string why;
  ASSERT_TRUE(ReadIntrospectionShape(file_text, &file, &why)) << why;
  const IntrospectionShape live = LiveShape(client_, {kPath, JobPath(1)});
  std::vector<std::string> differences = CompareShapes(live, file);
  EXPECT_TRUE(differences.empty()) << ::testing::PrintToString(differences);

  // The comparison sees a changed argument type, a property that stopped announcing its changes, and a
  // missing method.
  std::string changed = file_text;
  // The counts are the lengths of the text searched for: 22, 47 and 21 characters. If the file's
  // wording or spacing changes, find returns npos and replace throws, so these edits must follow
  // the file.
  changed.replace(changed.find("<arg name=\"b\" type=\"i\""), 22, "<arg name=\"b\" type=\"u\"");
  changed.replace(changed.find("<property name=\"Count\" type=\"u\" access=\"read\"/>"), 47,
                  "<property name=\"Count\" type=\"u\" access=\"read\"><annotation "
                  "name=\"org.freedesktop.DBus.Property.EmitsChangedSignal\" value=\"false\"/></property>");
  changed.replace(changed.find("<method name=\"Drop\"/>"), 21, "");
  ASSERT_TRUE(ReadIntrospectionShape(changed, &file, &why)) << why;
  differences = CompareShapes(live, file);
  // Three edits give five lines. The altered argument and the altered property each appear once
  // per side, as live has them and as the file has them, while the removed method is only in live.
  // Live entries come first.
  const std::vector<std::string> expected = {
      "only in live: org.cogniflux.Example1: method Add(in i a, in i b, out i sum)",
      "only in live: org.cogniflux.Example1: method Drop()",
      "only in live: org.cogniflux.Example1: property Count u read "
      "@org.freedesktop.DBus.Property.EmitsChangedSignal=true",
      "only in file: org.cogniflux.Example1: method Add(in i a, in u b, out i sum)",
      "only in file: org.cogniflux.Example1: property Count u read "
      "@org.freedesktop.DBus.Property.EmitsChangedSignal=false",
  };
  EXPECT_EQ(differences, expected);
}

// A caller in a sandbox (bubblewrap, with the sandbox file in its root) is known by the sandbox's id.
class SandboxedCallerTest : public BusObjectTest {
 protected:
  // What the peer printed, run in a sandbox whose root holds `info` as its sandbox file (none when empty).
  std::string CallFromSandbox(const std::string& info) {
    const std::string address = bus_.Address();
    const std::string prefix = "unix:path=";
    // Cuts the socket path out of the address. For "unix:path=/tmp/x/bus,guid=ab" the comma is at
    // 20 and the prefix is 10 long, which leaves the ten characters "/tmp/x/bus". Without a comma
    // the count is huge and substr stops at the end of the address.
    const std::string socket = address.substr(prefix.size(), address.find(',') - prefix.size());
    const std::string socket_dir = socket.substr(0, socket.rfind('/'));
    const std::string peer = TYPED_BUS_PEER;
    const std::string peer_dir = peer.substr(0, peer.rfind('/'));
    // Builds a root with the system's /usr, the peer's directory and the socket's directory. The
    // last two keep their host paths, so the peer's path and the bus address work unchanged
    // inside.
    std::vector<std::string> args = {"--ro-bind", "/usr", "/usr", "--symlink", "usr/lib", "/lib",
                                     "--symlink", "usr/lib64", "/lib64", "--symlink", "usr/bin", "/bin",
                                     "--proc", "/proc", "--dev", "/dev", "--unshare-pid", "--die-with-parent",
                                     "--ro-bind", peer_dir, peer_dir, "--bind", socket_dir, socket_dir};
    if (!info.empty()) {
      // The temporary stream closes at the end of this statement, so the content is on disk before
      // bwrap binds the file. Each case overwrites the same file.
      std::ofstream(dir_.File("info")) << info;
      args.insert(args.end(), {"--ro-bind", dir_.File("info"), "/.flatpak-info"});
    }
    // "--" ends bwrap's own options; what follows is the peer and its three arguments. These must
    // come last, after the optional bind of the sandbox file.
    args.insert(args.end(), {"--setenv", "DBUS_SESSION_BUS_ADDRESS", address, "--", peer, kName, kPath, kInterface});
    test_support::ChildProcess child;
    std::string why;
    if (!child.Start("bwrap", args, {}, &why)) return "bwrap did not start (scripts/install-deps.sh installs it): " + why;
    test_support::ChildProcess::Status status = child.Wait(kPatience);
    if (!status.exited || status.exit_code != 0) return "bwrap: " + status.Describe() + ": " + child.Stderr();
    std::string out = child.Stdout();
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  test_support::TempDir dir_{"cogniflux-sandbox"};
};

TEST_F(SandboxedCallerTest, TheSandboxFileNamesTheCaller) {
  StartLoop();
  const std::string uid = std::to_string(getuid());
  struct Case {
    const char* what;
    std::string info;
    std::string app_id;  // what the peer prints after "uid pid ", or the start of its error line
  };
  // The runtime case holds both sections and expects the name from [Runtime]. Without a file the
  // caller counts as unsandboxed, and "-" stands for its empty id. A file that is present but
  // unusable must give an error, not pass as a caller without a sandbox.
  const std::vector<Case> cases = {
      {"an application", "[Application]\nname=org.example.Sandboxed\nruntime=runtime/org.example.Platform/x86_64/1\n",
       "org.example.Sandboxed"},
      {"a runtime", "[Runtime]\nname=org.example.Platform\n\n[Application]\nname=org.example.Other\n",
       "org.example.Platform"},
      {"no sandbox file", "", "-"},
      {"a bad id", "[Application]\nname=1bad..id\n",
       std::string("error ") + kAccessDenied + ": the sandbox file names \"1bad..id\", which is not a valid application id"},
      {"no name", "# nothing\n[Application]\nruntime=x\n",
       std::string("error ") + kAccessDenied + ": the sandbox file names no application in [Application]"},
  };
  for (const Case& c : cases) {
    std::string printed = CallFromSandbox(c.info);
    // rfind with position 0 matches only at the start, so this tests for a prefix. An error line
    // is compared as a whole, since it has no uid and pid to split off.
    if (c.app_id.rfind("error ", 0) == 0) {
      EXPECT_EQ(printed, c.app_id) << c.what;
      continue;
    }
    std::istringstream words(printed);
    std::string printed_uid;
    uint32 pid = 0;
    std::string app_id;
    // Splits "uid pid app_id" at blanks. If the line is something else, such as a bwrap failure,
    // `pid` ends up 0 and the checks below fail with the printed text.
    words >> printed_uid >> pid >> app_id;
    EXPECT_EQ(printed_uid, uid) << c.what << ": " << printed;
    EXPECT_NE(pid, 0u) << c.what;
    // The peer is a process of its own, so its pid must differ from the test's, while the uid
    // stays that of the user who runs the test.
    EXPECT_NE(pid, static_cast<uint32>(getpid())) << c.what;
    EXPECT_EQ(app_id, c.app_id) << c.what << ": " << printed;
  }
}

}  // namespace
}  // namespace messaging_test
