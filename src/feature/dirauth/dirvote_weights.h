// The bandwidth weights of a consensus: how clients should spread their
// choice of guards, middles and exits so that each position of a path
// gets its share of the network's bandwidth, in units of 1/weight_scale.
// Pure functions over the totals of guard-only (G), middle (M), exit-only
// (E) and guard-and-exit (D) bandwidth and their sum T. Any thread.
#pragma once

#include <cstdint>
#include <string>

// Why a set of weights fails the check (0: it passes).
enum bw_weights_error_t {
  BW_WEIGHTS_NO_ERROR = 0,
  BW_WEIGHTS_RANGE_ERROR = 1,      // a weight outside [0, weight_scale]
  BW_WEIGHTS_SUMG_ERROR = 2,       // Wmg + Wgg != weight_scale
  BW_WEIGHTS_SUME_ERROR = 3,       // Wme + Wee != weight_scale
  BW_WEIGHTS_SUMD_ERROR = 4,       // Wed + Wmd + Wgd != weight_scale
  BW_WEIGHTS_BALANCE_MID_ERROR = 5,
  BW_WEIGHTS_BALANCE_EG_ERROR = 6,
};

// Checks the weights against the totals, within a margin of 10 units per
// sum and 10·T/3 per balance; the first failure (logged at info).
bw_weights_error_t networkstatus_check_weights(
    int64_t Wgg, int64_t Wgd, int64_t Wmg, int64_t Wme, int64_t Wmd,
    int64_t Wee, int64_t Wed, int64_t weight_scale, int64_t G, int64_t M,
    int64_t E, int64_t D, int64_t T);

// Appends the "bandwidth-weights" line balancing G, M, E, D (T their sum)
// to CHUNKS: 1 when it was added, 0 when no balanced weights were found
// (logged; the consensus is then published without the line).
int networkstatus_compute_bw_weights_v10(std::string *chunks, int64_t G,
                                         int64_t M, int64_t E, int64_t D,
                                         int64_t T, int64_t weight_scale);
