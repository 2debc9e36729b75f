// Answer_Repeated_Request: what the message loop does with a request whose client signature and
// "request_token" it has seen in the last few minutes (server/requests/request_ledger.h).
//
// A request with a token that is new is admitted into the ledger and left to be served (false). A repeat of
// one still being served is only logged: the first one's worker reply carries the same token and answers
// both. A repeat of one already answered gets a copy of that reply, sent again to the client. Requests
// without a signature or a token are never repeats.
//
// Runs on the thread that admits the request (the message loop, or a direct line's reader); sends from it.
#pragma once

#include "platform/message.h"
#include "server/requests/request_ledger.h"

// True when `request` was a repeat and has been dealt with; false when it is to be served (and, when it
// has a token, is now admitted: a request refused before it is served must be forgotten again with
// Forget_Request).
bool Answer_Repeated_Request(RequestLedger* ledger, const BMessage& request, const char* kind);

// Drops the admission of a request that was not served, so that a repeat of it is served.
void Forget_Request(RequestLedger* ledger, const BMessage& request);
