/*
 * Gives a worker's request one frame in which a missing signature or an exception still ends in a
 * log record and a status, with Delivery wording what became of a send.
 */
#include "server/request_worker.h"

#include <exception>
#include <memory>

#include "platform/errors.h"
#include "protocol/protocol.h"

// Each note begins with a space, so it can be appended straight to an outcome.
std::string Delivery(status_t sent) {
  if (sent == B_OK) return "";
  if (sent == B_BAD_TEAM_ID) return " (client not running, nothing sent)";
  if (sent == B_MESSAGE_TOO_LARGE) return " (reply too large, \"Reply too large\" sent instead)";
  return std::string(" (reply not sent: ") + strerror_status(sent) + ")";
}

int32 Run_Request(const char* kind, void* data, int32 no_signature_status, ServeFunction serve) {
  std::unique_ptr<BMessage> request(static_cast<BMessage*>(data));
  const char* signature = nullptr;
  if (request->FindString(protocol::kSignatureApp, &signature) != B_OK) {
    RequestLog(kind, nullptr).Finish("no reply (no signature_app)");
    return no_signature_status;
  }
  RequestLog log(kind, signature);
  try {
    ClientMessenger client(signature, Request_Token(*request));
    // The inner handlers need a working messenger to answer the client; if making it throws, or
    // SendError itself does, the outer handlers can only log.
    try {
      return serve(*request, signature, &client, &log);
    } catch (const std::exception& e) {
      client.SendError(protocol::kErrInternal);
      log.Finish(std::string("error \"") + protocol::kErrInternal + "\" (" + e.what() + ")");
    } catch (...) {
      client.SendError(protocol::kErrInternal);
      log.Finish(std::string("error \"") + protocol::kErrInternal + "\" (an unknown exception)");
    }
  } catch (const std::exception& e) {
    log.Finish(std::string("failed (") + e.what() + ")");
  } catch (...) {
    log.Finish("failed (an unknown exception)");
  }
  // Reached only after a caught exception.
  return -1;
}
