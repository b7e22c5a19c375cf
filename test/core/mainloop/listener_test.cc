// Listeners follow the configured ports: kept, closed, opened, rebound;
// DisableNetwork keeps control listeners only; a port that cannot be bound
// fails the call without stopping the others; marked listeners are freed
// (and their Unix socket files removed) by the post-loop pass.
#include <gtest/gtest.h>

#include <event2/event.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/mainloop/connection.h"
#include "core/mainloop/connection_st.h"
#include "core/mainloop/mainloop.h"
#include "core/or/conn_type.h"
#include "app/config/config.h"
#include "app/config/ports.h"
#include "core/or/stream/edge_connection_st.h"
#include "core/or/channel/or_connection_st.h"
#include "core/or/policy/port_cfg_st.h"
#include "core/or/stream/socks_request_st.h"
#include "feature/relay/relay_ports.h"
#include "feature/relay/routermode.h"
#include "feature/control/control_connection_st.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/encoding/confline.h"
#include "lib/malloc/malloc.h"
#include "installed_options.h"
#include "lib/container/smartlist.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/net/socket.h"
#include "support/addr_of.h"
#include "support/event_base.h"
#include "support/held_port.h"
#include "support/log_capture.h"
#include "support/open_listeners.h"
#include "support/temp_dir.h"

namespace {

// The port the system gave the listening socket S.
int bound_port_of(int s) {
  sockaddr_storage ss;
  socklen_t len = sizeof(ss);
  if (getsockname(s, reinterpret_cast<sockaddr *>(&ss), &len) < 0)
    return -1;
  if (ss.ss_family == AF_INET)
    return ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port);
}

// The number of descriptors this process has open.
int open_descriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto &entry :
       std::filesystem::directory_iterator("/proc/self/fd"))
    ++n;
  return n;
}

struct Listeners : testing::Test {
  // Opening and closing listeners runs the out-of-sockets handler, which
  // reads the options, like the listeners themselves (User).
  installed_options options;

  static void SetUpTestSuite() {
    ensure_event_base();
    initialize_mainloop_events();
  }

  void TearDown() override {
    clear_ports();
    retry_all_listeners(nullptr, 0);  // closes everything
    run_postloop();
    EXPECT_EQ(0, smartlist_len(get_connection_array()));
    config_ports_free_all();
    smartlist_free(new_conns);
  }

  // Adds the port line of listener TYPE for ADDRESS:PORT ("auto" for
  // AUTO_PORT) followed by WORDS, and makes the lines the configured ports.
  void add_tcp(int type, const char *address, int port,
               const std::string &words = "") {
    const std::string port_text =
        port == AUTO_PORT ? "auto" : std::to_string(port);
    add_line(type, std::string(address) + ":" + port_text + " " + words);
  }
  void add_unix(int type, const std::string &path,
                const std::string &words = "") {
    add_line(type, "unix:" + path + " " + words);
  }
  void clear_ports() {
    for (auto &row : port_lines)
      config_free_lines(options.options()->*row.field);
    parse_ports();
  }
  // The User option (not owned by the options object here).
  void set_user(const char *user) {
    options.options()->User = const_cast<char *>(user);
  }

  // Parses the port lines as the options module does; without a SocksPort
  // line there is no SOCKS port (rather than the default one).
  void parse_ports() {
    config_line_t *&socks = options.options()->SocksPort_lines;
    const bool no_socks = !socks;
    if (no_socks)
      config_line_append(&socks, "SocksPort", "0");
    char *msg = nullptr;
    int n_ports = 0;
    EXPECT_EQ(0, parse_listener_ports(options.options(), 0, &msg, &n_ports,
                                      nullptr))
        << (msg ? msg : "");
    vek_free(msg);
    if (no_socks)
      config_free_lines(socks);
  }

