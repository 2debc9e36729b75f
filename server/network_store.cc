#include "server/network_store.h"

#include <utility>

#include "server/file_network_store.h"

namespace {

// Set once at start-up and never freed: detached workers may still use it while the process exits.
NetworkStore* the_store = nullptr;

}  // namespace

// The one place that chooses the store.
std::unique_ptr<NetworkStore> Make_Network_Store() { return std::make_unique<FileNetworkStore>(); }

void Set_Network_Store(std::unique_ptr<NetworkStore> store) {
  // On the first call this deletes a null pointer, which does nothing. A later call would free a
  // store that workers may hold, so it has to come before they run.
  delete the_store;
  // release gives up ownership to the plain pointer, so no static destructor frees the store at
  // exit.
  the_store = store.release();
}

NetworkStore* Network_Store() { return the_store; }
