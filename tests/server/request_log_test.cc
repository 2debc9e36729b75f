// Text from clients reaches the log only in a form that cannot break or forge a line.
#include "server/base/request_log.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(RequestLogTest, PrintableEscapesEverythingOutsidePrintableAscii) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"application/x-vnd.Test_App-1", "application/x-vnd.Test_App-1"},
      {"a\nserver: forged", "a\\x0Aserver: forged"},
      {"tab\there", "tab\\x09here"},
      {"quote\"back\\slash", "quote\\x22back\\x5Cslash"},
      {"caf\xC3\xA9", "caf\\xC3\\xA9"},
      {"\x7F\x01", "\\x7F\\x01"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Printable(c.in.c_str()), c.out) << c.in;
}

// A reader's reason has been escaped once already: only what could still break a line is escaped again.
TEST(RequestLogTest, PrintableReasonKeepsTheReadersOwnEscapes) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"expected a number, found \"a\\x01b\"", "expected a number, found \"a\\x01b\""},
      {"line\nbreak", "line\\x0Abreak"},
      {"caf\xC3\xA9", "caf\\xC3\\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(Printable_Reason(c.in.c_str()), c.out) << c.in;
}

TEST(RequestLogTest, PrintableCutsLongText) {
  const std::string long_text(500, 'a');
  EXPECT_EQ(Printable(long_text.c_str(), 10), "aaaaaaaaaa...");
  EXPECT_EQ(Printable("abc", 3), "abc");
}

}  // namespace
