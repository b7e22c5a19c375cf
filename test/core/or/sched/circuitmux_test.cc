// The circuit multiplexer with the EWMA policy and the channel flush, on
// fake channels and circuits.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <unordered_map>

#include "core/or/sched/circuitmux.h"
#include "core/or/circuitmux_test_util.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "support/log_capture.h"

namespace {

// Tests of the circuit multiplexer, which keeps a cell count per circuit and asks its policy whose
// cell goes next, and of the flush that moves cells from circuit queues to a channel. A typical
// test attaches circuits to fake channels, queues cells, flushes, and compares the multiplexer's
// counts with the queues and the written cells. Counts and queues are separate state that must
// move together; some tests part them on purpose to see how the code recovers. A recording policy
// checks which notifications are sent and in what order, and the last test mixes the operations at
// random.
class CircuitMux : public mux_fixture {};

TEST_F(CircuitMux, AttachRefreshesCountsWithoutASecondEntry) {
  channel_t *chan = new_channel();
  circuit_t *circ = new_origin_circuit();
  circuit_set_n_circid_chan(circ, 7, chan);
  EXPECT_EQ(circuitmux_num_circuits(chan->cmux), 1u);
  // Attached and active are different states: a circuit without cells has an entry but is not
  // offered for sending.
  EXPECT_EQ(circuitmux_num_active_circuits(chan->cmux), 0u);
  EXPECT_FALSE(circuitmux_is_circuit_active(chan->cmux, circ));

  queue_cells(circ, CELL_DIRECTION_OUT, 3);
  EXPECT_TRUE(circuitmux_is_circuit_active(chan->cmux, circ));
  EXPECT_EQ(circuitmux_num_cells_for_circuit(chan->cmux, circ), 3u);
  // Setting the same count again changes nothing.
  circuitmux_set_num_cells(chan->cmux, circ, 3);
  EXPECT_EQ(circuitmux_num_active_circuits(chan->cmux), 1u);
  check_mux(chan);

  // A second attach refreshes the count from the queue.
  drop_cells(circ, CELL_DIRECTION_OUT, 0);
  circuit_t *same = circ;
  log_capture logs;
  circuitmux_attach_circuit(chan->cmux, same, CELL_DIRECTION_OUT);
  EXPECT_TRUE(logs.has("was already attached"));
  EXPECT_EQ(circuitmux_num_circuits(chan->cmux), 1u);
  // The count is replaced by the queue's length and not added to it, so it stays 3 and does not
  // become 6.
  EXPECT_EQ(circuitmux_num_cells(chan->cmux), 3u);
  EXPECT_EQ(circuitmux_attached_circuit_direction(chan->cmux, circ),
            CELL_DIRECTION_OUT);
  check_mux(chan);

  drop_cells(circ, CELL_DIRECTION_OUT, 3);
  EXPECT_EQ(circuitmux_num_active_circuits(chan->cmux), 0u);
  EXPECT_EQ(circuitmux_num_cells(chan->cmux), 0u);
  check_mux(chan);
}

TEST_F(CircuitMux, RelayCircuitAttachesInBothDirections) {
  channel_t *prev = new_channel();
  channel_t *next = new_channel(false);
  or_circuit_t *circ = new_or_circuit();
  // The previous hop is the IN side and the next hop the OUT side, so one circuit has an entry in
  // two multiplexers, each with its own count. The id here has its top bit set and needs the wide
  // ids of PREV, while 5 also fits the narrow ids of NEXT.
  circuit_set_p_circid_chan(circ, 0x80000001u, prev);
  circuit_set_n_circid_chan(&circ->base_, 5, next);
  queue_cells(&circ->base_, CELL_DIRECTION_IN, 2);
  queue_cells(&circ->base_, CELL_DIRECTION_OUT, 1);
  EXPECT_EQ(circuitmux_attached_circuit_direction(prev->cmux, &circ->base_),
            CELL_DIRECTION_IN);
  EXPECT_EQ(circuitmux_attached_circuit_direction(next->cmux, &circ->base_),
            CELL_DIRECTION_OUT);
  EXPECT_EQ(circuitmux_num_cells(prev->cmux), 2u);
  EXPECT_EQ(circuitmux_num_cells(next->cmux), 1u);

  // The limit of 10 is only an upper bound; the flush returns the number of cells it really sent.
  EXPECT_EQ(channel_flush_from_first_active_circuit(prev, 10), 2);
  EXPECT_EQ(channel_flush_from_first_active_circuit(next, 10), 1);
  ASSERT_EQ(fake(prev)->written.size(), 2u);
  EXPECT_EQ(fake(prev)->written[0].circ_id, 0x80000001u);
  ASSERT_EQ(fake(next)->written.size(), 1u);
  EXPECT_EQ(fake(next)->written[0].circ_id, 5u);
  check_mux(prev);
  check_mux(next);

  // Detaching one end leaves the other attached; a second detach does
  // nothing.
  circuit_set_n_circid_chan(&circ->base_, 0, nullptr);
  EXPECT_FALSE(circuitmux_is_circuit_attached(next->cmux, &circ->base_));
  EXPECT_TRUE(circuitmux_is_circuit_attached(prev->cmux, &circ->base_));
  // This detaches at the multiplexer only; unlike the call above, it is not told through the
  // circuit's own channel link. The repeated call must find no entry and leave the counts alone.
  circuitmux_detach_circuit(prev->cmux, &circ->base_);
  circuitmux_detach_circuit(prev->cmux, &circ->base_);
  EXPECT_EQ(circuitmux_num_circuits(prev->cmux), 0u);
  check_mux(prev);
}

TEST_F(CircuitMux, TransmittingTheWholeCountMakesTheCircuitInactive) {
  channel_t *chan = new_channel();
  circuit_t *circ = new_origin_circuit();
  circuit_set_n_circid_chan(circ, 9, chan);
  queue_cells(circ, CELL_DIRECTION_OUT, 2);
  // A report of zero cells must change neither the count nor the active state.
  circuitmux_notify_xmit_cells(chan->cmux, circ, 0);
  EXPECT_EQ(circuitmux_num_cells(chan->cmux), 2u);
  circuitmux_notify_xmit_cells(chan->cmux, circ, 2);
  EXPECT_EQ(circuitmux_num_cells(chan->cmux), 0u);
  EXPECT_FALSE(circuitmux_is_circuit_active(chan->cmux, circ));
  // The policy counted both cells before the circuit left its heap.
  EXPECT_GT(ewma_count(chan, circ), 1.9);
  check_mux(chan);
  // The notification lowers only the multiplexer's count. The two cells are still in the circuit's
  // queue and are dropped here so that both agree again.
  drop_cells(circ, CELL_DIRECTION_OUT, 2);
}

// DESTROY cells and circuit cells alternate one for one.
TEST_F(CircuitMux, DestroyCellsAlternateWithCircuitCells) {
  struct row_t {
    const char *name;
    int destroys;
    int circuit_cells;
    int max;
    const char *expected;
  };
  // A waiting DESTROY goes first, then the two kinds take turns until one runs out or the limit is
  // reached. In the first row the four slots become D, C, D, C and three circuit cells stay
  // queued; in the third the only DESTROY is followed by three circuit cells. The string's length
  // is also the expected return value of the flush.
  const row_t rows[] = {
      {"two destroys beside a busy circuit", 2, 5, 4, "DCDC"},
      {"destroys alone", 2, 0, 4, "DD"},
      {"destroys run out", 1, 3, 4, "DCCC"},
      {"circuit alone", 0, 2, 4, "CC"},
      {"nothing", 0, 0, 4, ""},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    channel_t *chan = new_channel();
    fake(chan)->queued_writes = true;  // nothing goes out at once
    // The circuit is attached even in rows without circuit cells, so those rows also show that an
    // idle entry is not picked.
    circuit_t *circ = new_origin_circuit();
    circuit_set_n_circid_chan(circ, 77, chan);
    queue_cells(circ, CELL_DIRECTION_OUT, row.circuit_cells);
    for (int i = 0; i < row.destroys; ++i)
      channel_send_destroy(uint32_t(100 + i), chan, 3 + i);
    EXPECT_EQ(circuitmux_num_cells(chan->cmux),
              unsigned(row.destroys + row.circuit_cells));
    EXPECT_EQ(channel_flush_from_first_active_circuit(chan, row.max),
              int(strlen(row.expected)));
    EXPECT_EQ(written_kinds(chan), row.expected);
    // Ids and reasons both rise with the order of queuing, so matching each against the running
    // index shows that DESTROY cells leave first in, first out.
    int destroy_index = 0;
    for (const written_cell_t &w : fake(chan)->written) {
      if (w.command != CELL_DESTROY)
        continue;
      EXPECT_EQ(w.circ_id, uint32_t(100 + destroy_index));
      EXPECT_EQ(w.first_payload_byte, 3 + destroy_index);
      ++destroy_index;
    }
    check_mux(chan);
    // The first row still has cells queued at this point, so the detach also covers an active
    // circuit.
    circuit_set_n_circid_chan(circ, 0, nullptr);
  }
}

TEST_F(CircuitMux, DestroyGoesOutAtOnceOnAnIdleChannel) {
  for (bool wide : {true, false}) {
    SCOPED_TRACE(wide ? "wide ids" : "narrow ids");
    channel_t *chan = new_channel(wide);
    // The id fits in 16 bits, so the same value works for both id widths. The reason, 5, travels
    // as the first payload byte.
    channel_send_destroy(0x1234, chan, 5);
    ASSERT_EQ(fake(chan)->written.size(), 1u);
    EXPECT_EQ(fake(chan)->written[0].circ_id, 0x1234u);
    EXPECT_EQ(fake(chan)->written[0].command, CELL_DESTROY);
    EXPECT_EQ(fake(chan)->written[0].first_payload_byte, 5);
    EXPECT_EQ(circuitmux_num_cells(chan->cmux), 0u);
    // Sent, so the id is free again and the balance is even.
    EXPECT_EQ(circuit_id_in_use_on_channel(0x1234, chan), 0);
    EXPECT_EQ(circuitmux_count_queued_destroy_cells(chan, chan->cmux), 0);
  }
}

TEST_F(CircuitMux, QueuedDestroysHoldTheirIdsAndAreCounted) {
  channel_t *chan = new_channel();
  // With writes already queued the channel does not take the DESTROY at once, so it waits in the
  // multiplexer and its id must not be given to a new circuit.
  fake(chan)->queued_writes = true;
  channel_send_destroy(11, chan, 1);
  channel_send_destroy(12, chan, 1);
  // The result is 2 and not merely nonzero: an id held by a waiting DESTROY is told apart from a
  // free one, which gives 0.
  EXPECT_EQ(circuit_id_in_use_on_channel(11, chan), 2);
  log_capture logs;
  // This must run before the ids are released: the same capture serves both counts, and the
  // discrepancy logged by the second would make the check below fail.
  EXPECT_EQ(circuitmux_count_queued_destroy_cells(chan, chan->cmux), 2);
  EXPECT_FALSE(logs.has("Discrepancy"));
  // Releasing the ids while the DESTROYs still wait shows up as a
  // discrepancy.
  circuitmux_mark_destroyed_circids_usable(chan->cmux, chan);
  EXPECT_EQ(circuit_id_in_use_on_channel(11, chan), 0);
  EXPECT_EQ(circuitmux_count_queued_destroy_cells(chan, chan->cmux), 2);
  EXPECT_TRUE(logs.has("  Discrepancy in counts for queued destroy cells on "
                       "circuitmux. n=2. queue_size=2. manual_total=2. "
                       "manual_total_in_map=0."));
}

TEST_F(CircuitMux, FailedWriteClosesTheChannelAndKeepsCountsExact) {
  channel_t *chan = new_channel();
  circuit_t *circ = new_origin_circuit();
  circuit_set_n_circid_chan(circ, 3, chan);
  queue_cells(circ, CELL_DIRECTION_OUT, 4);
  fake(chan)->fail_writes = true;
  // The first write fails and the flush stops there with nothing sent. The cell it had taken is
  // gone from the queue and from the count alike, so both show 3 and not 4.
  EXPECT_EQ(channel_flush_from_first_active_circuit(chan, 4), 0);
  EXPECT_EQ(chan->state, CHANNEL_STATE_CLOSING);
  EXPECT_EQ(circuitmux_num_cells(chan->cmux), 3u);
  EXPECT_EQ(circ->n_chan_cells.n, 3);
  check_mux(chan);
}

TEST_F(CircuitMux, CircuitWithAnEmptyQueueIsClosed) {
  channel_t *chan = new_channel();
  circuit_t *circ = new_origin_circuit();
  circuit_set_n_circid_chan(circ, 3, chan);
  // The multiplexer believes in cells the queue does not hold.
  circuitmux_set_num_cells(chan->cmux, circ, 2);
  // The flush finds the queue empty although the count says 2. It sends nothing, marks the circuit
  // for close and clears the count, so the same circuit is not picked again and again.
  EXPECT_EQ(channel_flush_from_first_active_circuit(chan, 4), 0);
  EXPECT_NE(circ->marked_for_close, 0);
  EXPECT_EQ(circuitmux_num_cells(chan->cmux), 0u);
  check_mux(chan);
}

TEST_F(CircuitMux, DetachAllHandsBackCircuitsAndDropsVanishedOnes) {
  channel_t *chan = new_channel();
  channel_t *other = new_channel();
  // CHAN ends up with three entries holding 1 + 2 + 1 cells: two outgoing circuits and the inbound
  // side of a relay circuit, whose other side is on OTHER and must survive.
  circuit_t *kept = new_origin_circuit();
  circuit_t *vanished = new_origin_circuit();
  or_circuit_t *inbound = new_or_circuit();
  circuit_set_n_circid_chan(kept, 1, chan);
  circuit_set_n_circid_chan(vanished, 2, chan);
  circuit_set_p_circid_chan(inbound, 3, chan);
  circuit_set_n_circid_chan(&inbound->base_, 4, other);
  queue_cells(kept, CELL_DIRECTION_OUT, 1);
  queue_cells(vanished, CELL_DIRECTION_OUT, 2);
  queue_cells(&inbound->base_, CELL_DIRECTION_IN, 1);

  // A marked circuit leaves the id map without leaving the multiplexer:
  // its entry, still active in the policy, outlives its circuit.
  vanished->marked_for_close = 1;
  circuit_set_n_circid_chan(vanished, 0, nullptr);
  cell_queue_clear(&vanished->n_chan_cells);

  smartlist_t *detached = smartlist_new();
  {
    log_capture logs;
    // Entries are resolved to circuits by channel and id. Id 2 no longer resolves, so it is logged
    // and left out of the list, but its entry and its two cells still have to leave the totals.
    circuitmux_detach_all_circuits(chan->cmux, detached);
    EXPECT_TRUE(logs.has("Couldn't find circuit 2 (for channel"));
  }
  EXPECT_EQ(smartlist_len(detached), 2);
  EXPECT_TRUE(smartlist_contains(detached, kept));
  EXPECT_TRUE(smartlist_contains(detached, &inbound->base_));
  // This frees only the list; the circuits in it are used again below.
  smartlist_free(detached);
  EXPECT_EQ(circuitmux_num_circuits(chan->cmux), 0u);
  EXPECT_EQ(circuitmux_num_active_circuits(chan->cmux), 0u);
  EXPECT_EQ(circuitmux_num_cells(chan->cmux), 0u);
  check_mux(chan);
  check_mux(other);
  EXPECT_TRUE(circuitmux_is_circuit_attached(other->cmux, &inbound->base_));
}

TEST_F(CircuitMux, DetachAllWarnsAboutAVanishedChannel) {
  channel_t *chan = new_channel();
  circuit_t *circ = new_origin_circuit();
  circuit_set_n_circid_chan(circ, 1, chan);
  queue_cells(circ, CELL_DIRECTION_OUT, 2);
  // Entries name their channel by an identifier that is looked up, so unregistering makes the
  // lookup fail while the channel object itself stays valid.
  channel_unregister(chan);
  log_capture logs;
  // A null list is accepted when the caller does not need the detached circuits.
  circuitmux_detach_all_circuits(chan->cmux, nullptr);
  EXPECT_TRUE(logs.has("Couldn't find channel"));
  check_mux(chan);
  channel_register(chan);
  circ->marked_for_close = 1;  // its entry is already gone
}

TEST_F(CircuitMux, SwitchingPolicyReannouncesExactlyTheActiveCircuits) {
  channel_t *chan = new_channel();
  circuit_t *busy = new_origin_circuit();
  circuit_t *idle = new_origin_circuit();
  circuit_set_n_circid_chan(busy, 1, chan);
  circuit_set_n_circid_chan(idle, 2, chan);
  queue_cells(busy, CELL_DIRECTION_OUT, 3);
  // Without a policy the per-circuit policy records go away, while the entries and cell counts
  // remain. The counts are what lets the next policy learn which circuits are active.
  circuitmux_set_policy(chan->cmux, nullptr);
  EXPECT_EQ(circuitmux_get_circuit_policy_data(chan->cmux, busy), nullptr);
  circuitmux_assert_okay(chan->cmux);
  circuitmux_set_policy(chan->cmux, &ewma_policy);
  // Idle circuits get a policy record too, but only BUSY may enter the set of candidates, which
  // the pick below confirms.
  EXPECT_NE(circuitmux_get_circuit_policy_data(chan->cmux, idle), nullptr);
  check_mux(chan);
  destroy_cell_queue_t *queue = nullptr;
  EXPECT_EQ(circuitmux_get_first_active_circuit(chan->cmux, &queue), busy);
  // The out parameter is set only when a DESTROY queue should go next, so null here means that the
  // circuit is the choice.
  EXPECT_EQ(queue, nullptr);
}

TEST_F(CircuitMux, CompareMuxesByTheirBestCircuits) {
  channel_t *a = new_channel();
  channel_t *b = new_channel();
  EXPECT_EQ(circuitmux_compare_muxes(a->cmux, a->cmux), 0);
  EXPECT_EQ(circuitmux_compare_muxes(a->cmux, b->cmux), 0);
  circuit_t *circ = new_origin_circuit();
  circuit_set_n_circid_chan(circ, 1, a);
  queue_cells(circ, CELL_DIRECTION_OUT, 1);
  EXPECT_EQ(circuitmux_compare_muxes(a->cmux, b->cmux), -1);
  EXPECT_EQ(circuitmux_compare_muxes(b->cmux, a->cmux), 1);
  circuitmux_set_policy(b->cmux, nullptr);
  // The comparison needs the same policy on both sides. With none on B the result is 0, even
  // though A has a cell waiting and B does not.
  EXPECT_EQ(circuitmux_compare_muxes(a->cmux, b->cmux), 0);
}

// A policy that writes every notification it gets into a log: A active,
// I inactive, S set count, X transmitted, F circuit record freed.
std::string policy_events;
// Gives each circuit a distinct heap record, so that allocation and release can be paired. The
// policy interface uses its own opaque type, hence the casts; the free entry must cast back to
// this type before deleting.
struct recording_circ_data_t {
  circuit_t *circ;
};
// The entries are positional, so their order must follow the policy struct. Null entries mean no
// data per multiplexer and no comparison, and the pick entry returns null, so this policy is for
// notifications and not for flushing. Captureless lambdas convert to plain function pointers,
// which is why the log is a variable outside them. Allocating a record writes no letter.
const circuitmux_policy_t recording_policy = {
    nullptr,
    nullptr,
    [](circuitmux_t *, circuitmux_policy_data_t *, circuit_t *circ,
       cell_direction_t, unsigned, circuitmux_entry_t *) {
      return reinterpret_cast<circuitmux_policy_circ_data_t *>(
          new recording_circ_data_t{circ});
    },
    [](circuitmux_t *, circuitmux_policy_data_t *, circuit_t *,
       circuitmux_policy_circ_data_t *data) {
      policy_events += 'F';
      delete reinterpret_cast<recording_circ_data_t *>(data);
    },
    [](circuitmux_t *, circuitmux_policy_data_t *, circuit_t *,
       circuitmux_policy_circ_data_t *) { policy_events += 'A'; },
    [](circuitmux_t *, circuitmux_policy_data_t *, circuit_t *,
       circuitmux_policy_circ_data_t *) { policy_events += 'I'; },
    [](circuitmux_t *, circuitmux_policy_data_t *, circuit_t *,
       circuitmux_policy_circ_data_t *, unsigned) { policy_events += 'S'; },
    [](circuitmux_t *, circuitmux_policy_data_t *, circuit_t *,
       circuitmux_policy_circ_data_t *, unsigned) { policy_events += 'X'; },
    [](circuitmux_t *, circuitmux_policy_data_t *,
       circuitmux_entry_t **) -> circuit_t * { return nullptr; },
    nullptr,
};

TEST_F(CircuitMux, PolicyHearsOfEachChangeOnce) {
  channel_t *chan = new_channel();
  circuitmux_set_policy(chan->cmux, &recording_policy);
  circuit_t *circ = new_origin_circuit();
  struct step_t {
    const char *name;
    void (*act)(circuitmux_t *, circuit_t *);
    const char *events;
  };
  const step_t steps[] = {
      {"count 3", [](circuitmux_t *m, circuit_t *c) {
         circuitmux_set_num_cells(m, c, 3);
       }, "SA"},
      {"count 3 again", [](circuitmux_t *m, circuit_t *c) {
         circuitmux_set_num_cells(m, c, 3);
       }, "S"},
      {"nothing sent", [](circuitmux_t *m, circuit_t *c) {
         circuitmux_notify_xmit_cells(m, c, 0);
       }, ""},
      {"all sent: transmitted, then inactive", [](circuitmux_t *m,
                                                 circuit_t *c) {
         circuitmux_notify_xmit_cells(m, c, 3);
       }, "XI"},
      {"count 2", [](circuitmux_t *m, circuit_t *c) {
         circuitmux_set_num_cells(m, c, 2);
       }, "SA"},
      {"switched to EWMA and back", [](circuitmux_t *m, circuit_t *) {
         circuitmux_set_policy(m, &ewma_policy);
         circuitmux_set_policy(m, &recording_policy);
       }, "IFA"},
      {"cleared", [](circuitmux_t *m, circuit_t *c) {
         circuitmux_clear_num_cells(m, c);
       }, "SI"},
      {"detached while idle", [](circuitmux_t *m, circuit_t *c) {
         circuitmux_detach_circuit(m, c);
       }, "F"},
  };
  circuit_set_n_circid_chan(circ, 1, chan);
  for (const step_t &step : steps) {
    SCOPED_TRACE(step.name);
    // Clearing here keeps letters from attaching, or from an earlier step, out of this step's
    // result.
    policy_events.clear();
    step.act(chan->cmux, circ);
    EXPECT_EQ(policy_events, step.events);
    circuitmux_assert_okay(chan->cmux);
  }
  // The last step removed only the multiplexer's entry; the circuit still points at the channel
  // until this call.
  circuit_set_n_circid_chan(circ, 0, nullptr);
}

TEST_F(CircuitMux, FreeingAMuxWithQueuedDestroysLowersTheGlobalBalance) {
  channel_t *chan = new_channel();
  fake(chan)->queued_writes = true;
  // This multiplexer is separate from the channel's own, so it can be freed here while the fixture
  // keeps the channel.
  circuitmux_t *cmux = circuitmux_alloc();
  log_capture logs;
  circuitmux_append_destroy_cell(chan, cmux, 5, 1);
  circuitmux_append_destroy_cell(chan, cmux, 6, 1);
  // The last queuing message (the scheduler may speak after it).
  std::string queued;
  // Both appends log a message, and the loop keeps the later one, which shows the counter with
  // both cells included.
  for (const auto &line : logs.all())
    if (line.msg.find("queued a destroy") != std::string::npos)
      queued = line.msg;
  const size_t at = queued.find("global counter is now ");
  // A failed search has to stop the test here: npos + 22 would wrap round to 21 and the number
  // would be read from the wrong place.
  ASSERT_NE(at, std::string::npos);
  // The searched text is 22 characters long, so the number starts right after it. The balance is
  // shared by all multiplexers in the process and may not start at zero, so the test compares it
  // with its own earlier value, less two.
  const long global = std::stol(queued.substr(at + 22));
  EXPECT_EQ(circuitmux_num_cells(cmux), 2u);
  circuitmux_free(cmux);
  EXPECT_TRUE(logs.has("with 2 queued destroys; the last cmux destroy "
                       "balance was 0, global is " +
                       std::to_string(global - 2)));
}

// Random steps over three channels and a pool of origin and relay
// circuits; after each step the counters, the active set, the heap and
// the queues must agree, and cells may be neither lost nor invented.
TEST_F(CircuitMux, RandomStepsKeepEveryInvariant) {
  constexpr int kChannels = 3;
  constexpr int kOrigin = 12;
  constexpr int kRelay = 12;
  constexpr int kSteps = 4000;
  // The fixed seed makes a failure repeatable with the same standard library; the distribution's
  // algorithm may differ between libraries.
  std::mt19937 rng(20261216);
  auto pick = [&rng](int n) {
    return std::uniform_int_distribution<int>(0, n - 1)(rng);
  };

  channel_t *chans[kChannels];
  for (channel_t *&chan : chans) {
    chan = new_channel(pick(2) == 0);
    // Every DESTROY then waits in a multiplexer, which keeps the destroy bookkeeping below simple:
    // it goes up on sending and down only in a flush.
    fake(chan)->queued_writes = true;
  }
  std::vector<circuit_t *> circs;
  for (int i = 0; i < kOrigin; ++i)
    circs.push_back(new_origin_circuit());
  for (int i = 0; i < kRelay; ++i)
    circs.push_back(&new_or_circuit()->base_);

  // Ids are never reused. Each step takes at most one, so they stay at or below 4000, fit both id
  // widths, and identify one circuit end when written cells are traced back.
  uint32_t next_id = 1;
  long queued = 0, written = 0, dropped = 0;
  long destroys_queued = 0;
  // Asking for the IN side is valid only for relay circuits, because the cast assumes one; the
  // callers below rule out origin circuits first.
  auto end_of = [](circuit_t *circ, cell_direction_t dir) {
    return dir == CELL_DIRECTION_OUT ? circ->n_chan
                                     : TO_OR_CIRCUIT(circ)->p_chan;
  };
  auto queue_of = [](circuit_t *circ, cell_direction_t dir) {
    return dir == CELL_DIRECTION_OUT ? &circ->n_chan_cells
                                     : &TO_OR_CIRCUIT(circ)->p_chan_cells;
  };

  for (int step = 0; step < kSteps; ++step) {
    circuit_t *circ = circs[size_t(pick(int(circs.size())))];
    // Origin circuits have only the OUT side, so they never draw a direction; relay circuits draw
    // either one.
    const cell_direction_t dir = CIRCUIT_IS_ORIGIN(circ) || pick(2)
                                     ? CELL_DIRECTION_OUT
                                     : CELL_DIRECTION_IN;
    channel_t *chan = chans[pick(kChannels)];
    switch (pick(7)) {
      case 0:  // attach (or move) an end, never onto the other end's channel
        // A multiplexer holds one entry with one direction per circuit, so both ends of a relay
        // circuit on the same channel would collide.
        if (!CIRCUIT_IS_ORIGIN(circ) &&
            end_of(circ, dir == CELL_DIRECTION_OUT ? CELL_DIRECTION_IN
                                                   : CELL_DIRECTION_OUT) ==
                chan)
          break;
        // Cells queued under the old id go with the old end.
        dropped += queue_of(circ, dir)->n;
        cell_queue_clear(queue_of(circ, dir));
        if (dir == CELL_DIRECTION_OUT)
          circuit_set_n_circid_chan(circ, next_id++, chan);
        else
          circuit_set_p_circid_chan(TO_OR_CIRCUIT(circ), next_id++, chan);
        break;
      case 1:  // detach an end; its queue goes with it
        if (end_of(circ, dir)) {
          dropped += queue_of(circ, dir)->n;
          cell_queue_clear(queue_of(circ, dir));
          if (dir == CELL_DIRECTION_OUT)
            circuit_set_n_circid_chan(circ, 0, nullptr);
          else
            circuit_set_p_circid_chan(TO_OR_CIRCUIT(circ), 0, nullptr);
        }
        break;
      case 2:
      case 3: {  // the queue grows or shrinks
        if (!end_of(circ, dir))
          break;
        const int n = pick(4);
        if (pick(3) == 0) {
          // Capped at the queue's length, so DROPPED counts only cells that were really there.
          const int k = std::min(n, queue_of(circ, dir)->n);
          drop_cells(circ, dir, k);
          dropped += k;
        } else {
          queue_cells(circ, dir, n);
          queued += n;
        }
        break;
      }
      case 4: {  // transmit; one cell at a time must follow the EWMA order
        const int max = 1 + pick(5);
        // This total includes waiting DESTROY cells, and no write fails in this test, so the flush
        // must send exactly the smaller of the total and the limit.
        const unsigned before = circuitmux_num_cells(chan->cmux);
        const size_t seen = fake(chan)->written.size();
        // The smallest count among the active circuits, and each one's.
        std::unordered_map<uint32_t, double> counts;
        double least = 1e300;
        // The counts are taken before the flush because every transmitted cell raises one of them.
        // For the same reason only the first cell written is checked against the minimum.
        for (circuit_t *c : circs) {
          for (cell_direction_t d : {CELL_DIRECTION_OUT, CELL_DIRECTION_IN}) {
            // The origin test has to come first, since the later conditions would cast the circuit
            // to a relay circuit.
            if ((d == CELL_DIRECTION_IN && CIRCUIT_IS_ORIGIN(c)) ||
                end_of(c, d) != chan || queue_of(c, d)->n == 0)
              continue;
            const double count = ewma_count(chan, c);
            counts[d == CELL_DIRECTION_OUT ? c->n_circ_id
                                           : TO_OR_CIRCUIT(c)->p_circ_id] =
                count;
            least = std::min(least, count);
          }
        }
        const int n = channel_flush_from_first_active_circuit(chan, max);
        EXPECT_EQ(unsigned(n), std::min(before, unsigned(max)));
        if (n > 0 && fake(chan)->written[seen].command != CELL_DESTROY) {
          // Comparing counts and not ids accepts any circuit tied for the minimum. An id that
          // belonged to no active circuit would make at() throw.
          EXPECT_EQ(counts.at(fake(chan)->written[seen].circ_id), least);
        }
        for (size_t i = seen; i < fake(chan)->written.size(); ++i) {
          if (fake(chan)->written[i].command == CELL_DESTROY)
            --destroys_queued;
          else
            ++written;
        }
        break;
      }
      case 5:  // a DESTROY for an id that is not in use
        channel_send_destroy(next_id++, chan, pick(13));
        ++destroys_queued;
        break;
      case 6:  // switch the policy away and back
        // The EWMA records are lost here, but cell counts and waiting DESTROY cells must come
        // through the switch unchanged.
        circuitmux_set_policy(chan->cmux, nullptr);
        circuitmux_assert_okay(chan->cmux);
        circuitmux_set_policy(chan->cmux, &ewma_policy);
        break;
    }
    long in_queues = 0;
    for (circuit_t *c : circs) {
      in_queues += c->n_chan_cells.n;
      if (!CIRCUIT_IS_ORIGIN(c))
        in_queues += TO_OR_CIRCUIT(c)->p_chan_cells.n;
      for (cell_direction_t d : {CELL_DIRECTION_OUT, CELL_DIRECTION_IN}) {
        if (d == CELL_DIRECTION_IN && CIRCUIT_IS_ORIGIN(c))
          continue;
        if (channel_t *on = end_of(c, d)) {
          // The multiplexer's count and the real queue are compared for each attached end, which
          // catches errors that would cancel out in the totals.
          ASSERT_EQ(circuitmux_num_cells_for_circuit(on->cmux, c),
                    unsigned(queue_of(c, d)->n));
        }
      }
    }
    // Every cell ever queued must be waiting, written or dropped: with three queued, one sent and
    // one dropped, one must remain. The check is fatal, so a failure stops at the first step that
    // broke the balance.
    ASSERT_EQ(queued, in_queues + written + dropped);
    long destroys_waiting = 0;
    for (channel_t *c : chans) {
      check_mux(c);
      destroys_waiting +=
          circuitmux_count_queued_destroy_cells(c, c->cmux);
    }
    ASSERT_EQ(destroys_waiting, destroys_queued);
  }
  // Guards against a run that passes because hardly anything was sent.
  EXPECT_GT(written, 100);
}

}  // namespace
