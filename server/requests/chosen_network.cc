/*
 * Turns a request's optional selectors into one NetworkReference, then queries the store with it.
 * Choose_Network comes first, and its false return must end the request, since the reference is
 * then left unset. Lookups by id or name have their not-found status reworded; those by generation
 * return the store's status as it is.
 */
#include "server/requests/chosen_network.h"

#include "protocol/network_requests.h"
#include "protocol/protocol.h"

bool Choose_Network(const protocol::Defaulted<int32>& generation, const std::optional<std::string>& network_id,
                    const std::optional<std::string>& network_name, NetworkReference* reference,
                    std::string* refusal) {
  // Passes whether a generation was given, not its value, so a defaulted 0 beside an id does not
  // count as a second selector.
  const std::string conflict =
      protocol::Selector_Conflict(generation.given(), network_id.has_value(), network_name.has_value());
  if (!conflict.empty()) {
    *refusal = std::string(protocol::kErrBadRequest) + ": " + conflict;
    return false;
  }
  *reference = network_id     ? NetworkReference::By_Id(*network_id)
               : network_name ? NetworkReference::By_Name(*network_name)
                              : NetworkReference::By_Generation(generation);
  return true;
}

std::string Missing_Network_Text(const NetworkReference& reference) {
  switch (reference.kind) {
    case NetworkReference::Kind::kGeneration:
      return "no network of that client and generation";
    case NetworkReference::Kind::kId:
      return "no network with id " + reference.text;
    case NetworkReference::Kind::kName:
      return "no network named \"" + reference.text + "\"";
  }
  // Reached only by a kind outside the three enumerators; a new kind needs its own case or clients
  // get an empty text.
  return "";
}

// Any other failure passes through unchanged, so a store error is not reported as a missing
// network.
Status Named_Missing(const Status& status, const NetworkReference& reference) {
  return status.Is_Not_Found() ? Status::Not_Found(Missing_Network_Text(reference)) : status;
}

Status Find_Chosen(NetworkStore& store, const std::string& signature, const NetworkReference& reference,
                   StoredNetwork* found) {
  if (reference.kind == NetworkReference::Kind::kGeneration) return store.Find(signature, reference.generation, found);
  return Named_Missing(store.Find(signature, reference, found), reference);
}

Status Export_Chosen(NetworkStore& store, const std::string& signature, const NetworkReference& reference,
                     std::string* text, NetworkLineage* lineage) {
  if (reference.kind == NetworkReference::Kind::kGeneration) {
    return store.Export(signature, reference.generation, text, lineage);
  }
  // The export runs first; rewording its status leaves *text and *lineage as the store left them.
  return Named_Missing(store.Export(signature, reference, text, lineage), reference);
}
