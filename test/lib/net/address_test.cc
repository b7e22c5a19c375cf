// Address literals, text forms, classification, comparison, hashing and
// socket-address conversion.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <string>
#include <sys/un.h>

#include "ext/siphash/siphash.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "lib/net/inaddr.h"
#include "support/addr_of.h"
#include "support/log_capture.h"
#include "support/siphash_key.h"

namespace {

// The longest IPv6 text needs 46 bytes with its NUL, so 64 is enough. A null result is replaced
// because a std::string cannot be built from a null pointer.
std::string ntop6(const struct in6_addr &in6) {
  char buf[64];
  const char *r = vek_inet_ntop(AF_INET6, &in6, buf, sizeof(buf));
  return r ? r : "(null)";
}

// Three entry points must agree on each text. The form is strict: four decimal numbers from 0 to
// 255, no leading zeros, signs or spaces, and nothing before or after. 4294967297 is 2^32 + 1,
// which would pass as 1 if the number wrapped in 32 bits.
TEST(Inet, Ipv4Literals) {
  struct row {
    const char *text;
    bool valid;
    uint32_t value;  // host order
  };
  const row rows[] = {
      {"1.2.3.4", true, 0x01020304},
      {"1.0.0.1", true, 0x01000001},
      {"0.0.0.0", true, 0},
      {"255.255.255.255", true, 0xffffffff},
      {"1.02.3.4", false, 0},
      {"00.1.1.1", false, 0},
      {"256.1.1.1", false, 0},
      {"1.2.3", false, 0},
      {"1.2.3.4.5", false, 0},
      {"1.2.3.4 ", false, 0},
      {" 1.2.3.4", false, 0},
      {"1234.1.1.1", false, 0},
      {"1.2.3.-4", false, 0},
      {"", false, 0},
      {"0.0.0.1", true, 1},
      {"10.100.200.250", true, 0x0a64c8fa},
      {"256.0.0.1", false, 0},
      {"1.2.3.256", false, 0},
      {"999.1.1.1", false, 0},
      {"1.2.3.04", false, 0},
      {"1.2.3.000", false, 0},
      {"1.2.3.0255", false, 0},
      {"4294967297.0.0.1", false, 0},
      {"1.2.3.", false, 0},
      {".1.2.3", false, 0},
      {"1..2.3", false, 0},
      {"+1.2.3.4", false, 0},
      {"1.2.3.+4", false, 0},
      {"1.2.3.4.", false, 0},
      {"1.2.3.4\n", false, 0},
      {"1. 2.3.4", false, 0},
      {"0x1.2.3.4", false, 0},
      {"1.2.3.4x", false, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.text);
    struct in_addr in;
    in.s_addr = 0;
    EXPECT_EQ(vek_inet_aton(r.text, &in), r.valid ? 1 : 0);
    EXPECT_EQ(vek_inet_pton(AF_INET, r.text, &in), r.valid ? 1 : 0);
    EXPECT_EQ(string_is_valid_ipv4_address(r.text), r.valid ? 1 : 0);
    if (r.valid) {
      EXPECT_EQ(ntohl(in.s_addr), r.value);
    }
  }
}

TEST(Inet, Ipv6LiteralsAndTheirTextForm) {
  struct row {
    const char *text;
    const char *printed;  // nullptr: invalid
  };
  const row rows[] = {
      {"::", "::"},
      {"1::", "1::"},
      {"::1", "::1"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"ABCD::EF", "abcd::ef"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"::1.2.3.4", "::1.2.3.4"},
      {"::0.0.0.1", "::1"},
      {"::1:2", "::0.1.0.2"},
      {"::1:0", "::1:0"},
      {"1::1.2.3.4", "1::102:304"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
      {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"0:0:1::", "0:0:1::"},
      {":1::", nullptr},
      {"1:", nullptr},
      {"1:2:3:4:5:6:7:8:9", nullptr},
      {"1:2:3:4:5:6:7:8::", nullptr},
      {"1:2:3:4:5:6:7", nullptr},
      {"1.2.3.4", nullptr},
      {".1.2.3.4", nullptr},
      {"12345::", nullptr},
      {"0x1::", nullptr},
      {"1::2::3", nullptr},
      {":::", nullptr},
      {"::ffff:1.2.3.256", nullptr},
      {"::ffff:01.2.3.4", nullptr},
      {"::ffff1.2.3.4", nullptr},
      {"1:2:3:4:5:6:7:1.2.3.4", nullptr},
      {"[::1]", nullptr},
      {"", nullptr},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.text);
    struct in6_addr in6;
    int result = vek_inet_pton(AF_INET6, r.text, &in6);
    EXPECT_EQ(result, r.printed ? 1 : 0);
    EXPECT_EQ(string_is_valid_ipv6_address(r.text), r.printed ? 1 : 0);
    // The result is checked as well because in6 has no usable content after a failed parse.
    if (r.printed && result == 1) {
      EXPECT_EQ(ntop6(in6), r.printed);
      // The text form reads back as the same address.
      struct in6_addr again;
      ASSERT_EQ(vek_inet_pton(AF_INET6, r.printed, &again), 1);
      EXPECT_EQ(memcmp(&in6, &again, sizeof(in6)), 0);
    }
  }
  struct in_addr unused;
  // An unsupported family gives -1, which keeps it apart from 0 for bad text.
  EXPECT_EQ(vek_inet_pton(AF_UNIX, "1.2.3.4", &unused), -1);
}

TEST(Inet, NtopNeedsRoom) {
  struct in_addr in;
  in.s_addr = htonl(0x0a000001);
  char buf[16];
  EXPECT_EQ(vek_inet_ntoa(&in, buf, sizeof(buf)), 8);
  EXPECT_STREQ(buf, "10.0.0.1");
  EXPECT_EQ(vek_inet_ntop(AF_INET, &in, buf, 8), nullptr);
  EXPECT_EQ(vek_inet_ntop(AF_INET, &in, buf, 9), buf);
  struct in6_addr in6;
  ASSERT_EQ(vek_inet_pton(AF_INET6, "::1", &in6), 1);
  EXPECT_EQ(vek_inet_ntop(AF_INET6, &in6, buf, 3), nullptr);
  EXPECT_EQ(vek_inet_ntop(AF_INET6, &in6, buf, 4), buf);
  EXPECT_EQ(vek_inet_ntop(AF_UNIX, &in6, buf, sizeof(buf)), nullptr);
}

// Parse, both text forms and every classification of one address.
TEST(Address, ParseFormatClassify) {
  struct row {
    const char *text;
    int family;
    const char *plain;
    const char *decorated;
    int internal;
    int internal_listening;
    int loopback;
    int multicast;
    int null;
    int v4;
  };
  const row rows[] = {
      {"1.2.3.4", AF_INET, "1.2.3.4", "1.2.3.4", 0, 0, 0, 0, 0, 1},
      {"127.0.0.1", AF_INET, "127.0.0.1", "127.0.0.1", 1, 1, 1, 0, 0, 1},
      {"0.0.0.0", AF_INET, "0.0.0.0", "0.0.0.0", 1, 0, 0, 0, 1, 1},
      {"0.1.2.3", AF_INET, "0.1.2.3", "0.1.2.3", 1, 1, 0, 0, 0, 1},
      {"10.1.2.3", AF_INET, "10.1.2.3", "10.1.2.3", 1, 1, 0, 0, 0, 1},
      {"100.64.1.1", AF_INET, "100.64.1.1", "100.64.1.1", 1, 0, 0, 0, 0, 1},
      {"100.128.0.1", AF_INET, "100.128.0.1", "100.128.0.1", 0, 0, 0, 0, 0,
       1},
      {"172.31.255.255", AF_INET, "172.31.255.255", "172.31.255.255", 1, 1, 0,
       0, 0, 1},
      {"172.32.0.1", AF_INET, "172.32.0.1", "172.32.0.1", 0, 0, 0, 0, 0, 1},
      {"192.168.1.1", AF_INET, "192.168.1.1", "192.168.1.1", 1, 1, 0, 0, 0,
       1},
      {"169.254.9.9", AF_INET, "169.254.9.9", "169.254.9.9", 1, 1, 0, 0, 0,
       1},
      {"224.0.0.1", AF_INET, "224.0.0.1", "224.0.0.1", 0, 0, 0, 1, 0, 1},
      {"225.1.1.1", AF_INET, "225.1.1.1", "225.1.1.1", 0, 0, 0, 0, 0, 1},
      {"[::1]", AF_INET6, "::1", "[::1]", 1, 1, 1, 0, 0, 0},
      {"::1", AF_INET6, "::1", "[::1]", 1, 1, 1, 0, 0, 0},
      {"::", AF_INET6, "::", "[::]", 1, 0, 0, 0, 1, 0},
      {"fec0::1", AF_INET6, "fec0::1", "[fec0::1]", 1, 1, 0, 0, 0, 0},
      {"fe80::1", AF_INET6, "fe80::1", "[fe80::1]", 1, 1, 0, 0, 0, 0},
      {"fd00::1", AF_INET6, "fd00::1", "[fd00::1]", 1, 1, 0, 0, 0, 0},
      {"2001:db8::1", AF_INET6, "2001:db8::1", "[2001:db8::1]", 0, 0, 0, 0, 0,
       0},
      {"ff02::1", AF_INET6, "ff02::1", "[ff02::1]", 0, 0, 0, 1, 0, 0},
      {"::ffff:1.2.3.4", AF_INET6, "::ffff:1.2.3.4", "[::ffff:1.2.3.4]", 0, 0,
       0, 0, 0, 1},
      {"::ffff:10.0.0.1", AF_INET6, "::ffff:10.0.0.1", "[::ffff:10.0.0.1]", 1,
       1, 0, 0, 0, 1},
      {"::ffff:0.0.0.0", AF_INET6, "::ffff:0.0.0.0", "[::ffff:0.0.0.0]", 1, 0,
       0, 0, 0, 1},
      {"::ffff:127.0.0.1", AF_INET6, "::ffff:127.0.0.1",
       "[::ffff:127.0.0.1]", 1, 1, 0, 0, 0, 1},
      {"::1.2.3.4", AF_INET6, "::1.2.3.4", "[::1.2.3.4]", 0, 0, 0, 0, 0, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.text);
    vek_addr_t a;
    // Stops here on failure, as the checks below would only describe an address that was never
    // parsed.
    ASSERT_EQ(vek_addr_parse(&a, r.text), r.family);
    EXPECT_EQ(vek_addr_family(&a), r.family);
    EXPECT_STREQ(fmt_addr(&a), r.plain);
    EXPECT_STREQ(fmt_and_decorate_addr(&a), r.decorated);
    EXPECT_EQ(vek_addr_is_internal(&a, 0), r.internal);
    EXPECT_EQ(vek_addr_is_internal(&a, 1), r.internal_listening);
    EXPECT_EQ(vek_addr_is_loopback(&a), r.loopback);
    EXPECT_EQ(vek_addr_is_multicast(&a), r.multicast);
    EXPECT_EQ(vek_addr_is_null(&a), r.null);
    EXPECT_EQ(vek_addr_is_v4(&a), r.v4);
    // This goes by family alone, so a V4-mapped address answers yes here and also to the v4
    // question above.
    EXPECT_EQ(vek_addr_is_v6(&a), r.family == AF_INET6);
    // A null address is valid only for listening, where it stands for all interfaces.
    EXPECT_EQ(vek_addr_is_valid(&a, 0), !r.null);
    EXPECT_EQ(vek_addr_is_valid(&a, 1), 1);
    char *dup = vek_addr_to_str_dup(&a);
    EXPECT_STREQ(dup, r.plain);
    vek_free(dup);
  }
}

// Brackets belong to IPv6 only and must be paired, and neither a port nor a zone suffix is
// accepted. The address is set beforehand so that AF_UNSPEC shows it was really cleared.
TEST(Address, ParseFailuresClearTheAddress) {
  const char *bad[] = {"", "[1.2.3.4]", "1.2.3.4]", "[::1", "[]", "foo",
                       "1.2.3.4:80", "::1%eth0"};
  for (const char *text : bad) {
    SCOPED_TRACE(text);
    vek_addr_t a;
    vek_addr_from_ipv4h(&a, 0x01020304);
    EXPECT_EQ(vek_addr_parse(&a, text), -1);
    EXPECT_EQ(vek_addr_family(&a), AF_UNSPEC);
  }
  vek_addr_t a;
  // With 0 as the last argument an IPv6 address must have brackets; IPv4 is unaffected.
  EXPECT_EQ(vek_addr_parse_impl(&a, "::1", 0), -1);
  EXPECT_EQ(vek_addr_parse_impl(&a, "[::1]", 0), AF_INET6);
  EXPECT_EQ(vek_addr_parse_impl(&a, "1.2.3.4", 0), AF_INET);
}

// Addresses that are neither IPv4 nor IPv6 still need defined answers. The shared formatter and
// the allocating one use different placeholder texts for an unspecified address, and a null
// pointer has its own.
TEST(Address, OtherFamilies) {
  log_capture logs;
  vek_addr_t unspec;
  vek_addr_make_unspec(&unspec);
  EXPECT_STREQ(fmt_addr(&unspec), "???");
  EXPECT_STREQ(fmt_addr(nullptr), "<null>");
  char *dup = vek_addr_to_str_dup(&unspec);
  EXPECT_STREQ(dup, "<unknown address type>");
  vek_free(dup);
  EXPECT_EQ(vek_addr_is_null(&unspec), 1);
  EXPECT_EQ(vek_addr_is_loopback(&unspec), 0);
  EXPECT_EQ(vek_addr_is_valid(&unspec, 1), 0);
  EXPECT_EQ(vek_addr_is_valid(nullptr, 1), 0);

  vek_addr_t local;
  // A local-socket address has no IP bytes, so it counts as null. Asking whether it is internal
  // answers yes, but logs a warning.
  vek_addr_make_null(&local, AF_UNIX);
  EXPECT_STREQ(fmt_addr(&local), "AF_UNIX");
  EXPECT_EQ(vek_addr_is_null(&local), 1);
  EXPECT_EQ(vek_addr_is_internal(&local, 0), 1);
  EXPECT_TRUE(logs.has("with a non-IP address of type 1"));

  vek_addr_t odd;
  // A family the code does not know is not treated as null: the call logs the number, and hashing
  // yields 0.
  vek_addr_make_null(&odd, 99);
  EXPECT_EQ(vek_addr_is_null(&odd), 0);
  EXPECT_TRUE(logs.has("Called with unknown address family 99"));
  EXPECT_EQ(vek_addr_hash(&odd), 0u);

  EXPECT_STREQ(fmt_af_family(AF_UNSPEC), "unspecified");
  EXPECT_STREQ(fmt_af_family(AF_UNIX), "UNIX socket");
  EXPECT_STREQ(fmt_af_family(AF_INET), "IPv4");
  EXPECT_STREQ(fmt_af_family(AF_INET6), "IPv6");
  EXPECT_STREQ(fmt_af_family(77), "unknown");
  EXPECT_STREQ(fmt_addr_family(&local), "UNIX socket");
  EXPECT_STREQ(fmt_addr_family(nullptr), "NULL pointer");
}

// The third argument is the room available, terminator included, and the last one asks for
// brackets around IPv6. "[::1]" has 5 characters, so 5 bytes fail and 6 succeed.
TEST(Address, TextIntoSmallBuffers) {
  vek_addr_t v4 = addr_of("10.0.0.1");
  vek_addr_t v6 = addr_of("::1");
  char buf[VEK_ADDR_BUF_LEN];
  EXPECT_EQ(vek_addr_to_str(buf, &v4, 7, 0), nullptr);
  EXPECT_EQ(vek_addr_to_str(buf, &v4, 8, 0), nullptr);  // 8 chars + NUL
  EXPECT_EQ(vek_addr_to_str(buf, &v4, 9, 0), buf);
  EXPECT_EQ(vek_addr_to_str(buf, &v6, 5, 1), nullptr);
  EXPECT_EQ(vek_addr_to_str(buf, &v6, 6, 1), buf);
  EXPECT_STREQ(buf, "[::1]");
  EXPECT_EQ(vek_addr_to_str(buf, &v6, 2, 0), nullptr);

  // IPv6 gets brackets before a port so that the port's colon stays distinct from those of the
  // address. The fmt_addr32 forms take the address in host order.
  EXPECT_STREQ(fmt_addrport(&v6, 80), "[::1]:80");
  EXPECT_STREQ(fmt_addrport(&v4, 65535), "10.0.0.1:65535");
  EXPECT_STREQ(fmt_addr32(0x01020304), "1.2.3.4");
  EXPECT_STREQ(fmt_addr32_port(0xffffffff, 9001), "255.255.255.255:9001");
  char *ip = vek_dup_ip(0x7f000001);
  EXPECT_STREQ(ip, "127.0.0.1");
  vek_free(ip);
}

// The result is 1 for a parsed address, 0 for a name that is not a reverse-lookup name, and -1 for
// one that is malformed or of the wrong family. AF_UNSPEC accepts either family, and the suffix is
// matched in any letter case.
TEST(Address, ReverseLookupNames) {
  struct row {
    const char *name;
    int family;
    // When set, a plain address is accepted too; otherwise it gives 0, like an ordinary host name.
    int accept_regular;
    int result;
    const char *addr;
  };
  const std::string v6 =
      "0.1.2.3.4.5.6.7.8.9.A.B.C.D.E.F.0.0.0.0.0.0.0.0.0.0.0.0.8.B.D.0."
      "IP6.ARPA";
  // The same digits with one dot left out, which breaks the fixed digit-dot pattern.
  const std::string v6_missing_dot =
      "0.1.2.3.4.5.6.7.8.9.A.B.C.D.E.F.0.0.0.0.0.0.0.0.0.0.0.0.8.B.D0."
      "ip6.arpa";
  const row rows[] = {
      {"4.3.2.1.in-addr.arpa", AF_UNSPEC, 0, 1, "1.2.3.4"},
      {"4.3.2.1.IN-ADDR.ARPA", AF_INET, 0, 1, "1.2.3.4"},
      {"4.3.2.1.in-addr.arpa", AF_INET6, 0, -1, nullptr},
      {"1.2.3.4.5.in-addr.arpa", AF_UNSPEC, 0, -1, nullptr},
      {"255.255.255.255.0.in-addr.arpa", AF_UNSPEC, 0, -1, nullptr},
      {v6.c_str(), AF_UNSPEC, 0, 1, "db8::fedc:ba98:7654:3210"},
      {v6.c_str(), AF_INET, 0, -1, nullptr},
      {v6_missing_dot.c_str(), AF_INET6, 0, -1, nullptr},
      {"1.ip6.arpa", AF_UNSPEC, 0, -1, nullptr},
      {"1.2.3.4", AF_UNSPEC, 0, 0, nullptr},
      {"1.2.3.4", AF_UNSPEC, 1, 1, "1.2.3.4"},
      {"1.2.3.4", AF_INET6, 1, -1, nullptr},
      {"[::1]", AF_INET6, 1, 1, "::1"},
      {"example.com", AF_UNSPEC, 1, 0, nullptr},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    vek_addr_t a;
    vek_addr_make_unspec(&a);
    EXPECT_EQ(vek_addr_parse_PTR_name(&a, r.name, r.family, r.accept_regular),
              r.result);
    // The address output is optional; a null pointer only checks the name and must give the same
    // result.
    EXPECT_EQ(vek_addr_parse_PTR_name(nullptr, r.name, r.family,
                                      r.accept_regular),
              r.result);
    if (r.addr) {
      EXPECT_STREQ(fmt_addr(&a), r.addr);
    }
  }
}

TEST(Address, ReverseLookupNamesRoundTrip) {
  char buf[128];
  vek_addr_t v4 = addr_of("1.2.3.4");
  // The return value is the length without the NUL. This name has 20 characters, so a 20-byte
  // buffer is one short.
  EXPECT_EQ(vek_addr_to_PTR_name(buf, sizeof(buf), &v4), 20);
  EXPECT_STREQ(buf, "4.3.2.1.in-addr.arpa");
  EXPECT_EQ(vek_addr_to_PTR_name(buf, 20, &v4), -1);

  vek_addr_t v6 = addr_of("2001:db8::abcd");
  // 32 digits with a dot after each make 64 characters, and "ip6.arpa" adds 8. The 72 need a
  // 73-byte buffer.
  EXPECT_EQ(vek_addr_to_PTR_name(buf, 72, &v6), -1);
  ASSERT_EQ(vek_addr_to_PTR_name(buf, 73, &v6), 72);
  EXPECT_EQ(strlen(buf), 72u);
  EXPECT_EQ(std::string(buf).substr(0, 8), "d.c.b.a.");
  vek_addr_t back;
  EXPECT_EQ(vek_addr_parse_PTR_name(&back, buf, AF_INET6, 0), 1);
  EXPECT_EQ(vek_addr_compare(&back, &v6, CMP_EXACT), 0);

  vek_addr_t unspec;
  vek_addr_make_unspec(&unspec);
  EXPECT_EQ(vek_addr_to_PTR_name(buf, sizeof(buf), &unspec), -1);
}

// Compares only the first given number of bits. CMP_SEMANTIC treats a V4-mapped address as the
// IPv4 address inside it, whereas CMP_EXACT keeps the families apart and puts IPv4 first.
TEST(Address, Compare) {
  struct row {
    const char *name;
    const char *a;
    const char *b;
    int bits;
    vek_addr_comparison_t how;
    int sign;
  };
  const row rows[] = {
      {"mapped equals its IPv4 form", "1.2.3.4", "::ffff:1.2.3.4", 128,
       CMP_SEMANTIC, 0},
      {"and the other way round", "::ffff:1.2.3.4", "1.2.3.4", 128,
       CMP_SEMANTIC, 0},
      {"exact puts IPv4 first", "1.2.3.4", "::ffff:1.2.3.4", 128, CMP_EXACT,
       -1},
      {"mapped prefix counts from bit 96", "::ffff:1.2.3.4", "1.2.3.5", 120,
       CMP_SEMANTIC, 0},
      {"mapped, all bits", "::ffff:1.2.3.4", "1.2.3.5", 128, CMP_SEMANTIC,
       -1},
      {"different IPv6 and IPv4", "::1", "1.2.3.4", 128, CMP_SEMANTIC, 1},
      {"no bits across families", "::1", "1.2.3.4", 0, CMP_SEMANTIC, 0},
      {"IPv4 /24", "1.2.3.4", "1.2.3.5", 24, CMP_EXACT, 0},
      {"IPv4 /32", "1.2.3.4", "1.2.3.5", 32, CMP_EXACT, -1},
      {"IPv4 /21", "1.2.3.4", "1.2.4.4", 21, CMP_EXACT, 0},
      {"IPv4 /22", "1.2.3.4", "1.2.4.4", 22, CMP_EXACT, -1},
      {"IPv4 /0", "1.2.3.4", "200.2.4.4", 0, CMP_EXACT, 0},
      {"IPv4 unsigned order", "200.0.0.1", "1.0.0.1", 32, CMP_EXACT, 1},
      {"IPv6 /64", "2001:db8::1", "2001:db8::2", 64, CMP_EXACT, 0},
      {"IPv6 /128", "2001:db8::1", "2001:db8::2", 128, CMP_EXACT, -1},
      {"IPv6 bits beyond 128", "2001:db8::2", "2001:db8::1", 200, CMP_EXACT,
       1},
      {"IPv6 /31", "2001:db8::", "2001:db9::", 31, CMP_EXACT, 0},
      {"IPv6 /32", "2001:db8::", "2001:db9::", 32, CMP_EXACT, -1},
      {"IPv6 /0", "2001:db8::", "::", 0, CMP_EXACT, 0},
  };
  // The size of the result carries no meaning, so it is reduced to its sign before comparing.
  auto sign = [](int v) { return v < 0 ? -1 : v > 0 ? 1 : 0; };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    vek_addr_t a = addr_of(r.a), b = addr_of(r.b);
    EXPECT_EQ(sign(vek_addr_compare_masked(&a, &b, maskbits_t(r.bits), r.how)),
              r.sign);
  }
}

