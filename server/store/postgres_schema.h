// The tables of the shared store in PostgreSQL (docs/store.md), and how they are created or upgraded.
//
// The schema "cogniflux" holds three tables: store_schema (one row: the schema's version and the store's
// identity, a random uuid), networks (one row a stored network: its owner role, signature, generation,
// name, creation time, text, lineage and, from version 3, stable id) and, from version 2, signature_locks (one row per role and
// signature, locked by every update of that signature). Row-level security, forced on the table owner too,
// lets a role see, change and lock only the rows it owns.
//
// Thread rules: pure functions of a connection that the caller alone uses.
#pragma once

#include <string>

#include "server/base/status.h"
#include "server/store/postgres_connection.h"

// The version of the schema this build uses.
inline constexpr int32 kStoreSchemaVersion = 4;

// What Ensure_Store_Schema found and did.
struct StoreSchemaState {
  int32 version_found = 0;  // 0 when there was no schema
  bool created = false;     // the schema was made from nothing
  bool upgraded = false;    // an older version was brought up to kStoreSchemaVersion
  std::string store_id;     // the store's identity
};

// Creates the schema, or upgrades an older version, in one transaction under a lock of the database, so
// that servers starting at once do it once; a schema already current is only read, without the lock. Ok
// with *state set; Not_Stored naming why (a schema newer than this build, a role that may not create or
// upgrade it) with the database's reason; IO_Error when the connection is lost. `version` below
// kStoreSchemaVersion makes that older version (what an earlier build made, for the tests of an upgrade).
// REQUIRES: `connection` is outside a transaction; 1 <= version <= kStoreSchemaVersion.
Status Ensure_Store_Schema(PostgresConnection& connection, StoreSchemaState* state,
                           int32 version = kStoreSchemaVersion);
