// Renumbering the ids of a network file: what changes, what is kept, and what is refused.
#include "server/work/network_ids.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

// A 2-1 network whose ids come from a process that had built other objects before it.
const std::string kWritten =
    "8\n2\n2\n1\n3\n2\n"
    "   9\n1 1\n1 0\n"
    "  10\n1 0\n1 0\n"
    "  11\n3 0.75 0.5 0.25\n1 0.046875\n"
    "   6 -0.25    9   11\n"
    "   7 0.375   10   11\n";

const std::string kRenumbered =
    "0\n2\n2\n1\n3\n2\n"
    "   1\n1 1\n1 0\n"
    "   2\n1 0\n1 0\n"
    "   3\n3 0.75 0.5 0.25\n1 0.046875\n"
    "   0 -0.25    1    3\n"
    "   1 0.375    2    3\n";

TEST(NetworkIdsTest, NumbersTheNetworkNodesAndLinksFromZero) {
  std::string out;
  ASSERT_TRUE(Renumber_Network_Ids(kWritten, &out));
  EXPECT_EQ(out, kRenumbered);
  std::string again;
  ASSERT_TRUE(Renumber_Network_Ids(out, &again));
  EXPECT_EQ(again, kRenumbered);
}

TEST(NetworkIdsTest, LongIdsFillTheirFieldAndKeepTheWeightText) {
  const std::string written =
      "123456\n2\n1\n1\n2\n1\n"
      "123457\n1 0.100000000000000006\n1 0\n"
      "123458\n3 1.00000000000000008e-05 0.5 0.9\n1 -0\n"
      "98765 -1.00000000000000008e-05 123457 123458\n";
  std::string out;
  ASSERT_TRUE(Renumber_Network_Ids(written, &out));
  EXPECT_EQ(out,
            "0\n2\n1\n1\n2\n1\n"
            "   1\n1 0.100000000000000006\n1 0\n"
            "   2\n3 1.00000000000000008e-05 0.5 0.9\n1 -0\n"
            "   0 -1.00000000000000008e-05    1    2\n");
}

TEST(NetworkIdsTest, RefusesEveryTruncatedPrefix) {
  for (size_t length = 0; length < kWritten.size(); ++length) {
    std::string out = "untouched";
    EXPECT_FALSE(Renumber_Network_Ids(kWritten.substr(0, length), &out)) << "prefix of " << length << " bytes";
    EXPECT_EQ(out, "untouched");
  }
}

TEST(NetworkIdsTest, RefusesWhatIsNotANetworkFile) {
  const std::string cases[] = {
      "",
      "hello\n",
      kWritten + "   8 0.5    9   11\n",                  // one link record too many
      "8\n1\n2\n2\n0\n   9\n1 1\n1 0\n  10\n1 1\n1 0\n",  // a single layer
      "8\n2\n2\n1\n3\n2\n   9\n1 1\n1 0\n   9\n1 0\n1 0\n  11\n3 0.75 0.5 0.25\n1 0.046875\n"
      "   6 -0.25    9   11\n   7 0.375   10   11\n",  // two nodes with one id, a link to no node
      "8\n2\n2\n1\n3\n2\n   9\n1 1\n1 0\n  10\n1 0\n1 0\n  11\n3 0.75 0.5 0.25\n1 0.046875\n"
      "   6 -0.25    9\n   7 0.375   10   11\n",  // a short link record
  };
  for (const std::string& text : cases) {
    std::string out;
    EXPECT_FALSE(Renumber_Network_Ids(text, &out)) << text;
  }
}

TEST(NetworkIdsTest, FlippedBytesNeverCrashAndKeepTheLineCount) {
  for (size_t i = 0; i < kWritten.size(); ++i) {
    for (char flipped : {'x', ' ', '\n', '-', '7'}) {
      std::string text = kWritten;
      text[i] = flipped;
      std::string out;
      if (Renumber_Network_Ids(text, &out)) {
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), std::count(text.begin(), text.end(), '\n'));
      }
    }
  }
}

}  // namespace
