// The configured bridges. Each reload marks every bridge, appends a fresh
// one per Bridge line, and sweeps the marked ones.
#include "feature/client/bridges.h"

#include <array>
#include <cstring>
#include <string>

#include "feature/client/bridge_line.h"
#include "feature/client/bridges_internal.h"
#include "feature/client/marked_list.h"
#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/or/circuit/extend_info.h"
#include "core/or/circuit/extend_info_st.h"
#include "feature/client/transports.h"
#include "feature/nodelist/microdesc_st.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/routerinfo.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/routerstatus_st.h"
#include "lib/ctime/di_ops.h"
#include "lib/encoding/binascii.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"

namespace {

// Frees what the bridge took over from its line in bridge_add_from_config. Expects a non-null
// bridge; configured_bridges uses it to dispose of its elements.
void bridge_free(bridge_info_t *bridge) {
  vek_free(bridge->transport_name);
  smartlist_free_all(bridge->socks_args);
  vek_free_(bridge);
}

// Owns the bridge records. Pointers returned by the lookups below point into them and must not
// outlive the record.
marked_list<bridge_info_t, bridge_free> configured_bridges;

smartlist_t *bridge_list(void) { return configured_bridges.get(); }

// "address:port:identity:transport", the form the conflict warning uses;
// an unknown identity and a missing transport are empty.
std::string describe(const vek_addr_t *addr, uint16_t port,
                     const char *identity, const char *transport) {
  std::string out = fmt_addrport(addr, port);
  out += ':';
  if (!bridge_identity_is_unknown(identity))
    out += hex_str(identity, BRIDGE_DIGEST_LEN);
  out += ':';
  if (transport)
    out += transport;
  return out;
}

// Two missing transports are equal, a missing one never equals a named one, and names are compared
// with case.
bool same_transport(const char *a, const char *b) {
  return (!a && !b) || (a && b && !strcmp(a, b));
}

void log_new_bridge(const bridge_line_t *line) {
  log_debug(LD_GENERAL, "Registering bridge at %s (transport: %s) (%s)",
            fmt_addrport(&line->addr, line->port),
            line->transport_name ? line->transport_name : "no transport",
            bridge_identity_is_unknown(line->digest)
                ? "no key listed"
                : hex_str(line->digest, BRIDGE_DIGEST_LEN));
  if (!line->socks_args)
    return;
  // A line without arguments has a null list, so an empty list here means the record was built
  // wrongly.
  vek_assert(smartlist_len(line->socks_args) > 0);
  log_debug(LD_GENERAL, "Bridge uses %d SOCKS arguments:",
            smartlist_len(line->socks_args));
  int n = 0;
  for (const char *arg : smartlist_items<const char>(line->socks_args))
    log_debug(LD_CONFIG, "%d: %s", ++n, arg);
}

// The line replaces every live bridge at its address and port; a
// different identity or transport there is worth a warning.
void bridge_resolve_conflicts(const bridge_line_t *line) {
  for (bridge_info_t *b : smartlist_items<bridge_info_t>(bridge_list())) {
    // Bridges already marked are passed over, so those left from before a reload cause no
    // warnings; only lines of the same configuration can conflict.
    if (b->to_remove || b->port != line->port ||
        vek_addr_compare(&b->addr, &line->addr, CMP_EXACT))
      continue;
    // Marked even when the lines agree fully, so a repeated line leaves one live bridge, the
    // latest. Freeing is left to the sweep, which keeps the list intact during this walk.
    b->to_remove = 1;
    if (vek_memeq(b->identity, line->digest, BRIDGE_DIGEST_LEN) &&
        same_transport(b->transport_name, line->transport_name))
      continue;
    const std::string old_desc =
        describe(&b->addr, b->port, b->identity, b->transport_name);
    const std::string new_desc = describe(&line->addr, line->port,
                                          line->digest, line->transport_name);
    log_warn(LD_GENERAL,
             "Tried to add bridge '%s', but we found a conflict with the "
             "already registered bridge '%s'. We will discard the old bridge "
             "and keep '%s'. If this is not what you wanted, please change "
             "your configuration file accordingly.",
             new_desc.c_str(), old_desc.c_str(), new_desc.c_str());
  }
}

bool same_addrport(const bridge_info_t *b, const vek_addr_t *addr,
                   uint16_t port) {
  return b->port == port && !vek_addr_compare(&b->addr, addr, CMP_EXACT);
}

// NODE's OR addresses and ports, IPv4 then IPv6: those of its descriptor,
// else of its consensus entry, else its microdescriptor's IPv6 one. An
// absent one is the null address and port 0.
std::array<vek_addr_port_t, 2> node_or_addrports(const node_t *node) {
  std::array<vek_addr_port_t, 2> out{};
  vek_addr_make_null(&out[0].addr, AF_INET);
  vek_addr_make_null(&out[1].addr, AF_INET6);
  auto set = [](vek_addr_port_t &ap, const vek_addr_t &addr, uint16_t port) {
    vek_addr_copy(&ap.addr, &addr);
    ap.port = port;
  };
  // One source is used as a whole: a descriptor without an IPv6 address leaves that slot empty
  // even if the consensus entry has one.
  if (node->ri) {
    set(out[0], node->ri->ipv4_addr, node->ri->ipv4_orport);
    set(out[1], node->ri->ipv6_addr, node->ri->ipv6_orport);
  } else if (node->rs) {
    set(out[0], node->rs->ipv4_addr, node->rs->ipv4_orport);
    set(out[1], node->rs->ipv6_addr, node->rs->ipv6_orport);
  } else if (node->md) {
    set(out[1], node->md->ipv6_addr, node->md->ipv6_orport);
  }
  return out;
}

// The live bridge configured at ADDR:PORT, or null.
bridge_info_t *find_bridge_by_addrport(const vek_addr_t *addr,
                                       uint16_t port) {
  // The first live match wins. The conflict check in bridge_add_from_config keeps at most one live
  // bridge per address and port, so the order of the list does not matter here.
  for (bridge_info_t *b : smartlist_items<bridge_info_t>(bridge_list())) {
    if (!b->to_remove && same_addrport(b, addr, port))
      return b;
  }
  return nullptr;
}

}  // namespace

