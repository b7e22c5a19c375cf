// Inside the DoS mitigation (dos*.cc): the effective parameters, the
// counters and the helpers the defences share. Main thread only.
#pragma once

#include <cstdint>
#include <ctime>

struct channel_t;
struct dos_client_stats_t;
struct vek_addr_t;

// The parameters in force, each a consensus parameter or the option that
// overrides it. The enabled flags are 0 or 1. Before the first load the
// defences are off; the per-circuit and per-address buckets already have
// their default sizes.
struct dos_params_t {
  int32_t cc_enabled = 0;
  int32_t cc_min_concurrent_conn = 0;
  int32_t cc_circuit_rate = 0;
  int32_t cc_circuit_burst = 0;
  int32_t cc_defense_time_period = 0;
  int32_t cc_defense_type = 0;
  int32_t conn_enabled = 0;
  int32_t conn_max_concurrent_count = 0;
  int32_t conn_defense_type = 0;
  int32_t conn_connect_rate = 20;
  int32_t conn_connect_burst = 40;
  int32_t conn_connect_defense_time_period = 86400;
  int32_t num_circ_max_outq = 0;
  int32_t stream_enabled = 0;
  int32_t stream_defense_type = 0;
  int32_t stream_rate = 100;
  int32_t stream_burst = 300;
  int32_t begindir_limit_enabled = 0;
  int32_t begindir_rate_enabled = 0;
  int32_t begindir_defense_type = 3;
  int32_t begindir_rate = 10;
  int32_t begindir_burst = 60;
};
extern dos_params_t dos_params;

struct dos_counters_t {
  uint64_t cc_rejected;
  uint32_t cc_marked_addr;
  uint32_t cc_marked_addr_maxq;
  uint64_t conn_addr_rejected;
  uint64_t conn_addr_connect_rejected;
  uint64_t single_hop_refused;
  uint64_t stream_rejected;
  uint64_t begindir_rejected;
  uint64_t begindir_rate_rejected;
  uint64_t begindir_hsdir_rejected;
};
extern dos_counters_t dos_counters;

// An auto-boolean option (-1 auto) over the consensus parameter NAME of
// the current consensus: 0 or 1.
int32_t dos_autobool_param(int option, const char *name, int32_t default_val);
// Until when an address marked at NOW stays marked: NOW + PERIOD + a
// random number in [1, PERIOD / 2) (nothing random below 4 seconds).
time_t dos_mark_until(time_t now, int32_t period);
// The per-address state of CHAN's client (no transport name), with its
// address in *ADDR_OUT; null for a null channel, a relay's channel, an
// unknown address or an address without history.
dos_client_stats_t *dos_client_stats_of_channel(const channel_t *chan,
                                                vek_addr_t *addr_out);
// The coarse monotonic clock in seconds, the unit of the token buckets.
uint32_t dos_bucket_now(void);
