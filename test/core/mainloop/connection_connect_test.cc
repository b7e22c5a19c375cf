// Outbound connects on loopback: TCP and local sockets, the bind-address
// rule, refusal while the network is disabled, the constrained buffers,
// the client's family diagnostics, and the client's address-change check
// with the interface address under the test's control.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/config/config.h"
#include "app/config/config_test_util.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/address_change_internal.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/connection_connect.h"
#include "core/mainloop/connection_st.h"
#include "core/mainloop/netstatus.h"
#include "core/or/conn_type.h"
#include "feature/dircommon/dir_connection_st.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/net/address.h"
#include "lib/net/socket.h"
#include "lib/wallclock/approx_time.h"
#include "support/log_capture.h"
#include "support/loopback_listener.h"
#include "support/scoped_options.h"
#include "support/temp_dir.h"

namespace {

using options_edit_t = std::function<void(or_options_t *)>;

// The parse result is not checked, so TEXT must be a valid address literal.
vek_addr_t addr_of(const char *text) {
  vek_addr_t a;
  vek_addr_parse(&a, text);
  return a;
}

// Gives each test default options and a list of its connections. Tests change options through
// install() and create connections through new_conn(), so that TearDown() can undo both.
struct ConnectTest : testing::Test {
  static void SetUpTestSuite() {
    // GoogleTest runs this once per suite, and AddressChangeTest inherits it, so in one process
    // libevent may already be set up when it runs again.
    if (!vek_libevent_is_initialized()) {
      vek_libevent_cfg_t cfg{};
      vek_libevent_initialize(&cfg);
    }
    options_mgr_for_test();
  }
  void SetUp() override {
    // The rate limiters of the warnings count from the cached clock.
    update_approx_time(time(nullptr));
    // An empty edit function means plain default options.
    install({});
  }
  void TearDown() override {
    for (connection_t *c : conns_) {
      // A connection enters the array only if its connect got far enough; one that was refused is
      // still outside it and is just freed.
      if (connection_in_array(c))
        connection_remove(c);
      connection_free(c);
    }
    // Puts defaults back, so that an edited option, such as a disabled network, does not outlive
    // its test.
    install({});
  }

  // Each call starts from fresh defaults, so edits do not add up from one table row to the next.
  // The edit runs before the options are handed to netstatus and put in force.
  void install(const options_edit_t &edit) {
    or_options_t *options = options_new();
    options_init(options);
    // Calling an empty std::function would throw, so the default case skips the edit.
    if (edit)
      edit(options);
    netstatus_set_options(options);
    // emplace() destroys the previous scoped_options before building the new one, so two sets are
    // not held at the same time.
    installed_.emplace(options, scoped_options::owned);
  }

  connection_t *new_conn(int type, int family) {
    connection_t *conn = connection_new(type, family);
    // Recorded at creation, not after a successful connect, so connections whose connect fails are
    // freed as well.
    conns_.push_back(conn);
    return conn;
  }

  // The address the peer accepted on LISTENER sees CONN's connect from.
  static std::string peer_of_accepted(const loopback_listener &listener) {
    // Reads the connecting side's local address from the accepted end, which shows whether a bind
    // took place. If nothing was accepted it returns a readable text, so the caller's comparison
    // fails with a clear message.
    int fd = listener.accept_one();
    if (fd < 0)
      return "<nothing accepted>";
    sockaddr_storage ss = {};
    socklen_t len = sizeof(ss);
    getpeername(fd, reinterpret_cast<sockaddr *>(&ss), &len);
    vek_addr_t peer;
    uint16_t port = 0;
    vek_addr_from_sockaddr(&peer, reinterpret_cast<sockaddr *>(&ss), &port);
    loopback_listener::close_fd(fd);
    return fmt_addr(&peer);
  }

