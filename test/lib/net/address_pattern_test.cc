// "host:port" texts, address patterns with masks and port ranges, and host
// names.
#include <gtest/gtest.h>

#include <string>

#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "lib/net/hostname.h"
#include "support/log_capture.h"

namespace {

// The host comes back as a heap copy with its brackets kept, and the port is 0 when the text names
// none. Several colons without brackets are read as a bare IPv6 address, so "::1" has no port. An
// explicit port must be 1 to 65535; otherwise the call returns -1 with a null host and port 0.
TEST(AddrPort, Split) {
  struct row {
    const char *text;
    int result;
    const char *host;
    uint16_t port;
    // Text that must show up in the log; nullptr leaves the log unchecked.
    const char *log;
  };
  const row rows[] = {
      {"[::1]:80", 0, "[::1]", 80, nullptr},
      {"::1", 0, "::1", 0, nullptr},
      {"[::1]", 0, "[::1]", 0, nullptr},
      {"1.2.3.4:9001", 0, "1.2.3.4", 9001, nullptr},
      {"example.com", 0, "example.com", 0, nullptr},
      {"example.com:65535", 0, "example.com", 65535, nullptr},
      {"1.2.3.4:0", -1, nullptr, 0, "Port \"0\" out of range"},
      {"1.2.3.4:65536", -1, nullptr, 0, "Port \"65536\" out of range"},
      {"host:12x", -1, nullptr, 0, "Port \"12x\" out of range"},
      {"host:", -1, nullptr, 0, "out of range"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.text);
    log_capture logs;
    char *host = nullptr;
    // Starts at a value no row expects, so a port that was left unwritten shows up, on failure as
    // well.
    uint16_t port = 1234;
    EXPECT_EQ(vek_addr_port_split(LOG_WARN, r.text, &host, &port), r.result);
    if (r.host) {
      EXPECT_STREQ(host, r.host);
    } else {
      EXPECT_EQ(host, nullptr);
    }
    EXPECT_EQ(port, r.port);
    if (r.log) {
      EXPECT_TRUE(logs.has(r.log));
    }
    vek_free(host);
  }
}

// Unlike the split above, this accepts address literals only, so a host name fails. "::1:80" is
// one whole IPv6 address and takes the default port: its low words 0x0001 and 0x0080 print as
// 0.1.0.128. A further group after eight is an error, not a port.
TEST(AddrPort, Parse) {
  struct row {
    const char *text;
    // Used when the text has no port; -1 makes a port compulsory. It does not stand in for an
    // explicit port 0, which fails.
    int default_port;
    int result;
    const char *addr;
    uint16_t port;
  };
  const row rows[] = {
      {"::1", 9050, 0, "::1", 9050},
      {"[::1]:80", -1, 0, "::1", 80},
      // Two non-zero low words alone print in the dotted form.
      {"::1:80", 9, 0, "::0.1.0.128", 9},
      {"1:2:3:4:5:6:7:8:80", 0, -1, nullptr, 0},
      {"1.2.3.4:99", -1, 0, "1.2.3.4", 99},
      {"1.2.3.4", 0, 0, "1.2.3.4", 0},
      {"1.2.3.4", -1, -1, nullptr, 0},
      {"example.com:80", 0, -1, nullptr, 0},
      {"1.2.3.4:0", 80, -1, nullptr, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.text);
    log_capture logs;
    vek_addr_t a;
    // A real address is put in first, so finding AF_UNSPEC after a failure proves that the parser
    // cleared it.
    vek_addr_from_ipv4h(&a, 0x01010101);
    uint16_t port = 1234;
    EXPECT_EQ(vek_addr_port_parse(LOG_WARN, r.text, &a, &port, r.default_port),
              r.result);
    EXPECT_EQ(port, r.port);
    if (r.addr) {
      EXPECT_STREQ(fmt_addr(&a), r.addr);
    } else {
      EXPECT_EQ(vek_addr_family(&a), AF_UNSPEC);
    }
  }
}

// A pattern is an address or star, then an optional mask, then optional ports. The result is the
// address family, or -1 on error. Without a mask all bits count (32 or 128), and without ports the
// range is 1 to 65535.
TEST(AddrPattern, MaskAndPorts) {
  // With this flag a plain star covers both families and returns AF_UNSPEC, and "*4" and "*6"
  // become legal. Without it a star means IPv4 only and "*4" is malformed.
  constexpr unsigned EXT = ADDR_PATTERN_EXTENDED_STAR;
  struct row {
    const char *text;
    unsigned flags;
    int result;
    const char *addr;
    int bits;
    uint16_t port_min, port_max;
    const char *log;
  };
  // For a V4-mapped address a mask of up to 32 bits counts within the IPv4 part, so /24 becomes 96
  // + 24 = 120, while /100 is kept as given and /64 is refused as fitting neither reading. A slash
  // with nothing after it gives 0 bits, and port 0 comes back as the range 1 to 1.
  const row rows[] = {
      {"*", EXT, AF_UNSPEC, nullptr, 0, 1, 65535, "expands into rules"},
      {"*", 0, AF_INET, "0.0.0.0", 0, 1, 65535, nullptr},
      {"*", EXT | ADDR_PATTERN_STAR_IPV4_ONLY, AF_INET, "0.0.0.0", 0, 1,
       65535, nullptr},
      {"*", EXT | ADDR_PATTERN_STAR_IPV6_ONLY, AF_INET6, "::", 0, 1, 65535,
       nullptr},
      {"*4:80", EXT, AF_INET, "0.0.0.0", 0, 80, 80, nullptr},
      {"*6", EXT, AF_INET6, "::", 0, 1, 65535, nullptr},
      {"*4", 0, -1, nullptr, 0, 0, 0, "Malformed IP \"*4\""},
      {"*/8", EXT, -1, nullptr, 0, 0, 0, "Found bit prefix with wildcard"},
      {"1.2.3.4", 0, AF_INET, "1.2.3.4", 32, 1, 65535, nullptr},
      {"1.2.3.4/", 0, AF_INET, "1.2.3.4", 0, 1, 65535, nullptr},
      {"1.2.3.4/16", 0, AF_INET, "1.2.3.4", 16, 1, 65535, nullptr},
      {"1.2.3.4/255.255.0.0", 0, AF_INET, "1.2.3.4", 16, 1, 65535, nullptr},
      {"1.2.3.4/255.0.255.0", 0, -1, nullptr, 0, 0, 0,
       "is not a prefix address"},
      {"1.2.3.4/33", 0, -1, nullptr, 0, 0, 0, "Bad number of mask bits (33)"},
      {"1.2.3.4/-1", 0, -1, nullptr, 0, 0, 0, "Bad number of mask bits (-1)"},
      {"1.2.3.4/foo", 0, -1, nullptr, 0, 0, 0, "Malformed mask"},
      {"[::1]", 0, AF_INET6, "::1", 128, 1, 65535, nullptr},
      {"[::1]/129", 0, -1, nullptr, 0, 0, 0, "Bad number of mask bits (129)"},
      {"[1::2]/64:80-90", 0, AF_INET6, "1::2", 64, 80, 90, nullptr},
      {"[::ffff:1.2.3.4]/24", 0, AF_INET6, "::ffff:1.2.3.4", 120, 1, 65535,
       nullptr},
      {"[::ffff:1.2.3.4]/255.255.255.0", 0, AF_INET6, "::ffff:1.2.3.4", 120,
       1, 65535, nullptr},
      {"[::ffff:1.2.3.4]/100", 0, AF_INET6, "::ffff:1.2.3.4", 100, 1, 65535,
       nullptr},
      {"[::ffff:1.2.3.4]/64", 0, -1, nullptr, 0, 0, 0,
       "Bad mask bits 64 for V4-mapped"},
      {"[::1", 0, -1, nullptr, 0, 0, 0, "No closing IPv6 bracket"},
      {"::1", 0, -1, nullptr, 0, 0, 0, "Malformed IP"},
      {"1.2.3.4:80", 0, AF_INET, "1.2.3.4", 32, 80, 80, nullptr},
      {"1.2.3.4:0", 0, AF_INET, "1.2.3.4", 32, 1, 1, nullptr},
      {"1.2.3.4:*", 0, AF_INET, "1.2.3.4", 32, 1, 65535, nullptr},
      {"1.2.3.4:80-", 0, -1, nullptr, 0, 0, 0, "Malformed port \"\""},
      {"1.2.3.4:80x", 0, -1, nullptr, 0, 0, 0, "Malformed port \"80x\""},
      {"1.2.3.4:90-80", 0, -1, nullptr, 0, 0, 0, "Insane port range"},
      {"1.2.3.4:1-65536", 0, -1, nullptr, 0, 0, 0, "Malformed port"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.text);
    log_capture logs;
    vek_addr_t a;
    // No row expects 77, so a successful parse that forgets to set the bits is caught.
    maskbits_t bits = 77;
    uint16_t pmin = 0, pmax = 0;
    EXPECT_EQ(vek_addr_parse_mask_ports(r.text, r.flags, &a, &bits, &pmin,
                                        &pmax),
              r.result);
    if (r.result >= 0) {
      // The star that covers both families has no single address to compare.
      if (r.addr) {
        EXPECT_STREQ(fmt_addr(&a), r.addr);
      }
      EXPECT_EQ(bits, r.bits);
      EXPECT_EQ(pmin, r.port_min);
      EXPECT_EQ(pmax, r.port_max);
    }
    if (r.log) {
      EXPECT_TRUE(logs.has(r.log));
    }
  }
}

// A null output pointer tells the parser that the caller does not accept that part. Without a mask
// pointer a mask is an error, without both port pointers so are ports, and with only the lower one
// a single port passes but a range does not.
TEST(AddrPattern, WhatTheCallerDoesNotAskFor) {
  log_capture logs;
  vek_addr_t a;
  maskbits_t bits;
  uint16_t pmin, pmax;
  EXPECT_EQ(vek_addr_parse_mask_ports("1.2.3.4/8", 0, &a, nullptr, &pmin,
                                      &pmax),
            -1);
  EXPECT_TRUE(logs.has("Unexpected mask in address"));
  EXPECT_EQ(vek_addr_parse_mask_ports("1.2.3.4:80", 0, &a, &bits, nullptr,
                                      nullptr),
            -1);
  EXPECT_TRUE(logs.has("Unexpected ports in address"));
  EXPECT_EQ(vek_addr_parse_mask_ports("1.2.3.4:80-81", 0, &a, &bits, &pmin,
                                      nullptr),
            -1);
  EXPECT_TRUE(logs.has("Wanted one port from address range"));
  EXPECT_EQ(vek_addr_parse_mask_ports("1.2.3.4:81", 0, &a, &bits, &pmin,
                                      nullptr),
            AF_INET);
  EXPECT_EQ(pmin, 81);
  // 79 digits in brackets are refused for their length before their content matters.
  const std::string long_text = "[" + std::string(79, '1') + "]";
  EXPECT_EQ(vek_addr_parse_mask_ports(long_text.c_str(), 0, &a, &bits, &pmin,
                                      &pmax),
            -1);
  EXPECT_TRUE(logs.has("Impossibly long IP"));
}

// A missing or empty range means every port from 1 to 65535, and a single port fills both ends.
// Mask bits are counted from the top: 0xfffffe00 has 8 + 8 + 7 = 23. A mask with a gap, or one
// that does not start at the top bit, gives -1.
TEST(AddrPattern, PortRangeAndMaskBits) {
  uint16_t lo, hi;
  EXPECT_EQ(parse_port_range(nullptr, &lo, &hi), 0);
  EXPECT_EQ(lo, 1);
  EXPECT_EQ(hi, 65535);
  EXPECT_EQ(parse_port_range("", &lo, &hi), 0);
  EXPECT_EQ(hi, 65535);
  EXPECT_EQ(parse_port_range("443", &lo, &hi), 0);
  EXPECT_EQ(lo, 443);
  EXPECT_EQ(hi, 443);

  EXPECT_EQ(addr_mask_get_bits(0xffffffff), 32);
  EXPECT_EQ(addr_mask_get_bits(0), 0);
  EXPECT_EQ(addr_mask_get_bits(0xfffffe00), 23);
  EXPECT_EQ(addr_mask_get_bits(0xff00ff00), -1);
  EXPECT_EQ(addr_mask_get_bits(0x00ffffff), -1);
}

// Puts each name through four checks that differ in strictness. An underscore inside a label or a
// hyphen at its end fails only the DNS check, while a hyphen or underscore at the start fails all
// but never counts as local. A dotted IPv4 address passes as a destination and for DNS, but not as
// a host name.
TEST(Hostname, Checks) {
  struct row {
    const char *text;
    int local, dest, nonrfc, dns;
  };
  // These strings must outlive the table, which keeps bare pointers into them.
  const std::string label63(63, 'a');
  const std::string label64(64, 'a');
  // On the wire each label costs one length byte and the name ends in a zero byte: 3 * 64 + 62 + 1
  // = 255, the DNS limit. One more letter goes over it.
  const std::string name255 = label63 + "." + label63 + "." + label63 + "." +
                              std::string(61, 'b');  // encodes to 255
  const std::string name256 = name255 + "b";
  const row rows[] = {
      {"localhost", 1, 1, 1, 1},
      {"LocalHost", 1, 1, 1, 1},
      {"local", 1, 1, 1, 1},
      {"printer.LOCAL", 1, 1, 1, 1},
      {"printer.localx", 0, 1, 1, 1},
      {"example.com", 0, 1, 1, 1},
      {"example.com.", 0, 1, 1, 1},
      {"ex_ample.com", 0, 1, 1, 0},
      {"a-b.com", 0, 1, 1, 1},
      {"-a.com", 0, 0, 0, 0},
      {"a-.com", 0, 1, 1, 0},
      {"_a.com", 0, 0, 0, 0},
      {"a..b", 0, 0, 0, 0},
      {".example", 0, 0, 0, 0},
      {"example.com..", 0, 0, 0, 0},
      {"caf\xc3\xa9.com", 0, 0, 0, 0},
      {"1.2.3.4", 0, 1, 0, 1},
      {"[1.2.3.4]", 0, 1, 0, 0},
      {"[::1]", 0, 1, 0, 0},
      {"::1", 0, 1, 0, 0},
      {"[]", 0, 0, 0, 0},
      {label63.c_str(), 0, 1, 1, 1},
      {label64.c_str(), 0, 1, 1, 0},
      {name255.c_str(), 0, 1, 1, 1},
      {name256.c_str(), 0, 1, 1, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(vek_addr_hostname_is_local(r.text), r.local);
    EXPECT_EQ(string_is_valid_dest(r.text), r.dest);
    EXPECT_EQ(string_is_valid_nonrfc_hostname(r.text), r.nonrfc);
    EXPECT_EQ(name_is_valid_for_dns(r.text), r.dns);
  }
  EXPECT_EQ(string_is_valid_dest(nullptr), 0);
  EXPECT_EQ(string_is_valid_dest(""), 0);
  EXPECT_EQ(string_is_valid_nonrfc_hostname(nullptr), 0);
  EXPECT_EQ(name_is_valid_for_dns(""), 0);
}

}  // namespace
