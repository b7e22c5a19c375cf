// Client streams that wait too long: unattached ones give up after
// SocksTimeout, ones whose exit does not answer BEGIN or RESOLVE are
// retried on another circuit. Also the streams that lose their reason to
// wait when a first hop or a chosen exit cannot be reached.
#include <cstring>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "app/config/safelogging.h"
#include "core/mainloop/connection.h"
#include "core/or/circuit/circuit_st.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/circuit/circuituse.h"
#include "core/or/conn_type.h"
#include "core/or/stream/connection_edge.h"
#include "core/or/circuit/cpath_build_state_st.h"
#include "core/or/circuit/crypt_path_st.h"
#include "core/or/stream/edge_connection_st.h"
#include "core/or/circuit/extend_info.h"
#include "core/or/circuit/extend_info_st.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "core/or/reasons.h"
#include "core/or/stream/socks_request_st.h"
#include "feature/client/addressmap.h"
#include "feature/client/circpathbias.h"
#include "feature/nodelist/describe.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/nodelist.h"
#include "lib/ctime/di_ops.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/binascii.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/string/util_string.h"
#include "lib/wallclock/approx_time.h"

namespace {

// The retry count stops here instead of growing until it wraps. A wrap to 0 would bring back the
// short cutoff in stream_retry_cutoff, which only tells counts below 2 from the rest.
constexpr uint8_t kMaxRetryCount = 250;

// The range test relies on the numeric order of the state constants: a state added between these
// two counts as unattached. NATD_WAIT is named separately because the range does not cover it.
bool is_unattached_state(uint8_t state) {
  return (state >= AP_CONN_STATE_SOCKS_WAIT &&
          state <= AP_CONN_STATE_CIRCUIT_WAIT) ||
         state == AP_CONN_STATE_NATD_WAIT;
}

// Purposes whose streams are retried on another circuit.
bool purpose_retries_streams(uint8_t purpose) {
  switch (purpose) {
    case CIRCUIT_PURPOSE_C_GENERAL:
    case CIRCUIT_PURPOSE_C_HSDIR_FETCH:
    case CIRCUIT_PURPOSE_C_MEASURE_TIMEOUT:
    case CIRCUIT_PURPOSE_S_HSDIR_UPLOAD:
    case CIRCUIT_PURPOSE_CONTROLLER:
    case CIRCUIT_PURPOSE_PATH_BIAS_TESTING:
    case CIRCUIT_PURPOSE_CONFLUX_LINKED:
      return true;
    default:
      return false;
  }
}

// Seconds a stream waits for CONNECTED or RESOLVED before a retry.
int stream_retry_cutoff(const entry_connection_t *conn) {
  // A nonzero CircuitStreamTimeout replaces the built-in times for every attempt. Without it, the
  // first two attempts get 10 seconds and later ones 15.
  if (const int configured = get_options()->CircuitStreamTimeout)
    return configured;
  return conn->retry_count < 2 ? 10 : 15;
}

const char *destination_of(const entry_connection_t *conn) {
  return safe_str_client_opts(nullptr, conn->socks_request->address);
}

// The stream waited SECONDS_IDLE for its exit on CIRC: ends it there and
// sends it back for another circuit.
void retry_on_new_circuit(entry_connection_t *conn, origin_circuit_t *circ,
                          int cutoff, int seconds_idle, int severity) {
  edge_connection_t *edge = &conn->edge_;
  // An unexpected purpose is only logged: the stream is retried all the same.
  if (!purpose_retries_streams(circ->base_.purpose)) {
    log_warn(LD_BUG,
             "circuit->purpose == CIRCUIT_PURPOSE_C_GENERAL failed. The "
             "purpose on the circuit was %s; it was in state %s, "
             "path_state %s.",
             circuit_purpose_to_string(circ->base_.purpose),
             circuit_state_to_string(circ->base_.state),
             pathbias_state_to_string(circ->path_state));
  }
  const extend_info_t *ei =
      edge->cpath_layer ? edge->cpath_layer->extend_info : nullptr;
  // With the built-in times the first two retries log at info level, since their cutoff is 10.
  // From the third on, the cutoff is 15 and the caller's severity applies.
  log_fn(cutoff < 15 ? LOG_INFO : severity, LD_APP,
         "We tried for %d seconds to connect to '%s' using exit %s. "
         "Retrying on a new circuit.",
         seconds_idle, destination_of(conn),
         ei ? extend_info_describe(ei) : "*unnamed*");
  // The END goes out while the stream is still on the old circuit, so the exit can drop its side.
  // After the detach below there would be no circuit to send it on.
  connection_edge_end(edge, END_STREAM_REASON_TIMEOUT);
  // The stream lives on: it may end again on its next circuit.
  edge->edge_has_sent_end = 0;
  edge->end_reason = 0;
  // An exit that did not answer in time is not offered to further streams. Those already on the
  // circuit stay there.
  mark_circuit_unusable_for_new_conns(circ);
  ENTRY_TO_CONN(conn)->last_read_allowed_at += cutoff;
  if (conn->retry_count < kMaxRetryCount)
    ++conn->retry_count;
  // The detach also sets last_read_allowed_at to the current time, so the next wait is counted
  // from the retry.
  connection_ap_detach_retriable(conn, circ, END_STREAM_REASON_TIMEOUT);
}

// Handles one client stream: it gives up, is retried, or is left alone. Only unattached streams
// and those waiting for CONNECTED or RESOLVED are touched; an open stream never expires here.
void expire_waiting_stream(entry_connection_t *conn, time_t now) {
  connection_t *base = ENTRY_TO_CONN(conn);
  const or_options_t *options = get_options();
  // A stream with neither a peer address nor a port is logged at info level only.
  const int severity =
      vek_addr_is_null(&base->addr) && !base->port ? LOG_INFO : LOG_NOTICE;
  if (is_unattached_state(base->state)) {
    // The age runs from the stream's creation and not from its last detach, so retries do not
    // extend it. With a SocksTimeout of 120, a stream back in CIRCUIT_WAIT after several retries
    // still ends at 120 seconds.
    const int age = int(now - base->created_at);
    // Streams with hs_pow_exempt set, because their onion service asks for a puzzle, are left
    // waiting past the limit.
    if (age >= options->SocksTimeout && !conn->hs_pow_exempt) {
      log_fn(severity, LD_APP,
             "Tried for %d seconds to get a connection to %s:%d. Giving up. "
             "(%s)",
             age, destination_of(conn), int(conn->socks_request->port),
             conn_state_to_string(base->type, base->state));
      connection_mark_unattached_ap(conn, END_STREAM_REASON_TIMEOUT);
    }
    return;
  }
  if (base->state != AP_CONN_STATE_CONNECT_WAIT &&
      base->state != AP_CONN_STATE_RESOLVE_WAIT)
    return;
  const int cutoff = stream_retry_cutoff(conn);
  // The wait is counted from last_read_allowed_at, which a detach resets, so each attempt gets its
  // own full cutoff.
  const int seconds_idle = int(now - base->last_read_allowed_at);
  if (seconds_idle < cutoff)
    return;
  circuit_t *circ = circuit_get_by_edge_conn(&conn->edge_);
  // Without an origin circuit there is nothing to detach from or to send an END on, so the stream
  // is closed and not retried.
  if (!circ || !CIRCUIT_IS_ORIGIN(circ)) {
    log_info(LD_APP, "Conn is waiting (address %s), but lost its circ.",
             destination_of(conn));
    connection_mark_unattached_ap(conn, END_STREAM_REASON_TIMEOUT);
    return;
  }
  origin_circuit_t *origin = TO_ORIGIN_CIRCUIT(circ);
  if (circ->purpose == CIRCUIT_PURPOSE_C_REND_ACTIVE) {
    // A rendezvous stream waits until both the cutoff and SocksTimeout have passed. It then ends
    // for good, because it is tied to the circuit that leads to its service.
    if (seconds_idle < options->SocksTimeout)
      return;
    log_fn(severity, LD_REND,
           "Rend stream is %d seconds late. Giving up on address "
           "'%s.onion'.",
           seconds_idle, destination_of(conn));
    pathbias_mark_use_rollback(origin);
    connection_edge_end(&conn->edge_, END_STREAM_REASON_TIMEOUT);
    connection_mark_unattached_ap(conn, END_STREAM_REASON_TIMEOUT);
    return;
  }
  retry_on_new_circuit(conn, origin, cutoff, seconds_idle, severity);
}

// The waiting (state 8) client streams not marked for close.
template <typename F>
void for_each_waiting_stream(F &&visit) {
  // A return inside VISIT only moves on to the next stream. The state test leaves out streams
  // already attached, and the mark test those that are closing.
  for (connection_t *base :
       smartlist_items<connection_t>(get_connection_array())) {
    if (base->type == CONN_TYPE_AP && !base->marked_for_close &&
        base->state == AP_CONN_STATE_CIRCUIT_WAIT)
      visit(TO_ENTRY_CONN(base));
  }
}

// The identity digest a one-hop stream's chosen exit names ("$" and 40
// hex digits, or the digits alone).
bool chosen_exit_digest(const entry_connection_t *conn, char *digest_out) {
  const char *name = conn->chosen_exit_name;
  if (!name)
    return false;
  // Only a bare digest passes: after an optional "$" exactly 40 characters must remain. A
  // nickname, or a digest with a name appended, gives false, and the caller skips that stream.
  if (name[0] == '$')
    ++name;
  return strlen(name) == HEX_DIGEST_LEN &&
         base16_decode(digest_out, DIGEST_LEN, name, HEX_DIGEST_LEN) ==
             DIGEST_LEN;
}

// A one-hop stream to a relay known only by its address waits for the
// exit BUILD_STATE was building to.
bool waits_for_address_only_exit(const entry_connection_t *conn,
                                 const cpath_build_state_t *build_state) {
  vek_addr_t addr;
  // The chosen exit must have an ORPort at the very address and port the stream asked for. A host
  // name as destination never matches.
  return build_state && build_state->chosen_exit &&
         vek_addr_parse(&addr, conn->socks_request->address) >= 0 &&
         extend_info_has_orport(build_state->chosen_exit, &addr,
                                conn->socks_request->port);
}

}  // namespace

