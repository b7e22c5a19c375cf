// Subscriptions and delivery: the event table, the per-connection and
// global masks, SETEVENTS, and the queue that carries formatted events
// from any thread to the main loop's flush.
#include <strings.h>

#include <atomic>
#include <utility>
#include <vector>

#include "core/mainloop/connection.h"
#include "core/mainloop/mainloop_periodic.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/conn_type.h"
#include "core/or/stream/edge_connection_st.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "feature/control/control_cmd_args_st.h"
#include "feature/control/control_connection_st.h"
#include "feature/control/control_events.h"
#include "feature/control/control_events_internal.h"
#include "feature/control/control_logmsg.h"
#include "feature/control/control_proto.h"
#include "app/config/config.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/err/util_bug.h"
#include "lib/lock/compat_mutex.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/thread/threads.h"

// Carries events from producers on any thread to the control connections that asked for them.
// SETEVENTS turns names into mask bits through this table; the union of the open connections'
// masks lets producers skip events nobody wants. A message is appended under the queue's lock, and
// the main thread wakes the flush event, which takes the whole list and writes each message to the
// connections whose own mask has its bit. control_initialize_event_queue must run before anything
// is queued, and once more after libevent is up if it was not at first, because the list and the
// flush event are both asserted.
const control_event_t control_event_table[EVENT_NAMES_LEN] = {
    {EVENT_CIRC, "CIRC"},
    {EVENT_CIRC_MINOR, "CIRC_MINOR"},
    {EVENT_STREAM, "STREAM"},
    {EVENT_ORCONN, "ORCONN"},
    {EVENT_BW, "BW"},
    {EVENT_DEBUG, "DEBUG"},
    {EVENT_INFO, "INFO"},
    {EVENT_NOTICE, "NOTICE"},
    {EVENT_WARN, "WARN"},
    {EVENT_ERR, "ERR"},
    {EVENT_NEWDESC, "NEWDESC"},
    {EVENT_ADDRMAP, "ADDRMAP"},
    {EVENT_DESCCHANGED, "DESCCHANGED"},
    {EVENT_NS, "NS"},
    {EVENT_STATUS_GENERAL, "STATUS_GENERAL"},
    {EVENT_STATUS_CLIENT, "STATUS_CLIENT"},
    {EVENT_STATUS_SERVER, "STATUS_SERVER"},
    {EVENT_GUARD, "GUARD"},
    {EVENT_STREAM_BW, "STREAM_BW"},
    {EVENT_CLIENTS_SEEN, "CLIENTS_SEEN"},
    {EVENT_NEWCONSENSUS, "NEWCONSENSUS"},
    {EVENT_BUILDTIMEOUT_SET, "BUILDTIMEOUT_SET"},
    {EVENT_SIGNAL, "SIGNAL"},
    {EVENT_CONF_CHANGED, "CONF_CHANGED"},
    {EVENT_CONN_BW, "CONN_BW"},
    {EVENT_CELL_STATS, "CELL_STATS"},
    {EVENT_CIRC_BW, "CIRC_BW"},
    {EVENT_TRANSPORT_LAUNCHED, "TRANSPORT_LAUNCHED"},
    {EVENT_HS_DESC, "HS_DESC"},
    {EVENT_HS_DESC_CONTENT, "HS_DESC_CONTENT"},
    {EVENT_NETWORK_LIVENESS, "NETWORK_LIVENESS"},
};

