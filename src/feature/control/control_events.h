// Events sent to controllers: who subscribed to what (64-bit masks, one per
// control connection and their union), the queue that carries formatted
// events from any thread to the main loop, which writes them to the
// subscribed connections in order, the once-a-second bandwidth events with
// their short history, and one function per event form. Bootstrap progress
// is in control_bootstrap.h, included here for the callers of both; log
// messages as events are in control_logmsg.h.
//
// Threads: the event functions may be called on any thread, except those
// that walk connection or circuit lists (the per-second ones, stream
// status); subscriptions, delivery and the history are main-thread only.
#pragma once

#include "feature/control/control_bootstrap.h"

#include <sys/time.h>

#include <cstdint>
#include <ctime>

struct circuit_build_times_t;
struct config_line_t;
struct connection_t;
struct control_cmd_args_t;
struct control_connection_t;
struct edge_connection_t;
struct entry_connection_t;
struct networkstatus_t;
struct or_connection_t;
struct origin_circuit_t;
struct routerstatus_t;
struct smartlist_t;

// ---- Event codes: bit numbers in the 64-bit masks ----
inline constexpr uint16_t EVENT_CIRC = 1;
inline constexpr uint16_t EVENT_STREAM = 2;
inline constexpr uint16_t EVENT_ORCONN = 3;
inline constexpr uint16_t EVENT_BW = 4;
inline constexpr uint16_t EVENT_CIRC_MINOR = 5;
inline constexpr uint16_t EVENT_NEWDESC = 6;
inline constexpr uint16_t EVENT_DEBUG = 7;
inline constexpr uint16_t EVENT_INFO = 8;
inline constexpr uint16_t EVENT_NOTICE = 9;
inline constexpr uint16_t EVENT_WARN = 10;
inline constexpr uint16_t EVENT_ERR = 11;
inline constexpr uint16_t EVENT_ADDRMAP = 12;
inline constexpr uint16_t EVENT_DESCCHANGED = 14;
inline constexpr uint16_t EVENT_NS = 15;
inline constexpr uint16_t EVENT_STATUS_CLIENT = 16;
inline constexpr uint16_t EVENT_STATUS_SERVER = 17;
inline constexpr uint16_t EVENT_STATUS_GENERAL = 18;
inline constexpr uint16_t EVENT_GUARD = 19;
inline constexpr uint16_t EVENT_STREAM_BW = 20;
inline constexpr uint16_t EVENT_CLIENTS_SEEN = 21;
inline constexpr uint16_t EVENT_NEWCONSENSUS = 22;
inline constexpr uint16_t EVENT_BUILDTIMEOUT_SET = 23;
inline constexpr uint16_t EVENT_SIGNAL = 24;
inline constexpr uint16_t EVENT_CONF_CHANGED = 25;
inline constexpr uint16_t EVENT_CONN_BW = 26;
inline constexpr uint16_t EVENT_CELL_STATS = 27;
inline constexpr uint16_t EVENT_CIRC_BW = 29;
inline constexpr uint16_t EVENT_TRANSPORT_LAUNCHED = 32;
inline constexpr uint16_t EVENT_HS_DESC = 33;
inline constexpr uint16_t EVENT_HS_DESC_CONTENT = 34;
inline constexpr uint16_t EVENT_NETWORK_LIVENESS = 35;
// Raised by the transport code, but no controller can subscribe to them.
inline constexpr uint16_t EVENT_PT_LOG = 36;
inline constexpr uint16_t EVENT_PT_STATUS = 37;

inline constexpr uint64_t EVENT_MASK_(uint16_t code) {
  return uint64_t(1) << code;
}
// The events sent once a second: BW, STREAM_BW, CONN_BW, CELL_STATS,
// CIRC_BW.
inline constexpr uint64_t PER_SECOND_EVENT_MASK =
    EVENT_MASK_(EVENT_BW) | EVENT_MASK_(EVENT_STREAM_BW) |
    EVENT_MASK_(EVENT_CONN_BW) | EVENT_MASK_(EVENT_CELL_STATS) |
    EVENT_MASK_(EVENT_CIRC_BW);

