// The stream of vek-link-probe: one BEGIN, RESOLVE or BEGIN_DIR on the
// last hop of its circuit. The probe reads the circuit's relay messages
// for that stream itself, before the daemon's client code could act on
// them, and prints each answer as it came:
//
//   connected [ADDRESS_HEX [TTL]]   the CONNECTED body's address and TTL
//   resolved TYPE VALUE TTL         one line per RESOLVED answer (VALUE an
//                                   address or name for types 4, 6 and 0,
//                                   else the bytes in hex)
//   end REASON                      the END's reason byte
//
// After CONNECTED it sends --send FILE's bytes as DATA; the DATA that
// comes back goes to --out FILE once the stream ends. It never sends a
// SENDME: at most one stream window (500 cells) comes back.
#pragma once

struct link_probe_args_t;
struct origin_circuit_t;

// Opens the stream ARGS asks for on CIRC, which is open. 0, or -1 when it
// cannot be sent.
int probe_stream_open(const link_probe_args_t &args, origin_circuit_t *circ);
// The result once the stream has its answer (0), or -1 while it waits.
int probe_stream_tick(const link_probe_args_t &args);
