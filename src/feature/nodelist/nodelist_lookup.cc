// Finding nodes: by identity, Ed25519 identity, hexadecimal identity and
// nickname; and the invariant check of the whole list.
#include <cstring>

#include "feature/nodelist/microdesc_st.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/networkstatus_st.h"
#include "feature/nodelist/nickname.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/nodelist_internal.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/routerstatus_st.h"
#include "lib/container/map.h"
#include "lib/encoding/binascii.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/string/compat_string.h"

// Finds nodes in the shared list through its two hash maps, or by a linear scan for nicknames and
// microdescriptors. node_get_by_nickname tries the text as a hexadecimal identity before it
// compares names, so an identity always beats a nickname. Results point at nodes the list owns.
// Lookups return NULL while no list exists; only nodelist_get_list creates one. nodelist_assert_ok
// checks that the array, both maps and the consensus still agree, which the lookups depend on.
const char *node_nickname_or_null(const node_t *node) {
  if (node->rs)
    return node->rs->nickname;
  if (node->ri)
    return node->ri->nickname;
  return nullptr;
}

node_t *node_get_mutable_by_id(const char *identity_digest) {
  const nodelist_t *nl = nodelist_get();
  if (!nl)
    return nullptr;
  return static_cast<node_t *>(digestmap_get(nl->nodes_by_id,
                                             identity_digest));
}

const node_t *node_get_by_id(const char *identity_digest) {
  return node_get_mutable_by_id(identity_digest);
}

node_t *node_get_mutable_by_ed25519_id(const ed25519_public_key_t *ed_id) {
  const nodelist_t *nl = nodelist_get();
  if (!nl)
    return nullptr;
  // Nodes with an all-zero key are not in this map, so asking for one is a caller's error: it is
  // reported through BUG and answered with NULL. The null test must come first, as the zero test
  // reads the key.
  if (BUG(ed_id == nullptr) || BUG(ed25519_public_key_is_zero(ed_id)))
    return nullptr;
  return static_cast<node_t *>(
      digest256map_get(nl->nodes_by_ed_id, ed_id->pubkey));
}

const node_t *node_get_by_ed25519_id(const ed25519_public_key_t *ed_id) {
  return node_get_mutable_by_ed25519_id(ed_id);
}

// The digest alone selects the node; the decoded nickname is not compared with the node's. The
// flags argument is ignored.
const node_t *node_get_by_hex_id(const char *hex_id, unsigned) {
  char digest[DIGEST_LEN], qualifier, nickname[MAX_NICKNAME_LEN + 1];
  if (hex_digest_nickname_decode(hex_id, digest, &qualifier, nickname) < 0)
    return nullptr;
  const node_t *node = node_get_by_id(digest);
  // The '=' form is refused even when the digest belongs to a listed node.
  if (!node || qualifier == '=')
    return nullptr;
  return node;
}

namespace {

// MATCHES must not be empty, since the single-match path reads element 0. The nickname_warned
// marks live on the nodes, so repeated lookups stay quiet.
void warn_about_nickname(smartlist_t *matches, const char *nickname) {
  if (smartlist_len(matches) > 1) {
    bool any_new = false;
    for (node_t *node : smartlist_items<node_t>(matches)) {
      // One unmarked match is enough to warn again, and all are then marked. If two of three were
      // marked earlier, one more warning appears and the next lookup is silent.
      any_new = any_new || !node->nickname_warned;
      node->nickname_warned = 1;
    }
    if (any_new)
      log_warn(LD_CONFIG,
               "There are multiple matches for the name %s. Choosing one "
               "arbitrarily.",
               nickname);
    return;
  }
  auto *node = static_cast<node_t *>(smartlist_get(matches, 0));
  if (node->nickname_warned)
    return;
  // Two hexadecimal characters for each digest byte, plus the terminating NUL.
  char hex[2 * DIGEST_LEN + 1];
  base16_encode(hex, sizeof(hex), node->identity, DIGEST_LEN);
  log_warn(LD_CONFIG,
           "You specified a relay \"%s\" by name, but nicknames can be used "
           "by any relay, not just the one you meant. To make sure you get "
           "the same relay in the future, refer to it by key, as \"$%s\".",
           nickname, hex);
  node->nickname_warned = 1;
}

}  // namespace

