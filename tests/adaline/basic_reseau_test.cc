/*
 * Checks the whole ADALINE network: how it is laid out, how it runs and learns, and how it is
 * written, printed and loaded. A network of n inputs has n + 2 nodes (the inputs, the bias, the
 * ADALINE node) and n + 1 links, and the tests address them by these positions. A pattern is put
 * on the inputs first, then Run computes the output, and Learn works from the output that Run
 * left. Loading reports trouble through Load_Ok and Load_Error, so the tests look there before
 * they touch any node.
 */
#include "adaline/basic_reseau.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <type_traits>

#include "core/configuration.h"
#include "core/lien_sur_un_reseau.h"
#include "core/neurones_en_entree.h"
#include "tests/core/scratch_file.h"

namespace {

// The ADALINE network file of the file-format description: one input, after a forward step on 1.0.
const char kExampleFile[] =
    "0\n3\n2\n"
    "   1\n1 1\n1 0\n"
    "   2\n1 1\n1 0\n"
    "   3\n2 1 0.5\n1 0\n"
    "   0 0.75    1    3\n"
    "   1 -0.5    2    3\n";

TEST(BasicReseauTest, IsNotCopyable) { EXPECT_FALSE(std::is_copy_constructible_v<BASIC_Reseau>); }

// For three inputs, nodes 0 to 2 are the inputs, 3 the bias and 4 the ADALINE node; link k leads
// from node k to node 4.
TEST(BasicReseauTest, LayoutOfThreeInputs) {
  BASIC_Reseau network(3);
  ASSERT_EQ(network.Node_Count(), 5);
  ASSERT_EQ(network.Link_Count(), 4);
  EXPECT_STREQ(network.Recup_Nom(), "BASIC_Reseau");
  for (int i = 0; i < 3; ++i) EXPECT_STREQ(network.Node_At(i)->Recup_Nom(), "NEURONE_EN_ENTREE");
  EXPECT_STREQ(network.Node_At(3)->Recup_Nom(), "NEURONE_STANDARD");
  EXPECT_STREQ(network.Node_At(4)->Recup_Nom(), "ADALINE_NODE");
  EXPECT_EQ(network.Node_At(4)->Recup_Valeur(1), 0.0);  // learning rate 0.0
  LList& in = network.Node_At(4)->In_Links();
  // The list carries its own cursor, so it is set to the head first and moved along with k; this
  // also proves that the in links are in link order.
  in.Reset_To_Head();
  for (int k = 0; k < 4; ++k) {
    Lien_Sur_Un_Reseau* link = network.Link_At(k);
    EXPECT_EQ(in.Curr(), link);
    EXPECT_EQ(link->In_Node(), network.Node_At(k));
    EXPECT_EQ(link->Out_Node(), network.Node_At(4));
    EXPECT_EQ(network.Node_At(k)->Out_Links().Count(), 1);
    if (k > 0) {
      EXPECT_EQ(link->Id() - network.Link_At(k - 1)->Id(), 1);
    }
    in.Next();
  }
  // Ids are compared as differences because networks made earlier in the same process have already
  // used up some.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(network.Node_At(i)->Id() - network.Id(), i + 1);

  double weights[4];
  // The starting weights are random, so they are copied to show that learning at rate 0.0 changes
  // none of them.
  for (int k = 0; k < 4; ++k) weights[k] = network.Link_At(k)->Recup_Valeur(0);
  Configuration pattern(3, 0, 1, 1.0, -1.0, 0.5);
  network.MAJ_Valeur(&pattern);
  network.Run(0);
  network.Learn(0);
  for (int k = 0; k < 4; ++k) EXPECT_EQ(network.Link_At(k)->Recup_Valeur(0), weights[k]);
}

TEST(BasicReseauTest, WorkedExample) {
  BASIC_Reseau network(2, 0.5);
  network.Link_At(0)->MAJ_Valeur(0.25, 0);
  network.Link_At(1)->MAJ_Valeur(0.5, 0);
  network.Link_At(2)->MAJ_Valeur(-0.125, 0);
  Configuration pattern(2, 0, 1, 1.0, -1.0);
  network.MAJ_Valeur(&pattern);
  network.Run(0);
  EXPECT_EQ(network.Recup_Valeur(0), -1.0);  // 0.25 - 0.5 - 0.125 = -0.375
  // The output -1 gives the error 2.0, and at rate 0.5 each weight moves by input x 0.5 x 2.0,
  // which is the input itself: +1 for the first, -1 for the second and +1 for the bias.
  network.Learn(0);
  EXPECT_EQ(network.Node_At(3)->Get_Error(0), 2.0);
  EXPECT_EQ(network.Link_At(0)->Recup_Valeur(0), 1.25);
  EXPECT_EQ(network.Link_At(1)->Recup_Valeur(0), -0.5);
  EXPECT_EQ(network.Link_At(2)->Recup_Valeur(0), 0.875);
  network.Run(0);
  EXPECT_EQ(network.Recup_Valeur(7), 1.0);  // 1.25 + 0.5 + 0.875 = 2.625; the index is ignored
}

TEST(BasicReseauTest, InputsReachOnlyTheInputNodes) {
  BASIC_Reseau network(2);
  // The third value, 9.0, is the pattern's output; the bias comes right after the inputs and must
  // not receive it.
  Configuration pattern(2, 1, 1, 0.25, 0.75, 9.0);
  network.MAJ_Valeur(&pattern);
  EXPECT_EQ(network.Node_At(0)->Recup_Valeur(0), 0.25);
  EXPECT_EQ(network.Node_At(1)->Recup_Valeur(0), 0.75);
  EXPECT_EQ(network.Node_At(2)->Recup_Valeur(0), 1.0);
  // Index 2 is the bias when there are two inputs, so this write is ignored and the bias stays at
  // 1.0; index 1 below is the last one accepted.
  network.MAJ_Valeur(5.0, 2);
  EXPECT_EQ(network.Node_At(2)->Recup_Valeur(0), 1.0);
  network.MAJ_Valeur(-3.0, 1);
  EXPECT_EQ(network.Node_At(1)->Recup_Valeur(0), -3.0);
}

// The network is itself a node that others can feed: Run copies the values of the sources, in the
// order they were connected, onto its input nodes before it computes.
TEST(BasicReseauTest, RunLoadsInputsFromTheNetworksOwnInLinks) {
  BASIC_Reseau network(2);
  network.Link_At(0)->MAJ_Valeur(1.0, 0);
  network.Link_At(1)->MAJ_Valeur(-1.0, 0);
  network.Link_At(2)->MAJ_Valeur(0.0, 0);
  Neurones_En_Entree a, b;
  a.MAJ_Valeur(0.25, 0);
  b.MAJ_Valeur(0.75, 0);
  Lien_Sur_Un_Reseau la(1), lb(1);
  Connect(a, network, la);
  Connect(b, network, lb);
  network.Run(0);
  EXPECT_EQ(network.Node_At(0)->Recup_Valeur(0), 0.25);
  EXPECT_EQ(network.Node_At(1)->Recup_Valeur(0), 0.75);
  EXPECT_EQ(network.Recup_Valeur(0), -1.0);  // 0.25 - 0.75 + 0
  // After walking its in links, Run leaves the list's cursor on the first one.
  EXPECT_EQ(network.In_Links().Curr(), &la);
}

// The ids in the file replace those the objects were made with, and the column widths and line
// breaks must come out unchanged too.
TEST(BasicReseauTest, ExampleFileLoadsAndWritesBackByteForByte) {
  BASIC_Reseau network;
  std::istringstream in(kExampleFile);
  network.Lecture(in);
  ASSERT_TRUE(network.Load_Ok()) << network.Load_Error();
  EXPECT_EQ(network.Id(), 0);
  EXPECT_EQ(network.Node_At(2)->Id(), 3);
  EXPECT_EQ(network.Node_At(2)->Recup_Valeur(1), 0.5);
  EXPECT_EQ(network.Link_At(1)->Recup_Valeur(0), -0.5);
  std::ostringstream out;
  network.Enregistrement(out);
  EXPECT_EQ(out.str(), kExampleFile);
}

// A node prints its in links before its out links and leaves out a kind it has none of. Each value
// is followed by a space, even the last on its line.
TEST(BasicReseauTest, PrintOutExamples) {
  BASIC_Reseau network;
  std::istringstream in(kExampleFile);
  network.Lecture(in);
  ASSERT_TRUE(network.Load_Ok());
  std::ostringstream adaline_node, input_node;
  network.Node_At(2)->Print(adaline_node);
  network.Node_At(0)->Print(input_node);
  EXPECT_EQ(adaline_node.str(),
            "Node ID: 3   Node Name: ADALINE_NODE\n"
            "Value Set: 1 0.5 \n"
            "Error Set: 0 \n"
            "   In Link ID : 0  Link Name: ADALINE_LINK  Source Node: 1  Value Set: 0.75 \n"
            "   In Link ID : 1  Link Name: ADALINE_LINK  Source Node: 2  Value Set: -0.5 \n"
            "\n");
  EXPECT_EQ(input_node.str(),
            "Node ID: 1   Node Name: NEURONE_EN_ENTREE\n"
            "Value Set: 1 \n"
            "Error Set: 0 \n"
            "   Out Link ID: 0  Link Name: ADALINE_LINK  Dest Node  : 3  Value Set: 0.75 \n"
            "\n");
  std::ostringstream whole;
  network.Print(whole);
  // Position 0 means that the network's print-out starts with its first node, with no heading
  // before it.
  EXPECT_EQ(whole.str().find(input_node.str()), 0u);
  EXPECT_NE(whole.str().find(adaline_node.str()), std::string::npos);
}

TEST(BasicReseauTest, SaveAndLoadByName) {
  BASIC_Reseau saved(4, 0.125);
  Configuration pattern(4, 0, 1, 0.5, -0.25, 1.0, 0.0);
  saved.MAJ_Valeur(&pattern);
  saved.Run(0);
  saved.Learn(0);
  // Run again after learning, so that the saved output belongs to the changed weights; otherwise
  // the comparison at the end could fail on a correct file.
  saved.Run(0);
  Scratch_File file("adaline");
  {
    std::ofstream out(file.Name());
    saved.Enregistrement(out);
  }
  BASIC_Reseau loaded(file.Name().c_str());
  ASSERT_TRUE(loaded.Load_Ok()) << loaded.Load_Error();
  EXPECT_EQ(loaded.Id(), saved.Id());
  ASSERT_EQ(loaded.Node_Count(), saved.Node_Count());
  for (int i = 0; i < saved.Node_Count(); ++i) {
    EXPECT_EQ(loaded.Node_At(i)->Id(), saved.Node_At(i)->Id());
    EXPECT_EQ(loaded.Node_At(i)->Recup_Valeur(0), saved.Node_At(i)->Recup_Valeur(0));
  }
  for (int k = 0; k < saved.Link_Count(); ++k) {
    EXPECT_EQ(loaded.Link_At(k)->Id(), saved.Link_At(k)->Id());
    EXPECT_EQ(loaded.Link_At(k)->Recup_Valeur(0), saved.Link_At(k)->Recup_Valeur(0));
  }
  // Node 5 is the ADALINE node: four inputs and the bias come before it.
  EXPECT_EQ(loaded.Node_At(5)->Recup_Valeur(1), 0.125);
  loaded.MAJ_Valeur(&pattern);
  loaded.Run(0);
  EXPECT_EQ(loaded.Recup_Valeur(0), saved.Recup_Valeur(0));
}

// A file that cannot be opened does not throw or abort; the network is left empty with the reason
// in Load_Error.
TEST(BasicReseauTest, MissingFileIsAFailedLoad) {
  BASIC_Reseau network("/nonexistent/cogniflux/network");
  EXPECT_FALSE(network.Load_Ok());
  EXPECT_EQ(network.Load_Error(), "cannot open the network file \"/nonexistent/cogniflux/network\"");
  EXPECT_EQ(network.Node_Count(), 0);
}

TEST(BasicReseauTest, MalformedFilesAreFailedLoads) {
  struct Case {
    const char* text;
    const char* error_part;
  };
  // Each text has one defect. "0 1 0" keeps the rule of one link fewer than nodes, so only the
  // minimum of two nodes can refuse it. The bad link counts are refused though no records follow,
  // so counts are checked first. Record numbers start at 0: "node record 2" is the ADALINE node,
  // which needs two values (output and learning rate).
  const Case cases[] = {
      {"", "expected the network id, but the file ends"},
      {"zero", "expected the network id (an integer)"},
      {"0\n", "expected the node count"},
      {"0 1 0   1 1 1 1 0     ", "at least 2 nodes"},
      {"0 3 3                                                  ", "one link fewer than nodes"},
      {"0 3 1                                                  ", "one link fewer than nodes"},
      {"0 3 2  1 1 1 1 0  2 1 1 1 0  3 1 1 1 0  0 0.75 1 3  1 -0.5 2 3", "node record 2: a ADALINE_NODE"},
      {"0 3 2  1 0 1 0  2 1 1 1 0  3 2 1 0.5 1 0  0 0.75 1 3  1 -0.5 2 3", "node record 0"},
      {"0 3 2  1 1 1 1 0  2 1 1 1 0  3 2 1 0.5 0  0 0.75 1 3  1 -0.5 2 3", "node record 2"},
      {"0 3 2  1 1 1 1 0  2 1 1 1 0  3 2 1 0.5 1 0  0 0.75 1 3  1 -0.5 2", "link record 1"},
  };
  for (const Case& c : cases) {
    BASIC_Reseau network;
    std::istringstream in(c.text);
    network.Lecture(in);
    EXPECT_FALSE(network.Load_Ok()) << c.text;
    EXPECT_NE(network.Load_Error().find(c.error_part), std::string::npos) << c.text << " => "
                                                                          << network.Load_Error();
    // Even when only the last link record is cut short, the nodes already read are not kept.
    EXPECT_EQ(network.Node_Count(), 0) << c.text;
  }
}

// A negative count is a caller's error, not a failed load: the constructor ends the process.
// EXPECT_DEATH runs it in a child process and looks for the text in its error output.
TEST(BasicReseauDeathTest, NegativeInputCountAborts) {
  EXPECT_DEATH(BASIC_Reseau(-1), "number of inputs");
}

}  // namespace
