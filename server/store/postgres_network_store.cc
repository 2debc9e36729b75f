/*
 * Keeps the networks of each signature as rows of a PostgreSQL database that servers can share,
 * with a local directory caching the texts that thinks read. Prepare must come first: it makes the
 * schema, the cache directory and the two connection pools the requests use. In_Transaction runs
 * the work of a request: a read sees one snapshot, while an update first locks its signature and
 * then reads and writes under that lock. Generation 0 is a signature's newest network and -1 the
 * one before it, so adding or removing one renumbers others. Cache files of dropped rows are
 * deleted only after the commit.
 */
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
#include "server/base/request_log.h"
#include "server/store/lineage.h"
#include "server/store/network_store.h"
#include "server/store/network_tags.h"
#include "server/store/retention.h"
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

// Puts the owner and signature test between `head` and `tail`, so $1 is the signature in each
// statement built here and a tail's own parameters start at $2. A tail needs its leading space:
// Sql("DELETE", " AND id = $2") gives one valid statement.
std::string Sql(const char* head, const char* tail = "") { return std::string(head) + kOfSignature + tail; }

// Takes the lock of `key`'s signature for the transaction of `db`.
Status Lock_Signature(PostgresConnection& db, const PostgresValue& key) {
  PostgresResult rows;
  // FOR UPDATE waits here while another transaction holds the row. No rows means that the lock row
  // does not exist yet, not that somebody holds it.
  Status step = db.Run(kLockSignature, {key}, &rows);
  if (step.Ok() && rows.Rows() == 0) {
    // The signature's first update: the new row is this transaction's until it ends.
    step = db.Run(kMakeSignatureLock, {key}, &rows);
    // The insert gave no row, so another transaction committed the same key first; the row now
    // exists and this second SELECT can lock it.
    if (step.Ok() && rows.Rows() == 0) step = db.Run(kLockSignature, {key}, &rows);
  }
  // A lost connection also becomes Not_Stored here, since the lock is only taken by updates and
  // nothing of the update has been written.
  return step.Ok() ? step : Status::Not_Stored(step.Text());
}

// The sentence of an error of the database, for a request that failed.
Status Database_Error(const Status& status) {
  // Used where a read, a BEGIN or a COMMIT fails: the message is kept, but a Not_Stored from Run
  // becomes IO_Error, so that a read does not report a failure to store.
  return status.Is_IO_Error() ? status : Status::IO_Error(status.Text());
}

// An empty lineage is NULL, as a file without lineage attributes.
PostgresValue Lineage_Value(const NetworkLineage& lineage) {
  return lineage.Empty() ? PostgresValue::Null() : PostgresValue::Of(Lineage_Json(lineage, /*with_curve=*/true));
}

// The network_id column of a lineage: its id, NULL for a lineage without one.
PostgresValue Network_Id_Value(const NetworkLineage& lineage) {
  // The id is bound as text; the statements that take it cast it with $6::uuid, and a NULL passes
  // that cast unchanged.
  return lineage.network_id ? PostgresValue::Of(*lineage.network_id) : PostgresValue::Null();
}

// A stored lineage that cannot be read is skipped, as a sidecar's is: the network is still served. The
// network_id column, at `column` + 1, gives the id of a network stored before lineages kept one.
NetworkLineage Read_Lineage(const PostgresResult& rows, int row, int column) {
  // Expects the lineage at `column` and the id, already cast to text, right after it. The id
  // inside the lineage wins over the column's, which is used only when the lineage has none or
  // could not be read.
  NetworkLineage lineage;
  if (!rows.Is_Null(row, column)) Parse_Lineage_Json(rows.Text(row, column), &lineage);
  if (!lineage.network_id && !rows.Is_Null(row, column + 1)) lineage.network_id = rows.Text(row, column + 1);
  return lineage;
}

// One signature's rows, newest first, as List gives them, with their row ids beside.
struct SignatureRows {
  // The three vectors are parallel: index i is the same row in each. Match_Row and the aging plans
  // hand out such indexes, so nothing may be reordered or erased in one vector alone.
  std::vector<StoredNetworkInfo> networks;
  std::vector<int64> ids;
  std::vector<bool> id_stored;  // the row has its network_id (else its id is derived from its file and creation)
};

// The rows of the signature `key`, with their lineages: a row's id is its lineage's when that has one (as List
// has always given it), so every look at the rows reads them the same way. `order` orders them otherwise than
// by generation (an import of a local store ranks them by creation alone).
Status Read_Rows(PostgresConnection& db, const PostgresValue& key, SignatureRows* rows,
                 const char* order = " ORDER BY generation DESC, created DESC") {
  // Appends to `rows`, so a caller passes an empty one. octet_length gives the size of each
  // network without fetching its text, which keeps a listing cheap however large the networks are.
  PostgresResult found;
  const Status step =
      db.Run(Sql("SELECT id, generation, file, created, octet_length(network), lineage, network_id::text, pinned",
                 order)
                 .c_str(),
             {key}, &found);
  if (!step.Ok()) return step;
  for (int row = 0; row < found.Rows(); ++row) {
    StoredNetworkInfo info;
    info.generation = found.Int32(row, 1);
    info.file = found.Text(row, 2);
    info.created = found.Int64(row, 3);
    info.size_bytes = found.Int64(row, 4);
    info.lineage = Read_Lineage(found, row, 5);
    // In text form PostgreSQL writes a boolean as "t" or "f".
    info.pinned = found.Text(row, 7) == "t";
    rows->networks.push_back(std::move(info));
    rows->ids.push_back(found.Int64(row, 0));
    // Looks at the column itself, because info.lineage may hold an id that came from the lineage
    // text while the column is NULL. Set_Name uses this to know when to fill the column.
    rows->id_stored.push_back(!found.Is_Null(row, 6));
  }
  return Status::OK();
}

