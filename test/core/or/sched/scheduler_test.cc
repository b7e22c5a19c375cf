// The cell schedulers on open TLS channels over OR connections that never
// connect, with circuits queueing cells through the real multiplexer, on
// the test clock: the scheduler states per entry point, KISTLite's
// per-socket limit, its batched kernel writes (counted by a stand-in for
// the socket write), its run interval, Vanilla's flushing, and release.
#include <gtest/gtest.h>
#include <event2/event.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "app/config/config.h"
#include "app/config/config_test_util.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/bandwidth.h"
#include "core/mainloop/connection_fixture.h"
#include "core/or/channel/channel.h"
#include "core/or/channel/channel_st.h"
#include "core/or/channel/channeltls.h"
#include "core/or/circuitmux_test_util.h"
#include "core/or/flow/congestion_control_common.h"
#include "core/or/open_tls_link.h"
#include "core/or/channel/or_connection_st.h"
#include "core/or/sched/scheduler.h"
#include "core/or/sched/scheduler_internal.h"
#include "lib/buf/buffers.h"
#include "lib/container/smartlist.h"
#include "lib/err/util_bug.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/evloop/token_bucket.h"
#include "lib/malloc/malloc.h"
#include "lib/net/socket.h"
#include "lib/tls/tls_context.h"
#include "lib/tls/tls_test_util.h"
#include "lib/tls/vektls.h"
#include "lib/tls/vektls_st.h"
#include "lib/wallclock/approx_time.h"
#include "support/log_capture.h"
#include "support/mono_test_clock.h"
#include "support/scoped_options.h"
#include "support/wait_until.h"

namespace {

constexpr size_t kCell = 514;

// One write of a connection's buffer to the kernel.
struct kernel_write_t {
  uint64_t conn_id;
  size_t bytes;
};
std::vector<kernel_write_t> kernel_writes;

int count_kernel_write(connection_t *conn) {
  kernel_writes.push_back({conn->global_identifier, buf_datalen(conn->outbuf)});
  buf_clear(conn->outbuf);
  return 0;
}

class Scheduler : public mux_fixture, public connection_fixture {
 protected:
  static void SetUpTestSuite() {
    set_up_tls_links();
  }
  static void TearDownTestSuite() { vek_tls_free_all(); }
  void SetUp() override {
    mono_test_clock::install();
    mux_fixture::SetUp();
    options_ = options_new();
    options_init(options_);
    installed_.emplace(options_, scoped_options::owned);
    update_approx_time(1000000);
    use_schedulers({SCHEDULER_KIST_LITE});
    saved_highwater_ = or_conn_highwater;
    kernel_writes.clear();
    kist_set_kernel_write_for_testing(count_kernel_write);
    scheduler_init();
  }
  void TearDown() override {
    mux_fixture::TearDown();
    channel_tls_free_all();
    channel_free_all();
    connection_free_all();
    scheduler_free_all();
    kist_set_kernel_write_for_testing(nullptr);
    or_conn_highwater = saved_highwater_;
    installed_.reset();
    mono_test_clock::remove();
  }

