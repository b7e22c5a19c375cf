// The consensus fetch planner on times the test chooses: the fetch window
// of each role, the planned time, the voting-interval arithmetic, and which
// consensus downloads a planner run launches (recorded by the directory
// client).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/config/or_options_st.h"
#include "feature/dirclient/dirclient.h"
#include "feature/dirclient/dlstatus.h"
#include "feature/nodelist/dirlist.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/networkstatus_internal.h"
#include "core/or/stream/edge_connection_st.h"
#include "feature/nodelist/fake_dir_fetch.h"
#include "feature/nodelist/networkstatus_st.h"
#include "lib/container/smartlist.h"
#include "lib/malloc/malloc.h"
#include "support/event_base.h"
#include "support/launched_connections.h"
#include "support/log_capture.h"
#include "support/scoped_options.h"

namespace {

// Runs the consensus fetch planner against consensuses built in memory and checks when it would
// fetch and what it launches. The first tests feed fixed times to the window, planning and
// interval functions and compare seconds. Later ones call update_networkstatus_downloads on the
// wall clock and read back the requests the directory client recorded. Installed consensuses,
// planned times, download statuses and that record are global, so the fixture resets them around a
// test, and a test that runs the planner twice must clear the record itself to see the second run
// alone.
constexpr time_t FETCH_MIDNIGHT = 1699920000;  // 2023-11-14 00:00:00 UTC
constexpr time_t FETCH_NOON = FETCH_MIDNIGHT + 12 * 3600;

struct fetch_times {
  time_t valid_after, fresh_until, valid_until;
};

// A bare consensus of FLAV with the times T (owned by the test).
networkstatus_t *fetch_consensus(const fetch_times &t,
                                 consensus_flavor_t flav = FLAV_MICRODESC) {
  // The record comes from the vek allocator because networkstatus_vote_free_ releases it, or
  // networkstatus_free_all once it sits in a slot. Zeroed memory leaves the fields not set here
  // null or 0.
  auto *ns = static_cast<networkstatus_t *>(
      vek_malloc_zero(sizeof(networkstatus_t)));
  ns->type = NS_TYPE_CONSENSUS;
  ns->flavor = flav;
  ns->valid_after = t.valid_after;
  ns->fresh_until = t.fresh_until;
  ns->valid_until = t.valid_until;
  ns->voters = smartlist_new();
  ns->routerstatus_list = smartlist_new();
  return ns;
}

// The role functions set flags and never clear one, so each expects an options object still at its
// defaults. A client is the defaults themselves.
void as_client(or_options_t *) {}
void as_cache(or_options_t *o) { o->FetchDirInfoEarly = 1; }
void as_extra_early(or_options_t *o) {
  o->FetchDirInfoEarly = 1;
  o->FetchDirInfoExtraEarly = 1;
}
// An authority sets FetchDirInfoEarly too, yet on the hourly consensus its window is 60 seconds,
// like the extra early cache's, not the 1800 of a plain cache.
void as_authority(or_options_t *o) {
  o->FetchDirInfoEarly = 1;
  o->AuthoritativeDirectory = 1;
  o->V3AuthoritativeDirectory = 1;
}
void as_bridge_user(or_options_t *o) { o->UseBridges = 1; }
void as_public_relay(or_options_t *o) { o->ORPort_set = 1; }

constexpr fetch_times HOURLY = {FETCH_NOON, FETCH_NOON + 3600,
                                FETCH_NOON + 3 * 3600};
// Fresh for 4 minutes and valid for 12, so 480 seconds remain after fresh-until. With an interval
// this short the 120-second delay of the hourly case would take half of it; the rows expect 15.
constexpr fetch_times SHORT = {FETCH_NOON, FETCH_NOON + 240,
                               FETCH_NOON + 720};

// Tests hand consensuses to the global slots and leave them there for TearDown to free, so a test
// must not free an installed one itself.
struct ConsensusFetch : testing::Test {
  void SetUp() override {
    // Fetches launch for real: connects in progress, or tunnels waiting.
    ensure_event_base();
    dirclient_clear_requests_for_testing();
    networkstatus_reset_download_failures();
    // PlannedTimeFallsInTheWindow depends on this 0 to tell that the planner left the unwanted
    // flavour alone.
    for (consensus_flavor_t f : {FLAV_NS, FLAV_MICRODESC})
      networkstatus_next_fetch_slot(f) = 0;
  }
  void TearDown() override {
    close_launched_connections();
    networkstatus_free_all();
    clear_dir_servers();
    dirclient_clear_requests_for_testing();
  }
  // Gives the resource names in the order recorded, so comparing the whole vector checks the
  // launch order too. Reading does not clear the record: the requests of several planner runs add
  // up.
  static std::vector<std::string> consensus_requests() {
    std::vector<std::string> out;
    for (const directory_request_record_t &r :
         dirclient_fetches_for_testing()) {
      if (r.dir_purpose == DIR_PURPOSE_FETCH_CONSENSUS)
        out.push_back(r.resource);
    }
    return out;
  }
  // As a member it is built before SetUp and destroyed after TearDown, so both run while the
  // test's options are in place.
  scoped_options options;
};

TEST_F(ConsensusFetch, WindowOfEachRole) {
  struct row {
    const char *name;
    fetch_times times;
    std::function<void(or_options_t *)> role;
    // The start is an absolute time, the window a length in seconds.
    time_t start, window;
  };
  const time_t FU = FETCH_NOON + 3600;
  const time_t SFU = FETCH_NOON + 240;
  // For the hourly client, three quarters of an hour after 13:00 is 13:45, 4500 seconds remain
  // until 15:00, and seven eighths of them, rounded down, are 3937. The bridge user starts 120
  // seconds after that window ends, at 14:52:37; 443 seconds remain, and keeping 120 free gives
  // 323. In the short rows 240 * 3/4 = 180, 300 * 7/8 = 262 and 300 - 262 - 15 - 15 = 8.
  const std::vector<row> rows = {
      // Hourly consensus: 12:00, fresh until 13:00, valid until 15:00.
      {"client, 13:45:00 + 3937", HOURLY, as_client, FU + 2700, 3937},
      {"cache, 13:02:00 + 1800", HOURLY, as_cache, FU + 120, 1800},
      {"extra early, a minute", HOURLY, as_extra_early, FU + 120, 60},
      {"authority, a minute", HOURLY, as_authority, FU + 120, 60},
      {"bridge user, 14:52:37 + 323", HOURLY, as_bridge_user,
       FU + 2700 + 3937 + 120, 323},
      // A 240-second test network: the delay before caching is 15 s.
      {"short cache", SHORT, as_cache, SFU + 15, 120},
      {"short authority", SHORT, as_authority, SFU + 15, 60},
      {"short client", SHORT, as_client, SFU + 180, 262},
      {"short bridge user", SHORT, as_bridge_user, SFU + 180 + 262 + 15, 8},
      // Times no authority signs: still a window of a second before
      // valid-until, even before fresh-until.
      {"valid-until a second after fresh-until",
       {FETCH_NOON, FU, FU + 1}, as_client, FU - 1, 1},
      {"a day-long interval, ten seconds to expiry",
       {FETCH_NOON, FETCH_NOON + 86400, FETCH_NOON + 86410}, as_authority,
       FETCH_NOON + 86410 - 61, 60},
      {"fresh-until before valid-after",
       {FETCH_NOON, FETCH_NOON - 100, FETCH_NOON + 100}, as_cache,
       FETCH_NOON - 99, 1},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    scoped_options role_options;
    r.role(role_options.get());
    networkstatus_t *ns = fetch_consensus(r.times);
    const consensus_fetch_window_t w =
        networkstatus_fetch_window(ns, role_options.get());
    EXPECT_EQ(w.start, r.start);
    EXPECT_EQ(w.window, r.window);
    // Two rules hold whatever the times: the window is never empty, and it ends before
    // valid-until. With valid-until at 13:00:01 the window starts at 12:59:59 and lasts 1 second,
    // so it ends at 13:00:00.
    EXPECT_GE(w.window, 1);
    EXPECT_LT(w.start + w.window, r.times.valid_until);
    // This consensus was never put in a slot, so TearDown would not find it.
    networkstatus_vote_free_(ns);
  }
}

TEST_F(ConsensusFetch, PlannedTimeFallsInTheWindow) {
  const time_t now = FETCH_NOON + 600;
  // No consensus is installed yet, so there is no window to choose from and the planned time is
  // now itself.
  update_consensus_networkstatus_fetch_time(now);
  EXPECT_EQ(networkstatus_next_fetch_slot(FLAV_MICRODESC), now);
  // Only wanted flavours are planned.
  EXPECT_EQ(networkstatus_next_fetch_slot(FLAV_NS), 0);

  // The slot owns the consensus from here on.
  networkstatus_current_slot(FLAV_MICRODESC) = fetch_consensus(HOURLY);
  const time_t start = FETCH_NOON + 3600 + 2700;
  // The planned time is only known to lie from 13:45:00 up to, but not including, 14:50:37.
  // Planning many times gives a value outside that range a chance to show.
  for (int i = 0; i < 50; ++i) {
    update_consensus_networkstatus_fetch_time(now);
    const time_t planned = networkstatus_next_fetch_slot(FLAV_MICRODESC);
    EXPECT_GE(planned, start);
    EXPECT_LT(planned, start + 3937);
  }
  // Past valid-until the consensus is not live: fetch at once.
  log_capture logs;
  update_consensus_networkstatus_fetch_time(HOURLY.valid_until + 1);
  EXPECT_EQ(networkstatus_next_fetch_slot(FLAV_MICRODESC),
            HOURLY.valid_until + 1);
  EXPECT_TRUE(logs.has(
      "No live microdesc consensus; we should fetch one immediately."));
}

TEST_F(ConsensusFetch, StartOfNextVotingInterval) {
  struct row {
    const char *name;
    time_t now;
    int interval, offset;
    time_t expected;
  };
  const time_t H = 3600;
  // Intervals are counted from midnight UTC and the count restarts each day: seven-hour intervals
  // begin at 00:00, 07:00, 14:00 and 21:00, the next would be 28:00, so 22:00 gives midnight. A
  // start equal to now does not count. With an offset of 300 the hourly starts are 12:05, 13:05
  // and so on, so 12:00:10 gives 12:05 but 12:10:00 gives 13:05.
  const std::vector<row> rows = {
      {"12:34:56 hourly", FETCH_MIDNIGHT + 12 * H + 34 * 60 + 56, 3600, 0,
       FETCH_MIDNIGHT + 13 * H},
      {"on the hour: the next one", FETCH_MIDNIGHT + 13 * H, 3600, 0,
       FETCH_MIDNIGHT + 14 * H},
      {"23:40 hourly: next midnight", FETCH_MIDNIGHT + 23 * H + 40 * 60, 3600,
       0, FETCH_MIDNIGHT + 24 * H},
      {"seven hours at 22:00: next midnight", FETCH_MIDNIGHT + 22 * H,
       7 * 3600, 0, FETCH_MIDNIGHT + 24 * H},
      {"seven hours at 06:00", FETCH_MIDNIGHT + 6 * H, 7 * 3600, 0,
       FETCH_MIDNIGHT + 7 * H},
      {"offset moves it", FETCH_MIDNIGHT + 12 * H + 10, 3600, 300,
       FETCH_MIDNIGHT + 12 * H + 300},
      {"offset past the next start", FETCH_MIDNIGHT + 12 * H + 600, 3600, 300,
       FETCH_MIDNIGHT + 13 * H + 300},
      {"a zero interval takes whole days", FETCH_MIDNIGHT + 5, 0, 0,
       FETCH_MIDNIGHT + 24 * H},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(voting_sched_get_start_of_interval_after(r.now, r.interval,
                                                       r.offset),
              r.expected);
  }
}

TEST_F(ConsensusFetch, BootstrappingClientAsksFallbacksFirst) {
  // Raw 20-byte digests, not hex, and distinct so that the fallback is not taken for the
  // authority.
  const std::string id(20, 'A'), v3(20, 'B'), other(20, 'C');
  dir_server_add(trusted_dir_server_new("auth", "127.0.0.1", 7000, 7001,
                                        nullptr, id.data(), v3.data(),
                                        V3_DIRINFO, 1.0));
  vek_addr_t addr;
  vek_addr_from_ipv4h(&addr, 0x7f000001);
  dir_server_add(fallback_dir_server_new(&addr, 7010, 7011, nullptr,
                                         other.data(), 1.0));
  // Download statuses start from the wall clock, with the delays of a
  // client that has fallbacks.
  networkstatus_reset_download_failures();
  const time_t now = time(nullptr);
  log_capture logs;
  update_networkstatus_downloads(now);
  EXPECT_EQ(consensus_requests(), (std::vector<std::string>{"microdesc"}));
  EXPECT_TRUE(logs.has(
      "Launching microdesc bootstrap mirror networkstatus consensus"));
  EXPECT_FALSE(logs.has("bootstrap authority"));
  // The authorities' turn comes a few seconds later; each run starts at
  // most one download per status.
  update_networkstatus_downloads(now + 7);
  // The record still holds the mirror request of the first run. The authority request makes two,
  // and a further mirror attempt that falls due within the 7 seconds makes three.
  const std::vector<std::string> after = consensus_requests();
  EXPECT_GE(after.size(), 2u);
  EXPECT_LE(after.size(), 3u);
  const captured_log_t *mirror = logs.find(
      "Launching microdesc bootstrap mirror networkstatus consensus");
  const captured_log_t *authority = logs.find(
      "Launching microdesc bootstrap authority networkstatus consensus");
  // Either lookup may come back null, so both are checked before the order is compared. The
  // earlier message is expected at the lower address.
  ASSERT_TRUE(mirror && authority);
  EXPECT_LT(mirror, authority);
  // Bootstrap statuses are told apart by source, not by flavour: the FLAV_NS slot is the one that
  // wants an authority. Its single attempt is the microdesc download of the second run.
  EXPECT_EQ(download_status_get_n_attempts(
                networkstatus_get_dl_status_by_flavor_bootstrap(FLAV_NS)),
            1);
}

TEST_F(ConsensusFetch, OpenFetchesLimitBootstrapDownloads) {
  networkstatus_reset_download_failures();
  const time_t now = time(nullptr);
  fake_dir_fetches fetches;
  // Two open fetches leave room for a third.
  fetches.add(DIR_PURPOSE_FETCH_CONSENSUS, "microdesc");
  fetches.add(DIR_PURPOSE_FETCH_CONSENSUS, "microdesc");
  update_networkstatus_downloads(now);
  EXPECT_EQ(consensus_requests(), (std::vector<std::string>{"microdesc"}));
  // Three reach ClientBootstrapConsensusMaxInProgressTries; fetches of
  // another flavour do not count.
  dirclient_clear_requests_for_testing();
  fetches.add(DIR_PURPOSE_FETCH_CONSENSUS, "microdesc");
  fetches.add(DIR_PURPOSE_FETCH_CONSENSUS, "ns");
  // An hour on, the retry delay is no longer what holds the download back, only the limit is: the
  // same call with the same time launches once the limit is 4.
  update_networkstatus_downloads(now + 3600);
  EXPECT_TRUE(consensus_requests().empty());
  options.get()->ClientBootstrapConsensusMaxInProgressTries = 4;
  update_networkstatus_downloads(now + 3600);
  EXPECT_EQ(consensus_requests(), (std::vector<std::string>{"microdesc"}));
}

TEST_F(ConsensusFetch, AlreadyDownloadingOnceTheStreamIsAttached) {
  struct row {
    const char *name;
    uint8_t conn_state;
    // An int, so that -1 fits beside the stream states; it is narrowed to uint8_t only when it is
    // 0 or more.
    int stream_state;  // -1: not tunnelled
    bool downloading;
  };
  // A download counts when the directory connection is reading the response and the stream that
  // carries it is open. The first row meets both conditions, and each later row breaks one of
  // them.
  const std::vector<row> rows = {
      {"reading through an open stream", DIR_CONN_STATE_CLIENT_READING,
       AP_CONN_STATE_OPEN, true},
      {"stream waits for a circuit", DIR_CONN_STATE_CLIENT_READING,
       AP_CONN_STATE_CIRCUIT_WAIT, false},
      {"stream in the NATD wait", DIR_CONN_STATE_CLIENT_READING,
       AP_CONN_STATE_NATD_WAIT, false},
      {"still sending", DIR_CONN_STATE_CLIENT_SENDING, AP_CONN_STATE_OPEN,
       false},
      {"not tunnelled", DIR_CONN_STATE_CLIENT_READING, -1, false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    fake_dir_fetches fetches;
    dir_connection_t *conn =
        fetches.add(DIR_PURPOSE_FETCH_CONSENSUS, "microdesc", r.conn_state);
    if (r.stream_state >= 0)
      fake_dir_fetches::tunnel(conn, uint8_t(r.stream_state));
    EXPECT_EQ(networkstatus_consensus_is_already_downloading("microdesc"),
              r.downloading);
    EXPECT_FALSE(networkstatus_consensus_is_already_downloading("ns"));
  }
}

TEST_F(ConsensusFetch, PlannerRoads) {
  struct row {
    const char *name;
    std::function<void(or_options_t *)> role;
    bool live;             // a live microdesc consensus is installed
    time_t planned_delta;  // planned fetch time - now, when live
    std::vector<std::string> expected;
  };
  // Without a consensus the wanted flavours decide: microdesc alone for a client, both for a
  // relay. With a live one the planned time decides: now + 60 launches nothing, while now and now
  // - 3600 both launch. DisableNetwork stops everything.
  const std::vector<row> rows = {
      {"client without fallbacks: authorities only", as_client, false, 0,
       {"microdesc"}},
      {"public relay: one standard fetch per flavour", as_public_relay,
       false, 0, {"ns", "microdesc"}},
      {"live consensus, planned later", as_client, true, 60, {}},
      {"live consensus, planned now", as_client, true, 0, {"microdesc"}},
      {"live consensus, planned long ago", as_client, true, -3600,
       {"microdesc"}},
      {"network disabled",
       [](or_options_t *o) { o->DisableNetwork = 1; }, false, 0, {}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    // Called by hand because the framework runs it once per test, not per row. It clears the
    // recorded requests, the planned times and the download statuses of the previous row.
    SetUp();
    // Download statuses start from the wall clock.
    const time_t now = time(nullptr);
    // Ten minutes into a one-hour interval and valid for three hours in all, so it is live at now.
    const fetch_times live = {now - 600, now + 3000, now + 10200};
    scoped_options role_options;
    r.role(role_options.get());
    if (r.live) {
      networkstatus_current_slot(FLAV_MICRODESC) = fetch_consensus(live);
      networkstatus_next_fetch_slot(FLAV_MICRODESC) = now + r.planned_delta;
    }
    update_networkstatus_downloads(now);
    EXPECT_EQ(consensus_requests(), r.expected);
    // SetUp does not empty the consensus slots, so a later row would otherwise begin with this
    // row's live consensus.
    networkstatus_free_all();
  }
}

TEST_F(ConsensusFetch, FailedDownloadChargesItsFlavour) {
  networkstatus_current_slot(FLAV_MICRODESC) = fetch_consensus(HOURLY);
  networkstatus_next_fetch_slot(FLAV_MICRODESC) = HOURLY.valid_until;
  download_status_t *md =
      networkstatus_get_dl_status_by_flavor_running(FLAV_MICRODESC);
  download_status_t *ns = networkstatus_get_dl_status_by_flavor_running(FLAV_NS);
  networkstatus_consensus_download_failed(503, "microdesc");
  EXPECT_EQ(download_status_get_n_failures(md), 1);
  EXPECT_EQ(download_status_get_n_failures(ns), 0);
  // Neither resource is the exact name of a flavour, so nothing is charged: md keeps its 1 from
  // the 503 above. The first begins with "ns", which shows that a matching prefix is not enough.
  networkstatus_consensus_download_failed(404, "ns-but-not-quite");
  networkstatus_consensus_download_failed(404, "");
  EXPECT_EQ(download_status_get_n_failures(md), 1);
  EXPECT_EQ(download_status_get_n_failures(ns), 0);
}

TEST_F(ConsensusFetch, WaitingConsensusHoldsStandardFetchesBack) {
  as_public_relay(options.get());
  const time_t now = time(nullptr);
  // A reference to the global slot, so the check of dl_failed at the end sees what the planner
  // wrote.
  consensus_waiting_for_certs_t &waiting =
      networkstatus_waiting_slot(FLAV_MICRODESC);
  waiting.consensus = fetch_consensus({now - 600, now + 3000, now + 10200});
  waiting.set_at = now - 30;
  waiting.dl_failed = false;
  download_status_t *md =
      networkstatus_get_dl_status_by_flavor_running(FLAV_MICRODESC);
  update_networkstatus_downloads(now);
  EXPECT_EQ(consensus_requests(), (std::vector<std::string>{"ns"}));
  // Twenty minutes on the hold ends for good, without a failure (it began
  // more than a minute earlier).
  dirclient_clear_requests_for_testing();
  // This is exactly 1200 seconds after set_at. The ns fetch is launched again in the same run,
  // since nothing holds that flavour back.
  update_networkstatus_downloads(now - 30 + 1200);
  EXPECT_EQ(consensus_requests(),
            (std::vector<std::string>{"ns", "microdesc"}));
  EXPECT_TRUE(waiting.dl_failed);
  EXPECT_EQ(download_status_get_n_failures(md), 0);
}

}  // namespace
