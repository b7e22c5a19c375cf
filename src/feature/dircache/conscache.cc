/*
 * Keeps labeled consensus documents as files in a storage directory, with an in-memory entry for
 * each that maps the body on first use. Entries are reference counted: the cache holds one
 * reference and callers hold their own. When only the cache's is left, the mapping is dropped at
 * once or stamped for consensus_cache_unmap_lazy. Removal takes two steps, a mark that hides the
 * entry from searches and a later consensus_cache_delete_pending that deletes the file. An entry
 * can outlive its place in the cache; in_cache is then null and an unmapped body can no longer be
 * loaded.
 */
#include "feature/dircache/conscache.h"

#include <cerrno>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "app/config/datadir.h"
#include "feature/dircache/conscache_st.h"
#include "lib/encoding/confline.h"
#include "lib/err/log_levels.h"
#include "lib/err/util_bug.h"
#include "lib/fs/mmap.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/storagedir/storagedir.h"
#include "lib/wallclock/approx_time.h"

namespace {

// Later than any real cutoff, so the comparison in consensus_cache_unmap_lazy leaves such an entry
// mapped.
constexpr time_t kNeverUnused = std::numeric_limits<time_t>::max();

using entry_handles =
    handle_impl<consensus_cache_entry_t, &consensus_cache_entry_t::handle_head>;

consensus_cache_entry_t *entry_at(const smartlist_t *list, int idx) {
  return static_cast<consensus_cache_entry_t *>(smartlist_get(list, idx));
}

// BUG reports a wrong magic number and the callers then back out. entry_free zeroes the struct,
// which wipes the magic before the memory is released.
bool entry_ok(const consensus_cache_entry_t *ent) {
  return !BUG(ent->magic != CCE_MAGIC);
}

void entry_unmap(consensus_cache_entry_t *ent) {
  // The body points into the mapping, so both are reset together; a later
  // consensus_cache_entry_get_body sees the null map and maps the file again.
  if (ent->map)
    vek_munmap_file(ent->map);
  ent->map = nullptr;
  ent->body = nullptr;
  ent->bodylen = 0;
  ent->unused_since = kNeverUnused;
}

void entry_free(consensus_cache_entry_t *ent) {
  entry_unmap(ent);
  vek_free(ent->fname);
  config_free_lines(ent->labels);
  // Handles held elsewhere must be cut off while the entry still exists, so that they yield null
  // afterwards and not a dangling pointer.
  consensus_cache_entry_handles_clear(ent);
  memset(ent, 0, sizeof(*ent));
  vek_free_(ent);
}

// A null KEY matches any entry and VALUE is not read. With a key, VALUE must not be null because
// it goes to strcmp; an entry lacking the label doesn't match.
bool label_matches(const consensus_cache_entry_t *ent, const char *key,
                   const char *value) {
  if (!key)
    return true;
  const char *got = consensus_cache_entry_get_value(ent, key);
  return got && !strcmp(got, value);
}

// Takes in the file FNAME as an entry held by the cache, dropping it when
// it is empty or misformatted.
void scan_file(consensus_cache_t *cache, const char *fname) {
  config_line_t *labels = nullptr;
  const uint8_t *body = nullptr;
  size_t bodylen = 0;
  vek_mmap_t *map =
      storage_dir_map_labeled(cache->dir, fname, &labels, &body, &bodylen);
  if (!map) {
    // Saved at once, since logging and file removal can change errno. ERANGE and EINVAL mean that
    // the content is unusable, so the file is deleted; after any other error it stays on disk but
    // gets no entry.
    const int err = errno;
    if (err == ERANGE || err == EINVAL) {
      log_warn(LD_FS, "Found %s file %s in consensus cache; removing it.",
               err == ERANGE ? "empty" : "misformatted", fname);
      storage_dir_remove_file(cache->dir, fname);
    } else {
      log_warn(LD_FS, "Unable to map file %s from consensus cache: %s", fname,
               strerror(err));
    }
    return;
  }
  vek_munmap_file(map);  // bodies are mapped when first used
  auto *ent = static_cast<consensus_cache_entry_t *>(
      vek_malloc_zero(sizeof(consensus_cache_entry_t)));
  ent->magic = CCE_MAGIC;
  ent->fname = vek_strdup(fname);
  // The entry takes over the parsed labels, and entry_free releases them. The single reference set
  // below is the cache's own, as no caller is waiting for this entry.
  ent->labels = labels;
  ent->refcnt = 1;
  ent->in_cache = cache;
  ent->unused_since = kNeverUnused;
  smartlist_add(cache->entries, ent);
}

void consensus_cache_rescan(consensus_cache_t *cache) {
  const smartlist_t *names = storage_dir_list(cache->dir);
  if (!names)
    return;
  // Removing a file changes the directory's own list: walk a copy.
  std::vector<std::string> copy;
  for (int i = 0; i < smartlist_len(names); ++i)
    copy.emplace_back(static_cast<const char *>(smartlist_get(names, i)));
  for (const std::string &fname : copy)
    scan_file(cache, fname.c_str());
}

// Takes ENT out of its cache's list and deletes its file.
void entry_delete(consensus_cache_t *cache, int idx) {
  consensus_cache_entry_t *ent = entry_at(cache->entries, idx);
  smartlist_del(cache->entries, idx);
  // The file goes before the reference is dropped, because the decref may free the entry and its
  // fname. An entry held elsewhere lives on, detached from the cache.
  storage_dir_remove_file(cache->dir, ent->fname);
  ent->in_cache = nullptr;
  consensus_cache_entry_decref(ent);
}

}  // namespace

