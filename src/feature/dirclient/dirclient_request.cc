// The request record, its setters, and launching it: choosing addresses,
// choosing between a direct DirPort connection and a BEGIN_DIR tunnel,
// and making the directory connection.
#include <cstring>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/connection_connect.h"
#include "core/mainloop/mainloop.h"
#include "core/or/conn_type.h"
#include "core/or/stream/connection_edge.h"
#include "core/or/stream/edge_connection_st.h"
#include "core/or/policy/port_cfg_st.h"
#include "core/or/policy/reachable_addr.h"
#include "feature/client/entrynodes.h"
#include "feature/client/predict_ports.h"
#include "feature/dirauth/authmode.h"
#include "feature/dirclient/dirclient.h"
#include "feature/dirclient/dirclient_modes.h"
#include "feature/dirclient/dirclient_request_internal.h"
#include "feature/dircommon/dir_connection_st.h"
#include "feature/hs/hs_ident.h"
#include "feature/hs/hs_service.h"
#include "feature/nodelist/describe.h"
#include "feature/nodelist/dir_server_st.h"
#include "feature/nodelist/dirlist.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerset.h"
#include "feature/nodelist/routerstatus_st.h"
#include "feature/relay/routermode.h"
#include "lib/encoding/confline.h"
#include "lib/err/backtrace.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"

