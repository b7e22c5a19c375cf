// The microdescriptor cache: every microdescriptor this process holds,
// keyed by its SHA-256 digest, kept in "cached-microdescs" and its append
// journal "cached-microdescs.new" in the cache directory. It records when
// each was last listed in a consensus, forgets the ones unlisted for a
// week, rewrites its file when enough of it is stale, and hands arrivals
// to the node list. Also: the directory servers that served outdated
// microdescriptors, and which descriptors this process uses and fetches.
//
// Ownership: the cache owns the microdescriptors in its map; a record
// whose saved_location is SAVED_IN_CACHE reads its body from the cache's
// file mapping, any other owns its body. Nodes borrow records and count
// themselves in held_by_nodes. Main thread only.
#pragma once

#include <ctime>
#include <source_location>

#include "feature/nodelist/saved_location.h"

struct digest256map_t;
struct microdesc_cache_t;
struct microdesc_t;
struct networkstatus_t;
struct or_options_t;
struct smartlist_t;

// Whether circuits are built from microdescriptors: UseMicrodescriptors
// is not 0 ("auto" counts as on).
bool we_use_microdescriptors_for_circuits(const or_options_t *options);
// Whether microdescriptors / router descriptors are fetched: this process
// caches directory information, FetchUselessDescriptors is set, or they
// are the ones circuits use.
bool we_fetch_microdescriptors(const or_options_t *options);
bool we_fetch_router_descriptors(const or_options_t *options);

// ---- The cache -------------------------------------------------------------

// The process's cache, created and loaded on first use.
microdesc_cache_t *get_microdesc_cache(void);
// Empties CACHE and reads its file and journal again. 0.
int microdesc_cache_reload(microdesc_cache_t *cache);
// Empties CACHE: frees every record, unmaps the file, zeroes the counters.
void microdesc_cache_clear(microdesc_cache_t *cache);
// Frees the cache and the outdated-server list (exit).
void microdesc_free_all(void);

// Parses the microdescriptors of [S, EOS) and adds the new ones. WHERE is
// where the text lives (SAVED_NOWHERE for a download, which is then
// appended to the journal unless NO_SAVE); LISTED_AT (or -1) becomes
// every parsed last_listed. REQUESTED (may be null) lists owned 32-byte
// digests: those received or found unparseable are removed and freed, and
// a microdescriptor not on it is refused. Returns a new list of the
// records added (the cache keeps the records).
smartlist_t *microdescs_add_to_cache(microdesc_cache_t *cache, const char *s,
                                     const char *eos, saved_location_t where,
                                     int no_save, time_t listed_at,
                                     smartlist_t *requested);
// Adds parsed records of LIST (taking them: a duplicate is freed, after
// raising the kept one's last_listed). The result as above.
smartlist_t *microdescs_add_list_to_cache(microdesc_cache_t *cache,
                                          smartlist_t *list,
                                          saved_location_t where, int no_save);

// Folds the journal into a rewritten cache file when FORCE is set or when
// that is worthwhile (CACHE null: the process's cache, if it exists).
// 0 or -1.
int microdesc_cache_rebuild(microdesc_cache_t *cache, int force);
// Forgets the records last listed before CUTOFF (0 or less: a week ago)
// that no node holds. Without FORCE only under a reasonably live
// microdescriptor consensus.
void microdesc_cache_clean(microdesc_cache_t *cache, time_t cutoff,
                           int force);

// The record with SHA-256 DIGEST in CACHE (null: the process's cache,
// loaded if needed), or null.
microdesc_t *microdesc_cache_lookup_by_digest256(microdesc_cache_t *cache,
                                                 const char *digest);
// The 32-byte digests that microdescriptor consensus NS names and CACHE
// lacks, in consensus order, pointing into NS: with DOWNLOADABLE_ONLY only
// those whose download is due now; never those in SKIP (may be null) or
// all zero. A new list.
smartlist_t *microdesc_list_missing_digest256(networkstatus_t *ns,
                                              microdesc_cache_t *cache,
                                              int downloadable_only,
                                              digest256map_t *skip);
// Raises last_listed of every cached record that the current
// microdescriptor consensus names to its valid-after time.
void update_microdescs_from_networkstatus(time_t now);
// Invariant check: held_by_nodes of every cached record equals the number
// of nodes pointing at it (fatal otherwise).
void microdesc_check_counts(void);

// Releases MD's owned fields and MD itself. A record still in the map or
// still held by nodes is a bug reported with the caller's FILE and LINE;
// it leaves the map and the nodes first.
void microdesc_free_(microdesc_t *md, const char *file = nullptr,
                     int line = 0);  // accepts null
inline void microdesc_free(
    microdesc_t *&md,
    std::source_location loc = std::source_location::current()) {
  microdesc_free_(md, loc.file_name(), int(loc.line()));
  md = nullptr;
}

// ---- Directory servers that served outdated microdescriptors -------------

// Notes the server with RSA IDENTITY (20 bytes): not an authority, and
// only under a reasonably live microdescriptor consensus.
void microdesc_note_outdated_dirserver(const char *identity);
void microdesc_reset_outdated_dirservers_list(void);
bool microdesc_relay_is_outdated_dirserver(const char *identity);
