// The configured listeners: every port option together, the relay and
// metrics hooks, and the questions asked of the configured list.
#include <gtest/gtest.h>

#include <string>

#include "app/config/ports.h"
#include "core/or/conn_type.h"
#include "core/or/policy/port_cfg.h"
#include "feature/metrics/metrics.h"
#include "feature/relay/relay_ports.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "options_lines_util.h"
#include "support/log_capture.h"

namespace {

// Drives the listener parsers with options filled in line by line and checks the port_cfg_t lists,
// flags and log text that come out. Tests on this fixture go through parse(), which in act mode
// installs the process-wide configured list; port(), count() and the port queries then read that
// list back, and TearDown frees it so that nothing carries over into the next test. The RelayPorts
// and MetricsPorts tests call their parsers directly with a list of their own, so they also have
// to free the entries.
class ports_fixture : public ::testing::Test {
 protected:
  void TearDown() override { config_ports_free_all(); }

  // parse_listener_ports in act mode; the message, or "" on success.
  std::string parse(bare_options &o, int validate_only = 0) {
    char *msg = nullptr;
    // Both outputs restart at -1, which is no valid count or flag, so a value left from an earlier
    // parse cannot satisfy a check.
    n_ports_ = -1;
    world_writable_ = -1;
    const int r = parse_listener_ports(o.get(), validate_only, &msg,
                                       &n_ports_, &world_writable_);
    // A failure without a message comes out as "<no message>", because an empty string would read
    // as success to the callers.
    std::string out = r == 0 ? "" : (msg ? msg : "<no message>");
    vek_free(msg);
    return out;
  }
  // The entry still belongs to the configured list, so the pointer must not be used after
  // config_ports_free_all().
  const port_cfg_t *port(int i) {
    return static_cast<const port_cfg_t *>(
        smartlist_get(get_configured_ports(), i));
  }
  int count() { return smartlist_len(get_configured_ports()); }