// The record of the signature `key` as `rows` hold it, given to them (Apply_Signature_Record).
Status Read_Record(PostgresConnection& db, const PostgresValue& key, SignatureRows* rows, SignatureRecord* record) {
  *record = SignatureRecord();
  // Needs `rows` already filled by Read_Rows, since pins live on the rows themselves and only
  // names and the number kept have tables of their own.
  PostgresResult found;
  Status step = db.Run("SELECT name, network_id FROM cogniflux.network_names WHERE owner = current_user AND "
                       "signature = $1",
                       {key}, &found);
  if (!step.Ok()) return step;
  for (int row = 0; row < found.Rows(); ++row) record->names[found.Text(row, 0)] = found.Text(row, 1);
  step = db.Run("SELECT networks_kept FROM cogniflux.signature_settings WHERE owner = current_user AND signature = $1",
                {key}, &found);
  if (!step.Ok()) return step;
  // Without a settings row the number kept stays as a new SignatureRecord has it.
  if (found.Rows() == 1) record->networks_kept = found.Int32(0, 0);
  for (const StoredNetworkInfo& info : rows->networks) {
    // Pins are collected under the network's id, derived where the row has none stored, so that
    // the record refers to networks by id for pins as it does for names.
    if (info.pinned) record->pinned.insert(Network_Id_Of(info));
  }
  // Gives the rows their names. Retained looks at info.names, so a plan made before this call
  // would treat a named network as an unnamed one.
  Apply_Signature_Record(&rows->networks, record);
  return Status::OK();
}

// The index in `rows` of the network `target` names: Not_Found naming it when there is none.
Status Match_Row(const SignatureRows& rows, const SignatureRecord& record, const NetworkReference& target,
                 size_t* index) {
  // The match points into rows.networks, so its distance from the start is the row's index, which
  // also finds the row's id in rows.ids.
  const StoredNetworkInfo* match = Match_Reference(rows.networks, record, target);
  if (match == nullptr) return Reference_Not_Found(target);
  *index = size_t(match - rows.networks.data());
  return Status::OK();
}

// What the retention rule needs of `rows`.
std::vector<RetainedNetwork> Retained(const SignatureRows& rows) {
  // Reduces each row to one flag, whether a name or a pin holds it. The order of the rows is kept,
  // so the indexes that Plan_Aging returns can be used on `rows` directly.
  std::vector<RetainedNetwork> networks;
  for (const StoredNetworkInfo& info : rows.networks) networks.push_back({!info.names.empty() || info.pinned});
  return networks;
}

// The lock of the store's bound, taken after the signature's by every learn while there is a bound, so that
// two learns of different signatures never both take the last place: a row of signature_locks that no
// client's signature can name (one NUL byte).
const PostgresValue& Bound_Lock_Key() {
  // The length is given explicitly because a string made from the literal "\0" would be empty.
  // PostgresValue::Bytes sends it as raw bytes, in which a NUL is allowed.
  static const PostgresValue key = PostgresValue::Bytes(std::string(1, '\0'));
  return key;
}

// A failed step of an update as its Status: Refused, Not_Found and Busy as they are, the others Not_Stored.
Status Update_Error(const Status& status) {
  // Ok and Invalid_Argument pass through as well. What is left, such as the IO_Error of a failed
  // BEGIN or COMMIT, becomes Not_Stored with its text kept.
  if (status.Ok() || status.Is_Not_Stored() || status.Is_Busy() || status.Is_Refused() || status.Is_Not_Found() ||
      status.Is_Invalid_Argument()) {
    return status;
  }
  return Status::Not_Stored(status.Text());
}

// FNV-1a of the store's identity: the same on every server of the database.
uint64 Store_Key(const std::string& store_id) {
  // Each byte is mixed in by xor before the multiplication, and the product wraps modulo 2^64.
  // Both constants and this order must stay the same on the servers of one database, or they would
  // give one row different ids.
  uint64 hash = 14695981039346656037ull;
  for (const unsigned char c : store_id) hash = (hash ^ c) * 1099511628211ull;
  return hash;
}

// Writes `content` to `path` atomically (a temporary file beside it, then a rename).
Status Write_File(const std::string& path, const std::string& content) {
  // The process id separates servers sharing a directory and the counter separates threads of one
  // process, so two writers of the same path do not share a temporary file.
  static std::atomic<uint64> counter{0};
  const std::string temporary = path + ".saving-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
  // O_EXCL makes the open fail if the name is already there, instead of writing into a file that
  // another writer may be using.
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    return Status::IO_Error("the cache file " + temporary +
                            " cannot be made: " + strerror_status(status_from_errno(errno)));
  }
  status_t result = Write_All(fd, content);
  // A write error can show up only at close, so its result counts too. The descriptor is closed in
  // any case, and an earlier error from Write_All is the one reported.
  if (close(fd) != 0 && result == B_OK) result = status_from_errno(errno);
  // Renamed only once the content is complete: Find_In takes a file of the right size as the
  // cached text, and a reader of `path` sees the old file or the whole new one.
  if (result == B_OK && rename(temporary.c_str(), path.c_str()) != 0) result = status_from_errno(errno);
  if (result != B_OK) {
    unlink(temporary.c_str());
    return Status::IO_Error("the cache file " + path + " cannot be written: " + strerror_status(result));
  }
  return Status::OK();
}