  void use_schedulers(std::initializer_list<int> types) {
    smartlist_free_all(options_->Schedulers_);
    options_->Schedulers_ = smartlist_new();
    for (int type : types) {
      auto *slot = static_cast<int *>(vek_malloc(sizeof(int)));
      *slot = type;
      smartlist_add(options_->Schedulers_, slot);
    }
  }
  // An open link whose channel can take ROOM cells.
  channel_t *open_channel(int room) {
    or_conn_highwater = int32_t(room * kCell);
    return open_tls_link(add_or(), 5, true);
  }
  // An open link with room for ROOM cells whose connection writes through
  // PAIR's client session, which it takes with its socket; the test reads
  // at PAIR's server. The buckets apply to it as to a peer's link. The
  // socket buffers on the way hold about SOCKET_BUFFERS bytes each way.
  channel_t *connected_channel(tls_test::session_pair *pair, int room,
                               int socket_buffers = 1 << 20) {
    EXPECT_TRUE(pair->handshake());
    or_conn_highwater = int32_t(room * kCell);
    EXPECT_EQ(0, setsockopt(pair->client->socket, SOL_SOCKET, SO_SNDBUF,
                            &socket_buffers, sizeof(socket_buffers)));
    EXPECT_EQ(0, setsockopt(pair->server->socket, SOL_SOCKET, SO_RCVBUF,
                            &socket_buffers, sizeof(socket_buffers)));
    or_connection_t *conn = or_connection_new(CONN_TYPE_OR, AF_INET);
    conn->base_.address = vek_strdup("192.0.2.9");
    conn->base_.state = OR_CONN_STATE_CONNECTING;
    conn->base_.s = pair->client->socket;
    vek_take_socket_ownership(conn->base_.s);
    conn->base_.rate_limit_as_remote = 1;
    connection_add(&conn->base_);
    channel_t *chan = open_tls_link(&conn->base_, 5, true, pair->client);
    pair->client = nullptr;
    token_bucket_rw_init(&conn->bucket, 1 << 30, 1 << 30,
                         connection_bucket_now_stamp());
    return chan;
  }
  // A circuit on CHAN with N cells queued, and the scheduler told.
  circuit_t *busy_circuit(channel_t *chan, int n) {
    circuit_t *circ = new_origin_circuit();
    circuit_set_n_circid_chan(circ, next_circ_id_++, chan);
    queue_cells(circ, CELL_DIRECTION_OUT, n);
    scheduler_channel_has_waiting_cells(chan);
    return circ;
  }
  static size_t outbuf_len(channel_t *chan) {
    return buf_datalen(channel_tls_from_base(chan)->conn->base_.outbuf);
  }
  static uint64_t conn_id(channel_t *chan) {
    return channel_tls_from_base(chan)->conn->base_.global_identifier;
  }
  static void run_pass() { scheduler_get_current()->run(); }
  static bool in_heap(channel_t *chan) { return chan->sched_heap_idx != -1; }

  or_options_t *options_ = nullptr;
  std::optional<scoped_options> installed_;
  int32_t saved_highwater_ = 0;
  uint32_t next_circ_id_ = 0x80000001;
};

TEST_F(Scheduler, EntryPointsMoveChannelsBetweenStates) {
  using entry_fn = void (*)(channel_t *);
  struct row_t {
    const char *name;
    entry_fn entry;
    channel_scheduler_state_t from, to;
  };
  constexpr auto IDLE = SCHED_CHAN_IDLE;
  constexpr auto WFC = SCHED_CHAN_WAITING_FOR_CELLS;
  constexpr auto WTW = SCHED_CHAN_WAITING_TO_WRITE;
  constexpr auto PENDING = SCHED_CHAN_PENDING;
  const entry_fn wants = scheduler_channel_wants_writes;
  const entry_fn cells = scheduler_channel_has_waiting_cells;
  const entry_fn maint = scheduler_channel_doesnt_want_writes;
  const entry_fn release = scheduler_release_channel;
  const row_t rows[] = {
      {"room while idle", wants, IDLE, WFC},
      {"room while waiting for cells", wants, WFC, WFC},
      {"room while waiting to write", wants, WTW, PENDING},
      {"room while pending", wants, PENDING, PENDING},
      {"cells while idle", cells, IDLE, WTW},
      {"cells while waiting for cells", cells, WFC, PENDING},
      {"cells while waiting to write", cells, WTW, WTW},
      {"cells while pending (not pushed twice)", cells, PENDING, PENDING},
      {"maintenance while idle", maint, IDLE, IDLE},
      {"maintenance while waiting for cells", maint, WFC, IDLE},
      {"maintenance while waiting to write", maint, WTW, WTW},
      {"maintenance while pending", maint, PENDING, WTW},
      {"release while idle", release, IDLE, IDLE},
      {"release while waiting for cells", release, WFC, IDLE},
      {"release while waiting to write", release, WTW, IDLE},
      {"release while pending", release, PENDING, IDLE},
  };
  channel_t *chan = open_channel(10);
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    scheduler_release_channel(chan);
    // Reach FROM the way a channel does.
    if (row.from == WFC || row.from == PENDING)
      scheduler_channel_wants_writes(chan);
    if (row.from == WTW || row.from == PENDING)
      scheduler_channel_has_waiting_cells(chan);
    ASSERT_EQ(row.from, chan->scheduler_state);
    ASSERT_EQ(row.from == PENDING, in_heap(chan));
    row.entry(chan);
    EXPECT_EQ(row.to, chan->scheduler_state);
    EXPECT_EQ(row.to == PENDING, in_heap(chan));
    EXPECT_EQ(row.to == PENDING ? 1 : 0,
              smartlist_len(get_channels_pending()));
  }
}

