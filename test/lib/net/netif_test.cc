// Interface addresses: filtering, the UDP fallback, the choice of one
// address, and the records of the interface-configuration ioctl.
#include <gtest/gtest.h>

#include <cstring>
#include <net/if.h>
#include <string>
#include <vector>

#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "lib/net/netif.h"
#include "lib/net/netif_internal.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "support/log_capture.h"

namespace {

// Returns a list the caller owns. Each address is copied to the heap because the list stores
// pointers and the parsed local is gone after its loop pass. A text that does not parse is
// reported but does not stop the helper, since the fatal ASSERT macros cannot be used in a
// function that returns a value.
smartlist_t *list_of(const std::vector<const char *> &texts) {
  smartlist_t *sl = smartlist_new();
  for (const char *t : texts) {
    vek_addr_t a;
    EXPECT_GE(vek_addr_parse(&a, t), 0);
    smartlist_add(sl, vek_memdup(&a, sizeof(a)));
  }
  return sl;
}

// Turns the addresses into strings so that a whole list, its order included, is compared by value
// in one EXPECT_EQ.
std::vector<std::string> texts_of(const smartlist_t *sl) {
  std::vector<std::string> out;
  for (const vek_addr_t *a : smartlist_items<vek_addr_t>(sl))
    out.push_back(fmt_addr(a));
  return out;
}

// What the UDP method answers in a test: one address per family, or none.
const char *udp_v4 = nullptr;
// The signature of fake_udp has no room for test state, so each row hands over its answers through
// these globals and must set both.
const char *udp_v6 = nullptr;
int udp_calls = 0;

// Stands in for the UDP method. A family without an answer gets a cleared address and -1, the same
// failure shape that RealInterfaces expects of the real method.
int fake_udp(int, sa_family_t family, vek_addr_t *addr) {
  ++udp_calls;
  const char *text = family == AF_INET ? udp_v4 : udp_v6;
  if (!text) {
    vek_addr_make_unspec(addr);
    return -1;
  }
  return vek_addr_parse(addr, text) >= 0 ? 0 : -1;
}

TEST(Netif, FilterAndFallback) {
  struct row {
    const char *name;
    std::vector<const char *> raw;
    // Tells a null list from an empty one, which an empty raw cannot do.
    bool raw_missing;
    sa_family_t family;
    int include_internal;
    const char *v4;
    const char *v6;
    std::vector<std::string> expect;
  };
  const std::vector<row> rows = {
      {"public addresses stay in order",
       {"127.0.0.1", "8.8.4.4", "::1", "2001:db8::5", "224.0.0.1", "ff02::1"},
       false, AF_UNSPEC, 0, nullptr, nullptr, {"8.8.4.4", "2001:db8::5"}},
      {"internal ones only when asked",
       {"10.0.0.2", "8.8.4.4", "fe80::1"}, false, AF_UNSPEC, 1, nullptr,
       nullptr, {"10.0.0.2", "8.8.4.4", "fe80::1"}},
      {"internal ones dropped", {"10.0.0.2", "8.8.4.4", "fe80::1"}, false,
       AF_UNSPEC, 0, nullptr, nullptr, {"8.8.4.4"}},
      {"only loopback falls back to UDP", {"127.0.0.1", "::1"}, false,
       AF_UNSPEC, 0, "9.9.9.9", "2001:db8::9", {"9.9.9.9", "2001:db8::9"}},
      {"fallback for the family asked", {"127.0.0.1"}, false, AF_INET6, 0,
       "9.9.9.9", "2001:db8::9", {"2001:db8::9"}},
      {"no list at all falls back too", {}, true, AF_INET, 0, "9.9.9.9",
       nullptr, {"9.9.9.9"}},
      {"fallback keeps the internal rule", {}, true, AF_UNSPEC, 0,
       "192.168.1.9", nullptr, {}},
      {"fallback with internal included", {}, true, AF_UNSPEC, 1,
       "192.168.1.9", nullptr, {"192.168.1.9"}},
      {"nothing anywhere", {"127.0.0.1"}, false, AF_UNSPEC, 0, nullptr,
       nullptr, {}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    udp_v4 = r.v4;
    udp_v6 = r.v6;
    smartlist_t *raw = r.raw_missing ? nullptr : list_of(r.raw);
    smartlist_t *result = interface_address6_list_filter_(
        raw, LOG_INFO, r.family, r.include_internal, fake_udp);
    // Finding nothing is an empty list and not null, as the last row shows.
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(texts_of(result), r.expect);
    interface_address6_list_free(result);
    // Freeing also resets the variable passed in to null.
    EXPECT_EQ(result, nullptr);
  }
}

TEST(Netif, Pick) {
  struct row {
    const char *name;
    std::vector<const char *> list;
    int result;
    const char *chosen;
  };
  const std::vector<row> rows = {
      {"empty", {}, -1, nullptr},
      {"first external wins", {"10.0.0.1", "8.8.8.8", "9.9.9.9"}, 0,
       "8.8.8.8"},
      {"last internal when all are", {"10.0.0.1", "192.168.0.7"}, 0,
       "192.168.0.7"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    smartlist_t *sl = list_of(r.list);
    vek_addr_t a;
    vek_addr_make_unspec(&a);
    EXPECT_EQ(interface_address6_pick_(sl, &a), r.result);
    if (r.chosen) {
      EXPECT_STREQ(fmt_addr(&a), r.chosen);
    }
    interface_address6_list_free(sl);
  }
}

// SIOCGIFCONF records are a name followed by a socket address; here they
// are one struct ifreq apart.
TEST(Netif, IfconfRecords) {
  std::vector<char> buf(3 * sizeof(struct ifreq));
  auto put = [&](int i, const char *name, const char *addr) {
    struct ifreq req;
    memset(&req, 0, sizeof(req));
    // The zeroed struct supplies the terminating null that strncpy omits when a name fills the
    // whole count.
    strncpy(req.ifr_name, name, IFNAMSIZ - 1);
    vek_addr_t a;
    ASSERT_GE(vek_addr_parse(&a, addr), 0);
    vek_addr_to_sockaddr(&a, 0, &req.ifr_addr, sizeof(struct sockaddr_in));
    // Copying bytes avoids placing a struct ifreq directly in a char buffer.
    memcpy(buf.data() + i * sizeof(req), &req, sizeof(req));
  };
  put(0, "lo", "127.0.0.1");
  put(1, "eth0", "192.0.2.7");
  put(2, "eth1", "198.51.100.1");
  smartlist_t *sl = ifconf_records_to_list_(buf.data(), buf.size(), AF_INET);
  EXPECT_EQ(texts_of(sl),
            (std::vector<std::string>{"127.0.0.1", "192.0.2.7",
                                      "198.51.100.1"}));
  interface_address6_list_free(sl);

  // A truncated last record is not read.
  sl = ifconf_records_to_list_(buf.data(), buf.size() - 20, AF_UNSPEC);
  // On 64-bit Linux a struct ifreq is 40 bytes, so 100 of 120 bytes are passed: two whole records
  // and half of the third.
  EXPECT_EQ(smartlist_len(sl), 2);
  interface_address6_list_free(sl);
  sl = ifconf_records_to_list_(buf.data(), buf.size(), AF_INET6);
  // The three records are IPv4, so asking for IPv6 leaves an empty list.
  EXPECT_EQ(smartlist_len(sl), 0);
  interface_address6_list_free(sl);
}

// The machine's own interfaces: whatever they are, the results keep the
// documented shape.
TEST(Netif, RealInterfaces) {
  log_capture logs;
  smartlist_t *raw = get_interface_addresses_raw(LOG_INFO, AF_UNSPEC);
  ASSERT_NE(raw, nullptr);
  for (const vek_addr_t *a : smartlist_items<vek_addr_t>(raw)) {
    EXPECT_TRUE(vek_addr_family(a) == AF_INET ||
                vek_addr_family(a) == AF_INET6);
  }
  interface_address6_list_free(raw);

  smartlist_t *list = get_interface_address6_list(LOG_INFO, AF_INET, 0);
  ASSERT_NE(list, nullptr);
  // The list may be empty on a machine with loopback or private addresses only; the loop then
  // checks nothing.
  for (const vek_addr_t *a : smartlist_items<vek_addr_t>(list)) {
    EXPECT_EQ(vek_addr_family(a), AF_INET);
    EXPECT_FALSE(vek_addr_is_loopback(a));
    EXPECT_FALSE(vek_addr_is_internal(a, 0));
  }
  interface_address6_list_free(list);

  vek_addr_t a;
  if (get_interface_address6(LOG_INFO, AF_INET, &a) == 0) {
    EXPECT_EQ(vek_addr_family(&a), AF_INET);
    uint32_t v4;
    EXPECT_EQ(get_interface_address(LOG_INFO, &v4), 0);
  } else {
    // The address was not initialized here, so the failing call itself must have cleared it.
    EXPECT_EQ(vek_addr_family(&a), AF_UNSPEC);
  }
  if (get_interface_address6_via_udp_socket_hack(LOG_INFO, AF_INET, &a) ==
      0) {
    // Only loopback is ruled out: on a private network the address found this way may well be
    // internal.
    EXPECT_FALSE(vek_addr_is_loopback(&a));
  } else {
    EXPECT_EQ(vek_addr_family(&a), AF_UNSPEC);
  }
}

}  // namespace
