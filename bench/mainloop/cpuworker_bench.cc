// Circuit handshakes through the worker pool, as a ratio to the raw server
// handshake on one thread in the same run (vs_raw_one_thread; the pool
// should approach its thread count): a burst of CREATE2 (ntor) requests
// from queueing to the answered circuit, as handshakes per second and
// mean latency; and the pending queue's refusal point (how many
// waiting requests it accepts) for several MaxOnionQueueDelay budgets.
#include <benchmark/benchmark.h>
#include <event2/event.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "app/config/config.h"
#include "app/config/datadir.h"
#include "app/config/or_options_st.h"
#include "app/config/statefile.h"
#include "core/crypto/onion_crypto.h"
#include "core/crypto/onion_ntor.h"
#include "core/mainloop/cpuworker.h"
#include "core/or/channel/channel.h"
#include "core/or/channel/channel_st.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/sched/circuitmux.h"
#include "core/or/sched/circuitmux_ewma.h"
#include "core/or/circuit/onion.h"
#include "core/or/circuit/or_circuit_st.h"
#include "core/or/fake_channel_slots.h"
#include "feature/relay/onion_queue.h"
#include "feature/relay/router.h"
#include "feature/relay/router_keys_internal.h"
#include "feature/relay/routerkeys.h"
#include "lib/container/map.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/thread/threads.h"
#include "support/scoped_options.h"
#include "support/temp_dir.h"

namespace {

using clock_type = std::chrono::steady_clock;

// A relay with keys on disk, a worker pool and one open channel, made once
// for the whole program.
struct relay_env {
  temp_dir dir;
  scoped_options options;
  channel_t *chan = nullptr;
  uint8_t rsa_id[DIGEST_LEN];
  curve25519_public_key_t onion_key{};
  uint32_t next_id = 1;

  relay_env() {
    init_logging(1);
    set_main_thread();
    crypto_early_init();
    curve25519_init();
    vek_libevent_cfg_t cfg{};
    vek_libevent_initialize(&cfg);
    or_options_t *o = options.get();
    o->command = CMD_RUN;
    o->ORPort_set = 1;
    o->DataDirectory_ = vek_strdup(dir.path().c_str());
    o->KeyDirectory_ = vek_strdup(dir.sub("keys").c_str());
    create_keys_directory(o);
    or_state_load();
    crypto_pk_t *id = crypto_pk_new();
    crypto_pk_generate_key(id);
    set_server_identity_key(id);
    router_load_onion_keys(o, time(nullptr));
    load_ed_keys(o, time(nullptr));
    crypto_pk_get_digest(get_server_identity_key(),
                         reinterpret_cast<char *>(rsa_id));
    digest256map_t *map = construct_ntor_key_map();
    digest256map_iter_t *it = digest256map_iter_init(map);
    const uint8_t *key = nullptr;
    void *val = nullptr;
    digest256map_iter_get(it, &key, &val);
    onion_key = static_cast<curve25519_keypair_t *>(val)->pubkey;
    ntor_key_map_free(map);
    cpuworker_init();
    chan = static_cast<channel_t *>(vek_calloc(1, sizeof(channel_t)));
    chan->global_identifier = 1;
    chan->state = CHANNEL_STATE_OPEN;
    chan->cmux = circuitmux_alloc();
    chan->wide_circ_ids = 1;
    circuitmux_set_policy(chan->cmux, &ewma_policy);
    fake_channel_fill_slots(chan);
    channel_register(chan);
  }

  // A fresh client onion skin for this relay, as a heap CREATE2.
  create_cell_t *request() {
    ntor_handshake_state_t *state = nullptr;
    uint8_t skin[NTOR_ONIONSKIN_HANDSHAKE_LEN];
    onion_skin_ntor_create(rsa_id, &onion_key, &state, skin);
    ntor_handshake_state_free(state);
    auto *cell = vek_new_zero<create_cell_t>();
    create_cell_init(cell, CELL_CREATE2, ONION_HANDSHAKE_TYPE_NTOR,
                     sizeof(skin), skin);
    return cell;
  }
  or_circuit_t *circuit() {
    or_circuit_t *circ = or_circuit_new(next_id++, chan);
    circ->base_.purpose = CIRCUIT_PURPOSE_OR_RELAY;
    circuit_set_state(&circ->base_, CIRCUIT_STATE_ONIONSKIN_PENDING);
    return circ;
  }
};

relay_env &env() {
  static relay_env *e = new relay_env;
  return *e;
}

// The raw primitive: the server handshake on this thread with its own key
// snapshot, over 64 prepared requests.
struct raw_ntor {
  std::vector<create_cell_t *> cells;
  server_onion_keys_t *keys = server_onion_keys_new();
  size_t next = 0;