// Two unspecified addresses are equal, but a local-socket address equals only itself, as it has no
// bytes to compare.
TEST(Address, CompareWithoutBytes) {
  vek_addr_t u1, u2, l1, l2, v4 = addr_of("1.2.3.4"), v6 = addr_of("::1");
  vek_addr_make_unspec(&u1);
  vek_addr_make_unspec(&u2);
  vek_addr_make_null(&l1, AF_UNIX);
  vek_addr_make_null(&l2, AF_UNIX);
  EXPECT_EQ(vek_addr_compare(&u1, &u2, CMP_EXACT), 0);
  EXPECT_EQ(vek_addr_compare(&l1, &l1, CMP_EXACT), 0);
  // Which of the two comes first is left open. The answer must only flip when the arguments are
  // swapped, so that sorting stays consistent.
  int forward = vek_addr_compare(&l1, &l2, CMP_EXACT);
  EXPECT_NE(forward, 0);
  EXPECT_EQ(vek_addr_compare(&l2, &l1, CMP_EXACT), -forward);
  // Families sort unspecified, local socket, IPv4, IPv6.
  EXPECT_LT(vek_addr_compare(&u1, &l1, CMP_EXACT), 0);
  EXPECT_LT(vek_addr_compare(&l1, &v4, CMP_EXACT), 0);
  EXPECT_LT(vek_addr_compare(&v4, &v6, CMP_EXACT), 0);
  EXPECT_GT(vek_addr_compare(&v6, &v4, CMP_SEMANTIC), 0);
}