// A refused call is counted every time but logged once: cells queued
// before the scheduler exists would otherwise log a report with a
// backtrace per cell.
TEST_F(Scheduler, EntryPointsReportANullChannelOncePerSite) {
  log_capture logs;
  const uint64_t bugs_before = vek_bug_get_count();
  for (int i = 0; i < 3; ++i) {
    scheduler_channel_wants_writes(nullptr);
    scheduler_channel_has_waiting_cells(nullptr);
    scheduler_channel_doesnt_want_writes(nullptr);
    scheduler_release_channel(nullptr);
  }
  EXPECT_GE(vek_bug_get_count(), bugs_before + 12);
  size_t reports = 0;
  for (const captured_log_t &e : logs.all())
    if (e.msg.find("Non-fatal assertion !(!chan) failed.") != std::string::npos)
      ++reports;
  EXPECT_LE(reports, 1u);
  EXPECT_EQ(0, smartlist_len(get_channels_pending()));
}

TEST_F(Scheduler, KistLiteStopsAtTheSocketLimitAndReaddsTheChannel) {
  channel_t *chan = open_channel(3);
  ASSERT_EQ(SCHED_CHAN_WAITING_FOR_CELLS, chan->scheduler_state);
  busy_circuit(chan, 10);
  ASSERT_EQ(SCHED_CHAN_PENDING, chan->scheduler_state);
  run_pass();
  // Room for 3 cells of 514 bytes plus 29 of TLS overhead each.
  EXPECT_EQ(3 * 543, kist_socket_entry_limit(chan));
  ASSERT_EQ(1u, kernel_writes.size());
  EXPECT_EQ(3 * kCell, kernel_writes[0].bytes);
  EXPECT_EQ(7u, circuitmux_num_cells(chan->cmux));
  EXPECT_EQ(SCHED_CHAN_PENDING, chan->scheduler_state);
  EXPECT_TRUE(in_heap(chan)) << "re-added for the next pass";

  // The next pass takes the next three.
  kernel_writes.clear();
  run_pass();
  ASSERT_EQ(1u, kernel_writes.size());
  EXPECT_EQ(3 * kCell, kernel_writes[0].bytes);
  EXPECT_EQ(4u, circuitmux_num_cells(chan->cmux));
}

TEST_F(Scheduler, KistLiteWritesBuffersAboveEightCellsWhenItSwitches) {
  struct row_t {
    const char *name;
    int channels;
    int cells_each;
  };
  const row_t rows[] = {
      {"one channel: one write at the end of the pass", 1, 20},
      {"two busy channels", 2, 20},
      {"eight busy channels", 8, 12},
      {"small buffers wait for the end of the pass", 3, 4},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    kernel_writes.clear();
    std::vector<channel_t *> chans;
    for (int i = 0; i < row.channels; ++i) {
      chans.push_back(open_channel(100));
      busy_circuit(chans.back(), row.cells_each);
    }
    run_pass();
    size_t total = 0;
    size_t small_writes = 0;
    for (const kernel_write_t &w : kernel_writes) {
      total += w.bytes;
      // Only the last write of each channel, at the end of the pass, may
      // hold eight cells or fewer.
      if (w.bytes <= 8 * kCell) ++small_writes;
    }
    EXPECT_EQ(size_t(row.channels * row.cells_each) * kCell, total);
    EXPECT_LE(small_writes, size_t(row.channels));
    if (row.channels == 1) {
      EXPECT_EQ(1u, kernel_writes.size());
    }
    if (row.cells_each <= 8) {
      EXPECT_EQ(size_t(row.channels), kernel_writes.size());
    }
    for (channel_t *chan : chans) {
      EXPECT_EQ(0u, outbuf_len(chan));
      EXPECT_EQ(SCHED_CHAN_WAITING_FOR_CELLS, chan->scheduler_state);
      channel_mark_for_close(chan);
    }
  }
}

