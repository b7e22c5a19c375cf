// The microdescriptor cache on a temporary cache directory: the journal
// and reload, rebuild thresholds, ageing, duplicates, requested lists,
// faults in the write and map steps, and microdescriptors handed to the
// node list of an installed microdescriptor consensus.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/or/sched/scheduler.h"
#include "feature/nodelist/authcert.h"
#include "feature/nodelist/dirlist.h"
#include "feature/nodelist/microdesc.h"
#include "feature/nodelist/microdesc_internal.h"
#include "feature/nodelist/microdesc_st.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/nodelist.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/fs/mmap.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/wallclock/approx_time.h"
#include "app/config/or_options_st.h"
#include "support/dirdocs/dirdocs_microdesc.h"
#include "support/dirdocs/dirdocs_netstatus.h"
#include "support/dirdocs/dirdocs_text.h"
#include "support/log_capture.h"
#include "support/scoped_options.h"
#include "support/temp_dir.h"

namespace {

// Drives the microdescriptor cache through its whole cycle on real files in a temporary directory.
// Downloaded text is parsed into the cache and appended to a journal, a rebuild folds the journal
// into the main cache file and maps that file, and a reload reads both back. The tests compare the
// records in memory with the bytes on disk after each step, also when a write, rename or map
// fails. The later ones install a consensus, so that arrivals attach to nodes and ageing follows
// what it lists. Cache, node list and consensus are process-wide, so they are torn down after
// every test.
constexpr time_t kWeek = 7 * 24 * 3600;
constexpr int kAuths = 3;

// The authorities are made on the first call and then shared, so the keys that sign a consensus
// are the ones whose certificates were loaded.
const std::vector<dirdocs_authority> &auths() {
  static const std::vector<dirdocs_authority> all =
      dirdocs_make_authorities(kAuths, 43);
  return all;
}

// Relays with fresh keys, shared by the tests (key making is slow).
const std::vector<dirdocs_relay> &keyed_relays() {
  static const std::vector<dirdocs_relay> all =
      dirdocs_make_keyed_relays(12, 17, time(nullptr), false);
  return all;
}

// Returns copies, so a test may change a relay without affecting the shared set. N must not exceed
// the 12 relays made above, or the end iterator would run past the vector.
std::vector<dirdocs_relay> first(size_t n) {
  return {keyed_relays().begin(), keyed_relays().begin() + long(n)};
}

// Takes the place of microdesc_map_new_cache_file to act as a mapping that fails.
vek_mmap_t *refuse_to_map(const char *) { return nullptr; }

struct MicrodescCache : testing::Test {
  void SetUp() override {
    // The cache reads the approximate clock, so it is set to the same moment from which the tests
    // reckon their listing times.
    update_approx_time(now);
    options.get()->DisableNetwork = 1;
    options.get()->Schedulers_ = smartlist_new();
    // The list holds pointers, so the scheduler type needs storage of its own that outlasts this
    // function.
    auto *vanilla = static_cast<int *>(vek_malloc(sizeof(int)));
    *vanilla = SCHEDULER_VANILLA;
    smartlist_add(options.get()->Schedulers_, vanilla);
  }
  void TearDown() override {
    // Restored here as well as in the test that replaces it, because a failed ASSERT there would
    // otherwise leave the refusing version in place for the tests that follow.
    microdesc_map_new_cache_file = vek_mmap_file;
    // Nodes point at microdescriptors and count as holders of them, so the node list has to go
    // before the cache.
    nodelist_free_all();
    microdesc_free_all();
    networkstatus_free_all();
    authcert_free_all();
    clear_dir_servers();
  }

  std::string cache_file() const { return dir.sub("cached-microdescs"); }
  std::string journal() const { return dir.sub("cached-microdescs.new"); }

