// Bridge, transport and TCPProxy lines: accepted lines with their parsed
// fields, rejected lines with their exact warnings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/config/config_bridge.h"
#include "feature/client/transports.h"
#include "lib/encoding/binascii.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "options_lines_util.h"
#include "support/log_capture.h"
#include "support/scoped_options.h"

namespace {

// Forty upper-case hex digits, so 20 bytes once decoded. The case matters: the tests compare this
// text with what digest_hex writes back, character by character.
constexpr char FP[] = "0123456789ABCDEF0123456789ABCDEF01234567";

// The buffer holds two digits for each byte plus the terminating NUL. Returning it builds a
// std::string, so the text is copied out before the local array goes away.
std::string digest_hex(const char *digest) {
  char hex[2 * BRIDGE_DIGEST_LEN + 1];
  base16_encode(hex, sizeof(hex), digest, BRIDGE_DIGEST_LEN);
  return hex;
}

// Gives an empty vector for a null list as well as for an empty one; Accepted tells the two apart
// with a check of its own. The strings are copied, so the result does not depend on the parsed
// line staying alive.
std::vector<std::string> socks_args(const bridge_line_t *b) {
  std::vector<std::string> out;
  if (!b->socks_args)
    return out;
  for (int i = 0; i < smartlist_len(b->socks_args); ++i)
    out.emplace_back(static_cast<const char *>(smartlist_get(b->socks_args, i)));
  return out;
}

TEST(BridgeLine, Accepted) {
  // The digits of FP in ten groups of four. The row that uses it expects the digest of FP, so the
  // spaces between groups must not count towards the fingerprint's length.
  const std::string grouped =
      "0123 4567 89AB CDEF 0123 4567 89AB CDEF 0123 4567";
  const std::string zero(2 * BRIDGE_DIGEST_LEN, '0');
  struct row_t {
    const char *name;
    std::string line;
    const char *addr;
    // A bridge line that names no port gets 443, as the rows "address alone" and "fingerprint in
    // groups" show.
    int port;
    // Null when the line starts with the address. EXPECT_STREQ takes two null pointers as equal
    // and a null against any string as different, so one check covers both kinds of row.
    const char *transport;
    std::string digest;
    std::vector<std::string> args;
  } const rows[] = {
      {"address alone", "192.0.2.1", "192.0.2.1", 443, nullptr, zero, {}},
      {"address and port", "192.0.2.1:9001", "192.0.2.1", 9001, nullptr,
       zero, {}},
      {"fingerprint", std::string("[2001:db8::1]:9001 ") + FP, "2001:db8::1",
       9001, nullptr, FP, {}},
      {"fingerprint in groups", "192.0.2.1 " + grouped, "192.0.2.1", 443,
       nullptr, FP, {}},
      {"transport with a k=v argument and no fingerprint",
       "obfs4 192.0.2.1:443 cert=X iat-mode=0", "192.0.2.1", 443, "obfs4",
       zero, {"cert=X", "iat-mode=0"}},
      {"transport, fingerprint and arguments",
       std::string("snow_flake 192.0.2.1:80 ") + FP + " url=https://a.example",
       "192.0.2.1", 80, "snow_flake", FP, {"url=https://a.example"}},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    log_capture capture;
    bridge_line_t *b = parse_bridge_line(row.line.c_str());
    // Fatal on purpose, because the checks below dereference b. A failure here ends the whole
    // test, and the rows after it do not run.
    ASSERT_NE(nullptr, b) << capture.dump();
    // The address is compared alone: "[2001:db8::1]:9001" must come back without its brackets and
    // port.
    EXPECT_STREQ(row.addr, fmt_addr(&b->addr));
    EXPECT_EQ(row.port, b->port);
    EXPECT_STREQ(row.transport, b->transport_name);
    EXPECT_EQ(row.digest, digest_hex(b->digest));
    EXPECT_EQ(row.args, socks_args(b));
    // A line without arguments must leave the list null, not merely empty, which the comparison
    // above cannot see.
    EXPECT_EQ(row.args.empty(), b->socks_args == nullptr);
    bridge_line_free(b);
    // bridge_line_free also clears the caller's pointer, so b cannot be used by mistake after it.
    EXPECT_EQ(nullptr, b);
  }
}

TEST(BridgeLine, Rejected) {
  // Arguments "k=<v...>" whose joined form is N bytes.
  auto args_of_length = [](size_t n) {
    // "a=" takes two of the n bytes, so 511 gives 509 times 'v'. n must be at least 2, or the
    // unsigned subtraction wraps round to a huge length.
    return "obfs4 192.0.2.1 a=" + std::string(n - 2, 'v');
  };
  struct row_t {
    const char *name;
    std::string line;
    const char *message;
  } const rows[] = {
      {"empty", "  ", "Too few arguments to Bridge line."},
      {"transport alone", "obfs4", "Too few items to Bridge line."},
      {"bad address", "192.0.2.1:99999", "Error parsing Bridge address "
                                         "'192.0.2.1:99999'"},
      {"short fingerprint", "192.0.2.1 0123",
       "Key digest for Bridge is wrong length."},
      {"fingerprint not hex",
       "192.0.2.1 0123456789ABCDEF0123456789ABCDEF0123456X",
       "Unable to decode Bridge key digest."},
      {"argument without =", std::string("obfs4 192.0.2.1 ") + FP + " cert",
       "'cert' is not a k=v item."},
      {"arguments of 511 bytes", args_of_length(511),
       "SOCKS arguments can't be more than 510 bytes (511)."},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    log_capture capture;
    EXPECT_EQ(nullptr, parse_bridge_line(row.line.c_str()));
    EXPECT_TRUE(capture.has_message(LOG_WARN, row.message)) << capture.dump();
  }
  // The other side of the limit: 510 bytes are still accepted, while the table above has 511
  // refused.
  bridge_line_t *b = parse_bridge_line(args_of_length(510).c_str());
  EXPECT_NE(nullptr, b);
  bridge_line_free(b);
}

// Items are joined with ';', so a ';' or a backslash inside an item gets a backslash in front.
// "a=b;c" becomes a=b\;c and d=e\f becomes d=e\\f, while '=' stays as it is and "g=" keeps its
// empty value.
TEST(BridgeLine, StringifiedSocksArguments) {
  smartlist_t *args = smartlist_new();
  smartlist_add(args, const_cast<char *>("a=b;c"));
  smartlist_add(args, const_cast<char *>("d=e\\f"));
  smartlist_add(args, const_cast<char *>("g="));
  char *s = pt_stringify_socks_args(args);
  EXPECT_STREQ("a=b\\;c;d=e\\\\f;g=", s);
  vek_free(s);
  // Frees the list only. Its elements are string literals, which must not be freed.
  smartlist_free(args);
  // Empty input has to yield an empty string that the caller frees, not a null pointer.
  char *e = vek_escape_str_for_pt_args("", ";");
  EXPECT_STREQ("", e);
  vek_free(e);
}

TEST(TransportLine, AcceptedAndRejected) {
  struct row_t {
    const char *name;
    const char *line;
    // This column stands before validate_only, but pt_parse_transport_line takes the two flags the
    // other way round. Both are ints, so a swap in the call would still compile.
    int server;
    int validate_only;
    int result;
    const char *message;  // warning expected, or null
  } const rows[] = {
      {"client exec, validating", "obfs4,meek exec /usr/bin/lyrebird -x", 0,
       1, 0, nullptr},
      {"client exec nobody needs, acting", "obfs4 exec /usr/bin/lyrebird", 0,
       0, 0, nullptr},
      {"server exec, acting", "obfs4 exec /usr/bin/lyrebird", 1, 0, 0,
       nullptr},
      {"client socks5 proxy", "obfs4 socks5 127.0.0.1:5000", 0, 0, 0,
       nullptr},
      {"client socks4 proxy", "obfs4 socks4 127.0.0.1:5000", 0, 1, 0,
       nullptr},
      {"server proxy", "obfs4 proxy 127.0.0.1:5000", 1, 1, 0, nullptr},
      {"too few", "obfs4 exec", 0, 1, -1,
       "Too few arguments on ClientTransportPlugin line."},
      {"bad name", "obfs-4 exec /bin/x", 1, 1, -1,
       "Transport name is not a C identifier (obfs-4)."},
      {"server socks5", "obfs4 socks5 127.0.0.1:5000", 1, 1, -1,
       "Strange ServerTransportPlugin type 'socks5'"},
      {"client proxy", "obfs4 proxy 127.0.0.1:5000", 0, 1, -1,
       "Strange ClientTransportPlugin type 'proxy'"},
      {"two transports on a proxy", "obfs4,meek socks5 127.0.0.1:5000", 0, 1,
       -1, "You can't have an external proxy with more than one transport."},
      {"bad proxy address", "obfs4 socks5 127.0.0.1:99999", 0, 1, -1,
       "Error parsing transport address '127.0.0.1:99999'"},
      {"proxy without port", "obfs4 socks5 127.0.0.1", 0, 1, -1,
       "Transport address '127.0.0.1' has no port."},
  };
  // Acting on an exec line prepares a managed proxy, which reads the
  // global options; none of them is ever launched here.
  const scoped_options global;
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    // New options for each row, kept apart from the global ones that the managed proxy code reads.
    bare_options o;
    log_capture capture;
    EXPECT_EQ(row.result, pt_parse_transport_line(o.get(), row.line,
                                                  row.validate_only,
                                                  row.server));
    // Rows without a message check the result alone; they do not assert that the log stayed empty.
    if (row.message) {
      EXPECT_TRUE(capture.has_message(LOG_WARN, row.message))
          << capture.dump();
    }
  }
  // Acting rows leave transport state behind that belongs to none of the options objects. It is
  // dropped once, after the loop, so the rows share it but later tests do not.
  pt_free_all();
}

