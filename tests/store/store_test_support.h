// Helpers of the store tests that reach the test cluster through the server's own connection code.
#pragma once

#include <memory>
#include <string>

#include "server/store/postgres_connection.h"
#include "server/store/postgres_schema.h"
#include "tests/support/postgres_cluster.h"

namespace store_test {

// Makes the store's schema in `database` as the superuser, as --init-store does. "" or why not.
inline std::string Make_Schema(const std::string& database) {
  std::unique_ptr<PostgresConnection> connection;
  Status status = PostgresConnection::Connect(test_support::Test_Cluster().Uri("postgres", database), &connection);
  StoreSchemaState state;
  if (status.Ok()) status = Ensure_Store_Schema(*connection, &state);
  return status.Ok() ? "" : status.To_String();
}

}  // namespace store_test
