// Ending streams with END.
#include "core/or/circuit_st.h"
#include "core/or/circuitlist.h"
#include "core/or/connection_edge.h"
#include "core/or/edge_connection_st.h"
#include "core/or/relay.h"
#include "core/or/relay_msg_st.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"

// Ends a stream by sending END on its circuit and recording the reason. Two guards come first: a
// stream that has already ended gets -1, one already marked for close gets 0, and neither is
// changed.
int connection_edge_end(edge_connection_t *conn, uint8_t reason) {
  if (conn->edge_has_sent_end) {
    log_warn(LD_BUG,
             "(Harmless.) Calling connection_edge_end (reason %d) on an "
             "already ended stream?",
             int(reason));
    vek_assert_nonfatal_once(false);
    return -1;
  }
  if (conn->base_.marked_for_close) {
    log_warn(LD_BUG, "called on conn that's already marked for close at %s:%d.",
             conn->base_.mark_file, int(conn->base_.marked_for_close));
    return 0;
  }
  circuit_t *circ = circuit_get_by_edge_conn(conn);
  // Client circuits tell the exit nothing about why.
  const bool client_side = circ && circ->purpose >= CIRCUIT_PURPOSE_C_GENERAL &&
                           circ->purpose <= CIRCUIT_PURPOSE_C_CIRCUIT_PADDING;
  // Only the byte on the wire is masked: given reason 6 on a client circuit, END carries
  // END_STREAM_REASON_MISC while end_reason below keeps 6.
  const char body = char(client_side ? END_STREAM_REASON_MISC : reason);
  if (circ && !circ->marked_for_close) {
    log_debug(LD_EDGE, "Sending end on conn (fd %d).", conn->base_.s);
    connection_edge_send_command(conn, RELAY_COMMAND_END, &body, 1);
  } else {
    log_debug(LD_EDGE, "No circ to send end on conn (fd %d).", conn->base_.s);
  }
  // Set on both branches, even with no usable circuit, so a second call stops at the first guard.
  conn->edge_has_sent_end = 1;
  conn->end_reason = reason;
  return 0;
}