  struct port_line_t {
    int type;
    config_line_t *or_options_t::*field;
    const char *name;
  };
  static constexpr port_line_t port_lines[] = {
      {CONN_TYPE_AP_LISTENER, &or_options_t::SocksPort_lines, "SocksPort"},
      {CONN_TYPE_CONTROL_LISTENER, &or_options_t::ControlPort_lines,
       "ControlPort"},
      {CONN_TYPE_AP_DNS_LISTENER, &or_options_t::DNSPort_lines, "DNSPort"},
      {CONN_TYPE_AP_HTTP_CONNECT_LISTENER, &or_options_t::HTTPTunnelPort_lines,
       "HTTPTunnelPort"},
      {CONN_TYPE_OR_LISTENER, &or_options_t::ORPort_lines, "ORPort"},
      {CONN_TYPE_AP_NATD_LISTENER, &or_options_t::NATDPort_lines, "NATDPort"},
      {CONN_TYPE_METRICS_LISTENER, &or_options_t::MetricsPort_lines,
       "MetricsPort"},
  };
  void add_line(int type, const std::string &value) {
    for (auto &row : port_lines) {
      if (row.type == type) {
        config_line_append(&(options.options()->*row.field), row.name,
                           value.c_str());
        parse_ports();
        return;
      }
    }
    ADD_FAILURE() << "no port line for type " << type;
  }

  // Runs the loop's pending callbacks (the post-loop close pass) once.
  static void run_postloop() {
    event_base_loop(vek_libevent_get_base(), EVLOOP_NONBLOCK);
  }

  connection_t *new_conn(int i) const {
    return static_cast<connection_t *>(smartlist_get(new_conns, i));
  }

  smartlist_t *new_conns = smartlist_new();
  temp_dir dir;
  log_capture logs;
};

TEST_F(Listeners, AutoPortOpensOneListenerPerConfiguredPort) {
  add_tcp(CONN_TYPE_AP_LISTENER, "127.0.0.1", AUTO_PORT);
  add_tcp(CONN_TYPE_AP_DNS_LISTENER, "127.0.0.1", AUTO_PORT);
  ASSERT_EQ(0, retry_all_listeners(new_conns, 0));
  ASSERT_EQ(2, smartlist_len(new_conns));
  connection_t *socks = new_conn(0);
  EXPECT_EQ(CONN_TYPE_AP_LISTENER, socks->type);
  EXPECT_EQ(LISTENER_CONNECTION_MAGIC, socks->magic);
  EXPECT_GE(socks->s, 0);
  EXPECT_EQ(nullptr, socks->inbuf);
  EXPECT_NE(0, socks->port);
  EXPECT_EQ(socks->port, bound_port_of(socks->s));
  EXPECT_EQ("Socks listener connection (ready) on 127.0.0.1:" +
                std::to_string(socks->port),
            connection_describe(socks));
  // The DNS listener is a datagram socket.
  int type = 0;
  socklen_t len = sizeof(type);
  getsockopt(new_conn(1)->s, SOL_SOCKET, SO_TYPE, &type, &len);
  EXPECT_EQ(SOCK_DGRAM, type);
  EXPECT_TRUE(logs.has("Opened Socks listener connection (ready) on "));
  // Nothing changed: a second pass opens and closes nothing.
  smartlist_clear(new_conns);
  ASSERT_EQ(0, retry_all_listeners(new_conns, 0));
  EXPECT_EQ(0, smartlist_len(new_conns));
  EXPECT_EQ(2u, open_listeners().size());
}

