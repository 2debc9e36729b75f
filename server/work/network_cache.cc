/*
 * Pairs a list in order of use with a map from id to list position, so a lookup, a move to the
 * front and an eviction need no scan of the list. The list, the map and the byte total change
 * together under the mutex.
 */
#include "server/work/network_cache.h"

#include <utility>

#include "server/base/server_limits.h"

NetworkCache::NetworkCache(std::size_t capacity_bytes) : capacity_(capacity_bytes) {}

std::shared_ptr<const Flat_Network> NetworkCache::Find(const StoredNetworkId& id) {
  BMutexLocker lock(mutex_);
  const auto found = entries_.find(id);
  if (found == entries_.end()) return nullptr;
  // Splicing moves the node itself, so the iterator held in the map stays valid.
  order_.splice(order_.begin(), order_, found->second);
  return found->second->network;
}

std::shared_ptr<const Flat_Network> NetworkCache::Find_Or_Load(const StoredNetwork& stored, bool* loaded) {
  if (loaded != nullptr) *loaded = false;
  if (std::shared_ptr<const Flat_Network> cached = Find(stored.id)) return cached;
  // Read outside the lock: other thinks go on meanwhile.
  auto network = std::make_shared<Flat_Network>();
  if (!Flat_Network::From_File(stored.path, network.get())) return nullptr;
  if (loaded != nullptr) *loaded = true;
  BMutexLocker lock(mutex_);
  return Keep(stored.id, std::move(network));
}

std::shared_ptr<const Flat_Network> NetworkCache::Keep(const StoredNetworkId& id,
                                                       std::shared_ptr<const Flat_Network> network) {
  // Another thread may have kept this id while the file was being read; its copy wins and the new
  // one is dropped.
  const auto found = entries_.find(id);
  if (found != entries_.end()) {
    order_.splice(order_.begin(), order_, found->second);
    return found->second->network;
  }
  const std::size_t bytes = network->Bytes();
  // Tested before evicting, or a network that can never fit would empty the cache.
  if (bytes > capacity_) return network;
  while (bytes_ + bytes > capacity_ && !order_.empty()) {
    bytes_ -= order_.back().bytes;
    // The map entry goes first, because its key is read from the list node that pop_back destroys.
    entries_.erase(order_.back().id);
    order_.pop_back();
  }
  order_.push_front(Entry{id, network, bytes});
  entries_.emplace(id, order_.begin());
  bytes_ += bytes;
  return network;
}

std::size_t NetworkCache::Bytes() const {
  BMutexLocker lock(mutex_);
  return bytes_;
}

std::size_t NetworkCache::Entries() const {
  BMutexLocker lock(mutex_);
  return entries_.size();
}

