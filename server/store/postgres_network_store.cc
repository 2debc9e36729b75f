#include "server/store/postgres_network_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <set>
#include <utility>

#include "platform/boot_volume.h"
#include "platform/errors.h"
#include "server/base/clock.h"
#include "server/store/lineage.h"
#include "server/store/network_store.h"
#include "server/store/network_tags.h"
#include "server/store/settings_directory.h"

namespace {

// The lock of one role's signature, taken first by every update of it, held until its transaction ends:
// the role's row of the signature, made by its first update. Row-level security shows the row to its role
// alone, so no other role can lock it or wait on it.
constexpr const char* kLockSignature =
    "SELECT 1 FROM cogniflux.signature_locks WHERE owner = current_user AND signature = $1 FOR UPDATE";
// Nothing when another transaction made the row first (it is then waited for, and locked afterwards).
constexpr const char* kMakeSignatureLock =
    "INSERT INTO cogniflux.signature_locks (signature) VALUES ($1) ON CONFLICT DO NOTHING RETURNING 1";

// The explicit owner test beside the row-level security lets the unique index serve the queries.
constexpr const char* kOfSignature = " FROM cogniflux.networks WHERE owner = current_user AND signature = $1";

std::string Sql(const char* head, const char* tail = "") { return std::string(head) + kOfSignature + tail; }

// Takes the lock of `key`'s signature for the transaction of `db`.
Status Lock_Signature(PostgresConnection& db, const PostgresValue& key) {
  PostgresResult rows;
  Status step = db.Run(kLockSignature, {key}, &rows);
  if (step.Ok() && rows.Rows() == 0) {
    // The signature's first update: the new row is this transaction's until it ends.
    step = db.Run(kMakeSignatureLock, {key}, &rows);
    if (step.Ok() && rows.Rows() == 0) step = db.Run(kLockSignature, {key}, &rows);
  }
  return step.Ok() ? step : Status::Not_Stored(step.Text());
}

// The sentence of an error of the database, for a request that failed.
Status Database_Error(const Status& status) {
  return status.Is_IO_Error() ? status : Status::IO_Error(status.Text());
}

// An empty lineage is NULL, as a file without lineage attributes.
PostgresValue Lineage_Value(const NetworkLineage& lineage) {
  return lineage.Empty() ? PostgresValue::Null() : PostgresValue::Of(Lineage_Json(lineage, /*with_curve=*/true));
}

// The network_id column of a lineage: its id, NULL for a lineage without one.
PostgresValue Network_Id_Value(const NetworkLineage& lineage) {
  return lineage.network_id ? PostgresValue::Of(*lineage.network_id) : PostgresValue::Null();
}

// A stored lineage that cannot be read is skipped, as a sidecar's is: the network is still served. The
// network_id column, at `column` + 1, gives the id of a network stored before lineages kept one.
NetworkLineage Read_Lineage(const PostgresResult& rows, int row, int column) {
  NetworkLineage lineage;
  if (!rows.Is_Null(row, column)) Parse_Lineage_Json(rows.Text(row, column), &lineage);
  if (!lineage.network_id && !rows.Is_Null(row, column + 1)) lineage.network_id = rows.Text(row, column + 1);
  return lineage;
}

// FNV-1a of the store's identity: the same on every server of the database.
uint64 Store_Key(const std::string& store_id) {
  uint64 hash = 14695981039346656037ull;
  for (const unsigned char c : store_id) hash = (hash ^ c) * 1099511628211ull;
  return hash;
}

// Writes `content` to `path` atomically (a temporary file beside it, then a rename).
Status Write_File(const std::string& path, const std::string& content) {
  static std::atomic<uint64> counter{0};
  const std::string temporary = path + ".saving-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    return Status::IO_Error("the cache file " + temporary +
                            " cannot be made: " + strerror_status(status_from_errno(errno)));
  }
  status_t result = Write_All(fd, content);
  if (close(fd) != 0 && result == B_OK) result = status_from_errno(errno);
  if (result == B_OK && rename(temporary.c_str(), path.c_str()) != 0) result = status_from_errno(errno);
  if (result != B_OK) {
    unlink(temporary.c_str());
    return Status::IO_Error("the cache file " + path + " cannot be written: " + strerror_status(result));
  }
  return Status::OK();
}

