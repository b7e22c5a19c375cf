// The onion-service directory hash ring: positions of directories and
// descriptors, the directories responsible for a descriptor, and the
// choice of one of them for a fetch.
#include <algorithm>
#include <cstring>
#include <vector>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "feature/hs/hs_common.h"
#include "feature/hs/hs_sha3.h"
#include "feature/hs/shared_random_srv.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/networkstatus_st.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerset.h"
#include "feature/nodelist/routerstatus_st.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/string/util_string.h"
#include "lib/wallclock/approx_time.h"

namespace {

// Which of a node's three positions orders the ring.
using position_t = const uint8_t (hsdir_index_t::*)[DIGEST256_LEN];

bool is_zero(const uint8_t (&pos)[DIGEST256_LEN]) {
  return fast_mem_is_zero(reinterpret_cast<const char *>(pos), DIGEST256_LEN);
}

// Whether NODE has its descriptor and all three positions; a descriptor
// without a position is a bug.
bool node_has_hsdir_index(const node_t *node) {
  if (!node_has_preferred_descriptor(node, false))
    return false;
  const hsdir_index_t &idx = node->hsdir_index;
  if (BUG(is_zero(idx.fetch)) || BUG(is_zero(idx.store_first)) ||
      BUG(is_zero(idx.store_second)))
    return false;
  return true;
}

// The nodes of NS that may hold descriptors, in consensus order.
std::vector<const node_t *> eligible_hsdirs(const networkstatus_t *ns) {
  std::vector<const node_t *> out;
  for (const routerstatus_t *rs :
       smartlist_items<const routerstatus_t>(ns->routerstatus_list)) {
    // The lookup must succeed for every entry of the consensus, which is why the node list is
    // brought up to date with NS first.
    const node_t *node = node_get_by_id(rs->identity_digest);
    vek_assert(node);
    if (!node_supports_v3_hsdir(node) || !rs->is_hs_dir)
      continue;
    if (!node_has_hsdir_index(node)) {
      log_info(LD_GENERAL, "Node %s was found without hsdir index.",
               node_describe(node));
      continue;
    }
    out.push_back(node);
  }
  return out;
}

// Returns a fresh 32-byte buffer that the caller must free. Without a shared random value the
// disaster value takes its place; it depends only on the period's length and number, so parties
// lacking a value still agree.
uint8_t *srv_or_disaster(const sr_srv_t *srv, uint64_t time_period_num) {
  auto *out = static_cast<uint8_t *>(vek_malloc(DIGEST256_LEN));
  if (srv)
    memcpy(out, srv->value, DIGEST256_LEN);
  else
    sr_get_disaster_srv(get_time_period_length(), time_period_num, out);
  return out;
}

// NS itself when given, else the live consensus, which may also be null; the callers then fall
// through to the disaster value.
const networkstatus_t *live_consensus_or(const networkstatus_t *ns) {
  return ns ? ns
            : networkstatus_get_reasonably_live_consensus(
                  approx_time(), usable_consensus_flavor());
}

}  // namespace

int hs_get_hsdir_n_replicas(void) {
  return networkstatus_get_param(nullptr, "hsdir_n_replicas", 2, 1, 16);
}

int hs_get_hsdir_spread_fetch(void) {
  return networkstatus_get_param(nullptr, "hsdir_spread_fetch", 3, 1, 128);
}

// The default is one more than for fetching: with 2 replicas a descriptor goes to up to 2 * 4 = 8
// directories while a client considers up to 2 * 3 = 6, which leaves slack where their rings
// differ slightly.
int hs_get_hsdir_spread_store(void) {
  return networkstatus_get_param(nullptr, "hsdir_spread_store", 4, 1, 128);
}

