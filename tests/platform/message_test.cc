/*
 * Exercises the message container on its own, with no bus. Most tests start from Sample, look
 * fields up by name, type and index, and compare the status codes, or the zero and null that the
 * value forms return instead. Others cover what may be added, copying, removal and the size of the
 * field array on the wire. Replying is tested through FakeReply, which is attached to a message in
 * place of a real reply path and records what gets through to it.
 */
#include "platform/message.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/message_codec.h"

namespace {

// A message with one field of each kind the protocol uses.
BMessage Sample() {
  // Four fields with five items. Tests count on this order, on neurons_in_layer having exactly
  // items 0 and 1, and on the other fields having one.
  BMessage m(four_cc("less"));
  m.AddString("signature_app", "application/x-vnd.test");
  m.AddInt32("neurons_in_layer", 2);
  m.AddInt32("neurons_in_layer", 3);
  m.AddDouble("learning_rate", 0.25);
  m.AddInt64("id", 0);
  return m;
}

TEST(MessageTest, FindsWhatWasAddedInOrder) {
  BMessage m = Sample();
  EXPECT_EQ(m.what, four_cc("less"));
  EXPECT_STREQ(m.FindString("signature_app"), "application/x-vnd.test");
  EXPECT_EQ(m.FindInt32("neurons_in_layer", 0), 2);
  EXPECT_EQ(m.FindInt32("neurons_in_layer", 1), 3);
  EXPECT_EQ(m.FindDouble("learning_rate"), 0.25);
  // Starts at -1 because the stored value is 0: an untouched output could not pass for a found
  // one.
  int64 id = -1;
  EXPECT_EQ(m.FindInt64("id", &id), B_OK);
  EXPECT_EQ(id, 0);
  // Field order is the order of first addition.
  const char* name = nullptr;
  type_code type = 0;
  int32 count = 0;
  const char* expected_names[] = {"signature_app", "neurons_in_layer", "learning_rate", "id"};
  for (int32 i = 0; i < 4; ++i) {
    ASSERT_EQ(m.GetInfo(B_ANY_TYPE, i, &name, &type, &count), B_OK);
    EXPECT_STREQ(name, expected_names[i]);
  }
  EXPECT_EQ(m.GetInfo(B_ANY_TYPE, 4, &name, &type, &count), B_BAD_INDEX);
  // With a given type the index counts only the fields of that type, so index 0 is the message's
  // second field.
  ASSERT_EQ(m.GetInfo(B_INT32_TYPE, 0, &name, &type, &count), B_OK);
  EXPECT_STREQ(name, "neurons_in_layer");
  EXPECT_EQ(count, 2);
  EXPECT_EQ(m.GetInfo(B_FLOAT_TYPE, 0, &name, &type, &count), B_BAD_TYPE);
  EXPECT_EQ(m.CountNames(B_ANY_TYPE), 4);
  EXPECT_EQ(m.CountNames(B_INT32_TYPE), 1);
}

TEST(MessageTest, LookUpFailures) {
  const BMessage m = Sample();
  struct Case {
    const char* what;
    status_t status;
    status_t expected;
  };
  int32 i32 = 7;
  int64 i64 = 7;
  double d = 7;
  float f = 7;
  const char* s = "unchanged";
  const void* data = nullptr;
  ssize_t size = 0;
  // The look-ups run while the array is being filled, before the loop compares anything, so the
  // checks on i32, d and s afterwards cover them together. The expected codes separate an unknown
  // name, a known name with another type, and a right type with an index outside the items.
  // Numbers are not converted, not even int32 to int64.
  const Case cases[] = {
      {"missing field", m.FindInt32("nope", &i32), B_NAME_NOT_FOUND},
      {"string as int32", m.FindInt32("signature_app", &i32), B_BAD_TYPE},
      {"int32 past its items", m.FindInt32("neurons_in_layer", 2, &i32), B_BAD_INDEX},
      {"negative index", m.FindInt32("neurons_in_layer", -1, &i32), B_BAD_INDEX},
      {"double as int32", m.FindInt32("learning_rate", &i32), B_BAD_TYPE},
      {"int32 as double", m.FindDouble("neurons_in_layer", &d), B_BAD_TYPE},
      {"double as float", m.FindFloat("learning_rate", &f), B_BAD_TYPE},
      {"int64 as int32", m.FindInt32("id", &i32), B_BAD_TYPE},
      {"int32 as int64", m.FindInt64("neurons_in_layer", &i64), B_BAD_TYPE},
      {"int32 as string", m.FindString("neurons_in_layer", &s), B_BAD_TYPE},
      {"missing string", m.FindString("nope", &s), B_NAME_NOT_FOUND},
      {"data of another type", m.FindData("learning_rate", B_INT32_TYPE, &data, &size), B_BAD_TYPE},
      {"data past its items", m.FindData("learning_rate", B_DOUBLE_TYPE, 1, &data, &size), B_BAD_INDEX},
      {"null name", m.FindInt32(nullptr, &i32), B_BAD_VALUE},
      {"null output", m.FindInt32("neurons_in_layer", static_cast<int32*>(nullptr)), B_BAD_VALUE},
      {"info of a missing field", m.GetInfo("nope", nullptr), B_NAME_NOT_FOUND},
  };
  for (const Case& c : cases) EXPECT_EQ(c.status, c.expected) << c.what;
  // Failed look-ups leave the outputs alone.
  EXPECT_EQ(i32, 7);
  EXPECT_EQ(d, 7);
  EXPECT_STREQ(s, "unchanged");
}

// The value forms can't tell a failure from a stored 0; id in the sample is such a 0. Code that
// has to know uses the forms that return a status.
TEST(MessageTest, ValueFormsGiveZeroOrNullOnFailure) {
  const BMessage m = Sample();
  EXPECT_EQ(m.FindInt32("nope"), 0);
  EXPECT_EQ(m.FindInt32("learning_rate"), 0);  // another type: every layer size reads as 0
  EXPECT_EQ(m.FindInt32("neurons_in_layer", 5), 0);
  EXPECT_EQ(m.FindDouble("neurons_in_layer"), 0.0);
  EXPECT_EQ(m.FindInt64("signature_app"), 0);
  EXPECT_EQ(m.FindString("neurons_in_layer"), nullptr);
  EXPECT_EQ(m.FindString("signature_app", 1), nullptr);
}

TEST(MessageTest, AnyTypeFindsDataOfEveryType) {
  const BMessage m = Sample();
  const void* data = nullptr;
  ssize_t size = 0;
  ASSERT_EQ(m.FindData("signature_app", B_ANY_TYPE, &data, &size), B_OK);
  // The stored string includes its NUL: 22 characters make 23 bytes.
  EXPECT_EQ(size, static_cast<ssize_t>(std::strlen("application/x-vnd.test") + 1));
  EXPECT_TRUE(m.HasData("learning_rate", B_ANY_TYPE));
  EXPECT_FALSE(m.HasData("learning_rate", B_INT32_TYPE));
  EXPECT_FALSE(m.HasData("neurons_in_layer", B_INT32_TYPE, 2));
}

TEST(MessageTest, AddingRefusesWhatCannotTravel) {
  BMessage m = Sample();
  // One buffer for the bad sizes: the first 2 bytes have no NUL, the first 5 end in a NUL but have
  // another at index 2, and all 9 are one more than a double.
  const char bytes[9] = {'a', 'b', 0, 'c', 0, 0, 0, 0, 0};
  struct Case {
    const char* what;
    status_t status;
    status_t expected;
  };
  // The additions run here, on m itself. Several use new names such as r, l, d and s, so a field
  // created before the check failed would show in the count below.
  const Case cases[] = {
      {"another type under an existing name", m.AddDouble("neurons_in_layer", 1.0), B_BAD_TYPE},
      {"null name", m.AddInt32(nullptr, 1), B_BAD_VALUE},
      {"empty name", m.AddInt32("", 1), B_BAD_VALUE},
      {"null string", m.AddString("s", nullptr), B_BAD_VALUE},
      {"negative size", m.AddData("r", B_RAW_TYPE, bytes, -1), B_BAD_VALUE},
      {"null data", m.AddData("r", B_RAW_TYPE, nullptr, 3), B_BAD_VALUE},
      {"LONG of 3 bytes", m.AddData("l", B_INT32_TYPE, bytes, 3), B_BAD_VALUE},
      {"LLNG of 4 bytes", m.AddData("l", B_INT64_TYPE, bytes, 4), B_BAD_VALUE},
      {"DBLE of 9 bytes", m.AddData("d", B_DOUBLE_TYPE, bytes, 9), B_BAD_VALUE},
      {"CSTR without NUL", m.AddData("s", B_STRING_TYPE, bytes, 2), B_BAD_VALUE},
      {"CSTR with an inner NUL", m.AddData("s", B_STRING_TYPE, bytes, 5), B_BAD_VALUE},
      {"empty CSTR item", m.AddData("s", B_STRING_TYPE, bytes, 0), B_BAD_VALUE},
  };
  for (const Case& c : cases) EXPECT_EQ(c.status, c.expected) << c.what;
  EXPECT_EQ(m.CountNames(B_ANY_TYPE), 4);  // nothing was added
  int32 count = 0;
  ASSERT_EQ(m.GetInfo("neurons_in_layer", nullptr, &count), B_OK);
  EXPECT_EQ(count, 2);
}

TEST(MessageTest, ItemsOfOneFieldMayDifferInSize) {
  BMessage m;
  const double three[3] = {1, 2, 3};
  ASSERT_EQ(m.AddData("input_values", B_DOUBLE_TYPE, three, sizeof three), B_OK);
  ASSERT_EQ(m.AddData("input_values", B_DOUBLE_TYPE, three, 8), B_OK);
  ASSERT_EQ(m.AddData("input_values", B_DOUBLE_TYPE, three, 0), B_OK);  // an empty vector
  ASSERT_EQ(m.AddData("raw", B_RAW_TYPE, three, 0), B_OK);
  ASSERT_EQ(m.AddData("str", B_STRING_TYPE, "", 1), B_OK);
  const void* data = nullptr;
  ssize_t size = -1;
  ASSERT_EQ(m.FindData("input_values", B_DOUBLE_TYPE, 0, &data, &size), B_OK);
  EXPECT_EQ(size, 24);
  EXPECT_EQ(std::memcmp(data, three, 24), 0);
  ASSERT_EQ(m.FindData("input_values", B_DOUBLE_TYPE, 2, &data, &size), B_OK);
  EXPECT_EQ(size, 0);
  double first = 0;
  // Reads the first of the three doubles in the item; a longer vector is not an error here.
  EXPECT_EQ(m.FindDouble("input_values", 0, &first), B_OK);
  EXPECT_EQ(first, 1.0);
  EXPECT_EQ(m.FindDouble("input_values", 2, &first), B_BAD_VALUE);  // no double in an empty vector
  ASSERT_EQ(m.FindData("raw", B_RAW_TYPE, &data, &size), B_OK);
  EXPECT_EQ(size, 0);
  EXPECT_STREQ(m.FindString("str"), "");
}

TEST(MessageTest, CopiesAreIndependent) {
  BMessage original = Sample();
  BMessage copy(original);
  copy.AddInt32("neurons_in_layer", 4);
  copy.what = 1;
  EXPECT_EQ(original.FindInt32("neurons_in_layer", 2), 0);
  EXPECT_EQ(original.what, four_cc("less"));
  BMessage assigned;
  assigned = original;
  EXPECT_EQ(assigned.FindInt32("neurons_in_layer", 1), 3);
  EXPECT_FALSE(assigned.IsSourceWaiting());
}

TEST(MessageTest, RemoveAndEmpty) {
  BMessage m = Sample();
  EXPECT_EQ(m.RemoveName("nope"), B_NAME_NOT_FOUND);
  EXPECT_EQ(m.RemoveName("neurons_in_layer"), B_OK);
  EXPECT_EQ(m.FindInt32("neurons_in_layer"), 0);
  // Adding the name again makes a new field at the end, of any type.
  ASSERT_EQ(m.AddDouble("neurons_in_layer", 1.5), B_OK);
  const char* name = nullptr;
  // Three fields were left after the removal, so the new one is at index 3. Null is allowed for
  // the outputs that aren't wanted.
  ASSERT_EQ(m.GetInfo(B_ANY_TYPE, 3, &name, nullptr, nullptr), B_OK);
  EXPECT_STREQ(name, "neurons_in_layer");
  EXPECT_FALSE(m.IsEmpty());
  EXPECT_EQ(m.MakeEmpty(), B_OK);
  EXPECT_TRUE(m.IsEmpty());
  EXPECT_EQ(m.what, four_cc("less"));
}

// Without an attached reply context nobody waits, and both forms of SendReply give B_BAD_REPLY.
TEST(MessageTest, AnUnreceivedMessageCannotBeAnswered) {
  BMessage m = Sample();
  BMessage reply(four_cc("rslt"));
  EXPECT_FALSE(m.IsSourceWaiting());
  EXPECT_EQ(m.SendReply(&reply), B_BAD_REPLY);
  EXPECT_EQ(m.SendReply(four_cc("rslt")), B_BAD_REPLY);
}

// A reply path that records what is sent through it, as the application loop's does with the bus.
class FakeReply : public platform_internal::ReplyContext {
 public:
  // The caller owns the vector, which must outlive the message the context is attached to.
  // on_thread fixes the answer of OnReplyThread, so a test can play the wrong thread without
  // starting one.
  FakeReply(std::vector<uint32>* sent, bool on_thread) : sent_(sent), on_thread_(on_thread) {}
  status_t Reply(const BMessage& reply) override {
    sent_->push_back(reply.what);
    // After the first reply Waiting is false, which ends the obligation of the message.
    replied_ = true;
    return B_OK;
  }
  bool Waiting() const override { return !replied_; }
  bool OnReplyThread() const override { return on_thread_; }

