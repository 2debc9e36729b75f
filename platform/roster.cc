#include "platform/roster.h"

#include <cstdint>
#include <string>
#include <vector>

#include "platform/bus_connection.h"
#include "platform/bus_name.h"

namespace {
const BRoster g_roster;
}  // namespace

const BRoster* be_roster = &g_roster;

namespace {
// The signature's bus name and the calling thread's connection: what every question of the roster needs.
status_t name_and_bus(const char* signature, std::string* name, sd_bus** bus) {
  status_t status = bus_name_for_signature(signature, name);
  if (status != B_OK) return status;
  return platform_internal::thread_bus(bus);
}
}  // namespace

BRoster::BRoster() = default;

status_t BRoster::GetAppList(const char* signature, BList* teamList) const {
  if (teamList == nullptr) return B_BAD_VALUE;
  teamList->MakeEmpty();
  std::string name;
  sd_bus* bus = nullptr;
  status_t status = name_and_bus(signature, &name, &bus);
  if (status != B_OK) return status;
  std::vector<std::string> owners;
  status = platform_internal::list_queued_owners(bus, name, &owners);
  if (status != B_OK) return status;
  for (const std::string& owner : owners) {
    pid_t pid = 0;
    status = platform_internal::connection_pid(bus, owner, &pid);
    if (status == B_NAME_NOT_FOUND) continue;  // left between the two questions
    if (status != B_OK) return status;
    teamList->AddItem(reinterpret_cast<void*>(static_cast<intptr_t>(pid)));
  }
  return B_OK;
}

status_t BRoster::Launch(const char* signature, bigtime_t timeout) const {
  std::string name;
  sd_bus* bus = nullptr;
  status_t status = name_and_bus(signature, &name, &bus);
  if (status != B_OK) return status;
  status = platform_internal::start_service(bus, name, timeout);
  if (status != B_NAME_NOT_FOUND) return status;
  // The bus knows services only by their files; one that runs without a file counts as launched.
  std::vector<std::string> owners;
  status_t listed = platform_internal::list_queued_owners(bus, name, &owners);
  return listed == B_OK && !owners.empty() ? B_OK : status;
}
