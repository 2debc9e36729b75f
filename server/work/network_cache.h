// NetworkCache: the loaded, flat forms of stored networks (backprop/flat_network.h) that the thinks run on,
// kept between requests and shared by the thinks running at once.
//
// Entries are keyed by the StoredNetworkId that the store's Find gives (server/store/network_store.h), which
// changes whenever the stored network does: an entry is only ever found again through an id that Find gave
// again, so a network that left the store (aged past -4, removed, replaced) is never served from here; its
// entry waits to be evicted. With a store shared by several servers (server/store/postgres_network_store.h) the id
// names the database row, which no server ever reuses or changes: a network another server stored or aged
// is found through the think's own query of the database, so no server's entries go stale.
//
// The cache holds at most its capacity in bytes (each entry counted by Flat_Network::Bytes) and evicts the
// least recently used entries first; a network larger than the capacity is loaded for its think and not
// kept. A capacity of 0 keeps nothing.
//
// Loading reads the network's file straight into the flat form, without building the object network and so
// without the generator lock (core/random.h). Two thinks that miss on one id at once may both load it; one
// of the two copies is kept.
//
// Thread rules: every member may be called from any thread at once. A network handed out stays valid for as
// long as its holder keeps it, evicted or not.
#pragma once

#include <cstddef>
#include <list>
#include <map>
#include <memory>

#include "backprop/flat_network.h"
#include "platform/mutex.h"
#include "server/store/network_store.h"

class NetworkCache {
 public:
  explicit NetworkCache(std::size_t capacity_bytes);
  NetworkCache(const NetworkCache&) = delete;
  NetworkCache& operator=(const NetworkCache&) = delete;

  // The flat network of `stored`: the cached one for stored.id, else read from stored.path (and kept when it
  // fits). *loaded (may be null) tells whether it was read now. Null when the file cannot be read as a
  // network: the caller then loads it as an object network, whose loader says why.
  std::shared_ptr<const Flat_Network> Find_Or_Load(const StoredNetwork& stored, bool* loaded = nullptr);

  // The cached network of `id`, or null; counts as a use.
  std::shared_ptr<const Flat_Network> Find(const StoredNetworkId& id);

  // The bytes and the entries held now, and the capacity.
  std::size_t Bytes() const;
  std::size_t Entries() const;
  std::size_t Capacity() const { return capacity_; }

 private:
  struct Entry {
    StoredNetworkId id;
    std::shared_ptr<const Flat_Network> network;
    std::size_t bytes = 0;
  };
  using Order = std::list<Entry>;  // the most recently used first

  // Keeps `network` under `id` unless another copy got there first, and evicts down to the capacity; returns
  // the network to use.
  std::shared_ptr<const Flat_Network> Keep(const StoredNetworkId& id, std::shared_ptr<const Flat_Network> network)
      REQUIRES(mutex_);

  const std::size_t capacity_;
  mutable BMutex mutex_;
  Order order_ GUARDED_BY(mutex_);
  std::map<StoredNetworkId, Order::iterator> entries_ GUARDED_BY(mutex_);
  std::size_t bytes_ GUARDED_BY(mutex_) = 0;
};
