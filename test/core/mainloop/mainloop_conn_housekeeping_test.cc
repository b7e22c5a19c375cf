// The once-a-second housekeeping's look at each connection, on hand-made
// directory and OR connections at chosen times under default options
// (KeepalivePeriod and TestingDirConnectionMaxStall of 5 minutes): each
// expiry rule kept one second before its boundary and applied at it, with
// its log line; keepalive cells; wedged directory connections.
#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "app/config/config.h"
#include "app/config/config_test_util.h"
#include "app/config/or_options_st.h"
#include "connection_fixture.h"
#include "core/mainloop/mainloop_periodic_internal.h"
#include "core/or/channel/channeltls.h"
#include "core/or/channel/connection_or.h"
#include "lib/buf/buffers.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/tls/tls_context.h"
#include "lib/tls/tls_test_util.h"
#include "lib/tls/vektls.h"
#include "lib/wallclock/approx_time.h"
#include "support/log_capture.h"

namespace {

constexpr time_t K = 300;      // the default KeepalivePeriod
constexpr time_t STALL = 300;  // the default TestingDirConnectionMaxStall

struct ConnHousekeeping : testing::Test, connection_fixture {
  static void SetUpTestSuite() {
    if (!vek_libevent_is_initialized()) {
      vek_libevent_cfg_t cfg{};
      vek_libevent_initialize(&cfg);
    }
    options_mgr_for_test();
    // Links past the proxy handshake hold a TLS session.
    tls_test::global_setup();
    ASSERT_EQ(0, vek_tls_context_init(0, tls_test::identity_key(),
                                      tls_test::identity_key(), 86400));
  }
  static void TearDownTestSuite() { vek_tls_free_all(); }
  void SetUp() override {
    or_options_t *options = options_new();
    options_init(options);
    or_options_t *previous = options_swap_global(options);
    or_options_free(previous);
    ASSERT_EQ(K, get_options()->KeepalivePeriod);
    ASSERT_EQ(STALL, get_options()->TestingDirConnectionMaxStall);
    update_approx_time(now);
  }
  void TearDown() override {
    // The connections point at channels this fixture owns.
    connection_free_all();
    or_options_t *mine = options_swap_global(nullptr);
    or_options_free(mine);
  }

  // An OR connection in STATE whose channel carries CIRCUITS circuits.
  or_connection_t *add_or_conn(uint8_t state, int circuits) {
    or_connection_t *conn = TO_OR_CONN(add_or());
    conn->base_.state = state;
    if (state > OR_CONN_STATE_PROXY_HANDSHAKING) {
      // The session closes the socket when the connection is freed.
      conn->tls = vek_tls_new(conn->base_.s, 0);
      EXPECT_NE(nullptr, conn->tls);
    }
    conn->base_.port = 9001;
    conn->base_.last_write_allowed_at = now;
    conn->outbuf_last_empty_at = now;
    channel_tls_t &chan = channels.emplace_back();
    chan.base_.global_identifier = channels.size();
    chan.base_.num_n_circuits = circuits;
    chan.base_.timestamp_last_had_circuits = now;
    chan.conn = conn;
    conn->chan = &chan;
    return conn;
  }
  channel_t *chan_of(or_connection_t *conn) {
    return channel_tls_to_base(conn->chan);
  }

