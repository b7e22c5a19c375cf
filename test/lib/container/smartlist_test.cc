/*
 * Checks smartlist joins, searches, comparisons, set operations, sorting, duplicate removal,
 * binary search and formatted adds. Most string cases build a list of heap copies with
 * strings_list, run one operation, compare through contents or by index, and release everything
 * with free_strings. Lists that point at local variables are released without touching their
 * elements. Operations that drop duplicates or count runs are given sorted lists, so equal
 * elements sit side by side.
 */
#include "lib/container/smartlist.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/malloc/malloc.h"

namespace {

// A list of new copies of STRINGS.
smartlist_t *strings_list(const std::vector<std::string> &strings) {
  smartlist_t *sl = smartlist_new();
  for (const std::string &s : strings)
    smartlist_add_strdup(sl, s.c_str());
  return sl;
}

// Copies the elements into std::string, so a comparison looks at text rather than pointers and the
// result outlives the list.
std::vector<std::string> contents(const smartlist_t *sl) {
  std::vector<std::string> out;
  for (const char *s : smartlist_items<const char>(sl))
    out.emplace_back(s);
  return out;
}

// Each element must be a separate heap allocation. The elements go first, since the list holds the
// pointers needed to reach them.
void free_strings(smartlist_t *&sl) {
  for (char *s : smartlist_items<char>(sl))
    vek_free_(s);
  smartlist_free(sl);
}

struct join_row {
  const char *name;
  std::vector<std::string> items;
  const char *join;
  // Nonzero also puts the separator after the last item, so even an empty list gives one
  // separator.
  int terminate;
  const char *want;
};

TEST(Smartlist, Join) {
  const join_row rows[] = {
      {"empty", {}, ",", 0, ""},
      {"empty terminated", {}, ", ", 1, ", "},
      {"one", {"a"}, ",", 0, "a"},
      {"several", {"a", "bc", ""}, "::", 0, "a::bc::"},
      {"terminated", {"a", "b"}, "\n", 1, "a\nb\n"},
      {"empty join", {"a", "b"}, "", 1, "ab"},
  };
  for (const join_row &r : rows) {
    SCOPED_TRACE(r.name);
    smartlist_t *sl = strings_list(r.items);
    // No row expects a length of 99, so a join that left the length unwritten would fail.
    size_t len = 99;
    char *joined = smartlist_join_strings(sl, r.join, r.terminate, &len);
    EXPECT_STREQ(joined, r.want);
    EXPECT_EQ(len, strlen(r.want));
    vek_free(joined);
    free_strings(sl);
  }
}

TEST(Smartlist, JoinWithNulSeparator) {
  smartlist_t *sl = strings_list({"a", "b"});
  size_t len = 0;
  // The separator is the two bytes NUL and x. Its length has to be passed, because strlen would
  // see an empty string.
  char *joined = smartlist_join_strings2(sl, "\0x", 2, 1, &len);
  // Six bytes: a, NUL, x, b, NUL, x. The explicit lengths keep both strings from ending at the
  // first NUL.
  EXPECT_EQ(std::string(joined, len), std::string("a\0xb\0x", 6));
  // A terminator follows the counted bytes and is not part of len.
  EXPECT_EQ(joined[len], '\0');
  vek_free(joined);
  joined = smartlist_join_strings2(sl, "-", 1, 0, nullptr);
  EXPECT_STREQ(joined, "a-b");
  vek_free(joined);
  free_strings(sl);
}

TEST(Smartlist, StringSearches) {
  smartlist_t *sl = strings_list({"alpha", "Beta", "12", "-3", "alpha"});
  EXPECT_TRUE(smartlist_contains_string(sl, "Beta"));
  EXPECT_FALSE(smartlist_contains_string(sl, "beta"));
  EXPECT_TRUE(smartlist_contains_string_case(sl, "beta"));
  // With two copies in the list, the first position is returned.
  EXPECT_EQ(smartlist_string_pos(sl, "alpha"), 0);
  EXPECT_EQ(smartlist_string_pos(sl, "gamma"), -1);
  // This search goes by pointer, so it is given the element itself rather than equal text.
  EXPECT_EQ(smartlist_pos(sl, smartlist_get(sl, 2)), 2);
  EXPECT_TRUE(smartlist_contains_int_as_string(sl, 12));
  EXPECT_TRUE(smartlist_contains_int_as_string(sl, -3));
  // The whole element must match the decimal text: "-3" does not count as 3.
  EXPECT_FALSE(smartlist_contains_int_as_string(sl, 3));

  // A null list behaves as an empty one in these searches.
  EXPECT_FALSE(smartlist_contains_string(nullptr, "a"));
  EXPECT_FALSE(smartlist_contains_string_case(nullptr, "a"));
  EXPECT_EQ(smartlist_string_pos(nullptr, "a"), -1);
  EXPECT_EQ(smartlist_pos(nullptr, sl), -1);
  EXPECT_FALSE(smartlist_contains_int_as_string(nullptr, 1));

  smartlist_string_remove(sl, "alpha");  // frees both copies
  EXPECT_EQ(smartlist_len(sl), 3);
  EXPECT_FALSE(smartlist_contains_string(sl, "alpha"));
  free_strings(sl);
}

TEST(Smartlist, Equality) {
  smartlist_t *a = strings_list({"x", "y"});
  smartlist_t *b = strings_list({"x", "y"});
  smartlist_t *c = strings_list({"x"});
  EXPECT_TRUE(smartlist_strings_eq(nullptr, nullptr));
  EXPECT_FALSE(smartlist_strings_eq(a, nullptr));
  EXPECT_TRUE(smartlist_strings_eq(a, b));
  EXPECT_FALSE(smartlist_strings_eq(a, c));
  EXPECT_TRUE(smartlist_ptrs_eq(a, a));
  EXPECT_TRUE(smartlist_ptrs_eq(nullptr, nullptr));
  EXPECT_FALSE(smartlist_ptrs_eq(a, b));  // equal strings, other pointers
  EXPECT_FALSE(smartlist_ptrs_eq(nullptr, a));

  // Two variables with equal values but different addresses show that smartlist_ints_eq compares
  // the pointed-to integers.
  int one = 1, other_one = 1, two = 2;
  smartlist_t *i1 = smartlist_new(), *i2 = smartlist_new();
  smartlist_add(i1, &one);
  smartlist_add(i2, &other_one);
  EXPECT_TRUE(smartlist_ints_eq(i1, i2));
  smartlist_add(i1, &two);
  EXPECT_FALSE(smartlist_ints_eq(i1, i2));
  EXPECT_TRUE(smartlist_ints_eq(nullptr, nullptr));
  EXPECT_FALSE(smartlist_ints_eq(nullptr, i2));
  // The elements are locals, so only the lists are freed.
  smartlist_free(i1);
  smartlist_free(i2);
  free_strings(a);
  free_strings(b);
  free_strings(c);
}

TEST(Smartlist, SetOperationsAndReverse) {
  // Only the addresses matter, so the values stay unset. Because they lie in one array, sorting by
  // pointer gives index order.
  int v[6];
  smartlist_t *a = smartlist_new(), *b = smartlist_new();
  for (int i = 0; i < 5; ++i)
    smartlist_add(a, &v[i]);
  smartlist_add(b, &v[1]);
  smartlist_add(b, &v[3]);
  smartlist_add(b, &v[5]);
  EXPECT_TRUE(smartlist_overlap(a, b));
  smartlist_t *c = smartlist_new();
  smartlist_add(c, &v[5]);
  EXPECT_FALSE(smartlist_overlap(a, c));

  smartlist_t *kept = smartlist_new();
  smartlist_add_all(kept, a);
  // a holds elements 0 to 4 and b holds 1, 3 and 5, so 1 and 3 remain. Sorting before the index
  // checks keeps them independent of the order the intersection leaves.
  smartlist_intersect(kept, b);
  smartlist_sort_pointers(kept);
  ASSERT_EQ(smartlist_len(kept), 2);
  EXPECT_EQ(smartlist_get(kept, 0), &v[1]);
  EXPECT_EQ(smartlist_get(kept, 1), &v[3]);

  // Leaves 0, 2 and 4; element 5 is in b but not in a and changes nothing. Sorted and reversed,
  // the list reads 4, 2, 0.
  smartlist_subtract(a, b);
  EXPECT_EQ(smartlist_len(a), 3);
  EXPECT_FALSE(smartlist_contains(a, &v[1]));
  EXPECT_FALSE(smartlist_contains(a, &v[3]));

  smartlist_sort_pointers(a);
  smartlist_reverse(a);
  EXPECT_EQ(smartlist_get(a, 0), &v[4]);
  EXPECT_EQ(smartlist_get(a, 1), &v[2]);
  EXPECT_EQ(smartlist_get(a, 2), &v[0]);
  // The loop variable is a copy of each pointer, so a, b, c and kept still hold the old addresses
  // afterwards.
  for (smartlist_t *sl : {a, b, c, kept})
    smartlist_free_(sl);
}

TEST(Smartlist, SortAndUniqStrings) {
  smartlist_t *sl = strings_list({"b", "a", "c", "a", "b", "a"});
  smartlist_sort_strings(sl);
  EXPECT_EQ(contents(sl),
            (std::vector<std::string>{"a", "a", "a", "b", "b", "c"}));
  smartlist_uniq_strings(sl);  // frees the duplicates
  EXPECT_EQ(contents(sl), (std::vector<std::string>{"a", "b", "c"}));
  free_strings(sl);

  smartlist_t *empty = smartlist_new();
  smartlist_sort_strings(empty);
  smartlist_uniq_strings(empty);
  EXPECT_EQ(smartlist_len(empty), 0);
  smartlist_free(empty);
}

TEST(Smartlist, DigestsSortUniqAndSearch) {
  smartlist_t *sl = smartlist_new();
  // Four 32-byte digests, all zero but for the last byte: 3, 1, 3, 2.
  for (uint8_t b : {3, 1, 3, 2}) {
    auto *d = static_cast<char *>(vek_malloc_zero(32));
    d[31] = static_cast<char>(b);  // differs only in the last byte
    smartlist_add(sl, d);
  }
  char probe[20] = {0};
  EXPECT_TRUE(smartlist_contains_digest(sl, probe));  // first 20 bytes
  probe[0] = 1;
  EXPECT_FALSE(smartlist_contains_digest(sl, probe));

  smartlist_sort_digests256(sl);
  // Sorted, the last bytes read 1, 2, 3, 3, so the digest ending in 3 has the longest run.
  const uint8_t *most = smartlist_get_most_frequent_digest256(sl);
  ASSERT_NE(most, nullptr);
  EXPECT_EQ(most[31], 3);
  smartlist_uniq_digests256(sl);
  // One of the two digests ending in 3 is gone, leaving 1, 2, 3 in order, which the loop matches
  // as i + 1.
  ASSERT_EQ(smartlist_len(sl), 3);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(static_cast<char *>(smartlist_get(sl, i))[31], i + 1);

  // The 20-byte forms see all these digests as equal.
  smartlist_sort_digests(sl);
  smartlist_uniq_digests(sl);
  EXPECT_EQ(smartlist_len(sl), 1);
  // The digests are plain heap blocks too, so the string helper can release the one that is left.
  free_strings(sl);
}

TEST(Smartlist, MostFrequentTakesTheLastLongestRun) {
  struct row {
    const char *name;
    std::vector<std::string> sorted;
    const char *want;
    int count;
    // Tells equal strings apart: for a, a, b, b the result must be the pointer at index 2, the
    // start of the winning run, not the one at 3.
    int first_index;  // of the returned element
  };
  const row rows[] = {
      {"empty", {}, nullptr, 0, -1},
      {"tie goes to the later run", {"a", "a", "b", "b"}, "b", 2, 2},
      {"longest wins", {"a", "b", "b", "c"}, "b", 2, 1},
      {"single", {"z"}, "z", 1, 0},
      {"all distinct", {"a", "b", "c"}, "c", 1, 2},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    smartlist_t *sl = strings_list(r.sorted);
    // Starting at -1 shows that the count is written as 0 even for an empty list.
    int count = -1;
    const char *got = smartlist_get_most_frequent_string_(sl, &count);
    EXPECT_EQ(count, r.count);
    if (r.want) {
      EXPECT_EQ(got, smartlist_get(sl, r.first_index));
      EXPECT_EQ(smartlist_get_most_frequent_string(sl), got);
    } else {
      EXPECT_EQ(got, nullptr);
    }
    free_strings(sl);
  }
}

// The search passes the key itself but the address of the list slot, hence the extra dereference
// on the member only.
int compare_key_to_string(const void *key, const void **member) {
  return strcmp(static_cast<const char *>(key),
                static_cast<const char *>(*member));
}

TEST(Smartlist, BsearchIdx) {
  smartlist_t *sl = strings_list({"b", "d", "f", "h"});
  struct row {
    const char *key;
    int idx;
    int found;
  };
  // idx is the match, or else the place where the key would be inserted: "c" belongs before "d" at
  // 1, and "z" gets 4, the list's length. An index returned with found 0 may therefore not be a
  // valid element.
  const row rows[] = {{"a", 0, 0}, {"b", 0, 1}, {"c", 1, 0}, {"d", 1, 1},
                      {"g", 3, 0}, {"h", 3, 1}, {"z", 4, 0}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.key);
    int found = -1;
    EXPECT_EQ(smartlist_bsearch_idx(sl, r.key, compare_key_to_string, &found),
              r.idx);
    EXPECT_EQ(found, r.found);
    void *hit = smartlist_bsearch(sl, r.key, compare_key_to_string);
    EXPECT_EQ(hit, r.found ? smartlist_get(sl, r.idx) : nullptr);
  }
  free_strings(sl);

  smartlist_t *empty = smartlist_new();
  int found = -1;
  EXPECT_EQ(smartlist_bsearch_idx(empty, "a", compare_key_to_string, &found),
            0);
  EXPECT_EQ(found, 0);
  smartlist_free(empty);
}

TEST(Smartlist, AddAsprintf) {
  smartlist_t *sl = smartlist_new();
  // The formatted string is a new allocation held by the list, so free_strings must release it.
  smartlist_add_asprintf(sl, "%s=%d", "n", 5);
  EXPECT_EQ(contents(sl), (std::vector<std::string>{"n=5"}));
  free_strings(sl);
}

}  // namespace
