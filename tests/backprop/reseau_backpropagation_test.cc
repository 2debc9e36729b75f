/*
 * Builds layered networks and checks their node and link order, the order of running and learning,
 * the arithmetic of one training step, and saving and loading. A training step sets the inputs,
 * calls Run, sets the targets and calls Learn; the targets have to be set anew for each step,
 * because Learn replaces them with deltas in the same error slots. Expected values repeat the
 * order of the floating-point operations, since most comparisons are exact. The recording nodes
 * write to the shared list calls, which a test clears before the phase it examines.
 */
#include "backprop/reseau_backpropagation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "backprop/cfx_laisons.h"
#include "backprop/cogniflux_network.h"
#include "core/configuration.h"
#include "core/lien_sur_un_reseau.h"
#include "core/neurones_en_entree.h"
#include "tests/core/link_walk.h"
#include "tests/core/scratch_file.h"

namespace {

// The calls the recording nodes saw, in order.
std::vector<std::string> calls;

// Adds a log entry before passing Run and Learn on to the real node class. Given to
// Cogniflux_Network as a node type, it lets the network create the recording nodes itself, so the
// order seen is the one the network uses.
template <class Base>
class Recording : public Base {
 public:
  Recording(double rate, double momentum, int values, int errors) : Base(rate, momentum, values, errors) {}
  void Run(int n) override {
    // Base depends on the template parameter, so Id is found only when called through this.
    calls.push_back("run " + std::to_string(this->Id()));
    Base::Run(n);
  }
  void Learn(int n) override {
    calls.push_back("learn " + std::to_string(this->Id()));
    Base::Learn(n);
  }
};

using Recording_Network = Cogniflux_Network<Neurones_En_Entree, Recording<CFX_Neurones_Caches>,
                                            Recording<CFX_Neurones_Sortie>, CFX_Laisons>;

// Links point to the nodes of their own network, so a copy made member by member would have links
// into the original.
TEST(ReseauBackpropagationTest, IsNotCopyable) {
  EXPECT_FALSE(std::is_copy_constructible_v<Reseau_Backpropagation>);
  EXPECT_FALSE(std::is_copy_assignable_v<Server_Network>);
}

TEST(ReseauBackpropagationTest, LayoutOfTwoThreeOne) {
  int sizes[] = {2, 3, 1};
  Server_Network network(0.5, 0.9, 3, sizes);
  sizes[1] = 99;  // the network keeps its own copy
  ASSERT_EQ(network.Node_Count(), 6);
  ASSERT_EQ(network.Link_Count(), 9);
  EXPECT_EQ(network.First_Non_Input(), 2);
  EXPECT_EQ(network.First_Output(), 5);
  EXPECT_EQ(network.Recup_Nombre_Couche(), 3);
  EXPECT_EQ(network.Recup_NombreNeur_Dans_Couche(1), 3);
  EXPECT_STREQ(network.Recup_Nom(), "COGNIFLUX");
  const char* names[] = {"NEURONE_EN_ENTREE", "NEURONE_EN_ENTREE", "CFX_NEURONE_CACHE",
                         "CFX_NEURONE_CACHE", "CFX_NEURONE_CACHE", "CFX_NEURONE_SORTIE"};
  for (int i = 0; i < 6; ++i) {
    EXPECT_STREQ(network.Node_At(i)->Recup_Nom(), names[i]);
    // The network takes an id of its own before its nodes do, so node 0 has the network's id plus
    // 1.
    EXPECT_EQ(network.Node_At(i)->Id() - network.Id(), i + 1);
  }
  for (int i = 2; i < 6; ++i) {
    EXPECT_EQ(network.Node_At(i)->Value_Set_Size(), 3);
    EXPECT_EQ(network.Node_At(i)->Recup_Valeur(1), 0.5);
    EXPECT_EQ(network.Node_At(i)->Recup_Valeur(2), 0.9);
  }
  // Links are grouped by destination, and within a group the sources go up through the layer
  // below. That gives 2 x 3 + 3 x 1 = 9 links, with links 0 and 1 entering node 2. Saved link
  // records depend on this order, because loading connects them by position.
  const int ends[9][2] = {{0, 2}, {1, 2}, {0, 3}, {1, 3}, {0, 4}, {1, 4}, {2, 5}, {3, 5}, {4, 5}};
  for (int m = 0; m < 9; ++m) {
    Lien_Sur_Un_Reseau* link = network.Link_At(m);
    EXPECT_STREQ(link->Recup_Nom(), "CFX_Liaison");
    EXPECT_EQ(link->In_Node(), network.Node_At(ends[m][0])) << m;
    EXPECT_EQ(link->Out_Node(), network.Node_At(ends[m][1])) << m;
    if (m > 0) {
      EXPECT_EQ(link->Id() - network.Link_At(m - 1)->Id(), 1);
    }
  }
  EXPECT_EQ(Walk(network.Node_At(5)->In_Links()),
            (std::vector<Lien_Sur_Un_Reseau*>{network.Link_At(6), network.Link_At(7), network.Link_At(8)}));
  // As the links are numbered by destination, those leaving node 0 are every second one: 0, 2 and
  // 4.
  EXPECT_EQ(Walk(network.Node_At(0)->Out_Links()),
            (std::vector<Lien_Sur_Un_Reseau*>{network.Link_At(0), network.Link_At(2), network.Link_At(4)}));
}

TEST(ReseauBackpropagationTest, LayoutWithoutHiddenLayer) {
  // Here the sizes follow the layer count as separate arguments: 2 layers, of 3 and 2 nodes.
  Reseau_Backpropagation network(0.5, 0.9, 2, 3, 2);
  EXPECT_STREQ(network.Recup_Nom(), "BACKPROP_NETWORK");
  EXPECT_EQ(network.First_Non_Input(), 3);
  // Without a hidden layer, the first node that is not an input is also the first output.
  EXPECT_EQ(network.First_Output(), 3);
  ASSERT_EQ(network.Link_Count(), 6);
  for (int m = 0; m < 6; ++m) {
    // Links 0 to 2 enter node 3 and links 3 to 5 enter node 4; link 4, for example, comes from
    // node 4 % 3 = 1.
    EXPECT_EQ(network.Link_At(m)->Out_Node(), network.Node_At(m < 3 ? 3 : 4));
    EXPECT_EQ(network.Link_At(m)->In_Node(), network.Node_At(m % 3));
  }
}

TEST(ReseauBackpropagationTest, RunsUpwardsAndLearnsDownwards) {
  int sizes[] = {2, 3, 1};
  Recording_Network network(0.5, 0.9, 3, sizes);
  auto id = [&network](int i) { return std::to_string(network.Node_At(i)->Id()); };
  Configuration pattern(2, 1, 0, 1.0, 0.0, 1.0);
  calls.clear();
  network.MAJ_Valeur(&pattern);
  network.Run(0);
  // Input nodes are not wrapped in Recording, so the list says nothing about them. Node 5 has to
  // come last because it reads the outputs of nodes 2 to 4.
  EXPECT_EQ(calls, (std::vector<std::string>{"run " + id(2), "run " + id(3), "run " + id(4), "run " + id(5)}));
  calls.clear();
  network.MAJ_Valeur_Sortie(&pattern);
  network.Learn(0);
  // The output node learns first, since each hidden delta is computed from the delta above it.
  EXPECT_EQ(calls, (std::vector<std::string>{"learn " + id(5), "learn " + id(4), "learn " + id(3),
                                             "learn " + id(2)}));
}

TEST(ReseauBackpropagationTest, OneStepOfAOneOneOneNetworkByHand) {
  // The hidden node learns after the output node, from the weight the output node has just updated.
  const double rate = 0.5, momentum = 0.9, x = 0.8, target = 0.1, w1 = 0.3, w2 = -0.6;
  Server_Network network(rate, momentum, 3, std::vector<int>{1, 1, 1}.data());
  network.Link_At(0)->MAJ_Valeur(w1, 0);
  network.Link_At(1)->MAJ_Valeur(w2, 0);
  Configuration pattern(1, 1, 0, x, target);
  network.MAJ_Valeur(&pattern);
  network.Run(0);
  // The hidden output is the sigmoid of 0.8 x 0.3 = 0.24, about 0.5597; the output node then gets
  // about -0.3358 and gives about 0.4168.
  const double h = 1.0 / (1.0 + std::exp(-((x * w1) + 0.0)));
  const double o = 1.0 / (1.0 + std::exp(-((h * w2) + 0.0)));
  EXPECT_EQ(network.Recup_Valeur(0), o);
  network.MAJ_Valeur_Sortie(&pattern);
  // Before Learn the error slot holds the target 0.1; after it the same slot holds the delta.
  EXPECT_EQ(network.Get_Error(0), target);
  network.Learn(0);
  // The output is above the target, so the delta is negative, about -0.0770, and the upper weight
  // falls from -0.6 to about -0.6216.
  const double delta_output = ((1 - o) * o) * (target - o);
  const double step2 = h * (rate * delta_output);
  const double new_w2 = ((momentum * 0.0) + step2) + w2;
  // Using new_w2 and not w2 is what fixes the learning order: the delta is about 0.0118, and the
  // lower weight rises from 0.3 to about 0.3047. Updating all weights at the end of Learn would
  // give another result.
  const double delta_hidden = (0.0 + delta_output * new_w2) * ((1 - h) * h);
  const double step1 = x * (rate * delta_hidden);
  EXPECT_EQ(network.Get_Error(0), delta_output);
  EXPECT_EQ(network.Link_At(1)->Recup_Valeur(0), new_w2);
  EXPECT_EQ(network.Node_At(1)->Get_Error(0), delta_hidden);
  EXPECT_EQ(network.Link_At(0)->Recup_Valeur(0), ((momentum * 0.0) + step1) + w1);
  EXPECT_EQ(network.Link_At(0)->Recup_Valeur(1), step1);
  EXPECT_EQ(network.Recup_Valeur(0), o);  // still the output from before the update
}

TEST(ReseauBackpropagationTest, LearnTakesTargetsFromTheNetworksOwnOutLinks) {
  Server_Network network(0.5, 0.9, 2, std::vector<int>{1, 1}.data());
  Neurones_En_Entree receiver;
  receiver.MAJ_Valeur_Sortie(0.875, 0);
  Lien_Sur_Un_Reseau link(1);
  // The network is itself a node and can have out links. The target is then the error 0.875 of the
  // node at the far end, which replaces the 0.0 set directly before Learn.
  Connect(network, receiver, link);
  network.MAJ_Valeur(1.0, 0);
  network.Run(0);
  const double o = network.Recup_Valeur(0);
  network.MAJ_Valeur_Sortie(0.0, 0);
  network.Learn(0);
  EXPECT_EQ(network.Get_Error(0), ((1 - o) * o) * (0.875 - o));
}

// Every value, error and weight, position by position.
void Expect_Same_Network(Reseau_Backpropagation& a, Reseau_Backpropagation& b) {
  // Ids are compared too, because a load takes over the saved ids. The counts are asserted, so the
  // loops below never index past the smaller network. Previous steps are left out, as the file
  // does not hold them.
  EXPECT_EQ(a.Id(), b.Id());
  ASSERT_EQ(a.Recup_Nombre_Couche(), b.Recup_Nombre_Couche());
  for (int l = 0; l < a.Recup_Nombre_Couche(); ++l) {
    EXPECT_EQ(a.Recup_NombreNeur_Dans_Couche(l), b.Recup_NombreNeur_Dans_Couche(l));
  }
  ASSERT_EQ(a.Node_Count(), b.Node_Count());
  ASSERT_EQ(a.Link_Count(), b.Link_Count());
  EXPECT_EQ(a.First_Output(), b.First_Output());
  for (int i = 0; i < a.Node_Count(); ++i) {
    Neurone_Sur_Un_Reseau* x = a.Node_At(i);
    Neurone_Sur_Un_Reseau* y = b.Node_At(i);
    EXPECT_EQ(x->Id(), y->Id());
    ASSERT_EQ(x->Value_Set_Size(), y->Value_Set_Size());
    ASSERT_EQ(x->Error_Set_Size(), y->Error_Set_Size());
    for (int v = 0; v < x->Value_Set_Size(); ++v) EXPECT_EQ(x->Recup_Valeur(v), y->Recup_Valeur(v));
    for (int e = 0; e < x->Error_Set_Size(); ++e) EXPECT_EQ(x->Get_Error(e), y->Get_Error(e));
  }
  for (int m = 0; m < a.Link_Count(); ++m) {
    EXPECT_EQ(a.Link_At(m)->Id(), b.Link_At(m)->Id());
    EXPECT_EQ(a.Link_At(m)->Recup_Valeur(0), b.Link_At(m)->Recup_Valeur(0));
  }
}

TEST(ReseauBackpropagationTest, SaveAndLoadByNameGivesTheSameNetwork) {
  int sizes[] = {2, 3, 2};
  Server_Network saved(0.5, 0.9, 3, sizes);
  Configuration pattern(2, 2, 0, 1.0, 0.0, 1.0, 0.0);
  // Several training steps give the links non-zero previous steps, so the check below can tell a
  // lost step from one that was zero anyway.
  for (int i = 0; i < 5; ++i) {
    saved.MAJ_Valeur(&pattern);
    saved.Run(0);
    saved.MAJ_Valeur_Sortie(&pattern);
    saved.Learn(0);
  }
  Scratch_File file("backprop");
  {
    std::ofstream out(file.Name());
    saved.Enregistrement(out);
  }
  Server_Network loaded(file.Name().c_str());
  ASSERT_TRUE(loaded.Load_Ok()) << loaded.Load_Error();
  Expect_Same_Network(saved, loaded);
  // A loaded network runs like the saved one, but training it further starts without momentum.
  for (int m = 0; m < loaded.Link_Count(); ++m) EXPECT_EQ(loaded.Link_At(m)->Recup_Valeur(1), 0.0);
  EXPECT_NE(saved.Link_At(0)->Recup_Valeur(1), 0.0);
  EXPECT_STREQ(loaded.Node_At(2)->Recup_Nom(), "CFX_NEURONE_CACHE");

  // The file names no node classes, so the base class can read what the derived network wrote.
  Reseau_Backpropagation plain(file.Name().c_str());
  ASSERT_TRUE(plain.Load_Ok()) << plain.Load_Error();
  Expect_Same_Network(saved, plain);

  for (double a : {0.0, 1.0}) {
    for (double b : {0.0, 1.0}) {
      Configuration input(2, 2, 0, a, b, 0.0, 0.0);
      saved.MAJ_Valeur(&input);
      saved.Run(0);
      loaded.MAJ_Valeur(&input);
      loaded.Run(0);
      // Exact equality works because the numbers are written with enough digits to read back as
      // the same doubles.
      EXPECT_EQ(loaded.Recup_Valeur(0), saved.Recup_Valeur(0));
      EXPECT_EQ(loaded.Recup_Valeur(1), saved.Recup_Valeur(1));
    }
  }
}

TEST(ReseauBackpropagationTest, LayoutOfTheFileCarriesNoMeaning) {
  Reseau_Backpropagation saved(0.25, 0.5, 3, 2, 2, 1);
  std::stringstream file;
  saved.Enregistrement(file);
  std::string text = file.str();

  // All tokens on one line with single spaces, and the node ids of every link record changed.
  std::istringstream tokens(text);
  std::string token, one_line;
  std::vector<std::string> all;
  while (tokens >> token) all.push_back(token);
  // A link record has four tokens: id, weight, in node id and out node id. Layers 2, 2 and 1 give
  // 6 links, so the last 24 tokens are link records.
  const std::size_t first_link = all.size() - 4 * saved.Link_Count();
  for (std::size_t i = 0; i < all.size(); ++i) {
    // Positions 2 and 3 of each record are the node ids. Replacing them with -77 shows that they
    // are ignored on loading.
    bool node_id_of_a_link = i >= first_link && (i - first_link) % 4 >= 2;
    one_line += (i > 0 ? " " : "") + (node_id_of_a_link ? std::string("-77") : all[i]);
  }
  // The variants end right after the last token, end with a newline, or have other white space at
  // both ends.
  for (const std::string& variant : {one_line, one_line + "\n", "\r\n" + one_line + "\t\t"}) {
    Reseau_Backpropagation loaded;
    std::istringstream in(variant);
    loaded.Lecture(in);
    ASSERT_TRUE(loaded.Load_Ok()) << loaded.Load_Error();
    Expect_Same_Network(saved, loaded);
    // The link still starts at node 0 although its record says -77: connections are rebuilt from
    // the layer sizes.
    EXPECT_EQ(loaded.Link_At(0)->In_Node(), loaded.Node_At(0));
  }
}

TEST(ReseauBackpropagationTest, TargetThenDeltaInTheOutputError) {
  Server_Network network(0.5, 0.9, 2, std::vector<int>{2, 1}.data());
  Configuration pattern(2, 1, 0, 1.0, 1.0, 0.75);
  network.MAJ_Valeur(&pattern);
  network.Run(0);
  const double output = network.Recup_Valeur(0);
  network.MAJ_Valeur_Sortie(&pattern);
  // MAJ_Valeur_Sortie writes the target into error 0, so a caller who needs the target after Learn
  // has to keep it.
  EXPECT_EQ(network.Get_Error(0), 0.75);
  network.Learn(0);
  EXPECT_EQ(network.Get_Error(0), ((1 - output) * output) * (0.75 - output));
  EXPECT_EQ(network.Recup_Valeur(0), output);
}

TEST(ReseauBackpropagationDeathTest, CallerErrorsAbort) {
  int one_layer[] = {3};
  int zero_size[] = {2, 0, 1};
  int negative[] = {2, -3};
  // 65536 x 65536 is 2 to the power 32, which wraps to 0 in 32 bits; the limit has to be tested on
  // the unwrapped product.
  int huge[] = {65536, 65536};
  EXPECT_DEATH(Reseau_Backpropagation(0.5, 0.9, 1, one_layer), "at least 2 layers");
  EXPECT_DEATH(Server_Network(0.5, 0.9, 1, one_layer), "at least 2 layers");
  EXPECT_DEATH(Server_Network(0.5, 0.9, 3, zero_size), "layer 1 has 0 nodes");
  EXPECT_DEATH(Reseau_Backpropagation(0.5, 0.9, 2, negative), "layer 1 has -3 nodes");
  EXPECT_DEATH(Server_Network(0.5, 0.9, 2, huge), "more than 2147483647");
  // The list form is checked like the array form: a layer count of 0 aborts even though a size
  // follows it.
  EXPECT_DEATH(Reseau_Backpropagation(0.5, 0.9, 0, 1), "at least 2 layers");
}

}  // namespace
