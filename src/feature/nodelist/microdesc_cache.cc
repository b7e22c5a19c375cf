// The process's microdescriptor cache: creating, loading and clearing it,
// lookups, and adding microdescriptors from text or as parsed records.
#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "app/config/config.h"
#include "app/config/datadir.h"
#include "ext/siphash/siphash.h"
#include "feature/dirclient/dlstatus.h"
#include "feature/dirparse/microdesc_parse.h"
#include "feature/nodelist/consensus_lookup.h"
#include "feature/nodelist/microdesc.h"
#include "feature/nodelist/microdesc_internal.h"
#include "feature/nodelist/microdesc_st.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/networkstatus_st.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerlist.h"
#include "feature/nodelist/routerstatus_st.h"
#include "lib/container/map.h"
#include "lib/fdio/fdio.h"
#include "lib/fs/files.h"
#include "lib/fs/mmap.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"

namespace {

// Loads microdescriptors from disk or a download into one table keyed by digest, reached through
// the process-wide pointer below. get_microdesc_cache() creates the cache and reloads it while
// is_loaded is unset; the reload reads the cache file, then the journal, and ends by offering a
// rebuild. Text from disk and from downloads takes the same path: microdescs_add_to_cache()
// parses, stamps and filters it, then microdescs_add_list_to_cache() merges duplicates, journals
// downloads and tells the node list. A record in the table must leave it and have held_in_map
// cleared before it is freed.
microdesc_cache_t *the_microdesc_cache = nullptr;

// Opens the journal for appending; -1 after a warning.
int open_journal(microdesc_cache_t *cache, open_file_t **file_out) {
  const int fd = start_writing_to_file(cache->journal_fname,
                                       O_WRONLY | O_CREAT | O_APPEND, 0600,
                                       file_out);
  if (fd < 0) {
    log_warn(LD_DIR, "Couldn't append to journal in %s: %s",
             cache->journal_fname, strerror(errno));
    return -1;
  }
  // Appends land at the end; start there so entry offsets are right.
  vek_fd_seekend(fd);
  return fd;
}

// Adds the text [S, S + LEN) that lives at WHERE; the number of records
// added.
int add_text(microdesc_cache_t *cache, const char *s, size_t len,
             saved_location_t where) {
  // With -1 each record keeps the last_listed the parser gave it. Duplicates are not in the
  // returned list, so a journal entry that repeats one from the cache file does not add to the
  // count.
  smartlist_t *added =
      microdescs_add_to_cache(cache, s, s + len, where, 0, -1, nullptr);
  const int n = smartlist_len(added);
  smartlist_free(added);
  return n;
}

// The mapping stays in cache_content after loading because the records parsed from it read their
// bodies there. When nothing could be mapped, the load simply counts zero records.
int load_cache_file(microdesc_cache_t *cache) {
  cache->cache_content = vek_mmap_file(cache->cache_fname);
  if (!cache->cache_content)
    return 0;
  const vek_mmap_t *mm = cache->cache_content;
  warn_if_nul_found(mm->data, mm->size, 0, "scanning microdesc cache");
  return add_text(cache, mm->data, mm->size, SAVED_IN_CACHE);
}

int load_journal(microdesc_cache_t *cache) {
  struct stat st;
  char *journal = read_file_to_str(
      cache->journal_fname, READ_FILE_BINARY | READ_FILE_MISSING_OK, &st);
  if (!journal)
    return 0;
  const size_t len = size_t(st.st_size);
  cache->journal_len = strlen(journal);
  warn_if_nul_found(journal, len, 0, "reading microdesc journal");
  const int n = add_text(cache, journal, len, SAVED_IN_JOURNAL);
  // The buffer can go now: journal records own their bodies, unlike those parsed from the mapped
  // cache file.
  vek_free(journal);
  return n;
}

// Step 3 of adding from text: keeps only requested records and notes
// which requested digests arrived (parsed or not).
void filter_requested(smartlist_t *parsed, smartlist_t *invalid,
                      smartlist_t *requested) {
  // Example: digests A, B and C were requested and the reply holds A, an unparseable B and an
  // unrequested D. D is freed with a log message, A stays in PARSED, B stays in INVALID, and
  // REQUESTED is left with C alone, which is still to be fetched.
  digest256map_t *wanted = digest256map_new();
  for (const char *d : smartlist_items<const char>(requested))
    digest256map_set(wanted, reinterpret_cast<const uint8_t *>(d),
                     const_cast<char *>(d));
  digest256map_t *arrived = digest256map_new();
  auto note = [&](const char *digest) {
    auto *key = reinterpret_cast<const uint8_t *>(digest);
    if (!digest256map_get(wanted, key))
      return false;
    digest256map_set(arrived, key, const_cast<char *>(digest));
    return true;
  };
  // All three loops run from the end so that deleting entry i does not shift the entries still to
  // be visited.
  for (int i = smartlist_len(invalid) - 1; i >= 0; --i) {
    auto *d = static_cast<char *>(smartlist_get(invalid, i));
    if (!note(d)) {
      vek_free(d);
      smartlist_del_keeporder(invalid, i);
    }
  }
  for (int i = smartlist_len(parsed) - 1; i >= 0; --i) {
    auto *md = static_cast<microdesc_t *>(smartlist_get(parsed, i));
    if (note(md->digest))
      continue;
    log_fn(get_protocol_warning_severity_level(), LD_DIR,
           "Received non-requested microdesc");
    microdesc_free(md);
    smartlist_del_keeporder(parsed, i);
  }
  // This comes last because it frees the requested digests, which the values in WANTED point to;
  // both maps are then freed with no value destructor, so nothing is released twice.
  for (int i = smartlist_len(requested) - 1; i >= 0; --i) {
    auto *d = static_cast<char *>(smartlist_get(requested, i));
    if (digest256map_get(arrived, reinterpret_cast<const uint8_t *>(d))) {
      vek_free(d);
      smartlist_del_keeporder(requested, i);
    }
  }
  digest256map_free(arrived, nullptr);
  digest256map_free(wanted, nullptr);
}

// Step 4: a digest the consensus names but that does not parse is not
// worth fetching again.
void mark_unparseable_impossible(const smartlist_t *invalid) {
  const networkstatus_t *ns =
      networkstatus_get_latest_consensus_by_flavor(FLAV_MICRODESC);
  if (!ns)
    return;
  for (const char *d : smartlist_items<const char>(invalid)) {
    routerstatus_t *rs =
        router_get_mutable_consensus_status_by_descriptor_digest(ns, d);
    // All 32 bytes are compared, so an entry the lookup returned for some other digest keeps its
    // download status.
    if (rs && !memcmp(rs->descriptor_digest, d, DIGEST256_LEN))
      download_status_mark_impossible(&rs->dl_status);
  }
}

// Step 2 of adding a record that is not in the map yet.
void insert_record(microdesc_cache_t *cache, microdesc_t *md, int no_save,
                   smartlist_t *added) {
  md->no_save = no_save;
  microdesc_map::insert(&cache->map, md);
  // Must be set for as long as the table refers to MD; whoever removes the record clears it before
  // calling microdesc_free().
  md->held_in_map = 1;
  smartlist_add(added, md);
  // Running totals: dropping records does not lower them, only microdesc_cache_clear() resets
  // them.
  ++cache->n_seen;
  cache->total_len_seen += md->bodylen;
}

}  // namespace

