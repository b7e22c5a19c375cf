// Outbound proxy handshakes, with the test playing the proxy: the exact
// bytes each proxy type receives, and how the connection takes every kind
// of answer (granted, refused, short, oversized, nonsense), step by step.
// Also which proxy a connection uses and the failed-proxy warning.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "app/config/config.h"
#include "app/config/config_bridge.h"
#include "app/config/config_test_util.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/connection_proxy.h"
#include "core/mainloop/connection_st.h"
#include "core/or/conn_type.h"
#include "core/or/channel/or_connection_st.h"
#include "feature/client/bridges.h"
#include "feature/client/transports.h"
#include "lib/buf/buffers.h"
#include "lib/encoding/confline.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "support/buf_contents.h"
#include "support/log_capture.h"

namespace {

using options_edit_t = std::function<void(or_options_t *)>;

// The bytes written as hex pairs ("04 01 23 29").
std::string hex(const char *pairs) {
  // The result may hold zero bytes, which the protocols use freely, so it is a std::string and is
  // always used with its own length. The input is not checked, and an odd digit at the end is
  // dropped.
  std::string out;
  unsigned byte = 0;
  int digits = 0;
  for (const char *p = pairs; *p; ++p) {
    if (*p == ' ')
      continue;
    // Setting bit 0x20 turns a capital letter into a small one. For "5a" the first digit gives 5,
    // the second 5 * 16 + 10 = 90, which is 0x5a.
    byte = byte * 16 + unsigned(*p <= '9' ? *p - '0' : (*p | 0x20) - 'a' + 10);
    if (++digits == 2) {
      out += char(byte);
      byte = 0;
      digits = 0;
    }
  }
  return out;
}

// Takes everything CONN queued for the proxy.
std::string take_output(connection_t *conn) {
  std::string out = buf_contents(conn->outbuf);
  // Emptying the buffer makes the next call return only what was queued since, so each step of a
  // handshake can be compared on its own.
  buf_clear(conn->outbuf);
  return out;
}

// Fixture for connections that never get a socket: a test writes the proxy's answer into inbuf and
// reads the reply from outbuf. Options, bridges and transports are global state, so each test
// starts from default options and TearDown() removes whatever it installed.
struct ProxyTest : testing::Test {
  static void SetUpTestSuite() { options_mgr_for_test(); }
  // An empty function stands for no change to the defaults.
  void SetUp() override { install({}); }
  void TearDown() override {
    // Connections go first, while the bridges, transports and options they were set up with still
    // exist.
    for (connection_t *c : conns_)
      connection_free(c);
    bridges_free_all();
    pt_free_all();
    // Swapping in null hands back the installed options, which then belong to the caller.
    or_options_t *mine = options_swap_global(nullptr);
    or_options_free(mine);
  }

  // Installs default options changed by EDIT.
  static void install(const options_edit_t &edit) {
    or_options_t *options = options_new();
    options_init(options);
    // Calling an empty std::function would throw, and rows without options pass one.
    if (edit)
      edit(options);
    // Swapped before the old options are freed, so the global pointer never refers to freed
    // memory. Tests therefore must not keep pointers into options across a call.
    or_options_t *previous = options_swap_global(options);
    or_options_free(previous);
  }

  // An outgoing relay link to DEST:PORT, freed by the fixture.
  connection_t *or_conn_to(const char *dest, uint16_t port) {
    vek_addr_t addr;
    // The family found by the parser decides whether the link is made for IPv4 or IPv6, so DEST
    // has to be a literal address and not a host name.
    const int family = vek_addr_parse(&addr, dest);
    connection_t *conn =
        OR_TO_CONN(or_connection_new(CONN_TYPE_OR, family));
    vek_addr_copy(&conn->addr, &addr);
    conn->port = port;
    conn->address = vek_strdup(dest);
    // Remembered at once, so that the connection is freed even if an assertion ends the test
    // early.
    conns_.push_back(conn);
    return conn;
  }

  // Configures the bridge of BRIDGE_LINE behind the SOCKS 5 transport
  // "obfs4", with a ClientTransportPlugin line for it.
  static void configure_pt_bridge(const char *bridge_line) {
    // Replaces the whole global options object, so any option a test wants besides the plugin line
    // has to be set after this call.
    install([](or_options_t *o) {
      config_line_append(&o->ClientTransportPlugin, "ClientTransportPlugin",
                         "obfs4 socks5 127.0.0.1:4999");
    });
    // Existing bridges are marked, the new one is added and the sweep drops those still marked. A
    // test can thus call this once per row without keeping the bridge of the row before.
    mark_bridge_list();
    bridge_line_t *line = parse_bridge_line(bridge_line);
    // A failure here returns from this helper only, and the calling test goes on.
    ASSERT_NE(nullptr, line);
    bridge_add_from_config(line);
    sweep_bridge_list();
    vek_addr_t proxy;
    vek_addr_parse(&proxy, "127.0.0.1");
    // The same mark, add and sweep for transports. The name "obfs4" has to equal the one in the
    // bridge line, because that is how a bridge finds its transport.
    mark_transport_list();
    ASSERT_EQ(0, transport_add_from_config(&proxy, 4999, "obfs4", 3));
    sweep_transport_list();
  }

