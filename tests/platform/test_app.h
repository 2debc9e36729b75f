// Helpers for the bus tests: an application that records what it receives, run on a thread of its own.
//
// TestApp's hooks run on its loop thread; the recorded messages are guarded by a mutex and waited for with
// a condition variable, so tests wait on what happened, never on the clock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/application.h"
#include "platform/message_codec.h"

namespace messaging_test {

inline constexpr std::chrono::seconds kPatience{20};  // only ever reached when a test fails

struct Received {
  BMessage message;
  bool waiting = false;  // IsSourceWaiting() when the handler was entered
};

class TestApp : public BApplication {
 public:
  explicit TestApp(const char* signature) : BApplication(signature) {}

  // Called on the loop thread for each message, before it is recorded; may reply.
  std::function<void(BMessage*)> on_message;
  std::function<bool()> on_quit_requested;

  void ReadyToRun() override { Note([this] { ready_ = true; }); }
  void MessageReceived(BMessage* message) override {
    bool waiting = message->IsSourceWaiting();
    if (on_message) on_message(message);
    Note([&] { received_.push_back({*message, waiting}); });
  }
  bool QuitRequested() override {
    Note([this] { ++quit_requests_; });
    return on_quit_requested ? on_quit_requested() : true;
  }
  void Pulse() override { Note([this] { ++pulses_; }); }

  bool WaitUntilReady() { return WaitFor([this] { return ready_; }); }
  bool WaitForMessages(size_t count) { return WaitFor([&] { return received_.size() >= count; }); }
  bool WaitForPulses(int count) { return WaitFor([&] { return pulses_ >= count; }); }
  bool WaitForQuitRequests(int count) { return WaitFor([&] { return quit_requests_ >= count; }); }
  std::vector<Received> received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }

 private:
  template <typename F>
  void Note(F change) {
    std::lock_guard<std::mutex> lock(mutex_);
    change();
    changed_.notify_all();
  }
  template <typename P>
  bool WaitFor(P predicate) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kPatience, predicate);
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool ready_ = false;
  int pulses_ = 0;
  int quit_requests_ = 0;
  std::vector<Received> received_;
};

// Runs an application's loop on a thread of its own from construction until destruction (Quit, then join).
class LoopThread {
 public:
  explicit LoopThread(BApplication* app) : app_(app), thread_([this] {
    app_->Run();
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }) {}
  ~LoopThread() {
    app_->Quit();
    thread_.join();
  }
  // True once Run has returned.
  bool WaitUntilEnded() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kPatience, [this] { return ended_; });
  }

 private:
  BApplication* app_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool ended_ = false;
  std::thread thread_;
};

// Both messages have the same what-code and the same fields, types and items in the same order.
inline ::testing::AssertionResult SameMessage(const BMessage& a, const BMessage& b) {
  WireMessage x = encode_wire_message(a);
  WireMessage y = encode_wire_message(b);
  if (x.what != y.what) return ::testing::AssertionFailure() << "what " << x.what << " != " << y.what;
  if (x.fields.size() != y.fields.size()) {
    return ::testing::AssertionFailure() << x.fields.size() << " fields != " << y.fields.size();
  }
  for (size_t i = 0; i < x.fields.size(); ++i) {
    const WireField& f = x.fields[i];
    const WireField& g = y.fields[i];
    if (f.name != g.name || f.type != g.type || f.items != g.items) {
      return ::testing::AssertionFailure() << "field " << i << " (\"" << f.name << "\") differs";
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace messaging_test
