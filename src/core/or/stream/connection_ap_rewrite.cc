// The decision point between an application's request and the circuits:
// the destination is rewritten through the address map, answered locally
// when it can be, refused when the listener or the options forbid it,
// bound to its exit for ".exit" names, handed to the onion-service client
// for ".onion" names, and otherwise queued for (or attached to) a circuit.
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "app/config/safelogging.h"
#include "core/mainloop/connection.h"
#include "core/or/circuit/circuituse.h"
#include "core/or/stream/connection_ap_rewrite_internal.h"
#include "core/or/stream/connection_edge.h"
#include "core/or/stream/connection_edge_frontend.h"
#include "core/or/stream/edge_connection_st.h"
#include "core/or/reasons.h"
#include "core/or/relay/relay_msg_st.h"
#include "core/or/stream/socks_request_st.h"
#include "feature/client/addressmap.h"
#include "feature/client/predict_ports.h"
#include "feature/control/control_events.h"
#include "feature/hs/hs_common.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerset.h"
#include "lib/err/util_bug.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/log/ratelim.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "lib/string/util_string.h"
#include "lib/wallclock/approx_time.h"

namespace {

// What the rewrite phase learned about one request.
struct rewrite_result_t {
  // Kept so that an answer found locally can be reported under the name the application asked for,
  // after req->address has been overwritten.
  char orig_address[MAX_SOCKS_ADDR_LEN];  // lower-cased, before any rewrite
  time_t map_expires = std::numeric_limits<time_t>::max();
  // The source of the mapping that produced a ".exit" name.
  addressmap_entry_source_t exit_source = ADDRMAPSRC_NONE;
  // Set when req->address now holds a fresh virtual address, which the second map lookup and the
  // virtual-range check must leave alone.
  bool automapped = false;
  bool should_close = false;
  int end_reason = 0;
};

// For requests answered during the rewrite: the flag tells connection_mark_unattached_ap_ that the
// application has its reply.
constexpr int kRepliedDone =
    END_STREAM_REASON_DONE | END_STREAM_REASON_FLAG_ALREADY_SOCKS_REPLIED;
constexpr int kRepliedRefused = END_STREAM_REASON_SOCKSPROTOCOL |
                                END_STREAM_REASON_FLAG_ALREADY_SOCKS_REPLIED;

// Only records the decision; the stream is closed by connection_ap_handshake_rewrite_and_attach
// once the rewrite phase returns.
void close_with(rewrite_result_t *out, int reason) {
  out->should_close = true;
  out->end_reason = reason;
}

void bad_hostname_event(const char *address) {
  control_event_client_status(LOG_WARN, "SOCKS_BAD_HOSTNAME HOSTNAME=%s",
                              escaped(address));
}

// Limits cached DNS answers to the address families that this listener is set to use from the
// cache.
unsigned listener_cache_flags(const entry_connection_t *conn) {
  return (conn->entry_cfg.use_ipv4_cache ? AMR_FLAG_USE_IPV4_DNS : 0) |
         (conn->entry_cfg.use_ipv6_cache ? AMR_FLAG_USE_IPV6_DNS : 0);
}

bool is_ip_literal(const char *address) {
  vek_addr_t addr;
  return vek_addr_parse(&addr, address) >= 0;
}

// RESOLVE of a name the options automap: the name gets a virtual address.
void consider_automap(entry_connection_t *conn, rewrite_result_t *out) {
  socks_request_t *req = conn->socks_request;
  const or_options_t *options = get_options();
  // A literal address needs no virtual one, and other commands do not expect an address back, so
  // only a RESOLVE of a matching name goes on.
  if (req->command != SOCKS_COMMAND_RESOLVE || is_ip_literal(req->address) ||
      !options->AutomapHostsOnResolve ||
      !addressmap_address_should_automap(req->address, options))
    return;
  const entry_port_cfg_t &cfg = conn->entry_cfg;
  int type = RESOLVED_TYPE_IPV4;
  // SOCKS4 can carry only IPv4 answers, so it keeps that type whatever the listener prefers. Other
  // versions get IPv6 if the listener bars IPv4, prefers IPv6 while allowing it, or prefers IPv6
  // for automapping.
  if (req->version != 4 &&
      (!cfg.ipv4_traffic || (cfg.ipv6_traffic && cfg.prefer_ipv6) ||
       cfg.prefer_ipv6_automap))
    type = RESOLVED_TYPE_IPV6;
  char *virt =
      addressmap_register_virtual_address(type, vek_strdup(req->address));
  if (!virt) {
    log_warn(LD_APP, "Unable to automap address %s",
             escaped_safe_str(req->address));
    close_with(out, END_STREAM_REASON_INTERNAL);
    return;
  }
  log_info(LD_APP, "Automapping %s to %s",
           escaped_safe_str_client(req->address),
           safe_str_client_opts(nullptr, virt));
  // The request now names a literal address, so the RESOLVE is later answered by
  // answer_literal_resolve without a circuit.
  snprintf(req->address, sizeof(req->address), "%s", virt);
  vek_free(virt);
  out->automapped = true;
}

// RESOLVE_PTR: answered from the reverse cache, or refused for an
// internal address.
void consider_reverse_answer(entry_connection_t *conn,
                             rewrite_result_t *out) {
  socks_request_t *req = conn->socks_request;
  if (addressmap_rewrite_reverse(req->address, sizeof(req->address),
                                 listener_cache_flags(conn),
                                 &out->map_expires)) {
    // The lookup has overwritten req->address with the hostname found, so it is copied before the
    // field is reused.
    char *host = vek_strdup(req->address);
    const std::string shown =
        std::string("REVERSE[") + out->orig_address + "]";
    snprintf(req->address, sizeof(req->address), "%s", shown.c_str());
    connection_ap_handshake_socks_resolved(
        conn, RESOLVED_TYPE_HOSTNAME, strlen(host),
        reinterpret_cast<const uint8_t *>(host), -1);
    vek_free(host);
    close_with(out, kRepliedDone);
    return;
  }
  vek_addr_t addr;
  // An internal address means nothing to a remote resolver, so the lookup is refused here instead
  // of being sent through a circuit.
  if (get_options()->ClientDNSRejectInternalAddresses &&
      vek_addr_parse_PTR_name(&addr, req->address, AF_UNSPEC, 1) == 1 &&
      vek_addr_is_internal(&addr, 0)) {
    connection_ap_handshake_socks_resolved(conn, RESOLVED_TYPE_ERROR, 0,
                                           nullptr, -1);
    close_with(out, kRepliedRefused);
  }
}

// The rewrite phase: OUT says whether the stream must close, and why.
void connection_ap_handshake_rewrite(entry_connection_t *conn,
                                     rewrite_result_t *out) {
  socks_request_t *req = conn->socks_request;
  // Later suffix tests and map lookups compare text, so the case is folded before anything else
  // looks at the address.
  vek_strlower(req->address);
  snprintf(out->orig_address, sizeof(out->orig_address), "%s", req->address);
  log_debug(LD_APP, "Client asked for %s:%d",
            safe_str_client_opts(nullptr, req->address), int(req->port));

  // Tested before any mapping: an ".exit" name typed by the application is refused, while one
  // produced by the address map appears only later and is judged by its source in
  // bind_exit_hostname.
  if (strcmpend(req->address, ".exit") == 0) {
    static ratelim_t exit_warning = ratelim_init(900);
    log_fn_ratelim(&exit_warning, LOG_WARN, LD_APP,
                   "The  \".exit\" notation is disabled in Vek due to "
                   "security risks.");
    bad_hostname_event(req->address);
    close_with(out, END_STREAM_REASON_VEKPROTOCOL);
    return;
  }
  // An address that is already recorded stays, so a stream that comes through here again keeps its
  // first destination.
  if (!conn->original_dest_address)
    conn->original_dest_address = vek_strdup(req->address);

  const bool ptr = req->command == SOCKS_COMMAND_RESOLVE_PTR;
  // The user's own mappings come first, so automapping and the cache lookups below work on the
  // mapped name. Reverse lookups skip this step and use the reverse map instead.
  if (!ptr && addressmap_rewrite(req->address, sizeof(req->address),
                                 AMR_FLAG_USE_MAPADDRESS, &out->map_expires,
                                 &out->exit_source)) {
    control_event_stream_status(conn, STREAM_EVENT_REMAP,
                                REMAP_STREAM_SOURCE_CACHE);
  }
  consider_automap(conn, out);
  if (out->should_close)
    return;
  if (ptr) {
    consider_reverse_answer(conn, out);
    if (out->should_close)
      return;
  } else if (!out->automapped) {
    // Second lookup: turns an automapped address back into its name and applies tracked exits and
    // cached DNS answers. A name that was automapped just now is skipped, since the lookup would
    // undo the mapping.
    addressmap_entry_source_t source = ADDRMAPSRC_NONE;
    if (addressmap_rewrite(req->address, sizeof(req->address),
                           AMR_FLAG_USE_AUTOMAP | AMR_FLAG_USE_TRACKEXIT |
                               listener_cache_flags(conn),
                           &out->map_expires, &source)) {
      control_event_stream_status(conn, STREAM_EVENT_REMAP,
                                  REMAP_STREAM_SOURCE_CACHE);
      // The first mapping's source is kept if there was one; this one counts only if the first
      // lookup recorded none.
      if (out->exit_source == ADDRMAPSRC_NONE)
        out->exit_source = source;
    }
  }
  // A virtual address has meaning only through its mapping. If it is still here after the lookups,
  // the mapping is gone, and no relay could connect to it.
  if (!out->automapped && address_is_in_virtual_range(req->address)) {
    log_warn(LD_APP, "Missing mapping for virtual address '%s'. Refusing.",
             safe_str_client_opts(nullptr, req->address));
    close_with(out, END_STREAM_REASON_INTERNAL);
  }
}

enum class hostname_kind { normal, exit, onion, bad_onion };

// Looks at the text after the last dot of ADDRESS: ".exit" and ".onion"
// are cut off (an onion address keeps only its 56-letter label); a bad
// onion address is left whole, and *LABEL_LEN_OK says whether its label
// had the right length.
hostname_kind parse_extended_hostname(char *address, bool *label_len_ok) {
  char *dot = strrchr(address, '.');
  if (!dot)
    return hostname_kind::normal;
  if (!strcmp(dot + 1, "exit")) {
    *dot = '\0';
    return hostname_kind::exit;
  }
  if (strcmp(dot + 1, "onion"))
    return hostname_kind::normal;
  *dot = '\0';
  const char *label = address;
  bool ok = true;
  if (const char *sub = strrchr(address, '.')) {
    ok = address[0] != '.';
    label = sub + 1;
  }
  *label_len_ok = strlen(label) == HS_SERVICE_ADDR_LEN_BASE32;
  if (ok && *label_len_ok && hs_address_is_valid(label)) {
    // Source and target overlap when a subdomain is dropped, hence memmove; the extra byte moves
    // the terminating NUL as well.
    memmove(address, label, HS_SERVICE_ADDR_LEN_BASE32 + 1);
    return hostname_kind::onion;
  }
  *dot = '.';
  return hostname_kind::bad_onion;
}

// Binds CONN to the relay its ".exit" name (now cut off) gives. 0, or -1
// when the name must be refused.
int bind_exit_hostname(entry_connection_t *conn, const rewrite_result_t &rr) {
  socks_request_t *req = conn->socks_request;
  const char *shown = safe_str_client_opts(nullptr, req->address);
  // An automapped name came from an application's request, so accepting it would let applications
  // choose exits in spite of the earlier ".exit" ban.
  if (rr.exit_source == ADDRMAPSRC_AUTOMAP) {
    log_warn(LD_APP, "Automapped mapaddress for '%s.exit'. Refusing.",
             shown);
    bad_hostname_event(req->address);
    return -1;
  }
  // Neither a DNS answer nor the lack of a mapping should yield an ".exit" name, so both are
  // refused.
  if (rr.exit_source == ADDRMAPSRC_DNS ||
      rr.exit_source == ADDRMAPSRC_NONE) {
    log_warn(LD_BUG,
             "Address '%s.$fp.exit', with impossible source for the .exit "
             "part. Refusing.",
             shown);
    bad_hostname_event(req->address);
    return -1;
  }
  const or_options_t *options = get_options();
  const routerset_t *excluded =
      options->StrictNodes ? options->ExcludeExitNodes_
                           : options->ExcludeExitNodes;
  vek_str_wipe_and_free(conn->chosen_exit_name);
  const node_t *node = nullptr;
  if (char *dot = strrchr(req->address, '.')) {
    if (!dot[1]) {
      log_warn(LD_APP, "Malformed exit address '%s.exit'. Refusing.", shown);
      bad_hostname_event(req->address);
      return -1;
    }
    conn->chosen_exit_name = vek_strdup(dot + 1);
    node = node_get_by_nickname(conn->chosen_exit_name, 0);
    // An exit remembered by tracking was not asked for explicitly, so the stream gets a limited
    // number of tries with it.
    if (rr.exit_source == ADDRMAPSRC_TRACKEXIT)
      conn->chosen_exit_retries = 5;
    *dot = '\0';
  } else {
    // With no dot the whole name is the relay, and the destination becomes that relay's own
    // address.
    conn->chosen_exit_name = vek_strdup(req->address);
    node = node_get_by_nickname(conn->chosen_exit_name, 0);
    if (node)
      node_get_address_string(node, req->address, sizeof(req->address));
  }
  shown = safe_str_client_opts(nullptr, req->address);
  if (!node) {
    log_warn(LD_APP,
             "Unrecognized relay in exit address '%s.$fp.exit'. Refusing.",
             shown);
    return -1;
  }
  // A mapping that names a relay does not override the options: an excluded exit is refused here
  // too.
  if (excluded && routerset_contains_node(excluded, node)) {
    log_warn(LD_APP,
             "Excluded relay in exit address '%s.$fp.exit'. Refusing.",
             shown);
    return -1;
  }
  return 0;
}

// What every normal or exit host name must pass: a valid name, and what
// the listener lets through. 0, or the reason to close with.
int check_destination(const entry_connection_t *conn) {
  const socks_request_t *req = conn->socks_request;
  const char *shown = safe_str_client_opts(nullptr, req->address);
  if (address_is_invalid_destination(req->address, 1)) {
    bad_hostname_event(req->address);
    log_warn(LD_APP,
             "Destination '%s' seems to be an invalid hostname. Failing.",
             shown);
    return END_STREAM_REASON_VEKPROTOCOL;
  }
  const entry_port_cfg_t &cfg = conn->entry_cfg;
  // A listener with all three permissions off takes onion names only. Those have left before this
  // check, so what arrives here is refused whatever its form.
  if (!cfg.ipv4_traffic && !cfg.ipv6_traffic && !cfg.dns_request) {
    log_warn(LD_APP,
             "Refusing to connect to non-hidden-service hostname or IP "
             "address %s because Port has OnionTrafficOnly set (or "
             "NoDNSRequest, NoIPv4Traffic, and NoIPv6Traffic).",
             shown);
    return END_STREAM_REASON_ENTRYPOLICY;
  }
  vek_addr_t addr;
  // The parser gives the address family for a literal and a negative value for a hostname, so one
  // result picks which of the three listener permissions applies.
  const int family = vek_addr_parse(&addr, req->address);
  if (family == AF_INET6 && !cfg.ipv6_traffic) {
    log_warn(LD_APP, "Refusing to connect to IPv6 address %s because Port "
                     "has NoIPv6Traffic set.", shown);
  } else if (family == AF_INET && !cfg.ipv4_traffic) {
    log_warn(LD_APP, "Refusing to connect to IPv4 address %s because Port "
                     "has NoIPv4Traffic set.", shown);
  } else if (family < 0 && !cfg.dns_request) {
    log_warn(LD_APP, "Refusing to connect to hostname %s because Port has "
                     "NoDNSRequest set.", shown);
  } else {
    return 0;
  }
  return END_STREAM_REASON_ENTRYPOLICY;
}

// RESOLVE of a literal (an automapped name included): answered at once.
// 1 answered, 0 a name to resolve through a circuit.
int answer_literal_resolve(entry_connection_t *conn,
                           const rewrite_result_t &rr) {
  socks_request_t *req = conn->socks_request;
  vek_addr_t answer;
  if (vek_addr_parse(&answer, req->address) < 0)
    return 0;
  // The controller event should show the requested name and not the address that replaced it, so
  // the original goes back before the answer is sent.
  snprintf(req->address, sizeof(req->address), "%s", rr.orig_address);
  connection_ap_handshake_socks_resolved_addr(conn, &answer, -1);
  // The reply was sent by the call above; this only closes the stream, with a reason that says so.
  connection_mark_unattached_ap(conn, kRepliedDone);
  return 1;
}

// Last step for a request that needs a circuit. Without circ the stream joins the pending list and
// 0 is returned, meaning queued and not yet attached. With circ it is attached at once, and a
// failure closes the stream.
int attach(entry_connection_t *conn, origin_circuit_t *circ,
           crypt_path_t *cpath) {
  // Comes first, because marking the stream as pending asserts this state.
  ENTRY_TO_CONN(conn)->state = AP_CONN_STATE_CIRCUIT_WAIT;
  if (!circ) {
    connection_ap_mark_as_pending_circuit(conn);
    return 0;
  }
  if (connection_ap_handshake_attach_chosen_circuit(conn, circ, cpath) >= 0)
    return 0;
  if (!ENTRY_TO_CONN(conn)->marked_for_close)
    connection_mark_unattached_ap(conn, END_STREAM_REASON_CANT_ATTACH);
  return -1;
}

}  // namespace