void mark_bridge_list(void) { configured_bridges.mark(); }

// Consumes bridge_line. Freeing it clears only the local pointer, so the caller's copy dangles
// afterwards and must not be used.
void bridge_add_from_config(bridge_line_t *bridge_line) {
  vek_assert(bridge_line);
  log_new_bridge(bridge_line);
  // Must run before the new bridge joins the list, or it would find that bridge at the same
  // address and mark it too.
  bridge_resolve_conflicts(bridge_line);
  // Zeroed memory leaves to_remove at 0, so the new bridge is live and survives the sweep that
  // ends a reload.
  auto *b = static_cast<bridge_info_t *>(vek_malloc_zero(sizeof(bridge_info_t)));
  vek_addr_copy(&b->configured_addrport.addr, &bridge_line->addr);
  b->configured_addrport.port = bridge_line->port;
  vek_addr_copy(&b->addr, &bridge_line->addr);
  b->port = bridge_line->port;
  memcpy(b->identity, bridge_line->digest, BRIDGE_DIGEST_LEN);
  b->transport_name = bridge_line->transport_name;
  b->socks_args = bridge_line->socks_args;
  b->desc_download.schedule = DL_SCHED_BRIDGE;
  b->desc_download.increment_on = DL_SCHED_INCREMENT_ATTEMPT;
  // The strings now belong to the bridge; without these two resets, freeing the line would free
  // them while the bridge still points at them.
  bridge_line->transport_name = nullptr;
  bridge_line->socks_args = nullptr;
  smartlist_add(bridge_list(), b);
  bridge_line_free(bridge_line);
}

void sweep_bridge_list(void) { configured_bridges.sweep(); }

void bridges_free_all(void) { configured_bridges.free_all(); }

const smartlist_t *bridge_list_get(void) { return bridge_list(); }

bool bridge_list_exists(void) { return configured_bridges.exists(); }

// An identity of all zero bytes stands for a Bridge line that gave none.
bool bridge_identity_is_unknown(const char *identity) {
  return safe_mem_is_zero(identity, BRIDGE_DIGEST_LEN);
}