// The hash covers just the address bytes in network order, four of them for IPv4. The shared key
// has to be installed first, as both sides of these checks use it.
TEST(Address, Hashing) {
  test_install_siphash_key();
  vek_addr_t a = addr_of("1.2.3.4"), b = addr_of("1.2.3.4");
  vek_addr_t mapped = addr_of("::ffff:1.2.3.4");
  EXPECT_EQ(vek_addr_hash(&a), vek_addr_hash(&b));
  EXPECT_EQ(vek_addr_hash(&a), siphash24g("\x01\x02\x03\x04", 4));
  // A mapped address hashes differently from its IPv4 form although CMP_SEMANTIC calls them equal,
  // so a table keyed by this hash needs exact comparison.
  EXPECT_NE(vek_addr_hash(&a), vek_addr_hash(&mapped));
  vek_addr_t unspec;
  vek_addr_make_unspec(&unspec);
  // An unspecified address has no bytes of its own, so this fixed string is hashed in its place.
  // Changing it changes that hash.
  const uint8_t fixed[8] = {0x9f, 0xf0, 0x4d, 0x4e, 0x42, 0x53, 0x98, 0x92};
  EXPECT_EQ(vek_addr_hash(&unspec), siphash24g(fixed, 8));

  const uint8_t key_bytes[16] = {42};
  sipkey key = sipkey_from_bytes(key_bytes);
  // The keyed form uses the caller's key rather than the shared one, over all 16 bytes of an IPv6
  // address.
  EXPECT_EQ(vek_addr_keyed_hash(&key, &mapped),
            siphash24(mapped.addr.in6_addr.s6_addr, 16, &key));
  EXPECT_NE(vek_addr_keyed_hash(&key, &a), vek_addr_hash(&a));
}

