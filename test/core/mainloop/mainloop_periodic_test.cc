// The main loop's and the core relay logic's periodic events under
// installed options: the roles the options and the participation give,
// the set of events each role set enables (with the network disabled and
// while dormant), the final runs when a client goes dormant, the dormancy
// check, and the jobs whose first run only waits.
#include <gtest/gtest.h>

#include <sys/time.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/config/config.h"
#include "app/config/config_test_util.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/connection_st.h"
#include "core/or/conn_type.h"
#include "core/mainloop/mainloop_periodic.h"
#include "core/mainloop/mainloop_periodic_internal.h"
#include "core/mainloop/netstatus.h"
#include "core/mainloop/periodic.h"
#include "core/or/or_sys.h"
#include "feature/relay/router.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/wallclock/approx_time.h"
#include "support/log_capture.h"
#include "support/scoped_options.h"

namespace {

using options_edit_t = std::function<void(or_options_t *)>;
using names_t = std::vector<std::string>;

// These three appear in each row of RolesEnableTheirEvents and are the ones left when a client
// goes dormant.
const names_t kAlways = {"add_entropy", "heartbeat", "reset_padding_counts"};
// The network-participant events that run while the network is disabled.
const names_t kParticipantOffline = {
    "second_elapsed",    "check_expired_networkstatus",
    "fetch_networkstatus", "rotate_x509_certificate",
    "check_network_participation", "clean_caches",
    "save_state",        "write_stats_file",
    "prune_old_routers", "rend_cache_failure_clean"};
// Expected of a participant only while DisableNetwork is 0. They are kept apart from the offline
// group so that a row with the network disabled can leave them out.
const names_t kParticipantOnline = {"manage_vglite", "retry_listeners",
                                    "launch_descriptor_fetches"};
// Added for relays with the network enabled. clean_consdiffmgr is not in this group because the
// relay row with the network disabled still expects it, so the rows name it themselves.
const names_t kRelayOnline = {"check_canonical_channels",
                              "expire_old_circuits_serverside"};

// Sorts the merged names because enabled_events() returns sorted names and the two vectors are
// compared element by element. Duplicates are kept, so a name placed in two groups would make a
// row fail.
names_t join(std::initializer_list<names_t> parts) {
  names_t out;
  for (const names_t &p : parts)
    out.insert(out.end(), p.begin(), p.end());
  std::sort(out.begin(), out.end());
  return out;
}

// Periodic events, participation and activity time are process-wide state, so SetUp sets them
// again before each test. Tests then change options or participation and must ask for a rescan,
// directly or through the code under test, before the enabled flags follow.
struct MainloopPeriodic : testing::Test {
  static void SetUpTestSuite() {
    // The event base belongs to the process, so it is created only if no earlier suite has done
    // so.
    if (!vek_libevent_is_initialized()) {
      vek_libevent_cfg_t cfg{};
      vek_libevent_initialize(&cfg);
    }
    options_mgr_for_test();
  }
  // Installs options and participation first, then registers the main loop's events and the relay
  // logic's. Connecting comes last so that it covers both groups.
  void SetUp() override {
    install({});
    set_network_participation(true);
    reset_user_activity(time(nullptr));
    initialize_periodic_events();
    or_register_periodic_events();
    periodic_events_connect_all();
  }
  // Frees the handles that SetUp connected. The fixture's members are destroyed only after this,
  // so the installed options are still in place here.
  void TearDown() override {
    periodic_events_free_mainloop_handles();
  }

  // Installs default options changed by EDIT, as the acts would see them.
  void install(const options_edit_t &edit) {
    // The object passes to scoped_options, which is told that it owns it, so tests must not free
    // it. Installing again replaces the previous scope, and a table test therefore holds one set
    // of options at a time.
    or_options_t *options = options_new();
    options_init(options);
    // An empty edit, as from install({}), means plain defaults. Calling an empty std::function
    // would throw.
    if (edit)
      edit(options);
    // netstatus is given its options through a separate call. Leaving it out would let netstatus
    // and get_options() disagree about the row being tested.
    netstatus_set_options(options);
    installed_.emplace(options, scoped_options::owned);
  }