  // Adds TEXT as a download; returns how many were added.
  static int download(microdesc_cache_t *cache, const std::string &text,
                      time_t listed_at = -1, smartlist_t *requested = nullptr) {
    // SAVED_NOWHERE marks the text as new, so it is written to the journal. LISTED_AT of -1 means
    // that no listing time is known, and a null REQUESTED accepts whatever arrives.
    smartlist_t *added = microdescs_add_to_cache(
        cache, text.data(), text.data() + text.size(), SAVED_NOWHERE, 0,
        listed_at, requested);
    const int n = smartlist_len(added);
    // Only the list is freed; the microdescriptors in it now belong to the cache.
    smartlist_free(added);
    return n;
  }
  static microdesc_t *lookup(microdesc_cache_t *cache,
                             const dirdocs_relay &r) {
    return microdesc_cache_lookup_by_digest256(
        cache, dirdocs_microdesc_digest(r).data());
  }
  // Reads the size of the hash map itself, so records whose body has been dropped are counted too.
  static int count(microdesc_cache_t *cache) {
    return int(cache->map.hth_n_entries);
  }

  // Installs a microdescriptor consensus of RELAYS valid from VALID_AFTER.
  void install_consensus(const std::vector<dirdocs_relay> &relays,
                         time_t valid_after) {
    // The order matters: the authorities must be known before their certificates are loaded, and
    // the certificates must be there when the signatures on the consensus are checked. An ASSERT
    // that fails in here leaves only this helper, not the test that called it.
    dirdocs_add_trusted_dir_servers(auths(), kAuths);
    for (const dirdocs_authority &a : auths())
      ASSERT_EQ(0, trusted_dirs_load_certs_from_string(
                       a.certificate(now).c_str(),
                       TRUSTED_DIRS_CERTS_SRC_DL_BY_ID_DIGEST, 0, nullptr));
    const std::string text = dirdocs_render(dirdocs_consensus(
        dirdocs_kind::consensus_md, auths(), relays, valid_after));
    ASSERT_EQ(0, networkstatus_set_current_consensus(
                     text.data(), text.size(), "microdesc", 0, nullptr));
  }

