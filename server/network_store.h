// NetworkStore: where the server keeps each client's trained networks, its five newest by generation (0
// the newest, -1 to -4 the older ones). The learn and think workers reach the store only through this
// interface, set once at start-up (Set_Network_Store); Make_Network_Store chooses the implementation.
// Today that is the files of the settings directory with their sidecars and catalogue
// (server/file_network_store.h, docs/store.md).
//
// A store that keeps the texts in a database gives the same results: Add stores the text and ages the
// client's others in one transaction, Find gives a path of a file holding the text (written once per
// StoredNetworkId, so a cache keyed by it reads it at most once) and an id made of the row and its version.
//
// Thread rules: Prepare is called once, on the main thread, before any other call. After it, Add and Find
// may be called from any thread at once: the updates of one signature are serialised, and a Find running
// beside an Add sees the client's networks either all before or all after it.
#pragma once

#include <compare>
#include <memory>
#include <string>

#include "platform/support_defs.h"
#include "server/status.h"
#include "server/store_reconciler.h"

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
  StoredNetworkId id;
};

class NetworkStore {
 public:
  virtual ~NetworkStore() = default;

  // Start-up: makes the store ready and reconciles what it holds (server/store_reconciler.h); *done (may
  // be null) gets what was done, for the log. Trouble the store can serve around is in done->problems.
  // Returns ok, or why the store cannot be used at all (the text is the reason alone; the caller names
  // the store with Where()).
  virtual Status Prepare(StoreReconciliation* done) = 0;

  // Stores `text` as the newest network of `signature` (generation 0), moves the client's others down one
  // generation and drops the one that would reach -5, as one change. `stamp` (seconds since 1970) names
  // it; *name gets the name it is stored under, for the log. On failure nothing is changed or left behind:
  // Volume_Refused when the volume refused the query, otherwise Not_Stored with the reason.
  // REQUIRES: Prepare succeeded; `signature` is not empty.
  virtual Status Add(const std::string& signature, uint32 stamp, const std::string& text, std::string* name) = 0;

  // Finds the network of `signature` with `generation`. When several claim that generation (the store was
  // changed behind its back) the conflict is logged and the newest is given. Returns ok with *found set;
  // Not_Found when there is none; Volume_Refused, Query_Not_Started, Name_Unreadable when the store could not
  // be asked or could not name what it found; IO_Error when the found network could not be looked at.
  // REQUIRES: Prepare succeeded.
  virtual Status Find(const std::string& signature, int32 generation, StoredNetwork* found) = 0;

  // Where the store is, for the log ("settings directory /boot/home/config/settings/cogniflux/").
  virtual std::string Where() const = 0;
};

// The store this build serves from, not yet prepared: the files of the boot volume's settings directory.
// REQUIRES: the boot volume's root is set.
std::unique_ptr<NetworkStore> Make_Network_Store();

// The store of the workers. Set_Network_Store is called once at start-up, on the main thread, before any
// worker runs; the store then lives until the process ends. Network_Store is nullptr before.
void Set_Network_Store(std::unique_ptr<NetworkStore> store);
NetworkStore* Network_Store();
