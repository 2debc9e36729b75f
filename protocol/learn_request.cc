/*
 * Describes the learn request as one table of fields, and writes, reads and checks requests by
 * walking that table. Reading binds the rows to a LearnRequest and takes the patterns either from
 * the two vector fields or, through Read_Learn_Data, from bytes attached to the message. Both ways
 * then meet in the same checks between optional fields, which rely on the layers and pattern count
 * already being set. Writing walks the same rows in the same order but takes the four vector
 * fields from spans, so the patterns need not lie in the request.
 */
#include "protocol/learn_request.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <string_view>
#include <tuple>

#include "protocol/protocol.h"

namespace protocol {
namespace {

using L = LearnRequest;

// The learn request, field by field. The "not found" texts are the protocol's; the checks after them are
// ours. No output is ever strictly within 0 of its target, so a tolerance of 0 could only end at a bound.
// The network's size is bounded in layers, links and neurons, the links as the layers are read and the
// neurons after them, so that a network too big in both is refused for its links, as it always was.
constexpr FieldRow<LearnRequest> kFields[] = {
    {{.name = kSignatureApp, .type = B_STRING_TYPE, .mistyped = Mistyped::kMissing}, &L::signature_app},
    {{.name = kLearningRate,
      .type = B_DOUBLE_TYPE,
      .missing = kErrLearningRate,
      .mistyped = Mistyped::kMissing,
      .checks = {Finite()}},
     &L::learning_rate},
    {{.name = kMomentumTerm,
      .type = B_DOUBLE_TYPE,
      .missing = kErrMomentumTerm,
      .mistyped = Mistyped::kMissing,
      .checks = {Finite()}},
     &L::momentum_term},
    {{.name = kTolerance,
      .type = B_DOUBLE_TYPE,
      .missing = kErrTolerance,
      .mistyped = Mistyped::kMissing,
      .checks = {Finite(), Above(0)}},
     &L::tolerance},
    {{.name = kNeuronsInLayer,
      .type = B_INT32_TYPE,
      .shape = Shape::kList,
      .missing = kErrLayers,
      .checks = {Type(), Items_At_Least(Literal(2), "must give at least two layers (input and output)"),
                 Items_At_Most(Literal(kMaxLayers), "must give at most {bound} layers"), Each_At_Least(1),
                 Links_At_Most(kMaxLinks, "gives a network of more than {bound} links"),
                 Sum_At_Most(kMaxNeurons, "gives a network of more than {bound} neurons")}},
     &L::layers},
    {{.name = kInputValues,
      .type = B_DOUBLE_TYPE,
      .shape = Shape::kVectors,
      .missing = kErrInputValues,
      .width = First_Item_Of(kNeuronsInLayer),
      .checks = {Items_At_Most(Parameter(),
                               "holds {count} patterns; this server takes at most {bound} (its --max-patterns)"),
                 Type(),
                 Width("item {item} holds {held} doubles; the input layer has {bound} neurons"), Finite_Items()}},
     &L::inputs, &L::pattern_count},
    {{.name = kOutputValues,
      .type = B_DOUBLE_TYPE,
      .shape = Shape::kVectors,
      .missing = kErrOutputValues,
      .width = Last_Item_Of(kNeuronsInLayer),
      .same_count_as = kInputValues,
      .count_differs = kErrPatternCounts,
      .checks = {Type(), Width("item {item} holds {held} doubles; the output layer has {bound} neurons"),
                 Finite_Items()}},
     &L::outputs},
    {{.name = kMaxPasses, .type = B_INT32_TYPE, .presence = Presence::kOptional, .checks = {Type(), At_Least(1)}},
     &L::max_passes},
    {{.name = kRandomSeed, .type = B_INT32_TYPE, .presence = Presence::kOptional, .checks = {Type()}},
     &L::random_seed},
    {{.name = kToleratedFailures,
      .type = B_INT32_TYPE,
      .presence = Presence::kOptional,
      .checks = {Type(), Between_Zero_And(Item_Count_Of(kInputValues),
                                          "must be between 0 and the number of patterns ({bound})")}},
     &L::tolerated_failures},
    {{.name = kProgressInterval,
      .type = B_INT32_TYPE,
      .presence = Presence::kOptional,
      .checks = {Type(), Not_Negative()}},
     &L::progress_interval_ms},
    {{.name = kRequestToken, .type = B_STRING_TYPE, .presence = Presence::kOptional, .mistyped = Mistyped::kMissing},
     &L::request_token},
    {{.name = kAnnotations,
      .type = B_STRING_TYPE,
      .shape = Shape::kList,
      .presence = Presence::kOptional,
      .checks = {Type(), Items_At_Most(Literal(kMaxAnnotations), "must give at most {bound} items"),
                 Key_Value(kMaxAnnotationBytes)}},
     &L::annotations},
    {{.name = kKeepUnconverged, .type = B_BOOL_TYPE, .presence = Presence::kOptional, .checks = {Type()}},
     &L::keep_unconverged},
    {{.name = kProgressError, .type = B_BOOL_TYPE, .presence = Presence::kOptional, .checks = {Type()}},
     &L::progress_error},
    {{.name = kErrorFunction, .type = B_STRING_TYPE, .presence = Presence::kOptional, .checks = {Type()}},
     &L::error_function},
    {{.name = kOutputFunction, .type = B_STRING_TYPE, .presence = Presence::kOptional, .checks = {Type()}},
     &L::output_function},
    {{.name = kBias, .type = B_BOOL_TYPE, .presence = Presence::kOptional, .checks = {Type()}}, &L::bias},
    {{.name = kShuffle, .type = B_BOOL_TYPE, .presence = Presence::kOptional, .checks = {Type()}}, &L::shuffle},
    {{.name = kValidationFraction,
      .type = B_DOUBLE_TYPE,
      .presence = Presence::kOptional,
      .checks = {Type(), Finite(), Above(0)}},
     &L::validation_fraction},
    {{.name = kPatience, .type = B_INT32_TYPE, .presence = Presence::kOptional, .checks = {Type(), At_Least(1)}},
     &L::patience},
    {{.name = kWarmStart, .type = B_INT32_TYPE, .presence = Presence::kOptional, .checks = {Type()}},
     &L::warm_start},
    {{.name = kValidationInputValues,
      .type = B_DOUBLE_TYPE,
      .shape = Shape::kVectors,
      .presence = Presence::kOptional,
      .width = First_Item_Of(kNeuronsInLayer),
      .checks = {Type(), Width("item {item} holds {held} doubles; the input layer has {bound} neurons"),
                 Finite_Items()}},
     &L::validation_inputs, &L::validation_count},
    {{.name = kValidationOutputValues,
      .type = B_DOUBLE_TYPE,
      .shape = Shape::kVectors,
      .presence = Presence::kOptional,
      .width = Last_Item_Of(kNeuronsInLayer),
      .checks = {Type(), Width("item {item} holds {held} doubles; the output layer has {bound} neurons"),
                 Finite_Items()}},
     &L::validation_outputs},
    {{.name = kTimeLimit,
      .type = B_DOUBLE_TYPE,
      .presence = Presence::kOptional,
      .checks = {Type(), Finite(), Above(0)}},
     &L::time_limit},
    {{.name = kWarmStartId, .type = B_STRING_TYPE, .presence = Presence::kOptional, .checks = {Type(), Bytes_At_Most(64)}},
     &L::warm_start_id},
    {{.name = kWarmStartName,
      .type = B_STRING_TYPE,
      .presence = Presence::kOptional,
      .checks = {Type(), Bytes_At_Most(kMaxNetworkNameBytes)}},
     &L::warm_start_name},
};
// Checked at compile time, so a row that breaks the rules of the description stops the build
// instead of failing on a request.
static_assert(Well_Formed(std::span<const FieldRow<LearnRequest>>(kFields)));

// The row of `name` in kFields.
size_t Row_Of(const char* name) {
  // The loop has no end test: `name` must be in the table, or it runs past the last row. Names are
  // compared as text, since equal constants need not share an address.
  size_t row = 0;
  while (std::string_view(kFields[row].field.name) != name) ++row;
  return row;
}

// The patterns of the bytes attached to `message`, in place of its vector fields (see Read_Learn_Request).
bool Read_Learn_Data(const BMessage& message, int64 pattern_bound, LearnRequest* request, std::string* error) {
  type_code type = 0;
  // A field of either name counts, whatever its type, because only its presence matters here.
  // Without this refusal a message could carry two different sets of patterns.
  if (message.GetInfo(kInputValues, &type) == B_OK || message.GetInfo(kOutputValues, &type) == B_OK) {
    *error = std::string(kData) + " is given with " + kInputValues + " or " + kOutputValues +
             ": the patterns come from the one or the others";
    return false;
  }
  // Each binding ties a table row to its member of *request. The list is used in two parts, before
  // and after the pattern vectors, with the attached bytes checked in between, which keeps the
  // order of checks of a message without them.
  std::vector<Binding> rows = Bind(Learn_Request_Fields(), request);
  const size_t inputs_row = Row_Of(kInputValues);
  const size_t outputs_row = Row_Of(kOutputValues);
  // The rows before the input vectors include the layers, which must be read and checked first:
  // they give the widths used below. No row in this part takes its bound from the parameter, hence
  // nullopt.
  if (!Read_Fields(std::span<const Binding>(rows).subspan(0, inputs_row), message, std::nullopt, error)) return false;

  const BMappedBytes& bytes = *message.Attached();
  const int64 n_in = request->layers.front();
  const int64 n_out = request->layers.back();
  // The layer checks let through at least two layers of at least one neuron, so this is at least
  // 16 and can be divided by; the bound on neurons keeps it far from overflow. Layers 2, 3, 1 give
  // (2 + 1) * 8 = 24 bytes.
  const int64 pattern_bytes = (n_in + n_out) * int64(sizeof(double));
  const int64 size = int64(bytes.Size());
  const std::string shape = " of " + std::to_string(n_in) + " inputs and " + std::to_string(n_out) + " targets (" +
                            std::to_string(pattern_bytes) + " bytes a pattern)";
  // Zero is tested first, since 0 % pattern_bytes is 0 and empty bytes would otherwise pass as
  // whole patterns once the size test was gone. With 24 bytes a pattern, 16 is less than one
  // pattern, 60 is no whole number, and 72 passes as 3 patterns.
  const char* wrong = size == 0                   ? "no whole number of patterns, holding none"
                      : size < pattern_bytes      ? "less than one pattern"
                      : size % pattern_bytes != 0 ? "no whole number of patterns"
                                                  : nullptr;
  if (wrong != nullptr) {
    *error = std::string(kData) + " holds " + std::to_string(size) + " bytes, " + wrong + shape;
    return false;
  }
  const int64 count = size / pattern_bytes;
  // The count is stored as an int32, so that type's maximum is the bound even when the caller sets
  // none. Together with the test below it makes the later cast lossless.
  const int64 bound = std::min<int64>(pattern_bound, std::numeric_limits<int32>::max());
  if (count > bound) {
    *error = std::string(kData) + " holds " + std::to_string(count) + " patterns; this server takes at most " +
             std::to_string(bound) + " (its --max-patterns)";
    return false;
  }
  // The bytes hold all inputs first and then all targets, not pattern after pattern. With 3
  // patterns of 2 inputs and 1 target, the inputs are values 0 to 5 and the targets values 6 to 8.
  const double* values = static_cast<const double*>(bytes.Data());
  const std::span<const double> inputs(values, size_t(count * n_in));
  const std::span<const double> outputs(values + count * n_in, size_t(count * n_out));
  // All inputs are checked before any target, and the first bad value is the one reported.
  for (const auto& [part, width, what] : {std::tuple{inputs, n_in, "input"}, std::tuple{outputs, n_out, "target"}}) {
    const auto bad = std::find_if(part.begin(), part.end(), [](double value) { return !std::isfinite(value); });
    if (bad != part.end()) {
      // The flat index is turned into a pattern and a place within it, both counted from 0: index
      // 5 at width 2 is pattern 2, input 1.
      const int64 at = bad - part.begin();
      *error = std::string(kData) + " pattern " + std::to_string(at / width) + " " + what + " " +
               std::to_string(at % width) + " is not a finite number";
      return false;
    }
  }
  request->pattern_count = int32(count);
  // The two spans below point into the mapped bytes and own nothing. Sharing ownership here keeps
  // them valid after the message is gone, so whoever copies the spans elsewhere must keep `data`
  // alive too.
  request->data = message.Attached();
  request->data_inputs = inputs;
  request->data_outputs = outputs;

  // The rows after the vectors, their counts of patterns the data's.
  std::vector<FieldSpec> after;
  // The bindings are pointed at elements of this vector, so it must not reallocate while it grows.
  // Reserving a place for every row guarantees that; it must also outlive the Read_Fields call
  // that ends the function.
  after.reserve(rows.size());
  for (size_t r = outputs_row + 1; r < rows.size(); ++r) {
    FieldSpec spec = *rows[r].field;
    // The bound on tolerated failures is the item count of the input vectors, a field this message
    // does not have. In a copy of the row, the table being constant, that operand becomes the
    // parameter, and the count found in the bytes is passed as the parameter below. For 3
    // patterns, 0 to 3 failures are then accepted.
    for (size_t c = 0; c < spec.checks.size(); ++c) {
      if (spec.checks[c].operand.from == Operand::From::kItemCountOf) spec.checks[c].operand = Parameter();
    }
    after.push_back(spec);
    rows[r].field = &after.back();
  }
  // Starting after the output row skips both pattern vectors, which stand next to each other in
  // the table. A row put between them would be read by neither call.
  return Read_Fields(std::span<const Binding>(rows).subspan(outputs_row + 1), message, count, error);
}

}  // namespace

std::span<const FieldRow<LearnRequest>> Learn_Request_Fields() { return kFields; }

// Writes the request's own four vectors. Patterns held as attached bytes lie in data_inputs and
// data_outputs, which are not looked at here; they go through the overload that takes
// LearnPatterns.
status_t Write_Learn_Request(const LearnRequest& request, BMessage* message) {
  return Write_Learn_Request(
      request, {request.inputs, request.outputs, request.validation_inputs, request.validation_outputs}, message);
}

status_t Write_Learn_Request(const LearnRequest& request, const LearnPatterns& patterns, BMessage* message) {
  message->MakeEmpty();
  message->what = kLearnRequest;
  // front() and back() are undefined on an empty vector, so a request without layers gets width 0
  // instead.
  const int64 n_in = request.layers.empty() ? 0 : request.layers.front();
  const int64 n_out = request.layers.empty() ? 0 : request.layers.back();
  const struct {
    const char* name;
    std::span<const double> values;
    int64 width;
  } vectors[] = {{kInputValues, patterns.inputs, n_in},
                 {kOutputValues, patterns.outputs, n_out},
                 {kValidationInputValues, patterns.validation_inputs, n_in},
                 {kValidationOutputValues, patterns.validation_outputs, n_out}};
  // Row by row, in the table's order, the vector rows from `patterns`.
  const std::vector<ConstBinding> rows = Bind(Learn_Request_Fields(), request);
  // Rows are written one at a time so that the vectors land at their places in the table's order
  // rather than before or after all other fields.
  for (const ConstBinding& row : rows) {
    const auto vector = std::find_if(std::begin(vectors), std::end(vectors), [&](const auto& v) {
      return std::string_view(v.name) == row.field->name;
    });
    // A row named in `vectors` is written from its span and its member of the request is ignored;
    // any other row is written from the request as a list of one.
    const status_t status = vector != std::end(vectors)
                                ? Write_Vectors(vector->name, vector->values, vector->width, message)
                                : Write_Fields(std::span<const ConstBinding>(&row, 1), std::nullopt, message);
    // The first failure ends the writing and leaves the message partly filled, so it must not be
    // sent then.
    if (status != B_OK) return status;
  }
  return B_OK;
}

// These texts repeat by hand those built in Read_Learn_Request. A check added, reworded or moved
// there needs the same change here, with "#" for each number.
std::vector<std::string> Learn_Option_Texts() {
  return {"error_function must be squared or cross_entropy",
          "output_function must be sigmoid or softmax",
          "output_function softmax needs error_function cross_entropy",
          "validation_fraction and validation_input_values exclude each other: give one of them",
          "validation_output_values holds # patterns, validation_input_values #: one target per input",
          "validation_fraction must be below 1",
          "validation_fraction holds out none or all of the # patterns",
          "patience needs validation_fraction",
          "warm_start, warm_start_id and warm_start_name each name the network to start from: give one of them"};
}

bool Read_Learn_Request(const BMessage& message, int32 max_patterns, LearnRequest* request, std::string* error) {
  // Zero or a negative number means no bound, expressed as the largest int64 so that the
  // comparisons need no special case.
  const int64 pattern_bound = max_patterns > 0 ? int64(max_patterns) : std::numeric_limits<int64>::max();
  // Attached bytes alone decide the way of reading. Either way the layers and the pattern count
  // are set before the checks below; when one of those fails, *request has already been filled and
  // must not be used.
  if (message.Attached() != nullptr) {
    if (!Read_Learn_Data(message, pattern_bound, request, error)) return false;
  } else if (!Read_Fields(Bind(Learn_Request_Fields(), request), message, pattern_bound, error)) {
    return false;
  }
  // The checks between the optional fields, in the order of Learn_Option_Texts.
  const LearnRequest& r = *request;
  // An absent option passes, since it stands for the default; only a given name that is neither of
  // the two is refused.
  if (r.error_function && *r.error_function != kErrorSquared && *r.error_function != kErrorCrossEntropy) {
    *error = std::string(kErrorFunction) + " must be squared or cross_entropy";
    return false;
  }
  if (r.output_function && *r.output_function != kOutputSigmoid && *r.output_function != kOutputSoftmax) {
    *error = std::string(kOutputFunction) + " must be sigmoid or softmax";
    return false;
  }
  // Cross_Entropy() is false for an absent error function too, so softmax has to come with an
  // explicit cross_entropy.
  if (r.Softmax() && !r.Cross_Entropy()) {
    *error = std::string(kOutputFunction) + " softmax needs error_function cross_entropy";
    return false;
  }
  // Only the validation inputs are tested. A fraction given with validation outputs alone gets
  // past this and is refused by the count comparison that follows.
  if (r.validation_fraction && !r.validation_inputs.empty()) {
    *error = std::string(kValidationFraction) + " and " + kValidationInputValues +
             " exclude each other: give one of them";
    return false;
  }
  // The outputs have no count member of their own, so it is derived from the flat vector: 6
  // doubles at an output width of 2 are 3 targets. When both fields are absent this compares 0
  // with 0 and passes.
  const int32 validation_targets = r.Outputs() > 0 ? int32(r.validation_outputs.size() / size_t(r.Outputs())) : 0;
  if (validation_targets != r.validation_count) {
    *error = std::string(kValidationOutputValues) + " holds " + std::to_string(validation_targets) + " patterns, " +
             kValidationInputValues + " " + std::to_string(r.validation_count) + ": one target per input";
    return false;
  }
  if (r.validation_fraction) {
    // Must come before Validation_Count: a huge fraction would give a product beyond int32, and
    // converting that is undefined.
    if (!(*r.validation_fraction < 1)) {
      *error = std::string(kValidationFraction) + " must be below 1";
      return false;
    }
    // A fraction between 0 and 1 can still round to an empty side. Of 10 patterns, 0.04 holds out
    // 0 and 0.96 holds out all 10; both are refused, as training and validation each need a
    // pattern.
    const int32 held = Validation_Count(*r.validation_fraction, r.pattern_count);
    if (held < 1 || held >= r.pattern_count) {
      *error = std::string(kValidationFraction) + " holds out none or all of the " + std::to_string(r.pattern_count) +
               " patterns";
      return false;
    }
  }
  // Validation patterns of the learn's own serve the patience too; the text names the fraction, as it always has.
  if (r.patience && !r.Validation()) {
    *error = std::string(kPatience) + " needs validation_fraction";
    return false;
  }
  // Counts which of the three are present, not their values, so a warm_start of 0 counts as given.
  // None at all is accepted.
  if (int(r.warm_start.has_value()) + int(r.warm_start_id.has_value()) + int(r.warm_start_name.has_value()) > 1) {
    *error = std::string(kWarmStart) + ", " + kWarmStartId + " and " + kWarmStartName +
             " each name the network to start from: give one of them";
    return false;
  }
  return true;
}

// Adding 0.5 before floor rounds halves up: 0.25 of 10 is 2.5, plus 0.5 is 3, so 3 patterns are
// held out. The fraction must lie between 0 and 1, which keeps the result between 0 and
// pattern_count.
int32 Validation_Count(double fraction, int32 pattern_count) {
  return int32(std::floor(fraction * double(pattern_count) + 0.5));
}

}  // namespace protocol
