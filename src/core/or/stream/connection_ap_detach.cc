// Sending a client stream back to wait for another circuit after its
// exit refused it or a circuit failed it.
#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/or/circuit/circuit_st.h"
#include "core/or/circuit/circuituse.h"
#include "core/or/stream/connection_edge.h"
#include "core/or/stream/edge_connection_st.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "feature/client/circpathbias.h"
#include "feature/control/control_events.h"
#include "lib/buf/buffers.h"
#include "lib/wallclock/approx_time.h"

// Takes CONN off CIRC and makes it wait for another circuit; always returns 0. The stream is not
// ended towards the exit here, so a caller that needs an END sends it first, as
// retry_on_new_circuit does.
int connection_ap_detach_retriable(entry_connection_t *conn,
                                   origin_circuit_t *circ, int reason) {
  control_event_stream_status(conn, STREAM_EVENT_DETACHED, reason);
  connection_t *base = ENTRY_TO_CONN(conn);
  base->last_read_allowed_at = approx_time();
  pathbias_mark_use_rollback(circ);
  if (conn->pending_optimistic_data) {
    buf_free(conn->sending_optimistic_data);
    // A copy is sent and the original kept, so that a further retry can send the same early data
    // again.
    conn->sending_optimistic_data = buf_copy(conn->pending_optimistic_data);
  }
  // With LeaveStreamsUnattached a controller picks the next circuit, except for directory streams.
  if (!get_options()->LeaveStreamsUnattached || conn->use_begindir) {
    base->state = AP_CONN_STATE_CIRCUIT_WAIT;
    circuit_detach_stream(&circ->base_, &conn->edge_);
    connection_ap_mark_as_pending_circuit_(conn, __FILE__, __LINE__);
  } else {
    connection_entry_set_controller_wait(conn);
    circuit_detach_stream(&circ->base_, &conn->edge_);
  }
  return 0;
}
