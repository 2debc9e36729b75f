#include "server/requests/network_requests.h"

#include <stdlib.h>
#include <unistd.h>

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
  char text[32];
  const auto written = std::to_chars(text, text + sizeof text, value);
  return std::string(text, written.ptr);
}

// True when every value of `network` is one an import may store (protocol::kMaxImportedWeight); else false
// with the first that is not, in file order (the node records, then the link records), named in *why.
bool Values_Importable(Server_Network& network, std::string* why) {
  const auto bad = [why](const std::string& what, double value) {
    *why = what + " is " + Number_Text(value) + ", not a finite number";
    return false;
  };
  for (int i = 0; i < network.Node_Count(); ++i) {
    Neurone_Sur_Un_Reseau* node = network.Node_At(i);
    const std::string record = " of node record " + std::to_string(i);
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
      const std::string what = (v == 0 ? "the weight" : "value " + std::to_string(v)) + record;
      if (!std::isfinite(value)) return bad(what, value);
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
  const char* directory = getenv("TMPDIR");
  std::string path = std::string(directory != nullptr && *directory != '\0' ? directory : "/tmp") +
                     "/cogniflux-import-XXXXXX";
  const int fd = mkstemp(path.data());
  if (fd < 0) {
    *why = "no temporary file for loading it";
    return false;
  }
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
      layers->clear();
      for (int i = 0; i < network.Recup_Nombre_Couche(); ++i) layers->push_back(network.Recup_NombreNeur_Dans_Couche(i));
    }
  }
  unlink(path.c_str());
  return loaded;
}

// The generation of the request's network: that of "network_id" when it is given, otherwise `generation`.
// False with *error the reply when no network of the client has that id or the store could not be asked.
bool Generation_Of(ServerParts& parts, const std::string& signature, const protocol::NetworkRequest& fields,
                   int32* generation, LoopAnswer* error) {
  *generation = fields.generation;
  if (!fields.network_id) return true;
  const Status found = parts.store->Find_Generation(signature, *fields.network_id, generation);
  if (!found.Ok()) *error = Store_Error(protocol::kErrNoSuchNetwork, found);
  return found.Ok();
}

std::string Layers_Text(const std::vector<int32>& layers) {
  std::string text;
  for (const int32 size : layers) text += (text.empty() ? "" : ",") + std::to_string(size);
  return text;
}

}  // namespace

LoopAnswer Answer_List_Networks(const BMessage&, const std::string& signature, ServerParts& parts) {
  std::vector<StoredNetworkInfo> networks;
  const Status listed = parts.store->List(signature, &networks);
  if (!listed.Ok()) return Store_Error(protocol::kErrNoSuchNetwork, listed);
  LoopAnswer answer{BMessage(protocol::kListReply),
                    std::to_string(networks.size()) + (networks.size() == 1 ? " network" : " networks")};
  for (const StoredNetworkInfo& info : networks) answer.reply.AddString(protocol::kNetworks, Network_Listing_Json(info).c_str());
  return answer;
}

LoopAnswer Answer_Export_Network(const BMessage& request, const std::string& signature, ServerParts& parts) {
  protocol::NetworkRequest fields;
  LoopAnswer error;
  if (!Read_Request(request, &fields, &error)) return error;
  int32 generation = 0;
  if (!Generation_Of(parts, signature, fields, &generation, &error)) return error;
  std::string text;
  NetworkLineage lineage;
  const Status exported = parts.store->Export(signature, generation, &text, &lineage);
  if (exported.Is_Corruption()) return Store_Error(protocol::kErrOutOfService, exported);
  if (!exported.Ok()) return Store_Error(protocol::kErrNoSuchNetwork, exported);
  if (!lineage.network_id) {
    // A network stored before networks had ids: the one its listing gives.
    std::vector<StoredNetworkInfo> networks;
    if (parts.store->List(signature, &networks).Ok()) {
      for (const StoredNetworkInfo& info : networks) {
        if (info.generation == generation) lineage.network_id = Network_Id_Of(info);
      }
    }
  }
  LoopAnswer answer{BMessage(protocol::kExportReply),
                    "generation " + std::to_string(generation) + ", " + std::to_string(text.size()) + " bytes"};
  answer.reply.AddString(protocol::kNetwork, text.c_str());
  answer.reply.AddString(protocol::kLineage, Lineage_Json(lineage, /*with_curve=*/true).c_str());
  return answer;
}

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
  if (lineage.layers && *lineage.layers != layers) {
    return Loop_Error(std::string(protocol::kErrNotImported) + ": the lineage's layers " +
                      Layers_Text(*lineage.layers) + " are not the network's " + Layers_Text(layers));
  }
  lineage.layers = layers;
  const Status identified = parts.store->Give_Import_Id(signature, &lineage);
  if (!identified.Ok()) return Store_Error(protocol::kErrNotImported, identified);
  std::string leaf;
  const Status stored = parts.store->Import(signature, real_time_clock(), text, lineage, &leaf);
  if (!stored.Ok()) return Store_Error(protocol::kErrNotImported, stored);
  return {BMessage(protocol::kImportReply), "imported as " + leaf};
}

LoopAnswer Answer_Remove_Network(const BMessage& request, const std::string& signature, ServerParts& parts) {
  protocol::NetworkRequest fields;
  LoopAnswer error;
  if (!Read_Request(request, &fields, &error)) return error;
  if (!fields.generation.given() && !fields.network_id) {
    return Loop_Error(std::string(protocol::kErrBadRequest) + ": " + protocol::kGeneration + " not found");
  }
  int32 generation = fields.generation;
  // By id, the look-up and the removal are one step of the store's: a learn beside it cannot make it remove
  // the network that moved into the generation found.
  const Status removed = fields.network_id
                             ? parts.store->Remove_Network_Id(signature, *fields.network_id, &generation)
                             : parts.store->Remove(signature, generation);
  if (removed.Is_Not_Found()) return Store_Error(protocol::kErrNoSuchNetwork, removed);
  if (!removed.Ok()) return Store_Error(protocol::kErrNotRemoved, removed);
  return {BMessage(protocol::kRemoveReply), "removed generation " + std::to_string(generation)};
}