// A relay's "auto" ORPorts are advertised with the port they are bound to,
// and only while their listener is open.
TEST_F(Listeners, AutoORPortsAreAdvertisedWithTheirBoundPorts) {
  or_options_t *o = options.options();
  o->ORPort_set = 1;
  add_tcp(CONN_TYPE_OR_LISTENER, "127.0.0.1", AUTO_PORT);
  add_tcp(CONN_TYPE_OR_LISTENER, "[::1]", AUTO_PORT);
  const int OR = CONN_TYPE_OR_LISTENER;
  // Before anything is bound, "auto" is no port yet.
  EXPECT_EQ(0, router_get_active_listener_port_by_type_af(OR, AF_INET));
  EXPECT_EQ(0, routerconf_find_or_port(o, AF_INET));
  vek_addr_port_t ap;
  EXPECT_FALSE(routerconf_find_ipv6_or_ap(o, &ap));
  EXPECT_TRUE(logs.has("There is no advertised IPv6 ORPort."));
  EXPECT_TRUE(vek_addr_is_null(&ap.addr));
  EXPECT_EQ(AF_INET6, vek_addr_family(&ap.addr));
  EXPECT_EQ(0, ap.port);
  EXPECT_TRUE(routerconf_has_ipv6_orport(o));  // port 0 may be listened on

  ASSERT_EQ(0, retry_all_listeners(new_conns, 0));
  ASSERT_EQ(2, smartlist_len(new_conns));
  connection_t *v4 = new_conn(0), *v6 = new_conn(1);
  ASSERT_EQ(AF_INET6, v6->sock_family);
  EXPECT_EQ(v4->port, router_get_active_listener_port_by_type_af(OR, AF_INET));
  EXPECT_EQ(v6->port,
            router_get_active_listener_port_by_type_af(OR, AF_INET6));
  EXPECT_EQ(0, router_get_active_listener_port_by_type_af(
                   CONN_TYPE_DIR_LISTENER, AF_INET));
  EXPECT_EQ(v4->port, routerconf_find_or_port(o, AF_INET));
  EXPECT_EQ(v6->port, routerconf_find_or_port(o, AF_INET6));
  EXPECT_TRUE(routerconf_has_ipv6_orport(o));
  EXPECT_TRUE(router_can_extend_over_ipv6(o));
  o->ClientOnly = 1;
  EXPECT_FALSE(router_can_extend_over_ipv6(o));
  o->ClientOnly = 0;

  // [::1] cannot be published while the default authorities are in use.
  EXPECT_FALSE(routerconf_find_ipv6_or_ap(o, &ap));
  EXPECT_TRUE(logs.has("Unable to use configured IPv6 ORPort \"[::1]:" +
                       std::to_string(v6->port) +
                       "\" in a descriptor. Skipping it."));
  EXPECT_EQ(0, ap.port);
  // A private network of its own may publish it.
  config_line_append(&o->DirAuthority, "DirAuthority",
                     "local orport=1 no-v2 v3ident="
                     "0000000000000000000000000000000000000000 "
                     "127.0.0.1:1 0000000000000000000000000000000000000000");
  EXPECT_TRUE(routerconf_find_ipv6_or_ap(o, &ap));
  EXPECT_EQ("[::1]", std::string(fmt_and_decorate_addr(&ap.addr)));
  EXPECT_EQ(v6->port, ap.port);
  config_free_lines(o->DirAuthority);

  // A listener marked for close no longer counts.
  connection_mark_for_close(v4);
  EXPECT_EQ(0, router_get_active_listener_port_by_type_af(OR, AF_INET));
  EXPECT_EQ(0, routerconf_find_or_port(o, AF_INET));
}

