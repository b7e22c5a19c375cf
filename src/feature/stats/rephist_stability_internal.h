// What the relay stability history (rephist_stability.cc) shares with its
// file reader and writer (rephist_mtbf_file.cc): the per-relay record, the
// map that owns the records and the history's two clocks. Main thread only.
#pragma once

#include <cstdint>
#include <ctime>

#include "lib/net/address.h"

struct digestmap_t;

// The running and down periods of one relay, as the authority's
// reachability tests saw them. Owned by the history map.
struct relay_history_t {
  time_t created;             // when the record was made (wall clock)
  vek_addr_t reached_addr;    // where it was last reachable; unspecified
  uint16_t reached_port;      // 0 until first reachable
  unsigned long run_length_sum;  // weighted seconds of finished runs
  time_t run_start;           // start of the current run; 0 when not up
  double run_weight_sum;      // weighted number of finished runs
  time_t down_start;          // start of the current down period; 0: none
  unsigned long uptime_sum;   // weighted seconds known up
  unsigned long known_time_sum;  // weighted seconds known up or down
};

// The record of the relay with identity digest ID, made when missing; null
// for the all-zero digest.
relay_history_t *get_or_history(const char *id);
// The map from identity digest to relay_history_t (never null after
// rep_hist_init or the first report).
digestmap_t *rephist_history_map(void);
// When tracking began and when the history was last discounted (0: never).
time_t &rephist_tracked_since(void);
time_t &rephist_last_downrated(void);
// Frees the records and forgets both clocks (rep_hist_free_all).
void rep_hist_stability_free_all(void);

// Bytes held by the records and their number; every creation and removal
// adjusts them.
extern uint64_t rephist_total_alloc;
extern uint32_t rephist_total_num;
