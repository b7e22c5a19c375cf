// Path-bias accounting over a live guard context at a set clock, with
// hand-made circuits through a sampled guard: which circuits count, the
// counters through a circuit's life, the rates' verdicts once per guard,
// disabling, and scaling that keeps open circuits.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "app/config/or_options_st.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/circuit/cpath_build_state_st.h"
#include "core/or/circuit/crypt_path.h"
#include "core/or/circuit/crypt_path_st.h"
#include "core/or/circuit/extend_info.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "feature/client/circpathbias.h"
#include "feature/client/entry_guard_st.h"
#include "guard_fixture.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/malloc/malloc.h"
#include "support/log_capture.h"

namespace {

// Each test gets a fresh network of 30 guards and works on one sampled guard. The circuits made
// here are tied to it by the identity of their first hop, and the tests then read its pb counters.
struct PathBias : GuardFixture {
  void SetUp() override {
    log_capture install_logging;  // the log lock, for tests run alone
    GuardFixture::SetUp();
    // A static local is initialized once per process, so later tests reuse the result and do not
    // repeat the crypto setup.
    static const bool crypto_ready = crypto_early_init() == 0;
    ASSERT_TRUE(crypto_ready);
    gs = network_with_guards(30, 30);
    guard = sampled(gs, 0);
  }
  void TearDown() override {
    // Circuits go first, while the guard context that they point into by identity is still there.
    circuit_free_all();
    GuardFixture::TearDown();
  }

  // A circuit of HOPS hops and PURPOSE through GUARD (its first hop open,
  // its second waiting for keys), in PATH_STATE.
  origin_circuit_t *circuit(uint8_t path_state = PATH_STATE_NEW_CIRC,
                            int hops = 3,
                            uint8_t purpose = CIRCUIT_PURPOSE_C_GENERAL) {
    origin_circuit_t *circ = origin_circuit_new();
    circ->base_.purpose = purpose;
    // Zeroed memory leaves onehop_tunnel off, so a circuit is an ordinary one unless a test sets
    // the flag.
    circ->build_state = static_cast<cpath_build_state_t *>(
        vek_calloc(1, sizeof(cpath_build_state_t)));
    circ->build_state->desired_path_len = hops;
    // Carrying the guard's identity in the first hop is what makes the accounting charge this
    // circuit to guard. The later hops need no identity.
    extend_info_t *first = extend_info_new(
        "guard", reinterpret_cast<const uint8_t *>(guard->identity), nullptr,
        nullptr, nullptr, 0, nullptr);
    cpath_append_hop(&circ->cpath, first);
    extend_info_free(first);
    extend_info_t *other = extend_info_new("hop", nullptr, nullptr, nullptr,
                                           nullptr, 0, nullptr);
    for (int i = 1; i < hops; ++i)
      cpath_append_hop(&circ->cpath, other);
    extend_info_free(other);
    circ->cpath->state = CPATH_STATE_OPEN;
    circ->cpath->next->state = CPATH_STATE_AWAITING_KEYS;
    // Setting the state directly puts a circuit in the middle of its life without touching the
    // counters, which the scaling and use-rate tests rely on.
    circ->path_state = path_state;
    return circ;
  }
  // A circuit taken from new through a successful build.
  origin_circuit_t *built_circuit() {
    // Leaves the guard with one attempt and one success more, so after a reset the counters read
    // "1 1 0 0 0 0 0 0".
    origin_circuit_t *circ = circuit();
    EXPECT_EQ(0, pathbias_count_build_attempt(circ));
    pathbias_count_build_success(circ);
    return circ;
  }
  // Every counter of the guard, in one text.
  std::string counters() const {
    const guard_pathbias_t &pb = guard->pb;
    char buf[256];
    // The order is the key to the expected texts: build attempts, build successes, successful
    // closes, collapsed, unusable, timeouts, use attempts, use successes. %g prints a whole double
    // without decimals, so 1.0 reads as "1".
    snprintf(buf, sizeof(buf), "%g %g %g %g %g %g %g %g", pb.circ_attempts,
             pb.circ_successes, pb.successful_circuits_closed,
             pb.collapsed_circuits, pb.unusable_circuits, pb.timeouts,
             pb.use_attempts, pb.use_successes);
    return buf;
  }