namespace {

// The list is built on first use and lives until exit, so the references handed to tests stay
// valid while its contents change.
std::vector<directory_request_record_t> &launched_requests() {
  static std::vector<directory_request_record_t> made;
  return made;
}
std::vector<directory_request_record_t> &asked_fetches() {
  static std::vector<directory_request_record_t> asked;
  return asked;
}
// Only tests record launched requests (the daemon would grow the list
// forever).
bool recording_requests = false;

bool is_anonymized(dir_indirection_t ind) {
  return ind == DIRIND_ANONYMOUS || ind == DIRIND_ANON_DIRPORT;
}

// A port or an address alone counts as set, so a half-filled contact also trips the warning in
// fill_contact_from_routerstatus.
bool ap_is_set(const vek_addr_port_t &ap) {
  return ap.port != 0 || !vek_addr_is_null(&ap.addr);
}

// An authority reached over its DirPort (indirection 2) may name a port
// for the kind of request: a voting port when we vote, else the one for
// the purpose's usage.
void use_authority_dirport(const dir_server_t *ds, uint8_t dir_purpose,
                           vek_addr_port_t *dir_ap) {
  // The family comes from the address already chosen, so the replacement port is looked up in the
  // same family and an IPv6 choice is not swapped for an IPv4 one.
  const int family = vek_addr_family(&dir_ap->addr);
  const vek_addr_port_t *port = nullptr;
  // The exact voting lookup may find nothing; port then stays null and the lookup by purpose below
  // takes over.
  if (authdir_mode_v3(get_options()))
    port = trusted_dir_server_get_dirport_exact(ds, AUTH_USAGE_VOTING, family);
  if (!port)
    port = trusted_dir_server_get_dirport(
        ds, auth_dirport_usage_for_purpose(dir_purpose), family);
  // On this bug path the DirPort chosen from the consensus entry is left as it was.
  if (BUG(!port)) return;
  vek_addr_port_copy(dir_ap, port);
}

// Fills REQ's contact fields from its consensus entry. False (logged) when
// the request cannot be launched to it.
bool fill_contact_from_routerstatus(directory_request_t *req) {
  const routerstatus_t *rs = req->routerstatus;
  const or_options_t *options = get_options();
  const bool anonymized = is_anonymized(req->indirection);

  // The entry gives the contact; anything set before is overwritten.
  (void)BUG(ap_is_set(req->or_addr_port) || ap_is_set(req->dir_addr_port));

  // Only anonymized requests need the relay to be a known node; a one-hop or direct request can go
  // ahead on the consensus entry alone.
  if (!node_get_by_id(rs->identity_digest) && anonymized) {
    log_info(LD_DIR,
             "Not sending anonymized request to directory '%s'; we don't "
             "have its router descriptor.",
             routerstatus_describe(rs));
    return false;
  }
  // ExcludeNodes blocks a directory here only together with StrictNodes; without it the request
  // goes on to an excluded mirror.
  if (options->StrictNodes &&
      routerset_contains_routerstatus(options->ExcludeNodes, rs, -1)) {
    log_warn(LD_DIR,
             "Wanted to contact directory mirror %s for %s, but it's in our "
             "ExcludedNodes list and StrictNodes is set. Skipping. This "
             "choice might make your Vek not work.",
             routerstatus_describe(rs),
             dir_conn_purpose_to_string(req->dir_purpose));
    return false;
  }

  // The choice is made in local copies that start as null address and port 0, so REQ's contact
  // fields are not touched until a usable address has been found.
  vek_addr_port_t or_ap{}, dir_ap{};
  vek_addr_make_null(&or_ap.addr, AF_INET);
  vek_addr_make_null(&dir_ap.addr, AF_INET);
  bool have_or = false, have_dir = false;
  switch (req->indirection) {
    case DIRIND_ONE_HOP:
      // Both ports are collected on a public relay, because choose_begindir then prefers the
      // DirPort. Elsewhere the DirPort stays 0, which makes choose_begindir pick the tunnel.
      reachable_addr_choose_from_rs(rs, FIREWALL_CONN_OR, 0, &or_ap);
      have_or = vek_addr_port_is_valid_ap(&or_ap, 0);
      if (public_server_mode(options)) {
        reachable_addr_choose_from_rs(rs, FIREWALL_CONN_DIR, 0, &dir_ap);
        have_dir = vek_addr_port_is_valid_ap(&dir_ap, 0);
      }
      break;
    case DIRIND_ANONYMOUS:
      // A three-hop circuit extends to the primary address.
      if (vek_addr_is_valid(&rs->ipv4_addr, 0) && rs->ipv4_orport) {
        // Reachability rules are not asked here, since the far end of the circuit makes this
        // connection and not we. An entry without a valid IPv4 ORPort leaves have_or false and is
        // rejected below.
        vek_addr_copy(&or_ap.addr, &rs->ipv4_addr);
        or_ap.port = rs->ipv4_orport;
        have_or = true;
      }
      break;
    case DIRIND_DIRECT:
    case DIRIND_ANON_DIRPORT:
      reachable_addr_choose_from_rs(rs, FIREWALL_CONN_DIR, 0, &dir_ap);
      have_dir = vek_addr_port_is_valid_ap(&dir_ap, 0);
      break;
  }
  if (!have_or && !have_dir) {
    char ipv4[VEK_ADDR_BUF_LEN], ipv6[VEK_ADDR_BUF_LEN];
    vek_addr_to_str(ipv4, &rs->ipv4_addr, sizeof(ipv4), 0);
    vek_addr_to_str(ipv6, &rs->ipv6_addr, sizeof(ipv6), 0);
    log_info(LD_BUG,
             "Rejected all OR and Dir addresses from %s when launching an "
             "outgoing directory connection to: IPv4 %s OR %d Dir %d IPv6 %s "
             "OR %d Dir %d",
             routerstatus_describe(rs), ipv4, rs->ipv4_orport,
             rs->ipv4_dirport, ipv6, rs->ipv6_orport, rs->ipv4_dirport);
    // The flag is static, so the backtrace is logged once per process, while the rejection message
    // above is logged on every failure.
    static bool traced = false;
    if (!traced) {
      traced = true;
      log_backtrace_impl(LOG_INFO, LD_BUG, "Addresses came from", vek_log);
    }
    return false;
  }

  // The authority's own port replaces the consensus one only for a plain direct connection, and
  // only after have_dir shows that dir_ap holds a real address whose family can be used for the
  // lookup.
  if (req->indirection == DIRIND_DIRECT && rs->is_authority && have_dir) {
    const dir_server_t *ds =
        router_get_trusteddirserver_by_digest(rs->identity_digest);
    if (ds) use_authority_dirport(ds, req->dir_purpose, &dir_ap);
  }

  // Both contacts are reset before the copy so that nothing set earlier survives. After a
  // three-hop choice, for example, the DirPort is 0 and choose_begindir settles on the tunnel at
  // its first test.
  vek_addr_make_null(&req->or_addr_port.addr, AF_INET);
  req->or_addr_port.port = 0;
  vek_addr_make_null(&req->dir_addr_port.addr, AF_INET);
  req->dir_addr_port.port = 0;
  if (have_or) vek_addr_port_copy(&req->or_addr_port, &or_ap);
  if (have_dir) vek_addr_port_copy(&req->dir_addr_port, &dir_ap);
  // The digest is DIGEST_LEN raw bytes that may contain zeros, so it is copied by length and not
  // as a string.
  memcpy(req->identity_digest, rs->identity_digest, DIGEST_LEN);
  return true;
}

// Whether REQ goes through BEGIN_DIR, with the reason for the log.
bool choose_begindir(const directory_request_t *req, const char **reason) {
  // The order of the tests matters. A missing DirPort decides for the tunnel whatever the
  // indirection, so even DIRIND_DIRECT tunnels when the caller gave only an ORPort. The caller has
  // already asserted that at least one port is set.
  if (!req->dir_addr_port.port) {
    *reason = "(using begindir - directory with no DirPort)";
    return true;
  }
  if (!req->or_addr_port.port) {
    *reason = "directory with unknown ORPort";
    return false;
  }
  if (req->indirection == DIRIND_DIRECT ||
      req->indirection == DIRIND_ANON_DIRPORT) {
    *reason = "DirPort connection";
    return false;
  }
  // Our firewall rules matter only when we connect to the ORPort ourselves; a three-hop request
  // skips this test because another relay makes that connection.
  if (req->indirection == DIRIND_ONE_HOP &&
      !reachable_addr_allows_addr(&req->or_addr_port.addr,
                                  req->or_addr_port.port, FIREWALL_CONN_OR, 0,
                                  0)) {
    *reason = "ORPort not reachable";
    return false;
  }
  if (req->indirection == DIRIND_ONE_HOP && public_server_mode(get_options())) {
    *reason = "in relay mode";
    return false;
  }
  *reason = "(using begindir)";
  return true;
}

// Opens the TCP connection and queues the request at once, without waiting for the connect to
// finish. Failure is not reported back: the connection is marked for close.
void launch_direct(dir_connection_t *conn, const directory_request_t *req,
                   circuit_guard_state_t *guard_state) {
  const or_options_t *options = get_options();
  connection_t *base = &conn->base_;
  const vek_addr_t *addr = &base->addr;
  uint16_t port = base->port;
  // Only the socket's destination changes to the proxy; base keeps the directory's own address and
  // port.
  if (options->HTTPProxy) {
    addr = &options->HTTPProxyAddr_;
    port = options->HTTPProxyPort_;
  }
  // A plain connection builds no circuit that could use a guard, so a claim arriving here is a bug
  // and is given up, since the request no longer holds it.
  if (BUG(guard_state)) entry_guard_cancel(&guard_state);

  int socket_error = 0;
  switch (connection_connect(base, base->address, addr, port,
                             &socket_error)) {
    case -1:
      connection_mark_for_close(base);
      return;
    // 1 means the connect finished at once, so the state moves on to sending. With any other
    // result but -1 the state stays connecting while the request already waits in the output.
    case 1:
      base->state = DIR_CONN_STATE_CLIENT_SENDING;
      [[fallthrough]];
    default:
      directory_send_command(conn, true, req);
      connection_watch_events(base, READ_EVENT | WRITE_EVENT);
  }
}

// Carries the request over a linked stream of our own instead of a socket: BEGIN_DIR when
// use_begindir is set, otherwise a three-hop stream to the DirPort. Failures close the connection
// and are not returned to launch_request.
void launch_tunnel(dir_connection_t *conn, const directory_request_t *req,
                   bool anonymized, bool use_begindir,
                   circuit_guard_state_t *guard_state) {
  connection_t *base = &conn->base_;
  const time_t now = time(nullptr);
  // Anonymized requests are noted as use so that circuits for them can be predicted: a tunnel as
  // an internal circuit, a DirPort stream by its port. One-hop requests note nothing.
  if (anonymized && use_begindir)
    rep_hist_note_used_internal(now, 0, 1);
  else if (anonymized)
    rep_hist_note_used_port(now, base->port);

  // Guard claims belong to one-hop requests; one that comes with an anonymized request is
  // cancelled before the connection can store it.
  if (BUG(anonymized && guard_state)) entry_guard_cancel(&guard_state);
  conn->guard_state = guard_state;

  // Anonymized requests, and all tunnels of a public relay, are isolated stream by stream so they
  // share no circuit with others. A client's one-hop requests are kept apart only by session group
  // and so can share one.
  const uint8_t isolation = anonymized || public_server_mode(get_options())
                                ? ISO_STREAM
                                : ISO_SESSIONGRP;
  entry_connection_t *linked = connection_ap_make_link(
      base, base->address, base->port, conn->identity_digest,
      SESSION_GROUP_DIRCONN, isolation, use_begindir, !anonymized);
  if (!linked) {
    log_warn(LD_NET, "Making tunnel to dirserver failed.");
    connection_mark_for_close(base);
    return;
  }
  if (connection_add(base) < 0) {
    log_warn(LD_NET, "Unable to add connection for link to dirserver.");
    connection_mark_for_close(base);
    return;
  }
  // The linked stream needs no TCP connect of its own, so the state goes straight to sending.
  base->state = DIR_CONN_STATE_CLIENT_SENDING;
  directory_send_command(conn, false, req);
  connection_watch_events(base, READ_EVENT | WRITE_EVENT);
  // The stream's side must read as well, or the request written on the directory connection would
  // not be drawn into the circuit.
  connection_start_reading(&linked->edge_.base_);
}

}  // namespace

