/*
 * Encrypts and decrypts cell bodies as one wide block, and chains and re-keys the state of one
 * direction as cells pass. relay_transform and client_transform are inverses: relays apply the
 * first and the origin the second, in both directions. Each cell operation runs one transform,
 * stores in tprime the tag that the other end will hold too, and calls update_keys when the cell
 * is originated or recognised. Both ends must therefore process the same cells in the same order,
 * or their tweaks and keys part and later cells no longer decode.
 */
#include "core/crypto/relay_crypto_cgo.h"

#include <cstring>

#include "core/crypto/relay_cell_body.h"
#include "lib/ctime/di_ops.h"
#include "lib/err/util_bug.h"
#include "lib/malloc/malloc.h"

namespace {

constexpr size_t kLeftLen = CGO_TAG_LEN;                         // X_L
constexpr size_t kRightLen = RELAY_CELL_BODY_LEN - CGO_TAG_LEN;  // X_R

// First counter values for the two uses of the keystream. The 493 body bytes take 31 blocks,
// counters 0 to 30, so key material starting at 31 does not reuse body keystream even under the
// same X.
constexpr uint8_t kBodyStream = 0;
constexpr uint8_t kKeyStream = 31;
// Room for AES-256: two 32-byte AES keys, then h1, h2 and the nonce at 16 bytes each, 112 in all.
constexpr size_t kMaxKeyMaterial = 2 * 32 + 48;

bool is_relay_mode(cgo_mode_t mode) {
  return mode == CGO_MODE_RELAY_FORWARD || mode == CGO_MODE_RELAY_BACKWARD;
}

// XORs into DATA the keystream S(X, J): counter mode from the counter
// block POLYVAL_h2(X) whose low six bits of byte 15 are replaced by J.
void xor_stream(cgo_crypt_t *st, const uint8_t *x, uint8_t j, uint8_t *data,
                size_t len) {
  polyval_t pv;
  uint8_t counter[AES_BLOCK_LEN];
  polyval_init_from_key(&pv, &st->prf_h);
  polyval_add_block(&pv, x);
  polyval_get_tag(&pv, counter);
  // With the low six bits replaced, the counter can run without a carry: the longest key material,
  // 112 bytes or 7 blocks from 31, ends at 37, below 64.
  counter[15] = uint8_t((counter[15] & 0xc0) | j);
  aes_raw_ctr_xor(st->prf, counter, data, len);
  memwipe(&pv, 0, sizeof(pv));
  memwipe(counter, 0, sizeof(counter));
}

// X_R ^= S(X_L, 0).
void xor_body_stream(cgo_crypt_t *st, uint8_t *body) {
  xor_stream(st, body, kBodyStream, body + kLeftLen, kRightLen);
}

// H(T', C, X_R) into OUT: POLYVAL over T', then C and X_R zero-padded to
// whole blocks. The first eight blocks are gathered so that the whole
// input goes through the eight-block aggregation.
void tweak_hash(cgo_crypt_t *st, uint8_t command, const uint8_t *right,
                uint8_t *out) {
  constexpr size_t kGroup = 8 * POLYVAL_BLOCK_LEN;
  // T' and C fill 17 of the 128 bytes, so 111 bytes of X_R complete the group. The other 382 are
  // padded by 2, for 512 bytes in total. The first part must fill its blocks exactly, as padding
  // between the two parts would change the hash.
  constexpr size_t kRightInGroup = kGroup - CGO_TAG_LEN - 1;
  uint8_t first[kGroup];
  memcpy(first, st->tprime, CGO_TAG_LEN);
  first[CGO_TAG_LEN] = command;
  memcpy(first + CGO_TAG_LEN + 1, right, kRightInGroup);
  // Drops earlier input but keeps the key h1, which only set_keys installs.
  polyvalx_reset(&st->uiv_hash);
  polyvalx_add_zpad(&st->uiv_hash, first, sizeof(first));
  polyvalx_add_zpad(&st->uiv_hash, right + kRightInGroup,
                    kRightLen - kRightInGroup);
  polyvalx_get_tag(&st->uiv_hash, out);
  polyvalx_reset(&st->uiv_hash);
}

void xor16(uint8_t *a, const uint8_t *b) {
  for (size_t i = 0; i < CGO_TAG_LEN; ++i) a[i] ^= b[i];
}

// X_L <- E(X_L ^ H) ^ H, then the keystream under the new X_L.
void relay_transform(cgo_crypt_t *st, uint8_t command, uint8_t *body) {
  uint8_t h[CGO_TAG_LEN];
  // The hash covers X_R before the keystream is added. client_transform removes the keystream
  // first, so it hashes the same bytes and gets the same H.
  tweak_hash(st, command, body + kLeftLen, h);
  xor16(body, h);
  aes_raw_encrypt(st->ks, body);
  xor16(body, h);
  memwipe(h, 0, sizeof(h));
  xor_body_stream(st, body);
}

// The inverse: keystream under the incoming X_L, then X_L <- D(X_L ^ H) ^ H.
void client_transform(cgo_crypt_t *st, uint8_t command, uint8_t *body) {
  uint8_t h[CGO_TAG_LEN];
  xor_body_stream(st, body);
  tweak_hash(st, command, body + kLeftLen, h);
  xor16(body, h);
  aes_raw_decrypt(st->ks, body);
  xor16(body, h);
  memwipe(h, 0, sizeof(h));
}

// Installs key material laid out as in cgo_key_material_len; returns the
// bytes used.
size_t set_keys(cgo_crypt_t *st, cgo_mode_t mode, const uint8_t *keys) {
  const size_t k = st->aes_bytes;
  const int bits = int(k * 8);
  const uint8_t *p = keys;
  // ks and prf are null only in a fresh state from cgo_crypt_new; a re-key reuses the objects.
  if (st->ks)
    aes_raw_set_key(&st->ks, p, bits, is_relay_mode(mode));
  else
    st->ks = aes_raw_new(p, bits, is_relay_mode(mode));
  p += k;
  polyvalx_init(&st->uiv_hash, p);
  p += POLYVAL_KEY_LEN;
  // Keyed for encryption in each mode, because counter mode runs the cipher forward for both
  // encrypting and decrypting.
  if (st->prf)
    aes_raw_set_key(&st->prf, p, bits, true);
  else
    st->prf = aes_raw_new(p, bits, true);
  p += k;
  polyval_key_init(&st->prf_h, p);
  p += POLYVAL_KEY_LEN;
  memcpy(st->nonce, p, CGO_TAG_LEN);
  p += CGO_TAG_LEN;
  return size_t(p - keys);
}

// Replaces every key and the nonce with S(N, 31).
void update_keys(cgo_crypt_t *st, cgo_mode_t mode) {
  // Zeroed so that XORing the keystream in leaves the keystream itself.
  uint8_t material[kMaxKeyMaterial] = {0};
  const size_t len = cgo_key_material_len(st->aes_bytes * 8);
  // All the new material is made before set_keys runs, since it comes from the prf, prf_h and
  // nonce that set_keys overwrites.
  xor_stream(st, st->nonce, kKeyStream, material, len);
  set_keys(st, mode, material);
  memwipe(material, 0, sizeof(material));
}

}  // namespace

