// What a rewritten request must pass before it waits for a circuit: the
// CONNECT checks (ports, private addresses, address families, the
// network itself as destination, exit enclaves, plaintext ports), and
// handing onion addresses to the onion-service client.
#include <sys/socket.h>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "app/config/safelogging.h"
#include "core/or/stream/connection_ap_rewrite_internal.h"
#include "core/or/stream/connection_edge.h"
#include "core/or/stream/connection_edge_frontend.h"
#include "core/or/stream/edge_connection_st.h"
#include "core/or/reasons.h"
#include "core/or/relay/relay_msg_st.h"
#include "core/or/stream/socks_request_st.h"
#include "feature/client/predict_ports.h"
#include "feature/control/control_events.h"
#include "feature/hs/hs_cache.h"
#include "feature/hs/hs_client.h"
#include "feature/hs/hs_common.h"
#include "feature/hs/hs_ident.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/nodelist.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/binascii.h"
#include "lib/log/log.h"
#include "lib/log/ratelim.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "lib/net/hostname.h"
#include "lib/wallclock/approx_time.h"

namespace {

// The log lines here take the destination from this helper, so the client's safe-logging option
// decides whether the real address is shown. A new log line should use it too, not the raw field.
const char *shown_address(const entry_connection_t *conn) {
  return safe_str_client_opts(nullptr, conn->socks_request->address);
}

// Refuses CONN with REASON; always -1.
int refuse_stream(entry_connection_t *conn, int reason) {
  // Closing and returning -1 in one call lets the checks below write "return refuse_stream(...)".
  // The stream is then already marked, so a caller that sees -1 must not close it again.
  connection_mark_unattached_ap(conn, reason);
  return -1;
}

// A null list counts as holding no port, so an unset option neither warns nor rejects.
bool on_list(const smartlist_t *ports, int port) {
  return ports && smartlist_contains_int_as_string(ports, port);
}

// A private destination reached anonymously: most likely a mistake, or a
// loop through the local firewall.
bool refuse_private_destination(entry_connection_t *conn) {
  const char *address = conn->socks_request->address;
  vek_addr_t addr;
  // The range test runs only after a successful parse, because addr has no value otherwise. A name
  // that is neither local nor a literal passes.
  const bool internal =
      vek_addr_hostname_is_local(address) ||
      (vek_addr_parse(&addr, address) >= 0 && vek_addr_is_internal(&addr, 0));
  if (!internal)
    return false;
  // Each limiter is static, so one allowance of a message per 300 seconds covers all streams.
  // Keeping two stops a loop on the transparent port from silencing the warning about SOCKS
  // requests, and the reverse.
  static ratelim_t nat_warning = ratelim_init(300);
  static ratelim_t socks_warning = ratelim_init(300);
  const bool nat = conn->is_transparent_ap;
  // A null note means that this message is suppressed for now. Otherwise it is a heap string to
  // append to the message, and it is freed below. The refusal itself does not depend on it.
  if (char *note = rate_limit_log(nat ? &nat_warning : &socks_warning,
                                  approx_time())) {
    if (nat) {
      log_warn(LD_NET,
               "Rejecting request for anonymous connection to private "
               "address %s on a TransPort or NATDPort.  Possible loop in "
               "your NAT rules?%s",
               shown_address(conn), note);
    } else {
      log_warn(LD_NET,
               "Rejecting SOCKS request for anonymous connection to private "
               "address %s.%s",
               shown_address(conn), note);
    }
    vek_free(note);
  }
  // The stream is still open here: the caller closes it and picks the reason.
  return true;
}

// The address-family checks of an IP literal ADDR of FAMILY, narrowing
// the families the stream's BEGIN accepts. 0, or -1 when closed.
int check_literal(entry_connection_t *conn, const vek_addr_t *addr,
                  int family) {
  // (A family the listener refuses was refused with the destination.)
  socks_request_t *req = conn->socks_request;
  // This is a reference, so the narrowing below changes the stream's own settings, which
  // connection_ap_get_begincell_flags reads when BEGIN is built.
  entry_port_cfg_t &cfg = conn->entry_cfg;
  // SOCKS4 has only IPv4 addresses, so an IPv6 literal can reach this point only as a host name
  // text.
  if (family == AF_INET6 && req->version == 4) {
    log_warn(LD_NET, "Rejecting SOCKS4 request for an IPv6 address.");
    return refuse_stream(conn, END_STREAM_REASON_ENTRYPOLICY);
  }
  if (family == AF_INET6)
    cfg.ipv4_traffic = 0;
  else
    cfg.ipv6_traffic = 0;
  // The parameter defaults to 0 and is bounded to 0..1. Unless the consensus sets it to 1, an
  // address and port on the re-entry list are refused here, before a circuit is spent on them.
  if (!networkstatus_get_param(nullptr, "allow-network-reentry", 0, 0, 1) &&
      nodelist_reentry_contains(addr, req->port)) {
    log_warn(LD_APP,
             "Not attempting connection to %s:%d because the network would "
             "reject it. Are you trying to send Vek traffic over Vek? This "
             "traffic can be harmful to the Vek network. If you really need "
             "it, try using a bridge as a workaround.",
             shown_address(conn), int(req->port));
    return refuse_stream(conn, END_STREAM_REASON_VEKPROTOCOL);
  }
  return 0;
}

// A relay that serves the destination itself becomes the stream's exit,
// dropped again if it cannot be reached.
void consider_exit_enclave(entry_connection_t *conn) {
  const socks_request_t *req = conn->socks_request;
  const node_t *enclave =
      router_find_exact_exit_enclave(req->address, req->port);
  if (!enclave)
    return;
  log_info(LD_APP, "Redirecting address %s to exit at enclave router %s",
           shown_address(conn), node_describe(enclave));
  // The exit is stored as the hex of its identity, not as a nickname, so a later lookup by name
  // finds this very relay. The extra byte holds the NUL.
  char hex[HEX_DIGEST_LEN + 1];
  base16_encode(hex, sizeof(hex), enclave->identity, DIGEST_LEN);
  vek_str_wipe_and_free(conn->chosen_exit_name);
  conn->chosen_exit_name = vek_strdup(hex);
  // The mark separates this choice from an exit the user asked for:
  // circuit_discard_optional_exit_enclaves may drop the name again if the relay cannot be reached.
  conn->chosen_exit_optional = 1;
}

// Looks the descriptor of IDENTITY up in the client cache for CONN: a
// usable one (usable intro points, proof-of-work parameters not expired)
// needs no fetch.
bool onion_descriptor_is_usable(entry_connection_t *conn,
                                const ed25519_public_key_t *identity) {
  const hs_descriptor_t *desc = hs_cache_lookup_as_client(identity);
  if (!desc) {
    log_info(LD_REND, "No descriptor found in our cache for %s. Fetching.",
             shown_address(conn));
    // An onion stream needs internal circuits whether or not the descriptor is cached, so both
    // paths record the use for circuit prediction.
    rep_hist_note_used_internal(approx_time(), 0, 0);
    return false;
  }
  bool usable = hs_client_any_intro_points_usable(identity, desc);
  if (const hs_pow_desc_params_t *pow = desc->encrypted_data.pow_params) {
    // Parameters that expire in this very second still count as valid. Expired ones force a
    // refetch even when the intro points are usable.
    if (pow->expiration_time < approx_time()) {
      log_info(LD_REND, "Descriptor PoW parameters have expired.");
      usable = false;
    } else {
      // A service asking for a puzzle may take longer than SocksTimeout.
      conn->hs_pow_exempt = 1;
    }
  }
  log_info(LD_REND, "Found %s descriptor in cache for %s. %s.",
           usable ? "usable" : "unusable", shown_address(conn),
           usable ? "Not fetching" : "Refetching");
  rep_hist_note_used_internal(approx_time(), 0, 0);
  return usable;
}

}  // namespace

