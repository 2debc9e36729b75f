// The requests the message loop answers itself, at once, in the reply to their synchronous send: short
// work (listing, exporting, cancelling, ...) that needs no worker and gets no 'rslt' and no second message.
//
// Answer_On_Loop makes the checks every such request shares, in this order, each failing one answering
// 'boko' with its text: the sender must wait for the reply (an asynchronous one is logged and dropped, since
// nothing could answer it); "signature_app" must be there; for a row that is the owner's only, the sending
// process must own the signature's bus name (the kit's clients send from per-thread connections, so the
// processes are compared, not the connections). Then the row's function gives the reply, which carries the
// request's "request_token", and the log line.
//
// Runs on the message loop's thread.
#pragma once

#include <string>

#include "platform/message.h"

struct RequestKind;

// What the function of a loop request gives back: its reply and the log's outcome.
struct LoopAnswer {
  BMessage reply;
  std::string outcome;
};

// The reply 'boko' with `text` in "CognfluxErr", and the log's outcome ("error "text"" and `detail`).
LoopAnswer Loop_Error(const std::string& text, const std::string& detail = "");

// Answers `request`, a request of `kind` (REQUIRES: kind.served_by is ServedBy::kLoop), as above.
void Answer_On_Loop(const RequestKind& kind, BMessage* request);

// Whether the process that sent `request` owns the bus name of `signature` (is the primary owner of the
// signature's name). False when either cannot be told.
bool Sender_Owns_Signature(const BMessage& request, const std::string& signature);
