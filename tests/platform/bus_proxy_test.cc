// The calling side of the typed bus kit on a private bus: a BBusProxy, which owns no name, calls a typed object
// served by an application, gets its results or its errors by name and text, reads its properties, and sees
// the signals of a job it made, including those sent right after the call was answered.
#include "platform/bus_proxy.h"

#include <memory>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/bus_call.h"
#include "platform/bus_object.h"
#include "platform/os.h"
#include "tests/platform/test_app.h"
#include "tests/support/private_bus.h"

namespace messaging_test {
namespace {

// These tests run a served object and its caller in one process over a private bus. SetUp
// publishes an object whose handlers run on a loop thread, while the test thread makes blocking
// calls through the proxy and reads each result from a BBusAnswer. A call's status says only
// whether an answer came: an error sent by the other side still returns B_OK, with the error's
// name and text in the answer. ServedState is shared by both threads, so it is filled before the
// loop starts and its job is dropped after the loop has stopped.
constexpr const char* kName = "org.cogniflux.Proxied1";
constexpr const char* kPath = "/org/cogniflux/Proxied1";
constexpr const char* kInterface = "org.cogniflux.Proxied1";
constexpr const char* kJobInterface = "org.cogniflux.Proxied1.Job";
constexpr const char* kJobPath = "/org/cogniflux/Proxied1/job/1";
constexpr const char* kRefused = "org.cogniflux.Proxied1.Error.Refused";

// SetUp hands this to AddInterface as the user pointer, which is how Start_Job gets it back. The
// application pointer is set before the loop thread exists, so the handler can read it without a
// lock.
struct ServedState {
  BApplication* app = nullptr;
  std::unique_ptr<BBusObject> job;  // loop thread only
};

// Multiplies each item by the factor: 2 with {1, 2.5} gives {2, 5}. The argument types are not
// checked here, because a call that does not match "dad" is answered with InvalidArgs, as the
// error table below expects.
void Scale(BBusCall* call, void*) {
  double factor = 0;
  call->ArgumentAt(0).GetDouble(&factor);
  const BBusValue values = call->ArgumentAt(1);
  std::vector<double> scaled;
  for (double value : values.DoubleItems()) scaled.push_back(value * factor);
  call->Reply({BBusValue::Doubles(scaled)});
}

// Sends the caller's own text back as the error message, so a test can compare the message word
// for word.
void Refuse(BBusCall* call, void*) {
  std::string text;
  call->ArgumentAt(0).GetString(&text);
  call->ReplyError(kRefused, text);
}

void Never(BBusCall* call, void*) { call->Defer(); }  // the handle goes: answered Failed at once

const bus_interface_info kJob = {kJobInterface, {}, {{"Finished", "a{sv}", "result"}}, {{"Pass", "u", 0}}};

// Makes the job, answers with its path, and then, in the same round of the loop, changes it and ends it.
void Start_Job(BBusCall* call, void* state) {
  ServedState* s = static_cast<ServedState*>(state);
  // The job is kept in the shared state because it must outlive this handler: its property change
  // goes out only in a later round of the loop.
  s->job = std::make_unique<BBusObject>(s->app, kJobPath);
  if (s->job->AddInterface(&kJob, nullptr) != B_OK || s->job->Publish() != B_OK) {
    call->ReplyError(kRefused, "no job");
    return;
  }
  // The reply goes first, so the caller learns the path and the signals follow close behind. A
  // caller that began to watch only after reading the path could miss them.
  call->Reply({BBusValue::ObjectPath(kJobPath)});
  s->job->SetProperty(kJobInterface, "Pass", BBusValue::UInt32(7));
  BBusValue result = BBusValue::Dictionary();
  result.AddString("state", "finished");
  s->job->EmitSignal(kJobInterface, "Finished", {result});
}

// Signatures and argument names must pair up: "dad" splits into d and ad, which are named "factor"
// and "values".
const bus_interface_info kServed = {
    kInterface,
    {
        {"Scale", "dad", "factor values", "ad", "scaled", Scale, 0},
        {"Refuse", "s", "text", "", "", Refuse, 0},
        {"Never", "", "", "", "", Never, 0},
        {"StartJob", "", "", "o", "job", Start_Job, 0},
    },
    {},
    {{"Version", "s", B_BUS_PROPERTY_CONST}},
};

class BusProxyTest : public ::testing::Test {
 protected:
  // The order matters: the name is owned and the object is complete and published before the loop
  // starts, and the proxy is used only once the application is ready. A failed ASSERT here keeps
  // the test body from running.
  void SetUp() override {
    ASSERT_TRUE(bus_.ok()) << bus_.error();
    app_ = std::make_unique<TestApp>("application/x-vnd.test-proxied");
    ASSERT_EQ(app_->InitCheck(), B_OK);
    state_.app = app_.get();
    ASSERT_EQ(app_->RequestName(kName), B_OK);
    object_ = std::make_unique<BBusObject>(app_.get(), kPath);
    ASSERT_EQ(object_->AddInterface(&kServed, &state_), B_OK);
    ASSERT_EQ(object_->SetProperty(kInterface, "Version", BBusValue::String("1.2")), B_OK);
    ASSERT_EQ(object_->Publish(), B_OK);
    loop_ = std::make_unique<LoopThread>(app_.get());
    ASSERT_TRUE(app_->WaitUntilReady());
    ASSERT_EQ(proxy_.InitCheck(), B_OK);
  }
  // The loop stops first, since the job belongs to its thread until then. The objects go next,
  // because they were built on the application's pointer, and the application goes last.
  void TearDown() override {
    loop_.reset();
    state_.job.reset();
    object_.reset();
    app_.reset();
  }

