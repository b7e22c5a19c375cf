// The onion-service mode of vek-link-probe: two circuits to the last relay
// of the path, one playing an onion service and one a client, exchange
// onion-service cells through that relay, made and checked by the daemon's
// own cell code and handshake. It prints what the relay passed on:
//
//   intro-established        INTRO_ESTABLISHED on the service circuit
//   introduce2 same|differs  INTRODUCE2 there, against the INTRODUCE1 sent
//   introduce-ack STATUS     INTRODUCE_ACK on the client circuit
//   rendezvous-established   RENDEZVOUS_ESTABLISHED on the client circuit
//   rendezvous2 ok|bad       RENDEZVOUS2 there, its MAC checked
//   spliced                  a DROP from the service's end-to-end hop
//                            reached the client's end-to-end hop
//   spliced back             and one from the client's the service's
//   unexpected ROLE COMMAND  any other onion-service cell
//   ROLE closed              a circuit closed (ROLE: service or client)
//   ROLE open                at the end, for each circuit still open
//
// --intro: the service sends ESTABLISH_INTRO under a fresh authentication
// key; once it is established, the client sends INTRODUCE1 naming that key
// (or an unknown one), with --twice once more after the answer.
// --rendezvous: the client sends ESTABLISH_RENDEZVOUS; once established,
// the service sends RENDEZVOUS1 with its half of the rendezvous handshake,
// both ends add the end-to-end hop, and the service sends a DROP through
// it, then the client one back. The exchange ends when a circuit closes or the last answer came, and
// the probe exits --hold seconds later.
#pragma once

#include <cstdint>

struct link_probe_args_t;

// Launches the two circuits. 0, or -1 when they cannot be.
int probe_onion_launch(const link_probe_args_t &args);
// One tick: 0 once the exchange is over and held, or -1 while it goes on.
int probe_onion_tick(const link_probe_args_t &args, int64_t now);