// Empties a directory of ours of its files; makes it when missing.
Status Empty_Directory(const std::string& path) {
  const status_t made = create_directory(path.c_str(), 0700);
  if (made != B_OK) {
    return Status::IO_Error("the cache directory " + path + " cannot be made: " + strerror_status(made));
  }
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) {
    return Status::IO_Error("the cache directory " + path + " cannot be read: " +
                            strerror_status(status_from_errno(errno)));
  }
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") unlink((path + "/" + name).c_str());
  }
  closedir(dir);
  return Status::OK();
}

}  // namespace

bool Is_Postgres_Uri(const std::string& uri) {
  if (uri.rfind("postgresql://", 0) == 0 || uri.rfind("postgres://", 0) == 0) return true;
  return uri.find("://") == std::string::npos && uri.find('=') != std::string::npos;
}

namespace {

PostgresStoreBounds With_Connections(int32 max_connections) {
  PostgresStoreBounds bounds;
  bounds.max_connections = max_connections;
  return bounds;
}

}  // namespace

PostgresNetworkStore::PostgresNetworkStore(std::string conninfo, std::string cache_directory,
                                           int32 max_connections)
    : PostgresNetworkStore(std::move(conninfo), std::move(cache_directory), With_Connections(max_connections)) {}

PostgresNetworkStore::PostgresNetworkStore(std::string conninfo, std::string cache_directory,
                                           const PostgresStoreBounds& bounds)
    : conninfo_(std::move(conninfo)), cache_directory_(std::move(cache_directory)), bounds_(bounds) {
  if (!Describe_Conninfo(conninfo_, &description_).Ok()) description_ = "an unreadable connection string";
}

std::string PostgresNetworkStore::Where() const { return "shared store in " + description_; }

Status PostgresNetworkStore::Prepare(StoreReconciliation* done) {
  if (done != nullptr) *done = StoreReconciliation();
  std::string ignored;
  Status status = Describe_Conninfo(conninfo_, &ignored);
  if (!status.Ok()) return status;
  std::unique_ptr<PostgresConnection> connection;
  status = PostgresConnection::Connect(conninfo_, &connection, bounds_.timeouts);
  if (!status.Ok()) return status;
  status = Ensure_Store_Schema(*connection, &schema_);
  if (!status.Ok()) return status;
  store_key_ = Store_Key(schema_.store_id);
  status = Empty_Directory(cache_directory_);
  if (!status.Ok()) return status;
  if (done != nullptr) {
    PostgresResult count;
    if (connection->Run("SELECT count(*) FROM cogniflux.networks", {}, &count).Ok()) {
      done->networks_placed = int32(count.Int64(0, 0));
    }
  }
  const int32 most = std::max(1, bounds_.max_connections);
  pool_ = std::make_unique<PostgresPool>(
      conninfo_, most, bounds_.timeouts, bounds_.wait_ms,
      most == 1 ? std::string("the one connection of the learns and thinks to the shared store")
                : "all " + std::to_string(most) + " connections of the learns and thinks to the shared store");
  loop_pool_ = std::make_unique<PostgresPool>(
      conninfo_, 1, bounds_.timeouts, bounds_.wait_ms,
      "the connection of the list, export, import and remove requests to the shared store");
  return Status::OK();
}

