/*
 * Wraps a network's text and its lineage in one JSON object, and takes such an object apart again.
 * Both directions parse without exceptions and report failure as false with a text in *error.
 * Reading checks the format, then the version, then the types of the other members, and sets its
 * two results only after the last check, so a refused file leaves them untouched.
 */
#include "protocol/export_file.h"

#include <nlohmann/json.hpp>

namespace protocol {
namespace {

using Json = nlohmann::ordered_json;

// A figure of the file as the user reads it.
std::string Figure(const Json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

// Gives JSON null for an absent key, so callers treat a missing member and an explicit null alike.
Json Member(const Json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() ? *found : Json(nullptr);
}

bool Parse_Object(const std::string& text, const char* what, Json* object, std::string* error) {
  *object = Json::parse(text, nullptr, false);
  // With exceptions off, malformed text parses to a discarded value, which is no object either, so
  // this one test covers both broken JSON and a valid array or number.
  if (object->is_object()) return true;
  *error = std::string("the server's ") + what + " is not a JSON object";
  return false;
}

}  // namespace

bool Make_Export_File(const std::string& network, const std::string& lineage, std::string* file, std::string* error) {
  Json parsed;
  if (!Parse_Object(lineage, "lineage", &parsed, error)) return false;
  // One member a line, each value in one line: the curve's thousand points would take thousands of lines.
  auto dump = [](const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); };
  *file = "{\n  \"format\": " + dump(kExportFormat) + ",\n  \"version\": " + dump(kExportVersion) +
          ",\n  \"lineage\": " + dump(parsed) + ",\n  \"network\": " + dump(network) + "\n}\n";
  return true;
}

bool Read_Export_File(const std::string& file, std::string* network, std::string* lineage, std::string* error) {
  const Json object = Json::parse(file, nullptr, false);
  if (!object.is_object()) {
    *error = "not an export file of cogniflux: not a JSON object";
    return false;
  }
  if (Member(object, "format") != kExportFormat) {
    *error = std::string("not an export file of cogniflux: \"format\" is not \"") + kExportFormat + "\"";
    return false;
  }
  const Json version = Member(object, "version");
  if (version != kExportVersion) {
    *error = "an export file of version " + Figure(version) + ": this cogniflux reads version " +
             std::to_string(kExportVersion);
    return false;
  }
  const Json text = Member(object, "network");
  if (!text.is_string()) {
    *error = "the export file has no \"network\" text";
    return false;
  }
  const Json found = Member(object, "lineage");
  // An absent or null lineage is accepted and comes back as an empty string; the network, in
  // contrast, must be a string.
  if (!found.is_null() && !found.is_object()) {
    *error = "the export file's \"lineage\" is not a JSON object";
    return false;
  }
  *network = text.get<std::string>();
  *lineage = found.is_object() ? found.dump() : std::string();
  return true;
}

}  // namespace protocol
