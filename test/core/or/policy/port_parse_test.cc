// The port-line grammar: accepted lines with the records they make, and
// rejected lines with their exact warnings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/or/conn_type.h"
#include "core/or/policy/port_cfg.h"
#include "lib/encoding/confline.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "support/log_capture.h"

namespace {

// Chosen for the SOCKS and DNS cases. The rows that need more, such as a group-writable default or
// the exposure warnings, OR extra bits onto it.
constexpr unsigned SOCKS_FLAGS = PORTCFG_TRAFFIC_WORDS;
// With these flags a stream word such as IsolateDestAddr is ignored with the parse still
// succeeding, while SessionGroup=1 is refused. The tables below hold one row for each outcome.
constexpr unsigned CONTROL_FLAGS = PORTCFG_NO_STREAM_WORDS;

// One call of port_parse_config on LINES, owning its lines and records.
class port_parse {
 public:
  // Parsing happens in the constructor, so a log_capture has to be declared before the port_parse
  // for the warnings to land in it. The name is the bare prefix: "Socks" shows up in messages as
  // "SocksPort".
  port_parse(const std::vector<std::string> &lines, const char *name,
             int type, const char *defaultaddr, int defaultport,
             unsigned flags)
      : out_(smartlist_new()) {
    // The key "Port" is the same for each line, since the listener is identified by name and type.
    // An empty vector leaves lines_ null, which is how the default-listener row is expressed.
    for (const std::string &l : lines)
      config_line_append(&lines_, "Port", l.c_str());
    // The result is stored and not checked here, because both accepted and rejected lines go
    // through this class.
    result_ = port_parse_config(out_, lines_, name, type, defaultaddr,
                                defaultport, flags);
  }
  // The records go first, because smartlist_free releases the list but not what its elements point
  // to. The port_cfg_free_ form is used since the argument is a cast expression and not a variable
  // that could be reset.
  ~port_parse() {
    for (int i = 0; i < smartlist_len(out_); ++i)
      port_cfg_free_(static_cast<port_cfg_t *>(smartlist_get(out_, i)));
    smartlist_free(out_);
    config_free_lines(lines_);
  }
  int result() const { return result_; }
  int count() const { return smartlist_len(out_); }
  // The record stays owned by this object, so the pointer must not be freed or outlive it. The
  // index must be below count(), which is why the tests assert the count first.
  const port_cfg_t *at(int i) const {
    return static_cast<const port_cfg_t *>(smartlist_get(out_, i));
  }

