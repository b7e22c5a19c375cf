// Linking multipath sets through real cells: client legs send LINK when
// they open, the exit links each leg at once and answers LINKED, the
// client links the set when every leg has answered and acknowledges; the
// checks both ends make, relaunching slow legs, and the leg limits.
#include "core/or/conflux_road_fixture.h"

#include <string>

#include "core/or/circuit/circuitstats.h"
#include "core/or/conn_type.h"
#include "core/or/conflux/conflux_util.h"
#include "core/or/stream/edge_connection_st.h"
#include "core/or/relay/relay.h"
#include "core/or/relay/relay_msg.h"

namespace {

// Plays both ends of a set over the fixture's paths, then reads the outcome from the log, the
// circuits' close marks and the linked and unlinked sets. Linking tests add legs under nonce_,
// open them and call run_network, which has to run before an answer can be seen. Tests of a single
// check skip the handshake and hand a built message straight to the processing function of one
// circuit. logs_ lasts a whole test, so its counts add up over all steps.
class ConfluxLink : public ConfluxRoad {
 protected:
  log_capture logs_;
};

TEST_F(ConfluxLink, TwoLegsLinkOnceBothAnswered) {
  // Both legs join the set before either opens; that is why A's answer alone cannot complete it.
  road_path_t &a = add_client_leg(nonce_);
  road_path_t &b = add_client_leg(nonce_);
  conflux_circuit_has_opened(a.origin);
  run_network();
  // The exit linked the first leg at once; the client waits for the other.
  EXPECT_TRUE(logs_.has("Successfully linked a conflux relay set which is "
                        "now usable."));
  EXPECT_TRUE(logs_.has("Can't finalize conflux set, still waiting on at "
                        "least one leg to link up."));
  EXPECT_EQ(nullptr, client_set());
  EXPECT_EQ(CIRCUIT_PURPOSE_CONFLUX_UNLINKED, a.origin->base_.purpose);

  conflux_circuit_has_opened(b.origin);
  run_network();
  EXPECT_TRUE(logs_.has("Successfully linked a conflux client set which is "
                        "now usable."));
  conflux_t *cfx = client_set();
  ASSERT_NE(nullptr, cfx);
  EXPECT_EQ(2, smartlist_len(cfx->legs));
  for (road_path_t *p : {&a, &b}) {
    EXPECT_EQ(CIRCUIT_PURPOSE_CONFLUX_LINKED, p->origin->base_.purpose);
    EXPECT_EQ(cfx, p->origin->base_.conflux);
    // The pending nonce belongs to the unlinked state. Once linked, the circuit's nonce is found
    // through its set, as the memcmp below checks.
    EXPECT_EQ(nullptr, p->origin->base_.conflux_pending_nonce);
    EXPECT_GT(conflux_get_circ_rtt(&p->origin->base_), 0u);
    // The exit measured its RTT at LINKED_ACK.
    const uint64_t exit_rtt = conflux_get_circ_rtt(&exit_of(*p)->base_);
    EXPECT_GT(exit_rtt, 0u);
    EXPECT_LT(exit_rtt, UINT64_MAX);
    EXPECT_EQ(0, memcmp(nonce_, conflux_get_nonce(&p->origin->base_),
                        CONFLUX_NONCE_LEN));
  }
  // The exit answered desired_ux 1, so the client schedules min-RTT.
  EXPECT_EQ(CONFLUX_ALG_MINRTT, cfx->alg);
  ASSERT_NE(nullptr, exit_set());
  EXPECT_EQ(2, smartlist_len(exit_set()->legs));
  // True looks on the client side and false on the exit side; a linked set must have left both
  // unlinked pools.
  EXPECT_EQ(nullptr, unlinked_pool_get(nonce_, true));
  EXPECT_EQ(nullptr, unlinked_pool_get(nonce_, false));
}

TEST_F(ConfluxLink, ExitChoosesTheAlgorithmFromDesiredUx) {
  struct row_t {
    const char *name;
    int ux;
    uint8_t alg;
  };
  const row_t rows[] = {
      {"no opinion", 0, CONFLUX_ALG_LOWRTT},
      {"latency", 1, CONFLUX_ALG_MINRTT},
      {"latency, low memory", 2, CONFLUX_ALG_MINRTT},
      {"throughput", 3, CONFLUX_ALG_LOWRTT},
      {"throughput, low memory", 4, CONFLUX_ALG_MINRTT},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    options_.get()->ConfluxClientUX_ = row.ux;
    // A different first byte gives each row its own nonce, so its leg starts a new set instead of
    // joining the previous row's.
    nonce_[0] = uint8_t(row.ux);
    // One leg is enough, because the exit links a leg as soon as its LINK arrives.
    road_path_t &p = add_client_leg(nonce_);
    conflux_circuit_has_opened(p.origin);
    run_network();
    ASSERT_NE(nullptr, exit_set());
    EXPECT_EQ(row.alg, exit_set()->alg);
  }
}

TEST_F(ConfluxLink, LinkedWithAnotherNonceClosesThatLegOnly) {
  road_path_t &a = add_client_leg(nonce_);
  road_path_t &b = add_client_leg(nonce_);
  uint8_t other[CONFLUX_NONCE_LEN];
  memset(other, 0x11, sizeof(other));
  conflux_cell_link_t *linked = conflux_cell_new_link(other, 0, 0, 1);
  // Neither leg has opened, so no LINK was sent; this hand-made LINKED reaches A while A still
  // waits under nonce_.
  ASSERT_TRUE(conflux_cell_send_linked(linked, exit_of(a)));
  vek_free(linked);
  run_network();
  EXPECT_TRUE(logs_.has("Received CONFLUX_LINKED but circuit nonce doesn't "
                        "match cell nonce. Closing circuit."));
  EXPECT_TRUE(a.origin->base_.marked_for_close);
  EXPECT_EQ(END_CIRC_REASON_VEKPROTOCOL, a.origin->base_.mark_orig_reason);
  // B shares A's set and nonce, so it shows that the bad cell costs only the circuit it arrived
  // on.
  EXPECT_FALSE(b.origin->base_.marked_for_close);
}

TEST_F(ConfluxLink, LateLinkedRelaunchesThroughTheSameExit) {
  road_path_t &a = add_client_leg(nonce_);
  road_path_t &b = add_client_leg(nonce_);
  conflux_circuit_has_opened(a.origin);
  conflux_circuit_has_opened(b.origin);
  // B's LINKED takes longer than the build timeout.
  b.held = true;
  run_network();
  b.held = false;
  // The clock has to move before the next run delivers B's LINKED. Adding 1000 ms to the current
  // timeout puts B's RTT over the limit whatever that timeout is.
  mono_test_clock::advance_msec(
      int64_t(get_circuit_build_timeout_ms()) + 1000);
  run_network();
  EXPECT_TRUE(logs_.has("Conflux leg RTT is above circuit build time out"));
  EXPECT_TRUE(b.origin->base_.marked_for_close);
  EXPECT_EQ(END_CIRC_REASON_FINISHED, b.origin->base_.mark_orig_reason);
  // The replacement goes to the exit of the leg that is left (its build
  // fails here, with no directory to choose the other hops from).
  EXPECT_TRUE(logs_.has("Launching conflux leg for nonce"));
  conflux_unlinked_t *unlinked = unlinked_pool_get(nonce_, true);
  ASSERT_NE(nullptr, unlinked);
  // The two legs added above count as launches 1 and 2 and the replacement as 3, while only A
  // remains in the list.
  EXPECT_EQ(3u, unlinked->cfx->num_leg_launch);
  EXPECT_EQ(1, smartlist_len(unlinked->legs));
  EXPECT_FALSE(a.origin->base_.marked_for_close);
}

TEST_F(ConfluxLink, LaunchesStopAtTheRetryLimit) {
  // These two legs use up launches 1 and 2 of the 5 allowed.
  add_client_leg(nonce_);
  add_client_leg(nonce_);
  // Launches 3 to 5 count even though their builds fail at once.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(conflux_launch_leg(nonce_));
  EXPECT_FALSE(logs_.has("Maximum number of leg launch reached"));
  EXPECT_EQ(3, logs_.count("Launching conflux leg for nonce"));
  EXPECT_FALSE(conflux_launch_leg(nonce_));
  EXPECT_TRUE(logs_.has("Maximum number of leg launch reached for nonce"));
  // The sixth launch is refused before it logs or counts anything, so the messages stay at 3 and
  // the counter below at 2 + 3 = 5.
  EXPECT_EQ(3, logs_.count("Launching conflux leg for nonce"));
  EXPECT_EQ(5u, unlinked_pool_get(nonce_, true)->cfx->num_leg_launch);
}

TEST_F(ConfluxLink, NewSetWhoseFirstLaunchFailsIsDropped) {
  uint8_t fresh[CONFLUX_NONCE_LEN];
  memset(fresh, 0x42, sizeof(fresh));
  EXPECT_FALSE(conflux_launch_leg(fresh));
  EXPECT_TRUE(logs_.has("Launching new conflux set for nonce"));
  // Closes whatever the failed launch marked, so that the lookup sees the state after cleanup.
  circuit_close_all_marked();
  EXPECT_EQ(nullptr, unlinked_pool_get(fresh, true));
}

// A LINK body for nonce_ with DESIRED_UX.
std::string link_body(const uint8_t *nonce, uint8_t desired_ux = 3) {
  // The layout is version 1, the nonce, 16 zero bytes for the two sequence numbers, then
  // desired_ux: 1 + 32 + 16 + 1 = 50 bytes.
  std::string body(1, '\x01');
  body.append(reinterpret_cast<const char *>(nonce), CONFLUX_NONCE_LEN);
  body.append(16, '\0');
  body.push_back(char(desired_ux));
  return body;
}

// The message borrows BODY's bytes, so callers keep the string in a variable or table row until
// processing is done.
relay_msg_t msg_of(uint8_t command, const std::string &body) {
  relay_msg_t msg{};
  msg.command = command;
  msg.length = uint16_t(body.size());
  msg.body = reinterpret_cast<const uint8_t *>(body.data());
  return msg;
}

TEST_F(ConfluxLink, ExitChecksLinkInOrder) {
  struct row_t {
    const char *name;
    // Prepares path P and returns the circuit the LINK arrives on.
    circuit_t *(*prepare)(road_path_t &p, const uint8_t *nonce);
    std::string body;
    const char *message;
  };
  // Static, because the prepare functions are captureless lambdas converted to plain function
  // pointers and could not reach an ordinary local.
  static edge_connection_t stream{};
  const std::string good = link_body(nonce_);
  // Each row breaks one condition. The last two bodies keep the full 50 bytes, so the desired_ux
  // of 5 or the version of 2 is what fails, not the length.
  const row_t rows[] = {
      {"origin circuit",
       [](road_path_t &p, const uint8_t *) { return &p.origin->base_; },
       good, "Got a CONFLUX_LINK cell on an origin circuit. Closing circuit."},
      {"not an OR purpose",
       [](road_path_t &p, const uint8_t *) {
         exit_of(p)->base_.purpose = CIRCUIT_PURPOSE_REND_POINT_WAITING;
         return &exit_of(p)->base_;
       },
       good, "Got a CONFLUX_LINK cell on a circuit with purpose"},
      {"further hops",
       [](road_path_t &p, const uint8_t *) {
         // The LINK arrives at a relay that still has the exit beyond it. The congestion control
         // is moved there, so the further hop is what gets the LINK refused, and the exit's
         // pointer is cleared so that two circuits never own one object.
         p.relays[1]->base_.ccontrol = exit_of(p)->base_.ccontrol;
         exit_of(p)->base_.ccontrol = nullptr;
         return &p.relays[1]->base_;
       },
       good, "Got a CONFLUX_LINK with further hops. Closing circuit."},
      {"pending nonce",
       [](road_path_t &p, const uint8_t *nonce) {
         // A heap copy, since the circuit owns its pending nonce and NONCE belongs to the fixture.
         exit_of(p)->base_.conflux_pending_nonce =
             static_cast<uint8_t *>(vek_memdup(nonce, CONFLUX_NONCE_LEN));
         return &exit_of(p)->base_;
       },
       good, "Got a CONFLUX_LINK on a circuit with a pending nonce."},
      {"attached streams",
       [](road_path_t &p, const uint8_t *) {
         stream.base_.type = CONN_TYPE_EXIT;
         exit_of(p)->n_streams = &stream;
         return &exit_of(p)->base_;
       },
       good, "Got a CONFLUX_LINK on a circuit with attached streams."},
      {"unparsable body",
       [](road_path_t &p, const uint8_t *) { return &exit_of(p)->base_; },
       link_body(nonce_, 5), "Unable to parse CONFLUX_LINK cell. Closing"},
      {"version 2",
       [](road_path_t &p, const uint8_t *) { return &exit_of(p)->base_; },
       "\x02" + link_body(nonce_).substr(1),
       "Unable to parse CONFLUX_LINK cell."},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    // The last two rows expect nearly the same text, so a capture shared between rows could let
    // one pass on the other's message.
    log_capture logs;
    road_path_t &p = add_path(CIRCUIT_PURPOSE_C_GENERAL);
    circuit_t *circ = row.prepare(p, nonce_);
    const relay_msg_t msg = msg_of(RELAY_COMMAND_CONFLUX_LINK, row.body);
    conflux_process_link(circ, &msg);
    EXPECT_TRUE(logs.has(row.message));
    EXPECT_TRUE(circ->marked_for_close);
    EXPECT_EQ(END_CIRC_REASON_VEKPROTOCOL, circ->mark_orig_reason);
    EXPECT_EQ(nullptr, exit_set());
    // The stream is a static object and must be off the circuit before the circuit is closed and
    // freed.
    exit_of(p)->n_streams = nullptr;
    circuit_close_all_marked();
  }
}

TEST_F(ConfluxLink, LinkClaimingDataTheExitNeverHadClosesTheLeg) {
  road_path_t &p = add_path(CIRCUIT_PURPOSE_C_GENERAL);
  std::string body = link_body(nonce_);
  // last_seqno_sent fills offsets 33 to 40, big-endian, so setting its last byte makes the number
  // 5. The exit has received 0 on this new set, hence the data loss.
  body[40] = 5;  // last_seqno_sent: the client says it sent 5
  const relay_msg_t msg = msg_of(RELAY_COMMAND_CONFLUX_LINK, body);
  conflux_process_link(&exit_of(p)->base_, &msg);
  EXPECT_TRUE(logs_.has("Data loss detected while trying to add a conflux "
                        "leg."));
  EXPECT_TRUE(logs_.has("Conflux unlinked set legs are not validating. "
                        "Tearing it down."));
  EXPECT_TRUE(exit_of(p)->base_.marked_for_close);
  EXPECT_EQ(nullptr, exit_set());
  // The failed set must not linger as unlinked either, or a later LINK with this nonce would find
  // it.
  EXPECT_EQ(nullptr, unlinked_pool_get(nonce_, false));
}

TEST_F(ConfluxLink, AlreadyLinkedExitCircuitRefusesAnotherLink) {
  link_set(2);
  ASSERT_NE(nullptr, exit_set());
  const std::string body = link_body(nonce_);
  const relay_msg_t msg = msg_of(RELAY_COMMAND_CONFLUX_LINK, body);
  // The body is well formed and repeats the set's own nonce, so the refusal comes from the circuit
  // being linked already.
  conflux_process_link(&exit_of(paths_[0])->base_, &msg);
  EXPECT_TRUE(logs_.has("Got a CONFLUX_LINK on an already linked circuit "
                        "Closing circuit."));
}

TEST_F(ConfluxLink, ExitRefusesALegBeyondTheMaximum) {
  networkstatus_set_param_for_testing("cfx_max_legs_set", 3);
  // Applies the parameter just set; the assertion below stops the test if the limit of 3 did not
  // take effect.
  conflux_params_new_consensus(nullptr);
  ASSERT_EQ(3, conflux_params_get_max_legs_set());
  for (int i = 0; i < 4; ++i) add_client_leg(nonce_);
  for (int i = 0; i < 4; ++i) {
    conflux_circuit_has_opened(paths_[i].origin);
    // Running the network after each opening makes the LINKs arrive in path order, so the leg
    // refused is known to be the fourth, paths_[3].
    run_network();
  }
  EXPECT_TRUE(logs_.has("Conflux set has too many legs to link. Rejecting "
                        "this circuit."));
  ASSERT_NE(nullptr, exit_set());
  EXPECT_EQ(3, smartlist_len(exit_set()->legs));
  EXPECT_TRUE(exit_of(paths_[3])->base_.marked_for_close);
  for (int i = 0; i < 3; ++i)
    EXPECT_FALSE(exit_of(paths_[i])->base_.marked_for_close);
}

TEST_F(ConfluxLink, LinkedAckOnAnUnlinkedCircuitIsAProtocolWarning) {
  road_path_t &p = add_path(CIRCUIT_PURPOSE_C_GENERAL);
  // Counted before and after, because a message the peer sends at the wrong time must not be
  // reported as a bug of our own.
  const int bugs_before = logs_.count("Bug");
  conflux_process_linked_ack(&exit_of(p)->base_);
  EXPECT_TRUE(logs_.has("Received a CONFLUX_LINKED_ACK cell on a circuit "
                        "that is notlinked. Closing circuit."));
  EXPECT_EQ(bugs_before, logs_.count("Bug"));
  EXPECT_EQ(END_CIRC_REASON_VEKPROTOCOL,
            exit_of(p)->base_.mark_orig_reason);
}

TEST_F(ConfluxLink, SisterLegsAvoidEachOthersGuardsAndMiddles) {
  add_client_leg(nonce_);
  road_path_t &b = add_client_leg(nonce_);
  // A leg being built is not yet in the set: only its sisters count.
  conflux_unlinked_t *u = unlinked_pool_get(nonce_, true);
  // The pointer is saved before the leg leaves the list, because it is put back at the end.
  void *leg_b = smartlist_get(u->legs, 1);
  smartlist_del_keeporder(u->legs, 1);
  smartlist_t *excluded = smartlist_new();
  conflux_add_guards_to_exclude_list(b.origin, excluded);
  // With B out of the list, A is the only sister, and its guard is the single entry.
  EXPECT_EQ(1, smartlist_len(excluded));
  smartlist_free_all(excluded);
  // Restores the set, so that teardown finds both legs in it.
  smartlist_add(u->legs, leg_b);
}

}  // namespace
