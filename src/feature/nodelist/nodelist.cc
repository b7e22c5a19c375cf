// The node list: creating and dropping nodes, the Ed25519 map, and the
// changes the documents' owners report.
#include "feature/nodelist/nodelist.h"

#include <sys/socket.h>

#include <cstring>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/or/policy/reachable_addr.h"
#include "feature/dirauth/authmode.h"
#include "feature/dirauth/process_descs.h"
#include "feature/hs/hs_common.h"
#include "feature/nodelist/consensus_lookup.h"
#include "feature/nodelist/describe.h"
#include "feature/nodelist/dirlist.h"
#include "feature/nodelist/microdesc.h"
#include "feature/nodelist/microdesc_st.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/networkstatus_st.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/nodelist_internal.h"
#include "feature/nodelist/routerinfo.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/routerlist.h"
#include "feature/nodelist/routerstatus_st.h"
#include "lib/container/map.h"
#include "lib/crypt_ops/crypto_format.h"
#include "lib/err/backtrace.h"
#include "lib/err/util_bug.h"
#include "lib/geoip/geoip.h"
#include "lib/log/log.h"
#include "lib/log/ratelim.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/wallclock/approx_time.h"

namespace {

// Null until nodelist_get_or_create first runs, and again after nodelist_free_all. Several helpers
// below use it without a check, so their callers must make sure that the list exists.
nodelist_t *the_nodelist;

const uint8_t *ed_key(const node_t *node) { return node->ed25519_id.pubkey; }

// Finds the node of an identity or adds an empty one. A new node has neither rs nor ri, and the
// caller must attach one of them before nodelist_purge runs, or the node is removed again.
node_t *node_get_or_create(const char *identity_digest) {
  nodelist_t *nl = nodelist_get_or_create();
  if (auto *node =
          static_cast<node_t *>(digestmap_get(nl->nodes_by_id,
                                              identity_digest)))
    return node;
  auto *node = static_cast<node_t *>(vek_malloc_zero(sizeof(node_t)));
  memcpy(node->identity, identity_digest, DIGEST_LEN);
  // Zeroed memory would read as a known country; -1 is what makes nodelist_set_routerinfo look it
  // up.
  node->country = -1;
  digestmap_set(nl->nodes_by_id, node->identity, node);
  // Taken before the node is added, when the length equals the slot it will get: the third node
  // sees length 2 and is stored at index 2.
  node->nodelist_idx = smartlist_len(nl->nodes);
  smartlist_add(nl->nodes, node);
  return node;
}

// Enters the node under the key its documents give at this moment. A node that is already entered
// is left alone, so code that swaps a document must call node_remove_from_ed25519_map first, or
// the old key stays.
void node_add_to_ed25519_map(node_t *node) {
  nodelist_t *nl = the_nodelist;
  if (!ed25519_public_key_is_zero(&node->ed25519_id))
    return;
  const ed25519_public_key_t *key = node_get_ed25519_id(node);
  if (!key)
    return;
  node->ed25519_id = *key;
  auto *old =
      static_cast<node_t *>(digest256map_get(nl->nodes_by_ed_id, ed_key(node)));
  if (old == node) {
    char b64[ED25519_BASE64_LEN + 1];
    ed25519_public_to_base64(b64, key);
    log_err(LD_BUG, "Unexpectedly found deleted node with ed25519_id %s",
            b64);
    vek_assert_nonfatal_unreached();
    return;
  }
  if (old) {
    char b64[ED25519_BASE64_LEN + 1];
    ed25519_public_to_base64(b64, key);
    char old_desc[NODE_DESC_BUF_LEN] = {0};
    // The first description is copied so that the second node_describe call in the log line cannot
    // affect it.
    strncpy(old_desc, node_describe(old), sizeof(old_desc) - 1);
    log_notice(LD_DIR, "Reused ed25519_id %s: old %s new %s", b64, old_desc,
               node_describe(node));
    log_backtrace_impl(LOG_NOTICE, LD_DIR, "Reused ed25519_id", vek_log);
    // The earlier holder keeps the key. The new node's copy is cleared, since a nonzero ed25519_id
    // means "entered in the map", and a later removal would find the other node under that key.
    memset(&node->ed25519_id, 0, sizeof(node->ed25519_id));
    return;
  }
  digest256map_set(nl->nodes_by_ed_id, ed_key(node), node);
}

// Works from the key stored in the node, not from its documents, so it finds the right entry even
// after those have changed or gone.
void node_remove_from_ed25519_map(node_t *node) {
  if (ed25519_public_key_is_zero(&node->ed25519_id))
    return;
  auto *search = static_cast<node_t *>(
      digest256map_get(the_nodelist->nodes_by_ed_id, ed_key(node)));
  if (!BUG(search != node))
    digest256map_remove(the_nodelist->nodes_by_ed_id, ed_key(node));
  memset(&node->ed25519_id, 0, sizeof(node->ed25519_id));
}

// The consensus address wins over the one in the descriptor. At least one of the two documents
// must be attached.
void node_set_country(node_t *node) {
  const vek_addr_t *addr = nullptr;
  if (node->rs)
    addr = &node->rs->ipv4_addr;
  else if (node->ri)
    addr = &node->ri->ipv4_addr;
  if (BUG(!addr)) {
    node->country = -1;
    return;
  }
  node->country = int16_t(geoip_get_country_by_addr(addr));
}

// Keeps held_by_nodes in step on both the old and the new microdescriptor; null just detaches. The
// Ed25519 map is left to the caller, as the node's key may change with this.
void node_set_md(node_t *node, microdesc_t *md) {
  if (node->md)
    --node->md->held_by_nodes;
  node->md = md;
  if (md)
    ++md->held_by_nodes;
}

// Takes the node out of the list and its maps without freeing it. The index of -1 set at the end
// is what node_free insists on.
void nodelist_drop_node(node_t *node, bool remove_from_map) {
  nodelist_t *nl = the_nodelist;
  if (remove_from_map) {
    void *tmp = digestmap_remove(nl->nodes_by_id, node->identity);
    vek_assert(tmp == node);
  }
  node_remove_from_ed25519_map(node);
  const int idx = node->nodelist_idx;
  vek_assert(smartlist_get(nl->nodes, idx) == node);
  smartlist_del(nl->nodes, idx);
  // The last node is moved into the gap, so its index needs correcting. Dropping index 1 of A B C
  // D puts D at 1 and leaves three nodes. If the dropped node was itself the last, idx equals the
  // new length and nothing moved.
  if (idx < smartlist_len(nl->nodes))
    static_cast<node_t *>(smartlist_get(nl->nodes, idx))->nodelist_idx = idx;
  node->nodelist_idx = -1;
}

void node_free(node_t *node) {
  if (!node)
    return;
  vek_assert(node->nodelist_idx == -1);
  if (node->md)
    --node->md->held_by_nodes;
  vek_free_(node);
}

// Removes nodes with neither a consensus entry nor a descriptor. A microdescriptor does not keep a
// node alive: without an entry it is released first.
void nodelist_purge(void) {
  nodelist_t *nl = the_nodelist;
  smartlist_t *doomed = smartlist_new();
  for (node_t *node : smartlist_items<node_t>(nl->nodes)) {
    if (node->md && !node->rs)
      node_set_md(node, nullptr);
    if (!node->rs && !node->ri)
      smartlist_add(doomed, node);
  }
  // Nodes are gathered first and dropped afterwards, because nodelist_drop_node reorders the list
  // that the first loop walks.
  for (node_t *node : smartlist_items<node_t>(doomed)) {
    nodelist_drop_node(node, true);
    node_free(node);
  }
  smartlist_free(doomed);
  nodelist_assert_ok();
}

bool supports_v3_hsdir(const routerstatus_t *rs) {
  return rs && rs->pv.supports_v3_hsdir;
}

// Step 5 of a new consensus for one entry.
void node_take_entry(node_t *node, routerstatus_t *rs,
                     const networkstatus_t *ns, bool is_v3_authority) {
  node->rs = rs;
  // A microdescriptor that already matches the entry's digest is kept, which saves the lookup.
  // Otherwise the node leaves the Ed25519 map before the swap and is entered again after it, under
  // the key it then has.
  if (ns->flavor == FLAV_MICRODESC &&
      (!node->md || memcmp(node->md->digest, rs->descriptor_digest,
                           DIGEST256_LEN))) {
    node_remove_from_ed25519_map(node);
    node_set_md(node, microdesc_cache_lookup_by_digest256(
                          nullptr, rs->descriptor_digest));
    node_add_to_ed25519_map(node);
  }
  // This follows the microdescriptor step because the index is built from the node's Ed25519 key,
  // and without one node_set_hsdir_index gives up.
  if (supports_v3_hsdir(rs))
    node_set_hsdir_index(node, ns);
  node_set_country(node);
  node->is_valid = rs->is_valid;
  node->is_running = rs->is_flagged_running;
  node->is_fast = rs->is_fast;
  node->is_stable = rs->is_stable;
  node->is_possible_guard = rs->is_possible_guard;
  node->is_exit = rs->is_exit;
  // A v3 authority keeps the values it already holds for these two flags instead of taking them
  // over from the consensus.
  if (!is_v3_authority) {
    node->is_bad_exit = rs->is_bad_exit;
    node->is_middle_only = rs->is_middle_only;
  }
  node->is_hs_dir = rs->is_hs_dir;
  const bool has_v6 = !vek_addr_is_null(&rs->ipv6_addr) ||
                      (node->md && !vek_addr_is_null(&node->md->ipv6_addr));
  node->ipv6_preferred =
      reachable_addr_prefer_ipv6_orport(get_options()) && has_v6;
  node->rejects_all = 0;
}

// Step 8: nodes the consensus no longer lists keep only their descriptor.
void clear_unlisted_status(void) {
  for (node_t *node : smartlist_items<node_t>(the_nodelist->nodes)) {
    if (node->rs)
      continue;
    // Holds because nodelist_purge has already removed the nodes with neither document, so this
    // function must run after it.
    vek_assert(node->ri);
    if (node->ri->purpose != ROUTER_PURPOSE_GENERAL)
      continue;
    node->is_valid = node->is_running = node->is_hs_dir = 0;
    node->is_fast = node->is_stable = node->is_possible_guard = 0;
    node->is_exit = node->is_bad_exit = node->ipv6_preferred = 0;
  }
}

}  // namespace

