/*
 * Checks a circular list of link pointers with a cursor, and above all who destroys the links. Del
 * and Del_Node destroy the link they take out, while Remove, Clear and the list's destructor leave
 * links alive. The fixture puts l1, l2 and l3 in a list, keeps l0 as a spare, and counts
 * destructions through a derived link class. Adding at the tail or deleting leaves no current
 * element, so a walk has to start with Reset_To_Head.
 */
#include "core/llist.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/lien_sur_un_reseau.h"
#include "tests/core/link_walk.h"

namespace {

// A link that records its destruction, so a test can tell which list operations destroy links.
class Counted_Link : public Lien_Sur_Un_Reseau {
 public:
  explicit Counted_Link(int* destroyed) : Lien_Sur_Un_Reseau(1), destroyed_(destroyed) {}
  // The base destructor is virtual, so deleting through a base pointer, as the list does, reaches
  // this counter.
  ~Counted_Link() override { ++*destroyed_; }

 private:
  int* destroyed_;
};

class LListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    l0 = new Counted_Link(&destroyed);
    l1 = new Counted_Link(&destroyed);
    l2 = new Counted_Link(&destroyed);
    l3 = new Counted_Link(&destroyed);
    list.Add_To_Tail(l1);
    list.Add_To_Tail(l2);
    list.Add_To_Tail(l3);
  }
  void TearDown() override {
    // The list lets go of its pointers before the links behind them are freed.
    list.Clear();
    // Only links the list did not destroy are still ours to free.
    for (Lien_Sur_Un_Reseau* link : {l0, l1, l2, l3}) {
      // A test that has the list destroy a link must set its pointer to nullptr, or the link would
      // be deleted a second time here.
      if (link != nullptr) delete link;
    }
  }

  int destroyed = 0;
  Lien_Sur_Un_Reseau* l0 = nullptr;
  Lien_Sur_Un_Reseau* l1 = nullptr;
  Lien_Sur_Un_Reseau* l2 = nullptr;
  Lien_Sur_Un_Reseau* l3 = nullptr;
  LList list;
};

TEST(LListEmptyTest, EmptyListHasNothingCurrentAndDeletesNothing) {
  LList list;
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.Curr(), nullptr);
  list.Reset_To_Head();
  EXPECT_EQ(list.Curr(), nullptr);
  list.Next();  // Without a current element Next does nothing.
  EXPECT_EQ(list.Curr(), nullptr);
  EXPECT_EQ(list.Del_Node(), 0);
}

TEST_F(LListTest, WalkYieldsTailOrderAndWrapsToTheHead) {
  EXPECT_EQ(Walk(list), (std::vector<Lien_Sur_Un_Reseau*>{l1, l2, l3}));
  EXPECT_EQ(list.Curr(), l1);  // after a full walk the cursor is on the head again
  // With three elements, three steps lead from l1 through l2 and l3 back to l1.
  list.Next();
  list.Next();
  list.Next();
  EXPECT_EQ(list.Curr(), l1);
  EXPECT_EQ(list.Count(), 3);
}

TEST_F(LListTest, AddNodeAtTheHeadPutsTheNewElementFirstWithoutMovingTheCursor) {
  list.Reset_To_Head();
  // Insertion is before the current element; when that is the head, the new element becomes the
  // head.
  EXPECT_EQ(list.Add_Node(l0), 1);
  EXPECT_EQ(list.Curr(), l1);
  EXPECT_EQ(list.Count(), 4);
  EXPECT_EQ(Walk(list), (std::vector<Lien_Sur_Un_Reseau*>{l0, l1, l2, l3}));
}

TEST_F(LListTest, AddNodeInTheMiddleGoesBeforeTheCurrentElement) {
  // Find also moves the cursor, which here chooses the insertion point.
  list.Find(l3);
  list.Add_Node(l0);
  EXPECT_EQ(list.Curr(), l3);
  EXPECT_EQ(Walk(list), (std::vector<Lien_Sur_Un_Reseau*>{l1, l2, l0, l3}));
}

TEST_F(LListTest, AddToTailClearsTheCursor) {
  list.Reset_To_Head();
  list.Add_To_Tail(l0);
  EXPECT_EQ(list.Curr(), nullptr);
  EXPECT_EQ(Walk(list), (std::vector<Lien_Sur_Un_Reseau*>{l1, l2, l3, l0}));
}

TEST_F(LListTest, FindGivesThePositionFromOneOrZero) {
  EXPECT_EQ(list.Find(l2), 2);
  EXPECT_EQ(list.Curr(), l2);
  EXPECT_EQ(list.Find(l3), 3);
  // A failed search returns 0 and clears the cursor, so the previous position is lost.
  EXPECT_EQ(list.Find(l0), 0);
  EXPECT_EQ(list.Curr(), nullptr);
}

TEST_F(LListTest, DelRemovesAndDestroysTheLinkAndJoinsTheNeighbours) {
  EXPECT_EQ(list.Del(l2), 1);
  l2 = nullptr;
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(list.Count(), 2);
  EXPECT_EQ(list.Curr(), nullptr);
  EXPECT_EQ(Walk(list), (std::vector<Lien_Sur_Un_Reseau*>{l1, l3}));
  list.Reset_To_Head();
  list.Next();
  list.Next();
  EXPECT_EQ(list.Curr(), l1);  // l3's successor is the head again
  // A link that is not in the list is neither removed nor destroyed.
  EXPECT_EQ(list.Del(l0), 0);
  EXPECT_EQ(destroyed, 1);
}

TEST_F(LListTest, DeletingHeadAndTailKeepsTheEndsRight) {
  list.Del(l1);
  l1 = nullptr;
  list.Del(l3);
  l3 = nullptr;
  EXPECT_EQ(Walk(list), (std::vector<Lien_Sur_Un_Reseau*>{l2}));
  // Appending after the old tail is gone shows that the tail moved to l2; otherwise l0 would not
  // follow it.
  list.Add_To_Tail(l0);
  EXPECT_EQ(Walk(list), (std::vector<Lien_Sur_Un_Reseau*>{l2, l0}));
  list.Reset_To_Head();
  EXPECT_EQ(list.Del_Node(), 1);
  l2 = nullptr;
  // Find puts the cursor on l0, the element that Del_Node then takes.
  EXPECT_EQ(list.Find(l0), 1);
  EXPECT_EQ(list.Del_Node(), 1);
  l0 = nullptr;
  // The only element gone: no head, no tail, nothing current, and the list still works.
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.Curr(), nullptr);
  list.Reset_To_Head();
  EXPECT_EQ(list.Curr(), nullptr);
  EXPECT_EQ(destroyed, 4);
}

TEST_F(LListTest, RemoveUnlinksButLeavesTheLinkAlive) {
  EXPECT_EQ(list.Remove(l2), 1);
  EXPECT_EQ(destroyed, 0);
  EXPECT_EQ(Walk(list), (std::vector<Lien_Sur_Un_Reseau*>{l1, l3}));
  // The second call finds nothing to unlink and returns 0, although l2 is still alive.
  EXPECT_EQ(list.Remove(l2), 0);
}

TEST_F(LListTest, ClearAndDestructionLeaveTheLinksAlive) {
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.Curr(), nullptr);
  {
    LList other;
    // The same links go into a second list, whose destructor runs at the end of this block and
    // must not destroy them.
    other.Add_To_Tail(l1);
    other.Add_To_Tail(l2);
  }
  EXPECT_EQ(destroyed, 0);
  EXPECT_EQ(l1->Get_Set_Size(), 1);
}

}  // namespace
