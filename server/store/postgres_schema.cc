#include "server/store/postgres_schema.h"

#include <vector>

#include "server/store/network_store.h"

// Version 1 of the schema checks the generations of the retention rule as it was written then.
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
  };
  return steps;
}

Status Ensure_In_Transaction(PostgresConnection& connection, StoreSchemaState* state) {
  Status status = connection.Run("SELECT pg_advisory_xact_lock($1)", {PostgresValue::Of(kSchemaLockKey)});
  if (!status.Ok()) return status;
  PostgresResult found;
  status = connection.Run("SELECT to_regclass('cogniflux.store_schema') IS NOT NULL", {}, &found);
  if (!status.Ok()) return status;
  int32 version = 0;
  if (found.Text(0, 0) == "t") {
    status = connection.Run("SELECT version FROM cogniflux.store_schema", {}, &found);
    if (!status.Ok()) return status;
    if (found.Rows() != 1) return Status::Not_Stored("the table cogniflux.store_schema does not hold one row");
    version = found.Int32(0, 0);
  }
  state->version_found = version;
  if (version > kStoreSchemaVersion) {
    return Status::Not_Stored("the store's schema is version " + std::to_string(version) +
                              ", newer than this server's " + std::to_string(kStoreSchemaVersion));
  }
  const auto& steps = Schema_Steps();
  for (int32 next = version + 1; next <= kStoreSchemaVersion; ++next) {
    for (const char* statement : steps[size_t(next - 1)]) {
      status = connection.Run(statement, {});
      if (!status.Ok()) {
        return connection.Last_State() == "42501"
                   ? Status::Not_Stored("this role may not create the store's tables (an administrator can, with "
                                        "--init-store): " + status.Text())
                   : status;
      }
    }
  }
  if (version < kStoreSchemaVersion) {
    status = connection.Run("UPDATE cogniflux.store_schema SET version = $1",
                            {PostgresValue::Of(int64(kStoreSchemaVersion))});
    if (!status.Ok()) return status;
  }
  state->created = version == 0;
  state->upgraded = version != 0 && version < kStoreSchemaVersion;
  status = connection.Run("SELECT store_id FROM cogniflux.store_schema", {}, &found);
  if (!status.Ok()) return status;
  state->store_id = found.Text(0, 0);
  return Status::OK();
}

}  // namespace

Status Ensure_Store_Schema(PostgresConnection& connection, StoreSchemaState* state) {
  *state = StoreSchemaState();
  Status status = connection.Run("BEGIN", {});
  if (!status.Ok()) return status;
  status = Ensure_In_Transaction(connection, state);
  if (!status.Ok()) {
    connection.Run("ROLLBACK", {});
    return status;
  }
  return connection.Run("COMMIT", {});
}
