// Lookups in consensus documents.
#include "feature/nodelist/consensus_lookup.h"

#include <cstring>

#include "feature/nodelist/dirinfo_type.h"
#include "feature/nodelist/dirlist.h"
#include "feature/nodelist/document_signature_st.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/networkstatus_st.h"
#include "feature/nodelist/networkstatus_voter_info_st.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/routerlist.h"
#include "feature/nodelist/routerstatus_st.h"
#include "feature/nodelist/vote_routerstatus_st.h"
#include "lib/container/map.h"
#include "lib/container/smartlist.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_foreach.h"

namespace {

// Finds relays, voters and signatures inside consensus documents and builds a status entry from a
// descriptor. Identity lookups end in one binary search over the sorted entries, while descriptor
// lookups go through a digest map cached on the document. The const variants forward to the
// mutable ones, so both see the same entries. Results point into the document and last no longer
// than it does, apart from the copied digest list.
digestmap_t *desc_digest_map_of(const networkstatus_t *ns) {
  auto *mutable_ns = const_cast<networkstatus_t *>(ns);
  // The map is built once, behind a const document, and is not refreshed here: entries or digests
  // changed afterwards would not be seen. Its values are borrowed from routerstatus_list.
  if (!mutable_ns->desc_digest_map) {
    mutable_ns->desc_digest_map = digestmap_new();
    for (routerstatus_t *rs :
         smartlist_items<routerstatus_t>(ns->routerstatus_list))
      digestmap_set(mutable_ns->desc_digest_map, rs->descriptor_digest, rs);
  }
  return mutable_ns->desc_digest_map;
}

}  // namespace

int compare_digest_to_routerstatus_entry(const void *key, const void **m) {
  const auto *rs = static_cast<const routerstatus_t *>(*m);
  // The sign of memcmp steers the search, so the list must be sorted by identity in plain byte
  // order.
  return memcmp(key, rs->identity_digest, DIGEST_LEN);
}

int compare_digest_to_vote_routerstatus_entry(const void *key,
                                              const void **m) {
  const auto *vrs = static_cast<const vote_routerstatus_t *>(*m);
  // For vote entries, reaching the identity through the embedded status.
  return memcmp(key, vrs->status.identity_digest, DIGEST_LEN);
}

routerstatus_t *networkstatus_vote_find_mutable_entry(
    const networkstatus_t *ns, const char *identity) {
  // A document without an entry list simply has no match.
  if (!ns->routerstatus_list)
    return nullptr;
  // A vote entry starts with its routerstatus_t, so one comparison serves
  // both kinds of document.
  return static_cast<routerstatus_t *>(smartlist_bsearch(
      ns->routerstatus_list, identity, compare_digest_to_routerstatus_entry));
}

const routerstatus_t *networkstatus_vote_find_entry(
    const networkstatus_t *ns, const char *identity) {
  return networkstatus_vote_find_mutable_entry(ns, identity);
}

int networkstatus_vote_find_entry_idx(const networkstatus_t *ns,
                                      const char *identity, int *found_out) {
  // With identities starting 10, 20 and 30, looking for 20 gives index 1 and found; looking for 25
  // gives index 2, the place to insert it, and not found.
  return smartlist_bsearch_idx(ns->routerstatus_list, identity,
                               compare_digest_to_routerstatus_entry,
                               found_out);
}

routerstatus_t *router_get_mutable_consensus_status_by_id(
    const char *identity) {
  const networkstatus_t *ns = networkstatus_get_latest_consensus();
  return ns ? networkstatus_vote_find_mutable_entry(ns, identity) : nullptr;
}

const routerstatus_t *router_get_consensus_status_by_id(const char *digest) {
  return router_get_mutable_consensus_status_by_id(digest);
}

routerstatus_t *router_get_mutable_consensus_status_by_descriptor_digest(
    const networkstatus_t *ns, const char *digest) {
  // NULL selects the latest consensus; the second check covers having none at all.
  if (!ns)
    ns = networkstatus_get_latest_consensus();
  if (!ns)
    return nullptr;
  return static_cast<routerstatus_t *>(
      digestmap_get(desc_digest_map_of(ns), digest));
}

