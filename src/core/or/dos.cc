/*
 * Answers each defence query with "none" and ignores every event. No function reads its arguments
 * or keeps state, so the order of calls does not matter.
 */
#include "core/or/dos.h"

void dos_init(void) {}

void dos_bridge_init(void) {}

void dos_free_all(void) {}

void dos_new_client_conn(or_connection_t *, const char *) {}

void dos_close_client_conn(const or_connection_t *) {}

int dos_conn_addr_get_defense_type(const vek_addr_t *) {
  return DOS_CONN_DEFENSE_NONE;
}

// Returns 1, which never equals DOS_CC_DEFENSE_REFUSE_CELL (2).
int dos_cc_get_defense_type(channel_t *) { return DOS_CONN_DEFENSE_NONE; }

void dos_cc_new_create_cell(channel_t *) {}

void dos_stream_init_circ_tbf(or_circuit_t *) {}

void dos_begindir_init_circ_tbf(or_circuit_t *) {}

void dos_consensus_has_changed(const networkstatus_t *) {}

void dos_note_circ_max_outq(const channel_t *) {}
