// Fuzz entry: a run of operations on a RequestLedger with small bounds and a memory budget of its own, read
// from the bytes (server/requests/request_ledger.h), each followed by the checks of what the ledger promises.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "platform/message.h"
#include "server/base/memory_budget.h"
#include "server/requests/request_ledger.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/fuzz_entries.h"

namespace fuzz {
namespace {

// The bytes, taken one at a time; 0 once they run out.
class Bytes {
 public:
  Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool Done() const { return at_ >= size_; }
  uint8_t Next() { return at_ < size_ ? data_[at_++] : 0; }
  // A string of up to `max` bytes, its length first.
  std::string Text(size_t max) {
    std::string text(Next() % (max + 1), '\0');
    for (char& c : text) c = char(Next());
    return text;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// What the operations so far say of one key: the last admission the ledger took and whether a reply came for it.
struct Admitted {
  std::string digest;
  bigtime_t admitted = 0;
  std::optional<uint32> reply;  // the what-code of its first worker reply
  size_t reply_size = 0;
};

constexpr const char* kSignatures[] = {"a", "b", "ab"};
constexpr const char* kDigests[] = {"digest one", "digest two", ""};

}  // namespace

int Request_Ledger(const uint8_t* data, size_t size) {
  Bytes in(data, size);
  RequestLedger::Bounds bounds;
  bounds.window = 64 * (1 + in.Next());
  bounds.max_entries = 1 + in.Next() % 16;
  bounds.max_bytes = 256 * (1 + in.Next() % 64);
  bounds.max_reply_bytes = 32 * (1 + in.Next() % 64);
  bounds.max_key_bytes = 4 + in.Next() % 32;
  const int64 total = 512 * (1 + in.Next() % 64);
  MemoryBudget budget(total, 75);
  bigtime_t now = 0;
  int64 held = 0;  // what a request of the run holds of the budget
  std::map<std::string, Admitted> model;
  // The model's entry for `key` when the window still keeps it.
  const auto live = [&](const std::string& key) -> Admitted* {
    auto found = model.find(key);
    return found != model.end() && now - found->second.admitted < bounds.window ? &found->second : nullptr;
  };
  {
    RequestLedger ledger(bounds, [&now] { return now; }, &budget);
    while (!in.Done()) {
      const uint8_t op = in.Next() % 6;
      const std::string signature = kSignatures[in.Next() % 3];
      const std::string token = in.Text(24);
      const std::string key = signature + '\0' + token;
      switch (op) {
        case 0: {
          const std::string digest = kDigests[in.Next() % 3];
          BMessage reply;
          const RequestLedger::Seen seen = ledger.Admit(signature, token, digest, &reply);
          Admitted* known = live(key);
          switch (seen) {
            case RequestLedger::Seen::kNew:
              if (key.size() > bounds.max_key_bytes) {
                model.erase(key);
              } else {
                model[key] = Admitted{digest, now, std::nullopt, 0};
              }
              break;
            case RequestLedger::Seen::kRunning:
              FUZZ_CHECK(known != nullptr && known->digest == digest && !known->reply,
                         "only a live, unanswered admission of the same digest is running");
              break;
            case RequestLedger::Seen::kAnswered:
              FUZZ_CHECK(known != nullptr && known->digest == digest && known->reply,
                         "only a live, answered admission of the same digest is answered");
              FUZZ_CHECK(reply.what == *known->reply, "a repeat gets the first worker reply");
              FUZZ_CHECK(reply.WireSize() == known->reply_size, "a repeat gets the whole reply");
              break;
            case RequestLedger::Seen::kOtherRequest:
              FUZZ_CHECK(known != nullptr && known->digest != digest, "another digest meets a live admission");
              break;
            case RequestLedger::Seen::kNoRoom:
              // An entry's key, digest and bookkeeping: its key and digest and well under 1 KiB more.
              FUZZ_CHECK(budget.In_Use() + int64(key.size() + digest.size()) + 1024 > total,
                         "no room only when the budget is full");
              model.erase(key);  // the ledger had no entry for it
              break;
          }
          break;
        }
        case 1: {
          BMessage reply(0x72000000u | in.Next());
          const std::string item(size_t(in.Next()) * 4, 'r');
          reply.AddData("IThink", B_RAW_TYPE, item.data(), ssize_t(item.size()));
          ledger.Answered(signature, token, reply);
          Admitted* known = live(key);
          if (known != nullptr && !known->reply) {
            known->reply = reply.what;
            known->reply_size = reply.WireSize();
          }
          break;
        }
        case 2: {
          ledger.Forget(signature, token);
          Admitted* known = live(key);
          if (known != nullptr && !known->reply) model.erase(key);
          break;
        }
        case 3:
          now += bigtime_t(in.Next()) * 8;
          break;
        case 4: {
          const size_t before = ledger.Bytes();
          const int64 given = ledger.Give_Back(int64(in.Next()) * 16 + 1);
          FUZZ_CHECK(given >= 0 && size_t(given) <= before, "only held bytes are given back");
          FUZZ_CHECK(ledger.Bytes() <= before - size_t(given), "what is given back is no longer held");
          break;
        }
        case 5: {
          // A request of the run takes memory that fits at once, or gives back what it holds.
          if (held > 0) {
            budget.Release(MemoryUse::kThink, held);
            held = 0;
          } else {
            const int64 wanted = int64(in.Next()) * 16;
            if (wanted <= total - budget.In_Use() && budget.Acquire(MemoryUse::kThink, wanted)) held = wanted;
          }
          break;
        }
      }
      FUZZ_CHECK(ledger.Entries() <= bounds.max_entries, "the ledger keeps at most its entries");
      FUZZ_CHECK(ledger.Bytes() <= bounds.max_bytes, "the ledger keeps at most its bytes");
      FUZZ_CHECK(budget.Kept() == int64(ledger.Bytes()), "the ledger holds its bytes in the budget");
      FUZZ_CHECK(budget.In_Use() == budget.Kept() + held, "the budget counts the ledger and the requests");
      FUZZ_CHECK(budget.In_Use() <= total, "the budget is never passed");
    }
  }
  FUZZ_CHECK(budget.Kept() == 0, "a ledger that goes gives back everything it held");
  if (held > 0) budget.Release(MemoryUse::kThink, held);
  return 0;
}

}  // namespace fuzz
