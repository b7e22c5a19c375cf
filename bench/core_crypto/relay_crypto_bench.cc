// Relay-cell crypto and circuit handshakes, each as a ratio to the raw
// primitive measured in the same run: cells per second of vek1 and CGO
// (one layer forward, an originated cell through three layers, a passing
// cell checked for recognition, and a cell originated and recognised),
// against raw AES-128-CTR over the same 509 bytes in alternating batches;
// server ntor and ntor v3 handshakes per second against raw X25519 shared
// secrets. allocs_per_cell counts the allocations OpenSSL makes per cell
// after set-up (the cell paths of our own code call no allocator).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "core/crypto/onion_crypto.h"
#include "core/crypto/onion_labels.h"
#include "core/crypto/onion_ntor.h"
#include "core/crypto/onion_ntor_v3.h"
#include "core/crypto/relay_cell_body.h"
#include "core/crypto/relay_crypto.h"
#include "core/or/flow/congestion_control_common.h"
#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/crypt_ops/polyval.h"
#include "lib/ctime/di_ops.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/thread/threads.h"
#include "quenlet/extension.h"
#include "support/openssl_alloc_counter.h"

namespace {

constexpr uint8_t kRelay = 3;
using clock_type = std::chrono::steady_clock;

// Raw AES-128-CTR over one 509-byte body per call.
class raw_aes_cells {
 public:
  raw_aes_cells() : body_(RELAY_CELL_BODY_LEN, 7) {
    const uint8_t key[16] = {1, 2, 3}, iv[16] = {0};
    EVP_EncryptInit_ex(ctx_, EVP_aes_128_ctr(), nullptr, key, iv);
  }
  ~raw_aes_cells() { EVP_CIPHER_CTX_free(ctx_); }
  raw_aes_cells(const raw_aes_cells &) = delete;
  raw_aes_cells &operator=(const raw_aes_cells &) = delete;
  void cell() {
    int outl = 0;
    EVP_EncryptUpdate(ctx_, body_.data(), &outl, body_.data(),
                      int(body_.size()));
    benchmark::DoNotOptimize(body_.data());
  }