// Goes over all client streams once and compares them with a single reading of the clock. It acts
// only when called, so a stream can outlast its limit by up to the interval between calls.
void connection_ap_expire_beginning(void) {
  const time_t now = approx_time();
  for (connection_t *base :
       smartlist_items<connection_t>(get_connection_array())) {
    if (base->type == CONN_TYPE_AP && !base->marked_for_close)
      expire_waiting_stream(TO_ENTRY_CONN(base), now);
  }
}

// Closes the waiting one-hop streams whose chosen exit is the relay IDENTITY_DIGEST, after the
// first hop to it failed. Streams with want_onehop unset are left alone, since their circuits can
// start elsewhere.
void connection_ap_fail_onehop(const char *identity_digest,
                               cpath_build_state_t *build_state) {
  for_each_waiting_stream([&](entry_connection_t *conn) {
    char digest[DIGEST_LEN];
    if (!conn->want_onehop || !chosen_exit_digest(conn, digest) ||
        !vek_memeq(digest, identity_digest, DIGEST_LEN))
      return;
    // A zero digest marks a relay whose identity is not known, so several such relays would
    // compare equal. The address and port must then match too, or streams to other relays would be
    // closed with this one.
    if (fast_mem_is_zero(digest, DIGEST_LEN) &&
        !waits_for_address_only_exit(conn, build_state))
      return;
    log_info(LD_APP,
             "Closing one-hop stream to '%s/%s' because its first-hop "
             "attempt failed.",
             conn->chosen_exit_name,
             escaped_safe_str(conn->socks_request->address));
    connection_mark_unattached_ap(conn, END_STREAM_REASON_TIMEOUT);
  });
}

