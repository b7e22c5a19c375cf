// The rendezvous point on relays: a client's circuit waits under its
// 20-byte cookie (ESTABLISH_RENDEZVOUS) until the service's circuit brings
// the same cookie (RENDEZVOUS1); the service's handshake data goes on to
// the client as RENDEZVOUS2 and the two circuits are spliced. Main thread
// only.
#pragma once

#include <cstddef>
#include <cstdint>

struct or_circuit_t;

// ESTABLISH_RENDEZVOUS (REQUEST_LEN bytes REQUEST) on the client circuit
// CIRC: 0 when it waits under the cookie (or a refused single-hop client
// gets no answer), else -1; an unsuitable circuit or a malformed or
// duplicate cookie closes CIRC.
int rend_mid_establish_rendezvous(or_circuit_t *circ, const uint8_t *request,
                                  size_t request_len);
// RENDEZVOUS1 on the service circuit CIRC: 0 when spliced with the
// waiting client circuit, else -1; a failure other than a dead client
// circuit closes CIRC.
int rend_mid_rendezvous(or_circuit_t *circ, const uint8_t *request,
                        size_t request_len);
