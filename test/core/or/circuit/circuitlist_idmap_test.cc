// The (channel, circuit id) map against a model: a seeded random sequence
// of moving ends, placeholders, pending DESTROYs and marks; after each
// step every lookup, the placeholder times and the channels' circuit
// counts must match the model, and every circuit must pass its checks.
#include <array>
#include <map>
#include <random>
#include <utility>

#include "core/or/circuit/circuitlist_internal.h"
#include "core/or/circuit_test_util.h"
#include "support/log_capture.h"

namespace {

// Few ids make clashes frequent: four channels with six ids give 24 places for the ends of six
// circuits and the placeholders.
constexpr uint32_t kMaxId = 6;

// An id that is free has no entry at all. An entry with a circuit keeps placeholder_at at 0.
struct model_entry_t {
  circuit_t *circ = nullptr;  // null: a placeholder
  time_t placeholder_at = 0;
};

// A detached end has a null channel and id 0. The pending DESTROY is kept with the end, not with
// the map entry, because it needs handling when the end moves away.
struct model_end_t {
  channel_t *chan = nullptr;
  uint32_t id = 0;
  bool destroy_pending = false;
};

class IdMapModel {
 public:
  std::map<std::pair<channel_t *, uint32_t>, model_entry_t> entries;
  std::map<circuit_t *, std::array<model_end_t, 2>> ends;  // 0 n, 1 p
  std::map<channel_t *, std::array<int, 2>> counts;

