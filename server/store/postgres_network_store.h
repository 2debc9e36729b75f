// PostgresNetworkStore: the network store (server/store/network_store.h) in a PostgreSQL database that several
// servers, on several machines, may share. Each network is a row of cogniflux.networks
// (server/store/postgres_schema.h, docs/store.md) with its owner role, signature, generation, name, creation
// time, text and lineage (the signature and the text as bytes, so that any byte of either comes back as
// it was); row-level security gives each role its own networks only, whatever signature a request names.
//
// An update of one signature (Add, Import, Remove, Import_Local) is one transaction that first locks the
// role's row of the signature in cogniflux.signature_locks (SELECT ... FOR UPDATE), so updates are
// serialised across every server sharing the database; a read sees the signature's networks all before or
// all after it. Row-level security hides the row from every other role, so no other role can take or hold
// that lock.
//
// Nothing another session does holds a request for ever: every connection bounds its waits for a lock and
// its statements (PostgresTimeouts), and a request waits a bounded time for a connection, then is refused
// Busy. The learns and thinks (Add, Find) share a pool of connections; List, Export, Import and Remove,
// which the message loop answers at once, have a connection of their own, so that they never wait behind
// the learns. No text the store gives holds a password or the connection string.
// Find gives a file of a cache directory holding the text, written once per row: rows are never reused
// and their texts never change, so an id made of the store's identity and the row stays true on every
// server, and the think cache (server/work/network_cache.h) is never stale.
//
// A request whose connection is lost fails with a sentence naming it and changes nothing (its transaction
// is rolled back by the database); the next request connects again.
//
// Thread rules: Prepare on the main thread first; then every member from any thread at once.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/support_defs.h"
#include "server/base/status.h"
#include "server/store/network_store.h"
#include "server/store/postgres_connection.h"
#include "server/store/postgres_schema.h"

// Whether `uri` names this store: a "postgresql://" or "postgres://" URI, or a libpq connection string of
// keyword=value pairs ("host=db dbname=cogniflux"); any other URI scheme, and a text without '=', do not.
bool Is_Postgres_Uri(const std::string& uri);

// One network of a local store, as Import_Local takes it (its place comes from `created`).
struct LocalNetwork {
  std::string file;
  int64 created = 0;
  std::string text;
  NetworkLineage lineage;
};

// How many connections a store opens and how long it waits (docs/operations.md): the server's --store-connections,
// --store-lock-timeout, --store-statement-timeout and --store-wait.
struct PostgresStoreBounds {
  int32 max_connections = 8;  // of the learns and thinks; the loop's requests have one more of their own
  PostgresTimeouts timeouts;
  int32 wait_ms = 30'000;  // for a connection, before a request is refused Busy
};

class PostgresNetworkStore : public NetworkStore {
 public:
  // `conninfo` is a libpq connection string or URI; `cache_directory` a host directory (made when
  // missing) for the files that Find gives; at most `max_connections` connections at once for the learns and
  // thinks, and the other bounds as `bounds` gives them.
  PostgresNetworkStore(std::string conninfo, std::string cache_directory, int32 max_connections = 8);
  PostgresNetworkStore(std::string conninfo, std::string cache_directory, const PostgresStoreBounds& bounds);

  // Connects, creates or upgrades the schema (Ensure_Store_Schema) and empties the cache directory.
  // IO_Error when the database cannot be reached or the directory cannot be made; Not_Stored when the
  // schema cannot be used.
  Status Prepare(StoreReconciliation* done) override;
  using NetworkStore::Add;
  Status Add(const std::string& signature, uint32 stamp, const std::string& text, const NetworkLineage& lineage,
             std::string* name) override;
  // found->name is "row <id> (<name>)", found->path the cache file. Database errors are IO_Error.
  using NetworkStore::Find;
  using NetworkStore::Export;
  Status Find(const std::string& signature, int32 generation, StoredNetwork* found) override;
  Status List(const std::string& signature, std::vector<StoredNetworkInfo>* networks) override;
  Status Export(const std::string& signature, int32 generation, std::string* text, NetworkLineage* lineage) override;
  Status Import(const std::string& signature, uint32 stamp, const std::string& text, NetworkLineage lineage,
                std::string* name) override;
  using NetworkStore::Remove;
  // Takes the network's names with it (its pin is its row's).
  Status Remove(const std::string& signature, int32 generation, const std::string& only_file) override;
  std::string Where() const override;

