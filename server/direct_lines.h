// DirectLines: the direct lines (platform/direct_line.h) the server has handed out, one per client process
// that asked, each read by a thread of its own.
//
// A line is opened for a process that owns its signature's bus name at that moment (whatever
// --owner-only says: the line's requests are taken as that signature's); the admission
// (server/requests/admission.h) checks that before it asks for the line (Open), and the line is tied to that
// owner (BDirectLine::TieToOwner). The line's reader takes each message off the line and hands it to the
// admission's door of the lines, which serves it there and then, as a think worker would, so a line's thinks
// are answered one after another in the order they were sent, with no acknowledgement before, and the
// replies go back on the line.
//
// No line is held for ever. A frame begun must end within the frame time-out; a line with no request
// within the idle time-out is closed; one process holds at most max_per_process lines; and when the
// signature's name changes owner, the line is closed (a think that still comes on it is refused by the
// admission, which then shuts the line down). The reader logs how its line ended, and ends.
//
// The lines' thinks do not wait in the think queue and are not counted among its requests: a line is one
// client's own, and at most max_lines of them run at once, beside the think workers. They share the memory
// budget (server/base/memory_budget.h) with every other request.
//
// Thread rules: Open, Open_Count, Reap_Ended and Close_All from the message loop's thread (Close_All also from main, after
// the loop); the readers are the object's own threads.
#pragma once

#include <list>
#include <memory>
#include <string>
#include <thread>

#include "platform/direct_line.h"
#include "platform/message.h"
#include "platform/mutex.h"
#include "server/requests/admission.h"

class DirectLines {
 public:
  // From server_limits (--max-lines and the options beside it), which holds the defaults.
  struct Bounds {
    int32 max_lines = 0;          // open at once (0: none)
    int32 max_per_process = 0;    // open at once for one client process
    bigtime_t frame_timeout = 0;  // from a frame's first byte to its last
    bigtime_t idle_timeout = 0;   // from the last reply (or the opening) to the next request
  };

  // Every message read off a line goes to `admission`, which outlives the lines.
  DirectLines(const Bounds& bounds, Admission* admission);
  ~DirectLines();  // Close_All
  DirectLines(const DirectLines&) = delete;
  DirectLines& operator=(const DirectLines&) = delete;

  // Opens a line for the process `team`: *fd gets the client's end. With `tied_to_owner`, `team` owns the
  // name of `signature` (Admission::Admit_Line_Request has checked it) and the line is tied to that owner
  // (BDirectLine::TieToOwner); without, the line is the typed caller's, whom the bus has vouched for, and
  // lasts until that process closes it, goes idle or the server quits, whoever owns the name. Or the refusal
  // and no line: lines turned off ("Request refused: this server opens no direct lines"), too many open
  // ("Server busy: N direct lines are open"), too many of this process ("Server busy: this process has N
  // direct lines open"), the name's owner changed meanwhile ("Refused: the sending process does not own the
  // signature"), no socket pair or no following of the owner ("Internal error").
  Admission::LineOpening Open(const std::string& signature, team_id team, bool tied_to_owner, int* fd);
  // The lines open now (their readers still run).
  int32 Open_Count();
  // Shuts every line down and waits for the readers to end; later requests for a line are refused.
  void Close_All();
  // Joins the readers that have ended, which lets go of their lines' sockets. From the loop's thread (each
  // of the application's pulses calls it, so a closed line's socket goes within a pulse).
  void Reap_Ended() EXCLUDES(mutex_);

 private:
  struct Line {
    std::shared_ptr<BDirectLine> line;
    std::string signature;
    std::thread reader;
    bool ended = false;  // guarded by mutex_
  };
  void Read(Line* line);
  // How the line ended, for the log, from the status of the Receive that ended the reader.
  std::string Ending(status_t received, const std::string& why, const BDirectLine& line) const;
  int32 Open_Locked() const REQUIRES(mutex_);  // the lines whose readers still run
  int32 Open_Of_Locked(team_id team) const REQUIRES(mutex_);  // those of them that lead to `team`

  const Bounds bounds_;
  Admission* const admission_;
  BMutex mutex_;
  std::list<Line> lines_ GUARDED_BY(mutex_);  // an entry stays put while its reader runs
  bool closed_ GUARDED_BY(mutex_) = false;
};
