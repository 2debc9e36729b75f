// Direct lines: messages over a socket pair, and lines handed out by an application on a private bus.
#include "platform/direct_line.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/application.h"
#include "platform/line_format.h"
#include "platform/message_codec.h"
#include "platform/messenger.h"
#include "tests/platform/test_app.h"
#include "tests/support/private_bus.h"

namespace messaging_test {
namespace {

// Two different numbers that need not be real processes, so that a line reporting the wrong team
// shows up.
constexpr team_id kTeamA = 1001;
constexpr team_id kTeamB = 1002;

// A descriptor that is closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Close(); }
  // The source is left with -1, so exactly one of the two objects closes the descriptor.
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    // The descriptor held so far is closed first, or it would leak when a new one is moved in.
    Close();
    fd_ = std::exchange(other.fd_, -1);
    return *this;
  }
  int get() const { return fd_; }
  void Close() {
    // 0 is a valid descriptor, so -1 marks "none". Resetting it makes a second Close, such as the
    // destructor's after an explicit one, do nothing.
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Our end as a line (its peer is kTeamB) and the other end as a bare descriptor, for writing any bytes.
struct RawPair {
  std::shared_ptr<BDirectLine> line;
  Fd raw;
};

RawPair MakeRawPair() {
  RawPair pair;
  int other = -1;
  EXPECT_EQ(BDirectLine::Pair(kTeamB, &pair.line, &other), B_OK);
  pair.raw = Fd(other);
  return pair;
}

// Both ends as lines: `a` talks to kTeamB, `b` to kTeamA.
struct LinePair {
  std::shared_ptr<BDirectLine> a;
  std::shared_ptr<BDirectLine> b;
};

LinePair MakeLinePair() {
  LinePair pair;
  int other = -1;
  EXPECT_EQ(BDirectLine::Pair(kTeamB, &pair.a, &other), B_OK);
  // The new line takes `other` over, so it is not closed here.
  pair.b = std::make_shared<BDirectLine>(other, kTeamA);
  return pair;
}

// Picks values that are easily lost on the way: the extremes of both integer types, a field with
// two items of different sizes, and items of no bytes at all.
BMessage Sample() {
  BMessage m(four_cc("thnk"));
  const double inputs[3] = {0.25, -1e300, 3.0};
  m.AddString("signature_app", "application/x-vnd.client");
  m.AddInt32("generation", INT32_MIN);
  m.AddInt64("id", INT64_MAX);
  m.AddData("input_values", B_DOUBLE_TYPE, inputs, sizeof inputs);
  m.AddData("input_values", B_DOUBLE_TYPE, inputs, 0);
  m.AddData("raw", B_RAW_TYPE, "", 0);
  return m;
}

// `count` doubles, each a function of `seed` and its place, in one 'DBLE' item.
BMessage Doubles(uint32 what, int32 seed, size_t count) {
  std::vector<double> values(count);
  // Seed 7 at place 3 gives 7000003. Below a million values, the ranges of different seeds do not
  // meet, so a piece of another message's frame is noticed.
  for (size_t i = 0; i < count; ++i) values[i] = seed * 1e6 + double(i);
  BMessage m(what);
  m.AddInt32("seed", seed);
  m.AddData("values", B_DOUBLE_TYPE, values.data(), ssize_t(count * sizeof(double)));
  return m;
}

// Whether `m` holds exactly what Doubles(what, its seed, count) put in.
::testing::AssertionResult HoldsDoubles(const BMessage& m, size_t count) {
  const void* data = nullptr;
  ssize_t size = 0;
  if (m.FindData("values", B_DOUBLE_TYPE, &data, &size) != B_OK) return ::testing::AssertionFailure() << "no values";
  // Checked before the values are read, so a short item is reported and not read past its end.
  if (size_t(size) != count * sizeof(double)) return ::testing::AssertionFailure() << size << " bytes of values";
  const int32 seed = m.FindInt32("seed");
  const double* values = static_cast<const double*>(data);
  for (size_t i = 0; i < count; ++i) {
    // Exact comparison is right here: the values are whole numbers small enough for a double to
    // hold, computed the same way on both sides.
    if (values[i] != seed * 1e6 + double(i)) return ::testing::AssertionFailure() << "value " << i << " of " << seed;
  }
  return ::testing::AssertionSuccess();
}

// The bytes the peer reads until the line ends; their count, or -1 if the line never ends.
ssize_t DrainUntilClosed(int fd) {
  ssize_t total = 0;
  char buffer[65536];
  for (;;) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    // 0 is the end of the stream, which comes only after the bytes still waiting in the socket
    // have been read.
    if (n == 0) return total;
    if (n < 0) return errno == EINTR ? total : -1;
    total += n;
  }
}

TEST(DirectLinePairTest, AMessageArrivesWholeAndKnowsItsLineAndTeam) {
  LinePair pair = MakeLinePair();
  struct Case {
    const char* label;
    BDirectLine* from;
    std::shared_ptr<BDirectLine> to;
    team_id team;  // the team the receiving end was made for
  };
  // Both directions are tried because the ends are made differently: `a` by Pair, `b` from a bare
  // descriptor.
  const Case cases[] = {{"b to a", pair.b.get(), pair.a, kTeamB}, {"a to b", pair.a.get(), pair.b, kTeamA}};
  for (const Case& c : cases) {
    const BMessage sent = Sample();
    ASSERT_EQ(c.from->Send(sent), B_OK) << c.label;
    // The target starts with old contents, so the comparison below also shows that Receive
    // replaces them and does not add to them.
    BMessage got(four_cc("old!"));
    got.AddInt32("stale", 1);
    std::string why;
    ASSERT_EQ(c.to->Receive(&got, B_INFINITE_TIMEOUT, &why), B_OK) << c.label << ": " << why;
    EXPECT_TRUE(SameMessage(got, sent)) << c.label;
    EXPECT_EQ(got.ReceivedOn(), c.to) << c.label;
    EXPECT_EQ(got.SourceTeam(), c.team) << c.label;
    const BMessage copy(got);
    EXPECT_EQ(copy.ReceivedOn(), c.to) << c.label;
    EXPECT_EQ(c.to->PeerTeam(), c.team) << c.label;
  }
}

// 8 MiB of doubles: many times the socket's buffer, so the frame goes out and comes in by pieces.
TEST(DirectLinePairTest, ALargeMessagePassesWhole) {
  LinePair pair = MakeLinePair();
  constexpr size_t kCount = size_t{1} << 20;
  status_t sent = B_ERROR;
  // The send needs a thread of its own: it cannot finish until the other end reads, so sending and
  // then receiving on one thread would block forever.
  std::thread sender([&] { sent = pair.b->Send(Doubles(four_cc("big!"), 7, kCount)); });
  BMessage got;
  const status_t received = pair.a->Receive(&got);
  // Joined before any ASSERT, which returns from the test at once; destroying a thread that is not
  // joined ends the program.
  sender.join();
  EXPECT_EQ(sent, B_OK);
  ASSERT_EQ(received, B_OK);
  EXPECT_EQ(got.what, four_cc("big!"));
  EXPECT_TRUE(HoldsDoubles(got, kCount));
}

// Large and small frames from several threads at once: each arrives intact, and each thread's in its order.
TEST(DirectLinePairTest, SendsFromManyThreadsNeverInterleave) {
  LinePair pair = MakeLinePair();
  constexpr int kThreads = 4;
  constexpr int kPerThread = 6;
  auto count_of = [](int seq) { return seq % 2 == 0 ? size_t{1} << 18 : size_t{3}; };  // 2 MiB or 24 bytes
  std::vector<std::thread> senders;
  std::vector<status_t> results(kThreads * kPerThread, B_ERROR);
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int seq = 0; seq < kPerThread; ++seq) {
        // `what` carries the thread and the seed carries thread and place: thread 2, message 3 has
        // seed 203 and stores its status in slot 2 * 6 + 3 = 15, which no other thread writes.
        results[size_t(t * kPerThread + seq)] = pair.b->Send(Doubles(uint32(t), t * 100 + seq, count_of(seq)));
      }
    });
  }
  std::vector<int> next_seq(kThreads, 0);
  for (int k = 0; k < kThreads * kPerThread; ++k) {
    BMessage got;
    std::string why;
    ASSERT_EQ(pair.a->Receive(&got, B_INFINITE_TIMEOUT, &why), B_OK) << why;
    // `what` comes off the line and is used as an index below, so its range is checked first.
    ASSERT_LT(got.what, uint32(kThreads));
    const int t = int(got.what);
    const int seq = got.FindInt32("seed") - t * 100;
    // Only the order within one thread is fixed; messages of different threads may arrive in any
    // mix, so each thread has its own counter.
    EXPECT_EQ(seq, next_seq[size_t(t)]++) << "thread " << t;
    EXPECT_TRUE(HoldsDoubles(got, count_of(seq))) << "thread " << t << ", message " << seq;
  }
  // The joins also make the statuses written by the senders readable here.
  for (std::thread& s : senders) s.join();
  EXPECT_EQ(results, std::vector<status_t>(results.size(), B_OK));
}