  // Looks up a fixed list of names, so an event missing from the list would go unnoticed when
  // enabled. The list also has hs_service and control_per_second_events, which no row expects, so
  // a row fails if either is switched on.
  static names_t enabled_events() {
    names_t out;
    for (const char *name :
         {"add_entropy", "heartbeat", "reset_padding_counts", "second_elapsed",
          "manage_vglite", "retry_listeners", "check_expired_networkstatus",
          "fetch_networkstatus", "launch_descriptor_fetches",
          "rotate_x509_certificate", "check_network_participation",
          "clean_caches", "save_state", "write_stats_file",
          "prune_old_routers", "hs_service", "record_bridge_stats",
          "rend_cache_failure_clean", "clean_consdiffmgr",
          "control_per_second_events", "check_canonical_channels",
          "expire_old_circuits_serverside"}) {
      const periodic_event_item_t *item = periodic_events_find(name);
      EXPECT_NE(nullptr, item) << name;
      // EXPECT_NE does not stop the function, so an unknown name must be kept from being
      // dereferenced here.
      if (item && item->enabled)
        out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // Schedules the exit before entering the loop, since control does not come back to the test
  // until the loop ends. Events that fall due within the window run inside this call.
  static void run_loop_for(int ms) {
    event_base *base = vek_libevent_get_base();
    const timeval delay = {0, ms * 1000};
    vek_libevent_exit_loop_after_delay(base, &delay);
    vek_libevent_run_event_loop(base, 0);
  }

  // Captures from before SetUp, so counts cover the whole test unless the test clears the log.
  log_capture logs;
  // Optional so that install() can replace the options in the middle of a test.
  std::optional<scoped_options> installed_;
};

// Compares the whole role mask, so an unexpected extra role fails a row just as a missing one
// does.
TEST_F(MainloopPeriodic, RolesFollowOptionsAndParticipation) {
  constexpr uint32_t ALWAYS = PERIODIC_ROLE_ALWAYS;
  constexpr uint32_t NET = PERIODIC_ROLE_NET_PARTICIPANT;
  constexpr uint32_t CLIENT = PERIODIC_ROLE_CLIENT;
  // An ORPort brings both bits by default, because the relay also serves directory data. The row
  // with DirCache set to 0 shows them separately.
  constexpr uint32_t RELAY = PERIODIC_ROLE_RELAY | PERIODIC_ROLE_DIRSERVER;
  struct row_t {
    const char *name;
    options_edit_t edit;
    bool participating;
    uint32_t roles;
  };
  // Participation affects only the NET bit, and only for non-relays: with the flag false, the
  // SOCKS client drops to ALWAYS and CLIENT, while the relay keeps NET.
  const row_t rows[] = {
      {"no ports", {}, true, ALWAYS | NET},
      {"SOCKS port", [](or_options_t *o) { o->SocksPort_set = 1; }, true,
       ALWAYS | NET | CLIENT},
      {"DNS port", [](or_options_t *o) { o->DNSPort_set = 1; }, true,
       ALWAYS | NET | CLIENT},
      {"control port", [](or_options_t *o) { o->ControlPort_set = 1; }, true,
       ALWAYS | NET | CLIENT},
      {"owning controller socket",
       [](or_options_t *o) { o->OwningControllerFD = 7; }, true,
       ALWAYS | NET | CLIENT},
      {"dormant client", [](or_options_t *o) { o->SocksPort_set = 1; }, false,
       ALWAYS | CLIENT},
      {"relay", [](or_options_t *o) { o->ORPort_set = 1; }, true,
       ALWAYS | NET | RELAY},
      {"relay without directory cache",
       [](or_options_t *o) {
         o->ORPort_set = 1;
         // Takes away the directory server role while the relay role stays.
         o->DirCache = 0;
       },
       true, ALWAYS | NET | PERIODIC_ROLE_RELAY},
      {"dormant relay still participates",
       [](or_options_t *o) { o->ORPort_set = 1; }, false,
       ALWAYS | NET | RELAY},
      {"ORPort with ClientOnly",
       [](or_options_t *o) {
         o->ORPort_set = 1;
         // Cancels what ORPort would give, but does not add the client role: with no client port
         // set, only ALWAYS and NET remain.
         o->ClientOnly = 1;
       },
       true, ALWAYS | NET},
      {"DirPort only", [](or_options_t *o) { o->DirPort_set = 1; }, true,
       ALWAYS | NET | PERIODIC_ROLE_DIRSERVER},
      {"bridge",
       [](or_options_t *o) {
         o->ORPort_set = 1;
         o->BridgeRelay = 1;
       },
       true, ALWAYS | NET | RELAY | PERIODIC_ROLE_BRIDGE},
      {"v3 authority",
       [](or_options_t *o) {
         o->ORPort_set = 1;
         o->AuthoritativeDirectory = 1;
         // The kind of authority decides the extra bit: this one gives DIRAUTH, while
         // BridgeAuthoritativeDir in the next row gives BRIDGEAUTH.
         o->V3AuthoritativeDirectory = 1;
       },
       true, ALWAYS | NET | RELAY | PERIODIC_ROLE_DIRAUTH},
      {"bridge authority",
       [](or_options_t *o) {
         o->ORPort_set = 1;
         o->AuthoritativeDirectory = 1;
         o->BridgeAuthoritativeDir = 1;
       },
       true, ALWAYS | NET | RELAY | PERIODIC_ROLE_BRIDGEAUTH},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    install(row.edit);
    // Set for each row, because the dormant rows leave the flag false for whatever comes after
    // them.
    set_network_participation(row.participating);
    EXPECT_EQ(row.roles, get_my_roles(get_options()));
  }
}

// Checks the exact set of enabled events, so each row fails on a surplus event as well as on a
// missing one.
TEST_F(MainloopPeriodic, RolesEnableTheirEvents) {
  struct row_t {
    const char *name;
    options_edit_t edit;
    bool participating;
    names_t enabled;
  };
  const options_edit_t relay = [](or_options_t *o) { o->ORPort_set = 1; };
  // The sets grow by group: a dormant client has 3 events, a client with the network disabled 3 +
  // 10 = 13, an online client 16. An online relay adds 2 and clean_consdiffmgr for 19, and a
  // bridge has 20.
  const row_t rows[] = {
      {"client", [](or_options_t *o) { o->SocksPort_set = 1; }, true,
       join({kAlways, kParticipantOffline, kParticipantOnline})},
      {"client, network disabled",
       [](or_options_t *o) {
         o->SocksPort_set = 1;
         o->DisableNetwork = 1;
       },
       true, join({kAlways, kParticipantOffline})},
      {"dormant client", [](or_options_t *o) { o->SocksPort_set = 1; }, false,
       join({kAlways})},
      {"relay", relay, true,
       join({kAlways, kParticipantOffline, kParticipantOnline, kRelayOnline,
             {"clean_consdiffmgr"}})},
      {"relay, network disabled",
       [](or_options_t *o) {
         o->ORPort_set = 1;
         o->DisableNetwork = 1;
       },
       true, join({kAlways, kParticipantOffline, {"clean_consdiffmgr"}})},
      {"bridge",
       [](or_options_t *o) {
         o->ORPort_set = 1;
         o->BridgeRelay = 1;
       },
       true,
       join({kAlways, kParticipantOffline, kParticipantOnline, kRelayOnline,
             {"clean_consdiffmgr", "record_bridge_stats"}})},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts from nothing enabled, as after start-up.
    periodic_events_rescan_by_roles(0, false);
    // Roles come from options and participation together, so both must be in place before the
    // rescan.
    install(row.edit);
    set_network_participation(row.participating);
    rescan_periodic_events(get_options());
    EXPECT_EQ(row.enabled, enabled_events());
  }
}

TEST_F(MainloopPeriodic, NewOptionsRescan) {
  install([](or_options_t *o) { o->SocksPort_set = 1; });
  periodic_events_on_new_options(get_options());
  // Asserted first because the later check that the event is off would prove nothing if it had not
  // been on.
  ASSERT_TRUE(periodic_events_find("retry_listeners")->enabled);

  install([](or_options_t *o) {
    o->SocksPort_set = 1;
    o->DisableNetwork = 1;
  });
  periodic_events_on_new_options(get_options());
  EXPECT_FALSE(periodic_events_find("retry_listeners")->enabled);
  // This event needs participation but not an enabled network, so the same rescan must leave it
  // on.
  EXPECT_TRUE(periodic_events_find("fetch_networkstatus")->enabled);
  EXPECT_TRUE(logs.has("Disabling periodic event retry_listeners"));
}

// Uses the prune message as a counter for an event that runs once more when it is disabled: one
// run at start, one final run, then none.
TEST_F(MainloopPeriodic, GoingDormantGivesFinalRunsThenSilence) {
  install([](or_options_t *o) { o->SocksPort_set = 1; });
  rescan_periodic_events(get_options());
  run_loop_for(50);
  // The baseline for the counts below: the event has run once since it was enabled.
  ASSERT_EQ(1, logs.count("Pruning routerlist..."));

  // The deferred rescan (the DORMANT command's road) runs at the next pass.
  set_network_participation(false);
  // Only queues the rescan, so the events change inside the loop run that follows and not in this
  // call.
  schedule_rescan_periodic_events();
  run_loop_for(100);
  EXPECT_EQ(join({kAlways}), enabled_events());
  EXPECT_EQ(2, logs.count("Pruning routerlist..."))
      << "one final run of a run-on-disable event";
  // Runs for more than a second, so an event still on a one-second timer would get the chance to
  // log again.
  run_loop_for(1100);
  EXPECT_EQ(2, logs.count("Pruning routerlist..."));
}

// Calls the check directly with a fixed time, so ten minutes of idleness need no waiting.
TEST_F(MainloopPeriodic, IdleClientBecomesDormantAtTheTimeout) {
  constexpr time_t NOW = 1700000000;
  constexpr int TIMEOUT = 600;
  struct row_t {
    const char *name;
    options_edit_t edit;
    time_t idle;
    bool participating_after;
    int stream = 0;  // 1: an open client stream, 2: a linked one
  };
  // Builds a client edit from two switches: whether the timeout applies, and whether open streams
  // hold dormancy off.
  const auto client = [](int enabled, int streams_count = 1) {
    return [enabled, streams_count](or_options_t *o) {
      o->SocksPort_set = 1;
      o->DormantClientTimeout = TIMEOUT;
      o->DormantTimeoutEnabled = enabled;
      o->DormantTimeoutDisabledByIdleStreams = streams_count;
    };
  };
  // The limit is inclusive: 599 idle seconds keep the client awake and 600 make it dormant. The
  // other rows idle for 6000 seconds, so only the named condition can keep them awake.
  const row_t rows[] = {
      {"idle one second short", client(1), TIMEOUT - 1, true},
      {"idle exactly the timeout", client(1), TIMEOUT, false},
      {"dormancy timeout disabled", client(0), 10 * TIMEOUT, true},
      {"relay",
       [](or_options_t *o) {
         o->ORPort_set = 1;
         o->DormantClientTimeout = TIMEOUT;
       },
       10 * TIMEOUT, true},
      {"open client stream", client(1), 10 * TIMEOUT, true, 1},
      {"open client stream, streams not counted", client(1, 0),
       10 * TIMEOUT, false, 1},
      {"only a linked client stream", client(1), 10 * TIMEOUT, false, 2},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    install(row.edit);
    if (row.stream) {
      connection_t *stream = connection_new(CONN_TYPE_AP, AF_INET);
      stream->state = 5;
      stream->linked = 1;  // no socket needed in the array
      connection_add(stream);
      // Set to the row's real value only after the add has gone through: 0 for an open stream, 1
      // for a linked one. A linked stream does not hold off dormancy.
      stream->linked = row.stream == 2;
    }
    set_network_participation(true);
    reset_user_activity(NOW - row.idle);
    // Enables the events for the awake state, so that second_elapsed being off afterwards can only
    // come from the check itself.
    rescan_periodic_events(get_options());
    // The return value is the number of seconds until the next check, and it is the same whether
    // or not the client went dormant.
    EXPECT_EQ(300, check_network_participation_callback(NOW, get_options()));
    EXPECT_EQ(row.participating_after, is_participating_on_network());
    EXPECT_EQ(row.participating_after,
              periodic_events_find("second_elapsed")->enabled != 0)
        << "dormancy rescans at once";
    EXPECT_EQ(!row.participating_after,
              logs.has("No user activity in a long time: becoming dormant."));
    // The capture is shared by the rows, so a message from the row that went dormant would
    // otherwise fail the next one that stays awake.
    logs.clear();
    // Removes the row's stream, which would otherwise count as an open stream in the rows after
    // it.
    connection_free_all();
  }
}

// The callbacks return the delay in seconds before their next run, so the test drives them by hand
// with chosen times.
TEST_F(MainloopPeriodic, FirstRunsOnlyWait) {
  constexpr time_t NOW = 1700000000;
  install([](or_options_t *o) { o->HeartbeatPeriod = 0; });
  EXPECT_EQ(-1, heartbeat_callback(NOW, get_options()))
      << "no heartbeat period: ask again every second";

  install([](or_options_t *o) { o->HeartbeatPeriod = 1800; });
  EXPECT_EQ(1800, heartbeat_callback(NOW, get_options()));
  EXPECT_EQ(1800, heartbeat_callback(NOW + 1800, get_options()));

  // The rotation remakes the TLS contexts from the keys held, so the
  // client's throwaway identity must exist first.
  ASSERT_EQ(0, init_keys_client());
  // The first call only starts the two-hour wait. The call at NOW + 7200 does the rotation and
  // returns the same delay again.
  EXPECT_EQ(7200, rotate_x509_certificate_callback(NOW, get_options()));
  EXPECT_FALSE(logs.has("Rotating tls context."));
  EXPECT_EQ(7200,
            rotate_x509_certificate_callback(NOW + 7200, get_options()));
  EXPECT_TRUE(logs.has("Rotating tls context."));
  router_free_all();
}

TEST_F(MainloopPeriodic, BridgeStatisticsWaitForBridgeMode) {
  constexpr time_t NOW = 1700000000;
  install({});
  // Without BridgeRelay no statistics period is started.
  EXPECT_EQ(-1, record_bridge_stats_callback(NOW, get_options()));
  install([](or_options_t *o) {
    o->BridgeRelay = 1;
    o->BridgeRecordUsageByCountry = 1;
  });
  EXPECT_EQ(86400, record_bridge_stats_callback(NOW, get_options()))
      << "a new period starts; its statistics are written a day later";
}

// Compares each event's last action time before and after it is brought forward. The times are in
// whole seconds, so the second loop run has to last longer than one second.
TEST_F(MainloopPeriodic, DirectoryDownloadsAndStateSaveComeForward) {
  install([](or_options_t *o) { o->SocksPort_set = 1; });
  rescan_periodic_events(get_options());
  run_loop_for(50);
  const periodic_event_item_t *descriptors =
      periodic_events_find("launch_descriptor_fetches");
  const periodic_event_item_t *state = periodic_events_find("save_state");
  // Copied by value, because the loop updates the same items through which the pointers read
  // later.
  const time_t first_descriptors = descriptors->last_action_time;
  const time_t first_state = state->last_action_time;
  // Zero would mean the event had not yet run, and the later comparison would then pass on its
  // first run alone.
  ASSERT_NE(0, first_descriptors);
  ASSERT_NE(0, first_state);

  // Without directory information descriptors wait 10 seconds and an
  // unloaded state a day; brought forward, both run a second later.
  reschedule_directory_downloads();
  reschedule_or_state_save();
  run_loop_for(1100);
  EXPECT_GT(descriptors->last_action_time, first_descriptors);
  EXPECT_GT(state->last_action_time, first_state);
}

// The housekeeping gives up on connections held open to flush for 15
// seconds since their last write, and only on those.
TEST_F(MainloopPeriodic, HousekeepingEndsStalledFlushes) {
  // Hides the fixture's capture, so the checks below see only messages logged from here on.
  log_capture logs;
  const time_t now = time(nullptr);
  // Brings the cached clock in line with the time handed to the callback.
  update_approx_time(now);
  connection_t *stalled = connection_new(CONN_TYPE_CONTROL, AF_INET);
  connection_t *recent = connection_new(CONN_TYPE_CONTROL, AF_INET);
  for (connection_t *conn : {stalled, recent}) {
    conn->state = 1;
    conn->linked = 1;
    connection_add(conn);
    connection_mark_for_close(conn);
    // Marked for closing yet kept to flush its data, which is the state the housekeeping judges by
    // the last write time.
    conn->hold_open_until_flushed = 1;
  }
  // The two connections sit on either side of the limit: 15 seconds without a write is given up,
  // 14 is not.
  stalled->last_write_allowed_at = now - 15;
  recent->last_write_allowed_at = now - 14;

  second_elapsed_callback(now, get_options());
  EXPECT_EQ(0u, stalled->hold_open_until_flushed);
  EXPECT_EQ(1u, recent->hold_open_until_flushed);
  EXPECT_TRUE(logs.has("Giving up on marked_for_close conn that's been "
                       "flushing for 15s"))
      << logs.dump();
  connection_free_all();
}

}  // namespace
