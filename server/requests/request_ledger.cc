#include "server/requests/request_ledger.h"

#include <utility>

#include "platform/os.h"

RequestLedger::RequestLedger(Bounds bounds, std::function<bigtime_t()> clock)
    : bounds_(bounds), clock_(clock ? std::move(clock) : std::function<bigtime_t()>(system_time)) {}

RequestLedger::Key RequestLedger::Make_Key(const std::string& signature, const std::string& token) {
  Key key = signature;
  key.push_back('\0');  // a signature never holds a NUL, so no two pairs make one key
  key += token;
  return key;
}

void RequestLedger::Drop(const Key& key) {
  auto found = entries_.find(key);
  if (found == entries_.end()) return;
  bytes_ -= found->second.reply_bytes;
  entries_.erase(found);
}

void RequestLedger::Expire(bigtime_t now) {
  while (!order_.empty()) {
    const Admission& oldest = order_.front();
    auto found = entries_.find(oldest.key);
    const bool current = found != entries_.end() && found->second.serial == oldest.serial;
    const bool too_many = entries_.size() > bounds_.max_entries || bytes_ > bounds_.max_bytes;
    if (current && now - oldest.admitted < bounds_.window && !too_many) break;
    if (current) Drop(oldest.key);
    order_.pop_front();
  }
}

RequestLedger::Seen RequestLedger::Admit(const std::string& signature, const std::string& token, BMessage* reply) {
  const bigtime_t now = clock_();
  const Key key = Make_Key(signature, token);
  BMutexLocker lock(mutex_);
  Expire(now);
  auto found = entries_.find(key);
  if (found != entries_.end()) {
    if (!found->second.reply) return Seen::kRunning;
    *reply = *found->second.reply;
    return Seen::kAnswered;
  }
  Entry& entry = entries_[key];
  entry.serial = next_serial_++;
  entry.admitted = now;
  order_.push_back({entry.serial, now, key});
  Expire(now);  // within the count bound again
  return Seen::kNew;
}

void RequestLedger::Answered(const std::string& signature, const std::string& token, const BMessage& reply) {
  const Key key = Make_Key(signature, token);
  const size_t size = reply.WireSize();
  BMutexLocker lock(mutex_);
  auto found = entries_.find(key);
  if (found == entries_.end() || found->second.reply) return;
  if (size > bounds_.max_reply_bytes) {
    Drop(key);
    return;
  }
  found->second.reply = reply;
  found->second.reply_bytes = size;
  bytes_ += size;
  Expire(clock_());  // within the byte bound again
}

void RequestLedger::Forget(const std::string& signature, const std::string& token) {
  const Key key = Make_Key(signature, token);
  BMutexLocker lock(mutex_);
  auto found = entries_.find(key);
  if (found != entries_.end() && !found->second.reply) Drop(key);
}

size_t RequestLedger::Entries() const {
  BMutexLocker lock(mutex_);
  return entries_.size();
}
