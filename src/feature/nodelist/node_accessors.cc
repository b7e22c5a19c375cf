// Questions about one node, each answered from its consensus entry,
// descriptor and microdescriptor by a fixed precedence.
#include <sys/socket.h>

#include <cstring>

#include "app/config/config.h"
#include "core/or/policy/exit_policy.h"
#include "core/or/versions/protover_summary.h"
#include "core/or/policy/reachable_addr.h"
#include "feature/client/bridges.h"
#include "feature/nodelist/microdesc_st.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/nodelist_internal.h"
#include "feature/nodelist/routerinfo.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/routerstatus_st.h"
#include "feature/relay/router.h"
#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"

namespace {

// Stands in as the summary for a node that has neither a consensus entry nor a descriptor. Being
// value-initialised, its flags are all false, and it lives at namespace scope, so the reference
// returned below stays valid.
const protover_summary_flags_t kNoProtocols{};

// The consensus entry's summary wins over the descriptor's. The result is a reference into
// whichever document supplied it, so it must not be kept beyond that document's life.
const protover_summary_flags_t &node_get_protover_summary_flags(
    const node_t *node) {
  if (node->rs)
    return node->rs->pv;
  if (node->ri)
    return node->ri->pv;
  // A node with neither document is not expected here. The assertion reports it without stopping
  // the program, and the caller then sees every protocol as unsupported.
  vek_assert_nonfatal_once(!"node_get_protover_summary_flags");
  return kNoProtocols;
}

// Turns an absent key and an all-zero key alike into null, so callers have one "no key" value to
// test. A zero key is also reported as a bug, since documents are not expected to carry one.
const ed25519_public_key_t *usable_ed_key(const ed25519_public_key_t *key) {
  if (!key)
    return nullptr;
  if (BUG(ed25519_public_key_is_zero(key)))
    return nullptr;
  return key;
}

void set_null_ap(vek_addr_port_t *ap, sa_family_t family) {
  vek_addr_make_null(&ap->addr, family);
  ap->port = 0;
}

// Shared precondition of the address getters: a node known only by a microdescriptor, or by
// nothing, fails the assertion.
void check_addr_args(const node_t *node, const void *out) {
  vek_assert(node);
  vek_assert(node->ri || node->rs);
  vek_assert(out);
}

// Works because node_get_prim_orport leaves a null address and port 0 when no document has a
// usable pair, which then fails the validity test.
bool ipv4_orport_valid(const node_t *node) {
  vek_addr_port_t ap;
  node_get_prim_orport(node, &ap);
  return vek_addr_port_is_valid(&ap.addr, ap.port, 0);
}

}  // namespace

// The result points at the node's own raw digest bytes. It is binary, not a C string, and is valid
// only as long as the node.
const char *node_get_rsa_id_digest(const node_t *node) {
  vek_assert(node);
  return node->identity;
}

// Collects the key from the descriptor and from the microdescriptor, each filtered through
// usable_ed_key, and returns whichever exists. The pointer is borrowed from the document that
// holds it.
const ed25519_public_key_t *node_get_ed25519_id(const node_t *node) {
  const ed25519_public_key_t *ri_key =
      node->ri ? usable_ed_key(routerinfo_get_ed25519_id(node->ri)) : nullptr;
  const ed25519_public_key_t *md_key =
      node->md ? usable_ed_key(node->md->ed25519_identity_pkey) : nullptr;
  // Two usable keys that differ leave no way to tell which is right, so the node is treated as
  // having no Ed25519 identity at all rather than one picked by precedence.
  if (ri_key && md_key && !ed25519_pubkey_eq(ri_key, md_key)) {
    log_fn(get_protocol_warning_severity_level(), LD_PROTOCOL,
           "Inconsistent ed25519 identities in the nodelist");
    return nullptr;
  }
  return ri_key ? ri_key : md_key;
}

// "No identity" compares equal to "no identity": a node without a key matches a null or all-zero
// ID and nothing else. A node with a key never matches a null ID.
bool node_ed25519_id_matches(const node_t *node,
                             const ed25519_public_key_t *id) {
  const ed25519_public_key_t *own = node_get_ed25519_id(node);
  if (!own || ed25519_public_key_is_zero(own))
    return !id || ed25519_public_key_is_zero(id);
  return id && ed25519_pubkey_eq(own, id);
}

const char *node_get_nickname(const node_t *node) {
  vek_assert(node);
  return node_nickname_or_null(node);
}

// A microdescriptor counts only together with a consensus entry; a full descriptor suffices alone.
bool node_has_any_descriptor(const node_t *node) {
  return node->ri || (node->rs && node->md);
}

