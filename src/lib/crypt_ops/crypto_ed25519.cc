// Ed25519 front end: the choice of implementation table, key generation,
// signing and checking.
#include "lib/crypt_ops/crypto_ed25519.h"

#include <atomic>
#include <cstring>

#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/crypt_ops/crypto_ed25519_impl.h"
#include "lib/ctime/di_ops.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"

namespace {

// Written at start-up (or by the first call made before it); read by every
// operation from any thread.
std::atomic<const ed25519_impl_t *> ed25519_impl{nullptr};

// The known answer of the start-up choice: RFC 8032 section 7.1, TEST 3.
constexpr uint8_t kTestSeed[32] = {
    0xc5, 0xaa, 0x8d, 0xf4, 0x3f, 0x9f, 0x83, 0x7b, 0xed, 0xb7, 0x44,
    0x2f, 0x31, 0xdc, 0xb7, 0xb1, 0x66, 0xd3, 0x85, 0x35, 0x07, 0x6f,
    0x09, 0x4b, 0x85, 0xce, 0x3a, 0x2e, 0x0b, 0x44, 0x58, 0xf7};
constexpr uint8_t kTestPubkey[32] = {
    0xfc, 0x51, 0xcd, 0x8e, 0x62, 0x18, 0xa1, 0xa3, 0x8d, 0xa4, 0x7e,
    0xd0, 0x02, 0x30, 0xf0, 0x58, 0x08, 0x16, 0xed, 0x13, 0xba, 0x33,
    0x03, 0xac, 0x5d, 0xeb, 0x91, 0x15, 0x48, 0x90, 0x80, 0x25};
constexpr uint8_t kTestMessage[2] = {0xaf, 0x82};
// An exact comparison works because Ed25519 signing is deterministic: the same key and message
// give the same 64 bytes each time.
constexpr uint8_t kTestSignature[64] = {
    0x62, 0x91, 0xd6, 0x57, 0xde, 0xec, 0x24, 0x02, 0x48, 0x27, 0xe6,
    0x9c, 0x3a, 0xbe, 0x01, 0xa3, 0x0c, 0xe5, 0x48, 0xa2, 0x84, 0x74,
    0x3a, 0x44, 0x5e, 0x36, 0x80, 0xd7, 0xdb, 0x5a, 0xc3, 0xac, 0x18,
    0xff, 0x9b, 0x53, 0x8d, 0x16, 0xf2, 0x90, 0xae, 0x67, 0xf7, 0x60,
    0x98, 0x4d, 0xc6, 0x59, 0x4a, 0x7c, 0x15, 0xe9, 0x71, 0x6e, 0xd2,
    0x8d, 0xc0, 0x27, 0xbe, 0xce, 0xea, 0x1e, 0xc4, 0x0a};

int known_answer_test(const ed25519_impl_t *impl) {
  uint8_t sk[64], pk[32], sig[64];
  const size_t mlen = sizeof kTestMessage;
  // Each step feeds the next: the seed gives the secret key, that gives the public key, and both
  // sign. The chain stops at the first failure, so no later step reads a buffer that an earlier
  // one failed to fill.
  const bool ok = impl->seckey_expand(sk, kTestSeed) == 0 &&
                  impl->pubkey(pk, sk) == 0 &&
                  memcmp(pk, kTestPubkey, 32) == 0 &&
                  impl->sign(sig, kTestMessage, mlen, sk, pk) == 0 &&
                  memcmp(sig, kTestSignature, 64) == 0 &&
                  impl->open(sig, kTestMessage, mlen, pk) == 0;
  memwipe(sk, 0, sizeof sk);
  return ok ? 0 : -1;
}

void pick_ed25519_impl(void) {
  const ed25519_impl_t *impl = ed25519_sodium_impl();
  // The order matters: the self-test starts the library up, and the known-answer test then runs
  // real operations on it.
  if (impl->selftest() == 0 && known_answer_test(impl) == 0) {
    ed25519_impl.store(impl);
    return;
  }
  log_warn(LD_CRYPTO,
           "The Ed25519-donna implementation seems broken; using the ref10 "
           "implementation.");
  // There is no further table to turn to, so this one is stored without a test.
  ed25519_impl.store(ed25519_own_impl());
}

}  // namespace