// One row of the event table (the names SETEVENTS and GETINFO events/names
// know).
struct control_event_t {
  uint16_t event_code;
  const char *event_name;
};
// The 31 rows in table order; EVENT_NAMES_LEN of them.
inline constexpr int EVENT_NAMES_LEN = 31;
extern const control_event_t control_event_table[EVENT_NAMES_LEN];
// The row named NAME (case-insensitive), or null.
const control_event_t *control_event_lookup(const char *name);

// ---- Subscriptions ----
// Recomputes the union of the masks of the open control connections and
// acts on what changed: the log window, counters of newly enabled
// bandwidth events, and whether the per-second events run.
void control_update_global_event_mask(void);
// Whether any open controller subscribed to the event code EVENT. Any
// thread.
bool control_event_is_interesting(int event);
// Whether any per-second event is subscribed (the main loop runs
// control_per_second_events only then).
bool control_any_per_second_event_enabled(void);
// The SETEVENTS command (a row of control_cmd.h): the connection's mask
// becomes exactly the named events; an unknown name is answered 552 and
// changes nothing.
int handle_control_setevents(control_connection_t *conn,
                             const control_cmd_args_t *args);

// ---- The queue ----
// Creates the queue, its lock and, once the event loop exists, the flush
// event (a failure is fatal); calling it again creates only what is
// missing.
void control_initialize_event_queue(void);
// Queues the formatted event MSG (owned from now on; freed when nobody
// wants EVENT, or when raised on a thread that is queueing or flushing).
// On the main thread the first queued event schedules a flush; events
// queued on other threads wait for the next flush the main thread runs.
void queue_control_event_string(uint16_t event, char *msg);
// Writes every queued event, in order, to the open connections subscribed
// to it now. FORCE also writes their buffers to the sockets at once. Main
// thread (the flush event runs it).
void queued_events_flush_all(bool force);
// Shutdown: drops every queued event and the flush event, clears the
// masks and the history baseline.
void control_events_free_all(void);

// ---- Bandwidth history and per-second events ----
// Starts the history baseline (the first controller authenticated) / clears
// the history (the last authenticated controller left).
void stats_init(void);
void stats_clear(void);
// The valid samples, oldest first, each "read,written", separated by
// spaces; a new string.
char *get_bw_samples(void);
// Once a second while a per-second event is subscribed: records this
// second's bytes and raises BW, STREAM_BW, CONN_BW, CIRC_BW and
// CELL_STATS.
void control_per_second_events(void);

// ---- Network liveness as controllers last heard it (0 down, 1 up) ----
int get_cached_network_liveness(void);
void set_cached_network_liveness(int liveness);

// ---- Event forms ----
// Circuit events (CIRC): the status of an origin circuit.
enum circuit_status_event_t {
  CIRC_EVENT_LAUNCHED = 0,
  CIRC_EVENT_BUILT = 1,
  CIRC_EVENT_EXTENDED = 2,
  CIRC_EVENT_FAILED = 3,
  CIRC_EVENT_CLOSED = 4,
};
// Circuit changes that are not status changes (CIRC_MINOR).
enum circuit_status_minor_event_t {
  CIRC_MINOR_EVENT_PURPOSE_CHANGED = 0,
  CIRC_MINOR_EVENT_CANNIBALIZED = 1,
};
// OR-connection events (ORCONN).
enum or_conn_status_event_t {
  OR_CONN_EVENT_LAUNCHED = 0,
  OR_CONN_EVENT_CONNECTED = 1,
  OR_CONN_EVENT_FAILED = 2,
  OR_CONN_EVENT_CLOSED = 3,
  OR_CONN_EVENT_NEW = 4,
};
// Kinds of BUILDTIMEOUT_SET events.
enum buildtimeout_set_event_t {
  BUILDTIMEOUT_SET_EVENT_COMPUTED = 0,
  BUILDTIMEOUT_SET_EVENT_RESET = 1,
  BUILDTIMEOUT_SET_EVENT_SUSPENDED = 2,
  BUILDTIMEOUT_SET_EVENT_DISCARD = 3,
  BUILDTIMEOUT_SET_EVENT_RESUME = 4,
};
// STREAM event statuses.
enum stream_status_event_t {
  STREAM_EVENT_SENT_CONNECT = 0,
  STREAM_EVENT_SENT_RESOLVE = 1,
  STREAM_EVENT_SUCCEEDED = 2,
  STREAM_EVENT_FAILED = 3,
  STREAM_EVENT_CLOSED = 4,
  STREAM_EVENT_NEW = 5,
  STREAM_EVENT_NEW_RESOLVE = 6,
  STREAM_EVENT_DETACHED = 7,
  STREAM_EVENT_REMAP = 8,
  STREAM_EVENT_CONTROLLER_WAIT = 9,
  STREAM_EVENT_XOFF_SENT = 10,
  STREAM_EVENT_XOFF_RECV = 11,
  STREAM_EVENT_XON_SENT = 12,
  STREAM_EVENT_XON_RECV = 13,
};
// Sources of a remapped address: the client's DNS cache or the exit.
inline constexpr int REMAP_STREAM_SOURCE_CACHE = 1;
inline constexpr int REMAP_STREAM_SOURCE_EXIT = 2;
// The client address of streams that a local-socket controller's resolves
// start: STREAM NEW events leave out SOURCE_ADDR for them.
inline constexpr char INTERNAL_STREAM_SOURCE_ADDR[] = "(Vek_internal)";

