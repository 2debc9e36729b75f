// The links of a list in walk order, walked the way the library walks: Reset_To_Head, then Count() times
// Curr and Next (which leaves the cursor on the head again).
#pragma once

#include <vector>

#include "core/llist.h"

inline std::vector<Lien_Sur_Un_Reseau*> Walk(LList& list) {
  std::vector<Lien_Sur_Un_Reseau*> seen;
  list.Reset_To_Head();
  for (int i = 0; i < list.Count(); ++i) {
    seen.push_back(list.Curr());
    list.Next();
  }
  return seen;
}