template <typename Work>
Status PostgresNetworkStore::In_Transaction(PostgresPool& pool, bool read_only, Work&& work) {
  const char* begin = read_only ? "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY" : "BEGIN";
  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<PostgresConnection> connection;
    bool reused = false;
    Status status = pool.Acquire(&connection, &reused);
    if (!status.Ok()) return status;
    status = connection->Run(begin, {});
    if (!status.Ok()) {
      const bool broken = !connection->Usable();
      pool.Release(std::move(connection));  // every connection goes back, to be kept or closed
      // A kept connection broken since its last use: the database went away meanwhile. The others kept
      // are as broken; this request connects again.
      if (reused && broken && attempt == 0) {
        pool.Drop_Idle();
        continue;
      }
      return Database_Error(status);
    }
    status = work(*connection);
    if (status.Ok()) {
      status = connection->Run("COMMIT", {});
      if (!status.Ok()) status = Database_Error(status);
    } else if (connection->Usable()) {
      connection->Run("ROLLBACK", {});
    }
    pool.Release(std::move(connection));
    return status;
  }
}

Status PostgresNetworkStore::Add(const std::string& signature, uint32 stamp, const std::string& text,
                                 const NetworkLineage& lineage, std::string* name) {
  return Add_On(*pool_, signature, stamp, text, lineage, name);
}

Status PostgresNetworkStore::Import(const std::string& signature, uint32 stamp, const std::string& text,
                                    NetworkLineage lineage, std::string* name) {
  lineage.origin = kOriginImported;
  return Add_On(*loop_pool_, signature, stamp, text, lineage, name);
}

Status PostgresNetworkStore::Add_On(PostgresPool& pool, const std::string& signature, uint32 stamp,
                                    const std::string& text, const NetworkLineage& lineage, std::string* name) {
  std::vector<int64> expired;
  std::string stored_as;
  const Status status = In_Transaction(pool, false, [&](PostgresConnection& db) {
    const PostgresValue key = PostgresValue::Bytes(signature);
    Status step = Lock_Signature(db, key);
    if (!step.Ok()) return step;
    PostgresResult rows;
    step = db.Run(Sql("SELECT file, created").c_str(), {key}, &rows);
    if (!step.Ok()) return Status::Not_Stored(step.Text());
    std::set<std::string> taken;
    int64 newest = INT64_MIN;
    for (int row = 0; row < rows.Rows(); ++row) {
      taken.insert(rows.Text(row, 0));
      newest = std::max(newest, rows.Int64(row, 1));
    }
    // The new network is the newest: the lock is held, so no other server makes one in between.
    const int64 now = Now_Nanoseconds();
    const int64 created = newest == INT64_MIN ? now : std::max(now, newest + 1);
    stored_as = std::to_string(stamp);
    for (int suffix = 1; taken.count(stored_as) > 0; ++suffix) {
      stored_as = std::to_string(stamp) + "-" + std::to_string(suffix);
    }
    step = db.Run(Sql("DELETE", " AND generation <= $2 RETURNING id").c_str(),
                  {key, PostgresValue::Of(int64(NetworkStore::kOldestKept))}, &rows);
    if (!step.Ok()) return Status::Not_Stored(step.Text());
    for (int row = 0; row < rows.Rows(); ++row) expired.push_back(rows.Int64(row, 0));
    step = db.Run("UPDATE cogniflux.networks SET generation = generation - 1"
                  " WHERE owner = current_user AND signature = $1",
                  {key});
    if (!step.Ok()) return Status::Not_Stored(step.Text());
    step = db.Run("INSERT INTO cogniflux.networks (signature, generation, file, created, network, lineage,"
                  " network_id) VALUES ($1, 0, $2, $3, $4, $5, $6::uuid)",
                  {key, PostgresValue::Of(stored_as), PostgresValue::Of(created), PostgresValue::Bytes(text),
                   Lineage_Value(lineage), Network_Id_Value(lineage)});
    return step.Ok() ? step : Status::Not_Stored(step.Text());
  });
  if (!status.Ok()) return status.Is_Not_Stored() || status.Is_Busy() ? status : Status::Not_Stored(status.Text());
  for (const int64 id : expired) unlink((cache_directory_ + "/" + schema_.store_id + "-" + std::to_string(id)).c_str());
  *name = stored_as;
  return Status::OK();
}

