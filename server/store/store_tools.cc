/*
 * Runs the two shared-store commands from start to end, turning a failed Status into one sentence
 * and exit status 1. The import goes signature by signature: the sidecars on disk say which
 * signatures there are, the prepared local store supplies the networks and record of each, and
 * these are replayed into the shared store. Nothing here undoes the signatures finished before a
 * failure. The boot volume root must be set before the local store is prepared, and that store
 * prepared before its directory is scanned.
 */
#include "server/store/store_tools.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <vector>

#include "platform/boot_volume.h"
#include "platform/errors.h"
#include "server/base/request_log.h"
#include "server/store/file_network_store.h"
#include "server/store/make_store.h"
#include "server/store/network_tags.h"
#include "server/store/postgres_connection.h"
#include "server/store/postgres_network_store.h"
#include "server/store/postgres_schema.h"

namespace {

int Fail(const std::string& why) {
  std::fprintf(stderr, "cogniflux-server: %s\n", why.c_str());
  return 1;
}

// The signatures that have a network in the local store, by their sidecars.
std::vector<std::string> Local_Signatures(const std::string& settings) {
  // The map serves as a sorted set: a signature with several sidecars appears once, and the import
  // visits the signatures in a fixed order.
  std::map<std::string, bool> seen;
  if (DIR* dir = opendir(settings.c_str())) {
    while (const dirent* entry = readdir(dir)) {
      std::string leaf;
      NetworkTags tags;
      // A sidecar that does not read is passed over without ending the scan. One readable sidecar
      // is enough to bring in its signature, whose networks the store itself then lists.
      if (Is_Tags_Leaf(entry->d_name, &leaf) && Read_Tags_File(leaf, &tags).Ok()) seen[tags.signature] = true;
    }
    closedir(dir);
  }
  std::vector<std::string> signatures;
  for (const auto& [signature, ignored] : seen) signatures.push_back(signature);
  return signatures;
}

// Removes a scratch directory of ours and its files.
void Remove_Scratch(const std::string& path) {
  if (DIR* dir = opendir(path.c_str())) {
    while (const dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") unlink((path + "/" + name).c_str());
    }
    closedir(dir);
  }
  // rmdir takes only an empty directory, so the files go first. The loop does not descend, so a
  // subdirectory would keep the path in place.
  rmdir(path.c_str());
}

}  // namespace

int Init_Store(const std::string& uri) {
  if (!Is_Postgres_Uri(uri)) return Fail("--init-store needs --store with a postgresql:// URI or connection string");
  std::string where;
  Status status = Describe_Conninfo(uri, &where);
  if (!status.Ok()) return Fail(status.Text());
  std::unique_ptr<PostgresConnection> connection;
  status = PostgresConnection::Connect(uri, &connection, Shared_Store_Bounds().timeouts);
  StoreSchemaState state;
  // Runs only after Connect succeeded, so a connection that was not made is never dereferenced;
  // the check below reports either failure.
  if (status.Ok()) status = Ensure_Store_Schema(*connection, &state);
  // The message names the database by `where` and not by `uri`, because a connection string can
  // carry a password.
  if (!status.Ok()) return Fail("cannot prepare the shared store in " + where + ": " + status.Text());
  const std::string version = std::to_string(kStoreSchemaVersion);
  if (state.created) {
    std::printf("created the store's schema, version %s, in %s\n", version.c_str(), where.c_str());
  } else if (state.upgraded) {
    std::printf("upgraded the store's schema from version %d to %s in %s\n", state.version_found, version.c_str(),
                where.c_str());
  } else {
    std::printf("the store's schema in %s is version %s already\n", where.c_str(), version.c_str());
  }
  return 0;
}

