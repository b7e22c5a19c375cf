// The process-wide memory check over queued cells, buffers and caches, and
// the reclaim that prunes caches and kills circuits above MaxMemInQueues.
#include <limits>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/or/relay/cell_queue.h"
#include "core/or/circuit/circuit_st.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/conflux/conflux_pool.h"
#include "core/or/stream/connection_edge.h"
#include "core/or/circuit/or_circuit_st.h"
#include "core/or/relay/relay.h"
#include "feature/hs/hs_cache.h"
#include "feature/relay/dns.h"
#include "feature/stats/geoip_stats.h"
#include "feature/stats/rephist.h"
#include "lib/buf/buffers.h"
#include "lib/compress/compress.h"
#include "lib/container/smartlist.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/log/log.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/wallclock/approx_time.h"

// Adds up the bytes held by queues, buffers and caches, and compares the sum with two thresholds
// from the options. Reaching the lower one only records the time, which
// have_been_under_memory_pressure reads later; reaching the upper one calls for a reclaim. A check
// that may not reclaim on the spot sets mainloop_must_free_memory and asks the event loop to exit,
// and cell_queues_reclaim_memory does the work afterwards. The reclaim trims caches before it
// turns to circuits.
static_assert(sizeof(packed_cell_t) == 528,
              "a queued cell is charged 528 bytes");

// Running byte totals that the reclaim adds to. Bytes freed from the conflux pool and from
// circuits both go into the cell counter.
uint64_t oom_stats_n_bytes_removed_cell = 0;
uint64_t oom_stats_n_bytes_removed_hsdir = 0;
uint64_t oom_stats_n_bytes_removed_geoip = 0;
uint64_t oom_stats_n_bytes_removed_dns = 0;
uint8_t mainloop_must_free_memory = 0;

namespace {

// Pressure is remembered this long for the stream and multipath teardowns.
constexpr time_t MEMORY_PRESSURE_INTERVAL = 30 * 60;

// Zero until a check first reaches the low threshold, so with a normal wall clock no pressure is
// reported before then.
time_t last_time_under_memory_pressure = 0;

// Comparing a with max - b keeps the test itself from wrapping: for b = 10 and a = max - 5 it
// holds, and the result is max. A wrapped sum would look small and hide the pressure.
uint64_t sum_saturating(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b
             ? std::numeric_limits<uint64_t>::max()
             : a + b;
}

// Everything the memory ceiling covers, each figure from its owner.
uint64_t total_queued_memory(void) {
  const uint64_t parts[] = {
      cell_queues_get_total_allocation(),
      half_streams_get_total_allocation(),
      buf_get_total_allocation(),
      vek_compress_get_total_allocation(),
      hs_cache_get_total_allocation(),
      geoip_client_cache_total_allocation(),
      dns_cache_total_allocation(),
      conflux_get_total_bytes_allocation(),
      or_circuit_get_total_allocation(),
  };
  uint64_t total = 0;
  for (uint64_t part : parts)
    total = sum_saturating(total, part);
  return total;
}

void prune_hs_cache(void) {
  const size_t held = hs_cache_get_total_allocation();
  const size_t limit = hs_cache_get_max_bytes();
  if (held <= limit)
    return;
  // Aims at half the limit, not the limit itself, so the next few additions do not trigger another
  // prune. Holding 120 with a limit of 100 asks for 120 - 50 = 70 bytes.
  const size_t removed = hs_cache_handle_oom(held - limit / 2);
  oom_stats_n_bytes_removed_hsdir += removed;
  static ratelim_t hs_cache_oom_ratelim = ratelim_init(600);
  log_fn_ratelim(&hs_cache_oom_ratelim, LOG_NOTICE, LD_REND,
                 "HSDir cache exceeded limit (%zu > %lu bytes). Pruned %zu "
                 "bytes during cell_queues_check_size.",
                 held, static_cast<unsigned long>(limit), removed);
}

// A cache holding more than a fifth of the ceiling is cut down to a tenth
// of it by its own PRUNE; the bytes freed.
template <class Prune>
uint64_t prune_large_cache(uint64_t held, uint64_t ceiling, Prune prune) {
  // With a ceiling of 1000, a cache holding 200 is left alone, while one holding 300 is asked to
  // free 300 - 100 = 200. Past this test the subtraction below cannot wrap.
  if (held <= ceiling / 5)
    return 0;
  return prune(size_t(held - ceiling / 10));
}

// Frees what it can above CEILING: the caches first, then circuits.
void reclaim_queued_memory(uint64_t ceiling) {
  rep_hist_note_overload(OVERLOAD_GENERAL);
  // This cache is judged against its own limit, not against a share of the ceiling.
  prune_hs_cache();
  const time_t now = approx_time();
  oom_stats_n_bytes_removed_geoip += prune_large_cache(
      geoip_client_cache_total_allocation(), ceiling,
      [now](size_t n) { return geoip_client_cache_handle_oom(now, n); });
  oom_stats_n_bytes_removed_dns += prune_large_cache(
      dns_cache_total_allocation(), ceiling,
      [now](size_t n) { return dns_cache_handle_oom(now, n); });
  oom_stats_n_bytes_removed_cell += prune_large_cache(
      conflux_get_total_bytes_allocation(), ceiling,
      [](size_t n) { return conflux_handle_oom(n); });
  // The total is taken again here because the prunes above have changed it; an older figure would
  // count memory they already freed.
  oom_stats_n_bytes_removed_cell +=
      circuits_handle_oom(size_t(total_queued_memory()));
}

}  // namespace

