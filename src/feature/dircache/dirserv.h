// The directory server: serving directory documents to clients. Main
// thread only.
//
// Not built yet: nothing is served, nothing is held.
// Not built yet: directory_caches_dir_info leaves out advertised exits
// that refuse unknown exits.
#pragma once

struct dir_connection_t;
struct or_options_t;

// Whether this process caches directory information: BridgeRelay, or it
// serves directory documents. Now: without the advertised-exit case.
bool directory_caches_dir_info(const or_options_t *options);

// Frees the server's state (exit). Now: nothing.
void dirserv_free_all(void);
// Refills the output of a directory connection serving spooled documents
// (state 6) as it drains. 0, or -1 on failure. Now: nothing is spooled; 0.
int connection_dirserv_flushed_some(dir_connection_t *conn);
// Frees every spooled document of CONN and its spool list. Now: nothing
// is spooled.
void dir_conn_clear_spool(dir_connection_t *conn);
