// The tables of the shared store in PostgreSQL (docs/store.md), and how they are created or upgraded.
//
// The schema "cogniflux" holds two tables: store_schema (one row: the schema's version and the store's
// identity, a random uuid) and networks (one row a stored network: its owner role, signature, generation,
// name, creation time, text and lineage). Row-level security, forced on the table owner too, lets a role
// see and change only the rows it owns.
//
// Thread rules: pure functions of a connection that the caller alone uses.
#pragma once

#include <string>

#include "server/base/status.h"
#include "server/store/postgres_connection.h"

// The version of the schema this build uses.
inline constexpr int32 kStoreSchemaVersion = 1;

// What Ensure_Store_Schema found and did.
struct StoreSchemaState {
  int32 version_found = 0;  // 0 when there was no schema
  bool created = false;     // the schema was made from nothing
  bool upgraded = false;    // an older version was brought up to kStoreSchemaVersion
  std::string store_id;     // the store's identity
};

// Creates the schema, or upgrades an older version, in one transaction under a lock of the database, so
// that servers starting at once do it once. Ok with *state set; Not_Stored naming why (a schema newer than
// this build, a role that may not create it) with the database's reason; IO_Error when the connection is
// lost. REQUIRES: `connection` is outside a transaction.
Status Ensure_Store_Schema(PostgresConnection& connection, StoreSchemaState* state);
