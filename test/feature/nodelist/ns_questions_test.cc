// The questions asked about the consensus, on times the test chooses:
// liveness, bootstrapping, wanted flavours, delayed fetches and the
// download statuses shown to controllers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/config/or_options_st.h"
#include "feature/client/bridge_line.h"
#include "feature/client/bridges.h"
#include "feature/nodelist/authcert.h"
#include "feature/nodelist/dirlist.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/networkstatus_internal.h"
#include "feature/nodelist/networkstatus_st.h"
#include "lib/malloc/malloc.h"
#include "support/log_capture.h"
#include "support/scoped_options.h"

namespace {

// Asks yes-or-no and lookup questions about the consensus state and checks the answers at exact
// boundaries. Tests place bare consensuses in the global slots, through install() or by hand, then
// query by time, by flavour or by options. The times are fixed offsets from T0 wherever the
// question takes a time. The download status lookup by flavour takes none, so that test moves its
// consensus to the wall clock. TearDown releases the consensuses, while directory servers are left
// to the test that adds them.
constexpr time_t T0 = 1700000000;  // valid-after of the test consensus
constexpr time_t QUESTIONS_HOUR = 3600, QUESTIONS_DAY = 86400;

struct Questions : testing::Test {
  void TearDown() override { networkstatus_free_all(); }
  // Installs a bare consensus of FLAV valid from T0 for three hours.
  static networkstatus_t *install(consensus_flavor_t flav) {
    // Zeroed memory leaves the lists and other fields null, which is enough for questions that
    // look only at type, flavour and times.
    auto *ns = static_cast<networkstatus_t *>(vek_malloc_zero(sizeof(
        networkstatus_t)));
    ns->type = NS_TYPE_CONSENSUS;
    ns->flavor = flav;
    ns->valid_after = T0;
    ns->fresh_until = T0 + QUESTIONS_HOUR;
    ns->valid_until = T0 + 3 * QUESTIONS_HOUR;
    // The slot takes ownership, and what it held before is overwritten without being freed. A test
    // therefore installs each flavour at most once.
    networkstatus_current_slot(flav) = ns;
    return ns;
  }
  scoped_options options;
};

TEST_F(Questions, LivenessOnTheClock) {
  networkstatus_t *ns = install(FLAV_MICRODESC);
  struct row {
    const char *name;
    time_t now;
    // A consensus is live from valid-after to valid-until, and reasonably live up to a day beyond
    // either end.
    bool live, reasonably_live;
  };
  // All four limits are inclusive. valid-until is T0 + 10800, so the last reasonably live second
  // is T0 + 97200 and T0 + 97201 is too late; on the early side T0 - 86400 still counts and T0 -
  // 86401 does not.
  const std::vector<row> rows = {
      {"a day before, to the second", T0 - QUESTIONS_DAY, false, true},
      {"a day and a second before", T0 - QUESTIONS_DAY - 1, false, false},
      {"at valid-after", T0, true, true},
      {"at valid-until", T0 + 3 * QUESTIONS_HOUR, true, true},
      {"a second after", T0 + 3 * QUESTIONS_HOUR + 1, false, true},
      {"a day after valid-until", T0 + 3 * QUESTIONS_HOUR + QUESTIONS_DAY, false, true},
      {"a day and a second after", T0 + 3 * QUESTIONS_HOUR + QUESTIONS_DAY + 1, false, false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.live, networkstatus_is_live(ns, r.now));
    EXPECT_EQ(r.live ? ns : nullptr, networkstatus_get_live_consensus(r.now));
    EXPECT_EQ(r.reasonably_live,
              networkstatus_consensus_reasonably_live(ns, r.now));
    EXPECT_EQ(r.reasonably_live ? ns : nullptr,
              networkstatus_get_reasonably_live_consensus(r.now,
                                                          FLAV_MICRODESC));
    // The flavour asked for has to match: only microdesc is installed, so ns gives null at every
    // time.
    EXPECT_EQ(nullptr,
              networkstatus_get_reasonably_live_consensus(r.now, FLAV_NS));
    // Bootstrapping ends with a reasonably live consensus, not a live one, so a consensus that
    // expired less than a day ago is enough.
    EXPECT_EQ(!r.reasonably_live,
              networkstatus_consensus_is_bootstrapping(r.now));
  }
  log_capture logs;
  // A null consensus is answered with false and reported as a non-fatal assertion; the report may
  // be worded in either of two ways.
  EXPECT_FALSE(networkstatus_consensus_reasonably_live(nullptr, T0));
  EXPECT_TRUE(logs.has("!(!ns)") || logs.has("Non-fatal assertion"));
}

TEST_F(Questions, WaitingConsensusEndsBootstrapping) {
  EXPECT_TRUE(networkstatus_consensus_is_bootstrapping(T0));
  EXPECT_FALSE(consensus_is_waiting_for_certs());
  auto *ns = static_cast<networkstatus_t *>(
      vek_malloc_zero(sizeof(networkstatus_t)));
  ns->type = NS_TYPE_CONSENSUS;
  ns->flavor = FLAV_MICRODESC;
  // A consensus that waits for certificates already ends bootstrapping. Its times are all 0 here,
  // so it is its presence that counts, not its age.
  networkstatus_waiting_slot(FLAV_MICRODESC).consensus = ns;
  EXPECT_TRUE(consensus_is_waiting_for_certs());
  EXPECT_FALSE(networkstatus_consensus_is_bootstrapping(T0));
  // Only the flavour circuits use counts.
  networkstatus_waiting_slot(FLAV_MICRODESC).consensus = nullptr;
  networkstatus_waiting_slot(FLAV_NS).consensus = ns;
  ns->flavor = FLAV_NS;
  EXPECT_FALSE(consensus_is_waiting_for_certs());
  EXPECT_TRUE(networkstatus_consensus_is_bootstrapping(T0));
}

TEST_F(Questions, LatestConsensusIsTheFlavourCircuitsUse) {
  EXPECT_EQ(nullptr, networkstatus_get_latest_consensus());
  networkstatus_t *ns = install(FLAV_NS);
  // An installed ns consensus does not stand in for a missing microdesc one.
  EXPECT_EQ(nullptr, networkstatus_get_latest_consensus());
  EXPECT_EQ(ns, networkstatus_get_latest_consensus_by_flavor(FLAV_NS));
  networkstatus_t *md = install(FLAV_MICRODESC);
  EXPECT_EQ(md, networkstatus_get_latest_consensus());
  // There are two flavours, 0 and 1, so 2 is just past the end and has to give null.
  EXPECT_EQ(nullptr,
            networkstatus_get_latest_consensus_by_flavor(
                consensus_flavor_t(2)));
}

TEST_F(Questions, WantedFlavours) {
  or_options_t *o = options.get();
  EXPECT_TRUE(we_want_to_fetch_flavor(o, FLAV_MICRODESC));
  EXPECT_FALSE(we_want_to_fetch_flavor(o, FLAV_NS));
  // Both neighbours of the valid range, 2 and -1, are refused.
  EXPECT_FALSE(we_want_to_fetch_flavor(o, 2));
  EXPECT_FALSE(we_want_to_fetch_flavor(o, -1));
  EXPECT_FALSE(we_want_to_fetch_unknown_auth_certs(o));
  o->FetchUselessDescriptors = 1;
  EXPECT_TRUE(we_want_to_fetch_flavor(o, FLAV_NS));
  // Wanting more than is needed still does not make an unknown flavour wanted.
  EXPECT_FALSE(we_want_to_fetch_flavor(o, 2));
  EXPECT_TRUE(we_want_to_fetch_unknown_auth_certs(o));
  // Switched off again, so that the next answers come from BridgeRelay alone.
  o->FetchUselessDescriptors = 0;
  o->BridgeRelay = 1;  // a bridge caches directory information
  EXPECT_TRUE(we_want_to_fetch_flavor(o, FLAV_NS));
  EXPECT_TRUE(we_want_to_fetch_unknown_auth_certs(o));
}

TEST_F(Questions, ExtraFallbacksNeedMoreServersThanAuthorities) {
  const or_options_t *o = options.get();
  EXPECT_TRUE(networkstatus_consensus_can_use_multiple_directories(o));
  EXPECT_FALSE(networkstatus_consensus_can_use_extra_fallbacks(o));
  const std::string id(20, 'A'), v3(20, 'B'), other(20, 'C');
  dir_server_add(trusted_dir_server_new("auth", "127.0.0.1", 7000, 7001,
                                        nullptr, id.data(), v3.data(),
                                        V3_DIRINFO, 1.0));
  // The authority counts as a directory server too: one server and one authority leave nothing
  // extra. The fallback added below makes it two against one.
  EXPECT_FALSE(networkstatus_consensus_can_use_extra_fallbacks(o));
  vek_addr_t addr;
  vek_addr_from_ipv4h(&addr, 0x7f000001);
  dir_server_add(fallback_dir_server_new(&addr, 7010, 7011, nullptr,
                                         other.data(), 1.0));
  EXPECT_TRUE(networkstatus_consensus_can_use_extra_fallbacks(o));
  // The fixture's TearDown does not clear the servers, and they would carry over into later tests.
  clear_dir_servers();
}

TEST_F(Questions, DelayedDirectoryFetches) {
  or_options_t *o = options.get();
  // A non-null start value makes it visible that the call writes null when there is nothing to
  // delay.
  const char *why = "unset";
  EXPECT_EQ(0, should_delay_dir_fetches(o, &why));
  EXPECT_EQ(nullptr, why);

  // Bridges are required but none is configured, so none can be running.
  o->UseBridges = 1;
  {
    log_capture logs;
    EXPECT_EQ(1, should_delay_dir_fetches(o, &why));
    EXPECT_STREQ("No running bridges", why);
    EXPECT_TRUE(logs.has("Delaying dir fetches (no running bridges known)"));
  }
  // UseBridges is still set, so both reasons apply, and DisableNetwork is the one reported.
  o->DisableNetwork = 1;
  {
    log_capture logs;
    // The reason is optional: a null pointer is accepted and the answer is the same.
    EXPECT_EQ(1, should_delay_dir_fetches(o, nullptr));
    EXPECT_EQ(1, should_delay_dir_fetches(o, &why));
    EXPECT_STREQ("DisableNetwork is set.", why);
    EXPECT_TRUE(logs.has("Delaying dir fetches (DisableNetwork is set)"));
  }
}

TEST_F(Questions, DownloadStatusesShownToControllers) {
  download_status_t *run_ns =
      networkstatus_get_dl_status_by_flavor_running(FLAV_NS);
  download_status_t *run_md =
      networkstatus_get_dl_status_by_flavor_running(FLAV_MICRODESC);
  download_status_t *boot_auth =
      networkstatus_get_dl_status_by_flavor_bootstrap(FLAV_NS);
  download_status_t *boot_any =
      networkstatus_get_dl_status_by_flavor_bootstrap(FLAV_MICRODESC);
  // Stops the test here if a status is null, since the lines below read through all four pointers.
  ASSERT_TRUE(run_ns && run_md && boot_auth && boot_any);
  for (download_status_t *d : {run_ns, run_md, boot_auth, boot_any})
    EXPECT_EQ(DL_SCHED_CONSENSUS, d->schedule);
  EXPECT_EQ(DL_WANT_ANY_DIRSERVER, run_ns->want_authority);
  EXPECT_EQ(DL_SCHED_INCREMENT_FAILURE, run_md->increment_on);
  // The bootstrap pair shares the flavour index but differs by source: FLAV_NS is the download
  // from an authority, FLAV_MICRODESC the one from any directory server.
  EXPECT_EQ(DL_WANT_AUTHORITY, boot_auth->want_authority);
  EXPECT_EQ(DL_WANT_ANY_DIRSERVER, boot_any->want_authority);
  // Bootstrap attempts move the schedule on when they start, whereas the running status above
  // moves on when they fail.
  EXPECT_EQ(DL_SCHED_INCREMENT_ATTEMPT, boot_any->increment_on);
  EXPECT_EQ(nullptr, networkstatus_get_dl_status_by_flavor_running(
                         consensus_flavor_t(2)));
  EXPECT_EQ(nullptr, networkstatus_get_dl_status_by_flavor_bootstrap(
                         consensus_flavor_t(2)));

  // Bootstrapping (no consensus): the bootstrap statuses.
  EXPECT_EQ(boot_any, networkstatus_get_dl_status_by_flavor(FLAV_MICRODESC));
  // The lookup below takes no time argument, so the consensus must be live on the wall clock; the
  // times install() gives are fixed around T0.
  install(FLAV_MICRODESC)->valid_until = time(nullptr) + QUESTIONS_HOUR;
  networkstatus_current_slot(FLAV_MICRODESC)->valid_after =
      time(nullptr) - QUESTIONS_HOUR;
  // With a live microdesc consensus bootstrapping is over, and both flavours switch to their
  // running status, although no ns consensus is installed.
  EXPECT_EQ(run_md, networkstatus_get_dl_status_by_flavor(FLAV_MICRODESC));
  EXPECT_EQ(run_ns, networkstatus_get_dl_status_by_flavor(FLAV_NS));

  log_capture logs;
  networkstatus_reset_download_failures();
  // The reset gives a running and a bootstrap status alike a first attempt time instead of 0.
  EXPECT_NE(0, run_ns->next_attempt_at);
  EXPECT_NE(0, boot_auth->next_attempt_at);
}

}  // namespace