TEST(DirectLinePairTest, ReceiveTimesOutWhenNothingComesAndTheLineGoesOn) {
  LinePair pair = MakeLinePair();
  BMessage got;
  // A timeout of 0 looks once without waiting; the next call waits 20 ms. Neither may end the
  // line, as the exchange after them shows.
  EXPECT_EQ(pair.a->Receive(&got, 0), B_TIMED_OUT);
  EXPECT_EQ(pair.a->Receive(&got, 20000), B_TIMED_OUT);
  ASSERT_EQ(pair.b->Send(Sample()), B_OK);
  ASSERT_EQ(pair.a->Receive(&got, 20000), B_OK);
  EXPECT_TRUE(SameMessage(got, Sample()));
}

// SIGPIPE keeps its default action here, so a send that raised it would end the test program.
TEST(DirectLinePairTest, TheOtherEndGoingAwayCancelsReceiveAndSend) {
  struct sigaction action {};
  // With a null new action this call only reads the current one. If SIGPIPE were ignored, the
  // sends below could not show that they avoid raising it.
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &action), 0);
  ASSERT_EQ(action.sa_handler, SIG_DFL);
  struct Case {
    const char* label;
    std::function<void(LinePair*)> end;
  };
  const Case cases[] = {
      {"destroyed", [](LinePair* p) { p->b.reset(); }},
      {"shut down", [](LinePair* p) { p->b->Shutdown(); }},
  };
  for (const Case& c : cases) {
    LinePair pair = MakeLinePair();
    c.end(&pair);
    BMessage got;
    EXPECT_EQ(pair.a->Receive(&got), B_CANCELED) << c.label;
    EXPECT_EQ(pair.a->Send(Sample()), B_CANCELED) << c.label;
    // 2 MiB as well as the small sample, so a send too big for one piece is covered too.
    EXPECT_EQ(pair.a->Send(Doubles(0, 0, size_t{1} << 18)), B_CANCELED) << c.label;
  }
  RawPair raw = MakeRawPair();
  // Here the peer is a plain descriptor, with no line object that could say goodbye in its own
  // way.
  raw.raw.Close();
  BMessage got;
  EXPECT_EQ(raw.line->Receive(&got), B_CANCELED) << "descriptor closed";
  EXPECT_EQ(raw.line->Send(Sample()), B_CANCELED) << "descriptor closed";
}

