// Choosing circuits for streams, launching for them, and expiring circuits:
// hand-made origin circuits and client streams, no network.
#include <sys/time.h>

#include <cstring>
#include <string>

#include "core/or/circuit_test_util.h"
#include "core/mainloop/connection.h"
#include "core/or/circuit/circuitstats.h"
#include "core/or/circuit/circuituse.h"
#include "core/or/circuit/circuituse_internal.h"
#include "core/or/conn_type.h"
#include "core/or/circuit/cpath_build_state_st.h"
#include "core/or/circuit/crypt_path.h"
#include "core/or/circuit/crypt_path_st.h"
#include "core/or/stream/edge_connection_st.h"
#include "core/or/circuit/extend_info.h"
#include "core/or/stream/socks_request_st.h"
#include "feature/client/entrynodes_internal.h"
#include "feature/client/predict_ports.h"
#include "feature/nodelist/networkstatus.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/binascii.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/string/printf.h"
#include "lib/wallclock/vek_gettimeofday.h"

namespace {

// The leading "$" marks a relay named by its hex digest. onehop_circuit() skips it with kRelayHex
// + 1 before decoding, while onehop_stream() uses the whole string, so by default the two describe
// the same relay and match.
constexpr char kRelayHex[] = "$AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";

// Frees a stream through its generic connection, so a stream made in a table row goes away at the
// end of that row.
struct entry_conn_deleter {
  void operator()(entry_connection_t *conn) const {
    connection_free_(ENTRY_TO_CONN(conn));
  }
};
using entry_conn_ptr = std::unique_ptr<entry_connection_t, entry_conn_deleter>;

// Fixture whose helpers write circuit and stream fields directly, leaving each object in exactly
// the state under test. Ages are taken back from the wall clock and dirty times from
// approx_time(), so both clocks must agree. Tests adjust single fields after a helper returns and
// then call the function being checked.
class CircuitUseTest : public CircuitTest {
 protected:
  void SetUp() override {
    CircuitTest::SetUp();
    // Build times are read from the wall clock; keep both clocks together.
    update_approx_time(time(nullptr));
    // Failure counts, the time of the next expiry check and the bandwidth test flag live in one
    // shared state. Without this reset, a count or a pending check time left by one test would
    // change what the next one sees.
    circuit_use_state() = circuit_use_state_t{};
    circuit_build_times_t *cbt = get_circuit_build_times_mutable();
    circuit_build_times_init(cbt);
    // These replace the values set by circuit_build_times_init(). The cutoff table in
    // BuildingCutoffsByPurposeAndLength is computed from 60 s, so changing it here means changing
    // those rows. Tests that need a gap between the build timeout and the close time raise
    // close_ms to 120000 themselves.
    cbt->timeout_ms = 60000;
    cbt->close_ms = 60000;
  }
  void TearDown() override {
    circuit_build_times_free_timeouts(get_circuit_build_times_mutable());
    CircuitTest::TearDown();
  }

  // A one-hop stream waiting for a circuit to the relay "$AAAA...".
  static entry_conn_ptr onehop_stream(const char *name = kRelayHex) {
    entry_connection_t *conn = entry_connection_new(CONN_TYPE_AP, AF_INET);
    ENTRY_TO_CONN(conn)->state = AP_CONN_STATE_CIRCUIT_WAIT;
    conn->want_onehop = 1;
    // A heap copy, since AcceptableCircuits overwrites a digit of this name in place and must not
    // write to the constant.
    conn->chosen_exit_name = vek_strdup(name);
    // The address has to be a literal IP: a one-hop stream with a host name here is refused, as
    // OneHopStreamWithBrokenRelayNameIsClosed checks.
    strcpy(conn->socks_request->address, "127.0.0.1");
    conn->socks_request->port = 9030;
    conn->socks_request->command = SOCKS_COMMAND_CONNECT;
    return entry_conn_ptr(conn);
  }

  // A clean general one-hop circuit to the relay of kRelayHex, open on a
  // channel when OPEN, began building AGE_MS ago.
  origin_circuit_t *onehop_circuit(bool open, long age_ms = 1000) {
    origin_circuit_t *circ = new_origin(CIRCUIT_PURPOSE_C_GENERAL);
    // Zeroed memory leaves is_internal and need_uptime off, which is why a plain circuit fails a
    // request for a stable plan until a test sets the flag.
    circ->build_state = static_cast<cpath_build_state_t *>(
        vek_calloc(1, sizeof(cpath_build_state_t)));
    circ->build_state->onehop_tunnel = 1;
    circ->build_state->desired_path_len = 1;
    char digest[DIGEST_LEN];
    base16_decode(digest, DIGEST_LEN, kRelayHex + 1, HEX_DIGEST_LEN);
    circ->build_state->chosen_exit = extend_info_new(
        "relay", reinterpret_cast<const uint8_t *>(digest), nullptr, nullptr,
        nullptr, 0, nullptr);
    // With OPEN false the circuit has no channel and keeps the state new_origin() gave it;
    // TheFourthTestingCircuitStartsTheBandwidthTest relies on this to open its circuits one at a
    // time.
    if (open) {
      circ->base_.state = CIRCUIT_STATE_OPEN;
      circ->base_.n_chan = new_channel();
    }
    set_age(circ, age_ms);
    return circ;
  }