// Returns 0 when the stream was answered, queued or attached, and -1 when it was refused. The
// refusals made here close the stream first, so the caller must not answer the application again.
// The order matters: mappings can change what kind of name it is, and onion names must branch off
// before the checks meant for ordinary destinations.
int connection_ap_handshake_rewrite_and_attach(entry_connection_t *conn,
                                               origin_circuit_t *circ,
                                               crypt_path_t *cpath) {
  socks_request_t *req = conn->socks_request;
  rewrite_result_t rr;
  connection_ap_handshake_rewrite(conn, &rr);
  if (rr.should_close) {
    connection_mark_unattached_ap(conn, rr.end_reason);
    // The mask strips the flag bits, so a request that was answered from the reverse cache counts
    // as success even though its stream is closing.
    return (rr.end_reason & END_STREAM_REASON_MASK) == END_STREAM_REASON_DONE
               ? 0
               : -1;
  }

  bool label_len_ok = false;
  const hostname_kind kind =
      parse_extended_hostname(req->address, &label_len_ok);
  if (kind == hostname_kind::bad_onion) {
    log_warn(LD_APP, "Invalid %shostname %s; rejecting",
             label_len_ok ? "onion " : "",
             safe_str_client_opts(nullptr, req->address));
    bad_hostname_event(req->address);
    // Must be recorded before the stream is closed, because closing builds the SOCKS reply that
    // reads this code.
    req->extended_error_code = SOCKS5_HS_BAD_ADDRESS;
    connection_mark_unattached_ap(conn, END_STREAM_REASON_VEKPROTOCOL);
    return -1;
  }
  if (kind == hostname_kind::onion) {
    // Automapping leaves a literal address in the request, which cannot end in ".onion".
    vek_assert(!rr.automapped);
    return connection_ap_handle_onion(conn, circ);
  }
  if (kind == hostname_kind::exit && bind_exit_hostname(conn, rr) < 0) {
    connection_mark_unattached_ap(conn, END_STREAM_REASON_VEKPROTOCOL);
    return -1;
  }
  // Runs after the exit name has been split off, so it judges the real destination and not the
  // relay part. Zero means that the destination may pass.
  if (const int reason = check_destination(conn)) {
    connection_mark_unattached_ap(conn, reason);
    return -1;
  }

  switch (req->command) {
    case SOCKS_COMMAND_CONNECT:
      if (connection_ap_check_connect(conn, circ) < 0)
        return -1;
      break;
    case SOCKS_COMMAND_RESOLVE:
      // Runs only after the listener checks, so even a literal or automapped address must be of a
      // family that the listener allows.
      if (answer_literal_resolve(conn, rr))
        return 0;
      // This name does need a circuit, so the use is noted for predicting later needs.
      rep_hist_note_used_resolve(approx_time());
      break;
    case SOCKS_COMMAND_RESOLVE_PTR:
      rep_hist_note_used_resolve(approx_time());
      break;
    default:
      vek_assert_nonfatal_once(false);
      break;
  }
  return attach(conn, circ, cpath);
}