// Position of one replica of a descriptor on the ring. Hashing in the replica number puts each
// replica at an unrelated point. The field order must stay: the period length precedes the period
// number here and follows it in hs_build_hsdir_index.
void hs_build_hs_index(uint64_t replica, const ed25519_public_key_t *blinded_pk,
                       uint64_t period_num, uint8_t *hs_index_out) {
  vek_assert(blinded_pk);
  vek_assert(hs_index_out);
  hs_sha3()
      .add("store-at-idx")
      .add(blinded_pk->pubkey, ED25519_PUBKEY_LEN)
      .add_u64(replica)
      .add_u64(get_time_period_length())
      .add_u64(period_num)
      .finish(hs_index_out);
}

// Position of a directory on the ring. The shared random value goes into the hash so that
// positions cannot be worked out long in advance.
void hs_build_hsdir_index(const ed25519_public_key_t *identity_pk,
                          const uint8_t *srv_value, uint64_t period_num,
                          uint8_t *hsdir_index_out) {
  vek_assert(identity_pk);
  vek_assert(srv_value);
  vek_assert(hsdir_index_out);
  hs_sha3()
      .add("node-idx")
      .add(identity_pk->pubkey, ED25519_PUBKEY_LEN)
      .add(srv_value, DIGEST256_LEN)
      .add_u64(period_num)
      .add_u64(get_time_period_length())
      .finish(hsdir_index_out);
}

uint8_t *hs_get_current_srv(uint64_t time_period_num,
                            const networkstatus_t *ns) {
  ns = live_consensus_or(ns);
  return srv_or_disaster(ns ? sr_get_current(ns) : nullptr, time_period_num);
}

uint8_t *hs_get_previous_srv(uint64_t time_period_num,
                             const networkstatus_t *ns) {
  ns = live_consensus_or(ns);
  return srv_or_disaster(ns ? sr_get_previous(ns) : nullptr, time_period_num);
}

// Appends to RESPONSIBLE_DIRS without clearing it; entries already there are skipped and do not
// count towards a spread. Without a consensus or an eligible node the list is left as it was.
void hs_get_responsible_hsdirs(const ed25519_public_key_t *blinded_pk,
                               uint64_t time_period_num,
                               int use_second_hsdir_index, int for_fetching,
                               smartlist_t *responsible_dirs) {
  vek_assert(blinded_pk);
  vek_assert(responsible_dirs);
  const networkstatus_t *ns = networkstatus_get_reasonably_live_consensus(
      approx_time(), usable_consensus_flavor());
  if (!ns || smartlist_len(ns->routerstatus_list) == 0) {
    log_warn(LD_REND, "No live consensus so we can't get the responsible "
                      "hidden service directories.");
    return;
  }
  // Must precede eligible_hsdirs, which asserts that each consensus entry has a node and reads the
  // positions stored in it.
  nodelist_ensure_freshness(ns);
  std::vector<const node_t *> ring = eligible_hsdirs(ns);
  if (ring.empty()) {
    log_warn(LD_REND, "No nodes found to be HSDir or supporting v3.");
    return;
  }
  // Fetching wins over use_second_hsdir_index, which matters only for storing. The sort and the
  // search below must use the same position.
  const position_t pos = for_fetching ? &hsdir_index_t::fetch
                         : use_second_hsdir_index
                             ? &hsdir_index_t::store_second
                             : &hsdir_index_t::store_first;
  auto before = [pos](const node_t *a, const uint8_t *key) {
    return memcmp(a->hsdir_index.*pos, key, DIGEST256_LEN) < 0;
  };
  std::sort(ring.begin(), ring.end(), [pos](const node_t *a, const node_t *b) {
    return memcmp(a->hsdir_index.*pos, b->hsdir_index.*pos, DIGEST256_LEN) < 0;
  });
  for (int replica = 1; replica <= hs_get_hsdir_n_replicas(); ++replica) {
    const int n_to_add =
        for_fetching ? hs_get_hsdir_spread_fetch() : hs_get_hsdir_spread_store();
    uint8_t hs_index[DIGEST256_LEN];
    hs_build_hs_index(uint64_t(replica), blinded_pk, time_period_num,
                      hs_index);
    // First directory at or after the replica's position; past the last one the ring wraps to 0.
    size_t start = size_t(
        std::lower_bound(ring.begin(), ring.end(), hs_index, before) -
        ring.begin());
    if (start == ring.size())
      start = 0;
    size_t idx = start;
    int added = 0;
    // Goes round until enough are added or the ring is used up. In a ring of 5 with a spread of 3,
    // a first replica starting at 3 takes 3, 4 and 0; a second starting at 4 skips 4 and 0, takes
    // 1 and 2, skips 3 and stops with two.
    do {
      routerstatus_t *rs = ring[idx]->rs;
      if (!smartlist_contains(responsible_dirs, rs)) {
        smartlist_add(responsible_dirs, rs);
        ++added;
      }
      idx = (idx + 1) % ring.size();
    } while (added < n_to_add && idx != start);
  }
}

