// NetworkStore: where the server keeps each client's trained networks, its five newest by generation (0
// the newest, -1 to -4 the older ones), or as many as the client asked to keep, with the names and pins it
// gave them (server/store/retention.h holds the rule). The learn and think workers reach the store only
// through this interface, handed to them by the application object that owns it; Make_Network_Store
// (server/store/make_store.h) chooses the implementation.
// By default that is the files of the settings directory with their sidecars and catalogue
// (server/store/file_network_store.h); with --store, a PostgreSQL database that several servers share
// (server/store/postgres_network_store.h). docs/store.md describes both.
//
// A store that keeps the texts in a database gives the same results: Add stores the text and ages the
// client's others in one transaction, Find gives a path of a file holding the text (written once per
// StoredNetworkId, so a cache keyed by it reads it at most once) and an id made of the row and its version.
//
// Thread rules: Prepare is called once, on the main thread, before any other call. After it, every other
// call may be made from any thread at once: the updates of one signature (Add, Import, Remove) are
// serialised, and a Find, List or Export running beside one sees the client's networks either all before
// or all after it.
#pragma once

#include <compare>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/support_defs.h"
#include "server/base/status.h"
#include "server/store/lineage.h"

// What start-up did to the store (NetworkStore::Prepare), for the log.
struct StoreReconciliation {
  bool catalogue_made = false;         // there was no catalogue: a new one was made
  std::string catalogue_set_aside;     // where a damaged catalogue was moved ("" when it was sound)
  std::string catalogue_damage;        // what the check reported about it
  int32 temporaries_removed = 0;       // files of saves cut short (their process is gone)
  int32 networks_placed = 0;           // network files holding a generation afterwards
  std::map<std::string, int32> retagged;  // per client signature, the files whose tags were written anew
  std::vector<std::string> conflicts;  // one sentence per generation claimed by several files
  int32 sidecars_written = 0;          // sidecars made for tagged files of an earlier version
  std::vector<std::string> lost_and_found;  // leaves moved into lost+found/, each with the reason
  std::vector<std::string> problems;   // files that could not be looked at or moved, one sentence each
  std::vector<std::string> unplaced;   // network files left out of the generations, one sentence each, naming
                                       // the file and why
  std::vector<std::string> unreadable;  // placed network files that do not read as networks, one sentence each
  int32 removals_finished = 0;         // removals of networks that a stop of the server had cut short
  int32 files_read = 0;  // network files whose tags and sidecar start-up read (0 after a clean stop's record)
};

// What tells one stored network from another, and from itself before any change: it differs whenever the
// stored network does, so it can key a cache of loaded networks. For files: the file's device, inode,
// size and modification time, and its sidecar's creation time (0 for a file without one).
struct StoredNetworkId {
  uint64 device = 0;
  uint64 inode = 0;
  int64 size = 0;
  int64 modified = 0;  // nanoseconds since 1970
  int64 created = 0;   // nanoseconds since 1970
  auto operator<=>(const StoredNetworkId&) const = default;
};

// What a think needs of a stored network.
struct StoredNetwork {
  std::string name;  // how the log names it (for files the "/boot/..." path)
  std::string path;  // a host path of a file holding the network's text, to load it from
  std::string file;  // its name in the store, as List gives it
  StoredNetworkId id;
};

// What List gives of each stored network.
struct StoredNetworkInfo {
  int32 generation = 0;
  std::string file;     // its name in the store (for files the leaf)
  int64 created = 0;    // nanoseconds since 1970 (0 when it is not known)
  int64 size_bytes = 0;
  NetworkLineage lineage;
  std::vector<std::string> names;  // the names the signature gives it, sorted (none: empty)
  bool pinned = false;             // pinned: never aged out
};

// One network of a signature as a caller names it: by generation (0 the newest), by its stable id
// (Network_Id_Of), or by a name the signature gave it (Set_Name).
struct NetworkReference {
  enum class Kind { kGeneration, kId, kName };
  Kind kind = Kind::kGeneration;
  int32 generation = 0;  // for kGeneration
  std::string text;      // the id or the name