 private:
  std::vector<uint32>* sent_;
  bool on_thread_;
  bool replied_ = false;
};

TEST(MessageTest, ReplyObligationStaysWithTheReceivedMessage) {
  std::vector<uint32> sent;
  BMessage received(four_cc("thin"));
  platform_internal::AttachReplyContext(&received, std::make_unique<FakeReply>(&sent, true));
  EXPECT_TRUE(received.IsSourceWaiting());
  // The obligation isn't copied: if it were, one request could be answered twice.
  BMessage copy(received);
  EXPECT_FALSE(copy.IsSourceWaiting());
  EXPECT_EQ(copy.SendReply(four_cc("rslt")), B_BAD_REPLY);
  BMessage moved(std::move(copy));
  EXPECT_FALSE(moved.IsSourceWaiting());
  received = Sample();  // overwriting the content does not lose the waiting sender
  EXPECT_TRUE(received.IsSourceWaiting());
  received = BMessage(1);
  EXPECT_TRUE(received.IsSourceWaiting());

  BMessage too_large(four_cc("big!"));
  // The payload alone is as long as the limit, so with the 20 bytes that a field named "x" and its
  // item add, the array is over it.
  std::string bytes(kMaxWireArraySize, 'x');
  ASSERT_EQ(too_large.AddData("x", B_RAW_TYPE, bytes.data(), static_cast<ssize_t>(bytes.size())), B_OK);
  EXPECT_EQ(received.SendReply(&too_large), B_MESSAGE_TOO_LARGE);
  // A refused reply does not use up the obligation, so a smaller one can still be sent.
  EXPECT_TRUE(received.IsSourceWaiting());
  EXPECT_EQ(received.SendReply(nullptr), B_BAD_VALUE);
  EXPECT_EQ(received.SendReply(four_cc("rslt")), B_OK);
  EXPECT_FALSE(received.IsSourceWaiting());
  EXPECT_EQ(received.SendReply(four_cc("more")), B_BAD_REPLY);
  // Just one code was recorded: the refused replies were stopped before they reached the context.
  EXPECT_EQ(sent, std::vector<uint32>{four_cc("rslt")});
}

TEST(MessageTest, ReplyFromAnotherThreadIsRefused) {
  std::vector<uint32> sent;
  BMessage received(four_cc("thin"));
  platform_internal::AttachReplyContext(&received, std::make_unique<FakeReply>(&sent, false));
  // The sender is still waiting after the refusal, so the right thread can answer later.
  EXPECT_EQ(received.SendReply(four_cc("rslt")), B_NOT_ALLOWED);
  EXPECT_TRUE(received.IsSourceWaiting());
  EXPECT_TRUE(sent.empty());
}

// The field array "a(suaay)" in the D-Bus marshalling: each struct starts on a multiple of 8 (counted from
// the start of the array, itself 8-aligned), a string is a 4-byte length, the bytes and a NUL, each item a
// 4-byte length (4-aligned) and its bytes.
TEST(MessageTest, WireSizeFollowsTheBusMarshalling) {
  struct Case {
    std::vector<std::pair<const char*, std::vector<size_t>>> fields;  // raw fields: name, item sizes
    size_t size;
  };
  // Offsets of the {"x", {0}} case: name length to 4, "x" and its NUL to 6, padding to 8, type to
  // 12, length of the item array to 16, length of the item to 20, then no bytes. A second item
  // first pads to a multiple of 4, so 25 becomes 28, and 4 and 1 more make 33. No padding follows
  // the last item or field.
  const Case cases[] = {
      {{}, 0},
      {{{"x", {0}}}, 4 + 2 + 2 /*pad*/ + 4 + 4 + 4 + 0},                      // 20
      {{{"x", {5}}}, 20 + 5},                                                 // 25
      {{{"x", {5, 1}}}, 25 + 3 /*pad*/ + 4 + 1},                              // 33
      {{{"x", {1}}, {"y", {0}}}, 21 + 3 /*pad to 24*/ + 20},                  // 44
      {{{"long_name", {8}}}, 4 + 10 + 2 /*pad*/ + 4 + 4 + 4 + 8},            // 36
  };
  for (const Case& c : cases) {
    BMessage m;
    for (const auto& [name, sizes] : c.fields) {
      // The literal has 11 bytes with its NUL, so item sizes in the table must not be above 11.
      for (size_t size : sizes) ASSERT_EQ(m.AddData(name, B_RAW_TYPE, "0123456789", static_cast<ssize_t>(size)), B_OK);
    }
    EXPECT_EQ(m.WireSize(), c.size);
  }
}

}  // namespace

