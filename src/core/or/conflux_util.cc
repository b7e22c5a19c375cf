/*
 * Answers window, hop and RTT questions for single circuits, taking the window from congestion
 * control and the last hop from the ring of hops. A circuit with a set is refused by the window
 * and stream-matching functions, while the others do not look at the set. The two list helpers
 * change nothing.
 */
#include "core/or/conflux_util.h"

#include "core/or/circuit_st.h"
#include "core/or/congestion_control_common.h"
#include "core/or/congestion_control_st.h"
#include "core/or/crypt_path_st.h"
#include "core/or/edge_connection_st.h"
#include "core/or/origin_circuit_st.h"
#include "lib/err/util_bug.h"

int circuit_get_package_window(circuit_t *circ, crypt_path_t *cpath) {
  if (circ->marked_for_close || circ->conflux)
    return 0;
  return congestion_control_get_package_window(circ, cpath);
}

crypt_path_t *conflux_get_destination_hop(circuit_t *circ) {
  if (BUG(!circ))
    return nullptr;
  if (!CIRCUIT_IS_ORIGIN(circ))
    return nullptr;
  return TO_ORIGIN_CIRCUIT(circ)->cpath->prev;
}

bool edge_uses_cpath(const edge_connection_t *conn,
                     const crypt_path_t *cpath) {
  const circuit_t *circ = conn->on_circuit;
  // A detached stream matches no hop, not even the null one that stands for a relay circuit.
  if (!circ || circ->conflux)
    return false;
  if (!CIRCUIT_IS_ORIGIN(circ))
    return cpath == nullptr;
  return conn->cpath_layer == cpath;
}

uint64_t edge_get_max_rtt(const edge_connection_t *stream) {
  const circuit_t *circ = stream->on_circuit;
  // The circuit's own state takes precedence; the stream's hop is consulted only when there is
  // none.
  if (circ && circ->ccontrol)
    return circ->ccontrol->max_rtt_usec;
  if (stream->cpath_layer && stream->cpath_layer->ccontrol)
    return stream->cpath_layer->ccontrol->max_rtt_usec;
  return 0;
}

void conflux_update_half_streams(origin_circuit_t *circ, smartlist_t *) {
  vek_assert(circ);
}

bool relay_crypt_from_last_hop(const origin_circuit_t *circ,
                               const crypt_path_t *layer_hint) {
  // A circuit with no hops yet yields false, and the test also guards the read of prev.
  return circ->cpath && layer_hint == circ->cpath->prev;
}

void conflux_add_guards_to_exclude_list(const origin_circuit_t *circ,
                                        smartlist_t *excluded) {
  (void)circ;
  (void)excluded;
}
