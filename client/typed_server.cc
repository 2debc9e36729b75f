/*
 * Connects to the server's typed interface, starts the server when needed, and turns the outcome
 * of calls into results or one complaint with an exit status. Open joins the bus, Reach makes sure
 * that the typed name is owned, and Ask makes the call; Reached, Reached_Within and Ask_Server
 * chain these steps. An absolute deadline is passed through them, so each step gets only the time
 * the earlier ones left. Transport failures arrive as a status and the server's refusals as an
 * error answer, and the two are worded separately.
 */
#include "client/typed_server.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "client/command_support.h"
#include "platform/bus_name.h"
#include "platform/errors.h"
#include "platform/os.h"
#include "protocol/cogniflux1_interface.h"
#include "protocol/protocol.h"

namespace client {
namespace {

constexpr const char* kErrorPrefix = "org.cogniflux.Cogniflux1.Error.";
// Error names that mean nobody holds the server's name; they are reported as a server that is not
// running.
constexpr const char* kNoOwner[] = {"org.freedesktop.DBus.Error.ServiceUnknown",
                                    "org.freedesktop.DBus.Error.NameHasNoOwner"};
constexpr bigtime_t kStartingWait = 10'000'000;  // how long a starting server is given for its typed name
constexpr bigtime_t kStartingPoll = 10'000;
constexpr const char* kNoReply = "org.freedesktop.DBus.Error.NoReply";

// SIGINT and SIGTERM while the client waits for an answer (a learn's wait blocks them and reads them itself,
// client/learn_job.h): nothing is half done on the client's side, so it says so and ends.
void On_Interrupt(int) {
  // Only write and _exit are used because both may be called from a signal handler, unlike stdio
  // or exit. The size less 1 leaves out the terminating zero.
  static const char kText[] = "cogniflux: interrupted before the server replied\n";
  [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, kText, sizeof kText - 1);
  _exit(kFailure);
}

}  // namespace

std::unique_ptr<TypedServer> TypedServer::Open(const RequestOptions& options, int* failure) {
  std::string bus_name;
  // Checked before the handlers are installed and the bus is joined, so a bad signature has no
  // side effects and gets the usage status.
  if (bus_name_for_signature(options.signature.c_str(), &bus_name) != B_OK) {
    *failure = Complain("--as: \"" + options.signature + "\" cannot serve as an application signature", kUsage);
    return nullptr;
  }
  struct sigaction interrupt = {};
  interrupt.sa_handler = On_Interrupt;
  sigemptyset(&interrupt.sa_mask);
  sigaction(SIGINT, &interrupt, nullptr);
  sigaction(SIGTERM, &interrupt, nullptr);
  // The constructor is private, so std::make_unique could not be used here.
  std::unique_ptr<TypedServer> server(new TypedServer);
  server->application_ = options.signature;
  if (server->proxy_.InitCheck() != B_OK) {
    std::string why = strerror_status(server->proxy_.InitCheck());
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) why += "; DBUS_SESSION_BUS_ADDRESS is not set";
    *failure = Complain("cannot join the session bus as " + options.signature + ": " + why);
    return nullptr;
  }
  return server;
}

std::unique_ptr<TypedServer> TypedServer::Reached(const RequestOptions& options, bigtime_t deadline,
                                                  int* failure) {
  std::unique_ptr<TypedServer> server = Open(options, failure);
  if (server == nullptr) return nullptr;
  // Any nonzero result is already the exit status, and the complaint has been printed.
  if (const int unreached = server->Reach(deadline)) {
    *failure = unreached;
    return nullptr;
  }
  return server;
}

bool TypedServer::Running() { return proxy_.HasOwner(protocol::kCognifluxBusName); }

bool TypedServer::Started(bigtime_t deadline) {
  if (Running()) return true;
  // A server that owns its signature's name is starting: its typed name follows at once.
  std::string starting;
  if (bus_name_for_signature(protocol::kServerSignature, &starting) != B_OK || !proxy_.HasOwner(starting.c_str())) {
    return false;
  }
  // The earlier of the two limits: with 3 s left the poll ends after 3 s, with 60 s left after 10
  // s.
  const bigtime_t until = std::min(deadline, system_time() + kStartingWait);
  while (!Running() && system_time() < until) snooze(kStartingPoll);
  // Asked once more, since the name may have appeared during the last sleep.
  return Running();
}

