// Connections: the connection array (the owner of every connection) with
// each connection's read and write events, the connection records of
// every kind, marking for close and the post-loop pass that flushes,
// unlinks and frees marked connections at the end of the loop turn (never
// inside a callback), in-process linked pairs, the listeners that follow
// the configured ports, the global bandwidth buckets and the process's
// byte counters.
//
// Reading and writing go through the bandwidth buckets
// (core/mainloop/bandwidth.h); listeners accept in batches
// (connection_handle_listener_read).
//
// Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <source_location>

#include "lib/err/log_levels.h"

struct buf_t;
struct connection_t;
struct control_connection_t;
struct dir_connection_t;
struct edge_connection_t;
struct entry_connection_t;
struct listener_connection_t;
struct networkstatus_t;
struct or_connection_t;
struct or_options_t;
struct smartlist_t;

// The connection array.
// Creates the connection lists when they do not exist yet (early start-up).
void vek_init_connection_lists(void);
// Every live connection, in array order (of connection_t, borrowed); the
// list is created on first use.
smartlist_t *get_connection_array(void);
// Adds CONN to the array and creates its read and write events (not yet
// watched). CONN must have a socket, be linked, or be a DNS-request
// stream (which gets no events); adding twice is fatal. Returns 0.
int connection_add(connection_t *conn);
// Takes CONN out of the array and frees its events. 0, or -1 when it was
// not there.
int connection_remove(connection_t *conn);
// Frees CONN's read and write events (and a DNS listener's server state).
void connection_unregister_events(connection_t *conn);
bool connection_in_array(const connection_t *conn);
// Connections marked for close that still have a socket and are moribund.
int connection_count_moribund(void);
// Frees every connection in the array (exit); the lists stay, emptied.
void connection_free_all(void);
// Frees the three lists (not the connections) and forgets the post-loop
// events; the next use starts from empty lists (exit, embedding).
void connection_lists_free_all(void);

// Reading and writing interest. Linked connections have no socket: their
// interest is remembered and the partner's output reaches them through
// the active-linked list, once per loop pass while data remains.
void connection_start_reading(connection_t *conn);
void connection_stop_reading(connection_t *conn);
void connection_start_writing(connection_t *conn);
void connection_stop_writing(connection_t *conn);
bool connection_is_reading(const connection_t *conn);
bool connection_is_writing(const connection_t *conn);
// Event bits of connection_watch_events.
inline constexpr short READ_EVENT = 0x02;
inline constexpr short WRITE_EVENT = 0x04;
// Starts or stops reading, then writing, to match EVENTS.
void connection_watch_events(connection_t *conn, short events);
// The linked CONN leaves the active-linked list.
void connection_stop_reading_from_linked_conn(connection_t *conn);

// Records. Each constructor returns a zero-filled record of its kind, in
// no list, without socket or events, with empty buffers (none for
// listeners) and the next global identifier (the first is 1).
// Dispatches by TYPE: OR kinds, streams, directory, control and listener
// types get their kind; type 10, Metrics and unknown types a plain record.
connection_t *connection_new(int type, int sock_family);
or_connection_t *or_connection_new(int type, int sock_family);
edge_connection_t *edge_connection_new(int type, int sock_family);
entry_connection_t *entry_connection_new(int type, int sock_family);
dir_connection_t *dir_connection_new(int sock_family);
control_connection_t *control_connection_new(int sock_family);
listener_connection_t *listener_connection_new(int type, int sock_family);
// Joins the socket-less A and B as an in-process pair.
void connection_link_connections(connection_t *a, connection_t *b);
// Frees CONN, which must have left the array and the closeable list (fatal
// otherwise), after telling its owners; closes its socket when still open.
// Accepts null.
void connection_free_(connection_t *conn);
inline void connection_free(connection_t *&conn) {
  connection_free_(conn);
  conn = nullptr;
}
// Releases CONN's resources and memory without touching any list or
// other module (freeing and exit). Accepts null.
void connection_free_minimal(connection_t *conn);
// Fatal assertions of every invariant of CONN (NOW is not used).
void assert_connection_ok(const connection_t *conn, time_t now);

// Warns that CONN's connect to its outbound proxy failed, naming the
// proxy (connection_proxy.h); nothing when the bridge's transport cannot
// be found.
void log_failed_proxy_connection(connection_t *conn);

