/*
 * Exercises the circular doubly linked list on six items, each starting as a ring of its own. The
 * tests join, cut and shrink rings through the links alone, then walk them from a chosen link,
 * which checks each back pointer and collects the values in order.
 */
#include <gtest/gtest.h>

#include <vector>

#include "misc/circlist.h"

namespace {

struct Item {
  // Must stay the first member, because Walk casts a link's address straight to its Item.
  ListLink link;
  int value;
};

// The values of the ring from start, following next, checked against prev.
std::vector<int> Walk(ListLink *start) {
  // Walk stops at 100 values, so a damaged ring that never returns to start fails the comparison
  // instead of hanging the test.
  std::vector<int> values;
  ListLink *l = start;
  do {
    EXPECT_EQ(l->next->prev, l);
    values.push_back(reinterpret_cast<Item *>(l)->value);
    l = l->next;
  } while (l != start && values.size() < 100);
  return values;
}

class ListTest : public testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 6; i++) {
      items_[i].value = i;
      List_Init(&items_[i].link);
    }
  }
  ListLink *L(int i) { return &items_[i].link; }
  Item items_[6];
};

TEST_F(ListTest, InsertBeforeAndAfter) {
  List_InsertBefore(L(0), L(1));  // 0 1
  List_InsertAfter(L(0), L(2));   // 0 2 1
  List_InsertBefore(L(0), L(3));  // 0 2 1 3
  EXPECT_EQ(Walk(L(0)), (std::vector<int>{0, 2, 1, 3}));
}

TEST_F(ListTest, SpliceJoinsRingsAndSplitCutsThem) {
  List_InsertBefore(L(0), L(1));
  List_InsertBefore(L(0), L(2));  // ring 0 1 2
  List_InsertBefore(L(3), L(4));
  List_InsertBefore(L(3), L(5));  // ring 3 4 5
  List_Splice(L(0), L(3));        // 3 4 5 go before 0
  EXPECT_EQ(Walk(L(0)), (std::vector<int>{0, 1, 2, 3, 4, 5}));

  // Cuts 0 1 2 3 4 5 in front of 1 and of 4: 1 to 3 close into one ring, and 4 5 0 into the other.
  List_Split(L(1), L(4));
  EXPECT_EQ(Walk(L(1)), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(Walk(L(4)), (std::vector<int>{4, 5, 0}));
}

TEST_F(ListTest, RemoveLeavesAnEmptyRing) {
  List_InsertBefore(L(0), L(1));
  List_InsertBefore(L(0), L(2));
  List_Remove(L(1));
  EXPECT_EQ(Walk(L(0)), (std::vector<int>{0, 2}));
  EXPECT_EQ(L(1)->next, L(1));
  EXPECT_EQ(L(1)->prev, L(1));
  List_Remove(L(2));
  List_Remove(L(0));  // removing the last link of a ring keeps it a ring
  EXPECT_EQ(Walk(L(0)), (std::vector<int>{0}));
}

}  // namespace