// Empties a directory of ours of its files; makes it when missing.
Status Empty_Directory(const std::string& path) {
  // Clears what an earlier run cached. Nothing is lost by it, since Find_In fetches a row's text
  // again when its file is missing.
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
    // The result is not checked: an entry that cannot be unlinked, such as a subdirectory, stays
    // and does not fail the call.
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

// Sets the number of connections alone; the timeouts and the wait keep the defaults of
// PostgresStoreBounds.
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
  // Constructing does not connect or fail. An unreadable string only changes what Where() says
  // here; Prepare reads it again and returns libpq's reason.
  if (!Describe_Conninfo(conninfo_, &description_).Ok()) description_ = "an unreadable connection string";
}

std::string PostgresNetworkStore::Where() const { return "shared store in " + description_; }

// Must succeed before any other request, since those use the pools, schema_ and store_key_ set
// here. It connects by itself rather than through a pool, and the pools are made last, so an early
// return leaves them unmade.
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
  // Comes after Ensure_Store_Schema, which fills in the store_id that the key is hashed from.
  store_key_ = Store_Key(schema_.store_id);
  status = Empty_Directory(cache_directory_);
  if (!status.Ok()) return status;
  if (done != nullptr) {
    PostgresResult count;
    // The count is only for the report: if it fails, networks_placed keeps its initial value and
    // Prepare still succeeds.
    if (connection->Run("SELECT count(*) FROM cogniflux.networks", {}, &count).Ok()) {
      done->networks_placed = int32(count.Int64(0, 0));
    }
  }
  // A bound of 0 or less gives one connection, as the pool's own constructor does, so the name in
  // a Busy message agrees with what the pool really opens.
  const int32 most = std::max(1, bounds_.max_connections);
  pool_ = std::make_unique<PostgresPool>(
      conninfo_, most, bounds_.timeouts, bounds_.wait_ms,
      most == 1 ? std::string("the one connection of the learns and thinks to the shared store")
                : "all " + std::to_string(most) + " connections of the learns and thinks to the shared store");
  // A separate pool of a single connection: long learns and thinks that use up the first pool
  // cannot make a list or an export wait, and these requests take turns among themselves.
  loop_pool_ = std::make_unique<PostgresPool>(
      conninfo_, 1, bounds_.timeouts, bounds_.wait_ms,
      "the connection of the list, export, import and remove requests to the shared store");
  return Status::OK();
}

template <typename Work>
Status PostgresNetworkStore::In_Transaction(PostgresPool& pool, bool read_only, Work&& work) {
  // REPEATABLE READ lets the several statements of a read see one state, so rows and names fit
  // together. An update uses the database's default isolation, normally READ COMMITTED, where
  // statements after a lock wait see what the previous holder committed.
  const char* begin = read_only ? "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY" : "BEGIN";
  // Goes round at most twice. The only repeat happens when BEGIN itself failed, before `work` was
  // called, so the work of a request runs at most once.
  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<PostgresConnection> connection;
    bool reused = false;
    Status status = pool.Acquire(&connection, &reused);
    if (!status.Ok()) return status;
    status = connection->Run(begin, {});
    if (!status.Ok()) {
      // Asked before Release, which takes the connection away.
      const bool broken = !connection->Usable();
      pool.Release(std::move(connection));  // every connection goes back, to be kept or closed
      // A kept connection broken since its last use: the database went away meanwhile. The others kept
      // are as broken; this request connects again.
      if (reused && broken && attempt == 0) {
        // Without this the second attempt could be given another idle connection that died in the
        // same way, and there is no third attempt.
        pool.Drop_Idle();
        continue;
      }
      return Database_Error(status);
    }
    status = work(*connection);
    if (status.Ok()) {
      // Constraints deferred to the commit are checked here, so a transaction whose statements all
      // succeeded can still fail at this point.
      status = connection->Run("COMMIT", {});
      if (!status.Ok()) status = Database_Error(status);
    } else if (connection->Usable()) {
      // The status of `work` is what the caller gets; the rollback's own result is ignored, and a
      // connection still inside a transaction is not Reusable, so Release closes it.
      connection->Run("ROLLBACK", {});
    }
    pool.Release(std::move(connection));
    return status;
  }
}

Status PostgresNetworkStore::Add(const std::string& signature, uint32 stamp, const std::string& text,
                                 const NetworkLineage& lineage, std::string* name) {
  // Learns use the larger pool and keep the lineage as given; Import differs from this in its pool
  // and in the origin it sets.
  return Add_On(*pool_, signature, stamp, text, lineage, name);
}

Status PostgresNetworkStore::Import(const std::string& signature, uint32 stamp, const std::string& text,
                                    NetworkLineage lineage, std::string* name) {
  // The lineage is taken by value, so the origin is overwritten in this copy and the caller's
  // lineage stays as it was.
  lineage.origin = kOriginImported;
  return Add_On(*loop_pool_, signature, stamp, text, lineage, name);
}

