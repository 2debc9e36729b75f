/*
 * Converts a network's lineage between three forms: the NetworkLineage struct, JSON text and typed
 * attributes on an open file. In the struct an unset optional means the value is not known; it
 * becomes a null or absent JSON member and an absent attribute, and comes back as unset. The
 * Read_* helpers check members one by one for Parse_Lineage_Json, while the attribute functions
 * reuse the JSON pair for the later training fields, which share one attribute. The rest makes and
 * checks network ids and formats times. No function keeps state between calls, so the order of
 * calls matters only in that attributes must be written before they can be read.
 */
#include "server/store/lineage.h"

#include <algorithm>
#include <cctype>
#include <random>
#include <bit>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
#include <nlohmann/json.hpp>

#include "platform/fs_attr.h"
#include "server/store/settings_directory.h"

namespace {

using Json = nlohmann::ordered_json;

// The catalogue attributes of a lineage (docs/store.md).
const char* const kLayersAttribute = "CFLUX:Layers";                        // 'CSTR' "2,4,1"
// The names and types from here on are a stored format. The reader asks for the same type as the
// writer gave, so after a change to either, the attributes of existing files would read as unset.
const char* const kLearningRateAttribute = "CFLUX:LearningRate";            // 'DBLE'
const char* const kMomentumTermAttribute = "CFLUX:MomentumTerm";            // 'DBLE'
const char* const kToleranceAttribute = "CFLUX:Tolerance";                  // 'DBLE'
const char* const kRandomSeedAttribute = "CFLUX:RandomSeed";                // 'LONG'
const char* const kToleratedFailuresAttribute = "CFLUX:ToleratedFailures";  // 'LONG'
const char* const kPassesAttribute = "CFLUX:Passes";                        // 'LONG'
const char* const kUnlearnedAttribute = "CFLUX:Unlearned";                  // 'LONG'
const char* const kPatternsAttribute = "CFLUX:Patterns";                    // 'LONG'
const char* const kFinalErrorAttribute = "CFLUX:FinalError";                // 'DBLE'
const char* const kTrainingSecondsAttribute = "CFLUX:TrainingSeconds";      // 'DBLE'
const char* const kDataDigestAttribute = "CFLUX:DataDigest";                // 'CSTR'
const char* const kOriginAttribute = "CFLUX:Origin";                        // 'CSTR'
const char* const kAnnotationsAttribute = "CFLUX:Annotations";              // 'CSTR', a JSON array of the items
const char* const kCurveAttribute = "CFLUX:Curve";  // 'RAWT', (int32 pass, int32 learned, double error) LE
// 'RAWT', one double per point of the curve, LE: its validation error, NaN for a point without one; only
// when a point has one, so that the attributes of a curve without validation are what they always were.
const char* const kValidationCurveAttribute = "CFLUX:ValidationCurve";
const char* const kStoppedAtBoundAttribute = "CFLUX:StoppedAtBound";       // 'BOOL', one byte
// 'CSTR': the training fields after "stopped_at_bound" (error_function ... validation_digest), as the JSON
// object of a lineage holding only them; absent when the learn gave none.
const char* const kTrainingAttribute = "CFLUX:Training";

// The curves are copied with memcpy in both directions and no byte is swapped, so the
// little-endian layout holds only on a little-endian host.
static_assert(std::endian::native == std::endian::little, "the curve attribute is written in host order");
// 4 bytes of pass, 4 of learned and 8 of error. The writer's offsets 0, 4 and 8 and the reader's
// must agree with this, and a new size would make existing curve attributes unreadable.
constexpr size_t kCurvePointBytes = 16;

// Gives an unset field an explicit null, so that the member is present in the JSON even when its
// value is not known.
template <typename T>
Json Or_Null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// Turns the "key=value" items into a JSON object, splitting each at its first '='. "a=b=c" becomes
// the key "a" with the value "b=c". When two items have the same key, the later value replaces the
// earlier one.
Json Annotations_Object(const std::vector<std::string>& items) {
  Json object = Json::object();
  for (const std::string& item : items) {
    const size_t equals = item.find('=');
    object[item.substr(0, equals)] = item.substr(equals + 1);
  }
  return object;
}

// Parsing: each Read_* leaves the field unset for a missing or null member, and gives false with *error
// naming the member when its value is of the wrong type or out of bounds.
bool Read_Int(const Json& object, const char* name, int64 low, std::optional<int32>* field, std::string* error) {
  // The type is tested before any get, which would throw on a string or an array. The range is
  // compared in 64 bits, so 2147483648 is refused instead of wrapping to a negative int32. A
  // number written as 5.0 is a float to the parser and is refused too.
  const auto member = object.find(name);
  if (member == object.end() || member->is_null()) return true;
  if (!member->is_number_integer() || member->get<int64>() < low ||
      member->get<int64>() > std::numeric_limits<int32>::max() ||
      member->get<int64>() < std::numeric_limits<int32>::min()) {
    *error = std::string(name) + " must be an integer from " + std::to_string(low) + " to 2147483647";
    return false;
  }
  *field = int32(member->get<int64>());
  return true;
}

// Takes integers as well as fractions, so 1 is read as 1.0. Only the type is checked here; no
// range is applied.
bool Read_Double(const Json& object, const char* name, std::optional<double>* field, std::string* error) {
  const auto member = object.find(name);
  if (member == object.end() || member->is_null()) return true;
  if (!member->is_number()) {
    *error = std::string(name) + " must be a number";
    return false;
  }
  *field = member->get<double>();
  return true;
}

// Only true and false count: 0, 1 and "true" are refused.
bool Read_Bool(const Json& object, const char* name, std::optional<bool>* field, std::string* error) {
  const auto member = object.find(name);
  if (member == object.end() || member->is_null()) return true;
  if (!member->is_boolean()) {
    *error = std::string(name) + " must be true or false";
    return false;
  }
  *field = member->get<bool>();
  return true;
}

// The limit counts bytes, not characters, so a text outside ASCII reaches it sooner. The size is
// looked at through a reference, and the string is copied only once it has passed.
bool Read_String(const Json& object, const char* name, size_t max_bytes, std::optional<std::string>* field,
                 std::string* error) {
  const auto member = object.find(name);
  if (member == object.end() || member->is_null()) return true;
  if (!member->is_string() || member->get_ref<const std::string&>().size() > max_bytes) {
    *error = std::string(name) + " must be a string of at most " + std::to_string(max_bytes) + " bytes";
    return false;
  }
  *field = member->get<std::string>();
  return true;
}

// The error is set before the checks and cleared at the end, so that each early return already
// carries the message. [2,4,1] is accepted; [2] is refused for having fewer than two layers.
bool Read_Layers(const Json& object, std::optional<std::vector<int32>>* field, std::string* error) {
  const auto member = object.find("layers");
  if (member == object.end() || member->is_null()) return true;
  *error = "layers must be an array of 2 to " + std::to_string(kMaxLineageLayers) + " integers of at least 1";
  if (!member->is_array() || member->size() < 2 || member->size() > kMaxLineageLayers) return false;
  // Sizes are gathered in a local vector, so a bad one halfway leaves the field unset and not
  // partly filled.
  std::vector<int32> layers;
  for (const Json& size : *member) {
    if (!size.is_number_integer() || size.get<int64>() < 1 || size.get<int64>() > std::numeric_limits<int32>::max()) {
      return false;
    }
    layers.push_back(int32(size.get<int64>()));
  }
  error->clear();
  *field = layers;
  return true;
}

// The reverse of Annotations_Object: each member becomes one "key=value" item. As in Read_Layers,
// the error is set first and cleared on success.
bool Read_Annotations(const Json& object, std::optional<std::vector<std::string>>* field, std::string* error) {
  const auto member = object.find("annotations");
  if (member == object.end() || member->is_null()) return true;
  *error = "annotations must be an object of at most " + std::to_string(kMaxAnnotations) +
           " string values, each key non-empty without '=' and each \"key=value\" at most " +
           std::to_string(kMaxAnnotationBytes) + " bytes";
  if (!member->is_object() || member->size() > kMaxAnnotations) return false;
  std::vector<std::string> items;
  for (const auto& [key, value] : member->items()) {
    // A '=' in the key has to be refused here, because the joined item would still pass
    // Is_Annotation: the key "a=b" with the value "c" would later be split as "a" and "b=c". A '='
    // in the value does no harm.
    if (!value.is_string() || key.find('=') != std::string::npos) return false;
    items.push_back(key + "=" + value.get<std::string>());
    // Catches what only shows in the joined item: an empty key, which puts '=' at position 0, and
    // a total length over the limit.
    if (!Is_Annotation(items.back())) return false;
  }
  error->clear();
  *field = items;
  return true;
}

// Accepts points such as [3,10,0.25] and, with a validation error, [3,10,0.25,0.3]. One bad point
// refuses the whole curve.
bool Read_Curve(const Json& object, std::optional<std::vector<CurvePoint>>* field, std::string* error) {
  const auto member = object.find("curve");
  if (member == object.end() || member->is_null()) return true;
  *error = "curve must be an array of at most " + std::to_string(kMaxCurvePoints) +
           " [pass, learned, error] triples of a pass from 1, a count from 0 and a number, each perhaps with a "
           "fourth number, its validation error";
  if (!member->is_array() || member->size() > kMaxCurvePoints) return false;
  std::vector<CurvePoint> curve;
  for (const Json& point : *member) {
    // The order of the tests matters. The array and its size come first because indexing a const
    // array past its end is undefined, and each type comes before the get that relies on it. The
    // fourth element is touched only when there are four.
    if (!point.is_array() || point.size() < 3 || point.size() > 4 || !point[0].is_number_integer() ||
        !point[1].is_number_integer() || !point[2].is_number() || point[0].get<int64>() < 1 ||
        point[1].get<int64>() < 0 || point[0].get<int64>() > std::numeric_limits<int32>::max() ||
        point[1].get<int64>() > std::numeric_limits<int32>::max() || (point.size() == 4 && !point[3].is_number())) {
      return false;
    }
    curve.push_back({int32(point[0].get<int64>()), int32(point[1].get<int64>()), point[2].get<double>(),
                     point.size() == 4 ? std::optional<double>(point[3].get<double>()) : std::nullopt});
  }
  error->clear();
  *field = curve;
  return true;
}

// Attributes.
status_t Written(ssize_t written, size_t size) {
  if (written == ssize_t(size)) return B_OK;
  return written < 0 ? status_t(written) : B_IO_ERROR;
}

// The terminating NUL is stored with the text, so "2,4,1" takes 6 bytes.
status_t Write_String(int fd, const char* name, const std::string& value) {
  return Written(fs_write_attr(fd, name, B_STRING_TYPE, 0, value.c_str(), value.size() + 1), value.size() + 1);
}

// Writes the raw bytes of a fixed-size value. An unset value succeeds without writing anything,
// and an attribute of that name already on the file stays as it is.
template <typename T>
status_t Write_Value(int fd, const char* name, uint32 type, const std::optional<T>& value) {
  if (!value) return B_OK;
  return Written(fs_write_attr(fd, name, type, 0, &*value, sizeof(T)), sizeof(T));
}

// Reads a whole attribute, and gives false when it is absent, has another type, is larger than the
// limit or cannot be read in full. The size is checked before the buffer is made, so that a huge
// attribute cannot cause a huge allocation. *bytes is meaningful only after true.
bool Read_Bytes(int fd, const char* name, uint32 type, std::string* bytes) {
  attr_info info;
  if (fs_stat_attr(fd, name, &info) != B_OK || info.type != type || info.size < 0 ||
      info.size > off_t(kMaxLineageTextBytes)) {
    return false;
  }
  bytes->assign(size_t(info.size), '\0');
  return fs_read_attr(fd, name, type, 0, bytes->data(), bytes->size()) == ssize_t(bytes->size());
}

std::optional<std::string> Read_String_Attribute(int fd, const char* name) {
  std::string bytes;
  if (!Read_Bytes(fd, name, B_STRING_TYPE, &bytes)) return std::nullopt;
  return std::string(bytes.c_str());  // up to its NUL
}

// Leaves the value unset unless the attribute has exactly the size of T. The bytes go through
// memcpy because the string's buffer promises no alignment for T.
template <typename T>
void Read_Value(int fd, const char* name, uint32 type, std::optional<T>* value) {
  std::string bytes;
  if (!Read_Bytes(fd, name, type, &bytes) || bytes.size() != sizeof(T)) return;
  T read;
  std::memcpy(&read, bytes.data(), sizeof read);
  *value = read;
}

}  // namespace

