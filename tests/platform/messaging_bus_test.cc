// Delivery of messages between applications on a private bus.
#include <signal.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/application.h"
#include "platform/bus_name.h"
#include "platform/message_codec.h"
#include "platform/messenger.h"
#include "platform/roster.h"
#include "tests/platform/test_app.h"
#include "tests/support/private_bus.h"

namespace messaging_test {
namespace {

// The signature the receivers register under. Each test of the fixture has its own bus, so the
// same signature can be used again and again.
constexpr const char* kReceiver = "application/x-vnd.test-receiver";

// Gives each test a fresh bus. The bus is a member, so it is made before the test body runs and
// goes away after the receivers and loops declared in the body.
class MessagingBusTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(bus_.ok()) << bus_.error(); }

  // A messenger to the receiver's primary owner.
  BMessenger Receiver() {
    status_t status = B_ERROR;
    BMessenger messenger(kReceiver, -1, &status);
    EXPECT_EQ(status, B_OK);
    return messenger;
  }

  test_support::PrivateBus bus_;
};

// A message with an item of every kind: each type code, empty items, extreme values.
BMessage EveryType() {
  BMessage m(four_cc("less"));
  const double vector[3] = {0.1, -2.5e-300, 1e308};
  m.AddString("signature_app", "application/x-vnd.client");
  m.AddString("signature_app", "");
  m.AddString("utf8", "caf\xc3\xa9");
  m.AddInt32("neurons_in_layer", INT32_MIN);
  m.AddInt32("neurons_in_layer", INT32_MAX);
  m.AddInt64("id", INT64_MIN);
  m.AddDouble("learning_rate", 0.3);
  m.AddData("input_values", B_DOUBLE_TYPE, vector, sizeof vector);
  m.AddData("input_values", B_DOUBLE_TYPE, vector, 0);
  m.AddFloat("float", -0.0f);
  const bool yes = true;
  m.AddData("bool", B_BOOL_TYPE, &yes, 1);
  m.AddData("raw", B_RAW_TYPE, "\0\x01\xff", 3);
  m.AddData("raw", B_RAW_TYPE, "", 0);
  m.AddData("custom", four_cc("ZZZZ"), "", 0);
  return m;
}

TEST_F(MessagingBusTest, SynchronousRoundTripKeepsEveryTypeBothWays) {
  TestApp receiver(kReceiver);
  ASSERT_EQ(receiver.InitCheck(), B_OK);
  receiver.on_message = [](BMessage* m) {
    // The copy carries no reply obligation, so the echo is sent through m, the received message.
    BMessage echo(*m);
    echo.what = four_cc("echo");
    EXPECT_EQ(m->SendReply(&echo), B_OK);
  };
  LoopThread loop(&receiver);
  BMessage sent = EveryType();
  BMessage reply;
  ASSERT_EQ(Receiver().SendMessage(&sent, &reply), B_OK);
  ASSERT_TRUE(receiver.WaitForMessages(1));
  Received got = receiver.received()[0];
  EXPECT_TRUE(got.waiting);
  EXPECT_TRUE(SameMessage(got.message, sent));
  EXPECT_EQ(reply.what, four_cc("echo"));
  // Only the code was changed by the handler; putting it back lets the whole reply be compared
  // with what was sent.
  reply.what = sent.what;
  EXPECT_TRUE(SameMessage(reply, sent));
  EXPECT_FALSE(reply.IsSourceWaiting());
}

TEST_F(MessagingBusTest, AcknowledgementIsTheReplyAndOnlyOneIsSent) {
  TestApp receiver(kReceiver);
  std::vector<status_t> results;
  receiver.on_message = [&results](BMessage* m) {
    BMessage ack(four_cc("rslt"));
    ack.AddString("GetIt", "Your request is in loop");
    results.push_back(m->SendReply(&ack));
    // Turns "no longer waiting" into B_OK, so one vector can hold all three outcomes.
    results.push_back(m->IsSourceWaiting() ? B_ERROR : B_OK);
    results.push_back(m->SendReply(four_cc("more")));
  };
  LoopThread loop(&receiver);
  BMessage request(four_cc("thin"));
  BMessage reply;
  ASSERT_EQ(Receiver().SendMessage(&request, &reply), B_OK);
  EXPECT_EQ(reply.what, four_cc("rslt"));
  EXPECT_STREQ(reply.FindString("GetIt"), "Your request is in loop");
  // The reply can arrive while the handler still runs its last two steps, so the test waits before
  // it reads results.
  ASSERT_TRUE(receiver.WaitForMessages(1));
  EXPECT_EQ(results, (std::vector<status_t>{B_OK, B_OK, B_BAD_REPLY}));
}

