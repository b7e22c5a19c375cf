// Finding an open circuit for a waiting stream or launching one for it,
// and launching circuits: cannibalizing an open general circuit where
// possible, else building a new one unless too many builds failed.
#include <cstring>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "app/config/safelogging.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/connection_query.h"
#include "core/or/circuit/circuitbuild.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/circuit/circuituse.h"
#include "core/or/circuit/circuituse_internal.h"
#include "core/or/conn_type.h"
#include "core/or/stream/connection_edge.h"
#include "core/or/stream/edge_connection_st.h"
#include "core/or/circuit/extend_info.h"
#include "core/or/circuit/extend_info_st.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "core/or/stream/socks_request_st.h"
#include "feature/client/circpathbias.h"
#include "feature/client/entrynodes.h"
#include "feature/client/predict_ports.h"
#include "feature/control/control_events.h"
#include "feature/dirclient/dirclient.h"
#include "feature/dircommon/dir_connection_st.h"
#include "feature/hs/hs_metrics.h"
#include "feature/hs/hs_client.h"
#include "feature/hs/hs_ident.h"
#include "feature/nodelist/nodelist.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/encoding/binascii.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/log/ratelim.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/wallclock/approx_time.h"
#include "lib/wallclock/vek_gettimeofday.h"

namespace {

// Circuits whose streams leave the network at the exit.
bool purpose_is_exit_use(uint8_t purpose) {
  // An HSDir fetch or upload counts as exit use here although needs_of() gives it an internal
  // path. In launch_for_stream() this lets such a stream name its last hop and counts its
  // launches.
  return purpose == CIRCUIT_PURPOSE_C_GENERAL ||
         purpose == CIRCUIT_PURPOSE_C_HSDIR_FETCH ||
         purpose == CIRCUIT_PURPOSE_S_HSDIR_UPLOAD;
}

// Completes the phrase "when we haven't ..." in the messages of wait_for_dir_info(), so it names
// the step that is still outstanding.
const char *missing_dir_info_text() {
  return router_have_minimum_dir_info() ? "received a consensus with exits"
                                        : "used client functionality lately";
}

// What a stream needs of its circuit.
struct stream_needs_t {
  bool check_exit_policy;
  bool need_uptime;
  // needs_of() sets exactly one of need_internal and want_exit. The first guides the search for an
  // existing circuit, the second the directory check and the launch flags.
  bool need_internal;
  bool want_exit;
};

// For a general purpose the stream decides: a plain one wants an exit, while a one-hop or begindir
// one gets an internal circuit. Any other purpose is internal, and want_exit keeps the false it
// got from the value initialization.
stream_needs_t needs_of(const entry_connection_t *conn, uint8_t purpose) {
  const socks_request_t *req = conn->socks_request;
  const bool tunnelled = conn->want_onehop || conn->use_begindir;
  stream_needs_t needs{};
  // Only a CONNECT that leaves through an exit is checked. Resolve requests, begindir streams and
  // rendezvous streams have no exit policy to satisfy.
  needs.check_exit_policy = req->command == SOCKS_COMMAND_CONNECT &&
                            !conn->use_begindir &&
                            !connection_edge_is_rendezvous_stream(&conn->edge_);
  needs.need_uptime =
      !tunnelled && smartlist_contains_int_as_string(
                        get_options()->LongLivedPorts, req->port);
  if (purpose == CIRCUIT_PURPOSE_C_GENERAL) {
    needs.need_internal = tunnelled;
    needs.want_exit = !tunnelled;
  } else {
    needs.need_internal = true;
  }
  return needs;
}

// An internal circuit can be built with any known kind of path, but a stream that leaves the
// network needs a consensus that offers exits.
bool dir_info_lacking(const stream_needs_t &needs) {
  if (!router_have_minimum_dir_info())
    return true;
  const consensus_path_type_t paths = router_have_consensus_path();
  return needs.want_exit ? paths != CONSENSUS_PATH_EXIT
                         : paths == CONSENSUS_PATH_UNKNOWN;
}

// The stream's requested exit is unusable: an optional one is forgotten
// (true: try again without it), a mandatory one closes the stream.
bool give_up_requested_exit(entry_connection_t *conn, const char *problem) {
  const bool optional = conn->chosen_exit_optional;
  log_fn(optional ? LOG_INFO : LOG_WARN, LD_APP, "Requested exit point '%s' %s. %s.",
         conn->chosen_exit_name, problem,
         optional ? "Trying others" : "Closing");
  // The name stays in place here; the callers turn false into -1, which closes the stream.
  if (!optional)
    return false;
  // Flag and name are cleared together. With the name gone, the next round skips both places that
  // can ask for another try, which is what ends the loop in circuit_get_open_circ_or_launch().
  conn->chosen_exit_optional = 0;
  vek_free(conn->chosen_exit_name);
  conn->chosen_exit_name = nullptr;
  return true;
}

// Step 9: without directory information, ask for it (or let the guard
// layer retry) and let the stream wait.
int wait_for_dir_info() {
  // Any directory connection counts as a fetch under way, so no retry is started and nothing is
  // logged while one exists.
  if (connection_get_by_type(CONN_TYPE_DIR))
    return 0;
  const or_options_t *options = get_options();
  // With bridges or configured entry nodes the retry goes to those guards, since directory
  // downloads depend on reaching them. Both branches return 0 with no circuit, which leaves the
  // stream waiting.
  if (entry_list_is_constrained(options)) {
    const bool rv = guards_retry_optimistic(options);
    vek_assert_nonfatal_once(rv);
    log_notice(LD_DIR | LD_APP,
               "Application request when we haven't %s. Optimistically "
               "trying known %s again.",
               missing_dir_info_text(),
               options->UseBridges ? "bridges" : "entrynodes");
  } else {
    vek_assert_nonfatal(!options->UseBridges);
    vek_assert_nonfatal(!options->EntryNodes);
    log_notice(LD_DIR | LD_APP,
               "Application request when we haven't %s. Optimistically "
               "trying directory fetches again.",
               missing_dir_info_text());
    routerlist_retry_directory_downloads(approx_time());
  }
  return 0;
}

// Walks the whole global list on each call. Only unmarked general and HSDir-fetch circuits that
// are not open yet count, so rendezvous, introduction and upload circuits take up none of the
// pending limit.
int count_pending_general_circuits() {
  int n = 0;
  for (circuit_t *circ :
       smartlist_items<circuit_t>(circuit_get_global_list())) {
    if (!circ->marked_for_close && circ->state != CIRCUIT_STATE_OPEN &&
        (circ->purpose == CIRCUIT_PURPOSE_C_GENERAL ||
         circ->purpose == CIRCUIT_PURPOSE_C_HSDIR_FETCH))
      ++n;
  }
  return n;
}

// What launch_for_stream() does next: go on with the extend info, return 1 to start over without
// the exit, or return -1 to close the stream.
enum class exit_choice_t { ok, retry, close };

// The extend info of the stream's requested exit into *EI (null when the
// path picks one).
exit_choice_t requested_exit_info(entry_connection_t *conn,
                                  extend_info_t **ei) {
  *ei = nullptr;
  // The caller has checked that the name is not null. An extend info handed back through EI
  // belongs to the caller, who must free it.
  const char *name = conn->chosen_exit_name;
  const bool onehop = conn->want_onehop;
  const node_t *node = node_get_by_nickname(name, 0);
  // A node that is known but lacks a usable descriptor is treated like an unknown one and falls
  // through to the cases below.
  if (node && node_has_preferred_descriptor(node, onehop)) {
    *ei = extend_info_from_node(node, onehop, !onehop);
    if (!*ei) {
      log_warn(LD_APP,
               "Could not make a one-hop connection to %s. Discarding this "
               "circuit.",
               name);
      return exit_choice_t::close;
    }
    return exit_choice_t::ok;
  }
  log_debug(LD_DIR, "considering %d, %s", int(onehop), name);
  // Only a one-hop tunnel to a "$" name can do without a descriptor, because its digest and
  // address come from the stream itself. For other streams the exit is given up or the stream
  // closed.
  if (!onehop || name[0] != '$') {
    return give_up_requested_exit(conn, "is not known") ? exit_choice_t::retry
                                                        : exit_choice_t::close;
  }
  // A tunnel to a relay known only by "$HEX" and the stream's address.
  char digest[DIGEST_LEN];
  const char *hex = name + 1;
  // The whole rest of the name must decode to exactly DIGEST_LEN bytes, two hex digits for each,
  // so a shorter name or one with a suffix is refused.
  if (base16_decode(digest, DIGEST_LEN, hex, strlen(hex)) != DIGEST_LEN) {
    log_info(LD_DIR, "Broken exit digest on tunnel conn. Closing.");
    return exit_choice_t::close;
  }
  vek_addr_t addr;
  // The target must be a literal address, since the extend info built below needs one to connect
  // to.
  if (vek_addr_parse(&addr, conn->socks_request->address) < 0) {
    log_info(LD_DIR, "Broken address %s on tunnel conn. Closing.",
             safe_str_client_opts(nullptr, conn->socks_request->address));
    return exit_choice_t::close;
  }
  *ei = extend_info_new(hex, reinterpret_cast<const uint8_t *>(digest),
                        nullptr, nullptr, &addr, conn->socks_request->port,
                        nullptr);
  return exit_choice_t::ok;
}

// Step 7: launch a circuit for the stream. 0 with *CIRCP set (or null
// when none could be launched), -1 to close the stream, 1 to start over.
int launch_for_stream(entry_connection_t *conn, uint8_t purpose,
                      const stream_needs_t &needs, origin_circuit_t **circp) {
  const or_options_t *options = get_options();
  const int pending = count_pending_general_circuits();
  // With a limit of 32, a launch goes ahead at 31 pending circuits and is held back at 32. The
  // stream is not closed; it gets 0 and a null circuit and is left to wait.
  if (pending >= options->MaxClientCircuitsPending) {
    // Static, so all streams share one allowance of a message per 600 seconds.
    static ratelim_t delay_limit = ratelim_init(600);
    log_fn_ratelim(&delay_limit, LOG_NOTICE, LD_APP,
                   "We'd like to launch a circuit to handle a connection, "
                   "but we already have %d general-purpose client circuits "
                   "pending. Waiting until some finish.",
                   pending);
    return 0;
  }

  extend_info_t *ei = nullptr;
  uint8_t new_purpose = purpose;
  // The caller names the purpose the stream finally needs, but a new circuit has to start earlier
  // in the sequence. A wait for an introduction ack therefore launches as C_INTRODUCING, and an
  // active rendezvous, further down, as C_ESTABLISH_REND.
  if (purpose == CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT) {
    ei = hs_client_get_random_intro_from_edge(&conn->edge_);
    if (!ei) {
      log_info(LD_REND, "No intro points: re-fetching service descriptor.");
      if (conn->edge_.hs_ident)
        hs_client_refetch_hsdesc(&conn->edge_.hs_ident->identity_pk);
      // Without an introduction point no circuit would help, so the stream is moved to waiting for
      // the descriptor and 0 is returned.
      connection_ap_mark_as_waiting_for_renddesc(conn);
      return 0;
    }
    log_info(LD_REND, "Chose %s as intro point for service",
             safe_str_client_opts(nullptr, ei->nickname));
    new_purpose = CIRCUIT_PURPOSE_C_INTRODUCING;
  } else if (purpose_is_exit_use(purpose) && conn->chosen_exit_name) {
    switch (requested_exit_info(conn, &ei)) {
      case exit_choice_t::ok:
        break;
      case exit_choice_t::retry:
        return 1;
      case exit_choice_t::close:
        return -1;
    }
  }

  int flags = LAUNCH_NEED_CAPACITY;
  if (conn->want_onehop)
    flags |= LAUNCH_ONEHOP_TUNNEL;
  if (needs.need_uptime)
    flags |= LAUNCH_NEED_UPTIME;
  // Decided by want_exit and not by the purpose alone, so a general circuit for a tunnelled stream
  // is also launched as internal.
  if (!needs.want_exit)
    flags |= LAUNCH_IS_INTERNAL;
  if (purpose == CIRCUIT_PURPOSE_C_REND_ACTIVE) {
    new_purpose = CIRCUIT_PURPOSE_C_ESTABLISH_REND;
    if (conn->edge_.hs_ident)
      log_info(LD_GENERAL, "Getting rendezvous circuit to v3 service!");
  }
  circuit_guard_state_t *guard_state = nullptr;
  // A one-hop tunnel that serves a directory connection uses the guard already chosen for that
  // connection, so the launch gets its guard state. In all other cases it stays null.
  const connection_t *linked = ENTRY_TO_CONN(conn)->linked_conn;
  if (conn->want_onehop && linked && linked->type == CONN_TYPE_DIR)
    guard_state = CONST_TO_DIR_CONN(linked)->guard_state;
  origin_circuit_t *circ = circuit_launch_by_extend_info_with_guard(
      new_purpose, ei, flags, guard_state);
  // The launch only borrows EI, so it is released here whether or not a circuit came back.
  extend_info_free(ei);
  // The circuit is the stream's from here on: a cannibalized rendezvous
  // circuit opens at once below, and the streams it offers itself to then
  // must find it taken by this stream's isolation.
  if (circ)
    connection_edge_update_circuit_isolation(conn, circ, 0);

  // Internal use is noted even when no circuit could be launched, because the demand was there all
  // the same.
  if (!purpose_is_exit_use(purpose)) {
    rep_hist_note_used_internal(approx_time(), needs.need_uptime, 1);
    if (circ) {
      if (conn->edge_.hs_ident)
        circ->hs_ident =
            hs_ident_circuit_new(&conn->edge_.hs_ident->identity_pk);
      if (purpose == CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT &&
          hs_client_setup_intro_circ_auth_key(circ) < 0)
        return 0;
      // A cannibalized circuit that is open already has no build left to finish, so the handler
      // for opened circuits is called from here.
      if (circ->base_.purpose == CIRCUIT_PURPOSE_C_ESTABLISH_REND &&
          circ->base_.state == CIRCUIT_STATE_OPEN)
        circuit_has_opened(circ);
    }
  } else if (conn->num_circuits_launched < 10 &&
             ++conn->num_circuits_launched == 10) {
    // Logged once per stream, on its tenth launch: the counter stops at 10, and the first half of
    // the condition then fails for good.
    log_info(LD_CIRC,
             "The application request to %s:%d has launched %d circuits "
             "without finding one it likes.",
             escaped_safe_str_client(conn->socks_request->address),
             int(conn->socks_request->port), int(conn->num_circuits_launched));
  }
  if (!circ) {
    log_info(LD_APP,
             "No safe circuit (purpose %d) ready for edge connection; "
             "delaying.",
             int(purpose));
    return 0;
  }
  *circp = circ;
  return 0;
}

// Steps 3 to 8 once; 1 from a launch means the stream dropped its
// optional exit and everything starts over.
int find_or_launch_once(entry_connection_t *conn, uint8_t purpose,
                        origin_circuit_t **circp) {
  // Returns 1 with an open circuit, 0 with one on the way or none, -1 to close the stream and 2 to
  // run again without the optional exit.
  const stream_needs_t needs = needs_of(conn, purpose);
  // The first search accepts only open circuits. The one further down passes 0 and also takes
  // circuits still being built, after the checks in between have had the chance to turn the stream
  // away.
  origin_circuit_t *circ = circuit_get_best(conn, 1, purpose, needs.need_uptime,
                                            needs.need_internal);
  if (circ) {
    *circp = circ;
    return 1;
  }
  // One-hop tunnels pass without directory information, since fetching it may be the very thing
  // they are for.
  if (!conn->want_onehop && dir_info_lacking(needs))
    return wait_for_dir_info();

  const socks_request_t *req = conn->socks_request;
  if (needs.check_exit_policy) {
    if (!conn->chosen_exit_name) {
      vek_addr_t addr;
      // A hostname or an IPv6 literal does not give AF_INET, so the address is made unspecified
      // and the policy check has only the port to go by.
      const bool is_ipv4 = vek_addr_parse(&addr, req->address) == AF_INET;
      if (!is_ipv4)
        vek_addr_make_unspec(&addr);
      // If every node would refuse the target, the stream is closed now instead of spending
      // launches on circuits it could not use.
      if (router_exit_policy_all_nodes_reject(&addr, req->port,
                                              needs.need_uptime)) {
        log_notice(LD_APP, "No Vek server allows exit to %s:%d. Rejecting.",
                   safe_str_client_opts(nullptr, req->address),
                   int(req->port));
        return -1;
      }
    } else {
      // A name that matches no node passes here; requested_exit_info() deals with it if a launch
      // is needed.
      const node_t *node = node_get_by_nickname(conn->chosen_exit_name, 0);
      if (node && !connection_ap_can_use_exit(conn, node)) {
        return give_up_requested_exit(conn,
                                      "is excluded or would refuse request")
                   ? 2
                   : -1;
      }
    }
  }

  circ = circuit_get_best(conn, 0, purpose, needs.need_uptime,
                          needs.need_internal);
  if (circ) {
    log_debug(LD_CIRC, "one on the way!");
    // Recorded while the circuit is still being built, so that a later stream with different
    // isolation values does not settle on it too.
    connection_edge_update_circuit_isolation(conn, circ, 0);
  } else {
    const int r = launch_for_stream(conn, purpose, needs, &circ);
    // A launch says 1 for starting over, but 1 from this function means an open circuit was found,
    // so it is translated to 2.
    if (r == 1)
      return 2;
    if (r < 0 || !circ)
      return r;
  }
  *circp = circ;
  // This is 0 even if the launch took over a circuit that is open already; only the first search
  // reports 1.
  return 0;
}

}  // namespace

