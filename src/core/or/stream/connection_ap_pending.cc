// The list of client streams waiting for a circuit, the post-loop event
// that tries to attach them, and holding streams for a controller.
#include <utility>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "core/or/circuit/circuituse.h"
#include "core/or/conn_type.h"
#include "core/or/stream/connection_edge.h"
#include "core/or/stream/edge_connection_st.h"
#include "feature/control/control_events.h"
#include "lib/err/backtrace.h"
#include "lib/err/util_bug.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/log/log.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"

namespace {

// Streams in circuit wait that still need a circuit. The list is created by the first
// connection_ap_mark_as_pending_circuit_ call, so its readers must allow for null. It holds plain
// pointers: freeing the list does not free the streams.
smartlist_t *pending_entry_connections = nullptr;
// Created together with the list's first entry; it runs one pass once the current event callbacks
// are done.
mainloop_event_t *attach_pending_entry_connections_ev = nullptr;
// A stream joined the list since the last full pass.
bool untried_pending = false;

void attach_pending_entry_connections_cb(mainloop_event_t *, void *) {
  connection_ap_attach_pending(0);
}

bool is_pending(const entry_connection_t *conn) {
  return pending_entry_connections &&
         smartlist_contains(pending_entry_connections, conn);
}

}  // namespace

// Queues conn and schedules a pass instead of attaching at once, so the caller's stream is not
// attached or closed in the middle of its own work. file and line are stored so that a second call
// for the same stream can name both places.
void connection_ap_mark_as_pending_circuit_(entry_connection_t *conn,
                                            const char *file, int line) {
  connection_t *base = ENTRY_TO_CONN(conn);
  vek_assert(base->state == AP_CONN_STATE_CIRCUIT_WAIT);
  if (base->marked_for_close)
    return;
  if (!pending_entry_connections)
    pending_entry_connections = smartlist_new();
  if (!attach_pending_entry_connections_ev) {
    attach_pending_entry_connections_ev = mainloop_event_postloop_new(
        attach_pending_entry_connections_cb, nullptr);
  }
  // A stream listed twice would be tried twice in one pass, so a duplicate is only reported, and
  // the first caller's position stays recorded.
  if (is_pending(conn)) {
    log_warn(LD_BUG,
             "What?? pending_entry_connections already contains %p! "
             "(Called from %s:%d.)",
             static_cast<void *>(conn), file, line);
    log_warn(LD_BUG, "(Previously called from %s:%d.)\n",
             conn->pending_mark_file ? conn->pending_mark_file : "<NULL>",
             conn->pending_mark_line);
    log_backtrace_impl(LOG_WARN, LD_BUG, "To debug, this may help", vek_log);
    return;
  }
  conn->pending_mark_file = file;
  conn->pending_mark_line = line;
  // The event calls connection_ap_attach_pending with retry 0, which returns at once unless this
  // flag is set.
  untried_pending = true;
  smartlist_add(pending_entry_connections, conn);
  mainloop_event_activate(attach_pending_entry_connections_ev);
}

void connection_ap_mark_as_non_pending_circuit(entry_connection_t *conn) {
  if (pending_entry_connections)
    smartlist_remove(pending_entry_connections, conn);
}

bool connection_ap_is_pending_circuit(const entry_connection_t *conn) {
  return is_pending(conn);
}

// Leaves the list before the state changes, which keeps the rule that listed streams are in
// circuit wait.
void connection_ap_mark_as_waiting_for_renddesc(entry_connection_t *conn) {
  connection_ap_mark_as_non_pending_circuit(conn);
  ENTRY_TO_CONN(conn)->state = AP_CONN_STATE_RENDDESC_WAIT;
}

void connection_ap_warn_and_unmark_if_pending_circ(entry_connection_t *conn,
                                                   const char *where) {
  if (!is_pending(conn))
    return;
  log_warn(LD_BUG, "What was %p doing in pending_entry_connections in %s?",
           static_cast<void *>(conn), where);
  connection_ap_mark_as_non_pending_circuit(conn);
}

