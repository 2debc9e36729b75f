// Answer_Repeated_Request: what admission does with a request whose client signature and "request_token" it
// has seen in the last few minutes (server/requests/request_ledger.h).
//
// A request with a token that is new is admitted into the ledger, with the digest of its what-code and
// fields, and left to be served (false). A repeat (the same digest) of one still being served is only
// acknowledged and logged: the first one's worker reply carries the same token and answers both. A repeat of
// one already answered is acknowledged and gets a copy of that reply, sent again to the client. A request
// with the token of a recent one but other fields is refused "Request refused: request_token was used for
// another request", and one for whose entry the memory budget has no room "Server busy: the memory budget
// is in use"; neither is recorded, and the first one's entry stays as it was. Requests without a signature
// or a token are never repeats.
//
// Runs on the thread that admits the request (the message loop, or a direct line's reader); sends from it.
#pragma once

#include <string>

#include "platform/message.h"
#include "server/requests/request_ledger.h"

// True when `request` was a repeat, or is refused, and has been dealt with (a waiting sender has had its
// answer); false when it is to be served (and, when it has a token, is now admitted: a request refused
// before it is served must be forgotten again with Forget_Request). May throw std::bad_alloc, having
// recorded nothing.
bool Answer_Repeated_Request(RequestLedger* ledger, BMessage* request, const char* kind);

// Drops the admission of a request that was not served, so that a repeat of it is served.
void Forget_Request(RequestLedger* ledger, const BMessage& request);

// The digest that tells a repeat of a request from another request with the same token: the SHA-256 of its
// what-code and of every field in its order (name, type code and each item's bytes, each with its length),
// as 32 bytes. Two requests have the same digest when they are the same message, field for field and item
// for item.
std::string Request_Digest(const BMessage& request);