  const time_t now = time(nullptr);
  // The directory is declared before the options because their initializer uses its path, and
  // members are initialized in order of declaration.
  temp_dir dir;
  scoped_options options{dir.path().c_str()};
};

TEST_F(MicrodescCache, JournalThenReloadThenRebuild) {
  microdesc_cache_t *cache = get_microdesc_cache();
  ASSERT_EQ(count(cache), 0);
  const std::vector<dirdocs_relay> relays = first(4);
  ASSERT_EQ(download(cache, dirdocs_microdesc_entry(relays[0], 0)), 1);
  // These two arrive with a listing time and the first one without, so the journal contains both
  // forms of entry.
  ASSERT_EQ(download(cache, dirdocs_microdescs({relays[1], relays[2]}), now),
            2);
  // The journal holds them in arrival order, annotated when listed.
  const std::string expected_journal =
      dirdocs_microdesc_entry(relays[0], 0) +
      dirdocs_microdesc_cache({relays[1], relays[2]}, now);
  EXPECT_EQ(slurp(journal()), expected_journal);
  EXPECT_EQ(mode_of(journal()) & 0777, 0600);
  // The length is kept in memory and has to agree with the file.
  EXPECT_EQ(cache->journal_len, expected_journal.size());
  const microdesc_t *md = lookup(cache, relays[2]);
  ASSERT_NE(md, nullptr);
  EXPECT_EQ(md->saved_location, SAVED_IN_JOURNAL);
  // The offset points at the body itself, past any annotation line, so cutting bodylen bytes out
  // of the journal there gives exactly the body.
  EXPECT_EQ(expected_journal.compare(size_t(md->off), md->bodylen,
                                     md->body),
            0);

  ASSERT_EQ(microdesc_cache_reload(cache), 0);
  EXPECT_EQ(count(cache), 3);
  // No listing time was given for this one, and it comes back from the journal as 0, not as the -1
  // that was passed in.
  EXPECT_EQ(lookup(cache, relays[0])->last_listed, 0);
  EXPECT_EQ(lookup(cache, relays[1])->last_listed, now);
  EXPECT_EQ(lookup(cache, relays[1])->saved_location, SAVED_IN_JOURNAL);

  // The forced rebuild moves all three entries into the cache file and leaves the journal empty.
  ASSERT_EQ(microdesc_cache_rebuild(cache, 1), 0);
  EXPECT_EQ(slurp(journal()), "");
  EXPECT_EQ(cache->journal_len, 0u);
  EXPECT_EQ(mode_of(cache_file()) & 0777, 0600);
  const std::string file = slurp(cache_file());
  // Sizes are compared instead of text, which leaves the order of the entries in the rebuilt file
  // open.
  EXPECT_EQ(file.size(), expected_journal.size());
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const microdesc_t *m = lookup(cache, relays[i]);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->saved_location, SAVED_IN_CACHE);
    // The pointers are equal, not just the text: after a rebuild a body lies inside the mapped
    // file and is no separate copy. It is therefore valid only while that mapping exists.
    EXPECT_EQ(m->body, cache->cache_content->data + m->off);
    EXPECT_EQ(file.compare(size_t(m->off), m->bodylen,
                           dirdocs_microdesc(relays[i])),
              0);
  }
  // Only the two listed ones carry an "@last-listed" line.
  size_t annotations = 0;
  for (size_t at = file.find("@last-listed"); at != std::string::npos;
       at = file.find("@last-listed", at + 1))
    ++annotations;
  EXPECT_EQ(annotations, 2u);

  // A new arrival goes to the journal; the reload reads both files.
  ASSERT_EQ(download(cache, dirdocs_microdesc(relays[3])), 1);
  ASSERT_EQ(microdesc_cache_reload(cache), 0);
  EXPECT_EQ(count(cache), 4);
  EXPECT_EQ(lookup(cache, relays[3])->saved_location, SAVED_IN_JOURNAL);
  EXPECT_EQ(lookup(cache, relays[2])->saved_location, SAVED_IN_CACHE);
  // The listing time has survived both the rebuild and another reload, through the annotation in
  // the cache file.
  EXPECT_EQ(lookup(cache, relays[2])->last_listed, now);
}

// A text of microdescriptors of exactly SIZE bytes (the last padded with
// an unknown line), listed at LISTED.
std::string text_of_size(std::vector<dirdocs_relay> relays, size_t size,
                         time_t listed) {
  // The padding line must fill the gap exactly. If the relays take 1000 bytes and SIZE is 1500,
  // the keyword takes 8, the newline 1 and the x's 1500 - 1000 - 8 - 1 = 491, together the missing
  // 500.
  const size_t base = dirdocs_microdesc_cache(relays, listed).size();
  const std::string pad = "padding ";
  // The size must leave room for at least one x, since the unsigned subtraction below would
  // otherwise wrap round to a huge length.
  EXPECT_GT(size, base + pad.size() + 1);
  relays.back().md_extra =
      pad + std::string(size - base - pad.size() - 1, 'x') + "\n";
  const std::string text = dirdocs_microdesc_cache(relays, listed);
  EXPECT_EQ(text.size(), size);
  return text;
}

