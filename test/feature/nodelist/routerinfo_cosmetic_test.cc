// Descriptor utilities on hand-made records: which differences between two
// descriptors of one relay are only cosmetic (times, uptime drift,
// capacity), and the advertised bandwidth.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/or/policy/policies.h"
#include "feature/nodelist/routerinfo.h"
#include "feature/nodelist/routerinfo_st.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/malloc/malloc.h"
#include "lib/malloc/owned_ptr.h"
#include "lib/net/address.h"
#include "lib/smartlist_core/smartlist_core.h"

namespace {

// Builds pairs of identical descriptors, changes the second, and checks whether
// router_differences_are_cosmetic still treats the pair as alike; a last test covers the
// advertised bandwidth. make_router gives both records equal contents and the same identity key,
// so the one change a case makes decides its result. Each record has its own copies of strings and
// lists, released through ri_ptr, so a case can edit or replace them without touching the other
// record.
constexpr time_t kPublished = 1765000000;

// Made once and kept for the whole run: generating a key is slow, and two records differ unless
// they share one identity.
crypto_pk_t *shared_key() {
  static crypto_pk_t *key = [] {
    crypto_pk_t *k = crypto_pk_new();
    crypto_pk_generate_key_with_bits(k, 1024);
    return k;
  }();
  return key;
}

using ri_ptr = std::unique_ptr<routerinfo_t, free_with<routerinfo_free_>>;

// Fields not set here stay zero, so the dirport, the flags and the onion key start out unset.
// Strings are duplicated because the record's deleter frees them.
ri_ptr make_router() {
  ri_ptr ri(vek_new_zero<routerinfo_t>());
  ri->nickname = vek_strdup("relay");
  vek_addr_parse(&ri->ipv4_addr, "192.0.2.7");
  ri->ipv4_orport = 9001;
  ri->identity_pkey = crypto_pk_dup_key(shared_key());
  ri->platform = vek_strdup("Vek 0.1.0 on Linux");
  ri->contact_info = vek_strdup("ops@example.net");
  ri->bandwidthrate = 1000000;
  ri->bandwidthburst = 2000000;
  ri->bandwidthcapacity = 800000;
  ri->uptime = 1000;
  ri->cache_info.published_on = kPublished;
  ri->exit_policy = smartlist_new();
  append_exit_policy_string(&ri->exit_policy, "reject *:*");
  ri->declared_family = smartlist_new();
  smartlist_add(ri->declared_family, vek_strdup("carol"));
  smartlist_add(ri->declared_family, vek_strdup("dave"));
  return ri;
}

struct cosmetic_case {
  const char *name;
  std::function<void(routerinfo_t *)> bend;  // applied to the later one
  int cosmetic;
};

TEST(RouterCosmetic, WhatCountsAsAChange) {
  // dt is added to the publication time, while uptime replaces the old value. Both are captured by
  // value, as the returned function runs after this call has ended.
  auto later = [](time_t dt, int64_t uptime) {
    return [dt, uptime](routerinfo_t *r) {
      r->cache_info.published_on += dt;
      r->uptime = uptime;
    };
  };
  // Uptime should grow by as much as the publication time; the drift is the difference from that.
  // One hour later 1000 should be 4600, so 26200 drifts by exactly 21600 and passes, and 26201
  // fails. Capacity may move between half and double of 800000, that is 400000 to 1600000.
  const cosmetic_case cases[] = {
      {"identical", [](routerinfo_t *) {}, 1},
      {"two hours later, uptime grew as much", later(7200, 1000 + 7200), 1},
      {"a second more", later(7201, 1000 + 7201), 0},
      {"drift of six hours", later(3600, 1000 + 3600 + 21600), 1},
      {"drift of six hours and a second", later(3600, 1000 + 3600 + 21601), 0},
      {"drift a restart explains", later(3600, 0), 1},
      {"nickname case", [](routerinfo_t *r) { r->nickname[0] = 'R'; }, 1},
      {"contact case", [](routerinfo_t *r) { r->contact_info[0] = 'O'; }, 1},
      {"contact gone", [](routerinfo_t *r) { vek_free(r->contact_info); }, 0},
      {"platform", [](routerinfo_t *r) { r->platform[4] = '1'; }, 0},
      {"orport", [](routerinfo_t *r) { r->ipv4_orport = 9002; }, 0},
      {"dirport", [](routerinfo_t *r) { r->ipv4_dirport = 9030; }, 0},
      {"purpose", [](routerinfo_t *r) { r->purpose = ROUTER_PURPOSE_BRIDGE; }, 0},
      {"hibernating", [](routerinfo_t *r) { r->is_hibernating = 1; }, 0},
      {"tunnelled dir", [](routerinfo_t *r) { r->supports_tunnelled_dir_requests = 1; }, 0},
      {"rate", [](routerinfo_t *r) { r->bandwidthrate += 1; }, 0},
      {"burst", [](routerinfo_t *r) { r->bandwidthburst -= 1; }, 0},
      {"capacity halved", [](routerinfo_t *r) { r->bandwidthcapacity = 400000; }, 1},
      {"capacity below half", [](routerinfo_t *r) { r->bandwidthcapacity = 399999; }, 0},
      {"capacity doubled", [](routerinfo_t *r) { r->bandwidthcapacity = 1600000; }, 1},
      {"capacity more than doubled", [](routerinfo_t *r) { r->bandwidthcapacity = 1600002; }, 0},
      {"exit policy", [](routerinfo_t *r) {
         addr_policy_list_free(r->exit_policy);
         r->exit_policy = smartlist_new();
         append_exit_policy_string(&r->exit_policy, "accept *:80");
         append_exit_policy_string(&r->exit_policy, "reject *:*");
       }, 0},
      {"family case", [](routerinfo_t *r) {
         static_cast<char *>(smartlist_get(r->declared_family, 0))[0] = 'C';
       }, 1},
      {"family order", [](routerinfo_t *r) {
         // Swaps the pointers only: both names are still there, and their order alone makes the
         // change count.
         void *first = smartlist_get(r->declared_family, 0);
         smartlist_set(r->declared_family, 0, smartlist_get(r->declared_family, 1));
         smartlist_set(r->declared_family, 1, first);
       }, 0},
      {"family gone", [](routerinfo_t *r) { smartlist_free_all(r->declared_family); }, 0},
      {"onion key", [](routerinfo_t *r) {
         r->onion_pkey = static_cast<char *>(vek_memdup("key", 3));
         r->onion_pkey_len = 3;
       }, 0},
      {"identity key", [](routerinfo_t *r) {
         // Frees this record's reference only; the shared key lives on for the other records.
         crypto_pk_free(r->identity_pkey);
         r->identity_pkey = crypto_pk_new();
         crypto_pk_generate_key_with_bits(r->identity_pkey, 1024);
       }, 0},
  };
  for (const cosmetic_case &c : cases) {
    SCOPED_TRACE(c.name);
    ri_ptr r1 = make_router(), r2 = make_router();
    c.bend(r2.get());
    EXPECT_EQ(c.cosmetic, router_differences_are_cosmetic(r1.get(), r2.get()));
    // The order of the arguments does not matter.
    EXPECT_EQ(c.cosmetic, router_differences_are_cosmetic(r2.get(), r1.get()));
  }
}

// Publication times are equal here, so the drift is the plain uptime difference. Past six hours it
// may still be under 5% of either uptime: 49000 passes through r1, while 60000 is 6% of r1 and
// 5.66% of r2 and fails.
TEST(RouterCosmetic, LargeUptimesAllowFivePercentDrift) {
  ri_ptr r1 = make_router(), r2 = make_router();
  r1->uptime = 1000000;
  r2->uptime = 1000000 + 21601;  // 2.2% of either
  EXPECT_EQ(1, router_differences_are_cosmetic(r1.get(), r2.get()));
  r2->uptime = 1000000 - 49000;  // 4.9% of r1, 5.15% of r2
  EXPECT_EQ(1, router_differences_are_cosmetic(r1.get(), r2.get()));
  r2->uptime = 1000000 + 60000;  // over 5% of both
  EXPECT_EQ(0, router_differences_are_cosmetic(r1.get(), r2.get()));
}

// INT64_MAX plus the 60 seconds between the two does not fit in an int64_t, and signed overflow is
// undefined, so the drift has to be found without such a sum.
TEST(RouterCosmetic, HostileUptimesDoNotOverflow) {
  ri_ptr r1 = make_router(), r2 = make_router();
  r1->uptime = INT64_MAX;
  r2->uptime = 0;
  r2->cache_info.published_on += 60;
  EXPECT_EQ(0, router_differences_are_cosmetic(r1.get(), r2.get()));
  r1->uptime = 0;
  r2->uptime = INT64_MAX;
  EXPECT_EQ(0, router_differences_are_cosmetic(r1.get(), r2.get()));
}

TEST(RouterUtil, AdvertisedBandwidth) {
  ri_ptr ri = make_router();
  // The smaller of capacity and rate: 800000 against 1000000. Burst plays no part, as the 20000000
  // below comes out with a burst of 2000000.
  EXPECT_EQ(800000u, router_get_advertised_bandwidth(ri.get()));
  ri->bandwidthcapacity = 30000000;
  ri->bandwidthrate = 20000000;
  EXPECT_EQ(20000000u, router_get_advertised_bandwidth(ri.get()));
  EXPECT_EQ(10000000u, router_get_advertised_bandwidth_capped(ri.get()));
  ri->bandwidthrate = 9999999;
  EXPECT_EQ(9999999u, router_get_advertised_bandwidth_capped(ri.get()));
  ri->policy_is_reject_star = 1;
  EXPECT_TRUE(router_exit_policy_rejects_all(ri.get()));
}

}  // namespace
