// Adding one router descriptor to the router list: refused, kept as old,
// or listed as the current descriptor of its identity.
#include <cstring>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "app/config/safelogging.h"
#include "feature/client/bridges.h"
#include "feature/dirauth/authmode.h"
#include "feature/dirauth/process_descs.h"
#include "feature/nodelist/consensus_lookup.h"
#include "feature/nodelist/describe.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/routerinfo.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/routerlist.h"
#include "feature/nodelist/routerlist_internal.h"
#include "feature/nodelist/routerlist_st.h"
#include "feature/nodelist/routerstatus_st.h"
#include "feature/nodelist/routerstore.h"
#include "lib/container/map.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/wallclock/approx_time.h"

namespace {

// Whether CONSENSUS lists RI's identity with RI's descriptor digest.
bool listed_as_is(const networkstatus_t *consensus, const routerinfo_t *ri) {
  // Without a consensus nothing counts as listed; callers that want to be lenient in that case
  // must test for it themselves.
  if (!consensus)
    return false;
  const routerstatus_t *rs = networkstatus_vote_find_entry(
      consensus, ri->cache_info.identity_digest);
  // Finding the identity is not enough: a relay listed with a different descriptor digest gives
  // false.
  return rs && !memcmp(rs->descriptor_digest,
                       ri->cache_info.signed_descriptor_digest, DIGEST_LEN);
}

// A descriptor that is already held: dropped, unless a configured bridge's
// bridge descriptor replaces a non-bridge one. True when RI was dropped.
bool drop_if_known(routerinfo_t *ri, const routerinfo_t *old,
                   int from_cache) {
  // All four conditions are needed. If the digest is held only by an old descriptor and the
  // identity has no current one, OLD is null and RI is dropped. Returning false accepts nothing
  // yet; RI still faces the remaining checks of router_add_to_routerlist.
  if (ri->purpose == ROUTER_PURPOSE_BRIDGE &&
      routerinfo_is_a_configured_bridge(ri) && old &&
      old->purpose != ROUTER_PURPOSE_BRIDGE) {
    log_info(LD_DIR,
             "Replacing non-bridge descriptor with bridge descriptor for "
             "router %s",
             router_describe(ri));
    return false;
  }
  // The bridge code hears of the descriptor even though it is a duplicate, and must do so before
  // RI is freed below.
  if (ri->purpose == ROUTER_PURPOSE_BRIDGE)
    learned_bridge_descriptor(ri, from_cache, 0);
  log_info(LD_DIR, "Dropping descriptor that we already have for router %s",
           router_describe(ri));
  routerinfo_free_(ri);
  return true;
}

}  // namespace

