/*
 * Pins down the growable pointer list: growth, removal, insertion, iteration and the assertions on
 * bad indexes. In the fixture most elements are addresses inside its own array, which the list
 * does not own, and indexes() turns them back into array positions for comparison. Teardown checks
 * the unused slots after every fixture test and then frees the list. String elements are allocated
 * copies instead, which need freeing as well as the list itself.
 */
#include "lib/smartlist_core/smartlist_core.h"

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_foreach.h"

namespace {

// The list's invariants: sizes in order and every unused slot NULL.
void expect_list_ok(const smartlist_t *sl) {
  // These checks come first because the loop relies on both bounds. A failed ASSERT leaves only
  // this helper, so TearDown still frees the list.
  ASSERT_GE(sl->num_used, 0);
  ASSERT_LE(sl->num_used, sl->capacity);
  for (int i = sl->num_used; i < sl->capacity; ++i)
    EXPECT_EQ(sl->list[i], nullptr) << "slot " << i;
}

class SmartlistCore : public ::testing::Test {
 protected:
  void TearDown() override {
    expect_list_ok(sl);
    smartlist_free(sl);
  }
  // Elements are addresses inside this array, so tests can name them.
  void *elt(int i) { return &items[i]; }
  // Subtracting the array's start gives the position, and a null element becomes -1: a list of
  // elt(2) and null yields {2, -1}.
  std::vector<int> indexes() const {
    std::vector<int> out;
    for (int i = 0; i < sl->num_used; ++i)
      out.push_back(sl->list[i] ? static_cast<int>(static_cast<int *>(
                                                       sl->list[i]) -
                                                   items)
                                : -1);
    return out;
  }