nodelist_t *nodelist_get(void) { return the_nodelist; }

nodelist_t *nodelist_get_or_create(void) {
  if (!the_nodelist) {
    the_nodelist =
        static_cast<nodelist_t *>(vek_malloc_zero(sizeof(nodelist_t)));
    the_nodelist->nodes = smartlist_new();
    the_nodelist->nodes_by_id = digestmap_new();
    the_nodelist->nodes_by_ed_id = digest256map_new();
    the_nodelist->use_family_lists = 1;
    the_nodelist->use_family_ids = 1;
  }
  return the_nodelist;
}

// Rebuilds the status of all nodes from one consensus. Every rs is cleared before any is set, so
// that after the entries are taken a null rs means "not listed", which both nodelist_purge and
// clear_unlisted_status depend on. The address sets are reset before the purge but filled after
// it, so dropped nodes do not enter them.
void nodelist_set_consensus(const networkstatus_t *ns) {
  nodelist_t *nl = nodelist_get_or_create();
  const or_options_t *options = get_options();
  const bool is_v3_authority = authdir_mode_v3(options);
  // Fetched ahead of the loop, since node_take_entry looks up microdescriptors for this flavor.
  if (ns->flavor == FLAV_MICRODESC)
    (void)get_microdesc_cache();
  for (node_t *node : smartlist_items<node_t>(nl->nodes))
    node->rs = nullptr;
  nl->use_family_lists =
      networkstatus_get_param(ns, "use-family-lists", 1, 0, 1);
  nl->use_family_ids = networkstatus_get_param(ns, "use-family-ids", 1, 0, 1);
  const int n_auth = get_n_authorities(dirinfo_type_t(V3_DIRINFO |
                                                      BRIDGE_DIRINFO));
  // With 7000 entries, 9 authorities and an estimate of 2 addresses per node, room is made for
  // 7009 * 2 = 14018 addresses.
  nodelist_reset_address_sets(
      nl, (smartlist_len(ns->routerstatus_list) + n_auth) *
              get_estimated_address_per_node());
  for (routerstatus_t *rs : smartlist_items<routerstatus_t>(
           ns->routerstatus_list))
    node_take_entry(node_get_or_create(rs->identity_digest), rs, ns,
                    is_v3_authority);
  nodelist_purge();
  for (const node_t *node : smartlist_items<node_t>(nl->nodes))
    node_add_to_address_set(node);
  dirlist_add_trusted_dir_addresses();
  if (!is_v3_authority)
    clear_unlisted_status();
  const time_t now = approx_time();
  // Only a consensus valid right now is recorded. For any other the old time stays, so
  // nodelist_ensure_freshness rebuilds on each call as long as the two times differ.
  if (ns->valid_after <= now && now <= ns->valid_until)
    nl->live_consensus_valid_after = ns->valid_after;
}