const ed25519_impl_t *get_ed_impl(void) {
  // Running an operation before ed25519_init is reported as a bug but still works. Two threads
  // arriving together may both make the choice; the pointer is stored atomically, so each then
  // loads a complete table.
  if (BUG(ed25519_impl == NULL)) pick_ed25519_impl();
  return ed25519_impl.load();
}

// Unlike get_ed_impl, this does not trigger the choice, so it returns null until a table has been
// stored.
const ed25519_impl_t *ed25519_get_impl_for_test(void) {
  return ed25519_impl.load();
}

// The libsodium table's self-test initialises libsodium; a library that
// cannot start fails that test and leaves our own table in use.
void ed25519_init(void) { pick_ed25519_impl(); }

// The switch is process-wide. Operations load the pointer afresh on each call, so those that start
// later use the new table.
void ed25519_set_impl_params(int use_sodium) {
  ed25519_impl.store(use_sodium ? ed25519_sodium_impl() : ed25519_own_impl());
}

int ed25519_secret_key_generate(ed25519_secret_key_t *seckey_out,
                                int extra_strong) {
  // A seed is drawn like an X25519 secret key: 32 unclamped random bytes.
  uint8_t seed[ED25519_SECKEY_SEED_LEN];
  // The drawing function is given no length, so this ties its key size to the size of the seed
  // buffer.
  static_assert(sizeof seed == CURVE25519_SECKEY_LEN);
  curve25519_rand_seckey_bytes(seed, extra_strong);
  const int r = get_ed_impl()->seckey_expand(seckey_out->seckey, seed);
  // The whole secret key can be derived again from the seed, so it is wiped whether or not the
  // expansion worked; the result is kept in r until then.
  memwipe(seed, 0, sizeof seed);
  return r < 0 ? -1 : 0;
}

// The same 32-byte seed gives the same key each time. The seed stays with the caller, who has to
// wipe it.
int ed25519_secret_key_from_seed(ed25519_secret_key_t *seckey_out,
                                 const uint8_t *seed) {
  return get_ed_impl()->seckey_expand(seckey_out->seckey, seed) < 0 ? -1 : 0;
}

int ed25519_public_key_generate(ed25519_public_key_t *pubkey_out,
                                const ed25519_secret_key_t *seckey) {
  return get_ed_impl()->pubkey(pubkey_out->pubkey, seckey->seckey) < 0 ? -1
                                                                       : 0;
}

int ed25519_keypair_generate(ed25519_keypair_t *keypair_out,
                             int extra_strong) {
  // The secret half comes first because the public half is computed from it. If that second step
  // fails, keypair_out already holds a secret key, which the caller should still wipe.
  if (ed25519_secret_key_generate(&keypair_out->seckey, extra_strong) < 0) {
    return -1;
  }
  return ed25519_public_key_generate(&keypair_out->pubkey,
                                     &keypair_out->seckey);
}

int ed25519_public_key_is_zero(const ed25519_public_key_t *pubkey) {
  return safe_mem_is_zero(pubkey->pubkey, ED25519_PUBKEY_LEN);
}

int ed25519_pubkey_eq(const ed25519_public_key_t *key1,
                      const ed25519_public_key_t *key2) {
  vek_assert(key1);
  vek_assert(key2);
  return vek_memeq(key1->pubkey, key2->pubkey, ED25519_PUBKEY_LEN);
}

void ed25519_pubkey_copy(ed25519_public_key_t *dest,
                         const ed25519_public_key_t *src) {
  vek_assert(dest);
  vek_assert(src);
  memcpy(dest, src, sizeof *dest);
}

int ed25519_sign(ed25519_signature_t *signature_out, const uint8_t *msg,
                 size_t len, const ed25519_keypair_t *keypair) {
  // Ed25519 hashes the public key into the signature, so it is passed in and not derived again
  // here. The two halves must belong together, or the signature will not check.
  return get_ed_impl()->sign(signature_out->sig, msg, len,
                             keypair->seckey.seckey,
                             keypair->pubkey.pubkey) < 0
             ? -1
             : 0;
}