TEST_F(Listeners, SecondPortSetKeepsClosesAndOpens) {
  add_tcp(CONN_TYPE_CONTROL_LISTENER, "127.0.0.1", AUTO_PORT);
  add_tcp(CONN_TYPE_AP_LISTENER, "127.0.0.1", AUTO_PORT);
  ASSERT_EQ(0, retry_all_listeners(new_conns, 0));
  ASSERT_EQ(2, smartlist_len(new_conns));
  connection_t *control = open_listeners(CONN_TYPE_CONTROL_LISTENER).at(0);
  connection_t *socks = open_listeners(CONN_TYPE_AP_LISTENER).at(0);
  const int socks_port = socks->port;

  clear_ports();
  add_tcp(CONN_TYPE_CONTROL_LISTENER, "127.0.0.1", AUTO_PORT);
  add_unix(CONN_TYPE_AP_LISTENER, dir.sub("socks.sock"));
  smartlist_clear(new_conns);
  ASSERT_EQ(0, retry_all_listeners(new_conns, 0));

  // Kept: the control listener is the same connection on the same socket.
  std::vector<connection_t *> open = open_listeners();
  ASSERT_EQ(2u, open.size());
  EXPECT_EQ(control, open_listeners(CONN_TYPE_CONTROL_LISTENER).at(0));
  EXPECT_GE(control->s, 0);
  // Closed: the TCP SOCKS listener lost its socket and is marked.
  EXPECT_EQ(-1, socks->s);
  EXPECT_NE(0, socks->marked_for_close);
  EXPECT_TRUE(logs.has("Closing no-longer-configured Socks listener on "
                       "127.0.0.1:" +
                       std::to_string(socks_port)));
  // Opened: the Unix SOCKS socket, private to us.
  ASSERT_EQ(1, smartlist_len(new_conns));
  connection_t *unix_socks = new_conn(0);
  EXPECT_EQ(AF_UNIX, unix_socks->sock_family);
  EXPECT_EQ(dir.sub("socks.sock"), unix_socks->address);
  EXPECT_EQ(0600, mode_of(dir.sub("socks.sock")));
  // A Unix listener's port is 1, shown like any other port.
  EXPECT_EQ("Socks listener connection (ready) on " + dir.sub("socks.sock") +
                ":1",
            connection_describe(unix_socks));

  // The post-loop pass frees the marked listener; closing the Unix one
  // removes its socket file.
  run_postloop();
  EXPECT_EQ(2, smartlist_len(get_connection_array()));
  clear_ports();
  ASSERT_EQ(0, retry_all_listeners(nullptr, 0));
  run_postloop();
  EXPECT_EQ(0, smartlist_len(get_connection_array()));
  struct stat st;
  EXPECT_NE(0, lstat(dir.sub("socks.sock").c_str(), &st));
}

// A Unix socket closed and opened again on the same path before the loop
// frees the closed listener (a failed options change puts the old
// listeners back that way): freeing the old one leaves the new file alone.
TEST_F(Listeners, ReopenedUnixSocketKeepsItsFile) {
  const std::string path = dir.sub("control");
  add_unix(CONN_TYPE_CONTROL_LISTENER, path);
  ASSERT_EQ(0, retry_all_listeners(nullptr, 0));
  clear_ports();
  ASSERT_EQ(0, retry_all_listeners(nullptr, 0));  // closed, not yet freed
  add_unix(CONN_TYPE_CONTROL_LISTENER, path);
  ASSERT_EQ(0, retry_all_listeners(new_conns, 0));
  ASSERT_EQ(1, smartlist_len(new_conns));
  run_postloop();
  ASSERT_EQ(1, smartlist_len(get_connection_array()));
  struct stat st;
  ASSERT_EQ(0, lstat(path.c_str(), &st));
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
}

TEST_F(Listeners, DisableNetworkKeepsOnlyControlListeners) {
  add_tcp(CONN_TYPE_AP_LISTENER, "127.0.0.1", AUTO_PORT);
  add_tcp(CONN_TYPE_CONTROL_LISTENER, "127.0.0.1", AUTO_PORT);
  ASSERT_EQ(0, retry_all_listeners(new_conns, 0));
  connection_t *socks = new_conn(0);
  connection_t *control = new_conn(1);

  smartlist_clear(new_conns);
  add_tcp(CONN_TYPE_AP_HTTP_CONNECT_LISTENER, "127.0.0.1", AUTO_PORT);
  add_unix(CONN_TYPE_CONTROL_LISTENER, dir.sub("control"));
  ASSERT_EQ(0, retry_all_listeners(new_conns, 1));
  EXPECT_NE(0, socks->marked_for_close);
  std::vector<connection_t *> open = open_listeners();
  ASSERT_EQ(2u, open.size());
  EXPECT_EQ(control, open[0]);
  ASSERT_EQ(1, smartlist_len(new_conns));
  EXPECT_EQ(CONN_TYPE_CONTROL_LISTENER, new_conn(0)->type);
  EXPECT_EQ(AF_UNIX, new_conn(0)->sock_family);

  // Marking everything but control connections spares control listeners.
  add_tcp(CONN_TYPE_AP_LISTENER, "127.0.0.1", AUTO_PORT);
  ASSERT_EQ(0, retry_all_listeners(nullptr, 0));
  connection_mark_all_noncontrol_connections();
  open = open_listeners();
  ASSERT_EQ(2u, open.size());
  for (connection_t *c : open)
    EXPECT_EQ(CONN_TYPE_CONTROL_LISTENER, c->type);
}