// Hash and equality both look at the digest alone, so a probe with nothing but its digest filled
// in finds the record. The digest must not change while the record is in the table.
uint32_t microdesc_hash(const microdesc_t *md) {
  return uint32_t(siphash24g(md->digest, DIGEST256_LEN));
}

bool microdescs_eq(const microdesc_t *a, const microdesc_t *b) {
  return memcmp(a->digest, b->digest, DIGEST256_LEN) == 0;
}

// Used by the rebuild only; load_cache_file() calls vek_mmap_file() directly, so swapping this
// pointer does not affect loading.
microdesc_map_file_fn microdesc_map_new_cache_file = vek_mmap_file;

microdesc_cache_t *microdesc_cache_if_exists(void) {
  return the_microdesc_cache;
}

microdesc_cache_t *get_microdesc_cache(void) {
  if (!the_microdesc_cache) {
    auto *cache = static_cast<microdesc_cache_t *>(
        vek_malloc_zero(sizeof(microdesc_cache_t)));
    cache->cache_fname = get_cachedir_fname("cached-microdescs");
    cache->journal_fname = get_cachedir_fname("cached-microdescs.new");
    // Published before it is loaded, so a nested get_microdesc_cache() during the load would find
    // this cache and not create a second one.
    the_microdesc_cache = cache;
  }
  if (!the_microdesc_cache->is_loaded)
    microdesc_cache_reload(the_microdesc_cache);
  return the_microdesc_cache;
}

// The cache file is read before the journal, so when both hold a digest the mapped record is kept
// and the journal's copy only raises its last_listed. The result of the closing rebuild is
// ignored: the records are in memory either way.
int microdesc_cache_reload(microdesc_cache_t *cache) {
  microdesc_cache_clear(cache);
  // Set before reading, so that a call to get_microdesc_cache() from within the load does not
  // start another reload.
  cache->is_loaded = 1;
  int total = load_cache_file(cache);
  total += load_journal(cache);
  log_info(LD_DIR, "Reloaded microdescriptor cache. Found %d descriptors.",
           total);
  microdesc_cache_rebuild(cache, 0);
  return 0;
}

