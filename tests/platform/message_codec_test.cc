/*
 * Pins down the rules by which a message and its wire form are checked and turned into each other.
 * Tables of good and bad items go through check_wire_item, and whole wire messages, made by
 * changing one valid sample, go through check_wire_message. The later tests send messages through
 * encode_wire_message and decode_wire_message and compare names, types, counts and bytes. A failed
 * decode must leave both its source and its target as they were.
 */
#include "platform/message_codec.h"

#include <cstring>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "platform/message.h"

namespace {

std::string Bytes(const void* data, size_t size) { return std::string(static_cast<const char*>(data), size); }

std::string Int32Item(int32 v) { return Bytes(&v, sizeof v); }

// The starting point of the failure cases. They rely on the order here: fields[0] is the string
// field and fields[1] the int32 field, each with one item.
WireMessage Valid() {
  WireMessage wire;
  wire.what = four_cc("thin");
  // The length 4 counts the NUL written after the three letters; built from the literal alone, the
  // string would stop at "app" and the item would be refused.
  wire.fields.push_back({"signature_app", B_STRING_TYPE, {std::string("app\0", 4)}});
  wire.fields.push_back({"generation", B_INT32_TYPE, {Int32Item(-1)}});
  return wire;
}

TEST(MessageCodecTest, ItemRulesByType) {
  struct Case {
    type_code type;
    std::string item;
    bool accepted;
  };
  // An int32 takes 4 bytes and an int64 8, no more and no less. A double field holds vectors, so a
  // multiple of 8 is accepted: 0, 8 and 24 pass, 7 and 17 fail. A string needs one NUL, and that
  // at its end, so even the empty string is an item of 1 byte.
  const Case cases[] = {
      {B_INT32_TYPE, std::string(4, 'x'), true},
      {B_INT32_TYPE, std::string(3, 'x'), false},
      {B_INT32_TYPE, std::string(5, 'x'), false},
      {B_INT32_TYPE, "", false},
      {B_INT64_TYPE, std::string(8, 'x'), true},
      {B_INT64_TYPE, std::string(4, 'x'), false},
      {B_INT64_TYPE, std::string(9, 'x'), false},
      {B_DOUBLE_TYPE, "", true},
      {B_DOUBLE_TYPE, std::string(8, 'x'), true},
      {B_DOUBLE_TYPE, std::string(24, 'x'), true},
      {B_DOUBLE_TYPE, std::string(7, 'x'), false},
      {B_DOUBLE_TYPE, std::string(17, 'x'), false},
      {B_STRING_TYPE, std::string("\0", 1), true},
      {B_STRING_TYPE, std::string("abc\0", 4), true},
      {B_STRING_TYPE, "abc", false},
      {B_STRING_TYPE, "", false},
      {B_STRING_TYPE, std::string("a\0b\0", 4), false},
      {B_STRING_TYPE, std::string("\0\0", 2), false},
      {B_RAW_TYPE, "", true},
      {B_RAW_TYPE, std::string("\0\0\0", 3), true},
      {B_FLOAT_TYPE, std::string(3, 'x'), true},  // only the four codes above are checked
      {four_cc("ZZZZ"), std::string(1, '\0'), true},
  };
  for (const Case& c : cases) {
    std::string why;
    status_t status = check_wire_item(c.type, c.item.data(), c.item.size(), &why);
    EXPECT_EQ(status == B_OK, c.accepted) << type_code_text(c.type) << " of " << c.item.size() << " bytes";
    if (!c.accepted) {
      EXPECT_NE(why.find(type_code_text(c.type)), std::string::npos) << why;
    }
  }
}

// Every prefix of a valid item but the whole one is refused for the sized types.
TEST(MessageCodecTest, TruncatedItemsAreRefused) {
  const double vector[2] = {1.5, -2.5};
  const int64 big = -3;
  struct Case {
    type_code type;
    std::string item;
  };
  const Case cases[] = {{B_INT32_TYPE, Int32Item(42)}, {B_INT64_TYPE, Bytes(&big, 8)},
                        {B_STRING_TYPE, std::string("hello\0", 6)}, {B_DOUBLE_TYPE, Bytes(vector, 16)}};
  for (const Case& c : cases) {
    // The whole item has to pass first; otherwise the refusals below would say nothing about the
    // cut.
    ASSERT_EQ(check_wire_item(c.type, c.item.data(), c.item.size()), B_OK);
    for (size_t cut = 1; cut < c.item.size(); ++cut) {
      size_t size = c.item.size() - cut;
      // True when the shortened vector still holds whole doubles. Of 16 bytes a cut of 8 leaves 8,
      // one double, which is accepted; a cut of 1 leaves 15, which is not. The cut stops one short
      // of the full length, so size 0 does not come up here.
      bool empty_vector = c.type == B_DOUBLE_TYPE && size % 8 == 0;
      EXPECT_EQ(check_wire_item(c.type, c.item.data(), size) == B_OK, empty_vector)
          << type_code_text(c.type) << " cut to " << size;
    }
  }
}

TEST(MessageCodecTest, MessageRules) {
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas in the table can't capture and act only on the
    // message they are given.
    void (*change)(WireMessage*);
    const char* reason;  // nullptr: accepted
  };
  // A name may occur once whatever its type: "same name twice" gives the int32 field the name of
  // the string field and is refused. The bad item "abc" is appended after a good one, so it is
  // items[1] and the reason must say "item 1", counting from 0.
  const Case cases[] = {
      {"valid", [](WireMessage*) {}, nullptr},
      {"no fields", [](WireMessage* w) { w->fields.clear(); }, nullptr},
      {"empty name", [](WireMessage* w) { w->fields[1].name = ""; }, "must not be empty"},
      {"same name twice", [](WireMessage* w) { w->fields[1].name = "signature_app"; }, "more than once"},
      {"same name and type twice", [](WireMessage* w) { w->fields.push_back(w->fields[1]); }, "more than once"},
      {"field without items", [](WireMessage* w) { w->fields[1].items.clear(); }, "at least one item"},
      {"short LONG in a later item", [](WireMessage* w) { w->fields[1].items.push_back("abc"); }, "item 1"},
      {"CSTR without NUL", [](WireMessage* w) { w->fields[0].items[0] = "app"; }, "NUL"},
  };
  for (const Case& c : cases) {
    WireMessage wire = Valid();
    c.change(&wire);
    std::string why;
    status_t status = check_wire_message(wire, &why);
    if (c.reason == nullptr) {
      EXPECT_EQ(status, B_OK) << c.what << ": " << why;
    } else {
      EXPECT_EQ(status, B_BAD_VALUE) << c.what;
      EXPECT_NE(why.find(c.reason), std::string::npos) << c.what << ": " << why;
    }
  }
}

