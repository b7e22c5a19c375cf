// The consensus cache on disk: scanning, references, handles, lazy
// unmapping and deletion of marked entries.
#include "feature/dircache/conscache.h"

#include <gtest/gtest.h>

#include <string>

#include "feature/dircache/conscache_st.h"
#include "lib/container/smartlist.h"
#include "lib/encoding/confline.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/storagedir/storagedir.h"
#include "lib/wallclock/approx_time.h"
#include "support/log_capture.h"
#include "support/scoped_options.h"
#include "support/temp_dir.h"

namespace {

// Exercises the on-disk consensus cache through its whole entry life: opening and scanning the
// directory, adding, looking up by label, mapping bodies, and deleting. Each test opens the cache
// itself under the fixture's temporary directory, and TearDown frees the one held in the field, so
// a test that reopens must free the first cache before. Entries returned by the add helper carry a
// reference for the caller, which the test drops before the cache goes. What a test sees depends
// on three things: who still holds a reference, whether the body has been mapped, and the
// approximate time.
struct ConsensusCache : testing::Test {
  log_capture logs_all;  // also sets logging up
  temp_dir dir;
  scoped_options options{dir.path().c_str()};
  consensus_cache_t *cache = nullptr;

  void TearDown() override { consensus_cache_free(cache); }

