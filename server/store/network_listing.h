// The listing of a stored network, as the list request gives it (docs/protocol.md): one JSON object with its
// generation, file and creation time, then its lineage, then its size.
//
// Thread rules: any thread.
#pragma once

#include <string>

#include "server/store/network_store.h"

// The listing of `info`, a JSON object in one line; text that is not UTF-8 is shown with replacement
// characters.
std::string Network_Listing_Json(const StoredNetworkInfo& info);
