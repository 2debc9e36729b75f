/*
 * Converts a ThinkRequest to a message and back through one table of rows, so that writing and
 * reading share names, types and order. Reading runs the table twice: without a width while the
 * network is still unknown, then with the input width once it is loaded. Flat inputs are first cut
 * into vectors in a copy of the message, so the same rows check both forms. "packed" has no row,
 * so each of these functions handles it beside the table.
 */
#include "protocol/think_request.h"

#include "protocol/protocol.h"

namespace protocol {
namespace {

using T = ThinkRequest;

// The think request, field by field. Only "input_values" is ever refused, and its checks need the
// network: its width is the reader's parameter.
constexpr FieldRow<ThinkRequest> kFields[] = {
    {{.name = kSignatureApp, .type = B_STRING_TYPE, .mistyped = Mistyped::kMissing}, &T::signature_app},
    {{.name = kGeneration, .type = B_INT32_TYPE, .presence = Presence::kOptional, .mistyped = Mistyped::kMissing},
     &T::generation},
    {{.name = kInputValues,
      .type = B_DOUBLE_TYPE,
      .shape = Shape::kVectors,
      .missing = kErrThinkInputValues,
      .mistyped = Mistyped::kMissing,
      .width = Parameter(),
      .checks = {Width("item {item} holds {held} doubles; the input layer has {bound} neurons"), Finite_Items()}},
     &T::inputs, &T::scheme_count},
    {{.name = kRequestToken, .type = B_STRING_TYPE, .presence = Presence::kOptional, .mistyped = Mistyped::kMissing},
     &T::request_token},
    {{.name = kWithFile, .type = B_BOOL_TYPE, .presence = Presence::kOptional, .mistyped = Mistyped::kMissing},
     &T::with_file},
    {{.name = kNetworkId, .type = B_STRING_TYPE, .presence = Presence::kOptional, .mistyped = Mistyped::kMissing},
     &T::network_id},
    {{.name = kNetworkName, .type = B_STRING_TYPE, .presence = Presence::kOptional, .mistyped = Mistyped::kMissing},
     &T::network_name},
};
static_assert(Well_Formed(std::span<const FieldRow<ThinkRequest>>(kFields)));

bool Read_Packed(const BMessage& message) { return Read_Flag(message, kPacked); }

}  // namespace

bool Read_Flag(const BMessage& message, const char* name) {
  const void* data = nullptr;
  ssize_t size = 0;
  // The size test comes before the byte is read, so an empty item counts as false.
  if (message.FindData(name, B_BOOL_TYPE, 0, &data, &size) != B_OK || size < 1) return false;
  return *static_cast<const char*>(data) != 0;
}

bool Split_Flat_Vectors(const BMessage& message, const char* field, int32 width, const std::string& named,
                        const char* layer, BMessage* split, std::string* error) {
  *split = message;
  const void* data = nullptr;
  ssize_t size = 0;
  type_code type = 0;
  int32 count = 0;
  // A width below 1 also leaves here, which keeps the remainder and division below from dividing
  // by zero.
  if (message.GetInfo(field, &type, &count) != B_OK || type != B_DOUBLE_TYPE || count != 1 ||
      message.FindData(field, B_DOUBLE_TYPE, 0, &data, &size) != B_OK || width < 1) {
    return true;
  }
  const int64 doubles = int64(size) / int64(sizeof(double));
  // With width 3, 12 doubles pass and become 4 items of 24 bytes; 10 doubles or none are refused.
  if (doubles == 0 || doubles % width != 0) {
    *error = named + " holds " + std::to_string(doubles) + " doubles, not a whole number of vectors of the " + layer +
             " layer's " + std::to_string(width) + " neurons (at least one)";
    return false;
  }
  // The bytes being split belong to `message`, so removing the field from the copy leaves `data`
  // valid. For that, `split` must not point to `message` itself.
  split->RemoveName(field);
  const char* bytes = static_cast<const char*>(data);
  const ssize_t vector_bytes = ssize_t(width) * ssize_t(sizeof(double));
  for (int64 k = 0; k < doubles / width; ++k) {
    split->AddData(field, B_DOUBLE_TYPE, bytes + k * vector_bytes, vector_bytes, false);
  }
  return true;
}

std::span<const FieldRow<ThinkRequest>> Think_Request_Fields() { return kFields; }

status_t Write_Think_Request(const ThinkRequest& request, int32 input_width, BMessage* message) {
  message->MakeEmpty();
  message->what = kThinkRequest;
  const status_t status = Write_Fields(Bind(Think_Request_Fields(), request), input_width, message);
  // A false "packed" is not written, since a reader takes its absence as false.
  if (status != B_OK || !request.packed) return status;
  const char yes = 1;
  return message->AddData(kPacked, B_BOOL_TYPE, &yes, 1);
}

void Read_Think_Request(const BMessage& message, ThinkRequest* request) {
  std::string unused;
  Read_Fields(Bind(Think_Request_Fields(), request), message, std::nullopt, &unused);
  request->packed = Read_Packed(message);
}

bool Read_Think_Inputs(const BMessage& message, int32 input_width, ThinkRequest* request, std::string* error) {
  // Set before the inputs are checked, so it holds the message's value even when this returns
  // false.
  request->packed = Read_Packed(message);
  if (!Read_Flag(message, kFlatInputs)) {
    return Read_Fields(Bind(Think_Request_Fields(), request), message, input_width, error);
  }
  BMessage split;
  if (!Split_Flat_Vectors(message, kInputValues, input_width, kInputValues, "input", &split, error)) return false;
  return Read_Fields(Bind(Think_Request_Fields(), request), split, input_width, error);
}

}  // namespace protocol