 private:
  EVP_CIPHER_CTX *ctx_ = EVP_CIPHER_CTX_new();
  std::vector<uint8_t> body_;
};

// Cells per batch. The body and raw AES run in alternating batches, so
// that both see the same load on a shared machine; each batch is long
// enough that reading the clock costs little beside it.
constexpr int kBatch = 32;

// Runs BODY KBATCH times per iteration, each batch followed by as many
// raw AES cells, and reports the body's time per batch (manual time),
// ns_per_cell, cells/s, the ratio of its cost to raw AES over the same
// bytes, and allocations per cell.
template <typename Body>
void measure_cells(benchmark::State &state, Body body) {
  raw_aes_cells raw;
  const long allocs_before = openssl_alloc_counter::allocations;
  double body_ns = 0, raw_ns = 0;
  for (auto _ : state) {
    const auto t0 = clock_type::now();
    for (int i = 0; i < kBatch; ++i) body();
    const auto t1 = clock_type::now();
    for (int i = 0; i < kBatch; ++i) raw.cell();
    const auto t2 = clock_type::now();
    const std::chrono::duration<double, std::nano> b = t1 - t0, r = t2 - t1;
    body_ns += b.count();
    raw_ns += r.count();
    state.SetIterationTime(b.count() * 1e-9);
  }
  const double cells = double(state.iterations()) * kBatch;
  state.counters["ns_per_cell"] = body_ns / cells;
  state.counters["cells/s"] = cells / (body_ns * 1e-9);
  state.counters["vs_raw_aes"] = body_ns / raw_ns;
  state.counters["allocs_per_cell"] =
      double(openssl_alloc_counter::allocations - allocs_before) / cells;
}

std::vector<uint8_t> key_material(int alg, uint8_t seed) {
  std::vector<uint8_t> k(relay_crypto_key_material_len(alg));
  for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(seed + i * 7);
  return k;
}

// Three hops of one scheme, client and relay ends.
struct path_of_three {
  relay_crypto_t client[3]{}, relay[3]{};
  path_of_three(int client_alg, int relay_alg) {
    // What crypto start-up does: POLYVAL on the carry-less multiply.
    polyval_detect_implementation();
    for (int i = 0; i < 3; ++i) {
      const auto k = key_material(client_alg, uint8_t(i * 40));
      relay_crypto_init(client_alg, &client[i], k.data(), k.size());
      relay_crypto_init(relay_alg, &relay[i], k.data(), k.size());
    }
  }
  ~path_of_three() {
    for (int i = 0; i < 3; ++i) {
      relay_crypto_clear(&client[i]);
      relay_crypto_clear(&relay[i]);
    }
  }
};

struct scheme {
  int client_alg, relay_alg;
};
constexpr scheme kVek1 = {RELAY_CRYPTO_ALG_VEK1, RELAY_CRYPTO_ALG_VEK1};
constexpr scheme kCgo = {RELAY_CRYPTO_ALG_CGO_CLIENT,
                         RELAY_CRYPTO_ALG_CGO_RELAY};

// The ratio's own check: raw AES against itself.
void BM_RawAes128Ctr(benchmark::State &state) {
  raw_aes_cells subject;
  measure_cells(state, [&] { subject.cell(); });
}
BENCHMARK(BM_RawAes128Ctr)->UseManualTime();

// One layer added to a cell passing toward the origin.
void forward(benchmark::State &state, scheme s) {
  path_of_three p(s.client_alg, s.relay_alg);
  std::vector<uint8_t> body(RELAY_CELL_BODY_LEN, 7);
  measure_cells(state, [&] {
    relay_crypt_relay_backward(&p.relay[0], kRelay, body.data());
    benchmark::DoNotOptimize(body.data());
  });
}

// The origin's cell for the third hop: its layer, then two more.
void originate_three(benchmark::State &state, scheme s) {
  path_of_three p(s.client_alg, s.relay_alg);
  std::vector<uint8_t> body(RELAY_CELL_BODY_LEN, 0);
  measure_cells(state, [&] {
    memset(body.data(), 0, 16);
    relay_crypt_client_originate(&p.client[2], kRelay, body.data());
    relay_crypt_client_forward(&p.client[1], kRelay, body.data());
    relay_crypt_client_forward(&p.client[0], kRelay, body.data());
    benchmark::DoNotOptimize(body.data());
  });
}

// A relay removing its layer from a cell for a later hop.
void recognise_passing(benchmark::State &state, scheme s) {
  path_of_three p(s.client_alg, s.relay_alg);
  std::vector<uint8_t> body(RELAY_CELL_BODY_LEN, 7);
  bool recognised = false;
  measure_cells(state, [&] {
    recognised |= relay_crypt_relay_forward(&p.relay[0], kRelay, body.data());
    benchmark::DoNotOptimize(body.data());
  });
  if (recognised) state.SkipWithError("a random cell was recognised");
}

// A cell originated for the first hop and recognised there.
void originate_and_recognise(benchmark::State &state, scheme s) {
  path_of_three p(s.client_alg, s.relay_alg);
  std::vector<uint8_t> body(RELAY_CELL_BODY_LEN, 0);
  bool all = true;
  measure_cells(state, [&] {
    memset(body.data(), 0, 16);
    relay_crypt_client_originate(&p.client[0], kRelay, body.data());
    all &= relay_crypt_relay_forward(&p.relay[0], kRelay, body.data());
  });
  if (!all) state.SkipWithError("a cell was not recognised");
}

BENCHMARK_CAPTURE(forward, vek1, kVek1)->UseManualTime();
BENCHMARK_CAPTURE(forward, cgo, kCgo)->UseManualTime();
BENCHMARK_CAPTURE(originate_three, vek1, kVek1)->UseManualTime();
BENCHMARK_CAPTURE(originate_three, cgo, kCgo)->UseManualTime();
BENCHMARK_CAPTURE(recognise_passing, vek1, kVek1)->UseManualTime();
BENCHMARK_CAPTURE(recognise_passing, cgo, kCgo)->UseManualTime();
BENCHMARK_CAPTURE(originate_and_recognise, vek1, kVek1)->UseManualTime();
BENCHMARK_CAPTURE(originate_and_recognise, cgo, kCgo)->UseManualTime();

// Handshakes.

// Microseconds per raw X25519 shared secret, measured once.
double raw_x25519_us() {
  static const double us = [] {
    uint8_t a[32], b[32], bpub[32], out[32];
    randombytes_buf(a, sizeof(a));
    randombytes_buf(b, sizeof(b));
    crypto_scalarmult_base(bpub, b);
    constexpr int kRounds = 2000;
    const auto start = clock_type::now();
    for (int i = 0; i < kRounds; ++i) {
      if (crypto_scalarmult(out, a, bpub) != 0) abort();
      benchmark::DoNotOptimize(out);
    }
    const auto took = clock_type::now() - start;
    return std::chrono::duration<double, std::micro>(took).count() / kRounds;
  }();
  return us;
}

template <typename Body>
void measure_handshakes(benchmark::State &state, Body body) {
  const double raw = raw_x25519_us();
  const auto start = clock_type::now();
  for (auto _ : state) body();
  const auto took = clock_type::now() - start;
  const double n = double(state.iterations());
  state.counters["handshakes/s"] =
      benchmark::Counter(n, benchmark::Counter::kIsRate);
  state.counters["x25519_per_handshake_time"] =
      std::chrono::duration<double, std::micro>(took).count() / n / raw;
}

void BM_RawX25519(benchmark::State &state) {
  uint8_t a[32], b[32], bpub[32], out[32];
  randombytes_buf(a, sizeof(a));
  randombytes_buf(b, sizeof(b));
  crypto_scalarmult_base(bpub, b);
  measure_handshakes(state, [&] {
    if (crypto_scalarmult(out, a, bpub) != 0) abort();
    benchmark::DoNotOptimize(out);
  });
}
BENCHMARK(BM_RawX25519);

// A relay's keys and one client onion skin of each type.
struct relay_fixture {
  server_onion_keys_t *keys = vek_new_zero<server_onion_keys_t>();
  curve25519_keypair_t *onion_key = vek_new_zero<curve25519_keypair_t>();
  circuit_params_t ns_params = {false, true, CC_SENDME_INC_DFLT, 0, 0};

