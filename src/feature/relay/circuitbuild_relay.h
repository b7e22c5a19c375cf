// A relay extending a client's circuit: checking an EXTEND2 request,
// finding or launching the channel to the next hop and forwarding the
// client's CREATE2 on it. Main thread only.
#pragma once

#include <cstdint>

struct extend_cell_t;
struct or_circuit_t;
struct relay_msg_t;
struct circuit_t;
struct vek_addr_port_t;

// Handles the EXTEND or EXTEND2 message MSG that arrived on CIRC. 0 when
// the request was accepted (the CREATE2 went out, or goes out once the
// channel opens; a launch failing later closes CIRC itself), -1 when the
// caller must close CIRC.
int circuit_extend(const relay_msg_t *msg, circuit_t *circ);

// Whether ADDR_PORT may be extended to: a real address, a non-zero port,
// and no private address unless ExtendAllowPrivateAddresses. Logs at
// LOG_LEVEL why not, a zero address or port when LOG_ZERO_ADDRS, a
// private address when LOG_INTERNAL_ADDRS.
bool circuit_extend_addr_port_is_valid(const vek_addr_port_t *addr_port,
                                       bool log_zero_addrs,
                                       bool log_internal_addrs,
                                       int log_level);
// Waits for a channel to EC's relay, launching one when SHOULD_LAUNCH;
// CIRC keeps EC's create cell until then. A failure closes CIRC with
// reason 6.
void circuit_open_connection_for_extend(const extend_cell_t *ec,
                                        or_circuit_t *circ, int should_launch);