namespace {

// Import_Local of one signature, and its names, pins and count after it, so that the shared store keeps what the
// local one kept: while the networks come in, the count is room for all of them (none ages out before its name
// or pin is there), and then the local count, which ages out nothing protected. A default record changes
// nothing.
Status Import_With_Record(PostgresNetworkStore& shared, const std::string& signature,
                          const std::vector<LocalNetwork>& networks, const SignatureRecord& record, int32* added) {
  const SignatureRecord plain;
  // All four conditions must hold: a default record with more networks than the default count
  // takes the longer way, or the surplus could age out on arrival.
  const bool kept_as_default = record.networks_kept == plain.networks_kept && record.names.empty() &&
                               record.pinned.empty() && networks.size() <= size_t(plain.networks_kept);
  if (kept_as_default) return shared.Import_Local(signature, networks, added);
  // For example, a record that keeps 8, with 12 networks because older ones are pinned, gives room
  // for 12, and the last step brings the count back to 8. kMostKept caps the figure before it is
  // narrowed to int32.
  const int32 room = int32(std::min<size_t>(NetworkStore::kMostKept,
                                            std::max<size_t>(size_t(record.networks_kept), networks.size())));
  Status status = shared.Set_Networks_Kept(signature, room, nullptr);
  if (status.Ok()) status = shared.Import_Local(signature, networks, added);
  // Names and pins refer to networks by id, so the networks must have been imported first. The
  // first failure ends the remaining steps and is the status returned.
  for (auto it = record.names.begin(); status.Ok() && it != record.names.end(); ++it) {
    std::string moved_from;
    status = shared.Set_Name(signature, it->first, NetworkReference::By_Id(it->second), &moved_from);
  }
  for (auto it = record.pinned.begin(); status.Ok() && it != record.pinned.end(); ++it) {
    status = shared.Set_Pinned(signature, NetworkReference::By_Id(*it), true);
  }
  if (status.Ok()) status = shared.Set_Networks_Kept(signature, record.networks_kept, nullptr);
  return status;
}

}  // namespace

int Import_Local_Store(const std::string& uri, const std::string& data_dir) {
  if (!Is_Postgres_Uri(uri)) return Fail("--import-local needs --store with a postgresql:// URI or connection string");
  struct stat st;
  const std::string settings_host = data_dir + "/home/config/settings/cogniflux";
  // Checked before the root is switched, so a mistyped directory is refused before Prepare works
  // on it.
  if (stat(settings_host.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Fail("there is no local store in " + Printable(data_dir.c_str(), 4096) +
                " (no home/config/settings/cogniflux in it)");
  }
  status_t result = set_boot_volume_root(data_dir.c_str());
  const std::string shown = Printable(data_dir.c_str(), 4096);
  if (result != B_OK) return Fail("cannot use the directory " + shown + ": " + strerror_status(result));
  FileNetworkStore local;
  // Prepare reconciles the directory, which can move sidecars away or write new ones, so
  // Local_Signatures must scan it only afterwards.
  Status status = local.Prepare(nullptr);
  if (!status.Ok()) return Fail("cannot prepare the local store in " + shown + ": " + status.Text());
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char scratch_template[] = "/tmp/cogniflux-import-XXXXXX";
  if (mkdtemp(scratch_template) == nullptr) return Fail("cannot make a scratch directory in /tmp");
  const std::string scratch = scratch_template;
  PostgresNetworkStore shared(uri, scratch, Shared_Store_Bounds());
  status = shared.Prepare(nullptr);
  if (!status.Ok()) {
    Remove_Scratch(scratch);
    return Fail("cannot prepare the " + shared.Where() + ": " + status.Text());
  }
  int32 total = 0;
  int32 total_added = 0;
  for (const std::string& signature : Local_Signatures(settings_host)) {
    std::vector<StoredNetworkInfo> listed;
    status = local.List(signature, &listed);
    std::vector<LocalNetwork> networks;
    // A failed List or Export ends the loop through its condition. The entry being filled is still
    // appended then, but the status checks below keep the list from being imported.
    for (size_t k = 0; status.Ok() && k < listed.size(); ++k) {
      LocalNetwork network;
      network.file = listed[k].file;
      network.created = listed[k].created;
      status = local.Export(signature, listed[k].generation, &network.text, &network.lineage);
      networks.push_back(std::move(network));
    }
    int32 added = 0;
    SignatureRecord record;
    if (status.Ok()) status = local.Record(signature, &record);
    if (status.Ok()) status = Import_With_Record(shared, signature, networks, record, &added);
    if (!status.Ok()) {
      Remove_Scratch(scratch);
      return Fail("the networks of \"" + Printable(signature.c_str()) + "\" could not be imported: " + status.Text());
    }
    // The first figure counts what the local store holds, the second what was copied now: 5
    // networks of which 3 were imported earlier print as 5 networks, 2 new.
    std::printf("\"%s\": %zu %s, %d new\n", Printable(signature.c_str()).c_str(), networks.size(),
                networks.size() == 1 ? "network" : "networks", added);
    total += int32(networks.size());
    total_added += added;
  }
  Remove_Scratch(scratch);
  std::printf("imported %d networks into the %s, %d of them new\n", total, shared.Where().c_str(), total_added);
  return 0;
}
