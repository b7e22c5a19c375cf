// The stream calls made after an options change and at exit, and the
// handlers the connection code dispatches to; the streams they act on
// arrive with the stream code.
#include "core/or/connection_edge.h"

#include "core/mainloop/connection.h"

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