  // A general circuit with a plan of LEN hops whose first CREATE was sent
  // AGE_MS ago; its first hop waits for keys.
  origin_circuit_t *building_circuit(uint8_t purpose, int len, long age_ms) {
    origin_circuit_t *circ = new_origin(purpose);
    circ->build_state = static_cast<cpath_build_state_t *>(
        vek_calloc(1, sizeof(cpath_build_state_t)));
    circ->build_state->desired_path_len = len;
    extend_info_t *ei = extend_info_new("hop", nullptr, nullptr, nullptr,
                                        nullptr, 0, nullptr);
    // The hops share one description; the tests using this helper care about the length of the
    // path and the state of its first hop, not about which relays are on it.
    for (int i = 0; i < len; ++i)
      cpath_append_hop(&circ->cpath, ei);
    extend_info_free(ei);
    // This state is what says that a CREATE is out. A circuit whose first hop is still
    // CPATH_STATE_CLOSED does not time out, however old it is, as
    // CircuitWithoutCreateIsNeverAbandoned shows.
    circ->cpath->state = CPATH_STATE_AWAITING_KEYS;
    set_age(circ, age_ms);
    return circ;
  }

  // Moves the start of building back from the current wall clock time. The milliseconds are split
  // into seconds and microseconds: 1500 becomes 1 s and 500000 us. The age keeps growing while the
  // test runs, so tests should leave a margin around a cutoff.
  static void set_age(origin_circuit_t *circ, long age_ms) {
    struct timeval now;
    vek_gettimeofday(&now);
    struct timeval delta = {age_ms / 1000, (age_ms % 1000) * 1000};
    timersub(&now, &delta, &circ->base_.build_began_at);
  }

  // An open, clean multi-hop circuit of PURPOSE with the plan's INTERNAL
  // and UPTIME flags.
  origin_circuit_t *clean_circuit(uint8_t purpose, bool internal = false,
                                  bool uptime = false) {
    // Unlike onehop_circuit(), this sets no channel, chosen exit or age, so the result suits
    // counting but not matching against a named relay.
    origin_circuit_t *circ = new_origin(purpose);
    circ->build_state = static_cast<cpath_build_state_t *>(
        vek_calloc(1, sizeof(cpath_build_state_t)));
    circ->build_state->desired_path_len = 3;
    circ->build_state->is_internal = internal;
    circ->build_state->need_uptime = uptime;
    circ->base_.state = CIRCUIT_STATE_OPEN;
    return circ;
  }