// With no handler set nobody replies, so the sender is answered on the receiver's behalf once the
// message is handled. The send itself counts as a success, and the lack of a reply shows only in
// the code B_NO_REPLY.
TEST_F(MessagingBusTest, UnansweredSynchronousMessageGetsNoReply) {
  TestApp receiver(kReceiver);
  LoopThread loop(&receiver);
  BMessage request(four_cc("what"));
  request.AddInt32("x", 1);
  // Old code and content that must be gone afterwards, as the outcome replaces the whole message.
  BMessage reply(12345);
  reply.AddInt32("stale", 1);
  ASSERT_EQ(Receiver().SendMessage(&request, &reply), B_OK);
  EXPECT_EQ(reply.what, B_NO_REPLY);
  EXPECT_TRUE(reply.IsEmpty());
}

// Polls `delivery` until it leaves kPending (or the patience runs out).
BDelivery::State Settled(BDelivery* delivery) {
  // The steady clock isn't moved by changes of the system time. If the patience runs out, the last
  // state, kPending, is returned and the caller's comparison fails instead of the test hanging.
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  BDelivery::State state = delivery->Poll();
  while (state == BDelivery::State::kPending && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    state = delivery->Poll();
  }
  return state;
}

TEST_F(MessagingBusTest, ATrackedSendIsAnsweredOnceTheTargetHasHandledIt) {
  TestApp receiver(kReceiver);
  std::atomic<bool> release{false};
  // Holds the loop thread inside the handler until the test lets it go, so that the pending state
  // can be observed.
  receiver.on_message = [&release](BMessage*) {
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  LoopThread loop(&receiver);
  BMessenger messenger = Receiver();
  BDelivery delivery;
  EXPECT_EQ(delivery.Poll(), BDelivery::State::kIdle);
  BMessage first(four_cc("lepr"));
  first.AddInt32("n", 1);
  ASSERT_EQ(messenger.SendTracked(&first, &delivery), B_OK);
  // Gives the message time to reach the handler; without the pause, pending could just mean that
  // it was still on its way.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(delivery.Poll(), BDelivery::State::kPending) << "the handler has not returned yet";
  BMessage second(four_cc("lepr"));
  second.AddInt32("n", 2);
  // One BDelivery follows one send at a time. While the first is pending another is refused with
  // B_BUSY, and nothing goes out for it.
  EXPECT_EQ(messenger.SendTracked(&second, &delivery), B_BUSY);
  release = true;
  EXPECT_EQ(Settled(&delivery), BDelivery::State::kAnswered);
  ASSERT_EQ(messenger.SendTracked(&second, &delivery), B_OK);
  EXPECT_EQ(Settled(&delivery), BDelivery::State::kAnswered);
  ASSERT_TRUE(receiver.WaitForMessages(2));
  const std::vector<Received> got = receiver.received();
  ASSERT_EQ(got.size(), 2u) << "the refused send sent nothing";
  // A tracked send asks for an answer, so the target sees a waiting sender like that of a
  // synchronous send.
  EXPECT_TRUE(got[0].waiting);
  EXPECT_EQ(got[0].message.FindInt32("n"), 1);
  EXPECT_EQ(got[1].message.FindInt32("n"), 2);
}

TEST_F(MessagingBusTest, ATrackedSendFailsWhenTheTargetLeavesWithoutHandlingIt) {
  BDelivery delivery;
  {
    TestApp receiver(kReceiver);  // registered, but its loop never runs
    BMessage message(four_cc("lepr"));
    ASSERT_EQ(Receiver().SendTracked(&message, &delivery), B_OK);
    EXPECT_EQ(delivery.Poll(), BDelivery::State::kPending);
  }
  // The receiver has gone with the message still unhandled; the sender learns of it as a failure
  // and is not left pending.
  EXPECT_EQ(Settled(&delivery), BDelivery::State::kFailed);
}

TEST_F(MessagingBusTest, AnOverwrittenMessageIsStillAnswered) {
  TestApp receiver(kReceiver);
  // The handler replaces the content of the received message. The duty to reply belongs to the
  // object and survives that, so the sender can still be answered.
  receiver.on_message = [](BMessage* m) { *m = BMessage(four_cc("new ")); };
  LoopThread loop(&receiver);
  BMessage request(four_cc("old "));
  BMessage reply;
  ASSERT_EQ(Receiver().SendMessage(&request, &reply), B_OK);
  EXPECT_EQ(reply.what, B_NO_REPLY);
}

TEST_F(MessagingBusTest, AsynchronousSendsArriveInOrderAndCannotBeAnswered) {
  TestApp receiver(kReceiver);
  std::vector<status_t> replies;
  receiver.on_message = [&replies](BMessage* m) { replies.push_back(m->SendReply(four_cc("nope"))); };
  LoopThread loop(&receiver);
  BMessenger messenger = Receiver();
  constexpr int kCount = 50;
  for (int32 i = 0; i < kCount; ++i) {
    // The number in each message shows the order of arrival when it is compared with the position
    // in the receiver's list.
    BMessage m(four_cc("asyn"));
    m.AddInt32("n", i);
    ASSERT_EQ(messenger.SendMessage(&m), B_OK);
  }
  ASSERT_EQ(messenger.SendMessage(four_cc("last")), B_OK);
  ASSERT_TRUE(receiver.WaitForMessages(kCount + 1));
  std::vector<Received> got = receiver.received();
  for (int32 i = 0; i < kCount; ++i) {
    EXPECT_FALSE(got[static_cast<size_t>(i)].waiting);
    EXPECT_EQ(got[static_cast<size_t>(i)].message.FindInt32("n"), i);
  }
  EXPECT_EQ(got[kCount].message.what, four_cc("last"));
  EXPECT_EQ(replies, std::vector<status_t>(kCount + 1, B_BAD_REPLY));
}

// Messages that are waiting before the loop starts arrive in one burst, more than the loop takes per round.
TEST_F(MessagingBusTest, ABurstLargerThanOneRoundIsAllDelivered) {
  TestApp receiver(kReceiver);
  BMessenger messenger = Receiver();
  constexpr int kCount = 300;
  for (int32 i = 0; i < kCount; ++i) {
    BMessage m(four_cc("brst"));
    m.AddInt32("n", i);
    ASSERT_EQ(messenger.SendMessage(&m), B_OK);
  }
  // Posted straight to the loop and not sent over the bus, so its place among the others isn't
  // fixed. It counts towards the 301 messages awaited but is skipped in the order check.
  ASSERT_EQ(receiver.PostMessage(four_cc("post")), B_OK);
  LoopThread loop(&receiver);
  ASSERT_TRUE(receiver.WaitForMessages(kCount + 1));
  int32 next = 0;
  for (const Received& r : receiver.received()) {
    if (r.message.what == four_cc("brst")) {
      // next moves on once per message, as EXPECT_EQ evaluates its arguments once; a lost, doubled
      // or swapped message breaks the sequence.
      EXPECT_EQ(r.message.FindInt32("n"), next++);
    }
  }
  EXPECT_EQ(next, kCount);
}

TEST_F(MessagingBusTest, ManyThreadsSendAtOnceEachOnItsOwnConnection) {
  TestApp receiver(kReceiver);
  receiver.on_message = [](BMessage* m) {
    BMessage echo(*m);
    m->SendReply(&echo);
  };
  LoopThread loop(&receiver);
  const BMessenger messenger = Receiver();  // shared read-only
  constexpr int kThreads = 4;
  constexpr int kEach = 25;
  std::atomic<int> good{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value, since the loop variable changes while the threads run.
    senders.emplace_back([&, t] {
      for (int32 i = 0; i < kEach; ++i) {
        BMessage m(four_cc("many"));
        m.AddInt32("thread", t);
        m.AddInt32("n", i);
        BMessage reply;
        // Both numbers must come back, so a reply that reached the wrong thread or the wrong call
        // isn't counted as good.
        if (messenger.SendMessage(&m, &reply) == B_OK && reply.FindInt32("thread") == t &&
            reply.FindInt32("n") == i) {
          good.fetch_add(1);
        }
        // True for i = 0, 5, 10, 15 and 20: five asynchronous messages per thread, so the receiver
        // gets 4 * 25 + 4 * 5 = 120 in all.
        if (i % 5 == 0) messenger.SendMessage(four_cc("asyn"));
      }
    });
  }
  for (std::thread& s : senders) s.join();
  EXPECT_EQ(good.load(), kThreads * kEach);
  EXPECT_TRUE(receiver.WaitForMessages(kThreads * kEach + kThreads * 5));
}

TEST_F(MessagingBusTest, ReplyFromAnotherThreadIsRefused) {
  TestApp receiver(kReceiver);
  status_t from_other_thread = B_OK;
  receiver.on_message = [&from_other_thread](BMessage* m) {
    // The handler waits for the other thread, so m stays valid while it is used there, and the
    // result is stored before the accepted reply goes out and lets the test read it.
    std::thread other([&] { from_other_thread = m->SendReply(four_cc("othr")); });
    other.join();
    m->SendReply(four_cc("mine"));
  };
  LoopThread loop(&receiver);
  BMessage request(four_cc("ask "));
  BMessage reply;
  ASSERT_EQ(Receiver().SendMessage(&request, &reply), B_OK);
  EXPECT_EQ(reply.what, four_cc("mine"));
  EXPECT_EQ(from_other_thread, B_NOT_ALLOWED);
}

TEST_F(MessagingBusTest, SynchronousSendFromALoopToItselfIsRefused) {
  TestApp receiver(kReceiver);
  std::vector<status_t> results;
  receiver.on_message = [&results](BMessage* m) {
    // The question sent below comes back to this same handler; without this return it would send
    // another one each time.
    if (m->what != four_cc("self")) return;
    BMessenger self(kReceiver);
    BMessage question(four_cc("loop"));
    BMessage reply;
    results.push_back(self.SendMessage(&question, &reply));  // would wait for itself for ever
    results.push_back(self.SendMessage(&question));           // asynchronous: queued for later
  };
  LoopThread loop(&receiver);
  ASSERT_EQ(Receiver().SendMessage(four_cc("self")), B_OK);
  // Two messages: "self" and the asynchronous question the handler queued for its own loop. The
  // synchronous one was refused and does not arrive.
  ASSERT_TRUE(receiver.WaitForMessages(2));
  EXPECT_EQ(results, (std::vector<status_t>{B_WOULD_BLOCK, B_OK}));
  EXPECT_EQ(receiver.received()[1].message.what, four_cc("loop"));
}

TEST_F(MessagingBusTest, AnExceptionOfTheHandlerLeavesRunAfterAnsweringTheSender) {
  TestApp receiver(kReceiver);
  receiver.on_message = [](BMessage*) { throw std::runtime_error("handler failed"); };
  std::string caught;
  // A plain thread in place of LoopThread: the test has to catch what Run throws, and an exception
  // that leaves a thread's function ends the process.
  std::thread loop([&] {
    try {
      receiver.Run();
    } catch (const std::runtime_error& e) {
      caught = e.what();
    }
  });
  BMessage request(four_cc("boom"));
  BMessage reply;
  EXPECT_EQ(Receiver().SendMessage(&request, &reply), B_OK);
  EXPECT_EQ(reply.what, B_NO_REPLY);
  loop.join();
  EXPECT_EQ(caught, "handler failed");
}

TEST_F(MessagingBusTest, ReplyTimeOut) {
  TestApp receiver(kReceiver);
  // The mutex, the condition and the flag are declared before the loop, because the handler uses
  // them from the loop's thread.
  std::mutex mutex;
  std::condition_variable released_cv;
  bool released = false;
  receiver.on_message = [&](BMessage*) {
    std::unique_lock<std::mutex> lock(mutex);
    released_cv.wait(lock, [&] { return released; });
  };
  LoopThread loop(&receiver);
  BMessage request(four_cc("slow"));
  BMessage reply;
  // The last argument limits the wait for the reply, the one before it the delivery. The handler
  // is blocked, so only the reply limit can run out.
  EXPECT_EQ(Receiver().SendMessage(&request, &reply, B_INFINITE_TIMEOUT, 20000), B_TIMED_OUT);
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Set under the mutex the handler waits with, so the change can't fall between its check and
    // its sleep and the wake-up be missed.
    released = true;
  }
  released_cv.notify_all();
  ASSERT_TRUE(receiver.WaitForMessages(1));
}

