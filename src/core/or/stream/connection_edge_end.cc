// Ending a stream: the END message with its reason (and, for an exit
// policy refusal, the refused address), the half-closed record on origin
// circuits, and the closing helpers built on it.
#include <cerrno>
#include <cstring>

#include "core/mainloop/connection.h"
#include "core/or/circuit/circuit_st.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/conn_type.h"
#include "core/or/stream/connection_edge.h"
#include "core/or/stream/edge_connection_st.h"
#include "core/or/reasons.h"
#include "core/or/relay/relay.h"
#include "core/or/relay/relay_msg.h"
#include "core/or/relay/relay_msg_st.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/log/ratelim.h"
#include "lib/net/address.h"

namespace {

// Clients tell exits nothing about why they close: every END they send
// says MISC.
bool is_client_side_purpose(uint8_t purpose) {
  return purpose >= CIRCUIT_PURPOSE_C_GENERAL &&
         purpose <= CIRCUIT_PURPOSE_C_CIRCUIT_PADDING;
}

void put_u32(uint8_t *out, uint32_t v) {
  out[0] = uint8_t(v >> 24);
  out[1] = uint8_t(v >> 16);
  out[2] = uint8_t(v >> 8);
  out[3] = uint8_t(v);
}

// Writes the END body for CONN closing with REASON on CIRC (may be null)
// into BODY; its length.
size_t build_end_body(const edge_connection_t *conn, uint8_t reason,
                      const circuit_t *circ, uint8_t *body) {
  if (circ && is_client_side_purpose(circ->purpose)) {
    body[0] = END_STREAM_REASON_MISC;
    return 1;
  }
  body[0] = reason;
  if (reason != END_STREAM_REASON_EXITPOLICY || conn->hs_ident)
    return 1;
  const vek_addr_t *addr = &conn->base_.addr;
  size_t len = 1;
  if (vek_addr_family(addr) == AF_INET) {
    put_u32(body + len, vek_addr_to_ipv4h(addr));
    len += 4;
  } else if (vek_addr_family(addr) == AF_INET6) {
    memcpy(body + len, vek_addr_to_in6_addr8(addr), 16);
    len += 16;
  } else {
    return 1;
  }
  put_u32(body + len, conn->answer_ttl);
  return len + 4;
}

// Onion services whose local target refuses or times out are worth an
// operator's attention, but not more than once in a while.
void warn_if_hs_unreachable(const edge_connection_t *conn, uint8_t reason) {
  if (conn->base_.type != CONN_TYPE_EXIT || !conn->hs_ident)
    return;
  if (reason != END_STREAM_REASON_CONNECTREFUSED &&
      reason != END_STREAM_REASON_TIMEOUT)
    return;
  static ratelim_t warn_limit = ratelim_init(300);
  log_fn_ratelim(&warn_limit, LOG_WARN, LD_EDGE,
                 "Onion service connection to %s failed (%s)",
                 connection_describe_peer(&conn->base_),
                 stream_end_reason_to_string(reason));
}

}  // namespace

int connection_edge_end(edge_connection_t *conn, uint8_t reason) {
  if (conn->edge_has_sent_end) {
    log_warn(LD_BUG, "(Harmless.) Calling connection_edge_end (reason %d) "
             "on an already ended stream?", int(reason));
    vek_assert_nonfatal_once(!conn->edge_has_sent_end);
    return -1;
  }
  if (conn->base_.marked_for_close) {
    log_warn(LD_BUG, "called on conn that's already marked for close at "
             "%s:%d.", conn->base_.mark_file,
             int(conn->base_.marked_for_close));
    return 0;
  }
  circuit_t *circ = circuit_get_by_edge_conn(conn);
  uint8_t body[RELAY_MSG_MAX_BODY_V0];
  const size_t len = build_end_body(conn, reason, circ, body);
  if (circ && !circ->marked_for_close) {
    log_debug(LD_EDGE, "Sending end on conn (fd %d).", conn->base_.s);
    if (CIRCUIT_IS_ORIGIN(circ))
      connection_half_edge_add(conn, TO_ORIGIN_CIRCUIT(circ));
    connection_edge_send_command(conn, RELAY_COMMAND_END,
                                 reinterpret_cast<const char *>(body), len);
    warn_if_hs_unreachable(conn, reason);
  } else {
    log_debug(LD_EDGE, "No circ to send end on conn (fd %d).",
              conn->base_.s);
  }
  conn->edge_has_sent_end = 1;
  conn->end_reason = reason;
  return 0;
}

int connection_edge_end_errno(edge_connection_t *conn) {
  vek_assert(conn);
  return connection_edge_end(conn,
                             uint8_t(errno_to_stream_end_reason(errno)));
}

void connection_edge_end_close(edge_connection_t *conn, uint8_t reason) {
  if (!conn)
    return;
  connection_edge_end(conn, reason);
  if (!conn->base_.marked_for_close)
    connection_mark_for_close(&conn->base_);
}
