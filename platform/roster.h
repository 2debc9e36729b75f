// BRoster: who runs an application with a given signature; be_roster is the one roster of the process.
//
// Every question goes to the bus at the moment it is asked, through the calling thread's own bus connection,
// so any thread may ask. The roster keeps no state.
#pragma once

#include "platform/list.h"
#include "platform/support_defs.h"

class BRoster {
 public:
  BRoster();
  // Fills teamList (after emptying it) with the teams (Unix pids, stored as (void*)(intptr_t)pid) of the
  // connections that own or queue for the signature's bus name, the primary owner first. An application
  // that is not running gives an empty list and B_OK. B_BAD_VALUE for a null list, B_BAD_SIGNATURE for a
  // signature that cannot become a bus name, B_BUS_ERROR without a bus. Two applications of one process
  // give the same team twice.
  status_t GetAppList(const char* signature, BList* teamList) const;
  // Asks the bus to start the application installed for the signature (its bus service file) and waits
  // up to `timeout` microseconds. B_OK when it runs now (started, or running already); B_NAME_NOT_FOUND
  // when no application is installed for it; B_TIMED_OUT when it did not start in time.
  status_t Launch(const char* signature, bigtime_t timeout = B_INFINITE_TIMEOUT) const;
};

extern const BRoster* be_roster;
