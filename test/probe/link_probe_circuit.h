// The circuit mode of vek-link-probe: one-hop circuits to the relay named
// by --connect and --relay-dir, or one circuit through every --connect in
// order, built by the daemon's own circuit code, and what it prints about
// them (a stream on the circuit prints its own lines, link_probe_stream.h):
//
//   circuit open handshake=<type> format=<relay cell format>
//   circuits open=<n>            (with --circuits N above 1)
//   destroyed reason=<r>         (after --spoil, the relay's DESTROY)
//
// --intro and --rendezvous exchange onion-service cells on two circuits
// instead (link_probe_onion.h).
//
// With __LeaveStreamsUnattached 1 among the daemon's options, the streams
// its listeners hold for a controller are attached to the circuit's last
// hop while the probe holds the circuit.
#pragma once

#include <cstdint>
#include <vector>

struct link_probe_args_t;
struct origin_circuit_t;
struct probe_hop_t;
struct subsys_fns_t;

// The subsystem row that follows the circuit events.
extern const subsys_fns_t sys_link_probe_circuit;

// Launches the circuits ARGS asks for. 0, or -1 when the relay's files
// cannot be read or no circuit could be launched.
int probe_circuits_launch(const link_probe_args_t &args);
// One tick: the result code once the probe is done (0 success), or -1
// while it goes on.
int probe_circuits_tick(const link_probe_args_t &args, int64_t now);
// A circuit through HOPS in order with the HANDSHAKE of each, launched (a
// one-hop tunnel for one hop); null when a relay's files cannot be read or
// the first hop cannot start.
origin_circuit_t *probe_launch_path(const std::vector<probe_hop_t> &hops,
                                    int handshake);
