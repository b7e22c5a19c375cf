// Ed25519 signing and checking and the X25519 shared secret, each beside
// the raw libsodium call. Our checking path may cost at most 1.5 times
// libsodium's verification.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstring>

#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/crypt_ops/crypto_ed25519.h"

namespace {

// Compares the library's Ed25519 signing and checking and its X25519 shared secret with the direct
// libsodium calls. The Ed25519 benchmarks draw on one fixture, which derives both libraries' keys
// from a single seed and signs one message with each, so both sides work on equivalent input. Keys
// and first signatures are made before the timed loop, and results are reported as operations per
// second.
constexpr size_t kMsgLen = 256;

// Holds one key pair in both forms, a random message, and a signature from each library.
// Construction runs real key generation and signing, so a benchmark that picks an implementation
// must do so first.
struct ed_fixture {
  ed25519_keypair_t kp;
  ed25519_signature_t sig;
  uint8_t msg[kMsgLen];
  // The same key in libsodium's layout (seed || public key).
  uint8_t sodium_sk[64];
  uint8_t sodium_sig[64];

  ed_fixture() {
    uint8_t seed[32];
    randombytes_buf(seed, sizeof seed);
    randombytes_buf(msg, sizeof msg);
    ed25519_secret_key_from_seed(&kp.seckey, seed);
    // The public key has to exist before signing, since ed25519_sign is given the whole pair.
    ed25519_public_key_generate(&kp.pubkey, &kp.seckey);
    ed25519_sign(&sig, msg, sizeof msg, &kp);
    // Needed only as an output argument: sodium_sk already carries a copy of the public key in its
    // second half.
    uint8_t pk[32];
    crypto_sign_seed_keypair(pk, sodium_sk, seed);
    crypto_sign_detached(sodium_sig, nullptr, msg, sizeof msg, sodium_sk);
  }
};

// table: 1 the libsodium-backed table, 0 our own arithmetic alone.
void BM_Ed25519Sign(benchmark::State &state) {
  ed25519_init();
  // Chosen before the fixture is built, so that its key generation and first signature also run
  // under the selected setting.
  ed25519_set_impl_params(int(state.range(0)));
  ed_fixture f;
  for (auto _ : state) {
    ed25519_sign(&f.sig, f.msg, sizeof f.msg, &f.kp);
    benchmark::DoNotOptimize(f.sig);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ed25519Sign)->ArgName("sodium_table")->Arg(1)->Arg(0);

void BM_SodiumSignDetached(benchmark::State &state) {
  ed_fixture f;
  for (auto _ : state) {
    // The null argument is the optional length output; a detached signature takes the full 64
    // bytes of sodium_sig.
    crypto_sign_detached(f.sodium_sig, nullptr, f.msg, sizeof f.msg,
                         f.sodium_sk);
    benchmark::DoNotOptimize(f.sodium_sig);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SodiumSignDetached);

void BM_Ed25519Checksig(benchmark::State &state) {
  ed25519_init();
  ed25519_set_impl_params(int(state.range(0)));
  ed_fixture f;
  for (auto _ : state) {
    int r = ed25519_checksig(&f.sig, f.msg, sizeof f.msg, &f.kp.pubkey);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ed25519Checksig)->ArgName("sodium_table")->Arg(1)->Arg(0);

void BM_SodiumVerifyDetached(benchmark::State &state) {
  ed_fixture f;
  for (auto _ : state) {
    // Checks libsodium's signature against the key our own code derived. That works because both
    // public keys come from the same seed, so they are the same 32 bytes.
    int r = crypto_sign_verify_detached(f.sodium_sig, f.msg, sizeof f.msg,
                                        f.kp.pubkey.pubkey);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SodiumVerifyDetached);

void BM_Curve25519Handshake(benchmark::State &state) {
  curve25519_init();
  curve25519_keypair_t a, b;
  curve25519_keypair_generate(&a, 0);
  curve25519_keypair_generate(&b, 0);
  uint8_t out[32];
  for (auto _ : state) {
    curve25519_handshake(out, &a.seckey, &b.pubkey);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Curve25519Handshake);

void BM_SodiumScalarmult(benchmark::State &state) {
  uint8_t a[32], b[32], bpub[32], out[32];
  randombytes_buf(a, sizeof a);
  randombytes_buf(b, sizeof b);
  // Only b needs a public half: the loop repeats one side of the exchange, a's secret with b's
  // public key.
  crypto_scalarmult_curve25519_base(bpub, b);
  for (auto _ : state) {
    int r = crypto_scalarmult_curve25519(out, a, bpub);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SodiumScalarmult);

}  // namespace