// Returns null for an unknown identity, so that callers do not take the zero bytes for a real
// digest. Otherwise the pointer leads into the bridge and is not a terminated string.
const char *bridge_get_rsa_id_digest(const bridge_info_t *bridge) {
  vek_assert(bridge);
  return bridge_identity_is_unknown(bridge->identity) ? nullptr
                                                      : bridge->identity;
}

// Gives the address as it was configured, which is kept apart from the addr and port that the
// lookups compare.
const vek_addr_port_t *bridge_get_addr_port(const bridge_info_t *bridge) {
  vek_assert(bridge);
  return &bridge->configured_addrport;
}

const char *bridget_get_transport_name(const bridge_info_t *bridge) {
  vek_assert(bridge);
  return bridge->transport_name;
}

download_status_t *bridge_get_dl_status(bridge_info_t *bridge) {
  vek_assert(bridge);
  return &bridge->desc_download;
}

// True only for a bridge that names a transport which is not registered now; a bridge without a
// transport is never invalid. The answer can change as transports are registered.
bool bridge_has_invalid_transport(const bridge_info_t *bridge) {
  vek_assert(bridge);
  return bridge->transport_name &&
         !transport_get_by_name(bridge->transport_name);
}

bridge_info_t *get_configured_bridge_by_addr_port_digest(
    const vek_addr_t *addr, uint16_t port, const char *digest) {
  for (bridge_info_t *b : smartlist_items<bridge_info_t>(bridge_list())) {
    if (b->to_remove)
      continue;
    // The address decides only if one side lacks an identity. A bridge with a known identity is
    // not matched by address when the caller gives a different digest.
    if ((bridge_identity_is_unknown(b->identity) || !digest) &&
        same_addrport(b, addr, port))
      return b;
    if (digest && vek_memeq(b->identity, digest, BRIDGE_DIGEST_LEN))
      return b;
  }
  return nullptr;
}

// Stricter than get_configured_bridge_by_addr_port_digest: address and port must always match, and
// the digest can only rule a bridge out, when both identities are known and differ.
bridge_info_t *get_configured_bridge_by_exact_addr_port_digest(
    const vek_addr_t *addr, uint16_t port, const char *digest) {
  for (bridge_info_t *b : smartlist_items<bridge_info_t>(bridge_list())) {
    if (b->to_remove || !same_addrport(b, addr, port))
      continue;
    if (!digest || bridge_identity_is_unknown(b->identity) ||
        vek_memeq(b->identity, digest, BRIDGE_DIGEST_LEN))
      return b;
  }
  return nullptr;
}

bool addr_is_a_configured_bridge(const vek_addr_t *addr, uint16_t port,
                                 const char *digest) {
  vek_assert(addr);
  return get_configured_bridge_by_addr_port_digest(addr, port, digest) !=
         nullptr;
}

bool extend_info_is_a_configured_bridge(const extend_info_t *ei) {
  // The identity is used only if the extend info supports ntor; otherwise the null digest makes
  // the lookup go by address and port alone.
  const char *digest =
      extend_info_supports_ntor(ei) ? ei->identity_digest : nullptr;
  const vek_addr_port_t &first = ei->orports[0];
  const vek_addr_port_t &second = ei->orports[1];
  IF_BUG_ONCE(vek_addr_family(&first.addr) == AF_UNSPEC) {
    return false;
  }
  if (addr_is_a_configured_bridge(&first.addr, first.port, digest))
    return true;
  // The second address is optional, so an unset one simply means no match, while an unset first
  // one is reported as a bug above.
  return vek_addr_family(&second.addr) != AF_UNSPEC &&
         addr_is_a_configured_bridge(&second.addr, second.port, digest);
}

