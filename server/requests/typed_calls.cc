/*
 * Translates calls of the typed bus interface into the server's request messages, and the server's
 * replies back into typed values or D-Bus errors. Make_Typed_Request chooses the what-code and
 * fields by the member's name; Answer_Typed_Call later matches the same name with the reply's
 * what-code. Listings arrive as JSON text and pass through key tables that give each member its
 * typed name and type. A Learn call carries a LearnJob as its follower: the job is started, fed
 * with progress and finished through the functions here, while LearnAndWait gets its result as the
 * call's own reply.
 */
#include "server/requests/typed_calls.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <span>
#include <nlohmann/json.hpp>
#include <vector>

#include "platform/bus_object.h"
#include "platform/wire_format.h"
#include "protocol/cogniflux1_interface.h"
#include "protocol/export_file.h"
#include "protocol/learn_request.h"
#include "protocol/protocol.h"
#include "protocol/think_request.h"
#include "server/requests/chosen_network.h"
#include "server/requests/learn_jobs.h"
#include "server/requests/typed_learn_request.h"
#include "server/store/network_listing.h"
#include "server/store/network_store.h"

namespace {

using Json = nlohmann::json;

// The typed type of each known member of a network's listing, and its name in the info when it differs.
struct InfoKey {
  // The member's name in the server's JSON, by which it is looked up.
  const char* listing;
  // The name the caller sees, which differs for a few: momentum_term becomes momentum, random_seed
  // becomes seed and network_id becomes id.
  const char* info;
  char type;  // 'i', 'u', 't', 'd', 's', 'b', 'L' (au), 'A' (a{ss}), 'S' (as)
};
// A listing member without a row here does not reach the typed info, so a new member needs a row
// as well. The rows' order is the order in which the entries are added.
constexpr InfoKey kInfoKeys[] = {
    {"generation", "generation", 'i'},
    {"file", "file", 's'},
    {"created", "created", 's'},
    {"layers", "layers", 'L'},
    {"learning_rate", "learning_rate", 'd'},
    {"momentum_term", "momentum", 'd'},
    {"tolerance", "tolerance", 'd'},
    {"random_seed", "seed", 'u'},
    {"tolerated_failures", "tolerated_failures", 'u'},
    {"passes", "passes", 'u'},
    {"unlearned", "unlearned", 'u'},
    {"patterns", "patterns", 'u'},
    {"final_error", "final_error", 'd'},
    {"training_seconds", "training_seconds", 'd'},
    {"data_digest", "data_digest", 's'},
    {"origin", "origin", 's'},
    {"annotations", "annotations", 'A'},
    {"stopped_at_bound", "stopped_at_bound", 'b'},
    {"error_function", "error_function", 's'},
    {"output_function", "output_function", 's'},
    {"bias", "bias", 'b'},
    {"shuffle", "shuffle", 'b'},
    {"validation_fraction", "validation_fraction", 'd'},
    {"patience", "patience", 'u'},
    {"time_limit", "time_limit", 'd'},
    {"parent", "parent", 's'},
    {"validation_error", "validation_error", 'd'},
    {"validation_accuracy", "validation_accuracy", 'd'},
    {"best_pass", "best_pass", 'u'},
    {"validation_digest", "validation_digest", 's'},
    {"network_id", "id", 's'},
    {"size_bytes", "size_bytes", 't'},
    {"names", "names", 'S'},
    {"pinned", "pinned", 'b'},
};

// The typed type of each member of a signature's summary ('sgok'), and its name in the typed answer.
constexpr InfoKey kApplicationKeys[] = {
    {"signature", "application", 's'}, {"networks", "networks", 'u'},         {"bytes", "bytes", 't'},
    {"newest", "newest", 's'},         {"oldest", "oldest", 's'},             {"networks_kept", "networks_kept", 'u'},
    {"named", "named", 'u'},           {"pinned", "pinned", 'u'},
};

// Converts one JSON member to the bus type that its table row asks for. A member of another JSON
// type gives an invalid value, not an error, and Typed_Object then leaves that entry out while
// keeping the rest.
BBusValue Typed(const Json& value, char type) {
  switch (type) {
    case 'i':
      return value.is_number() ? BBusValue::Int32(value.get<int32>()) : BBusValue();
    case 'u':
      // Read as 64 bits first, so that the upper half of the unsigned range, up to 4294967295,
      // survives the conversion.
      return value.is_number() ? BBusValue::UInt32(uint32(value.get<int64>())) : BBusValue();
    case 't':
      return value.is_number() ? BBusValue::UInt64(value.get<uint64>()) : BBusValue();
    case 'd':
      return value.is_number() ? BBusValue::Double(value.get<double>()) : BBusValue();
    case 's':
      return value.is_string() ? BBusValue::String(value.get<std::string>()) : BBusValue();
    case 'b':
      return value.is_boolean() ? BBusValue::Bool(value.get<bool>()) : BBusValue();
    case 'L': {
      BBusValue layers = BBusValue::Array("u");
      // The loop may run on a value that is no array; whatever it gathers then is dropped by the
      // check at the return. Elements that are not numbers are skipped, so [4, "x", 2] gives 4 and
      // 2.
      for (const Json& size : value) {
        if (size.is_number()) layers.AddItem(BBusValue::UInt32(size.get<uint32>()));
      }
      return value.is_array() ? layers : BBusValue();
    }
    case 'S': {
      BBusValue texts = BBusValue::Array("s");
      for (const Json& text : value) {
        if (text.is_string()) texts.AddItem(BBusValue::String(text.get<std::string>()));
      }
      return value.is_array() ? texts : BBusValue();
    }
    case 'A': {
      BBusValue notes = BBusValue::Array("{ss}");
      // Checked before the loop, because note.key() is valid only for the iterator of a JSON
      // object. Notes whose value is not a string are left out.
      if (!value.is_object()) return BBusValue();
      for (auto note = value.begin(); note != value.end(); ++note) {
        if (note.value().is_string()) {
          notes.AddEntry(BBusValue::String(note.key()), BBusValue::String(note.value().get<std::string>()));
        }
      }
      return notes;
    }
    default:
      return BBusValue();
  }
}

// A JSON object of the server's (a listing of 'lsok', a summary of 'sgok') as a dictionary of the typed names
// and types of `keys`; a member not known (null) is left out.
BBusValue Typed_Object(const std::string& text, std::span<const InfoKey> keys) {
  BBusValue info = BBusValue::Dictionary();
  // The arguments turn exceptions off and allow comments in the text. Malformed JSON gives a
  // discarded value, which is no object, so the caller gets an empty dictionary.
  const Json object = Json::parse(text, nullptr, false, true);
  if (!object.is_object()) return info;
  for (const InfoKey& key : keys) {
    const auto member = object.find(key.listing);
    if (member == object.end() || member->is_null()) continue;
    const BBusValue value = Typed(*member, key.type);
    // The name changes here: the lookup used key.listing, the answer uses key.info.
    if (value.IsValid()) info.AddValue(key.info, value);
  }
  return info;
}

// A listing object of 'lsok' as the info of a network.
BBusValue Info_Of(const std::string& listing) { return Typed_Object(listing, kInfoKeys); }

// The listings of 'lsok', newest first.
std::vector<std::string> Listings(const BMessage& reply) {
  std::vector<std::string> listings;
  const char* listing = nullptr;
  for (int32 i = 0; reply.FindString(protocol::kNetworks, i, &listing) == B_OK; ++i) listings.push_back(listing);
  return listings;
}

// The info of generation `generation` of a list reply; no value when there is none.
BBusValue Info_Of_Generation(const BMessage& list, int32 generation) {
  for (const std::string& listing : Listings(list)) {
    BBusValue info = Info_Of(listing);
    int32 found = 1;
    // The generation is compared after typing, so a listing whose generation is missing or not a
    // number is passed over.
    if (info.FindInt32("generation", &found) == B_OK && found == generation) return info;
  }
  return BBusValue();
}

// The info of the newest network of `signature` as the store has it now; no value when it cannot be listed.
BBusValue Newest_Info(ServerParts& parts, const std::string& signature) {
  std::vector<StoredNetworkInfo> networks;
  // The tests run left to right: the store must exist before it is listed, and the list must hold
  // something before front() is called below.
  if (parts.store == nullptr || !parts.store->List(signature, &networks).Ok() || networks.empty()) return BBusValue();
  // Takes the first network as the newest, so it depends on the store listing newest first. Going
  // through the JSON listing gives the info the same keys and types as an entry of ListNetworks.
  return Info_Of(Network_Listing_Json(networks.front()));
}

// The doubles of a reply field, item after item, whatever each item holds.
std::vector<double> Field_Doubles(const BMessage& reply, const char* field) {
  std::vector<double> values;
  const void* data = nullptr;
  ssize_t size = 0;
  for (int32 i = 0; reply.FindData(field, B_DOUBLE_TYPE, i, &data, &size) == B_OK; ++i) {
    const size_t at = values.size();
    // An item may hold one double or a whole packed vector: 8 bytes add one value, 24 bytes add
    // three. Bytes beyond the last whole double are not copied.
    values.resize(at + size_t(size) / sizeof(double));
    std::memcpy(values.data() + at, data, size_t(size) / sizeof(double) * sizeof(double));
  }
  return values;
}

// The text stays empty when the argument yields no string; no error is raised here.
std::string String_Argument(const BBusCall& call, int32 index) {
  std::string text;
  call.ArgumentAt(index).GetString(&text);
  return text;
}

// The value stays 0 when the argument yields no int32, so a generation read this way falls back to
// 0.
int32 Int32_Argument(const BBusCall& call, int32 index) {
  int32 value = 0;
  call.ArgumentAt(index).GetInt32(&value);
  return value;
}

// The network a selector names (a{sv}: exactly one of "generation" i, "id" s, "name" s). False with the
// InvalidArgument's text naming what is wrong.
bool Read_Selector(const BBusValue& network, NetworkReference* reference, std::string* error) {
  std::string given;
  // Walks all the entries even after a usable one, because a second key has to be noticed and
  // refused.
  for (int32 i = 0; i < network.CountItems(); ++i) {
    const BBusValue entry = network.ItemAt(i);
    std::string key;
    entry.ItemAt(0).GetString(&key);
    // An entry is a key and a variant; the inner ItemAt(0) takes the value out of the variant, so
    // its signature below is that of the value itself.
    const BBusValue value = entry.ItemAt(1).ItemAt(0);
    // The type the key demands; empty marks an unknown key.
    const std::string wanted = key == "generation" ? "i" : key == "id" || key == "name" ? "s" : "";
    if (wanted.empty()) {
      *error = "network key " + key + " is not known: a network is given by one of generation, id and name";
      return false;
    }
    if (value.Signature() != wanted) {
      *error = "network key " + key + " is of type " + value.Signature() + ", not " + wanted;
      return false;
    }
    // Collects the keys for both the count and the error text. A selector with id and name gives
    // "id and name", and the error ends with ", not id and name".
    given += (given.empty() ? "" : " and ") + key;
    std::string text;
    // Both getters are tried, but only the one fitting the checked type has a value to give; the
    // choice by key below uses that one.
    value.GetString(&text);
    int32 generation = 0;
    value.GetInt32(&generation);
    *reference = key == "generation" ? NetworkReference::By_Generation(generation)
                 : key == "id"       ? NetworkReference::By_Id(text)
                                     : NetworkReference::By_Name(text);
  }
  // The joining word shows that more than one key was given. No key can bring it in by itself,
  // since unknown keys were refused above; the same key twice is refused too.
  if (given.empty() || given.find(" and ") != std::string::npos) {
    *error = "network must give one of generation, id and name" + (given.empty() ? "" : ", not " + given);
    return false;
  }
  return true;
}

// The selector of argument `index` as the envelope's field of the network.
bool Add_Selector(const BBusCall& call, int32 index, BMessage* request, std::string* error) {
  NetworkReference reference;
  // Nothing is added to the request when the selector is refused.
  if (!Read_Selector(call.ArgumentAt(index), &reference, error)) return false;
  // One field at most is written, so the request names its network in a single way, which
  // Chosen_Network demands of a think.
  switch (reference.kind) {
    case NetworkReference::Kind::kGeneration:
      request->AddInt32(protocol::kGeneration, reference.generation);
      break;
    case NetworkReference::Kind::kId:
      request->AddString(protocol::kNetworkId, reference.text.c_str());
      break;
    case NetworkReference::Kind::kName:
      request->AddString(protocol::kNetworkName, reference.text.c_str());
      break;
  }
  return true;
}

// The info of the network `reference` names among the listings of 'lsok'; no value when there is none.
BBusValue Info_Of_Reference(const BMessage& list, const NetworkReference& reference) {
  for (const std::string& listing : Listings(list)) {
    const Json object = Json::parse(listing, nullptr, false, true);
    if (!object.is_object()) continue;
    // An absent member is read as JSON null, which equals neither a number nor a text, so such a
    // listing does not match. A name matches when it is among the listing's names, of which a
    // network may have several.
    const bool chosen =
        reference.kind == NetworkReference::Kind::kGeneration
            ? object.value("generation", Json()) == Json(reference.generation)
        : reference.kind == NetworkReference::Kind::kId
            ? object.value("network_id", Json()) == Json(reference.text)
            : object.contains("names") && object["names"].is_array() &&
                  std::count(object["names"].begin(), object["names"].end(), Json(reference.text)) > 0;
    if (chosen) return Info_Of(listing);
  }
  return BBusValue();
}

// The doubles of argument `index` (ad) as the one flat item of `field`, split into rows by the reader.
void Add_Flat(const BBusCall& call, int32 index, const char* field, BMessage* request) {
  const BBusValue argument = call.ArgumentAt(index);  // the span below points into it
  const std::span<const double> rows = argument.DoubleItems();
  // The whole array becomes one item, with its size in bytes: 6 doubles make one item of 48 bytes.
  // The row width is not known here.
  request->AddData(field, B_DOUBLE_TYPE, rows.data(), ssize_t(rows.size_bytes()), false);
}

// The request of Learn or LearnAndWait, written as the envelope's learn request is.
bool Make_Learn_Request(const BBusCall& call, BMessage* request, std::string* error) {
  // The arguments by reference (ArgumentAt copies): the patterns are read where the call holds them.
  const std::vector<BBusValue>& arguments = call.Arguments();
  // The arguments are indexed directly below, so a shorter call must be turned away first.
  if (arguments.size() < 4) {
    *error = call.Member() + " takes an application, settings, inputs and outputs";
    return false;
  }
  // The comparison is true for Learn, whose caller follows a job, and false for LearnAndWait.
  return Typed_Learn_Request(String_Argument(call, 0), arguments[1], arguments[2], arguments[3],
                             call.Member() == "Learn", request, error);
}

// The job a call of Learn or of a job's Cancel carries; null for any other call.
std::shared_ptr<LearnJob> Job_Of(const BBusCall& call) { return std::dynamic_pointer_cast<LearnJob>(call.Follower()); }

// A missing or negative count becomes 0. Without the lower bound, -3 would turn into 4294967293 as
// an unsigned value.
uint32 Reply_Count(const BMessage& reply, const char* field) {
  int32 value = 0;
  reply.FindInt32(field, &value);
  return uint32(std::max(value, 0));
}

// The result of Evaluate: the figures of 'evok' under their own names, the class count as "classes" and the
// confusion matrix row-major (the true class, then the network's).
BBusValue Evaluate_Result(const BMessage& reply) {
  BBusValue result = BBusValue::Dictionary();
  result.AddUInt32("rows", Reply_Count(reply, protocol::kEvaluatedRows));
  double figure = 0;
  for (const char* name : {protocol::kMeanSquaredError, protocol::kAccuracy, protocol::kLogLoss}) {
    // A figure the reply does not hold is left out of the result, so a caller can tell it from a
    // figure of 0.
    if (reply.FindDouble(name, &figure) == B_OK) result.AddDouble(name, figure);
  }
  // The class count decides for both entries: without it the result has neither "classes" nor the
  // matrix.
  if (reply.HasData(protocol::kClassCount, B_INT32_TYPE)) {
    result.AddUInt32("classes", Reply_Count(reply, protocol::kClassCount));
    BBusValue confusion = BBusValue::Array("u");
    int32 cell = 0;
    // Cells keep the reply's order. With 3 classes, the cell for true class 1 and network class 2
    // is item 1 * 3 + 2 = 5.
    for (int32 i = 0; reply.FindInt32(protocol::kConfusion, i, &cell) == B_OK; ++i) {
      confusion.AddItem(BBusValue::UInt32(uint32(std::max(cell, 0))));
    }
    result.AddValue(protocol::kConfusion, confusion);
  }
  return result;
}

// The result of VerifyNetwork: the figures of 'vrok' under their own names.
BBusValue Verify_Result(const BMessage& reply) {
  BBusValue result = BBusValue::Dictionary();
  const void* data = nullptr;
  ssize_t size = 0;
  // The size is tested before the byte is read. A missing field, or one that is not exactly one
  // byte, counts as not identical.
  const bool identical = reply.FindData(protocol::kIdentical, B_BOOL_TYPE, &data, &size) == B_OK && size == 1 &&
                         *static_cast<const char*>(data) != 0;
  result.AddValue(protocol::kIdentical, BBusValue::Bool(identical));
  const char* text = nullptr;
  for (const char* name : {protocol::kFile, protocol::kDifferingPosition}) {
    // The file, the position, the link and the weights are copied only where the reply has them;
    // "identical" and the passes are in each result.
    if (reply.FindString(name, &text) == B_OK) result.AddString(name, text);
  }
  result.AddUInt32(protocol::kPasses, Reply_Count(reply, protocol::kPasses));
  int32 link = 0;
  if (reply.FindInt32(protocol::kDifferingLink, &link) == B_OK) result.AddInt32(protocol::kDifferingLink, link);
  double weight = 0;
  for (const char* name : {protocol::kStoredWeight, protocol::kRetrainedWeight}) {
    if (reply.FindDouble(name, &weight) == B_OK) result.AddDouble(name, weight);
  }
  return result;
}

// The result of a learn's 'leok' (LearnAndWait's answer, a finished job's Finished).
BBusValue Learn_Result(const BBusCall& call, const BMessage& reply, ServerParts* parts) {
  BBusValue result = BBusValue::Dictionary();
  // The default stands when the reply carries no result text of its own.
  const char* text = protocol::kOK;
  reply.FindString(protocol::kLearningResult, &text);
  result.AddString("state", protocol::kLearnFinished);
  result.AddString("result", text);
  result.AddUInt32("passes", Reply_Count(reply, protocol::kPasses));
  result.AddUInt32("unlearned", Reply_Count(reply, protocol::kUnlearned));
  // The remaining figures come from the store and not from the reply: the newest network of the
  // application in argument 0, read at the time of the answer.
  BBusValue info = parts != nullptr ? Newest_Info(*parts, String_Argument(call, 0)) : BBusValue();
  // An empty dictionary takes the place of a missing info, so the "info" entry is present either
  // way. The lookups below then find nothing and add nothing.
  if (!info.IsValid()) info = BBusValue::Dictionary();
  double number = 0;
  if (info.FindDouble("final_error", &number) == B_OK) result.AddDouble("error", number);
  if (info.FindDouble("training_seconds", &number) == B_OK) result.AddDouble("seconds", number);
  std::string file;
  if (info.FindString("file", &file) == B_OK) {
    // The info describes the newest network, which is generation 0.
    result.AddInt32("generation", 0);
    result.AddString("file", file);
  }
  result.AddValue("info", info);
  return result;
}

// The message of the D-Bus error for the 'boko' `reply` of text `text`: the text, and for a training that the
// learn's time_limit ended, the limit and how far it came.
std::string Refusal_Message(const BMessage& reply, const char* text) {
  double limit = 0;
  // The error text is the key: both it and a time_limit field in the reply are needed for the
  // longer message. Any other refusal keeps its text unchanged.
  if (std::strcmp(text, protocol::kErrNotConverged) != 0 || reply.FindDouble(protocol::kTimeLimit, &limit) != B_OK) {
    return text;
  }
  char seconds[32];
  // The short form drops trailing zeros: a limit of 2.5 with 100 passes and 3 patterns left gives
  // "within the time_limit of 2.5 s: 100 passes, 3 patterns unlearned".
  std::snprintf(seconds, sizeof seconds, "%g", limit);
  return std::string(text) + " within the time_limit of " + seconds + " s: " +
         std::to_string(Reply_Count(reply, protocol::kPasses)) + " passes, " +
         std::to_string(Reply_Count(reply, protocol::kUnlearned)) + " patterns unlearned";
}

// The end of a job whose learn was refused or failed with the 'boko' `reply`.
void Fail_Job(LearnJob& job, const BMessage& reply, const char* text) {
  const char* name = protocol::Error_Name_For(text);
  BBusValue result = BBusValue::Dictionary();
  // Cancellation is recognised by the D-Bus error name, so all texts that map to that name end the
  // job as cancelled and the others as failed.
  const bool cancelled = std::strcmp(name, protocol::kErrorCancelled) == 0;
  result.AddString("state", cancelled ? protocol::kLearnCancelled : protocol::kLearnFailed);
  result.AddUInt32("passes", Reply_Count(reply, protocol::kPasses));
  result.AddUInt32("unlearned", Reply_Count(reply, protocol::kUnlearned));
  result.AddString("error_name", name);
  result.AddString("message", Refusal_Message(reply, text));
  // The state is given twice, to the job and inside the result, and the two must agree.
  job.Finish(cancelled ? protocol::kLearnCancelled : protocol::kLearnFailed, result);
}

// Answers with an error when a reply fits no branch for its member, so the caller is not left
// waiting. The text names both the reply's code and the member.
status_t Unexpected(BBusCall& call, const BMessage& reply) {
  return call.ReplyError(kNotAnsweredError,
                         "the server's reply " + type_code_text(reply.what) + " does not answer " + call.Member());
}

}  // namespace

