#include "client/networks.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "client/command_support.h"
#include "client/number_format.h"
#include "client/replies.h"
#include "client/typed_server.h"
#include "protocol/cogniflux1_interface.h"
#include "protocol/protocol.h"

namespace client {
namespace {

using Json = nlohmann::ordered_json;

// Given to Ask_Server with every request here except the think's look-up, which has its own
// shorter wait below.
constexpr double kDefaultNetworkTimeout = 60;
constexpr double kSettleWait = 10;  // seconds a think gives the list of its network's annotations
// What a think's list request is for, said before its failure.
constexpr const char* kLookUp = "cannot look up the network's annotations, which say how to map its inputs and outputs";

// A figure of a listing or lineage as the user reads it; "-" for one that is not known.
std::string Figure(const Json& value) {
  // Null covers both an absent member and an explicit null, since Member gives null for either.
  if (value.is_null()) return "-";
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_float()) return Format_Number(value.get<double>());
  // Joined by recursion, so layers [2,3,1] read "2,3,1"; an empty array gives an empty text, not
  // "-".
  if (value.is_array()) {
    std::string text;
    for (const Json& item : value) text += (text.empty() ? "" : ",") + Figure(item);
    return text;
  }
  // What is left, such as integers and booleans, reads as its JSON text.
  return value.dump();
}

// Returns a copy, or null when the key is absent. On a value that is not an object find gives
// end(), so that too yields null rather than an exception.
Json Member(const Json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() ? *found : Json(nullptr);
}

bool Parse_Object(const std::string& text, const char* what, Json* object, std::string* error) {
  *object = Json::parse(text, nullptr, false);
  // With exceptions off, malformed text parses to a discarded value, which is no object; so broken
  // JSON and a well-formed array or number fail alike here.
  if (object->is_object()) return true;
  *error = std::string("the server's ") + what + " is not a JSON object";
  return false;
}

// The application and the network of a network's call.
std::vector<BBusValue> Network_Arguments(const NetworkOptions& options) {
  return {BBusValue::String(options.request.signature), Network_Argument(options.network)};
}

// The listing object of a network as the envelope's list gives it: its generation, file and creation from
// its info, every member of its exported lineage but the curve (the null ones too), and its size.
std::string Compose_Listing(const BBusValue& info, const std::string& lineage) {
  const Json described = Json::parse(Info_Listing_Json(info), nullptr, false);
  const Json trained = Json::parse(lineage, nullptr, false);
  Json object = Json::object();
  for (const char* key : {"generation", "file", "created"}) object[key] = Member(described, key);
  if (trained.is_object()) {
    for (auto member = trained.begin(); member != trained.end(); ++member) {
      if (member.key() != "curve") object[member.key()] = member.value();
    }
  }
  object["size_bytes"] = Member(described, "size_bytes");
  for (const char* key : {"names", "pinned"}) {
    if (described.contains(key)) object[key] = Member(described, key);
  }
  return object.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The list's JSON objects, newest first; 0 or the exit status. The info of each network names what the table
// shows; `whole` objects carry every member of the envelope's list, from each network's exported lineage.
int List(const RequestOptions& options, bool whole, std::vector<std::string>* objects) {
  std::vector<BBusValue> results;
  if (int failure = Ask_Server(options, kDefaultNetworkTimeout, "ListNetworks", {BBusValue::String(options.signature)},
                               &results)) {
    return failure;
  }
  if (results.size() != 1) return Complain("the server sent an unexpected answer to the list request");
  for (int32 i = 0; i < results[0].CountItems(); ++i) {
    const BBusValue info = results[0].ItemAt(i);
    if (!whole) {
      objects->push_back(Info_Listing_Json(info));
      continue;
    }
    NetworkOptions stored;
    stored.request = options;
    std::int32_t generation = 0;
    info.FindInt32("generation", &generation);
    stored.network.generation = generation;
    std::string network;
    std::string lineage;
    if (int failure = Export_Network(stored, &network, &lineage)) return failure;
    objects->push_back(Compose_Listing(info, lineage));
  }
  return 0;
}

// The listing object of the network options.network names, from its info and its exported lineage (which
// names every lineage member the list has); 0 or the exit status.
int Listing_Of(const NetworkOptions& options, const std::string& lineage, std::string* listing) {
  std::vector<BBusValue> results;
  if (int failure = Ask_Server(options.request, kDefaultNetworkTimeout,
                               Member_For("DescribeNetwork", options.network).c_str(), Network_Arguments(options),
                               &results)) {
    return failure;
  }
  if (results.size() != 1) return Complain("the server sent an unexpected answer to the list request");
  *listing = Compose_Listing(results[0], lineage);
  return 0;
}

// One line "first error E at pass P, last error E at pass P, ..." of a lineage's curve and tolerance; with
// validation errors in the points, also the lowest of them and its pass.
std::string Curve_Summary(const Json& lineage) {
  const Json curve = Member(lineage, "curve");
  if (!curve.is_array() || curve.empty()) return "curve: -";
  std::ostringstream out;
  const Json& first = curve.front();
  const Json& last = curve.back();
  out << "curve: " << curve.size() << " points up to pass " << Figure(last[0]) << "; error " << Figure(first[2])
      << " at pass " << Figure(first[0]) << ", " << Figure(last[2]) << " at pass " << Figure(last[0]);
  const Json tolerance = Member(lineage, "tolerance");
  if (tolerance.is_number()) {
    const double bound = tolerance.get<double>() * tolerance.get<double>();
    out << "; below the square of the tolerance " << Figure(tolerance);
    bool fell = false;
    for (const Json& point : curve) {
      if (point[2].is_number() && point[2].get<double>() < bound) {
        out << " first at pass " << Figure(point[0]);
        fell = true;
        break;
      }
    }
    if (!fell) out << " never";
  }
  const Json* lowest = nullptr;
  for (const Json& point : curve) {
    if (point.size() == 4 && point[3].is_number() && (lowest == nullptr || point[3] < (*lowest)[3])) lowest = &point;
  }
  if (lowest != nullptr) {
    out << "; validation error " << Figure(curve.front().size() == 4 ? curve.front()[3] : Json()) << " at pass "
        << Figure(curve.front()[0]) << ", lowest " << Figure((*lowest)[3]) << " at pass " << Figure((*lowest)[0]);
  }
  return out.str();
}

// Takes the whole input in one piece, unparsed. An empty file is no failure here; the import
// refuses it later, when it finds neither JSON nor a leading digit.
bool Read_Input(const std::string& file, std::string* text, std::string* error) {
  if (file == "-") {
    text->assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    if (std::cin.bad()) *error = "cannot read standard input";
    return !std::cin.bad();
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    *error = "cannot open " + file;
    return false;
  }
  text->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) *error = "cannot read " + file;
  return !in.bad();
}

}  // namespace