  const time_t now = time(nullptr);
  std::deque<channel_tls_t> channels;
};

// One OR connection set up at one chosen moment; EXPIRED says whether the
// rule applies (the connection is marked and LOG is written).
struct or_rule_row {
  const char *name;
  uint8_t state;
  int circuits;
  bool bad_for_new_circs;
  uint16_t idle_timeout;
  time_t had_circuits_ago;  // seconds since the channel last had circuits
  time_t wrote_ago;         // seconds since a write was last allowed
  time_t empty_ago;         // seconds since the output was last seen empty
  size_t pending;           // bytes waiting in the output buffer
  bool expired;
  bool flush;  // held open to flush when expired
  const char *log;
};

TEST_F(ConnHousekeeping, OrConnectionExpiryAtEachBoundary) {
  constexpr uint8_t CONNECTING = OR_CONN_STATE_CONNECTING;
  constexpr uint8_t OPEN = OR_CONN_STATE_OPEN;
  const or_rule_row rows[] = {
      {"too old and unused", CONNECTING, 0, true, 0, 0, 0, 0, 0, true, true,
       "(192.0.2.9:9001) [Too old]."},
      {"too old but carrying circuits", OPEN, 1, true, 0, 0, 0, 0, 0, false,
       false, nullptr},
      {"not open, a second before", CONNECTING, 0, false, 0, 0, K - 1, 0, 0,
       false, false, nullptr},
      {"not open in time", CONNECTING, 0, false, 0, 0, K, 0, 0, true, false,
       "Expiring non-open OR connection to fd"},
      {"idle, a second before", OPEN, 0, false, 180, 179, 0, 0, 0, false, false,
       nullptr},
      {"idle without circuits", OPEN, 0, false, 180, 180, 0, 0, 0, true, false,
       "[no circuits for 180; timeout 180; noncanonical]."},
      {"stuck, a second before", OPEN, 1, false, 0, 0, 10 * K - 1, 10 * K, 9,
       false, false, nullptr},
      {"stuck output", OPEN, 1, false, 0, 0, 10 * K, 10 * K, 9, true, false,
       "Expiring stuck OR connection to fd"},
  };
  log_capture logs;
  for (const or_rule_row &row : rows) {
    SCOPED_TRACE(row.name);
    logs.clear();
    or_connection_t *conn = add_or_conn(row.state, row.circuits);
    connection_t *base = OR_TO_CONN(conn);
    chan_of(conn)->is_bad_for_new_circs = row.bad_for_new_circs;
    chan_of(conn)->timestamp_last_had_circuits = now - row.had_circuits_ago;
    conn->idle_timeout = row.idle_timeout;
    base->last_write_allowed_at = now - row.wrote_ago;
    conn->outbuf_last_empty_at = now - row.empty_ago;
    buf_add(base->outbuf, std::string(row.pending, 'x').data(), row.pending);

    second_elapsed_callback(now, get_options());
    EXPECT_EQ(row.expired, base->marked_for_close != 0) << logs.dump();
    if (row.expired) {
      EXPECT_EQ(row.flush, base->hold_open_until_flushed != 0);
      EXPECT_TRUE(logs.has(row.log)) << logs.dump();
    } else {
      EXPECT_FALSE(logs.has("Expiring")) << logs.dump();
    }
    if (row.circuits > 0) {
      EXPECT_EQ(now, chan_of(conn)->timestamp_last_had_circuits);
    }
    // Settled connections are left alone from now on.
    if (!base->marked_for_close) connection_or_close_normally(conn, 0);
  }
}

// An open link with nothing to send gets one all-zero PADDING cell once a
// keepalive period has passed since its last write, sized for its
// circuit-id width.
TEST_F(ConnHousekeeping, KeepaliveAfterKeepalivePeriod) {
  struct row {
    const char *name;
    time_t wrote_ago;
    bool wide_circ_ids;
    size_t cell_len;  // 0: nothing sent
  } rows[] = {
      {"a second before", K - 1, false, 0},
      {"narrow circuit ids", K, false, 2 + 1 + 509},
      {"wide circuit ids", K, true, 4 + 1 + 509},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    or_connection_t *conn = add_or_conn(OR_CONN_STATE_OPEN, 1);
    connection_t *base = OR_TO_CONN(conn);
    conn->wide_circ_ids = r.wide_circ_ids;
    base->last_write_allowed_at = now - r.wrote_ago;

    log_capture logs;
    second_elapsed_callback(now, get_options());
    EXPECT_FALSE(base->marked_for_close);
    ASSERT_EQ(r.cell_len, buf_datalen(base->outbuf));
    if (r.cell_len) {
      std::string cell(r.cell_len, '\1');
      buf_get_bytes(base->outbuf, cell.data(), cell.size());
      EXPECT_EQ(std::string(r.cell_len, '\0'), cell);
      EXPECT_TRUE(logs.has("Sending keepalive to (192.0.2.9:9001)"))
          << logs.dump();
    }
    if (!base->marked_for_close) connection_or_close_normally(conn, 0);
  }
}

// A directory connection that made no progress for longer than the stall
// limit is closed: a server by its writes, a client by its reads.
TEST_F(ConnHousekeeping, WedgedDirectoryConnections) {
  struct row {
    const char *name;
    int purpose;
    time_t read_ago;
    time_t wrote_ago;
    size_t input;
    bool closed;
    const char *log;  // besides the wedged line
  } rows[] = {
      {"client, at the limit", 6, STALL, STALL + 9, 0, false, nullptr},
      {"client, wedged", 7, STALL + 1, 0, 0, true, nullptr},
      {"server reading nothing", DIR_PURPOSE_SERVER, STALL + 9, STALL, 0, false,
       nullptr},
      {"server, wedged", DIR_PURPOSE_SERVER, 0, STALL + 1, 0, true, nullptr},
      {"descriptor fetch with enough input", 6, STALL + 1, 0, 1024, true,
       "Trying to extract information from wedged server desc download."},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    connection_t *conn = add_dir(r.purpose, nullptr);
    conn->last_read_allowed_at = now - r.read_ago;
    conn->last_write_allowed_at = now - r.wrote_ago;
    buf_add(conn->inbuf, std::string(r.input, 'd').data(), r.input);

    const int fd = conn->s;  // end-of-data handling may close it at once
    log_capture logs;
    second_elapsed_callback(now, get_options());
    EXPECT_EQ(r.closed, conn->marked_for_close != 0);
    const std::string wedged = "Expiring wedged directory conn (fd " +
                               std::to_string(fd) + ", purpose " +
                               std::to_string(r.purpose) + ")";
    EXPECT_EQ(r.closed, logs.has(wedged)) << logs.dump();
    if (r.log) {
      EXPECT_TRUE(logs.has(r.log)) << logs.dump();
    }
    if (!conn->marked_for_close) connection_mark_for_close(conn);
  }
}

}  // namespace
