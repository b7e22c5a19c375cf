/*
 * Derives the keys that an onion service and its client share, for the introduction and then for
 * the rendezvous. Each side does its own Diffie-Hellman steps with the secret keys it holds, then
 * hands the results and the public keys to a helper common to both sides. Because the helper lays
 * out its input in one fixed order, both sides hash identical bytes and reach identical keys. The
 * rendezvous step yields a MAC, which the client compares with the received one, and a seed, which
 * hs_ntor_circuit_key_expansion stretches into circuit keys. Nothing is kept between calls, and
 * the secrets held in local buffers are wiped before returning.
 */
#include "core/crypto/hs_ntor.h"

#include <cstring>

#include "core/crypto/byte_writer.h"
#include "core/crypto/onion_labels.h"
#include "feature/hs/hs_common.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/ctime/di_ops.h"
#include "lib/err/util_bug.h"
#include "lib/malloc/malloc.h"

namespace {

// One length serves for DH results, curve25519 keys and the ed25519 authentication key, which are
// all 32 bytes.
constexpr size_t kHsNtorKeyLen = CURVE25519_PUBKEY_LEN;
// DH result, authentication key, X and B, then the protocol id: 4 * 32 + 33 = 161.
constexpr size_t kIntroSecretLen = 4 * kHsNtorKeyLen + HS_NTOR_PROTOID.size();
// The 47-byte label and a 32-byte subcredential make 79.
constexpr size_t kInfoLen = HS_NTOR_KEY_EXPAND_LABEL.size() + 32;
// 161 bytes of secret, the 48-byte extract label and 79 bytes of info make 288.
constexpr size_t kIntroKdfInputLen =
    kIntroSecretLen + HS_NTOR_KEY_EXTRACT_LABEL.size() + kInfoLen;
// Two DH results, the authentication key, B, X and Y, then the protocol id: 6 * 32 + 33 = 225.
constexpr size_t kRendSecretLen = 6 * kHsNtorKeyLen + HS_NTOR_PROTOID.size();
constexpr size_t kHsNtorAuthInputLen =
    5 * kHsNtorKeyLen + HS_NTOR_PROTOID.size() + HS_NTOR_SERVER_LABEL.size();
constexpr size_t kExpandInputLen =
    DIGEST256_LEN + HS_NTOR_KEY_EXPAND_LABEL.size();
// Both ends must hash the same number of bytes, so a label whose length changes stops the build
// here instead of producing keys the peer can't match.
static_assert(kIntroSecretLen == 161 && kInfoLen == 79 &&
              kIntroKdfInputLen == 288);
static_assert(kRendSecretLen == 225 && kHsNtorAuthInputLen == 199 &&
              kExpandInputLen == 79);
// intro_keys_from_secret fills this struct as one run of 64 output bytes, so padding between its
// fields would swallow key material and shift what follows.
static_assert(sizeof(hs_ntor_intro_cell_keys_t) == 64);
static_assert(sizeof(hs_ntor_rend_cell_keys_t) == 64);

// The secret input is the MAC key and the label is the message. Different labels therefore draw
// separate values from one secret, as rend_keys_from_secrets does for the seed and the verify
// value.
template <size_t N>
void mac_sha3(uint8_t *out, const uint8_t *key, size_t key_len,
              const std::array<uint8_t, N> &label) {
  crypto_mac_sha3_256(out, DIGEST256_LEN, key, key_len, label.data(), N);
}

// Steps shared by both sides once S = DH(x, B) = DH(b, X) is known.
int intro_keys_from_secret(const uint8_t *dh, const uint8_t *auth_key,
                           const uint8_t *x, const uint8_t *b, size_t n,
                           const hs_subcredential_t *subcredentials,
                           hs_ntor_intro_cell_keys_t *keys_out) {
  // An all-zero result means the peer sent a low-order point, so the secret would not depend on
  // our key. The finding is only noted here, and the derivation runs in full before it is acted
  // on.
  const bool bad = safe_mem_is_zero(dh, kHsNtorKeyLen);
  uint8_t input[kIntroKdfInputLen];
  byte_writer_t w{input, input + kIntroKdfInputLen};
  w.push(dh, kHsNtorKeyLen);
  w.push(auth_key, kHsNtorKeyLen);
  w.push(x, kHsNtorKeyLen);
  w.push(b, kHsNtorKeyLen);
  w.push(HS_NTOR_PROTOID);
  w.push(HS_NTOR_KEY_EXTRACT_LABEL);
  w.push(HS_NTOR_KEY_EXPAND_LABEL);
  // Marks the last 32 bytes of the input, at offset 288 - 32 = 256, the only part that differs
  // between subcredentials.
  uint8_t *const subcred_pos = w.ptr;
  // Fills the slot so that the length check below holds; the loop writes it again for i = 0. This
  // reads element 0, so n must be at least 1.
  w.push(subcredentials[0].subcred, 32);
  vek_assert(w.full());
  for (size_t i = 0; i < n; ++i) {
    memcpy(subcred_pos, subcredentials[i].subcred, 32);
    // Entry i of the output belongs to subcredential i, so keys_out needs room for n entries.
    crypto_xof(reinterpret_cast<uint8_t *>(&keys_out[i]),
               sizeof(hs_ntor_intro_cell_keys_t), input, sizeof(input));
  }
  memwipe(input, 0, sizeof(input));
  if (bad) {
    // All n entries are cleared, so a caller that overlooks the -1 holds no keys derived from the
    // bad secret.
    memwipe(keys_out, 0, n * sizeof(hs_ntor_intro_cell_keys_t));
    return -1;
  }
  return 0;
}

// S1 = DH(x, Y) = DH(y, X), S2 = DH(x, B) = DH(b, X).
int rend_keys_from_secrets(const uint8_t *s1, const uint8_t *s2,
                           const uint8_t *auth_key, const uint8_t *b,
                           const uint8_t *x, const uint8_t *y,
                           hs_ntor_rend_cell_keys_t *out) {
  uint8_t secret[kRendSecretLen];
  byte_writer_t w{secret, secret + kRendSecretLen};
  w.push(s1, kHsNtorKeyLen);
  w.push(s2, kHsNtorKeyLen);
  w.push(auth_key, kHsNtorKeyLen);
  w.push(b, kHsNtorKeyLen);
  w.push(x, kHsNtorKeyLen);
  w.push(y, kHsNtorKeyLen);
  w.push(HS_NTOR_PROTOID);
  vek_assert(w.full());

  uint8_t verify[DIGEST256_LEN];
  mac_sha3(out->ntor_key_seed, secret, sizeof(secret),
           HS_NTOR_KEY_EXTRACT_LABEL);
  // The verify value never leaves this function. It only feeds the authentication input below,
  // which ties the MAC to both DH results.
  mac_sha3(verify, secret, sizeof(secret), HS_NTOR_VERIFY_LABEL);

  uint8_t auth_input[kHsNtorAuthInputLen];
  byte_writer_t a{auth_input, auth_input + kHsNtorAuthInputLen};
  a.push(verify, sizeof(verify));
  a.push(auth_key, kHsNtorKeyLen);
  a.push(b, kHsNtorKeyLen);
  // Y goes before X here, the reverse of their order in the secret input above. Swapping them
  // would change the MAC and break agreement with the peer.
  a.push(y, kHsNtorKeyLen);
  a.push(x, kHsNtorKeyLen);
  a.push(HS_NTOR_PROTOID);
  a.push(HS_NTOR_SERVER_LABEL);
  vek_assert(a.full());
  mac_sha3(out->rend_cell_auth_mac, auth_input, sizeof(auth_input),
           HS_NTOR_MAC_LABEL);

  // Every value is computed before any is judged.
  int bad = safe_mem_is_zero(s1, kHsNtorKeyLen);
  // The checks are joined with |= and not ||, so each one runs whatever the earlier ones found.
  bad |= safe_mem_is_zero(s2, kHsNtorKeyLen);
  bad |= safe_mem_is_zero(verify, sizeof(verify));
  bad |= safe_mem_is_zero(out->ntor_key_seed, DIGEST256_LEN);
  bad |= safe_mem_is_zero(out->rend_cell_auth_mac, DIGEST256_LEN);
  // The wipes come before the branch so that the success and failure paths both pass through them.
  memwipe(secret, 0, sizeof(secret));
  memwipe(verify, 0, sizeof(verify));
  memwipe(auth_input, 0, sizeof(auth_input));
  if (bad) {
    memwipe(out, 0, sizeof(*out));
    return -1;
  }
  return 0;
}

}  // namespace