int Export_Network(const NetworkOptions& options, std::string* network, std::string* lineage) {
  std::vector<BBusValue> results;
  if (int failure = Ask_Server(options.request, kDefaultNetworkTimeout,
                               Member_For("ExportNetwork", options.network).c_str(), Network_Arguments(options),
                               &results)) {
    return failure;
  }
  std::string file;
  std::string error;
  if (results.size() != 1 || results[0].GetString(&file) != B_OK || !Read_Export_File(file, network, lineage, &error)) {
    return Complain("the server sent an unexpected answer to the export request");
  }
  return 0;
}

bool Write_Output(const std::string& file, const std::string& text, std::string* error) {
  if (file.empty() || file == "-") {
    // Flushed before the test, so that a failure to deliver the buffered text shows in the
    // stream's state.
    std::cout << text << std::flush;
    if (!std::cout) *error = "cannot write standard output";
    return bool(std::cout);
  }
  struct stat info;
  // A directory is refused before anything is written. A path that does not exist makes stat fail
  // and goes on to be created.
  if (stat(file.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    *error = "cannot write " + file + ": it is a directory";
    return false;
  }
  // Written beside and renamed into place, so that a failed write leaves an existing file as it was.
  const std::string part = file + ".part";
  {
    // Cleared so that an old error is not reported as this one's cause; if it is still 0 after a
    // failure, the message leaves the reason out.
    errno = 0;
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out << text;
    // Closed before the test because buffered text may reach the file only now; a full disk can
    // show first at this point.
    out.close();
    if (!out) {
      // Kept before the remove, which may set errno itself.
      const int why = errno;
      std::remove(part.c_str());
      *error = "cannot write " + file + (why != 0 ? std::string(": ") + std::strerror(why) : std::string());
      return false;
    }
  }
  // The rename replaces an existing file in one step; if it fails, the old file stays and the
  // temporary is removed.
  if (std::rename(part.c_str(), file.c_str()) != 0) {
    const int why = errno;
    std::remove(part.c_str());
    *error = "cannot write " + file + ": " + std::strerror(why);
    return false;
  }
  return true;
}

bool Format_Network_Table(const std::vector<std::string>& objects, std::string* table, std::string* error) {
  const char* columns[] = {"generation", "created",     "layers", "passes",
                           "unlearned",  "final_error", "origin", "network_id"};
  std::vector<std::vector<std::string>> rows = {
      {"GENERATION", "CREATED", "LAYERS", "PASSES", "UNLEARNED", "ERROR", "ORIGIN", "ID"}};
  // The names and the pin mark only when a network has one: a client that uses neither sees the table as it was.
  bool marked = false;
  std::vector<Json> listed;
  for (const std::string& text : objects) {
    Json object;
    if (!Parse_Object(text, "listing", &object, error)) return false;
    const Json names = Member(object, "names");
    marked = marked || (names.is_array() && !names.empty()) || Member(object, "pinned") == Json(true);
    listed.push_back(object);
  }
  if (marked) rows.front().insert(rows.front().end(), {"NAMES", "PINNED"});
  for (const Json& object : listed) {
    std::vector<std::string> row;
    for (const char* column : columns) row.push_back(Figure(Member(object, column)));
    if (marked) {
      const Json names = Member(object, "names");
      row.push_back(names.is_array() && !names.empty() ? Figure(names) : "-");
      row.push_back(Member(object, "pinned") == Json(true) ? "*" : "-");
    }
    rows.push_back(row);
  }
  *table = Aligned_Columns(rows);
  return true;
}

std::string Aligned_Columns(const std::vector<std::vector<std::string>>& rows) {
  std::vector<size_t> widths;
  for (const auto& row : rows) {
    widths.resize(std::max(widths.size(), row.size()), 0);
    for (size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], row[c].size());
  }
  std::string out;
  for (const auto& row : rows) {
    std::string line;
    for (size_t c = 0; c < row.size(); ++c) {
      line += row[c];
      if (c + 1 < row.size()) line += std::string(widths[c] - row[c].size() + 2, ' ');
    }
    out += line + "\n";
  }
  return out;
}