TEST_F(Listeners, PortInUseFailsButOtherPortsOpen) {
  held_port taken;
  ASSERT_NE(0, taken.port());
  add_tcp(CONN_TYPE_AP_LISTENER, "127.0.0.1", taken.port());
  add_tcp(CONN_TYPE_CONTROL_LISTENER, "127.0.0.1", AUTO_PORT);
  EXPECT_EQ(-1, retry_all_listeners(new_conns, 0));
  ASSERT_EQ(1, smartlist_len(new_conns));
  EXPECT_EQ(CONN_TYPE_CONTROL_LISTENER, new_conn(0)->type);
  EXPECT_TRUE(logs.has("Could not bind to 127.0.0.1:" +
                       std::to_string(taken.port()) +
                       ": Address already in use. Is Vek already running?"));
  // Once the port is free, the next pass opens it.
  taken.release();
  smartlist_clear(new_conns);
  EXPECT_EQ(0, retry_all_listeners(new_conns, 0));
  ASSERT_EQ(1, smartlist_len(new_conns));
  EXPECT_EQ(taken.port(), new_conn(0)->port);
}

TEST_F(Listeners, FailedBindLeavesNoDescriptor) {
  held_port taken;
  ASSERT_NE(0, taken.port());
  add_tcp(CONN_TYPE_AP_LISTENER, "127.0.0.1", taken.port());
  add_tcp(CONN_TYPE_OR_LISTENER, "192.0.2.1", AUTO_PORT);  // not ours
  const int fds = open_descriptors();
  const int sockets = get_n_open_sockets();
  EXPECT_EQ(-1, retry_all_listeners(new_conns, 0));
  EXPECT_EQ(0, smartlist_len(new_conns));
  EXPECT_EQ(0, smartlist_len(get_connection_array()));
  EXPECT_EQ(fds, open_descriptors());
  EXPECT_EQ(sockets, get_n_open_sockets());
  EXPECT_TRUE(logs.has("Could not bind to 192.0.2.1:0: "));
}

TEST_F(Listeners, WildcardToSpecificAddressRebindsInPlace) {
  int port;
  {
    held_port probe;  // a port that is free once the probe is gone
    port = probe.port();
  }
  add_tcp(CONN_TYPE_AP_LISTENER, "0.0.0.0", port);
  ASSERT_EQ(0, retry_all_listeners(new_conns, 0));
  connection_t *wildcard = new_conn(0);

  clear_ports();
  add_tcp(CONN_TYPE_AP_LISTENER, "127.0.0.1", port);
  smartlist_clear(new_conns);
  ASSERT_EQ(0, retry_all_listeners(new_conns, 0));
  EXPECT_NE(0, wildcard->marked_for_close);
  ASSERT_EQ(1, smartlist_len(new_conns));
  EXPECT_EQ(port, new_conn(0)->port);
  EXPECT_EQ(port, bound_port_of(new_conn(0)->s));
  EXPECT_TRUE(logs.has("Closed no-longer-configured Socks listener "
                       "connection (ready) on 0.0.0.0:" +
                       std::to_string(port) + " (replaced by "));
}

