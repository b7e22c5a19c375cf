// The Keccak-f[1600] sponge of FIPS 202: SHA3-224/256/384/512 running
// digests and the SHAKE128/256 extendable-output functions, with
// incremental absorb and any number of squeezes.
//
// keccak_state is a plain record: copying its bytes copies the running
// hash, so running digests can be duplicated, checkpointed and restored by
// memcpy. The caller owns the record; it holds secret-derived data, so wipe
// it (keccak_cleanse) before releasing memory that held it.
// Reentrant; a state belongs to one thread at a time.
//
// Every function returns 0 on success and -1 on a refusal (bad size, null
// pointer with a non-zero length, absorbing after squeezing began).
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t KECCAK_STATE_LANES = 25;
inline constexpr size_t KECCAK_MAX_RATE = 168;  // bytes, SHAKE128

struct keccak_state {
  uint64_t a[KECCAK_STATE_LANES];  // the 1600-bit state, lane x + 5y
  uint16_t rate;                   // bytes absorbed or squeezed per permutation
  uint16_t offset;                 // position inside the current block, 0..rate
  uint8_t delim;                   // domain byte: 0x06 SHA-3, 0x1f SHAKE
  uint8_t out_len;                 // digest length in bytes (SHA-3 only)
  uint8_t squeezing;               // 1 once the padding has been absorbed
};

// Applies the 24-round permutation to the 25 lanes.
void keccak_f1600(uint64_t a[KECCAK_STATE_LANES]);

// SHA-3 running digests; BITS is 224, 256, 384 or 512.
int keccak_digest_init(keccak_state *s, size_t bits);
int keccak_digest_update(keccak_state *s, const uint8_t *buf, size_t len);
// Writes the first OUT_LEN (at most the digest length) bytes of the digest
// of everything absorbed so far; the running state is left as it was.
int keccak_digest_sum(const keccak_state *s, uint8_t *out, size_t out_len);

// SHAKE; BITS is 128 or 256 (the security level).
int keccak_xof_init(keccak_state *s, size_t bits);
// Refused (-1) once squeezing has begun.
int keccak_xof_absorb(keccak_state *s, const uint8_t *buf, size_t len);
// The next LEN bytes of the output stream; the first call pads.
int keccak_xof_squeeze(keccak_state *s, uint8_t *out, size_t len);

// Wipes the whole record.
void keccak_cleanse(keccak_state *s);

// One-shot hashing: BITS and DELIM as above (0x06 with 224/256/384/512,
// 0x1f with 128/256). -1 when OUT is null or IN is null with a non-zero
// length, or the combination is not one of these.
int keccak_hash_once(uint8_t *out, size_t out_len, const uint8_t *in,
                     size_t in_len, size_t bits, uint8_t delim);
int sha3_256(uint8_t *out, size_t out_len, const uint8_t *in, size_t in_len);
int sha3_512(uint8_t *out, size_t out_len, const uint8_t *in, size_t in_len);
