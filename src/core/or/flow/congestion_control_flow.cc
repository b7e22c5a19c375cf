// Stream flow control, the side that delivers a stream's data: watching
// the output buffer, measuring its drain rate, deciding XOFF and XON; and
// the parameters both sides use.
#include "core/or/flow/congestion_control_flow.h"

#include <algorithm>

#include "core/mainloop/connection.h"
#include "core/or/circuit/circuit_st.h"
#include "core/or/flow/congestion_control_common.h"
#include "core/or/flow/congestion_control_flow_internal.h"
#include "core/or/conn_type.h"
#include "core/or/circuit/crypt_path_st.h"
#include "core/or/stream/edge_connection_st.h"
#include "core/or/relay/relay.h"
#include "core/or/relay/relay_msg.h"
#include "core/or/relay/relay_msg_st.h"
#include "feature/control/control_events.h"
#include "feature/nodelist/networkstatus.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/time/compat_time.h"
#include "quenlet/flow_control_cells.h"

uint64_t cc_stats_flow_num_xoff_sent = 0;
uint64_t cc_stats_flow_num_xon_sent = 0;
double cc_stats_flow_xoff_outbuf_ma = 0;
double cc_stats_flow_xon_outbuf_ma = 0;

namespace {

// The XOFF limit counts cells of the largest relay body with a stream
// id in the newer cell format; the drain amount, cells of the classic
// format's body.
constexpr uint32_t XOFF_CELL_BYTES = 488;
constexpr uint32_t XON_RATE_CELL_BYTES = 498;

// How long the output buffer may stay above the limit before XOFF.
constexpr uint64_t XOFF_GRACE_USEC = 5000;
static_assert(FLOW_CONTROL_XON_CHECK_BUFFERED == 32 * XOFF_CELL_BYTES);

constexpr uint32_t MAX_RATE = INT32_MAX;

flow_control_params_t flow_params = {500 * XOFF_CELL_BYTES,
                                     500 * XOFF_CELL_BYTES,
                                     500 * XON_RATE_CELL_BYTES, 25, 2};

uint32_t flow_read_param(const networkstatus_t *ns, const char *name,
                         int32_t dflt, int32_t min, int32_t max) {
  return uint32_t(networkstatus_get_param(ns, name, dflt, min, max));
}

}  // namespace

const flow_control_params_t &flow_control_params(void) { return flow_params; }

void flow_control_new_consensus_params(const networkstatus_t *ns) {
  flow_params.xoff_client_bytes =
      flow_read_param(ns, "cc_xoff_client", 500, 1, 10000) * XOFF_CELL_BYTES;
  flow_params.xoff_exit_bytes =
      flow_read_param(ns, "cc_xoff_exit", 500, 1, 10000) * XOFF_CELL_BYTES;
  flow_params.xon_change_pct =
      flow_read_param(ns, "cc_xon_change_pct", 25, 1, 99);
  flow_params.xon_rate_bytes =
      flow_read_param(ns, "cc_xon_rate", 500, 1, 5000) * XON_RATE_CELL_BYTES;
  flow_params.xon_ewma_cnt = flow_read_param(ns, "cc_xon_ewma_cnt", 2, 2, 100);
}

bool flow_control_is_client_stream(const edge_connection_t *stream) {
  return stream->base_.type == CONN_TYPE_AP;
}

bool flow_control_is_onion_stream(const edge_connection_t *stream) {
  return stream->hs_ident != nullptr;
}

bool edge_uses_flow_control(const edge_connection_t *stream) {
  if (stream->on_circuit && stream->on_circuit->ccontrol)
    return true;
  // At an origin the congestion control sits on the stream's hop: for a
  // client stream, and as much for an onion service's stream, whose
  // client controls it with XON and XOFF and never sends it a stream
  // SENDME (a stream window there would stall it after 500 cells).
  return stream->cpath_layer && stream->cpath_layer->ccontrol;
}

bool conn_uses_flow_control(const connection_t *conn) {
  if (conn->type != CONN_TYPE_AP && conn->type != CONN_TYPE_EXIT)
    return false;
  return edge_uses_flow_control(CONST_TO_EDGE_CONN(conn));
}

void flow_control_stream_event(edge_connection_t *stream,
                               stream_status_event_t event) {
  if (flow_control_is_client_stream(stream))
    control_event_stream_status(TO_ENTRY_CONN(&stream->base_), event, 0);
}

