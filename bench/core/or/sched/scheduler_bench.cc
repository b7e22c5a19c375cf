// The cell schedulers moving cells from circuit queues into OR connection
// output buffers, per cell, beside the raw primitive that bounds them:
// buf_add of 514-byte cells. Each pass of a scheduler pops channels in
// EWMA order and pulls cells through the multiplexer, so its cost per
// cell should stay within a small multiple of buf_add at every size.
//
// The second set counts writes to the kernel (at the connection write)
// with 8 busy channels whose buffers hold 64 cells: KISTLite writes a
// buffer when its pass is done with the channel (at the switch away from
// it when it holds more than 4112 bytes, else at the end of the pass);
// Vanilla fills each buffer as far as it goes and the main loop writes it
// once per pass. The counters give writes per MB and bytes per write
// beside KISTLite's 4112-byte threshold. (With 64 cells of room per pass,
// each write carries a channel's 64 cells; writing at every switch of the
// round-robin gave nine cells per write, 4112 bytes on average.)
#include <benchmark/benchmark.h>

#include "core/or/relay_bench_env.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "app/config/config.h"
#include "app/config/config_test_util.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "core/or/relay/cell_queue.h"
#include "core/or/channel/cell_wire.h"
#include "core/or/channel/channel.h"
#include "core/or/channel/channel_st.h"
#include "core/or/channel/channeltls.h"
#include "core/or/circuit/circuit_st.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/sched/circuitmux.h"
#include "core/or/sched/circuitmux_ewma.h"
#include "core/or/flow/congestion_control_common.h"
#include "core/or/conn_type.h"
#include "core/or/channel/or_connection_st.h"
#include "core/or/relay/relay.h"
#include "core/or/sched/scheduler.h"
#include "core/or/sched/scheduler_internal.h"
#include "ext/siphash/siphash.h"
#include "lib/buf/buffers.h"
#include "lib/container/smartlist.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/time/compat_time.h"

namespace {

constexpr size_t kCell = CELL_MAX_NETWORK_SIZE;
constexpr size_t kKistBatch = 8 * kCell;

// Kernel writes seen at the connection write, and their bytes.
uint64_t n_kernel_writes = 0;
uint64_t kernel_bytes = 0;

int count_kernel_write(connection_t *conn) {
  ++n_kernel_writes;
  kernel_bytes += buf_datalen(conn->outbuf);
  buf_clear(conn->outbuf);
  return 0;
}

void set_up_once() {
  relay_bench_env_init(SCHEDULER_KIST_LITE);
  kist_set_kernel_write_for_testing(count_kernel_write);
}

// Makes TYPE the scheduler in use.
void use_scheduler(int type) {
  smartlist_t *types = get_options_mutable()->Schedulers_;
  smartlist_free_all(types);
  types = smartlist_new();
  auto *slot = static_cast<int *>(vek_malloc(sizeof(int)));
  *slot = type;
  smartlist_add(types, slot);
  get_options_mutable()->Schedulers_ = types;
  scheduler_conf_changed();
}

// Open TLS channels over OR connections that are in no list, each with
// its share of circuits; every circuit queues the same number of cells.
class link_set {
 public:
  link_set(int n_channels, int n_circuits) : circs_(size_t(n_circuits)) {
    for (int i = 0; i < n_channels; ++i) {
      or_connection_t *conn = or_connection_new(CONN_TYPE_OR, AF_INET);
      conn->base_.state = OR_CONN_STATE_OPEN;
      conn->link_proto = 5;
      conn->wide_circ_ids = 1;
      channel_t *chan = channel_tls_handle_incoming(conn);
      chan->wide_circ_ids = 1;
      channel_change_state_open(chan);
      conns_.push_back(conn);
      chans_.push_back(chan);
    }
    uint32_t id = 0x80000001;
    for (size_t i = 0; i < circs_.size(); ++i) {
      circuit_t &circ = circs_[i];
      circ.magic = ORIGIN_CIRCUIT_MAGIC;
      circ.purpose = CIRCUIT_PURPOSE_OR_MAX_ + 1;
      cell_queue_init(&circ.n_chan_cells);
      circuit_set_n_circid_chan(&circ, id++, chans_[i % chans_.size()]);
    }
  }
  ~link_set() {
    for (circuit_t &circ : circs_) {
      circuit_set_n_circid_chan(&circ, 0, nullptr);
      cell_queue_clear(&circ.n_chan_cells);
    }
    for (channel_t *chan : chans_) {
      chan->reason_for_closing = CHANNEL_CLOSE_REQUESTED;
      channel_change_state(chan, CHANNEL_STATE_CLOSING);
      channel_closed(chan);
      channel_tls_from_base(chan)->conn->chan = nullptr;
      channel_tls_forget_conn(channel_tls_from_base(chan));
    }
    channel_run_cleanup();
    for (or_connection_t *conn : conns_) connection_free_minimal(&conn->base_);
  }