// Attaches a descriptor, creating the node if needed. The replaced descriptor, or null, is handed
// back through ri_old_out and is not freed here.
node_t *nodelist_set_routerinfo(routerinfo_t *ri, routerinfo_t **ri_old_out) {
  node_t *node = node_get_or_create(ri->cache_info.identity_digest);
  node_remove_from_ed25519_map(node);
  routerinfo_t *old = node->ri;
  // Reachability results and country belong to the old addresses. Setting the country to -1
  // triggers the fresh lookup below.
  if (old && !routers_have_same_or_addrs(old, ri)) {
    node->last_reachable = node->last_reachable6 = 0;
    node->ipv4_reached = node->ipv6_reached = 0;
    node->country = -1;
  }
  if (ri_old_out)
    *ri_old_out = old;
  node->ri = ri;
  node_add_to_ed25519_map(node);
  if (node->country == -1)
    node_set_country(node);
  // An authority sets these flags only when a node gains a descriptor it did not have; a
  // replacement leaves them as they are.
  if (!old && authdir_mode(get_options()))
    dirserv_set_node_flags_from_authoritative_status(
        node, dirserv_router_get_status(ri, nullptr, LOG_INFO));
  if (supports_v3_hsdir(node->rs)) {
    if (const networkstatus_t *ns = networkstatus_get_latest_consensus())
      node_set_hsdir_index(node, ns);
  }
  node_add_to_address_set(node);
  return node;
}

