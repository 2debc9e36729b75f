// Building the arguments of the typed Learn (docs/dbus-api.md), which carry the learn request's fields as its
// settings, and the think request ('thin') that `cogniflux` sends on a direct line.
//
// The requests are written from their descriptions (protocol/learn_request.h, protocol/think_request.h):
// every input and target vector is one 'DBLE' item holding the whole vector, and the optional fields are
// added only when set, so a request without them is exactly a plain request. What is the client's own:
// the vectors come from a data set, and with `bias_input` a constant 1.0 is appended to every input vector.
// Pure: builds a BMessage in memory; any thread.
#pragma once

#include <string>

#include <vector>

#include "client/data_set.h"
#include "platform/bus_value.h"
#include "platform/message.h"
#include "protocol/learn_request.h"
#include "protocol/think_request.h"

namespace client {

// The constant appended to every input vector by --bias-input.
inline constexpr double kBiasInput = 1.0;

// The arguments of the typed Learn for the learn request `fields` and the vectors of `data` (whatever
// `fields` held of them is replaced; with `bias_input` the first layer of `fields.layers` counts the
// constant input, appended to every input vector): the application, the settings a{sv} (each optional field
// only when set; the annotations "key=value" as an a{ss}), and the flat input and output vectors.
// `validation` (may be null) gives the validation patterns, flat in "validation_inputs" and
// "validation_outputs", its inputs given the constant input as well. B_BAD_VALUE when a row does not fit
// its layer.
status_t Build_Learn_Arguments(protocol::LearnRequest fields, bool bias_input, const DataSet& data,
                               std::vector<BBusValue>* arguments, const DataSet* validation = nullptr);

// Fills *request with the think request `fields` ("generation" only when set), its inputs the input rows
// of `data`. B_OK, B_BAD_VALUE when a row does not hold `data.inputs` values, or the first failing status of
// the message.
status_t Build_Think_Request(protocol::ThinkRequest fields, bool bias_input, const DataSet& data, BMessage* request);

// A token that no other request of this or another process is likely to carry: the process id, the
// clock and random bits, in hexadecimal.
std::string New_Request_Token();

}  // namespace client