Status PostgresNetworkStore::Find_In(PostgresConnection& db, const std::string& signature, int32 generation,
                                     StoredNetwork* found) {
  PostgresResult rows;
  Status step = db.Run(Sql("SELECT id, file, octet_length(network), created",
                           " AND generation = $2 ORDER BY created DESC, id DESC")
                           .c_str(),
                       {PostgresValue::Bytes(signature), PostgresValue::Of(int64(generation))}, &rows);
  if (!step.Ok()) return Database_Error(step);
  if (rows.Rows() == 0) return Status::Not_Found("no network of that client and generation");
  const int64 id = rows.Int64(0, 0);
  found->file = rows.Text(0, 1);
  found->name = "row " + std::to_string(id) + " (" + found->file + ")";
  found->path = cache_directory_ + "/" + schema_.store_id + "-" + std::to_string(id);
  found->id = StoredNetworkId();
  found->id.device = store_key_;
  found->id.inode = uint64(id);
  found->id.size = rows.Int64(0, 2);
  found->id.created = rows.Int64(0, 3);
  struct stat st;
  if (stat(found->path.c_str(), &st) == 0 && int64(st.st_size) == found->id.size) return Status::OK();
  // The first think of this row on this server writes its text for every later one.
  step = db.Run("SELECT network FROM cogniflux.networks WHERE id = $1", {PostgresValue::Of(id)}, &rows,
                /*binary_rows=*/true);
  if (!step.Ok()) return Database_Error(step);
  if (rows.Rows() != 1) return Status::Not_Found("no network of that client and generation");
  return Write_File(found->path, rows.Text(0, 0));
}

Status PostgresNetworkStore::Find(const std::string& signature, int32 generation, StoredNetwork* found) {
  return In_Transaction(*pool_, true,
                        [&](PostgresConnection& db) { return Find_In(db, signature, generation, found); });
}

Status PostgresNetworkStore::List(const std::string& signature, std::vector<StoredNetworkInfo>* networks) {
  networks->clear();
  return In_Transaction(*loop_pool_, true, [&](PostgresConnection& db) {
    PostgresResult rows;
    const Status step = db.Run(Sql("SELECT generation, file, created, octet_length(network), lineage, network_id::text",
                                   " ORDER BY generation DESC, created DESC")
                                   .c_str(),
                               {PostgresValue::Bytes(signature)}, &rows);
    if (!step.Ok()) return Database_Error(step);
    for (int row = 0; row < rows.Rows(); ++row) {
      StoredNetworkInfo info;
      info.generation = rows.Int32(row, 0);
      info.file = rows.Text(row, 1);
      info.created = rows.Int64(row, 2);
      info.size_bytes = rows.Int64(row, 3);
      info.lineage = Read_Lineage(rows, row, 4);
      networks->push_back(std::move(info));
    }
    return Status::OK();
  });
}

Status PostgresNetworkStore::Export(const std::string& signature, int32 generation, std::string* text,
                                    NetworkLineage* lineage) {
  return In_Transaction(*loop_pool_, true, [&](PostgresConnection& db) {
    PostgresResult rows;
    const Status step = db.Run(Sql("SELECT network, lineage, network_id::text", " AND generation = $2 ORDER BY created DESC, id DESC")
                                   .c_str(),
                               {PostgresValue::Bytes(signature), PostgresValue::Of(int64(generation))}, &rows,
                               /*binary_rows=*/true);
    if (!step.Ok()) return Database_Error(step);
    if (rows.Rows() == 0) return Status::Not_Found("no network of that client and generation");
    *text = rows.Text(0, 0);
    *lineage = Read_Lineage(rows, 0, 1);
    return Status::OK();
  });
}