TEST_F(MicrodescCache, LoadFoldsALargeJournalOnly) {
  struct row {
    const char *name;
    size_t journal;
    bool folded;
  };
  // The two rows differ by a single byte, which pins the limit: 16384 bytes is the first journal
  // size that is folded in.
  const std::vector<row> rows = {{"16383 bytes stay", 16383, false},
                                 {"16384 bytes are folded in", 16384, true}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    // Freeing the cache makes the next get_microdesc_cache load from disk again, so the files
    // written below are read as at startup.
    microdesc_free_all();
    const std::string file = text_of_size(first(3), 20000, now);
    // These relays are not among the first three in the cache file, so the five entries are all
    // distinct.
    const std::vector<dirdocs_relay> later = {keyed_relays()[3],
                                              keyed_relays()[4]};
    const std::string jtext = text_of_size(later, r.journal, now);
    dir.put("cached-microdescs", file);
    dir.put("cached-microdescs.new", jtext);
    microdesc_cache_t *cache = get_microdesc_cache();
    EXPECT_EQ(count(cache), 5);
    if (r.folded) {
      EXPECT_EQ(slurp(journal()), "");
      // Nothing is lost or added by the folding: 20000 bytes and the journal's 16384 make a file
      // of 36384.
      EXPECT_EQ(slurp(cache_file()).size(), 20000u + r.journal);
      EXPECT_EQ(lookup(cache, later[0])->saved_location, SAVED_IN_CACHE);
    } else {
      // Below the limit loading only reads, so both files must be exactly what was put there.
      EXPECT_EQ(slurp(journal()), jtext);
      EXPECT_EQ(cache->journal_len, r.journal);
      EXPECT_EQ(slurp(cache_file()), file);
    }
  }
}

TEST_F(MicrodescCache, CleanAtSevenDays) {
  microdesc_cache_t *cache = get_microdesc_cache();
  const std::vector<dirdocs_relay> relays = first(3);
  // The limit lies between 604801 and 604800 seconds: the first relay is one second over the week
  // and goes, the second is exactly a week old and stays. The third is as old as the first but is
  // held.
  download(cache, dirdocs_microdesc(relays[0]), now - kWeek - 1);
  download(cache, dirdocs_microdesc(relays[1]), now - kWeek);
  download(cache, dirdocs_microdesc(relays[2]), now - kWeek - 1);
  microdesc_t *held = lookup(cache, relays[2]);
  ++held->held_by_nodes;  // as a node would hold it
  // Without a live microdescriptor consensus nothing goes unforced.
  microdesc_cache_clean(cache, 0, 0);
  EXPECT_EQ(count(cache), 3);
  log_capture logs;
  // The last argument forces the clean although there is no consensus, and the cutoff of 0 selects
  // the default of one week.
  microdesc_cache_clean(cache, 0, 1);
  EXPECT_EQ(count(cache), 2);
  EXPECT_EQ(lookup(cache, relays[0]), nullptr);
  EXPECT_NE(lookup(cache, relays[1]), nullptr);
  // A held record is not only spared but dated to now, so the next clean does not find it old
  // again.
  EXPECT_EQ(held->last_listed, now);
  // The age of 604801 seconds is cut down to 168 whole hours. No node is found because the holder
  // count was raised by hand.
  EXPECT_TRUE(logs.has("Microdescriptor seemed very old (last listed 168 "
                       "hours ago vs 168 hour cutoff), but is still marked "
                       "as being held by 1 node(s). I found 0 node(s)"));
  // Only the body of the one removed record is counted.
  EXPECT_EQ(cache->bytes_dropped, dirdocs_microdesc(relays[0]).size());
  // Takes back the hold made by hand, so that the cache can be freed with no holder left.
  --held->held_by_nodes;
}

TEST_F(MicrodescCache, DuplicateKeepsTheLaterTime) {
  microdesc_cache_t *cache = get_microdesc_cache();
  const dirdocs_relay r = keyed_relays()[0];
  const std::string text = dirdocs_microdesc(r);
  // The listing time only moves forward: from now - 100 it rises to now - 50, and the later
  // download with now - 200 leaves it there. Neither repeat counts as an addition.
  EXPECT_EQ(download(cache, text, now - 100), 1);
  EXPECT_EQ(download(cache, text, now - 50), 0);
  EXPECT_EQ(lookup(cache, r)->last_listed, now - 50);
  EXPECT_EQ(download(cache, text, now - 200), 0);
  EXPECT_EQ(lookup(cache, r)->last_listed, now - 50);
  EXPECT_EQ(count(cache), 1);
  // Three downloads of the same text count as one microdescriptor seen.
  EXPECT_EQ(cache->n_seen, 1);
}

