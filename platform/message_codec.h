// The wire form of a message, free of any bus library, and the rules a received message must meet.
//
// On the bus a message is the body "ua(suaay)": the what-code, then the fields in order, each
// (name, type code, items), each item a byte string in host byte order. WireMessage is that body as plain
// data, so the checks can run (and be fuzzed) without a bus: the sd-bus adapters in platform/bus_connection.h
// only move bytes between a bus message and a WireMessage.
//
// A WireMessage becomes a BMessage only if it is well formed:
//   - every field name is non-empty and appears once;
//   - every field has at least one item (a BMessage field always has one);
//   - every item fits its type code (check_wire_item, platform/wire_format.h).
// Pure functions, thread-safe.
#pragma once

#include <string>
#include <vector>

#include "platform/support_defs.h"
#include "platform/wire_format.h"

class BMessage;

struct WireField {
  std::string name;
  type_code type = 0;
  std::vector<std::string> items;
  bool operator==(const WireField&) const = default;
};

struct WireMessage {
  uint32 what = 0;
  std::vector<WireField> fields;
  bool operator==(const WireMessage&) const = default;
};

// B_OK if the whole message is well formed (rules above); otherwise B_BAD_VALUE with a reason naming the field.
status_t check_wire_message(const WireMessage& wire, std::string* why = nullptr);
// Checks `wire` and, if it is well formed, replaces *message's what and fields with it. On failure *message
// is left unchanged.
status_t decode_wire_message(const WireMessage& wire, BMessage* message, std::string* why = nullptr);
// decode_wire_message that gives back each item's bytes in `wire` as soon as they are copied into *message,
// so that a large message is never held twice over. On failure (the checks come first) `wire` is as it was.
status_t decode_wire_message(WireMessage&& wire, BMessage* message, std::string* why = nullptr);
// The wire form of a message (what, fields, items in order).
WireMessage encode_wire_message(const BMessage& message);