bool Format_Network_Info(const std::string& listing, const std::string& lineage, std::string* text,
                         std::string* error) {
  Json listed;
  Json exported;
  if (!Parse_Object(listing, "listing", &listed, error) || !Parse_Object(lineage, "lineage", &exported, error)) {
    return false;
  }
  // The listing names every lineage field; the export adds the curve.
  std::ostringstream out;
  // The ordered JSON type keeps the members in the order of the server's text, and they are
  // printed in that order.
  for (auto member = listed.begin(); member != listed.end(); ++member) {
    // Held back for the block of its own after the other members.
    if (member.key() == "annotations") continue;
    out << member.key() << ": " << Figure(member.value()) << "\n";
  }
  const Json annotations = Member(listed, "annotations");
  // Absent, empty and not an object all read "annotations: -".
  if (annotations.is_object() && !annotations.empty()) {
    out << "annotations:\n";
    for (auto item = annotations.begin(); item != annotations.end(); ++item) {
      out << "  " << item.key() << "=" << Figure(item.value()) << "\n";
    }
  } else {
    out << "annotations: -\n";
  }
  out << Curve_Summary(exported) << "\n";
  *text = out.str();
  return true;
}

int Run_List(const ListOptions& options) {
  std::vector<std::string> objects;
  if (int failure = List(options.request, options.json, &objects)) return failure;
  if (options.json) {
    for (const std::string& object : objects) std::cout << object << "\n";
    std::cout << std::flush;
    return 0;
  }
  std::string table;
  std::string error;
  if (!Format_Network_Table(objects, &table, &error)) return Complain(error);
  std::cout << table << std::flush;
  return 0;
}

int Run_Info(const NetworkOptions& options) {
  std::string network;
  std::string lineage;
  if (int failure = Export_Network(options, &network, &lineage)) return failure;
  std::string listing;
  if (int failure = Listing_Of(options, lineage, &listing)) return failure;
  std::string text;
  std::string error;
  if (!Format_Network_Info(listing, lineage, &text, &error)) return Complain(error);
  std::cout << text << std::flush;
  return 0;
}

int Run_Export(const NetworkOptions& options) {
  std::string network;
  std::string lineage;
  if (int failure = Export_Network(options, &network, &lineage)) return failure;
  std::string file;
  std::string error;
  // The write is reached only when the export text was made, so an unreadable lineage leaves an
  // existing file alone.
  if (!Make_Export_File(network, lineage, &file, &error) || !Write_Output(options.file, file, &error)) {
    return Complain(error);
  }
  return 0;
}

