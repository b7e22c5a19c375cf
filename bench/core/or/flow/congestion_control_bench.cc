// Congestion control's cost to a sender, against the raw primitive it
// cannot avoid: one read of the monotonic clock in microseconds.
//  - per DATA cell: congestion_control_note_cell_sent (a clock read and a
//    timestamp for every sendme_inc-th cell), the package window and the
//    stream's flow-control byte count (flow_control_note_sent_data);
//  - per circuit SENDME: the RTT and BDP estimates and one Vegas step.
// "raw_reads" is each cost in units of a raw clock read calibrated in the
// same run; "allocs_per_cell" / "allocs_per_sendme" count malloc and
// operator new calls in the timed loop.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <new>

#include "core/crypto/circuit_params.h"
#include "core/or/circuit/circuit_st.h"
#include "core/or/flow/congestion_control_common.h"
#include "core/or/flow/congestion_control_flow.h"
#include "core/or/flow/congestion_control_st.h"
#include "core/or/circuit/crypt_path_st.h"
#include "core/or/stream/edge_connection_st.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "lib/log/log.h"
#include "lib/time/compat_time.h"
#include "support/malloc_counter.h"

// The timestamp list allocates through operator new; count those too. The
// compiler cannot tell these replacements from the built-in pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void *operator new(size_t size) {
  if (void *p = malloc(size ? size : 1))
    return p;
  throw std::bad_alloc();
}
void operator delete(void *p) noexcept { free(p); }
void operator delete(void *p, size_t) noexcept { free(p); }
#pragma GCC diagnostic pop

namespace {

// One SENDME's worth of cells at the default increment.
constexpr int kCellsPerRound = 31;
// The body of a full DATA cell.
constexpr size_t kDataCellBody = 498;

uint64_t raw_monotonic_usec() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000 + uint64_t(ts.tv_nsec) / 1000;
}

// CPU seconds this thread has used.
double thread_cpu_seconds() {
  struct timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// CPU seconds per raw clock read, measured once.
double raw_read_seconds() {
  static const double seconds = [] {
    constexpr int kReads = 1 << 20;
    uint64_t sink = 0;
    const double start = thread_cpu_seconds();
    for (int i = 0; i < kReads; ++i)
      sink += raw_monotonic_usec();
    benchmark::DoNotOptimize(sink);
    return (thread_cpu_seconds() - start) / kReads;
  }();
  return seconds;
}

// An origin circuit whose one hop agreed on congestion control.
struct cc_hop {
  origin_circuit_t origin{};
  crypt_path_t hop{};

  cc_hop() {
    static const bool ready = [] {
      init_logging(1);
      monotime_init();
      congestion_control_new_consensus_params(nullptr);
      return true;
    }();
    (void)ready;
    origin.base_.magic = ORIGIN_CIRCUIT_MAGIC;
    origin.base_.purpose = CIRCUIT_PURPOSE_C_GENERAL;
    origin.cpath = &hop;
    hop.next = hop.prev = &hop;
    circuit_params_t params{};
    params.cc_enabled = true;
    params.sendme_inc_cells = kCellsPerRound;
    hop.ccontrol = congestion_control_new(&params, CC_PATH_EXIT);
  }
  ~cc_hop() { congestion_control_free(hop.ccontrol); }
  circuit_t *circ() { return &origin.base_; }
};

// Items processed, mallocs per item, and the cost of one item in raw
// clock reads from the CPU time the loop took since STARTED.
void report(benchmark::State &state, double items, size_t mallocs,
            const char *alloc_counter, double started) {
  const double per_item = (thread_cpu_seconds() - started) / items;
  state.SetItemsProcessed(int64_t(items));
  state.counters[alloc_counter] = double(mallocs) / items;
  state.counters["raw_reads"] = per_item / raw_read_seconds();
}

void BM_DataCellSent(benchmark::State &state) {
  cc_hop h;
  congestion_control_t *cc = h.hop.ccontrol;
  cc->inflight = kCellsPerRound;  // a SENDME is awaited: timestamps are due
  // The stream whose DATA cells these are (its counts only).
  static edge_connection_t stream;
  raw_read_seconds();
  const size_t before = malloc_calls();
  const double started = thread_cpu_seconds();
  for (auto _ : state) {
    for (int i = 0; i < kCellsPerRound; ++i) {
      congestion_control_note_cell_sent(cc, h.circ(), &h.hop);
      benchmark::DoNotOptimize(
          congestion_control_get_package_window(h.circ(), &h.hop));
      flow_control_note_sent_data(&stream, kDataCellBody);
    }
    // What the SENDME of this round takes back.
    cc->sendme_pending_timestamps.pop_front();
    cc->inflight -= kCellsPerRound;
  }
  report(state, double(state.iterations()) * kCellsPerRound,
         malloc_calls() - before, "allocs_per_cell", started);
}
BENCHMARK(BM_DataCellSent);

void BM_SendmeProcessed(benchmark::State &state) {
  cc_hop h;
  congestion_control_t *cc = h.hop.ccontrol;
  // Every acknowledged cell left 50 ms before the run began.
  const uint64_t sent = monotime_absolute_usec() - 50000;
  raw_read_seconds();
  const size_t before = malloc_calls();
  const double started = thread_cpu_seconds();
  for (auto _ : state) {
    cc->sendme_pending_timestamps.push_back(sent);
    cc->inflight += kCellsPerRound;
    benchmark::DoNotOptimize(congestion_control_dispatch_cc_alg(cc, h.circ()));
  }
  report(state, double(state.iterations()), malloc_calls() - before,
         "allocs_per_sendme", started);
}
BENCHMARK(BM_SendmeProcessed);

void BM_RawMonotonicUsecRead(benchmark::State &state) {
  raw_read_seconds();
  const size_t before = malloc_calls();
  const double started = thread_cpu_seconds();
  for (auto _ : state)
    benchmark::DoNotOptimize(raw_monotonic_usec());
  report(state, double(state.iterations()), malloc_calls() - before,
         "allocs_per_read", started);
}
BENCHMARK(BM_RawMonotonicUsecRead);

}  // namespace
