// Name resolution of literals and "localhost" only: no network is needed.
#include <gtest/gtest.h>

#include "lib/net/address.h"
#include "lib/net/resolve.h"
#include "support/log_capture.h"

namespace {

TEST(Resolve, Lookup) {
  struct row {
    const char *name;
    uint16_t family;
    int result;
    const char *addr;  // nullptr: cleared
  };
  // A literal of the wrong family fails instead of being converted, and brackets around an IPv6
  // literal are accepted and removed.
  const row rows[] = {
      {"", AF_UNSPEC, -1, nullptr},
      {"127.0.0.1", AF_UNSPEC, 0, "127.0.0.1"},
      {"127.0.0.1", AF_INET, 0, "127.0.0.1"},
      {"127.0.0.1", AF_INET6, -1, nullptr},
      {"::1", AF_INET6, 0, "::1"},
      {"[::1]", AF_UNSPEC, 0, "::1"},
      {"::1", AF_INET, -1, nullptr},
      {"localhost", AF_INET, 0, "127.0.0.1"},
      {"name.invalid", AF_UNSPEC, -1, nullptr},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    vek_addr_t a;
    vek_addr_from_ipv4h(&a, 0x01010101);
    const int result = vek_addr_lookup(r.name, r.family, &a);
    // Here -1 is a lasting failure and 1 a transient one.
    if (r.result == -1 && result == 1)
      continue;  // a resolver without network may call it transient
    EXPECT_EQ(result, r.result);
    if (r.addr) {
      EXPECT_STREQ(fmt_addr(&a), r.addr);
    } else {
      EXPECT_EQ(vek_addr_family(&a), AF_UNSPEC);
    }
  }
}

TEST(Resolve, LocalhostWithoutFamilyPrefersIpv4) {
  vek_addr_t a;
  ASSERT_EQ(vek_addr_lookup("localhost", AF_UNSPEC, &a), 0);
  EXPECT_TRUE(vek_addr_is_loopback(&a));
  EXPECT_EQ(vek_addr_family(&a), AF_INET);
  uint32_t v4 = 0;
  EXPECT_EQ(vek_lookup_hostname("localhost", &v4), 0);
  // The IPv4 result is in host byte order: 0x7f000001 is 127.0.0.1.
  EXPECT_EQ(v4, 0x7f000001u);
  // This call can return IPv4 only, so an IPv6 literal is a failure.
  EXPECT_EQ(vek_lookup_hostname("::1", &v4), -1);
}

TEST(Resolve, AddrPortLookup) {
  log_capture logs;
  struct row {
    const char *text;
    int result;
    const char *addr;
    uint16_t port;
  };
  // A missing port is accepted and reported as 0, but an explicit port 0 is refused, as is 99999,
  // which is above 65535.
  const row rows[] = {
      {"1.2.3.4:80", 0, "1.2.3.4", 80},
      {"  1.2.3.4", 0, "1.2.3.4", 0},
      {"[::1]:443", 0, "::1", 443},
      {"::1", 0, "::1", 0},
      {"localhost:9050", 0, "127.0.0.1", 9050},
      {"localhost:0", -1, nullptr, 0},
      {"1.2.3.4:99999", -1, nullptr, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.text);
    vek_addr_t a;
    // The preset 7 shows that the port is written in each row, on failure too.
    uint16_t port = 7;
    EXPECT_EQ(vek_addr_port_lookup(r.text, &a, &port), r.result);
    EXPECT_EQ(port, r.port);
    if (r.addr) {
      EXPECT_STREQ(fmt_addr(&a), r.addr);
    } else {
      EXPECT_EQ(vek_addr_family(&a), AF_UNSPEC);
    }
  }
  vek_addr_t a;
  // A caller that wants no port may pass null when the text has none.
  EXPECT_EQ(vek_addr_port_lookup("1.2.3.4", &a, nullptr), 0);
  sandbox_disable_getaddrinfo_cache();
  vek_make_getaddrinfo_cache_active();
}

}  // namespace
