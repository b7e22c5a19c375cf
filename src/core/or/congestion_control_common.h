// Congestion control on circuits: the parameters of the window algorithms,
// the OR-connection high and low water marks, and the negotiation of
// congestion control inside the ntor v3 handshake. Main thread only,
// except where a function says otherwise.
//
// Not built yet: the window algorithms and their per-circuit state
// (congestion_control_new gives no state, so circuits keep SENDME
// windows; the calls on a state below do their least), and the consensus
// parameters (defaults only).
#pragma once

#include <cstddef>
#include <cstdint>

struct circuit_t;
struct crypt_path_t;
struct networkstatus_t;
struct circuit_params_t;
struct congestion_control_t;
struct qnl_extension_t;

// Field types of the handshake's extension block.
inline constexpr uint8_t CC_EXT_FIELD_REQUEST = 1;   // empty body
inline constexpr uint8_t CC_EXT_FIELD_RESPONSE = 2;  // the SENDME increment

// The SENDME increment this node offers and accepts (cells).
inline constexpr uint8_t CC_SENDME_INC_DFLT = 31;
extern uint8_t cc_sendme_inc;

// Which Vegas parameter set a new state uses.
enum cc_path_t : int {
  CC_PATH_EXIT = 0,
  CC_PATH_SBWS = 4,  // the two-hop measurement paths
};

// OR-connection output levels above which / below which a circuit stops /
// resumes reading from its streams ("orconn_high", "orconn_low").
extern int32_t or_conn_highwater;
extern int32_t or_conn_lowwater;

// Installs the congestion-control parameters of CONSENSUS (defaults when
// null). Now: no consensus parameter can be read yet, so every value,
// cc_sendme_inc included, keeps its default.
void congestion_control_new_consensus_params(const networkstatus_t *consensus);

// Whether this process uses congestion control on new circuits: always,
// since the algorithm parameter's bounds exclude "none".
bool congestion_control_enabled(void);

// Not built yet: no state; null.
congestion_control_t *congestion_control_new(const circuit_params_t *params,
                                             cc_path_t path_type);

// Client: adds the request field to EXT; 0, or negative on failure.
int congestion_control_build_ext_request(qnl_extension_t *ext);
// Relay: 1 when EXT holds the request field, else 0.
int congestion_control_parse_ext_request(const qnl_extension_t *ext);
// Relay: the encoded extension block answering a client whose negotiated
// CIRC_PARAMS are given (with our SENDME increment from OUR_PARAMS when
// congestion control is on, else empty), in a new buffer the caller frees
// with vek_free. 0, or negative on an encoding failure. Any thread.
int congestion_control_build_ext_response(const circuit_params_t *our_params,
                                          const circuit_params_t *circ_params,
                                          uint8_t **msg_out,
                                          size_t *msg_len_out);
// Client: checks the relay's answer against what PARAMS requested. 1 when
// the relay accepted (its increment is stored in PARAMS), 0 when neither
// side asked for congestion control, -1 when the answer does not fit.
int congestion_control_parse_ext_response(const qnl_extension_t *ext,
                                          circuit_params_t *params);
// Whether a SENDME increment is acceptable: non-zero and within 1 of ours.
bool congestion_control_validate_sendme_increment(uint8_t sendme_inc);
// Frees a circuit's congestion-control state. Now: none is made; null
// only.
void congestion_control_free_(congestion_control_t *cc);

// DATA cells CIRC may still send to hop CPATH (null on a relay circuit):
// with congestion control the room left in the congestion window, else
// the SENDME package window.
int congestion_control_get_package_window(const circuit_t *circ,
                                          const crypt_path_t *cpath);
// Whether the DATA cell CIRC is about to count toward hop CPATH (null on a
// relay circuit) is the one the next SENDME acknowledges.
bool circuit_sent_cell_for_sendme(const circuit_t *circ,
                                  const crypt_path_t *cpath);
// Counts one DATA cell sent under CC. Now: it joins the cells in flight.
void congestion_control_note_cell_sent(congestion_control_t *cc,
                                       const circuit_t *circ,
                                       const crypt_path_t *cpath);
// Runs CC's algorithm on a SENDME received on CIRC; 0, or negative to
// close CIRC. Now: the acknowledged cells leave the flight; 0.
int congestion_control_dispatch_cc_alg(congestion_control_t *cc,
                                       circuit_t *circ);

// ---- flowctl: what stream flow control reads ----
// Folds SAMPLE into the moving average AVG of the congestion statistics:
// an average below 2e-7 counts as unset and becomes SAMPLE.
double stats_update_running_avg(double avg, double sample);
// Whether the monotonic clock gives sound time differences. Now: no RTT
// sample is taken to judge it; true.
bool is_monotime_clock_reliable(void);
