/*
 * Checks a link that holds a set of values and points to a node at each end. Connect sets the two
 * ends; after that the link's accessors fetch the value or error of either node, plain or
 * multiplied by the link's value 0, which serves as its weight. The text record carries the id and
 * the values but not the ends, and a failed read leaves the link unchanged.
 */
#include "core/lien_sur_un_reseau.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "core/bias_node.h"
#include "core/neurone_sur_un_reseau.h"

namespace {

TEST(LinkTest, NewLinkHasZeroValuesAndNoEnds) {
  Lien_Sur_Un_Reseau link(2);
  EXPECT_EQ(link.Get_Set_Size(), 2);
  EXPECT_EQ(link.Recup_Valeur(0), 0.0);
  EXPECT_EQ(link.Recup_Valeur(1), 0.0);
  EXPECT_EQ(link.In_Node(), nullptr);
  EXPECT_EQ(link.Out_Node(), nullptr);
  EXPECT_STREQ(link.Recup_Nom(), "BASE_LINK");
  Lien_Sur_Un_Reseau empty(0);
  EXPECT_EQ(empty.Get_Set_Size(), 0);
  Lien_Sur_Un_Reseau negative(-2);
  EXPECT_EQ(negative.Get_Set_Size(), -2);  // kept as given; there is no array
}

TEST(LinkTest, IdsAreConsecutive) {
  Lien_Sur_Un_Reseau a(1);
  // A node created between the two links does not use up a link id.
  Neurone_Sur_Un_Reseau node(0, 0);
  Lien_Sur_Un_Reseau b(1);
  EXPECT_EQ(b.Id() - a.Id(), 1);
}

TEST(LinkTest, MajPoidsAddsToTheWeight) {
  Lien_Sur_Un_Reseau link(1);
  link.MAJ_Valeur(0.5, 0);
  // MAJ_Valeur sets a value at an index, while MAJ_Poids adds to value 0: 0.5 + 0.25 = 0.75.
  link.MAJ_Poids(0.25);
  EXPECT_EQ(link.Recup_Valeur(0), 0.75);
}

TEST(LinkTest, AccessorsReadBothEndsPlainAndWeighted) {
  Neurone_Sur_Un_Reseau from(1, 1), to(1, 1);
  Lien_Sur_Un_Reseau link(1);
  Connect(from, to, link);
  // Four different numbers on the two nodes, so an accessor that read the wrong end or the wrong
  // set would show.
  from.MAJ_Valeur(2.0, 0);
  from.MAJ_Valeur_Sortie(4.0, 0);
  to.MAJ_Valeur(-1.0, 0);
  to.MAJ_Valeur_Sortie(-0.3, 0);
  link.MAJ_Valeur(0.5, 0);
  EXPECT_EQ(link.In_Value(0), 2.0);
  EXPECT_EQ(link.Weighted_In_Value(0), 1.0);
  EXPECT_EQ(link.In_Error(0), 4.0);
  EXPECT_EQ(link.Weighted_In_Error(0), 2.0);
  EXPECT_EQ(link.Out_Value(0), -1.0);
  EXPECT_EQ(link.Weighted_Out_Value(0), -0.5);
  EXPECT_EQ(link.Out_Error(0), -0.3);
  // -0.3 has no exact binary form, so the expected value is computed by the same product instead
  // of being written as a decimal.
  EXPECT_EQ(link.Weighted_Out_Error(0), -0.3 * 0.5);
}

TEST(LinkTest, AccessorsAskTheNodesVirtually) {
  Bias_Node bias;
  Neurone_Sur_Un_Reseau to(1, 1);
  Lien_Sur_Un_Reseau link(1);
  Connect(bias, to, link);
  link.MAJ_Valeur(0.25, 0);
  EXPECT_EQ(link.In_Value(3), 1.0);  // a bias node answers 1.0 for any index
  EXPECT_EQ(link.Weighted_In_Value(7), 0.25);
}

TEST(LinkTest, PlainRecordReadsBack) {
  Lien_Sur_Un_Reseau source(3);
  source.MAJ_Valeur(0.1, 0);
  source.MAJ_Valeur(-0.0, 1);
  source.MAJ_Valeur(1e300, 2);
  std::stringstream file;
  source.Enregistrement(file);
  // The stream still has its default precision here, so the eighteen digits come from
  // Enregistrement itself.
  EXPECT_EQ(file.str(), std::to_string(source.Id()) + "\n3 0.100000000000000006 -0 1.00000000000000005e+300\n");
  Lien_Sur_Un_Reseau target(1);
  target.Lecture(file);
  ASSERT_FALSE(file.fail());
  EXPECT_EQ(target.Id(), source.Id());
  ASSERT_EQ(target.Get_Set_Size(), 3);
  EXPECT_EQ(target.Recup_Valeur(0), 0.1);
  // -0.0 == 0.0 is true, so the sign has to be tested separately.
  EXPECT_TRUE(std::signbit(target.Recup_Valeur(1)));
  EXPECT_EQ(target.Recup_Valeur(2), 1e300);
}

TEST(LinkTest, MalformedPlainRecordLeavesTheLinkAsItWas) {
  // The texts stop at different points: no id, no count, a negative count, one value of two, a bad
  // count, a bad value. Where the id 4 was readable it still must not be stored, so the record has
  // to be complete before the link changes.
  for (const char* text : {"", "4", "4 -1", "4 2 0.5", "4 x 0.5", "4 1 y"}) {
    Lien_Sur_Un_Reseau link(1);
    link.MAJ_Valeur(0.5, 0);
    const int id = link.Id();
    std::istringstream in(text);
    link.Lecture(in);
    EXPECT_TRUE(in.fail()) << text;
    EXPECT_EQ(link.Id(), id) << text;
    EXPECT_EQ(link.Get_Set_Size(), 1) << text;
    EXPECT_EQ(link.Recup_Valeur(0), 0.5) << text;
  }
}

}  // namespace