  std::vector<connection_t *> conns_;
  std::optional<scoped_options> installed_;
};

TEST_F(ConnectTest, TcpConnectAddsTheConnection) {
  loopback_listener listener;
  ASSERT_TRUE(listener.ok());
  connection_t *conn = new_conn(CONN_TYPE_EXIT, AF_INET);
  const vek_addr_t dest = addr_of("127.0.0.1");
  int socket_error = 0;
  const int r = connection_connect(conn, "127.0.0.1", &dest,
                                   uint16_t(listener.port()), &socket_error);
  // Both results count as success, since a loopback connect may or may not have completed by the
  // time the call returns.
  EXPECT_TRUE(r == 0 || r == 1) << r;
  EXPECT_EQ(0, socket_error);
  EXPECT_GE(conn->s, 0);
  EXPECT_TRUE(connection_in_array(conn));
  // The accepted socket proves that the connect really reached the listener, beyond what the
  // return value says.
  EXPECT_EQ("127.0.0.1", peer_of_accepted(listener));
}

TEST_F(ConnectTest, BindAddressRule) {
  struct row_t {
    const char *name;
    const char *any, *or_addr, *exit_addr;
    int conn_type;
    sa_family_t family;
    const char *expected;  // null: no bind
  };
  // Together the rows fix the order of choice: the address for the connection's own purpose comes
  // first, then the general one, and either counts only for the matching family. Directory fetches
  // share the OR address with relay links.
  const row_t rows[] = {
      {"nothing configured", nullptr, nullptr, nullptr, CONN_TYPE_EXIT,
       AF_INET, nullptr},
      {"exit falls back to the general address", "192.0.2.7", nullptr,
       nullptr, CONN_TYPE_EXIT, AF_INET, "192.0.2.7"},
      {"exit address wins for exits", "192.0.2.7", "192.0.2.8", "192.0.2.9",
       CONN_TYPE_EXIT, AF_INET, "192.0.2.9"},
      {"OR address for relay links", "192.0.2.7", "192.0.2.8", "192.0.2.9",
       CONN_TYPE_OR, AF_INET, "192.0.2.8"},
      {"OR address for directory fetches", nullptr, "192.0.2.8", "192.0.2.9",
       CONN_TYPE_DIR, AF_INET, "192.0.2.8"},
      {"exit address is for exits only", nullptr, nullptr, "192.0.2.9",
       CONN_TYPE_OR, AF_INET, nullptr},
      {"the family must match", "192.0.2.7", nullptr, nullptr, CONN_TYPE_OR,
       AF_INET6, nullptr},
      {"IPv6", "2001:db8::7", nullptr, nullptr, CONN_TYPE_OR, AF_INET6,
       "2001:db8::7"},
      {"local sockets never bind", "192.0.2.7", nullptr, nullptr,
       CONN_TYPE_OR, AF_UNIX, nullptr},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    install([&](or_options_t *o) {
      // A pointer to rows of two slots, indexed first by purpose and then by family: slot 0 holds
      // IPv4 and slot 1 IPv6.
      vek_addr_t(*table)[2] = o->OutboundBindAddress_;
      const std::pair<const char *, int> settings[] = {
          {row.any, OUTBOUND_ADDR_ANY},
          {row.or_addr, OUTBOUND_ADDR_OR},
          {row.exit_addr, OUTBOUND_ADDR_EXIT}};
      for (const auto &[text, purpose] : settings) {
        // A null text leaves its slot as options_init() set it, which stands for an address that
        // is not configured.
        if (!text)
          continue;
        const vek_addr_t a = addr_of(text);
        vek_addr_copy(&table[purpose][a.family == AF_INET6], &a);
      }
    });
    const vek_addr_t *got =
        conn_get_outbound_address(row.family, get_options(), row.conn_type);
    if (row.expected) {
      // ASSERT stops the test here, so a missing address is not passed on to fmt_addr().
      ASSERT_NE(nullptr, got);
      EXPECT_EQ(row.expected, std::string(fmt_addr(got)));
    } else {
      EXPECT_EQ(nullptr, got);
    }
  }
}

TEST_F(ConnectTest, LoopbackDestinationsNeverBind) {
  install([](or_options_t *o) {
    const vek_addr_t a = addr_of("127.0.0.2");
    vek_addr_copy(&o->OutboundBindAddress_[OUTBOUND_ADDR_ANY][0], &a);
  });
  loopback_listener listener;
  ASSERT_TRUE(listener.ok());
  connection_t *conn = new_conn(CONN_TYPE_EXIT, AF_INET);
  const vek_addr_t dest = addr_of("127.0.0.1");
  int socket_error = 0;
  ASSERT_GE(connection_connect(conn, "127.0.0.1", &dest,
                               uint16_t(listener.port()), &socket_error),
            0);
  EXPECT_EQ("127.0.0.1", peer_of_accepted(listener));
}

TEST_F(ConnectTest, LocalSocketPaths) {
  temp_dir dir;
  // Paths of exactly LEN characters inside DIR.
  auto path_of_len = [&](size_t len) {
    // LEN must be at least the length of the directory's path plus the name, because the
    // subtraction below is unsigned and would wrap. If that prefix has 30 characters, a LEN of 107
    // adds 77 times 'x'.
    std::string p = dir.sub("s");
    p += std::string(len - p.size(), 'x');
    return p;
  };
  // On Linux sun_path holds 108 bytes, so 107 characters plus the terminating zero are the longest
  // path that fits.
  const std::string fits = path_of_len(107);
  loopback_listener listener(fits);
  ASSERT_TRUE(listener.ok());
  {
    log_capture logs;
    connection_t *conn = new_conn(CONN_TYPE_CONTROL, AF_UNIX);
    int socket_error = 0;
    EXPECT_GE(connection_connect_unix(conn, fits.c_str(), &socket_error), 0);
    EXPECT_EQ(0, socket_error);
    // Accepting the connection shows that the full path was used; a truncated one would not have
    // reached this listener.
    int fd = listener.accept_one();
    EXPECT_GE(fd, 0);
    loopback_listener::close_fd(fd);
  }
  {
    log_capture logs;
    // The count is taken before the attempt, so a socket left open on the failure path would show
    // up in the comparison below.
    const int open_before = get_n_open_sockets();
    connection_t *conn = new_conn(CONN_TYPE_CONTROL, AF_UNIX);
    // With 108 characters there is no room left for the terminating zero, so the call has to fail
    // with ENAMETOOLONG.
    const std::string too_long = path_of_len(108);
    int socket_error = 0;
    EXPECT_EQ(-1,
              connection_connect_unix(conn, too_long.c_str(), &socket_error));
    EXPECT_EQ(ENAMETOOLONG, socket_error);
    EXPECT_EQ(open_before, get_n_open_sockets());
    EXPECT_FALSE(connection_in_array(conn));
    const captured_log_t *warning = logs.find("is too long for an AF_UNIX");
    ASSERT_NE(nullptr, warning);
    EXPECT_EQ(LOG_WARN, warning->severity);
    EXPECT_TRUE(warning->msg.ends_with("socket\n")) << warning->msg;
  }
  {
    // Nobody listens at this path: the connect fails at once and the
    // socket is closed again.
    log_capture logs;
    const int open_before = get_n_open_sockets();
    connection_t *conn = new_conn(CONN_TYPE_CONTROL, AF_UNIX);
    int socket_error = 0;
    EXPECT_EQ(-1, connection_connect_unix(conn, dir.sub("none").c_str(),
                                          &socket_error));
    EXPECT_EQ(ENOENT, socket_error);
    EXPECT_EQ(open_before, get_n_open_sockets());
    // The connection must not keep the number of a closed descriptor, since the system may give
    // that number to another socket.
    EXPECT_EQ(-1, conn->s);
    EXPECT_TRUE(logs.has(LOG_INFO, "connect() to socket failed: "));
  }
}

TEST_F(ConnectTest, DisabledNetworkOpensNoSocket) {
  install([](or_options_t *o) { o->DisableNetwork = 1; });
  log_capture logs;
  loopback_listener listener;
  // Counted after the listener exists, so that the listener's own socket does not disturb the
  // comparison.
  const int open_before = get_n_open_sockets();
  connection_t *conn = new_conn(CONN_TYPE_EXIT, AF_INET);
  const vek_addr_t dest = addr_of("127.0.0.1");
  // Both attempts must fail alike; the second one exists to show that the warning is limited while
  // the error is still returned.
  for (int attempt = 0; attempt < 2; ++attempt) {
    int socket_error = 0;
    EXPECT_EQ(-1, connection_connect(conn, "127.0.0.1", &dest,
                                     uint16_t(listener.port()),
                                     &socket_error));
    EXPECT_EQ(ENETUNREACH, socket_error);
  }
  EXPECT_EQ(open_before, get_n_open_sockets());
  EXPECT_EQ(-1, conn->s);
  // Rate-limited: one warning for both attempts.
  EXPECT_EQ(1, logs.count("Tried to open a socket with DisableNetwork set."));
}

TEST_F(ConnectTest, ConstrainedSocketsGetTheConfiguredBuffers) {
  // Linux silently caps requests above net.core.wmem_max and net.core.rmem_max, so the size has to
  // stay within those limits for the exact comparison below.
  constexpr int size = 131072;
  install([](or_options_t *o) {
    o->ConstrainedSockets = 1;
    o->ConstrainedSockSize = size;
  });
  loopback_listener listener;
  connection_t *conn = new_conn(CONN_TYPE_EXIT, AF_INET);
  const vek_addr_t dest = addr_of("127.0.0.1");
  int socket_error = 0;
  ASSERT_GE(connection_connect(conn, "127.0.0.1", &dest,
                               uint16_t(listener.port()), &socket_error),
            0);
  // One configured size applies to both directions. Linux reports 2 * 131072 = 262144 for each.
  for (int option : {SO_SNDBUF, SO_RCVBUF}) {
    SCOPED_TRACE(option);
    int value = 0;
    socklen_t len = sizeof(value);
    ASSERT_EQ(0, getsockopt(conn->s, SOL_SOCKET, option, &value, &len));
    EXPECT_EQ(2 * size, value);  // Linux doubles what it is given
  }
}

// Links between relays carry lone small cells (flow-control replies)
// behind data not yet acknowledged: they go out at once. Other
// connections keep the system's default.
TEST_F(ConnectTest, OnlyRelayLinksSendSmallWritesAtOnce) {
  const struct {
    const char *name;
    int type;
    int nodelay;
  } rows[] = {{"relay link", CONN_TYPE_OR, 1},
              {"exit stream", CONN_TYPE_EXIT, 0}};
  loopback_listener listener;
  ASSERT_TRUE(listener.ok());
  const vek_addr_t dest = addr_of("127.0.0.1");
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    connection_t *conn = new_conn(row.type, AF_INET);
    int socket_error = 0;
    ASSERT_GE(connection_connect(conn, "127.0.0.1", &dest,
                                 uint16_t(listener.port()), &socket_error),
              0);
    // Starts at a value that is neither on nor off, so a result of 0 must come from getsockopt().
    int value = -1;
    socklen_t len = sizeof(value);
    ASSERT_EQ(0, getsockopt(conn->s, IPPROTO_TCP, TCP_NODELAY, &value, &len));
    // The system may report an enabled option as any nonzero number, so it is reduced to 0 or 1
    // before the comparison.
    EXPECT_EQ(row.nodelay, value != 0 ? 1 : 0);
  }
}

