// Reading and writing under the bandwidth buckets: the share one event
// may move, which connections count against the buckets, charging,
// pausing on an empty bucket and resuming after the refill on a clock the
// test moves, and the flood limit of a rate-limited connection.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "app/config/or_options_st.h"
#include "core/mainloop/bandwidth.h"
#include "core/or/stream/edge_connection_st.h"
#include "core/or/channel/or_connection_st.h"
#include "feature/control/control_connection_st.h"
#include "feature/dircommon/dir_connection_st.h"
#include "lib/buf/buffers.h"
#include "lib/net/address.h"
#include "lib/time/compat_time.h"
#include "lib/wallclock/approx_time.h"
#include "loop_fixture.h"
#include "support/log_capture.h"
#include "support/socketpair_controller.h"
#include "support/wait_until.h"

namespace {

// Coarse stamp units in one second, as the buckets count them.
constexpr uint32_t STAMP_UNITS_PER_SECOND = 953;

uint32_t fake_stamp = 1000;
uint32_t fake_clock() { return fake_stamp; }

class BucketTest : public LoopTest {
 protected:
  void SetUp() override {
    LoopTest::SetUp();
    fake_stamp = 1000;
    connection_bucket_set_clock(fake_clock);
    monotime_init();
    update_approx_time(time(nullptr));
    // The tests wait little for the refill event.
    get_options_mutable()->TokenBucketRefillInterval = 10;
    connection_bucket_init(get_options());
  }
  void TearDown() override {
    LoopTest::TearDown();
    for (int fd : control_peers_) vek_close_socket(fd);
    connection_bucket_free_all();
    connection_bucket_set_clock(nullptr);
  }

  // Both global buckets full at BURST (the relayed one at RELAYED_BURST
  // when given), refilling at RATE per second.
  static void set_buckets(uint32_t rate, uint32_t burst,
                          uint32_t relayed_burst = 0) {
    or_options_t *options = get_options_mutable();
    options->BandwidthRate = rate;
    options->BandwidthBurst = burst;
    options->RelayBandwidthRate = relayed_burst;
    options->RelayBandwidthBurst = relayed_burst;
    connection_bucket_init(options);
  }

  // A control connection in the array on one end of a socket pair; the
  // test keeps the other end (*PEER_OUT).
  connection_t *control_conn(int *peer_out) {
    control_connection_t *conn =
        socketpair_controller(CONTROL_CONN_STATE_NEEDAUTH, peer_out);
    EXPECT_NE(nullptr, conn);
    control_peers_.push_back(*peer_out);
    return &conn->base_;
  }

  // A socket connection that counts against the buckets.
  connection_t *remote_socket_conn(int *peer_out) {
    connection_t *conn = socket_conn(peer_out, holding_conn);
    conn->rate_limit_as_remote = 1;
    return conn;
  }

  // Spends everything both global buckets hold, through a throwaway
  // rate-limited connection.
  static void drain_global_buckets() {
    connection_t *conn = connection_new(CONN_TYPE_METRICS, AF_INET);
    conn->rate_limit_as_remote = 1;
    connection_buckets_decrement(
        conn, approx_time(), size_t(connection_bucket_global_read_level()),
        size_t(connection_bucket_global_write_level()));
    connection_free(conn);
  }

