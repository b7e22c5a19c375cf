// Bridge descriptors: fetched on each bridge's schedule, from the bridge
// itself or from a bridge authority, and what a client learns when a
// descriptor or a link names a bridge's identity.
#include <cstring>
#include <string>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "app/config/safelogging.h"
#include "core/mainloop/connection_query.h"
#include "core/or/conn_type.h"
#include "core/or/policy/reachable_addr.h"
#include "feature/client/bridges.h"
#include "feature/client/bridges_internal.h"
#include "feature/client/entrynodes.h"
#include "feature/client/entrynodes_internal.h"
#include "feature/client/transports.h"
#include "feature/dirclient/dirclient.h"
#include "feature/dirclient/dlstatus.h"
#include "feature/nodelist/describe.h"
#include "feature/nodelist/dirlist.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/routerset.h"
#include "feature/nodelist/routerstatus_st.h"
#include "lib/ctime/di_ops.h"
#include "lib/encoding/binascii.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/wallclock/approx_time.h"

namespace {

// Gets bridge descriptors and applies what they teach. The periodic pass,
// fetch_bridge_descriptors, walks the configured list and hands a due bridge to
// fetch_one_bridge_descriptor, which asks the bridge itself or a bridge authority; a retry goes
// straight to the direct fetch. Descriptors and identities proven on a link come back through the
// two learned_ functions, which fill in an unknown identity and pass it to the guard code. All of
// them work on the shared bridge_info_t entries, whose download status says when to ask and whose
// configured address overrides the one in a descriptor.
bool firewall_allows(const bridge_info_t *bridge) {
  return reachable_addr_allows_addr(&bridge->addr, bridge->port,
                                    FIREWALL_CONN_OR, 0, 0);
}

bool excluded(const or_options_t *options, const bridge_info_t *bridge) {
  return routerset_contains_bridge(options->ExcludeNodes, bridge);
}

// The impossible mark makes the periodic pass skip this bridge from now on, so that pass gives the
// warning once and not at each scheduled attempt.
void warn_excluded(bridge_info_t *bridge) {
  download_status_mark_impossible(&bridge->desc_download);
  log_warn(LD_APP, "Not using bridge at %s: it is in ExcludeNodes.",
           safe_str_client_opts(nullptr,
                                fmt_and_decorate_addr(&bridge->addr)));
}

// Moves one address of ENTRY (a descriptor or a consensus entry: IPV4,
// IPV4_PORT, IPV6, IPV6_PORT) to the address BRIDGE was configured with,
// unless one of them is it already. WHAT ("routerinfo", "routerstatus")
// and NAME go into the log line.
// False when the configured address has an unknown family.
bool align_entry_address(const bridge_info_t *bridge, vek_addr_t &ipv4,
                         uint16_t &ipv4_port, vek_addr_t &ipv6,
                         uint16_t &ipv6_port, const char *what,
                         const char *name) {
  // Address and port must both agree. The right IPv4 address on port 9001, when the Bridge line
  // says 443, is no match and gets rewritten below.
  const bool matches_v4 = ipv4_port == bridge->port &&
                          !vek_addr_compare(&ipv4, &bridge->addr, CMP_EXACT);
  const bool matches_v6 = ipv6_port == bridge->port &&
                          !vek_addr_compare(&ipv6, &bridge->addr, CMP_EXACT);
  if (matches_v4 || matches_v6)
    return true;
  // Only the slot of the configured family is overwritten. The other family keeps what the entry
  // said, so a node can end up with both, which is why choose_node_family runs afterwards.
  switch (vek_addr_family(&bridge->addr)) {
    case AF_INET6:
      vek_addr_copy(&ipv6, &bridge->addr);
      ipv6_port = bridge->port;
      break;
    case AF_INET:
      vek_addr_copy(&ipv4, &bridge->addr);
      ipv4_port = bridge->port;
      break;
    default:
      log_err(LD_BUG, "Address family not supported: %d.",
              vek_addr_family(&bridge->addr));
      // The caller stops at false, so no family preference is set from an entry that could not be
      // aligned.
      return false;
  }
  log_info(LD_DIR, "Adjusted bridge %s for '%s' to match configured "
           "address %s.", what, name,
           fmt_addrport(&bridge->addr, bridge->port));
  return true;
}

// After an entry of NODE was aligned: whether NODE prefers its IPv6
// ORPort, and a notice when it has both families. IPV6 is the entry's.
void choose_node_family(const bridge_info_t *bridge, node_t *node,
                        const vek_addr_t &ipv6, const char *name) {
  const or_options_t *options = get_options();
  const bool has_ipv6 = !vek_addr_is_null(&ipv6);
  // With -1 the family of the Bridge line decides; with another value the general ORPort
  // preference does, whatever family the line used.
  const bool by_bridge_line = options->ClientPreferIPv6ORPort == -1;
  const bool prefer_ipv6 =
      by_bridge_line ? vek_addr_family(&bridge->addr) == AF_INET6
                     : reachable_addr_prefer_ipv6_orport(options);
  // A preference for IPv6 counts only if the entry has such an address: an IPv4-only entry leaves
  // the flag false even when the options prefer IPv6. The flag is stored before the node is asked
  // for its preferred ORPort, so the notice can name the address chosen here.
  node->ipv6_preferred = has_ipv6 && prefer_ipv6;
  if (!has_ipv6)
    return;
  vek_addr_port_t preferred;
  node_get_pref_orport(node, &preferred);
  log_notice(LD_CONFIG, "Bridge '%s' has both an IPv4 and an IPv6 address.  "
             "Will prefer using its %s address (%s) based on %s.", name,
             node->ipv6_preferred ? "IPv6" : "IPv4",
             fmt_addrport(&preferred.addr, preferred.port),
             by_bridge_line ? "the configured Bridge address"
                            : "ClientPreferIPv6ORPort");
}

// NODE's descriptor and consensus entry name the address BRIDGE was
// configured with, which is the one we reach it at.
void rewrite_node_address_for_bridge(const bridge_info_t *bridge,
                                     node_t *node) {
  // The descriptor goes first and the consensus entry second. When a node has both, the second
  // call to choose_node_family writes ipv6_preferred last and so has the final say.
  if (routerinfo_t *ri = node->ri) {
    if (!align_entry_address(bridge, ri->ipv4_addr, ri->ipv4_orport,
                             ri->ipv6_addr, ri->ipv6_orport, "routerinfo",
                             ri->nickname))
      return;
    choose_node_family(bridge, node, ri->ipv6_addr, ri->nickname);
  }
  if (routerstatus_t *rs = node->rs) {
    if (!align_entry_address(bridge, rs->ipv4_addr, rs->ipv4_orport,
                             rs->ipv6_addr, rs->ipv6_orport, "routerstatus",
                             rs->nickname))
      return;
    choose_node_family(bridge, node, rs->ipv6_addr, rs->nickname);
  }
}

// Asks BRIDGE for its own descriptor over a one-hop tunnel.
void launch_direct_bridge_descriptor_fetch(bridge_info_t *bridge) {
  const or_options_t *options = get_options();
  // The running fetch is looked up by address and port, not by identity, so this also works for a
  // bridge whose identity is still unknown.
  if (connection_get_by_type_addr_port_purpose(
          CONN_TYPE_DIR, &bridge->addr, bridge->port,
          DIR_PURPOSE_FETCH_SERVERDESC))
    return;  // one is on its way already
  if (bridge_has_invalid_transport(bridge)) {
    download_status_mark_impossible(&bridge->desc_download);
    log_warn(LD_CONFIG, "Can't use bridge at %s: there is no configured "
             "transport called \"%s\".",
             fmt_and_decorate_addr(&bridge->addr),
             bridget_get_transport_name(bridge));
    return;
  }
  // Tested here as well as in the periodic pass, because retry_bridge_descriptor_fetch_directly
  // arrives without passing that check.
  if (excluded(options, bridge)) {
    warn_excluded(bridge);
    return;
  }
  // Unlike the two refusals above, this one leaves the download status alone, so the bridge is
  // tried again when its schedule next comes due.
  if (!firewall_allows(bridge)) {
    log_notice(LD_CONFIG, "Tried to fetch a descriptor directly from a "
               "bridge, but that bridge is not reachable through our "
               "firewall.");
    return;
  }
  // The node may exist from an earlier descriptor; its addresses are brought in line with the
  // Bridge line before the request is built.
  if (node_t *node = node_get_mutable_by_id(bridge->identity))
    rewrite_node_address_for_bridge(bridge, node);

  vek_addr_port_t or_ap;
  vek_addr_copy(&or_ap.addr, &bridge->addr);
  or_ap.port = bridge->port;
  directory_request_t *req =
      directory_request_new(DIR_PURPOSE_FETCH_SERVERDESC);
  directory_request_set_or_addr_port(req, &or_ap);
  // While the identity is unknown these are twenty zero bytes; the real digest is then learned
  // from the link or the descriptor.
  directory_request_set_directory_id_digest(req, bridge->identity);
  directory_request_set_router_purpose(req, ROUTER_PURPOSE_BRIDGE);
  directory_request_set_resource(req, "authority.z");
  // Without a guard state the request is still sent, just with none attached.
  if (circuit_guard_state_t *guard_state =
          get_guard_state_for_bridge_desc_fetch(bridge))
    directory_request_set_guard_state(req, guard_state);
  directory_initiate_request(req);
  directory_request_free(req);
}

// One bridge of the periodic pass, due at NOW.
void fetch_one_bridge_descriptor(const or_options_t *options,
                                 bridge_info_t *bridge, int n_authorities,
                                 time_t now) {
  const char *scrubbed =
      safe_str_client_opts(nullptr, fmt_and_decorate_addr(&bridge->addr));
  // Comes before the attempt is counted, so an excluded bridge goes straight to the impossible
  // mark.
  if (excluded(options, bridge)) {
    warn_excluded(bridge);
    return;
  }
  // Counted before the route is chosen, so a bridge that turns out to be blocked by the firewall
  // also waits for its next slot and is not retried on every pass.
  download_status_increment_attempt(&bridge->desc_download, scrubbed, now);

  const bool identity_known = !bridge_identity_is_unknown(bridge->identity);
  // An authority is asked by fingerprint, so a bridge with an unknown identity can only be asked
  // directly.
  const bool can_use_authority = n_authorities > 0 && identity_known;
  bool ask_directly =
      !can_use_authority || !options->UpdateBridgesFromAuthority;
  log_debug(LD_DIR, "ask_bridge_directly=%d (%d, %d, %d)", ask_directly,
            !identity_known, !options->UpdateBridgesFromAuthority,
            !n_authorities);
  // The firewall matters only for the direct route. Example: one authority, a known identity and
  // UpdateBridgesFromAuthority off give ask_directly true; if the firewall blocks the bridge, the
  // authority is asked after all. With an unknown identity there is no such fallback and the
  // bridge is skipped.
  if (ask_directly && !firewall_allows(bridge)) {
    log_notice(LD_DIR, "Bridge at '%s' isn't reachable by our firewall "
               "policy. %s.",
               fmt_addrport(&bridge->addr, bridge->port),
               can_use_authority ? "Asking bridge authority instead"
                                 : "Skipping");
    if (!can_use_authority)
      return;
    ask_directly = false;
  }
  if (ask_directly) {
    launch_direct_bridge_descriptor_fetch(bridge);
    return;
  }
  // The resource is "fp/", the 20-byte identity as 40 hex digits, and ".z".
  const std::string resource =
      "fp/" + std::string(hex_str(bridge->identity, BRIDGE_DIGEST_LEN)) +
      ".z";
  log_info(LD_DIR, "Fetching bridge info '%s' from bridge authority.",
           resource.c_str());
  directory_get_from_dirserver(DIR_PURPOSE_FETCH_SERVERDESC,
                               ROUTER_PURPOSE_BRIDGE, resource.c_str(), 0,
                               DL_WANT_AUTHORITY);
}

}  // namespace

