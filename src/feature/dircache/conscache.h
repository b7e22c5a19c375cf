// The consensus cache: a storage directory of labelled files (consensuses,
// their compressed forms and diffs) listed with their labels, found by
// label, handed out as reference-counted entries whose bodies are mapped
// on demand, unmapped after a spell of disuse, and deleted once marked and
// unused. The cache gives labels no meaning; its user does.
//
// Main thread only, except that a worker may read the labels and the
// already-mapped body of an entry the main thread referenced and mapped
// for it. Entries are owned by their references: the cache's list holds
// one while the entry is in the cache.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "lib/container/handles.h"

struct config_line_t;
struct consensus_cache_t;
struct consensus_cache_entry_t;
struct sandbox_cfg_t;
struct smartlist_t;

// Opens (creating it if needed) the directory SUBDIR of the cache
// directory, able to hold MAX_ENTRIES files, and lists what it holds:
// empty or misformatted files are removed. NULL when it cannot be made.
consensus_cache_t *consensus_cache_open(const char *subdir, int max_entries);
// Deletes unused marked entries, releases every entry (holders keep
// theirs) and frees the cache. Accepts NULL.
void consensus_cache_free_(consensus_cache_t *cache);
inline void consensus_cache_free(consensus_cache_t *&cache) {
  consensus_cache_free_(cache);
  cache = nullptr;
}

// Writes a new file of LABELS (copied) and BODY. Its entry, holding one
// reference for the cache and one for the caller, or NULL when the file
// could not be written.
consensus_cache_entry_t *consensus_cache_add(consensus_cache_t *cache,
                                             const config_line_t *labels,
                                             const uint8_t *body,
                                             size_t bodylen);

// The first entry not marked for removal whose first KEY label is exactly
// VALUE (any entry for a NULL KEY), or NULL. Borrowed.
consensus_cache_entry_t *consensus_cache_find_first(consensus_cache_t *cache,
                                                    const char *key,
                                                    const char *value);
// Appends every such entry (borrowed) to OUT.
void consensus_cache_find_all(smartlist_t *out, consensus_cache_t *cache,
                              const char *key, const char *value);
// Keeps in LST only the entries whose first KEY label is exactly VALUE (all
// for a NULL KEY). The order changes: the last element fills each gap.
void consensus_cache_filter_list(smartlist_t *lst, const char *key,
                                 const char *value);

// The value of ENT's first KEY label, or NULL. Borrowed from ENT.
const char *consensus_cache_entry_get_value(
    const consensus_cache_entry_t *ent, const char *key);
const config_line_t *consensus_cache_entry_get_labels(
    const consensus_cache_entry_t *ent);

void consensus_cache_entry_incref(consensus_cache_entry_t *ent);
// Drops a reference: the last one frees ENT; the last but the cache's
// lets its body be unmapped (at once when marked for aggressive release).
void consensus_cache_entry_decref(consensus_cache_entry_t *ent);
// The entry is no longer found and is deleted once only the cache holds
// it.
void consensus_cache_entry_mark_for_removal(consensus_cache_entry_t *ent);
// The body is unmapped as soon as only the cache holds the entry.
void consensus_cache_entry_mark_for_aggressive_release(
    consensus_cache_entry_t *ent);
// Maps ENT's body if needed: 0 with *BODY_OUT (borrowed; valid while the
// caller holds a reference) and *SZ_OUT, or -1.
int consensus_cache_entry_get_body(consensus_cache_entry_t *ent,
                                   const uint8_t **body_out, size_t *sz_out);

// Unmaps the bodies of entries only the cache holds, unused since CUTOFF
// or before.
void consensus_cache_unmap_lazy(consensus_cache_t *cache, time_t cutoff);
// Deletes the entries marked for removal that only the cache holds, or
// every marked entry when FORCE (their holders keep valid mappings).
void consensus_cache_delete_pending(consensus_cache_t *cache, int force);
// Free file names left in the directory.
int consensus_cache_get_n_filenames_available(consensus_cache_t *cache);
// Whether the directory may hold more files than its limit: never.
int consensus_cache_may_overallocate(consensus_cache_t *cache);
// Lets the sandbox open the directory's files. 0 or -1.
int consensus_cache_register_with_sandbox(consensus_cache_t *cache,
                                          sandbox_cfg_t **cfg);

// Weak references to entries: they answer NULL once the entry is freed.
using consensus_cache_entry_handle_t = weak_handle_t<consensus_cache_entry_t>;
consensus_cache_entry_handle_t *consensus_cache_entry_handle_new(
    consensus_cache_entry_t *ent);
consensus_cache_entry_t *consensus_cache_entry_handle_get(
    const consensus_cache_entry_handle_t *handle);
void consensus_cache_entry_handle_free_(
    consensus_cache_entry_handle_t *handle);  // accepts NULL
inline void consensus_cache_entry_handle_free(
    consensus_cache_entry_handle_t *&handle) {
  consensus_cache_entry_handle_free_(handle);
  handle = nullptr;
}
void consensus_cache_entry_handles_clear(consensus_cache_entry_t *ent);
