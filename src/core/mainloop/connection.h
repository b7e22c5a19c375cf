// Connections: the connection array (the owner of every connection), the
// life of a connection record (created, added, marked for close, closed,
// unlinked and freed at the end of the loop turn, never inside a
// callback), the listeners that follow the configured ports, the global
// bandwidth buckets and the process's byte counters.
//
// What exists so far: the plain and listener records (the kinds of relay
// links, streams, directory and control connections arrive with their
// subsystems), listeners that are opened, kept and closed to match the
// configured ports but do not accept connections yet (accepting arrives
// with the connection kinds), and marking and the post-loop close pass.
//
// Not built yet: assert_connection_ok checks only what every record has
// now (the checks of each kind's fields arrive with the kinds).
//
// Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <source_location>

#include "lib/err/log_levels.h"

struct connection_t;
struct or_options_t;
struct smartlist_t;

// The connection array and the closeable list.
// Creates the connection lists when they do not exist yet (early start-up).
void vek_init_connection_lists(void);
// Every live connection, in array order (of connection_t, borrowed); the
// list is created on first use.
smartlist_t *get_connection_array(void);
// Adds CONN (with a socket, or linked) to the array; adding twice is fatal.
// Returns 0.
int connection_add(connection_t *conn);
// Takes CONN out of the array. 0, or -1 when it was not there.
int connection_remove(connection_t *conn);
// Connections marked for close that still have a socket and are moribund.
int connection_count_moribund(void);
// Frees every connection in the array and the lists (exit).
void connection_free_all(void);

// Records.
// A new connection of TYPE (CONN_TYPE_*) for a socket of SOCK_FAMILY, in
// no list, without a socket; listener types get the listener record and
// no buffers, every other type a plain record with both buffers.
connection_t *connection_new(int type, int sock_family);
// Frees CONN, which must have left the array and the closeable list (fatal
// otherwise); closes its socket when still open. Accepts null.
void connection_free_(connection_t *conn);
inline void connection_free(connection_t *&conn) {
  connection_free_(conn);
  conn = nullptr;
}

// Fatal assertions of the invariants of CONN (NOW is not used). Now: the
// type range, the listener magic, a linked connection without a socket
// and the hold-open flag only on marked connections.
void assert_connection_ok(const connection_t *conn, time_t now);

// Questions and names for logs.
bool connection_is_listener(const connection_t *conn);
// Not in the array, or marked for close (false for null).
bool connection_is_moribund(const connection_t *conn);
// Bytes waiting in the input / output buffer; 0 when there is none.
size_t connection_get_inbuf_len(const connection_t *conn);
size_t connection_get_outbuf_len(const connection_t *conn);
// "OR listener", "Socks", ...; "unknown [%d]" (with a bug-domain warning)
// for a type without a name. The unknown text lives in a static buffer.
const char *conn_type_to_string(int type);
// The state's name ("ready" for listeners); an unknown combination gives
// "unknown state [%d] on unknown [%s] connection" in a static buffer.
const char *conn_state_to_string(int type, int state);
// "<type> connection (<state>) <preposition> <peer>", e.g. "Socks listener
// connection (ready) on 127.0.0.1:9050", in a static buffer overwritten by
// the next call.
const char *connection_describe(const connection_t *conn);

// Closing. A connection is closed by marking it; the post-loop pass
// (initialize_mainloop_events) unlinks and frees marked connections.
// Marks CONN for close at LINE (1..65535) of FILE. Marking twice warns,
// reports a bug and keeps the first mark.
void connection_mark_for_close_(connection_t *conn, int line,
                                const char *file);
inline void connection_mark_for_close(
    connection_t *conn,
    std::source_location loc = std::source_location::current()) {
  connection_mark_for_close_(conn, int(loc.line()), loc.file_name());
}
// Closes CONN's socket now and drops its unsent output; the connection
// stays in the array until it is marked and the post-loop pass frees it.
// Closing a closed connection logs an error and reports a bug.
void connection_close_immediate(connection_t *conn);
// Marks every connection except control listeners and control connections
// for close (DisableNetwork).
void connection_mark_all_noncontrol_connections(void);

// Listeners.
// What the listeners are opened from: the configured ports (of port_cfg_t,
// borrowed) and the user that Unix sockets are given to (may be null).
// The options module installs the function; until it does, no port is
// configured.
struct listener_config_t {
  const smartlist_t *ports;
  const char *user;
};
using listener_config_fn_t = listener_config_t (*)(void);
void connection_set_listener_config_fn(listener_config_fn_t fn);
// Brings the open listeners in line with the configured ports: listeners
// that match a port are kept, the others closed and marked, missing ones
// opened (TCP, UDP for DNS, Unix sockets for SOCKS and control ports).
// With CLOSE_ALL_NONCONTROL only control listeners are kept or opened.
// A root process configured to switch to another User leaves its Unix
// sockets for a call made after the switch. Each listener opened is
// appended to NEW_CONNS (may be null). Returns 0, or -1 when a port could
// not be opened (the others are still handled).
int retry_all_listeners(smartlist_t *new_conns, int close_all_noncontrol);

// Out of sockets: core/mainloop/connection_oos.h.
void connection_check_oos(int n_socks, int failed);

// Global bandwidth buckets: both take the rates and bursts of OPTIONS
// (BandwidthRate/Burst; RelayBandwidthRate/Burst for relayed traffic when
// set). Init at start, adjust after the options changed.
void connection_bucket_init(const or_options_t *options);
void connection_bucket_adjust(const or_options_t *options);

// Logs at SEVERITY the memory held by connection buffers, in total and
// per connection type.
void connection_dump_buffer_mem_stats(int severity);

// Bytes read and written on all connections since start (0 until
// connections move bytes).
uint64_t get_bytes_read(void);
uint64_t get_bytes_written(void);

// The Base64 form of AUTHENTICATOR without line breaks (new), for an HTTP
// Basic authorization value; null when it cannot be encoded.
char *alloc_http_authenticator(const char *authenticator);

// Logs in DOMAIN that RECEIVED (what carried the time, e.g. "NETINFO
// cell") from SOURCE says our clock is off by APPARENT_SKEW seconds: our
// time minus theirs, so positive means our clock is ahead. With CONN (may
// be null) the peer's address and port follow SOURCE. TRUSTED sources are
// logged at warn, others at info. (The controller's CLOCK_SKEW event and
// the bootstrap problem arrive with the control port.)
void clock_skew_warning(const connection_t *conn, long apparent_skew,
                        int trusted, log_domain_mask_t domain,
                        const char *received, const char *source);
