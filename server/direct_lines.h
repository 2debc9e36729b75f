// DirectLines: the direct lines (platform/direct_line.h) the server has handed out, one per client process
// that asked, each read by a thread of its own.
//
// A line is opened for a process that owns its signature's bus name at that moment (whatever
// --owner-only says: the line's requests are taken as that signature's). Its reader takes each message off
// the line and serves it there and then, as a think worker would (Serve_Request), so a line's thinks are
// answered one after another in the order they were sent, with no acknowledgement before, and the replies
// go back on the line. A repeat of a request with a recent token is answered as on the bus
// (Answer_Repeated_Request). A message that is not a think request, or a think for another signature, gets
// 'boko' "Request refused: ...". When the client closes its line, or sends bytes that are not a frame, the
// reader logs it and ends.
//
// The lines' thinks do not wait in the think queue and are not counted among its requests: a line is one
// client's own, and at most max_lines of them run at once, beside the think workers. They share the memory
// budget (server/memory_budget.h) with every other request.
//
// Thread rules: Answer, Open_Count and Close_All from the message loop's thread (Close_All also from main, after
// the loop); the readers are the object's own threads.
#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/direct_line.h"
#include "platform/message.h"

class DirectLines {
 public:
  // At most `max_lines` are open at once.
  explicit DirectLines(int32 max_lines);
  ~DirectLines();  // Close_All
  DirectLines(const DirectLines&) = delete;
  DirectLines& operator=(const DirectLines&) = delete;

  // Answers a request for a line ('opln', from BApplication::LineRequested): 'lnok' and *fd, the client's
  // end, or 'boko' with the reason and no line: no "signature_app" ("signature_app not found"), a sender
  // that does not own the signature ("Refused: ..."), lines turned off or too many open ("Server busy: ...").
  // Logs what it did.
  void Answer(const BMessage& request, BMessage* answer, int* fd);
  // The lines open now (their readers still run).
  int32 Open_Count();
  // Shuts every line down and waits for the readers to end; later requests for a line are refused.
  void Close_All();

 private:
  struct Line {
    std::shared_ptr<BDirectLine> line;
    std::string signature;
    std::thread reader;
    bool ended = false;  // guarded by mutex_
  };
  void Read(Line* line);
  void Reap_Ended();            // REQUIRES: mutex_ not held; joins the readers that have ended
  int32 Open_Locked() const;    // REQUIRES: mutex_ held; the lines whose readers still run

  const int32 max_lines_;
  std::mutex mutex_;
  std::list<Line> lines_;  // guarded by mutex_; an entry stays put while its reader runs
  bool closed_ = false;    // guarded by mutex_
};
