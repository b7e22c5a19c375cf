// What a linked set does when one of its legs closes or is freed: carry
// on over the others with the streams moved to the first remaining leg,
// or close every leg with FINISHED; and freeing sets and pools in any
// order, at exit, with an unlinked set sharing a linked one.
#include "core/or/conflux_road_fixture.h"

#include <algorithm>
#include <random>

#include "core/or/conn_type.h"
#include "core/or/stream/edge_connection_st.h"

namespace {

class ConfluxTeardown : public ConfluxRoad {
 public:
  // For the rows of the tables.
  using ConfluxRoad::client_set;
  using ConfluxRoad::paths_;
  conflux_leg_t *client_leg(road_path_t &p) {
    return conflux_get_leg(client_set(), &p.origin->base_);
  }

 protected:
  // A client stream attached to the set through path P's leg.
  void attach_stream(road_path_t &p) {
    stream_.base_.type = CONN_TYPE_AP;
    stream_.on_circuit = &p.origin->base_;
    stream_.cpath_layer = hop(p, kHops - 1);
    p.origin->p_streams = &stream_;
    conflux_update_p_streams(p.origin, &stream_);
  }
  void detach_stream() {
    for (int i = 0; i < n_paths_; ++i) paths_[i].origin->p_streams = nullptr;
  }
  edge_connection_t stream_{};
};

TEST_F(ConfluxTeardown, ClosingALeg) {
  struct row_t {
    const char *name;
    // Prepares the set before leg 1 of three closes.
    void (*prepare)(ConfluxTeardown *t);
    bool set_continues;
  };
  const row_t rows[] = {
      {"plain leg: the set goes on", [](ConfluxTeardown *) {}, true},
      {"current leg", [](ConfluxTeardown *t) {
         t->client_set()->curr_leg = t->client_leg(t->paths_[1]);
       }, false},
      {"data in flight", [](ConfluxTeardown *t) {
         client_cc(t->paths_[1])->inflight = 31;
       }, false},
      {"leg ahead in sequence", [](ConfluxTeardown *t) {
         t->client_leg(t->paths_[1])->last_seq_sent = 7;
       }, false},
      {"leg ahead in what it received", [](ConfluxTeardown *t) {
         t->client_leg(t->paths_[1])->last_seq_recv = 7;
       }, false},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    link_set(3);
    conflux_t *cfx = client_set();
    ASSERT_NE(nullptr, cfx);
    attach_stream(paths_[1]);
    cfx->curr_leg = client_leg(paths_[0]);
    row.prepare(this);
    circuit_mark_for_close(&paths_[1].origin->base_, END_CIRC_REASON_FINISHED);
    EXPECT_EQ(nullptr, paths_[1].origin->base_.conflux);
    EXPECT_EQ(nullptr, paths_[1].origin->p_streams);
    if (row.set_continues) {
      EXPECT_EQ(cfx, client_set());
      EXPECT_EQ(2, smartlist_len(cfx->legs));
      for (int i : {0, 2}) {
        EXPECT_FALSE(paths_[i].origin->base_.marked_for_close);
        EXPECT_EQ(&stream_, paths_[i].origin->p_streams);
      }
      // The streams now talk through the first remaining leg.
      EXPECT_EQ(&paths_[0].origin->base_, stream_.on_circuit);
      EXPECT_EQ(hop(paths_[0], kHops - 1), stream_.cpath_layer);
    } else {
      EXPECT_TRUE(cfx->in_full_teardown);
      for (int i : {0, 2}) {
        EXPECT_TRUE(paths_[i].origin->base_.marked_for_close);
        EXPECT_EQ(END_CIRC_REASON_FINISHED,
                  paths_[i].origin->base_.mark_orig_reason);
      }
      EXPECT_EQ(nullptr, client_set());
    }
    detach_stream();
    circuit_close_all_marked();
    reset_paths();
  }
}

TEST_F(ConfluxTeardown, UnlinkedLegsClose) {
  log_capture logs;
  road_path_t &a = add_client_leg(nonce_);
  add_client_leg(nonce_);
  // One of two closing is replaced (the replacement fails to build here).
  circuit_mark_for_close(&a.origin->base_, END_CIRC_REASON_FINISHED);
  EXPECT_EQ(1, logs.count("Launching conflux leg for nonce"));
  conflux_unlinked_t *u = unlinked_pool_get(nonce_, true);
  ASSERT_NE(nullptr, u);
  EXPECT_EQ(1, smartlist_len(u->legs));
  // The last one closing frees the set without a replacement.
  circuit_mark_for_close(&paths_[1].origin->base_, END_CIRC_REASON_FINISHED);
  EXPECT_EQ(1, logs.count("Launching conflux leg for nonce"));
  EXPECT_EQ(nullptr, unlinked_pool_get(nonce_, true));
  circuit_close_all_marked();
}

TEST_F(ConfluxTeardown, AnUnlinkedSetTakesOverTheLinkedOne) {
  link_set(2);
  conflux_t *cfx = client_set();
  // A new leg is being added to the linked set.
  road_path_t &extra = add_client_leg(nonce_);
  conflux_unlinked_t *u = unlinked_pool_get(nonce_, true);
  ASSERT_NE(nullptr, u);
  EXPECT_TRUE(u->is_for_linked_set);
  EXPECT_EQ(cfx, u->cfx);
  // The linked legs go; the unlinked set keeps the set alive.
  for (int i = 0; i < 2; ++i)
    circuit_mark_for_close(&paths_[i].origin->base_,
                           END_CIRC_REASON_FINISHED);
  circuit_close_all_marked();
  EXPECT_EQ(nullptr, client_set());
  EXPECT_FALSE(u->is_for_linked_set);
  EXPECT_EQ(cfx, u->cfx);
  circuit_mark_for_close(&extra.origin->base_, END_CIRC_REASON_FINISHED);
  circuit_close_all_marked();
  EXPECT_EQ(nullptr, unlinked_pool_get(nonce_, true));
}

// Closing and freeing every circuit of a linked set that shares its set
// with an unlinked one, in random orders, frees everything exactly once
// (ASan watches).
TEST_F(ConfluxTeardown, RandomCloseAndFreeOrders) {
  const uint64_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  for (int run = 0; run < 60; ++run) {
    link_set(3);
    add_client_leg(nonce_);
    std::vector<circuit_t *> circs;
    for (int i = 0; i < n_paths_; ++i) {
      circs.push_back(&paths_[i].origin->base_);
      circs.push_back(&exit_of(paths_[i])->base_);
    }
    std::shuffle(circs.begin(), circs.end(), rng);
    const size_t closing = std::uniform_int_distribution<size_t>(
        0, circs.size())(rng);
    for (size_t i = 0; i < closing; ++i)
      if (!circs[i]->marked_for_close)
        circuit_mark_for_close(circs[i], END_CIRC_REASON_FINISHED);
    if (rng() & 1)
      circuit_close_all_marked();
    // The rest go at exit, as the daemon's teardown frees them.
    reset_paths();
    EXPECT_EQ(nullptr, linked_pool_get(nonce_, true));
    EXPECT_EQ(nullptr, unlinked_pool_get(nonce_, true));
    EXPECT_EQ(nullptr, linked_pool_get(nonce_, false));
  }
}

}  // namespace
