// The state of one OR connection's link handshake, from the start of the
// v3 handshake until the link opens. Owned by the connection (its
// handshake_state); freed with or_handshake_state_free. Main thread only.
//
// Not built yet: the certificates, digests and authentication results of
// the link handshake; only what tells the two sides apart.
#pragma once

#include <ctime>

struct or_handshake_state_t {
  time_t sent_versions_at;           // when our VERSIONS went out; 0 before
  unsigned started_here : 1;         // we are the initiator
  unsigned received_versions : 1;    // the peer's VERSIONS was processed
  unsigned record_sent_cells : 1;    // sent cells feed the handshake digest
  unsigned record_received_cells : 1;  // received cells feed the other one
};