TEST_F(MessagingBusTest, PostedMessagesAndQuitFromOtherThreads) {
  TestApp receiver(kReceiver);
  LoopThread loop(&receiver);
  ASSERT_TRUE(receiver.WaitUntilReady());
  BMessage posted(four_cc("post"));
  posted.AddString("s", "x");
  ASSERT_EQ(receiver.PostMessage(&posted), B_OK);
  posted.AddString("s", "changed after posting");
  ASSERT_EQ(receiver.PostMessage(four_cc("pst2")), B_OK);
  ASSERT_TRUE(receiver.WaitForMessages(2));
  std::vector<Received> got = receiver.received();
  EXPECT_FALSE(got[0].waiting);
  int32 count = 0;
  ASSERT_EQ(got[0].message.GetInfo("s", nullptr, &count), B_OK);
  EXPECT_EQ(count, 1);  // a copy was posted
  EXPECT_EQ(got[1].message.what, four_cc("pst2"));
  receiver.Quit();
  EXPECT_TRUE(loop.WaitUntilEnded());
}

TEST_F(MessagingBusTest, QuitRequestedEndsRunOnlyWhenItAgrees) {
  TestApp receiver(kReceiver);
  std::atomic<bool> agree{false};
  // The loop thread asks this for each quit request; the test changes the answer from another
  // thread, hence the atomic.
  receiver.on_quit_requested = [&agree] { return agree.load(); };
  LoopThread loop(&receiver);
  BMessenger messenger = Receiver();
  BMessage quit(B_QUIT_REQUESTED);
  BMessage reply;
  ASSERT_EQ(messenger.SendMessage(&quit, &reply), B_OK);  // refused: the loop goes on and answers
  EXPECT_EQ(reply.what, B_NO_REPLY);
  ASSERT_TRUE(receiver.WaitForQuitRequests(1));
  // Set before the post, so the second request can't still meet the old answer.
  agree = true;
  ASSERT_EQ(receiver.PostMessage(B_QUIT_REQUESTED), B_OK);
  EXPECT_TRUE(loop.WaitUntilEnded());
  EXPECT_TRUE(receiver.received().empty());  // quit requests never reach MessageReceived
}

