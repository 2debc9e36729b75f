// The stored network a request names: by "generation" (0 the newest, the default), by its stable id
// ("network_id") or by a name its client gave it ("network_name"); at most one of the three. Think,
// evaluate, verify, export, remove, name and pin read their fields with protocol/ and choose the network
// here, so every request refuses two at once with the same text and finds a named network in one look of
// the store (NetworkStore::Find and Export by NetworkReference), never through its generation.
//
// Pure functions and calls of the store; any thread.
#pragma once

#include <optional>
#include <string>

#include "protocol/message_description.h"
#include "server/base/status.h"
#include "server/store/network_store.h"

// The reference the fields give: the id or the name when one is given, otherwise the generation. False with
// *refusal the whole 'boko' text ("Request refused: give one of ...") when more than one is given.
bool Choose_Network(const protocol::Defaulted<int32>& generation, const std::optional<std::string>& network_id,
                    const std::optional<std::string>& network_name, NetworkReference* reference,
                    std::string* refusal);

// What the client is told when the store has no network of `reference`: "no network of that client and
// generation" as before, "no network with id ID", "no network named "NAME"".
std::string Missing_Network_Text(const NetworkReference& reference);

// `status`, or when it is Not_Found, Not_Found with Missing_Network_Text: the store names a reference in its
// own words, the client hears ours, the same from every store.
Status Named_Missing(const Status& status, const NetworkReference& reference);

// NetworkStore::Find and Export of `reference`: a generation through the store's generation forms, an id or
// a name through its by-reference forms. As those; Not_Found with Missing_Network_Text.
Status Find_Chosen(NetworkStore& store, const std::string& signature, const NetworkReference& reference,
                   StoredNetwork* found);
Status Export_Chosen(NetworkStore& store, const std::string& signature, const NetworkReference& reference,
                     std::string* text, NetworkLineage* lineage);
