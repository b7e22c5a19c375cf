// Events sent to controllers. Main thread only. Bootstrap progress is in
// control_bootstrap.h, included here for the callers of both.
//
// Not built yet: event subscriptions (SETEVENTS answers 510 once its
// arguments parse) and the bandwidth sample history; every event below
// reaches nobody.
#pragma once

#include "feature/control/control_bootstrap.h"

struct smartlist_t;
struct networkstatus_t;
struct routerstatus_t;
#include <sys/time.h>

#include <cstdint>
#include <ctime>

// Whether any controller listens for the event EVENT. Now: none does.
bool control_event_is_interesting(int event);

struct circuit_build_times_t;
struct config_line_t;
struct connection_t;
struct or_connection_t;
struct origin_circuit_t;

// Tells controllers which options changed (CHANGES: the new values).
void control_event_conf_changed(const config_line_t *changes);

// Emits a STATUS_SERVER event of SEVERITY (LOG_NOTICE, LOG_WARN or
// LOG_ERR) whose text is FORMAT with its arguments. 0 when sent (or
// nobody listens), -1 on failure. Now: nobody listens, 0.
int control_event_server_status(int severity, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

// Tells controllers that the signal SIG (a system signal number or one of
// the pseudo-signals 129-133) was handled.
void control_event_signal(uintptr_t sig);


// Whether a controller asked for an event sent once a second (bandwidth,
// circuit and stream bandwidth, cell statistics). Now: never.
bool control_any_per_second_event_enabled(void);
// Sends the once-a-second events to the controllers that asked. Now:
// nobody asked.
void control_per_second_events(void);

// Sends CONN's CONN_BW event (bytes read and written since the last one)
// and resets its counters. 0. Now: nobody listens; 0.
int control_event_conn_bandwidth(connection_t *conn);

// Circuit events (CIRC): the status of an origin circuit.
enum circuit_status_event_t {
  CIRC_EVENT_LAUNCHED = 0,
  CIRC_EVENT_BUILT = 1,
  CIRC_EVENT_EXTENDED = 2,
  CIRC_EVENT_FAILED = 3,
  CIRC_EVENT_CLOSED = 4,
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

// The events below go to the controllers that asked for them. Now: nobody
// listens, so none is sent; those with a result return 0.
int control_event_circuit_status(origin_circuit_t *circ,
                                 circuit_status_event_t event, int reason);
int control_event_circuit_cannibalized(origin_circuit_t *circ,
                                       int old_purpose,
                                       const struct timeval *old_tv_created);
int control_event_circuit_purpose_changed(origin_circuit_t *circ,
                                          int old_purpose);
int control_event_circ_bandwidth_used_for_circ(origin_circuit_t *circ);
int control_event_or_conn_status(or_connection_t *conn,
                                 or_conn_status_event_t status, int reason);
// Tells controllers that the build-time model CBT (borrowed) changed its
// timeouts, for the reason KIND. Now: nobody listens.
void cbt_control_event_buildtimeout_set(const circuit_build_times_t *cbt,
                                        buildtimeout_set_event_t kind);
// NETWORK_LIVENESS "UP" (UP) or "DOWN", when it differs from the last one
// sent.
int control_event_network_liveness_update(int up);
// STATUS_CLIENT / STATUS_GENERAL events of SEVERITY whose text is FORMAT
// with its arguments.
int control_event_client_status(int severity, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
int control_event_general_status(int severity, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
// A NEWDESC event naming the descriptors of ROUTERS (routerinfo_t,
// borrowed).
int control_event_descriptors_changed(smartlist_t *routers);
// A STATUS_GENERAL error event with the text MSG.
int control_event_general_error(const char *msg);
// Recomputes which events any controller wants, after a subscription
// changed. Now: nobody subscribes.
void control_update_global_event_mask(void);

// A GUARD event: the entry guard NICKNAME (may be empty) with the 20-byte
// IDENTITY changed to STATUS ("NEW", "UP", "DOWN", "DROPPED"). 0. Now:
// nobody listens.
int control_event_guard(const char *nickname, const char *identity,
                        const char *status);

// A NEWCONSENSUS event with every entry of NS. Now: nobody listens.
void control_event_newconsensus(const networkstatus_t *ns);
// An NS event with the entries of STATUSES (routerstatus_t, borrowed).
// 0. Now: nobody listens.
int control_event_networkstatus_changed(smartlist_t *statuses);

// ---- Stream events ----
struct edge_connection_t;
struct entry_connection_t;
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
// A STREAM event with status TP for CONN (REASON_CODE: its end reason or
// remap source). 0. Now: nobody listens.
int control_event_stream_status(entry_connection_t *conn,
                                stream_status_event_t tp, int reason_code);
// A STREAM_BW event with the bytes CONN moved since the last one; the
// counts start again. 0. Now: nobody listens.
int control_event_stream_bandwidth(edge_connection_t *edge_conn);
// An ADDRMAP event: FROM maps to TO (or failed to resolve, with ERROR)
// until EXPIRES, CACHED when kept in the address map, for the stream
// STREAM_ID. 0. Now: nobody listens.
int control_event_address_mapped(const char *from, const char *to,
                                 time_t expires, const char *error,
                                 int cached, uint64_t stream_id);

// ---- Consensus entry events ----
// An NS event with the one entry RS (borrowed). 0. Now: nobody listens.
int control_event_networkstatus_changed_single(const routerstatus_t *rs);

// ---- Subscriptions ----
struct control_cmd_args_t;
struct control_connection_t;
// The SETEVENTS command (a row of control_cmd.h). Now: 510 "Unrecognized
// command" with the command as typed.
int handle_control_setevents(control_connection_t *conn,
                             const control_cmd_args_t *args);
// Starts / stops the bandwidth sample history that authenticated
// controllers may ask for (the first controller to authenticate, the last
// to leave). Now: there is no history; nothing happens.
void stats_init(void);
void stats_clear(void);

// ---- The relay's own descriptor ----
// A DESCCHANGED event: the relay built a new descriptor of its own. 0.
// Now: nobody listens.
int control_event_my_descriptor_changed(void);
