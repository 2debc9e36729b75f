// The first ADALINE network of a process: its ids, and the example network file written from real objects.
#include <gtest/gtest.h>

#include <sstream>

#include "adaline/basic_reseau.h"
#include "core/lien_sur_un_reseau.h"

TEST(AdalineTicketTest, FirstNetworkOfAProcessWritesTheExampleFile) {
  BASIC_Reseau network(1, 0.5);
  EXPECT_EQ(network.Id(), 0);
  EXPECT_EQ(network.Node_At(0)->Id(), 1);  // the input
  EXPECT_EQ(network.Node_At(1)->Id(), 2);  // the bias
  EXPECT_EQ(network.Node_At(2)->Id(), 3);  // the ADALINE node
  EXPECT_EQ(network.Link_At(0)->Id(), 0);
  EXPECT_EQ(network.Link_At(1)->Id(), 1);

  network.Link_At(0)->MAJ_Valeur(0.75, 0);
  network.Link_At(1)->MAJ_Valeur(-0.5, 0);
  network.MAJ_Valeur(1.0, 0);
  network.Run(0);
  std::ostringstream out;
  network.Enregistrement(out);
  EXPECT_EQ(out.str(),
            "0\n"
            "3\n"
            "2\n"
            "   1\n"
            "1 1\n"
            "1 0\n"
            "   2\n"
            "1 1\n"
            "1 0\n"
            "   3\n"
            "2 1 0.5\n"
            "1 0\n"
            "   0 0.75    1    3\n"
            "   1 -0.5    2    3\n");
}