size_t cgo_key_material_len(int aesbits) {
  vek_assert(aesbits == 128 || aesbits == 192 || aesbits == 256);
  return size_t(aesbits / 8) * 2 + 48;
}

cgo_crypt_t *cgo_crypt_new(cgo_mode_t mode, int aesbits, const uint8_t *keys,
                           size_t keylen) {
  vek_assert(keylen == cgo_key_material_len(aesbits));
  // The zeroed memory also gives tprime its starting value, which has to be equal at both ends.
  auto *st = vek_new_zero<cgo_crypt_t>();
  st->aes_bytes = uint8_t(aesbits / 8);
  const size_t used = set_keys(st, mode, keys);
  vek_assert(used == keylen);
  return st;
}

void cgo_crypt_free_(cgo_crypt_t *state) {
  if (!state) return;
  aes_raw_free(state->ks);
  aes_raw_free(state->prf);
  memwipe(state, 0, sizeof(*state));
  vek_free(state);
}

void cgo_crypt_client_originate(cgo_crypt_t *state, uint8_t command,
                                uint8_t *body, const uint8_t **tag) {
  // The nonce is the plaintext tag by which the target relay knows the cell. It overwrites bytes 0
  // to 15, so the caller's data must start at byte 16.
  memcpy(body, state->nonce, CGO_TAG_LEN);
  client_transform(state, command, body);
  // The relay will store the tag it recovers, which is this nonce, so the origin chains the nonce
  // and not the encrypted tag. The copy must precede update_keys, which replaces the nonce.
  memcpy(state->tprime, state->nonce, CGO_TAG_LEN);
  update_keys(state, CGO_MODE_CLIENT_FORWARD);
  *tag = body;
}