// Channels that take turns cell by cell leave in one write each, not one
// per switch; a channel the pass is done with is written when the pass
// leaves it (before the others), and its cells and the others' arrive
// whole.
TEST_F(Scheduler, KistLiteWritesAChannelOnceWhenThePassIsDoneWithIt) {
  struct row_t {
    const char *name;
    int cells_a, cells_b;
    size_t writes;
  };
  const row_t rows[] = {
      {"two channels with the same load", 40, 40, 2},
      {"the lighter channel leaves first", 12, 60, 2},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    kernel_writes.clear();
    channel_t *a = open_channel(100);
    channel_t *b = open_channel(100);
    busy_circuit(a, row.cells_a);
    busy_circuit(b, row.cells_b);
    run_pass();
    ASSERT_EQ(row.writes, kernel_writes.size());
    if (row.cells_a < row.cells_b) {
      EXPECT_EQ(conn_id(a), kernel_writes[0].conn_id);
    }
    for (const kernel_write_t &w : kernel_writes) {
      const bool is_a = w.conn_id == conn_id(a);
      EXPECT_EQ(size_t(is_a ? row.cells_a : row.cells_b) * kCell, w.bytes);
    }
    channel_mark_for_close(a);
    channel_mark_for_close(b);
  }
}

// A pass over a link on a real session, with the buckets of a relay: what
// the pass put in the buffer leaves in one socket write (not 32 cells per
// write, the rest waiting for turns of the loop), nothing is left watched
// for writing, and the peer reads the cells as they were queued.
TEST_F(Scheduler, KistLitePassLeavesInOneSocketWrite) {
  kist_set_kernel_write_for_testing(nullptr);
  connection_bucket_init(get_options());
  tls_test::session_pair pair;
  channel_t *chan = connected_channel(&pair, 64);
  or_connection_t *conn = channel_tls_from_base(chan)->conn;
  busy_circuit(chan, 100);
  {
    tls_test::socket_write_counter socket_writes(conn->tls);
    run_pass();
    EXPECT_EQ(1, socket_writes.writes());
  }
  EXPECT_EQ(0u, outbuf_len(chan));
  EXPECT_FALSE(connection_is_writing(&conn->base_));
  EXPECT_EQ(36u, circuitmux_num_cells(chan->cmux));
  const std::string got = pair.read_all(pair.server, 64 * kCell);
  ASSERT_EQ(64 * kCell, got.size());
  const uint32_t circ_id = next_circ_id_ - 1;
  for (size_t i = 0; i < 64; ++i) {
    const auto *cell = reinterpret_cast<const uint8_t *>(got.data()) + i * kCell;
    EXPECT_EQ(circ_id, uint32_t(cell[0]) << 24 | uint32_t(cell[1]) << 16 |
                           uint32_t(cell[2]) << 8 | cell[3]);
    EXPECT_EQ(3, cell[4]) << "cell " << i;
  }
}

// A pass whose batch the socket cannot take at once: what is left stays
// with the connection watched for writing, and the loop's write events
// deliver it as the peer reads, every cell whole and none lost.
TEST_F(Scheduler, KistLiteBatchTheSocketCannotTakeLeavesByWriteEvents) {
  kist_set_kernel_write_for_testing(nullptr);
  connection_bucket_init(get_options());
  tls_test::session_pair pair;
  channel_t *chan = connected_channel(&pair, 64, 2048);
  or_connection_t *conn = channel_tls_from_base(chan)->conn;
  busy_circuit(chan, 64);
  run_pass();
  EXPECT_EQ(0u, circuitmux_num_cells(chan->cmux));
  EXPECT_TRUE(connection_is_writing(&conn->base_))
      << "the rest waits for the socket";
  std::string got;
  char block[16384];
  ASSERT_TRUE(wait_until(
      "every cell at the peer",
      [&] {
        event_base_loop(vek_libevent_get_base(), EVLOOP_NONBLOCK);
        int r;
        while ((r = vek_tls_read(pair.server, block, sizeof block)) > 0)
          got.append(block, size_t(r));
        return got.size() >= 64 * kCell;
      },
      std::chrono::seconds(30), std::chrono::milliseconds(1)));
  ASSERT_EQ(64 * kCell, got.size());
  for (size_t i = 0; i < 64; ++i)
    EXPECT_EQ(3, uint8_t(got[i * kCell + 4])) << "cell " << i;
  EXPECT_EQ(0u, outbuf_len(chan));
  EXPECT_FALSE(connection_is_writing(&conn->base_));
}