// The stream must be in AP_CONN_STATE_CIRCUIT_WAIT. On 0 the caller has to look at *CIRCP, which
// is null when the stream must wait for directory information, a descriptor or a free launch slot.
int circuit_get_open_circ_or_launch(entry_connection_t *conn, uint8_t purpose,
                                    origin_circuit_t **circp) {
  vek_assert(conn);
  vek_assert(circp);
  *circp = nullptr;
  const connection_t *base = ENTRY_TO_CONN(conn);
  // The actual state is logged first because the assertion that follows would stop the process
  // without naming it.
  if (base->state != AP_CONN_STATE_CIRCUIT_WAIT) {
    log_err(LD_BUG,
            "Connection state mismatch: wanted AP_CONN_STATE_CIRCUIT_WAIT, "
            "but got %d (%s)",
            int(base->state), conn_state_to_string(base->type, base->state));
    vek_assert(base->state == AP_CONN_STATE_CIRCUIT_WAIT);
  }
  // 2: the stream forgot an optional exit; look again without it.
  int r;
  // Only give_up_requested_exit() leads to 2, and it has dropped the requested exit by then, so
  // the second round has no exit left to give up.
  while ((r = find_or_launch_once(conn, purpose, circp)) == 2) {
  }
  return r;
}

origin_circuit_t *circuit_launch(uint8_t purpose, int flags) {
  return circuit_launch_by_extend_info_with_guard(purpose, nullptr, flags,
                                                  nullptr);
}

