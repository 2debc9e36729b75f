#include "server/store/postgres_schema.h"

#include <vector>

#include "server/store/network_store.h"

// Version 1 of the schema checks the generations of the retention rule as it was written then; version 4
// those of the most networks a signature may keep.
static_assert(NetworkStore::kMostKept == 100, "the schema's version 4 holds generations -99 to 0 and counts to 100");
static_assert(NetworkStore::kOldestKept == -4,
              "the schema's first version holds generations -4 to 0: another retention needs a schema step of its own");

namespace {

// The key of the advisory lock that serialises the creation and upgrades of the schema.
constexpr int64 kSchemaLockKey = 0x43464c5853434845;  // "CFLXSCHE"

// The statements that bring the schema from version n-1 to n, at index n-1. A new version adds a list;
// the lists already here never change.
const std::vector<std::vector<const char*>>& Schema_Steps() {
  static const std::vector<std::vector<const char*>> steps = {
      {
          "CREATE SCHEMA IF NOT EXISTS cogniflux",
          "CREATE TABLE cogniflux.store_schema ("
          "  one boolean PRIMARY KEY DEFAULT true CHECK (one),"
          "  version integer NOT NULL,"
          "  store_id uuid NOT NULL DEFAULT gen_random_uuid())",
          "INSERT INTO cogniflux.store_schema (version) VALUES (0)",
          "CREATE TABLE cogniflux.networks ("
          "  id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,"
          "  owner name NOT NULL DEFAULT current_user,"
          "  signature bytea NOT NULL CHECK (octet_length(signature) > 0),"
          "  generation integer NOT NULL CHECK (generation BETWEEN -4 AND 0),"
          "  file text NOT NULL,"
          "  created bigint NOT NULL,"
          "  network bytea NOT NULL,"
          "  lineage text,"
          "  CONSTRAINT one_network_per_generation UNIQUE (owner, signature, generation)"
          "    DEFERRABLE INITIALLY DEFERRED)",
          "ALTER TABLE cogniflux.networks ENABLE ROW LEVEL SECURITY",
          "ALTER TABLE cogniflux.networks FORCE ROW LEVEL SECURITY",
          "CREATE POLICY own_networks ON cogniflux.networks"
          "  USING (owner = current_user) WITH CHECK (owner = current_user)",
          "GRANT USAGE ON SCHEMA cogniflux TO PUBLIC",
          "GRANT SELECT ON cogniflux.store_schema TO PUBLIC",
          "GRANT SELECT, INSERT, UPDATE, DELETE ON cogniflux.networks TO PUBLIC",
      },
      {
          // The lock of a role's signature is a row of its own, which no other role can see, lock or take
          // a table lock that stops it: an advisory lock's key anyone could compute and hold.
          "CREATE TABLE cogniflux.signature_locks ("
          "  owner name NOT NULL DEFAULT current_user,"
          "  signature bytea NOT NULL CHECK (octet_length(signature) > 0),"
          "  PRIMARY KEY (owner, signature))",
          "ALTER TABLE cogniflux.signature_locks ENABLE ROW LEVEL SECURITY",
          "ALTER TABLE cogniflux.signature_locks FORCE ROW LEVEL SECURITY",
          "CREATE POLICY own_locks ON cogniflux.signature_locks"
          "  USING (owner = current_user) WITH CHECK (owner = current_user)",
          // SELECT ... FOR UPDATE needs UPDATE of one column; a grant of the table's UPDATE (or DELETE)
          // would let any role LOCK TABLE it in every mode.
          "GRANT SELECT, INSERT ON cogniflux.signature_locks TO PUBLIC",
          "GRANT UPDATE (signature) ON cogniflux.signature_locks TO PUBLIC",
      },
      {
          // Each network's stable id. The networks stored before it get one of their own here, every role's
          // (the column's default fills the rows, which row-level security does not limit); a row stored
          // later without one (its lineage has none) keeps NULL.
          "ALTER TABLE cogniflux.networks ADD COLUMN network_id uuid DEFAULT gen_random_uuid()",
          "ALTER TABLE cogniflux.networks ALTER COLUMN network_id DROP DEFAULT",
          "CREATE UNIQUE INDEX networks_by_id ON cogniflux.networks (owner, signature, network_id)",
      },
      {
          // Names, pins and a count kept per signature. A signature may keep up to 100 networks, so the
          // generations reach -99; a pin goes with its row, a name is kept by the network's id.
          "ALTER TABLE cogniflux.networks DROP CONSTRAINT networks_generation_check",
          "ALTER TABLE cogniflux.networks ADD CONSTRAINT networks_generation_kept CHECK (generation BETWEEN -99 AND 0)",
          "ALTER TABLE cogniflux.networks ADD COLUMN pinned boolean NOT NULL DEFAULT false",
          "CREATE TABLE cogniflux.network_names ("
          "  owner name NOT NULL DEFAULT current_user,"
          "  signature bytea NOT NULL CHECK (octet_length(signature) > 0),"
          "  name text NOT NULL,"
          "  network_id text NOT NULL,"
          "  PRIMARY KEY (owner, signature, name))",
          "ALTER TABLE cogniflux.network_names ENABLE ROW LEVEL SECURITY",
          "ALTER TABLE cogniflux.network_names FORCE ROW LEVEL SECURITY",
          "CREATE POLICY own_names ON cogniflux.network_names"
          "  USING (owner = current_user) WITH CHECK (owner = current_user)",
          "GRANT SELECT, INSERT, UPDATE, DELETE ON cogniflux.network_names TO PUBLIC",
          "CREATE TABLE cogniflux.signature_settings ("
          "  owner name NOT NULL DEFAULT current_user,"
          "  signature bytea NOT NULL CHECK (octet_length(signature) > 0),"
          "  networks_kept integer NOT NULL CHECK (networks_kept BETWEEN 1 AND 100),"
          "  PRIMARY KEY (owner, signature))",
          "ALTER TABLE cogniflux.signature_settings ENABLE ROW LEVEL SECURITY",
          "ALTER TABLE cogniflux.signature_settings FORCE ROW LEVEL SECURITY",
          "CREATE POLICY own_settings ON cogniflux.signature_settings"
          "  USING (owner = current_user) WITH CHECK (owner = current_user)",
          "GRANT SELECT, INSERT, UPDATE, DELETE ON cogniflux.signature_settings TO PUBLIC",
      },
  };
  return steps;
}

// The schema's version as this transaction sees it: 0 when there is none.
Status Found_Version(PostgresConnection& connection, int32* version) {
  PostgresResult found;
  Status status = connection.Run("SELECT to_regclass('cogniflux.store_schema') IS NOT NULL", {}, &found);
  if (!status.Ok()) return status;
  *version = 0;
  if (found.Text(0, 0) != "t") return Status::OK();
  status = connection.Run("SELECT version FROM cogniflux.store_schema", {}, &found);
  if (!status.Ok()) return status;
  if (found.Rows() != 1) return Status::Not_Stored("the table cogniflux.store_schema does not hold one row");
  *version = found.Int32(0, 0);
  return Status::OK();
}

Status Ensure_In_Transaction(PostgresConnection& connection, int32 wanted, StoreSchemaState* state) {
  int32 version = 0;
  Status status = Found_Version(connection, &version);
  if (!status.Ok()) return status;
  // A current schema needs no lock: the lock's key is public, and a start-up must not wait on whoever
  // holds it. Only a creation or an upgrade takes it, and then looks again.
  if (version < wanted) {
    status = connection.Run("SELECT pg_advisory_xact_lock($1)", {PostgresValue::Of(kSchemaLockKey)});
    if (!status.Ok()) return status;
    status = Found_Version(connection, &version);
    if (!status.Ok()) return status;
  }
  state->version_found = version;
  if (version > kStoreSchemaVersion) {
    return Status::Not_Stored("the store's schema is version " + std::to_string(version) +
                              ", newer than this server's " + std::to_string(kStoreSchemaVersion));
  }
  const auto& steps = Schema_Steps();
  for (int32 next = version + 1; next <= wanted; ++next) {
    for (const char* statement : steps[size_t(next - 1)]) {
      status = connection.Run(statement, {});
      if (!status.Ok() && connection.Last_State() == "42501") {
        const std::string what = version == 0 ? "create the store's tables"
                                              : "upgrade the store's schema from version " +
                                                    std::to_string(version) + " to " + std::to_string(wanted);
        return Status::Not_Stored("this role may not " + what + " (an administrator can, with --init-store): " +
                                  status.Text());
      }
      if (!status.Ok()) return status;
    }
  }
  if (version < wanted) {
    status = connection.Run("UPDATE cogniflux.store_schema SET version = $1", {PostgresValue::Of(int64(wanted))});
    if (!status.Ok()) return status;
  }
  state->created = version == 0;
  state->upgraded = version != 0 && version < wanted;
  PostgresResult found;
  status = connection.Run("SELECT store_id FROM cogniflux.store_schema", {}, &found);
  if (!status.Ok()) return status;
  state->store_id = found.Text(0, 0);
  return Status::OK();
}

}  // namespace

Status Ensure_Store_Schema(PostgresConnection& connection, StoreSchemaState* state, int32 version) {
  *state = StoreSchemaState();
  Status status = connection.Run("BEGIN", {});
  if (!status.Ok()) return status;
  status = Ensure_In_Transaction(connection, version, state);
  if (!status.Ok()) {
    connection.Run("ROLLBACK", {});
    return status;
  }
  return connection.Run("COMMIT", {});
}