TEST_F(MicrodescCache, RequestedListKeepsOnlyTheMissing) {
  microdesc_cache_t *cache = get_microdesc_cache();
  const std::vector<dirdocs_relay> relays = first(4);
  // The key line is replaced with one that is too short, so the text arrives complete but can't be
  // parsed.
  std::string broken = dirdocs_microdesc(relays[1]);
  ASSERT_TRUE(dirdocs_replace_line(&broken, "ntor-onion-key",
                                   "ntor-onion-key AAAA\n"));
  const std::string arrives = dirdocs_microdesc_digest(relays[0]);
  // The digest is taken over the damaged text, so what arrives does match a request and fails only
  // in parsing.
  const std::string unparseable = dirdocs_sha256(broken);
  const std::string missing = dirdocs_microdesc_digest(relays[2]);
  smartlist_t *requested = smartlist_new();
  // The list gets copies on the heap, because the cache takes entries out of it and the rest are
  // freed at the end.
  for (const std::string *d : {&arrives, &unparseable, &missing})
    smartlist_add(requested, vek_memdup(d->data(), DIGEST256_LEN));
  log_capture logs;
  // relays[3] was not asked for.
  EXPECT_EQ(download(cache,
                     dirdocs_microdesc(relays[0]) + broken +
                         dirdocs_microdesc(relays[3]),
                     -1, requested),
            1);
  // Two of the three requests are settled: one was added, and the other arrived but was unusable,
  // so asking for it again would bring the same text. Only the digest that never arrived is left.
  ASSERT_EQ(smartlist_len(requested), 1);
  EXPECT_EQ(std::string(static_cast<char *>(smartlist_get(requested, 0)),
                        DIGEST256_LEN),
            missing);
  EXPECT_TRUE(logs.has("Received non-requested microdesc"));
  EXPECT_EQ(lookup(cache, relays[3]), nullptr);
  smartlist_free_all(requested);
}

TEST_F(MicrodescCache, FailedWritesDropBodiesNotData) {
  microdesc_cache_t *cache = get_microdesc_cache();
  const std::vector<dirdocs_relay> relays = first(8);
  for (const dirdocs_relay &r : relays)
    download(cache, dirdocs_microdesc(r), now);
  // The file may not grow past the size of about two entries.
  const size_t entry = dirdocs_microdesc_entry(relays[0], now).size();
  struct rlimit old_limit;
  ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &old_limit));
  struct rlimit small = old_limit;
  // Two and a half entries: at 400 bytes each the limit would be 1000, so a write fails in the
  // middle of an entry and not neatly between two.
  small.rlim_cur = rlim_t(2 * entry + entry / 2);
  // Writing past the limit raises SIGXFSZ, which ends the process by default. When it is ignored,
  // the write fails with an error that the cache can handle.
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
  log_capture logs;
  // The result is kept and checked later, because the limit applies to the whole process and has
  // to be lifted before anything else writes a file.
  const int rebuilt = microdesc_cache_rebuild(cache, 1);
  ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &old_limit));
  signal(SIGXFSZ, old_handler);
  // Entries that could not be written do not make the rebuild as a whole fail.
  EXPECT_EQ(rebuilt, 0);
  EXPECT_TRUE(logs.has("Couldn't dump microdescriptor"));
  int in_cache = 0, dropped = 0;
  size_t written = 0;
  for (const dirdocs_relay &r : relays) {
    const microdesc_t *md = lookup(cache, r);
    ASSERT_NE(md, nullptr);
    if (md->saved_location == SAVED_IN_CACHE) {
      ++in_cache;
      written += dirdocs_microdesc_entry(r, now).size();
      EXPECT_EQ(std::string(md->body, md->bodylen), dirdocs_microdesc(r));
    } else {
      // The record stays in the map without its body, and no_save keeps it out of later writes.
      ++dropped;
      EXPECT_EQ(md->body, nullptr);
      EXPECT_TRUE(md->no_save);
    }
  }
  EXPECT_GE(in_cache, 1);
  EXPECT_GE(dropped, 1);
  // What was written reloads whole: no piece of a failed entry remains.
  EXPECT_EQ(slurp(cache_file()).size(), written);
  // The reload starts from the files alone, so the records that had lost their bodies are gone and
  // only the written ones come back.
  ASSERT_EQ(microdesc_cache_reload(cache), 0);
  EXPECT_EQ(count(cache), in_cache);
}