  explicit raw_ntor(relay_env &e) {
    for (int i = 0; i < 64; ++i)
      cells.push_back(e.request());
  }
  ~raw_ntor() {
    for (create_cell_t *c : cells)
      vek_free(c);
    server_onion_keys_free(keys);
  }
  void run() {
    const create_cell_t *c = cells[next++ % cells.size()];
    const circuit_params_t ns{};
    uint8_t reply[CREATED2_CELL_ROOM], key_out[224], nonce[DIGEST_LEN];
    size_t keys_len = sizeof(key_out);
    circuit_params_t params{};
    benchmark::DoNotOptimize(onion_skin_server_handshake(
        c->handshake_type, c->onionskin, c->handshake_len, keys, &ns, reply,
        sizeof(reply), key_out, &keys_len, nonce, &params));
  }
};

// Raw handshakes per second on one thread, measured once.
double raw_handshakes_per_sec() {
  static const double rate = [] {
    constexpr int kRuns = 300;
    raw_ntor raw(env());
    const auto start = clock_type::now();
    for (int i = 0; i < kRuns; ++i)
      raw.run();
    const double s =
        std::chrono::duration<double>(clock_type::now() - start).count();
    return double(kRuns) / s;
  }();
  return rate;
}

void BM_raw_server_ntor(benchmark::State &state) {
  raw_ntor raw(env());
  for (auto _ : state)
    raw.run();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_raw_server_ntor);

// A burst of BURST requests through the pool, until every circuit opened.
void BM_pool_burst(benchmark::State &state) {
  relay_env &e = env();
  const int burst = int(state.range(0));
  const double raw_rate = raw_handshakes_per_sec();
  double latency_us = 0;
  int64_t answered = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<create_cell_t *> cells;
    for (int i = 0; i < burst; ++i)
      cells.push_back(e.request());
    std::vector<or_circuit_t *> circs;
    for (int i = 0; i < burst; ++i)
      circs.push_back(e.circuit());
    state.ResumeTiming();
    const auto start = clock_type::now();
    for (int i = 0; i < burst; ++i)
      assign_onionskin_to_cpuworker(circs[size_t(i)], cells[size_t(i)]);
    size_t open = 0;
    while (open < circs.size()) {
      event_base_loop(vek_libevent_get_base(), EVLOOP_ONCE);
      const auto now = clock_type::now();
      for (; open < circs.size() &&
             circs[open]->base_.state == CIRCUIT_STATE_OPEN;
           ++open)
        latency_us +=
            std::chrono::duration<double, std::micro>(now - start).count();
    }
    answered += burst;
    state.PauseTiming();
    for (or_circuit_t *c : circs)
      circuit_mark_for_close(&c->base_, END_CIRC_REASON_FINISHED);
    circuit_close_all_marked();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(answered);
  state.counters["vs_raw_one_thread"] = benchmark::Counter(
      double(answered) / raw_rate, benchmark::Counter::kIsRate);
  state.counters["mean_latency_us"] = latency_us / double(answered);
  state.counters["threads"] = cpuworker_get_n_threads();
}
BENCHMARK(BM_pool_burst)->Arg(1)->Arg(64)->Arg(512)->UseRealTime();

// How many ntor requests the pending queue holds before refusing, for a
// delay budget in milliseconds, with the cost the pool has measured so far.
void BM_queue_refusal_point(benchmark::State &state) {
  relay_env &e = env();
  e.options.get()->MaxOnionQueueDelay = int(state.range(0));
  int accepted = 0;
  for (auto _ : state) {
    std::vector<or_circuit_t *> circs;
    accepted = 0;
    for (;;) {
      or_circuit_t *circ = e.circuit();
      circs.push_back(circ);
      create_cell_t *cell = e.request();
      if (onion_pending_add(circ, cell) < 0) {
        vek_free(cell);
        break;
      }
      ++accepted;
    }
    clear_pending_onions();
    for (or_circuit_t *c : circs)
      circuit_mark_for_close(&c->base_, END_CIRC_REASON_FINISHED);
    circuit_close_all_marked();
  }
  state.counters["accepted"] = accepted;
  state.counters["usec_per_handshake_estimate"] =
      double(estimated_usec_for_onionskins(1000, ONION_HANDSHAKE_TYPE_NTOR)) /
      1000.0;
  e.options.get()->MaxOnionQueueDelay = 0;
}
BENCHMARK(BM_queue_refusal_point)->Arg(50)->Arg(500)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