TEST(DirectLinePairTest, ShutdownWakesABlockedReceive) {
  struct Case {
    const char* label;
    bool own_end;  // shut down the receiving end itself, else the other one
  };
  for (const Case& c : {Case{"own end", true}, Case{"other end", false}}) {
    LinePair pair = MakeLinePair();
    std::atomic<bool> started{false};
    status_t received = B_ERROR;
    std::thread receiver([&] {
      // Set just before Receive, so the shutdown may come a moment before the thread blocks. The
      // result must be B_CANCELED in either case.
      started = true;
      BMessage got;
      received = pair.a->Receive(&got);
    });
    while (!started) std::this_thread::yield();
    (c.own_end ? pair.a : pair.b)->Shutdown();
    // `received` may be read only after the join.
    receiver.join();
    EXPECT_EQ(received, B_CANCELED) << c.label;
    EXPECT_EQ(pair.a->Send(Sample()), B_CANCELED) << c.label;
  }
}

// The four bytes as they lie in memory, in this machine's byte order.
std::string Word(uint32 word) { return std::string(reinterpret_cast<const char*>(&word), sizeof word); }

// Takes the wire form and not a BMessage, so a test can frame field lists that do not make a valid
// message.
std::string Frame(const WireMessage& wire) {
  std::string frame;
  EXPECT_EQ(encode_line_frame(wire, &frame), B_OK);
  return frame;
}

