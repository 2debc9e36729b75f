// NetworkLineage: where a stored network came from and how it was trained, kept with it in the store (as
// typed attributes in the catalogue and as a line of its sidecar, docs/store.md) and given to clients as a
// JSON object by the list and export requests (docs/protocol.md).
//
// Every field is optional: a network stored before lineage was kept has none, an imported one has what its
// importer gave. The JSON object always names every field (null for one that is not known), in the order of
// the struct; "curve" only when asked for, and "stopped_at_bound" and the members after it only when they are
// set, so that the lineage of every network trained without them reads as it always has.
//
// Pure values and functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/support_defs.h"
#include "protocol/learn_request.h"
#include "protocol/network_requests.h"
#include "server/base/status.h"
#include "server/store/training_curve.h"

// Points are equal when all their figures are (for comparing lineages).
inline bool operator==(const CurvePoint& a, const CurvePoint& b) {
  return a.pass == b.pass && a.learned == b.learned && a.mean_squared_error == b.mean_squared_error &&
         a.validation_error == b.validation_error;
}

struct NetworkLineage {
  std::optional<std::vector<int32>> layers;  // neurons per layer, input layer first
  std::optional<double> learning_rate;
  std::optional<double> momentum_term;
  std::optional<double> tolerance;
  // The seed the network was built with: sent back as "random_seed" it trains the same network again.
  std::optional<int32> random_seed;
  std::optional<int32> tolerated_failures;
  std::optional<int32> passes;
  std::optional<int32> unlearned;
  std::optional<int32> patterns;
  std::optional<double> final_error;       // mean squared error of the last pass
  std::optional<double> training_seconds;
  std::optional<std::string> data_digest;  // server/work/data_digest.h
  std::optional<std::string> origin;       // kOriginTrained or kOriginImported
  // The learn request's "annotations" items, "key=value", as they were given.
  std::optional<std::vector<std::string>> annotations;
  std::optional<std::vector<CurvePoint>> curve;  // server/store/training_curve.h
  // True for a network that a learn with "keep_unconverged" stored when training reached its bound unconverged.
  std::optional<bool> stopped_at_bound;
  // The learn's training fields beyond the first ones (protocol/learn_request.h), each only when the learn
  // gave it, and what its validation found; with the patterns and the seed they train the network again.
  std::optional<std::string> error_function;
  std::optional<std::string> output_function;
  std::optional<bool> bias;
  std::optional<bool> shuffle;
  std::optional<double> validation_fraction;
  std::optional<int32> patience;
  std::optional<double> time_limit;  // seconds
  std::optional<std::string> parent;   // a warm start's network: its file, as List names it
  std::optional<double> validation_error;     // at the best pass
  std::optional<double> validation_accuracy;  // at the best pass, for classes
  std::optional<int32> best_pass;
  // The learn's own validation patterns ("validation_input_values"), digested as data_digest is.
  std::optional<std::string> validation_digest;
  // The network's stable id (New_Network_Id), made when it is stored by a learn or an import and kept by
  // export and import; it stays with the network whatever its generation.
  std::optional<std::string> network_id;

  bool Empty() const;
  bool operator==(const NetworkLineage&) const = default;
};

inline constexpr const char* kOriginTrained = "trained";
inline constexpr const char* kOriginImported = "imported";

// The bounds of what a lineage may hold, on import and in the learn request's "annotations".
inline constexpr size_t kMaxAnnotations = protocol::kMaxAnnotations;
inline constexpr size_t kMaxAnnotationBytes = protocol::kMaxAnnotationBytes;
inline constexpr size_t kMaxLineageLayers = protocol::kMaxLayers;
inline constexpr size_t kMaxCurvePoints = TrainingCurve::kMaxPoints;
inline constexpr size_t kMaxLineageTextBytes = protocol::kMaxLineageBytes;  // far more than the largest above
inline constexpr size_t kMaxDigestBytes = 128;
inline constexpr size_t kMaxOriginBytes = 64;

// Whether `item` is an annotation: at most kMaxAnnotationBytes bytes, a non-empty key before the first '='.
bool Is_Annotation(const std::string& item);

// The lineage as one JSON object, in one line (its members in the struct's order, "annotations" an object
// of the items' keys and values, "curve" [[pass, learned, error], ...] only when `with_curve`, a point with a
// validation error [pass, learned, error, validation error]). `extra` members (a JSON object's text, may be
// empty) come first, for the list's generation, file, created and size_bytes.
std::string Lineage_Json(const NetworkLineage& lineage, bool with_curve, const std::string& extra = "");

// Reads a lineage from the JSON text that Lineage_Json gives (with or without "curve"; members it does not
// know are skipped, null ones stay unset). Invalid_Argument, naming what is wrong, when the text is not a
// JSON object, a member has the wrong type or is out of its bounds (the bounds above; layers of at least
// 2 sizes of at least 1; an annotation key given twice); *lineage is then unchanged.
Status Parse_Lineage_Json(const std::string& text, NetworkLineage* lineage);

// The catalogue attributes of a lineage (docs/store.md), on an open file of the platform (fs_open). Write
// writes the fields that are set (inside a BAttributeTransaction the writes join it); B_OK or the first
// failing status. Read reads those the file has; an attribute of the wrong type or size is skipped.
status_t Write_Lineage_Attributes(int fd, const NetworkLineage& lineage);
void Read_Lineage_Attributes(int fd, NetworkLineage* lineage);

// A new network id: 128 random bits as a UUID text, "8-4-4-4-12" lower-case hexadecimal digits.
std::string New_Network_Id();
// Whether `text` is written as a network id is (36 characters, hexadecimal digits and the four '-').
bool Is_Network_Id(const std::string& text);

// "2026-12-25T10:48:00.123456789Z" for nanoseconds since 1970.
std::string Rfc3339_Utc(int64 nanoseconds);
