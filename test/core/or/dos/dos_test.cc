// The DoS defences on controllable clocks: buckets, markings and refusals
// of each defence, parameters from options and consensus by role, the
// client history they live in, the counters and the heartbeat line.
#include <memory>
#include <string>
#include <vector>

#include "core/or/circuit_test_util.h"
#include "core/or/dos/dos.h"
#include "core/or/dos/dos_internal.h"
#include "core/or/dos/dos_options.h"
#include "core/or/channel/or_connection_st.h"
#include "core/or/relay/relay.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/stats/clientmap_entry_st.h"
#include "feature/stats/geoip_stats.h"
#include "support/mono_test_clock.h"

namespace {

// The address every test channel reports for its peer.
vek_addr_t client_addr;

// Checks each DoS defence by setting options and consensus parameters, loading them into
// dos_params with dos_init() or dos_consensus_has_changed(), and then feeding in cells,
// connections or streams while the clocks are moved by hand. Per-address state lives in the client
// history entry that stats() looks up, so a test must connect() before it reads or edits that
// state. Stream and BEGIN_DIR rate buckets belong to a circuit instead. The event counters are not
// reset between tests, so tests compare them with a value taken beforehand.
constexpr time_t kNow = 1700000000;

// The defences read global state: the installed option block, the consensus parameters, dos_params
// and the client history. SetUp() and TearDown() therefore put all of it back, or one test's
// settings would leak into the next.
class DosTest : public CircuitTest {
 protected:
  void SetUp() override {
    CircuitTest::SetUp();
    mono_test_clock::install();
    networkstatus_clear_params_for_testing();
    // The block is built by hand here rather than by config_new(), so the fixture has to set its
    // magic number itself.
    block_.magic = DOS_OPTIONS_MAGIC;
    // Value initialization leaves these switches at 0, which means off and would override the
    // consensus. They need -1, auto, for the consensus parameters to decide.
    for (int dos_options_t::*autobool :
         {&dos_options_t::DoSConnectionEnabled,
          &dos_options_t::DoSCircuitCreationEnabled,
          &dos_options_t::DoSRefuseSingleHopClientRendezvous,
          &dos_options_t::DoSStreamCreationEnabled,
          &dos_options_t::DoSBeginDirRateEnabled})
      block_.*autobool = -1;
    // The block is installed by pointer, so a test can change block_ later and call dos_init()
    // again to load the new values.
    dos_set_options(&block_);
    options_.get()->ORPort_set = 1;  // a public relay
    vek_addr_parse(&client_addr, "198.51.100.7");
  }
  void TearDown() override {
    // The history entries go first and the parameters last. dos_params is also reset by hand,
    // because a test may have loaded values into it that the next test does not expect.
    geoip_stats_free_all();
    conns_.clear();
    dos_free_all();
    dos_params = dos_params_t{};
    // block_ dies with the fixture, so the global pointer to it must be dropped here.
    dos_options_forget();
    networkstatus_clear_params_for_testing();
    mono_test_clock::remove();
    CircuitTest::TearDown();
  }

  // Turns the circuit-creation and connection defences on (with the
  // consensus defaults unless set otherwise) and loads everything.
  void enable(const char *extra_param = nullptr, int32_t value = 0) {
    // Parameters are set before dos_init(), which copies them into dos_params; a value set
    // afterwards would have no effect on the loaded parameters until the next load. The extra
    // parameter comes last, so it can also override one of the two switches.
    networkstatus_set_param_for_testing("DoSCircuitCreationEnabled", 1);
    networkstatus_set_param_for_testing("DoSConnectionEnabled", 1);
    if (extra_param)
      networkstatus_set_param_for_testing(extra_param, value);
    dos_init();
  }
  // A client channel from client_addr.
  channel_t *client_channel() {
    channel_t *chan = new_channel();
    // The lambda captures nothing, so that it can be stored in the channel's slot; it reaches the
    // address because client_addr is a namespace variable. Returning 1 reports that the address is
    // known.
    chan->get_remote_addr = [](const channel_t *, vek_addr_t *out) {
      vek_addr_copy(out, &client_addr);
      return 1;
    };
    channel_mark_client(chan);
    return chan;
  }
  // A new client connection from client_addr through TRANSPORT, counted
  // the way the channel layer does it.
  or_connection_t *connect(const char *transport = nullptr) {
    // Each connection is held by its own unique_ptr, so the raw pointers handed to tests stay
    // valid when the vector grows.
    conns_.push_back(std::make_unique<or_connection_t>());
    or_connection_t *conn = conns_.back().get();
    vek_addr_copy(&conn->base_.addr, &client_addr);
    // The history must hear of the client first, because dos_new_client_conn() looks up the entry
    // made here and reports a bug if there is none.
    geoip_note_client_seen(GEOIP_CLIENT_CONNECT, &client_addr, transport,
                           approx_time());
    dos_new_client_conn(conn, transport);
    return conn;
  }
  // Returns null when the history has no entry for this address and transport. The pointer leads
  // into the entry itself, so writes through it change what the defences see, and it must not be
  // kept across geoip_stats_free_all().
  static dos_client_stats_t *stats(const char *transport = nullptr) {
    clientmap_entry_t *entry =
        geoip_lookup_client(&client_addr, transport, GEOIP_CLIENT_CONNECT);
    return entry ? &entry->dos_stats : nullptr;
  }

