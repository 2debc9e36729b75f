// ReplyCollector: a client application for tests that keeps every message its loop receives.
//
// It registers under a test signature (BApplication), runs its message loop on a thread of its own, and
// queues a copy of each message MessageReceived gets. Tests wait for messages with a time-out instead of
// sleeping. The destructor quits the loop and joins its thread.
//
// Thread rules: Next and Count may be called from any thread; the hooks run on the loop thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/application.h"
#include "platform/message.h"

namespace test_support {

class ReplyCollector : public BApplication {
 public:
  // `on_message`, when given, runs on the loop thread for each message before it is kept (a test may make
  // the loop slow with it). It is set before the loop starts, so that no subclass is needed for it: a
  // subclass's override would race with the loop thread while the object is made and destroyed.
  explicit ReplyCollector(const char* signature, std::function<void(const BMessage&)> on_message = nullptr);
  ~ReplyCollector() override;

  // The oldest message not taken yet whose what-code is `what` (0: any), waiting at most `timeout` for one.
  std::optional<BMessage> Next(uint32 what = 0, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Messages received and not taken yet.
  size_t Count() const;
  // Waits at most `timeout` until the loop runs (ReadyToRun has been called); true when it does.
  bool Wait_Running(std::chrono::milliseconds timeout = std::chrono::seconds(30));

  void ReadyToRun() override;
  void MessageReceived(BMessage* message) override;

 private:
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<BMessage> messages_;
  bool running_ = false;  // guarded by mutex_
  const std::function<void(const BMessage&)> on_message_;
  std::thread loop_;
};

}  // namespace test_support