// Relies on the comparison covering every field. Write_Lineage_Attributes uses this to decide
// whether the training attribute is needed, so a field the comparison missed would not be stored
// when it is the only one set.
bool NetworkLineage::Empty() const { return *this == NetworkLineage(); }

// The key must have at least one character and the value may be empty: "a=" passes, "=b" and "a"
// do not.
bool Is_Annotation(const std::string& item) {
  const size_t equals = item.find('=');
  return item.size() <= kMaxAnnotationBytes && equals != std::string::npos && equals > 0;
}

// The members up to "curve" are written even when unset, as null; those from "stopped_at_bound" on
// appear only when set. Parse_Lineage_Json treats null and absent alike, so both read back as
// unset.
std::string Lineage_Json(const NetworkLineage& lineage, bool with_curve, const std::string& extra) {
  // `extra` must be empty or a JSON object, as text that does not parse throws. Its members come
  // first in the output, since ordered_json keeps the order of insertion, and one that shares a
  // name with a lineage member written below is overwritten.
  Json object = extra.empty() ? Json::object() : Json::parse(extra);
  object["layers"] = Or_Null(lineage.layers);
  object["learning_rate"] = Or_Null(lineage.learning_rate);
  object["momentum_term"] = Or_Null(lineage.momentum_term);
  object["tolerance"] = Or_Null(lineage.tolerance);
  object["random_seed"] = Or_Null(lineage.random_seed);
  object["tolerated_failures"] = Or_Null(lineage.tolerated_failures);
  object["passes"] = Or_Null(lineage.passes);
  object["unlearned"] = Or_Null(lineage.unlearned);
  object["patterns"] = Or_Null(lineage.patterns);
  object["final_error"] = Or_Null(lineage.final_error);
  object["training_seconds"] = Or_Null(lineage.training_seconds);
  object["data_digest"] = Or_Null(lineage.data_digest);
  object["origin"] = Or_Null(lineage.origin);
  object["annotations"] = lineage.annotations ? Annotations_Object(*lineage.annotations) : Json(nullptr);
  // Without the curve the member is left out altogether. With it, an unset curve gives null and a
  // curve without points gives [], so the two stay distinct.
  if (with_curve) {
    Json curve = Json::array();
    if (lineage.curve) {
      for (const CurvePoint& point : *lineage.curve) {
        Json figures = Json::array({point.pass, point.learned, point.mean_squared_error});
        // The fourth figure is added only when known, which is why Read_Curve takes both three and
        // four elements.
        if (point.validation_error) figures.push_back(*point.validation_error);
        curve.push_back(figures);
      }
    }
    object["curve"] = lineage.curve ? curve : Json(nullptr);
  }
  if (lineage.stopped_at_bound) object["stopped_at_bound"] = *lineage.stopped_at_bound;
  if (lineage.error_function) object["error_function"] = *lineage.error_function;
  if (lineage.output_function) object["output_function"] = *lineage.output_function;
  if (lineage.bias) object["bias"] = *lineage.bias;
  if (lineage.shuffle) object["shuffle"] = *lineage.shuffle;
  if (lineage.validation_fraction) object["validation_fraction"] = *lineage.validation_fraction;
  if (lineage.patience) object["patience"] = *lineage.patience;
  if (lineage.time_limit) object["time_limit"] = *lineage.time_limit;
  if (lineage.parent) object["parent"] = *lineage.parent;
  if (lineage.validation_error) object["validation_error"] = *lineage.validation_error;
  if (lineage.validation_accuracy) object["validation_accuracy"] = *lineage.validation_accuracy;
  if (lineage.best_pass) object["best_pass"] = *lineage.best_pass;
  if (lineage.validation_digest) object["validation_digest"] = *lineage.validation_digest;
  if (lineage.network_id) object["network_id"] = *lineage.network_id;
  // Invalid UTF-8 in an annotation is replaced rather than refused: the items are the client's own bytes.
  return object.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// *lineage is assigned only after every check has passed, so a failure leaves the caller's value
// untouched. Members are looked up by name, and unknown ones, such as those `extra` added in
// Lineage_Json, are ignored.
Status Parse_Lineage_Json(const std::string& text, NetworkLineage* lineage) {
  // Tested before parsing, so that the work and memory spent on the text are bounded.
  if (text.size() > kMaxLineageTextBytes) {
    return Status::Invalid_Argument("the lineage is longer than " + std::to_string(kMaxLineageTextBytes) + " bytes");
  }
  const Json object = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (object.is_discarded()) return Status::Invalid_Argument("the lineage is not JSON");
  if (!object.is_object()) return Status::Invalid_Argument("the lineage is not a JSON object");
  NetworkLineage read;
  std::string error;
  // The chain stops at the first member that is refused, so the error names that one alone. The
  // counts start at 0, while random_seed may be any int32, negative ones included.
  const bool ok = Read_Layers(object, &read.layers, &error) &&
                  Read_Double(object, "learning_rate", &read.learning_rate, &error) &&
                  Read_Double(object, "momentum_term", &read.momentum_term, &error) &&
                  Read_Double(object, "tolerance", &read.tolerance, &error) &&
                  Read_Int(object, "random_seed", std::numeric_limits<int32>::min(), &read.random_seed, &error) &&
                  Read_Int(object, "tolerated_failures", 0, &read.tolerated_failures, &error) &&
                  Read_Int(object, "passes", 0, &read.passes, &error) &&
                  Read_Int(object, "unlearned", 0, &read.unlearned, &error) &&
                  Read_Int(object, "patterns", 0, &read.patterns, &error) &&
                  Read_Double(object, "final_error", &read.final_error, &error) &&
                  Read_Double(object, "training_seconds", &read.training_seconds, &error) &&
                  Read_String(object, "data_digest", kMaxDigestBytes, &read.data_digest, &error) &&
                  Read_String(object, "origin", kMaxOriginBytes, &read.origin, &error) &&
                  Read_Annotations(object, &read.annotations, &error) && Read_Curve(object, &read.curve, &error) &&
                  Read_Bool(object, "stopped_at_bound", &read.stopped_at_bound, &error) &&
                  Read_String(object, "error_function", kMaxOriginBytes, &read.error_function, &error) &&
                  Read_String(object, "output_function", kMaxOriginBytes, &read.output_function, &error) &&
                  Read_Bool(object, "bias", &read.bias, &error) && Read_Bool(object, "shuffle", &read.shuffle, &error) &&
                  Read_Double(object, "validation_fraction", &read.validation_fraction, &error) &&
                  Read_Int(object, "patience", 0, &read.patience, &error) &&
                  Read_Double(object, "time_limit", &read.time_limit, &error) &&
                  Read_String(object, "parent", kMaxOriginBytes, &read.parent, &error) &&
                  Read_Double(object, "validation_error", &read.validation_error, &error) &&
                  Read_Double(object, "validation_accuracy", &read.validation_accuracy, &error) &&
                  Read_Int(object, "best_pass", 0, &read.best_pass, &error) &&
                  Read_String(object, "validation_digest", kMaxDigestBytes, &read.validation_digest, &error) &&
                  Read_String(object, "network_id", kMaxDigestBytes, &read.network_id, &error);
  // Read_String has only limited the length; the form of the id is checked here, after the chain,
  // because it needs a message of its own.
  if (ok && read.network_id && !Is_Network_Id(*read.network_id)) {
    return Status::Invalid_Argument("the lineage's network_id \"" + *read.network_id +
                                    "\" is not a network id (36 characters, 8-4-4-4-12 hexadecimal digits)");
  }
  // Each helper's message begins with the member's name, which gives for example "the lineage's
  // passes must be an integer from 0 to 2147483647".
  if (!ok) return Status::Invalid_Argument("the lineage's " + error);
  *lineage = read;
  return Status::OK();
}

// Writes one attribute for each field that is set, and stops at the first failure, whose status it
// returns. Attributes written before the failure stay on the file; undoing them is up to the
// caller.
status_t Write_Lineage_Attributes(int fd, const NetworkLineage& lineage) {
  status_t result = B_OK;
  if (lineage.layers) {
    std::string text;
    // The comma goes before each size but the first: "2", then "2,4", then "2,4,1".
    for (const int32 size : *lineage.layers) text += (text.empty() ? "" : ",") + std::to_string(size);
    result = Write_String(fd, kLayersAttribute, text);
  }
  if (result == B_OK) result = Write_Value(fd, kLearningRateAttribute, B_DOUBLE_TYPE, lineage.learning_rate);
  if (result == B_OK) result = Write_Value(fd, kMomentumTermAttribute, B_DOUBLE_TYPE, lineage.momentum_term);
  if (result == B_OK) result = Write_Value(fd, kToleranceAttribute, B_DOUBLE_TYPE, lineage.tolerance);
  if (result == B_OK) result = Write_Value(fd, kRandomSeedAttribute, B_INT32_TYPE, lineage.random_seed);
  if (result == B_OK) {
    result = Write_Value(fd, kToleratedFailuresAttribute, B_INT32_TYPE, lineage.tolerated_failures);
  }
  if (result == B_OK) result = Write_Value(fd, kPassesAttribute, B_INT32_TYPE, lineage.passes);
  if (result == B_OK) result = Write_Value(fd, kUnlearnedAttribute, B_INT32_TYPE, lineage.unlearned);
  if (result == B_OK) result = Write_Value(fd, kPatternsAttribute, B_INT32_TYPE, lineage.patterns);
  if (result == B_OK) result = Write_Value(fd, kFinalErrorAttribute, B_DOUBLE_TYPE, lineage.final_error);
  if (result == B_OK) result = Write_Value(fd, kTrainingSecondsAttribute, B_DOUBLE_TYPE, lineage.training_seconds);
  if (result == B_OK && lineage.data_digest) result = Write_String(fd, kDataDigestAttribute, *lineage.data_digest);
  if (result == B_OK && lineage.origin) result = Write_String(fd, kOriginAttribute, *lineage.origin);
  // Stored as an array of the "key=value" items, as the struct holds them, and not as the object
  // that Lineage_Json makes. Invalid UTF-8 is replaced, since dump would otherwise throw on it.
  if (result == B_OK && lineage.annotations) {
    result = Write_String(fd, kAnnotationsAttribute,
                          Json(*lineage.annotations).dump(-1, ' ', false, Json::error_handler_t::replace));
  }
  if (result == B_OK && lineage.curve) {
    // The points are packed field by field because CurvePoint also holds an optional, so its
    // memory is not the stored layout. Three points take 48 bytes, and the second starts at byte
    // 16.
    std::string bytes(lineage.curve->size() * kCurvePointBytes, '\0');
    for (size_t i = 0; i < lineage.curve->size(); ++i) {
      const CurvePoint& point = (*lineage.curve)[i];
      std::memcpy(&bytes[i * kCurvePointBytes], &point.pass, 4);
      std::memcpy(&bytes[i * kCurvePointBytes + 4], &point.learned, 4);
      std::memcpy(&bytes[i * kCurvePointBytes + 8], &point.mean_squared_error, 8);
    }
    result = Written(fs_write_attr(fd, kCurveAttribute, B_RAW_TYPE, 0, bytes.data(), bytes.size()), bytes.size());
  }
  const auto validated = [](const CurvePoint& point) { return point.validation_error.has_value(); };
  // The validation errors are matched to the curve by position, so there is one double for each
  // point even where most have none. Two points of which only the second has the error 0.3 give 16
  // bytes: NaN, then 0.3.
  if (result == B_OK && lineage.curve && std::any_of(lineage.curve->begin(), lineage.curve->end(), validated)) {
    std::string bytes(lineage.curve->size() * sizeof(double), '\0');
    for (size_t i = 0; i < lineage.curve->size(); ++i) {
      const double error = (*lineage.curve)[i].validation_error.value_or(std::numeric_limits<double>::quiet_NaN());
      std::memcpy(&bytes[i * sizeof(double)], &error, sizeof(double));
    }
    result = Written(fs_write_attr(fd, kValidationCurveAttribute, B_RAW_TYPE, 0, bytes.data(), bytes.size()),
                     bytes.size());
  }
  if (result == B_OK) result = Write_Value(fd, kStoppedAtBoundAttribute, B_BOOL_TYPE, lineage.stopped_at_bound);
  // Gathers the fields that share the training attribute. stopped_at_bound and network_id are not
  // among them, having attributes of their own. A field added to this group needs a line here, one
  // in Read_Lineage_Attributes and one in each JSON function, or it is lost between writing and
  // reading.
  NetworkLineage training;
  training.error_function = lineage.error_function;
  training.output_function = lineage.output_function;
  training.bias = lineage.bias;
  training.shuffle = lineage.shuffle;
  training.validation_fraction = lineage.validation_fraction;
  training.patience = lineage.patience;
  training.time_limit = lineage.time_limit;
  training.parent = lineage.parent;
  training.validation_error = lineage.validation_error;
  training.validation_accuracy = lineage.validation_accuracy;
  training.best_pass = lineage.best_pass;
  training.validation_digest = lineage.validation_digest;
  // The JSON also holds the earlier members as nulls, which the parser reads as unset, so the
  // reader takes only this group from it.
  if (result == B_OK && !training.Empty()) {
    result = Write_String(fd, kTrainingAttribute, Lineage_Json(training, /*with_curve=*/false));
  }
  if (result == B_OK && lineage.network_id) result = Write_String(fd, kNetworkIdAttribute, *lineage.network_id);
  return result;
}

// Reports no failure: an attribute that is absent, of the wrong type or of the wrong size leaves
// its field unset, and the others are still read.
void Read_Lineage_Attributes(int fd, NetworkLineage* lineage) {
  *lineage = NetworkLineage();
  if (const std::optional<std::string> text = Read_String_Attribute(fd, kLayersAttribute)) {
    std::vector<int32> layers;
    size_t start = 0;
    // When no comma is left, find gives npos and min turns it into the text's length, which makes
    // the last piece end there. For "2,4,1" start goes 0, 2, 4 and then 6, which is past the
    // length of 5 and ends the loop.
    while (start <= text->size()) {
      const size_t comma = std::min(text->find(',', start), text->size());
      layers.push_back(int32(std::atol(text->substr(start, comma - start).c_str())));
      start = comma + 1;
    }
    lineage->layers = layers;
  }
  Read_Value(fd, kLearningRateAttribute, B_DOUBLE_TYPE, &lineage->learning_rate);
  Read_Value(fd, kMomentumTermAttribute, B_DOUBLE_TYPE, &lineage->momentum_term);
  Read_Value(fd, kToleranceAttribute, B_DOUBLE_TYPE, &lineage->tolerance);
  Read_Value(fd, kRandomSeedAttribute, B_INT32_TYPE, &lineage->random_seed);
  Read_Value(fd, kToleratedFailuresAttribute, B_INT32_TYPE, &lineage->tolerated_failures);
  Read_Value(fd, kPassesAttribute, B_INT32_TYPE, &lineage->passes);
  Read_Value(fd, kUnlearnedAttribute, B_INT32_TYPE, &lineage->unlearned);
  Read_Value(fd, kPatternsAttribute, B_INT32_TYPE, &lineage->patterns);
  Read_Value(fd, kFinalErrorAttribute, B_DOUBLE_TYPE, &lineage->final_error);
  Read_Value(fd, kTrainingSecondsAttribute, B_DOUBLE_TYPE, &lineage->training_seconds);
  lineage->data_digest = Read_String_Attribute(fd, kDataDigestAttribute);
  lineage->origin = Read_String_Attribute(fd, kOriginAttribute);
  // Text that is not a JSON array leaves the annotations unset, and an element that is not a
  // string is passed over. Parsing without exceptions keeps a damaged attribute from throwing.
  if (const std::optional<std::string> text = Read_String_Attribute(fd, kAnnotationsAttribute)) {
    const Json items = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (items.is_array()) {
      std::vector<std::string> annotations;
      for (const Json& item : items) {
        if (item.is_string()) annotations.push_back(item.get<std::string>());
      }
      lineage->annotations = annotations;
    }
  }
  std::string bytes;
  // A size that is not a multiple of 16 cannot be whole points, and the curve is then left unset.
  // A size of 0 gives a curve without points, as it was written.
  if (Read_Bytes(fd, kCurveAttribute, B_RAW_TYPE, &bytes) && bytes.size() % kCurvePointBytes == 0) {
    std::vector<CurvePoint> curve(bytes.size() / kCurvePointBytes);
    for (size_t i = 0; i < curve.size(); ++i) {
      std::memcpy(&curve[i].pass, &bytes[i * kCurvePointBytes], 4);
      std::memcpy(&curve[i].learned, &bytes[i * kCurvePointBytes + 4], 4);
      std::memcpy(&curve[i].mean_squared_error, &bytes[i * kCurvePointBytes + 8], 8);
    }
    // The buffer can be used again because the points have been copied out of it. The validation
    // errors are taken only when there is one for each point; otherwise the curve is kept without
    // them.
    if (Read_Bytes(fd, kValidationCurveAttribute, B_RAW_TYPE, &bytes) &&
        bytes.size() == curve.size() * sizeof(double)) {
      for (size_t i = 0; i < curve.size(); ++i) {
        double error;
        std::memcpy(&error, &bytes[i * sizeof(double)], sizeof(double));
        // NaN is the writer's mark for a point without a validation error, so it becomes unset
        // again.
        if (!std::isnan(error)) curve[i].validation_error = error;
      }
    }
    lineage->curve = curve;
  }
  std::optional<uint8> stopped;  // a byte, so that any value reads as a bool
  Read_Value(fd, kStoppedAtBoundAttribute, B_BOOL_TYPE, &stopped);
  if (stopped) lineage->stopped_at_bound = *stopped != 0;
  NetworkLineage training;
  // The group is read as a whole: when its JSON is refused, for one bad member or more, all of
  // these fields stay unset.
  if (const std::optional<std::string> text = Read_String_Attribute(fd, kTrainingAttribute);
      text && Parse_Lineage_Json(*text, &training).Ok()) {
    lineage->error_function = training.error_function;
    lineage->output_function = training.output_function;
    lineage->bias = training.bias;
    lineage->shuffle = training.shuffle;
    lineage->validation_fraction = training.validation_fraction;
    lineage->patience = training.patience;
    lineage->time_limit = training.time_limit;
    lineage->parent = training.parent;
    lineage->validation_error = training.validation_error;
    lineage->validation_accuracy = training.validation_accuracy;
    lineage->best_pass = training.best_pass;
    lineage->validation_digest = training.validation_digest;
  }
  lineage->network_id = Read_String_Attribute(fd, kNetworkIdAttribute);
}

// Fills 16 bytes from four random words and prints them as 32 hexadecimal digits with 4 dashes, a
// form that Is_Network_Id accepts. Six bits are then fixed by the version and variant, which
// leaves 122 random ones.
std::string New_Network_Id() {
  std::random_device source;  // the kernel's random bytes
  uint8 bytes[16];
  for (size_t i = 0; i < sizeof bytes; i += 4) {
    const uint32 word = source();
    std::memcpy(&bytes[i], &word, 4);
  }
  // Only the upper four bits are replaced: 0xab becomes 0x4b, so the third group of the text
  // always begins with 4.
  bytes[6] = uint8((bytes[6] & 0x0f) | 0x40);  // version 4: random
  // Only the upper two bits are replaced: 0xff becomes 0xbf, so the fourth group begins with 8, 9,
  // a or b.
  bytes[8] = uint8((bytes[8] & 0x3f) | 0x80);  // the variant of RFC 9562
  // 36 characters and the terminating NUL.
  char text[37];
  snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
           bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
           bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

// Checks the form alone: digits of either case are accepted, and the version and variant are not
// looked at.
bool Is_Network_Id(const std::string& text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // One comparison refuses both a missing dash at positions 8, 13, 18 and 23 and a dash anywhere
    // else.
    if (dash != (text[i] == '-')) return false;
    // The cast is needed because isxdigit is undefined for negative values, which a plain char can
    // have for bytes from 0x80 up.
    if (!dash && !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

// Takes nanoseconds since the start of 1970 and splits them into whole seconds, for the calendar,
// and the rest, for the fraction. 1500000000 gives "1970-01-01T00:00:01.500000000Z".
std::string Rfc3339_Utc(int64 nanoseconds) {
  const time_t seconds = time_t(nanoseconds / 1'000'000'000);
  tm utc;
  // gmtime_r fills the caller's own tm, where gmtime would use a buffer shared between threads.
  gmtime_r(&seconds, &utc);
  char text[64];
  const size_t length = strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  char fraction[16];
  // The fraction is padded with zeros to nine digits; without that, 5 nanoseconds would read as
  // half a second.
  snprintf(fraction, sizeof fraction, ".%09lldZ", static_cast<long long>(nanoseconds % 1'000'000'000));
  return std::string(text, length) + fraction;
}
