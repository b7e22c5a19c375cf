// The FIPS 202 sponge over keccak_f1600: byte-wise absorb and squeeze at a
// rate of 200 - bits/4 bytes, pad10*1 after the domain byte.
#include "lib/crypt_ops/keccak.h"

#include <cstring>

#include "lib/intmath/bytes.h"
#include "lib/malloc/malloc.h"

namespace {

// Read from the lowest bit up, a domain byte holds the suffix bits and then the first padding bit:
// 0x06 is 01 then 1, 0x1f is 1111 then 1. The same byte marks which kind a state is in the checks
// below.
constexpr uint8_t kDelimSha3 = 0x06;
constexpr uint8_t kDelimShake = 0x1f;

// XORs N bytes into the state from byte position POS on: single bytes up
// to a lane boundary, whole lanes, then the last bytes.
void xor_into_state(keccak_state *s, size_t pos, const uint8_t *in, size_t n) {
  // Byte k of a lane occupies the bits from 8k up, so position 10 goes into a[1] shifted left by
  // 16.
  for (; n > 0 && pos % 8 != 0; --n, ++pos)
    s->a[pos / 8] ^= uint64_t{*in++} << (8 * (pos % 8));
  for (; n >= 8; n -= 8, pos += 8, in += 8) s->a[pos / 8] ^= load_le64(in);
  for (; n > 0; --n, ++pos) s->a[pos / 8] ^= uint64_t{*in++} << (8 * (pos % 8));
}

// Copies N state bytes from byte position POS on into OUT.
void read_from_state(const keccak_state *s, size_t pos, uint8_t *out,
                     size_t n) {
  for (size_t i = 0; i < n; ++i, ++pos)
    out[i] = uint8_t(s->a[pos / 8] >> (8 * (pos % 8)));
}

void sponge_init(keccak_state *s, size_t bits, uint8_t delim) {
  memset(s, 0, sizeof(*s));
  // For 256 bits this gives 200 - 64 = 136 bytes; for SHAKE128 it gives 200 - 32 = 168.
  s->rate = uint16_t(200 - bits / 4);
  s->delim = delim;
  // SHAKE has no fixed digest length, so the field stays 0 there.
  s->out_len = delim == kDelimSha3 ? uint8_t(bits / 8) : 0;
}

void sponge_absorb(keccak_state *s, const uint8_t *in, size_t len) {
  while (len > 0) {
    size_t n = s->rate - s->offset;
    if (n > len) n = len;
    xor_into_state(s, s->offset, in, n);
    s->offset = uint16_t(s->offset + n);
    in += n;
    len -= n;
    // A full block is permuted at once, so offset is below rate whenever this function returns.
    // That leaves room for the domain byte: a 136-byte message at rate 136 gets its padding in a
    // fresh block.
    if (s->offset == s->rate) {
      keccak_f1600(s->a);
      s->offset = 0;
    }
  }
}

void sponge_pad(keccak_state *s) {
  const uint8_t delim = s->delim, last = 0x80;
  xor_into_state(s, s->offset, &delim, 1);
  // With offset at rate - 1 both padding bytes land on the same position and combine by XOR, for
  // example 0x06 and 0x80 to 0x86.
  xor_into_state(s, s->rate - 1u, &last, 1);
  keccak_f1600(s->a);
  s->offset = 0;
  s->squeezing = 1;
}

void sponge_squeeze(keccak_state *s, uint8_t *out, size_t len) {
  while (len > 0) {
    // Here the permutation waits until more output is wanted. Reading exactly 136 bytes at rate
    // 136 leaves offset equal to rate, and the next call permutes before it reads.
    if (s->offset == s->rate) {
      keccak_f1600(s->a);
      s->offset = 0;
    }
    size_t n = s->rate - s->offset;
    if (n > len) n = len;
    read_from_state(s, s->offset, out, n);
    s->offset = uint16_t(s->offset + n);
    out += n;
    len -= n;
  }
}

bool sha3_bits_ok(size_t bits) {
  return bits == 224 || bits == 256 || bits == 384 || bits == 512;
}

bool shake_bits_ok(size_t bits) { return bits == 128 || bits == 256; }

// Absorbs into a state of kind DELIM that has not begun squeezing.
int checked_absorb(keccak_state *s, const uint8_t *buf, size_t len,
                   uint8_t delim) {
  // A null buffer is accepted when the length is zero. Input after the padding is refused because
  // it would alter the output stream midway.
  if (!s || (!buf && len) || s->squeezing || s->delim != delim) return -1;
  sponge_absorb(s, buf, len);
  return 0;
}

}  // namespace

int keccak_digest_init(keccak_state *s, size_t bits) {
  if (!s || !sha3_bits_ok(bits)) return -1;
  sponge_init(s, bits, kDelimSha3);
  return 0;
}

int keccak_digest_update(keccak_state *s, const uint8_t *buf, size_t len) {
  return checked_absorb(s, buf, len, kDelimSha3);
}

int keccak_digest_sum(const keccak_state *s, uint8_t *out, size_t out_len) {
  if (!s || !out || s->delim != kDelimSha3 || out_len > s->out_len) return -1;
  // Padding changes the state for good, so it is done on a copy and the caller can go on
  // absorbing. The digest, at most 64 bytes, fits in one block at each SHA-3 rate, the smallest
  // being 72.
  keccak_state copy;
  memcpy(&copy, s, sizeof(copy));
  sponge_pad(&copy);
  sponge_squeeze(&copy, out, out_len);
  keccak_cleanse(&copy);
  return 0;
}

int keccak_xof_init(keccak_state *s, size_t bits) {
  if (!s || !shake_bits_ok(bits)) return -1;
  sponge_init(s, bits, kDelimShake);
  return 0;
}

int keccak_xof_absorb(keccak_state *s, const uint8_t *buf, size_t len) {
  return checked_absorb(s, buf, len, kDelimShake);
}

int keccak_xof_squeeze(keccak_state *s, uint8_t *out, size_t len) {
  if (!s || (!out && len) || s->delim != kDelimShake) return -1;
  // Padding happens once per state, even when len is 0, so an empty squeeze also ends absorption.
  if (!s->squeezing) sponge_pad(s);
  sponge_squeeze(s, out, len);
  return 0;
}

void keccak_cleanse(keccak_state *s) { memwipe(s, 0, sizeof(*s)); }

int keccak_hash_once(uint8_t *out, size_t out_len, const uint8_t *in,
                     size_t in_len, size_t bits, uint8_t delim) {
  if (!out || (!in && in_len)) return -1;
  const bool sha3 = delim == kDelimSha3 && sha3_bits_ok(bits);
  const bool shake = delim == kDelimShake && shake_bits_ok(bits);
  // Only SHA-3 output is capped, at 32 bytes for 256 bits; a SHAKE stream may be of any length.
  if (!(sha3 || shake) || (sha3 && out_len > bits / 8)) return -1;
  keccak_state s;
  sponge_init(&s, bits, delim);
  sponge_absorb(&s, in, in_len);
  sponge_pad(&s);
  sponge_squeeze(&s, out, out_len);
  keccak_cleanse(&s);
  return 0;
}

int sha3_256(uint8_t *out, size_t out_len, const uint8_t *in, size_t in_len) {
  return keccak_hash_once(out, out_len, in, in_len, 256, kDelimSha3);
}

int sha3_512(uint8_t *out, size_t out_len, const uint8_t *in, size_t in_len) {
  return keccak_hash_once(out, out_len, in, in_len, 512, kDelimSha3);
}