// The braces zero the record, so ports start at 0, pointers at null and if_modified_since at 0,
// the values that stand for unset. The server purpose lies within the asserted range and therefore
// needs a check of its own.
directory_request_t *directory_request_new(uint8_t dir_purpose) {
  vek_assert(dir_purpose >= DIR_PURPOSE_MIN_);
  vek_assert(dir_purpose <= DIR_PURPOSE_MAX_);
  vek_assert(dir_purpose != DIR_PURPOSE_SERVER);
  vek_assert(dir_purpose != DIR_PURPOSE_HAS_FETCHED_HSDESC);
  auto *req = new directory_request_t{};
  vek_addr_make_null(&req->or_addr_port.addr, AF_INET);
  vek_addr_make_null(&req->dir_addr_port.addr, AF_INET);
  req->dir_purpose = dir_purpose;
  req->router_purpose = ROUTER_PURPOSE_GENERAL;
  req->indirection = DIRIND_ONE_HOP;
  return req;
}

// Accepts null. Only the extra headers are owned; a guard claim is not given up here, because
// directory_initiate_request either hands it on or cancels it.
void directory_request_free_(directory_request_t *req) {
  if (!req) return;
  config_free_lines(req->additional_headers);
  delete req;
}

void directory_request_set_or_addr_port(directory_request_t *req,
                                        const vek_addr_port_t *p) {
  vek_addr_port_copy(&req->or_addr_port, p);
}