 private:
  // Starts null because config_line_append builds the list through this pointer, and a null list
  // is also the valid "no lines" input.
  config_line_t *lines_ = nullptr;
  smartlist_t *out_;
  int result_;
};

// A unix socket record has no address family, so it maps to "", and rows with a unix path set addr
// to "". IPv6 text comes back with brackets, as in "[::1]". Returning std::string copies the
// formatted text at once.
std::string addr_text(const port_cfg_t *p) {
  if (vek_addr_family(&p->addr) == AF_UNSPEC)
    return "";
  return fmt_and_decorate_addr(&p->addr);
}

struct accept_row {
  const char *name;
  std::vector<std::string> lines;
  int type = CONN_TYPE_AP_LISTENER;
  unsigned flags = SOCKS_FLAGS;
  const char *defaultaddr = "127.0.0.1";
  // Expected single record (no record when port is -1).
  const char *addr = "127.0.0.1";
  // Equals the default port that the test loop passes in, so the row without lines matches without
  // setting it.
  int port = 9050;
  // Null means the record must not be a unix socket, and the path is then not compared.
  const char *unix_path = nullptr;
  bool names_address = false;
  // The unix socket rows expect ISO_DEFAULT with ISO_CLIENTADDR cleared, so that bit depends on
  // the kind of listener even when no isolation word is given.
  int isolation = ISO_DEFAULT;
  int session_group = SESSION_GROUP_UNSET;
  // ipv4, ipv6, dns, onion, prefer_ipv6, prefer_socks_no_auth
  const char *entry = "11110" "0";
  // group_writable, world_writable, relax_dir, no_advertise, no_listen,
  // ipv4_only, ipv6_only
  const char *bits = "0000000";
};

// Packs the flags into one string so that a mismatch prints all six at once. The order must match
// the comment on accept_row::entry. For "NoIPv4Traffic PreferIPv6 OnionTraffic" the result is
// "011110": IPv4 off, the next three on, prefer_ipv6 on, and no preference for skipping
// authentication.
std::string entry_bits(const port_cfg_t *p) {
  const entry_port_cfg_t &e = p->entry_cfg;
  std::string s;
  for (bool b : {bool(e.ipv4_traffic), bool(e.ipv6_traffic), bool(e.dns_request),
                 bool(e.onion_traffic), bool(e.prefer_ipv6),
                 bool(e.prefer_socks_no_auth)})
    s += b ? '1' : '0';
  return s;
}

// Same scheme for the socket and relay flags, in the order given at accept_row::bits. "NoAdvertise
// IPv4Only" gives "0001010", where the fourth digit is no_advertise and the sixth is ipv4_only.
std::string other_bits(const port_cfg_t *p) {
  std::string s;
  for (bool b : {bool(p->group_writable), bool(p->world_writable),
                 bool(p->relax_dir_mode_check), bool(p->no_advertise),
                 bool(p->no_listen), bool(p->ipv4_only), bool(p->ipv6_only)})
    s += b ? '1' : '0';
  return s;
}

// Each row must parse with result 0 and give exactly one record, or none when its port is -1. All
// fields are compared on each record, so a word that changes an unrelated flag fails its row too.
TEST(PortParse, AcceptedLines) {
  const accept_row rows[] = {
      {.name = "bare port", .lines = {"9100"}, .port = 9100},
      {.name = "address and port",
       .lines = {"192.0.2.5:9100"},
       .addr = "192.0.2.5",
       .port = 9100,
       .names_address = true},
      {.name = "IPv6 address",
       .lines = {"[::1]:9100"},
       .addr = "[::1]",
       .port = 9100,
       .names_address = true},
      {.name = "auto", .lines = {"auto"}, .port = AUTO_PORT},
      {.name = "AUTO in capitals", .lines = {"AUTO"}, .port = AUTO_PORT},
      {.name = "address:auto",
       .lines = {"192.0.2.5:Auto"},
       .addr = "192.0.2.5",
       .port = AUTO_PORT,
       .names_address = true},
      {.name = "quoted unix path with a space",
       .lines = {"unix:\"/tmp/a b/s\" GroupWritable"},
       .addr = "",
       .port = 1,
       .unix_path = "/tmp/a b/s",
       .isolation = ISO_DEFAULT & ~ISO_CLIENTADDR,
       .bits = "1000000"},
      {.name = "plain unix path with socket words",
       .lines = {"  unix:/tmp/s WorldWritable RelaxDirModeCheck"},
       .addr = "",
       .port = 1,
       .unix_path = "/tmp/s",
       .isolation = ISO_DEFAULT & ~ISO_CLIENTADDR,
       .bits = "0110000"},
      {.name = "group-writable default, then NoGroupWritable",
       .lines = {"unix:/tmp/s NoGroupWritable"},
       .flags = SOCKS_FLAGS | PORTCFG_GROUP_WRITABLE_DEFAULT,
       .addr = "",
       .port = 1,
       .unix_path = "/tmp/s",
       .isolation = ISO_DEFAULT & ~ISO_CLIENTADDR},
      {.name = "isolation word with a plural s",
       .lines = {"9050 IsolateDestAddrs isolatedestport"},
       .isolation = ISO_DEFAULT | ISO_DESTADDR | ISO_DESTPORT},
      {.name = "NoIsolateSOCKSAuth prefers no authentication",
       .lines = {"9050 NoIsolateSOCKSAuth"},
       .isolation = ISO_DEFAULT & ~ISO_SOCKSAUTH,
       .entry = "111101"},
      {.name = "session group",
       .lines = {"9050 SessionGroup=7"},
       .session_group = 7},
      {.name = "traffic words",
       .lines = {"9050 NoIPv4Traffic PreferIPv6 OnionTraffic"},
       .entry = "011110"},
      {.name = "OnionTrafficOnly",
       .lines = {"9050 OnionTrafficOnly"},
       .entry = "000100"},
      {.name = "unknown word ignored", .lines = {"9050 Frobnicate"}},
      {.name = "no lines: the default listener", .lines = {}},
      {.name = "port 0 disables", .lines = {"0"}, .port = -1},
      {.name = "relay words",
       .lines = {"9001 NoAdvertise IPv4Only"},
       .type = CONN_TYPE_OR_LISTENER,
       .flags = PORTCFG_RELAY_WORDS,
       .defaultaddr = "0.0.0.0",
       .addr = "0.0.0.0",
       .port = 9001,
       .bits = "0001010"},
      {.name = "IPv6Only on the IPv4 default is skipped",
       .lines = {"9001 IPv6Only"},
       .type = CONN_TYPE_OR_LISTENER,
       .flags = PORTCFG_RELAY_WORDS,
       .defaultaddr = "0.0.0.0",
       .port = -1},
      {.name = "IPv6Only on the IPv6 default",
       .lines = {"9001 IPv6Only"},
       .type = CONN_TYPE_OR_LISTENER,
       .flags = PORTCFG_RELAY_WORDS,
       .defaultaddr = "[::]",
       .addr = "[::]",
       .port = 9001,
       .bits = "0000001"},
      {.name = "control port ignores stream words",
       .lines = {"9051 IsolateDestAddr"},
       .type = CONN_TYPE_CONTROL_LISTENER,
       .flags = CONTROL_FLAGS,
       .port = 9051},
      {.name = "control socket path",
       .lines = {"/run/vek/control"},
       .type = CONN_TYPE_CONTROL_LISTENER,
       .flags = CONTROL_FLAGS | PORTCFG_UNIX_PATHS,
       .defaultaddr = nullptr,
       .addr = "",
       .port = 1,
       .unix_path = "/run/vek/control",
       .isolation = ISO_DEFAULT & ~ISO_CLIENTADDR},
      {.name = "control socket 0",
       .lines = {"0"},
       .type = CONN_TYPE_CONTROL_LISTENER,
       .flags = CONTROL_FLAGS | PORTCFG_UNIX_PATHS,
       .defaultaddr = nullptr,
       .port = -1},
  };
  for (const accept_row &row : rows) {
    SCOPED_TRACE(row.name);
    log_capture capture;
    // The name stays "Socks" even for relay and control rows, because only the type and flags are
    // meant to steer the outcome here. The default port 9050 produces the listener in the row
    // without lines.
    port_parse p(row.lines, "Socks", row.type, row.defaultaddr, 9050,
                 row.flags);
    // A failed parse ends the whole test, since the checks below would read records that may not
    // exist. The captured log is printed to show which warning caused it.
    ASSERT_EQ(0, p.result()) << capture.dump();
    // Covers both explicit disabling with "0" and a listener skipped for its address family.
    // Either way the parse succeeds with an empty list, so at(0) must not be reached.
    if (row.port == -1) {
      EXPECT_EQ(0, p.count());
      continue;
    }
    // Must be an ASSERT, because at(0) on an empty list would be out of range.
    ASSERT_EQ(1, p.count());
    const port_cfg_t *c = p.at(0);
    EXPECT_EQ(row.type, c->type);
    // The std::string on the right makes this a comparison of text and not of pointers. The entry
    // and bits checks below rely on the same thing.
    EXPECT_EQ(row.addr, addr_text(c));
    EXPECT_EQ(row.port, c->port);
    EXPECT_EQ(row.unix_path != nullptr, bool(c->is_unix_socket));
    // EXPECT_STREQ runs only when a path is expected. For other rows the is_unix_socket check
    // above is enough.
    if (row.unix_path) {
      EXPECT_STREQ(row.unix_path, c->unix_path);
    }
    EXPECT_EQ(row.names_address, bool(c->names_address));
    EXPECT_EQ(row.isolation, c->isolation);
    EXPECT_EQ(row.session_group, c->session_group);
    EXPECT_EQ(row.entry, entry_bits(c));
    EXPECT_EQ(row.bits, other_bits(c));
  }
}

// Rows are filled by position, so a row that needs another port name must also write out the type
// and flags before it.
struct reject_row {
  const char *name;
  std::vector<std::string> lines;
  const char *message;
  int type = CONN_TYPE_AP_LISTENER;
  unsigned flags = SOCKS_FLAGS;
  // Has to agree with the message, which contains this prefix followed by "Port".
  const char *portname = "Socks";
};

TEST(PortParse, RejectedLines) {
  const reject_row rows[] = {
      {"unterminated quoted path", {"unix:\"/tmp/x"},
       "Invalid SocksPort line with unparsable address"},
      {"quoted path with a NUL", {"unix:\"/tmp/a\\0b\""},
       "Invalid SocksPort line with unparsable address"},
      {"empty value", {"   "}, "Invalid SocksPort line with no address"},
      {"unix socket on a DNS port", {"unix:/tmp/x"},
       "DNSPort does not support unix sockets", CONN_TYPE_AP_DNS_LISTENER,
       SOCKS_FLAGS, "DNS"},
      {"address:auto with a port", {"192.0.2.1:99:auto"},
       "Invalid address '\"192.0.2.1:99\"' for SocksPort"},
      {"bad port", {"192.0.2.1:99999"},
       "Couldn't parse address \"192.0.2.1:99999\" for SocksPort"},
      {"address without port", {"192.0.2.1"},
       "SocksPort line has address but no port"},
      {"bad session group", {"9050 SessionGroup=x"},
       "Invalid SocksPort option 'SessionGroup=x'"},
      {"two session groups", {"9050 SessionGroup=1 SessionGroup=2"},
       "Multiple SessionGroup options on SocksPort"},
      {"session group on a control port", {"9051 SessionGroup=1"},
       "Invalid ControlPort option 'SessionGroup=1'",
       CONN_TYPE_CONTROL_LISTENER, CONTROL_FLAGS, "Control"},
      {"DNS port without DNS", {"53 NoDNSRequest"},
       "You have a DNSPort entry with DNS disabled; that won't work.",
       CONN_TYPE_AP_DNS_LISTENER, SOCKS_FLAGS, "DNS"},
      {"all traffic disabled",
       {"9050 NoIPv4Traffic NoIPv6Traffic NoOnionTraffic"},
       "You have a SocksPort entry with all of IPv4 and IPv6 and .onion "
       "disabled; that won't work."},
      {"DNS without IPv4 and IPv6", {"9050 NoIPv4Traffic NoIPv6Traffic"},
       "You have a SocksPort entry with DNSRequest enabled, but IPv4 and "
       "IPv6 disabled; DNS-based sites won't work."},
      {"socket words on a TCP port", {"9050 GroupWritable"},
       "You have a SocksPort entry with GroupWritable, WorldWritable, or "
       "RelaxDirModeCheck, but it is not a unix socket."},
      {"keep-alive isolation without SOCKS isolation",
       {"9050 NoIsolateSOCKSAuth KeepAliveIsolateSOCKSAuth"},
       "You have a SocksPort entry with both NoIsolateSOCKSAuth and "
       "KeepAliveIsolateSOCKSAuth set."},
      {"nonzero and zero", {"9050", "0"},
       "You specified a nonzero SocksPort along with 'SocksPort 0' in the "
       "same configuration. Did you mean to disable SocksPort or not?"},
      {"NoListen and NoAdvertise", {"9001 NoListen NoAdvertise"},
       "Tried to set both NoListen and NoAdvertise on ORPort line '9001 "
       "NoListen NoAdvertise'",
       CONN_TYPE_OR_LISTENER, PORTCFG_RELAY_WORDS, "OR"},
      {"IPv4Only and IPv6Only", {"9001 IPv4Only IPv6Only"},
       "Tried to set both IPv4Only and IPv6Only on ORPort line '9001 "
       "IPv4Only IPv6Only'",
       CONN_TYPE_OR_LISTENER, PORTCFG_RELAY_WORDS, "OR"},
      {"IPv4Only on a named IPv6 address", {"[::1]:9001 IPv4Only"},
       "Could not interpret ORPort address as IPv4", CONN_TYPE_OR_LISTENER,
       PORTCFG_RELAY_WORDS, "OR"},
      {"IPv6Only on a named IPv4 address", {"127.0.0.1:9001 IPv6Only"},
       "Could not interpret ORPort address as IPv6", CONN_TYPE_OR_LISTENER,
       PORTCFG_RELAY_WORDS, "OR"},
  };
  for (const reject_row &row : rows) {
    SCOPED_TRACE(row.name);
    log_capture capture;
    // The default port is 0, so no default listener is involved and the error can only come from
    // the row's own lines.
    port_parse p(row.lines, row.portname, row.type, "127.0.0.1", 0,
                 row.flags);
    // Both the code and the text are checked, so a row that fails for a different reason than
    // intended is still caught.
    EXPECT_EQ(-1, p.result());
    EXPECT_TRUE(capture.has_message(LOG_WARN, row.message)) << capture.dump();
  }
}

// These lines draw a log message but keep their listener. Unknown or unsupported words are
// dropped, and a reachable address is only reported.
TEST(PortParse, WarningsThatDoNotReject) {
  struct row_t {
    const char *name;
    const char *line;
    int severity;
    const char *message;
  } const rows[] = {
      {"unknown word", "9050 Frobnicate", LOG_WARN,
       "Unrecognized SocksPort option '\"Frobnicate\"'"},
      {"negated OnionTrafficOnly", "9050 NoOnionTrafficOnly", LOG_WARN,
       "Unsupported SocksPort option 'NoOnionTrafficOnly'. Use DNSRequest, "
       "IPv4Traffic, and/or IPv6Traffic instead."},
      {"DNS caching is deprecated", "9050 CacheDNS", LOG_WARN, "CacheDNS"},
      {"private address", "192.168.1.1:9050", LOG_NOTICE,
       "You configured a non-loopback address '192.168.1.1:9050' for "
       "SocksPort. This allows everybody on your local network to use your "
       "machine as a proxy. Make sure this is what you wanted."},
      {"public address", "8.8.8.8:9050", LOG_WARN,
       "You specified a public address '8.8.8.8:9050' for SocksPort. Other "
       "people on the Internet might find your computer and use it as an "
       "open proxy. Please don't allow this unless you have a good reason."},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    log_capture capture;
    // PORTCFG_WARN_EXPOSED is passed for the two address rows. The word rows stay on the loopback
    // default, so they raise no exposure message of their own to expect.
    port_parse p({row.line}, "Socks", CONN_TYPE_AP_LISTENER, "127.0.0.1", 0,
                 SOCKS_FLAGS | PORTCFG_WARN_EXPOSED);
    EXPECT_EQ(0, p.result());
    // The record must survive the message, which is the difference from the rows in RejectedLines.
    EXPECT_EQ(1, p.count());
    EXPECT_TRUE(capture.has(row.severity, row.message)) << capture.dump();
  }
}

// Runs the control port exposure check with and without PORTCFG_DROP_EXPOSED_CONTROL. The flag
// decides whether exposed listeners are removed. In neither case does the parse fail.
TEST(PortParse, ExposedControlPorts) {
  const unsigned flags = CONTROL_FLAGS | PORTCFG_WARN_EXPOSED;
  {
    log_capture capture;
    // The loopback line sits between two exposed ones, so removal has to work at both ends of the
    // list without losing the entry in the middle.
    port_parse p({"0.0.0.0:9051", "127.0.0.1:9052", "192.0.2.1:9053"},
                 "Control", CONN_TYPE_CONTROL_LISTENER, "127.0.0.1", 0,
                 flags | PORTCFG_DROP_EXPOSED_CONTROL);
    EXPECT_EQ(0, p.result());
    ASSERT_EQ(1, p.count());
    // Of ports 9051, 9052 and 9053 only the loopback one is left.
    EXPECT_EQ(9052, p.at(0)->port);
    // Two listeners are dropped but the message is logged once for the whole parse.
    EXPECT_EQ(1, capture.count("I'm closing your ControlPort for you."));
  }
  {
    log_capture capture;
    port_parse p({"0.0.0.0:9051", "192.0.2.1:9053"}, "Control",
                 CONN_TYPE_CONTROL_LISTENER, "127.0.0.1", 0, flags);
    // Without the drop flag both exposed listeners stay, and again a single warning covers the two
    // of them.
    EXPECT_EQ(0, p.result());
    EXPECT_EQ(2, p.count());
    EXPECT_EQ(1, capture.count("the controller protocol isn't encrypted!"));
  }
}

TEST(PortParse, ValidateOnlyAndExtract) {
  // Without an output list the lines are only checked.
  config_line_t *lines = nullptr;
  config_line_append(&lines, "SocksPort", "9050");
  // A null output list is allowed and the result code keeps its meaning. The line list still
  // belongs to the caller, which frees it below.
  EXPECT_EQ(0, port_parse_config(nullptr, lines, "Socks",
                                 CONN_TYPE_AP_LISTENER, "127.0.0.1", 9050,
                                 SOCKS_FLAGS));
  config_free_lines(lines);

  char *addrport = nullptr;
  int is_unix = 0;
  const char *rest = nullptr;
  // After C++ unescaping the input is a tab, a space, unix:"/a\"b", two spaces and X Y. Leading
  // blanks and the prefix are dropped, the escaped quote is decoded to give /a"b, and rest starts
  // at X, past both spaces.
  ASSERT_EQ(0, port_cfg_line_extract_addrport("\t unix:\"/a\\\"b\"  X Y",
                                              &addrport, &is_unix, &rest));
  EXPECT_STREQ("/a\"b", addrport);
  EXPECT_EQ(1, is_unix);
  EXPECT_STREQ("X Y", rest);
  // The caller owns addrport and must release it before the variable is reused for the next call.
  // The rest pointer is not freed.
  vek_free(addrport);
  // A '#' directly after the port does not start a comment at this level, so "9050#x" is returned
  // whole. With nothing behind it, rest is an empty string and not null.
  ASSERT_EQ(0, port_cfg_line_extract_addrport("9050#x", &addrport, &is_unix,
                                              &rest));
  EXPECT_STREQ("9050#x", addrport);
  EXPECT_EQ(0, is_unix);
  EXPECT_STREQ("", rest);
  vek_free(addrport);
}

TEST(PortParse, BindsAndCounts) {
  // The first line names no address and there is no default address either, which leaves it
  // unspecified. The second names the IPv6 wildcard and carries NoListen, which matters only for
  // the counts further down.
  port_parse p({"9001", "[::]:9002 NoListen"}, "OR", CONN_TYPE_OR_LISTENER,
               nullptr, 0, PORTCFG_RELAY_WORDS);
  ASSERT_EQ(0, p.result());
  ASSERT_EQ(2, p.count());
  // Unspecified binds both families unless restricted.
  EXPECT_TRUE(port_binds_ipv4(p.at(0)));
  EXPECT_TRUE(port_binds_ipv6(p.at(0)));
  EXPECT_FALSE(port_binds_ipv4(p.at(1)));
  EXPECT_TRUE(port_binds_ipv6(p.at(1)));
  // Built by hand so that ipv4_only is the only restriction, separate from anything the parser
  // sets.
  port_cfg_t *v4only = port_cfg_new(0);
  v4only->ipv4_only = 1;
  EXPECT_TRUE(port_binds_ipv4(v4only));
  EXPECT_FALSE(port_binds_ipv6(v4only));
  // Takes the variable itself and resets it to null, which the next check confirms.
  port_cfg_free(v4only);
  EXPECT_EQ(nullptr, v4only);

  port_parse s({"9050", "unix:/tmp/s"}, "Socks", CONN_TYPE_AP_LISTENER,
               "127.0.0.1", 0, SOCKS_FLAGS);
  // Borrows the records of p and s. Both objects still own them, so this list must be released
  // without freeing its elements.
  smartlist_t *all = smartlist_new();
  // Iterating over pointers avoids copying the port_parse objects, whose destructors free the
  // records they hold.
  for (const port_parse *pp : {&p, &s}) {
    for (int i = 0; i < pp->count(); ++i)
      smartlist_add(all, const_cast<port_cfg_t *>(pp->at(i)));
  }
  // There are two relay records, but 9002 was given NoListen and does not count as a real
  // listener.
  EXPECT_EQ(1, port_count_real_listeners(all, CONN_TYPE_OR_LISTENER, 1));
  // The last argument decides whether unix sockets count. With 0 only the 9050 listener is seen,
  // and with 1 the socket /tmp/s is added, making 2.
  EXPECT_EQ(1, port_count_real_listeners(all, CONN_TYPE_AP_LISTENER, 0));
  EXPECT_EQ(2, port_count_real_listeners(all, CONN_TYPE_AP_LISTENER, 1));
  smartlist_free(all);
}

}  // namespace