TEST(MessageCodecTest, DecodeLeavesTheMessageAloneOnFailure) {
  WireMessage wire = Valid();
  // Only the second field is bad. A decoder that filled the message while checking would already
  // have added signature_app before it met the error.
  wire.fields[1].items[0] = "abc";
  BMessage message(7);
  message.AddInt32("kept", 1);
  std::string why;
  EXPECT_EQ(decode_wire_message(wire, &message, &why), B_BAD_VALUE);
  EXPECT_NE(why.find("\"generation\""), std::string::npos) << why;
  EXPECT_EQ(message.what, 7u);
  EXPECT_EQ(message.FindInt32("kept"), 1);
}

TEST(MessageCodecTest, EncodeThenDecodeKeepsEverything) {
  BMessage original(four_cc("less"));
  const double vector[3] = {0.5, -1.0, 1e300};
  original.AddString("signature_app", "client");
  original.AddString("signature_app", "");
  original.AddInt32("neurons_in_layer", INT32_MIN);
  original.AddInt64("id", INT64_MAX);
  original.AddData("input_values", B_DOUBLE_TYPE, vector, sizeof vector);
  original.AddData("input_values", B_DOUBLE_TYPE, vector, 0);
  original.AddData("raw", B_RAW_TYPE, "\0\xff", 2);
  original.AddData("raw", B_RAW_TYPE, "", 0);
  original.AddFloat("f", 1.25f);
  WireMessage wire = encode_wire_message(original);
  // Nine additions make six fields, as adding to an existing name appends an item to that field.
  ASSERT_EQ(wire.fields.size(), 6u);
  EXPECT_EQ(wire.fields[0].items[1], std::string("\0", 1));
  BMessage decoded;
  ASSERT_EQ(decode_wire_message(wire, &decoded), B_OK);
  EXPECT_EQ(encode_wire_message(decoded).fields.size(), 6u);
  EXPECT_EQ(decoded.what, original.what);
  // Fields are fetched by position in both messages, so a change of their order fails as well as a
  // change of content.
  for (int32 i = 0; i < original.CountNames(B_ANY_TYPE); ++i) {
    const char* name = nullptr;
    const char* decoded_name = nullptr;
    type_code type = 0, decoded_type = 0;
    int32 count = 0, decoded_count = 0;
    ASSERT_EQ(original.GetInfo(B_ANY_TYPE, i, &name, &type, &count), B_OK);
    ASSERT_EQ(decoded.GetInfo(B_ANY_TYPE, i, &decoded_name, &decoded_type, &decoded_count), B_OK);
    EXPECT_STREQ(name, decoded_name);
    EXPECT_EQ(type, decoded_type);
    ASSERT_EQ(count, decoded_count);
    for (int32 k = 0; k < count; ++k) {
      const void* a = nullptr;
      const void* b = nullptr;
      ssize_t a_size = 0, b_size = 0;
      ASSERT_EQ(original.FindData(name, type, k, &a, &a_size), B_OK);
      ASSERT_EQ(decoded.FindData(name, type, k, &b, &b_size), B_OK);
      ASSERT_EQ(a_size, b_size) << name << "[" << k << "]";
      EXPECT_EQ(std::memcmp(a, b, static_cast<size_t>(a_size)), 0) << name << "[" << k << "]";
    }
  }
}

