// POLYVAL states: key set-up, and block absorption on the instruction path
// (polyval_pclmul.cc) or with the portable multiplication.
#include "lib/crypt_ops/polyval.h"

#include <cstring>

#include "lib/crypt_ops/polyval_impl.h"
#include "lib/intmath/bytes.h"

namespace {

// Written at start-up before any state exists (and by the test hook).
bool use_pclmul = false;

// At 128 bytes or more, polyval_add_zpad computes key powers for the call; shorter inputs go block
// by block.
constexpr size_t kAggregateBytes = 8 * POLYVAL_BLOCK_LEN;

inline pv_u128 load_u128(const uint8_t *p) {
  return {load_le64(p), load_le64(p + 8)};
}

inline void store_u128(uint8_t *p, pv_u128 v) {
  store_le64(p, v.lo);
  store_le64(p + 8, v.hi);
}

// Y = (Y XOR X) * H * x^-128, portably.
inline void add_block(pv_u128 *y, pv_u128 h, const uint8_t *block) {
  const pv_u128 x = load_u128(block);
  *y = pv_mul_portable({y->lo ^ x.lo, y->hi ^ x.hi}, h);
}

// Absorbs DATA as blocks, the last one zero-padded: with POW (only on the
// instruction path), up to eight blocks per reduction.
void absorb_zpad(pv_u128 *y, const pv_u128 *h, const pv_u128 *pow,
                 const uint8_t *data, size_t n) {
  if (use_pclmul) {
    pv_absorb_pclmul(y, h, pow, data, n);
    return;
  }
  // The strict comparison leaves the final 1 to 16 bytes for the padded step below: 32 bytes take
  // one pass here and one there. A full last block fills the buffer, so no padding remains.
  while (n > POLYVAL_BLOCK_LEN) {
    add_block(y, *h, data);
    data += POLYVAL_BLOCK_LEN;
    n -= POLYVAL_BLOCK_LEN;
  }
  // n is zero here only if the caller passed zero, and then the accumulator must stay as it is,
  // since even a zero block would multiply it by H.
  if (n == 0) return;
  uint8_t last[POLYVAL_BLOCK_LEN] = {0};
  memcpy(last, data, n);
  add_block(y, *h, last);
}

}  // namespace

void polyval_detect_implementation(void) { use_pclmul = pv_pclmul_available(); }

void polyval_force_portable_for_testing(bool force) {
  use_pclmul = force ? false : pv_pclmul_available();
}

bool polyval_using_pclmul(void) { return use_pclmul; }

void polyval_key_init(polyval_key_t *key, const uint8_t *key_bytes) {
  key->h = load_u128(key_bytes);
}

void polyval_init_from_key(polyval_t *pv, const polyval_key_t *key) {
  // The key is copied, so the caller's key record need not outlive the state.
  pv->key = *key;
  pv->y = {0, 0};
}

void polyval_init(polyval_t *pv, const uint8_t *key_bytes) {
  polyval_key_init(&pv->key, key_bytes);
  pv->y = {0, 0};
}

void polyval_add_block(polyval_t *pv, const uint8_t *block) {
  absorb_zpad(&pv->y, &pv->key.h, nullptr, block, POLYVAL_BLOCK_LEN);
}

void polyval_add_zpad(polyval_t *pv, const uint8_t *data, size_t n) {
  // This state type stores no powers, so they are computed anew on each long call and kept on the
  // stack.
  if (use_pclmul && n >= kAggregateBytes) {
    pv_u128 pow[POLYVALX_N_POWERS];
    pv_powers_pclmul(&pv->key.h, pow);
    absorb_zpad(&pv->y, &pv->key.h, pow, data, n);
    return;
  }
  absorb_zpad(&pv->y, &pv->key.h, nullptr, data, n);
}

void polyval_get_tag(const polyval_t *pv, uint8_t *tag_out) {
  store_u128(tag_out, pv->y);
}

void polyval_reset(polyval_t *pv) { pv->y = {0, 0}; }

void polyvalx_init_from_key(polyvalx_t *pv, const polyval_key_t *key) {
  pv->key = *key;
  pv->y = {0, 0};
  memset(pv->pow, 0, sizeof(pv->pow));
  // The flag must not change during the life of a state: one set up on the portable path holds
  // zero powers, which polyvalx_add_zpad would use if the flag were turned on later.
  if (use_pclmul) pv_powers_pclmul(&pv->key.h, pv->pow);
}

void polyvalx_init(polyvalx_t *pv, const uint8_t *key_bytes) {
  polyval_key_t key;
  polyval_key_init(&key, key_bytes);
  polyvalx_init_from_key(pv, &key);
}

void polyvalx_add_block(polyvalx_t *pv, const uint8_t *block) {
  // A single block needs only H itself, so the stored powers are not passed.
  absorb_zpad(&pv->y, &pv->key.h, nullptr, block, POLYVAL_BLOCK_LEN);
}

void polyvalx_add_zpad(polyvalx_t *pv, const uint8_t *data, size_t n) {
  absorb_zpad(&pv->y, &pv->key.h, use_pclmul ? pv->pow : nullptr, data, n);
}

void polyvalx_get_tag(const polyvalx_t *pv, uint8_t *tag_out) {
  store_u128(tag_out, pv->y);
}

// The key and its powers stay, so the next message under the same key needs no new set-up.
void polyvalx_reset(polyvalx_t *pv) { pv->y = {0, 0}; }