  static NetworkReference By_Generation(int32 generation) { return {Kind::kGeneration, generation, ""}; }
  static NetworkReference By_Id(std::string network_id) { return {Kind::kId, 0, std::move(network_id)}; }
  static NetworkReference By_Name(std::string name) { return {Kind::kName, 0, std::move(name)}; }
  // For texts: "generation -1", "id 0f6e...", "name \"production\"".
  std::string Describe() const;
};

struct SignatureRecord;
struct SignatureSummary;

class NetworkStore {
 public:
  virtual ~NetworkStore() = default;

  // The retention rule, the one place that says how many networks a signature keeps: its five newest,
  // generations 0 (the newest) to kOldestKept. Every store ages by it: a network that would move below
  // kOldestKept is dropped in the change that adds the newer one.
  static constexpr int32 kNetworksKept = 5;
  static constexpr int32 kOldestKept = 1 - kNetworksKept;
  // The most networks a signature may be asked to keep (Set_Networks_Kept).
  static constexpr int32 kMostKept = 100;
  // The longest name of a network (Set_Name).
  static constexpr size_t kMostNameLength = 64;
  // How often Remove_Network_Id looks an id up again when its network moved before it could be removed.
  static constexpr int kIdRemovalAttempts = 5;

  // Start-up: makes the store ready and reconciles what it holds (server/store/store_reconciler.h); *done (may
  // be null) gets what was done, for the log. Trouble the store can serve around is in done->problems.
  // Returns ok, or why the store cannot be used at all (the text is the reason alone; the caller names
  // the store with Where()).
  virtual Status Prepare(StoreReconciliation* done) = 0;
  // Called once, on the main thread, when the server stops with nothing in work and every worker ended: the
  // store may note that it was left intact, so that the next start has less to check. Nothing by default.
  virtual void Stopped_Cleanly() {}
  // Where a store that answered before its start-up had looked at everything reports the reconciliation that
  // a change found later ran (from the thread that ran it), for the log. Set before Prepare. Never by default.
  using LateReport = std::function<void(const StoreReconciliation&)>;
  virtual void On_Late_Reconciliation(LateReport) {}

  // Stores `text` as the newest network of `signature` (generation 0), moves the client's others down one
  // generation and drops the one that would reach -5, as one change. `stamp` (seconds since 1970) names
  // it; *name gets the name it is stored under, for the log. On failure nothing is changed or left behind:
  // Volume_Refused when the volume refused the query, Refused when the retention rule (server/store/retention.h)
  // would have to age out a named or pinned network, otherwise Not_Stored with the reason. With names, pins or
  // another count kept, the networks aged out are the ones that rule chooses, each logged with its id.
  // REQUIRES: Prepare succeeded; `signature` is not empty.
  // `lineage` is kept with it as given (List and Export give it back).
  virtual Status Add(const std::string& signature, uint32 stamp, const std::string& text,
                     const NetworkLineage& lineage, std::string* name) = 0;
  // Add with no lineage.
  Status Add(const std::string& signature, uint32 stamp, const std::string& text, std::string* name) {
    return Add(signature, stamp, text, NetworkLineage(), name);
  }
  // Add of a network brought in from elsewhere: the same aging, lock and transaction, with the lineage's
  // origin set to "imported". REQUIRES: as Add; `text` is a network file that loads.
  virtual Status Import(const std::string& signature, uint32 stamp, const std::string& text, NetworkLineage lineage,
                        std::string* name) {
    lineage.origin = kOriginImported;
    return Add(signature, stamp, text, lineage, name);
  }

  // Finds the network of `signature` with `generation`. Returns ok with *found set; Not_Found when there is
  // none; Corruption, with a sentence naming the files, when what the store holds of it disagrees (several
  // claim that generation, or the store's own records of it do not agree: the store was changed or damaged
  // behind its back), and then nothing is given; Volume_Refused, Query_Not_Started, Name_Unreadable when the
  // store could not be asked or could not name what it found; IO_Error when the found network could not be
  // looked at. REQUIRES: Prepare succeeded.
  virtual Status Find(const std::string& signature, int32 generation, StoredNetwork* found) = 0;

