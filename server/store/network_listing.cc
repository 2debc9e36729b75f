/*
 * Builds the listing by parsing the lineage's own JSON and copying its members in between the
 * creation time and the size; the ordered JSON type keeps that insertion order.
 */
#include "server/store/network_listing.h"

#include <nlohmann/json.hpp>

#include "server/store/lineage.h"
#include "server/store/network_store.h"

namespace {

using Json = nlohmann::ordered_json;

}  // namespace

std::string Network_Listing_Json(const StoredNetworkInfo& info) {
  Json object = Json::object();
  object["generation"] = info.generation;
  object["file"] = info.file;
  object["created"] = info.created != 0 ? Json(Rfc3339_Utc(info.created)) : Json(nullptr);
  NetworkLineage with_id = info.lineage;
  // A network stored without an id is listed under its derived one.
  with_id.network_id = Network_Id_Of(info);
  const Json lineage = Json::parse(Lineage_Json(with_id, /*with_curve=*/false));
  for (auto member = lineage.begin(); member != lineage.end(); ++member) object[member.key()] = member.value();
  object["size_bytes"] = info.size_bytes;
  return object.dump(-1, ' ', false, Json::error_handler_t::replace);
}