TEST_F(ConnectTest, ClientFamilyDiagnostics) {
  // Expected texts are matched as the start of a logged line, so they may stop before any part
  // that varies.
  const char *const violated =
      "Outgoing Dir connection to 127.0.0.1 violated ClientUseIPv4 0.";
  const char *const using_ipv4 = "Our outgoing connection is using IPv4.";
  const char *const unpreferred =
      "Outgoing connection to 127.0.0.1 doesn't satisfy "
      "ClientPreferIPv6DirPort -1, with ClientUseIPv4 0, and "
      "reachable_addr_use_ipv6 1 (ClientUseIPv6 1 and UseBridges 0).";
  auto ipv6_only = [](or_options_t *o) { o->ClientUseIPv4 = 0; };
  // An empty expected list means that the connect must produce none of the diagnostic lines.
  struct row_t {
    const char *name;
    options_edit_t edit;
    int type;
    std::vector<std::string> expected;  // info lines, in order
  };
  // In this order: the backtrace comes with the first violation only.
  const row_t rows[] = {
      {"defaults", {}, CONN_TYPE_OR, {using_ipv4}},
      {"IPv4 not usable", {ipv6_only}, CONN_TYPE_DIR,
       {violated, "Address came from", using_ipv4, unpreferred}},
      {"second violation", {ipv6_only}, CONN_TYPE_DIR,
       {violated, using_ipv4, unpreferred}},
      {"bridges with no preference",
       [](or_options_t *o) {
         // With bridges in use and the preference left alone, the violation is still logged, but
         // neither the line about using IPv4 nor the one about the preference follows.
         o->ClientUseIPv4 = 0;
         o->UseBridges = 1;
       },
       CONN_TYPE_OR,
       {"Outgoing OR connection to 127.0.0.1 violated ClientUseIPv4 0."}},
      {"IPv6 not usable",
       [](or_options_t *o) { o->ClientUseIPv6 = 0; }, CONN_TYPE_OR, {}},
      {"exits are not diagnosed", {ipv6_only}, CONN_TYPE_EXIT, {}},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    install(row.edit);
    loopback_listener listener;
    // The capture starts after the options are installed and the listener is open, so it holds
    // only what creating and connecting this connection logs.
    log_capture logs;
    connection_t *conn = new_conn(row.type, AF_INET);
    const vek_addr_t dest = addr_of("127.0.0.1");
    int socket_error = 0;
    ASSERT_GE(connection_connect(conn, "127.0.0.1", &dest,
                                 uint16_t(listener.port()), &socket_error),
              0);
    // Collects the diagnostic lines in order and cuts off whatever precedes the marker, so that
    // the expected texts can be compared from position 0.
    std::vector<std::string> said;
    for (const captured_log_t &e : logs.all()) {
      if (e.severity != LOG_INFO)
        continue;
      for (const char *marker :
           {"Outgoing ", "Address came from", "Our outgoing connection"}) {
        const size_t at = e.msg.find(marker);
        if (at != std::string::npos) {
          said.push_back(e.msg.substr(at));
          // A message counts once even if it contains several markers. The search is
          // case-sensitive, so "Our outgoing connection" is not caught by "Outgoing ".
          break;
        }
      }
    }
    // The sizes must agree before the loop below indexes both lists. The dump shows the whole log
    // when they do not.
    ASSERT_EQ(row.expected.size(), said.size()) << logs.dump();
    for (size_t i = 0; i < said.size(); ++i)
      EXPECT_EQ(0u, said[i].find(row.expected[i])) << said[i];
  }
}