TEST_F(MessagingBusTest, TerminationSignalPostsAQuitRequest) {
  for (int sig : {SIGTERM, SIGINT}) {
    // Each signal gets a new application. The one before is destroyed at the end of its round, and
    // be_app has to point to the new one.
    TestApp receiver(kReceiver);
    ASSERT_EQ(be_app, &receiver);
    LoopThread loop(&receiver);
    // The signal goes out only after the loop is ready. By default both signals end the process,
    // and here they have to arrive as a quit request instead.
    ASSERT_TRUE(receiver.WaitUntilReady());
    ASSERT_EQ(kill(getpid(), sig), 0);
    EXPECT_TRUE(loop.WaitUntilEnded()) << sig;
    EXPECT_TRUE(receiver.WaitForQuitRequests(1));
  }
}

TEST_F(MessagingBusTest, PulsesWhenAsked) {
  TestApp receiver(kReceiver);
  LoopThread loop(&receiver);
  // Set from the test thread while the loop may already be running, so a running loop has to take
  // up the new rate.
  receiver.SetPulseRate(2000);
  EXPECT_TRUE(receiver.WaitForPulses(3));
}

TEST_F(MessagingBusTest, SizeCheckBeforeSending) {
  TestApp receiver(kReceiver);
  std::vector<status_t> big_replies;
  receiver.on_message = [&big_replies](BMessage* m) {
    if (m->what == four_cc("big?")) {
      BMessage big(four_cc("big!"));
      big.AddData("x", B_RAW_TYPE, std::string(kMaxWireArraySize, 'r').data(),
                  static_cast<ssize_t>(kMaxWireArraySize));  // its array is 20 bytes longer than the limit
      big_replies.push_back(m->SendReply(&big));
    } else if (m->IsSourceWaiting()) {
      // Replies with the size received and not the data, which is enough to see that nothing was
      // cut off.
      BMessage size(four_cc("size"));
      const void* data = nullptr;
      ssize_t bytes = 0;
      m->FindData("x", B_RAW_TYPE, &data, &bytes);
      size.AddInt64("bytes", bytes);
      m->SendReply(&size);
    }
  };
  LoopThread loop(&receiver);
  BMessenger messenger = Receiver();
  // One raw field "x" with one item of n bytes takes 20 + n bytes of field array.
  const size_t largest = kMaxWireArraySize - 20;
  // One byte longer than the largest item, so both messages can be built from the same buffer.
  std::string payload(largest + 1, 'p');
  BMessage at_limit(four_cc("data"));
  at_limit.AddData("x", B_RAW_TYPE, payload.data(), static_cast<ssize_t>(largest));
  ASSERT_EQ(at_limit.WireSize(), kMaxWireArraySize);
  BMessage over(four_cc("data"));
  over.AddData("x", B_RAW_TYPE, payload.data(), static_cast<ssize_t>(largest + 1));
  ASSERT_EQ(over.WireSize(), kMaxWireArraySize + 1);

  BMessage reply;
  // One byte too many is refused by the synchronous and the asynchronous send alike.
  EXPECT_EQ(messenger.SendMessage(&over, &reply), B_MESSAGE_TOO_LARGE);
  EXPECT_EQ(messenger.SendMessage(&over), B_MESSAGE_TOO_LARGE);
  // The largest message the bus takes does travel, and the sender keeps its connection.
  ASSERT_EQ(messenger.SendMessage(&at_limit, &reply), B_OK);
  EXPECT_EQ(reply.what, four_cc("size"));
  EXPECT_EQ(reply.FindInt64("bytes"), static_cast<int64>(largest));
  // A reply that is too large is refused; the sender then gets B_NO_REPLY.
  BMessage ask(four_cc("big?"));
  ASSERT_EQ(messenger.SendMessage(&ask, &reply), B_OK);
  // The handler's only reply was refused, so the sender was still waiting when the handler
  // returned and got the answer for unanswered messages.
  EXPECT_EQ(reply.what, B_NO_REPLY);
  EXPECT_EQ(big_replies, std::vector<status_t>{B_MESSAGE_TOO_LARGE});
  // A name on the bus belongs to a connection, so still being primary shows that the receiver's
  // connection was not dropped over the large messages.
  EXPECT_TRUE(receiver.IsPrimary());
}