size_t cell_queues_get_total_allocation(void) {
  return size_t(packed_cells_allocated()) * packed_cell_mem_cost();
}

int cell_queues_check_reclaim_impl(bool reclaim_now) {
  const or_options_t *options = get_options();
  const uint64_t total = total_queued_memory();
  if (total < options->MaxMemInQueues_low_thresh)
    return 0;
  // Recorded before the ceiling is tested, so pressure is remembered even when nothing gets
  // reclaimed.
  last_time_under_memory_pressure = approx_time();
  if (total < options->MaxMemInQueues_)
    return 0;
  if (!reclaim_now) {
    // Not inside this callback: the main loop reclaims once it returns.
    mainloop_must_free_memory = 1;
    vek_libevent_exit_loop_after_callback(vek_libevent_get_base());
    return 1;
  }
  reclaim_queued_memory(options->MaxMemInQueues_);
  return 1;
}

void cell_queues_reclaim_memory(void) {
  mainloop_must_free_memory = 0;
  cell_queues_check_reclaim_impl(true);
  // Circuits marked for close go away here, before the total is measured again below.
  circuit_close_all_marked();
  if (total_queued_memory() < get_options()->MaxMemInQueues_)
    mainloop_must_free_memory = 0;
}

bool have_been_under_memory_pressure(void) {
  return last_time_under_memory_pressure + MEMORY_PRESSURE_INTERVAL >
         approx_time();
}

void dump_cell_pool_usage(int severity) {
  int n_circs = 0;
  int n_cells = 0;
  for (circuit_t *circ : smartlist_items<circuit_t>(circuit_get_global_list())) {
    n_cells += circ->n_chan_cells.n;
    if (!CIRCUIT_IS_ORIGIN(circ))
      n_cells += TO_OR_CIRCUIT(circ)->p_chan_cells.n;
    ++n_circs;
  }
  // The last figure is the allocated count minus the cells found in circuit queues: 120 allocated
  // and 100 queued prints 20.
  log_fn(severity, LD_MM, "%d cells allocated on %d circuits. %d cells leaked.",
         int(packed_cells_allocated()), n_circs,
         int(packed_cells_allocated()) - n_cells);
}