// The client's side of the introduction: S = DH(x, B), from its ephemeral secret key and the
// service's encryption key. Returns 0, or -1 with the output zeroed when S is all zero.
int hs_ntor_client_get_introduce1_keys(
    const ed25519_public_key_t *intro_auth_pubkey,
    const curve25519_public_key_t *intro_enc_pubkey,
    const curve25519_keypair_t *client_ephemeral_enc_keypair,
    const hs_subcredential_t *subcredential,
    hs_ntor_intro_cell_keys_t *hs_ntor_intro_cell_keys_out) {
  vek_assert(intro_auth_pubkey);
  vek_assert(intro_enc_pubkey);
  vek_assert(client_ephemeral_enc_keypair);
  vek_assert(subcredential);
  vek_assert(hs_ntor_intro_cell_keys_out);
  uint8_t dh[kHsNtorKeyLen];
  curve25519_handshake(dh, &client_ephemeral_enc_keypair->seckey,
                       intro_enc_pubkey);
  const int r = intro_keys_from_secret(
      dh, intro_auth_pubkey->pubkey,
      client_ephemeral_enc_keypair->pubkey.public_key,
      intro_enc_pubkey->public_key, 1, subcredential,
      hs_ntor_intro_cell_keys_out);
  memwipe(dh, 0, sizeof(dh));
  return r;
}

