// Congestion control on circuits: a congestion window that replaces the
// fixed circuit package window once both ends agreed on it in the ntor v3
// handshake, kept per circuit at a relay and per hop at the origin. Each
// circuit-level SENDME gives one RTT sample (the time since the DATA cell
// it acknowledges was sent); from the samples come a smoothed, minimum and
// maximum RTT and a bandwidth-delay product (BDP) estimate, and the window
// algorithm (always Vegas, congestion_control_vegas.h) moves the window.
// This module also owns the consensus parameters of congestion control and
// the circuit-queue and OR-connection watermarks read with them, and the
// negotiation fields of the handshake. Main thread only, except where a
// function says otherwise.
#pragma once

#include <cstddef>
#include <cstdint>

struct circuit_t;
struct crypt_path_t;
struct networkstatus_t;
struct circuit_params_t;
struct congestion_control_t;
struct origin_circuit_t;
struct qnl_extension_t;

// Field types of the handshake's extension block.
inline constexpr uint8_t CC_EXT_FIELD_REQUEST = 1;   // empty body
inline constexpr uint8_t CC_EXT_FIELD_RESPONSE = 2;  // the SENDME increment

// The SENDME increment this node offers and accepts (cells, consensus
// "cc_sendme_inc").
inline constexpr uint8_t CC_SENDME_INC_DFLT = 31;
extern uint8_t cc_sendme_inc;

// Which Vegas parameter set a new state uses: exit and single-onion paths
// take the exit set, onion paths the onion set, two-hop measurement paths
// their own.
enum cc_path_t : int {
  CC_PATH_EXIT = 0,
  CC_PATH_ONION = 1,
  CC_PATH_ONION_SOS = 2,  // single onion service
  CC_PATH_ONION_VG = 3,   // onion path with layer-three vanguards
  CC_PATH_SBWS = 4,       // the two-hop measurement paths
};

// OR-connection output levels above which / below which a circuit stops /
// resumes reading from its streams ("orconn_high", "orconn_low").
extern int32_t or_conn_highwater;
extern int32_t or_conn_lowwater;

// Statistics for relay metrics: states made.
extern uint64_t cc_stats_circs_created;
// RTT samples discarded because the clock stalled or jumped.
uint64_t congestion_control_get_num_clock_stalls(void);
// Minimum-RTT resets at the smallest window.
uint64_t congestion_control_get_num_rtt_reset(void);
// Folds SAMPLE into the moving average AVG of the congestion statistics:
// an average below 2e-7 counts as unset and becomes SAMPLE.
double stats_update_running_avg(double avg, double sample);

// Installs the congestion-control parameters of CONSENSUS (the current
// one, or the defaults, when null), and the circuit-queue and OR-connection
// watermarks, which take effect at once. States already made keep their
// own parameters.
void congestion_control_new_consensus_params(const networkstatus_t *consensus);

// Whether this process uses congestion control on new circuits: always,
// since the algorithm parameter's bounds exclude "none".
bool congestion_control_enabled(void);

// A new state for a circuit or hop whose handshake agreed on congestion
// control with the SENDME increment in PARAMS; PATH_TYPE picks the Vegas
// parameters. The caller owns it (congestion_control_free).
congestion_control_t *congestion_control_new(const circuit_params_t *params,
                                             cc_path_t path_type);
void congestion_control_free_(congestion_control_t *cc);  // accepts null
inline void congestion_control_free(congestion_control_t *&cc) {
  congestion_control_free_(cc);
  cc = nullptr;
}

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

// DATA cells CIRC may still send to hop CPATH (null on a relay circuit):
// with congestion control the room left in the congestion window, else
// the SENDME package window.
int congestion_control_get_package_window(const circuit_t *circ,
                                          const crypt_path_t *cpath);
// Whether the DATA cell CIRC is about to count toward hop CPATH (null on a
// relay circuit) is the one the next SENDME acknowledges.
bool circuit_sent_cell_for_sendme(const circuit_t *circ,
                                  const crypt_path_t *cpath);
// Counts one DATA cell sent under CC on CIRC toward CPATH (null on a relay
// circuit), noting when it left if a SENDME will acknowledge it.
void congestion_control_note_cell_sent(congestion_control_t *cc,
                                       const circuit_t *circ,
                                       const crypt_path_t *cpath);
// A SENDME arrived for CC on CIRC: takes its RTT sample and updates the
// RTT and BDP estimates. True when they were updated (the sample was
// usable, or the circuit's streams are blocked on its channel).
bool congestion_control_update_circuit_estimates(congestion_control_t *cc,
                                                 const circuit_t *circ);
// Runs CC's window algorithm on a SENDME received on CIRC; 0 (never a
// reason to close CIRC).
int congestion_control_dispatch_cc_alg(congestion_control_t *cc,
                                       circuit_t *circ);
// False once an RTT sample showed the monotonic clock standing still,
// until a later sample looks sound.
bool is_monotime_clock_reliable(void);

// " SS=%d CWND=%lu RTT=%lu MIN_RTT=%lu" for a controller bandwidth event
// of CIRC, from its own state or else its first hop's, in a new string
// the caller frees; null when neither has one.
char *congestion_control_get_control_port_fields(
    const origin_circuit_t *circ);