TEST_F(Scheduler, ChannelsAreOrderedByTheirBestCircuit) {
  channel_t *busy = open_channel(100);
  channel_t *quiet = open_channel(100);
  circuit_t *loud = busy_circuit(busy, 6);
  run_pass();  // the loud circuit's count grows
  EXPECT_EQ(0, scheduler_compare_channels(busy, busy));
  queue_cells(loud, CELL_DIRECTION_OUT, 1);
  scheduler_channel_has_waiting_cells(busy);
  busy_circuit(quiet, 1);
  ASSERT_EQ(2, smartlist_len(get_channels_pending()));
  EXPECT_LT(scheduler_compare_channels(quiet, busy), 0);
  EXPECT_GT(scheduler_compare_channels(busy, quiet), 0);
  EXPECT_EQ(quiet, smartlist_get(get_channels_pending(), 0));
}

TEST_F(Scheduler, KistLiteWaitsOutItsRunInterval) {
  channel_t *chan = open_channel(3);
  busy_circuit(chan, 10);
  run_pass();
  ASSERT_EQ(2, kist_current_run_interval());
  struct row_t {
    const char *name;
    int64_t after_ms;
    bool immediate;
    int64_t delay_ms;
  };
  const row_t rows[] = {
      {"1 ms after the pass", 1, false, 1},
      {"5 ms after the pass", 5, true, 0},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    const int64_t saved = mono_test_clock::now_ns();
    mono_test_clock::advance_msec(row.after_ms);
    const uint64_t before = scheduler_last_run_request()->count;
    scheduler_get_current()->schedule();
    EXPECT_EQ(before + 1, scheduler_last_run_request()->count);
    EXPECT_EQ(row.immediate, scheduler_last_run_request()->immediate);
    EXPECT_EQ(row.delay_ms, scheduler_last_run_request()->delay_msec);
    mono_test_clock::now_ns() = saved;
  }
}

TEST_F(Scheduler, KistRunIntervalComesFromOptionOrConsensus) {
  EXPECT_EQ(2, kist_scheduler_run_interval());
  options_->KISTSchedRunInterval = 7;
  EXPECT_EQ(7, kist_scheduler_run_interval());
  scheduler_conf_changed();
  EXPECT_EQ(7, kist_current_run_interval());
  options_->KISTSchedRunInterval = 0;
  scheduler_conf_changed();
  EXPECT_EQ(2, kist_current_run_interval());
}

TEST_F(Scheduler, VanillaFlushesWhatTheConnectionTakes) {
  struct row_t {
    const char *name;
    int queued;
    channel_scheduler_state_t state;
  };
  const row_t rows[] = {
      {"more cells than room", 3000, SCHED_CHAN_WAITING_TO_WRITE},
      {"exactly the room", 2500, SCHED_CHAN_IDLE},
      {"fewer cells than room", 1000, SCHED_CHAN_WAITING_FOR_CELLS},
  };
  use_schedulers({SCHEDULER_VANILLA});
  scheduler_conf_changed();
  ASSERT_EQ(get_vanilla_scheduler(), scheduler_get_current());
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    channel_t *chan = open_channel(2500);
    busy_circuit(chan, row.queued);
    ASSERT_TRUE(scheduler_last_run_request()->immediate);
    run_pass();
    EXPECT_EQ(size_t(std::min(row.queued, 2500)) * kCell, outbuf_len(chan));
    EXPECT_EQ(row.state, chan->scheduler_state);
    EXPECT_FALSE(in_heap(chan));
    EXPECT_TRUE(kernel_writes.empty()) << "the main loop writes for Vanilla";
    channel_mark_for_close(chan);
  }
}

