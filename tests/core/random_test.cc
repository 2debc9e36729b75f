/*
 * Checks the scaling of one draw into a half-open range as exact doubles, then that Random takes
 * its draws from the shared rand() state, which is why both seeding tests hold Random_Mutex
 * throughout.
 */
#include "core/random.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(RandomTest, ArithmeticOfOneDraw) {
  EXPECT_EQ(Random_From_Draw(0, -1.0, 1.0), -1.0);
  EXPECT_EQ(Random_From_Draw(2147483647, -1.0, 1.0), -1.0);  // the remainder turns the top value into 0
  EXPECT_EQ(Random_From_Draw(2147483646, -1.0, 1.0), -1.0 + 2.0 * (2147483646 / 2147483647.0));
  // 2147483646 is the largest remainder, so the fraction stays below 1 and the upper bound is
  // excluded.
  EXPECT_LT(Random_From_Draw(2147483646, -1.0, 1.0), 1.0);
  EXPECT_EQ(Random_From_Draw(1073741824, 0.0, 4.0), 4.0 * (1073741824 / 2147483647.0));
}

TEST(RandomTest, EqualBoundsAndTheRangeOfManyDraws) {
  std::lock_guard<std::mutex> lock(Random_Mutex());
  std::srand(12345);
  EXPECT_EQ(Random(2.0, 2.0), 2.0);
  for (int i = 0; i < 10000; ++i) {
    double x = Random(-1.0, 1.0);
    ASSERT_GE(x, -1.0);
    ASSERT_LT(x, 1.0);
  }
}

TEST(RandomTest, FollowsTheSeededRandSequence) {
  std::lock_guard<std::mutex> lock(Random_Mutex());
  std::srand(77);
  int first = std::rand();
  int second = std::rand();
  // Seeding again rewinds the sequence, so the calls below must use up the saved draws in order,
  // one each.
  std::srand(77);
  EXPECT_EQ(Random(-1.0, 1.0), Random_From_Draw(first, -1.0, 1.0));
  EXPECT_EQ(Random(0.0, 10.0), Random_From_Draw(second, 0.0, 10.0));
}

}  // namespace