  dos_options_t block_{};
  std::vector<std::unique_ptr<or_connection_t>> conns_;
};

// ---- Circuit creation -----------------------------------------------------

TEST_F(DosTest, CreateCellsMarkOnlyWithEnoughConnections) {
  // With the default burst of 90, the 90th cell empties the bucket and marks the address, provided
  // it has at least 3 connections. With 2 connections, even 1000 cells leave it unmarked.
  struct Row {
    const char *name;
    int connections;
    int cells;
    int refused_from;  // the first refused cell; 0: none
  } rows[] = {
      {"3 connections: the 90th cell marks", 3, 95, 90},
      {"2 connections are never marked", 2, 1000, 0},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    enable();
    channel_t *chan = client_channel();
    for (int i = 0; i < row.connections; ++i)
      connect();
    const uint32_t marked_before = dos_get_num_cc_marked_addr();
    const uint64_t rejected_before = dos_get_num_cc_rejected();
    int first_refused = 0;
    for (int i = 1; i <= row.cells; ++i) {
      dos_cc_new_create_cell(chan);
      if (dos_cc_get_defense_type(chan) == DOS_CC_DEFENSE_REFUSE_CELL &&
          !first_refused)
        first_refused = i;
    }
    EXPECT_EQ(row.refused_from, first_refused);
    if (row.refused_from) {
      EXPECT_EQ(marked_before + 1, dos_get_num_cc_marked_addr());
      // Each refused query adds one to the counter: cells 90 to 95 give 95 - 90 + 1 = 6.
      EXPECT_EQ(rejected_before + uint64_t(row.cells - row.refused_from + 1),
                dos_get_num_cc_rejected());
      // The mark lasts the period of 3600 s plus a random extra that is at least 1 and below half
      // the period, hence 1 to 1799.
      EXPECT_GE(stats()->circuit_marked_until, kNow + 3600 + 1);
      EXPECT_LE(stats()->circuit_marked_until, kNow + 3600 + 1799);
    } else {
      EXPECT_EQ(0, stats()->circuit_marked_until);
    }
    // Dropping the history resets the connection count; otherwise the second row would start from
    // 3 connections and reach 5 instead of 2.
    geoip_stats_free_all();
  }
}

TEST_F(DosTest, CircuitBucketRefills) {
  enable();
  channel_t *chan = client_channel();
  connect();
  // Each row sets the entry's bucket and refill time, then sends one cell, so the result is the
  // refilled amount minus one. Ten seconds at rate 3 give 30, leaving 29. A hundred seconds would
  // add 300 to the 50 held, but the burst caps it at 90, leaving 89. The single connection is
  // below the minimum of 3, so no marking interferes.
  struct Row {
    const char *name;
    time_t now;
    time_t last_refill;
    uint32_t bucket;
    uint32_t left;  // after one cell
  } rows[] = {
      {"never refilled: the burst", kNow, 0, 0, 89},
      {"10 s at rate 3", kNow, kNow - 10, 0, 29},
      {"capped at the burst", kNow, kNow - 100, 50, 89},
      {"refill time in the future: the burst", kNow, kNow + 50, 0, 89},
      {"same second: nothing", kNow, kNow, 5, 4},
      {"more than 2^32 - 1 seconds: the burst", time_t(6000000000), 1, 7, 89},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    update_approx_time(row.now);
    stats()->last_circuit_refill = row.last_refill;
    stats()->circuit_bucket = row.bucket;
    dos_cc_new_create_cell(chan);
    EXPECT_EQ(row.left, stats()->circuit_bucket);
    EXPECT_EQ(row.now, stats()->last_circuit_refill);
  }
}

TEST_F(DosTest, EmptyBucketInTheSameSecondMarksAtOnce) {
  enable("DoSCircuitCreationMinConnections", 1);
  channel_t *chan = client_channel();
  connect();
  // A refill time equal to now means no tokens are added, so the cell meets a bucket of 0. The
  // count must stay at 0 rather than wrap around, and the address is marked although nothing was
  // taken.
  stats()->last_circuit_refill = kNow;
  stats()->circuit_bucket = 0;
  dos_cc_new_create_cell(chan);
  EXPECT_EQ(0u, stats()->circuit_bucket);
  EXPECT_EQ(DOS_CC_DEFENSE_REFUSE_CELL, dos_cc_get_defense_type(chan));
  // The marking lasts until it has passed.
  update_approx_time(stats()->circuit_marked_until);
  EXPECT_EQ(DOS_CC_DEFENSE_REFUSE_CELL, dos_cc_get_defense_type(chan));
  // The end time itself still counts as marked, so the refusal stops one second after it.
  update_approx_time(stats()->circuit_marked_until + 1);
  EXPECT_EQ(DOS_CC_DEFENSE_NONE, dos_cc_get_defense_type(chan));
}

TEST_F(DosTest, MarkingPeriods) {
  // The extra is drawn from 1 up to, but not including, half the period. For 2 and 3 seconds half
  // is 1, which leaves no room for an extra; for 4 seconds half is 2, so the extra must be 1; for
  // 3600 it is 1 to 1799, giving 3601 to 5399.
  struct Row {
    const char *name;
    int period;
    time_t min_extra, max_extra;
  } rows[] = {
      {"2 s: nothing random", 2, 2, 2},
      {"3 s: nothing random", 3, 3, 3},
      {"4 s: plus 1", 4, 5, 5},
      {"one hour", 3600, 3601, 5399},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    // The extra is random, so one draw would say little about the bounds.
    for (int i = 0; i < 50; ++i) {
      const time_t until = dos_mark_until(kNow, row.period);
      EXPECT_GE(until, kNow + row.min_extra);
      EXPECT_LE(until, kNow + row.max_extra);
    }
  }
  // The option's period holds for the circuit-creation marking.
  block_.DoSCircuitCreationDefenseTimePeriod = 2;
  enable("DoSCircuitCreationMinConnections", 1);
  channel_t *chan = client_channel();
  connect();
  // Without this the first cell would fill the bucket to the burst. With the refill time at now
  // the new entry's bucket stays empty, and one cell is enough to mark.
  stats()->last_circuit_refill = kNow;
  dos_cc_new_create_cell(chan);
  EXPECT_EQ(kNow + 2, stats()->circuit_marked_until);
}

TEST_F(DosTest, NoAnswerWithoutWhatTheDefenceNeeds) {
  enable();
  channel_t *relay_chan = new_channel();  // not a client
  // The relay channel borrows the client callback, so it reports the same address and differs from
  // a client channel just in not being marked as one.
  relay_chan->get_remote_addr = client_channel()->get_remote_addr;
  channel_t *unknown = new_channel();  // address unknown
  channel_mark_client(unknown);
  channel_t *no_history = client_channel();  // nothing in the history
  for (channel_t *chan : {relay_chan, unknown, no_history}) {
    dos_cc_new_create_cell(chan);
    dos_note_circ_max_outq(chan);
    EXPECT_EQ(DOS_CC_DEFENSE_NONE, dos_cc_get_defense_type(chan));
  }
  dos_note_circ_max_outq(nullptr);
  // None of these calls may create a history entry; they work on entries that already exist.
  EXPECT_EQ(nullptr, stats());
}

TEST_F(DosTest, QueueOverflowsMarkTheAddress) {
  enable();
  channel_t *chan = client_channel();
  connect();
  const uint32_t maxq_before = dos_get_num_cc_marked_addr_maxq();
  const uint32_t marked_before = dos_get_num_cc_marked_addr();
  dos_note_circ_max_outq(chan);
  dos_note_circ_max_outq(chan);
  EXPECT_EQ(2u, stats()->max_outq_count);
  EXPECT_EQ(DOS_CC_DEFENSE_NONE, dos_cc_get_defense_type(chan));
  log_capture logs;
  // The default limit is 3, so this third overflow marks the address. Marking sets the count back
  // to 0 and adds to both the max-queue counter and the general marked-address counter.
  dos_note_circ_max_outq(chan);
  EXPECT_TRUE(logs.has("Detected outbound max circuit queue from addr: "
                       "198.51.100.7"));
  EXPECT_EQ(0u, stats()->max_outq_count);
  EXPECT_EQ(maxq_before + 1, dos_get_num_cc_marked_addr_maxq());
  EXPECT_EQ(marked_before + 1, dos_get_num_cc_marked_addr());
  EXPECT_EQ(DOS_CC_DEFENSE_REFUSE_CELL, dos_cc_get_defense_type(chan));
  // While marked, overflows are not counted.
  dos_note_circ_max_outq(chan);
  EXPECT_EQ(0u, stats()->max_outq_count);
  // A limit of 0 turns the count off.
  enable("dos_num_circ_max_outq", 0);
  // The mark has to expire first. While it stands overflows are not counted anyway, and the check
  // below would pass without testing the limit of 0.
  update_approx_time(stats()->circuit_marked_until + 1);
  dos_note_circ_max_outq(chan);
  EXPECT_EQ(0u, stats()->max_outq_count);
}

// ---- Connections ------------------------------------------------------------

TEST_F(DosTest, AcceptRefusals) {
  enable();
  connect();
  // The mark is tested before the connection count. Its end time is inclusive, and an expired mark
  // is reset to 0 by the query itself. The concurrent limit of 100 is still allowed, while 101 is
  // refused.
  struct Row {
    const char *name;
    uint32_t concurrent;
    time_t marked_until;
    int want;
    time_t marked_after;
  } rows[] = {
      {"marked", 1, kNow + 5, DOS_CONN_DEFENSE_CLOSE, kNow + 5},
      {"marked until now", 1, kNow, DOS_CONN_DEFENSE_CLOSE, kNow},
      {"mark expired: cleared", 1, kNow - 1, DOS_CONN_DEFENSE_NONE, 0},
      {"101 connections", 101, 0, DOS_CONN_DEFENSE_CLOSE, 0},
      {"100 connections", 100, 0, DOS_CONN_DEFENSE_NONE, 0},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    stats()->concurrent_count = row.concurrent;
    stats()->connect_marked_until = row.marked_until;
    const uint64_t marked_before = dos_get_num_conn_addr_connect_rejected();
    const uint64_t conc_before = dos_get_num_conn_addr_rejected();
    EXPECT_EQ(row.want, dos_conn_addr_get_defense_type(&client_addr));
    EXPECT_EQ(row.marked_after, stats()->connect_marked_until);
    const bool refused = row.want == DOS_CONN_DEFENSE_CLOSE;
    // The two reasons for refusal have separate counters: a marked address adds to the first, too
    // many concurrent connections to the second. Checking both shows that a refusal is not counted
    // twice.
    EXPECT_EQ(marked_before + (refused && row.marked_until ? 1 : 0),
              dos_get_num_conn_addr_connect_rejected());
    EXPECT_EQ(conc_before + (refused && !row.marked_until ? 1 : 0),
              dos_get_num_conn_addr_rejected());
  }
  vek_addr_t other;
  vek_addr_parse(&other, "203.0.113.1");
  // An address with no history entry has nothing held against it and is let in.
  EXPECT_EQ(DOS_CONN_DEFENSE_NONE, dos_conn_addr_get_defense_type(&other));
  dos_free_all();
  // This is far above the limit of 100, so the answer below can come just from the defence having
  // been switched off.
  stats()->concurrent_count = 500;
  EXPECT_EQ(DOS_CONN_DEFENSE_NONE, dos_conn_addr_get_defense_type(&client_addr));
}

TEST_F(DosTest, ConnectBucketMarksTheAddress) {
  enable();
  // The connect bucket holds 40 tokens and the clock stands still, so 39 connections leave one
  // token and no mark.
  for (int i = 1; i < 40; ++i)
    connect();
  EXPECT_EQ(0, stats()->connect_marked_until);
  EXPECT_EQ(DOS_CONN_DEFENSE_NONE, dos_conn_addr_get_defense_type(&client_addr));
  connect();  // the 40th within the second
  EXPECT_EQ(40u, stats()->concurrent_count);
  // The default period is a day, 86400 s, plus an extra from 1 to 43199, that is, below half the
  // period.
  EXPECT_GE(stats()->connect_marked_until, kNow + 86400 + 1);
  EXPECT_LE(stats()->connect_marked_until, kNow + 86400 + 43199);
  EXPECT_EQ(DOS_CONN_DEFENSE_CLOSE,
            dos_conn_addr_get_defense_type(&client_addr));
  // A second later the bucket holds 20 tokens; the mark stays.
  mono_test_clock::advance_msec(1000);
  const time_t until = stats()->connect_marked_until;
  connect();
  // One second at rate 20 refills the empty bucket to 20, and the new connection takes one,
  // leaving 19.
  EXPECT_EQ(19, token_bucket_ctr_get(&stats()->connect_bucket));
  EXPECT_EQ(until, stats()->connect_marked_until);
}

TEST_F(DosTest, ConnectionsCountedUntilClosed) {
  enable();
  or_connection_t *a = connect();
  or_connection_t *b = connect();
  EXPECT_TRUE(a->tracked_for_dos_mitigation);
  EXPECT_EQ(2u, stats()->concurrent_count);
  dos_close_client_conn(a);
  EXPECT_EQ(1u, stats()->concurrent_count);
  // A connection that was never counted is not uncounted.
  or_connection_t untracked{};
  // The address matches an entry that has connections, so the tracking flag is what keeps this
  // close from lowering the count.
  vek_addr_copy(&untracked.base_.addr, &client_addr);
  dos_close_client_conn(&untracked);
  EXPECT_EQ(1u, stats()->concurrent_count);
  dos_close_client_conn(b);
  // One close too many is a bug report and changes nothing.
  log_capture logs;
  // The count is already 0 here. Lowering it again would wrap the unsigned value to a huge number
  // and make the address look overloaded, so the code reports it and stops.
  dos_close_client_conn(b);
  EXPECT_TRUE(logs.has("!(stats->concurrent_count == 0)"));
  EXPECT_EQ(0u, stats()->concurrent_count);
}

TEST_F(DosTest, TransportsHaveTheirOwnEntries) {
  enable();
  // Entries are keyed by address and transport name together, so this connection creates no entry
  // for the same address without a transport.
  or_connection_t *conn = connect("obfs4");
  EXPECT_EQ(1u, stats("obfs4")->concurrent_count);
  EXPECT_EQ(nullptr, stats());
  // Closing looks the address up without the transport name.
  dos_close_client_conn(conn);
  EXPECT_EQ(1u, stats("obfs4")->concurrent_count);
}

TEST_F(DosTest, NewConnectionsWithoutDefencesOrHistory) {
  // Defences off: nothing is recorded or tracked.
  or_connection_t *conn = connect();
  EXPECT_FALSE(dos_enabled());
  EXPECT_FALSE(conn->tracked_for_dos_mitigation);
  EXPECT_EQ(nullptr, stats());
  // On, but the history was not told: a bug report, left untracked.
  enable();
  or_connection_t bare{};
  vek_addr_copy(&bare.base_.addr, &client_addr);
  log_capture logs;
  // This goes around connect(), so geoip_note_client_seen() has not run and the lookup finds no
  // entry.
  dos_new_client_conn(&bare, nullptr);
  EXPECT_TRUE(logs.has("!(!stats)"));
  EXPECT_FALSE(bare.tracked_for_dos_mitigation);
  // The circuit-creation defence alone counts connections too.
  networkstatus_set_param_for_testing("DoSConnectionEnabled", 0);
  // DoSCircuitCreationEnabled is still 1 from enable(). That defence needs the number of
  // connections per address, so they must be tracked even with the connection defence off.
  dos_init();
  EXPECT_TRUE(dos_enabled());
  EXPECT_TRUE(connect()->tracked_for_dos_mitigation);
}

// ---- Streams and BEGIN_DIR ---------------------------------------------------

TEST_F(DosTest, StreamBucketPerCircuit) {
  block_.DoSStreamCreationEnabled = 1;
  block_.DoSStreamCreationRate = 1;
  block_.DoSStreamCreationBurst = 3;
  dos_init();
  or_circuit_t *old = new_relay();
  // A burst of 3 lets three streams through and refuses the fourth. At rate 1, a second brings
  // back one token, so one more passes and the next is refused, making two refusals in all.
  struct Row {
    const char *name;
    int64_t advance_ms;
    int want;
  } rows[] = {
      {"1st", 0, DOS_STREAM_DEFENSE_NONE},
      {"2nd", 0, DOS_STREAM_DEFENSE_NONE},
      {"3rd", 0, DOS_STREAM_DEFENSE_NONE},
      {"4th: refused", 0, DOS_STREAM_DEFENSE_REFUSE_STREAM},
      {"a second later", 1000, DOS_STREAM_DEFENSE_NONE},
      {"and no more", 0, DOS_STREAM_DEFENSE_REFUSE_STREAM},
  };
  const uint64_t before = dos_get_num_stream_rejected();
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    mono_test_clock::advance_msec(row.advance_ms);
    EXPECT_EQ(row.want, dos_stream_new_request(old));
  }
  EXPECT_EQ(before + 2, dos_get_num_stream_rejected());
  // New parameters reach new circuits only.
  block_.DoSStreamCreationBurst = 10;
  block_.DoSStreamCreationDefenseType = 3;
  dos_init();
  or_circuit_t *fresh = new_relay();
  EXPECT_EQ(3, old->stream_bucket.cfg.burst);
  EXPECT_EQ(10, fresh->stream_bucket.cfg.burst);
  // The rate and burst were copied into the circuit when it was made, but the defence type is read
  // from the current parameters at each request. The old circuit's bucket is still empty, so its
  // refusal now takes the new form.
  EXPECT_EQ(DOS_STREAM_DEFENSE_CLOSE_CIRCUIT, dos_stream_new_request(old));
  EXPECT_EQ(DOS_STREAM_DEFENSE_NONE, dos_stream_new_request(fresh));
  EXPECT_EQ(DOS_STREAM_DEFENSE_NONE, dos_stream_new_request(nullptr));
  // Off: always let through.
  block_.DoSStreamCreationEnabled = 0;
  dos_init();
  // The bucket is still empty, so it is the switch that lets the stream through.
  EXPECT_EQ(DOS_STREAM_DEFENSE_NONE, dos_stream_new_request(old));
}

