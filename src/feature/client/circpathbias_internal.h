// Shared between path-bias accounting (circpathbias.cc) and its probe of
// circuits whose use failed (circpathbias_probe.cc).
#pragma once

struct origin_circuit_t;

// Whether CIRC counts for path bias; the verdict is recorded on CIRC (a
// circuit once ignored is never counted). 1 or 0.
int pathbias_should_count(origin_circuit_t *circ);
// Turns CIRC into a path-bias testing circuit and sends a BEGIN to a
// nonce address on port 25 through it. 0 when sent (CIRC must stay open
// for the answer), else -1.
int pathbias_send_usable_probe(origin_circuit_t *circ);
