// Outgoing OR connections through each kind of outbound proxy
// (test/support/proxy_server.py, loopback only): the link is launched,
// runs its proxy handshake and starts TLS, so the relay behind the proxy
// receives a TLS ClientHello first; a proxy that sends bytes after its
// answer gets the link closed instead. Every wait is bounded.
#include <event2/event.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/config/config.h"
#include "app/config/config_test_util.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/connection_proxy.h"
#include "core/mainloop/mainloop.h"
#include "core/mainloop/netstatus.h"
#include "core/or/channel/connection_or.h"
#include "core/or/channel/or_connection_st.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "lib/tls/tls_context.h"
#include "lib/tls/tls_test_util.h"
#include "support/event_base.h"
#include "support/log_capture.h"
#include "support/loopback_listener.h"
#include "support/proxy_process.h"
#include "core/or/orconn_messages.h"

namespace {

constexpr int WAIT_MS = 5000;
// The first byte of a TLS handshake record.
constexpr char TLS_HANDSHAKE_RECORD = 0x16;

// The states published so far, in order.
std::vector<std::string> states_seen() {
  std::vector<std::string> states;
  for (const std::string &m : seen)
    if (m.starts_with("state ")) states.push_back(m);
  return states;
}

using options_edit_t = std::function<void(or_options_t *, uint16_t port)>;

struct ConnectionOrProxy : orconn_messages_test {
  static void SetUpTestSuite() {
    orconn_messages_test::SetUpTestSuite();
    tls_test::global_setup();
    ASSERT_EQ(0, vek_tls_context_init(0, tls_test::identity_key(),
                                      tls_test::identity_key(), 86400));
  }
  static void TearDownTestSuite() { vek_tls_free_all(); }
  void SetUp() override {
    orconn_messages_test::SetUp();
    connection_or_clear_connect_failures();
  }
  void TearDown() override {
    connection_or_clear_connect_failures();
    orconn_messages_test::TearDown();
  }
  void install(const options_edit_t &edit, uint16_t proxy_port) {
    or_options_t *options = options_new();
    options_init(options);
    edit(options, proxy_port);
    netstatus_set_options(options);
    installed.emplace(options, scoped_options::owned);
  }
  // Launches a link to the relay on RELAY_PORT, different for every row
  // so no failure cache entry interferes.
  or_connection_t *launch(int relay_port, char digest_byte) {
    seen.clear();
    vek_addr_t addr;
    vek_addr_parse(&addr, "127.0.0.1");
    char digest[DIGEST_LEN];
    memset(digest, digest_byte, sizeof(digest));
    return connection_or_connect(&addr, uint16_t(relay_port), digest, nullptr,
                                 nullptr, 0);
  }
  // Runs loop passes until DONE holds or the wait is over.
  static testing::AssertionResult run_until(
      const std::function<bool()> &done) {
    return run_events_until(done, std::chrono::milliseconds(WAIT_MS));
  }
};

void set_proxy(char *or_options_t::*option, vek_addr_t or_options_t::*addr,
               uint16_t or_options_t::*port, or_options_t *o,
               uint16_t proxy_port) {
  o->*option = vek_strdup(("127.0.0.1:" + std::to_string(proxy_port)).c_str());
  vek_addr_parse(&(o->*addr), "127.0.0.1");
  o->*port = proxy_port;
}

TEST_F(ConnectionOrProxy, EveryProxyKindReachesTls) {
  struct row_t {
    const char *name;
    int type;
    options_edit_t edit;
  };
  const row_t rows[] = {
      {"HTTP CONNECT", PROXY_TYPE_CONNECT,
       [](or_options_t *o, uint16_t p) {
         set_proxy(&or_options_t::HTTPSProxy, &or_options_t::HTTPSProxyAddr_,
                   &or_options_t::HTTPSProxyPort_, o, p);
       }},
      {"SOCKS 4", PROXY_TYPE_SOCKS4,
       [](or_options_t *o, uint16_t p) {
         set_proxy(&or_options_t::Socks4Proxy, &or_options_t::Socks4ProxyAddr_,
                   &or_options_t::Socks4ProxyPort_, o, p);
       }},
      {"SOCKS 5", PROXY_TYPE_SOCKS5,
       [](or_options_t *o, uint16_t p) {
         set_proxy(&or_options_t::Socks5Proxy, &or_options_t::Socks5ProxyAddr_,
                   &or_options_t::Socks5ProxyPort_, o, p);
       }},
      {"HAProxy", PROXY_TYPE_HAPROXY,
       [](or_options_t *o, uint16_t p) {
         set_proxy(&or_options_t::TCPProxy, &or_options_t::TCPProxyAddr_,
                   &or_options_t::TCPProxyPort_, o, p);
       }},
  };
  proxy_process proxy({});
  ASSERT_GT(proxy.port(), 0) << "the proxy script did not start";
  char digest_byte = 1;
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    install(row.edit, uint16_t(proxy.port()));
    loopback_listener relay;
    log_capture logs;
    or_connection_t *conn = launch(relay.port(), digest_byte++);
    ASSERT_NE(nullptr, conn) << logs.dump();
    EXPECT_EQ(row.type, int(conn->proxy_type));
    ASSERT_TRUE(run_until([conn] {
      return conn->base_.marked_for_close ||
             conn->base_.state >= OR_CONN_STATE_TLS_HANDSHAKING;
    })) << logs.dump();
    ASSERT_FALSE(conn->base_.marked_for_close) << logs.dump();
    EXPECT_EQ((std::vector<std::string>{"state 1", "state 2", "state 3"}),
              states_seen());
    // The relay behind the proxy hears TLS before anything else.
    int fd = relay.accept_one(WAIT_MS);
    ASSERT_GE(fd, 0);
    char first = 0;
    ASSERT_TRUE(run_until([fd, &first] {
      return loopback_listener::wait_for(fd, POLLIN, 0) &&
             read(fd, &first, 1) == 1;
    }));
    EXPECT_EQ(TLS_HANDSHAKE_RECORD, first);
    loopback_listener::close_fd(fd);
    connection_or_close_normally(conn, 0);
  }
}

TEST_F(ConnectionOrProxy, BytesAfterTheProxyAnswerCloseTheLink) {
  proxy_process proxy({"--leftover", "early"});
  ASSERT_GT(proxy.port(), 0) << "the proxy script did not start";
  install(
      [](or_options_t *o, uint16_t p) {
        set_proxy(&or_options_t::HTTPSProxy, &or_options_t::HTTPSProxyAddr_,
                  &or_options_t::HTTPSProxyPort_, o, p);
      },
      uint16_t(proxy.port()));
  loopback_listener relay;
  log_capture logs;
  or_connection_t *conn = launch(relay.port(), 'x');
  ASSERT_NE(nullptr, conn);
  // The loop closes and frees the link; its log line and states remain.
  EXPECT_TRUE(run_until([&logs] {
    return logs.has("Found leftover (5 bytes) when transitioning from "
                    "PROXY_HANDSHAKING state");
  })) << logs.dump();
  EXPECT_EQ((std::vector<std::string>{"state 1", "state 2"}), states_seen());
}

}  // namespace
