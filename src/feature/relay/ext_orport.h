// The Extended ORPort: the local port where pluggable-transport server
// proxies hand over client connections after proving, with a cookie file,
// that they may. Main thread only.
//
// Not built yet: only the cookie file's name exists (start-up and clean-up
// need it), with connection handlers that leave input queued; the cookie,
// the authentication handshake and the command frames arrive with the
// relay subsystem.
#pragma once

#include <cstdint>

struct or_connection_t;
struct or_options_t;

// The path of the Extended ORPort cookie file under OPTIONS: the
// ExtORPortCookieAuthFile option when set and not empty, else
// "extended_orport_auth_cookie" in the data directory; null when neither
// is known. New string, freed by the caller with vek_free.
char *get_ext_or_auth_cookie_file_name(const or_options_t *options);

// The Extended ORPort handlers on an OR connection: input arrived, all
// output was flushed, and the start of the authentication handshake on a
// newly accepted connection. 0, or -1 when the connection is to be closed.
// Now: nothing is read or sent; starting puts the connection in its first
// state (waiting for the authentication type); 0.
int connection_ext_or_process_inbuf(or_connection_t *conn);
int connection_ext_or_finished_flushing(or_connection_t *conn);
int connection_ext_or_start_auth(or_connection_t *conn);
