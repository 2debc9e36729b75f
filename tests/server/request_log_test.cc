// Text from clients reaches the log only in a form that cannot break or forge a line; each line gets the
// priority its outcome deserves.
#include "server/base/request_log.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

// Escaping works byte by byte: each byte outside printable ASCII becomes \x and two uppercase hex
// digits, so the two UTF-8 bytes C3 A9 give two escapes. The quote and the backslash are printable
// but are escaped too (\x22, \x5C), so client text can neither close a quoted field nor imitate an
// escape.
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
  // In the first case the input holds a backslash, x01 and quotes as ordinary characters, and all
  // must come through unchanged. Printable would turn that backslash into \x5C and double the
  // escaping. Newlines and non-ASCII bytes are still replaced.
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
  // The limit counts the text kept, and the three dots come on top: 10 gives 13 characters here.
  // Text exactly as long as the limit is not cut and gets no dots.
  EXPECT_EQ(Printable(long_text.c_str(), 10), "aaaaaaaaaa...");
  EXPECT_EQ(Printable("abc", 3), "abc");
}

// The outcomes the handlers write, as they write them, and the priority each line is logged at.
TEST(RequestLogTest, AnOutcomeIsLoggedAtThePriorityItsKindDeserves) {
  // The kind matters as well as the text: a successful learn is a notice, a successful think only
  // debug. An undelivered reply raises a line to at least a warning but never lowers one: "Entry
  // of NetworkFile Not Found" goes from debug to warning, while "Network out of service" stays an
  // error.
  const struct {
    const char* kind;
    std::string outcome;
    LogPriority priority;
  } cases[] = {
      {"learn", "OK after 806 passes, 0 unlearned, saved as 1798211513", LogPriority::kNotice},
      {"think", "OK, 4 schemes on generation 0", LogPriority::kDebug},
      {"think", "error \"Entry of NetworkFile Not Found\" (generation -1)", LogPriority::kDebug},
      {"list", "1 network", LogPriority::kInfo},
      {"learn", "error \"Training did not converge\" after 5000 passes, 3 unlearned", LogPriority::kInfo},
      {"learn", "error \"Training cancelled\"", LogPriority::kInfo},
      {"think", "error \"Server busy: 1000 requests are waiting\"", LogPriority::kWarning},
      {"learn", "error \"Network too large: the learn needs about 4017 MiB\"", LogPriority::kWarning},
      {"think", "error \"Server quitting\"", LogPriority::kWarning},
      {"think", "error \"Refused: the sending process does not own the signature\"", LogPriority::kWarning},
      {"learn", "error \"Bad learning_rate: 7 is not between 0 and 1\"", LogPriority::kWarning},
      {"think", "no reply (no signature_app)", LogPriority::kWarning},
      {"think", "error \"Network out of service: 17 is not placed: \"cut\"\"", LogPriority::kError},
      {"learn", "error \"Internal error\"", LogPriority::kError},
      {"think", "failed (std::bad_alloc)", LogPriority::kError},
      {"think", "a repeat of request \"t1\": its reply sent again", LogPriority::kInfo},
      {"think", "OK, 1 schemes on generation 0 (client not running, nothing sent)", LogPriority::kWarning},
      {"learn", "OK after 8 passes, 0 unlearned, saved as 17 (reply not sent: Timed out)", LogPriority::kWarning},
      {"think", "error \"Entry of NetworkFile Not Found\" (client not running, nothing sent)", LogPriority::kWarning},
      {"think", "error \"Network out of service\" (client not running, nothing sent)", LogPriority::kError},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(int(RequestLog::Outcome_Priority(c.kind, c.outcome)), int(c.priority)) << c.kind << ": " << c.outcome;
  }
}

TEST(RequestLogTest, OnlyTheFiveLevelsAreNamed) {
  LogPriority level = LogPriority::kInfo;
  // The first element spells out std::pair because the list's element type is deduced from it.
  for (const auto& [name, priority] : {std::pair{"error", LogPriority::kError}, {"warning", LogPriority::kWarning},
                                       {"notice", LogPriority::kNotice}, {"debug", LogPriority::kDebug}}) {
    ASSERT_TRUE(Log_Level_From_Name(name, &level)) << name;
    EXPECT_EQ(int(level), int(priority)) << name;
  }
  // Names must match exactly, with no trimming, case folding or numbers. The check below relies on
  // "debug" being the last name accepted above, so reordering that list would break it.
  for (const char* wrong : {"", "Info", "warn", "7", "debug "}) {
    EXPECT_FALSE(Log_Level_From_Name(wrong, &level)) << wrong;
    EXPECT_EQ(int(level), int(LogPriority::kDebug)) << "left unchanged";
  }
}

}  // namespace
