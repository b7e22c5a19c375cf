/*
 * Exercises the intrusive hash table template: lookup, insertion, removal during a walk, growth
 * and the consistency check. The elements live in the fixture's vector and are linked into the
 * table through their own node member, so the table never owns them. Most tests fill the shared
 * head, act on it, and then ask HT_REP_IS_BAD_() whether chains, counts and limits still agree,
 * with 0 meaning they do. The last test breaks these on purpose and expects a distinct code for
 * each kind of damage.
 */
#include "lib/container/ht.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace {

// Elements with a deliberately poor hash, so that buckets hold long chains.
struct item_t {
  ht_entry<item_t> node;
  int id;
};
// Four consecutive ids share a hash: 4 to 7 all give 1. Equality must therefore compare the ids
// themselves.
uint32_t item_hash(const item_t *it) { return uint32_t(it->id) / 4; }
bool items_eq(const item_t *a, const item_t *b) { return a->id == b->id; }

using item_ht = ht_impl<item_t, &item_t::node, item_hash, items_eq>;
using item_ht_half = ht_impl<item_t, &item_t::node, item_hash, items_eq, 0.5>;

class HtTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Sized once, before anything is linked. Resizing later would move the elements and leave the
    // table pointing at freed memory.
    items.resize(400);
    for (size_t i = 0; i < items.size(); ++i)
      items[i].id = int(i);
  }
  void TearDown() override { item_ht::HT_CLEAR(&head); }
  std::vector<item_t> items;
  ht_head<item_t> head;
};

TEST_F(HtTest, FindInsertRemove) {
  EXPECT_EQ(0, item_ht::HT_REP_IS_BAD_(&head));
  for (item_t &it : items)
    item_ht::insert(&head, &it);
  EXPECT_EQ(400u, head.hth_n_entries);
  EXPECT_EQ(0, item_ht::HT_REP_IS_BAD_(&head));
  // A search needs only the id; the probe is never linked into the table.
  item_t probe = {};
  probe.id = 123;
  EXPECT_EQ(&items[123], item_ht::find(&head, &probe));
  EXPECT_EQ(&items[123], item_ht::remove(&head, &probe));
  EXPECT_EQ(nullptr, item_ht::find(&head, &probe));
  EXPECT_EQ(nullptr, item_ht::remove(&head, &probe));
  EXPECT_EQ(399u, head.hth_n_entries);
  EXPECT_EQ(0, item_ht::HT_REP_IS_BAD_(&head));
}

TEST_F(HtTest, FindOrInsertAppendsToTheChain) {
  // Ids 0..3 share a hash and therefore a bucket.
  for (int i = 0; i < 3; ++i) {
    bool made = false;
    EXPECT_EQ(&items[i], item_ht::find_or_insert(&head, &items[i], [&] {
      made = true;
      return &items[i];
    }));
    EXPECT_TRUE(made);
  }
  // Ids 0 to 2 hash to 0 and so land in bucket 0, whatever the table length.
  item_t *const *bucket = &head.hth_table[0];
  EXPECT_EQ(&items[0], *bucket) << "new elements go to the end";
  item_t probe = {};
  probe.id = 1;
  // The creating function may run only when no equal element exists, so calling it here is a
  // failure.
  EXPECT_EQ(&items[1], item_ht::find_or_insert(&head, &probe, [] {
    ADD_FAILURE() << "existing element must be handed back";
    return static_cast<item_t *>(nullptr);
  }));
  EXPECT_EQ(3u, head.hth_n_entries);
}

TEST_F(HtTest, RemovingWhileWalkingVisitsEachOnce) {
  for (item_t &it : items)
    item_ht::insert(&head, &it);
  std::multiset<int> seen;
  for (item_t **p = item_ht::start(&head); p;) {
    seen.insert((*p)->id);
    // p is the address of the link to the current element. next_rmv() unlinks that element and
    // returns where to go on; calling next() after a removal would skip one.
    p = ((*p)->id % 3 == 0) ? item_ht::next_rmv(&head, p)
                            : item_ht::next(&head, p);
  }
  EXPECT_EQ(items.size(), seen.size());
  for (const item_t &it : items)
    ASSERT_EQ(1u, seen.count(it.id)) << it.id;
  // Of the ids 0 to 399, 134 are multiples of 3, 0 included, so 266 remain.
  EXPECT_EQ(items.size() - 134, head.hth_n_entries);
  EXPECT_EQ(0, item_ht::HT_REP_IS_BAD_(&head));
}