// Every function below does nothing (and returns 0) when nobody listens;
// those with a result return 0, or -1 when the event could not be made.

// CIRC: CIRC's new status EVENT; REASON (an END_CIRC_REASON_*, possibly
// with the remote flag) for FAILED and CLOSED.
int control_event_circuit_status(origin_circuit_t *circ,
                                 circuit_status_event_t event, int reason);
// CIRC_MINOR: CIRC's purpose was OLD_PURPOSE.
int control_event_circuit_purpose_changed(origin_circuit_t *circ,
                                          int old_purpose);
// CIRC_MINOR: CIRC was taken for a new use; it had OLD_PURPOSE and was
// created at OLD_TV_CREATED.
int control_event_circuit_cannibalized(origin_circuit_t *circ,
                                       int old_purpose,
                                       const struct timeval *old_tv_created);
// STREAM: CONN's new status TP (REASON_CODE: its end reason, or the remap
// source). Main thread.
int control_event_stream_status(entry_connection_t *conn,
                                stream_status_event_t tp, int reason_code);
// ORCONN: CONN's new status, with its end REASON (END_OR_CONN_REASON_*).
int control_event_or_conn_status(or_connection_t *conn,
                                 or_conn_status_event_t status, int reason);
// BW: N_READ and N_WRITTEN bytes in the last second (also recorded in the
// history).
int control_event_bandwidth_used(uint32_t n_read, uint32_t n_written);
// STREAM_BW: the bytes EDGE_CONN moved since its last event; its counts
// start again. Main thread.
int control_event_stream_bandwidth(edge_connection_t *edge_conn);
// The same for every client stream.
int control_event_stream_bandwidth_used(void);
// CONN_BW (only with TestingEnableConnBwEvent): for CONN, or every
// connection; the counts start again. Main thread.
int control_event_conn_bandwidth(connection_t *conn);
int control_event_conn_bandwidth_used(void);
// CIRC_BW: for OCIRC, or every origin circuit; the counts start again.
// Main thread.
int control_event_circ_bandwidth_used_for_circ(origin_circuit_t *ocirc);
int control_event_circ_bandwidth_used(void);
// CELL_STATS (only with TestingEnableCellStatsEvent), for every circuit
// that recorded cell statistics. Main thread.
void control_event_circuit_cell_stats(void);
// NEWDESC naming the descriptors of ROUTERS (routerinfo_t, borrowed).
int control_event_descriptors_changed(smartlist_t *routers);
// ADDRMAP: FROM maps to TO (or failed to resolve, with ERROR) until
// EXPIRES, CACHED when kept in the address map, for the stream STREAM_ID
// (0: none).
int control_event_address_mapped(const char *from, const char *to,
                                 time_t expires, const char *error,
                                 int cached, uint64_t stream_id);
