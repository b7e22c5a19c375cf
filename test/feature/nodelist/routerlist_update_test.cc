// The router list after a new consensus: which descriptors follow its
// validity, and the version warnings, each given once.
#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "feature/nodelist/routerlist_fixture.h"

namespace {

using RouterUpdate = RouterListFixture;

// Descriptors are matched by digest, not by identity alone: relay 2 is listed, but under digest 2,
// which neither of its two descriptors has.
TEST_F(RouterUpdate, ListedDigestsFollowTheConsensusValidity) {
  be_cache();
  routerlist_t *list = rl();
  routerlist_insert(list, make_ri(1, 1, now));  // listed as is
  routerlist_insert(list, make_ri(2, 5, now));  // listed with another digest
  routerlist_insert(list, make_ri(3, 3, now));  // not listed
  routerlist_insert_old(list, make_ri(4, 4, now));  // old, listed
  routerlist_insert_old(list, make_ri(2, 6, now));  // old, not listed
  const networkstatus_t *ns =
      install_consensus({{1, 1}, {2, 2}, {4, 4}});

  routers_update_all_from_networkstatus(now, 3);
  routerlist_assert_ok(list);
  // Looks up by descriptor digest because relay 2 has both a current and an old descriptor, 5 and
  // 6, which its identity could not tell apart.
  auto until = [](uint8_t desc) {
    return router_get_by_descriptor_digest(bytes(desc).data())
        ->last_listed_as_valid_until;
  };
  EXPECT_EQ(until(1), ns->valid_until);
  EXPECT_EQ(until(5), 0);
  EXPECT_EQ(until(3), 0);
  EXPECT_EQ(until(4), ns->valid_until);
  EXPECT_EQ(until(6), 0);
}

TEST_F(RouterUpdate, NothingHappensLongAfterTheConsensusExpired) {
  routerlist_insert(rl(), make_ri(1, 1, now));
  // Valid for three hours from 28 hours ago: over a day past its end.
  install_consensus({{1, 1}}, now - 28 * 3600 - 1, "99.0.0.1");
  log_capture logs;
  // The validity ended 28 - 3 = 25 hours and one second ago. Descriptor 1 does match the listing,
  // so a zero below comes from the age of the consensus and not from a mismatch.
  routers_update_all_from_networkstatus(now, 3);
  EXPECT_EQ(router_get_by_id_digest(bytes(1).data())
                ->cache_info.last_listed_as_valid_until,
            0);
  EXPECT_FALSE(logs.has("Please upgrade!"));
  // An older directory protocol is not looked at either.
  install_consensus({{1, 1}}, 0, "99.0.0.1");
  // This consensus is fresh and names only a newer version, which would warn with version 3, so
  // the 2 alone explains the silence.
  routers_update_all_from_networkstatus(now, 2);
  EXPECT_FALSE(logs.has("Please upgrade!"));
}

TEST_F(RouterUpdate, ObsoleteVersionWarnsOnceUntilReset) {
  install_consensus({}, 0, "99.0.0.1");
  log_capture logs;
  routers_update_all_from_networkstatus(now, 3);
  routers_update_all_from_networkstatus(now, 3);
  // The second update repeats the same verdict and must stay silent.
  EXPECT_EQ(logs.count("Please upgrade!"), 1);
  EXPECT_TRUE(logs.has(LOG_WARN, "is obsolete, according to the directory "
                                 "authorities. Recommended versions are: "
                                 "99.0.0.1"));
  routerlist_reset_warnings();
  routers_update_all_from_networkstatus(now, 3);
  // The capture spans the whole test, so the count is cumulative: one warning before the reset and
  // one after it.
  EXPECT_EQ(logs.count("Please upgrade!"), 2);
}

TEST_F(RouterUpdate, VerdictsOfTheVersionCheck) {
  struct row {
    const char *name;
    const char *versions;
    int severity;
    const char *text;
  };
  const row rows[] = {
      {"empty list", "", LOG_INFO,
       "The directory authorities don't recommend any versions."},
      {"newer than all", "0.0.1.1", LOG_NOTICE,
       "is newer than any recommended version, according to"},
      {"not recommended", "0.0.1.1,99.0.0.1", LOG_WARN,
       "is not recommended, according to"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    install_consensus({}, 0, r.versions);
    // A fresh capture for each row, so text logged by an earlier row cannot satisfy this one.
    log_capture logs;
    routers_update_all_from_networkstatus(now, 3);
    EXPECT_TRUE(logs.has(r.severity, r.text)) << logs.dump();
    // Forgets the verdict just given, so that no row depends on what the rows before it logged.
    networkstatus_reset_warnings();
  }
}

TEST_F(RouterUpdate, NewerVersionStillLearnsItBecameObsolete) {
  install_consensus({}, 0, "0.0.1.1");
  log_capture logs;
  routers_update_all_from_networkstatus(now, 3);
  routers_update_all_from_networkstatus(now, 3);
  EXPECT_EQ(logs.count("is newer than any recommended version"), 1);
  // No reset comes in between: having reported "newer" must not use up the obsolete warning.
  install_consensus({}, 0, "99.0.0.1");
  routers_update_all_from_networkstatus(now, 3);
  EXPECT_EQ(logs.count("Please upgrade!"), 1);
}

TEST_F(RouterUpdate, ARelayChecksTheServerVersions) {
  options.get()->ORPort_set = 1;
  install_consensus({}, 0, "0.1.0");
  networkstatus_t *ns = networkstatus_current_slot(FLAV_NS);
  vek_free(ns->server_versions);
  ns->server_versions = vek_strdup("99.0.0.1");
  log_capture logs;
  routers_update_all_from_networkstatus(now, 3);
  EXPECT_TRUE(logs.has("Recommended versions are: 99.0.0.1"));
}

}  // namespace
