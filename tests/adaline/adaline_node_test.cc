/*
 * Checks the ADALINE node alone and with one link: Run stores the sign of the weighted sum as
 * value 0, and Learn derives an error from that value and moves the weights. The numbers are exact
 * in binary, so equality is tested without a tolerance.
 */
#include "adaline/adaline_node.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "adaline/adaline_link.h"
#include "core/neurones_en_entree.h"

namespace {

// Only a sum below zero gives -1. Both zeros and NaN give 1, so the test in the node must be x <
// 0; writing it as x >= 0 would turn NaN into -1.
TEST(AdalineNodeTest, SignTransferFunction) {
  ADALINE_Node node;
  struct Case {
    double x, y;
  };
  for (Case c : {Case{0.0, 1.0}, Case{-0.0, 1.0}, Case{-1e-300, -1.0}, Case{7.5, 1.0}, Case{-7.5, -1.0},
                 Case{std::numeric_limits<double>::quiet_NaN(), 1.0},
                 Case{-std::numeric_limits<double>::infinity(), -1.0}}) {
    EXPECT_EQ(node.Fonction_de_Transfert(c.x), c.y) << c.x;
  }
  EXPECT_STREQ(node.Recup_Nom(), "ADALINE_NODE");
}

TEST(AdalineNodeTest, SetsAndLearningRate) {
  ADALINE_Node plain;
  ADALINE_Node rated(0.25);
  EXPECT_EQ(plain.Value_Set_Size(), 2);
  EXPECT_EQ(plain.Error_Set_Size(), 1);
  EXPECT_EQ(plain.Recup_Valeur(1), 0.0);
  EXPECT_EQ(rated.Recup_Valeur(1), 0.25);
  EXPECT_EQ(rated.Recup_Valeur(0), 0.0);
}

// An ADALINE node with learning rate 0.25, one in link of weight 0.75 from a source whose value is 0.5.
class AdalineLearnTest : public ::testing::Test {
 protected:
  AdalineLearnTest() : node(0.25) {
    source.MAJ_Valeur(0.5, 0);
    link.MAJ_Valeur(0.75, 0);
    Connect(source, node, link);
  }
  Neurones_En_Entree source;
  ADALINE_Node node;
  ADALINE_Link link;
};

TEST_F(AdalineLearnTest, PositiveOutputLowersTheWeight) {
  node.MAJ_Valeur(1.0, 0);
  node.Learn(0);
  EXPECT_EQ(node.Get_Error(0), -2.0);
  EXPECT_EQ(link.Recup_Valeur(0), 0.5);  // 0.75 + (0.5 x 0.25) x -2.0
  EXPECT_EQ(node.Recup_Valeur(0), 1.0);
}

// Learn takes no target: it treats the current output as wrong and sets the error to -2 times it.
// Here the weight becomes 0.75 + (0.5 x 0.25) x 2.0 = 1.0.
TEST_F(AdalineLearnTest, NegativeOutputRaisesTheWeight) {
  node.MAJ_Valeur(-1.0, 0);
  node.Learn(0);
  EXPECT_EQ(node.Get_Error(0), 2.0);
  EXPECT_EQ(link.Recup_Valeur(0), 1.0);
}

TEST_F(AdalineLearnTest, ForwardStepGivesTheSignOfTheSum) {
  node.Run(0);
  EXPECT_EQ(node.Recup_Valeur(0), 1.0);
  source.MAJ_Valeur(-0.5, 0);
  node.Run(0);
  EXPECT_EQ(node.Recup_Valeur(0), -1.0);
}

TEST(AdalineNodeTest, ZeroLearningRateOnlySetsTheError) {
  Neurones_En_Entree source;
  source.MAJ_Valeur(0.5, 0);
  ADALINE_Node node;
  ADALINE_Link link;
  link.MAJ_Valeur(0.75, 0);
  Connect(source, node, link);
  node.MAJ_Valeur(1.0, 0);
  node.Learn(0);
  EXPECT_EQ(node.Get_Error(0), -2.0);
  EXPECT_EQ(link.Recup_Valeur(0), 0.75);

  // With no in links the sum is empty, 0.0, whose sign is 1; Learn then still sets the error.
  ADALINE_Node lonely(0.5);
  lonely.Run(0);
  EXPECT_EQ(lonely.Recup_Valeur(0), 1.0);
  lonely.Learn(0);
  EXPECT_EQ(lonely.Get_Error(0), -2.0);
}

}  // namespace