TEST_F(DosTest, BeginDirRate) {
  // On by default: 60 at once, then closing the circuit.
  dos_init();
  or_circuit_t *circ = new_relay();
  for (int i = 0; i < 60; ++i)
    ASSERT_EQ(DOS_STREAM_DEFENSE_NONE, dos_begindir_new_request(circ)) << i;
  const uint64_t before = dos_get_num_begindir_rate_rejected();
  EXPECT_EQ(DOS_STREAM_DEFENSE_CLOSE_CIRCUIT, dos_begindir_new_request(circ));
  EXPECT_EQ(before + 1, dos_get_num_begindir_rate_rejected());
  mono_test_clock::advance_msec(1000);
  // The rate is 10 tokens a second, so after one second exactly ten requests pass and the eleventh
  // closes the circuit.
  for (int i = 0; i < 10; ++i)
    ASSERT_EQ(DOS_STREAM_DEFENSE_NONE, dos_begindir_new_request(circ)) << i;
  EXPECT_EQ(DOS_STREAM_DEFENSE_CLOSE_CIRCUIT, dos_begindir_new_request(circ));
  EXPECT_EQ(DOS_STREAM_DEFENSE_NONE, dos_begindir_new_request(nullptr));
  block_.DoSBeginDirRateEnabled = 0;
  dos_init();
  // The last token was spent above and the clock has not moved, so this passes because the limit
  // is off.
  EXPECT_EQ(DOS_STREAM_DEFENSE_NONE, dos_begindir_new_request(circ));
}