int ed25519_checksig(const ed25519_signature_t *signature, const uint8_t *msg,
                     size_t len, const ed25519_public_key_t *pubkey) {
  // Negative results from the table all become -1, so a caller cannot tell a wrong signature from
  // a key that does not decode.
  return get_ed_impl()->open(signature->sig, msg, len, pubkey->pubkey) < 0
             ? -1
             : 0;
}

namespace {

// Runs OP on PREFIX_STR's characters followed by MSG, in a temporary
// buffer; -1 (after a bug report) when the total would be absurdly large.
template <class Op>
int with_prefixed_msg(const uint8_t *msg, size_t msg_len,
                      const char *prefix_str, Op op) {
  vek_assert(prefix_str);
  const size_t prefix_len = strlen(prefix_str);
  uint8_t *prefixed_msg = nullptr;
  // The prefix is compared first so that the subtraction cannot wrap around. With a prefix of 20
  // characters, the message may have up to SIZE_T_CEILING - 20 bytes.
  if (prefix_len <= SIZE_T_CEILING && msg_len <= SIZE_T_CEILING - prefix_len) {
    // One spare byte, so that an empty text still gets its own block.
    prefixed_msg = static_cast<uint8_t *>(vek_malloc(prefix_len + msg_len + 1));
    memcpy(prefixed_msg, prefix_str, prefix_len);
    // An empty message may come with a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (msg_len) memcpy(prefixed_msg + prefix_len, msg, msg_len);
  }
  // The pointer is still null here when the size test above refused the lengths.
  if (BUG(!prefixed_msg)) {
    log_warn(LD_GENERAL, "Failed to get prefixed msg.");
    return -1;
  }
  // OP gets the length without the spare byte, so that byte is never signed or checked. Its result
  // is saved because the buffer must outlive the call and be freed after it.
  const int r = op(prefixed_msg, prefix_len + msg_len);
  vek_free(prefixed_msg);
  return r;
}

}  // namespace

int ed25519_sign_prefixed(ed25519_signature_t *signature_out,
                          const uint8_t *msg, size_t msg_len,
                          const char *prefix_str,
                          const ed25519_keypair_t *keypair) {
  // Signing and checking build their input through the same helper, so both cover identical bytes:
  // prefix "ab" with message "c" is signed as the three bytes "abc". Capturing by reference is
  // fine because the lambda runs before the helper returns.
  return with_prefixed_msg(msg, msg_len, prefix_str,
                           [&](const uint8_t *m, size_t len) {
                             return ed25519_sign(signature_out, m, len,
                                                 keypair);
                           });
}

int ed25519_checksig_prefixed(const ed25519_signature_t *signature,
                              const uint8_t *msg, size_t msg_len,
                              const char *prefix_str,
                              const ed25519_public_key_t *pubkey) {
  // The caller must pass the same prefix as was used for signing, since it is part of the signed
  // bytes and is not stored in the signature.
  return with_prefixed_msg(msg, msg_len, prefix_str,
                           [&](const uint8_t *m, size_t len) {
                             return ed25519_checksig(signature, m, len,
                                                     pubkey);
                           });
}

int ed25519_checksig_batch(int *okay_out, const ed25519_checkable_t *checkable,
                           int n_checkable) {
  // Neither table offers a batch check, so every item is checked alone.
  int n_bad = 0;
  // The loop does not stop at a bad item, so okay_out needs room for n_checkable entries and gets
  // one for each. An empty list returns 0.
  for (int i = 0; i < n_checkable; ++i) {
    const ed25519_checkable_t &ch = checkable[i];
    const bool good =
        ed25519_checksig(&ch.signature, ch.msg, ch.len, ch.pubkey) == 0;
    if (!good) ++n_bad;
    if (okay_out) okay_out[i] = good ? 1 : 0;
  }
  // With 5 items of which 2 are bad this returns -2, so callers should test for a nonzero result
  // and not for -1.
  return -n_bad;
}
