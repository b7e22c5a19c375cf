// Multipath circuit sets on the relay-cell road: which relay commands a
// set multiplexes, the leg a message is sent on, and the ordering of
// received messages. Main thread only.
//
// Not built yet: no set is ever made (conflux_pool.h), so no circuit
// reaches these calls with a set; their least forms send on the given
// circuit, deliver at once and hold nothing back.
#pragma once

#include <cstdint>

struct circuit_t;
struct conflux_t;
struct crypt_path_t;
struct relay_msg_t;

// A message a set held back for ordering: its copy (owned) and sequence
// number.
struct conflux_msg_t {
  uint64_t seq;
  relay_msg_t *msg;
};

// Whether RELAY_COMMAND takes part in a set's sequence numbering and leg
// choice (BEGIN, DATA, END, CONNECTED, RESOLVE, RESOLVED, XOFF, XON).
bool conflux_should_multiplex(uint8_t relay_command);
// The leg of CFX to send RELAY_COMMAND on instead of ORIG_CIRC, or null
// when none can send. Now: ORIG_CIRC.
circuit_t *conflux_decide_circ_for_send(conflux_t *cfx, circuit_t *orig_circ,
                                        uint8_t relay_command);
// A message of RELAY_COMMAND was queued on leg CIRC of CFX. Now: nothing
// to count.
void conflux_note_cell_sent(conflux_t *cfx, circuit_t *circ,
                            uint8_t relay_command);
// Offers MSG from leg CIRC (hop LAYER_HINT) to CFX: true when it is to be
// processed now, false when the set keeps a copy for later. Now: true.
bool conflux_process_relay_msg(conflux_t *cfx, circuit_t *circ,
                               crypt_path_t *layer_hint,
                               const relay_msg_t *msg);
// The next message CIRC's set can release in order (the caller frees it),
// or null. Now: null.
conflux_msg_t *conflux_dequeue_relay_msg(circuit_t *circ);
// A SWITCH message arrived on CIRC from LAYER_HINT. 0, or -1 after
// closing CIRC. Now: multipath is never enabled; CIRC is closed with
// reason VEKPROTOCOL, -1.
int conflux_process_switch_command(circuit_t *circ, crypt_path_t *layer_hint,
                                   const relay_msg_t *msg);
void conflux_relay_msg_free_(conflux_msg_t *msg);  // accepts null
inline void conflux_relay_msg_free(conflux_msg_t *&msg) {
  conflux_relay_msg_free_(msg);
  msg = nullptr;
}
// Congestion control measured RTT_USEC on CIRC, a leg of CFX. Now: no set
// holds a leg, so nothing is kept.
void conflux_update_rtt(conflux_t *cfx, circuit_t *circ, uint64_t rtt_usec);
