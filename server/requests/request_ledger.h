// RequestLedger: the requests of the last few minutes, by client signature and "request_token", so that a
// request sent again with the same token (a client retrying a synchronous send that timed out while the
// server was busy or stopped) is answered as the first one was, instead of being served twice.
//
// A request with a token is admitted once, with the digest of its what-code and fields; while it runs, a
// repeat with the same digest is only acknowledged (the first one's reply, which carries the same token,
// answers both); once it has its worker reply, a repeat gets a copy of that reply. A request with the token
// of a recent one but another digest is no repeat: it is told apart, and neither served nor recorded.
//
// Entries are kept for `window` after they were admitted, and within bounds: at most `max_entries` entries
// and `max_bytes` for all of them, the oldest going first; an entry's bytes are its key, its digest, its
// bookkeeping and its reply. A reply larger than `max_reply_bytes` on the wire is not kept (a repeat after
// it runs again, as a new request); nor is a signature and token longer together than `max_key_bytes`
// (admission refuses such requests before they come here).
//
// With a memory budget (server/base/memory_budget.h) the ledger holds its bytes in it. An entry's key, digest
// and bookkeeping (well under 1 KiB) are taken when it is admitted, ahead of requests that wait for memory,
// since the request it belongs to is on its way to being served; its reply only when no request waits, else
// the reply is not kept. A request that waits for memory gets the kept replies back, oldest first
// (Give_Back). When even the entry of a new request does not fit, Admit says so and records nothing.
//
// Thread rules: every method may be called from any thread. The ledger's lock is taken before the
// budget's, never the other way.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/message.h"
#include "platform/mutex.h"
#include "platform/support_defs.h"

class MemoryBudget;

class RequestLedger {
 public:
  struct Bounds {
    bigtime_t window = 5 * 60 * 1'000'000LL;  // microseconds
    size_t max_entries = 10'000;
    size_t max_bytes = 16u << 20;
    size_t max_reply_bytes = 1u << 20;
    size_t max_key_bytes = 1024;
  };
  enum class Seen {
    kNew,           // admitted: serve it, then call Answered (or Forget)
    kRunning,       // a request with this token and digest is being served
    kAnswered,      // it was served: *reply is its worker reply
    kOtherRequest,  // the token was used for a request with another digest: refuse it; nothing recorded
    kNoRoom,        // the memory budget has no room for the entry: refuse it; nothing recorded
  };

  // `clock` gives the time in microseconds (system_time() by default). `budget` (may be null: the ledger
  // holds its bytes outside any budget) must outlive the ledger; the ledger registers its Give_Back with it.
  explicit RequestLedger(Bounds bounds, std::function<bigtime_t()> clock = nullptr, MemoryBudget* budget = nullptr);
  ~RequestLedger();
  RequestLedger(const RequestLedger&) = delete;
  RequestLedger& operator=(const RequestLedger&) = delete;

  // Looks up (signature, token) and, when it is there, compares `digest` with the admitted request's;
  // records it as running when it is new. *reply is set only for kAnswered. May throw std::bad_alloc, and
  // then records nothing.
  Seen Admit(std::string_view signature, std::string_view token, const std::string& digest, BMessage* reply);
  // Keeps the worker reply of an admitted request. Nothing happens when the entry is gone already or was
  // answered before; when the reply cannot be kept (too large, no room in the budget, no memory for its
  // copy), the entry goes.
  void Answered(std::string_view signature, std::string_view token, const BMessage& reply);
  // Drops an admitted request that was not served (refused before it ran): a repeat will be new.
  void Forget(std::string_view signature, std::string_view token);
  // Drops answered entries, oldest first, until at least `bytes` have gone back to the budget or none is
  // left. Returns the bytes given back.
  int64 Give_Back(int64 bytes);

  size_t Entries() const;
  // The bytes of every entry held now (what the ledger holds in its budget).
  size_t Bytes() const;

 private:
  using Key = std::string;  // signature, NUL, token
  // A key looked up without being made (so that Answered and Forget need no memory for it).
  struct Key_View {
    std::string_view signature;
    std::string_view token;
  };
  struct Key_Less {
    using is_transparent = void;
    bool operator()(const Key& a, const Key& b) const { return a < b; }
    bool operator()(const Key& a, const Key_View& b) const { return Compare(a, b) < 0; }
    bool operator()(const Key_View& a, const Key& b) const { return Compare(b, a) > 0; }
    // <0, 0 or >0 as `key` orders before, as or after the key of `view`.
    static int Compare(std::string_view key, const Key_View& view);
  };
  struct Entry {
    uint64 serial = 0;  // the admission's place in order_
    bigtime_t admitted = 0;
    std::string digest;
    std::optional<BMessage> reply;  // empty while running
    size_t bytes = 0;               // all of the entry's
  };
  using Entries_Map = std::map<Key, Entry, Key_Less>;
  static Key Make_Key(std::string_view signature, std::string_view token);
  void Expire(bigtime_t now) REQUIRES(mutex_);
  void Drop(Entries_Map::iterator entry) REQUIRES(mutex_);
  int64 Give_Back_Locked(int64 bytes) REQUIRES(mutex_);
  bool Take(size_t bytes, bool ahead_of_waiters) REQUIRES(mutex_);  // from the budget
  void Put_Back(size_t bytes) REQUIRES(mutex_);                     // to the budget

  const Bounds bounds_;
  const std::function<bigtime_t()> clock_;
  MemoryBudget* const budget_;
  mutable BMutex mutex_;
  Entries_Map entries_ GUARDED_BY(mutex_);
  std::map<uint64, Entries_Map::iterator> order_ GUARDED_BY(mutex_);  // by serial: admission order, oldest first
  uint64 next_serial_ GUARDED_BY(mutex_) = 0;
  size_t bytes_ GUARDED_BY(mutex_) = 0;
};
