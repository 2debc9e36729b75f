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
};

extern const BRoster* be_roster;