// Bytes that are not a frame, or frames that are not a message: the line refuses them with a reason and
// ends, both ways, whatever came after them.
TEST(DirectLinePairTest, MalformedBytesAreRefusedAndEndTheLine) {
  // Put behind most of the bad bytes: a line that skipped them and went on would deliver this
  // frame at the second Receive.
  const std::string valid = Frame(encode_wire_message(Sample()));
  WireMessage short_long;
  short_long.fields.push_back({"generation", B_INT32_TYPE, {"abc"}});
  WireMessage twice;
  twice.fields.push_back({"x", B_RAW_TYPE, {""}});
  twice.fields.push_back({"x", B_RAW_TYPE, {""}});
  WireMessage nul_name;
  // The length is given because a plain literal would end at the NUL and leave the harmless name
  // "x".
  nul_name.fields.push_back({std::string("x\0y", 3), B_RAW_TYPE, {""}});
  WireMessage no_items;
  no_items.fields.push_back({"x", B_RAW_TYPE, {}});
  struct Case {
    const char* label;
    std::string bytes;
    // Needed for the cut-off cases: Receive waits without a time limit, so only the end of the
    // stream tells it that the rest will not come.
    bool close_after;  // close the raw end once the bytes are written
  };
  // A frame starts with the mark and the length of its body. In "count past the body" the length 8
  // covers just the next two words, so the count of 5 in the second one has no bytes left behind
  // it.
  const Case cases[] = {
      {"wrong mark", "GARBAGE!" + valid, false},
      {"body too long", Word(kLineMagic) + Word(uint32(kMaxLineBodySize + 1)) + valid, false},
      {"header cut short", valid.substr(0, 5), true},
      {"body cut short", valid.substr(0, valid.size() - 3), true},
      {"count past the body", Word(kLineMagic) + Word(8) + Word(0) + Word(5) + valid, false},
      {"a 3-byte 'LONG' item", Frame(short_long) + valid, false},
      {"a field named twice", Frame(twice) + valid, false},
      {"a field without items", Frame(no_items) + valid, false},
      {"a NUL inside a name", Frame(nul_name) + valid, false},
  };
  for (const Case& c : cases) {
    RawPair pair = MakeRawPair();
    // The bytes are few enough to fit in the socket's buffer, so one send takes them all though
    // nobody is reading yet.
    ASSERT_EQ(send(pair.raw.get(), c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL), ssize_t(c.bytes.size()));
    if (c.close_after) pair.raw.Close();
    BMessage got;
    std::string why;
    EXPECT_EQ(pair.line->Receive(&got, B_INFINITE_TIMEOUT, &why), B_BAD_VALUE) << c.label;
    EXPECT_FALSE(why.empty()) << c.label;
    // The bad bytes are reported once with B_BAD_VALUE; from then on the line is simply over.
    EXPECT_EQ(pair.line->Receive(&got), B_CANCELED) << c.label << ": the valid frame after the bad bytes";
    EXPECT_EQ(pair.line->Send(Sample()), B_CANCELED) << c.label;
    if (!c.close_after) {
      // The peer sees the stream end with nothing sent to it, not even by the Send just above. The
      // cases that closed the raw end have no descriptor left to look at.
      EXPECT_EQ(DrainUntilClosed(pair.raw.get()), 0) << c.label;
    }
  }
}