Status PostgresNetworkStore::Remove(const std::string& signature, int32 generation, const std::string& only_file) {
  int64 removed = -1;
  const Status status = In_Transaction(*loop_pool_, false, [&](PostgresConnection& db) {
    const PostgresValue key = PostgresValue::Bytes(signature);
    const PostgresValue which = PostgresValue::Of(int64(generation));
    Status step = Lock_Signature(db, key);
    if (!step.Ok()) return step;
    PostgresResult rows;
    if (only_file.empty()) {
      step = db.Run(Sql("DELETE", " AND generation = $2 RETURNING id").c_str(), {key, which}, &rows);
    } else {
      step = db.Run(Sql("DELETE", " AND generation = $2 AND file = $3 RETURNING id").c_str(),
                    {key, which, PostgresValue::Of(only_file)}, &rows);
    }
    if (!step.Ok()) return Status::Not_Stored(step.Text());
    if (rows.Rows() == 0) return Status::Not_Found("no network of that client and generation");
    removed = rows.Int64(0, 0);
    step = db.Run("UPDATE cogniflux.networks SET generation = generation + 1"
                  " WHERE owner = current_user AND signature = $1 AND generation < $2",
                  {key, which});
    return step.Ok() ? step : Status::Not_Stored(step.Text());
  });
  if (status.Is_Not_Found()) return status;
  if (!status.Ok()) return status.Is_Not_Stored() || status.Is_Busy() ? status : Status::Not_Stored(status.Text());
  unlink((cache_directory_ + "/" + schema_.store_id + "-" + std::to_string(removed)).c_str());
  return Status::OK();
}

Status PostgresNetworkStore::Import_Local(const std::string& signature, const std::vector<LocalNetwork>& networks,
                                          int32* added) {
  *added = 0;
  std::set<int64> inserted;
  const Status status = In_Transaction(*pool_, false, [&](PostgresConnection& db) {
    inserted.clear();
    const PostgresValue key = PostgresValue::Bytes(signature);
    Status step = Lock_Signature(db, key);
    if (!step.Ok()) return step;
    for (const LocalNetwork& network : networks) {
      PostgresResult there;
      step = db.Run(Sql("SELECT 1", " AND file = $2 AND created = $3 AND network = $4").c_str(),
                    {key, PostgresValue::Of(network.file), PostgresValue::Of(network.created),
                     PostgresValue::Bytes(network.text)},
                    &there);
      if (!step.Ok()) return Status::Not_Stored(step.Text());
      if (there.Rows() > 0) continue;
      // Generation 0 for now: the one-per-generation constraint is checked at the commit, after the
      // generations are given again below.
      step = db.Run("INSERT INTO cogniflux.networks (signature, generation, file, created, network, lineage,"
                    " network_id) VALUES ($1, 0, $2, $3, $4, $5, $6::uuid) RETURNING id",
                    {key, PostgresValue::Of(network.file), PostgresValue::Of(network.created),
                     PostgresValue::Bytes(network.text), Lineage_Value(network.lineage),
                     Network_Id_Value(network.lineage)},
                    &there);
      if (!step.Ok()) return Status::Not_Stored(step.Text());
      inserted.insert(there.Int64(0, 0));
    }
    const std::string ranked =
        "WITH ranked AS (SELECT id, row_number() OVER (ORDER BY created DESC, id DESC) - 1 AS r" +
        Sql("", ") ");
    PostgresResult dropped;
    step = db.Run((ranked + "DELETE FROM cogniflux.networks n USING ranked WHERE n.id = ranked.id AND ranked.r > $2"
                            " RETURNING n.id")
                      .c_str(),
                  {key, PostgresValue::Of(int64(-NetworkStore::kOldestKept))}, &dropped);
    if (!step.Ok()) return Status::Not_Stored(step.Text());
    // A network beyond those kept is dropped, and so was not added.
    for (int row = 0; row < dropped.Rows(); ++row) inserted.erase(dropped.Int64(row, 0));
    step = db.Run((ranked + "UPDATE cogniflux.networks n SET generation = -ranked.r FROM ranked WHERE n.id = ranked.id")
                      .c_str(),
                  {key});
    return step.Ok() ? step : Status::Not_Stored(step.Text());
  });
  if (status.Ok()) *added = int32(inserted.size());
  return status;
}