  // Queues N cells on every circuit and tells the scheduler.
  void fill(int n) {
    cell_t cell{};
    cell.command = CELL_RELAY;
    for (circuit_t &circ : circs_) {
      cell.circ_id = circ.n_circ_id;
      for (int i = 0; i < n; ++i) {
        packed_cell_t *packed = packed_cell_new();
        cell_pack(reinterpret_cast<uint8_t *>(packed->body), &cell, true);
        cell_queue_append(&circ.n_chan_cells, packed);
      }
      update_circuit_on_cmux(&circ, CELL_DIRECTION_OUT);
    }
    for (channel_t *chan : chans_) {
      scheduler_channel_wants_writes(chan);
      scheduler_channel_has_waiting_cells(chan);
    }
  }
  // What the main loop does for Vanilla: one write of every buffer, after
  // which each connection reports room again.
  void write_all_buffers() {
    for (or_connection_t *conn : conns_) {
      if (buf_datalen(conn->base_.outbuf) == 0) continue;
      count_kernel_write(&conn->base_);
      scheduler_channel_wants_writes(channel_tls_to_base(conn->chan));
    }
  }
  bool has_cells() const {
    for (channel_t *chan : chans_)
      if (channel_more_to_flush(chan)) return true;
    return false;
  }

 private:
  std::vector<circuit_t> circs_;
  std::vector<or_connection_t *> conns_;
  std::vector<channel_t *> chans_;
};

// One pass moving every queued cell: CIRCUITS circuits over CHANNELS
// channels, at least 1000 cells in all.
void BM_SchedulerPass(benchmark::State &state, int type) {
  set_up_once();
  use_scheduler(type);
  const int circuits = int(state.range(0));
  const int channels = int(state.range(1));
  const int per_circuit = std::max(1, 1000 / circuits);
  const int64_t cells = int64_t(per_circuit) * circuits;
  or_conn_highwater = int32_t((cells / channels + 1) * int64_t(kCell));
  link_set links(channels, circuits);
  for (auto _ : state) {
    state.PauseTiming();
    links.fill(per_circuit);
    state.ResumeTiming();
    scheduler_get_current()->run();
    state.PauseTiming();
    links.write_all_buffers();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * cells);
  or_conn_highwater = 32768;
}

// The raw primitive: buf_add of 1000 packed 514-byte cells.
void BM_RawBufAdd(benchmark::State &state) {
  set_up_once();
  std::string cell(kCell, '\0');
  buf_t *buf = buf_new();
  for (auto _ : state) {
    for (int i = 0; i < 1000; ++i) buf_add(buf, cell.data(), cell.size());
    state.PauseTiming();
    buf_clear(buf);
    state.ResumeTiming();
  }
  buf_free(buf);
  state.SetItemsProcessed(int64_t(state.iterations()) * 1000);
}

// Writes to the kernel while 8 busy channels move 4 MB.
void BM_KernelWrites(benchmark::State &state, int type) {
  set_up_once();
  use_scheduler(type);
  constexpr int kChannels = 8;
  constexpr int kCellsPerChannel = 1024;  // 0.5 MB each
  link_set links(kChannels, kChannels);
  n_kernel_writes = kernel_bytes = 0;
  for (auto _ : state) {
    links.fill(kCellsPerChannel);
    while (links.has_cells()) {
      scheduler_get_current()->run();
      if (type == SCHEDULER_VANILLA) links.write_all_buffers();
    }
  }
  const double mb = double(kernel_bytes) / (1024 * 1024);
  state.counters["writes_per_MB"] = double(n_kernel_writes) / mb;
  state.counters["bytes_per_write"] =
      double(kernel_bytes) / double(n_kernel_writes);
  state.counters["kist_batch_bytes"] = double(kKistBatch);
  state.SetBytesProcessed(int64_t(kernel_bytes));
}

}  // namespace

BENCHMARK(BM_RawBufAdd);
BENCHMARK_CAPTURE(BM_SchedulerPass, KISTLite, SCHEDULER_KIST_LITE)
    ->Args({1, 1})->Args({100, 1})->Args({10000, 1})
    ->Args({100, 64})->Args({10000, 64});
BENCHMARK_CAPTURE(BM_SchedulerPass, Vanilla, SCHEDULER_VANILLA)
    ->Args({1, 1})->Args({100, 1})->Args({10000, 1})
    ->Args({100, 64})->Args({10000, 64});
BENCHMARK_CAPTURE(BM_KernelWrites, KISTLite, SCHEDULER_KIST_LITE);
BENCHMARK_CAPTURE(BM_KernelWrites, Vanilla, SCHEDULER_VANILLA);