void cgo_crypt_client_forward(cgo_crypt_t *state, uint8_t command,
                              uint8_t *body) {
  uint8_t incoming[CGO_TAG_LEN];
  // Saved because the transform works in place; the relay's own transform will bring back this
  // value and chain it.
  memcpy(incoming, body, CGO_TAG_LEN);
  client_transform(state, command, body);
  memcpy(state->tprime, incoming, CGO_TAG_LEN);
}

void cgo_crypt_client_backward(cgo_crypt_t *state, uint8_t command,
                               uint8_t *body, const uint8_t **tag) {
  uint8_t incoming[CGO_TAG_LEN];
  memcpy(incoming, body, CGO_TAG_LEN);
  client_transform(state, command, body);
  // Done for unrecognised cells too, since the relay advanced its tprime when it passed the cell
  // on.
  memcpy(state->tprime, incoming, CGO_TAG_LEN);
  if (vek_memeq(body, state->nonce, CGO_TAG_LEN)) {
    // Mirrors cgo_crypt_relay_originate, which also makes the encrypted tag its nonce before
    // re-keying, so both ends derive the same keys.
    memcpy(state->nonce, incoming, CGO_TAG_LEN);
    update_keys(state, CGO_MODE_CLIENT_BACKWARD);
    *tag = state->tprime;
  } else {
    *tag = nullptr;
  }
}

void cgo_crypt_relay_forward(cgo_crypt_t *state, uint8_t command,
                             uint8_t *body, const uint8_t **tag) {
  // The tag reported is the one that arrived, still encrypted, which equals what
  // cgo_crypt_client_originate gave the origin once earlier layers are off.
  memcpy(state->last_tag_in, body, CGO_TAG_LEN);
  relay_transform(state, command, body);
  memcpy(state->tprime, body, CGO_TAG_LEN);
  if (vek_memeq(body, state->nonce, CGO_TAG_LEN)) {
    update_keys(state, CGO_MODE_RELAY_FORWARD);
    *tag = state->last_tag_in;
  } else {
    *tag = nullptr;
  }
}

void cgo_crypt_relay_backward(cgo_crypt_t *state, uint8_t command,
                              uint8_t *body) {
  relay_transform(state, command, body);
  memcpy(state->tprime, body, CGO_TAG_LEN);
}

void cgo_crypt_relay_originate(cgo_crypt_t *state, uint8_t command,
                               uint8_t *body, const uint8_t **tag) {
  memcpy(body, state->nonce, CGO_TAG_LEN);
  relay_transform(state, command, body);
  memcpy(state->tprime, body, CGO_TAG_LEN);
  memcpy(state->nonce, body, CGO_TAG_LEN);
  update_keys(state, CGO_MODE_RELAY_BACKWARD);
  if (tag) *tag = state->tprime;
}