namespace {

// Read on any thread by producers deciding whether to format at all.
std::atomic<uint64_t> global_event_mask{0};

// Has no destructor, so dropping an entry from the vector does not free its text: the flush and
// the clean-up free each msg by hand.
struct queued_event_t {
  uint16_t code;
  char *msg;  // owned
};

// The queue and what its lock guards.
struct event_queue_t {
  vek_mutex_t lock;
  bool lock_ready = false;
  std::vector<queued_event_t> *events = nullptr;  // owned; null before init
  // True from the main thread's first push until the next flush takes the list, so a burst of
  // events activates the flush event once.
  bool flush_pending = false;
  mainloop_event_t *flush_ev = nullptr;  // main thread only
};
// Built on first use. The clean-up deletes the list but leaves the lock initialized, so a later
// initialization only has to make a new list.
event_queue_t &queue() {
  static event_queue_t q;
  return q;
}

// Non-zero while this thread queues or flushes: whatever it raises in
// between (a log line about the write, say) is dropped instead of
// re-entering the queue.
thread_local int queue_block_counter = 0;

// A counter instead of a flag lets scopes nest: leaving an inner one goes from 2 to 1 and the
// thread stays blocked. Copying is disabled because a copy would decrement without having
// incremented.
struct queue_block {
  queue_block() { ++queue_block_counter; }
  ~queue_block() { --queue_block_counter; }
  queue_block(const queue_block &) = delete;
  queue_block &operator=(const queue_block &) = delete;
};

void flush_cb(mainloop_event_t *, void *) { queued_events_flush_all(false); }

bool is_open_control(const connection_t *conn) {
  return conn->type == CONN_TYPE_CONTROL &&
         conn->state == CONTROL_CONN_STATE_OPEN;
}

// Counters that a newly enabled bandwidth event reports from zero.
void zero_stream_counters(void) {
  for (connection_t *conn : smartlist_items<connection_t>(
           get_connection_array())) {
    // The array holds connections of other types too; the type test has to come before the
    // conversion to an edge connection.
    if (conn->type != CONN_TYPE_AP)
      continue;
    edge_connection_t *edge = TO_EDGE_CONN(conn);
    edge->n_read = edge->n_written = 0;
  }
}

void zero_circuit_counters(void) {
  for (origin_circuit_t *oc : smartlist_items<origin_circuit_t>(
           circuit_get_global_origin_circuit_list())) {
    oc->n_read_circ_bw = oc->n_written_circ_bw = 0;
    oc->n_delivered_read_circ_bw = oc->n_delivered_written_circ_bw = 0;
    oc->n_overhead_read_circ_bw = oc->n_overhead_written_circ_bw = 0;
  }
}

constexpr uint64_t LOG_WINDOW_EVENT_MASK =
    EVENT_MASK_(EVENT_DEBUG) | EVENT_MASK_(EVENT_INFO) |
    EVENT_MASK_(EVENT_NOTICE) | EVENT_MASK_(EVENT_WARN) |
    EVENT_MASK_(EVENT_ERR) | EVENT_MASK_(EVENT_STATUS_GENERAL);

// True only for a bit going from 0 to 1. An event that stays on while a second controller
// subscribes does not count, so the first controller's running counters are not zeroed.
bool newly_enabled(uint64_t old_mask, uint64_t new_mask, uint16_t code) {
  const uint64_t bit = EVENT_MASK_(code);
  return !(old_mask & bit) && (new_mask & bit);
}

}  // namespace

// Ignores case and returns null for an unknown name. The row names are passed on unchecked, so
// each slot of the table needs a name.
const control_event_t *control_event_lookup(const char *name) {
  for (const control_event_t &row : control_event_table) {
    if (!strcasecmp(name, row.event_name))
      return &row;
  }
  return nullptr;
}

uint64_t control_get_global_event_mask(void) {
  // Relaxed order is enough for a single independent word: a stale value only means that an event
  // is formatted in vain or skipped around the moment of a subscription, and the flush checks each
  // connection's own mask again.
  return global_event_mask.load(std::memory_order_relaxed);
}

// Recomputes the union from scratch and acts on the difference from the old one. It has to run
// whenever a connection's mask, or whether it is open, changes; otherwise producers go on testing
// the old union.
void control_update_global_event_mask(void) {
  const uint64_t old_mask = control_get_global_event_mask();
  uint64_t new_mask = 0;
  for (connection_t *conn : smartlist_items<connection_t>(
           get_connection_array())) {
    if (is_open_control(conn))
      new_mask |= TO_CONTROL_CONN(conn)->event_mask;
  }
  // Stored before the reactions below, so whatever they read through control_get_global_event_mask
  // is already the new set.
  global_event_mask.store(new_mask, std::memory_order_relaxed);

  // The window follows the log events and STATUS_GENERAL; it stays as it
  // is when none of them changed.
  if ((old_mask ^ new_mask) & LOG_WINDOW_EVENT_MASK)
    control_adjust_event_log_severity();
  if (newly_enabled(old_mask, new_mask, EVENT_STREAM_BW))
    zero_stream_counters();
  if (newly_enabled(old_mask, new_mask, EVENT_CIRC_BW))
    zero_circuit_counters();
  if (newly_enabled(old_mask, new_mask, EVENT_BW))
    control_bw_baseline_reset();
  // Compares whether any per-second bit is set, not which ones. Going from one such event to two
  // changes nothing here; going from none to one, or back to none, triggers the rescan.
  if (bool(old_mask & PER_SECOND_EVENT_MASK) !=
      bool(new_mask & PER_SECOND_EVENT_MASK))
    rescan_periodic_events(get_options());
}

bool control_event_is_interesting(int event) {
  // The mask has bits 0 to 63, so the range is tested first: the cast would otherwise turn -1 into
  // 65535.
  return event >= 0 && event < 64 &&
         (control_get_global_event_mask() & EVENT_MASK_(uint16_t(event)));
}

bool control_any_per_second_event_enabled(void) {
  return control_get_global_event_mask() & PER_SECOND_EVENT_MASK;
}