  // The stored networks of `signature`, newest first (generation 0, -1, ...; none: empty). Ok, or the
  // status of a query that could not be made (as Find). A network the client's files hold twice at one
  // generation is listed twice. REQUIRES: Prepare succeeded.
  virtual Status List(const std::string& signature, std::vector<StoredNetworkInfo>* networks) = 0;

  // The text and the lineage of the network of `signature` with `generation`. Not_Found when there is
  // none; otherwise as Find, and IO_Error when the text cannot be read. REQUIRES: Prepare succeeded.
  virtual Status Export(const std::string& signature, int32 generation, std::string* text,
                        NetworkLineage* lineage) = 0;

  // Removes the network of `signature` with `generation` and moves the client's older ones up one
  // generation, as one change, so the generations stay 0, -1, ... without a hole. Not_Found when there
  // is none; Not_Stored, with the reason, when two files claim that generation (the store was changed
  // behind its back; a restart reconciles it) or the change could not be made; then nothing is changed.
  // With `only_file` (a file name as List gives it), the network at `generation` is removed only when it is
  // that file, checked in the same change: Not_Found otherwise, nothing changed. REQUIRES: Prepare succeeded.
  virtual Status Remove(const std::string& signature, int32 generation, const std::string& only_file) = 0;
  Status Remove(const std::string& signature, int32 generation) { return Remove(signature, generation, ""); }

  // The listing of the network of `signature` whose id (Network_Id_Of) is `network_id`, from List: Not_Found
  // naming the id when there is none; otherwise as List. REQUIRES: Prepare succeeded.
  Status Find_Network_Id(const std::string& signature, const std::string& network_id, StoredNetworkInfo* found);

  // Removes the network of `signature` whose id is `network_id` and tells its generation then: the id is
  // looked up (Find_Generation) and that network removed only if it is still at the generation found, else
  // looked up again (a few times), so a learn or removal beside it never makes it remove another network.
  // Not_Found naming the id when there is none; Busy when it kept moving; otherwise as Remove.
  Status Remove_Network_Id(const std::string& signature, const std::string& network_id, int32* generation);

  // Names, pins and counts (server/store/retention.h holds the rule they change). Both stores keep them; the
  // defaults here, for a store that keeps none, answer Not_Stored (Record: the default record).
  //
  // The record of `signature`: the default one when it set nothing. Ok, or as List.
  virtual Status Record(const std::string& signature, SignatureRecord* record);
  // Gives `name` to the network `target` of `signature`, taking it from the network that had it
  // (*moved_from_id, may be null, gets that network's id, "" when the name is new or already there). A name
  // names one network of a signature; a network may have several. A name is 1 to 64 characters of
  // [A-Za-z0-9._-] beginning with a letter: Invalid_Argument naming it otherwise; Not_Found naming the
  // reference when there is no such network; otherwise as Add's failures, nothing changed.
  virtual Status Set_Name(const std::string& signature, const std::string& name, const NetworkReference& target,
                          std::string* moved_from_id);
  // Takes `name` away. Not_Found naming the name when the signature has not set it.
  virtual Status Remove_Name(const std::string& signature, const std::string& name);
  // Pins (or unpins) the network `target`: a pinned network is never aged out. Not_Found naming the reference
  // when there is no such network.
  virtual Status Set_Pinned(const std::string& signature, const NetworkReference& target, bool pinned);
  // How many networks `signature` keeps: 1 to kMostKept (and at most the store's bound, when it has one),
  // Invalid_Argument naming the count otherwise. Lowering it ages out at once the oldest networks that are
  // neither named nor pinned beyond the new count, logs each and gives their ids in *aged_out_ids (may be
  // null).
  virtual Status Set_Networks_Kept(const std::string& signature, int32 kept, std::vector<std::string>* aged_out_ids);
  // The listing of the network `target`, found by its identity in one look. Not_Found naming the reference
  // when there is none; otherwise as List.
  virtual Status Resolve(const std::string& signature, const NetworkReference& target, StoredNetworkInfo* found);
  // Find and Export of the network `target`, found by its identity in the same look that finds it (a learn
  // beside it never makes it give another network). Not_Found naming the reference; otherwise as the
  // generation forms.
  virtual Status Find(const std::string& signature, const NetworkReference& target, StoredNetwork* found);
  virtual Status Export(const std::string& signature, const NetworkReference& target, std::string* text,
                        NetworkLineage* lineage);
  // Every signature the store holds (for PostgreSQL: those List sees) whose text begins with `prefix` (""
  // all), sorted by signature. Ok, or as List.
  virtual Status Signatures(const std::string& prefix, std::vector<SignatureSummary>* signatures);
  // The most networks the whole store holds (0, the default: no bound). A learn that would pass it ages out
  // the signature's oldest unprotected network, or is refused. Called once, before Prepare.
  virtual void Set_Bound(int64 most_networks) { most_networks_ = most_networks; }
  int64 Bound() const { return most_networks_; }