const routerstatus_t *router_get_consensus_status_by_descriptor_digest(
    const networkstatus_t *ns, const char *digest) {
  return router_get_mutable_consensus_status_by_descriptor_digest(ns, digest);
}

download_status_t *router_get_dl_status_by_descriptor_digest(
    const char *digest) {
  // Asks for the "ns" flavour by name because its entries name router descriptors; those of
  // "microdesc" name microdescriptors, whose digests would not match.
  const networkstatus_t *ns =
      networkstatus_get_latest_consensus_by_flavor(FLAV_NS);
  if (!ns)
    return nullptr;
  routerstatus_t *rs =
      router_get_mutable_consensus_status_by_descriptor_digest(ns, digest);
  return rs ? &rs->dl_status : nullptr;
}

smartlist_t *router_get_descriptor_digests(void) {
  const networkstatus_t *ns =
      networkstatus_get_latest_consensus_by_flavor(FLAV_NS);
  if (!ns)
    return nullptr;
  digestmap_t *map = desc_digest_map_of(ns);
  smartlist_t *out = smartlist_new();
  // Walks the map instead of the entries, so a digest shared by several entries is listed once.
  for (digestmap_iter_t *it = digestmap_iter_init(map);
       !digestmap_iter_done(it); it = digestmap_iter_next(map, it)) {
    const char *key;
    void *value;
    digestmap_iter_get(it, &key, &value);
    smartlist_add(out, vek_memdup(key, DIGEST_LEN));
  }
  return out;
}

networkstatus_voter_info_t *networkstatus_get_voter_by_id(
    const networkstatus_t *ns, const char *identity) {
  if (!ns || !ns->voters)
    return nullptr;
  // A linear scan, so the voters need not be in any order.
  for (networkstatus_voter_info_t *voter :
       smartlist_items<networkstatus_voter_info_t>(ns->voters)) {
    if (!memcmp(voter->identity_digest, identity, DIGEST_LEN))
      return voter;
  }
  return nullptr;
}

document_signature_t *networkstatus_get_voter_sig_by_alg(
    const networkstatus_voter_info_t *voter, digest_algorithm_t alg) {
  if (!voter->sigs)
    return nullptr;
  for (document_signature_t *sig :
       smartlist_items<document_signature_t>(voter->sigs)) {
    // A voter may have signatures with several algorithms; the first match in list order wins.
    if (sig->alg == alg)
      return sig;
  }
  return nullptr;
}

void set_routerstatus_from_routerinfo(routerstatus_t *rs_out,
                                      const node_t *node,
                                      const routerinfo_t *ri) {
  // Fields not set below stay zero. This also ends the nickname: strncpy copies at most one byte
  // less than the array, so the last byte keeps its zero.
  memset(rs_out, 0, sizeof(*rs_out));
  rs_out->is_authority =
      router_digest_is_trusted_dir_type(node->identity, NO_DIRINFO);
  // The flags come from the node, while the descriptor digest, nickname, addresses and ports come
  // from the descriptor, so the two arguments should describe the same relay.
  rs_out->is_exit = node->is_exit;
  rs_out->is_stable = node->is_stable;
  rs_out->is_fast = node->is_fast;
  rs_out->is_flagged_running = node->is_running;
  rs_out->is_valid = node->is_valid;
  rs_out->is_possible_guard = node->is_possible_guard;
  rs_out->is_bad_exit = node->is_bad_exit;
  rs_out->is_hs_dir = node->is_hs_dir;
  memcpy(rs_out->identity_digest, node->identity, DIGEST_LEN);
  memcpy(rs_out->descriptor_digest, ri->cache_info.signed_descriptor_digest,
         DIGEST_LEN);
  strncpy(rs_out->nickname, ri->nickname, sizeof(rs_out->nickname) - 1);
  vek_addr_copy(&rs_out->ipv4_addr, &ri->ipv4_addr);
  rs_out->ipv4_orport = ri->ipv4_orport;
  rs_out->ipv4_dirport = ri->ipv4_dirport;
  vek_addr_copy(&rs_out->ipv6_addr, &ri->ipv6_addr);
  rs_out->ipv6_orport = ri->ipv6_orport;
  rs_out->is_v2_dir = ri->supports_tunnelled_dir_requests;
}
