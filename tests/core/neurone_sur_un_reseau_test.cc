/*
 * Checks a node that holds a value set, an error set and two lists of links, one for each
 * direction. Connect enters a link in the source's out list and the target's in list and sets the
 * link's two ends; Disconnect undoes this and destroys the link, while destroying a node leaves
 * its links alive. Records replace the id and both sets, but only when the whole record can be
 * read. Print walks both lists and so moves their cursors.
 */
#include "core/neurone_sur_un_reseau.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <sstream>
#include <thread>
#include <type_traits>
#include <vector>

#include "core/lien_sur_un_reseau.h"
#include "tests/core/link_walk.h"

namespace {

TEST(NodeTest, IsNotCopyable) {
  EXPECT_FALSE(std::is_copy_constructible_v<Neurone_Sur_Un_Reseau>);
  EXPECT_FALSE(std::is_copy_assignable_v<Neurone_Sur_Un_Reseau>);
  EXPECT_FALSE(std::is_copy_constructible_v<Lien_Sur_Un_Reseau>);
  EXPECT_FALSE(std::is_copy_constructible_v<LList>);
}

TEST(NodeTest, SetSizesFollowTheCounts) {
  struct Case {
    int values, errors, value_size, error_size;
  };
  // A negative count gives an empty set of size 0, the same as a count of zero. The two sets are
  // sized independently of each other.
  for (Case c : {Case{0, 0, 0, 0}, Case{-3, -1, 0, 0}, Case{1, 1, 1, 1}, Case{3, 1, 3, 1}, Case{2, 0, 2, 0}}) {
    Neurone_Sur_Un_Reseau node(c.values, c.errors);
    EXPECT_EQ(node.Value_Set_Size(), c.value_size) << c.values;
    EXPECT_EQ(node.Error_Set_Size(), c.error_size) << c.errors;
    for (int i = 0; i < c.value_size; ++i) EXPECT_EQ(node.Recup_Valeur(i), 0.0);
    for (int i = 0; i < c.error_size; ++i) EXPECT_EQ(node.Get_Error(i), 0.0);
  }
}

TEST(NodeTest, ValueAndErrorSettersTakeTheValueFirst) {
  Neurone_Sur_Un_Reseau node(3, 1);
  // Value first, then index. This setter writes to the error set, so value 0 stays 0.0.
  node.MAJ_Valeur_Sortie(0.75, 0);
  EXPECT_EQ(node.Get_Error(0), 0.75);
  EXPECT_EQ(node.Recup_Valeur(0), 0.0);
  node.MAJ_Valeur(-2.5, 2);
  EXPECT_EQ(node.Recup_Valeur(2), -2.5);
  EXPECT_EQ(node.Recup_Valeur(1), 0.0);
  EXPECT_STREQ(node.Recup_Nom(), "BASE_NODE");
}

TEST(NodeTest, IdsAreConsecutiveAndNodesAndNetworksShareOneTicket) {
  Neurone_Sur_Un_Reseau a(0, 0);
  Neurone_Sur_Un_Reseau b(0, 0);
  // Ids depend on how many nodes earlier tests created, so only differences are compared.
  EXPECT_EQ(b.Id() - a.Id(), 1);
  Lien_Sur_Un_Reseau link(0);
  Neurone_Sur_Un_Reseau c(0, 0);
  EXPECT_EQ(c.Id() - b.Id(), 1);  // a link takes no node id
}

TEST(NodeTest, TicketsTakenFromManyThreadsAreAllDistinct) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2000;
  // Sized before the threads start. Each thread appends to its own inner vector, so the vectors
  // need no lock and the id counter is what the threads compete for.
  std::vector<std::vector<int>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&ids, t] {
      for (int i = 0; i < kPerThread; ++i) {
        Neurone_Sur_Un_Reseau node(0, 0);
        // Links are created too, so their counter is also used from several threads, although
        // their ids are not collected.
        Lien_Sur_Un_Reseau link(0);
        ids[t].push_back(node.Id());
      }
    });
  }
  // All threads must have finished before their vectors are read.
  for (std::thread& thread : threads) thread.join();
  std::set<int> all;
  for (const std::vector<int>& some : ids) all.insert(some.begin(), some.end());
  // Two threads that got the same id would make the set smaller than 4 * 2000 = 8000.
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
  // Distinct ids whose span is 7999 have no gaps: each number in between was handed out once.
  EXPECT_EQ(*all.rbegin() - *all.begin(), kThreads * kPerThread - 1);
}