  // Where the store is, for the log ("settings directory /boot/home/config/settings/cogniflux/").
  virtual std::string Where() const = 0;

  // The generation of the network of `signature` whose id (Network_Id_Of) is `network_id`, from List.
  // Not_Found naming the id when the signature has none of that id; otherwise as List. The generation is as
  // that List saw it: an Add or Remove of the signature beside the caller's next call may move the network.
  Status Find_Generation(const std::string& signature, const std::string& network_id, int32* generation);
  // The id that a network imported to `signature` is stored with: lineage->network_id as exported, unless a
  // network of the signature has it already or there is none, then a new one (New_Network_Id). Ok, or as List.
  Status Give_Import_Id(const std::string& signature, NetworkLineage* lineage);

 protected:
  // Whether `kept` may be a signature's count (Set_Networks_Kept): ok, or Invalid_Argument naming it.
  Status Check_Networks_Kept(int32 kept) const;

  int64 most_networks_ = 0;
};

// What a signature keeps besides its networks: how many it keeps, its names and its pins. A signature that
// never set any has the default record.
struct SignatureRecord {
  int32 networks_kept = NetworkStore::kNetworksKept;
  std::map<std::string, std::string> names;  // name -> network id
  std::set<std::string> pinned;              // network ids
  bool operator==(const SignatureRecord&) const = default;
};

// What Signatures gives of each signature a store holds.
struct SignatureSummary {
  std::string signature;
  int32 networks = 0;
  int64 bytes = 0;
  int64 newest_created = 0;  // nanoseconds since 1970 (0 when not known)
  int64 oldest_created = 0;
  int32 networks_kept = NetworkStore::kNetworksKept;
  int32 named = 0;           // networks with at least one name
  int32 pinned = 0;          // pinned networks
};

// The network of `networks` (one signature's, as List gives them) that `target` names, its names looked up in
// `record`: null when there is none (the first of several claiming a generation).
const StoredNetworkInfo* Match_Reference(const std::vector<StoredNetworkInfo>& networks, const SignatureRecord& record,
                                         const NetworkReference& target);
// Gives `networks` (one signature's) their names and pins from `record`, and takes out of the record the names
// and pins of ids no longer stored (a record is pruned as it is read, not when a network goes behind the
// store's back).
void Apply_Signature_Record(std::vector<StoredNetworkInfo>* networks, SignatureRecord* record);
// Not_Found naming `target`: "no network with name "production"".
Status Reference_Not_Found(const NetworkReference& target);

// 32 hexadecimal digits of a 128-bit hash of `text` (not a secret: a name for it that is the same on every
// server), as the file store names a signature's record.
std::string Signature_Digest(const std::string& text);

// Whether `name` may name a network (1 to 64 of [A-Za-z0-9._-], a letter first): ok, or Invalid_Argument
// naming it and what is wrong.
Status Check_Network_Name(const std::string& name);

// The stable id of a listed network: its lineage's network_id, or, for a network stored before networks had
// ids, one derived from its file and creation time, the same at every start and on every server.
std::string Network_Id_Of(const StoredNetworkInfo& info);