void directory_request_set_dir_addr_port(directory_request_t *req,
                                         const vek_addr_port_t *p) {
  vek_addr_port_copy(&req->dir_addr_port, p);
}

void directory_request_set_directory_id_digest(directory_request_t *req,
                                               const char *digest) {
  memcpy(req->identity_digest, digest, DIGEST_LEN);
}

// With an entry set, launching overwrites the explicit addresses and digest. Use one way or the
// other: setting an address too raises the bug warning in fill_contact_from_routerstatus.
void directory_request_set_routerstatus(directory_request_t *req,
                                        const routerstatus_t *rs) {
  req->routerstatus = rs;
}

void directory_request_set_router_purpose(directory_request_t *req,
                                          uint8_t router_purpose) {
  vek_assert(router_purpose == ROUTER_PURPOSE_GENERAL ||
             router_purpose == ROUTER_PURPOSE_BRIDGE);
  req->router_purpose = router_purpose;
}

void directory_request_set_indirection(directory_request_t *req,
                                       dir_indirection_t indirection) {
  req->indirection = indirection;
}

// This and the fetch setter write the same field and differ only in the purpose they insist on.
// Null passes for any purpose and clears the field.
void directory_request_upload_set_hs_ident(directory_request_t *req,
                                           const hs_ident_dir_conn_t *ident) {
  if (ident)
    vek_assert(req->dir_purpose == DIR_PURPOSE_UPLOAD_HSDESC);
  req->hs_ident = ident;
}