  // An open circuit somewhere, so that timeouts are not relaxed.
  void some_circuit_opened() {
    // Tests of cutoffs call this first. With no circuit opened yet, one that is past its build
    // timeout but short of the close time has its timeout relaxed instead of being abandoned, as
    // TimeoutIsRelaxedOnceWhileNothingOpened shows.
    origin_circuit_t *circ = onehop_circuit(true);
    circ->opened_once = 1;
    circ->unusable_for_new_streams = 1;
    circ->build_state->desired_path_len = 3;
  }
};

// Each row offers two open circuits that both suit the stream, so the result depends on the
// ranking alone. The swapped pairs, such as ages 5000 and 1000 ms and then 1000 and 5000 ms, show
// that the winner is not just the first or the last in the list.
TEST_F(CircuitUseTest, BestCircuitPreferences) {
  struct row_t {
    const char *name;
    // The two candidates, in list order: dirty_since offsets (0 clean),
    // build ages in ms, relaxed timeouts.
    time_t dirty[2];
    long age_ms[2];
    // Relaxed timeouts outweigh the other preferences. In one row the younger circuit would win
    // with 1000 ms against 5000 ms but is relaxed and loses; in another a dirty circuit, which
    // normally beats a clean one, loses to a clean one because it is relaxed.
    bool relaxed[2];
    int winner;
    // Used both as the circuits' plan flag and as the request. The internal row has the same ages
    // as "older clean loses", 1000 and 5000 ms, yet expects index 1: between clean internal
    // circuits the later one in the list wins although it is older.
    bool internal = false;
  };
  const time_t now = approx_time();
  const row_t rows[] = {
      {"newer clean wins", {0, 0}, {5000, 1000}, {false, false}, 1},
      {"older clean loses", {0, 0}, {1000, 5000}, {false, false}, 0},
      {"dirty beats clean", {0, now - 10}, {1000, 5000}, {false, false}, 1},
      {"clean never beats dirty", {now - 10, 0}, {5000, 1000},
       {false, false}, 0},
      {"more recently dirty wins", {now - 50, now - 10}, {1000, 1000},
       {false, false}, 1},
      {"relaxed never preferred", {0, 0}, {5000, 1000}, {false, true}, 0},
      {"unrelaxed replaces relaxed", {now - 10, 0}, {1000, 1000},
       {true, false}, 1},
      {"a clean internal best is replaced", {0, 0}, {1000, 5000},
       {false, false}, 1, true},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    origin_circuit_t *c[2];
    for (int i = 0; i < 2; ++i) {
      c[i] = onehop_circuit(true, row.age_ms[i]);
      c[i]->base_.dirty_since = row.dirty[i];
      if (row.relaxed[i])
        c[i]->build_measurement_flags |= CBT_FLAG_TIMEOUT_RELAXED;
      c[i]->build_state->is_internal = row.internal;
    }
    entry_conn_ptr conn = onehop_stream();
    EXPECT_EQ(c[row.winner], circuit_get_best(conn.get(), 1,
                                              CIRCUIT_PURPOSE_C_GENERAL, 0,
                                              row.internal));
    // Both candidates must be gone before the next row, or they would compete with its pair.
    for (origin_circuit_t *circ : c)
      circuit_mark_for_close(&circ->base_, END_CIRC_REASON_FINISHED);
    circuit_close_all_marked();
  }
}

// Starts each row from a circuit and stream that fit together and applies a single change, so a
// refusal can be put down to that change. The "plain" row proves that the starting pair is
// accepted.
TEST_F(CircuitUseTest, AcceptableCircuits) {
  const time_t now = approx_time();
  struct row_t {
    const char *name;
    // A plain function pointer, which only lambdas without captures convert to; that is why the
    // current time is passed in as an argument.
    void (*change)(origin_circuit_t *, entry_connection_t *, time_t);
    int must_be_open;
    // Asking for uptime is enough to refuse the otherwise unchanged circuit, because its plan was
    // built with need_uptime at zero.
    int need_uptime;
    bool accepted;
  };
  const row_t rows[] = {
      {"plain", [](origin_circuit_t *, entry_connection_t *, time_t) {}, 1, 0,
       true},
      {"dirty just under the limit",
       [](origin_circuit_t *c, entry_connection_t *, time_t t) {
         // The dirty age must stay below 600 s: 599 is accepted here and exactly 600 is refused in
         // the next row.
         c->base_.dirty_since = t - 599;
       },
       1, 0, true},
      {"dirty for MaxCircuitDirtiness",
       [](origin_circuit_t *c, entry_connection_t *, time_t t) {
         c->base_.dirty_since = t - 600;
       },
       1, 0, false},
      {"unusable", [](origin_circuit_t *c, entry_connection_t *,
                      time_t) { c->unusable_for_new_streams = 1; },
       1, 0, false},
      {"long-lived port needs a stable plan",
       [](origin_circuit_t *, entry_connection_t *, time_t) {}, 1, 1, false},
      {"building, open wanted",
       [](origin_circuit_t *c, entry_connection_t *, time_t) {
         // The same half-built circuit is refused when an open one is required and accepted in the
         // next row, where must_be_open is 0.
         c->base_.state = CIRCUIT_STATE_BUILDING;
       },
       1, 0, false},
      {"building, any wanted",
       [](origin_circuit_t *c, entry_connection_t *, time_t) {
         c->base_.state = CIRCUIT_STATE_BUILDING;
       },
       0, 0, true},
      {"other relay named",
       [](origin_circuit_t *, entry_connection_t *s, time_t) {
         // Index 0 is the "$", so this changes the first hex digit and the stream now asks for a
         // relay other than the circuit's exit.
         s->chosen_exit_name[1] = 'B';
       },
       1, 0, false},
      {"multi-hop stream on a one-hop circuit",
       [](origin_circuit_t *, entry_connection_t *s, time_t) {
         s->want_onehop = 0;
       },
       1, 0, false},
      {"marked", [](origin_circuit_t *c, entry_connection_t *,
                    time_t) { c->base_.marked_for_close = 1; },
       0, 0, false},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    origin_circuit_t *circ = onehop_circuit(true);
    entry_conn_ptr conn = onehop_stream();
    row.change(circ, conn.get(), now);
    EXPECT_EQ(row.accepted,
              circuit_is_acceptable(circ, conn.get(), row.must_be_open,
                                    CIRCUIT_PURPOSE_C_GENERAL, row.need_uptime,
                                    0, now));
    // The "marked" row sets this flag by hand. It is cleared so that circuit_mark_for_close()
    // handles a circuit not yet marked and circuit_close_all_marked() can then remove it.
    circ->base_.marked_for_close = 0;
    circuit_mark_for_close(&circ->base_, END_CIRC_REASON_FINISHED);
    circuit_close_all_marked();
  }
}

// The limit on dirty age depends on the purpose. The circuit is 3600 s dirty, six times the 600 s
// limit, and is still accepted while waiting for an introduction ack; with only the purpose
// changed to general, the same circuit is refused.
TEST_F(CircuitUseTest, DirtyIntroductionCircuitStaysAcceptable) {
  const time_t now = approx_time();
  origin_circuit_t *circ = onehop_circuit(true);
  circ->base_.purpose = CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT;
  circ->base_.dirty_since = now - 3600;
  entry_conn_ptr conn = onehop_stream();
  EXPECT_TRUE(circuit_is_acceptable(circ, conn.get(), 1,
                                    CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT, 0, 0,
                                    now));
  circ->base_.purpose = CIRCUIT_PURPOSE_C_GENERAL;
  EXPECT_FALSE(circuit_is_acceptable(circ, conn.get(), 1,
                                     CIRCUIT_PURPOSE_C_GENERAL, 0, 0, now));
}

// A stream that can never be served gets -1, as opposed to 0 for one that should wait, and no
// circuit is handed back. The rows break the relay name in length and in alphabet, and then the
// address while the name is good.
TEST_F(CircuitUseTest, OneHopStreamWithBrokenRelayNameIsClosed) {
  struct row_t {
    const char *name;
    const char *exit_name;
    const char *address;
    const char *message;
  };
  const row_t rows[] = {
      {"39 hex digits", "$AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "127.0.0.1",
       "Broken exit digest on tunnel conn. Closing."},
      {"not hex", "$AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAZ", "127.0.0.1",
       "Broken exit digest on tunnel conn. Closing."},
      {"address not an IP", kRelayHex, "example.com",
       "on tunnel conn. Closing."},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    entry_conn_ptr conn = onehop_stream(row.exit_name);
    strcpy(conn->socks_request->address, row.address);
    log_capture logs;
    origin_circuit_t *circ = nullptr;
    EXPECT_EQ(-1, circuit_get_open_circ_or_launch(
                      conn.get(), CIRCUIT_PURPOSE_C_GENERAL, &circ));
    EXPECT_EQ(nullptr, circ);
    EXPECT_TRUE(logs.has(LOG_INFO, row.message));
  }
}

// Covers the two results that hand back a circuit: 1 when it is open and usable now, and 0 when it
// is still being built and the stream has to wait.
TEST_F(CircuitUseTest, OpenCircuitIsFoundAndRecorded) {
  // Tunnels are internal circuits.
  origin_circuit_t *open = onehop_circuit(true);
  open->build_state->is_internal = 1;
  entry_conn_ptr conn = onehop_stream();
  origin_circuit_t *circ = nullptr;
  EXPECT_EQ(1, circuit_get_open_circ_or_launch(
                   conn.get(), CIRCUIT_PURPOSE_C_GENERAL, &circ));
  EXPECT_EQ(open, circ);

  // Only a building one: the stream waits for it.
  open->base_.state = CIRCUIT_STATE_BUILDING;
  // Cleared so that the pointer from the first call cannot satisfy the second check.
  circ = nullptr;
  EXPECT_EQ(0, circuit_get_open_circ_or_launch(
                   conn.get(), CIRCUIT_PURPOSE_C_GENERAL, &circ));
  EXPECT_EQ(open, circ);
}

// The 16 general and 16 descriptor circuits count towards one limit. They are three-hop circuits
// while the stream wants a single hop, so none of them can serve it and the call has to consider a
// launch.
TEST_F(CircuitUseTest, PendingLimitDelaysAndNoticeIsRateLimited) {
  // 32 general and descriptor circuits pending (the default limit).
  for (int i = 0; i < 32; ++i)
    building_circuit(i % 2 ? CIRCUIT_PURPOSE_C_GENERAL
                           : CIRCUIT_PURPOSE_C_HSDIR_FETCH,
                     3, 0);
  entry_conn_ptr conn = onehop_stream();
  log_capture logs;
  // Hitting the limit is a delay and not an error: each try returns 0 with no circuit, and the
  // stream's launch count checked below stays at zero.
  for (int i = 0; i < 3; ++i) {
    origin_circuit_t *circ = nullptr;
    EXPECT_EQ(0, circuit_get_open_circ_or_launch(
                     conn.get(), CIRCUIT_PURPOSE_C_GENERAL, &circ));
    EXPECT_EQ(nullptr, circ);
  }
  // Only this test reaches the limit: its first notice goes out, the
  // others within 600 s are held back.
  EXPECT_EQ(1, logs.count("already have 32 general-purpose client circuits "
                          "pending. Waiting until some finish."));
  EXPECT_EQ(0, conn->num_circuits_launched);
}

// Launches are blocked by two things together: too many failures in the period that ended and too
// many in the current one. The test fills the first, turns the period, fills the second and then
// tries a launch.
TEST_F(CircuitUseTest, FailuresInTwoPeriodsBlockLaunches) {
  circuit_use_state_t &s = circuit_use_state();
  origin_circuit_t *failed = building_circuit(CIRCUIT_PURPOSE_C_GENERAL, 3, 0);
  for (int i = 0; i < 6; ++i)
    circuit_build_failed(failed);
  EXPECT_EQ(6, s.circuit_failure_count);
  // SetUp() zeroed the state, so a new period is due at once. Turning it moves the verdict on the
  // six failures into failures_exceeded_last_period and sets the count back to 0.
  circuit_expire_old_circs_as_needed(approx_time());
  EXPECT_TRUE(s.failures_exceeded_last_period);
  EXPECT_EQ(0, s.circuit_failure_count);
  // Six more failures in the new period. With the flag set above, both conditions now hold and the
  // launch below returns null.
  for (int i = 0; i < 6; ++i)
    circuit_build_failed(failed);

  char digest[DIGEST_LEN] = {1};
  vek_addr_t addr;
  vek_addr_parse(&addr, "127.0.0.1");
  extend_info_t *ei =
      extend_info_new("relay", reinterpret_cast<const uint8_t *>(digest),
                      nullptr, nullptr, &addr, 9001, nullptr);
  EXPECT_EQ(nullptr, circuit_launch_by_extend_info(
                         CIRCUIT_PURPOSE_C_GENERAL, ei, LAUNCH_ONEHOP_TUNNEL));
  extend_info_free(ei);

  // A circuit that completes starts the count afresh.
  circuit_reset_failure_count(0);
  EXPECT_FALSE(s.failures_exceeded_last_period);
  EXPECT_EQ(0, s.circuit_failure_count);

  // The next period starts no earlier than NewCircuitPeriod later.
  s.circuit_failure_count = 7;
  // One second later is still inside the period started above. If a new one had begun, the count
  // would have gone from 7 to 0, as it did at the first turn.
  circuit_expire_old_circs_as_needed(approx_time() + 1);
  EXPECT_EQ(7, s.circuit_failure_count);
}

// Only some purposes count towards the failure limit, and for a service introduction the state
// matters too: a failure while building counts, one after the circuit has opened does not.
TEST_F(CircuitUseTest, FailureCountingByPurpose) {
  struct row_t {
    const char *name;
    uint8_t purpose;
    uint8_t state;
    int counted;
  };
  const row_t rows[] = {
      {"general", CIRCUIT_PURPOSE_C_GENERAL, CIRCUIT_STATE_BUILDING, 1},
      {"descriptor fetch", CIRCUIT_PURPOSE_C_HSDIR_FETCH,
       CIRCUIT_STATE_BUILDING, 1},
      {"rendezvous point", CIRCUIT_PURPOSE_C_ESTABLISH_REND,
       CIRCUIT_STATE_BUILDING, 1},
      {"service intro building", CIRCUIT_PURPOSE_S_ESTABLISH_INTRO,
       CIRCUIT_STATE_BUILDING, 1},
      {"service intro open", CIRCUIT_PURPOSE_S_ESTABLISH_INTRO,
       CIRCUIT_STATE_OPEN, 0},
      {"measurement", CIRCUIT_PURPOSE_C_MEASURE_TIMEOUT,
       CIRCUIT_STATE_BUILDING, 0},
      {"controller", CIRCUIT_PURPOSE_CONTROLLER, CIRCUIT_STATE_BUILDING, 0},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    // Cleared for each row, so the expected value is 0 or 1 and not a running total.
    circuit_use_state().circuit_failure_count = 0;
    origin_circuit_t *circ = building_circuit(row.purpose, 3, 0);
    circ->base_.state = row.state;
    circuit_build_failed(circ);
    EXPECT_EQ(row.counted, circuit_use_state().circuit_failure_count);
  }
  // A path that stopped short is reported, not counted.
  origin_circuit_t *shortened =
      building_circuit(CIRCUIT_PURPOSE_C_GENERAL, 3, 0);
  // The path still has three hops while the plan now asks for four. This mismatch is what makes
  // circuit_build_failed() treat the path as cut short.
  shortened->build_state->desired_path_len = 4;
  circuit_use_state().circuit_failure_count = 0;
  log_capture logs;
  circuit_build_failed(shortened);
  EXPECT_EQ(0, circuit_use_state().circuit_failure_count);
}

// Checks each cutoff from both sides with one circuit a second too young and one a second too old.
// The expected values follow from the 60 s timeout in SetUp(): 101000 equals 60000 * 5 / 3 + 1000,
// and 41000 equals 60000 * 2 / 3 + 1000.
TEST_F(CircuitUseTest, BuildingCutoffsByPurposeAndLength) {
  some_circuit_opened();
  struct row_t {
    const char *name;
    uint8_t purpose;
    int len;
    bool cannibalized;
    long cutoff_ms;
    // A measurement circuit has run out its measuring time, so it is closed with a reason of its
    // own and not as an ordinary timeout.
    int reason;
  };
  const row_t rows[] = {
      {"general three hops", CIRCUIT_PURPOSE_C_GENERAL, 3, false, 60000,
       END_CIRC_REASON_TIMEOUT},
      {"four hops", CIRCUIT_PURPOSE_C_GENERAL, 4, false, 101000,
       END_CIRC_REASON_TIMEOUT},
      {"introduction wait", CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT, 3, false,
       141000, END_CIRC_REASON_TIMEOUT},
      {"service introduction", CIRCUIT_PURPOSE_S_ESTABLISH_INTRO, 3, false,
       91000, END_CIRC_REASON_TIMEOUT},
      {"rendezvous ready", CIRCUIT_PURPOSE_C_REND_READY_INTRO_ACKED, 3, false,
       181000, END_CIRC_REASON_TIMEOUT},
      {"measurement", CIRCUIT_PURPOSE_C_MEASURE_TIMEOUT, 3, false, 60000,
       END_CIRC_REASON_MEASUREMENT_EXPIRED},
      {"cannibalized", CIRCUIT_PURPOSE_C_GENERAL, 4, true, 41000,
       END_CIRC_REASON_TIMEOUT},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    // For the three-hop row the ages are 59000 and 61000 ms. The second on either side leaves room
    // for the time that passes before circuit_expire_building() reads the clock.
    origin_circuit_t *young =
        building_circuit(row.purpose, row.len, row.cutoff_ms - 1000);
    origin_circuit_t *old =
        building_circuit(row.purpose, row.len, row.cutoff_ms + 1000);
    // A circuit that is building again after it has opened once is a cannibalized one being
    // extended. That gives it the shorter 41 s limit, although a fresh four-hop circuit gets 101
    // s.
    young->opened_once = old->opened_once = row.cannibalized;
    circuit_expire_building();
    EXPECT_EQ(0, young->base_.marked_for_close);
    EXPECT_NE(0, old->base_.marked_for_close);
    EXPECT_EQ(row.reason, old->base_.mark_orig_reason);
    circuit_mark_for_close(&young->base_, END_CIRC_REASON_FINISHED);
    circuit_close_all_marked();
  }
}

TEST_F(CircuitUseTest, CircuitWithoutCreateIsNeverAbandoned) {
  some_circuit_opened();
  origin_circuit_t *circ =
      building_circuit(CIRCUIT_PURPOSE_C_GENERAL, 3, 10 * 3600 * 1000L);
  // Undoes the helper's AWAITING_KEYS, so no CREATE counts as sent. The ten hours of age then do
  // not matter, since a circuit in this state is not timed out.
  circ->cpath->state = CPATH_STATE_CLOSED;
  circuit_expire_building();
  EXPECT_EQ(0, circ->base_.marked_for_close);
}

TEST_F(CircuitUseTest, TimeoutIsRelaxedOnceWhileNothingOpened) {
  // Opens a window between the 60 s timeout and the 120 s close time. At 61 s the slow circuit
  // falls inside it and is relaxed; at 121 s the dead one is past both and is abandoned.
  get_circuit_build_times_mutable()->close_ms = 120000;
  origin_circuit_t *slow = building_circuit(CIRCUIT_PURPOSE_C_GENERAL, 3,
                                            61000);
  origin_circuit_t *dead = building_circuit(CIRCUIT_PURPOSE_C_GENERAL, 3,
                                            121000);
  log_capture logs;
  const uint32_t timeouts_before = get_circuit_build_times()->timeout_count;
  circuit_expire_building();
  // The second pass must find the slow circuit already flagged: the message is logged once, and
  // the timeout count rises by one over both circuits and both passes.
  circuit_expire_building();
  EXPECT_NE(0, slow->build_measurement_flags & CBT_FLAG_TIMEOUT_RELAXED);
  EXPECT_EQ(0, slow->base_.marked_for_close);
  EXPECT_EQ(1, logs.count("Relaxing timeout for circuit"));
  EXPECT_EQ(timeouts_before + 1, get_circuit_build_times()->timeout_count);
  // Past the close time too: abandoned, with the notice at most hourly.
  EXPECT_NE(0, dead->base_.marked_for_close);
  EXPECT_LE(logs.count("However, it appears the circuit has timed out"), 1);
}

// When a channel seems stalled, one late circuit is kept and turned into a measurement circuit,
// and the other is closed as timed out. Both are 61 s old and identical apart from their order, so
// the first one made is the one kept.
TEST_F(CircuitUseTest, StalledFirstHopKeepsOneMeasurementCircuit) {
  // The first hop may take until the close time (120 s), longer than the
  // build timeout (60 s).
  get_circuit_build_times_mutable()->close_ms = 120000;
  some_circuit_opened();
  channel_t *chan = new_channel();
  origin_circuit_t *first = building_circuit(CIRCUIT_PURPOSE_C_GENERAL, 3,
                                             61000);
  origin_circuit_t *second = building_circuit(CIRCUIT_PURPOSE_C_GENERAL, 3,
                                              61000);
  for (origin_circuit_t *circ : {first, second}) {
    circ->base_.n_chan = chan;
    // Equal counts mean that no first hop has completed on this channel since the circuit's
    // CREATE, which is the sign of a stall.
    circ->first_hops_at_create = chan->n_first_hops_completed;
  }
  circuit_expire_building();
  EXPECT_EQ(CIRCUIT_PURPOSE_C_MEASURE_TIMEOUT, first->base_.purpose);
  EXPECT_EQ(0, first->base_.marked_for_close);
  EXPECT_NE(0, second->base_.marked_for_close);
  EXPECT_EQ(END_CIRC_REASON_TIMEOUT, second->base_.mark_orig_reason);
  first->base_.n_chan = nullptr;
  second->base_.n_chan = nullptr;
}

// Dirty circuits expire by the time since first use, 700 s against the 600 s limit here, and clean
// ones by age against their own idle_timeout, 3700 s against 3600 s. The controller circuit has
// the same age and timeout as the idle one and is spared for its purpose alone.
TEST_F(CircuitUseTest, IdleAndDirtyExpiry) {
  const time_t now = approx_time();
  origin_circuit_t *dirty_old = onehop_circuit(true);
  dirty_old->base_.dirty_since = now - 700;
  origin_circuit_t *dirty_young = onehop_circuit(true);
  dirty_young->base_.dirty_since = now - 100;
  origin_circuit_t *idle = onehop_circuit(true, 3700 * 1000L);
  idle->idle_timeout = 3600;
  origin_circuit_t *fresh = onehop_circuit(true, 10 * 1000L);
  fresh->idle_timeout = 3600;
  origin_circuit_t *controller = onehop_circuit(true, 3700 * 1000L);
  controller->base_.purpose = CIRCUIT_PURPOSE_CONTROLLER;
  controller->idle_timeout = 3600;

  log_capture logs;
  circuit_expire_old_circs_as_needed(now);
  // The first pass sets the time of the next check, which would make a call one second later do
  // nothing. Zeroing it forces a real second pass, and the single log line expected below shows
  // that a marked circuit is not reported again.
  circuit_use_state().next_expiry_check = 0;
  circuit_expire_old_circs_as_needed(now + 1);
  EXPECT_EQ(END_CIRC_REASON_FINISHED, dirty_old->base_.mark_orig_reason);
  EXPECT_NE(0, dirty_old->base_.marked_for_close);
  EXPECT_EQ(0, dirty_young->base_.marked_for_close);
  EXPECT_NE(0, idle->base_.marked_for_close);
  EXPECT_EQ(0, fresh->base_.marked_for_close);
  EXPECT_EQ(0, controller->base_.marked_for_close);
  EXPECT_EQ(1, logs.count("Ancient non-dirty circuit"));
}

// Only circuits arriving from a client expire when idle, and 60 s is already enough. Idle time is
// the smaller of the channel's quiet time and the circuit's age: with last_xmit 0 the channel
// looks quiet since the epoch, but a circuit made 1 s ago counts as idle for 1 s.
TEST_F(CircuitUseTest, RelaySideIdleExpiry) {
  channel_t *client = new_channel();
  client->is_client = 1;
  channel_t *relay = new_channel();
  const time_t now = approx_time();
  struct row_t {
    const char *name;
    channel_t *prev;
    time_t last_xmit;  // 0: the channel never sent a cell
    time_t created_ago;
    bool closed;
  };
  const row_t rows[] = {
      {"client quiet 60 s", client, now - 60, 600, true},
      {"client quiet 59 s", client, now - 59, 600, false},
      {"relay quiet long", relay, now - 600, 600, false},
      // A circuit is not idle for longer than it has existed, even on a
      // channel that never sent a cell (its CREATE still at a worker).
      {"new channel, circuit just made", client, 0, 1, false},
      {"new channel, circuit 60 s old", client, 0, 60, true},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    // The rows share the two channels, so the time of the last cell is written afresh for each
    // one.
    row.prev->timestamp_xmit = row.last_xmit;
    or_circuit_t *circ = new_relay();
    circ->base_.created_at.tv_sec = now - row.created_ago;
    circ->p_chan = row.prev;
    circuit_expire_old_circuits_serverside(now);
    EXPECT_EQ(row.closed, circ->base_.marked_for_close != 0);
    circ->p_chan = nullptr;
    // Rows that expect a close have been marked by the expiry itself; marking only the others
    // avoids marking a circuit twice.
    if (!circ->base_.marked_for_close)
      circuit_mark_for_close(&circ->base_, END_CIRC_REASON_FINISHED);
    circuit_close_all_marked();
  }
}

// The dirty time is moved back by 600 s so that the circuit looks expired, starting from now if it
// was clean. The result is never less than 1, because 0 means clean: 100 - 600 would be negative
// and 600 - 600 would be 0, and both become 1.
TEST_F(CircuitUseTest, UnusableCircuitsLookTooDirty) {
  const time_t now = approx_time();
  struct row_t {
    const char *name;
    time_t dirty_since;
    time_t expected;
  };
  const row_t rows[] = {
      {"clean", 0, now - 600},
      {"dirty", now - 30, now - 630},
      {"dirty within the first 600 s of the clock", 100, 1},
      {"dirty at exactly 600", 600, 1},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    origin_circuit_t *circ = onehop_circuit(true);
    circ->base_.dirty_since = row.dirty_since;
    mark_circuit_unusable_for_new_conns(circ);
    EXPECT_EQ(row.expected, circ->base_.dirty_since);
    EXPECT_TRUE(circ->unusable_for_new_streams);
  }
}

// An entry with a leading dot matches the domain itself and any name below it, and one without
// matches that exact name only. Case is ignored on both sides. "badexample.com" fails because the
// match has to begin at a label boundary.
TEST_F(CircuitUseTest, TrackHostExitsMatching) {
  smartlist_t *entries = smartlist_new();
  for (const char *e : {".example.com", "Exact.org"})
    smartlist_add(entries, vek_strdup(e));
  options_.get()->TrackHostExits = entries;
  struct row_t {
    const char *address;
    bool matches;
  };
  const row_t rows[] = {
      {"www.example.com", true}, {"WWW.EXAMPLE.COM", true},
      {"example.com", true},     {"badexample.com", false},
      {"exact.org", true},       {"www.exact.org", false},
      {"example.org", false},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.address);
    EXPECT_EQ(row.matches,
              hostname_in_track_host_exits(options_.get(), row.address));
  }
  // A lone dot matches every host, so it is added after the table; earlier it would have turned
  // the rows expecting false into matches. The list is already in the options, so adding to it
  // here takes effect at once.
  smartlist_add(entries, vek_strdup("."));
  EXPECT_TRUE(hostname_in_track_host_exits(options_.get(), "anything.net"));
}