// Attaches a microdescriptor to the node whose entry in the latest microdescriptor consensus names
// its digest. Returns null, with nothing changed, if there is no such consensus, entry or node.
node_t *nodelist_add_microdesc(microdesc_t *md) {
  const networkstatus_t *ns =
      networkstatus_get_latest_consensus_by_flavor(FLAV_MICRODESC);
  if (!ns)
    return nullptr;
  const routerstatus_t *rs =
      router_get_consensus_status_by_descriptor_digest(ns, md->digest);
  if (!rs)
    return nullptr;
  node_t *node = node_get_mutable_by_id(rs->identity_digest);
  if (!node)
    return nullptr;
  node_remove_from_ed25519_map(node);
  node_set_md(node, md);
  // The microdescriptor must be attached by now, as it may be the document that supplies the key
  // for the index.
  if (supports_v3_hsdir(rs))
    node_set_hsdir_index(node, ns);
  node_add_to_ed25519_map(node);
  node_add_to_address_set(node);
  return node;
}

void nodelist_remove_routerinfo(routerinfo_t *ri) {
  node_t *node = node_get_mutable_by_id(ri->cache_info.identity_digest);
  // The pointers are compared so that removing a descriptor that was already replaced does not
  // detach its successor.
  if (!node || node->ri != ri)
    return;
  node->ri = nullptr;
  node->ipv4_reached = node->ipv6_reached = 0;
  // Without a consensus entry nothing else keeps the node, even if it holds a microdescriptor;
  // node_free then lowers that one's count.
  if (!node->rs) {
    nodelist_drop_node(node, true);
    node_free(node);
  }
}

void nodelist_remove_microdesc(const char *identity_digest, microdesc_t *md) {
  node_t *node = node_get_mutable_by_id(identity_digest);
  if (!node || node->md != md)
    return;
  node_set_md(node, nullptr);
  // The descriptor may still provide a key, in which case the map entry stays.
  if (!node_get_ed25519_id(node))
    node_remove_from_ed25519_map(node);
}

