// Marking circuits for close, the end-of-turn free pass, and the texts and
// small queries of the circuit lists.
#include <cstring>
#include <string>

#include "core/or/circuit_test_util.h"
#include "core/or/circuit/circuitlist_internal.h"
#include "core/or/circuit/cpath_build_state_st.h"
#include "core/or/circuit/crypt_path.h"
#include "core/or/circuit/crypt_path_st.h"
#include "core/or/circuit/extend_info.h"
#include "core/or/circuit/extend_info_st.h"
#include "feature/nodelist/networkstatus.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "core/mainloop/connection.h"
#include "core/or/conn_type.h"
#include "core/or/stream/edge_connection_st.h"
#include "support/event_base.h"
#include "support/log_capture.h"

namespace {

// Keys HOP with fixed vek1 material and opens it.
void open_hop(crypt_path_t *hop) {
  uint8_t keys[72];
  memset(keys, 0x5a, sizeof(keys));
  // ASSERT_EQ in a void helper returns only from the helper. On failure the hop stays unopened and
  // the calling test runs on, so a later count or lookup may fail as well.
  ASSERT_EQ(0, cpath_init_circuit_crypto(0, hop, keys, sizeof(keys)));
  hop->state = CPATH_STATE_OPEN;
}

using CircuitMarkTest = CircuitTest;

// Marks a fresh circuit per row and compares two records of the reason: mark_orig_reason keeps the
// argument as passed, while mark_reason holds the cleaned value. For origin circuits that value is
// 0 in all rows here. For relay circuits the 0x200 bit is dropped, so 0x200 | 9 is kept as 521 in
// the one and as 9 in the other.
TEST_F(CircuitMarkTest, ReasonTable) {
  struct row_t {
    const char *name;
    bool origin;
    int reason;
    int mark_reason;
    const char *warning;  // null: none expected
  };
  // The relay rows fix the range ends: 12 is kept, 13 becomes 0 with a warning. With the 0x200
  // bit, 40 also becomes 0 but without a warning. In two's complement -512 is 0xFFFFFE00, which
  // has the 0x200 bit set too, so its row makes sure that a negative value is still warned about
  // and not taken for a flagged reason.
  const row_t rows[] = {
      {"origin sends no reason", true, 8, 0, nullptr},
      {"origin closes at origin", true, -1, 0, nullptr},
      {"origin out of range is quiet", true, 40, 0, nullptr},
      {"relay plain reason", false, 3, 3, nullptr},
      {"relay remote flag dropped", false, 0x200 | 9, 9, nullptr},
      {"relay remote out of range quiet", false, 0x200 | 40, 0, nullptr},
      {"relay out of range", false, 40, 0, "Reason 40 out of range"},
      {"relay highest reason", false, 12, 12, nullptr},
      {"relay just above", false, 13, 0, "Reason 13 out of range"},
      {"relay at origin", false, -1, 0, "Specified 'at-origin' non-reason"},
      {"relay negative", false, -2, 0, "Reason -2 out of range"},
      {"relay negative with flag bits", false, -512, 0,
       "Reason -512 out of range"},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    circuit_t *circ =
        row.origin ? &new_origin()->base_ : &new_relay()->base_;
    // Declared after the circuit is made and anew in each row, so that only the messages of this
    // one marking are counted.
    log_capture logs;
    circuit_mark_for_close(circ, row.reason);
    EXPECT_NE(0, circ->marked_for_close);
    // Only a part of the name is looked for, because a recorded source path may carry a directory
    // that depends on the build.
    EXPECT_NE(nullptr, strstr(circ->mark_file, "circuitlist_close_test"));
    EXPECT_EQ(row.mark_reason, circ->mark_reason);
    EXPECT_EQ(row.reason, circ->mark_orig_reason);
    EXPECT_EQ(1, logs.count("marked for close at"));
    if (row.warning)
      EXPECT_TRUE(logs.has(LOG_WARN, row.warning));
    else
      EXPECT_FALSE(logs.has(LOG_WARN, ""));
    // The circuits of earlier rows are still waiting in this list, since no free pass runs between
    // rows. Membership is therefore checked, not length.
    EXPECT_TRUE(smartlist_contains(circuits_pending_close, circ));
  }
}

TEST_F(CircuitMarkTest, ProtocolViolationsAreCounted) {
  // The counter is a global that may already hold counts from earlier tests in the same process,
  // so only its growth by one is checked.
  const uint64_t before = circ_n_proto_violation;
  circuit_mark_for_close(&new_relay()->base_, END_CIRC_REASON_VEKPROTOCOL);
  EXPECT_EQ(before + 1, circ_n_proto_violation);
}

TEST_F(CircuitMarkTest, DuplicateMarkKeepsTheFirst) {
  circuit_t *circ = &new_relay()->base_;
  circuit_mark_for_close(circ, END_CIRC_REASON_TIMEOUT);
  // The first mark's value is saved because a second mark that took effect would replace it with
  // 77.
  const uint16_t line = circ->marked_for_close;
  log_capture logs;
  // The underscored function is called directly so that line and file are known, which lets the
  // warning text be matched in full up to the place of the first mark.
  circuit_mark_for_close_(circ, END_CIRC_REASON_FINISHED, 77, "elsewhere.cc");
  EXPECT_TRUE(logs.has(LOG_WARN, "Duplicate call to circuit_mark_for_close "
                                 "at elsewhere.cc:77 (first at "));
  EXPECT_EQ(line, circ->marked_for_close);
  EXPECT_EQ(END_CIRC_REASON_TIMEOUT, circ->mark_reason);
  // With a second entry, the free pass would meet the same circuit twice.
  EXPECT_EQ(1, smartlist_len(circuits_pending_close));
}

TEST_F(CircuitMarkTest, SplicedPartnerIsMarkedToo) {
  or_circuit_t *a = new_relay(CIRCUIT_PURPOSE_REND_POINT_JOINED);
  or_circuit_t *b = new_relay(CIRCUIT_PURPOSE_REND_POINT_JOINED);
  // The splice is a pair of raw pointers that must agree in both directions, so both sides are set
  // by hand.
  a->rend_splice = b;
  b->rend_splice = a;
  // Only one side is marked, and with the 0x200 bit. The partner gets the bare reason even in
  // mark_orig_reason, so the bit is not passed across the splice. Both pointers are cleared as
  // well; otherwise freeing one circuit would leave the other pointing at released memory.
  circuit_mark_for_close(&a->base_, 0x200 | END_CIRC_REASON_REQUESTED);
  EXPECT_NE(0, b->base_.marked_for_close);
  EXPECT_EQ(END_CIRC_REASON_REQUESTED, b->base_.mark_reason);
  EXPECT_EQ(END_CIRC_REASON_REQUESTED, b->base_.mark_orig_reason);
  EXPECT_EQ(nullptr, a->rend_splice);
  EXPECT_EQ(nullptr, b->rend_splice);
}

TEST_F(CircuitMarkTest, MarkingLeavesThePendingChannelList) {
  origin_circuit_t *circ = new_origin();
  // Entering CHAN_WAIT through circuit_set_state is what puts the circuit on
  // circuits_pending_chans. Writing the state field directly would leave the list untouched and
  // the check after marking without meaning.
  circuit_set_state(&circ->base_, CIRCUIT_STATE_CHAN_WAIT);
  EXPECT_TRUE(smartlist_contains(circuits_pending_chans, circ));
  circuit_mark_for_close(&circ->base_, END_CIRC_REASON_CONNECTFAILED);
  // Marking has to take the circuit out at once: an entry left behind would dangle after the free
  // pass.
  EXPECT_FALSE(smartlist_contains(circuits_pending_chans, circ));
  assert_circuit_ok(&circ->base_);
}

using CircuitFreeTest = CircuitTest;

// Follows one relay circuit, id 5 toward an open channel and id 7 toward a closing one, through
// marking, freeing and the writing of the DESTROY. The id query answers 1 while a circuit holds
// the id, 2 while it is only reserved, and 0 when it is free.
TEST_F(CircuitFreeTest, DestroyOnlyOnUsableChannels) {
  channel_t *open = new_channel();
  channel_t *closing = new_channel();
  closing->state = CHANNEL_STATE_CLOSING;
  or_circuit_t *circ = or_circuit_new(5, open);
  circ->base_.purpose = CIRCUIT_PURPOSE_OR_RELAY;
  circuit_set_n_circid_chan(&circ->base_, 7, closing);
  // The handle is a weak reference: it still finds the circuit after marking, gives null once the
  // circuit is freed, and has to be freed by its holder in either case.
  circuit_handle_t *handle = circuit_handle_new(&circ->base_);

  circuit_mark_for_close(&circ->base_, END_CIRC_REASON_FINISHED);
  // Marking alone releases nothing. The id stays taken by the circuit, although the ordinary
  // lookup already hides it.
  EXPECT_EQ(1, circuit_id_in_use_on_channel(5, open));
  EXPECT_EQ(nullptr, circuit_get_by_circid_channel(5, open));
  EXPECT_EQ(&circ->base_, circuit_handle_get(handle));
  log_capture logs;
  circuit_close_all_marked();

  EXPECT_TRUE(logs.has("has been freed."));
  EXPECT_EQ(nullptr, circuit_handle_get(handle));
  circuit_handle_free(handle);
  // The DESTROY queued toward the open channel keeps its id reserved...
  EXPECT_EQ(2, circuit_id_in_use_on_channel(5, open));
  EXPECT_EQ(approx_time(), circuit_id_when_marked_unusable_on_channel(5, open));
  // ...while nothing was sent toward the closing one.
  EXPECT_EQ(0, circuit_id_in_use_on_channel(7, closing));
  // The reserved id 5 does not count as a circuit, so the channel's count drops to zero even while
  // the id is still unusable.
  EXPECT_EQ(0, open->num_p_circuits);
  EXPECT_EQ(0, closing->num_n_circuits);
  EXPECT_EQ(0, smartlist_len(circuit_get_global_list()));
  EXPECT_EQ(0, smartlist_len(circuits_pending_close));
  // Once the DESTROY is written, the id is free again.
  channel_note_destroy_not_pending(open, 5);
  EXPECT_EQ(0, circuit_id_in_use_on_channel(5, open));
  EXPECT_EQ(0u, or_circuit_get_total_allocation());
}

TEST_F(CircuitFreeTest, PendingWorkerJobKeepsTaggedMemory) {
  or_circuit_t *circ = new_relay();
  // The address serves only as a non-null job pointer. It must not be dereferenced as a job, since
  // an int lies behind it.
  static int job_stand_in;
  circ->pending_cpu_job = reinterpret_cast<workqueue_entry_t *>(&job_stand_in);
  circuit_mark_for_close(&circ->base_, END_CIRC_REASON_RESOURCELIMIT);
  circuit_close_all_marked();
  // The worker's reply still holds the memory: wiped and tagged.
  EXPECT_EQ(DEAD_CIRCUIT_MAGIC, circ->base_.magic);
  // The bytes are read through a uint8_t pointer starting at an or_circuit_t field, which shows
  // that the wipe reaches past base_.
  const auto *bytes = reinterpret_cast<const uint8_t *>(&circ->p_circ_id);
  EXPECT_EQ(0xAA, bytes[0]);
  // The test takes the place of the worker's reply here and releases the memory itself. A plain
  // free is enough, because the free pass has already taken the circuit apart.
  vek_free_(circ);
}

TEST_F(CircuitFreeTest, ListIndexesStayRight) {
  origin_circuit_t *a = new_origin();
  or_circuit_t *b = new_relay();
  origin_circuit_t *c = new_origin();
  EXPECT_EQ(a, circuit_get_by_global_id(a->global_identifier));
  circuit_mark_for_close(&a->base_, END_CIRC_REASON_FINISHED);
  // A marked circuit is no longer found by its identifier, though it still exists. This has to be
  // read before the free pass, after which a points to released memory.
  EXPECT_EQ(nullptr, circuit_get_by_global_id(a->global_identifier));
  // The last circuit fills the freed slot: the global list {a, b, c} becomes {c, b}, so c's stored
  // index goes from 2 to 0 and b's stays 1. The origin list {a, c} becomes {c}. A stale index
  // would make a later removal hit the wrong entry.
  circuit_close_all_marked();
  smartlist_t *list = circuit_get_global_list();
  ASSERT_EQ(2, smartlist_len(list));
  EXPECT_EQ(&c->base_, smartlist_get(list, 0));
  EXPECT_EQ(0, c->base_.global_list_index);
  EXPECT_EQ(1, b->base_.global_list_index);
  EXPECT_EQ(0, c->origin_list_index);
  // Null starts the search from the beginning, and passing a result continues behind it, so c is
  // found once and then the search ends.
  EXPECT_EQ(c, circuit_get_next_by_purpose(nullptr, CIRCUIT_PURPOSE_C_GENERAL));
  EXPECT_EQ(nullptr, circuit_get_next_by_purpose(c, CIRCUIT_PURPOSE_C_GENERAL));
}

using CircuitTextTest = CircuitTest;

TEST_F(CircuitTextTest, StatesAndPurposes) {
  EXPECT_STREQ("doing handshakes", circuit_state_to_string(0));
  EXPECT_STREQ("open", circuit_state_to_string(4));
  {
    log_capture logs;
    // State 5 is the first number past the known states. It gives a text holding the number and a
    // warning, not a null pointer.
    EXPECT_STREQ("unknown state [5]", circuit_state_to_string(5));
    EXPECT_TRUE(logs.has(LOG_WARN, "Unknown circuit state 5"));
  }
  struct row_t {
    uint8_t purpose;
    const char *controller;
    const char *hs_state;
    const char *text;
  };
  // Purposes 0 and 27 have no name of their own, so both texts fall back to one made from the
  // number. A null hs_state means that the purpose has no onion service state to report.
  const row_t rows[] = {
      {1, "SERVER", nullptr, "Circuit at relay"},
      {4, "SERVER", "OR_HS_R_JOINED", "Acting as rendezvous (established)"},
      {5, "GENERAL", nullptr, "General-purpose client"},
      {13, "HS_CLIENT_HSDIR", "HSCI_CONNECTING",
       "Hidden service client: Fetching HS descriptor"},
      {26, "CONFLUX_LINKED", nullptr, "Linked conflux circuit"},
      {0, "UNKNOWN_0", nullptr, "UNKNOWN_0"},
      {27, "UNKNOWN_27", nullptr, "UNKNOWN_27"},
  };
  for (const row_t &row : rows) {
    // The cast makes the trace show a number; streamed as uint8_t, the purpose would come out as a
    // character.
    SCOPED_TRACE(int(row.purpose));
    EXPECT_STREQ(row.controller,
                 circuit_purpose_to_controller_string(row.purpose));
    EXPECT_STREQ(row.text, circuit_purpose_to_string(row.purpose));
    // Building a std::string from a null pointer is undefined, so null is replaced by "-" on both
    // sides before comparing.
    EXPECT_EQ(std::string(row.hs_state ? row.hs_state : "-"),
              std::string(circuit_purpose_to_controller_hs_state_string(
                              row.purpose)
                              ? circuit_purpose_to_controller_hs_state_string(
                                    row.purpose)
                              : "-"));
  }
}

TEST_F(CircuitTextTest, NewCircuitsWindowsAndBudget) {
  // The parameter asks for 50 but the new circuit gets 100, so small values are raised to a lower
  // bound. The deliver window does not follow the parameter and stays at 1000.
  networkstatus_set_param_for_testing("circwindow", 50);
  origin_circuit_t *circ = new_origin();
  EXPECT_EQ(100, circ->base_.package_window);
  EXPECT_EQ(1000, circ->base_.deliver_window);
  EXPECT_TRUE(circ->relay_early_left == 7 || circ->relay_early_left == 8);
  // The parameters outlive the circuit, so they are cleared before the default of 1000 is checked
  // and before other tests run.
  networkstatus_clear_params_for_testing();
  EXPECT_EQ(1000, circuit_initial_package_window());
  EXPECT_EQ(8u, new_relay()->relay_early_left);
}

TEST_F(CircuitTextTest, CpathHops) {
  origin_circuit_t *circ = new_origin();
  EXPECT_EQ(nullptr, circuit_get_cpath_hop(circ, 1));
  EXPECT_EQ(0, circuit_get_cpath_len(nullptr));
  extend_info_t *ei = extend_info_new("hop", nullptr, nullptr, nullptr,
                                      nullptr, 0, nullptr);
  // The extend info stays the caller's: it is passed for three hops, freed once, and the hops are
  // used afterwards.
  for (int i = 0; i < 3; ++i) cpath_append_hop(&circ->cpath, ei);
  extend_info_free(ei);
  crypt_path_t *hops[3] = {circ->cpath, circ->cpath->next,
                           circ->cpath->next->next};
  open_hop(hops[0]);
  open_hop(hops[1]);
  EXPECT_EQ(3, circuit_get_cpath_len(circ));
  EXPECT_EQ(2, circuit_get_cpath_opened_len(circ));
  // Hops are numbered from 1, so 1 and 3 give the first and last hop, while 0 and 4 give null. The
  // third hop is found although it is not open.
  EXPECT_EQ(hops[0], circuit_get_cpath_hop(circ, 1));
  EXPECT_EQ(hops[2], circuit_get_cpath_hop(circ, 3));
  EXPECT_EQ(nullptr, circuit_get_cpath_hop(circ, 4));
  EXPECT_EQ(nullptr, circuit_get_cpath_hop(circ, 0));
  assert_circuit_ok(&circ->base_);
}

}  // namespace

