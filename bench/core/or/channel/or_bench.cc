// Cells through an OR connection against the raw buffer calls on the same
// bytes: cutting and dispatching fixed cells from a filled input buffer
// (narrow and wide) against buf_get_bytes of cell-sized units, and
// connection_or_write_cell_to_buf against buf_add of packed cells. The
// "allocs_per_cell" counter counts malloc calls during the timed part:
// cutting and packing fixed cells allocate nothing.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "app/config/config.h"
#include "app/config/config_test_util.h"
#include "core/mainloop/connection.h"
#include "core/or/channel/channel.h"
#include "core/or/channel/channeltls.h"
#include "core/or/channel/cell_wire.h"
#include "core/or/conn_type.h"
#include "core/or/channel/connection_or.h"
#include "core/or/channel/or_connection_st.h"
#include "lib/buf/buffers.h"
#include "lib/log/log.h"
#include "support/malloc_counter.h"

namespace {

constexpr int kCellsPerRound = 4096;

std::string packed_cells(bool wide) {
  cell_t cell{};
  cell.circ_id = 7;
  cell.command = CELL_RELAY;
  uint8_t wire[CELL_MAX_NETWORK_SIZE];
  cell_pack(wire, &cell, wide);
  std::string one(reinterpret_cast<char *>(wire), get_cell_network_size(wide));
  std::string all;
  for (int i = 0; i < kCellsPerRound; ++i) all += one;
  return all;
}

// Default options, installed once.
void install_default_options() {
  static const bool installed = [] {
    init_logging(1);
    options_mgr_for_test();
    or_options_t *options = options_new();
    options_init(options);
    or_options_t *previous = options_swap_global(options);
    or_options_free(previous);
    return true;
  }();
  (void)installed;
}

void drop_cell(channel_t *, cell_t *) {}

// An open link that is in no list, with an open incoming channel:
// dispatch ends in the channel's cell handler, which drops the cell.
or_connection_t *open_link(bool wide) {
  install_default_options();
  or_connection_t *conn = or_connection_new(CONN_TYPE_OR, AF_INET);
  conn->base_.state = OR_CONN_STATE_OPEN;
  conn->link_proto = wide ? 4 : 3;
  conn->wide_circ_ids = wide;
  channel_t *chan = channel_tls_handle_incoming(conn);
  chan->wide_circ_ids = wide;
  channel_change_state_open(chan);
  channel_set_cell_handlers(chan, drop_cell);
  return conn;
}

// Frees CONN and its channel.
void free_link(or_connection_t *conn) {
  channel_tls_t *chan = conn->chan;
  channel_tls_forget_conn(chan);
  conn->chan = nullptr;
  connection_free_minimal(OR_TO_CONN(conn));
  channel_free_all();
}

void report(benchmark::State &state, size_t mallocs) {
  const auto cells = double(state.iterations()) * kCellsPerRound;
  state.SetItemsProcessed(int64_t(cells));
  state.counters["allocs_per_cell"] = double(mallocs) / cells;
}

void BM_CutCells(benchmark::State &state) {
  const bool wide = state.range(0);
  const std::string input = packed_cells(wide);
  or_connection_t *conn = open_link(wide);
  size_t mallocs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    buf_add(conn->base_.inbuf, input.data(), input.size());
    const size_t before = malloc_calls();
    state.ResumeTiming();
    connection_or_process_cells_from_inbuf(conn);
    mallocs += malloc_calls() - before;
  }
  report(state, mallocs);
  free_link(conn);
}
BENCHMARK(BM_CutCells)->Arg(0)->Arg(1)->ArgName("wide");

void BM_RawGetBytes(benchmark::State &state) {
  const bool wide = state.range(0);
  const size_t size = get_cell_network_size(wide);
  const std::string input = packed_cells(wide);
  buf_t *buf = buf_new();
  char unit[CELL_MAX_NETWORK_SIZE];
  size_t mallocs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    buf_add(buf, input.data(), input.size());
    const size_t before = malloc_calls();
    state.ResumeTiming();
    while (buf_datalen(buf) >= size) {
      buf_get_bytes(buf, unit, size);
      benchmark::DoNotOptimize(unit);
    }
    mallocs += malloc_calls() - before;
  }
  report(state, mallocs);
  buf_free(buf);
}
BENCHMARK(BM_RawGetBytes)->Arg(0)->Arg(1)->ArgName("wide");

void BM_WriteCells(benchmark::State &state) {
  or_connection_t *conn = open_link(true);
  cell_t cell{};
  cell.circ_id = 7;
  cell.command = CELL_RELAY;
  size_t mallocs = 0;
  for (auto _ : state) {
    const size_t before = malloc_calls();
    for (int i = 0; i < kCellsPerRound; ++i)
      connection_or_write_cell_to_buf(&cell, conn);
    mallocs += malloc_calls() - before;
    state.PauseTiming();
    buf_clear(conn->base_.outbuf);
    state.ResumeTiming();
  }
  report(state, mallocs);
  free_link(conn);
}
BENCHMARK(BM_WriteCells);

void BM_RawBufAdd(benchmark::State &state) {
  const std::string one = packed_cells(true).substr(0, CELL_MAX_NETWORK_SIZE);
  buf_t *buf = buf_new();
  size_t mallocs = 0;
  for (auto _ : state) {
    const size_t before = malloc_calls();
    for (int i = 0; i < kCellsPerRound; ++i)
      buf_add(buf, one.data(), one.size());
    mallocs += malloc_calls() - before;
    state.PauseTiming();
    buf_clear(buf);
    state.ResumeTiming();
  }
  report(state, mallocs);
  buf_free(buf);
}
BENCHMARK(BM_RawBufAdd);

}  // namespace