TEST_F(DosTest, RepeatedBeginDir) {
  channel_t *relay_chan = new_channel();
  channel_t *client_chan = client_channel();
  auto circuit_from = [&](channel_t *chan, uint32_t id) {
    or_circuit_t *circ = or_circuit_new(id, chan);
    circ->base_.purpose = CIRCUIT_PURPOSE_OR_RELAY;
    return circ;
  };
  // The first BEGIN_DIR on a circuit is let through and later ones are refused, but just when the
  // limit is on and the previous hop is not a client. The circuit remembers that it has had one,
  // so each row needs its own.
  struct Row {
    const char *name;
    bool limit;
    or_circuit_t *circ;
    std::vector<bool> answers;
  } rows[] = {
      {"from a relay, limit on", true, circuit_from(relay_chan, 10),
       {false, true, true}},
      {"from a relay, limit off", false, circuit_from(relay_chan, 11),
       {false, false, false}},
      {"from a client", true, circuit_from(client_chan, 12),
       {false, false, false}},
      {"no previous hop", true, new_relay(), {false, false}},
      {"no circuit", true, nullptr, {false, false}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    networkstatus_set_param_for_testing("DoSBeginDirLimitEnabled", row.limit);
    dos_init();
    const uint64_t before = dos_get_num_begindir_rejected();
    uint64_t refused = 0;
    for (bool want : row.answers) {
      EXPECT_EQ(want, dos_begindir_should_refuse(row.circ));
      // Adding the bool counts the expected refusals; the first row gives 0 + 1 + 1 = 2.
      refused += want;
    }
    EXPECT_EQ(before + refused, dos_get_num_begindir_rejected());
  }
}

TEST_F(DosTest, SingleHopRendezvous) {
  // An option of 0 or 1 beats the consensus, and -1 leaves the choice to it. A bridge does not
  // refuse, even with both turned on.
  struct Row {
    const char *name;
    bool bridge;
    int option;
    int32_t param;
    bool want;
  } rows[] = {
      {"public relay, auto, consensus off", false, -1, 0, false},
      {"public relay, auto, consensus on", false, -1, 1, true},
      {"public relay, option on", false, 1, 0, true},
      {"public relay, option off", false, 0, 1, false},
      {"bridge", true, 1, 1, false},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    options_.get()->BridgeRelay = row.bridge;
    block_.DoSRefuseSingleHopClientRendezvous = row.option;
    networkstatus_set_param_for_testing("DoSRefuseSingleHopClientRendezvous",
                                        row.param);
    // There is no dos_init() between the rows: this switch is looked up at each call rather than
    // taken from dos_params.
    EXPECT_EQ(row.want, dos_should_refuse_single_hop_client());
  }
  const uint64_t before = dos_get_num_single_hop_refused();
  dos_note_refuse_single_hop_client();
  EXPECT_EQ(before + 1, dos_get_num_single_hop_refused());
  const uint64_t hsdir = dos_get_num_begindir_hsdir_rejected();
  dos_note_begindir_hsdir_rejected();
  EXPECT_EQ(hsdir + 1, dos_get_num_begindir_hsdir_rejected());
}

// ---- Parameters ------------------------------------------------------------------

enum class role_t { public_relay, bridge, client };

// A bridge also has its ORPort set, so it is BridgeRelay that tells it from a public relay. Both
// fields are written each time, so no role carries over from the previous row.
void set_role(or_options_t *options, role_t role) {
  options->ORPort_set = role != role_t::client;
  options->BridgeRelay = role == role_t::bridge;
}

TEST_F(DosTest, OptionsOverConsensusByRole) {
  // A burst option of 0 counts as unset and gives way to the consensus value of 40, while 5000 is
  // taken as it is. A bridge loads just the BEGIN_DIR values, so its burst stays at the initial 0.
  // A client loads nothing and keeps the initial BEGIN_DIR rate of 10.
  struct Row {
    const char *name;
    role_t role;
    int cc_option;   // DoSCircuitCreationEnabled
    int burst_option;  // DoSCircuitCreationBurst
    bool cc_on;
    int32_t burst;
    int32_t begindir_rate;
  } rows[] = {
      {"public relay, consensus", role_t::public_relay, -1, 0, true, 40, 7},
      {"public relay, option off", role_t::public_relay, 0, 0, false, 40, 7},
      {"public relay, option unbounded", role_t::public_relay, -1, 5000, true,
       5000, 7},
      {"bridge: BEGIN_DIR only", role_t::bridge, 1, 5000, false, 0, 7},
      {"client: nothing", role_t::client, 1, 5000, false, 0, 10},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    // Roles that load little leave the other fields untouched, so without this reset the client
    // row would still see the rate of 7 from the row before.
    dos_params = dos_params_t{};
    set_role(options_.get(), row.role);
    block_.DoSCircuitCreationEnabled = row.cc_option;
    block_.DoSCircuitCreationBurst = row.burst_option;
    networkstatus_set_param_for_testing("DoSCircuitCreationEnabled", 1);
    networkstatus_set_param_for_testing("DoSCircuitCreationBurst", 40);
    networkstatus_set_param_for_testing("DoSBeginDirRate", 7);
    dos_consensus_has_changed(nullptr);
    EXPECT_EQ(row.cc_on, dos_enabled());
    EXPECT_EQ(row.burst, dos_params.cc_circuit_burst);
    EXPECT_EQ(row.begindir_rate, dos_params.begindir_rate);
  }
}

TEST_F(DosTest, ConsensusValuesAreBoundedAndFollowed) {
  networkstatus_set_param_for_testing("DoSCircuitCreationEnabled", 1);
  networkstatus_set_param_for_testing("DoSCircuitCreationDefenseType", 7);
  networkstatus_set_param_for_testing("DoSConnectionConnectDefenseTimePeriod",
                                      3);
  dos_init();
  // Consensus values are clamped to the range of their parameter: 7 comes down to 2, and the
  // period of 3 is raised to 10. The two values checked last were not set, so they show the
  // defaults.
  EXPECT_EQ(2, dos_params.cc_defense_type);
  EXPECT_EQ(10, dos_params.conn_connect_defense_time_period);
  EXPECT_EQ(3, dos_params.cc_min_concurrent_conn);
  EXPECT_EQ(100, dos_params.conn_max_concurrent_count);
  // A consensus that turns the defence off turns it off.
  networkstatus_set_param_for_testing("DoSCircuitCreationEnabled", 0);
  dos_consensus_has_changed(nullptr);
  EXPECT_FALSE(dos_enabled());
  // Leaving public relay service turns both off.
  enable();
  EXPECT_TRUE(dos_enabled());
  dos_free_all();
  EXPECT_FALSE(dos_enabled());
}

// ---- Heartbeat ---------------------------------------------------------------------

TEST_F(DosTest, HeartbeatLine) {
  // With nothing set, the switchable defences print as disabled. The BEGIN_DIR rate limit is on by
  // default, so its counter appears even here.
  dos_init();
  {
    log_capture logs;
    dos_log_heartbeat();
    // The expected text is built from the live counters, because earlier tests in the same process
    // may have raised them.
    const std::string want =
        "Heartbeat: DoS mitigation since startup: " +
        std::to_string(stats_n_circ_max_cell_reached) +
        " circuits killed with too many cells, "
        "[DoSCircuitCreationEnabled disabled], "
        "[DoSConnectionEnabled disabled], "
        "[DoSRefuseSingleHopClientRendezvous disabled], "
        "[DoSStreamCreationEnabled disabled], "
        "[DoSBeginDirLimitEnabled disabled], " +
        std::to_string(dos_get_num_begindir_rate_rejected()) +
        " BEGIN_DIR rate rejected, " +
        std::to_string(dos_get_num_begindir_hsdir_rejected()) +
        " BEGIN_DIR HSDir requests rejected, 0 INTRODUCE2 rejected.";
    EXPECT_TRUE(logs.has(LOG_NOTICE, want));
  }
  // Once a defence is on, its counters take the place of its disabled note, and the order of the
  // parts stays the same.
  for (const char *name :
       {"DoSCircuitCreationEnabled", "DoSConnectionEnabled",
        "DoSRefuseSingleHopClientRendezvous", "DoSStreamCreationEnabled",
        "DoSBeginDirLimitEnabled"})
    networkstatus_set_param_for_testing(name, 1);
  dos_init();
  log_capture logs;
  dos_log_heartbeat();
  auto n = [](uint64_t v) { return std::to_string(v); };
  const std::string want =
      "Heartbeat: DoS mitigation since startup: " +
      n(stats_n_circ_max_cell_reached) +
      " circuits killed with too many cells, " +
      n(dos_get_num_cc_rejected()) + " circuits rejected, " +
      n(dos_get_num_cc_marked_addr()) + " marked addresses, " +
      n(dos_get_num_cc_marked_addr_maxq()) +
      " marked addresses for max queue, " +
      n(dos_get_num_conn_addr_rejected()) +
      " same address concurrent connections rejected, " +
      n(dos_get_num_conn_addr_connect_rejected()) +
      " connections rejected, " + n(dos_get_num_single_hop_refused()) +
      " single hop clients refused, " + n(dos_get_num_stream_rejected()) +
      " stream rejected, " + n(dos_get_num_begindir_rejected()) +
      " BEGIN_DIR rejected, " + n(dos_get_num_begindir_rate_rejected()) +
      " BEGIN_DIR rate rejected, " + n(dos_get_num_begindir_hsdir_rejected()) +
      " BEGIN_DIR HSDir requests rejected, 0 INTRODUCE2 rejected.";
  EXPECT_TRUE(logs.has(LOG_NOTICE, want)) << want;
}

}  // namespace