TEST(TransportLine, ModesAndOtherProxies) {
  const char *line = "obfs4 exec /usr/bin/lyrebird";
  {
    bare_options o;
    o->Sandbox = 1;
    log_capture capture;
    // Sandbox mode already refuses the managed proxy when the line is only being validated.
    EXPECT_EQ(-1, pt_parse_transport_line(o.get(), line, 1, 0));
    EXPECT_TRUE(capture.has_message(
        LOG_WARN,
        "Managed proxies are not compatible with Sandbox mode."
        "(ClientTransportPlugin line was \"obfs4 exec /usr/bin/lyrebird\")"));
  }
  {
    bare_options o;
    o->NoExec = 1;
    log_capture capture;
    // NoExec, unlike Sandbox, is no error: the acting call returns 0 and the line is skipped with
    // a log message.
    EXPECT_EQ(0, pt_parse_transport_line(o.get(), line, 0, 1));
    EXPECT_TRUE(capture.has("not compatible with NoExec mode; ignoring."));
  }
  {
    bare_options o;
    log_capture capture;
    // Nothing here asks for obfs4, so the client line is accepted and its proxy passed over,
    // reported at info level only.
    EXPECT_EQ(0, pt_parse_transport_line(o.get(), line, 0, 0));
    EXPECT_TRUE(capture.has(LOG_INFO,
                            "Pluggable transport proxy (obfs4 exec "
                            "/usr/bin/lyrebird) does not provide any needed "
                            "transports and will not be launched."));
  }
  {
    bare_options o;
    char proxy[] = "127.0.0.1:1080";
    o->Socks5Proxy = proxy;
    log_capture capture;
    EXPECT_EQ(-1, pt_parse_transport_line(o.get(),
                                          "obfs4 socks5 127.0.0.1:5000", 1, 0));
    EXPECT_TRUE(capture.has_message(
        LOG_WARN,
        "You have configured an external proxy with another proxy type. "
        "(Socks4Proxy|Socks5Proxy|HTTPSProxy|TCPProxy)"));
    // proxy is declared after o and so is destroyed first. Without this reset, o would be torn
    // down while still pointing at a dead stack array.
    o->Socks5Proxy = nullptr;
  }
}

