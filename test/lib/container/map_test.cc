/*
 * Tests the string-keyed map and the two maps keyed by fixed-length digests, which share one set
 * of operations. Values are plain addresses into a static array, so the maps can be checked by
 * pointer and nothing has to be freed unless a test passes a counting function. The hash key is
 * installed before a map is used. Several tests read the table head directly to pin down when it
 * is allocated and grows, and finish with the map's own consistency check.
 */
#include "lib/container/map.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "lib/container/map_internal.h"
#include "support/siphash_key.h"

namespace {

// Values are the addresses of these ints; free_counted counts releases.
int values[2000];
// Shared between tests, so each one that counts must reset it just before freeing its map.
int n_freed = 0;
void free_counted(void *) { ++n_freed; }

class StrmapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_install_siphash_key();
    map = strmap_new();
  }
  void TearDown() override {
    // With a null function the values are left alone. The call also sets the variable itself to
    // null, as the next line checks.
    strmap_free(map, nullptr);
    EXPECT_EQ(nullptr, map);
  }
  strmap_t *map = nullptr;
};

TEST_F(StrmapTest, EmptyMapAllocatesOnFirstSet) {
  EXPECT_EQ(nullptr, map->head.hth_table);
  EXPECT_EQ(nullptr, strmap_get(map, "x"));
  EXPECT_EQ(nullptr, strmap_remove(map, "x"));
  // Looking up and removing in an empty map must not allocate the table; only the first set does.
  EXPECT_EQ(nullptr, map->head.hth_table);
  EXPECT_EQ(1, strmap_isempty(map));
  // Setting returns the value that was there before, so null means the key is new.
  EXPECT_EQ(nullptr, strmap_set(map, "x", &values[0]));
  EXPECT_EQ(53u, map->head.hth_table_length);
  EXPECT_EQ(31u, map->head.hth_grow_limit);
  strmap_assert_ok(map);
}

TEST_F(StrmapTest, SetReplacesAndRemoveFrees) {
  std::string key = "key";
  EXPECT_EQ(nullptr, strmap_set(map, key.c_str(), &values[0]));
  key[0] = 'K';  // the map keeps its own copy
  EXPECT_EQ(&values[0], strmap_get(map, "key"));
  EXPECT_EQ(&values[0], strmap_set(map, "key", &values[1]));
  EXPECT_EQ(1, strmap_size(map));
  EXPECT_EQ(&values[1], strmap_get(map, "key"));
  EXPECT_EQ(&values[1], strmap_remove(map, "key"));
  EXPECT_EQ(nullptr, strmap_get(map, "key"));
  EXPECT_EQ(0, strmap_size(map));
  strmap_assert_ok(map);
}

TEST_F(StrmapTest, GrowsAtTheThirtySecondEntry) {
  for (int i = 0; i < 31; ++i)
    strmap_set(map, std::to_string(i).c_str(), &values[i]);
  EXPECT_EQ(53u, map->head.hth_table_length);
  // 53 buckets allow 31 entries at a load of 0.6. The 32nd moves the map to 97 buckets with a
  // limit of 58. For 1500 entries, 1543 buckets would allow only 925, so the table ends at 3079.
  strmap_set(map, "31", &values[31]);
  EXPECT_EQ(97u, map->head.hth_table_length);
  EXPECT_EQ(58u, map->head.hth_grow_limit);
  for (int i = 32; i < 1500; ++i)
    strmap_set(map, std::to_string(i).c_str(), &values[i]);
  EXPECT_EQ(3079u, map->head.hth_table_length);
  strmap_assert_ok(map);
  for (int i = 0; i < 1500; ++i)
    ASSERT_EQ(&values[i], strmap_get(map, std::to_string(i).c_str()));
}

TEST_F(StrmapTest, WalkWithRemovalVisitsEveryEntryOnce) {
  const int n = 1000;
  for (int i = 0; i < n; ++i)
    strmap_set(map, std::to_string(i).c_str(), &values[i]);
  std::map<std::string, int> seen;
  int visited = 0;
  for (strmap_iter_t *it = strmap_iter_init(map); !strmap_iter_done(it);) {
    const char *key;
    void *val;
    strmap_iter_get(it, &key, &val);
    // Copies the key into the std::string map before the entry may be removed below.
    ++seen[key];
    EXPECT_EQ(&values[std::stoi(key)], val);
    // Every second entry visited is removed, 500 of 1000. The iterator has to come from the
    // removing call, as the entry it pointed to is gone.
    it = (visited++ % 2) ? strmap_iter_next_rmv(map, it)
                         : strmap_iter_next(map, it);
  }
  EXPECT_EQ(size_t(n), seen.size());
  for (const auto &[key, count] : seen)
    ASSERT_EQ(1, count) << key;
  EXPECT_EQ(n / 2, strmap_size(map));
  strmap_assert_ok(map);
  int left = 0;
  for (strmap_iter_t *it = strmap_iter_init(map); !strmap_iter_done(it);
       it = strmap_iter_next(map, it))
    ++left;
  EXPECT_EQ(n / 2, left);
}