 private:
  std::vector<int> control_peers_;
};

enum class kind_t { or_open_narrow, or_open_wide, dir, dir_server, socks,
                    exit_stream, plain };

connection_t *make_conn(kind_t kind) {
  switch (kind) {
    case kind_t::or_open_narrow:
    case kind_t::or_open_wide: {
      or_connection_t *or_conn = or_connection_new(CONN_TYPE_OR, AF_INET);
      or_conn->base_.state = OR_CONN_STATE_OPEN;
      or_conn->wide_circ_ids = kind == kind_t::or_open_wide;
      token_bucket_rw_init(&or_conn->bucket, 100000, 100000,
                           connection_bucket_now_stamp());
      return &or_conn->base_;
    }
    case kind_t::dir:
    case kind_t::dir_server: {
      dir_connection_t *dir = dir_connection_new(AF_INET);
      dir->base_.purpose = kind == kind_t::dir_server ? DIR_PURPOSE_SERVER
                                                      : DIR_PURPOSE_MIN_;
      return &dir->base_;
    }
    case kind_t::socks:
      return &entry_connection_new(CONN_TYPE_AP, AF_INET)->edge_.base_;
    case kind_t::exit_stream:
      return &edge_connection_new(CONN_TYPE_EXIT, AF_INET)->base_;
    case kind_t::plain:
      return connection_new(CONN_TYPE_METRICS, AF_INET);
  }
  return nullptr;
}

using BucketShares = BucketTest;

// How much one write event may take: one eighth of the bucket in whole
// units, between the minimum and the maximum number of units, and never
// more than the bucket, the connection's own bucket or its output.
TEST_F(BucketShares, WriteAllowanceTable) {
  struct row_t {
    const char *name;
    kind_t kind;
    uint32_t burst;
    int32_t own_bucket;  // open relay links: their write level; -1 as made
    size_t outbuf;
    size_t expected;
    size_t batch;  // the scheduler's batch: no cap of 32 (16) units
  };
  const row_t rows[] = {
      {"relay link, narrow ids: 100000/8 down to 24 cells",
       kind_t::or_open_narrow, 100000, -1, 100000, 12288, 12288},
      {"relay link, wide ids: 24 cells of 514", kind_t::or_open_wide,
       100000, -1, 100000, 12336, 12336},
      {"relay link raised to the 4-cell minimum", kind_t::or_open_narrow,
       4000, -1, 100000, 2048, 2048},
      {"relay link never above the bucket", kind_t::or_open_narrow, 1000, -1,
       100000, 1000, 1000},
      {"relay link capped at 32 cells, its batch by its output",
       kind_t::or_open_narrow, 10000000, -1, 100000, 16384, 100000},
      {"relay link batch: an eighth of the bucket", kind_t::or_open_narrow,
       400000, -1, 100000, 16384, 49664},
      {"relay link held by its own bucket", kind_t::or_open_narrow, 100000,
       3000, 100000, 3000, 3000},
      {"relay link with an overspent own bucket", kind_t::or_open_narrow,
       100000, -50, 100000, 0, 0},
      {"directory: 16 payloads at most", kind_t::dir, 100000, -1, 100000,
       7968, 12450},
      {"directory raised to 2 payloads", kind_t::dir, 1000, -1, 100000, 996,
       996},
      {"short output is all there is", kind_t::plain, 100000, -1, 300, 300,
       300},
      {"plain connection: 25 payloads", kind_t::plain, 100000, -1, 100000,
       12450, 12450},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    set_buckets(row.burst, row.burst);
    connection_t *conn = make_conn(row.kind);
    conn->rate_limit_as_remote = 1;
    std::string bytes(row.outbuf, 'x');
    buf_add(conn->outbuf, bytes.data(), bytes.size());
    if (row.own_bucket != -1)
      TO_OR_CONN(conn)->bucket.write_bucket.bucket = row.own_bucket;
    EXPECT_EQ(row.expected, connection_bucket_write_limit(conn, approx_time()));
    EXPECT_EQ(row.batch,
              connection_bucket_batch_write_limit(conn, approx_time()));
    connection_free(conn);
  }
}

TEST_F(BucketShares, ReadAllowanceTable) {
  struct row_t {
    const char *name;
    kind_t kind;
    uint32_t burst, relayed_burst;
    bool remote;       // counts against the buckets whatever its address
    int32_t own_read;  // the stream's or link's own read level; -1 as made
    size_t expected;
  };
  const row_t rows[] = {
      {"relayed link: the relayed bucket's share, 7 cells",
       kind_t::or_open_narrow, 50000, 30000, true, -1, 3584},
      {"directory server pays from the relayed bucket too",
       kind_t::dir_server, 50000, 30000, true, -1, 3486},
      {"local connection reads 16384, buckets empty", kind_t::plain, 0, 0,
       false, -1, 16384},
      {"local relay link is held by its own bucket", kind_t::or_open_narrow,
       0, 0, false, 5000, 5000},
      {"client stream: its own bucket alone", kind_t::socks, 0, 0, true, 777,
       777},
      {"client stream with an overspent bucket", kind_t::socks, 100000, 0,
       true, -3, 0},
      {"exit stream shares the global bucket even when local",
       kind_t::exit_stream, 100000, 0, false, -1, 12450},
      {"exit stream held by its own bucket", kind_t::exit_stream, 100000, 0,
       false, 600, 600},
      {"rate-limited with the bucket empty", kind_t::plain, 0, 0, true, -1,
       0},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    // Zero stands for buckets that were full and are now spent.
    const uint32_t burst = row.burst ? row.burst : 1000;
    set_buckets(burst, burst, row.relayed_burst);
    if (!row.burst) drain_global_buckets();
    connection_t *conn = make_conn(row.kind);
    conn->rate_limit_as_remote = row.remote;
    vek_addr_parse(&conn->addr, "127.0.0.1");
    if (row.own_read != -1) {
      token_bucket_rw_t *own = conn->type == CONN_TYPE_OR
                                   ? &TO_OR_CONN(conn)->bucket
                                   : &TO_EDGE_CONN(conn)->bucket;
      own->read_bucket.bucket = row.own_read;
    }
    EXPECT_EQ(row.expected, connection_bucket_read_limit(conn, approx_time()));
    connection_free(conn);
  }
}

// Only traffic with a remote peer counts, unless CountPrivateBandwidth or
// the connection's own flag says otherwise; linked pairs never count.
TEST_F(BucketShares, WhichConnectionsAreRateLimited) {
  struct row_t {
    const char *name;
    const char *addr;  // null: a local socket
    bool count_private, as_remote, linked;
    bool expected;
  };
  const row_t rows[] = {
      {"public address", "93.184.216.34", false, false, false, true},
      {"loopback", "127.0.0.1", false, false, false, false},
      {"private network", "10.1.2.3", false, false, false, false},
      {"unspecified", "", false, false, false, false},
      {"local socket", nullptr, false, false, false, false},
      {"loopback with CountPrivateBandwidth", "127.0.0.1", true, false, false,
       true},
      {"loopback flagged as remote", "127.0.0.1", false, true, false, true},
      {"linked, even with CountPrivateBandwidth", "93.184.216.34", true,
       false, true, false},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    get_options_mutable()->CountPrivateBandwidth = row.count_private;
    connection_t *conn = connection_new(CONN_TYPE_METRICS, AF_INET);
    if (!row.addr)
      vek_addr_make_null(&conn->addr, AF_UNIX);
    else if (*row.addr)
      vek_addr_parse(&conn->addr, row.addr);
    conn->rate_limit_as_remote = row.as_remote;
    conn->linked = row.linked;
    EXPECT_EQ(row.expected, connection_is_rate_limited(conn));
    conn->linked = 0;
    connection_free(conn);
  }
}

using BucketCharging = BucketTest;

// Rate-limited traffic pays from the global bucket (and the relayed one
// when relayed) and counts in the process totals; local traffic does not.
TEST_F(BucketCharging, ChargesBucketsAndTotalsOfRateLimitedTraffic) {
  set_buckets(100000, 100000, 50000);
  const uint64_t read0 = get_bytes_read(), written0 = get_bytes_written();
  connection_t *local = make_conn(kind_t::plain);
  vek_addr_parse(&local->addr, "127.0.0.1");
  connection_buckets_decrement(local, approx_time(), 700, 800);
  EXPECT_EQ(100000, connection_bucket_global_read_level());
  EXPECT_EQ(read0, get_bytes_read());

  connection_t *remote = make_conn(kind_t::dir_server);
  remote->rate_limit_as_remote = 1;
  connection_buckets_decrement(remote, approx_time(), 700, 800);
  EXPECT_EQ(100000 - 700, connection_bucket_global_read_level());
  EXPECT_EQ(100000 - 800, connection_bucket_global_write_level());
  EXPECT_EQ(50000 - 700, connection_bucket_relayed_read_level());
  EXPECT_EQ(50000 - 800, connection_bucket_relayed_write_level());
  EXPECT_EQ(read0 + 700, get_bytes_read());
  EXPECT_EQ(written0 + 800, get_bytes_written());

  // A stream pays its read side from its own bucket, limited or not.
  connection_t *stream = make_conn(kind_t::socks);
  const int32_t stream_level =
      token_bucket_rw_get_read(&TO_EDGE_CONN(stream)->bucket);
  connection_buckets_decrement(stream, approx_time(), 100, 100);
  EXPECT_EQ(stream_level - 100,
            token_bucket_rw_get_read(&TO_EDGE_CONN(stream)->bucket));
  for (connection_t *c : {local, remote, stream}) connection_free(c);
}

// A count the size of the buckets' type is a bug: it is reported and
// charged as one byte.
TEST_F(BucketCharging, OutOfRangeCountIsReportedAndClamped) {
  expect_bug_ = true;
  log_capture logs;
  set_buckets(100000, 100000);
  connection_t *conn = make_conn(kind_t::plain);
  conn->rate_limit_as_remote = 1;
  const uint64_t read0 = get_bytes_read();
  connection_buckets_decrement(conn, approx_time(), size_t(INT_MAX), 5);
  EXPECT_TRUE(logs.has("Value out of range. num_read=2147483647, "
                       "num_written=5, connection type=Metrics"));
  EXPECT_EQ(read0 + 1, get_bytes_read());
  EXPECT_EQ(100000 - 1, connection_bucket_global_read_level());
  connection_free(conn);
}

TEST_F(BucketCharging, DirectoryServerIsLowWhenTheWriteBucketIs) {
  set_buckets(100000, 100000, 20000);
  connection_t *dir = make_conn(kind_t::dir_server);
  vek_addr_parse(&dir->addr, "127.0.0.1");
  EXPECT_FALSE(connection_dir_is_global_write_low(dir, 1000000))
      << "a local peer is never refused";
  dir->rate_limit_as_remote = 1;
  EXPECT_FALSE(connection_dir_is_global_write_low(dir, 20000));
  EXPECT_TRUE(connection_dir_is_global_write_low(dir, 20001))
      << "the smaller of the two write buckets decides";
  // Emptying a write bucket keeps refusing for this second and the next,
  // even once the bucket refilled.
  connection_buckets_decrement(dir, approx_time(), 0, 20000);
  fake_stamp += STAMP_UNITS_PER_SECOND;
  connection_bucket_refill_single(dir, fake_stamp);
  ASSERT_GT(connection_bucket_relayed_write_level(), 10000);
  EXPECT_TRUE(connection_dir_is_global_write_low(dir, 1));
  update_approx_time(approx_time() + 1);
  EXPECT_TRUE(connection_dir_is_global_write_low(dir, 1));
  update_approx_time(approx_time() + 1);
  EXPECT_FALSE(connection_dir_is_global_write_low(dir, 1));
  connection_free(dir);
}

using BucketPause = BucketTest;

// A rate-limited reader takes its share per event until the bucket runs
// dry, then stops reading; the refill event restarts it and the clock's
// advance is what it may read next.
TEST_F(BucketPause, ReaderPausesWhenEmptyAndResumesAfterRefill) {
  set_buckets(2000, 4000);
  int peer = -1;
  connection_t *conn = remote_socket_conn(&peer);
  connection_start_reading(conn);
  const std::string flood(60000, 'f');
  ASSERT_EQ(ssize_t(flood.size()), write(peer, flood.data(), flood.size()));

  std::vector<size_t> per_event;
  for (int i = 0; i < 10 && connection_is_reading(conn); ++i) {
    const size_t before = buf_datalen(conn->inbuf);
    ASSERT_EQ(0, connection_handle_read(conn));
    per_event.push_back(buf_datalen(conn->inbuf) - before);
  }
  EXPECT_EQ((std::vector<size_t>{1992, 1992, 16}), per_event)
      << "four payloads per event, then what is left of the burst";
  EXPECT_EQ(4000u, buf_datalen(conn->inbuf));
  EXPECT_TRUE(conn->read_blocked_on_bucket);
  EXPECT_FALSE(connection_is_reading(conn));

  // While the clock stands still, the refill event restarts it and the
  // next read event finds nothing to take: it pauses again. A busy
  // machine may run the refill late, so the loop runs until the reader is
  // paused once more.
  buf_clear(conn->inbuf);
  const auto still = std::chrono::steady_clock::now();
  for (auto waited = std::chrono::steady_clock::duration::zero();
       (waited < std::chrono::milliseconds(60) ||
        !conn->read_blocked_on_bucket) &&
       waited < std::chrono::seconds(5);
       waited = std::chrono::steady_clock::now() - still) {
    // The refill event's real period must pass: its timer is under test.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    run_pass();
  }
  EXPECT_EQ(0u, buf_datalen(conn->inbuf));
  EXPECT_TRUE(conn->read_blocked_on_bucket);

  // Half a second later the loop reads about half the rate, then pauses.
  fake_stamp += STAMP_UNITS_PER_SECOND / 2;
  EXPECT_TRUE(wait_until(
      "a read after the refill",
      [&] {
        run_pass();
        return buf_datalen(conn->inbuf) != 0;
      },
      std::chrono::seconds(30), std::chrono::milliseconds(5)));
  for (int i = 0; i < 5; ++i) run_pass();
  EXPECT_GE(buf_datalen(conn->inbuf), 900u);
  EXPECT_LE(buf_datalen(conn->inbuf), 1100u);
  EXPECT_LE(connection_bucket_global_read_level(), 0);
}

// A writer with more output than the bucket writes its shares, pauses with
// the rest queued and continues once the clock and the refill event allow.
TEST_F(BucketPause, WriterPausesWhenEmptyAndResumes) {
  set_buckets(3000, 3000);
  int peer = -1;
  connection_t *conn = remote_socket_conn(&peer);
  const std::string out(10000, 'o');
  connection_write_to_buf(out.data(), out.size(), conn);
  EXPECT_TRUE(connection_is_writing(conn));
  for (int i = 0; i < 10 && connection_is_writing(conn); ++i)
    ASSERT_EQ(0, connection_handle_write(conn, 0));
  EXPECT_EQ(7000u, connection_get_outbuf_len(conn));
  EXPECT_TRUE(conn->write_blocked_on_bucket);
  EXPECT_LE(connection_bucket_global_write_level(), 0);

  fake_stamp += STAMP_UNITS_PER_SECOND;
  EXPECT_TRUE(wait_until(
      "a write after the refill",
      [&] {
        run_pass();
        return connection_get_outbuf_len(conn) != 7000;
      },
      std::chrono::seconds(30), std::chrono::milliseconds(5)));
  EXPECT_LT(connection_get_outbuf_len(conn), 7000u)
      << "the loop wrote again after the refill";
  EXPECT_GE(connection_get_outbuf_len(conn), 7000u - 3000u);
  // FORCE ignores the buckets: everything goes now.
  ASSERT_EQ(0, connection_flush(conn));
  EXPECT_EQ(0u, connection_get_outbuf_len(conn));
  EXPECT_FALSE(connection_is_writing(conn));
  std::string got(10000, '\0');
  size_t total = 0;
  while (total < got.size()) {
    const ssize_t n = read(peer, got.data() + total, got.size() - total);
    ASSERT_GT(n, 0);
    total += size_t(n);
  }
  EXPECT_EQ(out, got);
}

// The cell scheduler's batch leaves in one write, bounded by an eighth of
// the buckets but not by the share of one event; a write event still takes
// its share. What is left keeps the connection watched for writing, and
// the peer gets the bytes in order.
TEST_F(BucketShares, SchedulerBatchLeavesInOneWrite) {
  struct row_t {
    const char *name;
    bool batch;  // connection_write_batch, else a write event
    uint32_t burst;
    size_t output, written;
  };
  const row_t rows[] = {
      {"write event: 32 payloads", false, 10000000, 40000, 15936},
      {"batch: the whole output", true, 10000000, 40000, 40000},
      {"batch: an eighth of a low bucket", true, 100000, 40000, 12450},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    set_buckets(row.burst, row.burst);
    int peer = -1;
    connection_t *conn = remote_socket_conn(&peer);
    std::string out(row.output, '\0');
    for (size_t i = 0; i < out.size(); ++i) out[i] = char(i * 7 + i / 251);
    connection_write_to_buf(out.data(), out.size(), conn);
    ASSERT_EQ(0, row.batch ? connection_write_batch(conn)
                           : connection_handle_write(conn, 0));
    EXPECT_EQ(row.output - row.written, connection_get_outbuf_len(conn));
    EXPECT_EQ(row.written < row.output, connection_is_writing(conn));
    std::string got(row.written, '\0');
    size_t total = 0;
    while (total < got.size()) {
      const ssize_t n = read(peer, got.data() + total, got.size() - total);
      ASSERT_GT(n, 0);
      total += size_t(n);
    }
    EXPECT_TRUE(got == out.substr(0, row.written));
  }
}

// A local connection is never paused, whatever the buckets hold.
TEST_F(BucketPause, LocalReaderIsNeverPaused) {
  set_buckets(1, 1);
  int peer = -1;
  connection_t *conn = socket_conn(&peer, holding_conn);
  vek_addr_parse(&conn->addr, "127.0.0.1");
  connection_start_reading(conn);
  const std::string flood(40000, 'l');
  ASSERT_EQ(ssize_t(flood.size()), write(peer, flood.data(), flood.size()));
  ASSERT_EQ(0, connection_handle_read(conn));
  EXPECT_EQ(16384u, buf_datalen(conn->inbuf));
  ASSERT_EQ(0, connection_handle_read(conn));
  EXPECT_EQ(32768u, buf_datalen(conn->inbuf));
  EXPECT_FALSE(conn->read_blocked_on_bucket);
  EXPECT_TRUE(connection_is_reading(conn));
}

using ConnectionOutput = BucketTest;

// Output to a marked connection is dropped unless it is held open to
// flush; queued output turns writing on.
TEST_F(ConnectionOutput, MarkedConnectionsIgnoreOutputUnlessHeldOpen) {
  connection_t *conn = socket_conn();
  connection_write_to_buf("abc", 3, conn);
  EXPECT_EQ(3u, connection_get_outbuf_len(conn));
  EXPECT_TRUE(connection_is_writing(conn));
  connection_mark_for_close_internal(conn);
  connection_write_to_buf("def", 3, conn);
  EXPECT_EQ(3u, connection_get_outbuf_len(conn));
  conn->hold_open_until_flushed = 1;
  connection_write_to_buf("ghi", 3, conn);
  EXPECT_EQ(6u, connection_get_outbuf_len(conn));
  buf_t *more = buf_new();
  buf_add(more, "jk", 2);
  connection_buf_add_buf(conn, more);
  EXPECT_EQ(8u, connection_get_outbuf_len(conn));
  EXPECT_EQ(0u, buf_datalen(more));
  buf_free(more);
}

// A linked pair passes output to input through the loop; the writer hears
// that its output drained, and nothing is charged to the buckets.
TEST_F(ConnectionOutput, LinkedPartnerTakesTheWholeOutput) {
  set_buckets(100, 100);
  get_options_mutable()->CountPrivateBandwidth = 1;
  connection_t *a = nullptr, *b = nullptr;
  linked_pair(&a, &b, holding_conn);
  connection_start_reading(b);
  const std::string out(50000, 'p');
  connection_write_to_buf(out.data(), out.size(), a);
  for (int i = 0; i < 5 && connection_get_outbuf_len(a); ++i) run_pass();
  EXPECT_EQ(0u, connection_get_outbuf_len(a));
  EXPECT_EQ(out.size(), buf_datalen(b->inbuf));
  EXPECT_FALSE(connection_is_writing(a)) << "finished flushing";
  EXPECT_EQ(100, connection_bucket_global_read_level());
}

// The process row of the control port, in process: a peer flooding a
// rate-limited connection for about a second and a half is read at most
// burst + rate x elapsed, and the totals count what was read.
TEST_F(BucketPause, FloodIsReadAtMostBurstPlusRateTimesElapsed) {
  connection_bucket_set_clock(nullptr);
  get_options_mutable()->CountPrivateBandwidth = 1;
  constexpr uint32_t rate = 20000, burst = 40000;
  set_buckets(rate, burst);
  int peer = -1;
  connection_t *conn = control_conn(&peer);
  connection_start_reading(conn);
  set_socket_nonblocking(peer);
  const uint64_t read0 = get_bytes_read();
  const auto start = std::chrono::steady_clock::now();
  const std::string chunk(8192, 'c');
  while (std::chrono::steady_clock::now() - start <
         std::chrono::milliseconds(1500)) {
    while (write(peer, chunk.data(), chunk.size()) > 0) {
    }
    buf_clear(conn->inbuf);
    event_base_loop(vek_libevent_get_base(), EVLOOP_ONCE | EVLOOP_NONBLOCK);
    // A rate over real time is what is measured.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  const uint64_t n = get_bytes_read() - read0;
  EXPECT_LE(double(n), burst + rate * elapsed + 2000);
  EXPECT_GE(double(n), double(burst)) << "it read the whole burst at least";
}

}  // namespace

namespace {

using ConnectionFailure = BucketTest;

// A write to a socket whose peer went away closes the connection at once
// and marks it; the unsent output is dropped.
TEST_F(ConnectionFailure, FailedSocketWriteClosesAndMarks) {
  signal(SIGPIPE, SIG_IGN);  // as the daemon does
  int peer = -1;
  connection_t *conn = socket_conn(&peer);
  ASSERT_EQ(0, shutdown(peer, SHUT_RDWR));
  connection_write_to_buf("lost", 4, conn);
  EXPECT_EQ(-1, connection_handle_write(conn, 0));
  EXPECT_TRUE(conn->marked_for_close);
  EXPECT_EQ(-1, conn->s);
  EXPECT_EQ(0u, connection_get_outbuf_len(conn));
  // Nothing more is written or read on it.
  EXPECT_EQ(0, connection_handle_write(conn, 0));
  EXPECT_EQ(0, connection_handle_read(conn));
}

}  // namespace
