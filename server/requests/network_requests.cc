/*
 * Answers the requests that manage a signature's stored networks: listing, exporting, importing,
 * removing, naming, pinning and setting how many are kept, plus a summary of the signatures
 * themselves. A handler that takes fields reads them first, and one that picks an existing network
 * turns them into a NetworkReference. It then makes its calls on parts.store and maps a failed
 * Status to an error text, or builds the reply message. An import is loaded from a temporary file
 * and checked before the store is called. The code keeps no state between requests; what lasts is
 * in the store.
 */
#include "server/requests/network_requests.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>
#include <nlohmann/json.hpp>
#include <vector>

#include "backprop/cogniflux_network.h"
#include "core/lien_sur_un_reseau.h"
#include "core/neurone_sur_un_reseau.h"
#include "platform/os.h"
#include "protocol/network_requests.h"
#include "protocol/protocol.h"
#include "server/base/status.h"
#include "server/requests/chosen_network.h"
#include "server/store/lineage.h"
#include "server/store/network_listing.h"
#include "server/store/network_store.h"
#include "server/store/settings_directory.h"

namespace {

using Json = nlohmann::ordered_json;

// The store's refusal with its reason; one that waited in vain for what the store needed is the server's
// being busy, whatever the request.
LoopAnswer Store_Error(const char* fixed, const Status& status) {
  return Loop_Error(std::string(status.Is_Busy() ? protocol::kErrServerBusy : fixed) + ": " + status.Text());
}

// Reads the request's fields; false with the error answer.
bool Read_Request(const BMessage& request, protocol::NetworkRequest* fields, LoopAnswer* error) {
  std::string text;
  if (protocol::Read_Network_Request(request, fields, &text)) return true;
  *error = Loop_Error(std::string(protocol::kErrBadRequest) + ": " + text);
  return false;
}

// `value` in the shortest form that reads back the same ("1e+308", "nan", "-inf").
std::string Number_Text(double value) {
  // The shortest form of a double takes at most 24 characters, as in "-2.2250738585072014e-308",
  // so 32 always suffice and the error code needs no check. to_chars writes no terminating zero,
  // hence the string is built from the two pointers.
  char text[32];
  const auto written = std::to_chars(text, text + sizeof text, value);
  return std::string(text, written.ptr);
}

// True when every value of `network` is one an import may store (protocol::kMaxImportedWeight); else false
// with the first that is not, in file order (the node records, then the link records), named in *why.
bool Values_Importable(Server_Network& network, std::string* why) {
  // Fills *why and yields false in one step, so a check below can report and leave with a single
  // return.
  const auto bad = [why](const std::string& what, double value) {
    *why = what + " is " + Number_Text(value) + ", not a finite number";
    return false;
  };
  for (int i = 0; i < network.Node_Count(); ++i) {
    Neurone_Sur_Un_Reseau* node = network.Node_At(i);
    const std::string record = " of node record " + std::to_string(i);
    // A node's values and errors need only be finite; the bound on size applies to link weights
    // alone.
    for (int v = 0; v < node->Value_Set_Size(); ++v) {
      if (!std::isfinite(node->Recup_Valeur(v))) return bad("value " + std::to_string(v) + record, node->Recup_Valeur(v));
    }
    for (int e = 0; e < node->Error_Set_Size(); ++e) {
      if (!std::isfinite(node->Get_Error(e))) return bad("error " + std::to_string(e) + record, node->Get_Error(e));
    }
  }
  for (int i = 0; i < network.Link_Count(); ++i) {
    Lien_Sur_Un_Reseau* link = network.Link_At(i);
    const std::string record = " of link record " + std::to_string(i);
    for (int v = 0; v < link->Get_Set_Size(); ++v) {
      const double value = link->Recup_Valeur(v);
      // Value 0 of a link is its weight and is named so in the message; the later ones are called
      // "value 1", "value 2" and so on.
      const std::string what = (v == 0 ? "the weight" : "value " + std::to_string(v)) + record;
      // This test has to come before the range test: a NaN compares false with everything, so the
      // range test alone would let it through.
      if (!std::isfinite(value)) return bad(what, value);
      // The bound is inclusive: a weight of exactly plus or minus kMaxImportedWeight passes.
      if (v == 0 && std::fabs(value) > protocol::kMaxImportedWeight) {
        *why = what + " is " + Number_Text(value) + ", outside [-" + Number_Text(protocol::kMaxImportedWeight) +
               ", " + Number_Text(protocol::kMaxImportedWeight) + "]";
        return false;
      }
    }
  }
  return true;
}

// Loads `text` with the server's checked loader; true with the network's layer sizes in *layers, or
// false with the loader's reason in *why. A network that loads must also hold importable values.
bool Loads(const std::string& text, std::vector<int32>* layers, std::string* why) {
  // An unset and an empty TMPDIR both fall back to /tmp.
  const char* directory = getenv("TMPDIR");
  std::string path = std::string(directory != nullptr && *directory != '\0' ? directory : "/tmp") +
                     "/cogniflux-import-XXXXXX";
  // mkstemp replaces the six X in place and creates the file, so `path` must be writable here and
  // holds the real name afterwards. Until it succeeds there is no file to remove, which is why the
  // failure below can return directly.
  const int fd = mkstemp(path.data());
  if (fd < 0) {
    *why = "no temporary file for loading it";
    return false;
  }
  // The descriptor is closed before loading because the loader opens the file itself, by its path.
  const bool written = Write_All(fd, text) == B_OK;
  close(fd);
  bool loaded = false;
  if (!written) {
    *why = "it could not be written to a temporary file for loading";
  } else {
    Server_Network network(path.c_str());
    loaded = network.Load_Ok();
    if (!loaded) {
      *why = "it does not load as a network file: " + std::string(network.Load_Error());
    } else if (!Values_Importable(network, why)) {
      loaded = false;
    } else {
      // *layers is touched only once the network has loaded and its values have passed; on failure
      // it keeps what the caller had in it.
      layers->clear();
      for (int i = 0; i < network.Recup_Nombre_Couche(); ++i) layers->push_back(network.Recup_NombreNeur_Dans_Couche(i));
    }
  }
  // A failed write, a failed load and a success all come down to this line, so the file is removed
  // in each case. A new early return above would leave it behind.
  unlink(path.c_str());
  return loaded;
}

// The network the request names (server/requests/chosen_network.h). False with *error the refusal when it
// names it in more than one way.
// A generation older than any the signature keeps is refused as a generation past the default five always was:
// "generation must be at least -4", or the oldest of a signature that keeps more.
bool Reference_Of(const protocol::NetworkRequest& fields, const std::string& signature, ServerParts& parts,
                  NetworkReference* reference, LoopAnswer* error) {
  // A signature that keeps N networks has 1 - N as its oldest generation, so five kept reach back
  // to -4. This ties the protocol's lowest generation to the most the store can keep; changing one
  // without the other stops the build.
  static_assert(protocol::kOldestGeneration == 1 - NetworkStore::kMostKept);
  std::string refusal;
  if (!Choose_Network(fields.generation, fields.network_id, fields.network_name, reference, &refusal)) {
    *error = Loop_Error(refusal);
    return false;
  }
  // Ids, names and generations within the default range need no look at the signature's record.
  // Whether such a network exists is left to the store call that follows.
  if (reference->kind != NetworkReference::Kind::kGeneration ||
      reference->generation >= protocol::kOldestDefaultGeneration) {
    return true;
  }
  SignatureRecord record;
  // Starting from the default means that a record that cannot be read leaves the default bound in
  // force. The minimum only ever widens it: with 8 kept the bound is 1 - 8 = -7, so -6 passes and
  // -8 is refused, while with 2 kept it stays at -4 rather than -1.
  int32 oldest = protocol::kOldestDefaultGeneration;
  if (parts.store->Record(signature, &record).Ok()) oldest = std::min(oldest, 1 - record.networks_kept);
  if (reference->generation >= oldest) return true;
  *error = Loop_Error(std::string(protocol::kErrBadRequest) + ": " + protocol::kGeneration + " must be at least " +
                      std::to_string(oldest));
  return false;
}

// A listing with the network's names and pin, the members a listing carries after "size_bytes".
std::string Listing_Of(const StoredNetworkInfo& info) {
  // With exceptions turned off, a text that does not parse gives a discarded value, which is no
  // object, and the listing then goes out as it was.
  Json listing = Json::parse(Network_Listing_Json(info), nullptr, false);
  if (!listing.is_object()) return Network_Listing_Json(info);
  // Members already in the listing win; ordered_json appends the missing ones at the end and
  // leaves the order of the others alone.
  if (!listing.contains("names")) listing["names"] = info.names;
  if (!listing.contains("pinned")) listing["pinned"] = info.pinned;
  // Bytes that are not valid UTF-8 are replaced; the default handler would throw here instead.
  return listing.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A name, pin or count the store refused: a bad one names what was wrong, a missing network is not found.
LoopAnswer Refused_Change(const Status& status) {
  // Only this case skips Store_Error. The others pass through it, so a busy store is reported as
  // busy even when it reaches the last line.
  if (status.Is_Invalid_Argument()) return Loop_Error(std::string(protocol::kErrBadRequest) + ": " + status.Text());
  if (status.Is_Not_Found()) return Store_Error(protocol::kErrNoSuchNetwork, status);
  if (status.Is_Refused()) return Store_Error(protocol::kErrNoneMayAge, status);
  return Store_Error(protocol::kErrNotNamed, status);
}

std::string Summary_Json(const SignatureSummary& summary) {
  Json object;
  object["signature"] = summary.signature;
  object["networks"] = summary.networks;
  object["bytes"] = summary.bytes;
  // A time of 0 stands for no time and becomes a JSON null, so the member is present either way
  // and no reader sees a date in 1970.
  object["newest"] = summary.newest_created != 0 ? Json(Rfc3339_Utc(summary.newest_created)) : Json();
  object["oldest"] = summary.oldest_created != 0 ? Json(Rfc3339_Utc(summary.oldest_created)) : Json();
  object["networks_kept"] = summary.networks_kept;
  object["named"] = summary.named;
  object["pinned"] = summary.pinned;
  return object.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Joins the sizes with commas for the error text: 2, 3 and 1 give "2,3,1".
std::string Layers_Text(const std::vector<int32>& layers) {
  std::string text;
  for (const int32 size : layers) text += (text.empty() ? "" : ",") + std::to_string(size);
  return text;
}

}  // namespace

// Takes nothing from the request, so it has no fields to refuse. A successful listing without
// entries is still a reply, with the text "0 networks".
LoopAnswer Answer_List_Networks(const BMessage&, const std::string& signature, ServerParts& parts) {
  std::vector<StoredNetworkInfo> networks;
  const Status listed = parts.store->List(signature, &networks);
  if (!listed.Ok()) return Store_Error(protocol::kErrNoSuchNetwork, listed);
  LoopAnswer answer{BMessage(protocol::kListReply),
                    std::to_string(networks.size()) + (networks.size() == 1 ? " network" : " networks")};
  for (const StoredNetworkInfo& info : networks) answer.reply.AddString(protocol::kNetworks, Listing_Of(info).c_str());
  return answer;
}

// Exports first and looks up the listing afterwards, in a second store call. Only the export
// decides between reply and error.
LoopAnswer Answer_Export_Network(const BMessage& request, const std::string& signature, ServerParts& parts) {
  protocol::NetworkRequest fields;
  LoopAnswer error;
  if (!Read_Request(request, &fields, &error)) return error;
  NetworkReference reference;
  if (!Reference_Of(fields, signature, parts, &reference, &error)) return error;
  std::string text;
  NetworkLineage lineage;
  const Status exported = Export_Chosen(*parts.store, signature, reference, &text, &lineage);
  // A damaged network is told apart from a missing one, so this test must stay ahead of the
  // general failure below.
  if (exported.Is_Corruption()) return Store_Error(protocol::kErrOutOfService, exported);
  if (!exported.Ok()) return Store_Error(protocol::kErrNoSuchNetwork, exported);
  // The listing of what was exported, found by its id (a network stored before ids: by its generation).
  StoredNetworkInfo info;
  // Another request may change the store between the two calls. An id still finds the exported
  // network then, where a generation or a name might lead to another one. A failed look-up is no
  // error: the reply just goes without names and pin.
  const bool listed =
      parts.store->Resolve(signature, lineage.network_id ? NetworkReference::By_Id(*lineage.network_id) : reference,
                           &info)
          .Ok();
  if (!lineage.network_id && listed) lineage.network_id = Network_Id_Of(info);
  // A request by id or name is described by the generation it was found at; without a listing only
  // the reference itself can be described.
  const std::string which = reference.kind == NetworkReference::Kind::kGeneration || !listed
                                ? reference.Describe()
                                : "generation " + std::to_string(info.generation);
  LoopAnswer answer{BMessage(protocol::kExportReply), which + ", " + std::to_string(text.size()) + " bytes"};
  answer.reply.AddString(protocol::kNetwork, text.c_str());
  answer.reply.AddString(protocol::kLineage, Lineage_Json(lineage, /*with_curve=*/true).c_str());
  if (listed) {
    for (const std::string& name : info.names) answer.reply.AddString(protocol::kNames, name.c_str());
    const char pinned = info.pinned ? 1 : 0;
    // Sent only for a pinned network, so a reader must take a missing field as not pinned.
    if (info.pinned) answer.reply.AddData(protocol::kPinned, B_BOOL_TYPE, &pinned, 1);
  }
  return answer;
}

// Checks the lineage, the network text and the agreement of the two before the first store call,
// so a bad import is refused without the store being involved.
LoopAnswer Answer_Import_Network(const BMessage& request, const std::string& signature, ServerParts& parts) {
  protocol::NetworkRequest fields;
  LoopAnswer error;
  if (!Read_Request(request, &fields, &error)) return error;
  const std::string& text = fields.network;
  NetworkLineage lineage;
  if (fields.lineage) {
    const Status parsed = Parse_Lineage_Json(*fields.lineage, &lineage);
    if (!parsed.Ok()) return Loop_Error(std::string(protocol::kErrNotImported) + ": " + parsed.Text());
  }
  std::vector<int32> layers;
  std::string why;
  if (!Loads(text, &layers, &why)) return Loop_Error(std::string(protocol::kErrNotImported) + ": " + why);
  // A lineage that states layers must match the loaded network exactly: "2,3,1" beside a network
  // of 2,4,1 is refused. One that states none takes the network's in the assignment below.
  if (lineage.layers && *lineage.layers != layers) {
    return Loop_Error(std::string(protocol::kErrNotImported) + ": the lineage's layers " +
                      Layers_Text(*lineage.layers) + " are not the network's " + Layers_Text(layers));
  }
  lineage.layers = layers;
  // The id goes into the lineage, which Import is then given, so this call has to come first.
  const Status identified = parts.store->Give_Import_Id(signature, &lineage);
  if (!identified.Ok()) return Store_Error(protocol::kErrNotImported, identified);
  std::string leaf;
  const Status stored = parts.store->Import(signature, real_time_clock(), text, lineage, &leaf);
  // A refusal has its own error, as no stored network may age out to make room; it must be tested
  // before the general failure.
  if (stored.Is_Refused()) return Store_Error(protocol::kErrNoneMayAge, stored);
  if (!stored.Ok()) return Store_Error(protocol::kErrNotImported, stored);
  return {BMessage(protocol::kImportReply), "imported as " + leaf};
}

LoopAnswer Answer_Remove_Network(const BMessage& request, const std::string& signature, ServerParts& parts) {
  protocol::NetworkRequest fields;
  LoopAnswer error;
  if (!Read_Request(request, &fields, &error)) return error;
  // A removal must say which network it means. The other handlers go on to Reference_Of without
  // this demand.
  if (!fields.generation.given() && !fields.network_id && !fields.network_name) {
    return Loop_Error(std::string(protocol::kErrBadRequest) + ": " + protocol::kGeneration + " not found");
  }
  NetworkReference reference;
  if (!Reference_Of(fields, signature, parts, &reference, &error)) return error;
  // Holds the requested generation at first. When removing by id or name the store overwrites it
  // with the generation the network had, which the reply then reports.
  int32 generation = fields.generation;
  Status removed;
  if (reference.kind == NetworkReference::Kind::kGeneration) {
    removed = parts.store->Remove(signature, generation);
  } else {
    // By id, the look-up and the removal are one step of the store's: a learn beside it cannot make it remove
    // the network that moved into the generation found. A name is the id it names now.
    std::string network_id = reference.text;
    // Should the name move to another network after this look-up, the removal still takes the one
    // whose id was found here.
    if (reference.kind == NetworkReference::Kind::kName) {
      StoredNetworkInfo info;
      removed = Named_Missing(parts.store->Resolve(signature, reference, &info), reference);
      network_id = removed.Ok() ? Network_Id_Of(info) : "";
    }
    // For a request by id nothing has set `removed` yet, so this relies on a default-constructed
    // Status being Ok. A name that did not resolve stops here, and its empty id is never used.
    if (removed.Ok()) removed = parts.store->Remove_Network_Id(signature, network_id, &generation);
  }
  if (removed.Is_Not_Found()) return Store_Error(protocol::kErrNoSuchNetwork, removed);
  if (!removed.Ok()) return Store_Error(protocol::kErrNotRemoved, removed);
  return {BMessage(protocol::kRemoveReply), "removed generation " + std::to_string(generation), generation};
}

LoopAnswer Answer_Name_Network(const BMessage& request, const std::string& signature, ServerParts& parts) {
  protocol::NetworkRequest fields;
  LoopAnswer error;
  if (!Read_Request(request, &fields, &error)) return error;
  NetworkReference reference;
  if (!Reference_Of(fields, signature, parts, &reference, &error)) return error;
  // The new name is checked before the store is asked to change anything; the network it is meant
  // for was already chosen from separate fields.
  if (const Status fault = Check_Network_Name(fields.name); !fault.Ok()) return Refused_Change(fault);
  std::string moved_from;
  const Status named = parts.store->Set_Name(signature, fields.name, reference, &moved_from);
  if (!named.Ok()) return Refused_Change(Named_Missing(named, reference));
  LoopAnswer answer{BMessage(protocol::kNameReply), "named \"" + fields.name + "\" " + reference.Describe() +
                                                        (moved_from.empty() ? "" : ", moved from id " + moved_from)};
  // Added in every reply, empty when the name was not taken from another network, unlike the
  // export's pinned field, which is left out.
  answer.reply.AddString(protocol::kMovedFrom, moved_from.c_str());
  return answer;
}

// Works on the name itself, so no network is chosen first; the reference made on failure serves
// only to word the error.
LoopAnswer Answer_Unname_Network(const BMessage& request, const std::string& signature, ServerParts& parts) {
  protocol::NetworkRequest fields;
  LoopAnswer error;
  if (!Read_Request(request, &fields, &error)) return error;
  const Status removed = parts.store->Remove_Name(signature, fields.name);
  if (!removed.Ok()) return Refused_Change(Named_Missing(removed, NetworkReference::By_Name(fields.name)));
  return {BMessage(protocol::kUnnameReply), "name \"" + fields.name + "\" removed"};
}

// Serves both directions: the request's `pinned` value decides, and the reply type is the same for
// pinning and unpinning.
LoopAnswer Answer_Pin_Network(const BMessage& request, const std::string& signature, ServerParts& parts) {
  protocol::NetworkRequest fields;
  LoopAnswer error;
  if (!Read_Request(request, &fields, &error)) return error;
  NetworkReference reference;
  if (!Reference_Of(fields, signature, parts, &reference, &error)) return error;
  const Status pinned = parts.store->Set_Pinned(signature, reference, fields.pinned);
  if (!pinned.Ok()) return Refused_Change(Named_Missing(pinned, reference));
  return {BMessage(protocol::kPinReply), (fields.pinned ? "pinned " : "unpinned ") + reference.Describe()};
}

LoopAnswer Answer_Keep_Networks(const BMessage& request, const std::string& signature, ServerParts& parts) {
  protocol::NetworkRequest fields;
  LoopAnswer error;
  if (!Read_Request(request, &fields, &error)) return error;
  // The count is optional in the shared request fields, so its presence must be settled before it
  // is dereferenced below.
  if (!fields.networks_kept) {
    return Loop_Error(std::string(protocol::kErrBadRequest) + ": " + protocol::kNetworksKept + " not found");
  }
  // Changing the count can cost stored networks. The store reports the ids of those that aged out,
  // and the reply carries one string for each, or none at all.
  std::vector<std::string> aged_out;
  const Status kept = parts.store->Set_Networks_Kept(signature, *fields.networks_kept, &aged_out);
  if (!kept.Ok()) return Refused_Change(kept);
  LoopAnswer answer{BMessage(protocol::kKeepReply), "keeps " + std::to_string(*fields.networks_kept) + ", " +
                                                        std::to_string(aged_out.size()) + " aged out"};
  for (const std::string& id : aged_out) answer.reply.AddString(protocol::kAgedOut, id.c_str());
  return answer;
}

// The signature parameter is left unnamed because the answer does not depend on it: the listing
// spans signatures and is narrowed only by the request's prefix.
LoopAnswer Answer_List_Signatures(const BMessage& request, const std::string&, ServerParts& parts) {
  protocol::NetworkRequest fields;
  LoopAnswer error;
  if (!Read_Request(request, &fields, &error)) return error;
  std::vector<SignatureSummary> summaries;
  // A request without a prefix asks the store with an empty one.
  const Status listed = parts.store->Signatures(fields.prefix.value_or(""), &summaries);
  if (!listed.Ok()) return Store_Error(protocol::kErrNoSuchNetwork, listed);
  LoopAnswer answer{BMessage(protocol::kSignaturesReply),
                    std::to_string(summaries.size()) + (summaries.size() == 1 ? " signature" : " signatures")};
  for (const SignatureSummary& summary : summaries) {
    answer.reply.AddString(protocol::kSignatures, Summary_Json(summary).c_str());
  }
  return answer;
}