Status PostgresNetworkStore::Add_On(PostgresPool& pool, const std::string& signature, uint32 stamp,
                                    const std::string& text, const NetworkLineage& lineage, std::string* name) {
  // These live outside the transaction's work because they are used after the commit, when the
  // deleted rows can no longer be asked for their files and ids.
  std::vector<int64> expired;
  std::vector<std::pair<std::string, std::string>> aged;
  std::string stored_as;
  const Status status = In_Transaction(pool, false, [&](PostgresConnection& db) {
    expired.clear();
    aged.clear();
    const PostgresValue key = PostgresValue::Bytes(signature);
    Status step = Lock_Signature(db, key);
    if (!step.Ok()) return step;
    SignatureRows rows;
    SignatureRecord record;
    // Read only after the lock is held: the plan, the free file name and the creation time below
    // all rest on these rows not changing before the commit.
    step = Read_Rows(db, key, &rows);
    if (step.Ok()) step = Read_Record(db, key, &rows, &record);
    if (!step.Ok()) return Status::Not_Stored(step.Text());
    std::set<std::string> taken;
    // INT64_MIN marks a signature without rows, which is tested before 1 is added to it.
    int64 newest = INT64_MIN;
    for (const StoredNetworkInfo& info : rows.networks) {
      taken.insert(info.file);
      newest = std::max(newest, info.created);
    }
    // The first field is true here, where one more network is about to be added; Set_Networks_Kept
    // and Import_Local pass false, because their rows are already in place.
    AgingCase change{true, record.networks_kept, most_networks_, 0};
    if (most_networks_ > 0) {
      PostgresResult count;
      // The count must follow this lock. With a bound of 10 and 9 networks stored, two learns
      // counting at once would both see 9; with the lock the second waits for the first to commit
      // and then counts 10. Taking it after the signature's lock in each learn keeps the two from
      // waiting on each other.
      step = Lock_Signature(db, Bound_Lock_Key());
      if (step.Ok()) step = db.Run("SELECT count(*) FROM cogniflux.networks WHERE owner = current_user", {}, &count);
      if (!step.Ok()) return Status::Not_Stored(step.Text());
      change.store_networks = count.Int64(0, 0);
    }
    std::vector<size_t> going;
    // A refusal returns before anything is deleted or moved, and its status reaches the caller
    // unchanged through Update_Error.
    step = Plan_Aging(signature, Retained(rows), change, &going);
    if (!step.Ok()) return step;
    for (const size_t i : going) {
      expired.push_back(rows.ids[i]);
      aged.emplace_back(rows.networks[i].file, Network_Id_Of(rows.networks[i]));
    }
    // The new network is the newest: the lock is held, so no other server makes one in between.
    const int64 now = Now_Nanoseconds();
    // Keeps creation times strictly increasing within the signature even when this server's clock
    // is behind. With the newest row at 1000 and a clock of 990 the new one gets 1001; with a
    // clock of 1200 it gets 1200.
    const int64 created = newest == INT64_MIN ? now : std::max(now, newest + 1);
    stored_as = std::to_string(stamp);
    // Finds the first free name among this signature's files: with stamp 7 and both "7" and "7-1"
    // taken, the network is stored as "7-2".
    for (int suffix = 1; taken.count(stored_as) > 0; ++suffix) {
      stored_as = std::to_string(stamp) + "-" + std::to_string(suffix);
    }
    // With -1 the newest remaining row goes to generation -1, which leaves 0 free for the insert
    // that follows.
    step = Age_Rows(db, key, expired, -1);
    if (!step.Ok()) return step;
    step = db.Run("INSERT INTO cogniflux.networks (signature, generation, file, created, network, lineage,"
                  " network_id) VALUES ($1, 0, $2, $3, $4, $5, $6::uuid)",
                  {key, PostgresValue::Of(stored_as), PostgresValue::Of(created), PostgresValue::Bytes(text),
                   Lineage_Value(lineage), Network_Id_Value(lineage)});
    return step.Ok() ? step : Status::Not_Stored(step.Text());
  });
  if (!status.Ok()) return Update_Error(status);
  // Only after the commit: on a rollback the rows are still there, and neither their cache files
  // nor the log should say otherwise.
  Finish_Aging(signature, expired, aged);
  *name = stored_as;
  return Status::OK();
}

Status PostgresNetworkStore::Age_Rows(PostgresConnection& db, const PostgresValue& key, const std::vector<int64>& going,
                                      int32 newest) {
  // Deletes the rows `going` and renumbers the rest without gaps, so that the newest of them gets
  // generation `newest`. The callers pass 0 when nothing is added and -1 to make place for a new
  // network.
  Status step;
  if (going.empty()) {
    // The common learn: every row moves down one.
    if (newest == 0) return Status::OK();
    // Subtracting 1 is enough because the rows were already numbered 0, -1, -2 and so on without
    // gaps.
    step = db.Run("UPDATE cogniflux.networks SET generation = generation - 1"
                  " WHERE owner = current_user AND signature = $1",
                  {key});
    return step.Ok() ? step : Status::Not_Stored(step.Text());
  }
  std::string ids = "{";
  // Builds an array literal such as {12,15} as one bound value; the comma is left out while the
  // string holds only the opening brace.
  for (const int64 id : going) ids += (ids.size() > 1 ? "," : "") + std::to_string(id);
  ids += "}";
  step = db.Run(Sql("DELETE", " AND id = ANY($2::bigint[])").c_str(), {key, PostgresValue::Of(ids)});
  if (!step.Ok()) return Status::Not_Stored(step.Text());
  const std::string ranked =
      "WITH ranked AS (SELECT id, row_number() OVER (ORDER BY generation DESC, created DESC) AS r" + Sql("", ") ");
  // row_number starts at 1, hence the + 1. With generations 0, -1, -2, the middle row deleted and
  // `newest` -1, the ranks 1 and 2 give -1 and -2; with `newest` 0 they give 0 and -1. The ranking
  // already limits the ids to this owner and signature, so the UPDATE needs no further test.
  step = db.Run((ranked + "UPDATE cogniflux.networks n SET generation = $2 - ranked.r + 1 FROM ranked"
                          " WHERE n.id = ranked.id")
                    .c_str(),
                {key, PostgresValue::Of(int64(newest))});
  return step.Ok() ? step : Status::Not_Stored(step.Text());
}

void PostgresNetworkStore::Finish_Aging(const std::string& signature, const std::vector<int64>& rows,
                                        const std::vector<std::pair<std::string, std::string>>& aged) {
  // The path is built as in Find_In. A row that no think here has read has no file, and the failed
  // unlink does not matter. Caches of other servers are not touched.
  for (const int64 id : rows) unlink((cache_directory_ + "/" + schema_.store_id + "-" + std::to_string(id)).c_str());
  for (const auto& [file, network_id] : aged) Log_Aged_Out(file, network_id, signature);
}

