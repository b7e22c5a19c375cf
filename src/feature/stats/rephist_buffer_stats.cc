// Cell-queue ("buffer") statistics: per relay circuit, the mean number of
// cells queued and the mean time a cell waited, published by deciles of
// processed cells.
#include <algorithm>
#include <string>
#include <vector>

#include "core/or/circuit/circuit_st.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/circuit/or_circuit_st.h"
#include "feature/stats/rephist.h"
#include "feature/stats/rephist_internal.h"
#include "feature/stats/stats_file.h"
#include "lib/encoding/time_fmt.h"
#include "lib/err/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/string/util_string.h"

namespace {

// Collects one sample per relay circuit over a day and turns the samples into a text report.
// Samples arrive through rep_hist_add_buffer_stats, which rep_hist_buffer_stats_add_circ calls
// after deriving the means from a circuit's own counters. The daily write first samples the
// circuits still in the global list, then formats, resets and writes the file. All methods share
// the sample vector and the interval start, where a start of 0 means the collector is off.
struct buffer_stats_entry_t {
  double mean_num_cells_in_queue;
  double mean_time_cells_in_queue;  // milliseconds
  uint32_t processed_cells;
};

// Zero doubles as the off switch: formatting and writing then stop at once, and circuits are no
// longer sampled.
time_t start_of_buffer_stats_interval = 0;
std::vector<buffer_stats_entry_t> circuits_for_buffer_stats;

// The three comma-joined decile lists of ENTRIES (sorted, largest first).
struct decile_lists {
  std::string processed, queued, time;
};

// Spreads the n sorted samples over ten groups by i * 10 / n. With 25 samples, indices 0 to 2 fall
// in the first group and 3 and 4 in the second. With 3 samples only groups 0, 3 and 6 are filled.
// An empty vector never enters the loop, so nothing is divided by zero.
decile_lists format_deciles(const std::vector<buffer_stats_entry_t> &entries) {
  uint64_t processed[10] = {};
  double queued[10] = {}, waited[10] = {};
  int count[10] = {};
  const size_t n = entries.size();
  for (size_t i = 0; i < n; ++i) {
    const size_t d = i * 10 / n;
    processed[d] += entries[i].processed_cells;
    queued[d] += entries[i].mean_num_cells_in_queue;
    waited[d] += entries[i].mean_time_cells_in_queue;
    ++count[d];
  }
  decile_lists out;
  for (int d = 0; d < 10; ++d) {
    const char *sep = d ? "," : "";
    // An empty decile says 0 in each list (a mean over nothing).
    const int c = count[d];
    stats_appendf(&out.processed, "%s%lu", sep,
                  c ? (unsigned long)(processed[d] / unsigned(c)) : 0ul);
    stats_appendf(&out.queued, "%s%.2f", sep, c ? queued[d] / c : 0.0);
    stats_appendf(&out.time, "%s%.0f", sep, c ? waited[d] / c : 0.0);
  }
  return out;
}

}  // namespace

void rep_hist_buffer_stats_init(time_t now) {
  start_of_buffer_stats_interval = now;
}

void rep_hist_reset_buffer_stats(time_t now) {
  circuits_for_buffer_stats.clear();
  start_of_buffer_stats_interval = now;
}

void rep_hist_buffer_stats_term(void) { rephist_buffer_stats_free_all(); }

void rep_hist_add_buffer_stats(double mean_num_cells_in_queue,
                               double mean_time_cells_in_queue,
                               uint32_t processed_cells) {
  circuits_for_buffer_stats.push_back(
      {mean_num_cells_in_queue, mean_time_cells_in_queue, processed_cells});
}

// Takes the circuit's counters as the activity since it was created or since the interval began,
// whichever is later. That is why they must be zeroed once read: otherwise the next interval would
// count the same cells again.
void rep_hist_buffer_stats_add_circ(circuit_t *circ, time_t end_of_interval) {
  if (CIRCUIT_IS_ORIGIN(circ))
    return;
  or_circuit_t *orcirc = TO_OR_CIRCUIT(circ);
  if (!orcirc->processed_cells)
    return;
  const time_t start = std::max<time_t>(circ->created_at.tv_sec,
                                        start_of_buffer_stats_interval);
  const time_t interval = end_of_interval - start;
  // Guards the division below. The counters stay untouched here, so a later call can still use
  // them.
  if (interval <= 0)
    return;
  // Two queues per circuit, waiting times in milliseconds.
  const double mean_num_cells_in_queue =
      double(orcirc->total_cell_waiting_time) / double(interval) / 1000.0 /
      2.0;
  // For example, 120000 ms of total waiting over 60 s give 120000 / 60 / 1000 / 2 = 1.0 queued
  // cell per queue; with 240 processed cells the mean wait is 500 ms.
  const double mean_time_cells_in_queue =
      double(orcirc->total_cell_waiting_time) /
      double(orcirc->processed_cells);
  const uint32_t processed = orcirc->processed_cells;
  orcirc->total_cell_waiting_time = 0;
  orcirc->processed_cells = 0;
  // Checked after the zeroing, so activity from while the collector was off does not leak into a
  // later interval.
  if (start_of_buffer_stats_interval)
    rep_hist_add_buffer_stats(mean_num_cells_in_queue,
                              mean_time_cells_in_queue, processed);
}

char *rep_hist_format_buffer_stats(time_t now) {
  if (!start_of_buffer_stats_interval)
    return nullptr;
  vek_assert(now >= start_of_buffer_stats_interval);
  // Sorts a copy, so formatting leaves the collected samples as they were.
  std::vector<buffer_stats_entry_t> entries = circuits_for_buffer_stats;
  std::stable_sort(entries.begin(), entries.end(),
                   [](const buffer_stats_entry_t &a,
                      const buffer_stats_entry_t &b) {
                     return a.processed_cells > b.processed_cells;
                   });
  const decile_lists lists = format_deciles(entries);
  std::string text;
  stats_appendf(&text,
                "cell-stats-end %s (%d s)\ncell-processed-cells %s\n"
                "cell-queued-cells %s\ncell-time-in-queue %s\n"
                "cell-circuits-per-decile %d\n",
                iso_time_string(now).c_str(),
                int(now - start_of_buffer_stats_interval),
                lists.processed.c_str(), lists.queued.c_str(),
                lists.time.c_str(), int((entries.size() + 9) / 10));
  return vek_strdup(text.c_str());
}

time_t rep_hist_buffer_stats_write(time_t now) {
  if (!start_of_buffer_stats_interval)
    return 0;
  if (start_of_buffer_stats_interval + STATS_INTERVAL > now)
    return start_of_buffer_stats_interval + STATS_INTERVAL;
  // Must run before the formatting, which reads the samples, and before the reset, which moves the
  // interval start that the means depend on.
  for (circuit_t *circ : smartlist_items<circuit_t>(circuit_get_global_list()))
    rep_hist_buffer_stats_add_circ(circ, now);
  char *text = rep_hist_format_buffer_stats(now);
  // The text is already built, so clearing the samples here loses nothing from the report.
  rep_hist_reset_buffer_stats(now);
  stats_file_write("buffer-stats", text, "buffer statistics");
  vek_free(text);
  return start_of_buffer_stats_interval + STATS_INTERVAL;
}

void rephist_buffer_stats_free_all(void) {
  circuits_for_buffer_stats.clear();
  circuits_for_buffer_stats.shrink_to_fit();
  start_of_buffer_stats_interval = 0;
}