consensus_cache_t *consensus_cache_open(const char *subdir, int max_entries) {
  char *path = get_cachedir_fname(subdir);
  storage_dir_t *dir = storage_dir_new(path, max_entries);
  vek_free(path);
  if (!dir)
    return nullptr;
  auto *cache = static_cast<consensus_cache_t *>(
      vek_malloc_zero(sizeof(consensus_cache_t)));
  cache->dir = dir;
  cache->entries = smartlist_new();
  cache->max_entries = unsigned(max_entries);
  consensus_cache_rescan(cache);
  return cache;
}

void consensus_cache_free_(consensus_cache_t *cache) {
  if (!cache)
    return;
  // Deletes the marked files that nobody else uses. A marked entry still held by a caller keeps
  // its file, and since the mark lives only in memory, the next open takes that file in as an
  // ordinary entry.
  consensus_cache_delete_pending(cache, 0);
  for (int i = 0; i < smartlist_len(cache->entries); ++i) {
    consensus_cache_entry_t *ent = entry_at(cache->entries, i);
    // The link is cut before the reference is dropped: an entry that a caller still holds must not
    // reach the freed cache through in_cache.
    ent->in_cache = nullptr;
    consensus_cache_entry_decref(ent);
  }
  smartlist_free(cache->entries);
  storage_dir_free(cache->dir);
  vek_free_(cache);
}

consensus_cache_entry_t *consensus_cache_add(consensus_cache_t *cache,
                                             const config_line_t *labels,
                                             const uint8_t *body,
                                             size_t bodylen) {
  char *fname = nullptr;
  if (storage_dir_save_labeled_to_file(cache->dir, labels, body, bodylen,
                                       &fname) < 0)
    return nullptr;
  auto *ent = static_cast<consensus_cache_entry_t *>(
      vek_malloc_zero(sizeof(consensus_cache_entry_t)));
  ent->magic = CCE_MAGIC;
  ent->fname = fname;
  ent->labels = config_lines_dup(labels);
  // One reference is for the cache and one for the caller, who gives it back with
  // consensus_cache_entry_decref.
  ent->refcnt = 2;
  ent->in_cache = cache;
  ent->unused_since = kNeverUnused;
  smartlist_add(cache->entries, ent);
  return ent;
}

consensus_cache_entry_t *consensus_cache_find_first(consensus_cache_t *cache,
                                                    const char *key,
                                                    const char *value) {
  for (int i = 0; i < smartlist_len(cache->entries); ++i) {
    consensus_cache_entry_t *ent = entry_at(cache->entries, i);
    // Entries awaiting removal are treated as absent. The pointer returned carries no new
    // reference, so a caller that keeps it needs consensus_cache_entry_incref.
    if (!ent->can_remove && label_matches(ent, key, value))
      return ent;
  }
  return nullptr;
}

void consensus_cache_find_all(smartlist_t *out, consensus_cache_t *cache,
                              const char *key, const char *value) {
  for (int i = 0; i < smartlist_len(cache->entries); ++i) {
    consensus_cache_entry_t *ent = entry_at(cache->entries, i);
    if (!ent->can_remove && label_matches(ent, key, value))
      smartlist_add(out, ent);
  }
}

void consensus_cache_filter_list(smartlist_t *lst, const char *key,
                                 const char *value) {
  if (BUG(lst == nullptr))
    return;
  // The index advances only on a match: smartlist_del fills the gap with the last element, which
  // has to be tested next. The list's order is therefore not kept.
  for (int i = 0; i < smartlist_len(lst);) {
    if (label_matches(entry_at(lst, i), key, value))
      ++i;
    else
      smartlist_del(lst, i);
  }
}

const char *consensus_cache_entry_get_value(
    const consensus_cache_entry_t *ent, const char *key) {
  const config_line_t *line = config_line_find(ent->labels, key);
  return line ? line->value : nullptr;
}

const config_line_t *consensus_cache_entry_get_labels(
    const consensus_cache_entry_t *ent) {
  return ent->labels;
}