namespace {

class CircuitCannibalizeTest : public CircuitTest {
 protected:
  void SetUp() override {
    CircuitTest::SetUp();
    options_.get()->UseEntryGuards_ = 0;
  }
  // An open, clean, general three-hop circuit whose hops have identities
  // 1, 2 and 3.
  origin_circuit_t *new_candidate() {
    origin_circuit_t *circ = new_origin();
    circ->base_.state = CIRCUIT_STATE_OPEN;
    // Zeroed memory leaves need_uptime and the other build flags off. The rows that ask for uptime
    // or an internal circuit rely on this to be refused.
    circ->build_state = static_cast<cpath_build_state_t *>(
        vek_calloc(1, sizeof(cpath_build_state_t)));
    circ->build_state->desired_path_len = 3;
    for (int i = 0; i < 3; ++i) {
      extend_info_t *ei = make_extend_info(char(i + 1));
      cpath_append_hop(&circ->cpath, ei);
      extend_info_free(ei);
    }
    crypt_path_t *hop = circ->cpath;
    // The path is a ring, so the end is reached when next leads back to the first hop. Testing
    // that condition before the first pass would end the loop at once.
    do {
      open_hop(hop);
      hop = hop->next;
    } while (hop != circ->cpath);
    return circ;
  }
  static extend_info_t *make_extend_info(char id) {
    uint8_t digest[DIGEST_LEN];
    memset(digest, id, sizeof(digest));
    return extend_info_new("hop", digest, nullptr, nullptr, nullptr, 0,
                           nullptr);
  }
};

// Each row changes one property of an otherwise reusable circuit, or one part of the request. Exit
// 9 is not among hops 1, 2 and 3 and can be added behind them; exit 2 is already the middle hop
// and rules the circuit out.
TEST_F(CircuitCannibalizeTest, SkipsWhatCannotBeReused) {
  struct row_t {
    const char *name;
    // The lambdas capture nothing, so they convert to this plain function pointer.
    void (*spoil)(origin_circuit_t *);
    int flags;
    char exit_id;  // 0: no exit asked
    bool found;
  };
  const row_t rows[] = {
      {"clean candidate", [](origin_circuit_t *) {}, 0, 0, true},
      {"exit elsewhere", [](origin_circuit_t *) {}, 0, 9, true},
      {"exit on the path", [](origin_circuit_t *) {}, 0, 2, false},
      {"carried a stream",
       [](origin_circuit_t *c) { c->base_.dirty_since = 1; }, 0, 0, false},
      {"no RELAY_EARLY left",
       [](origin_circuit_t *c) { c->relay_early_left = 0; }, 0, 0, false},
      {"isolated", [](origin_circuit_t *c) { c->isolation_values_set = 1; },
       0, 0, false},
      {"unusable",
       [](origin_circuit_t *c) { c->unusable_for_new_streams = 1; }, 0, 0,
       false},
      {"not open", [](origin_circuit_t *c) { c->base_.state = 0; }, 0, 0,
       false},
      {"short path",
       [](origin_circuit_t *c) { c->build_state->desired_path_len = 2; }, 0,
       0, false},
      {"lacks uptime", [](origin_circuit_t *) {}, LAUNCH_NEED_UPTIME, 0,
       false},
      {"internal differs", [](origin_circuit_t *) {}, LAUNCH_IS_INTERNAL,
       0, false},
      {"other purpose",
       [](origin_circuit_t *c) { c->base_.purpose = CIRCUIT_PURPOSE_TESTING; },
       0, 0, false},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    origin_circuit_t *circ = new_candidate();
    row.spoil(circ);
    extend_info_t *exit = row.exit_id ? make_extend_info(row.exit_id) : nullptr;
    EXPECT_EQ(row.found ? circ : nullptr,
              circuit_find_to_cannibalize(CIRCUIT_PURPOSE_C_GENERAL, exit,
                                          row.flags));
    vek_free_(exit);
    // The circuit is freed before the next row. Otherwise the clean candidate of the first row
    // would still be found in the rows that expect nothing.
    circuit_mark_for_close(&circ->base_, END_CIRC_REASON_FINISHED);
    circuit_close_all_marked();
  }
}

TEST_F(CircuitCannibalizeTest, PrefersNoUptimeWhenNoneIsAsked) {
  // The circuit with uptime is made first, so taking simply the first match would return it. Both
  // would serve a request without flags; the plain one is chosen and the other kept for requests
  // that need uptime.
  origin_circuit_t *with_uptime = new_candidate();
  with_uptime->build_state->need_uptime = 1;
  origin_circuit_t *plain = new_candidate();
  EXPECT_EQ(plain, circuit_find_to_cannibalize(CIRCUIT_PURPOSE_C_GENERAL,
                                               nullptr, 0));
  EXPECT_EQ(with_uptime,
            circuit_find_to_cannibalize(CIRCUIT_PURPOSE_C_GENERAL, nullptr,
                                        LAUNCH_NEED_UPTIME));
}

TEST_F(CircuitCannibalizeTest, OnionServicePurposesTakeVanguardCircuits) {
  origin_circuit_t *general = new_candidate();
  // An open general circuit is present and still refused. Once a vanguard circuit exists it is
  // taken for this purpose, while a general request goes on getting the general one.
  EXPECT_EQ(nullptr, circuit_find_to_cannibalize(CIRCUIT_PURPOSE_C_INTRODUCING,
                                                 nullptr, 0));
  origin_circuit_t *vanguard = new_candidate();
  vanguard->base_.purpose = CIRCUIT_PURPOSE_HS_VANGUARDS;
  EXPECT_EQ(vanguard, circuit_find_to_cannibalize(
                          CIRCUIT_PURPOSE_C_INTRODUCING, nullptr, 0));
  EXPECT_EQ(general, circuit_find_to_cannibalize(CIRCUIT_PURPOSE_C_GENERAL,
                                                 nullptr, 0));
}

}  // namespace