TEST_F(MessagingBusTest, LostBusEndsRunWithOneLine) {
  TestApp receiver(kReceiver);
  ::testing::internal::CaptureStderr();
  {
    LoopThread loop(&receiver);
    ASSERT_TRUE(receiver.WaitUntilReady());
    bus_.Stop();
    EXPECT_TRUE(loop.WaitUntilEnded());
  }
  // Read after the block, when the loop has ended, so a late second line would be caught too.
  std::string log = ::testing::internal::GetCapturedStderr();
  const std::string line = "lost the connection to the session bus";
  ASSERT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find(line, log.find(line) + 1), std::string::npos) << log;
  // The signature has to stand right after the prefix, which is 11 characters long. If neither is
  // in the log, the left side is npos and the right side wraps round to 10, so the check fails
  // then as well.
  EXPECT_EQ(log.find(kReceiver), log.find("cogniflux: ") + std::strlen("cogniflux: ")) << log;
}

// Raw Deliver calls that no BMessenger would send: refused with a D-Bus error before the application.
TEST_F(MessagingBusTest, MalformedCallsAreRefusedAndTheReceiverGoesOn) {
  TestApp receiver(kReceiver);
  LoopThread loop(&receiver);
  std::string name;
  ASSERT_EQ(bus_name_for_signature(kReceiver, &name), B_OK);

  sd_bus* raw = nullptr;
  ASSERT_GE(sd_bus_open_user(&raw), 0);
  using Build = int (*)(sd_bus_message*);
  struct Case {
    const char* what;
    Build build;
    const char* error_name;
  };
  // Appends one field (name, type) with the given items.
  static auto field = [](sd_bus_message* m, const char* field_name, uint32_t type,
                         std::vector<std::string> items) {
    // Each step runs only if the ones before succeeded, so the first negative error code is what
    // comes back.
    int r = sd_bus_message_open_container(m, 'r', "suaay");
    if (r >= 0) r = sd_bus_message_append(m, "su", field_name, type);
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "ay");
    for (const std::string& item : items) {
      // Added as a byte array with its length, so empty items and inner NULs go out unchanged.
      if (r >= 0) r = sd_bus_message_append_array(m, 'y', item.data(), item.size());
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r;
  };
  static auto message = [](sd_bus_message* m, auto&& fields) {
    // The body is the message code and then the array of fields, which the callable fills in.
    // field and message are static, so the lambdas in the table can use them without capturing and
    // still convert to Build.
    int r = sd_bus_message_append(m, "u", four_cc("evil"));
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "(suaay)");
    if (r >= 0) r = fields(m);
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r;
  };
  const char* malformed = kMalformedMessageError;
  // The first body lacks the field array and fails on its signature, hence the different error
  // name. The others have the right signature, "ua(suaay)", and fail on the rules for items and
  // fields; one bad item or field is enough to refuse the whole call.
  const Case cases[] = {
      {"wrong body signature", [](sd_bus_message* m) { return sd_bus_message_append(m, "u", 1u); },
       SD_BUS_ERROR_INVALID_ARGS},
      {"LONG of 3 bytes",
       [](sd_bus_message* m) { return message(m, [](sd_bus_message* b) { return field(b, "n", B_INT32_TYPE, {"abc"}); }); },
       malformed},
      {"LLNG of 4 bytes",
       [](sd_bus_message* m) { return message(m, [](sd_bus_message* b) { return field(b, "n", B_INT64_TYPE, {"abcd"}); }); },
       malformed},
      {"DBLE of 7 bytes",
       [](sd_bus_message* m) {
         return message(m, [](sd_bus_message* b) { return field(b, "d", B_DOUBLE_TYPE, {"1234567"}); });
       },
       malformed},
      {"CSTR without its NUL",
       [](sd_bus_message* m) { return message(m, [](sd_bus_message* b) { return field(b, "s", B_STRING_TYPE, {"abc"}); }); },
       malformed},
      {"CSTR with an inner NUL",
       [](sd_bus_message* m) {
         return message(m, [](sd_bus_message* b) {
           return field(b, "s", B_STRING_TYPE, {std::string("a\0b\0", 4)});
         });
       },
       malformed},
      {"a bad item after a good one",
       [](sd_bus_message* m) {
         return message(m, [](sd_bus_message* b) { return field(b, "n", B_INT32_TYPE, {"abcd", ""}); });
       },
       malformed},
      {"a field twice",
       [](sd_bus_message* m) {
         return message(m, [](sd_bus_message* b) {
           int r = field(b, "n", B_INT32_TYPE, {"abcd"});
           return r < 0 ? r : field(b, "n", B_INT32_TYPE, {"efgh"});
         });
       },
       malformed},
      {"an empty field name",
       [](sd_bus_message* m) { return message(m, [](sd_bus_message* b) { return field(b, "", B_RAW_TYPE, {"x"}); }); },
       malformed},
      {"a field without items",
       [](sd_bus_message* m) { return message(m, [](sd_bus_message* b) { return field(b, "n", B_RAW_TYPE, {}); }); },
       malformed},
  };
  for (const Case& c : cases) {
    for (bool expect_reply : {false, true}) {
      sd_bus_message* call = nullptr;
      ASSERT_GE(sd_bus_message_new_method_call(raw, &call, name.c_str(), kMessengerPath, kMessengerInterface,
                                               kDeliverMethod),
                0);
      ASSERT_GE(c.build(call), 0) << c.what;
      sd_bus_error error = SD_BUS_ERROR_NULL;
      sd_bus_message* answer = nullptr;
      if (expect_reply) {
        // The refusal comes back as a D-Bus error, which sd_bus_call turns into a negative result
        // and the error name.
        EXPECT_LT(sd_bus_call(raw, call, 0, &error, &answer), 0) << c.what;
        EXPECT_STREQ(error.name, c.error_name) << c.what;
      } else {
        // Nobody can be told of a refused asynchronous call; it is dropped.
        ASSERT_GE(sd_bus_message_set_expect_reply(call, 0), 0);
        ASSERT_GE(sd_bus_send(raw, call, nullptr), 0);
      }
      sd_bus_error_free(&error);
      sd_bus_message_unref(answer);
      sd_bus_message_unref(call);
    }
  }
  // Sends what is still queued before closing, so the asynchronous calls do go out.
  sd_bus_flush_close_unref(raw);

  // The receiver still runs, still owns its name, and has seen none of them.
  BMessage good(four_cc("good"));
  BMessage reply;
  ASSERT_EQ(Receiver().SendMessage(&good, &reply), B_OK);
  EXPECT_EQ(reply.what, B_NO_REPLY);
  EXPECT_TRUE(receiver.IsPrimary());
  ASSERT_TRUE(receiver.WaitForMessages(1));
  std::vector<Received> got = receiver.received();
  // Just the good one: a malformed call that had got through would be counted here.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].message.what, four_cc("good"));
}