void fetch_bridge_descriptors(const or_options_t *options, time_t now) {
  // The existence test comes first because bridge_list_get would create an empty list. While
  // transport proxies are still being set up nothing is asked and no attempt is used up, so the
  // bridges stay due for a later pass.
  if (!bridge_list_exists() || pt_proxies_configuration_pending())
    return;
  const int n_authorities = get_n_authorities(BRIDGE_DIRINFO);
  for (bridge_info_t *bridge :
       smartlist_items<bridge_info_t>(bridge_list_get())) {
    // One marked impossible (excluded, transport missing) stays so until
    // the next reload: asking again would only repeat its warning.
    if (download_status_get_n_attempts(&bridge->desc_download) !=
            IMPOSSIBLE_TO_DOWNLOAD &&
        download_status_is_ready(&bridge->desc_download, now))
      fetch_one_bridge_descriptor(options, bridge, n_authorities, now);
  }
}

void retry_bridge_descriptor_fetch_directly(const char *digest) {
  for (bridge_info_t *bridge :
       smartlist_items<bridge_info_t>(bridge_list_get())) {
    // The first bridge with this identity is asked, and the search ends there. The schedule is
    // neither consulted nor advanced: this request is extra to the periodic attempts.
    if (vek_memeq(bridge->identity, digest, BRIDGE_DIGEST_LEN)) {
      launch_direct_bridge_descriptor_fetch(bridge);
      return;
    }
  }
}