  std::vector<connection_t *> conns_;
};

// One answer of the proxy and what the connection must make of it.
struct step_t {
  // Added to whatever input is still unread, so one message can be spread over several steps.
  std::string answer;
  // What connection_read_proxy_handshake() returns: 0 to wait for more, 1 when connected, -1 on
  // failure.
  int result;
  // In the failing rows this is the state in which the bad answer was read, since a refusal does
  // not move the state on.
  uint8_t state_after;
  // Compared even when empty, in which case the connection must queue nothing.
  std::string sent;  // what the connection queues next
};

// One handshake from the first request to its end or to the last step of interest.
struct handshake_row_t {
  const char *name;
  // Applied to fresh default options; an empty function leaves the defaults.
  options_edit_t options;
  const char *dest;
  int type;
  std::string first_message;
  uint8_t first_state;
  // With no steps only the request and the state after it are checked.
  std::vector<step_t> steps;
  const char *log_text;  // in some message, or null
};

const std::string socks5_connect_ipv4 = hex("05 01 00 01 c0 00 02 01 23 29");
// The second byte, 0, grants the request. The rest is an IPv4 address and port of zeros, ten bytes
// in all, and the connection accepts them as they are.
const std::string socks5_granted = hex("05 00 00 01 00 00 00 00 00 00");

// The strings are heap copies because the options own them and release them when they are freed.
// On the wire they become 01 03 "vek" 06 "secret", each preceded by its length.
void with_socks5_credentials(or_options_t *o) {
  o->Socks5ProxyUsername = vek_strdup("vek");
  o->Socks5ProxyPassword = vek_strdup("secret");
}

// Each row plays one proxy conversation on a new connection. Answers are cut at awkward places on
// purpose: an incomplete one must give 0, leave the state alone and queue nothing until the
// missing bytes arrive.
TEST_F(ProxyTest, HandshakesByteForByte) {
  // 1500 bytes, far beyond any fixed request buffer.
  const std::string long_authenticator(1500, 'a');
  // Base64 turns each three bytes "aaa" into the four characters "YWFh". The 1500 bytes make 500
  // such groups, so 2000 characters without padding.
  std::string long_base64;
  for (int i = 0; i < 500; ++i)
    long_base64 += "YWFh";
  // A SOCKS 4 answer has eight bytes, so the first row sends seven and then one. The SOCKS 5
  // answer with a name is 4 bytes of header, 1 of length, 5 for "relay" and 2 of port, 12
  // together; the row holds back the last. In HTTP the blank line ends the answer, so a status
  // line alone still waits. An authenticator changes the request to HTTP/1.1 with a Host header,
  // and "u:p" appears in it as "dTpw".
  const handshake_row_t rows[] = {
      {"socks4 granted", {}, "192.0.2.1", PROXY_TYPE_SOCKS4,
       hex("04 01 23 29 c0 00 02 01 00"), PROXY_SOCKS4_WANT_CONNECT_OK,
       {{hex("00 5a 00 00 00 00 00"), 0, PROXY_SOCKS4_WANT_CONNECT_OK, ""},
        {hex("00"), 1, PROXY_CONNECTED, ""}},
       "Proxy Client: OR connection"},
      {"socks4 rejected", {}, "192.0.2.1", PROXY_TYPE_SOCKS4,
       hex("04 01 23 29 c0 00 02 01 00"), PROXY_SOCKS4_WANT_CONNECT_OK,
       {{hex("00 5b 00 00 00 00 00 00"), -1, PROXY_SOCKS4_WANT_CONNECT_OK,
         ""}},
       "(\"server rejected connection\")"},
      {"socks4 identd unreachable", {}, "192.0.2.1", PROXY_TYPE_SOCKS4,
       hex("04 01 23 29 c0 00 02 01 00"), PROXY_SOCKS4_WANT_CONNECT_OK,
       {{hex("00 5c 00 00 00 00 00 00"), -1, PROXY_SOCKS4_WANT_CONNECT_OK,
         ""}},
       "server cannot connect to identd on this client"},
      {"socks4 unknown code", {}, "192.0.2.1", PROXY_TYPE_SOCKS4,
       hex("04 01 23 29 c0 00 02 01 00"), PROXY_SOCKS4_WANT_CONNECT_OK,
       {{hex("00 01 00 00 00 00 00 00"), -1, PROXY_SOCKS4_WANT_CONNECT_OK,
         ""}},
       "invalid SOCKS 4 response code"},
      {"socks5 without credentials", {}, "192.0.2.1", PROXY_TYPE_SOCKS5,
       hex("05 01 00"), PROXY_SOCKS5_WANT_AUTH_METHOD_NONE,
       {{hex("05"), 0, PROXY_SOCKS5_WANT_AUTH_METHOD_NONE, ""},
        {hex("00"), 0, PROXY_SOCKS5_WANT_CONNECT_OK, socks5_connect_ipv4},
        {socks5_granted, 1, PROXY_CONNECTED, ""}},
       "SOCKS 5 client: continuing without authentication"},
      {"socks5 proxy wants a password we lack", {}, "192.0.2.1",
       PROXY_TYPE_SOCKS5, hex("05 01 00"), PROXY_SOCKS5_WANT_AUTH_METHOD_NONE,
       {{hex("05 02"), -1, PROXY_SOCKS5_WANT_AUTH_METHOD_NONE, ""}},
       "(\"server doesn\\'t support any of our available authentication "
       "methods\")"},
      {"socks5 with user name and password", with_socks5_credentials,
       "192.0.2.1", PROXY_TYPE_SOCKS5, hex("05 02 00 02"),
       PROXY_SOCKS5_WANT_AUTH_METHOD_RFC1929,
       {{hex("05 02"), 0, PROXY_SOCKS5_WANT_AUTH_RFC1929_OK,
         hex("01 03") + "vek" + hex("06") + "secret"},
        {hex("01 00"), 0, PROXY_SOCKS5_WANT_CONNECT_OK, socks5_connect_ipv4},
        {socks5_granted, 1, PROXY_CONNECTED, ""}},
       "SOCKS 5 client: authentication successful."},
      {"socks5 credentials not needed", with_socks5_credentials, "192.0.2.1",
       PROXY_TYPE_SOCKS5, hex("05 02 00 02"),
       PROXY_SOCKS5_WANT_AUTH_METHOD_RFC1929,
       {{hex("05 00"), 0, PROXY_SOCKS5_WANT_CONNECT_OK, socks5_connect_ipv4}},
       "we have auth details but server doesn't require authentication."},
      {"socks5 wrong password", with_socks5_credentials, "192.0.2.1",
       PROXY_TYPE_SOCKS5, hex("05 02 00 02"),
       PROXY_SOCKS5_WANT_AUTH_METHOD_RFC1929,
       {{hex("05 02"), 0, PROXY_SOCKS5_WANT_AUTH_RFC1929_OK,
         hex("01 03") + "vek" + hex("06") + "secret"},
        {hex("01 01"), -1, PROXY_SOCKS5_WANT_AUTH_RFC1929_OK, ""}},
       "(\"authentication failed\")"},
      {"socks5 connect refused", {}, "192.0.2.1", PROXY_TYPE_SOCKS5,
       hex("05 01 00"), PROXY_SOCKS5_WANT_AUTH_METHOD_NONE,
       {{hex("05 00"), 0, PROXY_SOCKS5_WANT_CONNECT_OK, socks5_connect_ipv4},
        {hex("05 05 00 01 00 00 00 00 00 00"), -1,
         PROXY_SOCKS5_WANT_CONNECT_OK, ""}},
       "(\"Connection refused\")"},
      {"socks5 short connect reply waits", {}, "192.0.2.1",
       PROXY_TYPE_SOCKS5, hex("05 01 00"), PROXY_SOCKS5_WANT_AUTH_METHOD_NONE,
       {{hex("05 00"), 0, PROXY_SOCKS5_WANT_CONNECT_OK, socks5_connect_ipv4},
        {hex("05 00 00 01 c0 00"), 0, PROXY_SOCKS5_WANT_CONNECT_OK, ""},
        {hex("02 01 23 29"), 1, PROXY_CONNECTED, ""}},
       nullptr},
      {"socks5 name reply needs 12 bytes", {}, "192.0.2.1", PROXY_TYPE_SOCKS5,
       hex("05 01 00"), PROXY_SOCKS5_WANT_AUTH_METHOD_NONE,
       {{hex("05 00"), 0, PROXY_SOCKS5_WANT_CONNECT_OK, socks5_connect_ipv4},
        {hex("05 00 00 03 05") + "relay" + hex("23"), 0,
         PROXY_SOCKS5_WANT_CONNECT_OK, ""},
        {hex("29"), 1, PROXY_CONNECTED, ""}},
       nullptr},
      {"socks5 unknown address type", {}, "192.0.2.1", PROXY_TYPE_SOCKS5,
       hex("05 01 00"), PROXY_SOCKS5_WANT_AUTH_METHOD_NONE,
       {{hex("05 00"), 0, PROXY_SOCKS5_WANT_CONNECT_OK, socks5_connect_ipv4},
        {hex("05 00 00 02 00 00"), -1, PROXY_SOCKS5_WANT_CONNECT_OK, ""}},
       "invalid response to connect request"},
      {"socks5 to IPv6", {}, "2001:db8::1", PROXY_TYPE_SOCKS5,
       hex("05 01 00"), PROXY_SOCKS5_WANT_AUTH_METHOD_NONE,
       {{hex("05 00"), 0, PROXY_SOCKS5_WANT_CONNECT_OK,
         hex("05 01 00 04 20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 01 "
             "23 29")}},
       nullptr},
      {"https granted", {}, "192.0.2.1", PROXY_TYPE_CONNECT,
       "CONNECT 192.0.2.1:9001 HTTP/1.0\r\n\r\n", PROXY_HTTPS_WANT_CONNECT_OK,
       {{"HTTP/1.0 200 OK\r\n", 0, PROXY_HTTPS_WANT_CONNECT_OK, ""},
        {"\r\n", 1, PROXY_CONNECTED, ""}},
       "https proxy response not all here yet. Waiting."},
      {"https 200 without reason", {}, "192.0.2.1", PROXY_TYPE_CONNECT,
       "CONNECT 192.0.2.1:9001 HTTP/1.0\r\n\r\n", PROXY_HTTPS_WANT_CONNECT_OK,
       {{"HTTP/1.0 200\r\n\r\n", 1, PROXY_CONNECTED, ""}},
       "HTTPS connect for 192.0.2.1 successful! (200 \"[no reason given]\")"},
      {"https 403", {}, "192.0.2.1", PROXY_TYPE_CONNECT,
       "CONNECT 192.0.2.1:9001 HTTP/1.0\r\n\r\n", PROXY_HTTPS_WANT_CONNECT_OK,
       {{"HTTP/1.1 403 Forbidden\r\n\r\n", -1, PROXY_HTTPS_WANT_CONNECT_OK,
         ""}},
       "The https proxy refused to allow connection to 192.0.2.1 (status "
       "code 403, \"Forbidden\"). Closing."},
      {"https other status", {}, "192.0.2.1", PROXY_TYPE_CONNECT,
       "CONNECT 192.0.2.1:9001 HTTP/1.0\r\n\r\n", PROXY_HTTPS_WANT_CONNECT_OK,
       {{"HTTP/1.0 407 Proxy Authentication Required\r\n\r\n", -1,
         PROXY_HTTPS_WANT_CONNECT_OK, ""}},
       "The https proxy sent back an unexpected status code 407 (\"Proxy "
       "Authentication Required\"). Closing."},
      {"https unparseable", {}, "192.0.2.1", PROXY_TYPE_CONNECT,
       "CONNECT 192.0.2.1:9001 HTTP/1.0\r\n\r\n", PROXY_HTTPS_WANT_CONNECT_OK,
       {{"SOCKS/5 200 OK\r\n\r\n", -1, PROXY_HTTPS_WANT_CONNECT_OK, ""}},
       "Unparseable headers from proxy (OR connection"},
      {"https oversized", {}, "192.0.2.1", PROXY_TYPE_CONNECT,
       "CONNECT 192.0.2.1:9001 HTTP/1.0\r\n\r\n", PROXY_HTTPS_WANT_CONNECT_OK,
       {{"HTTP/1.0 200 OK\r\nX: " + std::string(50000, 'x') + "\r\n\r\n", -1,
         PROXY_HTTPS_WANT_CONNECT_OK, ""}},
       "Your https proxy sent back an oversized response. Closing."},
      {"https with authenticator",
       [](or_options_t *o) { o->HTTPSProxyAuthenticator = vek_strdup("u:p"); },
       "192.0.2.1", PROXY_TYPE_CONNECT,
       "CONNECT 192.0.2.1:9001 HTTP/1.1\r\nHost: 192.0.2.1:9001\r\n"
       "Proxy-Authorization: Basic dTpw\r\n\r\n",
       PROXY_HTTPS_WANT_CONNECT_OK, {}, nullptr},
      {"https long authenticator kept whole",
       [&](or_options_t *o) {
         // The lambda refers to the local string, which was declared before the rows and so
         // outlives them. The option gets its own copy.
         o->HTTPSProxyAuthenticator = vek_strdup(long_authenticator.c_str());
       },
       "192.0.2.1", PROXY_TYPE_CONNECT,
       "CONNECT 192.0.2.1:9001 HTTP/1.1\r\nHost: 192.0.2.1:9001\r\n"
       "Proxy-Authorization: Basic " + long_base64 + "\r\n\r\n",
       PROXY_HTTPS_WANT_CONNECT_OK, {}, nullptr},
      {"https to IPv6", {}, "2001:db8::1", PROXY_TYPE_CONNECT,
       "CONNECT [2001:db8::1]:9001 HTTP/1.0\r\n\r\n",
       PROXY_HTTPS_WANT_CONNECT_OK, {}, nullptr},
      {"haproxy IPv4", {}, "192.0.2.1", PROXY_TYPE_HAPROXY,
       "PROXY TCP4 0.0.0.0 192.0.2.1 0 9001\r\n", PROXY_HAPROXY_WAIT_FOR_FLUSH,
       {}, nullptr},
      {"haproxy IPv6", {}, "2001:db8::1", PROXY_TYPE_HAPROXY,
       "PROXY TCP6 :: 2001:db8::1 0 9001\r\n", PROXY_HAPROXY_WAIT_FOR_FLUSH, {},
       nullptr},
  };
  for (const handshake_row_t &row : rows) {
    SCOPED_TRACE(row.name);
    // A new capture for each row, so that a message of an earlier row cannot satisfy this one.
    log_capture logs;
    // Installed before the connection is made and the request is built, since the credentials in
    // the options decide which authentication methods are offered.
    install(row.options);
    connection_t *conn = or_conn_to(row.dest, 9001);
    ASSERT_EQ(0, connection_proxy_connect(conn, row.type));
    // Also empties the output, so the first step sees only the reply to its own answer.
    EXPECT_EQ(row.first_message, take_output(conn));
    EXPECT_EQ(row.first_state, conn->proxy_state);
    for (size_t i = 0; i < row.steps.size(); ++i) {
      // Adds the index of the step to a failure message, since several steps of a row can expect
      // the same result.
      SCOPED_TRACE(i);
      const step_t &step = row.steps[i];
      // The buffer is not cleared between steps. After "05" the answer "00" completes the two-byte
      // choice of a method, which works only because the first byte was left unread.
      buf_add(conn->inbuf, step.answer.data(), step.answer.size());
      EXPECT_EQ(step.result, connection_read_proxy_handshake(conn));
      EXPECT_EQ(step.state_after, conn->proxy_state);
      EXPECT_EQ(step.sent, take_output(conn));
    }
    // Rows with a null text are about bytes and states only.
    if (row.log_text) {
      EXPECT_TRUE(logs.has(row.log_text)) << logs.dump();
    }
  }
}

TEST_F(ProxyTest, RefusalsAreWarnedOnceWithTheProxysReasonEscaped) {
  log_capture logs;
  connection_t *conn = or_conn_to("192.0.2.1", 9001);
  ASSERT_EQ(0, connection_proxy_connect(conn, PROXY_TYPE_CONNECT));
  const std::string answer = "HTTP/1.0 403 No\r\n\r\n";
  buf_add(conn->inbuf, answer.data(), answer.size());
  EXPECT_EQ(-1, connection_read_proxy_handshake(conn));
  // Counted and not just searched for, because a second warning for the same refusal would be a
  // failure.
  EXPECT_EQ(1, logs.count("Proxy Client: unable to connect OR connection"));
  EXPECT_TRUE(logs.has(LOG_WARN, "(status code 403, \"No\")"));

  // A SOCKS refusal names the proxy's reason; an HTTPS one has none.
  log_capture socks_logs;
  connection_t *socks = or_conn_to("192.0.2.1", 9001);
  ASSERT_EQ(0, connection_proxy_connect(socks, PROXY_TYPE_SOCKS5));
  // In SOCKS 5 the method ff says that the proxy accepts none of those offered.
  const std::string refused = hex("05 ff");
  buf_add(socks->inbuf, refused.data(), refused.size());
  EXPECT_EQ(-1, connection_read_proxy_handshake(socks));
  // The reason is escaped before it is logged, so the apostrophe appears with a backslash in
  // front. The address is scrubbed.
  EXPECT_TRUE(socks_logs.has(
      LOG_WARN, "Proxy Client: unable to connect OR connection "
                "(uninitialized) with [scrubbed] (\"server doesn\\'t support "
                "any of our available authentication methods\")"));
}

// When no request can be built the call must fail cleanly: nothing in the output buffer and the
// state still 0, so that no half-made message reaches a proxy.
TEST_F(ProxyTest, SendingFailsWithoutAMessageToSend) {
  struct row_t {
    const char *name;
    // Null asks for a connection whose address is unspecified.
    const char *dest;
    int type;
    // Null means that the text of the log is not checked.
    const char *warning;
  };
  const row_t rows[] = {
      {"socks4 to IPv6", "2001:db8::1", PROXY_TYPE_SOCKS4,
       "SOCKS4 client is incompatible with IPv6"},
      {"haproxy to an unspecified address", nullptr, PROXY_TYPE_HAPROXY,
       nullptr},
      {"no such proxy type", "192.0.2.1", 7, "Invalid proxy protocol, 7"},
      {"no proxy", "192.0.2.1", PROXY_TYPE_NONE, "Invalid proxy protocol, 0"},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    log_capture logs;
    connection_t *conn = or_conn_to(row.dest ? row.dest : "192.0.2.1", 9001);
    // Done after the connection exists, because or_conn_to() needs an address it can parse to
    // choose the family.
    if (!row.dest)
      vek_addr_make_unspec(&conn->addr);
    EXPECT_EQ(-1, connection_proxy_connect(conn, row.type));
    EXPECT_EQ("", take_output(conn));
    EXPECT_EQ(0u, conn->proxy_state);
    if (row.warning) {
      EXPECT_TRUE(logs.has(row.warning)) << logs.dump();
    }
  }
}

// These states expect no answer from a proxy. Reading in one of them must fail with an error in
// the log instead of waiting for more.
TEST_F(ProxyTest, ReadingInAStateWithoutAnAnswerIsABug) {
  for (uint8_t state : {PROXY_NONE, PROXY_INFANT,
                        PROXY_HAPROXY_WAIT_FOR_FLUSH, PROXY_CONNECTED}) {
    // Converted because a uint8_t would be printed as a character.
    SCOPED_TRACE(int(state));
    log_capture logs;
    connection_t *conn = or_conn_to("192.0.2.1", 9001);
    // Set by hand, since no handshake is started here.
    conn->proxy_state = state;
    // With input waiting, the failure has to come from the state and not from a lack of data.
    buf_add(conn->inbuf, "xx", 2);
    EXPECT_EQ(-1, connection_read_proxy_handshake(conn));
    EXPECT_TRUE(logs.has(LOG_ERR, "Invalid proxy_state for reading, " +
                                      std::to_string(state)));
    // Both bytes are still there: the failure consumes no input.
    EXPECT_EQ(2u, connection_get_inbuf_len(conn));
  }
}

// SOCKS 5 has no field for a transport's arguments, so they travel as user name and password. Each
// field has a one-byte length and holds at most 255 bytes, so longer arguments are split, and 510
// bytes fill both.
TEST_F(ProxyTest, TransportArgumentsBecomeTheCredentials) {
  struct row_t {
    const char *name;
    size_t args_len;  // of the whole "k=..." argument
    // How many bytes go into the user name: all of them up to 255, and 255 beyond that.
    size_t user_len;
    // Arguments that fit into the user name leave nothing for the password. A single zero byte is
    // sent then, because the protocol does not allow an empty password.
    std::string pass;  // empty: the rest of the arguments
  };
  const row_t rows[] = {
      {"short arguments, one-byte password", 10, 10, std::string(1, '\0')},
      {"exactly one field", 255, 255, std::string(1, '\0')},
      {"split after 255 bytes", 300, 255, ""},
      {"both fields full", 510, 255, ""},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    // The two characters of "k=" are part of the length, hence the subtraction.
    const std::string args = "k=" + std::string(row.args_len - 2, 'v');
    configure_pt_bridge(("obfs4 192.0.2.1:9001 " + args).c_str());
    connection_t *conn = or_conn_to("192.0.2.1", 9001);
    // The connection counts as using a pluggable transport, yet the handshake itself is the
    // ordinary SOCKS 5 one.
    ASSERT_EQ(PROXY_TYPE_PLUGGABLE, conn_get_proxy_type(conn));
    ASSERT_EQ(0, connection_proxy_connect(conn, PROXY_TYPE_SOCKS5));
    // Both methods are offered although the options hold no SOCKS credentials, so the arguments
    // alone are enough to offer a password.
    EXPECT_EQ(hex("05 02 00 02"), take_output(conn));
    log_capture logs;
    buf_add(conn->inbuf, "\x05\x02", 2);
    ASSERT_EQ(0, connection_read_proxy_handshake(conn));
    // For 300 bytes of arguments this is the last 300 - 255 = 45.
    const std::string pass =
        row.pass.empty() ? args.substr(row.user_len) : row.pass;
    // Version 1 of the password exchange, then each field after its length byte. For 300 bytes the
    // lengths are ff and 2d, that is 255 and 45.
    EXPECT_EQ(hex("01") + char(row.user_len) + args.substr(0, row.user_len) +
                  char(pass.size()) + pass,
              take_output(conn));
    // Bridge arguments can contain secrets, so even their first ten characters must not show up in
    // a message.
    EXPECT_FALSE(logs.has(args.substr(0, 10))) << "arguments logged";
  }
}

// SOCKS 4 has only a user id, which ends with a zero byte. The arguments are put there whole, and
// the space between them in the bridge line becomes a semicolon.
TEST_F(ProxyTest, TransportArgumentsBecomeTheSocks4UserId) {
  configure_pt_bridge("obfs4 192.0.2.1:9001 cert=abc iat-mode=0");
  log_capture logs;
  connection_t *conn = or_conn_to("192.0.2.1", 9001);
  ASSERT_EQ(0, connection_proxy_connect(conn, PROXY_TYPE_SOCKS4));
  EXPECT_EQ(hex("04 01 23 29 c0 00 02 01") + "cert=abc;iat-mode=0" + hex("00"),
            take_output(conn));
  EXPECT_FALSE(logs.has("cert=abc"));
}

// Asks three functions about the same connection, namely the type, the address and port, and the
// warning after a failure, and expects them to agree.
TEST_F(ProxyTest, WhichProxyAConnectionUses) {
  struct row_t {
    const char *name;
    options_edit_t edit;
    int type;
    const char *proxy;  // address:port of the proxy
  };
  // Builds an edit that configures one proxy. It takes pointers to members, so the same code
  // serves all four groups of options.
  auto set = [](char *or_options_t::*option, vek_addr_t or_options_t::*addr,
                uint16_t or_options_t::*port, const char *where,
                uint16_t p) {
    // Captured by value, because the lambda runs long after the arguments of this call are gone.
    // The pointer in where stays valid since it refers to a string literal.
    return [=](or_options_t *o) {
      o->*option = vek_strdup(where);
      // Installing options here does not parse the proxy strings, so the address and port normally
      // derived from them are filled in by hand.
      vek_addr_parse(&(o->*addr), where);
      o->*port = p;
    };
  };
  const auto https = set(&or_options_t::HTTPSProxy,
                         &or_options_t::HTTPSProxyAddr_,
                         &or_options_t::HTTPSProxyPort_, "127.0.0.2", 443);
  const auto socks4 = set(&or_options_t::Socks4Proxy,
                          &or_options_t::Socks4ProxyAddr_,
                          &or_options_t::Socks4ProxyPort_, "127.0.0.3", 1080);
  const auto socks5 = set(&or_options_t::Socks5Proxy,
                          &or_options_t::Socks5ProxyAddr_,
                          &or_options_t::Socks5ProxyPort_, "127.0.0.4", 1081);
  const auto tcp = set(&or_options_t::TCPProxy, &or_options_t::TCPProxyAddr_,
                       &or_options_t::TCPProxyPort_, "127.0.0.5", 8080);
  // The combined rows set two proxies at once to show which one is preferred. Their order inside
  // the lambda has no effect, as each edit writes different fields.
  const row_t rows[] = {
      {"none", {}, PROXY_TYPE_NONE, nullptr},
      {"https", https, PROXY_TYPE_CONNECT, "127.0.0.2:443"},
      {"socks4", socks4, PROXY_TYPE_SOCKS4, "127.0.0.3:1080"},
      {"socks5", socks5, PROXY_TYPE_SOCKS5, "127.0.0.4:1081"},
      {"tcp proxy", tcp, PROXY_TYPE_HAPROXY, "127.0.0.5:8080"},
      {"https wins over socks5",
       [&](or_options_t *o) {
         socks5(o);
         https(o);
       },
       PROXY_TYPE_CONNECT, "127.0.0.2:443"},
      {"socks4 wins over tcp proxy",
       [&](or_options_t *o) {
         tcp(o);
         socks4(o);
       },
       PROXY_TYPE_SOCKS4, "127.0.0.3:1080"},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    install(row.edit);
    log_capture logs;
    connection_t *conn = or_conn_to("192.0.2.1", 9001);
    EXPECT_EQ(row.type, conn_get_proxy_type(conn));
    vek_addr_t addr;
    // These start with values no row expects, so a result that was never written is noticed, even
    // where the right answer is 0.
    uint16_t port = 1;
    int type = -1, is_pt = -1;
    // Having no proxy is not an error: the call still returns 0 and reports type none, an
    // unspecified address and port 0.
    ASSERT_EQ(0, get_proxy_addrport(&addr, &port, &type, &is_pt, conn));
    EXPECT_EQ(row.type, type);
    EXPECT_EQ(0, is_pt);
    log_failed_proxy_connection(conn);
    if (row.proxy) {
      EXPECT_EQ(row.proxy, std::string(fmt_addrport(&addr, port)));
    } else {
      EXPECT_EQ(AF_UNSPEC, vek_addr_family(&addr));
      EXPECT_EQ(0, port);
    }
    const std::string name = proxy_type_to_string(row.type);
    // The warning is logged whenever the lookup succeeds, and so also in the row without a proxy,
    // where the unspecified address is printed.
    EXPECT_TRUE(logs.has(LOG_WARN,
                         "The connection to the " + name +
                             " proxy server at " +
                             (row.proxy ? row.proxy : fmt_addrport(&addr, 0)) +
                             " just failed. Make sure that the proxy server "
                             "is up and running."))
        << logs.dump();
  }
}

TEST_F(ProxyTest, BridgeTransportsComeFirst) {
  configure_pt_bridge("obfs4 192.0.2.1:9001 cert=abc");
  // Has to follow configure_pt_bridge(), which installs new options and would discard this one.
  // The type depends on the string alone, so address and port are not needed here.
  get_options_mutable()->Socks5Proxy = vek_strdup("127.0.0.4:1081");
  log_capture logs;
  connection_t *bridge = or_conn_to("192.0.2.1", 9001);
  // No bridge is configured at this address, so the link falls back to the general SOCKS 5 proxy.
  connection_t *other = or_conn_to("192.0.2.2", 9001);
  EXPECT_EQ(PROXY_TYPE_PLUGGABLE, conn_get_proxy_type(bridge));
  EXPECT_EQ(PROXY_TYPE_SOCKS5, conn_get_proxy_type(other));
  vek_addr_t addr;
  uint16_t port = 0;
  int type = 0, is_pt = 0;
  ASSERT_EQ(0, get_proxy_addrport(&addr, &port, &type, &is_pt, bridge));
  // The address of the transport and not of the bridge, since the transport is what the connection
  // is opened to.
  EXPECT_EQ("127.0.0.1:4999", std::string(fmt_addrport(&addr, port)));
  EXPECT_EQ(PROXY_TYPE_SOCKS5, type);  // the transport's SOCKS version
  EXPECT_EQ(1, is_pt);
  log_failed_proxy_connection(bridge);
  EXPECT_TRUE(logs.has("The connection to the pluggable transports SOCKS "
                       "proxy server at 127.0.0.1:4999 just failed."));

  // A bridge whose transport is not configured: no proxy can be named.
  pt_free_all();
  // A separate capture, because the first one already holds a "just failed" message.
  log_capture missing;
  EXPECT_EQ(-1, get_proxy_addrport(&addr, &port, &type, &is_pt, bridge));
  log_failed_proxy_connection(bridge);
  EXPECT_FALSE(missing.has("just failed"));
}

TEST_F(ProxyTest, Names) {
  // Indexed by the numeric proxy type, so the order has to follow the constants, with the
  // pluggable type last at 5.
  const char *const types[] = {"NULL", "HTTP", "SOCKS4", "SOCKS5", "HAPROXY",
                               "pluggable transports SOCKS"};
  for (int t = 0; t <= PROXY_TYPE_PLUGGABLE; ++t)
    EXPECT_STREQ(types[t], proxy_type_to_string(t));
  // An unknown type is a fatal error. The wrapper sends errors to standard error, the only output
  // a death test matches its pattern against.
  EXPECT_DEATH(with_errors_on_stderr([] { (void)proxy_type_to_string(6); }),
               "proxy_type");
  EXPECT_STREQ("PROXY_NONE", connection_proxy_state_to_string(0));
  EXPECT_STREQ("PROXY_SOCKS5_WANT_AUTH_RFC1929_OK",
               connection_proxy_state_to_string(6));
  EXPECT_STREQ("PROXY_CONNECTED", connection_proxy_state_to_string(9));
  // Unlike a wrong proxy type, a state beyond the last one, 9, gives a placeholder and does not
  // end the program.
  EXPECT_STREQ("???", connection_proxy_state_to_string(10));
}

}  // namespace