TEST(Address, Copies) {
  log_capture logs;
  vek_addr_t src = addr_of("2001:db8::7");
  vek_addr_t dst;
  // The filler would survive in any byte the copy skips. Comparing whole records with memcmp
  // therefore shows that unused bytes are set as well.
  memset(&dst, 0xaa, sizeof(dst));
  vek_addr_copy_tight(&dst, &src);
  EXPECT_EQ(memcmp(&dst, &src, sizeof(dst)), 0);

  // A record whose unused bytes hold garbage copies into a clean one.
  vek_addr_t dirty;
  memset(&dirty, 0x55, sizeof(dirty));
  dirty.family = AF_INET;
  vek_addr_copy_tight(&dst, &dirty);
  vek_addr_t clean;
  // Four bytes of 0x55 are the IPv4 address in the dirty record, and they read the same in either
  // byte order.
  vek_addr_from_ipv4n(&clean, 0x55555555);
  EXPECT_EQ(memcmp(&dst, &clean, sizeof(dst)), 0);

  uint8_t bytes[16];
  vek_addr_copy_ipv6_bytes(bytes, &src);
  EXPECT_EQ(memcmp(bytes, src.addr.in6_addr.s6_addr, 16), 0);
  vek_addr_t v4 = addr_of("1.2.3.4");
  // An address that is not IPv6 yields 16 zero bytes, overwriting what the buffer held from the
  // call before.
  vek_addr_copy_ipv6_bytes(bytes, &v4);
  const uint8_t zero[16] = {};
  EXPECT_EQ(memcmp(bytes, zero, 16), 0);

  vek_addr_copy(&src, &src);  // copying onto itself is allowed
  // The new record is on the heap and freed by the caller. A null address, as used further down,
  // makes an unspecified one.
  vek_addr_port_t *ap = vek_addr_port_new(&src, 443);
  vek_addr_port_t copy;
  vek_addr_port_copy(&copy, ap);
  EXPECT_TRUE(vek_addr_port_eq(ap, &copy));
  // Equality covers the port as well as the address, so changing the port alone is enough to break
  // it.
  copy.port = 444;
  EXPECT_FALSE(vek_addr_port_eq(ap, &copy));
  vek_free(ap);
  ap = vek_addr_port_new(nullptr, 0);
  EXPECT_EQ(vek_addr_family(&ap->addr), AF_UNSPEC);
  vek_free(ap);
}