TEST_F(Scheduler, VanillaKeepsAChannelWithRoomAndCellsPending) {
  use_schedulers({SCHEDULER_VANILLA});
  scheduler_conf_changed();
  channel_t *chan = open_channel(2500);
  circuit_t *circ = busy_circuit(chan, 100);
  run_pass();
  // Nothing left, room left.
  EXPECT_EQ(SCHED_CHAN_WAITING_FOR_CELLS, chan->scheduler_state);
  buf_clear(channel_tls_from_base(chan)->conn->base_.outbuf);
  queue_cells(circ, CELL_DIRECTION_OUT, 50);
  scheduler_channel_has_waiting_cells(chan);
  EXPECT_TRUE(in_heap(chan));
  run_pass();
  EXPECT_EQ(50 * kCell, outbuf_len(chan));
}

TEST_F(Scheduler, ReleaseTakesThePendingChannelOutAndFreesItsSocketEntry) {
  channel_t *chan = open_channel(3);
  busy_circuit(chan, 10);
  run_pass();
  ASSERT_TRUE(in_heap(chan));
  ASSERT_TRUE(kist_has_socket_entry(chan));
  channel_mark_for_close(chan);  // closing releases the channel
  EXPECT_FALSE(in_heap(chan));
  EXPECT_FALSE(kist_has_socket_entry(chan));
  EXPECT_EQ(SCHED_CHAN_IDLE, chan->scheduler_state);
  EXPECT_EQ(0, smartlist_len(get_channels_pending()));
}

TEST_F(Scheduler, SwitchingImplementationsKeepsOrDropsKistState) {
  EXPECT_EQ(get_kist_scheduler(), scheduler_get_current());
  EXPECT_EQ(SCHEDULER_KIST_LITE, scheduler_get_current()->type);
  channel_t *chan = open_channel(3);
  busy_circuit(chan, 10);
  run_pass();
  ASSERT_TRUE(kist_has_socket_entry(chan));
  use_schedulers({SCHEDULER_KIST, SCHEDULER_VANILLA});
  scheduler_conf_changed();
  EXPECT_EQ(get_vanilla_scheduler(), scheduler_get_current())
      << "KIST needs kernel support that is never there";
  EXPECT_FALSE(kist_has_socket_entry(chan)) << "KIST's tables were freed";
  use_schedulers({SCHEDULER_KIST_LITE});
  scheduler_notify_networkstatus_changed();
  EXPECT_EQ(get_kist_scheduler(), scheduler_get_current());
  EXPECT_TRUE(in_heap(chan)) << "the pending heap outlives the switch";
}


// DESTROYs queued in one turn on a channel with room leave in the next
// run, whether or not circuit cells wait beside them: the first may go
// out at once, the rest must make the channel pending.
TEST_F(Scheduler, QueuedDestroysLeaveByTheEndOfTheNextRun) {
  constexpr int kCircuitCells = 3;
  for (const int scheduler : {SCHEDULER_KIST_LITE, SCHEDULER_VANILLA}) {
    use_schedulers({scheduler});
    scheduler_conf_changed();
    for (const int destroys : {1, 2, 5, 64}) {
      for (const bool with_cells : {false, true}) {
        SCOPED_TRACE(std::string(scheduler == SCHEDULER_VANILLA ? "Vanilla"
                                                                : "KISTLite") +
                     ", " + std::to_string(destroys) + " DESTROYs" +
                     (with_cells ? ", circuit cells queued" : ""));
        kernel_writes.clear();
        channel_t *chan = open_channel(200);
        ASSERT_EQ(SCHED_CHAN_WAITING_FOR_CELLS, chan->scheduler_state);
        const int cells = with_cells ? kCircuitCells : 0;
        if (with_cells)
          busy_circuit(chan, cells);
        for (int i = 0; i < destroys; ++i)
          channel_send_destroy(uint32_t(0x100 + i), chan, 1);
        EXPECT_EQ(circuitmux_num_cells(chan->cmux) > 0, in_heap(chan))
            << "a channel with cells and room is pending";
        run_pass();
        EXPECT_EQ(0u, circuitmux_num_cells(chan->cmux));
        size_t written = outbuf_len(chan);
        for (const kernel_write_t &w : kernel_writes)
          if (w.conn_id == conn_id(chan))
            written += w.bytes;
        EXPECT_EQ(size_t(destroys + cells) * kCell, written);
        channel_mark_for_close(chan);
      }
    }
  }
}

}  // namespace
