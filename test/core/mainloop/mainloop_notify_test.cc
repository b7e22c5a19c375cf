// The main loop's notifications: every directory server unreachable fails
// the streams that wait for a circuit and nothing else, directory
// information that is not enough is logged as loudly as it deserves, an
// address change makes a relay start its uptime again, and an idle client
// restored from its state file goes dormant at the first check and wakes
// at the next user activity.
#include <gtest/gtest.h>

#include <cstring>

#include "core/mainloop/mainloop_periodic_internal.h"
#include "core/mainloop/mainloop_state.h"
#include "core/mainloop/netstatus.h"
#include "core/or/stream/connection_edge.h"
#include "core/or/stream/edge_connection_st.h"
#include "core/or/stream/socks_request_st.h"
#include "feature/client/predict_ports.h"
#include "loop_fixture.h"
#include "support/log_capture.h"

namespace {

constexpr time_t NOTIFY_NOW = 1700000000;

class MainloopNotify : public LoopTest {
 protected:
  // A client stream in STATE for ADDRESS:PORT, in the connection array.
  static entry_connection_t *stream(uint8_t state, const char *address,
                                    uint16_t port) {
    entry_connection_t *entry = entry_connection_new(CONN_TYPE_AP, AF_INET);
    connection_t *conn = ENTRY_TO_CONN(entry);
    conn->state = state;
    entry->edge_.is_dns_request = 1;  // needs no socket
    strncpy(entry->socks_request->address, address,
            sizeof(entry->socks_request->address) - 1);
    entry->socks_request->port = port;
    // An open stream has answered its application.
    entry->socks_request->has_finished = state == AP_CONN_STATE_OPEN;
    EXPECT_EQ(0, connection_add(conn));
    return entry;
  }
};

TEST_F(MainloopNotify, AllDirectoryServersUnreachableFailsWaitingStreams) {
  get_options_mutable()->SafeLogging_ = 2;  // SafeLogging 0: shown
  entry_connection_t *waiting =
      stream(AP_CONN_STATE_CIRCUIT_WAIT, "example.com", 443);
  entry_connection_t *open = stream(AP_CONN_STATE_OPEN, "example.net", 80);
  entry_connection_t *socks = stream(AP_CONN_STATE_SOCKS_WAIT, "", 0);
  log_capture logs;
  directory_all_unreachable(NOTIFY_NOW);
  EXPECT_EQ(0, get_uptime());
  EXPECT_FALSE(ENTRY_TO_CONN(waiting)->marked_for_close)
      << "failed after the current callback, not inside the caller";

  run_pass();
  EXPECT_TRUE(logs.has_message(
      LOG_NOTICE, "Is your network connection down? Failing connection to "
                  "'example.com:443'."))
      << logs.dump();
  EXPECT_EQ(1, logs.count("Is your network connection down?"));
  // The failed stream is gone at the end of that pass; the others stay.
  const smartlist_t *conns = get_connection_array();
  EXPECT_FALSE(smartlist_contains(conns, ENTRY_TO_CONN(waiting)));
  for (entry_connection_t *kept : {open, socks}) {
    EXPECT_TRUE(smartlist_contains(conns, ENTRY_TO_CONN(kept)));
    EXPECT_FALSE(ENTRY_TO_CONN(kept)->marked_for_close);
  }
}

TEST_F(MainloopNotify, NotEnoughDirectoryInformationIsLoudOnlyWhenNew) {
  struct row_t {
    const char *name;
    int from_cache, suppress_logs;
    int severity;
  };
  const row_t rows[] = {
      {"downloaded", 0, 0, LOG_NOTICE},
      {"loaded from the cache", 1, 0, LOG_INFO},
      {"logs suppressed", 0, 1, LOG_INFO},
  };
  // A client that was just asked for something is not too idle to fetch,
  // so news it downloaded is worth a notice.
  rep_hist_note_used_port(NOTIFY_NOW, 443);
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    log_capture logs;
    directory_info_has_arrived(NOTIFY_NOW, row.from_cache, row.suppress_logs);
    EXPECT_TRUE(logs.has_message(
        row.severity,
        "I learned some more directory information, but not enough to "
        "build a circuit: We have no usable consensus."))
        << logs.dump();
  }
  predicted_ports_free_all();
}

TEST_F(MainloopNotify, AddressChangeRestartsARelaysUptimeOnly) {
  struct row_t {
    const char *name;
    bool relay, on_client_conn;
    bool uptime_reset;
  };
  const row_t rows[] = {
      {"relay", true, false, true},
      {"relay, noticed on a client connection", true, true, false},
      {"client", false, false, false},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    get_options_mutable()->ORPort_set = row.relay;
    update_current_time(NOTIFY_NOW);
    update_current_time(NOTIFY_NOW + 5);  // some uptime
    ASSERT_LT(0, get_uptime());
    const long uptime = get_uptime();
    ip_address_changed(row.on_client_conn);
    EXPECT_EQ(row.uptime_reset ? 0 : uptime, get_uptime());
  }
}

// An idle client's state file as a process test writes it: awake at the
// last save, 1500 minutes (more than the default day) without activity.
TEST_F(MainloopNotify, RestoredIdleClientSleepsAtFirstCheckAndWakesOnUse) {
  get_options_mutable()->SocksPort_set = 1;
  netstatus_set_options(get_options());
  mainloop_state_t state{};
  state.magic = MAINLOOP_STATE_MAGIC;
  state.Dormant = 0;
  state.MinutesSinceUserActivity = 1500;
  netstatus_load_from_state(&state, NOTIFY_NOW);
  EXPECT_TRUE(is_participating_on_network());

  log_capture logs;
  check_network_participation_callback(NOTIFY_NOW + 1, get_options());
  EXPECT_FALSE(is_participating_on_network());
  EXPECT_TRUE(logs.has_message(
      LOG_NOTICE, "No user activity in a long time: becoming dormant."));

  note_user_activity(NOTIFY_NOW + 60);  // an accepted SOCKS connection
  EXPECT_TRUE(is_participating_on_network());
  EXPECT_EQ(NOTIFY_NOW + 60, get_last_user_activity_time());
  EXPECT_TRUE(logs.has_message(LOG_NOTICE, "Vek is no longer dormant."));
  set_network_participation(true);
}

}  // namespace