TEST_F(StrmapTest, LowerCaseForms) {
  EXPECT_EQ(nullptr, strmap_set_lc(map, "MiXeD", &values[0]));
  EXPECT_EQ(&values[0], strmap_get(map, "mixed"));
  EXPECT_EQ(&values[0], strmap_get_lc(map, "MIXED"));
  // Only the _lc calls lower the key. The entry is stored as "mixed", so a plain lookup with the
  // original spelling finds nothing.
  EXPECT_EQ(nullptr, strmap_get(map, "MiXeD"));
  EXPECT_EQ(&values[0], strmap_remove_lc(map, "mIxEd"));
  EXPECT_EQ(1, strmap_isempty(map));
}

TEST(Strmap, FreeCallsValueFunction) {
  test_install_siphash_key();
  strmap_t *map = strmap_new();
  for (int i = 0; i < 100; ++i)
    strmap_set(map, std::to_string(i).c_str(), &values[i]);
  n_freed = 0;
  strmap_free(map, free_counted);
  EXPECT_EQ(100, n_freed);
  // Freeing no map at all is allowed. The underscore form is called directly because there is no
  // variable to reset.
  strmap_free_(nullptr, free_counted);
}

TEST(DigestMaps, KeysAreAllTheirBytes) {
  test_install_siphash_key();
  digestmap_t *dm = digestmap_new();
  digest256map_t *dm256 = digest256map_new();
  char d20[DIGESTMAP_KEY_LEN] = {};
  uint8_t d32[DIGEST256MAP_KEY_LEN] = {};
  for (int i = 0; i < 200; ++i) {
    // The other bytes stay zero, so a key that was treated as text, or cut short, would make all
    // 200 entries collide into one.
    d20[19] = char(i);  // differ only in the last byte
    d32[31] = uint8_t(i);
    EXPECT_EQ(nullptr, digestmap_set(dm, d20, &values[i]));
    EXPECT_EQ(nullptr, digest256map_set(dm256, d32, &values[i]));
  }
  EXPECT_EQ(200, digestmap_size(dm));
  EXPECT_EQ(200, digest256map_size(dm256));
  d20[19] = 7;
  d32[31] = 7;
  EXPECT_EQ(&values[7], digestmap_get(dm, d20));
  EXPECT_EQ(&values[7], digest256map_remove(dm256, d32));
  EXPECT_EQ(nullptr, digest256map_get(dm256, d32));
  digestmap_assert_ok(dm);
  digest256map_assert_ok(dm256);

  int n_walked = 0;
  for (digestmap_iter_t *it = digestmap_iter_init(dm); !digestmap_iter_done(it);
       it = digestmap_iter_next_rmv(dm, it)) {
    const char *key;
    void *val;
    digestmap_iter_get(it, &key, &val);
    // Where char is signed, values from 128 up are negative; the cast turns them back into an
    // index.
    EXPECT_EQ(&values[uint8_t(key[19])], val);
    ++n_walked;
  }
  EXPECT_EQ(200, n_walked);
  EXPECT_EQ(1, digestmap_isempty(dm));
  digestmap_free(dm, nullptr);

  n_freed = 0;
  digest256map_free(dm256, free_counted);
  // Removing key 7 handed its value back without freeing it, which leaves 199 for the free
  // function.
  EXPECT_EQ(199, n_freed);
}

using MapDeathTest = ::testing::Test;

TEST_F(MapDeathTest, MissingArgumentsEndTheProcess) {
  test_install_siphash_key();
  strmap_t *map = strmap_new();
  // The death happens in a child process, so the map here is intact and is freed at the end. The
  // second argument must match the error output, here the name of the missing argument.
  EXPECT_DEATH(strmap_set(map, "k", nullptr), "val");
  EXPECT_DEATH(strmap_get(map, nullptr), "key");
  EXPECT_DEATH(strmap_iter_next_rmv(map, nullptr), "iter");
  strmap_free(map, nullptr);
}

}  // namespace