void directory_request_fetch_set_hs_ident(directory_request_t *req,
                                          const hs_ident_dir_conn_t *ident) {
  if (ident)
    vek_assert(req->dir_purpose == DIR_PURPOSE_FETCH_HSDESC);
  req->hs_ident = ident;
}

void directory_request_set_resource(directory_request_t *req,
                                    const char *resource) {
  req->resource = resource;
}

// The purpose is fixed when the request is created, so it can be checked here. Only the pointer is
// kept, and the buffer must stay unchanged until the launch has returned.
void directory_request_set_payload(directory_request_t *req,
                                   const char *payload, size_t payload_len) {
  const uint8_t p = req->dir_purpose;
  vek_assert(p == DIR_PURPOSE_UPLOAD_DIR || p == DIR_PURPOSE_UPLOAD_VOTE ||
             p == DIR_PURPOSE_UPLOAD_SIGNATURES ||
             p == DIR_PURPOSE_UPLOAD_HSDESC);
  req->payload = payload;
  req->payload_len = payload_len;
}

void directory_request_set_if_modified_since(directory_request_t *req,
                                             time_t if_modified_since) {
  req->if_modified_since = if_modified_since;
}

// Prepending puts the newest line first: adding "A: " and then "B: " leaves B ahead of A in the
// list.
void directory_request_add_header(directory_request_t *req, const char *key,
                                  const char *val) {
  config_line_prepend(&req->additional_headers, key, val);
}

void directory_request_set_guard_state(directory_request_t *req,
                                       circuit_guard_state_t *state) {
  req->guard_state = state;
}

