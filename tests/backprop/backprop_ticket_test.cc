// The backpropagation example network file written from real objects: the ids 6 to 11 of the example are
// those of a process that built 8 nodes and 6 links before the network.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <vector>

#include "backprop/cogniflux_network.h"
#include "core/configuration.h"
#include "core/lien_sur_un_reseau.h"
#include "core/neurone_sur_un_reseau.h"

TEST(BackpropTicketTest, ExampleFileFromAFreshNetwork) {
  std::vector<std::unique_ptr<Neurone_Sur_Un_Reseau>> earlier_nodes;
  std::vector<std::unique_ptr<Lien_Sur_Un_Reseau>> earlier_links;
  for (int i = 0; i < 8; ++i) earlier_nodes.push_back(std::make_unique<Neurone_Sur_Un_Reseau>(0, 0));
  for (int i = 0; i < 6; ++i) earlier_links.push_back(std::make_unique<Lien_Sur_Un_Reseau>(0));

  int sizes[] = {2, 1};
  Server_Network network(0.5, 0.25, 2, sizes);
  ASSERT_EQ(network.Id(), 8);
  network.MAJ_Valeur(1.0, 0);
  network.MAJ_Valeur(0.0, 1);
  network.Node_At(2)->MAJ_Valeur(0.75, 0);
  network.MAJ_Valeur_Sortie(0.046875, 0);
  network.Link_At(0)->MAJ_Valeur(-0.25, 0);
  network.Link_At(1)->MAJ_Valeur(0.375, 0);
  std::ostringstream out;
  network.Enregistrement(out);
  EXPECT_EQ(out.str(),
            "8\n"
            "2\n"
            "2\n"
            "1\n"
            "3\n"
            "2\n"
            "   9\n"
            "1 1\n"
            "1 0\n"
            "  10\n"
            "1 0\n"
            "1 0\n"
            "  11\n"
            "3 0.75 0.5 0.25\n"
            "1 0.046875\n"
            "   6 -0.25    9   11\n"
            "   7 0.375   10   11\n");

  // The pattern record on this stream now uses the 18 digits the records left set.
  Configuration pattern(1, 1, 3, 0.1, 0.5);
  pattern.Enregistrement(out);
  EXPECT_EQ(out.str().substr(out.str().size() - 27), "3\t0.100000000000000006\t0.5\n");
}