// Questions and names for logs.
bool connection_is_listener(const connection_t *conn);
// Not in the array, or marked for close (false for null).
bool connection_is_moribund(const connection_t *conn);
bool connection_state_is_open(const connection_t *conn);
bool connection_state_is_connecting(const connection_t *conn);
// Bytes waiting in the input / output buffer; 0 when there is none.
size_t connection_get_inbuf_len(const connection_t *conn);
size_t connection_get_outbuf_len(const connection_t *conn);
// The output buffer holds data.
bool connection_wants_to_flush(const connection_t *conn);
// The output buffer holds more than 5090 bytes.
bool connection_outbuf_too_full(const connection_t *conn);
// "OR listener", "Socks", ...; "unknown [%d]" (with a bug-domain warning)
// for a type without a name. The unknown text lives in a static buffer.
const char *conn_type_to_string(int type);
// The state's name ("ready" for listeners); an unknown combination gives
// "unknown state [%d] on unknown [%s] connection" in a static buffer.
const char *conn_state_to_string(int type, int state);
// "<type> connection (<state>) <preposition> <peer>", e.g. "Socks listener
// connection (ready) on 127.0.0.1:9050", in a static buffer overwritten by
// the next call. Client addresses are "[scrubbed]" under SafeLogging.
const char *connection_describe(const connection_t *conn);
// The peer part alone, without the preposition (its own static buffer).
const char *connection_describe_peer(const connection_t *conn);

// Type dispatchers: each reaches the handler of CONN's type; a type
// without one logs "got unexpected conn type %d." and returns -1.
// New input is in the input buffer (PACKAGE_PARTIAL: streams may send a
// partial cell now).
int connection_process_inbuf(connection_t *conn, int package_partial);
// Some output was written.
int connection_flushed_some(connection_t *conn);
// The output buffer became empty: stops write interest first.
int connection_finished_flushing(connection_t *conn);
int connection_reached_eof(connection_t *conn);
int connection_finished_connecting(connection_t *conn);

// Reading and writing (the loop's read and write callbacks). Each returns
// 0, or -1 when CONN failed (it is then marked for close).
int connection_handle_read(connection_t *conn);
// FORCE: write even if the bucket is empty.
int connection_handle_write(connection_t *conn, int force);
// Writes all of CONN's output now, whatever the buckets hold.
int connection_flush(connection_t *conn);
// Writes a batch the cell scheduler just put in CONN's output, as a write
// event would but within connection_bucket_batch_write_limit: the batch
// leaves in one write instead of one per 32 cells, each a turn of the
// loop of its own.
int connection_write_batch(connection_t *conn);
// The bytes CONN may write in one event now.
size_t connection_bucket_write_limit(const connection_t *conn, time_t now);
// The bytes CONN may write now of such a batch: the same eighth of the
// buckets, but without the event's cap of 32 cells; the scheduler already
// bounded the batch by the room in the output buffer.
size_t connection_bucket_batch_write_limit(const connection_t *conn,
                                           time_t now);
// Adds to the process's byte counters.
void stats_increment_bytes_read_and_written(uint64_t r, uint64_t w);
// Zeroes the byte counters (exit, embedding).
void reset_bytes_read_and_written(void);

// Output and input. Queues LEN bytes of DATA on CONN's output (ZLIB 0:
// plain; 1: through the directory connection's compression, -1 finishing
// the compressed stream) and starts writing. Output to a connection marked
// for close is dropped unless it is held open to flush. A failed append
// closes the relay link's channel, the stream or the connection.
void connection_write_to_buf_impl_(const char *data, size_t len,
                                   connection_t *conn, int zlib);
inline void connection_write_to_buf(const char *data, size_t len,
                                    connection_t *conn) {
  connection_write_to_buf_impl_(data, len, conn, 0);
}
// Compressed output of DIR_CONN (DONE finishes the stream).
void connection_buf_add_compress(const char *data, size_t len,
                                 dir_connection_t *dir_conn, int done);
// Compressed when DIR_CONN has a compression state, else plain.
void connection_dir_buf_add(const char *data, size_t len,
                            dir_connection_t *dir_conn, int done);
// Moves all of BUF to CONN's output (both required).
void connection_buf_add_buf(connection_t *conn, buf_t *buf);
// The buffer calls of lib/buf and core/proto on CONN's input.
int connection_buf_get_bytes(char *out, size_t len, connection_t *conn);
int connection_buf_get_line(connection_t *conn, char *out, size_t *len_inout);
int connection_fetch_from_buf_http(connection_t *conn, char **headers_out,
                                   size_t max_headerlen, char **body_out,
                                   size_t *body_used, size_t max_bodylen,
                                   int force_complete);

