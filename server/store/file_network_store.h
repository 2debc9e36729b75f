// FileNetworkStore: the network store (server/store/network_store.h) as files in the settings directory of the
// boot volume, each tagged with three indexed attributes (its client's generation, the client signature,
// an id that is always 0), found again by queries over those attributes. The catalogue of attributes is
// the store's only list; the server keeps none of its own. Beside each network file a sidecar
// (server/store/network_tags.h) keeps what is needed to tag it again, so the catalogue is an index that start-up
// can always rebuild from the files (server/store/store_reconciler.h). docs/store.md describes the layout.
//
// A client's newest network has generation 0 and its older ones -1 to -4; a learn request adds a file at 0,
// moves the client's other files down one generation and removes the one that would reach -5. A client's
// names, pins and count (its record, server/store/signature_records.h) change which file goes, by the one
// rule of server/store/retention.h.
//
// Thread rules: every function may be called from any thread once Prepare has succeeded on the main
// thread (it sets device_num, read-only afterwards). Add_File serialises the updates of one client
// signature with a mutex of that signature and makes each one a single catalogue transaction, so a think
// request sees the client's files either all before or all after a learn request. Nothing else is locked but
// the short lock of the networks the finds keep: saves and finds of different requests run side by side. The
// objects hold no state of their own but whether a start-up checks everything: every FileNetworkStore is the
// same store.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/support_defs.h"
#include "server/base/status.h"
#include "server/store/network_store.h"
#include "server/store/store_reconciler.h"

class FileNetworkStore : public NetworkStore {
 public:
  // `full_reconcile`: Prepare checks the catalogue and reads every file even when the record of a clean stop
  // vouches for them (server/store/clean_stop.h).
  explicit FileNetworkStore(bool full_reconcile = false) : full_reconcile_(full_reconcile) {}

  // Creates the settings directory, sets device_num, reads what the catalogue recorded of the files'
  // signatures, checks the catalogue (a damaged one is set aside and a new one made), creates the three
  // indexes (an index that exists already is fine), and reconciles the catalogue with the files
  // (Reconcile_Store, docs/store.md); a catalogue the reconciliation finds damaged is set aside too and the
  // reconciliation made again on a new one. A catalogue that cannot be checked, set aside or reconciled (a
  // read-only data directory) is noted in done->problems and used as it is, every think checked against
  // the files and sidecars. Fails only when the settings directory cannot be made or looked at.
  // REQUIRES: the boot volume's root is set; this process has not used its catalogue yet.
  // First of all it takes away the record of the last clean stop (server/store/clean_stop.h): when that
  // vouches for the directory and the catalogue as they are, and `full_reconcile` was not asked for, nothing
  // more is checked or read (done->files_read is 0) and done->networks_placed is the count it recorded.
  // With more files than a start-up looks at at once, the files are looked at after it answered
  // (server/store/deferred_start_check.h): done->files_read is 0 then too, and a change found later runs the
  // whole start-up, reported to On_Late_Reconciliation.
  Status Prepare(StoreReconciliation* done) override;
  void On_Late_Reconciliation(LateReport report) override;
  // Writes the record of a clean stop when the last Prepare found nothing wrong and the store is intact, once
  // the start-up's looks are through.
  void Stopped_Cleanly() override;
  // Save_File, then Add_File; a file that Add_File refuses is discarded (Discard_File). *name gets the leaf.
  using NetworkStore::Add;
  Status Add(const std::string& signature, uint32 stamp, const std::string& text, const NetworkLineage& lineage,
             std::string* name) override;
  // The think query. found->name is the "/boot/..." path, found->path its host path. What it finds is kept,
  // shared by every thread, until this process changes the signature's networks (another signature's change
  // keeps it) or another process is seen to have changed the catalogue; each use of what is kept reads the
  // file's generation back and looks at the file and its sidecar, so a change made by another server, or
  // behind the store's back, is found at once.
  using NetworkStore::Find;
  using NetworkStore::Export;
  Status Find(const std::string& signature, int32 generation, StoredNetwork* found) override;
  // The number of Finds of this process that asked the catalogue (none was kept, or what was kept no longer
  // held), since it started.
  static uint64 Catalogue_Look_Ups();
  // The lineage comes from the catalogue's attributes, the creation time from the sidecar.
  Status List(const std::string& signature, std::vector<StoredNetworkInfo>* networks) override;
  Status Export(const std::string& signature, int32 generation, std::string* text, NetworkLineage* lineage) override;
  // In one transaction under the signature's mutex; the sidecar goes once it has committed.
  using NetworkStore::Remove;
  Status Remove(const std::string& signature, int32 generation, const std::string& only_file) override;
  std::string Where() const override;

