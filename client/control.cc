/*
 * Asks the server for a cancel or a status over two routes: typed calls through Ask_Server or
 * TypedServer, and envelope messages through Ask_Envelope. Run_Cancel takes one route, chosen by
 * whether a token was given. Run_Status starts with the envelope's JSON and, unless that is
 * printed raw, fetches the typed properties and has Format_Status merge the two. Results are
 * printed only after every check has passed, so a failure leaves standard output empty.
 */
#include "client/control.h"

#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "client/command_support.h"
#include "client/number_format.h"
#include "client/server_question.h"
#include "client/typed_server.h"
#include "protocol/cogniflux1_interface.h"
#include "protocol/protocol.h"

namespace client {
namespace {

// In seconds. Run_Status falls back to it for its typed call when timeout_seconds is 0, so there 0
// means ten seconds rather than no limit.
constexpr double kDefaultControlTimeout = 10;

std::string Text_Or_None(const nlohmann::json& value) {
  return value.is_string() ? value.get<std::string>() : std::string("(none)");
}

}  // namespace

int Run_Cancel(const CancelOptions& options) {
  int32 cancelled = 0;
  if (!options.token) {
    std::vector<BBusValue> results;
    // A nonzero result is already the exit status and is passed on as it is.
    if (int failure = Ask_Server(options.request, kDefaultControlTimeout, "CancelLearns",
                                 {BBusValue::String(options.request.signature)}, &results)) {
      return failure;
    }
    uint32 count = 0;
    // Exactly one unsigned value is accepted. It is then cast so that both routes fill the same
    // signed variable and share the print below.
    if (results.size() != 1 || results[0].GetUInt32(&count) != B_OK) {
      return Complain("the server sent an unexpected answer to the cancel request");
    }
    cancelled = int32(count);
  } else {
    // The typed interface cancels an application's learns, or a job by its path: a learn by its token is the
    // envelope's.
    BMessage request(protocol::kCancelRequest);
    request.AddString(protocol::kSignatureApp, options.request.signature.c_str());
    request.AddString(protocol::kRequestToken, options.token->c_str());
    BMessage reply;
    if (int failure = Ask_Envelope(options.request, kDefaultControlTimeout, true, &request, &reply)) return failure;
    // The reply's type is tested before its field, so a message of another kind is refused even if
    // it carries a field of that name.
    if (reply.what != protocol::kCancelReply || reply.FindInt32(protocol::kCancelled, &cancelled) != B_OK) {
      return Complain("the server sent an unexpected answer to the cancel request");
    }
  }
  std::cout << "cancelled: " << cancelled << std::endl;
  return 0;
}

bool Format_Status(const std::string& json, std::string* text, std::string* error, const TypedStatus* typed) {
  // With exceptions turned off, malformed text yields a discarded value. That is not an object, so
  // it ends in the same error as valid JSON of another shape. The object test must come first,
  // because value() throws on anything else.
  const nlohmann::json status = nlohmann::json::parse(json, nullptr, false);
  if (!status.is_object() || !status.value("running", nlohmann::json()).is_array()) {
    *error = "the server's status is not the JSON object expected";
    return false;
  }
  std::ostringstream out;
  try {
    // A missing key takes the default given to value(), so an absent version reads "(none)" and an
    // absent uptime 0. A number field holding, say, a string makes value() throw, which the catch
    // below turns into *error.
    out << "version: " << (typed ? typed->version : Text_Or_None(status.value("version", nlohmann::json()))) << "\n";
    out << "uptime: " << Format_Number(status.value("uptime_seconds", 0.0)) << " s\n";
    out << "data directory: " << Text_Or_None(status.value("data_directory", nlohmann::json())) << "\n";
    if (typed) out << "store: " << typed->store << "\n";
    out << "learns waiting: " << (typed ? typed->waiting_learns : status.value("learn_waiting", 0u)) << "\n";
    out << "thinks waiting: " << (typed ? typed->waiting_thinks : status.value("think_waiting", 0u)) << "\n";
    out << "direct lines open: " << status.value("direct_lines", 0) << "\n";
    // Indexing a const object by a missing key is undefined in this library. The array check at
    // the top guarantees that the key exists.
    const nlohmann::json& running = status["running"];
    out << "running learns: " << running.size() << "\n";
    for (const nlohmann::json& learn : running) {
      out << "  " << Text_Or_None(learn.value("signature", nlohmann::json())) << "  token "
          << Text_Or_None(learn.value("request_token", nlohmann::json())) << "  pass " << learn.value("pass", 0)
          << "  learned " << learn.value("learned", 0) << "/" << learn.value("patterns", 0) << "  "
          << Format_Number(learn.value("seconds", 0.0)) << " s\n";
    }
  } catch (const nlohmann::json::exception& e) {
    *error = std::string("the server's status has a field of the wrong type: ") + e.what();
    return false;
  }
  *text = out.str();
  return true;
}

int Run_Status(const StatusOptions& options) {
  BMessage request(protocol::kStatusRequest);
  request.AddString(protocol::kSignatureApp, options.request.signature.c_str());
  BMessage reply;
  if (int failure = Ask_Envelope(options.request, kDefaultControlTimeout, false, &request, &reply)) return failure;
  const char* json = nullptr;
  // The text belongs to the reply message, so reply has to outlive the last use of json in
  // Format_Status.
  if (reply.what != protocol::kStatusReply || reply.FindString(protocol::kServerStatus, &json) != B_OK) {
    return Complain("the server sent an unexpected answer to the status request");
  }
  // Returning here means that raw output needs the envelope alone; the typed interface is never
  // opened.
  if (options.json) {
    std::cout << json << std::endl;
    return 0;
  }
  // The typed properties, all in one GetAll.
  int failure = kFailure;
  std::unique_ptr<TypedServer> server = TypedServer::Open(options.request, &failure);
  if (!server) return failure;
  BBusAnswer answer;
  // Seconds become microseconds: 2.5 gives 2,500,000, and 0 gives 10,000,000 through the default.
  const bigtime_t wait = static_cast<bigtime_t>(
      (options.request.timeout_seconds > 0 ? options.request.timeout_seconds : kDefaultControlTimeout) * 1e6);
  const status_t status = server->Proxy().Call(protocol::kCognifluxBusName, protocol::kCognifluxPath,
                                               "org.freedesktop.DBus.Properties", "GetAll",
                                               {BBusValue::String(protocol::kCognifluxInterface)}, wait, &answer);
  // Two separate failures: a bad status means the call itself did not succeed, while IsError means
  // an answer came back that carries an error.
  if (status != B_OK) return Complain(Unanswered_Text(status, ""));
  if (answer.IsError()) return Complain(Typed_Error_Text(answer));
  TypedStatus typed;
  const BBusValue properties = answer.values.empty() ? BBusValue() : answer.values[0];
  // One absent or mistyped property fails the whole command, so TypedStatus is never passed on
  // half filled.
  if (properties.FindString("Version", &typed.version) != B_OK || properties.FindString("Store", &typed.store) != B_OK ||
      properties.FindUInt32("WaitingLearns", &typed.waiting_learns) != B_OK ||
      properties.FindUInt32("WaitingThinks", &typed.waiting_thinks) != B_OK) {
    return Complain("the server's properties are not those of its interface");
  }
  std::string text;
  std::string error;
  if (!Format_Status(json, &text, &error, &typed)) return Complain(error);
  std::cout << text << std::flush;
  return 0;
}

}  // namespace client