// Closing. A connection is closed by marking it; the post-loop pass
// flushes what it may, runs the close hooks, unlinks and frees it.
// Marks CONN for close at LINE (1..65535) of FILE; an OR connection is
// redirected through its channel (with a warning). Marking twice warns,
// reports a bug and keeps the first mark.
void connection_mark_for_close_(connection_t *conn, int line,
                                const char *file);
inline void connection_mark_for_close(
    connection_t *conn,
    std::source_location loc = std::source_location::current()) {
  connection_mark_for_close_(conn, int(loc.line()), loc.file_name());
}
// The mark itself, for the OR-connection and channel code and for callers
// that reported the error themselves.
void connection_mark_for_close_internal_(connection_t *conn, int line,
                                         const char *file);
inline void connection_mark_for_close_internal(
    connection_t *conn,
    std::source_location loc = std::source_location::current()) {
  connection_mark_for_close_internal_(conn, int(loc.line()),
                                      loc.file_name());
}
// Puts the marked CONN on the closeable list and wakes the post-loop pass.
void add_connection_to_closeable_list(connection_t *conn);
bool connection_is_on_closeable_list(const connection_t *conn);
// The type's close hooks, run just before the marked CONN is unlinked.
void connection_about_to_close_connection(connection_t *conn);
// Closes CONN's socket now and drops its unsent output; the connection
// stays in the array until it is marked and the post-loop pass frees it.
// Closing a closed connection logs an error and reports a bug.
void connection_close_immediate(connection_t *conn);
// Gives up on connections held open to flush for 15 seconds (approx_time)
// since their last write: they close at the next pass (once a second).
void connection_expire_held_open(void);
// Marks every listener except control listeners (hibernation).
void connection_mark_all_noncontrol_listeners(void);
// Marks every connection except control listeners and control connections
// (DisableNetwork); relay links close through their channel, client
// streams get their failure reply.
void connection_mark_all_noncontrol_connections(void);

// Listeners.
// Brings the open listeners in line with the configured ports
// (get_configured_ports; Unix sockets are given to the User option):
// listeners that match a port are kept, the others closed and marked,
// missing ones opened (TCP, UDP for DNS, Unix sockets for SOCKS and
// control ports) and reading. A listener whose port only switched between
// the wildcard and a specific address is rebound, the new socket tried
// before the old one closes. With CLOSE_ALL_NONCONTROL only control
// listeners are kept or opened. A root process configured to switch to
// another User leaves its Unix sockets for a call made after the switch.
// Each listener opened is appended to NEW_CONNS (may be null). When the
// relay's advertised ports changed, its descriptor is marked dirty.
// Returns 0, or -1 when a port could not be opened (the others are still
// handled).
int retry_all_listeners(smartlist_t *new_conns, int close_all_noncontrol);
// Accepts a batch of connections (at most mainloop_max_accepts) on the
// readable listener CONN, each as a NEW_TYPE connection: sockets with a
// strange peer address, and peers refused by SocksPolicy, DirPolicy or
// the connection DoS defence, are closed (a refusal still takes a place
// in the batch); the others are added to the array and started by
// connection_init_accepted_conn. Running out of descriptors ends the
// batch. Returns 0, or -1 when accept failed otherwise and the listener
// was marked for close.
int connection_handle_listener_read(connection_t *conn, int new_type);
// Starts the accepted CONN in its kind's first state and makes it read:
// client streams take LISTENER's client settings and the NEWNYM epoch and
// count as user activity (a dormant client wakes); directory connections
// wait for a request, control connections for authentication; relay links
// start the TLS handshake, Extended OR connections their authentication.
// Returns 0, or -1 when the connection failed (it may be marked already).
int connection_init_accepted_conn(connection_t *conn,
                                  const listener_connection_t *listener);
// Takes the accept batch size from the consensus NS (parameter
// "mainloop_max_accepts", 1..INT32_MAX, default 1024). A null NS is a
// bug and changes nothing.
void connection_consensus_has_changed(const networkstatus_t *ns);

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

// Bytes read and written since start on connections that count against
// the bandwidth buckets.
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