// Finds the row that `condition` picks, with `which` as its $2, and makes sure its text is in the
// cache. It runs inside the caller's transaction, so its second query sees the same snapshot as
// the first.
Status PostgresNetworkStore::Find_In(PostgresConnection& db, const std::string& signature, const char* condition,
                                     const PostgresValue& which, StoredNetwork* found) {
  PostgresResult rows;
  Status step = db.Run(Sql("SELECT id, file, octet_length(network), created",
                           (std::string(condition) + " ORDER BY created DESC, id DESC").c_str())
                           .c_str(),
                       {PostgresValue::Bytes(signature), which}, &rows);
  if (!step.Ok()) return Database_Error(step);
  if (rows.Rows() == 0) return Status::Not_Found("no network of that client and generation");
  const int64 id = rows.Int64(0, 0);
  found->file = rows.Text(0, 1);
  found->name = "row " + std::to_string(id) + " (" + found->file + ")";
  found->path = cache_directory_ + "/" + schema_.store_id + "-" + std::to_string(id);
  found->id = StoredNetworkId();
  // A network is identified as a file would be, with the store's key in place of the device and
  // the row id in place of the inode. The generation is not part of it, so the id stays the same
  // when later learns move the row down.
  found->id.device = store_key_;
  found->id.inode = uint64(id);
  found->id.size = rows.Int64(0, 2);
  found->id.created = rows.Int64(0, 3);
  struct stat st;
  // A file of the row's size is taken as its text, and the query for the text is skipped. This
  // relies on the updates in this class changing a row's generation, id or pin but not its network
  // column, and on Write_File's rename.
  if (stat(found->path.c_str(), &st) == 0 && int64(st.st_size) == found->id.size) return Status::OK();
  // The first think of this row on this server writes its text for every later one.
  step = db.Run("SELECT network FROM cogniflux.networks WHERE id = $1", {PostgresValue::Of(id)}, &rows,
                /*binary_rows=*/true);
  if (!step.Ok()) return Database_Error(step);
  if (rows.Rows() != 1) return Status::Not_Found("no network of that client and generation");
  // The query asked for binary rows, so this is the raw content of the column and not PostgreSQL's
  // hex form of a bytea.
  return Write_File(found->path, rows.Text(0, 0));
}

Status PostgresNetworkStore::Find(const std::string& signature, int32 generation, StoredNetwork* found) {
  // Runs on the pool of the learns and thinks, unlike List and Export, which share the single
  // connection of loop_pool_.
  return In_Transaction(*pool_, true,
                        [&](PostgresConnection& db) {
                          return Find_In(db, signature, " AND generation = $2", PostgresValue::Of(int64(generation)),
                                         found);
                        });
}

Status PostgresNetworkStore::List(const std::string& signature, std::vector<StoredNetworkInfo>* networks) {
  // Cleared at once and filled only when both reads succeeded, so a failed List leaves an empty
  // vector and not a partial one.
  networks->clear();
  return In_Transaction(*loop_pool_, true, [&](PostgresConnection& db) {
    const PostgresValue key = PostgresValue::Bytes(signature);
    SignatureRows rows;
    SignatureRecord record;
    Status step = Read_Rows(db, key, &rows);
    if (step.Ok()) step = Read_Record(db, key, &rows, &record);
    if (!step.Ok()) return Database_Error(step);
    *networks = std::move(rows.networks);
    return Status::OK();
  });
}