// The interface addresses a test machine moves through.
std::vector<std::string> interface_answers;
int interface_queries = 0;
int fake_interface(int, sa_family_t family, vek_addr_t *out) {
  const size_t i = size_t(interface_queries++);
  const std::string &answer =
      interface_answers[std::min(i, interface_answers.size() - 1)];
  if (answer.empty())
    return -1;
  vek_addr_parse(out, answer.c_str());
  // An answer of the wrong family also counts as failure, although OUT has already been written by
  // then.
  return vek_addr_family(out) == family ? 0 : -1;
}

// A socket connected to LISTENER from the local address FROM.
int socket_from(const char *from, const loopback_listener &listener) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  // Port 0 lets the system pick a free local port, while the fixed address is what getsockname()
  // later reports for this socket.
  sockaddr_in sin = {};
  sin.sin_family = AF_INET;
  inet_pton(AF_INET, from, &sin.sin_addr);
  bind(s, reinterpret_cast<sockaddr *>(&sin), sizeof(sin));
  // The same structure is reused for the destination, now that bind() has taken the local address
  // from it.
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sin.sin_port = htons(uint16_t(listener.port()));
  connect(s, reinterpret_cast<sockaddr *>(&sin), sizeof(sin));
  return s;
}

struct AddressChangeTest : ConnectTest {
  void SetUp() override {
    // The base class comes first, since it sets up the clock and options; the fake interface goes
    // in before any check can ask for an address.
    ConnectTest::SetUp();
    client_address_set_interface_fn(fake_interface);
    interface_queries = 0;
  }
  void TearDown() override {
    // Forgets the addresses learnt by this test, so the next one again starts with a first
    // address.
    client_address_change_free_all();
    client_address_set_interface_fn(nullptr);
    for (int &s : sockets_)
      loopback_listener::close_fd(s);
    ConnectTest::TearDown();
  }
  // Runs the check for a connect from FROM while the machine's interface
  // address answers ANSWERS in turn ("" for none); true when it saw a
  // change.
  bool check(const char *from, std::vector<std::string> answers) {
    // Resetting the counter along with the answers makes each check start at its first answer and
    // lets the caller read how many queries that check made.
    interface_answers = std::move(answers);
    interface_queries = 0;
    // A capture per check keeps a notice from an earlier check from being taken for a new change.
    log_capture logs;
    // The sockets stay open until TearDown(), which closes them all.
    sockets_.push_back(socket_from(from, listener_));
    client_check_address_changed(sockets_.back());
    return logs.has(LOG_NOTICE,
                    "Our IP address has changed.  Rotating keys...");
  }
  loopback_listener listener_;
  std::vector<int> sockets_;
};

