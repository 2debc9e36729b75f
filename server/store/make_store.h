// Make_Network_Store: the one place that chooses the network store (server/store/network_store.h) of a
// --store URI: the files of the settings directory (server/store/file_network_store.h) or a PostgreSQL
// database (server/store/postgres_network_store.h).
//
// Thread rules: the main thread, at start-up.
#pragma once

#include <memory>
#include <string>

#include "server/store/network_store.h"
#include "server/store/postgres_network_store.h"

// The store of `uri`, not yet prepared: for "" the files of the boot volume's settings directory, for a
// "postgresql://" URI or a libpq keyword=value string (Is_Postgres_Uri) the shared store in that database
// (server/store/postgres_network_store.h),
// with its cache of network texts in the boot volume's var/cogniflux/shared-store-cache and the bounds of
// Shared_Store_Bounds. Null, with *error
// naming why, for any other URI. REQUIRES: the boot volume's root is set.
std::unique_ptr<NetworkStore> Make_Network_Store(const std::string& uri, std::string* error);
// The store of server_limits.store_uri (--store), bounded by server_limits.max_networks (--max-networks); with an
// unusable URI, a store whose Prepare says why.
std::unique_ptr<NetworkStore> Make_Network_Store();
// The connections and waits of the shared store as server_limits gives them (--store-connections,
// --store-lock-timeout, --store-statement-timeout, --store-wait), in milliseconds of at least 1.
PostgresStoreBounds Shared_Store_Bounds();
