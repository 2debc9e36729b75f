#include "server/requests/request_ledger.h"

#include <new>
#include <utility>

#include "platform/os.h"
#include "server/base/memory_budget.h"
#include "server/base/memory_estimate.h"

namespace {

// What an entry holds beside its strings and reply: its node in each map, the entry itself with its empty
// reply, and the heap's own bookkeeping of the strings; rounded up.
constexpr size_t kEntryBookkeepingBytes = 384;

}  // namespace

RequestLedger::RequestLedger(Bounds bounds, std::function<bigtime_t()> clock, MemoryBudget* budget)
    : bounds_(bounds), clock_(clock ? std::move(clock) : std::function<bigtime_t()>(system_time)), budget_(budget) {
  if (budget_ != nullptr) budget_->Set_Give_Back([this](int64 bytes) { Give_Back(bytes); });
}

RequestLedger::~RequestLedger() {
  if (budget_ == nullptr) return;
  budget_->Set_Give_Back(nullptr);
  BMutexLocker lock(mutex_);
  Put_Back(bytes_);
}

RequestLedger::Key RequestLedger::Make_Key(std::string_view signature, std::string_view token) {
  Key key(signature);
  key.push_back('\0');  // a signature never holds a NUL, so no two pairs make one key
  key += token;
  return key;
}

int RequestLedger::Key_Less::Compare(std::string_view key, const Key_View& view) {
  // As `key` compares with view.signature + NUL + view.token.
  const std::string_view signature = view.signature;
  if (key.size() <= signature.size()) {
    const int c = key.compare(signature.substr(0, key.size()));
    return c != 0 ? c : -1;  // a key no longer than the signature is shorter than the whole
  }
  if (const int c = key.substr(0, signature.size()).compare(signature); c != 0) return c;
  if (key[signature.size()] != '\0') return 1;
  return key.substr(signature.size() + 1).compare(view.token);
}

bool RequestLedger::Take(size_t bytes, bool ahead_of_waiters) {
  if (budget_ != nullptr && !budget_->Try_Keep(int64(bytes), ahead_of_waiters)) return false;
  bytes_ += bytes;
  return true;
}

void RequestLedger::Put_Back(size_t bytes) {
  bytes_ -= bytes;
  if (budget_ != nullptr && bytes > 0) budget_->Release_Kept(int64(bytes));
}

void RequestLedger::Drop(Entries_Map::iterator entry) {
  const size_t bytes = entry->second.bytes;
  order_.erase(entry->second.serial);
  entries_.erase(entry);
  Put_Back(bytes);
}

void RequestLedger::Expire(bigtime_t now) {
  while (!order_.empty()) {
    const Entries_Map::iterator oldest = order_.begin()->second;
    const bool too_many = entries_.size() > bounds_.max_entries || bytes_ > bounds_.max_bytes;
    if (now - oldest->second.admitted < bounds_.window && !too_many) break;
    Drop(oldest);
  }
}

int64 RequestLedger::Give_Back_Locked(int64 bytes) {
  const size_t before = bytes_;
  for (auto next = order_.begin(); next != order_.end() && before - bytes_ < size_t(bytes);) {
    const Entries_Map::iterator entry = next->second;
    ++next;  // Drop erases the current place in order_
    if (entry->second.reply) Drop(entry);
  }
  return int64(before - bytes_);
}

int64 RequestLedger::Give_Back(int64 bytes) {
  BMutexLocker lock(mutex_);
  Expire(clock_());
  return Give_Back_Locked(bytes);
}

RequestLedger::Seen RequestLedger::Admit(std::string_view signature, std::string_view token,
                                         const std::string& digest, BMessage* reply) {
  const bigtime_t now = clock_();
  Key key = Make_Key(signature, token);
  BMutexLocker lock(mutex_);
  Expire(now);
  auto found = entries_.find(Key_View{signature, token});
  if (found != entries_.end()) {
    const Entry& entry = found->second;
    if (entry.digest != digest) return Seen::kOtherRequest;
    if (!entry.reply) return Seen::kRunning;
    *reply = *entry.reply;
    return Seen::kAnswered;
  }
  if (key.size() > bounds_.max_key_bytes) return Seen::kNew;  // served, not recorded
  const size_t bytes = kEntryBookkeepingBytes + key.size() + digest.size();
  // The replies kept for retries go before a new request is refused for want of room.
  if (!Take(bytes, /*ahead_of_waiters=*/true) && (Give_Back_Locked(int64(bytes)) == 0 || !Take(bytes, true))) {
    return Seen::kNoRoom;
  }
  try {
    Entry entry;
    entry.serial = next_serial_;
    entry.admitted = now;
    entry.digest = digest;
    entry.bytes = bytes;
    const Entries_Map::iterator added = entries_.emplace(std::move(key), std::move(entry)).first;
    try {
      order_.emplace(next_serial_, added);
    } catch (...) {
      entries_.erase(added);
      throw;
    }
  } catch (...) {
    Put_Back(bytes);
    throw;
  }
  ++next_serial_;
  Expire(now);  // within the bounds again
  return Seen::kNew;
}

void RequestLedger::Answered(std::string_view signature, std::string_view token, const BMessage& reply) {
  BMutexLocker lock(mutex_);
  auto found = entries_.find(Key_View{signature, token});
  if (found == entries_.end() || found->second.reply) return;
  const size_t bytes = size_t(Message_Memory_Estimate(reply));
  if (reply.WireSize() > bounds_.max_reply_bytes || !Take(bytes, /*ahead_of_waiters=*/false)) {
    Drop(found);  // a repeat is served anew
    return;
  }
  try {
    found->second.reply = reply;
  } catch (const std::bad_alloc&) {
    found->second.reply.reset();
    Put_Back(bytes);
    Drop(found);
    return;
  }
  found->second.bytes += bytes;
  Expire(clock_());  // within the bounds again
}

void RequestLedger::Forget(std::string_view signature, std::string_view token) {
  BMutexLocker lock(mutex_);
  auto found = entries_.find(Key_View{signature, token});
  if (found != entries_.end() && !found->second.reply) Drop(found);
}

size_t RequestLedger::Entries() const {
  BMutexLocker lock(mutex_);
  return entries_.size();
}

size_t RequestLedger::Bytes() const {
  BMutexLocker lock(mutex_);
  return bytes_;
}
