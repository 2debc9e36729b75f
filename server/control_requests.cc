/*
 * Builds the replies to cancel and status requests from state that other threads keep changing:
 * the queues reached through my_app and the registry behind Running_Learns(). Each answer function
 * returns its reply message paired with a short text that sums it up, and leaves the sending to
 * its caller. A cancel also has to tell other clients: each waiting learn it takes out of the
 * queue goes through Tell_Client_Not_Served.
 */
#include "server/control_requests.h"

#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "platform/os.h"
#include "protocol/protocol.h"
#include "server/client_messenger.h"
#include "server/cogniflux_app.h"
#include "server/request_context.h"
#include "server/request_log.h"
#include "server/running_learns.h"

#ifndef COGNIFLUX_VERSION
#error "COGNIFLUX_VERSION must give the project's version"
#endif

void Tell_Client_Not_Served(const char* kind, const BMessage& request, const std::string& text) {
  const char* signature = nullptr;
  if (request.FindString(protocol::kSignatureApp, &signature) != B_OK) {
    // Without a signature there is no client to address, so the log entry is the only trace of the
    // request.
    RequestLog(kind, nullptr).Finish("no reply (no signature_app; " + text + ")");
    return;
  }
  RequestLog log(kind, signature);
  ClientMessenger client(signature, Request_Token(request), request.ReceivedOn());
  const status_t sent = client.Send_Error(text.c_str());
  // A failed send is only noted in the log; it is not tried again.
  log.Finish("error \"" + text + "\"" + Delivery(sent));
}

LoopAnswer Answer_Cancel(const BMessage& request, const std::string& signature) {
  const char* token = Request_Token(request);
  std::vector<std::unique_ptr<BMessage>> waiting;
  int32 running = 0;
  const auto cancel_running = [&] { running = Running_Learns().Cancel(signature, token); };
  if (WorkQueue* queue = my_app->Learn_Queue()) {
    // The running learns are cancelled under the queue's lock: a learn taken from the queue is claimed in
    // the registry under it too, so this cancel finds every learn either waiting or registered.
    waiting = queue->Remove_Waiting(
        signature,
        [token](const BMessage& queued) {
          const char* queued_token = Request_Token(queued);
          // A cancel without a token matches every queued learn of the signature; one with a token
          // skips learns that carry none. With "a", "b" and a tokenless learn waiting, token "a"
          // takes one and no token takes all three. The null test must stay ahead of strcmp, which
          // cannot take a null pointer.
          return token == nullptr || (queued_token != nullptr && std::strcmp(queued_token, token) == 0);
        },
        cancel_running);
  } else {
    // With no queue nothing can be waiting and there is no lock to take, but the registry is still
    // asked.
    cancel_running();
  }
  // These sends come after Remove_Waiting has returned, so a slow client does not hold up the
  // queue.
  for (const std::unique_ptr<BMessage>& learn : waiting) {
    Tell_Client_Not_Served("learn", *learn, protocol::kErrTrainingCancelled);
  }
  // Two waiting learns and one running give 3, logged as "3 cancelled (1 running, 2 waiting)".
  const int32 cancelled = int32(waiting.size()) + running;
  LoopAnswer answer{BMessage(protocol::kCancelReply), std::to_string(cancelled) + " cancelled (" +
                                                          std::to_string(running) + " running, " +
                                                          std::to_string(waiting.size()) + " waiting)"};
  answer.reply.AddInt32(protocol::kCancelled, cancelled);
  return answer;
}

LoopAnswer Answer_Status(const BMessage&, const std::string&) {
  nlohmann::json running = nlohmann::json::array();
  for (const RunningLearnView& learn : Running_Learns().Snapshot()) {
    running.push_back({{"signature", learn.signature},
                       {"request_token", learn.request_token ? nlohmann::json(*learn.request_token) : nullptr},
                       {"pass", learn.pass},
                       {"learned", learn.learned},
                       {"patterns", learn.patterns},
                       {"seconds", learn.seconds}});
  }
  // The counts are read after the snapshot, not together with it: a learn that leaves the queue in
  // between shows up neither as running nor as waiting.
  const WorkQueue* learns = my_app->Learn_Queue();
  const WorkQueue* thinks = my_app->Think_Queue();
  // system_time() counts microseconds, so a difference of 2,500,000 is shown as 2.5 seconds.
  const nlohmann::json status = {
      {"version", COGNIFLUX_VERSION},
      {"uptime_seconds", double(system_time() - my_app->Start_Time()) / 1e6},
      {"data_directory", my_app->Data_Directory()},
      {"running", running},
      {"learn_waiting", learns != nullptr ? learns->Waiting() : 0},
      {"think_waiting", thinks != nullptr ? thinks->Waiting() : 0},
      {"direct_lines", my_app->Lines() != nullptr ? my_app->Lines()->Open_Count() : 0},
  };
  // A signature or token that is not valid UTF-8 is shown with replacement characters, not refused.
  const std::string text = status.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  LoopAnswer answer{BMessage(protocol::kStatusReply), "status of " + std::to_string(running.size()) + " running"};
  answer.reply.AddString(protocol::kServerStatus, text.c_str());
  return answer;
}