// Three open testing circuits are too few, the fourth starts the test, and from then on a further
// one has no use and is closed when it opens. The first four stay open, since the test runs over
// them.
TEST_F(CircuitUseTest, TheFourthTestingCircuitStartsTheBandwidthTest) {
  options_.get()->AssumeReachable = 1;
  // No test cells: these circuits have no hops to send them over.
  options_.get()->BandwidthRate = 0;
  origin_circuit_t *circs[5];
  for (origin_circuit_t *&circ : circs) {
    circ = onehop_circuit(false);
    circ->base_.purpose = CIRCUIT_PURPOSE_TESTING;
  }
  auto opens = [](origin_circuit_t *circ) {
    // The state has to be set before the call, so that the circuit being reported is itself among
    // the open ones when they are counted.
    circ->base_.state = CIRCUIT_STATE_OPEN;
    circuit_has_opened(circ);
  };
  for (int i = 0; i < 3; ++i) {
    opens(circs[i]);
    EXPECT_FALSE(circuit_enough_testing_circs());
  }
  opens(circs[3]);
  EXPECT_TRUE(circuit_use_state().bandwidth_test_done);
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(0, circs[i]->base_.marked_for_close);
  opens(circs[4]);
  EXPECT_NE(0, circs[4]->base_.marked_for_close);
  // Clears the done flag so that a later set of circuits can run the test again.
  reset_bandwidth_test();
  EXPECT_FALSE(circuit_use_state().bandwidth_test_done);
}