// Applies the two port lists, which are independent. A port on both is warned about with the
// result REJECT and then closed; one only on RejectPlaintextPorts is closed with just an info
// line; one only on WarnPlaintextPorts goes on. Returns 0, or -1 once the stream is closed.
int consider_plaintext_ports(entry_connection_t *conn, uint16_t port) {
  const or_options_t *options = get_options();
  const bool reject = on_list(options->RejectPlaintextPorts, port);
  if (on_list(options->WarnPlaintextPorts, port)) {
    log_warn(LD_APP,
             "Application request to port %d: this port is commonly used for "
             "unencrypted protocols. Please make sure you don't send "
             "anything you would mind the rest of the Internet reading!%s",
             int(port), reject ? " Closing." : "");
    control_event_client_status(LOG_WARN, "DANGEROUS_PORT PORT=%d RESULT=%s",
                                int(port), reject ? "REJECT" : "WARN");
  }
  if (!reject)
    return 0;
  log_info(LD_APP, "Port %d listed in RejectPlaintextPorts. Closing.",
           int(port));
  return refuse_stream(conn, END_STREAM_REASON_ENTRYPOLICY);
}

// Runs the CONNECT checks in order and returns 0 if the stream may wait for a circuit, or -1 when
// it has been closed. The order matters: the private-address check comes before an enclave can be
// chosen, and the plaintext check after it.
int connection_ap_check_connect(entry_connection_t *conn,
                                const origin_circuit_t *circ) {
  socks_request_t *req = conn->socks_request;
  if (req->port == 0) {
    log_notice(LD_APP, "Application asked to connect to port 0. Refusing.");
    return refuse_stream(conn, END_STREAM_REASON_VEKPROTOCOL);
  }
  // Asked anew at each use, not stored, because consider_exit_enclave can set chosen_exit_name
  // halfway through.
  const auto routed_freely = [&] {
    return !conn->use_begindir && !conn->chosen_exit_name && !circ;
  };
  if (get_options()->ClientRejectInternalAddresses && routed_freely() &&
      refuse_private_destination(conn))
    return refuse_stream(conn, END_STREAM_REASON_PRIVATE_ADDR);

  vek_addr_t addr;
  const int family = vek_addr_parse(&addr, req->address);
  // A host name gives a negative family and skips the literal checks. On failure check_literal has
  // closed the stream already.
  if (family >= 0 && check_literal(conn, &addr, family) < 0)
    return -1;
  // A SOCKS4 request may also carry a host name, which check_literal never sees, so IPv6 is ruled
  // out for it here.
  if (req->version == 4)
    conn->entry_cfg.ipv6_traffic = 0;

  if (routed_freely())
    consider_exit_enclave(conn);
  // If an enclave was just chosen, this check is skipped, since the relay serves the destination
  // itself. It is made up for in circuit_discard_optional_exit_enclaves when the enclave is
  // dropped.
  if (routed_freely() && consider_plaintext_ports(conn, req->port) < 0)
    return -1;
  // The port feeds the prediction of which circuits to build ahead. Directory streams do not exit
  // to a port, so they are left out.
  if (!conn->use_begindir)
    rep_hist_note_used_port(approx_time(), req->port);
  return 0;
}

