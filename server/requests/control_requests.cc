/*
 * Answers two requests without handing them to a worker: one withdraws a signature's learns, the
 * other describes the server at this moment. The cancel empties the learn queue of the matching
 * requests and stops the running ones within the same step, then tells the client of each
 * withdrawn learn before building its own reply. The status only reads the registry, the queues
 * and the server's facts. Both return the reply with a short text of the outcome and leave the
 * sending to their caller.
 */
#include "server/requests/control_requests.h"

#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "platform/os.h"
#include "protocol/protocol.h"
#include "server/base/request_log.h"
#include "server/requests/client_messenger.h"
#include "server/requests/reply_route.h"
#include "server/requests/request_context.h"
#include "server/work/running_learns.h"
#include "server/work/work_queue.h"

#ifndef COGNIFLUX_VERSION
#error "COGNIFLUX_VERSION must give the project's version"
#endif

LoopAnswer Answer_Cancel(const BMessage& request, const std::string& signature, ServerParts& parts) {
  const char* token = Request_Token(request);
  std::vector<std::unique_ptr<BMessage>> waiting;
  int32 running = 0;
  // Writes `running` in this frame, so the count may be read only after Remove_Waiting or the
  // direct call below has returned.
  const auto cancel_running = [&] { running = parts.learns->Cancel(signature, token); };
  if (WorkQueue* queue = parts.learn_queue) {
    // The running learns are cancelled under the queue's lock: a learn taken from the queue is claimed in
    // the registry under it too, so this cancel finds every learn either waiting or registered.
    waiting = queue->Remove_Waiting(
        signature,
        [token](const BMessage& queued) {
          const char* queued_token = Request_Token(queued);
          // A cancel without a token matches every queued learn of the signature; one with a token
          // passes over a learn that has none.
          return token == nullptr || (queued_token != nullptr && std::strcmp(queued_token, token) == 0);
        },
        cancel_running);
  } else {
    cancel_running();
  }
  // A learn taken out of the queue reaches no worker that could answer it, so its client gets the
  // final reply here.
  for (const std::unique_ptr<BMessage>& learn : waiting) {
    Tell_Client_Not_Served("learn", *learn, protocol::kErrTrainingCancelled, parts.ledger);
  }
  // With two learns waiting and one running the text is "3 cancelled (1 running, 2 waiting)"; with
  // no match the reply still goes out, with 0.
  const int32 cancelled = int32(waiting.size()) + running;
  LoopAnswer answer{BMessage(protocol::kCancelReply), std::to_string(cancelled) + " cancelled (" +
                                                          std::to_string(running) + " running, " +
                                                          std::to_string(waiting.size()) + " waiting)"};
  answer.reply.AddInt32(protocol::kCancelled, cancelled);
  return answer;
}

LoopAnswer Answer_Status(const BMessage&, const std::string&, ServerParts& parts) {
  nlohmann::json running = nlohmann::json::array();
  for (const RunningLearnView& learn : parts.learns->Snapshot()) {
    running.push_back({{"signature", learn.signature},
                       {"request_token", learn.request_token ? nlohmann::json(*learn.request_token) : nullptr},
                       {"pass", learn.pass},
                       {"learned", learn.learned},
                       {"patterns", learn.patterns},
                       {"seconds", learn.seconds}});
  }
  const WorkQueue* learns = parts.learn_queue;
  const WorkQueue* thinks = parts.think_queue;
  // The running learns were read before the queues, so a learn taken up in between can show in
  // neither. An absent queue counts as 0.
  const nlohmann::json status = {
      {"version", COGNIFLUX_VERSION},
      {"uptime_seconds", double(system_time() - parts.facts.start_time) / 1e6},
      {"data_directory", parts.facts.data_directory},
      {"running", running},
      {"learn_waiting", learns != nullptr ? learns->Waiting() : 0},
      {"think_waiting", thinks != nullptr ? thinks->Waiting() : 0},
      {"direct_lines", parts.facts.open_lines ? parts.facts.open_lines() : 0},
  };
  // A signature or token that is not valid UTF-8 is shown with replacement characters, not refused.
  const std::string text = status.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  LoopAnswer answer{BMessage(protocol::kStatusReply), "status of " + std::to_string(running.size()) + " running"};
  answer.reply.AddString(protocol::kServerStatus, text.c_str());
  return answer;
}