// A rebuild that fails after the old file was unmapped: no record may keep
// a body in the old mapping or in memory already released.
TEST_F(MicrodescCache, FailedFinishOrMapLeavesNoDanglingBodies) {
  struct row {
    const char *name;
    bool refuse_rename;  // else the new file cannot be mapped
    const char *warning;
  };
  const std::vector<row> rows = {
      {"new file cannot be mapped", false,
       "Couldn't map file that we just wrote to"},
      {"temporary file cannot be renamed", true,
       "Error rebuilding microdescriptor cache"},
  };
  const std::vector<dirdocs_relay> relays = first(4);
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    // Each row starts with no cache in memory and no files on disk, or the entries of the previous
    // row would be loaded again.
    microdesc_free_all();
    std::remove(cache_file().c_str());
    std::remove(journal().c_str());
    microdesc_cache_t *cache = get_microdesc_cache();
    download(cache, dirdocs_microdescs({relays[0], relays[1]}), now);
    // This first rebuild gives the cache a mapping. The failing one below then has bodies of both
    // kinds to deal with: two in the mapped file and two in memory.
    ASSERT_EQ(microdesc_cache_rebuild(cache, 1), 0);  // now mapped
    download(cache, dirdocs_microdescs({relays[2], relays[3]}), now);
    if (r.refuse_rename) {
      // A directory where the file should go makes the rename fail.
      ASSERT_EQ(0, std::remove(cache_file().c_str()));
      ASSERT_EQ(0, mkdir(cache_file().c_str(), 0700));
    } else {
      microdesc_map_new_cache_file = refuse_to_map;
    }
    log_capture logs;
    // Unlike a failed write of single entries, this is reported to the caller.
    EXPECT_EQ(microdesc_cache_rebuild(cache, 1), -1);
    EXPECT_TRUE(logs.has(r.warning));
    // All four records remain and can be looked up, but whoever uses one must be ready for a null
    // body.
    for (const dirdocs_relay &relay : relays) {
      const microdesc_t *md = lookup(cache, relay);
      ASSERT_NE(md, nullptr);
      EXPECT_EQ(md->body, nullptr);
      EXPECT_EQ(md->bodylen, 0u);
      EXPECT_EQ(md->saved_location, SAVED_NOWHERE);
      EXPECT_TRUE(md->no_save);
    }
    microdesc_map_new_cache_file = vek_mmap_file;
    if (r.refuse_rename) {
      // In this case the new file never reached its place, so there is nothing to reload.
      rmdir(cache_file().c_str());
      continue;
    }
    // The file on disk is whole and reloads.
    ASSERT_EQ(microdesc_cache_reload(cache), 0);
    // The mapping failed only after the file was complete, so even the records that lost their
    // bodies are read back.
    EXPECT_EQ(count(cache), 4);
  }
}