// Stricter than node_has_any_descriptor: it demands the kind that circuits through this node are
// built from. Under the microdescriptor flavor, a node holding just a full descriptor passes only
// as a configured bridge that is being connected to directly.
bool node_has_preferred_descriptor(const node_t *node,
                                   bool for_direct_connect) {
  if ((for_direct_connect && node_is_a_configured_bridge(node)) ||
      usable_consensus_flavor() != FLAV_MICRODESC)
    return node->ri != nullptr;
  return node->rs && node->md;
}

// Purpose is read from the full descriptor alone, so a node known through the consensus and a
// microdescriptor counts as general.
int node_get_purpose(const node_t *node) {
  return node->ri ? node->ri->purpose : ROUTER_PURPOSE_GENERAL;
}

const char *node_get_platform(const node_t *node) {
  return node->ri ? node->ri->platform : nullptr;
}

// -1 means no descriptor is held, which keeps it distinct from a relay that declares an uptime of
// 0.
long node_get_declared_uptime(const node_t *node) {
  return node->ri ? long(node->ri->uptime) : -1;
}

bool node_is_me(const node_t *node) {
  return router_digest_is_me(node->identity);
}

// The consensus entry decides whenever there is one, even when it says no and the descriptor would
// say yes.
bool node_is_dir(const node_t *node) {
  if (node->rs)
    return node->rs->is_v2_dir;
  if (node->ri)
    return node->ri->supports_tunnelled_dir_requests;
  return false;
}

// Unlike most accessors here it accepts a null node, answering false, as it does when there is no
// full descriptor.
bool node_allows_single_hop_exits(const node_t *node) {
  return node && node->ri && node->ri->allow_single_hop_exits;
}

// Needs a usable identity key as well as the protocol, because link authentication has to prove
// some key. Conflicting keys make node_get_ed25519_id return null and so fail here too. With
// compatible_with_us the handshake must be one this program can perform itself; without it, any
// version will do, as when another relay makes the connection.
bool node_supports_ed25519_link_authentication(const node_t *node,
                                               bool compatible_with_us) {
  vek_assert(node);
  if (!node_get_ed25519_id(node))
    return false;
  const protover_summary_flags_t &pv = node_get_protover_summary_flags(node);
  return compatible_with_us ? pv.supports_ed25519_link_handshake_compat
                            : pv.supports_ed25519_link_handshake_any;
}

bool node_supports_v3_hsdir(const node_t *node) {
  vek_assert(node);
  return node_get_protover_summary_flags(node).supports_v3_hsdir;
}

bool node_supports_ed25519_hs_intro(const node_t *node) {
  vek_assert(node);
  return node_get_protover_summary_flags(node).supports_ed25519_hs_intro;
}

bool node_supports_establish_intro_dos_extension(const node_t *node) {
  vek_assert(node);
  return node_get_protover_summary_flags(node)
      .supports_establish_intro_dos_extension;
}

bool node_supports_conflux(const node_t *node) {
  vek_assert(node);
  return node_get_protover_summary_flags(node).supports_conflux;
}

// Protocol support is not enough: without a curve25519 onion key the node is refused.
bool node_supports_v3_rendezvous_point(const node_t *node) {
  vek_assert(node);
  return node_has_curve25519_onion_key(node) &&
         node_get_protover_summary_flags(node).supports_v3_rendezvous_point;
}

// The node needs an IPv6 ORPort of its own besides the protocol. The port lookup asserts that a
// descriptor or consensus entry is present.
bool node_supports_initiating_ipv6_extends(const node_t *node) {
  vek_assert(node);
  return node_has_ipv6_orport(node) &&
         node_get_protover_summary_flags(node)
             .supports_initiating_ipv6_extends;
}

bool node_supports_accepting_ipv6_extends(const node_t *node,
                                          bool need_canonical_ipv6_conn) {
  vek_assert(node);
  if (!node_has_ipv6_orport(node))
    return false;
  const protover_summary_flags_t &pv = node_get_protover_summary_flags(node);
  // A canonical IPv6 connection is judged by a different protocol flag from plain acceptance of
  // IPv6 extends, so one answer does not imply the other.
  return need_canonical_ipv6_conn ? pv.supports_relay_v3
                                  : pv.supports_accepting_ipv6_extends;
}

// The full descriptor's key comes first, then the microdescriptor's if it passes the key check. A
// null node gives null, and the returned key is borrowed from its document.
const curve25519_public_key_t *node_get_curve25519_onion_key(
    const node_t *node) {
  if (!node)
    return nullptr;
  if (routerinfo_has_curve25519_onion_key(node->ri))
    return node->ri->onion_curve25519_pkey;
  if (node->md && node->md->onion_curve25519_pkey &&
      curve25519_public_key_is_ok(node->md->onion_curve25519_pkey))
    return node->md->onion_curve25519_pkey;
  return nullptr;
}