// Walks one client through a series of connects. Two things are remembered between the checks: the
// local addresses already used, and the interface address. A known local address ends the check
// early; a new one leads to a comparison of the interface address.
TEST_F(AddressChangeTest, FirstAddressIsNoChange) {
  EXPECT_FALSE(check("127.0.0.1", {"192.0.2.1"}));
  EXPECT_EQ(2, interface_queries);  // learnt, then compared
  // Seen before: the interface is not even asked.
  EXPECT_FALSE(check("127.0.0.1", {"192.0.2.99"}));
  EXPECT_EQ(0, interface_queries);
  // A new local address on the same interface address.
  EXPECT_FALSE(check("127.0.0.2", {"192.0.2.1"}));
  // The interface moved: keys rotate once, and the new address is the
  // one compared from now on.
  EXPECT_TRUE(check("127.0.0.3", {"192.0.2.2"}));
  EXPECT_FALSE(check("127.0.0.4", {"192.0.2.2"}));
  // The list of used addresses started over.
  EXPECT_TRUE(check("127.0.0.1", {"192.0.2.3"}));
}

TEST_F(AddressChangeTest, InterfaceLearntLateIsNoChange) {
  // Unknown when the check starts, known when it compares.
  EXPECT_FALSE(check("127.0.0.1", {"", "192.0.2.1"}));
  // The address learnt late in the first check is now the known one, so meeting it again is no
  // change.
  EXPECT_FALSE(check("127.0.0.2", {"192.0.2.1"}));
  EXPECT_TRUE(check("127.0.0.3", {"192.0.2.5"}));
}

