// Stream flow control, the side that reads a stream from its socket:
// counting what it sent, obeying XOFF and XON, and judging whether the
// peer had cause to send them.
#include <algorithm>

#include "app/config/config.h"
#include "core/mainloop/connection.h"
#include "core/or/conflux/conflux_util.h"
#include "core/or/flow/congestion_control_flow.h"
#include "core/or/flow/congestion_control_flow_internal.h"
#include "core/or/stream/edge_connection_st.h"
#include "core/or/relay/relay_msg_st.h"
#include "feature/control/control_events.h"
#include "lib/err/util_bug.h"
#include "lib/evloop/token_bucket.h"
#include "lib/log/log.h"
#include "quenlet/flow_control_cells.h"

namespace {

// Past this many bytes sent, the sent and received counts are halved, so
// that old traffic does not excuse new XOFFs and XONs for ever.
constexpr uint64_t XMIT_BYTES_SCALE_AT = 10 * 1024 * 1024;
// Past this many received XOFFs (or XONs) the counts are halved.
constexpr uint8_t RECV_COUNT_SCALE_AT = 200;
// An advertised rate above this (kilobytes per second) would not fit the
// bucket in bytes: it means no limit, as 0 does.
constexpr uint32_t MAX_ADVERTISED_KBPS = INT32_MAX / 1000;

// The XOFF limit the peer applies to STREAM, in bytes; 0 when the peer's
// limit is unknown to us (a plain exit stream: the client chose it).
uint32_t peer_xoff_limit(const edge_connection_t *stream) {
  const flow_control_params_t &params = flow_control_params();
  if (flow_control_is_onion_stream(stream))
    return params.xoff_client_bytes;
  if (flow_control_is_client_stream(stream))
    return params.xoff_exit_bytes;
  return 0;
}

void halve_counts(edge_connection_t *stream) {
  stream->total_bytes_xmit /= 2;
  stream->num_xoff_recv /= 2;
  stream->num_xon_recv /= 2;
}

// Counts one more received message of kind WHAT in *COUNT (one of
// STREAM's counts), halving all counts first when it reached the ceiling.
void count_received(edge_connection_t *stream, uint8_t *count,
                    const char *what) {
  if (*count == RECV_COUNT_SCALE_AT) {
    log_info(LD_EDGE, "Scaling down for %s count: %d %d %d", what,
             int(stream->total_bytes_xmit), int(stream->num_xoff_recv),
             int(stream->num_xon_recv));
    halve_counts(stream);
  }
  ++*count;
}

// The checks common to XOFF and XON (WHAT); false after a warning.
bool acceptable_source(const edge_connection_t *stream,
                       const crypt_path_t *layer_hint, const char *what) {
  const int severity = get_protocol_warning_severity_level();
  if (!stream) {
    vek_assert_nonfatal_unreached();
    log_fn(severity, LD_EDGE, "Got %s on invalid stream?", what);
    return false;
  }
  if (!edge_uses_cpath(stream, layer_hint)) {
    log_fn(severity, LD_EDGE, "Got %s from wrong hop.", what);
    return false;
  }
  if (!edge_uses_flow_control(stream)) {
    log_fn(severity, LD_EDGE, "Got %s for non-congestion control circuit",
           what);
    return false;
  }
  return true;
}

// Whether the bytes we sent justify COUNT messages of kind WHAT from a
// peer that may send one per LIMIT bytes (no limit: 0, always justified).
bool justified_by_data(const edge_connection_t *stream, uint32_t limit,
                       uint8_t count, const char *what) {
  if (limit == 0 || stream->total_bytes_xmit >= uint64_t(limit) * count)
    return true;
  log_fn(get_protocol_warning_severity_level(), LD_EDGE,
         "Got extra %s for bytes sent. Got %d, expected max %d", what,
         int(count), int(stream->total_bytes_xmit / limit));
  return false;
}

}  // namespace

void flow_control_note_sent_data(edge_connection_t *stream, size_t len) {
  if (uint64_t(stream->total_bytes_xmit) + len >= XMIT_BYTES_SCALE_AT) {
    log_info(LD_EDGE, "Scaling down for flow control xmit bytes:: %d %d %d",
             int(stream->total_bytes_xmit), int(stream->num_xoff_recv),
             int(stream->num_xon_recv));
    halve_counts(stream);
  }
  stream->total_bytes_xmit += uint32_t(len);
}

bool circuit_process_stream_xoff(edge_connection_t *stream,
                                 const crypt_path_t *layer_hint) {
  if (!acceptable_source(stream, layer_hint, "XOFF"))
    return false;
  if (stream->xoff_received) {
    log_fn(get_protocol_warning_severity_level(), LD_EDGE,
           "Got multiple XOFF on connection");
    return false;
  }
  count_received(stream, &stream->num_xoff_recv, "XOFF");
  // A peer that stops us more often than its limit allows is suspicious,
  // but stopping costs nothing and refusing would only grow its buffer.
  const bool legitimate = justified_by_data(
      stream, peer_xoff_limit(stream), stream->num_xoff_recv, "XOFF");
  log_info(LD_EDGE, "Got XOFF!");
  connection_stop_reading(&stream->base_);
  stream->xoff_received = 1;
  flow_control_stream_event(stream, STREAM_EVENT_XOFF_RECV);
  return legitimate;
}

namespace {

// The read rate in bytes per second that an advertised rate stands for.
uint32_t advertised_rate_bytes(uint32_t kbps) {
  if (kbps == 0 || kbps > MAX_ADVERTISED_KBPS)
    return INT32_MAX;
  return kbps * 1000;
}

}  // namespace

bool circuit_process_stream_xon(edge_connection_t *stream,
                                const crypt_path_t *layer_hint,
                                const relay_msg_t *msg) {
  if (!acceptable_source(stream, layer_hint, "XON"))
    return false;
  xon_cell_t *xon = nullptr;
  if (xon_cell_parse(&xon, msg->body, msg->length) < 0) {
    log_fn(get_protocol_warning_severity_level(), LD_EDGE,
           "Received malformed XON cell.");
    return false;
  }
  const uint32_t kbps = xon_cell_get_kbps_ewma(xon);
  xon_cell_free(xon);

  count_received(stream, &stream->num_xon_recv, "XON");
  uint32_t limit = peer_xoff_limit(stream);
  if (limit)
    limit = std::min(limit, flow_control_params().xon_rate_bytes);
  const bool legitimate =
      justified_by_data(stream, limit, stream->num_xon_recv, "XON");

  log_info(LD_EDGE, "Got XON: %d", int(kbps));
  const uint32_t rate = advertised_rate_bytes(kbps);
  token_bucket_rw_adjust(&stream->bucket, rate, rate);
  if (stream->xoff_received) {
    stream->xoff_received = 0;
    connection_start_reading(&stream->base_);
  }
  flow_control_stream_event(stream, STREAM_EVENT_XON_RECV);
  return legitimate;
}