  // Names, pins and counts live in the signature's record file (server/store/signature_records.h), written
  // under the signature's mutex inside a catalogue transaction (which serialises them with the updates of
  // every server sharing the directory).
  Status Record(const std::string& signature, SignatureRecord* record) override;
  Status Set_Name(const std::string& signature, const std::string& name, const NetworkReference& target,
                  std::string* moved_from_id) override;
  Status Remove_Name(const std::string& signature, const std::string& name) override;
  Status Set_Pinned(const std::string& signature, const NetworkReference& target, bool pinned) override;
  Status Set_Networks_Kept(const std::string& signature, int32 kept, std::vector<std::string>* aged_out_ids) override;
  // In one snapshot of the catalogue, with the record read in it.
  Status Resolve(const std::string& signature, const NetworkReference& target, StoredNetworkInfo* found) override;
  // Resolve, then the generation's checked find, given only when it is the file resolved (else looked at
  // again, a few times: Busy when it kept moving).
  Status Find(const std::string& signature, const NetworkReference& target, StoredNetwork* found) override;
  Status Export(const std::string& signature, const NetworkReference& target, std::string* text,
                NetworkLineage* lineage) override;
  // From the catalogue's records of the tags, the files' sizes, the sidecars of each signature's newest and
  // oldest network and the record files: no query a signature.
  Status Signatures(const std::string& prefix, std::vector<SignatureSummary>* signatures) override;

  // The steps of Add, each usable alone.
  //
  // Saves a new network file atomically: `content` goes to a temporary file in the settings directory
  // (created with mode 0664), is synced to disk, and is renamed into place under the name `stamp` in
  // decimal, or "<stamp>-1", "<stamp>-2", ... when that name is taken, or its sidecar's name is (an
  // existing file is never replaced). On success *leaf is the file's leaf name; the file has no attributes
  // yet, and its name reaches the disk with the directory's next sync (Add_File's sidecar makes it). On
  // failure nothing is left behind and the text is the platform's reason alone.
  Status Save_File(uint32 stamp, const std::string& content, std::string* leaf);
  // Makes the saved file `leaf` the newest network of `signature`: writes its sidecar (created after every
  // other network of the signature), ages the client's other files (generation minus 1, the file that
  // reaches -5 removed with its sidecar) and tags the new one (generation 0, the signature, id 0, and the
// attributes of `lineage`, which the sidecar also keeps), all in
  // one transaction, committed once the file and its sidecar are on the disk, without waiting for the
  // catalogue to be (start-up rebuilds it from them after a power cut). Every file of the client must be
  // opened, read and written: one that cannot be fails the whole update (Not_Stored, with a sentence for the
  // log). On failure the store is as it was before the call and the new sidecar is gone; the new file is
  // left to the caller.
  Status Add_File(const std::string& signature, const std::string& leaf,
                  const NetworkLineage& lineage = NetworkLineage());
  // Removes a saved file that did not make it into the store (with any attributes and sidecar it has).
  void Discard_File(const std::string& leaf);

 private:
  const bool full_reconcile_;
};
