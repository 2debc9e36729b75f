// Admission: the one path by which every request comes in, whatever its door: the message loop's (a message
// sent on the bus), a direct line's (a message its reader took off the line, server/direct_lines.h), the
// typed interface's (a call of org.cogniflux.Cogniflux1, protocol/cogniflux1_interface.h, whose request is
// made of its arguments, server/requests/typed_calls.h), and the door of the lines themselves (a request for
// a line, 'opln', or the typed OpenLine). Every request is
//   1. described once: its what-code is looked up in the request table (server/requests/request_table.h),
//      and the row goes with the request to where it is served;
//   2. checked once, in this order: the door takes requests of that row (a line takes thinks only, of its
//      own signature; a typed call comes from a caller that may name its application, Caller_Refusal); a
//      request answered at once has a sender that waits for the answer and a
//      "signature_app"; the fields the server keeps beyond the request are within their bounds (a
//      "signature_app" of at most protocol::kMaxSignatureBytes, a "request_token" of at most
//      protocol::kMaxTokenBytes; the refusal of a longer token carries none); the process that sent it owns
//      the signature's bus name, where the row asks for it (always for the rows of the loop that say so, with
//      --owner-only for the pools' rows and for every typed call; on a line, always: a think on a line whose
//      name has changed owner since it opened is refused, and the line shut down); the server is not
//      quitting (a closed queue refuses the bus's, Stop the lines'); a repeat of a recent request is answered
//      from the ledger, and a request with a recent token but other fields refused
//      (server/requests/repeated_request.h); the queue of the row's pool has room for it, in requests and in
//      bytes (server/work/work_queue.h);
//   3. served the way its row says: answered there and then by the row's `answer`, queued for the row's
//      pool (whose worker calls Serve_Request), or, for a line's thinks, served on the line's own thread.
// The memory budget is weighed by the handler, which alone knows the shape of the network it serves
// (server/base/memory_budget.h).
//
// A refusal goes back the request's own way, as server/requests/reply_route.h says. Memory running out while a
// request is admitted fails that request ("Internal error", its ledger entry forgotten), never the server.
//
// Thread rules: Admit_From_Bus, Admit_From_Call, Admit_Line_Call and Admit_Line_Request on the message loop's
// thread; Admit_From_Line on a line's
// reader thread; Stop from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "platform/bus_call.h"
#include "platform/direct_line.h"
#include "platform/message.h"
#include "server/requests/request_table.h"
#include "server/requests/server_parts.h"

class Admission {
 public:
  // `parts` (with both queues set) outlives the admission. `owner_only` is --owner-only.
  Admission(ServerParts* parts, bool owner_only);
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  // The message loop's door. A request for a pool that passes the checks is acknowledged (Acknowledge) and
  // queued. False when `message` is no request of the table: it is acknowledged all the same, and the loop
  // then handles it as any other message.
  bool Admit_From_Bus(BMessage* message);

  // A direct line's door: `message` was read off the line of `signature`; it is served (or refused) on the
  // calling thread, and every reply goes back on the line. A refusal for a name that changed owner also
  // shuts the line down.
  void Admit_From_Line(BMessage message, const std::string& signature);

  // The typed interface's door: `call` (deferred by its hook) of a method of the server object that makes a
  // request (every method but OpenLine), or of a learn job's Cancel (its follower the job,
  // server/requests/learn_jobs.h). A Learn is answered with its job at once, which the learn then follows.
  // The call is answered with the request's typed results or its D-Bus error, on any thread, once the
  // request is served or refused.
  void Admit_From_Call(const std::shared_ptr<BBusCall>& call);

  // The door of the lines: a request for a line. When its "signature_app" is there, its sender owns the
  // signature's bus name (a typed caller: only with --owner-only) and the server is not quitting, `open` is
  // called with the signature, the sending process and whether the line is tied to the name's owner (when
  // the owner was asked for); it makes the line (*fd, the client's end) and returns "" and the log's outcome,
  // or the text of its refusal and the log's detail. *answer gets 'lnok', or 'boko' with the refusal; with the
  // request's token either way.
  struct LineOpening {
    std::string refusal;  // empty when the line was made
    std::string outcome;  // for the log: the detail of a refusal, or what was opened
  };
  using OpenLine =
      std::function<LineOpening(const std::string& signature, team_id team, bool tied_to_owner, int* fd)>;
  void Admit_Line_Request(const BMessage& request, BMessage* answer, int* fd, const OpenLine& open);
  // The typed OpenLine: the caller's check, then Admit_Line_Request (the caller owning the signature's name
  // only with --owner-only); `call` is answered with the line or the refusal's error.
  void Admit_Line_Call(const std::shared_ptr<BBusCall>& call, const OpenLine& open);

  // From now on a line's requests and the requests for a line are refused "Server quitting" (the bus's
  // requests for the pools meet their closed queues).
  void Stop() { stopped_.store(true); }

 private:
  // Refuses `request` when a field the server would keep is out of its bounds (protocol::kMaxTokenBytes,
  // protocol::kMaxSignatureBytes): back the request's own way, without the token when it is the one too
  // long, and only to a waiting sender when the signature is. True when refused.
  bool Refuse_Unkeepable(const char* kind, BMessage* request);
  // A request that could not be admitted for want of memory: forgotten in the ledger when it was `admitted`
  // there, and refused "Internal error" when that can still be sent. Never throws.
  void Fail_Out_Of_Memory(const char* kind, BMessage& request, bool admitted);
  // Admit_Line_Request but for running out of memory.
  void Open_Line(const BMessage& request, BMessage* answer, int* fd, const OpenLine& open);
  // A row of the loop: answered in the reply to the send.
  void Answer_Now(const RequestKind& kind, BMessage* request, const char* signature);
  // A row of a pool, from the bus: acknowledged and queued.
  void Queue(const RequestKind& kind, BMessage* message, const char* signature);
  // Whether the row asks that the sender of `request` own the signature's name.
  bool Owner_Only(const RequestKind& kind, const BMessage& request) const;
  // In Queue, after the caller's checks: a Learn call's request checked by the learn's reader, its job made and
  // the call answered with it (the request given the job's token when it has none); false when the call was
  // answered with an error instead.
  bool Start_Learn_Job(const std::shared_ptr<BBusCall>& call, BMessage* request);
  // Sends `reply`, the answer of a request served at once, back the request's way.
  status_t Send_Answer(BMessage* request, BMessage* reply);
  WorkQueue* Queue_Of(const RequestKind& kind) const;

  ServerParts* const parts_;
  const bool owner_only_;
  std::atomic<bool> stopped_{false};
};

// Whether the process that sent `request` owns the bus name of `signature` (is the primary owner of the
// signature's name; the kit's clients send from per-thread connections, so the processes are compared, not
// the connections). False when either cannot be told.
bool Sender_Owns_Signature(const BMessage& request, const std::string& signature);

// The application a caller in a sandbox of application id `app_id` may name: "application/x-vnd." and the id.
std::string Sandbox_Signature(const std::string& app_id);

// Why the caller of `call` may not name the application `signature`, or "" when it may: a caller that the bus
// daemon cannot tell, or whose sandbox cannot be read, or that runs as another user than the server, is
// refused; a caller in a sandbox may name only Sandbox_Signature of its application id.
std::string Caller_Refusal(const BBusCall& call, const std::string& signature);