// Returns 0 when the stream waits, either for a circuit (descriptor at hand) or for its
// descriptor, and -1 when it has been closed.
int connection_ap_handle_onion(entry_connection_t *conn,
                               origin_circuit_t *circ) {
  socks_request_t *req = conn->socks_request;
  if (!conn->entry_cfg.onion_traffic) {
    log_warn(LD_APP, "Onion address %s requested from a port with .onion "
                     "disabled", shown_address(conn));
    return refuse_stream(conn, END_STREAM_REASON_ENTRYPOLICY);
  }
  if (req->command == SOCKS_COMMAND_RESOLVE ||
      req->command == SOCKS_COMMAND_RESOLVE_PTR) {
    log_warn(LD_APP, "Resolve requests to hidden services not allowed. "
                     "Failing.");
    // The resolve error goes to the application first. The ALREADY_SOCKS_REPLIED flag in the close
    // reason then keeps the close from sending a second reply.
    connection_ap_handshake_socks_resolved(conn, RESOLVED_TYPE_ERROR, 0,
                                           nullptr, -1);
    return refuse_stream(conn, END_STREAM_REASON_SOCKSPROTOCOL |
                            END_STREAM_REASON_FLAG_ALREADY_SOCKS_REPLIED);
  }
  if (circ) {
    log_warn(LD_REND, "Attachstream to a circuit is not supported for "
                      ".onion addresses currently. Failing.");
    return refuse_stream(conn, END_STREAM_REASON_VEKPROTOCOL);
  }
  ed25519_public_key_t identity;
  if (hs_parse_address(req->address, &identity, nullptr, nullptr) < 0) {
    log_warn(LD_GENERAL, "failed to parse hs address");
    return refuse_stream(conn, END_STREAM_REASON_VEKPROTOCOL);
  }
  // The stream may already carry an identifier from an earlier pass, which is released before the
  // new one takes its place.
  hs_ident_edge_conn_free_(conn->edge_.hs_ident);
  conn->edge_.hs_ident = hs_ident_edge_conn_new(&identity);

  if (onion_descriptor_is_usable(conn, &identity)) {
    log_info(LD_REND, "Descriptor is here. Great.");
    // The state is set before the stream joins the pending list, because opening it on a circuit
    // asserts AP_CONN_STATE_CIRCUIT_WAIT.
    ENTRY_TO_CONN(conn)->state = AP_CONN_STATE_CIRCUIT_WAIT;
    connection_ap_mark_as_pending_circuit(conn);
    return 0;
  }
  // The stream leaves the pending list before it waits for the descriptor. Otherwise it could be
  // picked for a circuit while the service's intro points are still unknown.
  connection_ap_mark_as_non_pending_circuit(conn);
  connection_ap_mark_as_waiting_for_renddesc(conn);
  // The first four results leave the stream waiting, even when no new fetch was launched. The
  // other two mean that no fetch will come. No default case is given, so a compiler can warn about
  // a new result that is not handled.
  switch (hs_client_refetch_hsdesc(&identity)) {
    case HS_CLIENT_FETCH_LAUNCHED:
    case HS_CLIENT_FETCH_HAVE_DESC:
    case HS_CLIENT_FETCH_MISSING_INFO:
    case HS_CLIENT_FETCH_PENDING:
      return 0;
    case HS_CLIENT_FETCH_NOT_ALLOWED:
    case HS_CLIENT_FETCH_NO_HSDIRS:
      // The stream may have been marked for close during the refetch call, so the code below tests
      // for that before marking it.
      break;
  }
  // Nothing will fetch the descriptor: the stream ends here, not in the
  // read path that asked for it.
  if (!ENTRY_TO_CONN(conn)->marked_for_close)
    connection_mark_unattached_ap(conn, END_STREAM_REASON_RESOLVEFAILED);
  return -1;
}