// AddDoubles gives the message of one AddDouble per value: the same fields, items and wire form.
TEST(MessageTest, AddDoublesIsOneAddDoublePerValue) {
  // -0.0 is equal to 0.0 as a number but has other bytes; the items are compared as bytes, so a
  // lost sign would show.
  const std::vector<double> values = {1.5, -0.0, 3e300, 4};
  BMessage one_by_one(1);
  BMessage at_once(1);
  one_by_one.AddInt32("first", 7);
  at_once.AddInt32("first", 7);
  for (int round = 0; round < 2; ++round) {  // a new field, then an existing one
    for (double v : values) one_by_one.AddDouble("values", v);
    ASSERT_EQ(at_once.AddDoubles("values", values.data(), int32(values.size())), B_OK);
  }
  const WireMessage a = encode_wire_message(one_by_one);
  const WireMessage b = encode_wire_message(at_once);
  ASSERT_EQ(a.fields.size(), b.fields.size());
  for (size_t f = 0; f < a.fields.size(); ++f) {
    EXPECT_EQ(a.fields[f].name, b.fields[f].name);
    EXPECT_EQ(a.fields[f].type, b.fields[f].type);
    EXPECT_EQ(a.fields[f].items, b.fields[f].items);
  }
  // A null array is accepted with a count of 0 and refused with a count of 2. The field "first"
  // holds an int32, so doubles are refused there.
  EXPECT_EQ(at_once.AddDoubles("values", nullptr, 0), B_OK);
  EXPECT_EQ(at_once.AddDoubles("values", nullptr, 2), B_BAD_VALUE);
  EXPECT_EQ(at_once.AddDoubles("values", values.data(), -1), B_BAD_VALUE);
  EXPECT_EQ(at_once.AddDoubles("first", values.data(), 1), B_BAD_TYPE);
  EXPECT_EQ(at_once.AddDoubles("", values.data(), 1), B_BAD_VALUE);
}
