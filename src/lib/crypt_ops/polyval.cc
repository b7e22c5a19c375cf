// POLYVAL states: key set-up, block absorption with the chosen field
// multiplication, and the eight-block aggregation of the instruction path.
#include "lib/crypt_ops/polyval.h"

#include <cstring>

#include "lib/crypt_ops/polyval_impl.h"
#include "lib/intmath/bytes.h"

namespace {

// Written at start-up before any state exists (and by the test hook).
bool use_pclmul = false;

constexpr size_t kAggregateBytes = 8 * POLYVAL_BLOCK_LEN;

inline pv_u128 load_u128(const uint8_t *p) {
  return {load_le64(p), load_le64(p + 8)};
}

inline void store_u128(uint8_t *p, pv_u128 v) {
  store_le64(p, v.lo);
  store_le64(p + 8, v.hi);
}

inline pv_u128 mul(pv_u128 a, pv_u128 b) {
  return use_pclmul ? pv_mul_pclmul(a, b) : pv_mul_portable(a, b);
}

// Y = (Y XOR X) * H * x^-128.
inline void add_block(pv_u128 *y, pv_u128 h, const uint8_t *block) {
  const pv_u128 x = load_u128(block);
  *y = mul({y->lo ^ x.lo, y->hi ^ x.hi}, h);
}

// H^8 first, H^2 last.
void compute_powers(pv_u128 h, pv_u128 pow[POLYVALX_N_POWERS]) {
  pv_u128 p = h;
  for (int i = POLYVALX_N_POWERS - 1; i >= 0; --i) {
    p = mul(p, h);
    pow[i] = p;
  }
}

// Absorbs DATA: eight blocks per reduction while more than (or, with
// AT_LEAST, at least) 128 bytes remain and POW is given, then single
// blocks, then the zero-padded tail.
void absorb_zpad(pv_u128 *y, pv_u128 h, const pv_u128 *pow, bool at_least,
                 const uint8_t *data, size_t n) {
  if (pow) {
    while (n > kAggregateBytes || (at_least && n == kAggregateBytes)) {
      *y = pv_mul8_pclmul(*y, data, pow, h);
      data += kAggregateBytes;
      n -= kAggregateBytes;
    }
  }
  while (n > POLYVAL_BLOCK_LEN) {
    add_block(y, h, data);
    data += POLYVAL_BLOCK_LEN;
    n -= POLYVAL_BLOCK_LEN;
  }
  if (n == 0) return;
  uint8_t last[POLYVAL_BLOCK_LEN] = {0};
  memcpy(last, data, n);
  add_block(y, h, last);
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
  pv->key = *key;
  pv->y = {0, 0};
}

void polyval_init(polyval_t *pv, const uint8_t *key_bytes) {
  polyval_key_init(&pv->key, key_bytes);
  pv->y = {0, 0};
}

void polyval_add_block(polyval_t *pv, const uint8_t *block) {
  add_block(&pv->y, pv->key.h, block);
}

void polyval_add_zpad(polyval_t *pv, const uint8_t *data, size_t n) {
  if (use_pclmul && n >= kAggregateBytes) {
    pv_u128 pow[POLYVALX_N_POWERS];
    compute_powers(pv->key.h, pow);
    absorb_zpad(&pv->y, pv->key.h, pow, true, data, n);
    return;
  }
  absorb_zpad(&pv->y, pv->key.h, nullptr, false, data, n);
}

void polyval_get_tag(const polyval_t *pv, uint8_t *tag_out) {
  store_u128(tag_out, pv->y);
}

void polyval_reset(polyval_t *pv) { pv->y = {0, 0}; }

void polyvalx_init_from_key(polyvalx_t *pv, const polyval_key_t *key) {
  pv->key = *key;
  pv->y = {0, 0};
  memset(pv->pow, 0, sizeof(pv->pow));
  if (use_pclmul) compute_powers(pv->key.h, pv->pow);
}

void polyvalx_init(polyvalx_t *pv, const uint8_t *key_bytes) {
  polyval_key_t key;
  polyval_key_init(&key, key_bytes);
  polyvalx_init_from_key(pv, &key);
}

void polyvalx_add_block(polyvalx_t *pv, const uint8_t *block) {
  add_block(&pv->y, pv->key.h, block);
}

void polyvalx_add_zpad(polyvalx_t *pv, const uint8_t *data, size_t n) {
  absorb_zpad(&pv->y, pv->key.h, use_pclmul ? pv->pow : nullptr, false, data,
              n);
}

void polyvalx_get_tag(const polyvalx_t *pv, uint8_t *tag_out) {
  store_u128(tag_out, pv->y);
}

void polyvalx_reset(polyvalx_t *pv) { pv->y = {0, 0}; }
