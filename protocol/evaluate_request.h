// EvaluateRequest: the fields of one evaluate request ('eval'), and its description, from which a client
// writes the request and the server reads and checks it.
//
// An evaluate request names a stored network as a think does ("generation", 0 the newest) and carries a
// labelled set: "input_values" (one 'DBLE' item per row, as wide as the network's input layer) and
// "output_values" (the row's targets, as wide as its output layer). The server runs the network on every row
// as a think would and answers 'evok' with the mean squared error and, when the targets are classes, the
// accuracy, the log-loss and the confusion matrix (backprop/evaluation.h says when targets are classes and how
// each figure is computed). "with_file" asks 'evok' to name the network that answered, as for a think.
//
// The server reads an evaluate request in two steps, as a think: Read_Evaluate_Request first, for the fields
// that choose the network (a missing or mistyped "generation" means 0), then, once the network is loaded,
// Read_Evaluate_Set with its input and output layer sizes. Its checks come in the order of
// Evaluate_Check_Texts: "input_values not found", "output_values not found" (missing, or not 'DBLE'), the
// protocol's text for unequal counts, then item by item the input rows (too short, a NaN or infinite double
// among the ones used), then the output rows likewise.
//
// With the optional field "flat_inputs" ('BOOL', as the think request's), "input_values" and "output_values" are
// one item each, every row one after the other, as the typed interface's Evaluate takes them: Read_Evaluate_Set
// first splits them into rows of the network's widths, refusing by the typed arguments' names ("inputs",
// "outputs") a length that is no whole number of rows (at least one) and unequal row counts, before the checks
// above.
//
// A plain value that owns copies of the vectors. No thread rules beyond those of its members.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/message.h"
#include "platform/support_defs.h"
#include "protocol/message_description.h"

namespace protocol {

struct EvaluateRequest {
  std::string signature_app;
  Defaulted<int32> generation{0};  // 0 the newest network, -1 to -4 the older ones
  std::optional<std::string> network_id;  // "network_id": the network by its id, in place of the generation
  std::optional<std::string> network_name;  // "network_name": the network by a name its client gave it
  int32 row_count = 0;             // set by Read_Evaluate_Set; writing counts the input vectors
  std::vector<double> inputs;      // row_count x the input width; all finite
  std::vector<double> outputs;     // row_count x the output width; all finite
  std::optional<std::string> request_token;
  bool with_file = false;          // "with_file": the reply names the stored network that answered
};

// The fields of an evaluate request, in the order in which they are written.
std::span<const FieldRow<EvaluateRequest>> Evaluate_Request_Fields();

// Makes *message empty and fills it with `request`, whose rows are `input_width` and `output_width` doubles
// long. B_OK, B_BAD_VALUE when the vectors do not fill whole rows, or the first failing status of the message.
status_t Write_Evaluate_Request(const EvaluateRequest& request, int32 input_width, int32 output_width,
                                BMessage* message);

// Reads the fields that choose the network, all but the two vector fields. Makes no check that can fail.
void Read_Evaluate_Request(const BMessage& message, EvaluateRequest* request);

// Reads and checks the labelled set for a network of `input_width` inputs and `output_width` outputs (the
// other fields are read again). True with *request filled, or false with the error text in *error.
bool Read_Evaluate_Set(const BMessage& message, int32 input_width, int32 output_width, EvaluateRequest* request,
                       std::string* error);

// Every error text of Read_Evaluate_Set, in the order in which its checks are made, numbers shown as "#".
std::vector<std::string> Evaluate_Check_Texts();

}  // namespace protocol