  // Members are destroyed in reverse order, so the bus, declared first, outlives the proxy and
  // everything else that is connected to it.
  test_support::PrivateBus bus_;
  std::unique_ptr<TestApp> app_;
  ServedState state_;
  std::unique_ptr<BBusObject> object_;
  std::unique_ptr<LoopThread> loop_;
  BBusProxy proxy_;
};

TEST_F(BusProxyTest, ACallGetsItsResultsOrItsErrorByNameAndText) {
  BBusAnswer answer;
  ASSERT_EQ(proxy_.Call(kName, kPath, kInterface, "Scale", {BBusValue::Double(2), BBusValue::Doubles({1, 2.5})},
                        B_INFINITE_TIMEOUT, &answer),
            B_OK);
  ASSERT_FALSE(answer.IsError()) << answer.error_name << ": " << answer.error_message;
  ASSERT_EQ(answer.values.size(), 1u);
  EXPECT_EQ(answer.values[0].Signature(), "ad");
  const std::span<const double> scaled = answer.values[0].DoubleItems();
  EXPECT_EQ(std::vector<double>(scaled.begin(), scaled.end()), (std::vector<double>{2, 5}));

  // One row for each way a call can fail: the handler refuses, the handler drops the call, the
  // arguments have the wrong types, the member is unknown, or nobody owns the destination.
  const struct {
    const char* member;
    std::vector<BBusValue> arguments;
    const char* destination;
    std::string error_name;
    std::string error_message;  // empty: not compared
  } errors[] = {
      {"Refuse", {BBusValue::String("no network of generation -2")}, kName, kRefused, "no network of generation -2"},
      {"Never", {}, kName, kNotAnsweredError, "Never was not answered"},
      {"Scale", {BBusValue::String("two")}, kName, "org.freedesktop.DBus.Error.InvalidArgs", ""},
      {"Missing", {}, kName, "org.freedesktop.DBus.Error.UnknownMethod", ""},
      {"Scale", {}, "org.cogniflux.Nobody1", "org.freedesktop.DBus.Error.ServiceUnknown", ""},
  };
  for (const auto& e : errors) {
    SCOPED_TRACE(e.member);
    // The answer is reused from the successful call above, so the check for empty values also
    // shows that old results do not linger.
    ASSERT_EQ(proxy_.Call(e.destination, kPath, kInterface, e.member, e.arguments, 5'000'000, &answer), B_OK);
    EXPECT_EQ(answer.error_name, e.error_name);
    if (!e.error_message.empty()) {
      EXPECT_EQ(answer.error_message, e.error_message);
    }
    EXPECT_TRUE(answer.values.empty());
  }
}

TEST_F(BusProxyTest, WhatCannotBeCalledIsSaidWithoutAnAnswer) {
  BBusAnswer answer;
  std::string why;
  // The byte C3 opens a two-byte UTF-8 sequence that never ends, so the string cannot be sent and
  // the reason comes back in the last argument.
  EXPECT_EQ(proxy_.Call(kName, kPath, kInterface, "Refuse", {BBusValue::String("caf\xc3")}, 5'000'000, &answer, &why),
            B_BAD_VALUE);
  EXPECT_FALSE(why.empty());
  EXPECT_EQ(proxy_.Call(kName, "not a path", kInterface, "Refuse", {}, 5'000'000, &answer), B_BAD_VALUE);
  // A call that is taken and never answered in time.
  loop_.reset();  // the served object answers nothing while its loop is stopped
  // Times are in microseconds, so this waits 0.2 seconds. Unlike an error answer, a timeout is
  // reported in the status.
  EXPECT_EQ(proxy_.Call(kName, kPath, kInterface, "Refuse", {BBusValue::String("late")}, 200'000, &answer),
            B_TIMED_OUT);
}

TEST_F(BusProxyTest, PropertiesAreReadWithoutTheirVariant) {
  BBusAnswer answer;
  ASSERT_EQ(proxy_.GetProperty(kName, kPath, kInterface, "Version", 5'000'000, &answer), B_OK);
  ASSERT_EQ(answer.values.size(), 1u) << answer.error_name;
  EXPECT_EQ(answer.values[0], BBusValue::String("1.2"));
  // An unknown property is the other side's error, so the status is still B_OK and only the answer
  // tells.
  ASSERT_EQ(proxy_.GetProperty(kName, kPath, kInterface, "Missing", 5'000'000, &answer), B_OK);
  EXPECT_TRUE(answer.IsError());
  EXPECT_TRUE(answer.values.empty());
}

TEST_F(BusProxyTest, AWatchAddedBeforeTheCallSeesWhatTheJobSendsRightAfterIt) {
  std::vector<BBusSignal> seen;
  // Interface and member stay empty because the two expected signals differ in both. The path
  // namespace alone selects them, and it covers the job before the job exists.
  ASSERT_EQ(proxy_.Watch({.sender = kName, .path = "", .path_namespace = "/org/cogniflux/Proxied1/job",
                          .interface = "", .member = ""},
                         [&seen](const BBusSignal& signal) { seen.push_back(signal); }),
            B_OK);
  BBusAnswer answer;
  ASSERT_EQ(proxy_.Call(kName, kPath, kInterface, "StartJob", {}, 5'000'000, &answer), B_OK);
  ASSERT_FALSE(answer.IsError()) << answer.error_message;
  EXPECT_EQ(answer.values[0], BBusValue::ObjectPath(kJobPath));
  // Allows twenty seconds in all, waiting in slices of 0.1 second so that the loop can end soon
  // after the second signal.
  const bigtime_t deadline = system_time() + 20'000'000;
  while (seen.size() < 2 && system_time() < deadline) ASSERT_NE(proxy_.Wait(100'000), B_BUS_ERROR);
  ASSERT_EQ(seen.size(), 2u);
  // The change goes out with the loop's next round, the signal at once: either may come first.
  const bool changes_first = seen[0].member == "PropertiesChanged";
  const BBusSignal& changed = seen[changes_first ? 0 : 1];
  const BBusSignal& finished = seen[changes_first ? 1 : 0];
  EXPECT_EQ(changed.path, kJobPath);
  EXPECT_EQ(changed.member, "PropertiesChanged");
  ASSERT_EQ(changed.arguments.size(), 3u);
  BBusValue pass;
  // PropertiesChanged carries the interface name, the changed values and the invalidated names, in
  // that order, so index 1 is the dictionary to search.
  ASSERT_EQ(changed.arguments[1].FindValue("Pass", &pass), B_OK);
  EXPECT_EQ(pass, BBusValue::UInt32(7));
  EXPECT_EQ(finished.path, kJobPath);
  EXPECT_EQ(finished.member, "Finished");
  std::string state;
  ASSERT_EQ(finished.arguments.size(), 1u);
  EXPECT_EQ(finished.arguments[0].FindString("state", &state), B_OK);
  EXPECT_EQ(state, "finished");
  // The senders are compared with each other, which shows that both signals came from one
  // connection.
  EXPECT_EQ(finished.sender, changed.sender);
}

// The fixture's application owns kName, while the other name has neither an owner nor a service
// the bus could start for it.
TEST_F(BusProxyTest, OwnersAndServicesAreAskedOfTheBus) {
  EXPECT_TRUE(proxy_.HasOwner(kName));
  EXPECT_FALSE(proxy_.HasOwner("org.cogniflux.Nobody1"));
  EXPECT_EQ(proxy_.StartService("org.cogniflux.Nobody1", 5'000'000), B_NAME_NOT_FOUND);
  EXPECT_FALSE(proxy_.UniqueName().empty());
}

}  // namespace
}  // namespace messaging_test