origin_circuit_t *circuit_launch_by_extend_info(uint8_t purpose,
                                                extend_info_t *ei, int flags) {
  return circuit_launch_by_extend_info_with_guard(purpose, ei, flags, nullptr);
}

namespace {

// A one-hop circuit cannot be made from a longer one, and turning a general circuit into a general
// one with no particular end gains nothing. A general purpose with a chosen last hop may still
// qualify.
bool may_cannibalize_for(uint8_t purpose, const extend_info_t *ei,
                         bool onehop) {
  if (onehop || (!ei && purpose == CIRCUIT_PURPOSE_C_GENERAL))
    return false;
  return !circuit_purpose_builds_fresh(purpose);
}

// Turns the open clean CIRC into a circuit of PURPOSE ending at EI.
origin_circuit_t *cannibalize(origin_circuit_t *circ, uint8_t purpose,
                              extend_info_t *ei) {
  const uint8_t old_purpose = circ->base_.purpose;
  // Saved before the purpose and the start time are overwritten, because the control event reports
  // both old values.
  const struct timeval old_began = circ->base_.build_began_at;
  log_info(LD_CIRC, "Cannibalizing circ %u (id: %u) for purpose %d (%s)",
           unsigned(circ->base_.n_circ_id), unsigned(circ->global_identifier),
           int(purpose), circuit_purpose_to_string(purpose));
  // Its earlier use as a general circuit counts for path bias now.
  if ((purpose == CIRCUIT_PURPOSE_S_CONNECT_REND_POINT ||
       purpose == CIRCUIT_PURPOSE_C_INTRODUCING) &&
      circ->path_state == PATH_STATE_BUILD_SUCCEEDED)
    pathbias_check_close(circ, END_CIRC_REASON_FINISHED);
  circuit_change_purpose(&circ->base_, purpose);
  // Restarts the clock for the new use. expire_idle() measures from this field, so an old circuit
  // would otherwise look idle for too long straight after being taken over.
  vek_gettimeofday(&circ->base_.build_began_at);
  control_event_circuit_cannibalized(circ, old_purpose, &old_began);
  // Any last hop will do for a rendezvous point.
  if (purpose == CIRCUIT_PURPOSE_C_ESTABLISH_REND)
    return circ;
  if (circuit_purpose_adds_hop_for_exit(purpose)) {
    // These purposes append EI as a further hop, so it must not be null.
    vek_assert(ei);
    // If the extension fails the launch fails too: the caller returns this null and does not fall
    // back to a fresh build.
    return circuit_extend_to_new_exit(circ, ei) < 0 ? nullptr : circ;
  }
  // Reached when may_cannibalize_for() lets through a purpose that neither branch above handles.
  // The circuit already carries the new purpose by now.
  log_warn(LD_BUG, "unexpected purpose %d when cannibalizing a circ.",
           int(purpose));
  vek_assert_nonfatal_once(false);
  return nullptr;
}

}  // namespace