// After a clock jump the recorded times cannot be relied on. The clean circuit is closed at once;
// the dirty one may still carry streams, so it stays open but takes no new ones. The sign of the
// argument gives the direction, and the message shows the size without it.
TEST_F(CircuitUseTest, ClockJumpRetiresEstablishedCircuits) {
  origin_circuit_t *clean = onehop_circuit(true);
  origin_circuit_t *dirty = onehop_circuit(true);
  dirty->base_.dirty_since = approx_time() - 5;
  log_capture logs;
  circuit_note_clock_jumped(-3600, false);
  EXPECT_TRUE(logs.has(LOG_NOTICE, "Your system clock just jumped 3600 "
                                   "seconds backward"));
  EXPECT_NE(0, clean->base_.marked_for_close);
  EXPECT_EQ(0, dirty->base_.marked_for_close);
  EXPECT_TRUE(dirty->unusable_for_new_streams);
}

TEST_F(CircuitUseTest, ChangingPurposeTellsControllers) {
  origin_circuit_t *circ = onehop_circuit(true);
  circuit_change_purpose(&circ->base_, CIRCUIT_PURPOSE_C_MEASURE_TIMEOUT);
  EXPECT_EQ(CIRCUIT_PURPOSE_C_MEASURE_TIMEOUT, circ->base_.purpose);
  // Setting the purpose a circuit already has is allowed and leaves it unchanged.
  circuit_change_purpose(&circ->base_, CIRCUIT_PURPOSE_C_MEASURE_TIMEOUT);
  EXPECT_EQ(CIRCUIT_PURPOSE_C_MEASURE_TIMEOUT, circ->base_.purpose);
}