TEST_F(HtTest, LoadLimitIsPerInstance) {
  item_ht_half::insert(&head, &items[0]);
  // The smallest table has 53 buckets: at load 0.5 the limit is 26, at the default load 31.
  // Checking with the other instance therefore reports the limit, code 5.
  EXPECT_EQ(53u, head.hth_table_length);
  EXPECT_EQ(26u, head.hth_grow_limit);
  EXPECT_EQ(0, item_ht_half::HT_REP_IS_BAD_(&head));
  EXPECT_EQ(5, item_ht::HT_REP_IS_BAD_(&head)) << "limit of another load";
}

TEST_F(HtTest, GrowthSkipsPrimesForLargeRequests) {
  item_ht::HT_GROW(&head, 1000);
  EXPECT_EQ(3079u, head.hth_table_length);  // 1543 * 0.6 = 925 is too small
  EXPECT_EQ(6, head.hth_prime_slot);
  item_ht::HT_GROW(&head, 10);
  EXPECT_EQ(3079u, head.hth_table_length) << "never shrinks";
}

TEST_F(HtTest, RepresentationCheckFindsDamage) {
  for (int i = 0; i < 10; ++i)
    item_ht::insert(&head, &items[i]);
  // Element 5 has hash 1, so b is 1 and the chain errors are 1001 and 10001. Adding 53, the table
  // length, to the cached hash keeps the element in its bucket and spoils only the hash; raising
  // the id by 4 and the hash by 1 keeps those two consistent but makes the bucket wrong. The count
  // row stays under the limit of 31 to reach code 6, while adding 40 gives 50 and trips code 3
  // first.
  const uint32_t b = item_hash(&items[5]) % head.hth_table_length;
  struct Row {
    const char *name;
    void (*damage)(ht_head<item_t> *, item_t *);
    void (*repair)(ht_head<item_t> *, item_t *);
    int want;
  } rows[] = {
      {"cached hash differs",
       [](ht_head<item_t> *, item_t *it) { it->node.hte_hash += 53; },
       [](ht_head<item_t> *, item_t *it) { it->node.hte_hash -= 53; },
       1000 + int(b)},
      {"element in another's bucket",
       [](ht_head<item_t> *, item_t *it) { it->id += 4, ++it->node.hte_hash; },
       [](ht_head<item_t> *, item_t *it) { it->id -= 4, --it->node.hte_hash; },
       10000 + int(b)},
      {"count", [](ht_head<item_t> *h, item_t *) { ++h->hth_n_entries; },
       [](ht_head<item_t> *h, item_t *) { --h->hth_n_entries; }, 6},
      {"limit", [](ht_head<item_t> *h, item_t *) { ++h->hth_grow_limit; },
       [](ht_head<item_t> *h, item_t *) { --h->hth_grow_limit; }, 5},
      {"length", [](ht_head<item_t> *h, item_t *) { ++h->hth_prime_slot; },
       [](ht_head<item_t> *h, item_t *) { --h->hth_prime_slot; }, 4},
      {"entries over limit",
       [](ht_head<item_t> *h, item_t *) { h->hth_n_entries += 40; },
       [](ht_head<item_t> *h, item_t *) { h->hth_n_entries -= 40; }, 3},
      {"no limit", [](ht_head<item_t> *h, item_t *) { h->hth_grow_limit = 0; },
       [](ht_head<item_t> *h, item_t *) { h->hth_grow_limit = 31; }, 2},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    row.damage(&head, &items[5]);
    EXPECT_EQ(row.want, item_ht::HT_REP_IS_BAD_(&head));
    row.repair(&head, &items[5]);
    // Stops at once if the repair failed, as later rows would then report this row's damage.
    ASSERT_EQ(0, item_ht::HT_REP_IS_BAD_(&head));
  }
  ht_head<item_t> empty;
  empty.hth_n_entries = 1;
  EXPECT_EQ(1, item_ht::HT_REP_IS_BAD_(&empty));
}

}  // namespace