namespace {

using CircuitUnlinkTest = CircuitTest;

// The dying channel is the previous hop of one circuit (id 3) and the next hop of another (id 6),
// each with its other end on the surviving channel. A third circuit, id 7, does not touch the
// dying channel and must stay unmarked.
TEST_F(CircuitUnlinkTest, ClosingChannelClosesItsCircuits) {
  channel_t *dying = new_channel();
  channel_t *other = new_channel();
  dying->reason_for_closing = CHANNEL_CLOSE_FROM_BELOW;
  or_circuit_t *from_dying = or_circuit_new(3, dying);
  from_dying->base_.purpose = CIRCUIT_PURPOSE_OR_RELAY;
  circuit_set_n_circid_chan(&from_dying->base_, 4, other);
  or_circuit_t *to_dying = or_circuit_new(5, other);
  to_dying->base_.purpose = CIRCUIT_PURPOSE_OR_RELAY;
  circuit_set_n_circid_chan(&to_dying->base_, 6, dying);
  or_circuit_t *elsewhere = or_circuit_new(7, other);
  elsewhere->base_.purpose = CIRCUIT_PURPOSE_OR_RELAY;

  circuit_unlink_all_from_channel(dying, END_CIRC_REASON_CHANNEL_CLOSED);
  EXPECT_EQ(0, dying->num_n_circuits);
  EXPECT_EQ(0, dying->num_p_circuits);
  EXPECT_EQ(nullptr, from_dying->p_chan);
  EXPECT_EQ(nullptr, to_dying->base_.n_chan);
  // The next hop closed below us: the peer's doing, which controllers see.
  EXPECT_EQ(END_CIRC_REASON_CHANNEL_CLOSED, from_dying->base_.mark_reason);
  // The 0x200 bit is added for the circuit that lost its next hop and survives only in
  // mark_orig_reason; mark_reason holds the bare value.
  EXPECT_EQ(0x200 | END_CIRC_REASON_CHANNEL_CLOSED,
            to_dying->base_.mark_orig_reason);
  EXPECT_EQ(END_CIRC_REASON_CHANNEL_CLOSED, to_dying->base_.mark_reason);
  EXPECT_EQ(0, elsewhere->base_.marked_for_close);

  circuit_close_all_marked();
  // DESTROYs went out on the surviving channel only.
  EXPECT_EQ(2, circuit_id_in_use_on_channel(4, other));
  // Ids 4 and 5 are now reserved without a circuit, hence 2, while id 7 still belongs to its
  // circuit, hence 1. The counts agree: one previous-hop circuit is left and no next-hop circuit.
  EXPECT_EQ(2, circuit_id_in_use_on_channel(5, other));
  EXPECT_EQ(1, circuit_id_in_use_on_channel(7, other));
  EXPECT_EQ(1, other->num_p_circuits);
  EXPECT_EQ(0, other->num_n_circuits);
}

}  // namespace