TEST_F(Listeners, BadUnixSocketsAreRefused) {
  struct row_t {
    const char *name;
    std::string path;
    const char *warning;
  };
  const std::string long_path = dir.sub(std::string(120, 'x'));
  const row_t rows[] = {
      {"relative path", "relative.sock", "Vek does not support relative"},
      {"directory not private", "/tmp/vek-test-socket-dir-check.sock",
       "needs to exist, and to be accessible only by the user"},
      {"path too long", long_path, "is too long to fit."},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    clear_ports();
    add_unix(CONN_TYPE_AP_LISTENER, row.path);
    EXPECT_EQ(-1, retry_all_listeners(new_conns, 0));
    EXPECT_TRUE(logs.has(row.warning));
    EXPECT_EQ(0, smartlist_len(new_conns));
  }
}

// The directory around a Unix socket must be private unless the socket is
// world-writable; GroupWritable lets the group in, RelaxDirModeCheck only
// minds write access; the socket gets the mode its port asks for.
TEST_F(Listeners, UnixSocketModesFollowThePort) {
  struct row_t {
    const char *name;
    mode_t dir_mode;
    bool group_writable, world_writable, relax;
    int socket_mode;  // -1: refused
  };
  const row_t rows[] = {
      {"private", 0700, false, false, false, 0600},
      {"group-writable", 0750, true, false, false, 0660},
      {"group may read the directory", 0750, false, false, false, -1},
      {"relaxed check", 0750, false, false, true, 0600},
      {"world-writable in an open directory", 0777, false, true, false, 0666},
      {"open directory", 0777, false, false, false, -1},
  };
  int n = 0;
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    const std::string sub = dir.sub("d" + std::to_string(n++));
    ASSERT_EQ(0, mkdir(sub.c_str(), 0700));
    ASSERT_EQ(0, chmod(sub.c_str(), row.dir_mode));
    const std::string path = sub + "/socks";
    clear_ports();
    add_unix(CONN_TYPE_AP_LISTENER, path,
             std::string(row.group_writable ? "GroupWritable " : "") +
                 (row.world_writable ? "WorldWritable " : "") +
                 (row.relax ? "RelaxDirModeCheck" : ""));
    logs.clear();
    EXPECT_EQ(row.socket_mode < 0 ? -1 : 0, retry_all_listeners(nullptr, 0));
    EXPECT_EQ(row.socket_mode, mode_of(path));
    if (row.socket_mode < 0) {
      EXPECT_TRUE(logs.has("the directory \"" + sub + "\" needs to exist"));
    }
  }
}

TEST_F(Listeners, RootLeavesUnixSocketsForAnotherUser) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root";
  add_unix(CONN_TYPE_CONTROL_LISTENER, dir.sub("control"));
  add_tcp(CONN_TYPE_CONTROL_LISTENER, "127.0.0.1", AUTO_PORT);
  set_user("nobody");
  EXPECT_EQ(0, retry_all_listeners(new_conns, 0));
  ASSERT_EQ(1, smartlist_len(new_conns));
  EXPECT_EQ(AF_INET, new_conn(0)->sock_family);
  EXPECT_EQ(-1, mode_of(dir.sub("control")));
  // Root itself opens them at once.
  set_user("root");
  EXPECT_EQ(0, retry_all_listeners(new_conns, 0));
  ASSERT_EQ(2, smartlist_len(new_conns));
  EXPECT_EQ(AF_UNIX, new_conn(1)->sock_family);
  EXPECT_EQ(0600, mode_of(dir.sub("control")));
}

TEST_F(Listeners, NoListenPortsAreNotOpenedAndNotFailures) {
  // The port listened on, and the advertised port nobody listens on.
  config_line_t **lines = &options.options()->ORPort_lines;
  config_line_append(lines, "ORPort", "127.0.0.1:auto NoAdvertise");
  config_line_append(lines, "ORPort", "192.0.2.1:9001 NoListen");
  parse_ports();
  EXPECT_EQ(0, retry_all_listeners(new_conns, 0));
  ASSERT_EQ(1, smartlist_len(new_conns));
  const vek_addr_t loopback = addr_of("127.0.0.1");
  EXPECT_EQ(0, vek_addr_compare(&new_conn(0)->addr, &loopback, CMP_EXACT));
}

