/*
 * Takes a request's digest to the ledger before the request is served and turns each verdict into
 * an answer or a go-ahead. Key_Of supplies the pair the ledger looks up, and Request_Digest the
 * value compared under it; a request lacking either half of the pair bypasses the ledger. Admit
 * records as well as looks up, so a new request normally leaves a running entry behind, which its
 * reply later completes or Forget_Request removes.
 */
#include "server/requests/repeated_request.h"

#include <nettle/sha2.h>

#include <cstdint>
#include <cstring>

#include "protocol/protocol.h"
#include "server/base/request_log.h"
#include "server/requests/client_messenger.h"
#include "server/requests/reply_route.h"
#include "server/requests/request_context.h"
#include "server/requests/request_ledger.h"

namespace {

// The request's signature and token; false when it lacks either.
bool Key_Of(const BMessage& request, const char** signature, const char** token) {
  *token = Request_Token(request);
  // The token may be set even when this returns false, so callers use neither pointer then.
  return *token != nullptr && request.FindString(protocol::kSignatureApp, signature) == B_OK;
}

// Adds `value` to the digest as 8 bytes, least significant first, so that lengths cannot run together.
void Add_Number(sha256_ctx* context, uint64_t value) {
  // 0x0102 becomes the bytes 02 01 and six zeros; shifting gives the same digest on machines of
  // either byte order.
  uint8_t bytes[8];
  for (int b = 0; b < 8; ++b) bytes[b] = uint8_t(value >> (8 * b));
  sha256_update(context, sizeof bytes, bytes);
}

// The size goes first: without it the items "ab", "c" and "a", "bc" would feed the hash the same
// bytes.
void Add_Bytes(sha256_ctx* context, const void* data, size_t size) {
  Add_Number(context, size);
  sha256_update(context, size, static_cast<const uint8_t*>(data));
}

}  // namespace

std::string Request_Digest(const BMessage& request) {
  sha256_ctx context;
  sha256_init(&context);
  Add_Number(&context, request.what);
  const int32 fields = request.CountNames(B_ANY_TYPE);
  Add_Number(&context, uint64_t(fields));
  for (int32 i = 0; i < fields; ++i) {
    const char* name = nullptr;
    type_code type = 0;
    int32 count = 0;
    if (request.GetInfo(B_ANY_TYPE, i, &name, &type, &count) != B_OK) continue;
    Add_Bytes(&context, name, std::strlen(name));
    Add_Number(&context, type);
    Add_Number(&context, uint64_t(count));
    for (int32 k = 0; k < count; ++k) {
      const void* data = nullptr;
      ssize_t size = 0;
      // An unreadable item counts as an empty one, so the number of items hashed still agrees with
      // the count hashed before them.
      if (request.FindData(name, type, k, &data, &size) != B_OK) size = 0;
      Add_Bytes(&context, data, size_t(size));
    }
  }
  // The digest is raw bytes and may contain NULs, so it is held and compared as a sized string,
  // not as C text.
  std::string digest(SHA256_DIGEST_SIZE, '\0');
  sha256_digest(&context, SHA256_DIGEST_SIZE, reinterpret_cast<uint8_t*>(digest.data()));
  return digest;
}

bool Answer_Repeated_Request(RequestLedger* ledger, BMessage* request, const char* kind) {
  const char* signature = nullptr;
  const char* token = nullptr;
  if (!Key_Of(*request, &signature, &token)) return false;
  BMessage reply;
  switch (ledger->Admit(signature, token, Request_Digest(*request), &reply)) {
    case RequestLedger::Seen::kNew:
      return false;
    case RequestLedger::Seen::kRunning:
      Acknowledge(request);
      RequestLog(kind, signature).Finish("a repeat of request \"" + Printable(token) +
                                         "\", which is still being served: its reply answers both");
      return true;
    case RequestLedger::Seen::kAnswered: {
      Acknowledge(request);
      // The messenger is built from the repeat, not from the first request, so the kept reply goes
      // out on the line or call that the repeat came by.
      ClientMessenger client(signature, token, request->ReceivedOn(), ledger);
      client.Answer_Call(request->ReceivedFrom(), nullptr);
      const status_t sent = client.Send(&reply);
      RequestLog(kind, signature).Finish("a repeat of request \"" + Printable(token) + "\": its reply sent again" +
                                         Delivery(sent));
      return true;
    }
    case RequestLedger::Seen::kOtherRequest:
      // Not kept in the ledger: the token's entry is the first request's.
      Refuse(kind, *request, signature, std::string(protocol::kErrBadRequest) + ": " + protocol::kErrTokenReused,
             " (token \"" + Printable(token) + "\")");
      return true;
    case RequestLedger::Seen::kNoRoom:
      Refuse(kind, *request, signature, std::string(protocol::kErrServerBusy) + ": the memory budget is in use");
      return true;
  }
  return false;
}

void Forget_Request(RequestLedger* ledger, const BMessage& request) {
  const char* signature = nullptr;
  const char* token = nullptr;
  // The ledger drops only an entry still without a reply, so a late call here cannot discard an
  // answer kept for repeats.
  if (Key_Of(request, &signature, &token)) ledger->Forget(signature, token);
}
