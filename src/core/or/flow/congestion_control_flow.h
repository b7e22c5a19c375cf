// Stream flow control on circuits with congestion control, which replaces
// the streams' SENDME windows. The end that writes a stream's data to its
// local socket asks the other end to stop reading the stream (XOFF) when
// the stream's output buffer stays above a limit, and to resume (XON)
// once it drained; an XON also advertises the measured drain rate, which
// the other end applies to the stream's read bucket. Either end of a
// stream may do both. The state lives in the stream (edge_connection_t).
// Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

struct connection_t;
struct crypt_path_t;
struct edge_connection_t;
struct networkstatus_t;
struct relay_msg_t;

// Process-wide counts and moving averages for relay metrics: XOFFs and
// XONs sent, and the output-buffer levels that made us send them.
extern uint64_t cc_stats_flow_num_xoff_sent;
extern uint64_t cc_stats_flow_num_xon_sent;
extern double cc_stats_flow_xoff_outbuf_ma;
extern double cc_stats_flow_xon_outbuf_ma;

// Installs the flow-control parameters of CONSENSUS (the current one, or
// the defaults, when null). Streams use them from their next decision.
void flow_control_new_consensus_params(const networkstatus_t *consensus);

// Whether STREAM is paced by XON/XOFF: its circuit has a congestion
// control state or, for a client stream, its hop has one.
bool edge_uses_flow_control(const edge_connection_t *stream);
// The same for any connection: false for everything but client and exit
// streams.
bool conn_uses_flow_control(const connection_t *conn);

// Above this many bytes held for its socket, a stream's drain rate is
// measured on every DATA message, since a blocked socket reports no
// writes.
constexpr size_t FLOW_CONTROL_XON_CHECK_BUFFERED = 32 * 488;

// One DATA message arrived for STREAM and was queued on its output
// buffer: sends XOFF when the buffer stayed above the limit past a short
// grace period. 0 (the data is always kept), or -1 after a bug report
// when STREAM does not use flow control.
int flow_control_decide_xoff(edge_connection_t *stream);
// N_WRITTEN bytes of STREAM's output just went to its socket: updates the
// drain rate and sends XON when the buffer emptied after an XOFF, or when
// the rate moved by more than the consensus percentage.
void flow_control_decide_xon(edge_connection_t *stream, size_t n_written);
// A DATA message of LEN bytes was sent on STREAM.
void flow_control_note_sent_data(edge_connection_t *stream, size_t len);

// An XOFF / an XON (MSG) arrived for STREAM from hop LAYER_HINT (null on
// a relay circuit). Each is obeyed when it comes from the right hop of a
// flow-controlled stream (a second XOFF before an XON is ignored).
// Returns true when it also looked legitimate: false for a refused one,
// and for one the data we sent could not justify (still obeyed).
bool circuit_process_stream_xoff(edge_connection_t *stream,
                                 const crypt_path_t *layer_hint);
bool circuit_process_stream_xon(edge_connection_t *stream,
                                const crypt_path_t *layer_hint,
                                const relay_msg_t *msg);