// Decoding a wire message given up (an rvalue) gives the same message, and empties each of its items as
// it goes, so that a large message is not held twice; on failure the wire message is left as it was.
TEST(MessageCodecTest, DecodingAGivenUpWireMessageEmptiesItsItems) {
  BMessage original(four_cc("less"));
  const double vector[3] = {0.5, -1.0, 2.0};
  for (int k = 0; k < 3; ++k) original.AddData("input_values", B_DOUBLE_TYPE, vector, sizeof vector);
  original.AddString("signature_app", "client");
  BMessage copied;
  ASSERT_EQ(decode_wire_message(encode_wire_message(original), &copied), B_OK);
  WireMessage wire = encode_wire_message(original);
  BMessage moved;
  ASSERT_EQ(decode_wire_message(std::move(wire), &moved), B_OK);
  EXPECT_EQ(encode_wire_message(moved).fields.size(), 2u);
  // The loop binds to a member of the returned message, which keeps that temporary alive until the
  // loop ends.
  for (const WireField& field : encode_wire_message(copied).fields) {
    for (size_t k = 0; k < field.items.size(); ++k) {
      const void* data = nullptr;
      ssize_t size = 0;
      ASSERT_EQ(moved.FindData(field.name.c_str(), field.type, int32(k), &data, &size), B_OK) << field.name;
      EXPECT_EQ(std::string(static_cast<const char*>(data), size_t(size)), field.items[k]) << field.name;
    }
  }
  // std::move is only a cast, so wire still exists and shows what the decoder left in it.
  for (const WireField& field : wire.fields) {  // the items it gave up
    for (const std::string& item : field.items) EXPECT_TRUE(item.empty()) << field.name;
  }

  WireMessage refused = Valid();
  refused.fields[1].items[0] = "abc";
  const WireMessage before = refused;
  BMessage untouched;
  EXPECT_EQ(decode_wire_message(std::move(refused), &untouched), B_BAD_VALUE);
  ASSERT_EQ(refused.fields.size(), before.fields.size());
  for (size_t f = 0; f < before.fields.size(); ++f) EXPECT_EQ(refused.fields[f].items, before.fields[f].items);
}

TEST(MessageCodecTest, TypeCodeText) {
  // A code of four printable characters is shown as these in quotes; 1 has unprintable bytes and
  // is shown as eight hex digits.
  EXPECT_EQ(type_code_text(B_STRING_TYPE), "'CSTR'");
  EXPECT_EQ(type_code_text(1), "0x00000001");
}

}  // namespace