void consensus_cache_entry_incref(consensus_cache_entry_t *ent) {
  if (!entry_ok(ent))
    return;
  ++ent->refcnt;
  // The entry is in use again, so an idle time stamped by an earlier release no longer applies.
  ent->unused_since = kNeverUnused;
}

void consensus_cache_entry_decref(consensus_cache_entry_t *ent) {
  if (!ent || !entry_ok(ent) || BUG(ent->refcnt <= 0))
    return;
  if (--ent->refcnt == 0) {
    entry_free(ent);
    return;
  }
  // Only the cache still holds the entry, so its mapping can go now or once it has been idle long
  // enough. The in_cache test matters: the last reference to a detached entry belongs to a caller,
  // whose body must stay mapped.
  if (ent->refcnt == 1 && ent->in_cache && ent->map) {
    if (ent->release_aggressively)
      entry_unmap(ent);
    else
      ent->unused_since = approx_time();
  }
}

void consensus_cache_entry_mark_for_removal(consensus_cache_entry_t *ent) {
  if (entry_ok(ent))
    ent->can_remove = 1;
}

void consensus_cache_entry_mark_for_aggressive_release(
    consensus_cache_entry_t *ent) {
  if (entry_ok(ent))
    ent->release_aggressively = 1;
}

// The outputs are written only on success. The body is borrowed from the mapping, so the caller
// should hold a reference for as long as it reads it.
int consensus_cache_entry_get_body(consensus_cache_entry_t *ent,
                                   const uint8_t **body_out, size_t *sz_out) {
  if (!entry_ok(ent))
    return -1;
  if (!ent->map) {
    if (!ent->in_cache)
      return -1;
    vek_mmap_t *map = storage_dir_map(ent->in_cache->dir, ent->fname);
    if (!map)
      return -1;
    // The labels end at the first NUL byte and the body follows. In a file of 100 bytes with the
    // NUL at offset 29, the body starts at offset 30 and is 70 bytes long. A file with no NUL has
    // no body to find and counts as a failure.
    const void *nul = memchr(map->data, 0, map->size);
    if (!nul) {
      vek_munmap_file(map);
      return -1;
    }
    ent->map = map;
    ent->body = static_cast<const uint8_t *>(nul) + 1;
    ent->bodylen = map->size - size_t(ent->body - (const uint8_t *)map->data);
    ent->unused_since = kNeverUnused;
  }
  *body_out = ent->body;
  *sz_out = ent->bodylen;
  return 0;
}

void consensus_cache_unmap_lazy(consensus_cache_t *cache, time_t cutoff) {
  for (int i = 0; i < smartlist_len(cache->entries); ++i) {
    consensus_cache_entry_t *ent = entry_at(cache->entries, i);
    // A count above one means that a caller may be reading the body, so only entries held by the
    // cache alone are unmapped. The file stays, and the body can be mapped again.
    if (ent->refcnt == 1 && ent->map && ent->unused_since <= cutoff)
      entry_unmap(ent);
  }
}

void consensus_cache_delete_pending(consensus_cache_t *cache, int force) {
  for (int i = 0; i < smartlist_len(cache->entries);) {
    consensus_cache_entry_t *ent = entry_at(cache->entries, i);
    // FORCE overrides the references of other holders but not a missing removal mark. Those
    // holders keep the entry and a mapping it already has, though its file is deleted.
    if ((!force && ent->refcnt > 1) || !ent->can_remove ||
        BUG(ent->refcnt <= 0)) {
      ++i;
      continue;
    }
    entry_delete(cache, i);  // moves the last entry to I
  }
}

int consensus_cache_get_n_filenames_available(consensus_cache_t *cache) {
  const smartlist_t *names = storage_dir_list(cache->dir);
  // Counts the names in the directory and not the entries, so a file that couldn't be mapped still
  // takes up a place. With 128 allowed and 100 present, 28 are left.
  const int used = names ? smartlist_len(names) : 0;
  const int max = int(cache->max_entries);
  if (BUG(used > max))
    return 0;
  return max - used;
}

int consensus_cache_may_overallocate(consensus_cache_t *) { return 0; }

int consensus_cache_register_with_sandbox(consensus_cache_t *cache,
                                          sandbox_cfg_t **cfg) {
  return storage_dir_register_with_sandbox(cache->dir, cfg);
}

consensus_cache_entry_handle_t *consensus_cache_entry_handle_new(
    consensus_cache_entry_t *ent) {
  return entry_handles::handle_new(ent);
}

consensus_cache_entry_t *consensus_cache_entry_handle_get(
    const consensus_cache_entry_handle_t *handle) {
  return entry_handles::get(handle);
}

void consensus_cache_entry_handle_free_(
    consensus_cache_entry_handle_t *handle) {
  entry_handles::handle_free_(handle);
}

void consensus_cache_entry_handles_clear(consensus_cache_entry_t *ent) {
  entry_handles::clear(ent);
}