TEST(NodeTest, ConnectAppendsToBothListsAndSetsBothEnds) {
  Neurone_Sur_Un_Reseau a(1, 1), b(1, 1), c(1, 1);
  Lien_Sur_Un_Reseau l1(1), l2(1), l3(1);
  // The three ways to connect, by pointers, by references and through the source node, must have
  // the same effect.
  Connect(&a, &b, &l1);
  Connect(a, c, l2);
  b.Create_Link_To(c, &l3);
  // Links stand in the order in which they were connected.
  EXPECT_EQ(Walk(a.Out_Links()), (std::vector<Lien_Sur_Un_Reseau*>{&l1, &l2}));
  EXPECT_EQ(Walk(b.In_Links()), (std::vector<Lien_Sur_Un_Reseau*>{&l1}));
  EXPECT_EQ(Walk(c.In_Links()), (std::vector<Lien_Sur_Un_Reseau*>{&l2, &l3}));
  EXPECT_EQ(Walk(b.Out_Links()), (std::vector<Lien_Sur_Un_Reseau*>{&l3}));
  EXPECT_EQ(l2.In_Node(), &a);
  EXPECT_EQ(l2.Out_Node(), &c);
  EXPECT_EQ(l3.In_Node(), &b);
  EXPECT_EQ(a.In_Links().Count(), 0);
}

TEST(NodeTest, ConnectingANodeToItselfListsTheLinkTwice) {
  Neurone_Sur_Un_Reseau a(1, 1);
  Lien_Sur_Un_Reseau* link = new Lien_Sur_Un_Reseau(1);  // Disconnect destroys it
  Connect(a, a, link);
  EXPECT_EQ(a.In_Links().Count(), 1);
  EXPECT_EQ(a.Out_Links().Count(), 1);
  // The link stands in two lists of the same node. Both entries have to go, but the link may be
  // destroyed only once.
  EXPECT_EQ(Disconnect(&a, &a), 1);
  EXPECT_EQ(a.In_Links().Count(), 0);
  EXPECT_EQ(a.Out_Links().Count(), 0);
}

TEST(NodeTest, DisconnectWithoutALinkChangesNothing) {
  Neurone_Sur_Un_Reseau a(1, 1), b(1, 1), d(1, 1);
  // The link lives on the stack, so Disconnect must not reach it.
  Lien_Sur_Un_Reseau link(1);
  Connect(a, b, &link);
  EXPECT_EQ(Disconnect(&a, &d), 0);
  EXPECT_EQ(Walk(a.Out_Links()), (std::vector<Lien_Sur_Un_Reseau*>{&link}));
  EXPECT_EQ(Walk(b.In_Links()), (std::vector<Lien_Sur_Un_Reseau*>{&link}));
}

TEST(NodeTest, DisconnectRemovesOnlyTheFirstOfTwoLinksAndDestroysIt) {
  Neurone_Sur_Un_Reseau a(1, 1), b(1, 1);
  Lien_Sur_Un_Reseau* first = new Lien_Sur_Un_Reseau(1);
  // Only `first` is allocated with new, because the first match is the one that Disconnect
  // destroys. `second` is on the stack and has to survive.
  Lien_Sur_Un_Reseau second(1);
  Connect(a, b, first);
  Connect(a, b, &second);
  EXPECT_EQ(Disconnect(&a, &b), 1);  // destroys `first`; AddressSanitizer would see a double free or a leak
  EXPECT_EQ(Walk(a.Out_Links()), (std::vector<Lien_Sur_Un_Reseau*>{&second}));
  EXPECT_EQ(Walk(b.In_Links()), (std::vector<Lien_Sur_Un_Reseau*>{&second}));
}