  // Stores BODY with a single document-type label and returns the entry with a reference that the
  // caller must drop. The label list is built for this one call and freed here.
  consensus_cache_entry_t *add(const char *doctype, const std::string &body) {
    config_line_t *labels = nullptr;
    config_line_append(&labels, "document-type", doctype);
    consensus_cache_entry_t *ent = consensus_cache_add(
        cache, labels, reinterpret_cast<const uint8_t *>(body.data()),
        body.size());
    config_free_lines(labels);
    return ent;
  }
  // Asking for the body maps it if need be, so a test that looks at the map field must do so
  // before calling this. A failure comes back as a marker text, which no expected body equals.
  std::string body_of(consensus_cache_entry_t *ent) {
    const uint8_t *body = nullptr;
    size_t len = 0;
    if (consensus_cache_entry_get_body(ent, &body, &len) < 0)
      return "<unmapped>";
    return std::string(reinterpret_cast<const char *>(body), len);
  }
};

TEST_F(ConsensusCache, OpenRemovesEmptyAndMisformattedFiles) {
  cache = consensus_cache_open("diff-cache", 16);
  ASSERT_NE(cache, nullptr);
  consensus_cache_entry_decref(add("consensus", "kept body"));
  consensus_cache_free(cache);
  // The bad files are planted while no cache is open, because it is the scan at opening that has
  // to find them: one is empty, the other has no end to its labels.
  dir.put("diff-cache/1001", "");
  dir.put("diff-cache/1002", "no separator here\n");

  cache = consensus_cache_open("diff-cache", 16);
  ASSERT_NE(cache, nullptr);
  EXPECT_EQ(smartlist_len(cache->entries), 1);
  EXPECT_EQ(slurp(dir.sub("diff-cache/1001")), "<missing>");
  EXPECT_EQ(slurp(dir.sub("diff-cache/1002")), "<missing>");
  consensus_cache_entry_t *ent =
      consensus_cache_find_first(cache, "document-type", "consensus");
  ASSERT_NE(ent, nullptr);
  EXPECT_EQ(ent->map, nullptr);  // bodies are mapped on first use
  EXPECT_EQ(body_of(ent), "kept body");
  // One of the 16 places is taken by the kept entry; the two removed files take up none.
  EXPECT_EQ(consensus_cache_get_n_filenames_available(cache), 15);
}

TEST_F(ConsensusCache, ReferencesHandlesAndRemoval) {
  cache = consensus_cache_open("diff-cache", 16);
  ASSERT_NE(cache, nullptr);
  consensus_cache_entry_t *ent = add("consensus", "body");
  ASSERT_NE(ent, nullptr);
  // One reference belongs to the cache and one to this test.
  EXPECT_EQ(ent->refcnt, 2);
  consensus_cache_entry_handle_t *handle = consensus_cache_entry_handle_new(ent);

  // Marking hides the entry from lookups at once, but the file stays until a deletion pass. The
  // unforced pass skips it because of our reference; the forced one detaches it from the cache.
  consensus_cache_entry_mark_for_removal(ent);
  EXPECT_EQ(consensus_cache_find_first(cache, "document-type", "consensus"),
            nullptr);
  consensus_cache_delete_pending(cache, 0);  // we still hold it
  EXPECT_EQ(smartlist_len(cache->entries), 1);
  consensus_cache_delete_pending(cache, 1);
  EXPECT_EQ(smartlist_len(cache->entries), 0);
  // A handle adds no reference: it yields the entry while someone else holds it, and null once the
  // last reference is gone.
  EXPECT_EQ(consensus_cache_entry_handle_get(handle), ent);
  EXPECT_EQ(body_of(ent), "<unmapped>");  // detached and never mapped
  consensus_cache_entry_decref(ent);
  EXPECT_EQ(consensus_cache_entry_handle_get(handle), nullptr);
  consensus_cache_entry_handle_free(handle);
}

TEST_F(ConsensusCache, ForcedDeletionKeepsTheHoldersMapping) {
  cache = consensus_cache_open("diff-cache", 16);
  consensus_cache_entry_t *ent = add("consensus", "still readable");
  // Reading the body first is what sets this case apart from the previous test: the mapping exists
  // before the file is deleted, so the holder can go on reading it.
  EXPECT_EQ(body_of(ent), "still readable");
  consensus_cache_entry_mark_for_removal(ent);
  consensus_cache_delete_pending(cache, 1);
  // The place is free again even though the mapping is still in use.
  EXPECT_EQ(consensus_cache_get_n_filenames_available(cache), 16);
  EXPECT_EQ(body_of(ent), "still readable");
  consensus_cache_entry_decref(ent);
}

TEST_F(ConsensusCache, UnusedBodiesAreUnmappedLazilyOrAtOnce) {
  cache = consensus_cache_open("diff-cache", 16);
  // The clock is set before the references are dropped, because that moment is recorded as the
  // start of disuse.
  update_approx_time(1000);
  consensus_cache_entry_t *lazy = add("consensus", "lazy");
  consensus_cache_entry_t *eager = add("consensus", "eager");
  consensus_cache_entry_mark_for_aggressive_release(eager);
  EXPECT_EQ(body_of(lazy), "lazy");
  EXPECT_EQ(body_of(eager), "eager");
  consensus_cache_entry_decref(lazy);
  consensus_cache_entry_decref(eager);
  // Both pointers stay valid after the decref, as the cache keeps its own reference. The eager
  // body was unmapped by the decref itself.
  EXPECT_NE(lazy->map, nullptr);
  EXPECT_EQ(lazy->unused_since, 1000);
  EXPECT_EQ(eager->map, nullptr);

  // The cutoff is compared with unused_since: 1000 is not earlier than 999, so the mapping stays,
  // but it is earlier than 2000, so the second call drops it. The body can then be mapped again.
  consensus_cache_unmap_lazy(cache, 999);
  EXPECT_NE(lazy->map, nullptr);
  consensus_cache_unmap_lazy(cache, 2000);
  EXPECT_EQ(lazy->map, nullptr);
  EXPECT_EQ(body_of(lazy), "lazy");
}

TEST_F(ConsensusCache, FindAndFilterByFirstLabel) {
  cache = consensus_cache_open("diff-cache", 16);
  consensus_cache_entry_decref(add("consensus", "a"));
  consensus_cache_entry_decref(add("consensus-diff", "b"));
  consensus_cache_entry_decref(add("consensus", "c"));
  smartlist_t *all = smartlist_new();
  // A null label selects every entry. The filter then narrows the same list in place, and an entry
  // that lacks the label is dropped like one with another value.
  consensus_cache_find_all(all, cache, nullptr, nullptr);
  EXPECT_EQ(smartlist_len(all), 3);
  consensus_cache_filter_list(all, "document-type", "consensus");
  EXPECT_EQ(smartlist_len(all), 2);
  consensus_cache_filter_list(all, "no-such-label", "x");
  EXPECT_EQ(smartlist_len(all), 0);
  smartlist_free(all);
}

}  // namespace
