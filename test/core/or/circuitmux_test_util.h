// Test fixture for the circuit multiplexer: fake channels whose transport
// records every packed cell written, and fake origin and relay circuits
// with cell queues, wired through the circuit-id map.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

#include "core/or/relay/cell_queue.h"
#include "core/or/channel/cell_st.h"
#include "core/or/channel/channel.h"
#include "core/or/channel/channel_st.h"
#include "fake_channel_slots.h"
#include "core/or/circuit/circuit_st.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/sched/circuitmux.h"
#include "core/or/sched/circuitmux_ewma.h"
#include "core/or/channel/cell_wire.h"
#include "core/or/circuit/or_circuit_st.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "core/or/relay/relay.h"
#include "lib/time/compat_time.h"
#include "app/config/or_options_st.h"
#include "support/scoped_options.h"
#include "support/siphash_key.h"

// One cell a fake transport took: its circuit id and command.
struct written_cell_t {
  uint32_t circ_id;
  uint8_t command;
  uint8_t first_payload_byte;
};

// A channel whose transport keeps what it is given.
struct fake_channel_t {
  channel_t chan{};
  std::vector<written_cell_t> written;
  bool queued_writes = false;  // what has_queued_writes answers
  bool fail_writes = false;    // every write fails
};

class mux_fixture : public testing::Test {
 protected:
  void SetUp() override {
    test_install_siphash_key();
    monotime_init();
    // Far above anything a test queues: no memory reclaim.
    options_.get()->MaxMemInQueues_ = uint64_t(1) << 40;
    options_.get()->MaxMemInQueues_low_thresh = uint64_t(3) << 38;
  }
  void TearDown() override {
    for (auto &circ : or_circuits_) {
      circuit_set_p_circid_chan(circ.get(), 0, nullptr);
      release(&circ->base_);
      cell_queue_clear(&circ->p_chan_cells);
    }
    for (auto &circ : origin_circuits_)
      release(&circ->base_);
    for (auto &fake : channels_) {
      channel_t *chan = &fake->chan;
      // Circuits that were marked kept their entries; they are gone now.
      circuitmux_detach_all_circuits(chan->cmux, nullptr);
      circuitmux_set_policy(chan->cmux, nullptr);
      circuitmux_mark_destroyed_circids_usable(chan->cmux, chan);
      circuitmux_free(chan->cmux);
      channel_unregister(chan);
      fakes().erase(chan);
    }
  }

  // A registered OPEN channel with an EWMA multiplexer.
  channel_t *new_channel(bool wide = true) {
    auto fake = std::make_unique<fake_channel_t>();
    channel_t *chan = &fake->chan;
    chan->state = CHANNEL_STATE_OPEN;
    chan->global_identifier = next_chan_id_++;
    chan->wide_circ_ids = wide;
    fake_channel_fill_slots(chan);
    chan->has_queued_writes = [](channel_t *c) {
      return int(fakes().at(c)->queued_writes);
    };
    chan->write_packed_cell = [](channel_t *c, packed_cell_t *cell) {
      fake_channel_t *f = fakes().at(c);
      if (f->fail_writes)
        return -1;
      const auto *b = reinterpret_cast<const uint8_t *>(cell->body);
      written_cell_t w{};
      if (c->wide_circ_ids) {
        w.circ_id = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 |
                    uint32_t(b[2]) << 8 | b[3];
        b += 4;
      } else {
        w.circ_id = uint32_t(b[0]) << 8 | b[1];
        b += 2;
      }
      w.command = b[0];
      w.first_payload_byte = b[1];
      f->written.push_back(w);
      return 0;
    };
    chan->cmux = circuitmux_alloc();
    circuitmux_set_policy(chan->cmux, &ewma_policy);
    channel_register(chan);
    fakes()[chan] = fake.get();
    channels_.push_back(std::move(fake));
    return chan;
  }
  static fake_channel_t *fake(channel_t *chan) { return fakes().at(chan); }
  or_options_t *options_get() { return options_.get(); }