TEST(NodeTest, DestroyingANodeLeavesItsLinksAlive) {
  Lien_Sur_Un_Reseau link(1);
  Neurone_Sur_Un_Reseau b(1, 1);
  {
    // This node ends with the block, while the link it was the source of is still in b's in list.
    Neurone_Sur_Un_Reseau a(1, 1);
    Connect(a, b, &link);
  }
  link.MAJ_Valeur(0.5, 0);
  EXPECT_EQ(link.Recup_Valeur(0), 0.5);
  EXPECT_EQ(b.In_Links().Count(), 1);
}

TEST(NodeTest, RecordReadsBackAndReplacesTheSets) {
  Neurone_Sur_Un_Reseau source(3, 1);
  source.MAJ_Valeur(0.1, 0);
  source.MAJ_Valeur(-2.0, 2);
  source.MAJ_Valeur_Sortie(1e-5, 0);
  std::stringstream file;
  source.Enregistrement(file);
  // Its sizes, 1 and 2, differ from the source's 3 and 1, so the sets have to be replaced in both
  // directions, one growing and one shrinking.
  Neurone_Sur_Un_Reseau target(1, 2);
  target.Lecture(file);
  ASSERT_FALSE(file.fail());
  EXPECT_EQ(target.Id(), source.Id());
  ASSERT_EQ(target.Value_Set_Size(), 3);
  ASSERT_EQ(target.Error_Set_Size(), 1);
  EXPECT_EQ(target.Recup_Valeur(0), 0.1);
  EXPECT_EQ(target.Recup_Valeur(1), 0.0);
  EXPECT_EQ(target.Recup_Valeur(2), -2.0);
  EXPECT_EQ(target.Get_Error(0), 1e-5);
}

TEST(NodeTest, EmptyErrorSetIsWrittenAsZeroAloneAndReadsBackEmpty) {
  // The id, then two values, 1 and 0.5, then an error count of 0 with nothing behind it. The node
  // starts with one error, which the read has to drop.
  std::istringstream record("12345\n2 1 0.5\n0\n");
  Neurone_Sur_Un_Reseau node(1, 1);
  node.Lecture(record);
  ASSERT_FALSE(record.fail());
  EXPECT_EQ(node.Error_Set_Size(), 0);
  std::ostringstream out;
  node.Enregistrement(out);
  EXPECT_EQ(out.str(), "12345\n2 1 0.5\n0\n");  // five digits fill the width-4 field and more
}

// Some of these records fail late: in "7, 1 0.5, -2" the id and the value set are fine and the
// error count is not. So nothing may be stored in the node before the whole record is read.
TEST(NodeTest, MalformedRecordFailsTheStreamAndLeavesTheNodeAsItWas) {
  const char* records[] = {
      "",                       // nothing
      "7\n3 0.5 0.25\n",        // short value set
      "7\n-1\n1 0\n",           // negative value count
      "7\n1 0.5\n-2\n",         // negative error count
      "seven\n1 0\n1 0\n",      // id is not a number
      "7\n1.5 0\n1 0\n",        // count is not an integer
      "7\n1 zero\n1 0\n",       // value is not a number
      "7\n2000000000 1 2 3\n",  // huge count, short file: fails at the end, allocates nothing for it
      "99999999999\n1 0\n1 0\n",
  };
  for (const char* text : records) {
    Neurone_Sur_Un_Reseau node(2, 1);
    // A value that none of the records would put at index 1, to recognise the untouched set.
    node.MAJ_Valeur(0.5, 1);
    const int id = node.Id();
    std::istringstream in(text);
    node.Lecture(in);
    EXPECT_TRUE(in.fail()) << text;
    EXPECT_EQ(node.Id(), id) << text;
    ASSERT_EQ(node.Value_Set_Size(), 2) << text;
    EXPECT_EQ(node.Recup_Valeur(1), 0.5) << text;
    EXPECT_EQ(node.Error_Set_Size(), 1) << text;
  }
}