// Consumes RESPONSIBLE_DIRS: it is filtered in place, then emptied whatever the outcome. Returns
// null when no directory may be asked.
routerstatus_t *hs_pick_hsdir(smartlist_t *responsible_dirs,
                              const char *req_key_str,
                              bool *is_rate_limited_out) {
  vek_assert(responsible_dirs);
  vek_assert(req_key_str);
  const or_options_t *options = get_options();
  const time_t now = time(nullptr);
  hs_clean_last_hid_serv_requests(now);
  const time_t requery = hs_hsdir_requery_period(options);
  const bool had_dirs = smartlist_len(responsible_dirs) > 0;

  smartlist_t *usable = smartlist_new();
  int removed = 0;
  for (int i = 0; i < smartlist_len(responsible_dirs);) {
    auto *rs = static_cast<routerstatus_t *>(smartlist_get(responsible_dirs, i));
    const time_t last = hs_lookup_last_hid_serv_request(rs, req_key_str, 0, 0);
    const node_t *node = node_get_by_id(rs->identity_digest);
    // With now = 10000 and a period of 900, a request at 9100 still blocks the directory and one
    // at 9099 does not. A directory with no recorded request has time 0 and passes.
    if (last + requery >= now || !node ||
        !node_has_preferred_descriptor(node, false)) {
      smartlist_del_keeporder(responsible_dirs, i);
      ++removed;
      continue;
    }
    // Excluded directories stay in responsible_dirs, where the fallback below can find them.
    if (!routerset_contains_routerstatus(options->ExcludeNodes, rs, -1))
      smartlist_add(usable, rs);
    ++i;
  }
  // The choice is random among the allowed directories. Only when none is left, and StrictNodes is
  // off, may an excluded one be used.
  auto *chosen = static_cast<routerstatus_t *>(smartlist_choose(usable));
  if (!chosen && !options->StrictNodes)
    chosen = static_cast<routerstatus_t *>(smartlist_choose(responsible_dirs));
  // An empty input list is not rate limiting; the filter must have removed everything. Removal for
  // a missing node or descriptor counts too.
  const bool rate_limited =
      had_dirs && removed > 0 && smartlist_len(responsible_dirs) == 0;
  if (is_rate_limited_out)
    *is_rate_limited_out = rate_limited;
  if (chosen) {
    // Recorded at the moment of choice, so another pick for the same key within the period goes
    // elsewhere even before this directory answers.
    hs_lookup_last_hid_serv_request(chosen, req_key_str, now, 1);
  } else {
    log_info(LD_REND,
             "Could not pick one of the responsible hidden service "
             "directories, because %s.",
             rate_limited ? "we are rate limited."
                          : "we requested them all recently without success");
    if (options->StrictNodes &&
        smartlist_len(usable) < smartlist_len(responsible_dirs))
      log_warn(LD_REND,
               "Could not pick a hidden service directory for the "
               "requested hidden service: they are all either down or "
               "excluded, and StrictNodes is set.");
  }
  // Only the lists are emptied or freed, not their entries, so CHOSEN stays usable.
  smartlist_free(usable);
  smartlist_clear(responsible_dirs);
  return chosen;
}