// The steps go from cheap refusals to reusing an open circuit and last to a new build. GUARD_STATE
// matters only for a new build, and launch_for_stream() supplies one only for one-hop launches,
// which never cannibalize.
origin_circuit_t *circuit_launch_by_extend_info_with_guard(
    uint8_t purpose, extend_info_t *ei, int flags,
    circuit_guard_state_t *guard_state) {
  const bool onehop = flags & LAUNCH_ONEHOP_TUNNEL;
  // One-hop launches are exempt, so the keyless extend info that requested_exit_info() makes from
  // a "$" name gets through.
  if (ei && !onehop && !extend_info_supports_ntor(ei)) {
    log_fn(get_protocol_warning_severity_level(), LD_CIRC,
           "Refusing to launch a multi-hop circuit to %s without a usable "
           "ntor onion key.",
           safe_str_client_opts(nullptr, ei->nickname));
    return nullptr;
  }
  // Counted before the path checks, so this counts attempts, including those that end without a
  // circuit.
  if (purpose == CIRCUIT_PURPOSE_S_CONNECT_REND_POINT)
    hs_stats_note_service_rendezvous_launch();
  if (!onehop) {
    const consensus_path_type_t paths = router_have_consensus_path();
    const bool have_paths = (flags & LAUNCH_IS_INTERNAL)
                                ? paths != CONSENSUS_PATH_UNKNOWN
                                : paths == CONSENSUS_PATH_EXIT;
    if (!router_have_minimum_dir_info() || !have_paths) {
      log_debug(LD_CIRC, "Haven't %s yet; canceling circuit launch.",
                router_have_minimum_dir_info()
                    ? "received a consensus with exits"
                    : "fetched enough directory info");
      return nullptr;
    }
  }
  if (may_cannibalize_for(purpose, ei, onehop)) {
    if (origin_circuit_t *circ =
            circuit_find_to_cannibalize(purpose, ei, flags))
      return cannibalize(circ, purpose, ei);
  }
  const circuit_use_state_t &s = circuit_use_state();
  // Both periods must be bad. After a period with more than 5 failures, a sixth failure in this
  // one stops new builds, while 5 still let them through. Cannibalizing comes earlier and is not
  // held back.
  if (s.failures_exceeded_last_period &&
      s.circuit_failure_count > MAX_CIRCUIT_FAILURES)
    return nullptr;
  return circuit_establish_circuit_with_guard(purpose, ei, flags, guard_state);
}