// The service's side: S = DH(b, X) is computed once and reused for every subcredential, so each
// further candidate costs only one more hash. The output must hold n_subcredentials entries, in
// the order of the input; on -1 they are all zeroed.
int hs_ntor_service_get_introduce1_keys_multi(
    const ed25519_public_key_t *intro_auth_pubkey,
    const curve25519_keypair_t *intro_enc_keypair,
    const curve25519_public_key_t *client_ephemeral_enc_pubkey,
    size_t n_subcredentials, const hs_subcredential_t *subcredentials,
    hs_ntor_intro_cell_keys_t *hs_ntor_intro_cell_keys_out) {
  vek_assert(intro_auth_pubkey);
  vek_assert(intro_enc_keypair);
  vek_assert(client_ephemeral_enc_pubkey);
  vek_assert(n_subcredentials >= 1);
  vek_assert(subcredentials);
  vek_assert(hs_ntor_intro_cell_keys_out);
  uint8_t dh[kHsNtorKeyLen];
  curve25519_handshake(dh, &intro_enc_keypair->seckey,
                       client_ephemeral_enc_pubkey);
  const int r = intro_keys_from_secret(
      dh, intro_auth_pubkey->pubkey, client_ephemeral_enc_pubkey->public_key,
      intro_enc_keypair->pubkey.public_key, n_subcredentials, subcredentials,
      hs_ntor_intro_cell_keys_out);
  memwipe(dh, 0, sizeof(dh));
  return r;
}

int hs_ntor_service_get_introduce1_keys(
    const ed25519_public_key_t *intro_auth_pubkey,
    const curve25519_keypair_t *intro_enc_keypair,
    const curve25519_public_key_t *client_ephemeral_enc_pubkey,
    const hs_subcredential_t *subcredential,
    hs_ntor_intro_cell_keys_t *hs_ntor_intro_cell_keys_out) {
  return hs_ntor_service_get_introduce1_keys_multi(
      intro_auth_pubkey, intro_enc_keypair, client_ephemeral_enc_pubkey, 1,
      subcredential, hs_ntor_intro_cell_keys_out);
}

