/*
 * The loop thread fills one mutex-guarded queue and test threads empty it, both sharing a single
 * condition variable with the running flag, so every change wakes all waiters and each rechecks
 * its own condition.
 */
#include "tests/server/reply_collector.h"

#include <utility>

namespace test_support {

ReplyCollector::ReplyCollector(const char* signature, std::function<void(const BMessage&)> on_message)
    : BApplication(signature), on_message_(std::move(on_message)) {
  // If registration failed, no thread starts and loop_ stays unjoinable, which is how the
  // destructor knows to skip Quit and join.
  if (InitCheck() == B_OK) loop_ = std::thread([this] { Run(); });
}

ReplyCollector::~ReplyCollector() {
  if (loop_.joinable()) {
    Quit();
    loop_.join();
  }
}

void ReplyCollector::ReadyToRun() {
  std::lock_guard<std::mutex> lock(mutex_);
  running_ = true;
  arrived_.notify_all();
}

bool ReplyCollector::Wait_Running(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return arrived_.wait_for(lock, timeout, [this] { return running_; });
}

void ReplyCollector::MessageReceived(BMessage* message) {
  // Called before the lock is taken, so a slow callback delays this message but doesn't block Next
  // or Count.
  if (on_message_) on_message_(*message);
  std::lock_guard<std::mutex> lock(mutex_);
  messages_.push_back(*message);
  arrived_.notify_all();
}

std::optional<BMessage> ReplyCollector::Next(uint32 what, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  std::optional<BMessage> found;
  // The predicate itself removes the match, under the lock. With codes A, B queued, Next(B) takes
  // B and leaves A; on time-out found stays empty.
  arrived_.wait_for(lock, timeout, [&] {
    for (auto it = messages_.begin(); it != messages_.end(); ++it) {
      if (what == 0 || it->what == what) {
        found = std::move(*it);
        messages_.erase(it);
        return true;
      }
    }
    return false;
  });
  return found;
}

size_t ReplyCollector::Count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_.size();
}

}  // namespace test_support