  // Names in cogniflux.network_names, pins in the rows' `pinned`, counts in cogniflux.signature_settings,
  // each changed in one transaction under the signature's lock, as Add.
  Status Record(const std::string& signature, SignatureRecord* record) override;
  Status Set_Name(const std::string& signature, const std::string& name, const NetworkReference& target,
                  std::string* moved_from_id) override;
  Status Remove_Name(const std::string& signature, const std::string& name) override;
  Status Set_Pinned(const std::string& signature, const NetworkReference& target, bool pinned) override;
  Status Set_Networks_Kept(const std::string& signature, int32 kept, std::vector<std::string>* aged_out_ids) override;
  // Each in one read-only transaction: the reference resolved to its row, and that row read.
  Status Resolve(const std::string& signature, const NetworkReference& target, StoredNetworkInfo* found) override;
  Status Find(const std::string& signature, const NetworkReference& target, StoredNetwork* found) override;
  Status Export(const std::string& signature, const NetworkReference& target, std::string* text,
                NetworkLineage* lineage) override;
  // One grouped query over the role's rows.
  Status Signatures(const std::string& prefix, std::vector<SignatureSummary>* signatures) override;

  // Brings the networks of one signature of a local store into the database, keeping their names,
  // creation times and lineage: a network already there (same name, creation time and text) is left
  // alone, the others join the database's networks of the signature, and all are given generations again
  // by creation time, newest 0, those the retention rule keeps kept (server/store/retention.h: the signature's
  // count newest, and every named or pinned one). Safe to run again. *added gets how many were new and kept.
  // REQUIRES: Prepare succeeded; `signature` is not empty.
  Status Import_Local(const std::string& signature, const std::vector<LocalNetwork>& networks, int32* added);

  const StoreSchemaState& Schema() const { return schema_; }

 private:
  // Runs `work` inside one transaction on a connection of `pool`; a pooled connection found broken at
  // the transaction's start is replaced once, so a database that came back serves the next request.
  template <typename Work>
  Status In_Transaction(PostgresPool& pool, bool read_only, Work&& work);
  // Add on a connection of `pool`.
  Status Add_On(PostgresPool& pool, const std::string& signature, uint32 stamp, const std::string& text,
                const NetworkLineage& lineage, std::string* name);
  // The rows of `signature` that `condition` (" AND generation = $2", " AND id = $2") picks with `which`,
  // newest first, and the text of the first into the cache.
  Status Find_In(PostgresConnection& connection, const std::string& signature, const char* condition,
                 const PostgresValue& which, StoredNetwork* found);
  // Ages out the rows `going` of the signature `key` and gives the others their generations again, newest
  // `newest` (-1 when a new row takes 0), inside the caller's transaction.
  Status Age_Rows(PostgresConnection& db, const PostgresValue& key, const std::vector<int64>& going, int32 newest);
  // After the commit: each aged out row logged and its cache file removed.
  void Finish_Aging(const std::string& signature, const std::vector<int64>& rows,
                    const std::vector<std::pair<std::string, std::string>>& aged);

  const std::string conninfo_;
  const std::string cache_directory_;
  const PostgresStoreBounds bounds_;
  std::string description_;
  StoreSchemaState schema_;
  uint64 store_key_ = 0;  // from the store's identity, the device of every StoredNetworkId
  std::unique_ptr<PostgresPool> pool_;       // the learns' and thinks'
  std::unique_ptr<PostgresPool> loop_pool_;  // List, Export, Import and Remove's one connection
};