TEST_F(AddressChangeTest, NothingToLearnNothingChanges) {
  // The single empty answer repeats, so every query in this check fails and no interface address
  // is ever learnt.
  EXPECT_FALSE(check("127.0.0.1", {""}));
  EXPECT_FALSE(check("127.0.0.2", {""}));
  log_capture logs;
  // Descriptor -1 makes getsockname() fail, and the check ends with a warning.
  client_check_address_changed(-1);
  EXPECT_TRUE(logs.has(LOG_WARN,
                       "getsockname() to check for address change failed: "));
}

TEST_F(AddressChangeTest, OnlyClientsCheckWhenAConnectCompletes) {
  for (const bool relay : {false, true}) {
    SCOPED_TRACE(relay ? "relay" : "client");
    install([&](or_options_t *o) { o->ORPort_set = relay; });
    // These are set directly because the check is reached through connection_finished_connecting()
    // here, not through check().
    interface_answers = {"192.0.2.1"};
    interface_queries = 0;
    connection_t *conn = new_conn(CONN_TYPE_DIR, AF_INET);
    conn->state = DIR_CONN_STATE_CONNECTING;
    conn->s = socket_from(relay ? "127.0.0.6" : "127.0.0.5", listener_);
    vek_take_socket_ownership(conn->s);  // freeing the connection closes it
    EXPECT_EQ(0, connection_finished_connecting(conn));
    // The client makes two queries, one to learn the address and one to compare it; a relay makes
    // none.
    EXPECT_EQ(relay ? 0 : 2, interface_queries);
  }
}

}  // namespace