namespace {

// Launches REQUEST; false (logged) when nothing was launched.
bool launch_request(directory_request_t *request) {
  if (request->routerstatus && !fill_contact_from_routerstatus(request))
    return false;

  const or_options_t *options = get_options();
  const vek_addr_port_t &or_ap = request->or_addr_port;
  const vek_addr_port_t &dir_ap = request->dir_addr_port;
  // A request with explicit contacts and no port at all is a caller's error and fatal; an entry
  // without usable addresses has already returned false above.
  vek_assert(or_ap.port || dir_ap.port);

  const char *begindir_reason = nullptr;
  const bool use_begindir = choose_begindir(request, &begindir_reason);
  const bool anonymized = is_anonymized(request->indirection);
  // For a one-hop request with ORPort 9001 reachable and DirPort 9030, a client tunnels to 9001,
  // while a public relay connects directly to 9030.
  const vek_addr_port_t &target = use_begindir ? or_ap : dir_ap;
  log_debug(LD_DIR, "anonymized %d, use_begindir %d.", int(anonymized),
            int(use_begindir));
  log_debug(LD_DIR, "Initiating %s",
            dir_conn_purpose_to_string(request->dir_purpose));

  // A request that needs anonymity but lacks it stops the process rather than going out exposed;
  // only the non-anonymous onion service mode is let through.
  if (purpose_needs_anonymity(request->dir_purpose, request->router_purpose,
                              request->resource))
    vek_assert(anonymized || hs_service_non_anonymous_mode_enabled(options));

  // This also refuses a three-hop DirPort stream, since anything but a public relay has to use
  // BEGIN_DIR.
  if (!use_begindir && dirclient_must_use_begindir(options)) {
    log_warn(LD_BUG, "Client could not use begindir connection: %s",
             begindir_reason);
    return false;
  }
  // Only a plain DirPort connection is refused. An HTTPProxy takes precedence, because
  // launch_direct connects through it.
  if (!anonymized && !use_begindir && !options->HTTPProxy &&
      (options->Socks4Proxy || options->Socks5Proxy)) {
    log_warn(LD_DIR,
             "Cannot connect to a directory server through a SOCKS proxy!");
    return false;
  }
  // The port assertion and choose_begindir already give the target a nonzero port, so what this
  // catches is a null address, such as DirPort 9030 set without one.
  if (!target.port || vek_addr_is_null(&target.addr)) {
    log_warn(LD_DIR,
             "Cannot make an outgoing %sconnection without a remote %sPort.",
             use_begindir ? "begindir " : "", use_begindir ? "OR" : "Dir");
    static bool traced = false;
    if (!traced) {
      traced = true;
      log_backtrace_impl(LOG_INFO, LD_BUG, "Address came from", vek_log);
    }
    return false;
  }

  dir_connection_t *conn = dir_connection_new(vek_addr_family(&target.addr));
  connection_t *base = &conn->base_;
  vek_addr_copy(&base->addr, &target.addr);
  base->port = target.port;
  base->address = vek_addr_to_str_dup(&target.addr);
  memcpy(conn->identity_digest, request->identity_digest, DIGEST_LEN);
  base->purpose = request->dir_purpose;
  conn->router_purpose = request->router_purpose;
  base->state = DIR_CONN_STATE_CONNECTING;
  // Means not anonymized, so it is also true for a one-hop BEGIN_DIR tunnel.
  conn->dirconn_direct = !anonymized;
  if (request->hs_ident)
    conn->hs_ident = hs_ident_dir_conn_dup(request->hs_ident);

  // Recorded before connecting, so a launch whose connection fails afterwards is still listed.
  if (recording_requests)
    launched_requests().push_back(
        {request->dir_purpose, request->resource ? request->resource : ""});

  // The guard claim moves to the connection.
  circuit_guard_state_t *guard_state = request->guard_state;
  // Clearing the field leaves the claim with a single owner, so it cannot be cancelled again
  // through the request.
  request->guard_state = nullptr;
  // An anonymized DirPort request takes the tunnel branch too, with use_begindir false, so
  // launch_direct sees only requests without anonymity.
  if (!anonymized && !use_begindir)
    launch_direct(conn, request, guard_state);
  else
    launch_tunnel(conn, request, anonymized, use_begindir, guard_state);
  return true;
}

}  // namespace

// A guard claim does not outlive this call on the request: it is either moved to the connection or
// cancelled here.
void directory_initiate_request(directory_request_t *request) {
  vek_assert(request);
  // A claim that no connection took is given up.
  if (!launch_request(request) && request->guard_state)
    entry_guard_cancel(&request->guard_state);
}

// The reference is to the live list, so later launches add to it and a clear empties it; copy it
// to keep a snapshot.
const std::vector<directory_request_record_t> &
dirclient_requests_for_testing(void) {
  return launched_requests();
}

const std::vector<directory_request_record_t> &
dirclient_fetches_for_testing(void) {
  return asked_fetches();
}

// Does nothing until a test has called the clear function. A null resource is stored as an empty
// string, so the two look the same in the record.
void dirclient_note_fetch_for_testing(uint8_t dir_purpose,
                                      const char *resource) {
  if (recording_requests)
    asked_fetches().push_back({dir_purpose, resource ? resource : ""});
}

// Call this before the requests to be observed. Recording then stays on for the rest of the
// process, as nothing sets the flag back.
void dirclient_clear_requests_for_testing(void) {
  recording_requests = true;
  launched_requests().clear();
  asked_fetches().clear();
}