namespace {

// Sends an XOFF on STREAM; whether it went out.
bool send_xoff(edge_connection_t *stream) {
  xoff_cell_t *xoff = xoff_cell_new();
  xoff_cell_set_version(xoff, 0);
  uint8_t body[RELAY_MSG_MAX_BODY_V0];
  const ssize_t len = xoff_cell_encode(body, sizeof(body), xoff);
  xoff_cell_free(xoff);
  if (BUG(len < 0))
    return false;
  if (connection_edge_send_command(stream, RELAY_COMMAND_XOFF,
                                   reinterpret_cast<const char *>(body),
                                   size_t(len)) < 0)
    return false;
  stream->xoff_sent = 1;
  ++cc_stats_flow_num_xoff_sent;
  flow_control_stream_event(stream, STREAM_EVENT_XOFF_SENT);
  return true;
}

// Advertises STREAM's smoothed drain rate in an XON, which also lifts an
// XOFF we sent.
void send_xon(edge_connection_t *stream) {
  xon_cell_t *xon = xon_cell_new();
  xon_cell_set_version(xon, 0);
  xon_cell_set_kbps_ewma(xon, stream->ewma_drain_rate);
  uint8_t body[RELAY_MSG_MAX_BODY_V0];
  const ssize_t len = xon_cell_encode(body, sizeof(body), xon);
  xon_cell_free(xon);
  if (BUG(len < 0))
    return;
  stream->ewma_rate_last_sent = stream->ewma_drain_rate;
  if (connection_edge_send_command(stream, RELAY_COMMAND_XON,
                                   reinterpret_cast<const char *>(body),
                                   size_t(len)) < 0)
    return;
  stream->xoff_sent = 0;
  ++cc_stats_flow_num_xon_sent;
  flow_control_stream_event(stream, STREAM_EVENT_XON_SENT);
}

// The buffered bytes above which STREAM asks its peer to stop.
uint32_t own_xoff_limit(const edge_connection_t *stream) {
  if (flow_control_is_client_stream(stream) ||
      flow_control_is_onion_stream(stream))
    return flow_params.xoff_client_bytes;
  return flow_params.xoff_exit_bytes;
}

void consider_xoff(edge_connection_t *stream, size_t buffered,
                   uint32_t limit) {
  const uint64_t now = monotime_absolute_usec();
  if (stream->xoff_grace_period_start_usec == 0) {
    stream->xoff_grace_period_start_usec = now;
    log_debug(LD_EDGE, "Exceeded XOFF limit; Beginning grace period: "
              "total-buffered=%zu xoff-limit=%d", buffered, int(limit));
    return;
  }
  const uint64_t waited = now - stream->xoff_grace_period_start_usec;
  if (waited <= XOFF_GRACE_USEC)
    return;
  log_info(LD_EDGE, "Sending XOFF: total-buffered=%zu xoff-limit=%d "
           "grace-period-dur=%luusec", buffered, int(limit),
           (unsigned long)waited);
  cc_stats_flow_xoff_outbuf_ma =
      stats_update_running_avg(cc_stats_flow_xoff_outbuf_ma, double(buffered));
  send_xoff(stream);
  // Whatever the peer sends from now on says nothing about our drain rate.
  stream->ewma_drain_rate = 0;
  stream->xoff_grace_period_start_usec = 0;
}

}  // namespace

int flow_control_decide_xoff(edge_connection_t *stream) {
  if (BUG(!edge_uses_flow_control(stream))) {
    log_err(LD_BUG, "Flow control called for non-congestion control "
            "circuit");
    return -1;
  }
  const size_t buffered = connection_get_outbuf_len(&stream->base_);
  const uint32_t limit = own_xoff_limit(stream);
  if (buffered <= limit)
    stream->xoff_grace_period_start_usec = 0;
  else if (!stream->xoff_sent)
    consider_xoff(stream, buffered, limit);
  if (buffered > FLOW_CONTROL_XON_CHECK_BUFFERED)
    flow_control_decide_xon(stream, 0);
  return 0;
}