TEST_F(CircuitUseTest, CleanCircuitsAreCountedByKind) {
  clean_circuit(CIRCUIT_PURPOSE_C_GENERAL);
  clean_circuit(CIRCUIT_PURPOSE_C_GENERAL, true);
  // Adds to all three counts, being both internal and stable. The next circuit is stable but not
  // internal, so it adds to the total only.
  clean_circuit(CIRCUIT_PURPOSE_HS_VANGUARDS, true, true);
  clean_circuit(CIRCUIT_PURPOSE_C_GENERAL, false, true);
  // None of these is ready for a new stream of its own.
  clean_circuit(CIRCUIT_PURPOSE_C_GENERAL)->base_.dirty_since = 5;
  clean_circuit(CIRCUIT_PURPOSE_C_GENERAL)->unusable_for_new_streams = 1;
  // Excluded by purpose; the others in this group are excluded for being dirty, unusable, one-hop
  // or already marked. That leaves the first four circuits, two of them internal and one of those
  // also stable.
  clean_circuit(CIRCUIT_PURPOSE_C_HSDIR_FETCH);
  clean_circuit(CIRCUIT_PURPOSE_C_GENERAL)->build_state->onehop_tunnel = 1;
  circuit_mark_for_close(&clean_circuit(CIRCUIT_PURPOSE_C_GENERAL)->base_,
                         END_CIRC_REASON_FINISHED);
  const clean_circuits_t n = circuit_count_clean();
  EXPECT_EQ(4, n.total);
  EXPECT_EQ(2, n.internal);
  EXPECT_EQ(1, n.uptime_internal);
}

