/*
 * Checks a backpropagation link whose value 0 is the weight and value 1 the previous weight step.
 * A step passed to MAJ_Poids is added to the weight together with the momentum times that previous
 * step; the momentum belongs to the destination node, so Connect has to come first. Saving and
 * loading carry the id and the weight but not the previous step.
 */
#include "backprop/cfx_laisons.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "backprop/cfx_neurones_sortie.h"
#include "core/neurones_en_entree.h"
#include "core/random.h"

namespace {

TEST(CfxLaisonsTest, FreshLinkHasARandomWeightAndNoPreviousStep) {
  // The lock spans both seedings and the construction, so code taking the same mutex cannot use up
  // a draw in between.
  std::lock_guard<std::mutex> lock(Random_Mutex());
  std::srand(99);
  int draw = std::rand();
  std::srand(99);
  CFX_Laisons link(2);
  EXPECT_EQ(link.Get_Set_Size(), 2);
  EXPECT_EQ(link.Recup_Valeur(0), Random_From_Draw(draw, -1.0, 1.0));
  EXPECT_EQ(link.Recup_Valeur(1), 0.0);
  EXPECT_STREQ(link.Recup_Nom(), "CFX_Liaison");
}

TEST(CfxLaisonsTest, MomentumFigures) {
  Neurones_En_Entree source;
  CFX_Neurones_Sortie destination(0.5, 0.9, 3, 1);
  CFX_Laisons link(2);
  Connect(source, destination, link);
  link.MAJ_Valeur(0.2, 0);
  link.MAJ_Poids(0.05);
  EXPECT_EQ(link.Recup_Valeur(0), (0.9 * 0.0 + 0.05) + 0.2);
  EXPECT_DOUBLE_EQ(link.Recup_Valeur(0), 0.25);
  EXPECT_EQ(link.Recup_Valeur(1), 0.05);
  const double first = link.Recup_Valeur(0);
  link.MAJ_Poids(0.05);
  EXPECT_EQ(link.Recup_Valeur(0), ((0.9 * 0.05) + 0.05) + first);  // the step plus alpha times the last step
  EXPECT_DOUBLE_EQ(link.Recup_Valeur(0), 0.345);
  // The stored step is the plain 0.05 passed in, without the momentum part 0.9 x 0.05 = 0.045.
  EXPECT_EQ(link.Recup_Valeur(1), 0.05);
}

TEST(CfxLaisonsTest, RecordHoldsIdWeightAndBothNodeIdsButNotThePreviousStep) {
  Neurones_En_Entree source;
  CFX_Neurones_Sortie destination(0.5, 0.9, 3, 1);
  CFX_Laisons link(2);
  Connect(source, destination, link);
  link.MAJ_Valeur(-0.25, 0);
  link.MAJ_Valeur(0.5, 1);
  std::ostringstream out;
  link.Enregistrement(out);
  char expected[64];
  std::snprintf(expected, sizeof expected, "%4d -0.25 %4d %4d\n", link.Id(), source.Id(), destination.Id());
  EXPECT_EQ(out.str(), expected);

  CFX_Laisons loaded(2);
  loaded.MAJ_Valeur(0.125, 1);
  // No node has to match the ids -5 and 77777: they are read, and the link stays unconnected.
  std::istringstream in("  31 0.375   -5 77777");
  loaded.Lecture(in);
  ASSERT_FALSE(in.fail());
  EXPECT_EQ(loaded.Id(), 31);
  EXPECT_EQ(loaded.Recup_Valeur(0), 0.375);
  EXPECT_EQ(loaded.Recup_Valeur(1), 0.125);  // the previous step keeps its value
  EXPECT_EQ(loaded.In_Node(), nullptr);
}

TEST(CfxLaisonsDeathTest, FewerThanTwoValuesAborts) { EXPECT_DEATH(CFX_Laisons(1), "at least 2 values"); }

}  // namespace
