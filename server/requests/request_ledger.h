// RequestLedger: the requests of the last few minutes, by client signature and "request_token", so that a
// request sent again with the same token (a client retrying a synchronous send that timed out while the
// server was busy or stopped) is answered as the first one was, instead of being served twice.
//
// A request with a token is admitted once; while it runs, a repeat is only acknowledged (the first one's
// reply, which carries the same token, answers both); once it has its worker reply, a repeat gets a copy of
// that reply. Entries are kept for `window` after they were admitted, and within bounds: at most
// `max_entries` entries and `max_bytes` of kept replies, the oldest going first; a reply larger than
// `max_reply_bytes` is not kept (a repeat after it runs again, as a new request).
//
// Thread rules: every method may be called from any thread.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "platform/message.h"
#include "platform/mutex.h"
#include "platform/support_defs.h"

class RequestLedger {
 public:
  struct Bounds {
    bigtime_t window = 5 * 60 * 1'000'000LL;  // microseconds
    size_t max_entries = 10'000;
    size_t max_bytes = 16u << 20;
    size_t max_reply_bytes = 1u << 20;
  };
  enum class Seen {
    kNew,       // admitted: serve it, then call Answered (or Forget)
    kRunning,   // a request with this token is being served
    kAnswered,  // it was served: *reply is its worker reply
  };

  // `clock` gives the time in microseconds (system_time() by default).
  explicit RequestLedger(Bounds bounds, std::function<bigtime_t()> clock = nullptr);
  RequestLedger(const RequestLedger&) = delete;
  RequestLedger& operator=(const RequestLedger&) = delete;

  // Looks up (signature, token); records it as running when it is new. *reply is set only for kAnswered.
  Seen Admit(const std::string& signature, const std::string& token, BMessage* reply);
  // Keeps the worker reply of an admitted request. Nothing happens when the entry is gone already.
  void Answered(const std::string& signature, const std::string& token, const BMessage& reply);
  // Drops an admitted request that was not served (refused before it ran): a repeat will be new.
  void Forget(const std::string& signature, const std::string& token);

  size_t Entries() const;

 private:
  struct Entry {
    uint64 serial = 0;  // tells this admission from an earlier one of the same key
    bigtime_t admitted = 0;
    std::optional<BMessage> reply;  // empty while running
    size_t reply_bytes = 0;
  };
  using Key = std::string;  // signature, NUL, token
  static Key Make_Key(const std::string& signature, const std::string& token);
  void Expire(bigtime_t now) REQUIRES(mutex_);
  void Drop(const Key& key) REQUIRES(mutex_);

  const Bounds bounds_;
  const std::function<bigtime_t()> clock_;
  mutable BMutex mutex_;
  std::map<Key, Entry> entries_ GUARDED_BY(mutex_);
  struct Admission {
    uint64 serial;
    bigtime_t admitted;
    Key key;
  };
  std::deque<Admission> order_ GUARDED_BY(mutex_);  // admission order; may name entries dropped since
  uint64 next_serial_ GUARDED_BY(mutex_) = 0;
  size_t bytes_ GUARDED_BY(mutex_) = 0;
};