// Converting to a socket address returns the number of bytes it takes, or 0 if it does not fit or
// has no such form. sockaddr_in takes 16 bytes and sockaddr_in6 28, so the sizes 15 and 27 are
// each one too small.
TEST(Address, SocketAddresses) {
  vek_addr_t v4 = addr_of("1.2.3.4"), v6 = addr_of("2001:db8::1");
  // sockaddr_storage is large and aligned enough for each of the address types viewed through it
  // here.
  struct sockaddr_storage ss;
  auto *sa = reinterpret_cast<struct sockaddr *>(&ss);
  EXPECT_EQ(vek_addr_to_sockaddr(&v4, 80, sa, sizeof(ss)),
            socklen_t(sizeof(struct sockaddr_in)));
  auto *sin = reinterpret_cast<struct sockaddr_in *>(&ss);
  EXPECT_EQ(ntohs(sin->sin_port), 80);
  EXPECT_EQ(ntohl(sin->sin_addr.s_addr), 0x01020304u);
  char *text = vek_sockaddr_to_str(sa);
  EXPECT_STREQ(text, "1.2.3.4:80");
  vek_free(text);
  EXPECT_EQ(vek_addr_to_sockaddr(&v4, 80, sa, 15), 0u);

  EXPECT_EQ(vek_addr_to_sockaddr(&v6, 443, sa, sizeof(ss)),
            socklen_t(sizeof(struct sockaddr_in6)));
  vek_addr_t back;
  uint16_t port = 0;
  EXPECT_EQ(vek_addr_from_sockaddr(&back, sa, &port), 0);
  EXPECT_EQ(port, 443);
  EXPECT_EQ(vek_addr_compare(&back, &v6, CMP_EXACT), 0);
  text = vek_sockaddr_to_str(sa);
  EXPECT_STREQ(text, "[2001:db8::1]:443");
  vek_free(text);
  EXPECT_EQ(vek_addr_to_sockaddr(&v6, 443, sa, 27), 0u);

  struct sockaddr_un sun;
  memset(&sun, 0, sizeof(sun));
  sun.sun_family = AF_UNIX;
  strcpy(sun.sun_path, "/tmp/control");
  // A local socket has no port, so the caller's value must come through the call unchanged.
  port = 7;
  EXPECT_EQ(vek_addr_from_sockaddr(&back, (struct sockaddr *)&sun, &port), 0);
  EXPECT_EQ(vek_addr_family(&back), AF_UNIX);
  EXPECT_EQ(port, 7);
  text = vek_sockaddr_to_str((struct sockaddr *)&sun);
  EXPECT_STREQ(text, "unix:/tmp/control");
  vek_free(text);
  // Only the family was kept from the socket path, so the way back to a socket address is refused.
  EXPECT_EQ(vek_addr_to_sockaddr(&back, 1, sa, sizeof(ss)), 0u);

  // An all-zero record has family 0, which is AF_UNSPEC, and that still has a text form.
  memset(&ss, 0, sizeof(ss));
  text = vek_sockaddr_to_str(sa);
  EXPECT_STREQ(text, "unspec");
  vek_free(text);
  // An unsupported family has no text and cannot be converted. The failed call also clears the
  // address left over from the earlier conversion.
  ss.ss_family = AF_APPLETALK;
  EXPECT_EQ(vek_sockaddr_to_str(sa), nullptr);
  EXPECT_EQ(vek_addr_from_sockaddr(&back, sa, &port), -1);
  EXPECT_EQ(vek_addr_family(&back), AF_UNSPEC);
}

// The last argument is 1 when listening. Address 0 and port 0 are then valid, as they mean any
// interface and a port picked by the system, but neither can be connected to.
TEST(Address, Validity) {
  EXPECT_EQ(vek_addr_is_valid_ipv4n(0, 0), 0);
  EXPECT_EQ(vek_addr_is_valid_ipv4n(0, 1), 1);
  EXPECT_EQ(vek_addr_is_valid_ipv4n(htonl(1), 0), 1);
  EXPECT_EQ(vek_port_is_valid(0, 0), 0);
  EXPECT_EQ(vek_port_is_valid(0, 1), 1);
  EXPECT_EQ(vek_port_is_valid(9001, 0), 1);
}

}  // namespace
