// RequestContext: what the serve function of one request works with: the request itself, until the function
// has read what it needs from it; the client signature; the messenger aimed at the client (with the request's
// "request_token"), which is the request's reply route (its direct line, or the bus); the request's log
// record; and the parts of the server it may use (server/requests/server_parts.h).
//
// Thread rules: made and used on the worker's thread that serves the request.
#pragma once

#include <memory>
#include <string>

#include "platform/message.h"
#include "server/base/request_log.h"
#include "server/requests/client_messenger.h"
#include "server/requests/reply_route.h"
#include "server/requests/server_parts.h"

class RequestContext {
 public:
  // `kind` names the request in the log ("learn", "think"). REQUIRES: `signature` is the request's
  // "signature_app"; `parts` outlives the context.
  RequestContext(const char* kind, std::unique_ptr<BMessage> request, const char* signature, ServerParts* parts);
  RequestContext(const RequestContext&) = delete;
  RequestContext& operator=(const RequestContext&) = delete;

  // The request. REQUIRES: Release_Request has not been called.
  const BMessage& Request() const { return *request_; }
  // Frees the request once its fields are read, so that a long training does not keep it.
  void Release_Request() { request_.reset(); }

  const std::string& Signature() const { return signature_; }
  ClientMessenger& Client() { return client_; }
  RequestLog& Log() { return log_; }
  ServerParts& Parts() { return *parts_; }

  // Sends the error reply 'boko' with `text` and finishes the log with it and `detail`. Returns -1, the
  // status of a failed request.
  int32 Fail(const std::string& text, const std::string& detail = "");
  // Fail with `reason` told to the client too: 'boko' with "<text>: <reason>", the log as Fail(text, ": " +
  // reason) has it.
  int32 Fail_Because(const std::string& text, const std::string& reason);
  // Sends `reply` (Client().Send) and finishes the log with `outcome` and what became of the send. Returns
  // the send's status.
  status_t Reply(BMessage* reply, const std::string& outcome);

 private:
  std::unique_ptr<BMessage> request_;
  const std::string signature_;
  RequestLog log_;
  ClientMessenger client_;
  ServerParts* const parts_;
};
