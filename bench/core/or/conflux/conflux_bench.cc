// A multipath set's out-of-order queue at a steady depth of 1,000: each
// step queues a copy of a 498-byte DATA message that arrived early and
// releases the lowest one, as the receive path does. The raw primitive
// beside it is a std::priority_queue of (sequence number, message copy)
// doing the same copy and free; the ratio should stay small.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <queue>
#include <utility>
#include <vector>

#include "core/or/circuit/circuitlist.h"
#include "core/or/conflux/conflux.h"
#include "core/or/conflux/conflux_st.h"
#include "core/or/circuit/or_circuit_st.h"
#include "core/or/relay/relay_msg.h"
#include "core/or/relay/relay_msg_st.h"
#include "ext/siphash/siphash.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"

namespace {

constexpr int kDepth = 1000;
constexpr size_t kBody = RELAY_MSG_MAX_BODY_V0;

const uint8_t *body_bytes() {
  static uint8_t body[kBody];
  memset(body, 'd', sizeof(body));
  return body;
}

relay_msg_t data_msg() {
  relay_msg_t msg{};
  msg.command = RELAY_COMMAND_DATA;
  msg.stream_id = 5;
  msg.length = uint16_t(kBody);
  msg.body = body_bytes();
  return msg;
}

// A linked exit-side set of two legs, built by hand: the first leg's
// message 1 never comes, so everything on the second waits.
struct bench_set {
  conflux_t *cfx;
  circuit_t *legs[2];
  bench_set() {
    init_logging(1);
    const sipkey key = {0x1122334455667788ull, 0x99aabbccddeeff00ull};
    siphash_set_global_key(&key);
    crypto_early_init();
    cfx = static_cast<conflux_t *>(vek_malloc_zero(sizeof(conflux_t)));
    cfx->legs = smartlist_new();
    cfx->ooo_q = smartlist_new();
    for (circuit_t *&circ : legs) {
      or_circuit_t *orc = or_circuit_new(0, nullptr);
      orc->base_.purpose = CIRCUIT_PURPOSE_OR_RELAY;
      circ = &orc->base_;
      circ->conflux = cfx;
      auto *leg = static_cast<conflux_leg_t *>(
          vek_malloc_zero(sizeof(conflux_leg_t)));
      leg->circ = circ;
      smartlist_add(cfx->legs, leg);
    }
    static_cast<conflux_leg_t *>(smartlist_get(cfx->legs, 1))->last_seq_recv =
        1;
  }
};

void BM_conflux_ooo_queue(benchmark::State &state) {
  static bench_set set;
  const relay_msg_t msg = data_msg();
  circuit_t *late = set.legs[1];
  while (smartlist_len(set.cfx->ooo_q) < kDepth)
    conflux_process_relay_msg(set.cfx, late, nullptr, &msg);
  for (auto _ : state) {
    conflux_process_relay_msg(set.cfx, late, nullptr, &msg);
    // Let the lowest go, as if the gap before it had just filled.
    const auto *top =
        static_cast<const conflux_msg_t *>(smartlist_get(set.cfx->ooo_q, 0));
    set.cfx->last_seq_delivered = top->seq - 1;
    conflux_msg_t *released = conflux_dequeue_relay_msg(late);
    benchmark::DoNotOptimize(released);
    conflux_relay_msg_free(released);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_conflux_ooo_queue);

void BM_priority_queue_of_copies(benchmark::State &state) {
  using entry = std::pair<uint64_t, relay_msg_t *>;
  std::priority_queue<entry, std::vector<entry>, std::greater<entry>> q;
  const relay_msg_t msg = data_msg();
  uint64_t seq = 0;
  while (q.size() < size_t(kDepth)) q.push({++seq, relay_msg_copy(&msg)});
  for (auto _ : state) {
    q.push({++seq, relay_msg_copy(&msg)});
    relay_msg_t *lowest = q.top().second;
    q.pop();
    benchmark::DoNotOptimize(lowest);
    relay_msg_free(lowest);
  }
  while (!q.empty()) {
    relay_msg_free_(q.top().second);
    q.pop();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_priority_queue_of_copies);

}  // namespace