// A test circuit is launched while the clean count is below the limit: 9 of 10 launches and 10 of
// 10 does not, and with the limit raised to 14 the edge moves to 13 and 14. A limit of 0 stops
// launches altogether.
TEST_F(CircuitUseTest, CleanCircuitLimitsStopPredictedLaunches) {
  struct row_t {
    const char *name;
    int clean;
    int max_open;  // "cbtmaxopencircs"; -1: the default (10)
    // Decides the kind of launch: internal paths add LAUNCH_IS_INTERNAL, exit paths leave it out,
    // and unknown paths allow no launch even with no clean circuit at hand.
    consensus_path_type_t paths;
    uint8_t purpose;  // 0: nothing launched
    int flags;
  };
  const row_t rows[] = {
      {"9 clean, default limit", 9, -1, CONSENSUS_PATH_INTERNAL,
       CIRCUIT_PURPOSE_C_GENERAL, LAUNCH_NEED_CAPACITY | LAUNCH_IS_INTERNAL},
      {"10 clean, default limit", 10, -1, CONSENSUS_PATH_INTERNAL, 0, 0},
      {"exit paths", 9, -1, CONSENSUS_PATH_EXIT, CIRCUIT_PURPOSE_C_GENERAL,
       LAUNCH_NEED_CAPACITY},
      {"paths unknown", 0, -1, CONSENSUS_PATH_UNKNOWN, 0, 0},
      {"13 clean, limit 14", 13, 14, CONSENSUS_PATH_EXIT,
       CIRCUIT_PURPOSE_C_GENERAL, LAUNCH_NEED_CAPACITY},
      {"14 clean, limit 14", 14, 14, CONSENSUS_PATH_EXIT, 0, 0},
      {"limit 0", 0, 0, CONSENSUS_PATH_EXIT, 0, 0},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    // Drops the limit set by an earlier row, so that rows with -1 really see the default.
    networkstatus_clear_params_for_testing();
    if (row.max_open >= 0)
      networkstatus_set_param_for_testing("cbtmaxopencircs", row.max_open);
    for (int i = 0; i < row.clean; ++i)
      clean_circuit(CIRCUIT_PURPOSE_C_GENERAL);
    // The model's last test circuit left long ago; no internal circuit
    // was needed lately.
    get_circuit_build_times_mutable()->last_launch_at = 0;
    predicted_ports_free_all();
    int uptime = 0, capacity = 0;
    rep_hist_get_predicted_internal(approx_time() - 1, &uptime, &capacity);
    log_capture logs;
    const predicted_launch_t launch = circuit_choose_predicted_launch(
        approx_time(), circuit_count_clean(), row.paths);
    EXPECT_EQ(row.purpose, launch.purpose);
    EXPECT_EQ(row.flags, launch.flags);
    EXPECT_EQ(row.purpose ? 1 : 0,
              logs.count("clean circs need another buildtime test circ."));
    // The clean circuits of this row would otherwise be counted in the next one.
    circuit_free_all();
  }
  networkstatus_clear_params_for_testing();

  // Once 14 circuits are clean, the once-a-second step launches nothing.
  for (int i = 0; i < MAX_UNUSED_OPEN_CIRCUITS; ++i)
    clean_circuit(CIRCUIT_PURPOSE_C_GENERAL);
  EXPECT_EQ(0, circuit_choose_predicted_launch(approx_time(),
                                               circuit_count_clean(),
                                               CONSENSUS_PATH_EXIT)
                   .purpose);
}

