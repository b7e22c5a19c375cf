// The Extended ORPort: the local port where pluggable-transport server
// proxies hand over client connections after proving, with a cookie file,
// that they may. Main thread only.
//
// Not built yet: the cookie, the authentication handshake and the command
// frames (they arrive with the relay subsystem). What exists is the cookie
// file's name (start-up and clean-up need it) and connection handlers that
// leave input queued.
#pragma once

struct or_connection_t;
struct or_options_t;

// The path of the Extended ORPort cookie file under OPTIONS: the
// ExtORPortCookieAuthFile option when set and not empty, else
// "extended_orport_auth_cookie" in the data directory; null when neither
// is known. New string, freed by the caller with vek_free.
char *get_ext_or_auth_cookie_file_name(const or_options_t *options);

// Type handlers of Extended ORPort connections, called by the connection
// dispatchers (0 or -1).
int connection_ext_or_process_inbuf(or_connection_t *conn);
int connection_ext_or_finished_flushing(or_connection_t *conn);
