// Which descriptors this process uses and fetches, freeing one
// microdescriptor, and the directory servers that served outdated ones.
#include "feature/nodelist/microdesc.h"

#include <cstring>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/or/policy/exit_policy.h"
#include "feature/dircache/dirserv.h"
#include "feature/nodelist/dirinfo_type.h"
#include "feature/nodelist/dirlist.h"
#include "feature/nodelist/microdesc_internal.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/nodefamily.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/nodelist_internal.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/binascii.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/wallclock/approx_time.h"

namespace {

// Owned hexadecimal identities; created on first use.
smartlist_t *outdated_dirservers = nullptr;
// Beyond this many the list starts again.
constexpr int kMaxOutdatedDirservers = 30;

// Serves the log messages only; without a cache it gives 0 rather than creating one.
int map_badness(void) {
  microdesc_cache_t *cache = microdesc_cache_if_exists();
  return cache ? microdesc_map::HT_REP_IS_BAD_(&cache->map) : 0;
}

// Step 1 of freeing: a record must have left the map already.
void leave_map_if_held(microdesc_t *md, const char *file, int line) {
  if (!md->held_in_map)
    return;
  microdesc_cache_t *cache = microdesc_cache_if_exists();
  // The lookup goes by the map's notion of equality and may return a different record equal to MD.
  // Only pointer identity shows that MD itself is in the map; an equal twin must stay there.
  const microdesc_t *found =
      cache ? microdesc_map::find(&cache->map, md) : nullptr;
  if (found == md) {
    log_warn(LD_BUG,
             "microdesc_free() called from %s:%d, but md was still in "
             "microdesc_map", file, line);
    microdesc_map::remove(&cache->map, md);
  } else {
    log_warn(LD_BUG,
             "microdesc_free() called from %s:%d with held_in_map set, but "
             "microdesc was not in the map.", file, line);
  }
  // Reports a flag that is still set but lets the release go on; the flag is then cleared by hand.
  vek_assert_nonfatal_once(!md->held_in_map);
  md->held_in_map = 0;
}

// Step 2: no node may still point at it.
void leave_nodes_if_held(microdesc_t *md, const char *file, int line) {
  if (!md->held_by_nodes)
    return;
  int found = 0;
  if (nodelist_t *nl = nodelist_get()) {
    // Scans every node instead of stopping at held_by_nodes matches, because the count may be off
    // and a single pointer left behind would dangle once MD is freed.
    for (node_t *node : smartlist_items<node_t>(nl->nodes)) {
      if (node->md == md) {
        ++found;
        node->md = nullptr;
      }
    }
  }
  if (found)
    log_warn(LD_BUG,
             "microdesc_free() called from %s:%d, but md was still "
             "referenced %d node(s); held_by_nodes == %u, ht_badness == %d",
             file, line, found, md->held_by_nodes, map_badness());
  else
    log_warn(LD_BUG,
             "microdesc_free() called from %s:%d with held_by_nodes set to "
             "%u, but md was not referenced by any nodes. ht_badness == %d",
             file, line, md->held_by_nodes, map_badness());
  // Reached only when the count was nonzero on entry, and clearing the node pointers above does
  // not lower it.
  vek_assert_nonfatal_once(md->held_by_nodes == 0);
}

}  // namespace

bool we_use_microdescriptors_for_circuits(const or_options_t *options) {
  return options->UseMicrodescriptors != 0;
}

// Together with we_fetch_router_descriptors this ensures that at least one kind is fetched. A
// plain client with UseMicrodescriptors set gets microdescriptors only, and with it unset router
// descriptors only; a directory cache, or FetchUselessDescriptors, gets both.
bool we_fetch_microdescriptors(const or_options_t *options) {
  return directory_caches_dir_info(options) ||
         options->FetchUselessDescriptors ||
         we_use_microdescriptors_for_circuits(options);
}

bool we_fetch_router_descriptors(const or_options_t *options) {
  return directory_caches_dir_info(options) ||
         options->FetchUselessDescriptors ||
         !we_use_microdescriptors_for_circuits(options);
}