// Tests run in a fixed order: certificate expiry, digest already held, authority policy or fetch
// listing, consensus listing, bridge configuration, then comparison with the current descriptor or
// an age limit. A descriptor that fails a listing test, or is no newer than the current one, goes
// to routerlist_keep_as_old; the other refusals free it. What is left replaces the current entry
// or is inserted as a new one.
router_add_result_t router_add_to_routerlist(routerinfo_t *ri,
                                             const char **msg,
                                             int from_cache, int from_fetch) {
  vek_assert(msg);
  const or_options_t *options = get_options();
  routerlist_t *rl = router_get_routerlist();
  const bool authdir = authdir_mode_handles_descs(options, ri->purpose);
  const networkstatus_t *consensus =
      networkstatus_get_latest_consensus_by_flavor(FLAV_NS);
  routerinfo_t *old = router_get_mutable_by_digest(
      ri->cache_info.identity_digest);
  const time_t now = approx_time();

  // A certificate expiring exactly now still passes.
  if (ri->cert_expiration_time < now) {
    routerinfo_free_(ri);
    *msg = "Some certs on this router are expired.";
    return ROUTER_CERTS_EXPIRED;
  }
  // drop_if_known runs only when the digest is already held, and on true it has freed RI, so RI
  // must not be touched in this branch.
  if (digestmap_get(rl->desc_digest_map,
                    ri->cache_info.signed_descriptor_digest) &&
      drop_if_known(ri, old, from_cache)) {
    *msg = "Router descriptor was not new.";
    return ROUTER_NOT_NEW;
  }

  int valid = 1;
  if (authdir) {
    // Set only for a descriptor that came neither from disk nor from a directory fetch.
    const int complain = !from_cache && !from_fetch;
    if (authdir_wants_to_reject_router(ri, msg, complain, &valid)) {
      // The policy check must explain every refusal, since this path sets no message of its own.
      vek_assert(*msg);
      routerinfo_free_(ri);
      return ROUTER_AUTHDIR_REJECTS;
    }
  } else if (from_fetch && !listed_as_is(consensus, ri) &&
             !routerinfo_is_a_configured_bridge(ri)) {
    // Reached only when this process is not an authority for RI's purpose. Configured bridges are
    // exempt because the consensus does not list bridges.
    log_info(LD_DIR, "Received a no-longer-recognized descriptor for router %s",
             router_describe(ri));
    *msg = "Router descriptor is not referenced by any network-status.";
    // Hands RI over, so the log line that describes it has to come first.
    routerlist_keep_as_old(rl, ri, from_cache);
    return ROUTER_NOT_LISTED;
  }

  // Computed once for the three decisions below: whether a general descriptor is skipped, whether
  // an older one may replace the current, and whether a stale cached one is refused.
  const bool in_consensus = listed_as_is(consensus, ri);
  // Applies only when a consensus exists; before the first one arrives, general descriptors are
  // not refused for being unlisted.
  if (consensus && ri->purpose == ROUTER_PURPOSE_GENERAL && !in_consensus &&
      !authdir) {
    *msg = "Skipping router descriptor: not in consensus.";
    routerlist_keep_as_old(rl, ri, from_cache);
    return ROUTER_NOT_IN_CONSENSUS;
  }
  if (from_cache && ri->purpose == ROUTER_PURPOSE_BRIDGE &&
      !authdir_mode_bridge(options) &&
      !routerinfo_is_a_configured_bridge(ri)) {
    log_info(LD_DIR,
             "Dropping bridge descriptor for %s because we have no bridge "
             "configured at that address.",
             safe_str_client_opts(nullptr, router_describe(ri)));
    routerinfo_free_(ri);
    *msg = "Router descriptor was not a configured bridge.";
    return ROUTER_NOT_CONFIGURED_BRIDGE;
  }

  if (old) {
    // Being listed outranks the publication time. With a current descriptor published at 2000, an
    // unlisted one from 1500 or 2000 is refused, but a listed one from 1500 replaces it.
    if (!in_consensus &&
        old->cache_info.published_on >= ri->cache_info.published_on) {
      log_debug(LD_DIR, "Not-new descriptor for router %s",
                router_describe(ri));
      routerlist_keep_as_old(rl, ri, from_cache);
      *msg = "Router descriptor was not new.";
      return ROUTER_NOT_NEW;
    }
    log_debug(LD_DIR, "Replacing entry for router %s", router_describe(ri));
    routerlist_replace(rl, old, ri);
    // A descriptor read from the cache is already on disk; appending it again would duplicate it
    // in the journal.
    if (!from_cache)
      signed_desc_append_to_journal(&ri->cache_info, &rl->desc_store);
    *msg = valid ? "Valid server updated"
                 : "Invalid server updated. (This dirserver is marking your "
                   "server as unapproved.)";
    return ROUTER_ADDED;
  }

  // Only identities without a current descriptor get here. With a limit of 5 days (432000 seconds)
  // and now at 1000000, an unlisted cached descriptor published at 567999 is refused and one from
  // 568000 is kept.
  if (from_cache && !in_consensus &&
      ri->cache_info.published_on < now - OLD_ROUTER_DESC_MAX_AGE) {
    routerinfo_free_(ri);
    *msg = "Router descriptor was really old.";
    return ROUTER_TOO_OLD;
  }
  routerlist_insert(rl, ri);
  if (!from_cache)
    signed_desc_append_to_journal(&ri->cache_info, &rl->desc_store);
  return ROUTER_ADDED;
}
