// Listeners follow the configured ports: kept, closed, opened, rebound;
// DisableNetwork keeps control listeners only; a port that cannot be bound
// fails the call without stopping the others; marked listeners are freed
// (and their Unix socket files removed) by the post-loop pass.
#include <gtest/gtest.h>

#include <event2/event.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/mainloop/connection.h"
#include "core/mainloop/connection_st.h"
#include "core/mainloop/mainloop.h"
#include "core/or/conn_type.h"
#include "core/or/port_cfg.h"
#include "installed_options.h"
#include "lib/container/smartlist.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/net/socket.h"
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
  // reads the options.
  installed_options options;

  static void SetUpTestSuite() {
    ensure_event_base();
    initialize_mainloop_events();
  }

  void SetUp() override {
    current = this;
    ports = smartlist_new();
    connection_set_listener_config_fn(config_fn);
  }
  void TearDown() override {
    port_cfg_list_free(ports);
    ports = smartlist_new();
    retry_all_listeners(nullptr, 0);  // closes everything
    run_postloop();
    EXPECT_EQ(0, smartlist_len(get_connection_array()));
    port_cfg_list_free(ports);
    connection_set_listener_config_fn(nullptr);
    smartlist_free(new_conns);
  }

  static listener_config_t config_fn() {
    return {current->ports, current->user};
  }

  port_cfg_t *add_tcp(int type, const char *address, int port) {
    port_cfg_t *p = port_cfg_new(0);
    p->type = uint8_t(type);
    EXPECT_NE(-1, vek_addr_parse(&p->addr, address));
    p->port = port;
    smartlist_add(ports, p);
    return p;
  }
  port_cfg_t *add_unix(int type, const std::string &path) {
    port_cfg_t *p = port_cfg_new(path.size());
    p->type = uint8_t(type);
    p->is_unix_socket = 1;
    p->port = 1;
    memcpy(p->unix_path, path.c_str(), path.size() + 1);
    smartlist_add(ports, p);
    return p;
  }
  void clear_ports() {
    port_cfg_list_free(ports);
    ports = smartlist_new();
  }

  // Runs the loop's pending callbacks (the post-loop close pass) once.
  static void run_postloop() {
    event_base_loop(vek_libevent_get_base(), EVLOOP_NONBLOCK);
  }

  connection_t *new_conn(int i) const {
    return static_cast<connection_t *>(smartlist_get(new_conns, i));
  }

  static Listeners *current;
  smartlist_t *ports = nullptr;
  const char *user = nullptr;  // the User option
  smartlist_t *new_conns = smartlist_new();
  temp_dir dir;
  log_capture logs;
};
Listeners *Listeners::current = nullptr;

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

TEST_F(Listeners, SecondPortSetKeepsClosesAndOpens) {
  add_tcp(CONN_TYPE_CONTROL_LISTENER, "127.0.0.1", AUTO_PORT);
  add_tcp(CONN_TYPE_AP_LISTENER, "127.0.0.1", AUTO_PORT);
  ASSERT_EQ(0, retry_all_listeners(new_conns, 0));
  connection_t *control = new_conn(0);
  connection_t *socks = new_conn(1);
  const int socks_port = socks->port;

  clear_ports();
  add_tcp(CONN_TYPE_CONTROL_LISTENER, "127.0.0.1", AUTO_PORT);
  add_unix(CONN_TYPE_AP_LISTENER, dir.sub("socks.sock"));
  smartlist_clear(new_conns);
  ASSERT_EQ(0, retry_all_listeners(new_conns, 0));

  // Kept: the control listener is the same connection on the same socket.
  std::vector<connection_t *> open = open_listeners();
  ASSERT_EQ(2u, open.size());
  EXPECT_EQ(control, open[0]);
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
    port_cfg_t *p = add_unix(CONN_TYPE_AP_LISTENER, path);
    p->group_writable = row.group_writable;
    p->world_writable = row.world_writable;
    p->relax_dir_mode_check = row.relax;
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
  user = "nobody";
  EXPECT_EQ(0, retry_all_listeners(new_conns, 0));
  ASSERT_EQ(1, smartlist_len(new_conns));
  EXPECT_EQ(AF_INET, new_conn(0)->sock_family);
  EXPECT_EQ(-1, mode_of(dir.sub("control")));
  // Root itself opens them at once.
  user = "root";
  EXPECT_EQ(0, retry_all_listeners(new_conns, 0));
  ASSERT_EQ(2, smartlist_len(new_conns));
  EXPECT_EQ(AF_UNIX, new_conn(1)->sock_family);
  EXPECT_EQ(0600, mode_of(dir.sub("control")));
}

TEST_F(Listeners, NoListenPortsAreNotOpenedAndNotFailures) {
  port_cfg_t *p = add_tcp(CONN_TYPE_OR_LISTENER, "127.0.0.1", AUTO_PORT);
  p->no_listen = 1;
  EXPECT_EQ(0, retry_all_listeners(new_conns, 0));
  EXPECT_EQ(0, smartlist_len(new_conns));
}

TEST_F(Listeners, IsolatedPortsWithoutGroupGetAutomaticGroups) {
  port_cfg_t *a = add_tcp(CONN_TYPE_AP_LISTENER, "127.0.0.1", AUTO_PORT);
  port_cfg_t *b = add_tcp(CONN_TYPE_AP_LISTENER, "127.0.0.1", AUTO_PORT);
  port_cfg_t *c = add_tcp(CONN_TYPE_AP_LISTENER, "127.0.0.1", AUTO_PORT);
  c->session_group = 7;
  (void)a;
  (void)b;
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

}  // namespace