TEST_F(Listeners, IsolatedPortsWithoutGroupGetAutomaticGroups) {
  add_tcp(CONN_TYPE_AP_LISTENER, "127.0.0.1", AUTO_PORT);
  add_tcp(CONN_TYPE_AP_LISTENER, "127.0.0.1", AUTO_PORT);
  add_tcp(CONN_TYPE_AP_LISTENER, "127.0.0.1", AUTO_PORT, "SessionGroup=7");
  ASSERT_EQ(0, retry_all_listeners(new_conns, 0));
  ASSERT_EQ(3, smartlist_len(new_conns));
  const int ga = TO_LISTENER_CONN(new_conn(0))->session_group;
  const int gb = TO_LISTENER_CONN(new_conn(1))->session_group;
  EXPECT_LT(ga, -3);
  EXPECT_EQ(ga - 1, gb);
  EXPECT_EQ(7, TO_LISTENER_CONN(new_conn(2))->session_group);
  EXPECT_EQ(ISO_DEFAULT, TO_LISTENER_CONN(new_conn(0))->isolation);
}

TEST_F(Listeners, ClosingTwiceAndMarkingTwiceAreReported) {
  add_tcp(CONN_TYPE_AP_LISTENER, "127.0.0.1", AUTO_PORT);
  ASSERT_EQ(0, retry_all_listeners(new_conns, 0));
  connection_t *c = new_conn(0);
  connection_close_immediate(c);
  connection_close_immediate(c);
  EXPECT_TRUE(logs.has("Attempt to close already-closed connection."));
  connection_mark_for_close(c);
  const int first_line = c->marked_for_close;
  connection_mark_for_close(c);
  EXPECT_EQ(first_line, c->marked_for_close);
  EXPECT_TRUE(logs.has("Duplicate call to connection_mark_for_close at "));
}

// A client connected to LISTENER's TCP port, or to its Unix socket; the
// descriptor is the test's to close.
int connect_to(const connection_t *listener) {
  const int s = socket(listener->sock_family, SOCK_STREAM, 0);
  sockaddr_storage ss = {};
  socklen_t len;
  if (listener->sock_family == AF_UNIX) {
    auto *sun = reinterpret_cast<sockaddr_un *>(&ss);
    sun->sun_family = AF_UNIX;
    strncpy(sun->sun_path, listener->address, sizeof(sun->sun_path) - 1);
    len = sizeof(*sun);
  } else {
    len = vek_addr_to_sockaddr(&listener->addr, listener->port,
                               reinterpret_cast<sockaddr *>(&ss), sizeof(ss));
  }
  EXPECT_EQ(0, connect(s, reinterpret_cast<sockaddr *>(&ss), len));
  return s;
}

// The connections in the array that are not listeners.
std::vector<connection_t *> accepted_conns() {
  std::vector<connection_t *> out;
  for (auto *c : smartlist_items<connection_t>(get_connection_array()))
    if (!connection_is_listener(c))
      out.push_back(c);
  return out;
}