  void set_end(circuit_t *circ, int side, channel_t *chan, uint32_t id) {
    model_end_t &end = ends[circ][size_t(side)];
    channel_t *old_chan = end.chan;
    const uint32_t old_id = end.id;
    // Setting an end to where it already is changes nothing and keeps a pending DESTROY pending.
    if (old_chan == chan && old_id == id)
      return;
    if (old_chan && entries.erase({old_chan, old_id}))
      --counts[old_chan][size_t(side)];
    end.chan = chan;
    end.id = id;
    if (chan) {
      entries[{chan, id}] = model_entry_t{circ, 0};
      ++counts[chan][size_t(side)];
    }
    // This must follow the erase above: mark_unusable leaves entries held by a circuit alone, so
    // run earlier it would reserve nothing. For example, an end with a pending DESTROY moving from
    // id 3 on one channel to id 5 on another leaves a placeholder at 3, stamped with the current
    // time, and arrives at 5 with the flag cleared.
    if (end.destroy_pending && old_chan) {
      mark_unusable(old_chan, old_id);
      end.destroy_pending = false;
    }
  }
  void mark_unusable(channel_t *chan, uint32_t id) {
    // A circuit's entry is not touched, and a placeholder that already has a time keeps it, so
    // repeated requests do not make the reservation look younger.
    auto it = entries.find({chan, id});
    if (it == entries.end())
      entries[{chan, id}] = model_entry_t{nullptr, approx_time()};
    else if (!it->second.circ && !it->second.placeholder_at)
      it->second.placeholder_at = approx_time();
  }
  void mark_usable(channel_t *chan, uint32_t id) {
    auto it = entries.find({chan, id});
    if (it != entries.end() && !it->second.circ)
      entries.erase(it);
  }
  // Which end of which circuit holds (CHAN, ID).
  model_end_t *end_at(channel_t *chan, uint32_t id) {
    auto it = entries.find({chan, id});
    if (it == entries.end() || !it->second.circ)
      return nullptr;
    // Both ends of a circuit may sit on the same channel under different ids, so channel and id
    // are compared together.
    for (model_end_t &end : ends[it->second.circ]) {
      if (end.chan == chan && end.id == id)
        return &end;
    }
    return nullptr;
  }
  void destroy_pending(channel_t *chan, uint32_t id, bool pending) {
    // If a circuit holds the id, only the flag on its end changes. Otherwise the request sets or
    // removes a placeholder.
    if (model_end_t *end = end_at(chan, id))
      end->destroy_pending = pending;
    else if (pending)
      mark_unusable(chan, id);
    else
      mark_usable(chan, id);
  }
  bool held_by_circuit(channel_t *chan, uint32_t id) {
    auto it = entries.find({chan, id});
    return it != entries.end() && it->second.circ;
  }
};

class CircuitIdMapTest : public CircuitTest {
 protected:
  void check_against(IdMapModel &model) {
    for (const test_channel_ptr &owned : channels_) {
      channel_t *chan = owned.get();
      for (uint32_t id = 1; id <= kMaxId; ++id) {
        SCOPED_TRACE(testing::Message() << "chan " << chan->global_identifier
                                        << " id " << id);
        auto it = model.entries.find({chan, id});
        circuit_t *want = it == model.entries.end() ? nullptr
                                                    : it->second.circ;
        ASSERT_EQ(want, circuit_get_by_circid_channel_even_if_marked(id, chan));
        ASSERT_EQ(want && !want->marked_for_close ? want : nullptr,
                  circuit_get_by_circid_channel(id, chan));
        // The expected answer is 0 for a free id, 1 for a circuit, marked or not, and 2 for a
        // placeholder.
        const int in_use = it == model.entries.end() ? 0 : want ? 1 : 2;
        ASSERT_EQ(in_use, circuit_id_in_use_on_channel(id, chan));
        const time_t at = it == model.entries.end() || want
                              ? 0 : it->second.placeholder_at;
        ASSERT_EQ(at, circuit_id_when_marked_unusable_on_channel(id, chan));
      }
      // A channel that the model has not counted yet gets a zeroed pair from the map, which is the
      // right count for it.
      ASSERT_EQ(model.counts[chan][0], chan->num_n_circuits);
      ASSERT_EQ(model.counts[chan][1], chan->num_p_circuits);
    }
    for (auto &[circ, ends] : model.ends) {
      assert_circuit_ok(circ);
      ASSERT_EQ(ends[0].destroy_pending, bool(circ->n_destroy_pending));
      ASSERT_EQ(ends[1].destroy_pending, bool(circ->p_destroy_pending));
    }
  }
};

TEST_F(CircuitIdMapTest, RandomSequenceMatchesModel) {
  // The seed is fixed and numbers are drawn with a plain remainder. The output of mt19937 is set
  // by the standard, so a failing step number can be reproduced.
  std::mt19937 rng(31);
  auto pick = [&rng](int n) { return int(rng() % unsigned(n)); };
  for (int i = 0; i < 4; ++i)
    new_channel();
  std::vector<circuit_t *> circs;
  IdMapModel model;
  for (int i = 0; i < 6; ++i) {
    circuit_t *c = i % 3 == 0 ? &new_origin()->base_ : &new_relay()->base_;
    circs.push_back(c);
    // Creates detached ends, so that check_against also covers circuits that have not moved yet.
    model.ends[c];
  }

  for (int step = 0; step < 4000; ++step) {
    SCOPED_TRACE(step);
    // Time moves on every 50 steps, which gives placeholders different times and reveals one that
    // is stamped again.
    if (step % 50 == 0)
      update_approx_time(approx_time() + 1);
    circuit_t *circ = circs[size_t(pick(int(circs.size())))];
    channel_t *chan = channels_[size_t(pick(int(channels_.size())))].get();
    const uint32_t id = uint32_t(1 + pick(int(kMaxId)));
    switch (pick(8)) {
      case 0:
      case 1: {  // move an end, never onto another circuit's id
        const int side = CIRCUIT_IS_ORIGIN(circ) ? 0 : pick(2);
        channel_t *to = pick(5) == 0 ? nullptr : chan;
        // Only ids held by a circuit are avoided. Placeholders are allowed, so that taking them
        // over is exercised.
        if (to && model.held_by_circuit(to, id))
          break;
        // A marked circuit only moves as it is freed, which detaches it
        // from its multiplexer first.
        channel_t *from = side == 0 ? circ->n_chan : TO_OR_CIRCUIT(circ)->p_chan;
        if (circ->marked_for_close && from)
          circuitmux_detach_circuit(from->cmux, circ);
        model.set_end(circ, side, to, to ? id : 0);
        if (side == 0)
          circuit_set_n_circid_chan(circ, to ? id : 0, to);
        else
          circuit_set_p_circid_chan(TO_OR_CIRCUIT(circ), to ? id : 0, to);
        break;
      }
      case 2:
        model.mark_unusable(chan, id);
        channel_mark_circid_unusable(chan, id);
        break;
      case 3:
        model.mark_usable(chan, id);
        channel_mark_circid_usable(chan, id);
        break;
      case 4:
      case 5:
        model.destroy_pending(chan, id, true);
        channel_note_destroy_pending(chan, id);
        break;
      case 6:
        model.destroy_pending(chan, id, false);
        channel_note_destroy_not_pending(chan, id);
        break;
      case 7:
        // About one step in eighty marks a circuit. No free pass runs in the loop, so marked
        // circuits stay valid and keep taking part.
        if (!circ->marked_for_close && pick(10) == 0)
          circuit_mark_for_close(circ, END_CIRC_REASON_FINISHED);
        break;
    }
    check_against(model);
    // A failed ASSERT in check_against returns only from that function. Without this test the loop
    // would go on with model and map already apart.
    if (HasFatalFailure())
      return;
  }
}

TEST_F(CircuitIdMapTest, PlaceholderIsTakenOverAndLeftBehind) {
  channel_t *chan = new_channel();
  or_circuit_t *circ = new_relay();
  channel_mark_circid_unusable(chan, 9);
  EXPECT_EQ(2, circuit_id_in_use_on_channel(9, chan));
  EXPECT_EQ(nullptr, circuit_get_by_circid_channel(9, chan));
  EXPECT_EQ(approx_time(), circuit_id_when_marked_unusable_on_channel(9, chan));

  circuit_set_n_circid_chan(&circ->base_, 9, chan);
  EXPECT_EQ(1, circuit_id_in_use_on_channel(9, chan));
  EXPECT_EQ(0, circuit_id_when_marked_unusable_on_channel(9, chan));
  EXPECT_EQ(1, chan->num_n_circuits);

  channel_note_destroy_pending(chan, 9);
  EXPECT_TRUE(circ->base_.n_destroy_pending);
  // Moving the clock by 7 tells the times apart: the new placeholder must carry the moment the
  // circuit left the id, not the moment the DESTROY was noted.
  update_approx_time(approx_time() + 7);
  circuit_set_n_circid_chan(&circ->base_, 0, nullptr);
  EXPECT_FALSE(circ->base_.n_destroy_pending);
  EXPECT_EQ(2, circuit_id_in_use_on_channel(9, chan));
  EXPECT_EQ(approx_time(), circuit_id_when_marked_unusable_on_channel(9, chan));
  EXPECT_EQ(0, chan->num_n_circuits);
  channel_note_destroy_not_pending(chan, 9);
  EXPECT_EQ(0, circuit_id_in_use_on_channel(9, chan));
}

TEST_F(CircuitIdMapTest, PlaceholderRequestsOnACircuitOnlyWarn) {
  channel_t *chan = new_channel();
  or_circuit_t *circ = or_circuit_new(4, chan);
  circ->base_.purpose = CIRCUIT_PURPOSE_OR_RELAY;
  EXPECT_EQ(chan->timestamp_last_had_circuits, approx_time());
  log_capture logs;
  // Both requests are for placeholders, but a circuit holds id 4. They are logged, and the map
  // entry and the channel's count stay as they were.
  channel_mark_circid_unusable(chan, 4);
  channel_mark_circid_usable(chan, 4);
  EXPECT_TRUE(logs.has("Tried to mark 4 unusable on"));
  EXPECT_TRUE(logs.has("Tried to mark 4 usable on"));
  EXPECT_EQ(&circ->base_, circuit_get_by_circid_channel(4, chan));
  EXPECT_EQ(1, chan->num_p_circuits);
}

}  // namespace
