/*
 * Turns the --store setting into a network store: an empty one gives the local files, a PostgreSQL
 * URI or connection string the shared database with a cache on the boot volume. The overload
 * without arguments does not return null: for a setting it cannot use it hands back a store that
 * carries the error text, so the failure shows as the status of Prepare. Preparing the store is
 * left to the caller.
 */
#include "server/store/make_store.h"

#include <algorithm>
#include <utility>

#include "platform/boot_volume.h"
#include "server/base/server_limits.h"
#include "server/store/file_network_store.h"
#include "server/store/postgres_network_store.h"

namespace {

// What start-up says of a --store URI that names no store.
class UnusableStore : public NetworkStore {
 public:
  explicit UnusableStore(std::string why) : why_(std::move(why)) {}
  Status Prepare(StoreReconciliation*) override { return Status::Invalid_Argument(why_); }
  using NetworkStore::Add;
  Status Add(const std::string&, uint32, const std::string&, const NetworkLineage&, std::string*) override {
    // Changes answer Not_Stored and reads IO_Error, each with the reason given at construction.
    return Status::Not_Stored(why_);
  }
  Status Find(const std::string&, int32, StoredNetwork*) override { return Status::IO_Error(why_); }
  Status List(const std::string&, std::vector<StoredNetworkInfo>*) override { return Status::IO_Error(why_); }
  Status Export(const std::string&, int32, std::string*, NetworkLineage*) override { return Status::IO_Error(why_); }
  Status Remove(const std::string&, int32, const std::string&) override { return Status::Not_Stored(why_); }
  std::string Where() const override { return "store given by --store"; }

 private:
  std::string why_;
};

}  // namespace

// The one place that chooses the store.
std::unique_ptr<NetworkStore> Make_Network_Store(const std::string& uri, std::string* error) {
  if (uri.empty()) return std::make_unique<FileNetworkStore>(server_limits.full_reconcile);
  if (!Is_Postgres_Uri(uri)) {
    *error = "the store must be a postgresql:// URI or a libpq connection string of keyword=value pairs (or be "
             "left out for the local store)";
    return nullptr;
  }
  std::string cache;
  const status_t resolved = resolve_path("/boot/var/cogniflux/shared-store-cache", &cache);
  if (resolved != B_OK) {
    *error = "the boot volume's root is not set";
    return nullptr;
  }
  return std::make_unique<PostgresNetworkStore>(uri, cache, Shared_Store_Bounds());
}

PostgresStoreBounds Shared_Store_Bounds() {
  // Adding 0.5 before the cast rounds to the nearest millisecond, and the clamp keeps the result
  // in int32: 0.0002 s gives 0.7, raised to 1, and 1.5 s gives 1500. A setting of 0 also becomes
  // 1, since PostgreSQL reads a timeout of 0 as none.
  const auto milliseconds = [](double seconds) { return int32(std::clamp(seconds * 1000 + 0.5, 1.0, 2e9)); };
  PostgresStoreBounds bounds;
  bounds.max_connections = server_limits.store_connections;
  bounds.timeouts.lock_ms = milliseconds(server_limits.store_lock_timeout);
  bounds.timeouts.statement_ms = milliseconds(server_limits.store_statement_timeout);
  bounds.wait_ms = milliseconds(server_limits.store_wait);
  return bounds;
}

std::unique_ptr<NetworkStore> Make_Network_Store() {
  std::string error;
  std::unique_ptr<NetworkStore> store = Make_Network_Store(server_limits.store_uri, &error);
  if (store == nullptr) return std::make_unique<UnusableStore>(error);
  // The bound is set only here, so a store made directly through the two-argument overload does
  // not get it.
  store->Set_Bound(server_limits.max_networks);
  return store;
}
