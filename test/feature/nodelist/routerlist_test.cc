// The router list over hand-made descriptors: the results of adding one,
// replacement on a cache and on a client, old descriptors and their
// extra-info entries, ageing and trimming, with the invariants checked
// after every step.
#include <gtest/gtest.h>

#include "app/config/config_bridge.h"
#include "feature/client/bridge_line.h"
#include "feature/client/bridges.h"
#include "feature/nodelist/extrainfo_st.h"
#include "feature/nodelist/node_st.h"
#include "lib/container/map.h"
#include "support/log_capture.h"
#include "feature/nodelist/routerlist_fixture.h"

namespace {

using RouterList = RouterListFixture;

// Adds RI and checks the invariants.
router_add_result_t add(routerinfo_t *ri, const char **msg, int from_cache,
                        int from_fetch) {
  // RI is handed over to the list: callers here never free it, even after a refusal. The invariant
  // check follows each add, so a broken list shows up at the step that broke it.
  const router_add_result_t r =
      router_add_to_routerlist(ri, msg, from_cache, from_fetch);
  routerlist_assert_ok(router_get_routerlist());
  return r;
}

// Each row offers descriptor 1 of identity 1 under different settings. The old list matters as
// much as the result: a client drops a refused descriptor, while a cache keeps an unlisted one,
// which is what old_after counts.
TEST_F(RouterList, RefusalsLeaveTheExpectedMessage) {
  struct row {
    const char *name;
    bool cache, consensus, from_cache, from_fetch;
    time_t age;
    bool expired;
    router_add_result_t want;
    const char *msg;
    int old_after;
  };
  const row rows[] = {
      {"expired certificate", false, false, false, false, 0, true,
       ROUTER_CERTS_EXPIRED, "Some certs on this router are expired.", 0},
      {"unlisted on a client", false, true, false, false, 0, false,
       ROUTER_NOT_IN_CONSENSUS,
       "Skipping router descriptor: not in consensus.", 0},
      {"unlisted on a cache", true, true, false, false, 0, false,
       ROUTER_NOT_IN_CONSENSUS,
       "Skipping router descriptor: not in consensus.", 1},
      {"fetched, no longer listed", true, true, false, true, 0, false,
       ROUTER_NOT_LISTED,
       "Router descriptor is not referenced by any network-status.", 1},
      {"fetched without a consensus", true, false, false, true, 0, false,
       ROUTER_NOT_LISTED,
       "Router descriptor is not referenced by any network-status.", 1},
      {"cached, unlisted, 5 days old", false, false, true, false,
       5 * kDay + 1, false, ROUTER_TOO_OLD,
       "Router descriptor was really old.", 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    options.get()->BridgeRelay = r.cache;
    // Lists only identity 9, so the descriptor offered is unlisted.
    if (r.consensus)
      install_consensus({{9, 9}});
    routerinfo_t *ri = make_ri(1, 1, now - r.age);
    if (r.expired)
      ri->cert_expiration_time = now - 1;
    const char *msg = nullptr;
    EXPECT_EQ(add(ri, &msg, r.from_cache, r.from_fetch), r.want);
    EXPECT_STREQ(msg, r.msg);
    EXPECT_EQ(n_routers(), 0);
    EXPECT_EQ(n_old(), r.old_after);
    // Without this the consensus of one row would still be there for the next; the fifth needs to
    // have none.
    reset_lists();
  }
}

// An age of 431999 seconds, one short of five days; the row with 432001 above is refused as too
// old.
TEST_F(RouterList, CachedDescriptorJustUnderFiveDaysIsKept) {
  const char *msg = nullptr;
  EXPECT_EQ(add(make_ri(1, 1, now - 5 * kDay + 1), &msg, 1, 0), ROUTER_ADDED);
  EXPECT_EQ(n_routers(), 1);
}

TEST_F(RouterList, ADescriptorAlreadyHeldIsNotNew) {
  const char *msg = nullptr;
  ASSERT_EQ(add(make_ri(1, 1, now), &msg, 1, 0), ROUTER_ADDED);
  log_capture logs;
  EXPECT_EQ(add(make_ri(1, 1, now), &msg, 1, 0), ROUTER_NOT_NEW);
  EXPECT_STREQ(msg, "Router descriptor was not new.");
  EXPECT_TRUE(logs.has("Dropping descriptor that we already have"));
  EXPECT_EQ(n_routers(), 1);
}

TEST_F(RouterList, ConfiguredBridgeReplacesSameDigestNonBridge) {
  bridge_line_t *line = parse_bridge_line("192.0.2.1:9001");
  ASSERT_NE(line, nullptr);
  bridge_add_from_config(line);
  const char *msg = nullptr;
  ASSERT_EQ(add(make_ri(1, 1, now - 10), &msg, 1, 0), ROUTER_ADDED);
  log_capture logs;
  EXPECT_EQ(add(make_ri(1, 1, now, ROUTER_PURPOSE_BRIDGE), &msg, 1, 0),
            ROUTER_ADDED);
  EXPECT_TRUE(logs.has("Replacing non-bridge descriptor with bridge"));
  EXPECT_EQ(router_get_by_id_digest(bytes(1).data())->purpose,
            ROUTER_PURPOSE_BRIDGE);
  // An unconfigured bridge's descriptor from the cache is refused.
  EXPECT_EQ(add(make_ri(2, 2, now, ROUTER_PURPOSE_BRIDGE), &msg, 1, 0),
            ROUTER_NOT_CONFIGURED_BRIDGE);
  EXPECT_STREQ(msg, "Router descriptor was not a configured bridge.");
  // Bridges are not part of what the fixture resets, so they are freed here.
  bridges_free_all();
}

TEST_F(RouterList, ReplacementKeepsTheOldOneOnlyOnACache) {
  for (bool cache : {true, false}) {
    SCOPED_TRACE(cache ? "cache" : "client");
    options.get()->BridgeRelay = cache;
    const char *msg = nullptr;
    // Added before there is a consensus; the one installed next names digest 2, so the fetched
    // replacement is accepted.
    ASSERT_EQ(add(make_ri(1, 1, now - 100), &msg, 1, 0), ROUTER_ADDED);
    install_consensus({{1, 2}});
    // Read now, because on a client the replacement frees the old descriptor.
    const size_t old_len =
        router_get_by_id_digest(bytes(1).data())->cache_info
            .signed_descriptor_len;
    EXPECT_EQ(add(make_ri(1, 2, now), &msg, 0, 1), ROUTER_ADDED);
    EXPECT_STREQ(msg, "Valid server updated");
    EXPECT_EQ(n_routers(), 1);
    const routerinfo_t *cur = router_get_by_id_digest(bytes(1).data());
    EXPECT_EQ(cur->cache_info.signed_descriptor_digest[0], 2);
    EXPECT_EQ(node_get_by_id(bytes(1).data())->ri, cur);
    EXPECT_EQ(n_old(), cache ? 1 : 0);
    EXPECT_EQ(router_get_by_descriptor_digest(bytes(1).data()) != nullptr,
              cache);
    // A cache still holds the old text, so nothing is dropped; a client counts its length, without
    // the annotations.
    EXPECT_EQ(rl()->desc_store.bytes_dropped, cache ? 0 : old_len);
    reset_lists();
  }
}

TEST_F(RouterList, NotNewerDescriptorIsKeptAsOld) {
  be_cache();
  const char *msg = nullptr;
  ASSERT_EQ(add(make_ri(1, 1, now), &msg, 1, 0), ROUTER_ADDED);
  EXPECT_EQ(add(make_ri(1, 2, now - 10), &msg, 0, 0), ROUTER_NOT_NEW);
  EXPECT_STREQ(msg, "Router descriptor was not new.");
  EXPECT_EQ(n_old(), 1);
  // It was not read from a store, so it went to the journal first.
  const auto *sd = router_get_by_descriptor_digest(bytes(2).data());
  ASSERT_NE(sd, nullptr);
  EXPECT_EQ(sd->saved_location, SAVED_IN_JOURNAL);
}

// A fake extra-info document with digest EID, kept by the list.
extrainfo_t *put_extrainfo(routerlist_t *rl, uint8_t eid) {
  auto *ei = static_cast<extrainfo_t *>(vek_malloc_zero(sizeof(extrainfo_t)));
  memset(ei->cache_info.signed_descriptor_digest, eid, DIGEST_LEN);
  ei->cache_info.is_extrainfo = 1;
  // No body is behind this length; it is the number expected in bytes_dropped when the document
  // goes.
  ei->cache_info.signed_descriptor_len = 100;
  // Goes straight into the map, past the checks of router_add_extrainfo_to_routerlist. The list
  // frees it from then on.
  digestmap_set(rl->extra_info_map, ei->cache_info.signed_descriptor_digest,
                ei);
  return ei;
}

// Three descriptors of one identity: a and b name document 0x77, c names 0x78. A document lives as
// long as a descriptor in the list names it, so a cache, which keeps a and b as old, keeps 0x77,
// and a client drops it once c replaces b.
TEST_F(RouterList, ExtraInfoFollowsTheDescriptorThatNamesIt) {
  for (bool cache : {true, false}) {
    SCOPED_TRACE(cache ? "cache" : "client");
    options.get()->BridgeRelay = cache;
    const char *msg = nullptr;
    routerinfo_t *a = make_ri(1, 1, now - 100);
    memset(a->cache_info.extra_info_digest, 0x77, DIGEST_LEN);
    ASSERT_EQ(add(a, &msg, 1, 0), ROUTER_ADDED);
    extrainfo_t *ei = put_extrainfo(rl(), 0x77);

    // Same extra-info document: it stays, named by the new descriptor.
    routerinfo_t *b = make_ri(1, 2, now - 50);
    memset(b->cache_info.extra_info_digest, 0x77, DIGEST_LEN);
    ASSERT_EQ(add(b, &msg, 1, 0), ROUTER_ADDED);
    routerlist_assert_ok(rl());
    EXPECT_EQ(extrainfo_get_by_descriptor_digest(bytes(0x77).data()), ei);
    // The index leads to b, even on a cache where a is still held and names the same document.
    EXPECT_EQ(router_get_by_extrainfo_digest(bytes(0x77).data()),
              &b->cache_info);

    // Another one: on a client the old document goes with its descriptor.
    routerinfo_t *c = make_ri(1, 3, now);
    memset(c->cache_info.extra_info_digest, 0x78, DIGEST_LEN);
    ASSERT_EQ(add(c, &msg, 1, 0), ROUTER_ADDED);
    EXPECT_EQ(extrainfo_get_by_descriptor_digest(bytes(0x77).data()) !=
                  nullptr,
              cache);
    EXPECT_EQ(rl()->extrainfo_store.bytes_dropped, cache ? 0u : 100u);
    EXPECT_EQ(router_get_by_extrainfo_digest(bytes(0x78).data()),
              &c->cache_info);

    // Removing the current descriptor for good drops nothing it doesn't
    // name.
    routerlist_remove(rl(), c, 0, now);
    routerlist_assert_ok(rl());
    EXPECT_EQ(router_get_by_extrainfo_digest(bytes(0x78).data()), nullptr);
    reset_lists();
  }
}

// The two refusals differ: identity 2 has no current descriptor at all, while identity 1 has one
// that names 0x77, not 0x78. Neither document may end up in the map.
TEST_F(RouterList, ExtraInfoWithoutItsDescriptorIsRefused) {
  const char *msg = nullptr;
  routerinfo_t *ri = make_ri(1, 1, now);
  memset(ri->cache_info.extra_info_digest, 0x77, DIGEST_LEN);
  ASSERT_EQ(add(ri, &msg, 1, 0), ROUTER_ADDED);
  auto make_ei = [](uint8_t id, uint8_t digest) {
    auto *ei =
        static_cast<extrainfo_t *>(vek_malloc_zero(sizeof(extrainfo_t)));
    memset(ei->cache_info.identity_digest, id, DIGEST_LEN);
    memset(ei->cache_info.signed_descriptor_digest, digest, DIGEST_LEN);
    ei->cache_info.is_extrainfo = 1;
    return ei;
  };
  // No current descriptor of that identity.
  EXPECT_EQ(router_add_extrainfo_to_routerlist(make_ei(2, 0x77), &msg, 0),
            ROUTER_NOT_IN_CONSENSUS);
  // No descriptor names that digest.
  log_capture logs;
  EXPECT_EQ(router_add_extrainfo_to_routerlist(make_ei(1, 0x78), &msg, 0),
            ROUTER_BAD_EXTRAINFO);
  EXPECT_TRUE(logs.has(LOG_DEBUG, "No entry found in extrainfo map."));
  EXPECT_TRUE(digestmap_isempty(rl()->extra_info_map));
}

// Identity 1 stays live because it is listed, 2 moves to the old list, 3 is past five days and
// goes, 4 is not and stays. That leaves 1 live and 2 old, the numbers in the last log line.
TEST_F(RouterList, AgeingMovesUnlistedDescriptorsAndDropsVeryOldOnes) {
  be_cache();
  install_consensus({{1, 1}});
  const char *msg = nullptr;
  // Listed, three days old: kept. Unlisted and three days old: made old.
  ASSERT_EQ(add(make_ri(1, 1, now - 3 * kDay), &msg, 1, 0), ROUTER_ADDED);
  routerlist_t *list = rl();
  routerlist_insert(list, make_ri(2, 2, now - 3 * kDay));
  // Old and unlisted for six days: removed; for four days: kept.
  routerlist_insert_old(list, make_ri(3, 3, now - 6 * kDay));
  routerlist_insert_old(list, make_ri(4, 4, now - 4 * kDay));
  routerlist_assert_ok(list);

  log_capture logs;
  routerlist_remove_old_routers();
  routerlist_assert_ok(list);
  EXPECT_TRUE(logs.has("Forgetting obsolete (too old) routerinfo"));
  EXPECT_NE(router_get_by_id_digest(bytes(1).data()), nullptr);
  // Gone by identity but found by digest: the identity lookup sees live descriptors only, the
  // digest lookup old ones as well.
  EXPECT_EQ(router_get_by_id_digest(bytes(2).data()), nullptr);
  EXPECT_NE(router_get_by_descriptor_digest(bytes(2).data()), nullptr);
  EXPECT_EQ(router_get_by_descriptor_digest(bytes(3).data()), nullptr);
  EXPECT_NE(router_get_by_descriptor_digest(bytes(4).data()), nullptr);
  EXPECT_TRUE(
      logs.has("We have 1 live routers and 2 old router descriptors."));
}

// Each identity starts with three old descriptors and ends with two. The one that was current for
// the shortest time goes: digest 2 lasted 3600 seconds against a day for digest 1, and digest 5
// lasted 60 seconds before digest 6.
TEST_F(RouterList, TrimmingRemovesTheOldDescriptorReplacedSoonest) {
  be_cache();
  install_consensus({{9, 9}});
  routerlist_t *list = rl();
  // Three of one identity, none listed, none over five days old; the
  // second was replaced an hour after it was published.
  routerlist_insert_old(list, make_ri(5, 1, now - 4 * kDay));
  routerlist_insert_old(list, make_ri(5, 2, now - 3 * kDay));
  routerlist_insert_old(list, make_ri(5, 3, now - 3 * kDay + 3600));
  // A listed-as-valid one of another identity is protected.
  routerinfo_t *kept = make_ri(6, 4, now - 4 * kDay);
  // Digest 4 was also replaced after 60 seconds; without this mark it would be as good a candidate
  // as digest 5.
  kept->cache_info.last_listed_as_valid_until = now;
  routerlist_insert_old(list, kept);
  routerlist_insert_old(list, make_ri(6, 5, now - 4 * kDay + 60));
  routerlist_insert_old(list, make_ri(6, 6, now - 4 * kDay + 120));
  routerlist_assert_ok(list);

  routerlist_remove_old_routers();
  routerlist_assert_ok(list);
  EXPECT_EQ(n_old(), 4);
  EXPECT_NE(router_get_by_descriptor_digest(bytes(1).data()), nullptr);
  EXPECT_EQ(router_get_by_descriptor_digest(bytes(2).data()), nullptr);
  EXPECT_NE(router_get_by_descriptor_digest(bytes(3).data()), nullptr);
  EXPECT_NE(router_get_by_descriptor_digest(bytes(4).data()), nullptr);
  EXPECT_EQ(router_get_by_descriptor_digest(bytes(5).data()), nullptr);
  EXPECT_NE(router_get_by_descriptor_digest(bytes(6).data()), nullptr);
}

// Four are handed in and one stays: the bridge and the controller ones have the wrong purpose, and
// the second copy of digest 3 is a duplicate.
TEST_F(RouterList, OnlyGeneralDescriptorsBecomeOld) {
  be_cache();
  routerlist_t *list = rl();
  routerlist_insert_old(list, make_ri(1, 1, now, ROUTER_PURPOSE_BRIDGE));
  routerlist_insert_old(list, make_ri(2, 2, now, ROUTER_PURPOSE_CONTROLLER));
  routerlist_insert_old(list, make_ri(3, 3, now));
  routerlist_insert_old(list, make_ri(3, 3, now));  // same digest: freed
  routerlist_assert_ok(list);
  EXPECT_EQ(n_old(), 1);
}

TEST_F(RouterList, ListingAnOldDescriptorAsCurrentDropsTheOldCopy) {
  be_cache();
  routerlist_t *list = rl();
  routerlist_insert_old(list, make_ri(1, 1, now));
  routerlist_insert_old(list, make_ri(2, 2, now));
  // Taken before the insert, which frees the old copy it is read from.
  const size_t len = router_get_by_descriptor_digest(bytes(1).data())
                         ->signed_descriptor_len;
  routerlist_insert(list, make_ri(1, 1, now));
  routerlist_assert_ok(list);
  EXPECT_EQ(n_old(), 1);
  EXPECT_EQ(n_routers(), 1);
  EXPECT_EQ(list->desc_store.bytes_dropped, len);
}

// Bridges stand before and after the general descriptor, so the walk has to reach both while it
// removes entries. Their nodes go with them.
TEST_F(RouterList, DroppingBridgesLeavesOtherDescriptors) {
  routerlist_t *list = rl();
  routerlist_insert(list, make_ri(1, 1, now, ROUTER_PURPOSE_BRIDGE));
  routerlist_insert(list, make_ri(2, 2, now));
  routerlist_insert(list, make_ri(3, 3, now, ROUTER_PURPOSE_BRIDGE));
  log_capture logs;
  routerlist_drop_bridge_descriptors();
  routerlist_assert_ok(list);
  EXPECT_EQ(n_routers(), 1);
  EXPECT_EQ(logs.count("Dropping existing bridge descriptor for"), 2);
  EXPECT_EQ(node_get_by_id(bytes(1).data()), nullptr);
}

// The lookups run before anything here creates a list, so they must cope with there being none.
TEST_F(RouterList, LookupsWithoutAListFindNothing) {
  EXPECT_EQ(router_get_by_id_digest(bytes(1).data()), nullptr);
  EXPECT_EQ(router_get_by_descriptor_digest(bytes(1).data()), nullptr);
  EXPECT_EQ(router_get_by_extrainfo_digest(bytes(1).data()), nullptr);
  EXPECT_EQ(extrainfo_get_by_descriptor_digest(bytes(1).data()), nullptr);
  EXPECT_EQ(routerlist_find_my_routerinfo(), nullptr);
}

TEST_F(RouterList, MemoryUsageCountsLiveAndOldBytes) {
  be_cache();
  routerlist_t *list = rl();
  routerinfo_t *ri = make_ri(1, 1, now);
  // Read before the insert hands ri over. It leaves out the annotations, as the live count does.
  const size_t len = ri->cache_info.signed_descriptor_len;
  routerlist_insert(list, ri);
  routerlist_insert_old(list, make_ri(2, 2, now));
  log_capture logs;
  dump_routerlist_mem_usage(LOG_NOTICE);
  const std::string want = "In 1 live descriptors: " + std::to_string(len) +
                           " bytes.  In 1 old descriptors: ";
  EXPECT_TRUE(logs.has(LOG_NOTICE, want));
}

}  // namespace