TEST(TCPProxyLine, AcceptedAndRejected) {
  struct row_t {
    const char *name;
    const char *line;
    const char *message;  // null when accepted
    const char *addr;
    int port;
  } const rows[] = {
      {"haproxy", "haproxy 192.0.2.1:8080", nullptr, "192.0.2.1", 8080},
      {"any case, no port", "HAProxy 192.0.2.1", nullptr, "192.0.2.1", 0},
      {"no address", "haproxy", "TCPProxy has no address/port. Please fix.",
       nullptr, 0},
      {"other protocol", "socks 192.0.2.1:1",
       "TCPProxy protocol is not supported. Currently the only supported "
       "protocol is 'haproxy'. Please fix.",
       nullptr, 0},
      {"bad address", "haproxy 192.0.2.1:99999",
       "TCPProxy address/port failed to parse or resolve. Please fix.",
       nullptr, 0},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    bare_options o;
    // Starts null because an accepted line need not set it, yet vek_free below runs for every row.
    char *msg = nullptr;
    const int r = parse_tcp_proxy_line(row.line, o.get(), &msg);
    if (!row.message) {
      EXPECT_EQ(0, r);
      EXPECT_EQ(0, o->TCPProxyProtocol);
      EXPECT_STREQ(row.addr, fmt_addr(&o->TCPProxyAddr_));
      // A missing port is no error and reads as 0, in contrast to a Bridge line, which falls back
      // to 443.
      EXPECT_EQ(row.port, o->TCPProxyPort_);
    } else {
      EXPECT_EQ(-1, r);
      EXPECT_STREQ(row.message, msg);
    }
    vek_free(msg);
  }
}

}  // namespace
