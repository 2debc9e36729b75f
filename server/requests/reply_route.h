// The reply route of a request: how what the server says to a request's client goes back to it, and the one
// way a request is refused.
//
// While the sender of a request waits for the reply to its synchronous send, what the server says goes in
// that reply; once it has been answered (acknowledged), it goes to the client: on the request's direct line
// when it came on one (BMessage::ReceivedOn), else to the owner of its signature's bus name
// (server/requests/client_messenger.h); a request made from a typed call (BMessage::ReceivedFrom) is answered
// as that call, the reply turned into its results or its D-Bus error (server/requests/typed_calls.h). A
// refusal is 'boko' with its text and the request's "request_token".
//
// Thread rules: the functions that answer a waiting sender run on the thread that received the request (the
// message loop's); the others on any thread with a bus connection.
#pragma once

#include <optional>
#include <string>

#include "platform/message.h"

class RequestLedger;

// What the function of a request served at once gives back: its reply and the log's outcome.
struct LoopAnswer {
  BMessage reply;
  std::string outcome;
  std::optional<int32> removed = std::nullopt;  // a removal's: the generation the network had (by id or name too)
};

// The reply 'boko' with `text` in "CognfluxErr", and the log's outcome ("error "text"" and `detail`).
LoopAnswer Loop_Error(const std::string& text, const std::string& detail = "");

// 'boko' with `text` in "CognfluxErr", and "request_token" `token` when it is not null.
BMessage Error_Reply(const std::string& text, const char* token);

// The log's note on a send to the client: empty when it went out, else what happened to it.
std::string Delivery(status_t sent);
// The log's note on a reply to a send: empty when it went out, else why not.
std::string Reply_Note(status_t sent);

// The one way a request is refused: 'boko' with `text` (and the request's token) back the request's own way,
// and the log line "error "text"" with `detail` and what became of the send, under `kind` and
// `signature` (the client's; null when the request names none, which then gets no reply). With
// `sender_only` the refusal is about the sender, and goes only in the reply to a waiting send. A refusal
// sent to the client is kept in `ledger` (may be null) as the reply of the request's token.
void Refuse(const char* kind, BMessage& request, const char* signature, const std::string& text,
            const std::string& detail = "", bool sender_only = false, RequestLedger* ledger = nullptr);

// Tells the client of `request`, a request of `kind` admitted but never to be served (cancelled while it
// waited, or the server quits), why: Refuse with the request's own signature.
void Tell_Client_Not_Served(const char* kind, BMessage& request, const std::string& text, RequestLedger* ledger);

// Answers a waiting sender 'rslt' "GetIt" "Your request is in loop", with the request's token: what every
// message sent on the bus gets first, unless it is answered at once.
void Acknowledge(BMessage* message);