namespace {

using CircuitStreamsTest = CircuitTest;

TEST_F(CircuitStreamsTest, ResolvingStreamsAreEndedWithTheirCircuit) {
  ensure_event_base();
  or_circuit_t *circ = new_relay();
  edge_connection_t *stream = edge_connection_new(CONN_TYPE_EXIT, AF_INET);
  stream->base_.state = EXIT_CONN_STATE_RESOLVING;
  stream->base_.purpose = EXIT_PURPOSE_CONNECT;
  stream->base_.linked = 1;  // no socket needed in the array
  connection_add(&stream->base_);
  stream->base_.linked = 0;
  // Stream and circuit point at each other, and both links are set by hand. The stream's link must
  // be null after the free pass, or it would point at a freed circuit.
  stream->on_circuit = &circ->base_;
  circ->resolving_streams = stream;

  circuit_mark_for_close(&circ->base_, END_CIRC_REASON_DESTROYED);
  circuit_close_all_marked();
  EXPECT_NE(0, stream->base_.marked_for_close);
  EXPECT_TRUE(stream->edge_has_sent_end);
  EXPECT_EQ(5 | 0x400, stream->end_reason);
  EXPECT_EQ(nullptr, stream->on_circuit);
  // The stream is marked but still allocated at this point, so the test releases all connections
  // itself.
  connection_free_all();
}

}  // namespace
