// A circuit's cell queue, per cell: append_cell_to_circuit_queue (pack into
// a new packed cell, limit, watermark and memory checks, multiplexer count)
// and channel_flush_from_first_active_circuit (pick, pop, write, free),
// against the raw primitive the queue cannot avoid: one memcpy of the
// cell's wire form. "allocs_per_cell" counts malloc calls in the timed
// loop; one per cell is expected (the packed cell).
#include <benchmark/benchmark.h>

#include "core/or/relay_bench_env.h"

#include <cstdlib>
#include <cstring>

#include "app/config/config.h"
#include "app/config/config_test_util.h"
#include "app/config/or_options_st.h"
#include "core/or/channel/cell_st.h"
#include "core/or/channel/cell_wire.h"
#include "core/or/channel/channel.h"
#include "core/or/channel/channel_st.h"
#include "core/or/circuit/circuit_st.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/sched/circuitmux.h"
#include "core/or/sched/circuitmux_ewma.h"
#include "core/or/relay/relay.h"
#include "ext/siphash/siphash.h"
#include "core/or/fake_channel_slots.h"
#include "lib/log/log.h"
#include "support/malloc_counter.h"
#include "lib/time/compat_time.h"

namespace {

// Cells appended, then flushed, per round: well below the watermark.
constexpr int kCellsPerRound = 64;

// The scheduler runs, as in the daemon: every append tells it the channel
// has cells, and without one each of those calls is a bug report with a
// backtrace, which would be what this measured.
void set_up_once() {
  relay_bench_env_init(SCHEDULER_KIST_LITE);
}

// An open channel that drops what it is given, with one circuit on it.
struct null_link {
  channel_t chan{};
  circuit_t circ{};

  null_link() {
    chan.global_identifier = 77;
    chan.state = CHANNEL_STATE_OPEN;
    chan.wide_circ_ids = 1;
    fake_channel_fill_slots(&chan);
    chan.cmux = circuitmux_alloc();
    circuitmux_set_policy(chan.cmux, &ewma_policy);
    channel_register(&chan);
    circ.magic = ORIGIN_CIRCUIT_MAGIC;
    circ.purpose = CIRCUIT_PURPOSE_OR_MAX_ + 1;
    circuit_set_n_circid_chan(&circ, 5, &chan);
  }
  ~null_link() {
    circuit_set_n_circid_chan(&circ, 0, nullptr);
    cell_queue_clear(&circ.n_chan_cells);
    circuitmux_detach_all_circuits(chan.cmux, nullptr);
    circuitmux_set_policy(chan.cmux, nullptr);
    circuitmux_free(chan.cmux);
    channel_unregister(&chan);
  }
};

cell_t relay_cell() {
  cell_t cell{};
  cell.circ_id = 5;
  cell.command = CELL_RELAY;
  for (size_t i = 0; i < CELL_PAYLOAD_SIZE; ++i)
    cell.payload[i] = uint8_t(i * 7);
  return cell;
}

void report(benchmark::State &state, size_t mallocs) {
  const double cells = double(state.iterations()) * kCellsPerRound;
  state.SetItemsProcessed(int64_t(cells));
  state.SetBytesProcessed(int64_t(cells * CELL_MAX_NETWORK_SIZE));
  state.counters["allocs_per_cell"] = double(mallocs) / cells;
}

void BM_QueueAppendAndFlush(benchmark::State &state) {
  set_up_once();
  null_link link;
  cell_t cell = relay_cell();
  const size_t before = malloc_calls();
  for (auto _ : state) {
    for (int i = 0; i < kCellsPerRound; ++i)
      append_cell_to_circuit_queue(&link.circ, &link.chan, &cell,
                                   CELL_DIRECTION_OUT, 0);
    benchmark::DoNotOptimize(channel_flush_from_first_active_circuit(
        &link.chan, kCellsPerRound));
  }
  report(state, malloc_calls() - before);
}
BENCHMARK(BM_QueueAppendAndFlush);

void BM_RawMemcpyOfTheCell(benchmark::State &state) {
  uint8_t wire[CELL_MAX_NETWORK_SIZE];
  cell_t cell = relay_cell();
  cell_pack(wire, &cell, true);
  uint8_t out[kCellsPerRound][CELL_MAX_NETWORK_SIZE];
  const size_t before = malloc_calls();
  for (auto _ : state) {
    for (int i = 0; i < kCellsPerRound; ++i)
      memcpy(out[i], wire, sizeof(wire));
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
  report(state, malloc_calls() - before);
}
BENCHMARK(BM_RawMemcpyOfTheCell);

}  // namespace