// Records go before the mapping, so none is left with a body pointing into unmapped memory.
// is_loaded is not touched: after a clear alone, get_microdesc_cache() returns the empty cache
// without reading the files again.
void microdesc_cache_clear(microdesc_cache_t *cache) {
  for (microdesc_t **p = microdesc_map::start(&cache->map); p;) {
    microdesc_t *md = *p;
    // Unlinks the record and steps to the next one while MD is still intact; freeing first would
    // leave the iterator on released memory.
    p = microdesc_map::next_rmv(&cache->map, p);
    md->held_in_map = 0;
    microdesc_free(md);
  }
  microdesc_map::HT_CLEAR(&cache->map);
  if (cache->cache_content) {
    if (vek_munmap_file(cache->cache_content) < 0)
      log_warn(LD_FS, "vek_munmap_file() failed clearing microdesc cache; "
                      "we are probably about to leak memory.");
    cache->cache_content = nullptr;
  }
  cache->journal_len = 0;
  cache->bytes_dropped = 0;
  cache->total_len_seen = 0;
  cache->n_seen = 0;
}

void microdesc_free_all(void) {
  if (microdesc_cache_t *cache = the_microdesc_cache) {
    microdesc_cache_clear(cache);
    vek_free(cache->cache_fname);
    vek_free(cache->journal_fname);
    vek_free(cache);
    the_microdesc_cache = nullptr;
  }
  microdesc_free_outdated_dirservers();
}

microdesc_t *microdesc_cache_lookup_by_digest256(microdesc_cache_t *cache,
                                                 const char *digest) {
  if (!cache)
    cache = get_microdesc_cache();
  // A zeroed stack record serves as the search key; only its digest takes part in hashing and
  // comparison.
  microdesc_t probe{};
  memcpy(probe.digest, digest, DIGEST256_LEN);
  return microdesc_map::find(&cache->map, &probe);
}

smartlist_t *microdescs_add_to_cache(microdesc_cache_t *cache, const char *s,
                                     const char *eos, saved_location_t where,
                                     int no_save, time_t listed_at,
                                     smartlist_t *requested) {
  smartlist_t *invalid = smartlist_new();
  smartlist_t *parsed = microdescs_parse_from_string(
      s, eos, where != SAVED_NOWHERE, where, invalid);
  // Stamped before the records are added, so that the time reaches the journal's annotation and
  // can also raise last_listed of a duplicate already cached.
  if (listed_at != time_t(-1)) {
    for (microdesc_t *md : smartlist_items<microdesc_t>(parsed))
      md->last_listed = listed_at;
  }
  if (requested)
    filter_requested(parsed, invalid, requested);
  // Runs after the filter, so when a request list was given only digests that were asked for can
  // be marked impossible.
  mark_unparseable_impossible(invalid);
  smartlist_free_all(invalid);
  smartlist_t *added =
      microdescs_add_list_to_cache(cache, parsed, where, no_save);
  smartlist_free(parsed);
  return added;
}

smartlist_t *microdescs_add_list_to_cache(microdesc_cache_t *cache,
                                          smartlist_t *list,
                                          saved_location_t where,
                                          int no_save) {
  open_file_t *journal = nullptr;
  int fd = -1;
  // Only a saved download opens the journal. If opening fails, fd stays -1 and the records are
  // still cached, in memory only.
  if (where == SAVED_NOWHERE && !no_save)
    fd = open_journal(cache, &journal);
  smartlist_t *added = smartlist_new();
  for (microdesc_t *md : smartlist_items<microdesc_t>(list)) {
    // Each record is inserted before the next lookup, so a digest repeated within LIST is caught
    // here too. The kept record is not put in ADDED, so its nodes are not notified again.
    if (microdesc_t *old = microdesc_map::find(&cache->map, md)) {
      if (md->last_listed > old->last_listed)
        old->last_listed = md->last_listed;
      microdesc_free(md);
      continue;
    }
    md->saved_location = where;
    if (fd >= 0) {
      size_t annotation_len = 0;
      const ssize_t size = dump_microdescriptor(fd, md, &annotation_len);
      if (size < 0) {
        // The records that follow stay SAVED_NOWHERE but are still added, and a later rebuild can
        // write them since they have a body. Clearing the pointer keeps the aborted file from
        // being finished below.
        abort_writing_to_file(journal);
        journal = nullptr;
        fd = -1;
      } else {
        md->saved_location = SAVED_IN_JOURNAL;
        // Counts annotation and body: a 33-byte "@last-listed" line and a 400-byte body add 433.
        // The rebuild decision depends on this sum.
        cache->journal_len += size_t(size);
      }
    }
    insert_record(cache, md, no_save, added);
  }
  if (journal && finish_writing_to_file(journal) < 0) {
    log_warn(LD_DIR, "Error appending to microdescriptor file: %s",
             strerror(errno));
    smartlist_clear(added);
    return added;
  }
  // Nodes are given microdescriptors only while the consensus in use is of the microdescriptor
  // flavor; otherwise the records just wait in the cache.
  const networkstatus_t *ns = networkstatus_get_latest_consensus();
  if (ns && ns->flavor == FLAV_MICRODESC) {
    for (microdesc_t *md : smartlist_items<microdesc_t>(added))
      nodelist_add_microdesc(md);
  }
  if (smartlist_len(added))
    router_dir_info_changed();
  return added;
}