// Follows the same option as circuit building, so the consensus in use lists the kind of
// descriptor that circuits need.
int usable_consensus_flavor(void) {
  return we_use_microdescriptors_for_circuits(get_options()) ? FLAV_MICRODESC
                                                             : FLAV_NS;
}

void microdesc_free_(microdesc_t *md, const char *file, int line) {
  if (!md)
    return;
  if (!file)
    file = "<unknown>";
  // Both detaching steps read MD and must come before any of its memory is released. For a record
  // properly let go they return at once.
  leave_map_if_held(md, file, line);
  leave_nodes_if_held(md, file, line);
  // A body marked SAVED_IN_CACHE does not belong to the record, so freeing it here would release
  // storage owned elsewhere.
  if (md->saved_location != SAVED_IN_CACHE)
    vek_free(md->body);
  vek_free(md->onion_curve25519_pkey);
  vek_free(md->ed25519_identity_pkey);
  nodefamily_free(md->family);
  smartlist_free_all(md->family_ids);
  short_policy_free(md->exit_policy);
  short_policy_free(md->ipv6_exit_policy);
  vek_free_(md);
}

void microdesc_note_outdated_dirserver(const char *identity) {
  // Without a reasonably live microdescriptor consensus the call has no effect, not even creating
  // the list.
  if (!networkstatus_get_reasonably_live_consensus(approx_time(),
                                                   FLAV_MICRODESC))
    return;
  if (!outdated_dirservers)
    outdated_dirservers = smartlist_new();
  // The test is strict and runs before adding, so the list can hold 31 names; the next call then
  // empties it. This happens even when that call goes on to add nothing, as for an authority.
  if (smartlist_len(outdated_dirservers) > kMaxOutdatedDirservers) {
    log_info(LD_GENERAL, "Too many outdated directory servers (%d). "
                         "Resetting.", smartlist_len(outdated_dirservers));
    microdesc_reset_outdated_dirservers_list();
  }
  char hex[HEX_DIGEST_LEN + 1];
  base16_encode(hex, sizeof(hex), identity, DIGEST_LEN);
  // Authorities are logged but never listed, so microdesc_relay_is_outdated_dirserver does not
  // report one on account of this call.
  if (router_digest_is_trusted_dir_type(identity, NO_DIRINFO)) {
    log_info(LD_GENERAL, "Auth %s gave us outdated dirinfo.", hex);
    return;
  }
  // Keeps each identity in the list once, so repeated reports about one server do not push it
  // towards the limit.
  if (smartlist_contains_string(outdated_dirservers, hex))
    return;
  smartlist_add_strdup(outdated_dirservers, hex);
  log_info(LD_GENERAL, "Noted %s as outdated md dirserver", hex);
}

void microdesc_reset_outdated_dirservers_list(void) {
  if (!outdated_dirservers)
    return;
  // The strings are freed before the list is cleared, since clearing drops the pointers without
  // freeing them. The empty list stays allocated for reuse.
  for (char *hex : smartlist_items<char>(outdated_dirservers))
    vek_free(hex);
  smartlist_clear(outdated_dirservers);
}

bool microdesc_relay_is_outdated_dirserver(const char *identity) {
  if (!outdated_dirservers)
    return false;
  // Must be encoded exactly as in microdesc_note_outdated_dirserver, because the lookup compares
  // strings. IDENTITY is DIGEST_LEN raw bytes, not text; 20 bytes become 40 digits and a
  // terminator.
  char hex[HEX_DIGEST_LEN + 1];
  base16_encode(hex, sizeof(hex), identity, DIGEST_LEN);
  return smartlist_contains_string(outdated_dirservers, hex);
}

void microdesc_free_outdated_dirservers(void) {
  // The names go first, as freeing the list does not free its elements.
  microdesc_reset_outdated_dirservers_list();
  smartlist_free(outdated_dirservers);
}
