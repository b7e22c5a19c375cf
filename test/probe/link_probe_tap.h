// The probe's own reading of its circuits: relay cells that reach one of
// its tapped circuits are opened on the first hop's channel, before the
// daemon's client code could act on them, and each message goes first to
// the circuit's reader. Every other cell of the channel goes on as before.
#pragma once

struct crypt_path_t;
struct origin_circuit_t;
struct relay_msg_t;

// Reads MSG, which came from HOP of CIRC: true when it was the reader's,
// false to hand it to the daemon's edge code.
using probe_tap_reader_fn = bool (*)(origin_circuit_t *circ,
                                     crypt_path_t *hop,
                                     const relay_msg_t &msg);

// From now on READER sees every relay message of CIRC, which has its first
// hop's channel. A cell that no hop recognises closes CIRC.
void probe_tap_circuit(origin_circuit_t *circ, probe_tap_reader_fn reader);
