// Launching outgoing OR connections on a controllable clock: a refused
// connect is reported (LAUNCHED, then FAILED with CONNECTREFUSED) and
// cached, the same connect is refused for 60 seconds and allowed again
// at 60, other ports are not affected, and links that origin circuits
// wait on are never cached. Also the broken-state report.
#include <event2/event.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include <string>
#include <vector>

#include "app/config/config.h"
#include "app/config/config_test_util.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/mainloop.h"
#include "core/mainloop/mainloop_pubsub.h"
#include "core/or/conn_type.h"
#include "core/or/channel/connection_or.h"
#include "core/or/channel/or_connection_st.h"
#include "core/or/channel/orconn_event.h"
#include "core/or/reasons.h"
#include "feature/relay/router.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/dispatch/dispatch.h"
#include "lib/dispatch/dispatch_naming.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/net/address.h"
#include "lib/pubsub/pubsub_builder.h"
#include "lib/wallclock/approx_time.h"
#include "support/event_base.h"
#include "support/held_port.h"
#include "support/log_capture.h"
#include "support/siphash_key.h"
#include "core/or/orconn_messages.h"

namespace {

const std::vector<std::string> kRefused = {"state 1", "status 0 0",
                                           "status 2 2"};

struct ConnectionOrLaunch : orconn_messages_test {
  void SetUp() override {
    orconn_messages_test::SetUp();
    connection_or_clear_connect_failures();
    vek_addr_parse(&loopback, "127.0.0.1");
    memset(digest, 0x42, sizeof(digest));
    update_approx_time(start);
  }
  void TearDown() override {
    connection_or_clear_connect_failures();
    orconn_messages_test::TearDown();
  }

  // Launches to PORT on loopback; null when refused or failed at once.
  or_connection_t *launch(uint16_t port, int for_origin_circuits = 0) {
    seen.clear();
    return connection_or_connect(&loopback, port, digest, nullptr, nullptr,
                                 for_origin_circuits);
  }
  // Launches to PORT where nothing listens: true when the connect was
  // tried and failed (at once or in the loop), false when it was refused
  // before being tried.
  bool launch_fails(uint16_t port, int for_origin_circuits = 0) {
    or_connection_t *conn = launch(port, for_origin_circuits);
    if (!conn) return !seen.empty();
    // The loop closes and frees the connection once it failed; its FAILED
    // status is what remains.
    const auto failed = [] {
      return !seen.empty() && seen.back().starts_with("status 2");
    };
    (void)run_events_until(failed, std::chrono::seconds(30));
    return failed();
  }
  // A loopback port nothing listens on.
  static uint16_t closed_port() {
    held_port held;
    const int port = held.port();
    held.release();
    return uint16_t(port);
  }

  const time_t start = 1700000000;
  vek_addr_t loopback;
  char digest[DIGEST_LEN];
};

TEST_F(ConnectionOrLaunch, ARelayRefusesToConnectToItself) {
  crypto_pk_t *key = crypto_pk_new();
  ASSERT_EQ(0, crypto_pk_generate_key_with_bits(key, 1024));
  memset(digest, 0, sizeof(digest));
  ASSERT_EQ(0, crypto_pk_get_digest(key, digest));
  set_server_identity_key(key);  // the process keeps it from here on
  get_options_mutable()->ORPort_set = 1;
  log_capture logs;
  EXPECT_EQ(nullptr, launch(9));
  EXPECT_TRUE(logs.has("Client asked me to connect to myself. Refusing."));
  EXPECT_TRUE(seen.empty()) << "nothing was launched";
  // A client is no relay: the same identity is just another peer.
  get_options_mutable()->ORPort_set = 0;
  EXPECT_NE(nullptr, launch(9));
}

TEST_F(ConnectionOrLaunch, RefusedConnectIsCachedForSixtySeconds) {
  const uint16_t port = closed_port();
  log_capture logs;
  ASSERT_TRUE(launch_fails(port));
  ASSERT_EQ(kRefused, seen) << logs.dump();
  // The loop's handlers read the wall clock before the failure is
  // recorded: the cached time now is when it failed.
  const time_t failed_at = approx_time();

  struct row {
    const char *name;
    time_t after;
    bool refused_by_cache;
  };
  const row rows[] = {{"at once", 0, true},
                      {"a second before the end", 59, true},
                      {"at sixty seconds", 60, false}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    update_approx_time(failed_at + r.after);
    logs.clear();
    EXPECT_EQ(!r.refused_by_cache, launch_fails(port));
    if (r.refused_by_cache) {
      EXPECT_TRUE(logs.has("because we failed earlier. Refusing.")) << logs.dump();
      EXPECT_TRUE(seen.empty());
    } else {
      EXPECT_FALSE(logs.has("because we failed earlier"));
      EXPECT_EQ(kRefused, seen);
    }
  }
}

TEST_F(ConnectionOrLaunch, OtherPortsAndOriginCircuitLinksAreNotRefused) {
  const uint16_t port = closed_port();
  uint16_t other = closed_port();
  if (other == port) other = uint16_t(port + 1);
  ASSERT_TRUE(launch_fails(port));
  EXPECT_TRUE(launch_fails(other)) << "a different port was refused";
  EXPECT_EQ(kRefused, seen);

  // Origin circuits wait on this relay: its failures are not remembered.
  connection_or_clear_connect_failures();
  ASSERT_TRUE(launch_fails(port, 1));
  EXPECT_EQ(kRefused, seen);
  EXPECT_TRUE(launch_fails(port, 1));
  EXPECT_EQ(kRefused, seen);
}

TEST_F(ConnectionOrLaunch, ReachableRelayIsConnectingAndNamedByItsDigest) {
  held_port listening;
  or_connection_t *conn = launch(uint16_t(listening.port()));
  ASSERT_NE(nullptr, conn);
  EXPECT_EQ(OR_CONN_STATE_CONNECTING, conn->base_.state);
  EXPECT_TRUE(conn->is_outgoing);
  EXPECT_EQ("$4242424242424242424242424242424242424242",
            std::string(conn->peer_nickname));
  EXPECT_GE(conn->idle_timeout, 180);
  EXPECT_LT(conn->idle_timeout, 270);
  EXPECT_EQ((std::vector<std::string>{"state 1", "status 0 0"}), seen);
}

TEST_F(ConnectionOrLaunch, BrokenStatesAreReportedLargestFirst) {
  struct row {
    const char *name;
    int states;
    const char *headline;
    int listed;
  };
  const row rows[] = {{"twelve states", 12, "Top reasons:", 11},
                      {"ten states", 10, "have failed:", 10}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    clear_broken_connection_map(0);
    or_connection_t *conn = or_connection_new(CONN_TYPE_OR, AF_INET);
    // States without a name still get a text of their own; state I dies
    // I + 1 times.
    for (int i = 0; i < r.states; ++i) {
      conn->base_.state = uint8_t(100 + i);
      for (int n = 0; n <= i; ++n) connection_or_note_state_when_broken(conn);
    }
    connection_t *base = OR_TO_CONN(conn);
    connection_free_minimal(base);
    log_capture logs;
    connection_or_report_broken_states(LOG_WARN, LD_HANDSHAKE);
    EXPECT_TRUE(logs.has(r.headline)) << logs.dump();
    EXPECT_EQ(r.listed, logs.count("connections died in state")) << logs.dump();
    EXPECT_TRUE(logs.has(" " + std::to_string(r.states) +
                         " connections died in state"));
  }
  clear_broken_connection_map(0);
}

}  // namespace