// Builds the request for one call, branch by branch on the member's name. On false *error says
// why, and *request may already hold the signature and some fields, so it is to be used only after
// true.
bool Make_Typed_Request(const BBusCall& call, BMessage* request, std::string* error) {
  const std::string& member = call.Member();
  const std::string signature = String_Argument(call, 0);
  *request = BMessage();
  request->AddString(protocol::kSignatureApp, signature.c_str());
  // These members name their network by a selector dictionary, where Think, Evaluate and
  // VerifyNetwork take a plain generation number. The remaining fields are the same in both
  // branches and must be changed together.
  const bool by_selector = member == "ThinkNetwork" || member == "EvaluateNetwork" || member == "VerifyNetworkBy";
  if (by_selector) {
    const bool think = member == "ThinkNetwork";
    request->what = think                          ? protocol::kThinkRequest
                    : member == "EvaluateNetwork" ? protocol::kEvaluateRequest
                                                   : protocol::kVerifyRequest;
    if (!Add_Selector(call, 1, request, error)) return false;
    Add_Flat(call, 2, protocol::kInputValues, request);
    if (!think) Add_Flat(call, 3, protocol::kOutputValues, request);
    // The flag tells the reader that the inputs are one flat item to be split into rows, which is
    // how Add_Flat wrote them.
    const char yes = 1;
    request->AddData(protocol::kFlatInputs, B_BOOL_TYPE, &yes, 1);
    // Asks for a reply with one item per output vector instead of one per double; Field_Doubles
    // joins the items again.
    if (think) request->AddData(protocol::kPacked, B_BOOL_TYPE, &yes, 1);
  } else if (member == "DescribeNetworkBy") {
    NetworkReference unused;
    // Read only to refuse a bad selector before the request goes out. The request is a plain list,
    // and Answer_Typed_Call reads the selector again to pick the network from it.
    if (!Read_Selector(call.ArgumentAt(1), &unused, error)) return false;
    request->what = protocol::kListNetworks;
  } else if (member == "ExportNetworkBy" || member == "RemoveNetworkBy") {
    request->what = member == "ExportNetworkBy" ? protocol::kExportNetwork : protocol::kRemoveNetwork;
    if (!Add_Selector(call, 1, request, error)) return false;
  } else if (member == "TagNetwork" || member == "UntagNetwork") {
    request->what = member == "TagNetwork" ? protocol::kNameNetwork : protocol::kUnnameNetwork;
    request->AddString(protocol::kName, String_Argument(call, 1).c_str());
    // UntagNetwork stops after the name; the name alone tells which tag goes, so no selector is
    // read.
    if (member == "TagNetwork" && !Add_Selector(call, 2, request, error)) return false;
  } else if (member == "PinNetwork") {
    request->what = protocol::kPinNetwork;
    if (!Add_Selector(call, 1, request, error)) return false;
    bool pinned = false;
    call.ArgumentAt(2).GetBool(&pinned);
    // Boolean fields travel as a single byte, so the value is written as 1 or 0 explicitly.
    const char byte = pinned ? 1 : 0;
    request->AddData(protocol::kPinned, B_BOOL_TYPE, &byte, 1);
  } else if (member == "SetNetworksKept") {
    request->what = protocol::kKeepNetworks;
    request->AddInt32(protocol::kNetworksKept, Int32_Argument(call, 1));
  } else if (member == "ListApplications") {
    // The prefix stands where the application does: a caller in a sandbox may list only its own.
    request->what = protocol::kListSignatures;
    request->AddString(protocol::kPrefix, signature.c_str());
  } else if (member == "Think" || member == "Evaluate" || member == "VerifyNetwork") {
    const bool think = member == "Think";
    request->what = think                   ? protocol::kThinkRequest
                    : member == "Evaluate" ? protocol::kEvaluateRequest
                                           : protocol::kVerifyRequest;
    request->AddInt32(protocol::kGeneration, Int32_Argument(call, 1));
    Add_Flat(call, 2, protocol::kInputValues, request);
    if (!think) Add_Flat(call, 3, protocol::kOutputValues, request);
    const char yes = 1;
    request->AddData(protocol::kFlatInputs, B_BOOL_TYPE, &yes, 1);
    if (think) request->AddData(protocol::kPacked, B_BOOL_TYPE, &yes, 1);
  } else if (member == "ListNetworks" || member == "DescribeNetwork") {
    // DescribeNetwork also asks for the whole list; its generation argument is used only when the
    // reply is searched.
    request->what = protocol::kListNetworks;
  } else if (member == "ExportNetwork" || member == "RemoveNetwork") {
    request->what = member == "ExportNetwork" ? protocol::kExportNetwork : protocol::kRemoveNetwork;
    request->AddInt32(protocol::kGeneration, Int32_Argument(call, 1));
  } else if (member == "ImportNetwork") {
    request->what = protocol::kImportNetwork;
    const std::string exported = String_Argument(call, 1);
    std::string network;
    std::string lineage;
    std::string why;
    // Two forms are accepted: an export file, which gives the network and its lineage, and a bare
    // network file, tried when the first reading fails.
    if (!protocol::Read_Export_File(exported, &network, &lineage, &why)) {
      // A network file alone begins with the network's id.
      const size_t first = exported.find_first_not_of(" \t\r\n");
      // Looks at the first character that is not blank: text starting with spaces and then a digit
      // is taken as a network file, while blank text or text starting with a letter is refused
      // with the reason of the failed reading.
      if (first == std::string::npos || exported[first] < '0' || exported[first] > '9') {
        *error = "exported is neither an export file nor a network file: " + why;
        return false;
      }
      network = exported;
      // Drops whatever the failed reading may have left, so that no lineage is sent with a bare
      // network.
      lineage.clear();
    }
    request->AddString(protocol::kNetwork, network.c_str());
    if (!lineage.empty()) request->AddString(protocol::kLineage, lineage.c_str());
  } else if (member == "CancelLearns") {
    // Carries the signature and no token, unlike the cancel of a single job further down.
    request->what = protocol::kCancelRequest;
  } else if (member == "Learn" || member == "LearnAndWait") {
    return Make_Learn_Request(call, request, error);
  } else if (const std::shared_ptr<LearnJob> job = Job_Of(call); member == "Cancel" && job != nullptr) {
    // The cancel of the job's own learn, found by its token.
    *request = BMessage(protocol::kCancelRequest);
    // The job knows its application, so it is not taken from argument 0. Starting from a new
    // message matters here: adding to the old one would leave two signature items in it.
    request->AddString(protocol::kSignatureApp, job->Application().c_str());
    request->AddString(protocol::kRequestToken, job->Token().c_str());
  } else {
    *error = member + " makes no request";
    return false;
  }
  return true;
}