int Run_Import(const NetworkOptions& options) {
  std::string file;
  std::string network;
  std::string lineage;
  std::string error;
  if (!Read_Input(options.file, &file, &error)) return Complain(error);
  const std::string name = options.file == "-" ? std::string("standard input") : options.file;
  bool bare = false;
  if (!Read_Export_File(file, &network, &lineage, &error)) {
    // A network file itself (no JSON, the text beginning with the network's id) is imported without a
    // lineage; the server checks that it loads.
    const Json parsed = Json::parse(file, nullptr, false);
    const std::size_t first = file.find_first_not_of(" \t\r\n");
    bare = parsed.is_discarded() && first != std::string::npos &&
           std::isdigit(static_cast<unsigned char>(file[first]));
    if (!bare) {
      if (!parsed.is_object()) error = "neither an export file of cogniflux (not a JSON object) nor a network file";
      return Complain(name + ": " + error);
    }
    network = file;
    lineage.clear();
  }
  // The server reads the export file (or the network file) itself.
  std::vector<BBusValue> results;
  if (int failure = Ask_Server(options.request, kDefaultNetworkTimeout, "ImportNetwork",
                               {BBusValue::String(options.request.signature), BBusValue::String(file)}, &results)) {
    return failure;
  }
  std::cout << "imported as generation 0" << (bare ? " (a network file: no lineage)" : "") << std::endl;
  return 0;
}

int Run_Remove(const NetworkOptions& options) {
  std::vector<BBusValue> results;
  if (int failure = Ask_Server(options.request, kDefaultNetworkTimeout,
                               Member_For("RemoveNetwork", options.network).c_str(), Network_Arguments(options),
                               &results)) {
    return failure;
  }
  std::cout << "removed " << Choice_Text(options.network) << std::endl;
  return 0;
}

int Settle_Bias_Input(ThinkOptions* options) {
  const std::optional<bool> asked = options->asked_bias;
  if (asked) options->bias_input = *asked;
  // A think without the network's annotations would print its outputs unmapped (no classes, no scale), so a
  // list that cannot be had or read is an error, said before anything is thought. Only a list without the
  // network, or a network without annotations, leaves nothing to map.
  RequestOptions question = options->request;
  question.timeout_seconds = question.timeout_seconds > 0 ? std::min(question.timeout_seconds, kSettleWait) : kSettleWait;
  int failure = kFailure;
  const bigtime_t deadline = Deadline_After(question.timeout_seconds);
  std::unique_ptr<TypedServer> server = TypedServer::Reached(question, deadline, &failure);
  if (!server) return failure;
  BBusAnswer answer;
  std::string why;
  // The look-up is the list, as the server's store has it now; the generation's network is found in it.
  const status_t status = server->Ask("ListNetworks", {BBusValue::String(question.signature)}, deadline, &answer, &why);
  if (status != B_OK) return Complain(std::string(kLookUp) + ": " + Unanswered_Text(status, why));
  options->annotations.clear();
  options->listed_file.clear();
  options->listed_layers.clear();
  if (answer.IsError()) return Complain(std::string(kLookUp) + ": " + Typed_Error_Text(answer));
  if (answer.values.size() != 1 || answer.values[0].Signature() != "aa{sv}") {
    return Complain(std::string(kLookUp) + ": the server sent an unexpected answer to the list request");
  }
  // A list without the generation's network leaves nothing to map: the think gets the server's own answer.
  std::string error;
  for (int32 i = 0; i < answer.values[0].CountItems(); ++i) {
    const BBusValue info = answer.values[0].ItemAt(i);
    int32 generation = 1;
    if (!Info_Chosen(info, options->network) || info.FindInt32("generation", &generation) != B_OK) continue;
    if (!Read_Info_Annotations(info, generation, &options->annotations, &error, &options->listed_file,
                               &options->listed_layers)) {
      return Complain(std::string(kLookUp) + ": " + error);
    }
  }
  const auto stored = options->annotations.find(kBiasAnnotationKey);
  if (stored == options->annotations.end()) return 0;
  const bool bias = stored->second == "1";
  if (asked && *asked != bias) {
    return Complain(std::string(*asked ? "--bias-input" : "--no-bias-input") +
                        " disagrees with the network's annotation bias_input=" + stored->second +
                        " (it was trained " + (bias ? "with" : "without") + " the constant input)");
  }
  options->bias_input = bias;
  return 0;
}

}  // namespace client