  guard_selection_t *gs = nullptr;
  entry_guard_t *guard = nullptr;
};

// Follows one circuit from new to closed. Its path_state records how far it has been counted, and
// that is what keeps a repeated call from counting again.
TEST_F(PathBias, CircuitLifeCountsEachOutcomeOnce) {
  origin_circuit_t *circ = circuit();
  EXPECT_EQ(0, pathbias_count_build_attempt(circ));
  EXPECT_EQ(PATH_STATE_BUILD_ATTEMPTED, circ->path_state);
  EXPECT_EQ(0, pathbias_count_build_attempt(circ));  // not twice
  pathbias_count_build_success(circ);
  EXPECT_EQ(PATH_STATE_BUILD_SUCCEEDED, circ->path_state);
  // While open it already counts as closed successfully.
  EXPECT_EQ(1.0, pathbias_get_close_success_count(guard));
  pathbias_count_use_attempt(circ);
  pathbias_count_use_attempt(circ);  // already attempted
  pathbias_mark_use_success(circ);
  // The stored use_successes is still 0. The 1 comes from this open circuit, which the getter adds
  // on top of the stored count.
  EXPECT_EQ(1.0, pathbias_get_use_success_count(guard));
  // Rolling back returns the circuit to "use attempted", so the success has to be marked once more
  // before the close can count it.
  pathbias_mark_use_rollback(circ);
  EXPECT_EQ(PATH_STATE_USE_ATTEMPTED, circ->path_state);
  pathbias_mark_use_success(circ);
  // Marking a success changed only the circuit's state. The last counter moves from 0 to 1 when
  // the circuit is closed, as the next check shows.
  EXPECT_EQ("1 1 0 0 0 0 1 0", counters());
  EXPECT_EQ(0, pathbias_check_close(circ, 0));
  EXPECT_EQ(PATH_STATE_ALREADY_COUNTED, circ->path_state);
  EXPECT_EQ("1 1 1 0 0 0 1 1", counters());
  EXPECT_EQ(0, pathbias_check_close(circ, 0));  // counted once only
  EXPECT_EQ("1 1 1 0 0 0 1 1", counters());
}

TEST_F(PathBias, BuiltButUnusedCircuitsCloseByReason) {
  struct row_t {
    const char *name;
    int reason;
    const char *want;  // counters after the close
  };
  // The first two counters are 1 in every row because the circuit was built. The reason only
  // decides whether the close adds to the third counter, a successful close, or to the fourth, a
  // collapse.
  const row_t rows[] = {
      {"closed by us", 0, "1 1 1 0 0 0 0 0"},
      {"destroyed from afar", END_CIRC_REASON_FLAG_REMOTE | 5,
       "1 1 0 1 0 0 0 0"},
      {"its channel closed", END_CIRC_REASON_CHANNEL_CLOSED,
       "1 1 1 0 0 0 0 0"},  // no first channel: not a collapse
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    // Clears what the previous row counted, so each expected text stands for a single circuit.
    guard->pb = {};
    origin_circuit_t *circ = built_circuit();
    log_capture logs;
    EXPECT_EQ(0, pathbias_check_close(circ, row.reason));
    EXPECT_EQ(row.want, counters());
  }
  // A timeout counts unless the circuit was used successfully.
  guard->pb = {};
  origin_circuit_t *circ = circuit();
  pathbias_count_timeout(circ);
  EXPECT_EQ(1.0, guard->pb.timeouts);
}

// Takes each kind of circuit through all the counting calls, including timeout and close, and
// expects every counter to stay at 0.
TEST_F(PathBias, IgnoredCircuitsNeverCount) {
  struct row_t {
    const char *name;
    uint8_t purpose;
    int hops;
    bool onehop_flag, from_controller;
  };
  const row_t rows[] = {
      {"introducing", CIRCUIT_PURPOSE_C_INTRODUCING, 3, false, false},
      {"introduce ack wait", CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT, 3, false,
       false},
      {"introduce acked", CIRCUIT_PURPOSE_C_INTRODUCE_ACKED, 3, false, false},
      {"service rendezvous", CIRCUIT_PURPOSE_S_CONNECT_REND_POINT, 3, false,
       false},
      {"service rendezvous active", CIRCUIT_PURPOSE_S_REND_ACTIVE, 3, false,
       false},
      {"testing", CIRCUIT_PURPOSE_TESTING, 3, false, false},
      {"controller", CIRCUIT_PURPOSE_CONTROLLER, 3, false, false},
      {"multipath unlinked", CIRCUIT_PURPOSE_CONFLUX_UNLINKED, 3, false,
       false},
      {"multipath linked", CIRCUIT_PURPOSE_CONFLUX_LINKED, 3, false, false},
      {"one hop", CIRCUIT_PURPOSE_C_GENERAL, 1, true, false},
      {"hops chosen by a controller", CIRCUIT_PURPOSE_C_GENERAL, 3, false,
       true},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    origin_circuit_t *circ = circuit(PATH_STATE_NEW_CIRC, row.hops,
                                     row.purpose);
    circ->build_state->onehop_tunnel = row.onehop_flag;
    circ->any_hop_from_controller = row.from_controller;
    if (row.hops == 1)  // the single hop waits for its keys
      circ->cpath->state = CPATH_STATE_AWAITING_KEYS;
    EXPECT_EQ(0, pathbias_count_build_attempt(circ));
    pathbias_count_build_success(circ);
    pathbias_count_use_attempt(circ);
    pathbias_mark_use_success(circ);
    pathbias_count_timeout(circ);
    EXPECT_EQ(0, pathbias_check_close(circ, 0));
    // The decision is kept on the circuit itself, in pb_count_status.
    EXPECT_EQ(PATHBIAS_COUNT_IGNORED, circ->pb_count_status);
    EXPECT_EQ("0 0 0 0 0 0 0 0", counters());
  }
  // Without guards in use nothing counts either.
  options.get()->UseEntryGuards_ = 0;
  origin_circuit_t *circ = circuit();
  EXPECT_EQ(0, pathbias_count_build_attempt(circ));
  EXPECT_EQ("0 0 0 0 0 0 0 0", counters());
}

TEST_F(PathBias, ExtremeCloseRateWarnsOnceAndDisablesOnlyWhenTold) {
  for (const int drop : {0, 1}) {
    SCOPED_TRACE(drop ? "PathBiasDropGuards 1" : "PathBiasDropGuards 0");
    options.get()->PathBiasDropGuards = drop;
    // Resetting pb also forgets that this guard was already warned about. Without it the second
    // round would not log its own message.
    guard->pb = {};
    // 45 of 151 is about 30%, the lowest build rate among these tests and the one that draws the
    // extreme message.
    guard->pb.circ_attempts = 151;
    guard->pb.circ_successes = 45;
    guard->pb.successful_circuits_closed = 45;
    log_capture logs;
    const int first = pathbias_count_build_attempt(circuit());
    // The second call meets the same bad rate. It must not log again, but with dropping on it
    // still has to refuse the guard.
    const int second = pathbias_count_build_attempt(circuit());
    EXPECT_EQ(1, logs.count("is failing an extremely large amount of "
                            "circuits."));
    if (drop) {
      EXPECT_EQ(-1, first);
      EXPECT_EQ(-1, second);
      // The text says 151 and not 152: the rate is judged before the new attempt is added.
      EXPECT_TRUE(logs.has(LOG_WARN, "Vek has disabled use of this guard. "
                                     "Success counts are 45/151."));
      EXPECT_TRUE(guard->pb.pb_disabled);
      // Out of the filtered set at once, and never a primary again.
      EXPECT_FALSE(guard->filtered);
      EXPECT_FALSE(gs->primary_up_to_date);
      // Disabling only flagged the primary list as out of date. It is rebuilt here, and then the
      // guard must be missing from it.
      entry_guards_update_primary(gs);
      for (entry_guard_t *p : guards_of(gs->primary_entry_guards))
        EXPECT_NE(guard, p);
    } else {
      EXPECT_EQ(0, first);
      EXPECT_EQ(0, second);
      EXPECT_TRUE(logs.has(LOG_WARN, "This could indicate a route "
                                     "manipulation attack, extreme network "
                                     "overload, or a bug."));
      EXPECT_FALSE(guard->pb.pb_disabled);
      // Both attempts were counted after the judgement: 151 + 2 = 153.
      EXPECT_EQ(153.0, guard->pb.circ_attempts);
    }
  }
}

TEST_F(PathBias, RatesAreJudgedOnlyAboveTheMinimum) {
  struct row_t {
    const char *name;
    double attempts, closed;
    const char *want;  // null: nothing logged
    int severity;
  };
  // In the first row the two calls see 149 and then 150 attempts, and neither is enough to be
  // judged, even with no success at all. The others start at 151, with about 46%, 66% and 79%
  // closed successfully.
  const row_t rows[] = {
      {"up to 150 attempts are not judged", 149, 0, nullptr, 0},
      {"warn rate", 151, 70, "is failing a very large amount of circuits.",
       LOG_WARN},
      {"notice rate", 151, 100, "is failing more circuits than usual.",
       LOG_NOTICE},
      {"fine", 151, 120, nullptr, 0},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    guard->pb = {};
    guard->pb.circ_attempts = row.attempts;
    guard->pb.successful_circuits_closed = row.closed;
    log_capture logs;
    EXPECT_EQ(0, pathbias_count_build_attempt(circuit()));
    // A second attempt at nearly the same rate, to show that the message comes once per guard and
    // not once per circuit.
    EXPECT_EQ(0, pathbias_count_build_attempt(circuit()));
    EXPECT_FALSE(logs.has("is failing an extremely large amount"));
    if (row.want) {
      EXPECT_EQ(1, logs.count(row.want));
      EXPECT_TRUE(logs.has(row.severity, row.want));
    } else
      EXPECT_FALSE(logs.has("is failing"));
  }
}

TEST_F(PathBias, UseRatesAreJudgedAtEachUse) {
  struct row_t {
    const char *name;
    double successes;
    const char *want;
  };
  // Out of 21 uses these are about 57%, 76% and 95% successful.
  const row_t rows[] = {
      {"extreme", 12, "is failing to carry an extremely large amount of "
                      "streams on its circuits."},
      {"notice", 16, "is failing to carry more streams on its circuits "
                     "than usual."},
      {"fine", 20, nullptr},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    guard->pb = {};
    guard->pb.use_attempts = 21;
    guard->pb.use_successes = row.successes;
    log_capture logs;
    for (int i = 0; i < 2; ++i) {
      origin_circuit_t *circ = circuit(PATH_STATE_BUILD_SUCCEEDED);
      pathbias_count_use_attempt(circ);
      // Takes the circuit out of the open ones, so it does not weigh on the next round or row as a
      // use still in progress.
      circ->path_state = PATH_STATE_ALREADY_COUNTED;  // no longer open
    }
    if (row.want)
      EXPECT_EQ(1, logs.count(row.want));
    else
      EXPECT_FALSE(logs.has("is failing"));
    // 21 + 2: a use is counted whatever the verdict on the rate was.
    EXPECT_EQ(23.0, guard->pb.use_attempts);
  }
}

// Scaling halves the counters, but circuits still open will be counted when they close. Their
// share is therefore taken out first, the rest is halved, and the share is put back whole.
TEST_F(PathBias, ScalingKeepsTheOpenCircuitsWhole) {
  // 301 attempts are enough to set off the scaling at the next build attempt.
  guard->pb.circ_attempts = 301;
  guard->pb.circ_successes = 201;
  guard->pb.successful_circuits_closed = 100;
  circuit(PATH_STATE_BUILD_ATTEMPTED);
  circuit(PATH_STATE_BUILD_SUCCEEDED);
  circuit(PATH_STATE_USE_ATTEMPTED);
  origin_circuit_t *closing = circuit(PATH_STATE_USE_SUCCEEDED);
  // A circuit marked for close is not open any more. If it were included, the log below would show
  // 4 built circuits and not 3.
  circuit(PATH_STATE_BUILD_SUCCEEDED)->base_.marked_for_close = 1;  // gone
  log_capture logs;
  // The new circuit is the second one open in "build attempted".
  EXPECT_EQ(0, pathbias_count_build_attempt(circuit()));
  // Five circuits are open, the new one included: (301 - 5) / 2 + 5 = 153, as logged, and the new
  // attempt makes it 154.
  EXPECT_EQ(296 * 0.5 + 5 + 1, guard->pb.circ_attempts);
  // Three of the open circuits were built, in the states build succeeded, use attempted and use
  // succeeded: (201 - 3) / 2 + 3 = 102.
  EXPECT_EQ((201 - 3) * 0.5 + 3, guard->pb.circ_successes);
  // This counter holds closed circuits only, so no open share is set aside and 100 is simply
  // halved.
  EXPECT_EQ(50.0, guard->pb.successful_circuits_closed);
  EXPECT_TRUE(logs.has("Scaled pathbias counts to (102.000000,50.000000)/"
                       "153.000000 (3/2 open) for guard"));
  // This circuit would otherwise still stand as an open, successful use when the use counts are
  // scaled below.
  closing->path_state = PATH_STATE_ALREADY_COUNTED;

  // Use counts scale the same way around circuits in use.
  guard->pb.use_attempts = 101;
  guard->pb.use_successes = 81;
  pathbias_count_use_attempt(circuit(PATH_STATE_BUILD_SUCCEEDED));
  // One open in "use attempted" before this use: (101 - 1) / 2 + 1, + 1.
  EXPECT_EQ(52.0, guard->pb.use_attempts);
  // Successful uses are stored at close, so 81 has no open share either: 81 / 2 = 40.5. The
  // counters are doubles and keep the fraction.
  EXPECT_EQ(40.5, guard->pb.use_successes);
}

}  // namespace