// Follows the same rule as Make_Typed_Request: a job's Cancel belongs to the job's application,
// other calls to the one in argument 0. The two must stay in step, or a call would be attributed
// to one application and sent for another.
std::string Typed_Call_Application(const BBusCall& call) {
  if (const std::shared_ptr<LearnJob> job = Job_Of(call); job != nullptr && call.Member() == "Cancel") {
    return job->Application();
  }
  return String_Argument(call, 0);
}

void Typed_Call_Started(const BBusCall& call) {
  // The member is tested as well because a job's Cancel carries the same follower; starting the
  // Cancel must not mark the learn as started.
  if (const std::shared_ptr<LearnJob> job = Job_Of(call); job != nullptr && call.Member() == "Learn") job->Start();
}

void Report_Typed_Progress(const BBusCall& call, const BMessage& progress) {
  const std::shared_ptr<LearnJob> job = Job_Of(call);
  // Progress reaches the job only from its own Learn call and only for a learn's progress message;
  // anything else is ignored.
  if (job == nullptr || call.Member() != "Learn" || progress.what != protocol::kLearnProgress) return;
  double error = 0;
  double seconds = 0;
  // A figure missing from the message is reported as 0.
  progress.FindDouble(protocol::kProgressPassError, &error);
  progress.FindDouble(protocol::kProgressSeconds, &seconds);
  job->Report(Reply_Count(progress, protocol::kProgressPass), Reply_Count(progress, protocol::kProgressLearned),
              error, seconds);
}

