// Ageing the microdescriptor cache, and what it tells the consensus and
// node-list code: last-listed times, missing digests, hold counts.
#include <cstring>

#include "feature/dirclient/dlstatus.h"
#include "feature/nodelist/consensus_lookup.h"
#include "feature/nodelist/microdesc.h"
#include "feature/nodelist/microdesc_internal.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/networkstatus_st.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerstatus_st.h"
#include "lib/container/map.h"
#include "lib/encoding/binascii.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/wallclock/approx_time.h"

namespace {

// A microdescriptor unlisted for this long is forgotten.
constexpr time_t kMaxAge = 7 * 24 * 60 * 60;
constexpr time_t kHour = 3600;

const char *rs_digest_note(const node_t *node, const microdesc_t *md) {
  if (!node->rs)
    return "No RS";
  return memcmp(node->rs->descriptor_digest, md->digest, DIGEST256_LEN)
             ? "Microdesc digest in RS does not match"
             : "Microdesc digest in RS matches";
}

const char *rs_presence_note(const node_t *node, const networkstatus_t *ns) {
  if (!ns)
    return "";
  // Compares pointers, not contents: the node must refer to the very entry that this consensus
  // holds for its identity.
  return networkstatus_vote_find_entry(ns, node->identity) == node->rs
             ? " RS okay in networkstatus."
             : " RS not present in networkstatus.";
}

// Step 3: an old record that nodes still hold is a consistency fault.
void warn_old_but_held(microdesc_cache_t *cache, microdesc_t *md,
                       time_t cutoff, time_t now) {
  const networkstatus_t *ns = networkstatus_get_latest_consensus();
  smartlist_t *nodes = nodelist_find_nodes_with_microdesc(md);
  // Prints the stored hold count beside the number of nodes actually found, so a count that has
  // drifted shows up as two different numbers. With the default cutoff the second figure is 168
  // hours.
  log_warn(LD_BUG,
           "Microdescriptor seemed very old (last listed %d hours ago vs %d "
           "hour cutoff), but is still marked as being held by %d node(s). "
           "I found %d node(s) holding it. Current networkstatus is %ld "
           "hours old. Hashtable badness is %d.",
           int((now - md->last_listed) / kHour), int((now - cutoff) / kHour),
           int(md->held_by_nodes), smartlist_len(nodes),
           ns ? long((now - ns->valid_after) / kHour) : 0L,
           microdesc_map::HT_REP_IS_BAD_(&cache->map));
  int i = 0;
  for (const node_t *node : smartlist_items<const node_t>(nodes)) {
    log_warn(LD_BUG, "  [%d]: ID=%s. md=%p, rs=%p, ri=%p. %s.%s", i++,
             hex_str(node->identity, DIGEST_LEN),
             static_cast<const void *>(node->md),
             static_cast<const void *>(node->rs),
             static_cast<const void *>(node->ri), rs_digest_note(node, md),
             rs_presence_note(node, ns));
  }
  smartlist_free(nodes);
  // Treating the record as just listed keeps it and stops the same warning from recurring at every
  // clean; under the default cutoff it can come back only after another week.
  md->last_listed = now;
}

}  // namespace

