/*
 * Describes the evaluate request as one table of fields, and writes and reads messages through it.
 * The input and output vectors are as wide as the network's layers, which the table cannot know,
 * so the code handles those two rows apart from the rest and passes each its own width. Reading
 * can be done without widths, for the plain fields, or in full once the network is known. The full
 * reading also accepts flat arrays, which it first splits into rows.
 */
#include "protocol/evaluate_request.h"

#include "protocol/protocol.h"
#include "protocol/think_request.h"

namespace protocol {
namespace {

using E = EvaluateRequest;

// The evaluate request, field by field. Both vector fields take their width from the network, so each is
// read with its own parameter (Read_Evaluate_Set); the description still says their order of checks.
constexpr FieldRow<EvaluateRequest> kFields[] = {
    {{.name = kSignatureApp, .type = B_STRING_TYPE, .mistyped = Mistyped::kMissing}, &E::signature_app},
    {{.name = kGeneration, .type = B_INT32_TYPE, .presence = Presence::kOptional, .mistyped = Mistyped::kMissing},
     &E::generation},
    {{.name = kInputValues,
      .type = B_DOUBLE_TYPE,
      .shape = Shape::kVectors,
      .missing = kErrInputValues,
      .mistyped = Mistyped::kMissing,
      .width = Parameter(),
      .checks = {Width("item {item} holds {held} doubles; the input layer has {bound} neurons"), Finite_Items()}},
     &E::inputs, &E::row_count},
    {{.name = kOutputValues,
      .type = B_DOUBLE_TYPE,
      .shape = Shape::kVectors,
      .missing = kErrOutputValues,
      .mistyped = Mistyped::kMissing,
      .width = Parameter(),
      .same_count_as = kInputValues,
      .count_differs = kErrPatternCounts,
      .checks = {Width("item {item} holds {held} doubles; the output layer has {bound} neurons"), Finite_Items()}},
     &E::outputs},
    {{.name = kRequestToken, .type = B_STRING_TYPE, .presence = Presence::kOptional, .mistyped = Mistyped::kMissing},
     &E::request_token},
    {{.name = kWithFile, .type = B_BOOL_TYPE, .presence = Presence::kOptional, .mistyped = Mistyped::kMissing},
     &E::with_file},
    {{.name = kNetworkId, .type = B_STRING_TYPE, .presence = Presence::kOptional, .mistyped = Mistyped::kMissing},
     &E::network_id},
    {{.name = kNetworkName, .type = B_STRING_TYPE, .presence = Presence::kOptional, .mistyped = Mistyped::kMissing},
     &E::network_name},
};
// A badly formed table stops the build instead of failing at the first message.
static_assert(Well_Formed(std::span<const FieldRow<EvaluateRequest>>(kFields)));

// Positions in kFields, counted from 0: signature_app 0, generation 1, inputs 2, outputs 3. A row
// inserted before the vectors must move both constants, or the widths go to the wrong fields.
constexpr size_t kInputRow = 2;
constexpr size_t kOutputRow = 3;

// The items of `name` when they are 'DBLE', else -1 (missing, or of another type: counted as missing).
int32 Double_Items(const BMessage& message, const char* name) {
  type_code type = 0;
  int32 count = 0;
  // A field with no items counts as missing too, so a count returned here is at least 1.
  if (message.GetInfo(name, &type, &count) != B_OK || type != B_DOUBLE_TYPE || count == 0) return -1;
  return count;
}

}  // namespace

// The span views the constant table itself, so it stays valid for the whole run.
std::span<const FieldRow<EvaluateRequest>> Evaluate_Request_Fields() { return kFields; }

// On failure the message keeps the fields written so far; use it only after B_OK.
status_t Write_Evaluate_Request(const EvaluateRequest& request, int32 input_width, int32 output_width,
                                BMessage* message) {
  message->MakeEmpty();
  message->what = kEvaluateRequest;
  const std::vector<ConstBinding> rows = Bind(Evaluate_Request_Fields(), request);
  const std::span<const ConstBinding> all(rows);
  // Four consecutive parts keep the table's order in the message: rows 0 and 1 without a width,
  // row 2 with the input width, row 3 with the output width, then the remainder without one.
  for (const auto& [part, width] : {std::pair{all.subspan(0, kInputRow), std::optional<int64>()},
                                    std::pair{all.subspan(kInputRow, 1), std::optional<int64>(input_width)},
                                    std::pair{all.subspan(kOutputRow, 1), std::optional<int64>(output_width)},
                                    std::pair{all.subspan(kOutputRow + 1), std::optional<int64>()}}) {
    const status_t status = Write_Fields(part, width, message);
    if (status != B_OK) return status;
  }
  return B_OK;
}

// Works without the network's widths, and drops both the outcome and the error text. A caller that
// must know whether the vectors are valid uses Read_Evaluate_Set.
void Read_Evaluate_Request(const BMessage& message, EvaluateRequest* request) {
  std::string unused;
  Read_Fields(Bind(Evaluate_Request_Fields(), request), message, std::nullopt, &unused);
}

bool Read_Evaluate_Set(const BMessage& given, int32 input_width, int32 output_width, EvaluateRequest* request,
                       std::string* error) {
  BMessage split;
  if (Read_Flag(given, kFlatInputs)) {
    // The typed interface's rows, flat: made into rows of the network's widths, named by their arguments.
    BMessage inputs_split;
    // The second split works on the result of the first, so `split` ends up with both fields in
    // rows. If the inputs fail, the outputs are not looked at and the error speaks of the inputs.
    if (!Split_Flat_Vectors(given, kInputValues, input_width, "inputs", "input", &inputs_split, error) ||
        !Split_Flat_Vectors(inputs_split, kOutputValues, output_width, "outputs", "output", &split, error)) {
      return false;
    }
    type_code type = 0;
    int32 input_rows = 0;
    int32 output_rows = 0;
    // With widths 3 and 1, 6 input doubles make 2 rows and 3 output doubles make 3, which is
    // refused here with both counts. If either field is absent the comparison is skipped, and the
    // presence checks below answer.
    if (split.GetInfo(kInputValues, &type, &input_rows) == B_OK &&
        split.GetInfo(kOutputValues, &type, &output_rows) == B_OK && input_rows != output_rows) {
      *error = "outputs holds " + std::to_string(output_rows) + " vectors of the output layer's " +
               std::to_string(output_width) + " neurons, inputs " + std::to_string(input_rows) +
               " of the input layer's " + std::to_string(input_width) + ": one target vector for each input vector";
      return false;
    }
  }
  // `split` is filled only for flat input. It is declared outside the block above because this
  // reference uses it to the end of the function.
  const BMessage& message = Read_Flag(given, kFlatInputs) ? split : given;
  Read_Evaluate_Request(message, request);
  // The presence of both fields and their equal counts first, as the description orders them.
  const int32 inputs = Double_Items(message, kInputValues);
  // Presence comes before the counts: 4 inputs with no outputs are answered with the
  // missing-outputs text, not as unequal counts.
  if (inputs < 0) {
    *error = kErrInputValues;
    return false;
  }
  const int32 outputs = Double_Items(message, kOutputValues);
  if (outputs < 0) {
    *error = kErrOutputValues;
    return false;
  }
  if (inputs != outputs) {
    *error = kErrPatternCounts;
    return false;
  }
  std::vector<Binding> rows = Bind(Evaluate_Request_Fields(), request);
  // The count is checked above; read alone, the output row must not look for its partner.
  FieldSpec output_field = *rows[kOutputRow].field;
  // Changed in a local copy, since the table is constant and shared. The copy must outlive both
  // reads below, because the binding points to it.
  output_field.same_count_as = nullptr;
  rows[kOutputRow].field = &output_field;
  const std::span<const Binding> all(rows);
  // The inputs are read first, and the outputs only if they pass, so the error text concerns the
  // first field at fault.
  return Read_Fields(all.subspan(kInputRow, 1), message, input_width, error) &&
         Read_Fields(all.subspan(kOutputRow, 1), message, output_width, error);
}

// Taken from the same rows that the reader uses, so a check reworded in kFields is reworded here
// as well.
std::vector<std::string> Evaluate_Check_Texts() { return Check_Texts(Fields_Of(Evaluate_Request_Fields())); }

}  // namespace protocol