void router_set_status(const char *digest, bool up) {
  // The directory list is told first, and also for a digest that has no node.
  dirlist_set_status(digest, up);
  node_t *node = node_get_mutable_by_id(digest);
  if (!node)
    return;
  if (!up && node_is_me(node) && !get_options()->DisableNetwork)
    log_warn(LD_NET,
             "We just marked ourself as down. Are your external addresses "
             "reachable?");
  // Compared before the assignment below, which would otherwise hide the change.
  if (bool(node->is_running) != up)
    router_dir_info_changed();
  node->is_running = up;
}

void nodelist_ensure_freshness(const networkstatus_t *ns) {
  vek_assert(ns);
  nodelist_t *nl = nodelist_get_or_create();
  if (nl->live_consensus_valid_after == ns->valid_after)
    return;
  log_info(LD_GENERAL, "Nodelist was not fresh: rebuilding. (%d / %d)",
           int(nl->live_consensus_valid_after), int(ns->valid_after));
  nodelist_set_consensus(ns);
}

void nodelist_refresh_countries(void) {
  if (!the_nodelist)
    return;
  for (node_t *node : smartlist_items<node_t>(the_nodelist->nodes))
    node_set_country(node);
}

void node_set_hsdir_index(node_t *node, const networkstatus_t *ns) {
  vek_assert(node);
  vek_assert(ns);
  // On this and the next early return the node keeps whatever index bytes it had before.
  if (!networkstatus_consensus_reasonably_live(ns, approx_time())) {
    static ratelim_t warned = ratelim_init(1800);
    log_fn_ratelim(&warned, LOG_INFO, LD_GENERAL,
                   "Not setting hsdir index with a non-live consensus.");
    return;
  }
  if (!node_get_ed25519_id(node)) {
    log_debug(LD_GENERAL,
              "ed25519 identity public key not found when trying to build "
              "the hsdir indexes for node %s",
              node_describe(node));
    return;
  }
  const ed25519_public_key_t *id = node_get_ed25519_id(node);
  // With tp = 100, inside the gap fetch and store_second use period 100 with the current value,
  // and store_first uses 99 with the previous one. Outside it, fetch and store_first use 100 with
  // the previous value, and store_second uses 101 with the current one.
  const uint64_t tp = hs_get_time_period_num(0);
  hsdir_index_t &idx = node->hsdir_index;
  // Inside the gap between a new period and its shared-random value,
  // fetches already use the new period while uploads still serve the old.
  if (hs_in_period_between_tp_and_srv(ns, approx_time())) {
    uint8_t *cur = hs_get_current_srv(tp, ns);
    uint8_t *prev = hs_get_previous_srv(tp - 1, ns);
    hs_build_hsdir_index(id, cur, tp, idx.fetch);
    hs_build_hsdir_index(id, prev, tp - 1, idx.store_first);
    memcpy(idx.store_second, idx.fetch, sizeof(idx.fetch));
    // The shared-random buffers belong to this function, so each branch frees the two it obtained.
    vek_free(cur);
    vek_free(prev);
  } else {
    uint8_t *prev = hs_get_previous_srv(tp, ns);
    uint8_t *next = hs_get_current_srv(tp + 1, ns);
    hs_build_hsdir_index(id, prev, tp, idx.fetch);
    memcpy(idx.store_first, idx.fetch, sizeof(idx.fetch));
    hs_build_hsdir_index(id, next, tp + 1, idx.store_second);
    vek_free(prev);
    vek_free(next);
  }
}

void nodelist_free_all(void) {
  if (!the_nodelist)
    return;
  for (node_t *node : smartlist_items<node_t>(the_nodelist->nodes)) {
    // Satisfies the assertion in node_free. The nodes skip nodelist_drop_node, because the list
    // and both maps are freed as a whole right after.
    node->nodelist_idx = -1;
    node_free(node);
  }
  smartlist_free(the_nodelist->nodes);
  digestmap_free(the_nodelist->nodes_by_id, nullptr);
  digest256map_free(the_nodelist->nodes_by_ed_id, nullptr);
  nodelist_free_address_sets(the_nodelist);
  vek_free_(the_nodelist);
  the_nodelist = nullptr;
}