  relay_fixture() {
    init_logging(1);
    set_main_thread();
    curve25519_init();
    memset(keys->rsa_identity_digest, 0x11, DIGEST_LEN);
    memset(keys->ed25519_identity, 0x22, 32);
    curve25519_keypair_generate(onion_key, 0);
    dimap_add_entry(&keys->ntor_key_map, onion_key->pubkey.public_key,
                    onion_key);
    keys->dummy_keypair = vek_new_zero<curve25519_keypair_t>();
    curve25519_keypair_generate(keys->dummy_keypair, 0);
  }
  ~relay_fixture() { server_onion_keys_free(keys); }

  std::vector<uint8_t> ntor_skin() {
    std::vector<uint8_t> skin(NTOR_ONIONSKIN_LEN);
    ntor_handshake_state_t *st = nullptr;
    onion_skin_ntor_create(keys->rsa_identity_digest, &onion_key->pubkey, &st,
                           skin.data());
    ntor_handshake_state_free(st);
    return skin;
  }
  std::vector<uint8_t> ntor3_skin() {
    qnl_extension_t *ext = qnl_extension_new();
    congestion_control_build_ext_request(ext);
    std::vector<uint8_t> msg(size_t(qnl_extension_encoded_len(ext)));
    qnl_extension_encode(msg.data(), msg.size(), ext);
    qnl_extension_free(ext);
    ntor3_handshake_state_t *st = nullptr;
    uint8_t *skin = nullptr;
    size_t len = 0;
    onion_skin_ntor3_create(keys->ed25519_identity, &onion_key->pubkey,
                            NTOR3_CIRC_VERIFICATION.data(),
                            NTOR3_CIRC_VERIFICATION.size(), msg.data(),
                            msg.size(), &st, &skin, &len);
    std::vector<uint8_t> out(skin, skin + len);
    vek_free(skin);
    ntor3_handshake_state_free(st);
    return out;
  }
};

void server_handshake(benchmark::State &state, int type) {
  relay_fixture f;
  const auto skin =
      type == ONION_HANDSHAKE_TYPE_NTOR ? f.ntor_skin() : f.ntor3_skin();
  uint8_t reply[512], keys[224], nonce[DIGEST_LEN];
  bool ok = true;
  measure_handshakes(state, [&] {
    size_t keys_len = sizeof(keys);
    circuit_params_t params;
    ok &= onion_skin_server_handshake(type, skin.data(), skin.size(), f.keys,
                                      &f.ns_params, reply, sizeof(reply), keys,
                                      &keys_len, nonce, &params) > 0;
  });
  if (!ok) state.SkipWithError("a handshake failed");
}
BENCHMARK_CAPTURE(server_handshake, ntor, int(ONION_HANDSHAKE_TYPE_NTOR));
BENCHMARK_CAPTURE(server_handshake, ntor_v3, int(ONION_HANDSHAKE_TYPE_NTOR_V3));

}  // namespace