// The new list replaces the old subscription: after "SETEVENTS CIRC", "SETEVENTS BW" leaves only
// BW, and no names at all turns everything off. The mask is gathered in a local first, so an
// unrecognized name leaves the earlier subscription in force.
int handle_control_setevents(control_connection_t *conn,
                             const control_cmd_args_t *args) {
  uint64_t mask = 0;
  for (const char *name : smartlist_items<const char>(args->args)) {
    if (!strcasecmp(name, "EXTENDED") ||
        !strcasecmp(name, "AUTHDIR_NEWDESCS")) {
      log_warn(LD_CONTROL,
               "The \"%s\" SETEVENTS argument is no longer supported.", name);
      continue;
    }
    const control_event_t *row = control_event_lookup(name);
    if (!row) {
      control_printf_endreply(conn, 552, "Unrecognized event \"%s\"", name);
      return 0;
    }
    mask |= EVENT_MASK_(row->event_code);
  }
  conn->event_mask = mask;
  control_update_global_event_mask();
  send_control_done(conn);
  return 0;
}

// Each step is skipped if already done, so repeated calls are harmless. A call made before
// libevent is up sets up the lock and list, and a later one adds the flush event.
void control_initialize_event_queue(void) {
  event_queue_t &q = queue();
  if (!q.lock_ready) {
    vek_mutex_init(&q.lock);
    q.lock_ready = true;
  }
  if (!q.events)
    q.events = new std::vector<queued_event_t>;
  if (!q.flush_ev && vek_libevent_is_initialized()) {
    q.flush_ev = mainloop_event_new(flush_cb, nullptr);
    vek_assert(q.flush_ev);
  }
}

// Takes ownership of MSG in every case: it is freed here when nobody wants it or this thread is
// blocked, otherwise by the flush or the clean-up.
void queue_control_event_string(uint16_t event, char *msg) {
  if (!control_event_is_interesting(event) || queue_block_counter) {
    vek_free(msg);
    return;
  }
  event_queue_t &q = queue();
  bool activate = false;
  {
    queue_block block;
    vek_mutex_guard guard(&q.lock);
    vek_assert(q.events);
    q.events->push_back({event, msg});
    // Another thread only appends, since the flush event belongs to the main thread, and leaves
    // flush_pending false so that the main thread's next push still activates the flush.
    if (!q.flush_pending && in_main_thread()) {
      q.flush_pending = true;
      activate = true;
    }
  }
  if (activate) {
    vek_assert(q.flush_ev);
    mainloop_event_activate(q.flush_ev);
  }
}

void queued_events_flush_all(bool force) {
  // Runs before the block below is set up; log messages turned into events while blocked would be
  // dropped instead of joining this batch.
  flush_pending_log_callbacks();
  event_queue_t &q = queue();
  if (!q.events)
    return;
  queue_block block;
  std::vector<queued_event_t> events;
  {
    vek_mutex_guard guard(&q.lock);
    q.flush_pending = false;
    // Taking the whole list under the lock keeps the lock short: producers append to the now empty
    // list while the writing goes on without it.
    std::swap(events, *q.events);
  }
  std::vector<control_connection_t *> conns;
  for (connection_t *conn : smartlist_items<connection_t>(
           get_connection_array())) {
    if (is_open_control(conn) && !conn->marked_for_close)
      conns.push_back(TO_CONTROL_CONN(conn));
  }
  for (queued_event_t &ev : events) {
    const uint64_t bit = EVENT_MASK_(ev.code);
    for (control_connection_t *c : conns) {
      // Decided by the mask at delivery time, so a connection that unsubscribed after the event
      // was queued no longer gets it.
      if (c->event_mask & bit)
        connection_write_str_to_buf(ev.msg, c);
    }
    vek_free(ev.msg);
  }
  if (force) {
    for (control_connection_t *c : conns)
      connection_flush(&c->base_);
  }
}

void control_event_logmsg_pending(void) {
  // Another thread's messages wait for the main thread's next flush.
  if (!in_main_thread() || !queue().flush_ev)
    return;
  mainloop_event_activate(queue().flush_ev);
}

void control_events_free_all(void) {
  control_bw_history_reset();
  event_queue_t &q = queue();
  if (q.lock_ready) {
    vek_mutex_guard guard(&q.lock);
    if (q.events) {
      for (queued_event_t &ev : *q.events)
        vek_free(ev.msg);
      delete q.events;
      q.events = nullptr;
    }
    q.flush_pending = false;
  }
  mainloop_event_free(q.flush_ev);
  // With an empty mask, later events are refused and freed at the top of
  // queue_control_event_string, before it would assert that the deleted list exists.
  global_event_mask.store(0, std::memory_order_relaxed);
  control_logging_block_reset();
}