Status PostgresNetworkStore::Export(const std::string& signature, int32 generation, std::string* text,
                                    NetworkLineage* lineage) {
  return In_Transaction(*loop_pool_, true, [&](PostgresConnection& db) {
    PostgresResult rows;
    // The id is cast to text because the rows come back in binary, where a uuid would be 16 raw
    // bytes; Read_Lineage expects its written form.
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

// Deletes the network at `generation`, together with its names, and closes the gap by moving the
// older ones up. With `only_file` it deletes only if that generation still holds that file, which
// protects a caller whose generation has shifted since it was read.
Status PostgresNetworkStore::Remove(const std::string& signature, int32 generation, const std::string& only_file) {
  int64 removed = -1;
  const Status status = In_Transaction(*loop_pool_, false, [&](PostgresConnection& db) {
    const PostgresValue key = PostgresValue::Bytes(signature);
    const PostgresValue which = PostgresValue::Of(int64(generation));
    Status step = Lock_Signature(db, key);
    if (!step.Ok()) return step;
    PostgresResult rows;
    if (only_file.empty()) {
      // RETURNING hands back what is needed after the row is gone: the row id for the cache file,
      // and the rest to work out the network's id.
      step = db.Run(Sql("DELETE", " AND generation = $2 RETURNING id, file, created, network_id::text").c_str(),
                    {key, which}, &rows);
    } else {
      step = db.Run(
          Sql("DELETE", " AND generation = $2 AND file = $3 RETURNING id, file, created, network_id::text").c_str(),
          {key, which, PostgresValue::Of(only_file)}, &rows);
    }
    if (!step.Ok()) return Status::Not_Stored(step.Text());
    if (rows.Rows() == 0) return Status::Not_Found("no network of that client and generation");
    removed = rows.Int64(0, 0);
    // Its names go with it (its pin is its row's).
    StoredNetworkInfo gone;
    // Network_Id_Of derives an id from the file and the creation time when the row has none
    // stored, so a name given to such a network is found as well.
    gone.file = rows.Text(0, 1);
    gone.created = rows.Int64(0, 2);
    if (!rows.Is_Null(0, 3)) gone.lineage.network_id = rows.Text(0, 3);
    step = db.Run("DELETE FROM cogniflux.network_names WHERE owner = current_user AND signature = $1 AND "
                  "network_id = $2",
                  {key, PostgresValue::Of(Network_Id_Of(gone))});
    if (!step.Ok()) return Status::Not_Stored(step.Text());
    // Only older rows move. From 0, -1, -2, -3 with -1 removed, -2 becomes -1 and -3 becomes -2
    // while 0 stays; removing 0 makes the former -1 the newest.
    step = db.Run("UPDATE cogniflux.networks SET generation = generation + 1"
                  " WHERE owner = current_user AND signature = $1 AND generation < $2",
                  {key, which});
    return step.Ok() ? step : Status::Not_Stored(step.Text());
  });
  if (status.Is_Not_Found()) return status;
  if (!status.Ok()) return status.Is_Not_Stored() || status.Is_Busy() ? status : Status::Not_Stored(status.Text());
  // Reached only after a successful commit, so `removed` holds the id of the deleted row and not
  // its starting -1.
  unlink((cache_directory_ + "/" + schema_.store_id + "-" + std::to_string(removed)).c_str());
  return Status::OK();
}

Status PostgresNetworkStore::Import_Local(const std::string& signature, const std::vector<LocalNetwork>& networks,
                                          int32* added) {
  *added = 0;
  std::set<int64> inserted;
  // Merges the given networks into the signature: those missing are inserted, then the whole is
  // ranked by creation and cut to what the retention rule keeps. If one step fails, none of the
  // networks is added.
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
      // The same file name, creation time and text count as the same network, so repeating an
      // import does not duplicate what is already stored.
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
    // Ranked by creation alone, the signature keeps what the retention rule keeps of them.
    SignatureRows rows;
    SignatureRecord record;
    // The order must match the one in the ranking below: the plan's indexes and the final
    // generations have to agree on which network is newest, with the row id deciding between equal
    // creation times.
    step = Read_Rows(db, key, &rows, " ORDER BY created DESC, id DESC");
    if (step.Ok()) step = Read_Record(db, key, &rows, &record);
    if (!step.Ok()) return Status::Not_Stored(step.Text());
    std::vector<size_t> going;
    Plan_Aging(signature, Retained(rows), AgingCase{false, record.networks_kept, 0, 0}, &going);  // keeps the rest
    std::string ids = "{";
    for (const size_t i : going) {
      ids += (ids.size() > 1 ? "," : "") + std::to_string(rows.ids[i]);
      // Rows that were there before the import can be dropped too; their ids are not in the set,
      // and erasing them changes nothing.
      inserted.erase(rows.ids[i]);  // a network beyond those kept is dropped, and so was not added
    }
    // When nothing goes the array is {} and the statement deletes no row, so this needs no case of
    // its own.
    step = db.Run(Sql("DELETE", " AND id = ANY($2::bigint[])").c_str(), {key, PostgresValue::Of(ids + "}")});
    if (!step.Ok()) return Status::Not_Stored(step.Text());
    const std::string ranked =
        "WITH ranked AS (SELECT id, row_number() OVER (ORDER BY created DESC, id DESC) - 1 AS r" +
        Sql("", ") ");
    // The rank is counted from 0 here. Rows created at 50 and 30 with an imported one of 40
    // between them get the generations 0, -2 and -1.
    step = db.Run((ranked + "UPDATE cogniflux.networks n SET generation = -ranked.r FROM ranked WHERE n.id = ranked.id")
                      .c_str(),
                  {key});
    return step.Ok() ? step : Status::Not_Stored(step.Text());
  });
  // Counted only after the commit; a failed import reports 0.
  if (status.Ok()) *added = int32(inserted.size());
  return status;
}

Status PostgresNetworkStore::Record(const std::string& signature, SignatureRecord* record) {
  return In_Transaction(*loop_pool_, true, [&](PostgresConnection& db) {
    const PostgresValue key = PostgresValue::Bytes(signature);
    SignatureRows rows;
    // The rows are read although only the record is returned, since Read_Record takes the pins
    // from them. After a failure *record may be partly filled, so it is to be used only with Ok.
    Status step = Read_Rows(db, key, &rows);
    if (step.Ok()) step = Read_Record(db, key, &rows, record);
    return step.Ok() ? step : Database_Error(step);
  });
}

namespace {

// An update of a signature's record: its lock taken, its rows and record read, and the row `target` names
// found (when not null). Not_Stored for a database error.
Status Begin_Record_Change(PostgresConnection& db, const PostgresValue& key, SignatureRows* rows,
                           SignatureRecord* record, const NetworkReference* target, size_t* index) {
  // The lock comes before the reads, so the row found here is still the one meant when the caller
  // writes, and its index stays valid until the transaction ends. With a null `target`, `index` is
  // not written.
  Status step = Lock_Signature(db, key);
  if (!step.Ok()) return step;
  step = Read_Rows(db, key, rows);
  if (step.Ok()) step = Read_Record(db, key, rows, record);
  if (!step.Ok()) return Status::Not_Stored(step.Text());
  return target != nullptr ? Match_Row(*rows, *record, *target, index) : Status::OK();
}

}  // namespace

Status PostgresNetworkStore::Set_Name(const std::string& signature, const std::string& name,
                                      const NetworkReference& target, std::string* moved_from_id) {
  // Checked before a connection is taken, so a bad name costs no wait and no lock.
  Status status = Check_Network_Name(name);
  if (!status.Ok()) return status;
  std::string moved;
  status = In_Transaction(*loop_pool_, false, [&](PostgresConnection& db) {
    const PostgresValue key = PostgresValue::Bytes(signature);
    SignatureRows rows;
    SignatureRecord record;
    size_t index = 0;
    Status step = Begin_Record_Change(db, key, &rows, &record, &target, &index);
    if (!step.Ok()) return step;
    const std::string id = Network_Id_Of(rows.networks[index]);
    const auto named = record.names.find(name);
    // Empty when the name is new or already belongs to this very network, so the caller hears of a
    // move only when the name really left another one.
    moved = named != record.names.end() && named->second != id ? named->second : std::string();
    if (!rows.id_stored[index]) {
      // A row stored without an id keeps the one derived for it, so the name's id is a column to join on.
      step = db.Run("UPDATE cogniflux.networks SET network_id = $2::uuid WHERE id = $1",
                    {PostgresValue::Of(rows.ids[index]), PostgresValue::Of(id)});
      if (!step.Ok()) return Status::Not_Stored(step.Text());
    }
    // The key is owner, signature and name, so a name belongs to one network at a time and giving
    // it again moves it, while a network may have several names.
    step = db.Run("INSERT INTO cogniflux.network_names (signature, name, network_id) VALUES ($1, $2, $3)"
                  " ON CONFLICT (owner, signature, name) DO UPDATE SET network_id = EXCLUDED.network_id",
                  {key, PostgresValue::Of(name), PostgresValue::Of(id)});
    return step.Ok() ? step : Status::Not_Stored(step.Text());
  });
  // Written only once the change is committed; after a failure the caller's string is as it was.
  if (status.Ok() && moved_from_id != nullptr) *moved_from_id = moved;
  return Update_Error(status);
}

Status PostgresNetworkStore::Remove_Name(const std::string& signature, const std::string& name) {
  return Update_Error(In_Transaction(*loop_pool_, false, [&](PostgresConnection& db) {
    const PostgresValue key = PostgresValue::Bytes(signature);
    // Takes the same lock as a learn, so a name cannot disappear between a learn's plan, which
    // keeps named networks apart, and its commit.
    Status step = Lock_Signature(db, key);
    if (!step.Ok()) return step;
    PostgresResult rows;
    step = db.Run("DELETE FROM cogniflux.network_names WHERE owner = current_user AND signature = $1 AND name = $2"
                  " RETURNING 1",
                  {key, PostgresValue::Of(name)}, &rows);
    if (!step.Ok()) return Status::Not_Stored(step.Text());
    // RETURNING 1 gives a row for each deletion, which tells a name that did not exist from one
    // that was removed.
    if (rows.Rows() == 0) {
      return Status::Not_Found("no network of this client is named \"" + Printable(name.c_str(), 80) + "\"");
    }
    return Status::OK();
  }));
}

Status PostgresNetworkStore::Set_Pinned(const std::string& signature, const NetworkReference& target, bool pinned) {
  return Update_Error(In_Transaction(*loop_pool_, false, [&](PostgresConnection& db) {
    const PostgresValue key = PostgresValue::Bytes(signature);
    SignatureRows rows;
    SignatureRecord record;
    size_t index = 0;
    Status step = Begin_Record_Change(db, key, &rows, &record, &target, &index);
    if (!step.Ok()) return step;
    // The row id comes from rows read under the lock, so it needs no further owner or signature
    // test. Setting the value the row already has succeeds as well.
    step = db.Run("UPDATE cogniflux.networks SET pinned = $2 WHERE id = $1",
                  {PostgresValue::Of(rows.ids[index]), PostgresValue::Of(std::string(pinned ? "true" : "false"))});
    return step.Ok() ? step : Status::Not_Stored(step.Text());
  }));
}

// Stores a new number of networks kept and applies it at once, in one transaction: either both the
// setting and the deletions take effect or neither does.
Status PostgresNetworkStore::Set_Networks_Kept(const std::string& signature, int32 kept,
                                               std::vector<std::string>* aged_out_ids) {
  Status status = Check_Networks_Kept(kept);
  if (!status.Ok()) return status;
  std::vector<int64> expired;
  std::vector<std::pair<std::string, std::string>> aged;
  status = In_Transaction(*loop_pool_, false, [&](PostgresConnection& db) {
    expired.clear();
    aged.clear();
    const PostgresValue key = PostgresValue::Bytes(signature);
    SignatureRows rows;
    SignatureRecord record;
    Status step = Begin_Record_Change(db, key, &rows, &record, nullptr, nullptr);
    if (!step.Ok()) return step;
    std::vector<size_t> going;
    // Plans with the new `kept`, not with the record's old number, which the statement further
    // down replaces. A refusal leaves the old setting in place.
    step = Plan_Aging(signature, Retained(rows), AgingCase{false, kept, 0, 0}, &going);
    if (!step.Ok()) return step;
    for (const size_t i : going) {
      expired.push_back(rows.ids[i]);
      aged.emplace_back(rows.networks[i].file, Network_Id_Of(rows.networks[i]));
    }
    // No network is added here, so the newest remaining row becomes, or stays, generation 0.
    step = Age_Rows(db, key, expired, 0);
    if (!step.Ok()) return step;
    step = db.Run("INSERT INTO cogniflux.signature_settings (signature, networks_kept) VALUES ($1, $2)"
                  " ON CONFLICT (owner, signature) DO UPDATE SET networks_kept = EXCLUDED.networks_kept",
                  {key, PostgresValue::Of(int64(kept))});
    return step.Ok() ? step : Status::Not_Stored(step.Text());
  });
  if (!status.Ok()) return Update_Error(status);
  Finish_Aging(signature, expired, aged);
  if (aged_out_ids != nullptr) {
    // The ids are appended; whatever the caller's vector already held is left in it.
    for (const auto& [file, id] : aged) aged_out_ids->push_back(id);
  }
  return Status::OK();
}

Status PostgresNetworkStore::Resolve(const std::string& signature, const NetworkReference& target,
                                     StoredNetworkInfo* found) {
  return In_Transaction(*loop_pool_, true, [&](PostgresConnection& db) {
    const PostgresValue key = PostgresValue::Bytes(signature);
    SignatureRows rows;
    SignatureRecord record;
    Status step = Read_Rows(db, key, &rows);
    if (step.Ok()) step = Read_Record(db, key, &rows, &record);
    if (!step.Ok()) return Database_Error(step);
    size_t index = 0;
    step = Match_Row(rows, record, target, &index);
    // Written only for a match, and with its names and pin already applied by Read_Record.
    if (step.Ok()) *found = rows.networks[index];
    return step;
  });
}

Status PostgresNetworkStore::Find(const std::string& signature, const NetworkReference& target, StoredNetwork* found) {
  // A generation can be looked up directly; only the other kinds of reference need the signature's
  // rows and names read first.
  if (target.kind == NetworkReference::Kind::kGeneration) return Find(signature, target.generation, found);
  return In_Transaction(*pool_, true, [&](PostgresConnection& db) {
    const PostgresValue key = PostgresValue::Bytes(signature);
    SignatureRows rows;
    SignatureRecord record;
    Status step = Read_Rows(db, key, &rows);
    if (step.Ok()) step = Read_Record(db, key, &rows, &record);
    if (!step.Ok()) return Database_Error(step);
    size_t index = 0;
    step = Match_Row(rows, record, target, &index);
    if (!step.Ok()) return step;
    // Goes on by row id in the same snapshot, so a learn that commits in between can neither
    // remove the matched row nor put another in its place.
    return Find_In(db, signature, " AND id = $2", PostgresValue::Of(rows.ids[index]), found);
  });
}

Status PostgresNetworkStore::Export(const std::string& signature, const NetworkReference& target, std::string* text,
                                    NetworkLineage* lineage) {
  // As in Find, a plain generation skips reading the record.
  if (target.kind == NetworkReference::Kind::kGeneration) return Export(signature, target.generation, text, lineage);
  return In_Transaction(*loop_pool_, true, [&](PostgresConnection& db) {
    const PostgresValue key = PostgresValue::Bytes(signature);
    SignatureRows rows;
    SignatureRecord record;
    Status step = Read_Rows(db, key, &rows);
    if (step.Ok()) step = Read_Record(db, key, &rows, &record);
    if (!step.Ok()) return Database_Error(step);
    size_t index = 0;
    step = Match_Row(rows, record, target, &index);
    if (!step.Ok()) return step;
    PostgresResult found;
    // Binary rows for the text, with the id cast to text, as in the export by generation.
    step = db.Run(Sql("SELECT network, lineage, network_id::text", " AND id = $2").c_str(),
                  {key, PostgresValue::Of(rows.ids[index])}, &found, /*binary_rows=*/true);
    if (!step.Ok()) return Database_Error(step);
    if (found.Rows() == 0) return Reference_Not_Found(target);
    *text = found.Text(0, 0);
    *lineage = Read_Lineage(found, 0, 1);
    return Status::OK();
  });
}

// Sums up the signatures that begin with the bytes of `prefix`, in byte order. Since the query
// groups rows of networks, a signature that has only settings or names left does not appear.
Status PostgresNetworkStore::Signatures(const std::string& prefix, std::vector<SignatureSummary>* signatures) {
  signatures->clear();
  return In_Transaction(*loop_pool_, true, [&](PostgresConnection& db) {
    // The lower bound only gives the start of the range; the substring test ends it, so for the
    // prefix ab the signature ab01 is in and ac00 is out. An empty prefix compares two empty
    // strings and lets each signature through. A network with two names counts once as named,
    // because EXISTS only asks whether there is one.
    PostgresResult rows;
    // The rows of the prefix's signatures are a range of the signatures' index from the prefix on.
    const Status step = db.Run(
        "SELECT encode(n.signature, 'hex'), count(*), sum(octet_length(n.network)), max(n.created), min(n.created),"
        "  count(*) FILTER (WHERE EXISTS (SELECT 1 FROM cogniflux.network_names m WHERE m.owner = current_user"
        "    AND m.signature = n.signature AND lower(m.network_id) = n.network_id::text)),"
        "  count(*) FILTER (WHERE n.pinned),"
        "  (SELECT s.networks_kept FROM cogniflux.signature_settings s WHERE s.owner = current_user"
        "    AND s.signature = n.signature)"
        " FROM cogniflux.networks n WHERE n.owner = current_user AND n.signature >= $1"
        "  AND substring(n.signature FROM 1 FOR octet_length($1)) = $1"
        " GROUP BY n.signature ORDER BY n.signature",
        {PostgresValue::Bytes(prefix)}, &rows);
    if (!step.Ok()) return Database_Error(step);
    for (int row = 0; row < rows.Rows(); ++row) {
      SignatureSummary summary;
      const std::string hex = rows.Text(row, 0);
      for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        // Two hex digits make one byte: "0aff" becomes the bytes 10 and 255. The signature is
        // binary, so it may hold NUL bytes and is not text to print.
        summary.signature.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
      }
      summary.networks = int32(rows.Int64(row, 1));
      summary.bytes = rows.Int64(row, 2);
      summary.newest_created = rows.Int64(row, 3);
      summary.oldest_created = rows.Int64(row, 4);
      summary.named = int32(rows.Int64(row, 5));
      summary.pinned = int32(rows.Int64(row, 6));
      // The subquery gives NULL for a signature without a settings row, and the summary then keeps
      // its initial value instead of a 0.
      if (!rows.Is_Null(row, 7)) summary.networks_kept = int32(rows.Int64(row, 7));
      signatures->push_back(std::move(summary));
    }
    return Status::OK();
  });
}