// DESCCHANGED: our own descriptor changed.
int control_event_my_descriptor_changed(void);
// NS with the entries of STATUSES (routerstatus_t, borrowed), or the one
// entry RS; nothing for an empty list.
int control_event_networkstatus_changed(smartlist_t *statuses);
int control_event_networkstatus_changed_single(const routerstatus_t *rs);
// NEWCONSENSUS with every entry of NS.
void control_event_newconsensus(const networkstatus_t *ns);
// STATUS_GENERAL / STATUS_CLIENT / STATUS_SERVER of SEVERITY (LOG_NOTICE,
// LOG_WARN or LOG_ERR) whose text is FORMAT with its arguments.
int control_event_general_status(int severity, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
int control_event_client_status(int severity, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
int control_event_server_status(int severity, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
// The same at severity ERR with the text MSG, then written out at once.
int control_event_general_error(const char *msg);
int control_event_client_error(const char *msg);
int control_event_server_error(const char *msg);
// GUARD: the entry guard NICKNAME (may be empty) with the 20-byte IDENTITY
// changed to STATUS ("NEW", "UP", "DOWN", "DROPPED", "GOOD_L2",
// "BAD_L2").
int control_event_guard(const char *nickname, const char *identity,
                        const char *status);
// BUILDTIMEOUT_SET from the build-time model CBT (borrowed), for KIND.
void cbt_control_event_buildtimeout_set(const circuit_build_times_t *cbt,
                                        buildtimeout_set_event_t kind);
// BUILDTIMEOUT_SET of KIND with the argument text ARGS.
int control_event_buildtimeout_set(buildtimeout_set_event_t kind,
                                   const char *args);
// SIGNAL: the signal SIG (a system signal number or one of the
// pseudo-signals) was handled.
void control_event_signal(uintptr_t sig);
// CONF_CHANGED: the options CHANGES (the new values; an empty value: the
// option is unset now); nothing for an empty list.
void control_event_conf_changed(const config_line_t *changes);
// CLIENTS_SEEN with the text of the client statistics.
int control_event_clients_seen(const char *controller_str);
// TRANSPORT_LAUNCHED: MODE ("client" or "server"), the transport
// TRANSPORT_NAME at ADDR (text) and PORT.
void control_event_transport_launched(const char *mode,
                                      const char *transport_name,
                                      const char *addr, uint16_t port);
// PT_LOG / PT_STATUS with a managed proxy's line (never delivered: no
// controller can subscribe).
void control_event_pt_log(const char *log);
void control_event_pt_status(const char *status);
// HS_DESC. ONION_ADDRESS: the 56-character address (null or empty:
// UNKNOWN); HSDIR_ID: the 20-byte identity digest of the directory;
// DESC_ID: the descriptor's blinded key in base64; HSDIR_INDEX: 64 hex
// digits or null; AUTH_TYPE: 0 none, 1 v3 client authorization.
void control_event_hs_descriptor_requested(const char *onion_address,
                                           int auth_type,
                                           const char *hsdir_id,
                                           const char *desc_id,
                                           const char *hsdir_index);
void control_event_hs_descriptor_created(const char *onion_address,
                                         const char *desc_id, int replica);
void control_event_hs_descriptor_upload(const char *onion_address,
                                        const char *hsdir_id,
                                        const char *desc_id,
                                        const char *hsdir_index);
// The end of an upload: ACTION ("UPLOADED", "FAILED") with REASON or null.
void control_event_hs_descriptor_upload_end(const char *action,
                                            const char *onion_address,
                                            const char *hsdir_id,
                                            const char *reason);
void control_event_hs_descriptor_uploaded(const char *hsdir_id,
                                          const char *onion_address);
void control_event_hs_descriptor_upload_failed(const char *hsdir_id,
                                               const char *onion_address,
                                               const char *reason);
void control_event_hsv3_descriptor_received(const char *onion_address,
                                            const char *desc_id,
                                            const char *hsdir_id);
// A failed fetch (or upload) with the REASON word; HSDIR_ID may be null.
void control_event_hsv3_descriptor_failed(const char *onion_address,
                                          const char *desc_id,
                                          const char *hsdir_id,
                                          const char *reason);
// HS_DESC_CONTENT: the descriptor text CONTENT (null: empty) fetched from
// HSDIR_ID (null: UNKNOWN).
void control_event_hs_descriptor_content(const char *onion_address,
                                         const char *desc_id,
                                         const char *hsdir_id,
                                         const char *content);
// NETWORK_LIVENESS, only when LIVENESS (positive: up) differs from the
// cached liveness, which changes even when nobody listens.
int control_event_network_liveness_update(int liveness);