void learned_router_identity(const vek_addr_t *addr, uint16_t port,
                             const char *rsa_digest,
                             const ed25519_public_key_t *) {
  bridge_info_t *bridge =
      get_configured_bridge_by_exact_addr_port_digest(addr, port, rsa_digest);
  // A bridge with a known identity needs nothing here, so repeated links to it cause no further
  // notices or guard updates.
  if (!bridge || !bridge_identity_is_unknown(bridge->identity))
    return;
  memcpy(bridge->identity, rsa_digest, BRIDGE_DIGEST_LEN);
  const char *transport = find_transport_name_by_bridge_addrport(addr, port);
  const std::string with_transport =
      transport ? " (with transport '" + std::string(transport) + "')" : "";
  log_notice(LD_DIR, "Learned fingerprint %s for bridge %s%s.",
             hex_str(rsa_digest, BRIDGE_DIGEST_LEN), fmt_addrport(addr, port),
             with_transport.c_str());
  // The guard is named by its configured address and port, the key that was already known before
  // the identity was.
  entry_guard_learned_bridge_identity(&bridge->configured_addrport,
                                      rsa_digest);
}

void learned_bridge_descriptor(routerinfo_t *ri, int from_cache,
                               int desc_is_new) {
  vek_assert(ri);
  vek_assert(ri->purpose == ROUTER_PURPOSE_BRIDGE);
  const or_options_t *options = get_options();
  if (!options->UseBridges)
    return;
  // Taken before this bridge is marked running. Counted later, the bridge itself could be
  // included, and the retry at the end would then be skipped for the very first one.
  const bool first_time = num_bridges_usable(false) < 1;
  bridge_info_t *bridge = get_configured_bridge_by_routerinfo(ri);
  const char *digest = ri->cache_info.identity_digest;
  // Done before the null test, so the router is marked running even if no configured bridge
  // matches it.
  router_set_status(digest, true);
  if (!bridge)
    return;
  const time_t now = approx_time();
  // The reset comes first because it starts the schedule over; the delay is then written on top. A
  // cached descriptor leaves the schedule as it was, so a fresh copy is still fetched when due.
  if (!from_cache) {
    download_status_reset(&bridge->desc_download);
    bridge->desc_download.next_attempt_at =
        now + options->TestingBridgeDownloadInitialDelay;
  }
  node_t *node = node_get_mutable_by_id(digest);
  // The descriptor must already be in the node list when this function is called.
  vek_assert(node);
  rewrite_node_address_for_bridge(bridge, node);
  if (bridge_identity_is_unknown(bridge->identity)) {
    memcpy(bridge->identity, digest, BRIDGE_DIGEST_LEN);
    log_notice(LD_DIR, "Learned identity %s for bridge at %s:%d",
               hex_str(digest, BRIDGE_DIGEST_LEN),
               fmt_and_decorate_addr(&bridge->addr), bridge->port);
  }
  // Told on every matching descriptor, even when the identity was known before, unlike in
  // learned_router_identity.
  entry_guard_learned_bridge_identity(&bridge->configured_addrport, digest);
  if (desc_is_new)
    log_notice(LD_DIR, "new bridge descriptor '%s' (%s): %s", ri->nickname,
               from_cache ? "cached" : "fresh", router_describe(ri));
  // No bridge was usable until now, so directory downloads that had nowhere to go get another try.
  if (first_time)
    routerlist_retry_directory_downloads(now);
}
