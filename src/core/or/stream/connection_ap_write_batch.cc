// Gathered writes of busy client streams to their applications. A socket
// write to a local application costs the kernel's loopback delivery and a
// wake-up of the reader, whatever its size; with many streams each gets
// a cell or two per loop turn, and one write per stream per turn spent
// most of the client's time. So a stream written within the last batch
// interval that holds less than a batch waits for the batch tick instead
// of being written this turn. An idle stream's first bytes and a full
// batch still go at once, and a closing stream flushes as before: only
// when the application sees the bytes changes, never what or in which
// order.
#include <event2/event.h>

#include <algorithm>
#include <cstdint>

#include "core/mainloop/connection.h"
#include "core/mainloop/connection_st.h"
#include "core/or/conn_type.h"
#include "core/or/flow/congestion_control_flow.h"
#include "core/or/relay/relay_msg.h"
#include "core/or/stream/connection_edge.h"
#include "core/or/stream/edge_connection_st.h"
#include "lib/container/smartlist.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/time/compat_time.h"

namespace {

// A busy stream's bytes wait at most one batch interval; the tick writes
// every stream waiting then. The interval is this long while few streams
// wait. With many, each gets only a few cells an interval and its writes
// shrink with their number, the client's writes per MB growing with it:
// so the interval grows with the streams that waited in the last one,
// keeping the writes a second about those of this many streams, up to a
// bound on the wait.
constexpr uint64_t WRITE_BATCH_MSEC = 20;
constexpr uint64_t WRITE_BATCH_STREAMS = 16;
constexpr uint64_t WRITE_BATCH_MAX_MSEC = 100;
// A stream holding this much is written at once. As large as waiting
// allows: one more relay cell's data must still leave the stream below
// the buffered amount at which flow control starts measuring the drain
// rate on every DATA message, so waiting never starts a measurement.
// Each write wakes the application, which costs the kernel about as much
// as copying several kilobytes.
constexpr size_t WRITE_BATCH_BYTES =
    FLOW_CONTROL_XON_CHECK_BUFFERED - RELAY_MSG_MAX_BODY_V0;

mainloop_event_t *write_batch_ev;
bool write_batch_armed;
uint64_t write_batch_msec = WRITE_BATCH_MSEC;

// The tick: every stream still waiting is written later in this turn,
// through its write event as any stream written this turn.
void write_batch_tick(mainloop_event_t *, void *) {
  write_batch_armed = false;
  uint64_t waited = 0;
  for (connection_t *conn : smartlist_items<connection_t>(
           get_connection_array())) {
    if (conn->type != CONN_TYPE_AP) continue;
    entry_connection_t *entry = TO_ENTRY_CONN(conn);
    if (!entry->write_batched) continue;
    entry->write_batched = 0;
    ++waited;
    if (!conn->marked_for_close && conn->write_event &&
        !conn->write_blocked_on_bucket && !connection_is_writing(conn) &&
        connection_wants_to_flush(conn))
      event_active(conn->write_event, EV_WRITE, 1);
  }
  write_batch_msec = connection_ap_write_batch_interval_msec(waited);
}

void arm_write_batch(void) {
  if (write_batch_armed) return;
  if (!write_batch_ev)
    write_batch_ev = mainloop_event_new(write_batch_tick, nullptr);
  const timeval delay = {0, suseconds_t(write_batch_msec * 1000)};
  mainloop_event_schedule(write_batch_ev, &delay);
  write_batch_armed = true;
}

}  // namespace

bool connection_ap_write_may_wait(connection_t *conn) {
  if (conn->type != CONN_TYPE_AP || conn->state != AP_CONN_STATE_OPEN ||
      conn->marked_for_close)
    return false;
  // Without congestion control on its hop a stream's SENDMEs wait while
  // its output buffer is full, so its writes must not.
  if (!edge_uses_flow_control(TO_EDGE_CONN(conn))) return false;
  if (connection_get_outbuf_len(conn) >= WRITE_BATCH_BYTES) return false;
  entry_connection_t *entry = TO_ENTRY_CONN(conn);
  if (!entry->app_write_msec ||
      monotime_coarse_absolute_msec() - entry->app_write_msec >=
          write_batch_msec)
    return false;
  entry->write_batched = 1;
  arm_write_batch();
  return true;
}

void connection_ap_note_app_write(entry_connection_t *conn) {
  conn->app_write_msec = monotime_coarse_absolute_msec();
}

uint64_t connection_ap_write_batch_interval_msec(uint64_t streams_waited) {
  return std::clamp(WRITE_BATCH_MSEC * streams_waited / WRITE_BATCH_STREAMS,
                    WRITE_BATCH_MSEC, WRITE_BATCH_MAX_MSEC);
}

void connection_ap_write_batch_free_all(void) {
  mainloop_event_free(write_batch_ev);
  write_batch_armed = false;
  write_batch_msec = WRITE_BATCH_MSEC;
}