TEST_F(MicrodescCache, ArrivalsJoinTheNodeList) {
  const std::vector<dirdocs_relay> relays = first(6);
  install_consensus(relays, now - 600);
  microdesc_cache_t *cache = get_microdesc_cache();
  networkstatus_t *ns =
      networkstatus_get_latest_consensus_by_flavor(FLAV_MICRODESC);
  ASSERT_NE(ns, nullptr);
  // Nothing has been downloaded yet, so all six relays of the consensus are missing.
  smartlist_t *missing = microdesc_list_missing_digest256(ns, cache, 0,
                                                          nullptr);
  EXPECT_EQ(smartlist_len(missing), 6);
  smartlist_free(missing);

  ASSERT_EQ(download(cache, dirdocs_microdescs(first(4))), 4);
  for (size_t i = 0; i < relays.size(); ++i) {
    SCOPED_TRACE(i);
    const node_t *node = node_get_by_id(relays[i].identity.data());
    ASSERT_NE(node, nullptr);
    if (i < 4) {
      // The node shares the cache's own record instead of a copy, and the holder count of 1 is
      // what keeps a clean from removing it.
      ASSERT_EQ(node->md, lookup(cache, relays[i]));
      EXPECT_EQ(node->md->held_by_nodes, 1u);
      const ed25519_public_key_t *ed = node_get_ed25519_id(node);
      ASSERT_NE(ed, nullptr);
      EXPECT_EQ(0, memcmp(ed->pubkey, relays[i].ed25519_id.data(), 32));
    } else {
      EXPECT_EQ(node->md, nullptr);
    }
  }
  // Compares the holder counts with the nodes that really exist, now that four microdescriptors
  // are attached.
  microdesc_check_counts();
  missing = microdesc_list_missing_digest256(ns, cache, 0, nullptr);
  ASSERT_EQ(smartlist_len(missing), 2);
  smartlist_free(missing);

  // The consensus lists them: their last-listed time becomes its
  // valid-after, and a held old one survives a clean.
  update_microdescs_from_networkstatus(now);
  EXPECT_EQ(lookup(cache, relays[0])->last_listed, now - 600);
  // This relay is not in the consensus, so no node holds it, and at two weeks it is well past the
  // limit.
  download(cache, dirdocs_microdesc(keyed_relays()[9]), now - 2 * kWeek);
  // The clean needs no force this time, because a live microdescriptor consensus is installed.
  microdesc_cache_clean(cache, 0, 0);
  EXPECT_EQ(lookup(cache, keyed_relays()[9]), nullptr);
  EXPECT_EQ(count(cache), 4);
}

TEST_F(MicrodescCache, OutdatedDirservers) {
  const std::string relay_id(20, 'r');
  // Without a consensus the note is dropped, as the next check shows.
  microdesc_note_outdated_dirserver(relay_id.data());
  EXPECT_FALSE(microdesc_relay_is_outdated_dirserver(relay_id.data()));
  install_consensus(first(2), now - 600);
  microdesc_note_outdated_dirserver(relay_id.data());
  EXPECT_TRUE(microdesc_relay_is_outdated_dirserver(relay_id.data()));
  const std::string auth_id = auths()[0].relay_identity;
  log_capture logs;
  // An authority is never noted as outdated, so this call adds nothing to the count below.
  microdesc_note_outdated_dirserver(auth_id.data());
  EXPECT_FALSE(microdesc_relay_is_outdated_dirserver(auth_id.data()));
  // The 30 different digests and the relay noted before make 31, which is still kept.
  for (int i = 0; i < 30; ++i)
    microdesc_note_outdated_dirserver(std::string(20, char('A' + i)).data());
  EXPECT_TRUE(microdesc_relay_is_outdated_dirserver(relay_id.data()));
  // The list is already at 31, so it is emptied with a warning before this digest goes in. That is
  // why the first relay is forgotten while the new one is found.
  microdesc_note_outdated_dirserver(std::string(20, 'z').data());
  EXPECT_TRUE(logs.has("Too many outdated directory servers (31)"));
  EXPECT_FALSE(microdesc_relay_is_outdated_dirserver(relay_id.data()));
  EXPECT_TRUE(microdesc_relay_is_outdated_dirserver(
      std::string(20, 'z').data()));
  microdesc_reset_outdated_dirservers_list();
  EXPECT_FALSE(microdesc_relay_is_outdated_dirserver(
      std::string(20, 'z').data()));
}

}  // namespace