// Frames written back to back, in one write or with a frame split between writes, come out one by one and in
// order, whatever size each is (small ones are read together, a large one's body straight to its place), and
// a frame cut short behind whole ones is refused only once those have been received.
TEST(DirectLinePairTest, FramesBackToBackComeOutOneByOneInOrder) {
  struct Case {
    const char* label;
    std::vector<size_t> counts;  // doubles of each frame, in the order written
    int split;                   // the first write ends this many bytes into the second frame (-1: one write)
  };
  const Case cases[] = {
      {"three small in one write", {1, 10, 100}, -1},
      {"small ones past the read-ahead", {3000, 3000, 3000, 3000}, -1},
      {"a header split between writes", {10, 10}, 4},
      {"large between small", {5, 200000, 5}, -1},
      {"a body split behind a whole frame", {100, 100}, 300},
  };
  for (const Case& c : cases) {
    RawPair pair = MakeRawPair();
    std::string bytes;
    size_t first = 0;  // the bytes of the first write
    for (size_t f = 0; f < c.counts.size(); ++f) {
      bytes += Frame(encode_wire_message(Doubles(four_cc("frm!"), int32(f), c.counts[f])));
      if (f == 0) first = c.split < 0 ? 0 : bytes.size() + size_t(c.split);
    }
    if (first == 0) first = bytes.size();
    std::thread writer([&] {
      for (size_t at = 0; at < bytes.size();) {
        const size_t end = at < first ? first : bytes.size();
        const ssize_t n = send(pair.raw.get(), bytes.data() + at, end - at, MSG_NOSIGNAL);
        if (n <= 0) return;
        at += size_t(n);
        if (at == first) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    for (size_t f = 0; f < c.counts.size(); ++f) {
      BMessage got;
      std::string why;
      ASSERT_EQ(pair.line->Receive(&got, 5'000'000, &why, 5'000'000), B_OK) << c.label << ", frame " << f << ": " << why;
      EXPECT_EQ(got.FindInt32("seed"), int32(f)) << c.label;
      EXPECT_TRUE(HoldsDoubles(got, c.counts[f])) << c.label << ", frame " << f;
    }
    writer.join();
    EXPECT_FALSE(pair.line->ReadAhead()) << c.label;
    BMessage none;
    EXPECT_EQ(pair.line->Receive(&none, 10'000), B_TIMED_OUT) << c.label << ": nothing more";
  }
  // Two whole frames and the start of a third, then the writer goes: both whole ones come first.
  RawPair pair = MakeRawPair();
  std::string bytes;
  for (int32 f = 0; f < 3; ++f) bytes += Frame(encode_wire_message(Doubles(four_cc("frm!"), f, 4)));
  bytes.resize(bytes.size() - 3);
  ASSERT_EQ(send(pair.raw.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
  pair.raw.Close();
  BMessage got;
  std::string why;
  ASSERT_EQ(pair.line->Receive(&got, B_INFINITE_TIMEOUT, &why), B_OK) << why;
  EXPECT_EQ(got.FindInt32("seed"), 0);
  EXPECT_TRUE(pair.line->ReadAhead());
  ASSERT_EQ(pair.line->Receive(&got, B_INFINITE_TIMEOUT, &why), B_OK) << why;
  EXPECT_EQ(got.FindInt32("seed"), 1);
  EXPECT_EQ(pair.line->Receive(&got, B_INFINITE_TIMEOUT, &why), B_BAD_VALUE);
  EXPECT_NE(why.find("the line ended inside a frame"), std::string::npos) << why;
  EXPECT_FALSE(pair.line->ReadAhead());
}

// The peer never reads: a frame larger than the socket's buffer cannot go out in time, and part of it has.
TEST(DirectLinePairTest, ASendThatTimesOutEndsTheLine) {
  RawPair pair = MakeRawPair();
  constexpr size_t kCount = size_t{1} << 19;  // 4 MiB
  EXPECT_EQ(pair.line->Send(Doubles(0, 0, kCount), 20000), B_TIMED_OUT);
  // After part of a frame has gone out, the peer would take the next frame's bytes for the rest of
  // the first, so the line cannot be used again.
  EXPECT_EQ(pair.line->Send(Sample()), B_CANCELED);
  const ssize_t got = DrainUntilClosed(pair.raw.get());
  EXPECT_GT(got, 0);
  // Less than the 4194304 bytes of the values alone, so the frame was indeed cut off.
  EXPECT_LT(size_t(got), kCount * sizeof(double));
}

// Once a frame has begun, the rest must come within the frame's bound, however the bytes are spread: a
// frame that stops, or trickles, ends the line with what came; one whose pieces come in time is read, and
// the bound before a frame begins is not the bound of the frame.
TEST(DirectLinePairTest, AFrameThatDoesNotEndInTimeEndsTheLineWithWhatCame) {
  const std::string frame = Frame(encode_wire_message(Sample()));
  using std::chrono::milliseconds;
  struct Case {
    const char* label;
    std::vector<size_t> pieces;  // sizes written one after the other; for a frame read, the rest follows
    milliseconds gap;            // between the pieces
    bigtime_t timeout;           // before the frame begins
    bigtime_t frame_timeout;
    status_t status;
    const char* why;  // a part of the reason, for a refusal
  };
  const Case cases[] = {
      {"stops in the header", {3}, milliseconds(0), B_INFINITE_TIMEOUT, 50'000, B_INTERRUPTED,
       "only 3 of the 8 bytes of a frame's header came within 0.05 s"},
      {"stops in the body", {kLineHeaderSize + 5}, milliseconds(0), B_INFINITE_TIMEOUT, 50'000, B_INTERRUPTED,
       "only 5 of the "},
      {"trickles", std::vector<size_t>(40, 1), milliseconds(10), B_INFINITE_TIMEOUT, 100'000, B_INTERRUPTED,
       "came within 0.1 s"},
      {"pieces in time", {2, 9, 20}, milliseconds(20), B_INFINITE_TIMEOUT, 30'000'000, B_OK, ""},
      {"longer than the wait before it", {4, 30}, milliseconds(100), 20'000, 30'000'000, B_OK, ""},
  };
  for (const Case& c : cases) {
    RawPair pair = MakeRawPair();
    // The first piece is there before the receive starts: the frame has begun.
    ASSERT_EQ(send(pair.raw.get(), frame.data(), c.pieces[0], MSG_NOSIGNAL), ssize_t(c.pieces[0])) << c.label;
    std::thread writer([&] {
      size_t at = c.pieces[0];
      for (size_t k = 1; k < c.pieces.size(); ++k) {
        std::this_thread::sleep_for(c.gap);
        if (send(pair.raw.get(), frame.data() + at, c.pieces[k], MSG_NOSIGNAL) != ssize_t(c.pieces[k])) return;
        at += c.pieces[k];
      }
      if (c.status != B_OK) return;
      std::this_thread::sleep_for(c.gap);
      send(pair.raw.get(), frame.data() + at, frame.size() - at, MSG_NOSIGNAL);
    });
    BMessage got;
    std::string why;
    const status_t received = pair.line->Receive(&got, c.timeout, &why, c.frame_timeout);
    writer.join();
    EXPECT_EQ(received, c.status) << c.label << ": " << why;
    if (c.status == B_OK) {
      EXPECT_TRUE(SameMessage(got, Sample())) << c.label;
      continue;
    }
    EXPECT_NE(why.find(c.why), std::string::npos) << c.label << ": " << why;
    EXPECT_EQ(pair.line->Receive(&got), B_CANCELED) << c.label << ": the line is shut down";
    EXPECT_EQ(DrainUntilClosed(pair.raw.get()), 0) << c.label;
  }
}

TEST(DirectLinePairTest, TheFirstReasonOfAShutdownIsKept) {
  LinePair pair = MakeLinePair();
  EXPECT_EQ(pair.a->ShutdownReason(), "");
  pair.a->Shutdown();
  EXPECT_EQ(pair.a->ShutdownReason(), "");
  pair.a->Shutdown("the first reason");
  pair.a->Shutdown("the second reason");
  EXPECT_EQ(pair.a->ShutdownReason(), "the first reason");
  BMessage got;
  EXPECT_EQ(pair.a->Receive(&got), B_CANCELED);
  EXPECT_EQ(pair.b->ShutdownReason(), "") << "the other end's own";
}

// Over a bus: an application that hands out lines, or refuses with a reason.
constexpr const char* kLender = "application/x-vnd.test-line-lender";
constexpr const char* kRefuser = "application/x-vnd.test-line-refuser";
constexpr const char* kPlain = "application/x-vnd.test-plain";

class LineApp : public BApplication {
 public:
  LineApp(const char* signature, bool hand_out) : BApplication(signature), hand_out_(hand_out) {}

  void LineRequested(BMessage* request, BMessage* answer, int* fd) override {
    // A refusal fills in the answer and leaves `*fd` as it was, which is how the asker ends up
    // without a line.
    if (!hand_out_) {
      answer->what = four_cc("nope");
      answer->AddString("reason", "no lines here");
      return;
    }
    std::shared_ptr<BDirectLine> mine;
    int other = -1;
    // The line is made for the team that asked, so messages received on it carry that team as
    // their source.
    if (BDirectLine::Pair(request->SourceTeam(), &mine, &other) != B_OK) return;
    answer->what = four_cc("line");
    answer->AddInt32("asked", request->FindInt32("ask"));
    *fd = other;
    // LineRequested runs on the application's loop thread while the test thread calls Lines.
    std::lock_guard<std::mutex> lock(mutex_);
    // Keeping the pointer keeps this end open. If it went away on return, the asker would get a
    // line that is already over.
    lines_.push_back(mine);
  }

  // The application's end of each line it handed out, in order.
  std::vector<std::shared_ptr<BDirectLine>> Lines() {
    // Returns a copy made under the lock, so the caller can use it while more lines are handed
    // out.
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  const bool hand_out_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<BDirectLine>> lines_;
};

class DirectLineBusTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(bus_.ok()) << bus_.error(); }

  BMessenger To(const char* signature) {
    status_t status = B_ERROR;
    BMessenger messenger(signature, -1, &status);
    EXPECT_EQ(status, B_OK);
    return messenger;
  }

  test_support::PrivateBus bus_;
};

TEST_F(DirectLineBusTest, AnApplicationHandsOutALineThatWorksBothWays) {
  LineApp lender(kLender, true);
  ASSERT_EQ(lender.InitCheck(), B_OK);
  LoopThread loop(&lender);
  BMessage request(four_cc("open"));
  request.AddInt32("ask", 7);
  BMessage answer;
  std::shared_ptr<BDirectLine> line;
  // The limit is 20 seconds, there to turn a missing answer into a failure and not a hang.
  ASSERT_EQ(To(kLender).OpenLine(request, &answer, &line, 20000000), B_OK);
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(answer.what, four_cc("line"));
  EXPECT_EQ(answer.FindInt32("asked"), 7);
  // The application and the asker live in this one process, so both ends name its own id.
  EXPECT_EQ(line->PeerTeam(), getpid());
  // The application stores its end before LineRequested returns, so it is there by the time the
  // asker has the answer.
  ASSERT_EQ(lender.Lines().size(), 1u);
  const std::shared_ptr<BDirectLine> theirs = lender.Lines()[0];
  EXPECT_EQ(theirs->PeerTeam(), getpid());  // the asker, as the bus told the application

  ASSERT_EQ(line->Send(Sample()), B_OK);
  BMessage got;
  ASSERT_EQ(theirs->Receive(&got), B_OK);
  EXPECT_TRUE(SameMessage(got, Sample()));
  EXPECT_EQ(got.ReceivedOn(), theirs);
  EXPECT_EQ(got.SourceTeam(), getpid());

  // Replies over the line the message itself remembers, as a handler would that serves several
  // lines.
  ASSERT_EQ(got.ReceivedOn()->Send(Doubles(four_cc("rply"), 3, 1000)), B_OK);
  BMessage reply;
  ASSERT_EQ(line->Receive(&reply), B_OK);
  EXPECT_EQ(reply.what, four_cc("rply"));
  EXPECT_TRUE(HoldsDoubles(reply, 1000));
  EXPECT_EQ(reply.ReceivedOn(), line);
}

TEST_F(DirectLineBusTest, AnApplicationThatRefusesAnswersWithoutALine) {
  LineApp refuser(kRefuser, false);
  BApplication plain(kPlain);  // no LineRequested of its own
  struct Case {
    const char* label;
    const char* signature;
    BApplication* app;
    uint32 what;
    const char* reason;  // null: the answer has no fields
  };
  const Case cases[] = {{"refuses", kRefuser, &refuser, four_cc("nope"), "no lines here"},
                        {"default", kPlain, &plain, 0, nullptr}};
  for (const Case& c : cases) {
    ASSERT_EQ(c.app->InitCheck(), B_OK) << c.label;
    LoopThread loop(c.app);
    std::shared_ptr<BDirectLine> line;
    int unused = -1;
    // OpenLine is given a pointer that already holds a line and an answer with old contents, to
    // show that a refusal clears both.
    ASSERT_EQ(BDirectLine::Pair(kTeamA, &line, &unused), B_OK);
    close(unused);
    BMessage answer(four_cc("old!"));
    answer.AddInt32("stale", 1);
    // A refusal is still an answer, so the status is B_OK; callers must look at `line` to know
    // whether they got one.
    ASSERT_EQ(To(c.signature).OpenLine(BMessage(four_cc("open")), &answer, &line, 20000000), B_OK) << c.label;
    EXPECT_EQ(line, nullptr) << c.label;
    EXPECT_EQ(answer.what, c.what) << c.label;
    if (c.reason != nullptr) {
      EXPECT_STREQ(answer.FindString("reason"), c.reason) << c.label;
      // Exactly one field, so "stale" is gone.
      EXPECT_EQ(answer.CountNames(B_ANY_TYPE), 1) << c.label;
    } else {
      EXPECT_TRUE(answer.IsEmpty()) << c.label;
    }
  }
}

TEST_F(DirectLineBusTest, OpenLineNeedsATargetAndPlacesForItsResults) {
  BApplication plain(kPlain);
  LoopThread loop(&plain);
  BMessage answer;
  std::shared_ptr<BDirectLine> line;
  // A messenger without a target fails even when both result places are given.
  EXPECT_EQ(BMessenger().OpenLine(BMessage(1), &answer, &line), B_NO_INIT);
  const BMessenger lender = To(kPlain);
  EXPECT_EQ(lender.OpenLine(BMessage(1), nullptr, &line), B_BAD_VALUE);
  EXPECT_EQ(lender.OpenLine(BMessage(1), &answer, nullptr), B_BAD_VALUE);
  // With both mistakes at once the missing places win, so they are checked before the target.
  EXPECT_EQ(BMessenger().OpenLine(BMessage(1), nullptr, nullptr), B_BAD_VALUE);
}

// A line tied to the owner of a name learns, from a loop that follows the owners, that the name changed
// owner: a receive waiting for a frame ends, and a frame begun before is still read whole.
TEST_F(DirectLineBusTest, ATiedLineLearnsThatItsNameChangedOwner) {
  constexpr const char* kOwned = "application/x-vnd.test-line-owned";
  auto pair_for = [](team_id team) {
    RawPair pair;
    int other = -1;
    EXPECT_EQ(BDirectLine::Pair(team, &pair.line, &other), B_OK);
    pair.raw = Fd(other);
    return pair;
  };
  auto owner = std::make_unique<BApplication>(kOwned);
  ASSERT_EQ(owner->InitCheck(), B_OK);
  EXPECT_EQ(pair_for(getpid()).line->TieToOwner(kOwned), B_NO_INIT) << "no loop follows the owners yet";

  TestApp follower(kPlain);
  LoopThread loop(&follower);
  ASSERT_TRUE(follower.WaitUntilReady());
  EXPECT_EQ(pair_for(kTeamB).line->TieToOwner(kOwned), B_NOT_ALLOWED) << "another process owns the name";
  EXPECT_EQ(pair_for(getpid()).line->TieToOwner("application/x-vnd.test-nobody"), B_NOT_ALLOWED);

  RawPair idle = pair_for(getpid());
  RawPair begun = pair_for(getpid());
  ASSERT_EQ(idle.line->TieToOwner(kOwned), B_OK);
  ASSERT_EQ(begun.line->TieToOwner(kOwned), B_OK);
  EXPECT_FALSE(idle.line->OwnerChanged());
  const std::string frame = Frame(encode_wire_message(Sample()));
  ASSERT_EQ(send(begun.raw.get(), frame.data(), 20, MSG_NOSIGNAL), 20);
  status_t idle_received = B_ERROR;
  status_t begun_received = B_ERROR;
  BMessage got;
  std::thread idle_reader([&] {
    BMessage message;
    idle_received = idle.line->Receive(&message, 20'000'000);
  });
  std::thread begun_reader([&] { begun_received = begun.line->Receive(&got, 20'000'000); });

  owner.reset();  // the name now has no owner
  idle_reader.join();
  EXPECT_EQ(idle_received, B_NOT_ALLOWED);
  EXPECT_TRUE(idle.line->OwnerChanged());
  // The loop tells the watches one after the other.
  for (int tries = 0; tries < 2000 && !begun.line->OwnerChanged(); ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(begun.line->OwnerChanged());
  ASSERT_EQ(send(begun.raw.get(), frame.data() + 20, frame.size() - 20, MSG_NOSIGNAL), ssize_t(frame.size() - 20));
  begun_reader.join();
  EXPECT_EQ(begun_received, B_OK);
  EXPECT_TRUE(SameMessage(got, Sample()));
  EXPECT_EQ(begun.line->Receive(&got, 20'000'000), B_NOT_ALLOWED) << "and the next one stops";
}

}  // namespace
}  // namespace messaging_test
