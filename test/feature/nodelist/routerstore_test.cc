// The descriptor stores over a temporary cache directory: journal appends
// and rebuilds byte for byte, texts read back through the mapping, the
// rebuild thresholds, a rebuild whose new store cannot be put in place,
// the start-up fold of a journal, and the fatal reads.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "feature/nodelist/routerstore.h"
#include "lib/fs/mmap.h"
#include "support/log_capture.h"
#include "feature/nodelist/routerlist_fixture.h"

namespace {

namespace fs = std::filesystem;

struct RouterStore : RouterListFixture {
  std::string store_path() const { return dir.sub("cached-descriptors"); }
  std::string journal_path() const {
    return dir.sub("cached-descriptors.new");
  }
  // Adds RI as a download would (appended to the journal).
  void accept(routerinfo_t *ri) {
    const char *msg = nullptr;
    ASSERT_EQ(router_add_to_routerlist(ri, &msg, 0, 0), ROUTER_ADDED);
  }
  static std::string text_of(const signed_descriptor_t *sd) {
    return std::string(signed_descriptor_get_annotations(sd),
                       sd->annotations_len + sd->signed_descriptor_len);
  }
};

TEST_F(RouterStore, JournalThenStoreHoldTheEntriesByteForByte) {
  routerinfo_t *late = make_ri(1, 1, now - 10);
  routerinfo_t *early = make_ri(2, 2, now - 20);
  routerinfo_t *hidden = make_ri(3, 3, now - 30);
  hidden->cache_info.do_not_cache = 1;
  const std::string late_entry = entry_of(late);
  const std::string early_entry = entry_of(early);
  const std::string hidden_entry = entry_of(hidden);
  accept(late);
  accept(early);
  accept(hidden);  // never written, not even to the journal
  // Acceptance order in the journal, each entry's offset recorded.
  EXPECT_EQ(slurp(journal_path()), late_entry + early_entry);
  EXPECT_EQ(late->cache_info.saved_location, SAVED_IN_JOURNAL);
  EXPECT_EQ(early->cache_info.saved_offset, off_t(late_entry.size()));
  EXPECT_EQ(rl()->desc_store.journal_len,
            late_entry.size() + early_entry.size());

  ASSERT_EQ(router_rebuild_store(RRS_FORCE, &rl()->desc_store), 0);
  // Publication order in the store; the journal is empty; texts come from
  // the mapping.
  EXPECT_EQ(slurp(store_path()), early_entry + late_entry);
  EXPECT_EQ(slurp(journal_path()), "");
  EXPECT_EQ(mode_of(store_path()) & 0777, 0600);
  EXPECT_EQ(rl()->desc_store.store_len,
            early_entry.size() + late_entry.size());
  for (const routerinfo_t *ri : {late, early}) {
    EXPECT_EQ(ri->cache_info.saved_location, SAVED_IN_CACHE);
    EXPECT_EQ(ri->cache_info.signed_descriptor_body, nullptr);
  }
  EXPECT_EQ(text_of(&late->cache_info), late_entry);
  EXPECT_EQ(text_of(&early->cache_info), early_entry);
  EXPECT_EQ(std::string(signed_descriptor_get_body(&late->cache_info),
                        late->cache_info.signed_descriptor_len),
            late_entry.substr(late->cache_info.annotations_len));
  EXPECT_EQ(hidden->cache_info.saved_location, SAVED_NOWHERE);
  EXPECT_EQ(text_of(&hidden->cache_info), hidden_entry);

  // A second rebuild reads every text through the old mapping.
  ASSERT_EQ(router_rebuild_store(RRS_FORCE, &rl()->desc_store), 0);
  EXPECT_EQ(slurp(store_path()), early_entry + late_entry);
  EXPECT_EQ(text_of(&late->cache_info), late_entry);
}

TEST_F(RouterStore, RebuildThresholds) {
  struct row {
    const char *name;
    size_t store, journal, dropped;
    bool want;
  };
  const row rows[] = {
      {"small store, journal at the limit", 60000, 32768, 0, false},
      {"small store, journal over it", 60000, 32769, 0, true},
      {"small store, dropped bytes do not count", 60000, 0, 60000, false},
      {"big store, journal at half", 100000, 50000, 0, false},
      {"big store, journal over half", 100000, 50001, 0, true},
      {"big store, dropped at half", 100000, 0, 50000, false},
      {"big store, dropped over half", 100000, 0, 50001, true},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    desc_store_t store = {};
    store.store_len = r.store;
    store.journal_len = r.journal;
    store.bytes_dropped = r.dropped;
    EXPECT_EQ(router_should_rebuild_store(&store), r.want);
  }
}

TEST_F(RouterStore, UnforcedRebuildWaitsForTheThreshold) {
  accept(make_ri(1, 1, now));
  EXPECT_EQ(router_rebuild_store(0, &rl()->desc_store), 0);
  EXPECT_FALSE(fs::exists(store_path()));
  rl()->desc_store.journal_len = 32769;
  EXPECT_EQ(router_rebuild_store(RRS_DONT_REMOVE_OLD, &rl()->desc_store), 0);
  EXPECT_TRUE(fs::exists(store_path()));
}

TEST_F(RouterStore, StoreThatCannotBeReplacedLeavesEverythingReadable) {
  routerinfo_t *a = make_ri(1, 1, now - 10);
  const std::string a_entry = entry_of(a);
  accept(a);
  ASSERT_EQ(router_rebuild_store(RRS_FORCE, &rl()->desc_store), 0);
  routerinfo_t *b = make_ri(2, 2, now);
  const std::string b_entry = entry_of(b);
  accept(b);
  // The store's name now belongs to a directory that cannot be replaced.
  fs::remove(store_path());
  fs::create_directory(store_path());
  std::ofstream(store_path() + "/blocker") << "x";

  log_capture logs;
  EXPECT_EQ(router_rebuild_store(RRS_FORCE, &rl()->desc_store), -1);
  EXPECT_TRUE(logs.has(LOG_WARN, "Error replacing old router store"));
  // The old mapping, the locations and the journal are all still there.
  EXPECT_EQ(a->cache_info.saved_location, SAVED_IN_CACHE);
  EXPECT_EQ(text_of(&a->cache_info), a_entry);
  EXPECT_EQ(b->cache_info.saved_location, SAVED_IN_JOURNAL);
  EXPECT_EQ(text_of(&b->cache_info), b_entry);
  EXPECT_EQ(slurp(journal_path()), b_entry);
  EXPECT_EQ(rl()->desc_store.journal_len, b_entry.size());
}

TEST_F(RouterStore, StartUpFoldsAnyJournalIntoTheStore) {
  // Nothing in the journal parses as a descriptor here; it is folded all
  // the same, and the journal is left empty.
  dir.put("cached-descriptors.new", "junk that is not a descriptor\n");
  ASSERT_EQ(router_reload_router_list(), 0);
  EXPECT_EQ(slurp(journal_path()), "");
  EXPECT_EQ(slurp(store_path()), "");
  EXPECT_EQ(rl()->desc_store.journal_len, 0u);
}

TEST_F(RouterStore, StartUpWithoutFilesLoadsNothing) {
  ASSERT_EQ(router_reload_router_list(), 0);
  EXPECT_EQ(n_routers(), 0);
  EXPECT_FALSE(fs::exists(store_path()));
}

// The err lines go to the logs, not to the child's stderr: only the exit
// status is checked.
using RouterStoreDeath = RouterStore;

TEST_F(RouterStoreDeath, UnmappedStoreEndsTheProcess) {
  routerinfo_t *ri = make_ri(1, 1, now);
  routerlist_insert(rl(), ri);
  ri->cache_info.saved_location = SAVED_IN_CACHE;
  EXPECT_EXIT(signed_descriptor_get_body(&ri->cache_info),
              testing::ExitedWithCode(1), "");
  ri->cache_info.saved_location = SAVED_NOWHERE;
}

TEST_F(RouterStoreDeath, TextOfAnotherKindEndsTheProcess) {
  routerinfo_t *ri = make_ri(1, 1, now);
  ri->cache_info.signed_descriptor_body[ri->cache_info.annotations_len] = 'R';
  routerlist_insert(rl(), ri);
  EXPECT_EXIT(signed_descriptor_get_body(&ri->cache_info),
              testing::ExitedWithCode(1), "");
  // With its annotations the text is not checked.
  EXPECT_EQ(signed_descriptor_get_annotations(&ri->cache_info),
            ri->cache_info.signed_descriptor_body);
}

}  // namespace