namespace {

// Adds N_WRITTEN to the bytes drained, halving the count (and the time it
// covers) before it could overflow.
void count_drained(edge_connection_t *stream, size_t n_written) {
  if (uint64_t(stream->drained_bytes) + n_written >= UINT32_MAX) {
    stream->drained_bytes /= 2;
    if (stream->drain_start_usec) {
      const uint64_t now = monotime_absolute_usec();
      stream->drain_start_usec += (now - stream->drain_start_usec) / 2;
    }
  }
  stream->drained_bytes = uint32_t(std::min<uint64_t>(
      uint64_t(stream->drained_bytes) + n_written, UINT32_MAX));
}

// Folds the drain rate of the finished measurement into the average.
void finish_drain_measurement(edge_connection_t *stream, size_t buffered) {
  if (stream->prev_drained_bytes == 0)
    stream->prev_drained_bytes = stream->drained_bytes;
  const uint64_t elapsed = monotime_absolute_usec() - stream->drain_start_usec;
  uint64_t rate = 0;
  if (elapsed == 0) {
    log_warn(LD_EDGE, "Computing stream drain rate with zero time delta");
  } else if (stream->prev_drained_bytes > MAX_RATE / 1000) {
    rate = MAX_RATE;
  } else {
    // Bytes per microsecond, times 1000: kilobytes per second.
    rate = std::max<uint64_t>(
        1, uint64_t(stream->prev_drained_bytes) * 1000 / elapsed);
  }
  stream->prev_drained_bytes = stream->drained_bytes;
  if (rate == 0)
    return;
  const uint64_t n = flow_params.xon_ewma_cnt;
  stream->ewma_drain_rate =
      stream->ewma_drain_rate == 0
          ? uint32_t(rate)
          : uint32_t((2 * rate + (n - 1) * stream->ewma_drain_rate) / (n + 1));
  log_debug(LD_EDGE, "Updating drain rate: %d %d %zu", int(rate),
            int(stream->ewma_drain_rate), buffered);
  stream->drained_bytes = 0;
  stream->drain_start_usec = 0;
}

void measure_drain_rate(edge_connection_t *stream, size_t buffered) {
  if (!is_monotime_clock_reliable()) {
    stream->drain_start_usec = 0;
    stream->drained_bytes = 0;
    return;
  }
  if (stream->drain_start_usec == 0) {
    if (buffered == 0)
      return;
    log_debug(LD_EDGE, "Began edge buffering: %d %d %zu",
              int(stream->ewma_rate_last_sent),
              int(stream->ewma_drain_rate), buffered);
    stream->drain_start_usec = monotime_absolute_usec();
    stream->drained_bytes = 0;
  } else if (stream->drained_bytes > flow_params.xon_rate_bytes) {
    finish_drain_measurement(stream, buffered);
  }
}

// Whether the smoothed rate left the band of the last advertised one.
bool rate_moved(const edge_connection_t *stream) {
  const uint64_t last = stream->ewma_rate_last_sent;
  const uint64_t pct = flow_params.xon_change_pct;
  return stream->ewma_drain_rate > last * (100 + pct) / 100 ||
         stream->ewma_drain_rate < last * (100 - pct) / 100;
}

}  // namespace

void flow_control_decide_xon(edge_connection_t *stream, size_t n_written) {
  const size_t buffered = connection_get_outbuf_len(&stream->base_);
  count_drained(stream, n_written);
  measure_drain_rate(stream, buffered);

  if (stream->xoff_sent) {
    if (buffered != 0)
      return;
    log_info(LD_EDGE, "Sending XON: %d %d %zu",
             int(stream->ewma_rate_last_sent), int(stream->ewma_drain_rate),
             buffered);
    send_xon(stream);
  } else {
    if (is_monotime_clock_reliable() && stream->ewma_rate_last_sent != 0 &&
        rate_moved(stream)) {
      log_info(LD_EDGE, "Sending rate-change XON: %d %d %zu",
               int(stream->ewma_rate_last_sent),
               int(stream->ewma_drain_rate), buffered);
      cc_stats_flow_xon_outbuf_ma = stats_update_running_avg(
          cc_stats_flow_xon_outbuf_ma, double(buffered));
      send_xon(stream);
    }
    if (buffered != 0)
      return;
  }

  // The buffer is empty: a drain measurement would only measure the
  // peer's sending rate.
  stream->drain_start_usec = 0;
  if (stream->drained_bytes >= flow_params.xon_rate_bytes &&
      stream->ewma_rate_last_sent != 0) {
    stream->ewma_drain_rate = uint32_t(
        std::min<uint64_t>(2 * uint64_t(stream->ewma_drain_rate), MAX_RATE));
    log_debug(LD_EDGE, "Queue empty for xon_rate_limit bytes: %d %d",
              int(stream->drained_bytes), int(stream->ewma_drain_rate));
    stream->prev_drained_bytes = stream->drained_bytes;
    stream->drained_bytes = 0;
  }
}