int TypedServer::Reach(bigtime_t deadline) {
  if (Started(deadline)) return 0;
  // An installed server is started by the bus (the service file of its typed name); otherwise it is not
  // running.
  status_t status = proxy_.StartService(protocol::kCognifluxBusName, Time_Left(deadline));
  if (status == B_TIMED_OUT) return Complain("the server did not start in time");
  if (status != B_OK && status != B_NAME_NOT_FOUND)
    return Complain(std::string("the bus could not start the server: ") + strerror_status(status));
  // A successful start request is not enough: the typed name must also be owned now. An unknown
  // service ends in the same complaint.
  if (status != B_OK || !Running()) return Complain(Not_Running());
  return 0;
}

status_t TypedServer::Ask(const char* member, const std::vector<BBusValue>& arguments, bigtime_t deadline,
                         BBusAnswer* answer, std::string* why) {
  // The time left is computed at each call, so a second attempt gets what remains of the deadline,
  // not a fresh wait.
  const auto call = [&] {
    return proxy_.Call(protocol::kCognifluxBusName, protocol::kCognifluxPath, protocol::kCognifluxInterface, member,
                       arguments, Time_Left(deadline), answer, why);
  };
  const status_t status = call();
  // Only a refusal for not owning the name goes on to the retry: the error must be access denied
  // and its message must begin with the not-owner text. Once owner_ is set the name is already
  // held, so a further refusal is returned as it is.
  if (status != B_OK || owner_ != nullptr || answer->error_name != protocol::kErrorAccessDenied ||
      answer->error_message.rfind(protocol::kErrNotOwner, 0) != 0) {
    return status;
  }
  status_t taken = B_OK;
  auto owner = std::make_unique<BApplication>(application_.c_str(), &taken);
  // The status here is B_OK and *answer still holds the refusal, so the caller reports the
  // server's own error.
  if (taken != B_OK || owner->InitCheck() != B_OK || !owner->IsPrimary()) return status;  // held elsewhere
  // Kept in the object so that later calls through it are made with the name still held.
  owner_ = std::move(owner);
  return call();
}

int Ask_Server(const RequestOptions& options, double default_timeout, const char* member,
               const std::vector<BBusValue>& arguments, std::vector<BBusValue>* results, const std::string& purpose) {
  bigtime_t deadline = 0;
  int failure = kFailure;
  std::unique_ptr<TypedServer> server = TypedServer::Reached_Within(options, default_timeout, &deadline, &failure);
  if (!server) return failure;
  return server->Call(member, arguments, deadline, results, purpose);
}

std::unique_ptr<TypedServer> TypedServer::Reached_Within(const RequestOptions& options, double default_timeout,
                                                         bigtime_t* deadline, int* failure) {
  *deadline = Deadline_After(options.timeout_seconds > 0 ? options.timeout_seconds : default_timeout);
  return Reached(options, *deadline, failure);
}

// *results is written only on success; after a failure it keeps what it held.
int TypedServer::Call(const char* member, const std::vector<BBusValue>& arguments, bigtime_t deadline,
                      std::vector<BBusValue>* results, const std::string& purpose, Awaited awaited) {
  auto complain = [&purpose](const std::string& text) {
    return Complain(purpose.empty() ? text : purpose + ": " + text);
  };
  BBusAnswer answer;
  std::string why;
  const status_t status = Ask(member, arguments, deadline, &answer, &why);
  // Only the wording depends on `awaited`; other statuses, and a timeout of a plain call, go to
  // Unanswered_Text.
  if (status == B_TIMED_OUT && awaited == Awaited::kReply) return complain("no reply from the server in time (--timeout)");
  if (status != B_OK) return complain(Unanswered_Text(status, why));
  if (answer.IsError()) return complain(Typed_Error_Text(answer));
  *results = std::move(answer.values);
  return 0;
}

std::string Typed_Error_Text(const BBusAnswer& answer) {
  const std::string& name = answer.error_name;
  // For example, an error named with the prefix plus "Busy" shows just the server's message,
  // without the error name. The memory error is compared separately by its full name.
  if (name.rfind(kErrorPrefix, 0) == 0 || name == protocol::kErrorNoMemory) {
    return "the server answered: " + answer.error_message;
  }
  for (const char* no_owner : kNoOwner) {
    if (name == no_owner) return Not_Running();
  }
  if (name == kNoReply) return "the server quit before it replied";
  return "the server refused the call: " + name + ": " + answer.error_message;
}

// The reason is added in parentheses only for the general case; the timeout and the size limit
// have fixed texts.
std::string Unanswered_Text(status_t status, const std::string& why) {
  if (status == B_TIMED_OUT) return "no answer from the server in time (--timeout)";
  if (status == B_MESSAGE_TOO_LARGE) return "the request is too large for one bus message: send fewer patterns";
  std::string text = std::string("the request could not be sent: ") + strerror_status(status);
  if (!why.empty()) text += " (" + why + ")";
  return text;
}

}  // namespace client