TEST_F(CircuitUseTest, CircuitsWaitingForABetterGuardExpire) {
  // A claim that has waited for a better guard longer than the idle
  // timeout.
  entry_guard_t *guard = entry_guard_new();
  circuit_guard_state_t *claim =
      circuit_guard_state_new(guard, CGS_WAITING_FOR_BETTER_GUARD, nullptr);
  // One second over the 600 s that a claim may wait.
  claim->state_since = approx_time() - 601;
  origin_circuit_t *waiting = onehop_circuit(true);
  waiting->base_.state = CIRCUIT_STATE_GUARD_WAIT;
  waiting->guard_state = claim;
  // In the same waiting state but with no claim, so there is no waiting time to judge it by and it
  // must be left alone.
  origin_circuit_t *unclaimed = onehop_circuit(true);
  unclaimed->base_.state = CIRCUIT_STATE_GUARD_WAIT;
  origin_circuit_t *marked = onehop_circuit(true);
  // Shares the expired claim but is marked beforehand; the check below makes sure that the pass
  // does not replace its first close reason.
  marked->guard_state = claim;
  circuit_mark_for_close(&marked->base_, END_CIRC_REASON_FINISHED);

  circuit_expire_waiting_for_better_guard();
  EXPECT_NE(0, waiting->base_.marked_for_close);
  EXPECT_EQ(END_CIRC_REASON_NONE, waiting->base_.mark_orig_reason);
  EXPECT_EQ(0, unclaimed->base_.marked_for_close);
  EXPECT_EQ(END_CIRC_REASON_FINISHED, marked->base_.mark_orig_reason);
  // Two circuits point at one claim that the test itself frees. Both pointers are cleared first,
  // so that nothing reaches the claim through a circuit afterwards, and the guard is freed last
  // because the claim was made for it.
  waiting->guard_state = nullptr;
  marked->guard_state = nullptr;
  circuit_guard_state_free_(claim);
  entry_guard_free_(guard);
}

}  // namespace
