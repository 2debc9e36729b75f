// The backpropagation nodes: the sigmoid, the output rule, the hidden rule and Learn.
#include "backprop/cfx_neurone.h"

#include <gtest/gtest.h>

#include <cmath>

#include "backprop/cfx_laisons.h"
#include "backprop/cfx_neurones_caches.h"
#include "backprop/cfx_neurones_sortie.h"
#include "core/neurones_en_entree.h"

namespace {

TEST(CfxNeuroneTest, Sigmoid) {
  CFX_Neurone node(3, 1);
  EXPECT_EQ(node.Fonction_de_Transfert(0.0), 0.5);
  // At -800, exp(800) overflows to infinity and 1 / (1 + infinity) gives exactly 0. At 800,
  // exp(-800) underflows to 0 and the result is exactly 1.
  EXPECT_EQ(node.Fonction_de_Transfert(-800.0), 0.0);
  EXPECT_EQ(node.Fonction_de_Transfert(800.0), 1.0);
  EXPECT_EQ(node.Fonction_de_Transfert(1.0), 1.0 / (1.0 + std::exp(-1.0)));
  EXPECT_STREQ(node.Recup_Nom(), "CFX_Neurone");
}

// Value 0 is the node's output, value 1 its learning rate and value 2 its momentum, which is why
// these nodes need at least three values.
TEST(CfxNeuroneTest, ComputingNodesCarryRateAndMomentum) {
  CFX_Neurones_Sortie output(0.5, 0.9, 3, 1);
  CFX_Neurones_Caches hidden(0.25, 0.125, 3, 1);
  EXPECT_EQ(output.Recup_Valeur(0), 0.0);
  EXPECT_EQ(output.Recup_Valeur(1), 0.5);
  EXPECT_EQ(output.Recup_Valeur(2), 0.9);
  EXPECT_EQ(output.Get_Error(0), 0.0);
  EXPECT_EQ(hidden.Recup_Valeur(1), 0.25);
  EXPECT_EQ(hidden.Recup_Valeur(2), 0.125);
  EXPECT_STREQ(output.Recup_Nom(), "CFX_NEURONE_SORTIE");
  EXPECT_STREQ(hidden.Recup_Nom(), "CFX_NEURONE_CACHE");
}

// An output node (learning rate 0.5, momentum 0.9) fed by one input through one link.
class OutputLearnTest : public ::testing::Test {
 protected:
  OutputLearnTest() : output(0.5, 0.9, 3, 1), link(2) {
    input.MAJ_Valeur(0.5, 0);
    // A fixed weight replaces the random one from the constructor, so that the tests can compute
    // the new weight exactly.
    link.MAJ_Valeur(0.2, 0);
    Connect(input, output, link);
  }
  Neurones_En_Entree input;
  CFX_Neurones_Sortie output;
  CFX_Laisons link;
};

TEST_F(OutputLearnTest, DeltaAndStepOfTheOutputRule) {
  output.MAJ_Valeur(0.5, 0);
  output.MAJ_Valeur_Sortie(1.0, 0);
  output.Learn(0);
  EXPECT_EQ(output.Get_Error(0), 0.125);  // ((1 - 0.5) x 0.5) x (1.0 - 0.5)
  // Rate 0.5 x input 0.5 x delta 0.125 gives a step of 0.03125, and the weight goes from 0.2 to
  // about 0.23125.
  const double step = 0.5 * (0.5 * 0.125);
  EXPECT_EQ(link.Recup_Valeur(1), step);
  EXPECT_EQ(link.Recup_Valeur(0), ((0.9 * 0.0) + step) + 0.2);
  EXPECT_EQ(output.Recup_Valeur(0), 0.5);  // Learn does not recompute the output
}

// With a delta of 0 the new step is 0, yet the earlier step 0.05 still moves the weight by 0.9 x
// 0.05 = 0.045, to about 0.245. The stored step then becomes 0, so the movement ends there.
TEST_F(OutputLearnTest, OutputOnTargetChangesTheWeightByMomentumOnly) {
  link.MAJ_Valeur(0.05, 1);
  output.MAJ_Valeur(0.75, 0);
  output.MAJ_Valeur_Sortie(0.75, 0);
  output.Learn(0);
  EXPECT_EQ(output.Get_Error(0), 0.0);
  EXPECT_EQ(link.Recup_Valeur(0), ((0.9 * 0.05) + 0.0) + 0.2);
  EXPECT_EQ(link.Recup_Valeur(1), 0.0);
}

TEST(CfxNeuroneTest, HiddenDeltaSumsTheWeightedDeltasAbove) {
  CFX_Neurones_Caches hidden(0.5, 0.0, 3, 1);
  CFX_Neurones_Sortie above1(0.5, 0.0, 3, 1), above2(0.5, 0.0, 3, 1);
  CFX_Laisons l1(2), l2(2);
  l1.MAJ_Valeur(0.5, 0);
  l2.MAJ_Valeur(-2.0, 0);
  Connect(hidden, above1, l1);
  Connect(hidden, above2, l2);
  above1.MAJ_Valeur_Sortie(0.25, 0);
  above2.MAJ_Valeur_Sortie(0.125, 0);
  hidden.MAJ_Valeur(0.75, 0);
  // The weighted sum is 0.125 - 0.25 = -0.125, and the slope 0.25 x 0.75 = 0.1875 makes the delta
  // -0.0234375. The nodes above must hold their deltas in error 0 before this call.
  EXPECT_EQ(hidden.Calcul_Erreur(0), ((0.0 + 0.25 * 0.5) + 0.125 * -2.0) * ((1 - 0.75) * 0.75));

  CFX_Neurones_Caches lonely(0.5, 0.0, 3, 1);
  lonely.MAJ_Valeur(0.3, 0);
  // The 7.0 sits in the error slot that receives the delta, so a 0.0 after Learn proves that it
  // was overwritten and not used as a target.
  lonely.MAJ_Valeur_Sortie(7.0, 0);
  lonely.Learn(0);
  EXPECT_EQ(lonely.Get_Error(0), 0.0);  // no out links: delta 0.0
}

TEST(CfxNeuroneTest, NodeWithoutInLinksStoresItsDeltaOnly) {
  CFX_Neurones_Sortie output(0.5, 0.9, 3, 1);
  output.MAJ_Valeur(0.25, 0);
  output.MAJ_Valeur_Sortie(0.0, 0);
  output.Learn(0);
  // The slope 0.1875 times the difference -0.25 gives -0.046875.
  EXPECT_EQ(output.Get_Error(0), ((1 - 0.25) * 0.25) * (0.0 - 0.25));
}

TEST(CfxNeuroneDeathTest, ComputingNodeWithTooFewValuesAborts) {
  EXPECT_DEATH(CFX_Neurones_Sortie(0.5, 0.9, 2, 1), "at least 3 values");
  EXPECT_DEATH(CFX_Neurones_Caches(0.5, 0.9, 3, 0), "at least 3 values and 1 error term");
}

}  // namespace