bool node_is_a_configured_bridge(const node_t *node) {
  // A zero identity would equal that of every bridge whose identity is unknown, so it must be
  // refused before the comparison below.
  if (BUG(safe_mem_is_zero(node->identity, DIGEST_LEN)))
    return false;
  for (const bridge_info_t *b : smartlist_items<bridge_info_t>(bridge_list())) {
    if (!b->to_remove && vek_memeq(b->identity, node->identity, DIGEST_LEN))
      return true;
  }
  // No live bridge has this identity by now, so the address search can only find bridges
  // configured without one. The digest is still passed, because a null one would also match
  // bridges known to be a different relay.
  for (const vek_addr_port_t &ap : node_or_addrports(node)) {
    // Skips the empty slots that node_or_addrports leaves as null address and port 0.
    if (vek_addr_port_is_valid_ap(&ap, 0) &&
        addr_is_a_configured_bridge(&ap.addr, ap.port, node->identity))
      return true;
  }
  return false;
}

// Returns null when bridges are off or none exist, else a new list whose digests are copies; the
// caller frees both. A bridge with an unknown identity contributes its zero bytes, so the list can
// hold entries that name no relay.
smartlist_t *list_bridge_identities(void) {
  if (!get_options()->UseBridges || !bridge_list_exists())
    return nullptr;
  smartlist_t *out = smartlist_new();
  for (const bridge_info_t *b : smartlist_items<bridge_info_t>(bridge_list()))
    smartlist_add(out, vek_memdup(b->identity, BRIDGE_DIGEST_LEN));
  return out;
}

// The status returned is part of the bridge record, so changes through it take effect on the
// bridge, and it is gone once the bridge is swept.
download_status_t *get_bridge_dl_status_by_id(const char *digest) {
  if (!digest || !get_options()->UseBridges || !bridge_list_exists())
    return nullptr;
  for (bridge_info_t *b : smartlist_items<bridge_info_t>(bridge_list())) {
    if (vek_memeq(b->identity, digest, BRIDGE_DIGEST_LEN))
      return &b->desc_download;
  }
  return nullptr;
}

// Null means either that no live bridge is at that address or that the bridge there uses no
// transport; callers cannot tell the two apart. The string stays owned by the bridge.
const char *find_transport_name_by_bridge_addrport(const vek_addr_t *addr,
                                                   uint16_t port) {
  const bridge_info_t *bridge = find_bridge_by_addrport(addr, port);
  return bridge ? bridge->transport_name : nullptr;
}

// The list remains owned by the bridge. Null covers both an unknown address and a bridge without
// arguments.
const smartlist_t *get_socks_args_by_bridge_addrport(const vek_addr_t *addr,
                                                     uint16_t port) {
  const bridge_info_t *bridge = find_bridge_by_addrport(addr, port);
  return bridge ? bridge->socks_args : nullptr;
}

// Returns 0 with a null transport when no bridge is there or it needs none, 0 with the transport
// when it is registered, and -1 when the bridge names one that is not. Callers must check the
// result, since a null transport alone does not tell a direct connection from a missing one.
int get_transport_by_bridge_addrport(const vek_addr_t *addr, uint16_t port,
                                     const transport_t **transport) {
  *transport = nullptr;
  const char *name = find_transport_name_by_bridge_addrport(addr, port);
  if (!name)
    return 0;
  *transport = transport_get_by_name(name);
  if (*transport)
    return 0;
  log_warn(LD_GENERAL,
           "The bridge at %s uses the pluggable transport '%s', but no "
           "ClientTransportPlugin line configures it.",
           fmt_addrport(addr, port), name);
  return -1;
}

bridge_info_t *get_configured_bridge_by_routerinfo(const routerinfo_t *ri) {
  for (bridge_info_t *b : smartlist_items<bridge_info_t>(bridge_list())) {
    if (b->to_remove)
      continue;
    // An equal identity settles it, even if the descriptor lists other addresses than the Bridge
    // line.
    if (vek_memeq(b->identity, ri->cache_info.identity_digest,
                  BRIDGE_DIGEST_LEN))
      return b;
    vek_addr_port_t ap;
    vek_addr_copy(&ap.addr, &b->addr);
    ap.port = b->port;
    // Addresses count only for bridges without an identity. A known identity that differs from the
    // descriptor's must not be overridden by a shared address.
    if (bridge_identity_is_unknown(b->identity) && router_has_orport(ri, &ap))
      return b;
  }
  return nullptr;
}

bool routerinfo_is_a_configured_bridge(const routerinfo_t *ri) {
  return get_configured_bridge_by_routerinfo(ri) != nullptr;
}
