// Vegas, the window algorithm of congestion control. For each circuit
// SENDME, once the RTT and BDP estimates are updated, it compares the
// queue use (the cells the window holds beyond the path's BDP) with its
// thresholds: in slow start the window grows fast until the queue use
// reaches gamma; afterwards, once every few SENDMEs, it drops to the BDP
// above delta, shrinks above beta and grows below alpha. Main thread only;
// the statistics are plain globals for relay metrics.
#pragma once

#include <cstdint>

#include "core/or/flow/congestion_control_common.h"

struct circuit_t;
struct congestion_control_t;

// Counters: steady-state drops above delta, slow starts ended by the
// slow-start maximum, by a growth step too small to matter, and all slow
// starts ended.
extern uint64_t cc_stats_vegas_above_delta;
extern uint64_t cc_stats_vegas_above_ss_cwnd_max;
extern uint64_t cc_stats_vegas_below_ss_inc_floor;
extern uint64_t cc_stats_vegas_circ_exited_ss;

// Moving averages (stats_update_running_avg). The *_csig_* ones read as
// the percentage of updates that gave that signal.
extern double cc_stats_vegas_gamma_drop_ma;
extern double cc_stats_vegas_delta_drop_ma;
extern double cc_stats_vegas_ss_csig_blocked_ma;
extern double cc_stats_vegas_csig_blocked_ma;
extern double cc_stats_vegas_csig_alpha_ma;
extern double cc_stats_vegas_csig_beta_ma;
extern double cc_stats_vegas_csig_delta_ma;
extern double cc_stats_vegas_ss_queue_ma;
extern double cc_stats_vegas_queue_ma;
extern double cc_stats_vegas_bdp_ma;
extern double cc_stats_vegas_exit_ss_cwnd_ma;
extern double cc_stats_vegas_exit_ss_bdp_ma;
extern double cc_stats_vegas_exit_ss_inc_ma;

// Gives CC the Vegas thresholds of PATH_TYPE from the current consensus,
// and rereads the process-wide window-use parameters.
void congestion_control_vegas_set_params(congestion_control_t *cc,
                                         cc_path_t path_type);
// Applies one SENDME received on CIRC to CC (a Vegas state): updates the
// estimates, moves the window and acknowledges sendme_inc cells. 0.
int congestion_control_vegas_process_sendme(congestion_control_t *cc,
                                            circuit_t *circ);
