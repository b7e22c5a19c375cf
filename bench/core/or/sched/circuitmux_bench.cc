// The multiplexer with the EWMA policy, per cell sent: pick the circuit,
// note the transmission, record the new queue length. Each cell costs one
// heap pop and push and one pow(), so the raw primitive below is exactly
// that on a heap of doubles of the same size; the ratio should stay small
// and flat across sizes. allocs_per_cell counts C++ allocations in the
// timed loop (none expected); the heap lists grow only while being filled,
// before the loop.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <vector>

#include "core/or/channel/channel.h"
#include "core/or/channel/channel_st.h"
#include "core/or/circuit/circuit_st.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/sched/circuitmux.h"
#include "core/or/sched/circuitmux_ewma.h"
#include "ext/siphash/siphash.h"
#include "lib/log/log.h"
#include "lib/time/compat_time.h"

namespace {

std::atomic<long> n_allocs{0};

}  // namespace

// Counting replacements of the global allocation functions, over malloc.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void *operator new(size_t size) {
  n_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void *p = std::malloc(size ? size : 1))
    return p;
  throw std::bad_alloc();
}
void operator delete(void *p) noexcept { std::free(p); }
void operator delete(void *p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

void set_up_once() {
  static const bool ready = [] {
    init_logging(1);
    const sipkey key = {0x1122334455667788ull, 0x99aabbccddeeff00ull};
    siphash_set_global_key(&key);
    monotime_init();
    cmux_ewma_set_options(nullptr, nullptr);
    return true;
  }();
  (void)ready;
}

// Cells each circuit claims to hold; refilled after every cell, so every
// circuit stays active.
constexpr unsigned kQueued = 1000;

// A channel with N active circuits attached to its EWMA multiplexer.
class busy_channel {
 public:
  explicit busy_channel(int n) : circs_(size_t(n)) {
    chan_.global_identifier = 4242;
    chan_.state = CHANNEL_STATE_OPEN;
    chan_.cmux = circuitmux_alloc();
    circuitmux_set_policy(chan_.cmux, &ewma_policy);
    channel_register(&chan_);
    uint32_t id = 1;
    for (circuit_t &circ : circs_) {
      circ.magic = ORIGIN_CIRCUIT_MAGIC;
      circ.purpose = CIRCUIT_PURPOSE_OR_MAX_ + 1;
      circuit_set_n_circid_chan(&circ, id++, &chan_);
      circuitmux_set_num_cells(chan_.cmux, &circ, kQueued);
    }
  }
  ~busy_channel() {
    for (circuit_t &circ : circs_)
      circuit_set_n_circid_chan(&circ, 0, nullptr);
    circuit_set_n_circid_chan(&quiet_, 0, nullptr);
    circuitmux_set_policy(chan_.cmux, nullptr);
    circuitmux_free(chan_.cmux);
    channel_unregister(&chan_);
  }
  // One cell out: pick, transmit, re-count (busy circuits stay full);
  // the circuit that sent.
  circuit_t *send_one() {
    destroy_cell_queue_t *destroy_queue;
    circuit_t *circ =
        circuitmux_get_first_active_circuit(chan_.cmux, &destroy_queue);
    const unsigned left =
        circ == &quiet_ ? circuitmux_num_cells_for_circuit(chan_.cmux, circ) - 1
                        : kQueued;
    circuitmux_notify_xmit_cells(chan_.cmux, circ, 1);
    circuitmux_set_num_cells(chan_.cmux, circ, left);
    return circ;
  }
  // A circuit with nothing queued, whose cells are added one at a time.
  circuit_t *quiet_circuit() {
    quiet_.magic = ORIGIN_CIRCUIT_MAGIC;
    quiet_.purpose = CIRCUIT_PURPOSE_OR_MAX_ + 1;
    circuit_set_n_circid_chan(&quiet_, 0xffffff, &chan_);
    return &quiet_;
  }
  void queue_one(circuit_t *circ) {
    circuitmux_set_num_cells(
        chan_.cmux, circ, circuitmux_num_cells_for_circuit(chan_.cmux, circ) + 1);
  }

 private:
  channel_t chan_{};
  std::vector<circuit_t> circs_;
  circuit_t quiet_{};
};

void report(benchmark::State &state, long allocs) {
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs_per_cell"] = benchmark::Counter(
      double(allocs) / double(state.iterations()));
}

void BM_circuitmux_ewma_per_cell(benchmark::State &state) {
  set_up_once();
  busy_channel chan(int(state.range(0)));
  const long before = n_allocs.load();
  for (auto _ : state)
    chan.send_one();
  report(state, n_allocs.load() - before);
}
BENCHMARK(BM_circuitmux_ewma_per_cell)->Arg(1)->Arg(100)->Arg(10000);

// The raw primitive: a min-heap of N doubles, pop the first, add a pow()
// to it and push it back.
void BM_raw_heap_pop_push_pow(benchmark::State &state) {
  std::vector<double> heap(size_t(state.range(0)));
  for (size_t i = 0; i < heap.size(); ++i)
    heap[i] = double(i % 97);
  std::make_heap(heap.begin(), heap.end(), std::greater<>());
  double fraction = 0.25;
  const long before = n_allocs.load();
  for (auto _ : state) {
    std::pop_heap(heap.begin(), heap.end(), std::greater<>());
    heap.back() += std::pow(0.7937, -fraction);
    std::push_heap(heap.begin(), heap.end(), std::greater<>());
    fraction = fraction > 0.9 ? 0.0 : fraction + 0.001;
    benchmark::DoNotOptimize(heap.front());
  }
  report(state, n_allocs.load() - before);
}
BENCHMARK(BM_raw_heap_pop_push_pow)->Arg(1)->Arg(100)->Arg(10000);

// Fairness: a bulk circuit that is always full beside an interactive one
// that queues one cell per 100 cells sent. The interactive cell's wait, in
// cells sent before it, shows how soon EWMA lets a quiet circuit through
// (a FIFO would make it wait behind the whole bulk queue).
void BM_fairness_interactive_wait(benchmark::State &state) {
  set_up_once();
  busy_channel chan(1);
  circuit_t *interactive = chan.quiet_circuit();
  long sent = 0, waits = 0, total_wait = 0, max_wait = 0;
  std::vector<long> queued_at;
  size_t next_waiting = 0;
  for (auto _ : state) {
    if (sent % 100 == 0) {
      queued_at.push_back(sent);
      chan.queue_one(interactive);
    }
    if (chan.send_one() == interactive) {
      const long wait = sent - queued_at[next_waiting++];
      total_wait += wait;
      max_wait = std::max(max_wait, wait);
      ++waits;
    }
    ++sent;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["mean_wait_cells"] =
      waits ? double(total_wait) / double(waits) : 0.0;
  state.counters["max_wait_cells"] = double(max_wait);
  state.counters["bulk_queue_cells"] = double(kQueued);
}
BENCHMARK(BM_fairness_interactive_wait);

}  // namespace
