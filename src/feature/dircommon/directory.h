// Directory connections: the HTTP client and server sides of the
// directory protocol. Main thread only.
//
// Not built yet: the directory protocol. What exists is what the
// connection code calls: handlers that take no input (it stays queued)
// and close on end of file, and a spool that is always empty.
#pragma once

struct dir_connection_t;

// Type handlers called by the connection dispatchers (0 or -1).
int connection_dir_process_inbuf(dir_connection_t *conn);
int connection_dir_finished_flushing(dir_connection_t *conn);
int connection_dir_reached_eof(dir_connection_t *conn);
int connection_dir_finished_connecting(dir_connection_t *conn);
// Server side, writing: some output left; refill from the spool.
int connection_dirserv_flushed_some(dir_connection_t *conn);
// Called once just before CONN is closed and freed.
void connection_dir_about_to_close(dir_connection_t *conn);
// Frees every spooled resource of CONN.
void dir_conn_clear_spool(dir_connection_t *conn);