TEST(NodePrintTest, NodeWithEmptySetsAndNoLinks) {
  // The record sets the id to 42, because an id from the counter would vary and could not stand in
  // the expected text.
  std::istringstream record("42 0 0");
  Neurone_Sur_Un_Reseau node(1, 1);
  node.Lecture(record);
  std::ostringstream out;
  node.Print(out);
  EXPECT_EQ(out.str(), "Node ID: 42   Node Name: BASE_NODE\nValue Set: \nError Set: \n\n");
}

TEST(NodePrintTest, InLinesComeBeforeOutLinesAndTheCursorsEndOnTheHeads) {
  // Four records on one stream: an id, a counted value set and a counted error set each. Spaces
  // separate tokens as well as line feeds do, so "12 2 0.5 -1 1 0.25" is node 12 with two values
  // and one error.
  std::istringstream records("10 1 1 1 0  11 1 2 1 0  12 2 0.5 -1 1 0.25  13 0 0");
  Neurone_Sur_Un_Reseau a(1, 1), b(1, 1), node(1, 1), d(1, 1);
  a.Lecture(records);
  b.Lecture(records);
  node.Lecture(records);
  d.Lecture(records);
  // A link record is an id and one counted set, so link 7 has the two values 0.125 and 0.
  std::istringstream link_records("5 1 0.75  6 1 -0.5  7 2 0.125 0");
  Lien_Sur_Un_Reseau l5(1), l6(1), l7(1);
  l5.Lecture(link_records);
  l6.Lecture(link_records);
  l7.Lecture(link_records);
  ASSERT_FALSE(records.fail() || link_records.fail());
  // The order of these calls is the order of the printed lines within each direction.
  Connect(a, node, &l5);
  Connect(b, node, &l6);
  Connect(node, d, &l7);
  std::ostringstream out;
  node.Print(out);
  EXPECT_EQ(out.str(),
            "Node ID: 12   Node Name: BASE_NODE\n"
            "Value Set: 0.5 -1 \n"
            "Error Set: 0.25 \n"
            "   In Link ID : 5  Link Name: BASE_LINK  Source Node: 10  Value Set: 0.75 \n"
            "   In Link ID : 6  Link Name: BASE_LINK  Source Node: 11  Value Set: -0.5 \n"
            "   Out Link ID: 7  Link Name: BASE_LINK  Dest Node  : 13  Value Set: 0.125 0 \n"
            "\n");
  // Print uses the lists' own cursors, so code that is walking one of them loses its place;
  // afterwards the head is current.
  EXPECT_EQ(node.In_Links().Curr(), &l5);
  EXPECT_EQ(node.Out_Links().Curr(), &l7);
}

TEST(NodePrintTest, AfterARecordTheDumpShowsEighteenDigits) {
  Neurone_Sur_Un_Reseau node(1, 0);
  node.MAJ_Valeur(0.1, 0);
  std::ostringstream out;
  node.Print(out);
  // A new stream has six digits, which shows 0.1 as "0.1".
  EXPECT_NE(out.str().find("Value Set: 0.1 \n"), std::string::npos);
  // Emptying the text does not reset the precision.
  out.str("");
  // Writing a record sets the stream to eighteen digits and leaves it so. Print uses whatever
  // precision it finds, and the same value now comes out longer.
  node.Enregistrement(out);
  out.str("");
  node.Print(out);
  EXPECT_NE(out.str().find("Value Set: 0.100000000000000006 \n"), std::string::npos) << out.str();
}

}  // namespace
