// Creating and freeing the link-handshake state of an OR connection.
#include <cstring>

#include "core/or/connection_or.h"
#include "core/or/or_connection_st.h"
#include "core/or/or_handshake_state_st.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"

// Creates and frees the link-handshake state of a connection. A new state starts zeroed with both
// recording flags on, and a second call keeps the existing one. The recorders ignore those flags
// and digest nothing.
int connection_init_or_handshake_state(or_connection_t *conn,
                                       int started_here) {
  if (conn->handshake_state) {
    log_warn(LD_BUG, "Duplicate call to connection_init_or_handshake_state!");
    return 0;
  }
  auto *s = vek_new_zero<or_handshake_state_t>();
  s->started_here = started_here ? 1 : 0;
  s->record_sent_cells = 1;
  s->record_received_cells = 1;
  conn->handshake_state = s;
  return 0;
}

void or_handshake_state_free_(or_handshake_state_t *state) {
  if (!state) return;
  // Filling the memory before release makes a stale read show 0xBE bytes. Only the state is passed
  // in, so the connection's handshake_state pointer is not cleared here.
  memset(state, 0xBE, sizeof(*state));
  vek_free(state);
}

void or_handshake_state_record_cell(or_connection_t *, or_handshake_state_t *,
                                    const cell_t *, int) {}

void or_handshake_state_record_var_cell(or_connection_t *,
                                        or_handshake_state_t *,
                                        const var_cell_t *, int) {}

int connection_or_send_versions(or_connection_t *, int) { return 0; }
