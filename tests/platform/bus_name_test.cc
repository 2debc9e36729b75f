/*
 * Checks how an application signature becomes a bus name, and when it is refused. In the expected
 * names ASCII letters and digits stay as they are, and every other byte becomes "_" and two
 * lowercase hex digits, behind a fixed prefix. The tests cover the encoding itself, that it keeps
 * different signatures apart, and the limit of 255 characters, which applies to the encoded name
 * and not to the signature.
 */
#include "platform/bus_name.h"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(BusNameTest, EncodesSignatures) {
  struct Case {
    const char* signature;
    const char* name;
  };
  const Case cases[] = {
      {"application/x-vnd.Varlen_Cogniflux", "org.cogniflux.sig.sapplication_2fx_2dvnd_2eVarlen_5fCogniflux"},
      {"a", "org.cogniflux.sig.sa"},
      {"0123456789", "org.cogniflux.sig.s0123456789"},  // a leading digit is safe behind the "s"
      {"AZaz", "org.cogniflux.sig.sAZaz"},
      {"_", "org.cogniflux.sig.s_5f"},  // '_' itself is escaped, so the encoding can be undone
      {"a.b", "org.cogniflux.sig.sa_2eb"},
      {" ~", "org.cogniflux.sig.s_20_7e"},
      {"\x7f\x01", "org.cogniflux.sig.s_7f_01"},
      {"caf\xc3\xa9", "org.cogniflux.sig.scaf_c3_a9"},  // bytes, not characters
      {"\xff", "org.cogniflux.sig.s_ff"},
  };
  for (const Case& c : cases) {
    std::string name;
    EXPECT_EQ(bus_name_for_signature(c.signature, &name), B_OK) << c.signature;
    EXPECT_EQ(name, c.name) << c.signature;
  }
}

TEST(BusNameTest, DistinctSignaturesGetDistinctNames) {
  std::string a, b;
  // With "_" escaped this ends in "x_5f2f" and the other in "x_2f". If "_" passed unchanged, both
  // would end in "x_2f" and two applications would claim one name.
  ASSERT_EQ(bus_name_for_signature("x_2f", &a), B_OK);
  ASSERT_EQ(bus_name_for_signature("x/", &b), B_OK);
  EXPECT_NE(a, b);
}

TEST(BusNameTest, RefusesNamesPastTheBusLimit) {
  const size_t prefix = std::string(kBusNamePrefix).size();  // 19
  struct Case {
    std::string signature;
    size_t name_length;
    bool accepted;
  };
  // The prefix counts towards the limit: 78 slashes take 234 characters, "aa" 2 more and the
  // prefix 19, which is 255. With 79 slashes it is 237 + 19 = 256, one too many.
  const Case cases[] = {
      {std::string(255 - prefix, 'a'), 255, true},
      {std::string(256 - prefix, 'a'), 256, false},
      {std::string(78, '/') + "aa", 255, true},  // an escaped byte takes three characters
      {std::string(78, '/') + "aaa", 256, false},
      {std::string(79, '/'), 256, false},
      {std::string(1000, 'a'), 1019, false},
  };
  for (const Case& c : cases) {
    std::string name = "unchanged";
    std::string why;
    status_t status = bus_name_for_signature(c.signature.c_str(), &name, &why);
    if (c.accepted) {
      EXPECT_EQ(status, B_OK) << c.signature;
      EXPECT_EQ(name.size(), c.name_length);
    } else {
      EXPECT_EQ(status, B_BAD_SIGNATURE) << c.signature;
      // A refused call leaves the caller's string alone.
      EXPECT_EQ(name, "unchanged");
      EXPECT_NE(why.find("too long"), std::string::npos) << why;
      // The reason gives the full length the name would have had, such as 1019, not the limit.
      EXPECT_NE(why.find(std::to_string(c.name_length) + " characters"), std::string::npos) << why;
    }
  }
}

TEST(BusNameTest, RefusesEmptySignatures) {
  std::string name;
  EXPECT_EQ(bus_name_for_signature(nullptr, &name), B_BAD_SIGNATURE);
  EXPECT_EQ(bus_name_for_signature("", &name), B_BAD_SIGNATURE);
}

}  // namespace
