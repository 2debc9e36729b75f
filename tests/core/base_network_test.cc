/*
 * Tests how Base_Network builds, runs, prints, saves, loads and destroys its nodes and links.
 * Chain_Network supplies the wiring, and its recording nodes and links append to the shared events
 * list when they are destroyed or receive Epoch. A network that is a local variable is destroyed
 * after the last statement of its test and logs then, so a test that compares events must clear
 * the list just before the action it measures. The load tests feed text through streams and check
 * both the structure and the reported error.
 */
#include "core/base_network.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "core/lien_sur_un_reseau.h"
#include "core/neurone_sur_un_reseau.h"

namespace {

// What the recording objects saw, in order: "node <id>" / "link <id>" for destruction, "epoch node <id>" ...
std::vector<std::string> events;

class Recording_Node : public Neurone_Sur_Un_Reseau {
 public:
  Recording_Node() : Neurone_Sur_Un_Reseau(2, 1) {}
  // The id is read in the derived destructor, while the base part that holds it still exists.
  ~Recording_Node() override { events.push_back("node " + std::to_string(id)); }
  // Logs the argument and not the node's id, so two nodes in one epoch leave identical entries.
  void Epoch(int n) override { events.push_back("epoch node " + std::to_string(n)); }
};

class Recording_Link : public Lien_Sur_Un_Reseau {
 public:
  Recording_Link() : Lien_Sur_Un_Reseau(1) {}
  ~Recording_Link() override { events.push_back("link " + std::to_string(id)); }
  void Epoch(int n) override { events.push_back("epoch link " + std::to_string(n)); }
};

// A chain: node i links to node i + 1; builds any node count with link_count = node_count - 1.
class Chain_Network : public Base_Network {
 public:
  Chain_Network() = default;
  // The counts must be set before the build, which reads them. Called from this constructor, the
  // virtual function already resolves to the version below; from the base constructor it would
  // not.
  explicit Chain_Network(int n) {
    node_count = n;
    link_count = n - 1;
    Creation_du_Reseau();
  }
  void Creation_du_Reseau() override {
    // Returning early leaves the network without nodes or links. A load whose counts do not form a
    // chain, such as 3 nodes and 1 link, relies on this to be reported as a network that cannot be
    // built.
    if (node_count < 1 || link_count != node_count - 1) return;  // builds nothing it cannot wire
    nodes = new Neurone_Sur_Un_Reseau*[node_count];
    links = new Lien_Sur_Un_Reseau*[link_count];
    // The nodes must all exist before the wiring loop, because link i is connected to both node i
    // and node i + 1.
    for (int i = 0; i < node_count; ++i) nodes[i] = new Recording_Node();
    for (int i = 0; i < link_count; ++i) {
      links[i] = new Recording_Link();
      Connect(*nodes[i], *nodes[i + 1], links[i]);
    }
  }
};

TEST(BaseNetworkTest, IsNotCopyable) {
  EXPECT_FALSE(std::is_copy_constructible_v<Base_Network>);
  EXPECT_FALSE(std::is_copy_assignable_v<Base_Network>);
}

TEST(BaseNetworkTest, NewNetworkIsEmptyAndItsOperationsDoNothing) {
  Base_Network network;
  EXPECT_EQ(network.Node_Count(), 0);
  EXPECT_EQ(network.Link_Count(), 0);
  EXPECT_EQ(network.Value_Set_Size(), 0);
  EXPECT_EQ(network.Error_Set_Size(), 0);
  EXPECT_STREQ(network.Recup_Nom(), "UN_RESEAU");
  network.Epoch(1);
  network.Creation_du_Reseau();
  network.Chargement_Des_Donnees();
  std::ostringstream printed;
  network.Print(printed);
  EXPECT_EQ(printed.str(), "");
  std::ostringstream saved;
  network.Save_Nodes_Links(saved);
  EXPECT_EQ(saved.str(), "0\n0\n");
  EXPECT_TRUE(network.Load_Ok());
  EXPECT_EQ(network.Load_Error(), "");
}

TEST(BaseNetworkTest, NetworkTakesItsIdBeforeItsNodes) {
  Chain_Network network(3);
  // Ids are compared as differences because their absolute values depend on how many objects were
  // created before this test ran.
  EXPECT_EQ(network.Node_At(0)->Id() - network.Id(), 1);
  EXPECT_EQ(network.Node_At(2)->Id() - network.Id(), 3);
  events.clear();
}

TEST(BaseNetworkTest, DestroysNodesThenLinksEachOnce) {
  std::vector<std::string> expected;
  {
    Chain_Network network(3);
    // The ids are collected while the objects are alive; the inner scope then destroys the network
    // before the comparison. Clearing last means that only the destruction is recorded.
    for (int i = 0; i < 3; ++i) expected.push_back("node " + std::to_string(network.Node_At(i)->Id()));
    for (int i = 0; i < 2; ++i) expected.push_back("link " + std::to_string(network.Link_At(i)->Id()));
    events.clear();
  }
  EXPECT_EQ(events, expected);
}

TEST(BaseNetworkTest, EpochReachesNodesThenLinks) {
  Chain_Network network(2);
  events.clear();
  network.Epoch(4);
  EXPECT_EQ(events, (std::vector<std::string>{"epoch node 4", "epoch node 4", "epoch link 4"}));
  events.clear();
}

TEST(BaseNetworkTest, PrintIsTheConcatenationOfTheNodeDumps) {
  Chain_Network network(2);
  std::ostringstream whole, parts;
  network.Print(whole);
  network.Node_At(0)->Print(parts);
  network.Node_At(1)->Print(parts);
  EXPECT_EQ(whole.str(), parts.str());
  EXPECT_NE(whole.str().find("   Out Link ID: "), std::string::npos);
  events.clear();
}

TEST(BaseNetworkTest, SaveAndLoadMatchObjectsByPosition) {
  Chain_Network saved(3);
  // Each value goes to a different object and position, so a load that mixed up records, or values
  // with errors, would not give all three back.
  saved.Node_At(1)->MAJ_Valeur(0.25, 1);
  saved.Node_At(2)->MAJ_Valeur_Sortie(-4.5, 0);
  saved.Link_At(1)->MAJ_Valeur(0.75, 0);
  std::stringstream file;
  saved.Save_Nodes_Links(file);

  Chain_Network loaded;
  loaded.Load_Nodes_Links(file);
  ASSERT_TRUE(loaded.Load_Ok()) << loaded.Load_Error();
  ASSERT_EQ(loaded.Node_Count(), 3);
  ASSERT_EQ(loaded.Link_Count(), 2);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(loaded.Node_At(i)->Id(), saved.Node_At(i)->Id());
  for (int i = 0; i < 2; ++i) EXPECT_EQ(loaded.Link_At(i)->Id(), saved.Link_At(i)->Id());
  EXPECT_EQ(loaded.Node_At(1)->Recup_Valeur(1), 0.25);
  EXPECT_EQ(loaded.Node_At(2)->Get_Error(0), -4.5);
  EXPECT_EQ(loaded.Link_At(1)->Recup_Valeur(0), 0.75);
  // The wiring is the builder's: link 1 still joins node 1 to node 2.
  EXPECT_EQ(loaded.Link_At(1)->In_Node(), loaded.Node_At(1));

  // Loading again replaces the structure; the old objects are destroyed (AddressSanitizer sees leaks).
  file.clear();
  // Rewinding lets the same text be read again; clear() comes first because a stream in a failed
  // state refuses to seek.
  file.seekg(0);
  events.clear();
  loaded.Load_Nodes_Links(file);
  EXPECT_TRUE(loaded.Load_Ok());
  // The 3 nodes and 2 links of the first load are each logged once; the new objects log nothing
  // when they are created.
  EXPECT_EQ(events.size(), 5u);
  events.clear();
}

TEST(BaseNetworkTest, FailedLoadsLeaveNoStructure) {
  struct Case {
    const char* text;
    const char* error_part;
  };
  const Case cases[] = {
      {"", "expected the node count, but the file ends"},
      {"3", "expected the link count"},
      {"-1 0", "negative counts"},
      {"3 1                               ", "cannot be built"},
      {"1000000 999999 1 2", "too short"},
      {"2 1 5 2 0 0 1 0  6 2 0 0 1 0  7 1", "link record 0: expected a link value"},
      {"2 1 5 1 0 1 0  6 2 0 0 1 0  7 1 0.5", "node record 0: a BASE_NODE needs at least 2 values and 1"},
      {"2 1 5 2 0 0 1 0  6 2 0 0 1 0  7 0", "link record 0: a BASE_LINK needs at least 1 values"},
      {"2 1 5 2 0 0 1 0  6 2 0 0 x 0  7 1 0.5", "node record 1: expected the error count (an integer)"},
  };
  for (const Case& c : cases) {
    // Starts with two nodes and a link, so the zero counts checked below show that a failed load
    // drops the old structure too instead of keeping it.
    Chain_Network network(2);
    std::istringstream in(c.text);
    network.Load_Nodes_Links(in);
    EXPECT_FALSE(network.Load_Ok()) << c.text;
    // The load must also put the stream into a failed state, so a caller that looks only at the
    // stream notices the error.
    EXPECT_TRUE(in.fail()) << c.text;
    EXPECT_NE(network.Load_Error().find(c.error_part), std::string::npos) << c.text << " => "
                                                                          << network.Load_Error();
    EXPECT_EQ(network.Node_Count(), 0);
    EXPECT_EQ(network.Link_Count(), 0);
  }
  events.clear();
}

TEST(BaseNetworkTest, BaseClassBuildsNothingSoOnlyEmptyCountsLoad) {
  Base_Network empty;
  std::istringstream zero("0 0");
  empty.Load_Nodes_Links(zero);
  EXPECT_TRUE(empty.Load_Ok());
  Base_Network network;
  // The counts ask for one node, but the base builder creates none, so the load fails, and the
  // message carries the name that Recup_Nom gives.
  std::istringstream in("1 0 5 0 0");
  network.Load_Nodes_Links(in);
  EXPECT_FALSE(network.Load_Ok());
  EXPECT_NE(network.Load_Error().find("UN_RESEAU cannot be built"), std::string::npos);
}

TEST(BaseNetworkTest, LoadsFromAStreamThatCannotSeek) {
  // A stream buffer without seeking, as a pipe would give.
  struct Pipe_Buffer : std::stringbuf {
    explicit Pipe_Buffer(const std::string& text) : std::stringbuf(text, std::ios_base::in) {}
    // Returning -1 is how a stream buffer reports that it cannot seek, so a load that needed to
    // measure or rewind the input would fail here.
    pos_type seekoff(off_type, std::ios_base::seekdir, std::ios_base::openmode) override { return -1; }
    pos_type seekpos(pos_type, std::ios_base::openmode) override { return -1; }
  };
  // Reads as 2 nodes and 1 link; node 5 with 2 values (0 0) and 1 error (0); node 6 the same; then
  // link 7 with 1 value, 0.5.
  Pipe_Buffer buffer("2 1 5 2 0 0 1 0  6 2 0 0 1 0  7 1 0.5");
  std::istream in(&buffer);
  Chain_Network network;
  network.Load_Nodes_Links(in);
  ASSERT_TRUE(network.Load_Ok()) << network.Load_Error();
  EXPECT_EQ(network.Node_At(1)->Id(), 6);
  EXPECT_EQ(network.Link_At(0)->Recup_Valeur(0), 0.5);
  events.clear();
}

}  // namespace