  smartlist_t *sl = smartlist_new();
  // elt() does not check its argument, so tests have to stay below 64.
  int items[64] = {};
};

TEST_F(SmartlistCore, GrowthDoublesAndZeroFills) {
  // The list starts with room for 16 and grows only when an add finds it full: the 16th element
  // still fits, the 17th brings the capacity to 32.
  EXPECT_EQ(sl->capacity, 16);
  EXPECT_EQ(smartlist_len(sl), 0);
  for (int i = 0; i < 16; ++i)
    smartlist_add(sl, elt(i));
  EXPECT_EQ(sl->capacity, 16);
  smartlist_add(sl, elt(16));
  EXPECT_EQ(sl->capacity, 32);
  EXPECT_EQ(smartlist_len(sl), 17);
  expect_list_ok(sl);
  for (int i = 0; i < 17; ++i)
    EXPECT_EQ(smartlist_get(sl, i), elt(i));
}

TEST_F(SmartlistCore, GrowSetsTheLength) {
  smartlist_grow(sl, 5);
  EXPECT_EQ(smartlist_len(sl), 5);
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(smartlist_get(sl, i), nullptr);
  // From 16, one doubling to 32 is too small for 40 elements, so the capacity ends at 64.
  smartlist_grow(sl, 40);
  EXPECT_EQ(smartlist_len(sl), 40);
  EXPECT_EQ(sl->capacity, 64);
  smartlist_grow(sl, 3);  // never shrinks
  EXPECT_EQ(smartlist_len(sl), 40);
}

TEST_F(SmartlistCore, RemoveTakesEveryCopy) {
  for (int i : {1, 2, 1, 3, 1, 4})
    smartlist_add(sl, elt(i));
  // Slot 0 takes the 4, giving {4,2,1,3,1}. Slot 2 then takes the last element, itself a 1, so the
  // slot has to be looked at again before it takes the 3.
  smartlist_remove(sl, elt(1));
  EXPECT_EQ(smartlist_len(sl), 3);
  EXPECT_FALSE(smartlist_contains(sl, elt(1)));
  // The last element fills each hole.
  EXPECT_EQ(indexes(), (std::vector<int>{4, 2, 3}));
}

TEST_F(SmartlistCore, RemoveKeeporderKeepsTheRest) {
  for (int i : {1, 2, 1, 3, 1, 4})
    smartlist_add(sl, elt(i));
  // The survivors move down instead of the last one filling holes. The three slots this frees must
  // be null again for the check in TearDown.
  smartlist_remove_keeporder(sl, elt(1));
  EXPECT_EQ(indexes(), (std::vector<int>{2, 3, 4}));
}

TEST_F(SmartlistCore, RemovingNullDoesNothing) {
  smartlist_add(sl, nullptr);
  smartlist_add(sl, elt(1));
  smartlist_add(sl, nullptr);
  // Null can be stored and found, but removing it by value is a no-op in both variants.
  smartlist_remove(sl, nullptr);
  smartlist_remove_keeporder(sl, nullptr);
  EXPECT_EQ(indexes(), (std::vector<int>{-1, 1, -1}));
  EXPECT_TRUE(smartlist_contains(sl, nullptr));
}

TEST_F(SmartlistCore, PopDelInsert) {
  // An empty list gives null instead of asserting, so the result alone does not tell an empty list
  // from a stored null.
  EXPECT_EQ(smartlist_pop_last(sl), nullptr);
  for (int i = 0; i < 6; ++i)
    smartlist_add(sl, elt(i));
  EXPECT_EQ(smartlist_pop_last(sl), elt(5));
  // Of {0,1,2,3,4}, the last element fills the hole; the order-keeping delete below shifts the
  // rest down instead.
  smartlist_del(sl, 1);
  EXPECT_EQ(indexes(), (std::vector<int>{0, 4, 2, 3}));
  smartlist_del_keeporder(sl, 1);
  EXPECT_EQ(indexes(), (std::vector<int>{0, 2, 3}));
  smartlist_del_keeporder(sl, 2);
  EXPECT_EQ(indexes(), (std::vector<int>{0, 2}));
  // Front, end and middle: an index equal to the length appends. The steps give {7,0,2}, {7,0,2,8}
  // and {7,0,9,2,8}.
  smartlist_insert(sl, 0, elt(7));
  smartlist_insert(sl, 3, elt(8));
  smartlist_insert(sl, 2, elt(9));
  EXPECT_EQ(indexes(), (std::vector<int>{7, 0, 9, 2, 8}));
  smartlist_clear(sl);
  EXPECT_EQ(smartlist_len(sl), 0);
  EXPECT_EQ(sl->capacity, 16);
}

TEST_F(SmartlistCore, InsertGrowsAFullList) {
  for (int i = 0; i < 16; ++i)
    smartlist_add(sl, elt(i));
  // The list is full at 16, so it has to grow before the tail shifts; elt(15) moves from index 15
  // to 16.
  smartlist_insert(sl, 5, elt(20));
  EXPECT_EQ(smartlist_len(sl), 17);
  EXPECT_EQ(smartlist_get(sl, 5), elt(20));
  EXPECT_EQ(smartlist_get(sl, 16), elt(15));
}

TEST_F(SmartlistCore, AddAllAndStrdup) {
  smartlist_t *other = smartlist_new();
  for (int i = 0; i < 20; ++i)
    smartlist_add(other, elt(i));
  smartlist_add(sl, elt(30));
  // 1 + 20 elements make 21, and adding the list to itself makes 42, so the second copy starts at
  // index 21 with elt(30).
  smartlist_add_all(sl, other);
  smartlist_add_all(sl, sl);  // doubling itself is fine
  EXPECT_EQ(smartlist_len(sl), 42);
  EXPECT_EQ(smartlist_get(sl, 1), elt(0));
  EXPECT_EQ(smartlist_get(sl, 21), elt(30));
  smartlist_free(other);
  EXPECT_EQ(other, nullptr);

  smartlist_t *strings = smartlist_new();
  char text[] = "copy me";
  // The list gets its own copy, so changing text afterwards has no effect. smartlist_free releases
  // only the list, which is why the string is freed separately.
  smartlist_add_strdup(strings, text);
  text[0] = 'X';
  EXPECT_STREQ(static_cast<char *>(smartlist_get(strings, 0)), "copy me");
  vek_free_(smartlist_get(strings, 0));
  smartlist_free(strings);
}

// The sanitizer build reports any element or list left behind.
TEST(SmartlistFreeAll, FreesElementsAndListAndNullsThePointer) {
  smartlist_t *strings = smartlist_new();
  for (const char *s : {"a", "bb", "ccc"})
    smartlist_add_strdup(strings, s);
  smartlist_add(strings, nullptr);  // holes are fine
  smartlist_free_all(strings);
  EXPECT_EQ(strings, nullptr);
  smartlist_free_all(strings);  // NULL is accepted
  EXPECT_EQ(strings, nullptr);
}

TEST_F(SmartlistCore, TypedIterationAndDeletion) {
  for (int i = 0; i < 10; ++i) {
    items[i] = i;
    smartlist_add(sl, elt(i));
  }
  int sum = 0;
  for (int *p : smartlist_items<int>(sl))
    sum += *p;
  EXPECT_EQ(sum, 45);

  // Each element must be tested exactly once, including one moved into a hole. Removing 0, 3, 6
  // and 9 leaves six.
  int tested = 0;
  smartlist_del_if<int>(sl, [&](int *p) {
    ++tested;
    return *p % 3 == 0;
  });
  EXPECT_EQ(tested, 10);
  EXPECT_EQ(smartlist_len(sl), 6);
  for (int *p : smartlist_items<int>(sl))
    EXPECT_NE(*p % 3, 0);

  smartlist_del_keeporder_if<int>(sl, [](int *p) { return *p % 2 == 0; });
  std::vector<int> rest;
  for (int *p : smartlist_items<int>(sl))
    rest.push_back(*p);
  // The first deletion does not promise to keep the order, so the values are sorted before
  // comparing.
  std::sort(rest.begin(), rest.end());
  EXPECT_EQ(rest, (std::vector<int>{1, 5, 7}));
}

TEST(SmartlistCoreDeathTest, IndexOutOfRangeIsRawAssertion) {
  smartlist_t *sl = smartlist_new();
  smartlist_add(sl, nullptr);
  // EXPECT_DEATH runs its statement in a child process, so the list stays intact for the next
  // check. With one element, index 1 is already too large for get and del, but insert accepts it
  // as an append and fails only from 2.
  EXPECT_DEATH(smartlist_get(sl, 1), "idx < sl->num_used");
  EXPECT_DEATH(smartlist_get(sl, -1), "idx >= 0");
  EXPECT_DEATH(smartlist_insert(sl, 2, nullptr), "idx <= sl->num_used");
  EXPECT_DEATH(smartlist_del(sl, 1), "idx < sl->num_used");
  smartlist_free(sl);
}

}  // namespace
