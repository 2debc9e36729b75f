/*
 * Checks an ADALINE link's single weight: its random start, its text record and its behaviour on a
 * bad record. Values are compared exactly, since a record must give back the same double.
 */
#include "adaline/adaline_link.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "core/neurones_en_entree.h"
#include "core/random.h"

namespace {

TEST(AdalineLinkTest, FreshLinkHasOneRandomWeight) {
  std::lock_guard<std::mutex> lock(Random_Mutex());
  std::srand(4);
  int draw = std::rand();
  // Seeding again makes the link's constructor draw the number just read; the lock keeps other
  // users of Random_Mutex from drawing in between.
  std::srand(4);
  ADALINE_Link link;
  EXPECT_EQ(link.Get_Set_Size(), 1);
  EXPECT_EQ(link.Recup_Valeur(0), Random_From_Draw(draw, -1.0, 1.0));
  EXPECT_GE(link.Recup_Valeur(0), -1.0);
  EXPECT_LT(link.Recup_Valeur(0), 1.0);
  EXPECT_EQ(link.In_Node(), nullptr);
  EXPECT_STREQ(link.Recup_Nom(), "ADALINE_LINK");
}

TEST(AdalineLinkTest, RecordRestoresIdAndWeightWhateverTheNodeIds) {
  Neurones_En_Entree from, to;
  ADALINE_Link link;
  link.MAJ_Valeur(0.1, 0);
  Connect(from, to, link);
  std::ostringstream out;
  link.Enregistrement(out);
  char expected[64];
  std::snprintf(expected, sizeof expected, "%4d 0.100000000000000006 %4d %4d\n", link.Id(), from.Id(), to.Id());
  EXPECT_EQ(out.str(), expected);

  std::istringstream in("  17 -0.625   999  -4\n");
  ADALINE_Link loaded;
  loaded.Lecture(in);
  ASSERT_FALSE(in.fail());
  EXPECT_EQ(loaded.Id(), 17);
  EXPECT_EQ(loaded.Recup_Valeur(0), -0.625);
  EXPECT_EQ(loaded.Get_Set_Size(), 1);
}

// Loading is all or nothing: even when the id and weight were readable, as in "17 0.5 3", the link
// keeps its old id and weight.
TEST(AdalineLinkTest, ShortOrMalformedRecordLeavesTheLinkAsItWas) {
  for (const char* text : {"", "17", "17 0.5", "17 0.5 3", "17 0.5 3 x", "17 w 3 4", "1.5 0.5 3 4"}) {
    ADALINE_Link link;
    link.MAJ_Valeur(0.25, 0);
    const int id = link.Id();
    std::istringstream in(text);
    link.Lecture(in);
    EXPECT_TRUE(in.fail()) << text;
    EXPECT_EQ(link.Id(), id) << text;
    EXPECT_EQ(link.Recup_Valeur(0), 0.25) << text;
  }
}

}  // namespace