TEST_F(MessagingBusTest, BadSignaturesAreRefusedEverywhere) {
  // D-Bus allows 255 characters for a bus name, so 300 can't fit whatever is added.
  const std::string too_long(300, 'x');
  ::testing::internal::CaptureStderr();
  BApplication app(too_long.c_str());
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(app.InitCheck(), B_BAD_SIGNATURE);
  EXPECT_NE(log.find("too long"), std::string::npos) << log;
  // Run returns the error of the constructor instead of starting a loop.
  EXPECT_EQ(app.Run(), B_BAD_SIGNATURE);
  status_t status = B_OK;
  BMessenger messenger(too_long.c_str(), -1, &status);
  EXPECT_EQ(status, B_BAD_SIGNATURE);
  EXPECT_FALSE(messenger.IsValid());
  BList teams;
  EXPECT_EQ(be_roster->GetAppList(too_long.c_str(), &teams), B_BAD_SIGNATURE);
}

TEST_F(MessagingBusTest, NobodyRunning) {
  status_t status = B_OK;
  BMessenger nobody("application/x-vnd.nobody", -1, &status);
  EXPECT_EQ(status, B_NAME_NOT_FOUND);
  EXPECT_FALSE(nobody.IsValid());
  EXPECT_EQ(nobody.SendMessage(four_cc("test")), B_NO_INIT);
  BMessage m(1);
  BMessage reply;
  EXPECT_EQ(nobody.SendMessage(&m, &reply), B_NO_INIT);
  // Asked for one given team the error is B_BAD_TEAM_ID; with -1, for any team, it was
  // B_NAME_NOT_FOUND.
  BMessenger no_team("application/x-vnd.nobody", 12345, &status);
  EXPECT_EQ(status, B_BAD_TEAM_ID);
  BList teams;
  // A leftover entry, to show that the list is emptied even when nothing is found. Nobody running
  // is a result, not an error.
  teams.AddItem(&status);
  EXPECT_EQ(be_roster->GetAppList("application/x-vnd.nobody", &teams), B_OK);
  EXPECT_TRUE(teams.IsEmpty());
  EXPECT_FALSE(BMessenger().IsValid());
}