// Called when the relay INFO could not be reached: waiting streams that chose it optionally, or
// with a limited number of retries, may lose that choice. A stream that insists on its exit has
// neither mark and keeps it.
void circuit_discard_optional_exit_enclaves(extend_info_t *info) {
  for_each_waiting_stream([&](entry_connection_t *conn) {
    if (!conn->chosen_exit_optional && !conn->chosen_exit_retries)
      return;
    const node_t *named =
        conn->chosen_exit_name
            ? node_get_by_nickname(conn->chosen_exit_name,
                                   NNF_NO_WARN_UNNAMED)
            : nullptr;
    // The name is resolved and compared by identity, so it does not matter whether the exit was
    // given as a nickname or as hex.
    if (!named ||
        !vek_memeq(named->identity, info->identity_digest, DIGEST_LEN))
      return;
    const uint16_t port = conn->socks_request->port;
    if (conn->chosen_exit_optional) {
      log_info(LD_APP, "Giving up on enclave exit '%s' for destination %s.",
               safe_str_client_opts(nullptr, conn->chosen_exit_name),
               escaped_safe_str_client(conn->socks_request->address));
      conn->chosen_exit_optional = 0;
      vek_str_wipe_and_free(conn->chosen_exit_name);
      // With the enclave gone the stream will leave through an ordinary exit, so the
      // plaintext-port check that connection_ap_check_connect skipped is done now. If it closes
      // the stream, the retry count is left alone.
      if (consider_plaintext_ports(conn, port) < 0)
        return;
    }
    // A count of 0 means no limit was set, and it is tested first so that the decrement cannot go
    // below zero. With 3 retries this failure leaves 2 and the exit stays; with 1 it reaches 0 and
    // the exit is given up.
    if (conn->chosen_exit_retries && --conn->chosen_exit_retries == 0) {
      // The name can be missing here only if the enclave branch above has just dropped it. The
      // mappings are cleared while the name still exists, so that later requests are not sent to
      // the same exit again.
      if (conn->chosen_exit_name)
        clear_trackexithost_mappings(conn->chosen_exit_name);
      vek_str_wipe_and_free(conn->chosen_exit_name);
      consider_plaintext_ports(conn, port);
    }
  });
}
