// One round trip through a real proxy: a relay link connects to the
// test's CONNECT/SOCKS 5 proxy (test/support/proxy_server.py, loopback
// only), runs its proxy handshake with credentials, and sends bytes that
// an echo server behind the proxy returns. Every wait is bounded.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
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
#include "core/mainloop/connection_connect.h"
#include "core/mainloop/connection_proxy.h"
#include "core/mainloop/connection_st.h"
#include "core/mainloop/netstatus.h"
#include "core/or/conn_type.h"
#include "core/or/channel/or_connection_st.h"
#include "lib/buf/buffers.h"
#include "lib/buf/buffers_net.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "support/buf_contents.h"
#include "support/log_capture.h"
#include "support/loopback_listener.h"
#include "support/proxy_process.h"

namespace {

// Sends bytes from a relay link through a proxy process to an echo server and back, once for each
// proxy type. The test connects to the proxy but gives the connection the echo server's address,
// which the handshake then asks the proxy to reach. Instead of running the event loop, exchange()
// moves bytes between the socket and the connection's buffers, and the test calls the handshake
// reader after each exchange. The limit here, in milliseconds, applies to each wait on the
// connection's socket and not to the whole test.
constexpr int WAIT_MS = 5000;

// Echoes every connection it accepts until the peer closes, on its own
// thread, until it is destroyed.
class echo_server {
 public:
  // The thread starts during construction and uses listener_ and stop_ at once. That is sound only
  // because thread_ is declared last and is therefore initialized last.
  echo_server() : thread_([this] { run(); }) {}
  ~echo_server() {
    // The thread waits at most 100 ms at a time before it looks at the flag again, so the join is
    // short.
    stop_ = true;
    thread_.join();
  }
  int port() const { return listener_.port(); }

 private:
  void run() {
    while (!stop_) {
      int fd = listener_.accept_one(100);
      if (fd < 0)
        continue;
      char buf[4096];
      // Serves one client at a time: the next row's connection is accepted only after the previous
      // one has ended.
      while (!stop_) {
        if (!loopback_listener::wait_for(fd, POLLIN, 100))
          continue;
        const ssize_t n = read(fd, buf, sizeof(buf));
        // End of file, a read error and a short write all end this client, and the outer loop goes
        // on to accept another.
        if (n <= 0 || write(fd, buf, size_t(n)) != n)
          break;
      }
      loopback_listener::close_fd(fd);
    }
  }
  loopback_listener listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

using options_edit_t = std::function<void(or_options_t *)>;

struct ProxyRoundTrip : testing::Test {
  static void SetUpTestSuite() {
    // Libevent is set up once per process, and another suite in the same program may have done it
    // already.
    if (!vek_libevent_is_initialized()) {
      vek_libevent_cfg_t cfg{};
      vek_libevent_initialize(&cfg);
    }
    options_mgr_for_test();
  }
  void TearDown() override {
    // An ASSERT that fails leaves the test body before its own cleanup, and the connection is then
    // released here.
    if (conn_) {
      connection_remove(conn_);
      connection_free(conn_);
    }
    or_options_t *mine = options_swap_global(nullptr);
    or_options_free(mine);
  }
  static void install(const options_edit_t &edit) {
    or_options_t *options = options_new();
    options_init(options);
    edit(options);
    netstatus_set_options(options);
    // The new options are in place before the old ones are freed, so the global pointer never
    // refers to freed memory.
    or_options_t *previous = options_swap_global(options);
    or_options_free(previous);
  }

  // Moves bytes both ways once, waiting at most WAIT_MS for the proxy.
  // False on a socket error or end of file.
  bool exchange() {
    // A partial write is fine: the rest stays in the buffer and goes out with the next call.
    if (buf_datalen(conn_->outbuf) &&
        buf_flush_to_socket(conn_->outbuf, conn_->s,
                            buf_datalen(conn_->outbuf)) < 0)
      return false;
    // Silence from the proxy also gives false, which is what ends the loops in the test.
    if (!loopback_listener::wait_for(conn_->s, POLLIN, WAIT_MS))
      return false;
    int eof = 0, error = 0;
    return buf_read_from_socket(conn_->inbuf, conn_->s, 4096, &eof, &error) >=
               0 &&
           !eof;
  }

  connection_t *conn_ = nullptr;
};

TEST_F(ProxyRoundTrip, ThroughConnectAndSocks5WithCredentials) {
  struct row_t {
    const char *name;
    int type;
    options_edit_t edit;
  };
  const row_t rows[] = {
      {"HTTP CONNECT", PROXY_TYPE_CONNECT,
       [](or_options_t *o) {
         o->HTTPSProxyAuthenticator = vek_strdup("vek:open sesame");
       }},
      {"SOCKS 5", PROXY_TYPE_SOCKS5,
       [](or_options_t *o) {
         o->Socks5ProxyUsername = vek_strdup("vek");
         o->Socks5ProxyPassword = vek_strdup("open sesame");
       }},
  };
  // The proxy is started with the same credentials that the rows put into the options.
  proxy_process proxy({"--socks-user", "vek", "--socks-password",
                       "open sesame", "--http-authenticator",
                       "vek:open sesame"});
  ASSERT_GT(proxy.port(), 0) << "the proxy script did not start";
  echo_server echo;
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    install(row.edit);
    log_capture logs;
    conn_ = OR_TO_CONN(or_connection_new(CONN_TYPE_OR, AF_INET));
    vek_addr_parse(&conn_->addr, "127.0.0.1");
    // The destination behind the proxy. The proxy's own address is passed to connection_connect()
    // alone.
    conn_->port = uint16_t(echo.port());
    conn_->address = vek_strdup("127.0.0.1");
    vek_addr_t proxy_addr;
    vek_addr_parse(&proxy_addr, "127.0.0.1");
    int socket_error = 0;
    ASSERT_GE(connection_connect(conn_, "127.0.0.1", &proxy_addr,
                                 uint16_t(proxy.port()), &socket_error),
              0);
    // The connect may still be in progress when connection_connect() returns, and a writable
    // socket shows that it is over.
    ASSERT_TRUE(loopback_listener::wait_for(conn_->s, POLLOUT, WAIT_MS));
    ASSERT_EQ(0, connection_proxy_connect(conn_, row.type));
    int r = 0;
    // Zero means that the answer is still incomplete, 1 that the proxy granted the connection and
    // -1 that the handshake failed.
    while (r == 0) {
      ASSERT_TRUE(exchange()) << logs.dump();
      r = connection_read_proxy_handshake(conn_);
    }
    ASSERT_EQ(1, r) << logs.dump();
    EXPECT_EQ(PROXY_CONNECTED, conn_->proxy_state);
    EXPECT_TRUE(logs.has(LOG_INFO, "Proxy Client: OR connection"));

    const std::string ping = "a cell's worth of bytes, there and back";
    buf_add(conn_->outbuf, ping.data(), ping.size());
    while (buf_datalen(conn_->inbuf) < ping.size())
      ASSERT_TRUE(exchange());
    // Equality also shows that the handshake took its whole answer out of the input buffer, with
    // nothing left in front of the echoed bytes.
    EXPECT_EQ(ping, buf_contents(conn_->inbuf));
    connection_remove(conn_);
    connection_free(conn_);
  }
}

}  // namespace