TEST(MessagingNoBusTest, WithoutABusNothingConnects) {
  const char* previous = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Copied, because the pointer from getenv may no longer be valid after setenv.
  std::string saved = previous != nullptr ? previous : "";
  // Points to a socket that isn't there, so connecting fails. The test doesn't use the fixture, as
  // no bus is wanted.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/cogniflux-bus", 1);
  {
    BApplication app(kReceiver);
    EXPECT_EQ(app.InitCheck(), B_BUS_ERROR);
    EXPECT_FALSE(app.IsPrimary());
    EXPECT_EQ(app.WaitUntilPrimary(0), B_NO_INIT);
    BList teams;
    EXPECT_EQ(be_roster->GetAppList(kReceiver, &teams), B_BUS_ERROR);
    status_t status = B_OK;
    BMessenger messenger(kReceiver, -1, &status);
    EXPECT_EQ(status, B_BUS_ERROR);
  }
  // Puts the environment back for the tests that follow in the same process; a variable that was
  // unset is removed again and not left empty.
  if (previous != nullptr) {
    setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
  } else {
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
}

// A handler learns the team that sent each message from the bus, whichever thread (and so connection)
// sent it; copies keep it; messages posted or made here have none.
TEST_F(MessagingBusTest, TheSourceTeamIsTheSendingProcess) {
  TestApp receiver(kReceiver);
  std::vector<team_id> teams;  // loop thread only, until the loop has ended
  receiver.on_message = [&teams](BMessage* m) {
    teams.push_back(m->SourceTeam());
    // Asking a copy as well gives two entries for each message: the four sent over the bus make 8,
    // the posted one 2.
    const BMessage copy(*m);
    teams.push_back(copy.SourceTeam());
  };
  {
    LoopThread loop(&receiver);
    auto send = [this] {
      BMessage request(four_cc("who?"));
      BMessage reply;
      EXPECT_EQ(Receiver().SendMessage(&request, &reply), B_OK);
      EXPECT_EQ(Receiver().SendMessage(four_cc("asyn")), B_OK);
    };
    std::thread other(send);
    other.join();
    send();
    BMessage posted(four_cc("post"));
    ASSERT_EQ(receiver.PostMessage(&posted), B_OK);
    ASSERT_TRUE(receiver.WaitForMessages(5));
  }
  // Four messages from the bus and one posted (which may be handled before the last asynchronous one), each
  // asked and then its copy.
  ASSERT_EQ(teams.size(), 10u);
  EXPECT_EQ(std::count(teams.begin(), teams.end(), team_id(getpid())), 8);
  EXPECT_EQ(std::count(teams.begin(), teams.end(), B_ERROR), 2);
  EXPECT_EQ(BMessage(four_cc("made")).SourceTeam(), B_ERROR);
}

// A sender whose connection has gone before anyone asks: the team can no longer be known.
TEST_F(MessagingBusTest, TheSourceTeamOfAGoneSenderIsNotFound) {
  TestApp receiver(kReceiver);
  LoopThread loop(&receiver);
  sd_bus* raw = nullptr;
  ASSERT_GE(sd_bus_open_user(&raw), 0);
  std::string name;
  ASSERT_EQ(bus_name_for_signature(kReceiver, &name), B_OK);
  const char* unique = nullptr;
  ASSERT_GE(sd_bus_get_unique_name(raw, &unique), 0);
  // Copied, as the name belongs to the connection, which is closed before the name is used.
  const std::string gone_name = unique;
  sd_bus_message* call = nullptr;
  ASSERT_GE(sd_bus_message_new_method_call(raw, &call, name.c_str(), kMessengerPath, kMessengerInterface,
                                           kDeliverMethod),
            0);
  ASSERT_GE(sd_bus_message_append(call, "u", four_cc("bye!")), 0);
  ASSERT_GE(sd_bus_message_open_container(call, 'a', "(suaay)"), 0);
  ASSERT_GE(sd_bus_message_close_container(call), 0);
  ASSERT_GE(sd_bus_message_set_expect_reply(call, 0), 0);
  ASSERT_GE(sd_bus_send(raw, call, nullptr), 0);
  sd_bus_message_unref(call);
  // The call has to be out before the connection closes, hence the flush.
  sd_bus_flush_close_unref(raw);
  ASSERT_TRUE(receiver.WaitForMessages(1));

  // Once the bus daemon has let the connection go, the recorded copy is asked (from this thread).
  sd_bus* watcher = nullptr;
  ASSERT_GE(sd_bus_open_user(&watcher), 0);
  const auto give_up = std::chrono::steady_clock::now() + kPatience;
  for (;;) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    const int r = sd_bus_call_method(watcher, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                     "NameHasOwner", &error, &reply, "s", gone_name.c_str());
    // Starts as "still there": if the call fails, the value stays 1 and the loop tries again until
    // the time is up.
    int has_owner = 1;
    if (r >= 0) sd_bus_message_read(reply, "b", &has_owner);
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    if (has_owner == 0) break;
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the sender's connection never went";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  sd_bus_flush_close_unref(watcher);
  const std::vector<Received> got = receiver.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].message.what, four_cc("bye!"));
  // The message itself came through, but its team is looked up only when asked for, and by now the
  // connection is gone. This differs from B_ERROR, which a message that didn't come over the bus
  // gives.
  EXPECT_EQ(got[0].message.SourceTeam(), B_NAME_NOT_FOUND);
}

}  // namespace
}  // namespace messaging_test
