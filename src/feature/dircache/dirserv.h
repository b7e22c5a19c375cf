// The directory server: serving directory documents to clients. Main
// thread only.
//
// Not built yet: nothing is served, nothing is held.
#pragma once

struct dir_connection_t;

// Frees the server's state (exit). Now: nothing.
void dirserv_free_all(void);
// Refills the output of a directory connection serving spooled documents
// (state 6) as it drains. 0, or -1 on failure. Now: nothing is spooled; 0.
int connection_dirserv_flushed_some(dir_connection_t *conn);
// Frees every spooled document of CONN and its spool list. Now: nothing
// is spooled.
void dir_conn_clear_spool(dir_connection_t *conn);
