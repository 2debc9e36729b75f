// The feed-forward, input and bias nodes.
#include "core/neurone_nourrir_en_arriere.h"

#include <gtest/gtest.h>

#include "core/bias_node.h"
#include "core/lien_sur_un_reseau.h"
#include "core/neurones_en_entree.h"

namespace {

// Checks the sum 1.0 * 0.5 + 2.0 * -0.25, whose terms are exact in binary, so the result can be
// compared with 0.0 without a tolerance.
TEST(FeedForwardTest, SumsWeightedInputsInConnectionOrder) {
  Neurones_En_Entree a, b;
  a.MAJ_Valeur(1.0, 0);
  b.MAJ_Valeur(2.0, 0);
  Neurone_Nourrir_En_Arriere node(2, 1);
  Lien_Sur_Un_Reseau la(1), lb(1);
  la.MAJ_Valeur(0.5, 0);
  lb.MAJ_Valeur(-0.25, 0);
  Connect(a, node, la);
  Connect(b, node, lb);
  // The old value 9.0 shows that Run replaces the node's value and does not add to it.
  node.MAJ_Valeur(9.0, 0);
  node.Run(0);
  EXPECT_EQ(node.Recup_Valeur(0), 0.0);  // 1.0 * 0.5 + 2.0 * -0.25
  node.MAJ_Valeur(9.0, 1);
  node.Run(1);
  EXPECT_EQ(node.Recup_Valeur(1), 0.0);
  node.MAJ_Valeur(3.0, 0);
  node.Run(1);
  EXPECT_EQ(node.Recup_Valeur(0), 3.0);  // Run(1) writes only value 1
}

TEST(FeedForwardTest, SumIsAddedLinkBySinkInListOrder) {
  // 1e16 + 1.0 + -1e16 gives 0.0 when the sum runs in list order (1e16, then 1.0, then -1e16)
  // and 1.0 in another order, so the order of the additions shows.
  Neurones_En_Entree a, b, c;
  // Doubles near 1e16 are 2 apart, so adding 1.0 rounds back to 1e16 and the last term then
  // cancels it to 0.0. If the large terms cancelled first, the 1.0 would survive.
  a.MAJ_Valeur(1e16, 0);
  b.MAJ_Valeur(1.0, 0);
  c.MAJ_Valeur(-1e16, 0);
  Neurone_Nourrir_En_Arriere node(1, 1);
  Lien_Sur_Un_Reseau la(1), lb(1), lc(1);
  // Weights of 1.0 leave the inputs as they are, so the rounding comes from the additions alone.
  for (Lien_Sur_Un_Reseau* link : {&la, &lb, &lc}) link->MAJ_Valeur(1.0, 0);
  Connect(a, node, la);
  Connect(b, node, lb);
  Connect(c, node, lc);
  node.Run(0);
  // The brackets spell out the order of the additions, starting from 0.0.
  EXPECT_EQ(node.Recup_Valeur(0), ((0.0 + 1e16) + 1.0) + -1e16);
  EXPECT_EQ(node.Recup_Valeur(0), 0.0);
}

TEST(FeedForwardTest, NoInLinksGivesZeroAndABiasLinkGivesItsWeight) {
  Neurone_Nourrir_En_Arriere lonely(1, 1);
  lonely.MAJ_Valeur(5.0, 0);
  // An empty sum is still stored: the old 5.0 becomes 0.0.
  lonely.Run(0);
  EXPECT_EQ(lonely.Recup_Valeur(0), 0.0);

  Bias_Node bias;
  Neurone_Nourrir_En_Arriere node(1, 1);
  Lien_Sur_Un_Reseau link(1);
  // The bias node supplies 1.0, so the product is the weight itself, -0.625.
  link.MAJ_Valeur(-0.625, 0);
  Connect(bias, node, link);
  node.Run(0);
  EXPECT_EQ(node.Recup_Valeur(0), -0.625);
  // This class passes the sum through unchanged; 7.25 comes back as 7.25.
  EXPECT_EQ(node.Fonction_de_Transfert(7.25), 7.25);
}

TEST(InputNodeTest, InputTakesValuesAndBiasIgnoresThem) {
  Neurones_En_Entree input;
  // The default constructor gives one value and one error.
  EXPECT_EQ(input.Value_Set_Size(), 1);
  EXPECT_EQ(input.Error_Set_Size(), 1);
  EXPECT_EQ(input.Recup_Valeur(0), 0.0);
  input.MAJ_Valeur(5.0, 0);
  EXPECT_EQ(input.Recup_Valeur(0), 5.0);

  Bias_Node bias;
  EXPECT_EQ(bias.Recup_Valeur(0), 1.0);
  // The write is accepted but has no effect; the value read afterwards is still 1.0.
  bias.MAJ_Valeur(5.0, 0);
  EXPECT_EQ(bias.Recup_Valeur(0), 1.0);
  EXPECT_EQ(bias.Get_Error(0), 0.0);
}

TEST(InputNodeTest, NamesOfTheThreeClasses) {
  Neurone_Nourrir_En_Arriere feed(1, 1);
  Neurones_En_Entree input;
  Bias_Node bias;
  // EXPECT_STREQ compares the characters; EXPECT_EQ on C strings would compare addresses.
  EXPECT_STREQ(feed.Recup_Nom(), "Nourrir_En_Arriere_Neurone");
  EXPECT_STREQ(input.Recup_Nom(), "NEURONE_EN_ENTREE");
  EXPECT_STREQ(bias.Recup_Nom(), "NEURONE_STANDARD");
}

}  // namespace