// Each kind of listener accepts its kind of connection and starts it in
// its first state; relay links close at once (no link protocol yet).
TEST_F(Listeners, AcceptedConnectionsStartInTheirKindsFirstState) {
  struct row_t {
    const char *name;
    int listener_type;
    int type;        // of the accepted connection
    int state;
    bool marked;
  };
  const row_t rows[] = {
      {"SOCKS", CONN_TYPE_AP_LISTENER, CONN_TYPE_AP, AP_CONN_STATE_SOCKS_WAIT,
       false},
      {"HTTP tunnel", CONN_TYPE_AP_HTTP_CONNECT_LISTENER, CONN_TYPE_AP,
       AP_CONN_STATE_HTTP_CONNECT_WAIT, false},
      {"NATD", CONN_TYPE_AP_NATD_LISTENER, CONN_TYPE_AP,
       AP_CONN_STATE_NATD_WAIT, false},
      {"control", CONN_TYPE_CONTROL_LISTENER, CONN_TYPE_CONTROL,
       CONTROL_CONN_STATE_NEEDAUTH, false},
      {"metrics", CONN_TYPE_METRICS_LISTENER, CONN_TYPE_METRICS, 0, false},
      {"relay link", CONN_TYPE_OR_LISTENER, CONN_TYPE_OR,
       OR_CONN_STATE_CONNECTING, true},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    clear_ports();
    retry_all_listeners(nullptr, 0);
    run_postloop();
    int port = AUTO_PORT;
    if (row.listener_type == CONN_TYPE_METRICS_LISTENER) {
      held_port probe;  // MetricsPort takes no "auto": a port free just now
      port = probe.port();
    }
    add_tcp(row.listener_type, "127.0.0.1", port);
    smartlist_clear(new_conns);
    ASSERT_EQ(0, retry_all_listeners(new_conns, 0));
    ASSERT_EQ(1, smartlist_len(new_conns));
    connection_t *listener = new_conn(0);
    const int client = connect_to(listener);
    ASSERT_EQ(0, connection_handle_read(listener));
    std::vector<connection_t *> conns = accepted_conns();
    ASSERT_EQ(1u, conns.size());
    connection_t *conn = conns[0];
    EXPECT_EQ(row.type, int(conn->type));
    EXPECT_EQ(row.marked, conn->marked_for_close != 0);
    EXPECT_TRUE(conn->accepted_from_listener);
    const vek_addr_t loopback = addr_of("127.0.0.1");
    EXPECT_EQ(0, vek_addr_compare(&conn->addr, &loopback, CMP_EXACT));
    EXPECT_STREQ("127.0.0.1", conn->address);
    EXPECT_NE(0, conn->port);
    if (!row.marked) {
      EXPECT_EQ(row.state, int(conn->state));
      EXPECT_TRUE(connection_is_reading(conn));
    }
    if (row.type == CONN_TYPE_AP) {
      const entry_connection_t *entry = TO_ENTRY_CONN(conn);
      EXPECT_EQ(row.listener_type, entry->socks_request->listener_kind);
      EXPECT_EQ(TO_LISTENER_CONN(listener)->session_group,
                entry->session_group);
      EXPECT_EQ(row.listener_type == CONN_TYPE_AP_NATD_LISTENER,
                bool(entry->is_transparent_ap));
    }
    // Nothing more waits: the next read accepts nothing.
    ASSERT_EQ(0, connection_handle_read(listener));
    EXPECT_EQ(1u, accepted_conns().size());
    connection_mark_for_close(conn->marked_for_close ? listener : conn);
    if (!listener->marked_for_close)
      connection_mark_for_close(listener);
    run_postloop();
    close(client);
  }
  EXPECT_TRUE(logs.has("New control connection opened from 127.0.0.1."));
}

// A batch takes every waiting connection; a Unix SOCKS connection is named
// after the socket's path and has no port.
TEST_F(Listeners, UnixSocksBatchIsNamedAfterThePath) {
  const std::string path = dir.sub("socks");
  add_unix(CONN_TYPE_AP_LISTENER, path);
  ASSERT_EQ(0, retry_all_listeners(new_conns, 0));
  connection_t *listener = new_conn(0);
  std::vector<int> clients;
  for (int i = 0; i < 5; ++i)
    clients.push_back(connect_to(listener));
  ASSERT_EQ(0, connection_handle_read(listener));
  std::vector<connection_t *> conns = accepted_conns();
  ASSERT_EQ(5u, conns.size());
  for (connection_t *conn : conns) {
    EXPECT_EQ(AF_UNIX, conn->sock_family);
    EXPECT_EQ(0, conn->port);
    EXPECT_EQ(path, conn->address);
    EXPECT_EQ(AP_CONN_STATE_SOCKS_WAIT, conn->state);
  }
  EXPECT_TRUE(logs.has("New SOCKS AF_UNIX connection opened"));
  for (connection_t *conn : conns)
    connection_mark_for_close(conn);
  run_postloop();
  for (int c : clients)
    close(c);
}

}  // namespace
