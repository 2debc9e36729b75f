// ThinkRequest: the fields of one think request ('thin'), and its description, from which a client writes
// the request and the server reads and checks it.
//
// The server reads a think request in two steps, as the protocol orders its checks: Read_Think_Request
// first, for the fields that choose the network (a missing or mistyped "generation" means 0), then, once
// the network is loaded, Read_Think_Inputs, whose checks of "input_values" take the network's input
// layer size: "input_values BMessage not found" when the field is missing or not 'DBLE', then item by
// item an item too short or a NaN or infinite double among the ones used. The signature and the request
// token are checked by the server's worker itself; reading copies them when they are there.
//
// The optional field "packed" ('BOOL', one byte, true when not 0) asks for a packed reply: 'thok' then carries
// "YouSend" and "IThink" as one 'DBLE' item per scheme (n_in and n_out doubles), as the request carries its
// input vectors, instead of one item per double. A missing or mistyped "packed" means false. It is read and
// written beside the description's rows.
//
// The optional field "with_file" ('BOOL') asks 'thok' to carry "file", the name under which the store keeps
// the network that answered, as the list request 'lsnt' gives it; a client that read the network's
// annotations from the list can so tell that the think ran on that network. Without it the reply is as
// before. A mistyped "with_file" means false.
//
// The optional field "flat_inputs" ('BOOL', as "packed" is read) says that "input_values" is one item holding
// every input vector one after the other, as the typed interface's Think takes them: Read_Think_Inputs then
// splits it into vectors of the input width (refusing a length that is not a whole number of them, at least
// one) before the checks above, which then name a vector as their item.
//
// A ThinkRequest is a plain value that owns copies of the input vectors. No thread rules beyond those of
// its members.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/message.h"
#include "platform/support_defs.h"
#include "protocol/message_description.h"

namespace protocol {

struct ThinkRequest {
  std::string signature_app;
  Defaulted<int32> generation{0};  // 0 the newest network, -1 to -4 the older ones
  std::optional<std::string> network_id;  // "network_id": the network by its id, in place of the generation
  std::optional<std::string> network_name;  // "network_name": the network by a name its client gave it
  int32 scheme_count = 0;          // set by Read_Think_Inputs; writing counts the vectors
  std::vector<double> inputs;      // scheme_count x the input width, scheme by scheme; all finite
  std::optional<std::string> request_token;
  bool packed = false;             // "packed": the reply carries one item per scheme
  bool with_file = false;          // "with_file": the reply names the stored network that answered
};

// The name of the think request's "packed" field.
inline constexpr const char* kPacked = "packed";
inline constexpr const char* kFlatInputs = "flat_inputs";

// The fields of a think request, in the order in which they are written.
std::span<const FieldRow<ThinkRequest>> Think_Request_Fields();

// Makes *message empty and fills it with the think request `request`, whose input vectors are each
// `input_width` doubles long. B_OK, B_BAD_VALUE when the inputs do not fill whole vectors, or the first
// failing status of the message.
status_t Write_Think_Request(const ThinkRequest& request, int32 input_width, BMessage* message);

// Reads the fields of `message` that choose the network and the reply's form, all but "input_values". It makes no check that
// can fail: a field of another type counts as missing.
void Read_Think_Request(const BMessage& message, ThinkRequest* request);

// Reads and checks "input_values" of `message` for a network of `input_width` inputs (the other fields
// are read again). Returns true and fills *request, or false with the error text in *error.
bool Read_Think_Inputs(const BMessage& message, int32 input_width, ThinkRequest* request, std::string* error);

// A flag field ("packed", "flat_inputs"): true when item 0 is a 'BOOL' whose byte is not 0.
bool Read_Flag(const BMessage& message, const char* name);

// *split is `message` with its one flat item of `field` split into vectors of `width` doubles, as
// "flat_inputs" asks (the evaluate request's vectors too). False with the error text, naming `named` and the
// `layer` ("input", "output"), when the item holds no whole number of vectors, at least one. A message
// without the one 'DBLE' item is copied as it is, left to the checks of the field.
bool Split_Flat_Vectors(const BMessage& message, const char* field, int32 width, const std::string& named,
                        const char* layer, BMessage* split, std::string* error);

}  // namespace protocol