// Walks the table once, dropping records that are both old and unheld. An old record that a node
// still holds is reported and kept, since freeing it would leave that node with a dangling
// pointer.
void microdesc_cache_clean(microdesc_cache_t *cache, time_t cutoff,
                           int force) {
  const time_t now = approx_time();
  // last_listed advances as consensuses arrive, so without a current one even records still in use
  // would gradually look old and be thrown away.
  if (!force &&
      !networkstatus_get_reasonably_live_consensus(now, FLAV_MICRODESC))
    return;
  if (!cache->map.hth_n_entries)
    return;
  if (cutoff <= 0)
    cutoff = now - kMaxAge;
  int dropped = 0, kept = 0;
  size_t bytes_dropped = 0;
  for (microdesc_t **p = microdesc_map::start(&cache->map); p;) {
    microdesc_t *md = *p;
    // The comparison is strict: with now = 1,000,000 the default cutoff is 395,200, and a record
    // last listed at exactly 395,200 stays. A record whose last_listed is 0 counts as old.
    if (md->last_listed < cutoff && md->held_by_nodes == 0) {
      // The iterator moves on and the flag is cleared before the free, because microdesc_free()
      // reports a record still marked as in the map.
      p = microdesc_map::next_rmv(&cache->map, p);
      md->held_in_map = 0;
      // Read before the record is freed. Only the body is counted, not its annotation line.
      bytes_dropped += md->bodylen;
      microdesc_free(md);
      ++dropped;
      continue;
    }
    if (md->last_listed < cutoff)
      warn_old_but_held(cache, md, cutoff, now);
    ++kept;
    p = microdesc_map::next(&cache->map, p);
  }
  if (dropped) {
    log_info(LD_DIR, "Removed %d/%d microdescriptors as old.", dropped,
             dropped + kept);
    // Feeds worth_rebuilding(): the dropped entries still take up space on disk until the next
    // rewrite.
    cache->bytes_dropped += bytes_dropped;
  }
}

// Entries are tested in turn against the cache, the download schedule and SKIP. The result borrows
// its digests from NS, so the caller frees the list but not its elements, and must not use them
// after NS is gone.
smartlist_t *microdesc_list_missing_digest256(networkstatus_t *ns,
                                              microdesc_cache_t *cache,
                                              int downloadable_only,
                                              digest256map_t *skip) {
  vek_assert(ns->flavor == FLAV_MICRODESC);
  static const char zero[DIGEST256_LEN] = {0};
  const time_t now = approx_time();
  smartlist_t *result = smartlist_new();
  for (routerstatus_t *rs : smartlist_items<routerstatus_t>(
           ns->routerstatus_list)) {
    const char *d = rs->descriptor_digest;
    if (microdesc_cache_lookup_by_digest256(cache, d))
      continue;
    if (downloadable_only && !download_status_is_ready(&rs->dl_status, now))
      continue;
    if (skip && digest256map_get(skip, reinterpret_cast<const uint8_t *>(d)))
      continue;
    if (!memcmp(d, zero, DIGEST256_LEN))
      continue;
    smartlist_add(result, const_cast<char *>(d));
  }
  return result;
}

// Keeps listed records from ageing out in microdesc_cache_clean(). The time comes from the
// consensus, not from the argument, which is unused; the cache is loaded if it was not yet.
void update_microdescs_from_networkstatus(time_t) {
  const networkstatus_t *ns =
      networkstatus_get_latest_consensus_by_flavor(FLAV_MICRODESC);
  if (!ns)
    return;
  microdesc_cache_t *cache = get_microdesc_cache();
  for (const routerstatus_t *rs : smartlist_items<const routerstatus_t>(
           ns->routerstatus_list)) {
    microdesc_t *md =
        microdesc_cache_lookup_by_digest256(cache, rs->descriptor_digest);
    // Only moves forward, so an older consensus cannot make a record look staler than it is.
    if (md && ns->valid_after > md->last_listed)
      md->last_listed = ns->valid_after;
  }
}

// Asks for the cache only if it exists, so that a check does not itself trigger a load from disk.
void microdesc_check_counts(void) {
  microdesc_cache_t *cache = microdesc_cache_if_exists();
  if (!cache)
    return;
  for (microdesc_t **p = microdesc_map::start(&cache->map); p;
       p = microdesc_map::next(&cache->map, p)) {
    const microdesc_t *md = *p;
    smartlist_t *nodes = nodelist_find_nodes_with_microdesc(md);
    const unsigned found = unsigned(smartlist_len(nodes));
    smartlist_free(nodes);
    vek_assert(found == md->held_by_nodes);
  }
}
