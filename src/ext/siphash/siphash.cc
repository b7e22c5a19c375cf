/*
 * Hashes a byte string in 8-byte words over four state words, then mixes in a final word holding
 * the leftover bytes and the length. siphash24 takes its key from the caller, while siphash24g
 * uses the process-wide key, which must be set first. No lock guards that key.
 */
#include "ext/siphash/siphash.h"

#include <cstring>

#include "lib/err/vekerr.h"
#include "lib/intmath/bytes.h"
#include "lib/malloc/malloc.h"

namespace {

sipkey the_siphash_key;
bool the_siphash_key_is_set = false;

// B must lie in 1..63: at 0 the right shift would be by 64, which is undefined.
constexpr uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct sip_state {
  uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  // Two compression rounds over one message word.
  void compress(uint64_t m) {
    // SipHash puts the word into v3 before the rounds and into v0 after them; another order gives
    // different hashes.
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  }
};

}  // namespace

sipkey sipkey_from_bytes(const uint8_t *key16) {
  return sipkey{load_le64(key16), load_le64(key16 + 8)};
}

uint64_t siphash24(const void *src_, size_t src_sz, const sipkey *key) {
  const auto *src = static_cast<const uint8_t *>(src_);
  sip_state s = {key->k0 ^ 0x736f6d6570736575ull,
                 key->k1 ^ 0x646f72616e646f6dull,
                 key->k0 ^ 0x6c7967656e657261ull,
                 key->k1 ^ 0x7465646279746573ull};
  const size_t whole = src_sz & ~size_t(7);
  for (size_t i = 0; i < whole; i += 8)
    s.compress(load_le64(src + i));

  // The last word: the remaining bytes, and the length in the top byte.
  uint64_t last = uint64_t(src_sz) << 56;
  // At most 7 bytes remain, so they never reach the length byte. For 13 bytes, whole is 8 and
  // bytes 8..12 fill bits 0..39 beneath a top byte of 13.
  for (size_t i = whole; i < src_sz; ++i)
    last |= uint64_t(src[i]) << (8 * (i - whole));
  s.compress(last);

  s.v2 ^= 0xff;
  for (int i = 0; i < 4; ++i)
    s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

uint64_t siphash24g(const void *src, size_t src_sz) {
  raw_assert(the_siphash_key_is_set);
  return siphash24(src, src_sz, &the_siphash_key);
}

void siphash_set_global_key(const sipkey *key) {
  // Replacing a key in use would change the hash of keys already placed in tables.
  raw_assert(! the_siphash_key_is_set);
  the_siphash_key = *key;
  the_siphash_key_is_set = true;
}

bool siphash_global_key_is_set(void) { return the_siphash_key_is_set; }

void siphash_unset_global_key(void) {
  the_siphash_key_is_set = false;
  memwipe(&the_siphash_key, 0, sizeof(the_siphash_key));
}
