// DirectLines: the direct lines (platform/direct_line.h) the server has handed out, one per client process
// that asked, each read by a thread of its own.
//
// A line is opened for a process that owns its signature's bus name at that moment (whatever
// --owner-only says: the line's requests are taken as that signature's). Its reader takes each message off
// the line and admits it as the loop admits a request of the bus (Admit_Request), for the think workers; it
// answers a message that is not a think request, or a think for another signature, with 'boko'
// "Request refused: ...", and sends no acknowledgement. The workers' replies go back on the line. When the
// client closes its line, or sends bytes that are not a frame, the reader logs it and ends.
//
// Thread rules: Open, Open_Count and Close_All from the message loop's thread (Close_All also from main, after
// the loop); the readers are the object's own threads.
#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/direct_line.h"
#include "platform/message.h"
#include "server/work_queue.h"

class DirectLines {
 public:
  // The lines' thinks go to `think_queue`; at most `max_lines` are open at once.
  DirectLines(WorkQueue* think_queue, int32 max_lines);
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
    team_id team;
    std::thread reader;
    bool ended = false;  // guarded by mutex_
  };
  void Read(Line* line);
  void Reap_Ended();  // REQUIRES: mutex_ not held; joins the readers that have ended

  WorkQueue* const think_queue_;
  const int32 max_lines_;
  std::mutex mutex_;
  std::list<Line> lines_;  // guarded by mutex_; an entry stays put while its reader runs
  bool closed_ = false;    // guarded by mutex_
};