  int n_ports_ = -1;
  int world_writable_ = -1;
};

TEST_F(ports_fixture, DefaultSocksListener) {
  bare_options o;
  ASSERT_EQ("", parse(o));
  EXPECT_EQ(1, n_ports_);
  ASSERT_EQ(1, count());
  EXPECT_EQ(CONN_TYPE_AP_LISTENER, port(0)->type);
  EXPECT_EQ(9050, port(0)->port);
  EXPECT_STREQ("127.0.0.1", fmt_addr(&port(0)->addr));
  // No SocksPort line was added, yet the flag is set: it follows the resulting listener, here the
  // default one on 9050, and not the presence of a line.
  EXPECT_TRUE(o->SocksPort_set);
  EXPECT_FALSE(o->ControlPort_set);
  EXPECT_EQ(0, world_writable_);
  // The string is handed over to the caller, who frees it.
  char *s = get_first_listener_addrport_string(CONN_TYPE_AP_LISTENER);
  EXPECT_STREQ("127.0.0.1:9050", s);
  vek_free(s);
}

TEST_F(ports_fixture, FailureMessagesPerOption) {
  struct row_t {
    const char *name;
    // The pointer to member picks the option list that the row fills, so one loop can cover the
    // different port options.
    config_line_t *or_options_t::*field;
    const char *value;
    const char *message;
  } const rows[] = {
      {"socks", &or_options_t::SocksPort_lines, "192.0.2.1",
       "Invalid SocksPort configuration"},
      {"dns", &or_options_t::DNSPort_lines, "53 NoDNSRequest",
       "Invalid DNSPort configuration"},
      {"trans", &or_options_t::TransPort_lines, "unix:/x",
       "Invalid TransPort configuration"},
      {"natd", &or_options_t::NATDPort_lines, "192.0.2.1",
       "Invalid NatdPort configuration"},
      {"http tunnel", &or_options_t::HTTPTunnelPort_lines, "192.0.2.1",
       "Invalid HTTPTunnelPort configuration"},
      {"metrics", &or_options_t::MetricsPort_lines, "9035 json",
       "MetricsPort unknown format: json"},
      {"metrics without port", &or_options_t::MetricsPort_lines, " ",
       "MetricsPort is missing port."},
      {"metrics bad address", &or_options_t::MetricsPort_lines,
       "192.0.2.1:99999",
       "MetricsPort address/port failed to parse or resolve."},
      {"control", &or_options_t::ControlPort_lines, "9051 SessionGroup=1",
       "Invalid ControlPort configuration"},
      {"control socket", &or_options_t::ControlSocket,
       "/run/ctl GroupWritable SessionGroup=1",
       "Invalid ControlSocket configuration"},
      {"orport", &or_options_t::ORPort_lines, "9001 NoListen NoAdvertise",
       "Invalid ORPort configuration"},
      {"extorport", &or_options_t::ExtORPort_lines, "192.0.2.1",
       "Invalid ExtORPort configuration"},
      {"dirport", &or_options_t::DirPort_lines, "192.0.2.1",
       "Invalid DirPort configuration"},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    log_capture capture;
    bare_options o;
    o.add(row.field, row.value);
    EXPECT_EQ(row.message, parse(o));
    // Nothing is installed when one option fails, not even the default SOCKS listener. Since the
    // earlier rows fail as well, the list stays empty throughout the loop.
    EXPECT_EQ(0, count());
  }
}

TEST_F(ports_fixture, EveryKindAndTheSetFlags) {
  bare_options o;
  // "0" turns SOCKS off. Without this line the default listener would be added, the count below
  // would be 11 and SocksPort_set would be true.
  o.add(&or_options_t::SocksPort_lines, "0");
  o.add(&or_options_t::DNSPort_lines, "5353");
  o.add(&or_options_t::TransPort_lines, "9040");
  o.add(&or_options_t::NATDPort_lines, "9041");
  o.add(&or_options_t::HTTPTunnelPort_lines, "9042");
  o.add(&or_options_t::MetricsPort_lines, "9035");
  o.add(&or_options_t::MetricsPort_lines, "9036");  // only the first counts
  // WorldWritable on this socket is what makes world_writable_ 1 below.
  o.add(&or_options_t::ControlSocket, "/run/vek/ctl WorldWritable");
  o.add(&or_options_t::ORPort_lines, "9001");
  o.add(&or_options_t::DirPort_lines, "9030");
  o.add(&or_options_t::ExtORPort_lines, "auto");
  log_capture capture;
  ASSERT_EQ("", parse(o)) << capture.dump();
  // DNS, Trans, NATD, HTTP, metrics, control socket, OR v4 + v6, ExtOR, Dir.
  EXPECT_EQ(10, n_ports_);
  EXPECT_FALSE(o->SocksPort_set);
  EXPECT_TRUE(o->DNSPort_set && o->TransPort_set && o->NATDPort_set &&
              o->HTTPTunnelPort_set && o->MetricsPort_set && o->ORPort_set &&
              o->DirPort_set && o->ExtORPort_set);
  EXPECT_FALSE(o->ControlPort_set);  // a control socket is not a TCP port
  EXPECT_EQ(1, world_writable_);
  // The port numbers given here start at 5353, well above the privileged range below 1024.
  EXPECT_EQ(0, ports_have_low_ports());
  // 9035 comes from the first MetricsPort line; 9036 was dropped.
  EXPECT_EQ(9035, portconf_get_first_advertised_port(
                      CONN_TYPE_METRICS_LISTENER, AF_INET));
  EXPECT_EQ(9001,
            portconf_get_first_advertised_port(CONN_TYPE_OR_LISTENER,
                                               AF_INET6));
  // Family 0 is neither AF_INET nor AF_INET6, so neither of the two ORPort entries matches and 0
  // stands for "none".
  EXPECT_EQ(0, portconf_get_first_advertised_port(CONN_TYPE_OR_LISTENER, 0));
  // ExtORPort auto has no bound port yet.
  EXPECT_EQ(nullptr,
            get_first_listener_addrport_string(CONN_TYPE_EXT_OR_LISTENER));
  char *s = get_first_listener_addrport_string(CONN_TYPE_OR_LISTENER);
  EXPECT_STREQ("127.0.0.1:9001", s);  // the wildcard given as loopback
  vek_free(s);
}

TEST_F(ports_fixture, ValidateOnlyKeepsTheConfiguredList) {
  bare_options o;
  o.add(&or_options_t::SocksPort_lines, "9150");
  ASSERT_EQ("", parse(o));
  bare_options trial;
  trial.add(&or_options_t::SocksPort_lines, "9250");
  // With validate_only set the parser still checks the lines and sets the flags in the options it
  // was given, but the configured list keeps port 9150 from the first parse.
  ASSERT_EQ("", parse(trial, 1));
  EXPECT_TRUE(trial->SocksPort_set);
  ASSERT_EQ(1, count());
  EXPECT_EQ(9150, port(0)->port);
}

TEST_F(ports_fixture, ExposedControlPortClosedWithoutAuthentication) {
  {
    bare_options o;
    o.add(&or_options_t::ControlPort_lines, "0.0.0.0:9051");
    log_capture capture;
    // Closing the control port is not an error: the parse succeeds, and the refusal shows in the
    // warning and in the cleared flag.
    ASSERT_EQ("", parse(o));
    EXPECT_TRUE(capture.has("I'm closing your ControlPort for you."));
    EXPECT_FALSE(o->ControlPort_set);
  }
  {
    bare_options o;
    o.add(&or_options_t::ControlPort_lines, "0.0.0.0:9051");
    // With cookie authentication the same exposed address is kept open, and the warning is about
    // the missing encryption instead.
    o->CookieAuthentication = 1;
    log_capture capture;
    ASSERT_EQ("", parse(o));
    EXPECT_TRUE(capture.has("the controller protocol isn't encrypted!"));
    EXPECT_TRUE(o->ControlPort_set);
  }
}

TEST_F(ports_fixture, PortExistsQueries) {
  bare_options o;
  o.add(&or_options_t::ORPort_lines, "0.0.0.0:9001");
  // One wildcard listener for IPv4 and one with a definite address for IPv6, so the queries below
  // can tell an exact match from a wildcard match.
  o.add(&or_options_t::ORPort_lines, "[::1]:9002");
  ASSERT_EQ("", parse(o));
  vek_addr_t v4, v6, unspec;
  vek_addr_parse(&v4, "192.0.2.7");
  vek_addr_parse(&v6, "[::1]");
  vek_addr_make_unspec(&unspec);
  const int OR = CONN_TYPE_OR_LISTENER;
  EXPECT_FALSE(port_exists_by_type_addr_port(OR, &v4, 9001, 0));
  EXPECT_TRUE(port_exists_by_type_addr_port(OR, &v4, 9001, 1));
  // An unspecified address and port -1 leave both open, so an ORPort of either family will do.
  EXPECT_TRUE(port_exists_by_type_addr_port(OR, &unspec, -1, 1));
  EXPECT_TRUE(port_exists_by_type_addr_port(OR, &v6, 9002, 0));
  // The listener on [::1] has port 9002, and the IPv4 wildcard on 9001 does not cover an IPv6
  // address.
  EXPECT_FALSE(port_exists_by_type_addr_port(OR, &v6, 9001, 1));
  // A null address matches nothing, even with wildcards allowed.
  EXPECT_FALSE(port_exists_by_type_addr_port(OR, nullptr, 9001, 1));
  EXPECT_TRUE(port_exists_by_type_addr32h_port(OR, 0x7f000001, 9001, 1));
  EXPECT_FALSE(port_exists_by_type_addr32h_port(OR, 0x7f000001, 9001, 0));
}

// ---- The relay hooks ----------------------------------------------------

struct relay_parse {
  // Runs the relay parser once and owns what it returns. The default initialisers of msg and low
  // have run before this body, so the parser gets pointers to defined values; result is set here.
  explicit relay_parse(bare_options &o) : ports(smartlist_new()) {
    result = port_parse_ports_relay(o.get(), &msg, ports, &low);
  }
  // The list holds plain pointers, so the entries are freed first, while they can still be reached
  // through it.
  ~relay_parse() {
    for (int i = 0; i < smartlist_len(ports); ++i)
      port_cfg_free_(static_cast<port_cfg_t *>(smartlist_get(ports, i)));
    smartlist_free(ports);
    vek_free(msg);
  }
  const port_cfg_t *at(int i) const {
    return static_cast<const port_cfg_t *>(smartlist_get(ports, i));
  }
  smartlist_t *ports;
  char *msg = nullptr;
  // Becomes 1 when a low port was configured and 0 when not; -1 shows that the parser did not
  // write it.
  int low = -1;
  int result;
};

TEST(RelayPorts, DuplicateORPorts) {
  {
    bare_options o;
    o.add(&or_options_t::ORPort_lines, "9001");
    o.add(&or_options_t::ORPort_lines, "192.0.2.4:9001");
    log_capture capture;
    relay_parse r(o);
    ASSERT_EQ(0, r.result);
    // The implicit IPv4 one gives way to the explicit one; [::] stays.
    ASSERT_EQ(2, smartlist_len(r.ports));
    EXPECT_STREQ("192.0.2.4", fmt_addr(&r.at(0)->addr));
    EXPECT_STREQ("::", fmt_addr(&r.at(1)->addr));
    EXPECT_TRUE(capture.has_message(
        LOG_WARN,
        "Configuration port ORPort 9001 superseded by ORPort "
        "192.0.2.4:9001"));
  }
  {
    bare_options o;
    o.add(&or_options_t::ORPort_lines, "9001");
    o.add(&or_options_t::ORPort_lines, "9001");
    log_capture capture;
    relay_parse r(o);
    ASSERT_EQ(0, r.result);
    EXPECT_EQ(2, smartlist_len(r.ports));  // one per family
    EXPECT_FALSE(capture.has("superseded"));
    EXPECT_EQ(0, r.low);
  }
}

TEST(RelayPorts, CombinationChecks) {
  struct row_t {
    const char *name;
    std::vector<const char *> orports, dirports;
    // Sets BridgeRelay. It matters for the wording: the NoAdvertise row expects the bridge text,
    // while the IPv6-only row is about a public relay and needs 0.
    int bridge;
    const char *warning;
  } const rows[] = {
      {"advertised but not listening", {"9001 NoListen"}, {}, 0,
       "We are advertising an ORPort, but not actually listening on one."},
      {"listening but not advertised", {"9001 NoAdvertise"}, {}, 1,
       "We are listening on an ORPort, but not advertising any ORPorts. "
       "This will keep us from building a bridge descriptor, and make us "
       "impossible to use."},
      {"DirPort advertised only", {"9001"}, {"9030 NoListen"}, 0,
       "We are advertising a DirPort, but not actually listening on one."},
      {"two DirPorts", {"9001"}, {"9030", "9031"}, 0,
       "Can't advertise more than one DirPort."},
      {"IPv6-only public relay", {"[::1]:9001"}, {}, 0,
       "Configured public relay to listen only on an IPv6 address. Vek "
       "needs to listen on an IPv4 address too."},
      {"IPv6 DirPort", {"9001"}, {"[::1]:9030"}, 0,
       "We are listening on a non-IPv4 DirPort. This is not allowed. "
       "Consider either setting an IPv4 address or simply removing it "
       "because it is not used anymore."},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    bare_options o;
    for (const char *l : row.orports)
      o.add(&or_options_t::ORPort_lines, l);
    for (const char *l : row.dirports)
      o.add(&or_options_t::DirPort_lines, l);
    o->BridgeRelay = row.bridge;
    log_capture capture;
    relay_parse r(o);
    // The returned message is the same for each row; the actual reason is found in the log alone,
    // so the warning check below is what tells the rows apart.
    EXPECT_EQ(-1, r.result);
    EXPECT_STREQ("Misconfigured server ports", r.msg);
    // On failure the caller's list stays empty, even where single lines such as "9001" were valid.
    EXPECT_EQ(0, smartlist_len(r.ports));
    EXPECT_TRUE(capture.has_message(LOG_WARN, row.warning)) << capture.dump();
  }
}

TEST(RelayPorts, ClientOnlyLowPortsAndExposedExtOR) {
  {
    bare_options o;
    o.add(&or_options_t::ORPort_lines, "9001");
    // ClientOnly makes the relay parser succeed without adding an entry, although an ORPort line
    // is present.
    o->ClientOnly = 1;
    relay_parse r(o);
    EXPECT_EQ(0, r.result);
    EXPECT_EQ(0, smartlist_len(r.ports));
  }
  {
    bare_options o;
    // 443 is below 1024, so low becomes 1. Together with a nonzero AccountingMax this brings the
    // hibernation warning; neither it nor the public ExtORPort address makes the parse fail.
    o.add(&or_options_t::ORPort_lines, "443");
    o.add(&or_options_t::ExtORPort_lines, "8.8.8.8:5000");
    o->AccountingMax = 1000;
    log_capture capture;
    relay_parse r(o);
    EXPECT_EQ(0, r.result);
    EXPECT_EQ(1, r.low);
    EXPECT_TRUE(capture.has("You have set AccountingMax to use hibernation."));
    EXPECT_TRUE(capture.has_message(
        LOG_WARN,
        "You specified a public address '8.8.8.8:5000' for ExtORPort. This "
        "is not advised; this address is supposed to only be exposed on "
        "localhost so that your pluggable transport proxies can connect to "
        "it."));
  }
}

TEST(MetricsPorts, Lines) {
  struct row_t {
    const char *name;
    const char *value;
    // A port alone binds to loopback, unlike an ORPort, where it means the wildcards of both
    // families.
    const char *addr;
    int port;
  } const rows[] = {
      {"port alone", "9035", "127.0.0.1", 9035},
      {"address, port and format", "0.0.0.0:9035 Prometheus", "0.0.0.0",
       9035},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    bare_options o;
    o.add(&or_options_t::MetricsPort_lines, row.value);
    smartlist_t *ports = smartlist_new();
    char *err = nullptr;
    ASSERT_EQ(0, metrics_parse_ports(o.get(), ports, &err));
    ASSERT_EQ(1, smartlist_len(ports));
    auto *p = static_cast<port_cfg_t *>(smartlist_get(ports, 0));
    EXPECT_EQ(CONN_TYPE_METRICS_LISTENER, p->type);
    EXPECT_STREQ(row.addr, fmt_addr(&p->addr));
    EXPECT_EQ(row.port, p->port);
    EXPECT_TRUE(o->MetricsPort_set);
    // The list was made here and not installed as the configured one, so the entry and then the
    // list are freed by hand.
    port_cfg_free_(p);
    smartlist_free(ports);
  }
}

TEST_F(ports_fixture, AdvertisedRelayPorts) {
  struct row_t {
    const char *name;
    const char *orports[2];  // null: none
    const char *dirport;     // null: none
    // Expected results: 0 means no advertised ORPort of that family. 7 is the fallback passed to
    // routerconf_find_dir_port and comes back when there is no DirPort; no row configures port 7,
    // so the two cannot be confused.
    uint16_t ipv4_or, ipv6_or, dir;
  };
  // In the last row 9001 is passed over because it is not advertised, while 9101 is reported for
  // both families although nothing listens on it: the lookup goes by what is advertised, not by
  // what is bound.
  const row_t rows[] = {
      {"no relay ports", {nullptr, nullptr}, nullptr, 0, 0, 7},
      // A port alone listens on both families.
      {"port only", {"9001", nullptr}, "9030", 9001, 9001, 9030},
      {"IPv4 address", {"192.0.2.1:9001", nullptr}, nullptr, 9001, 0, 7},
      {"both families",
       {"192.0.2.1:9001", "[2001:db8::1]:9002"},
       nullptr,
       9001,
       9002,
       7},
      {"not advertised", {"9001 NoAdvertise", "9101 NoListen"}, nullptr, 9101,
       9101, 7},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    bare_options o;
    o.add(&or_options_t::SocksPort_lines, "0");
    for (const char *line : row.orports)
      if (line)
        o.add(&or_options_t::ORPort_lines, line);
    if (row.dirport)
      o.add(&or_options_t::DirPort_lines, row.dirport);
    ASSERT_EQ("", parse(o));
    EXPECT_EQ(row.ipv4_or, routerconf_find_or_port(o.get(), AF_INET));
    EXPECT_EQ(row.ipv6_or, routerconf_find_or_port(o.get(), AF_INET6));
    EXPECT_EQ(row.dir, routerconf_find_dir_port(o.get(), 7));
    // TearDown runs once, after the whole loop, so the list is freed here to keep a row's ports
    // from reaching the next one.
    config_ports_free_all();
  }
}

}  // namespace