// The service computes S1 = DH(y, X) with its ephemeral key and S2 = DH(b, X) with its encryption
// key. Returns -1 with the output zeroed if a DH result or a derived value is all zero.
int hs_ntor_service_get_rendezvous1_keys(
    const ed25519_public_key_t *intro_auth_pubkey,
    const curve25519_keypair_t *intro_enc_keypair,
    const curve25519_keypair_t *service_ephemeral_rend_keypair,
    const curve25519_public_key_t *client_ephemeral_enc_pubkey,
    hs_ntor_rend_cell_keys_t *hs_ntor_rend_cell_keys_out) {
  vek_assert(intro_auth_pubkey);
  vek_assert(intro_enc_keypair);
  vek_assert(service_ephemeral_rend_keypair);
  vek_assert(client_ephemeral_enc_pubkey);
  vek_assert(hs_ntor_rend_cell_keys_out);
  uint8_t s1[kHsNtorKeyLen], s2[kHsNtorKeyLen];
  curve25519_handshake(s1, &service_ephemeral_rend_keypair->seckey,
                       client_ephemeral_enc_pubkey);
  curve25519_handshake(s2, &intro_enc_keypair->seckey,
                       client_ephemeral_enc_pubkey);
  const int r = rend_keys_from_secrets(
      s1, s2, intro_auth_pubkey->pubkey, intro_enc_keypair->pubkey.public_key,
      client_ephemeral_enc_pubkey->public_key,
      service_ephemeral_rend_keypair->pubkey.public_key,
      hs_ntor_rend_cell_keys_out);
  memwipe(s1, 0, sizeof(s1));
  memwipe(s2, 0, sizeof(s2));
  return r;
}

// The client reaches the same S1 and S2 as DH(x, Y) and DH(x, B). Its key pair must be the one
// whose public half the service used as X, otherwise the two sides derive different keys.
int hs_ntor_client_get_rendezvous1_keys(
    const ed25519_public_key_t *intro_auth_pubkey,
    const curve25519_keypair_t *client_ephemeral_enc_keypair,
    const curve25519_public_key_t *intro_enc_pubkey,
    const curve25519_public_key_t *service_ephemeral_rend_pubkey,
    hs_ntor_rend_cell_keys_t *hs_ntor_rend_cell_keys_out) {
  vek_assert(intro_auth_pubkey);
  vek_assert(client_ephemeral_enc_keypair);
  vek_assert(intro_enc_pubkey);
  vek_assert(service_ephemeral_rend_pubkey);
  vek_assert(hs_ntor_rend_cell_keys_out);
  uint8_t s1[kHsNtorKeyLen], s2[kHsNtorKeyLen];
  curve25519_handshake(s1, &client_ephemeral_enc_keypair->seckey,
                       service_ephemeral_rend_pubkey);
  curve25519_handshake(s2, &client_ephemeral_enc_keypair->seckey,
                       intro_enc_pubkey);
  const int r = rend_keys_from_secrets(
      s1, s2, intro_auth_pubkey->pubkey, intro_enc_pubkey->public_key,
      client_ephemeral_enc_keypair->pubkey.public_key,
      service_ephemeral_rend_pubkey->public_key, hs_ntor_rend_cell_keys_out);
  memwipe(s1, 0, sizeof(s1));
  memwipe(s2, 0, sizeof(s2));
  return r;
}

// Meaningful only after hs_ntor_client_get_rendezvous1_keys returned 0, since a failed call zeroes
// the MAC compared here. rcvd_mac must point to at least DIGEST256_LEN bytes, as no length is
// passed to check.
bool hs_ntor_client_rendezvous2_mac_is_good(
    const hs_ntor_rend_cell_keys_t *hs_ntor_rend_cell_keys,
    const uint8_t *rcvd_mac) {
  vek_assert(hs_ntor_rend_cell_keys);
  vek_assert(rcvd_mac);
  return vek_memeq(hs_ntor_rend_cell_keys->rend_cell_auth_mac, rcvd_mac,
                   DIGEST256_LEN);
}

// Hashes the 32-byte seed followed by the 47-byte expand label, 79 bytes in all, into the
// circuit's key material. Both lengths are fixed; a wrong one is reported as a bug and returns -1
// with keys_out untouched.
int hs_ntor_circuit_key_expansion(const uint8_t *ntor_key_seed,
                                  size_t seed_len, uint8_t *keys_out,
                                  size_t keys_out_len) {
  vek_assert(ntor_key_seed);
  vek_assert(keys_out);
  if (BUG(seed_len != DIGEST256_LEN) ||
      BUG(keys_out_len != HS_NTOR_KEY_EXPANSION_KDF_OUT_LEN))
    return -1;
  uint8_t input[kExpandInputLen];
  byte_writer_t w{input, input + kExpandInputLen};
  w.push(ntor_key_seed, seed_len);
  w.push(HS_NTOR_KEY_EXPAND_LABEL);
  vek_assert(w.full());
  crypto_xof(keys_out, keys_out_len, input, sizeof(input));
  memwipe(input, 0, sizeof(input));
  return 0;
}
