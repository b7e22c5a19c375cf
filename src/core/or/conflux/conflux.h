// Multipath circuit sets on the relay-cell road: which relay commands a
// set numbers, the leg each message is sent on (with a SWITCH whenever
// the sender moves), and putting received messages back into sequence
// order through a bounded out-of-order queue charged to the circuit.
// Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

struct circuit_t;
struct conflux_leg_t;
struct conflux_t;
struct congestion_control_t;
struct crypt_path_t;
struct relay_msg_t;

// A message a set held back for ordering: its sequence number, its slot
// in the set's heap, and its copy (owned).
struct conflux_msg_t {
  uint64_t seq;
  int heap_idx;
  relay_msg_t *msg;
};

// CIRC's leg in set CFX, or null.
conflux_leg_t *conflux_get_leg(const conflux_t *cfx, const circuit_t *circ);
// Whether RELAY_COMMAND takes part in a set's sequence numbering and leg
// choice (BEGIN, DATA, END, CONNECTED, RESOLVE, RESOLVED, XOFF, XON).
bool conflux_should_multiplex(uint8_t relay_command);
// The congestion control of leg CIRC: its own at a relay, its last hop's
// at an origin. Must exist.
const congestion_control_t *circuit_ccontrol(const circuit_t *circ);

// ---- Sending ----
// The leg of CFX to send RELAY_COMMAND on instead of ORIG_CIRC, switching
// legs (with a SWITCH) when the scheduler moves; null when DATA must wait
// or the set cannot send.
circuit_t *conflux_decide_circ_for_send(conflux_t *cfx, circuit_t *orig_circ,
                                        uint8_t relay_command);
// The leg the next multiplexed message would go on, without switching;
// null when none is ready.
circuit_t *conflux_decide_next_circ(conflux_t *cfx);
// A message of RELAY_COMMAND was queued on leg CIRC of CFX.
void conflux_note_cell_sent(conflux_t *cfx, circuit_t *circ,
                            uint8_t relay_command);
// Congestion control measured RTT_USEC on CIRC, a leg of CFX.
void conflux_update_rtt(conflux_t *cfx, circuit_t *circ, uint64_t rtt_usec);

// ---- Receiving ----
// A SWITCH message arrived on CIRC from LAYER_HINT. 0, or -1 after
// closing CIRC.
int conflux_process_switch_command(circuit_t *circ, crypt_path_t *layer_hint,
                                   const relay_msg_t *msg);
// Offers MSG from leg CIRC (hop LAYER_HINT) to CFX: true when it is the
// next in order and is to be processed now; false when the set keeps a
// copy for later or closed CIRC.
bool conflux_process_relay_msg(conflux_t *cfx, circuit_t *circ,
                               crypt_path_t *layer_hint,
                               const relay_msg_t *msg);
// The next message CIRC's set can release in order (the caller frees it),
// or null.
conflux_msg_t *conflux_dequeue_relay_msg(circuit_t *circ);
void conflux_relay_msg_free_(conflux_msg_t *msg);  // accepts null
inline void conflux_relay_msg_free(conflux_msg_t *&msg) {
  conflux_relay_msg_free_(msg);
  msg = nullptr;
}
// Frees every message queued in CFX.
void conflux_clear_ooo_q(conflux_t *cfx);
// Bytes a queued message is charged: its body plus 40.
size_t conflux_msg_alloc_cost(const conflux_msg_t *msg);