// Turns the final reply into the call's answer. The order of the tests matters: a Learn with a job
// comes first because its call is already answered, then the error reply shared by the other
// members, then the pairs of member and reply code.
status_t Answer_Typed_Call(BBusCall& call, const BMessage& reply, ServerParts* parts) {
  const std::string& member = call.Member();
  if (const std::shared_ptr<LearnJob> job = Job_Of(call); job != nullptr && member == "Learn") {
    // The call was answered with the job; the learn's reply ends the job.
    const char* text = nullptr;
    if (reply.what == protocol::kLearnReply) {
      job->Finish(protocol::kLearnFinished, Learn_Result(call, reply, parts));
    } else {
      // Any reply other than the learn's ends the job as failed or cancelled, with the internal
      // error as its text when the reply has none. A job is therefore not left open by an
      // unexpected reply.
      if (reply.FindString(protocol::kCognfluxErr, &text) != B_OK) text = protocol::kErrInternal;
      Fail_Job(*job, reply, text);
    }
    // The outcome went to the job, so nothing more is sent on the call.
    return B_OK;
  }
  if (reply.what == protocol::kErrorReply) {
    const char* text = nullptr;
    if (reply.FindString(protocol::kCognfluxErr, &text) != B_OK) text = protocol::kErrInternal;
    // The server's text is mapped to a D-Bus error name, while the message keeps that text for the
    // reader.
    return call.ReplyError(protocol::Error_Name_For(text), Refusal_Message(reply, text));
  }
  if (member == "LearnAndWait" && reply.what == protocol::kLearnReply) {
    return call.Reply({Learn_Result(call, reply, parts)});
  }
  // A job's Cancel is answered without a value; the number of cancelled learns is told only by
  // CancelLearns.
  if (member == "Cancel" && reply.what == protocol::kCancelReply) return call.Reply();
  const bool evaluate = member == "Evaluate" || member == "EvaluateNetwork";
  const bool verify = member == "VerifyNetwork" || member == "VerifyNetworkBy";
  if (evaluate && reply.what == protocol::kEvaluateReply) return call.Reply({Evaluate_Result(reply)});
  if (verify && reply.what == protocol::kVerifyReply) return call.Reply({Verify_Result(reply)});
  if ((member == "Think" || member == "ThinkNetwork") && reply.what == protocol::kThinkReply) {
    // The outputs of all schemes come back as one flat array: 3 schemes on a network with 2
    // outputs give 6 doubles, scheme after scheme.
    return call.Reply({BBusValue::Doubles(Field_Doubles(reply, protocol::kIThink))});
  }
  if (member == "ListNetworks" && reply.what == protocol::kListReply) {
    BBusValue networks = BBusValue::Array("a{sv}");
    for (const std::string& listing : Listings(reply)) networks.AddItem(Info_Of(listing));
    return call.Reply({networks});
  }
  if (member == "DescribeNetwork" && reply.what == protocol::kListReply) {
    const int32 generation = Int32_Argument(call, 1);
    BBusValue info = Info_Of_Generation(reply, generation);
    // The list request itself succeeded, so a generation that is not in it has to be turned into
    // the not-found error here.
    if (!info.IsValid()) {
      return call.ReplyError(protocol::kErrorNotFound, std::string(protocol::kErrNoSuchNetwork) +
                                                           ": no network of generation " + std::to_string(generation));
    }
    return call.Reply({info});
  }
  if (member == "DescribeNetworkBy" && reply.what == protocol::kListReply) {
    NetworkReference reference;
    std::string unused;
    // The result is ignored because Make_Typed_Request refuses a bad selector before any list is
    // asked for.
    Read_Selector(call.ArgumentAt(1), &reference, &unused);
    BBusValue info = Info_Of_Reference(reply, reference);
    if (!info.IsValid()) {
      // As DescribeNetwork says it for a generation.
      const std::string missing = reference.kind == NetworkReference::Kind::kGeneration
                                      ? "no network of generation " + std::to_string(reference.generation)
                                      : Missing_Network_Text(reference);
      return call.ReplyError(protocol::kErrorNotFound, std::string(protocol::kErrNoSuchNetwork) + ": " + missing);
    }
    return call.Reply({info});
  }
  if ((member == "ExportNetwork" || member == "ExportNetworkBy") && reply.what == protocol::kExportReply) {
    const char* network = nullptr;
    const char* lineage = nullptr;
    std::string file;
    std::string why;
    // Network and lineage must both be present and must combine into an export file; `file` is
    // sent only when all three steps succeed.
    if (reply.FindString(protocol::kNetwork, &network) != B_OK ||
        reply.FindString(protocol::kLineage, &lineage) != B_OK ||
        !protocol::Make_Export_File(network, lineage, &file, &why)) {
      return Unexpected(call, reply);
    }
    return call.Reply({BBusValue::String(file)});
  }
  if (member == "ImportNetwork" && reply.what == protocol::kImportReply) {
    // Describes the application's newest network as the store has it now. With no server parts or
    // no listing the caller gets an empty dictionary, not an error, since the import itself
    // succeeded.
    BBusValue info = parts != nullptr ? Newest_Info(*parts, String_Argument(call, 0)) : BBusValue();
    return call.Reply({info.IsValid() ? info : BBusValue::Dictionary()});
  }
  if ((member == "RemoveNetwork" || member == "RemoveNetworkBy") && reply.what == protocol::kRemoveReply) {
    return call.Reply();
  }
  if (member == "TagNetwork" && reply.what == protocol::kNameReply) {
    // The empty text stays when the reply names no network the tag was moved from.
    const char* moved_from = "";
    reply.FindString(protocol::kMovedFrom, &moved_from);
    return call.Reply({BBusValue::String(moved_from)});
  }
  if ((member == "UntagNetwork" && reply.what == protocol::kUnnameReply) ||
      (member == "PinNetwork" && reply.what == protocol::kPinReply)) {
    return call.Reply();
  }
  if (member == "SetNetworksKept" && reply.what == protocol::kKeepReply) {
    BBusValue aged_out = BBusValue::Array("s");
    const char* id = nullptr;
    // Reads the field's items until the first index that has none, so a reply without the field
    // gives an empty array.
    for (int32 i = 0; reply.FindString(protocol::kAgedOut, i, &id) == B_OK; ++i) {
      aged_out.AddItem(BBusValue::String(id));
    }
    return call.Reply({aged_out});
  }
  if (member == "ListApplications" && reply.what == protocol::kSignaturesReply) {
    BBusValue applications = BBusValue::Array("a{sv}");
    const char* summary = nullptr;
    for (int32 i = 0; reply.FindString(protocol::kSignatures, i, &summary) == B_OK; ++i) {
      // Uses the applications' own key table, in which "signature" becomes "application".
      applications.AddItem(Typed_Object(summary, kApplicationKeys));
    }
    return call.Reply({applications});
  }
  if (member == "CancelLearns" && reply.what == protocol::kCancelReply) {
    int32 cancelled = 0;
    reply.FindInt32(protocol::kCancelled, &cancelled);
    return call.Reply({BBusValue::UInt32(uint32(cancelled))});
  }
  return Unexpected(call, reply);
}

void Announce_Network_Stored(ServerParts& parts, const std::string& signature) {
  // Tested first, so a server without the typed interface does not list the store for nothing.
  if (parts.typed_object == nullptr) return;
  // Reads the newest network from the store, so this must be called after the new network is in
  // it; called earlier, the signal would describe the previous one.
  BBusValue info = Newest_Info(parts, signature);
  parts.typed_object->EmitSignal(protocol::kCognifluxInterface, "NetworkStored",
                                 {BBusValue::String(signature), info.IsValid() ? info : BBusValue::Dictionary()});
}

void Announce_Network_Removed(ServerParts& parts, const std::string& signature, int32 generation) {
  if (parts.typed_object == nullptr) return;
  // Carries the signature and the generation but no info, as the network is no longer in the store
  // to be described.
  parts.typed_object->EmitSignal(protocol::kCognifluxInterface, "NetworkRemoved",
                                 {BBusValue::String(signature), BBusValue::Int32(generation)});
}