// Tries each waiting stream once. Streams that are closing or have left circuit wait drop off the
// list; those still waiting after their attempt go back on it. With retry 0 the pass runs only if
// untried_pending is set, while a nonzero retry forces it.
void connection_ap_attach_pending(int retry) {
  if (!pending_entry_connections)
    return;
  if (!retry && !untried_pending)
    return;
  // Attaching may add or remove streams: walk the old list, build a new.
  smartlist_t *pending = std::exchange(pending_entry_connections,
                                       smartlist_new());
  for (entry_connection_t *entry :
       smartlist_items<entry_connection_t>(pending)) {
    vek_assert(entry);
    connection_t *conn = ENTRY_TO_CONN(entry);
    if (conn->marked_for_close)
      continue;
    if (conn->magic != ENTRY_CONNECTION_MAGIC) {
      log_warn(LD_BUG, "%p has impossible magic value %u.",
               static_cast<void *>(entry), unsigned(conn->magic));
      continue;
    }
    if (conn->state != AP_CONN_STATE_CIRCUIT_WAIT)
      continue;
    // The attempt may have closed the stream itself; marking it again would be reported as a
    // double close.
    if (connection_ap_handshake_attach_circuit(entry) < 0 &&
        !conn->marked_for_close)
      connection_mark_unattached_ap(entry, END_STREAM_REASON_CANT_ATTACH);
    // The attempt can change everything tested here, so the fields are read afresh. If it marked
    // the stream as pending again, the stream is already on the new list and must not be added
    // twice.
    if (!conn->marked_for_close && conn->type == CONN_TYPE_AP &&
        conn->state == AP_CONN_STATE_CIRCUIT_WAIT &&
        !smartlist_contains(pending_entry_connections, entry))
      smartlist_add(pending_entry_connections, entry);
  }
  smartlist_free(pending);
  untried_pending = false;
}

// Gives streams left over from an earlier pass another try. It only sets the flag and wakes the
// event, so nothing is attached before the caller returns.
void connection_ap_retry_pending(void) {
  if (!pending_entry_connections || !smartlist_len(pending_entry_connections))
    return;
  untried_pending = true;
  // Streams first enter the list through connection_ap_mark_as_pending_circuit_, which creates the
  // event beforehand, so a non-empty list implies that the event exists.
  vek_assert(attach_pending_entry_connections_ev);
  mainloop_event_activate(attach_pending_entry_connections_ev);
}

// Compares the full connection array with the pending list, adds open streams in circuit wait that
// are missing from it, then forces a pass so that old and newly added streams are all tried now.
void connection_ap_rescan_and_attach_pending(void) {
  for (connection_t *conn :
       smartlist_items<connection_t>(get_connection_array())) {
    if (conn->marked_for_close || conn->type != CONN_TYPE_AP ||
        conn->state != AP_CONN_STATE_CIRCUIT_WAIT)
      continue;
    entry_connection_t *entry = TO_ENTRY_CONN(conn);
    if (is_pending(entry))
      continue;
    log_warn(LD_BUG,
             "Found a connection %p that was supposed to be in "
             "pending_entry_connections, but wasn't. No worries; adding it.",
             static_cast<void *>(entry));
    connection_ap_mark_as_pending_circuit(entry);
  }
  connection_ap_attach_pending(1);
}

void connection_entry_set_controller_wait(entry_connection_t *conn) {
  connection_t *base = ENTRY_TO_CONN(conn);
  // A stream that kept its place on the list would be there in the wrong state, so it is taken off
  // before the state changes.
  if (base->state == AP_CONN_STATE_CIRCUIT_WAIT) {
    const auto here = std::source_location::current();
    log_warn(LD_BUG, "At %s:%d: %p was unexpectedly in circuit_wait.",
             here.file_name(), int(here.line()), static_cast<void *>(conn));
    connection_ap_mark_as_non_pending_circuit(conn);
  }
  base->state = AP_CONN_STATE_CONTROLLER_WAIT;
  control_event_stream_status(conn, STREAM_EVENT_CONTROLLER_WAIT, 0);
}

int connection_ap_rewrite_and_attach_if_allowed(entry_connection_t *conn,
                                                origin_circuit_t *circ,
                                                crypt_path_t *cpath) {
  // The stream is parked before any rewriting: its address is still the one the application sent,
  // and circ and cpath go unused.
  if (get_options()->LeaveStreamsUnattached) {
    connection_entry_set_controller_wait(conn);
    return 0;
  }
  return connection_ap_handshake_rewrite_and_attach(conn, circ, cpath);
}

void connection_edge_free_all(void) {
  smartlist_free(pending_entry_connections);
  mainloop_event_free(attach_pending_entry_connections_ev);
  untried_pending = false;
  connection_ap_write_batch_free_all();
}
