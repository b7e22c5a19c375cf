// A middle relay's forward road, per cell: receive on a circuit, remove one
// layer, find it is not for us, copy it once into the circuit's queue, and
// flush it into a channel that drops it. Beside it, in the same run, the
// raw primitives that bound it: one memcpy of a wire cell (the one copy)
// and AES-128-CTR over a 509-byte payload (the vek1 layer's cipher).
#include <benchmark/benchmark.h>

#include "core/or/relay_bench_env.h"

#include <openssl/evp.h>

#include <cstring>
#include <vector>

#include "app/config/config.h"
#include "app/config/config_test_util.h"
#include "app/config/or_options_st.h"
#include "core/crypto/relay_crypto.h"
#include "core/or/channel/cell_st.h"
#include "core/or/channel/cell_wire.h"
#include "core/or/channel/channel.h"
#include "core/or/channel/channel_st.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/sched/circuitmux.h"
#include "core/or/sched/circuitmux_ewma.h"
#include "core/or/circuit/or_circuit_st.h"
#include "core/or/relay/relay.h"
#include "core/or/sched/scheduler.h"
#include "core/or/fake_channel_slots.h"
#include "ext/siphash/siphash.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/time/compat_time.h"

namespace {

void set_up_once() {
  relay_bench_env_init(SCHEDULER_VANILLA);
}

// An open channel whose transport drops every cell.
channel_t *null_channel(uint64_t gid) {
  auto *chan = static_cast<channel_t *>(vek_calloc(1, sizeof(channel_t)));
  chan->global_identifier = gid;
  chan->state = CHANNEL_STATE_OPEN;
  chan->cmux = circuitmux_alloc();
  chan->wide_circ_ids = 1;
  circuitmux_set_policy(chan->cmux, &ewma_policy);
  fake_channel_fill_slots(chan);
  channel_register(chan);
  return chan;
}

// One relay circuit in the middle, keyed for ALG, between two channels.
struct middle_relay {
  channel_t *p_chan, *n_chan;
  or_circuit_t *circ;
  cell_t tmpl{};

  middle_relay(int alg, size_t key_len, relay_cell_fmt_t format) {
    set_up_once();
    static uint64_t gid = 1;
    p_chan = null_channel(gid++);
    n_chan = null_channel(gid++);
    circ = or_circuit_new(7, p_chan);
    circ->base_.purpose = CIRCUIT_PURPOSE_OR_RELAY;
    std::vector<uint8_t> keys(key_len);
    for (size_t i = 0; i < key_len; ++i) keys[i] = uint8_t(i * 29 + 3);
    relay_crypto_init(alg, &circ->crypto, keys.data(), keys.size());
    circ->relay_cell_format = format;
    circuit_set_n_circid_chan(&circ->base_, 9, n_chan);
    circuit_set_state(&circ->base_, CIRCUIT_STATE_OPEN);
    tmpl.circ_id = 7;
    tmpl.command = CELL_RELAY;
    for (size_t i = 0; i < CELL_PAYLOAD_SIZE; ++i)
      tmpl.payload[i] = uint8_t(i * 131 + 17);
  }
};

void BM_raw_memcpy_cell(benchmark::State &state) {
  uint8_t from[CELL_MAX_NETWORK_SIZE], to[CELL_MAX_NETWORK_SIZE];
  memset(from, 0x5a, sizeof(from));
  for (auto _ : state) {
    memcpy(to, from, sizeof(to));
    benchmark::DoNotOptimize(to);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * int64_t(CELL_PAYLOAD_SIZE));
}
BENCHMARK(BM_raw_memcpy_cell);

void BM_raw_aes128_ctr_509(benchmark::State &state) {
  const uint8_t key[16] = {1, 2, 3}, iv[16] = {};
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, key, iv);
  uint8_t buf[CELL_PAYLOAD_SIZE] = {};
  int len = 0;
  for (auto _ : state) {
    EVP_EncryptUpdate(ctx, buf, &len, buf, int(sizeof(buf)));
    benchmark::DoNotOptimize(buf);
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * int64_t(CELL_PAYLOAD_SIZE));
}
BENCHMARK(BM_raw_aes128_ctr_509);

// Receive, one layer, not recognised, one copy into the queue, flush.
void BM_forward_cell(benchmark::State &state, int alg, size_t key_len,
                     relay_cell_fmt_t format) {
  middle_relay relay(alg, key_len, format);
  uint64_t failures = 0;
  for (auto _ : state) {
    cell_t cell;
    memcpy(&cell, &relay.tmpl, sizeof(cell));
    failures += circuit_receive_relay_cell(&cell, &relay.circ->base_,
                                           CELL_DIRECTION_OUT) != 0;
    failures += channel_flush_from_first_active_circuit(relay.n_chan, 1) != 1;
  }
  if (failures)
    state.SkipWithError("a cell was not passed on");
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * int64_t(CELL_PAYLOAD_SIZE));
}
BENCHMARK_CAPTURE(BM_forward_cell, vek1, 0, size_t(72),
                  RELAY_CELL_FORMAT_CLASSIC);
BENCHMARK_CAPTURE(BM_forward_cell, CGO, 4, size_t(160),
                  RELAY_CELL_FORMAT_TAGGED);

}  // namespace