const node_t *node_get_by_nickname(const char *nickname, unsigned flags) {
  const nodelist_t *nl = nodelist_get();
  if (!nl)
    return nullptr;
  if (const node_t *node = node_get_by_hex_id(nickname, flags))
    return node;
  // "Unnamed" in any case never selects a node by nickname, even if a relay carries it.
  if (!strcasecmp(nickname, "Unnamed"))
    return nullptr;
  smartlist_t *matches = smartlist_new();
  for (node_t *node : smartlist_items<node_t>(nl->nodes)) {
    const char *name = node_nickname_or_null(node);
    if (name && !strcasecmp(name, nickname))
      smartlist_add(matches, node);
  }
  const node_t *result = nullptr;
  if (smartlist_len(matches) > 0) {
    if (!(flags & NNF_NO_WARN_UNNAMED))
      warn_about_nickname(matches, nickname);
    // The first match in list order wins, whether or not a warning was logged.
    result = static_cast<const node_t *>(smartlist_get(matches, 0));
  }
  // Frees only the temporary list; the matched nodes stay with the node list, so the result
  // remains usable.
  smartlist_free(matches);
  return result;
}

const smartlist_t *nodelist_get_list(void) {
  return nodelist_get_or_create()->nodes;
}

// Compares pointers, not digests, so an equal copy of MD finds nothing. The caller frees the
// returned list, which may be empty but not NULL, and must leave its nodes alone.
smartlist_t *nodelist_find_nodes_with_microdesc(const microdesc_t *md) {
  smartlist_t *out = smartlist_new();
  if (const nodelist_t *nl = nodelist_get()) {
    for (node_t *node : smartlist_items<node_t>(nl->nodes)) {
      if (node->md == md)
        smartlist_add(out, node);
    }
  }
  return out;
}

namespace {

void assert_documents_have_nodes(void) {
  // Descriptors arrive through nodelist_set_routerinfo only, so every
  // node's ri names it back; checked from the node side below.
  const networkstatus_t *ns = networkstatus_get_latest_consensus();
  if (!ns)
    return;
  for (routerstatus_t *rs :
       smartlist_items<routerstatus_t>(ns->routerstatus_list)) {
    const node_t *node = node_get_by_id(rs->identity_digest);
    vek_assert(node);
    // The node must point at this very entry. An equal entry from an earlier consensus fails, so
    // nodes have to be relinked before this check runs.
    vek_assert(node->rs == rs);
    vek_assert(!memcmp(node->identity, rs->identity_digest, DIGEST_LEN));
    // Only in this flavor is the entry's descriptor digest compared with the microdescriptor's. A
    // node without a microdescriptor passes.
    if (ns->flavor == FLAV_MICRODESC && node->md) {
      vek_assert(!memcmp(node->md->digest, rs->descriptor_digest,
                         DIGEST256_LEN));
      vek_assert(node->md->held_by_nodes >= 1);
    }
  }
}

}  // namespace

void nodelist_assert_ok(void) {
  const nodelist_t *nl = nodelist_get();
  if (!nl)
    return;
  assert_documents_have_nodes();
  int n_ed = 0;
  for (int i = 0; i < smartlist_len(nl->nodes); ++i) {
    const auto *node = static_cast<const node_t *>(smartlist_get(nl->nodes, i));
    vek_assert(node->rs || node->ri);
    // The stored index must follow every move or removal within the array.
    vek_assert(node->nodelist_idx == i);
    vek_assert(digestmap_get(nl->nodes_by_id, node->identity) == node);
    if (node->ri)
      vek_assert(!memcmp(node->identity, node->ri->cache_info.identity_digest,
                         DIGEST_LEN));
    if (node->rs)
      vek_assert(!memcmp(node->identity, node->rs->identity_digest,
                         DIGEST_LEN));
    if (!ed25519_public_key_is_zero(&node->ed25519_id)) {
      vek_assert(digest256map_get(nl->nodes_by_ed_id,
                                  node->ed25519_id.pubkey) == node);
      ++n_ed;
    }
    if (node->md)
      vek_assert(node->md->held_by_nodes >= 1);
  }
  // Each node was found in the maps above, so equal sizes rule out leftover entries. With three
  // nodes, one lacking an Ed25519 key, the maps must hold 3 and 2.
  vek_assert(smartlist_len(nl->nodes) == digestmap_size(nl->nodes_by_id));
  vek_assert(n_ed == digest256map_size(nl->nodes_by_ed_id));
}