bool node_has_curve25519_onion_key(const node_t *node) {
  return node_get_curve25519_onion_key(node) != nullptr;
}

// The node's own rejects_all mark overrides both documents. After that the full descriptor is
// consulted before the microdescriptor, and a node with neither is taken to reject everything, so
// an unknown policy never makes it look like an exit.
bool node_exit_policy_rejects_all(const node_t *node) {
  if (node->rejects_all)
    return true;
  if (node->ri)
    return node->ri->policy_is_reject_star;
  if (node->md)
    return node->md->policy_is_reject_star;
  return true;
}

// Tells whether a policy answer for this family can be relied on as exact. For IPv4 that takes the
// full descriptor; for IPv6 the answer is no whatever documents are held.
bool node_exit_policy_is_exact(const node_t *node, sa_family_t family) {
  switch (family) {
    case AF_UNSPEC:
      return true;
    case AF_INET:
      return node->ri != nullptr;
    case AF_INET6:
      return false;
    default:
      vek_assert_nonfatal_once(!"unexpected address family");
      return true;
  }
}

void node_get_prim_orport(const node_t *node, vek_addr_port_t *ap_out) {
  check_addr_args(node, ap_out);
  // Set before the documents are looked at, so the output is well defined, and recognisably
  // invalid, when neither supplies a usable pair.
  set_null_ap(ap_out, AF_INET);
  if (node->ri &&
      vek_addr_port_is_valid(&node->ri->ipv4_addr, node->ri->ipv4_orport, 0))
    vek_addr_port_set(ap_out, &node->ri->ipv4_addr, node->ri->ipv4_orport);
  if (node->rs &&
      vek_addr_port_is_valid(&node->rs->ipv4_addr, node->rs->ipv4_orport, 0))
    vek_addr_port_set(ap_out, &node->rs->ipv4_addr, node->rs->ipv4_orport);
}

// Takes the first valid pair from descriptor, consensus entry and microdescriptor, in that order.
// Address and port come from the same document, never mixed, and the result is a null IPv6 address
// with port 0 when none has a valid pair.
void node_get_pref_ipv6_orport(const node_t *node, vek_addr_port_t *ap_out) {
  check_addr_args(node, ap_out);
  if (node->ri &&
      vek_addr_port_is_valid(&node->ri->ipv6_addr, node->ri->ipv6_orport, 0))
    vek_addr_port_set(ap_out, &node->ri->ipv6_addr, node->ri->ipv6_orport);
  else if (node->rs && vek_addr_port_is_valid(&node->rs->ipv6_addr,
                                              node->rs->ipv6_orport, 0))
    vek_addr_port_set(ap_out, &node->rs->ipv6_addr, node->rs->ipv6_orport);
  else if (node->md && vek_addr_port_is_valid(&node->md->ipv6_addr,
                                              node->md->ipv6_orport, 0))
    vek_addr_port_set(ap_out, &node->md->ipv6_addr, node->md->ipv6_orport);
  else
    set_null_ap(ap_out, AF_INET6);
}

bool node_has_ipv6_orport(const node_t *node) {
  vek_addr_port_t ap;
  node_get_pref_ipv6_orport(node, &ap);
  return vek_addr_port_is_valid(&ap.addr, ap.port, 0);
}

void node_get_prim_dirport(const node_t *node, vek_addr_port_t *ap_out) {
  check_addr_args(node, ap_out);
  set_null_ap(ap_out, AF_INET);
  if (node->ri &&
      vek_addr_port_is_valid(&node->ri->ipv4_addr, node->ri->ipv4_dirport, 0))
    vek_addr_port_set(ap_out, &node->ri->ipv4_addr, node->ri->ipv4_dirport);
  if (node->rs &&
      vek_addr_port_is_valid(&node->rs->ipv4_addr, node->rs->ipv4_dirport, 0))
    vek_addr_port_set(ap_out, &node->rs->ipv4_addr, node->rs->ipv4_dirport);
}

// There is no separate IPv6 directory port: the IPv6 address is paired with the IPv4 one's number,
// so an ipv4_dirport of 9030 is offered as port 9030 on ipv6_addr. Microdescriptors are not
// consulted.
void node_get_pref_ipv6_dirport(const node_t *node, vek_addr_port_t *ap_out) {
  check_addr_args(node, ap_out);
  if (node->ri &&
      vek_addr_port_is_valid(&node->ri->ipv6_addr, node->ri->ipv4_dirport, 0))
    vek_addr_port_set(ap_out, &node->ri->ipv6_addr, node->ri->ipv4_dirport);
  else if (node->rs && vek_addr_port_is_valid(&node->rs->ipv6_addr,
                                              node->rs->ipv4_dirport, 0))
    vek_addr_port_set(ap_out, &node->rs->ipv6_addr, node->rs->ipv4_dirport);
  else
    set_null_ap(ap_out, AF_INET6);
}