  circuit_t *new_origin_circuit() {
    auto circ = std::make_unique<origin_circuit_t>();
    circ->base_.magic = ORIGIN_CIRCUIT_MAGIC;
    circ->base_.purpose = CIRCUIT_PURPOSE_OR_MAX_ + 1;
    origin_circuits_.push_back(std::move(circ));
    return &origin_circuits_.back()->base_;
  }
  or_circuit_t *new_or_circuit() {
    auto circ = std::make_unique<or_circuit_t>();
    circ->base_.magic = OR_CIRCUIT_MAGIC;
    circ->base_.purpose = 1;
    or_circuits_.push_back(std::move(circ));
    return or_circuits_.back().get();
  }

  // Queues N cells on CIRC toward DIRECTION and tells the multiplexer.
  // Each cell carries the circuit id of that end.
  static void queue_cells(circuit_t *circ, cell_direction_t direction,
                          int n) {
    const bool out = direction == CELL_DIRECTION_OUT;
    cell_queue_t *queue =
        out ? &circ->n_chan_cells : &TO_OR_CIRCUIT(circ)->p_chan_cells;
    channel_t *chan = out ? circ->n_chan : TO_OR_CIRCUIT(circ)->p_chan;
    cell_t cell{};
    cell.circ_id = out ? circ->n_circ_id : TO_OR_CIRCUIT(circ)->p_circ_id;
    cell.command = 3;  // a relay cell
    for (int i = 0; i < n; ++i) {
      packed_cell_t *packed = packed_cell_new();
      cell_pack(reinterpret_cast<uint8_t *>(packed->body), &cell,
                chan->wide_circ_ids);
      cell_queue_append(queue, packed);
    }
    update_circuit_on_cmux(circ, direction);
  }
  // Drops N cells from the head of CIRC's queue toward DIRECTION.
  static void drop_cells(circuit_t *circ, cell_direction_t direction,
                         int n) {
    cell_queue_t *queue = direction == CELL_DIRECTION_OUT
                              ? &circ->n_chan_cells
                              : &TO_OR_CIRCUIT(circ)->p_chan_cells;
    for (int i = 0; i < n; ++i) {
      packed_cell_t *cell = cell_queue_pop(queue);
      packed_cell_free(cell);
    }
    update_circuit_on_cmux(circ, direction);
  }

  static double ewma_count(channel_t *chan, circuit_t *circ) {
    return cell_ewma_get_weighted_count(
        circuitmux_get_circuit_policy_data(chan->cmux, circ));
  }
  static void check_mux(channel_t *chan) {
    circuitmux_assert_okay(chan->cmux);
    if (circuitmux_get_policy(chan->cmux) == &ewma_policy)
      circuitmux_ewma_assert_okay(chan->cmux);
  }

  // The commands written to CHAN as a string: 'D' for DESTROY, 'C' for
  // any other cell.
  static std::string written_kinds(channel_t *chan) {
    std::string s;
    for (const written_cell_t &w : fake(chan)->written)
      s += w.command == CELL_DESTROY ? 'D' : 'C';
    return s;
  }

 private:
  static std::unordered_map<channel_t *, fake_channel_t *> &fakes() {
    static std::unordered_map<channel_t *, fake_channel_t *> map;
    return map;
  }
  static void release(circuit_t *circ) {
    circuit_set_n_circid_chan(circ, 0, nullptr);
    cell_queue_clear(&circ->n_chan_cells);
  }

  scoped_options options_;
  uint64_t next_chan_id_ = 1000;
  std::vector<std::unique_ptr<fake_channel_t>> channels_;
  std::vector<std::unique_ptr<origin_circuit_t>> origin_circuits_;
  std::vector<std::unique_ptr<or_circuit_t>> or_circuits_;
};
