// Directory connections: the HTTP road shared by the directory client
// (fetching documents) and the directory server (serving them), as the
// connection code dispatches to it. Main thread only.
//
// Not built yet: the directory protocol; no directory connection is made
// or accepted. What exists is what the connection code calls: handlers
// that take no input (it stays queued) and close on end of file.
#pragma once

struct dir_connection_t;

// Input arrived / all output was flushed / the peer closed / an outgoing
// connect finished. Each returns 0, or -1 when the connection was closed.
int connection_dir_process_inbuf(dir_connection_t *conn);
int connection_dir_finished_flushing(dir_connection_t *conn);
int connection_dir_reached_eof(dir_connection_t *conn);
int connection_dir_finished_connecting(dir_connection_t *conn);
// Bookkeeping when a directory connection is about to close (failed
// downloads are noted for retry). Now: nothing is kept.
void connection_dir_about_to_close(dir_connection_t *conn);
