// The stream calls made after an options change and at exit, and the
// handlers the connection code dispatches to; the streams they act on
// arrive with the stream code.
#include "core/or/connection_edge.h"

#include "core/mainloop/connection.h"
#include "lib/err/util_bug.h"

void connection_reapply_exit_policy(const config_line_t *changes) {
  (void)changes;
}

void connection_edge_free_all(void) {}

void connection_ap_expire_beginning(void) {}

int connection_edge_process_inbuf(edge_connection_t *, int) { return 0; }

int connection_edge_flushed_some(edge_connection_t *) { return 0; }

int connection_edge_finished_flushing(edge_connection_t *) { return 0; }

int connection_edge_reached_eof(edge_connection_t *) { return 0; }

int connection_edge_finished_connecting(edge_connection_t *) { return 0; }

void connection_exit_about_to_close(edge_connection_t *) {}

void connection_ap_about_to_close(entry_connection_t *) {}

int connection_edge_end_errno(edge_connection_t *) { return 0; }

// Every connection kind starts with its connection_t.
void connection_mark_unattached_ap_(entry_connection_t *conn, int, int line,
                                    const char *file) {
  connection_mark_for_close_(reinterpret_cast<connection_t *>(conn), line,
                             file);
}

void connection_ap_warn_and_unmark_if_pending_circ(entry_connection_t *,
                                                   const char *) {}

bool connection_ap_can_use_exit(const entry_connection_t *, const node_t *) {
  return false;
}

void connection_ap_fail_onehop(const char *, cpath_build_state_t *) {}

int connection_ap_handshake_send_begin(entry_connection_t *) { return -1; }

int connection_ap_handshake_send_resolve(entry_connection_t *) { return -1; }

void connection_ap_mark_as_waiting_for_renddesc(entry_connection_t *) {}

void connection_ap_retry_pending(void) {}

void connection_ap_attach_pending(int) {}

void connection_ap_rescan_and_attach_pending(void) {}

bool connection_edge_compatible_with_circuit(const entry_connection_t *,
                                             const origin_circuit_t *) {
  return false;
}

int connection_edge_destroy(uint32_t, edge_connection_t *) { return 0; }

bool connection_edge_is_rendezvous_stream(const edge_connection_t *) {
  return false;
}

int connection_edge_update_circuit_isolation(const entry_connection_t *,
                                             origin_circuit_t *, int) {
  return -1;
}

bool connection_half_edges_waiting(const origin_circuit_t *) { return false; }

void half_edge_free_(half_edge_t *half) { vek_assert_nonfatal(!half); }

int connection_ap_process_transparent(entry_connection_t *) { return -1; }

void circuit_clear_isolation(origin_circuit_t *) {}

void circuit_discard_optional_exit_enclaves(extend_info_t *) {}
