// The administrator's commands of the shared store, run by cogniflux-server without the bus and ended
// when done: --init-store creates or upgrades the schema, --import-local copies a local store into it.
// Each writes what it did to standard output, one line each, and why it failed to standard error.
//
// Thread rules: main's thread, before anything else of the server runs.
#pragma once

#include <string>

// Creates or upgrades the schema of the shared store at `uri` (Ensure_Store_Schema). Returns the exit
// status: 0, or 1 after a sentence saying why.
int Init_Store(const std::string& uri);

// Copies every network of the local store under `data_dir` (the root of its boot volume, as --data-dir)
// into the shared store at `uri`, with generations, names, creation times and lineage
// (PostgresNetworkStore::Import_Local): a network copied before is not copied again. The local store is
// prepared as a server would (reconciled) and not otherwise changed. Returns the exit status: 0, or 1
// after a sentence saying why (a directory without a local store, a database that cannot be used).
int Import_Local_Store(const std::string& uri, const std::string& data_dir);