bool node_has_ipv6_dirport(const node_t *node) {
  vek_addr_port_t ap;
  node_get_pref_ipv6_dirport(node, &ap);
  return vek_addr_port_is_valid(&ap.addr, ap.port, 0);
}

// True only if IPv6 is allowed and an IPv6 ORPort really exists. It is chosen when the node is
// marked as preferring it or when there is no valid IPv4 ORPort to fall back from.
bool node_ipv6_or_preferred(const node_t *node) {
  if (!reachable_addr_use_ipv6(get_options()))
    return false;
  if (node->ipv6_preferred || !ipv4_orport_valid(node))
    return node_has_ipv6_orport(node);
  return false;
}

// A node preferring IPv6 but lacking an IPv6 ORPort still gets its IPv4 one. The output can be
// null, so callers must test it.
void node_get_pref_orport(const node_t *node, vek_addr_port_t *ap_out) {
  if (node_ipv6_or_preferred(node))
    node_get_pref_ipv6_orport(node, ap_out);
  else
    node_get_prim_orport(node, ap_out);
}

// Directory counterpart of node_ipv6_or_preferred, except that the preference comes from the
// options rather than from a mark on the node.
bool node_ipv6_dir_preferred(const node_t *node) {
  const or_options_t *options = get_options();
  if (!reachable_addr_use_ipv6(options))
    return false;
  vek_addr_port_t ap;
  node_get_prim_dirport(node, &ap);
  if (!vek_addr_port_is_valid(&ap.addr, ap.port, 0) ||
      reachable_addr_prefer_ipv6_dirport(options))
    return node_has_ipv6_dirport(node);
  return false;
}

void node_get_pref_dirport(const node_t *node, vek_addr_port_t *ap_out) {
  if (node_ipv6_dir_preferred(node))
    node_get_pref_ipv6_dirport(node, ap_out);
  else
    node_get_prim_dirport(node, ap_out);
}

// Holds at most two entries, IPv4 before IPv6, and may be empty. The caller owns the list and the
// separately allocated entries.
smartlist_t *node_get_all_orports(const node_t *node) {
  smartlist_t *out = smartlist_new();
  if (node->ri &&
      vek_addr_port_is_valid(&node->ri->ipv4_addr, node->ri->ipv4_orport, 0))
    smartlist_add(out, vek_addr_port_new(&node->ri->ipv4_addr,
                                         node->ri->ipv4_orport));
  else if (node->rs && vek_addr_port_is_valid(&node->rs->ipv4_addr,
                                              node->rs->ipv4_orport, 0))
    smartlist_add(out, vek_addr_port_new(&node->rs->ipv4_addr,
                                         node->rs->ipv4_orport));
  vek_addr_port_t v6;
  node_get_pref_ipv6_orport(node, &v6);
  if (vek_addr_port_is_valid(&v6.addr, v6.port, 0))
    smartlist_add(out, vek_addr_port_new(&v6.addr, v6.port));
  return out;
}

// Yields the address of the primary ORPort, hence a null IPv4 address if no document has a valid
// address and port together. node_get_address_string below tests the address alone.
void node_get_addr(const node_t *node, vek_addr_t *addr_out) {
  vek_addr_port_t ap;
  node_get_prim_orport(node, &ap);
  vek_addr_copy(addr_out, &ap.addr);
}

void node_get_address_string(const node_t *node, char *buf, size_t len) {
  const vek_addr_t *addr = nullptr;
  if (node->ri && vek_addr_is_valid(&node->ri->ipv4_addr, 0))
    addr = &node->ri->ipv4_addr;
  else if (node->rs && vek_addr_is_valid(&node->rs->ipv4_addr, 0))
    addr = &node->rs->ipv4_addr;
  // Must precede the write to buf[0], since a zero-length buffer has no room even for the
  // terminator. With room but no valid address, the result is the empty string.
  if (len == 0)
    return;
  buf[0] = '\0';
  if (addr)
    vek_addr_to_str(buf, addr, len, 0);
}

// Looks at addresses without ports, so it can be true while node_has_ipv6_orport is false.
bool node_has_ipv6_addr(const node_t *node) {
  return (node->ri && vek_addr_is_valid(&node->ri->ipv6_addr, 0)) ||
         (node->rs && vek_addr_is_valid(&node->rs->ipv6_addr, 0)) ||
         (node->md && vek_addr_is_valid(&node->md->ipv6_addr, 0));
}
