// The daemon's single front end for hashing: one-shot digests, running
// digests that can be duplicated, checkpointed and restored, the SHA-1 +
// SHA-256 pair of common_digests_t, HMAC-SHA256, the SHA3-256 MAC and
// SHAKE256 output streams.
//
// SHA-1, SHA-256, SHA-512 and HMAC come from OpenSSL; SHA3 and SHAKE from
// our own FIPS 202 sponge (keccak.h). A running digest is a plain record
// (no library handles), so it moves by byte copy.
//
// Ownership: crypto_digest_t and crypto_xof_t objects belong to their
// creator and are released with crypto_digest_free / crypto_xof_free,
// which wipe them. Checkpoints are caller-owned plain records.
// Reentrant; an object is used by one thread at a time. No locks.
#pragma once

#include <cstddef>
#include <cstdint>

struct smartlist_t;

inline constexpr size_t DIGEST_LEN = 20;
inline constexpr size_t DIGEST256_LEN = 32;
inline constexpr size_t DIGEST512_LEN = 64;

// A fixed underlying type: any int converts to it, so a stray value
// reaches the lookups' range checks instead of being undefined.
enum digest_algorithm_t : int {
  DIGEST_SHA1 = 0,
  DIGEST_SHA256 = 1,
  DIGEST_SHA512 = 2,
  DIGEST_SHA3_256 = 3,
  DIGEST_SHA3_512 = 4,
};
inline constexpr int N_DIGEST_ALGORITHMS = DIGEST_SHA3_512 + 1;
inline constexpr int N_COMMON_DIGEST_ALGORITHMS = DIGEST_SHA256 + 1;

// Slot 0: SHA-1 (20 bytes, then zeros); slot 1: SHA-256 of the same bytes.
struct common_digests_t {
  char d[N_COMMON_DIGEST_ALGORITHMS][DIGEST256_LEN];
};

struct crypto_digest_t;  // opaque running digest
struct crypto_xof_t;     // opaque SHAKE256 stream

// Large enough for the bytes of a running digest of any algorithm; restore
// only into an object of the algorithm it was taken from.
inline constexpr size_t DIGEST_CHECKPOINT_BYTES = 256;
struct crypto_digest_checkpoint_t {
  alignas(8) uint8_t mem[DIGEST_CHECKPOINT_BYTES];
};

// One-shot digests: 0 on success, -1 when the provider fails. Null
// pointers and wrong algorithms are fatal assertions.
int crypto_digest(char *digest, const char *m, size_t len);  // SHA-1
// DIGEST_SHA256 or DIGEST_SHA3_256 into 32 bytes.
int crypto_digest256(char *digest, const char *m, size_t len,
                     digest_algorithm_t algorithm);
// DIGEST_SHA512 or DIGEST_SHA3_512 into 64 bytes.
int crypto_digest512(char *digest, const char *m, size_t len,
                     digest_algorithm_t algorithm);
// Zeroes DS_OUT, then fills both slots; -1 at the first failure.
int crypto_common_digests(common_digests_t *ds_out, const char *m, size_t len);

// "sha1", "sha256", "sha512", "sha3-256", "sha3-512"; an unknown number is
// a bug report (once) and yields "??unknown_digest??".
const char *crypto_digest_algorithm_get_name(digest_algorithm_t alg);
// Exact, case-sensitive name to number; -1 for anything else.
int crypto_digest_algorithm_parse_name(const char *name);
// 20, 32, 64, 32, 64; an unknown number is a fatal assertion.
size_t crypto_digest_algorithm_get_length(digest_algorithm_t alg);

// Running digests. New objects are owned by the caller.
size_t crypto_digest_alloc_bytes(digest_algorithm_t alg);
crypto_digest_t *crypto_digest_new(void);  // SHA-1
crypto_digest_t *crypto_digest256_new(digest_algorithm_t algorithm);
crypto_digest_t *crypto_digest512_new(digest_algorithm_t algorithm);
void crypto_digest_free_(crypto_digest_t *digest);  // accepts null; wipes
inline void crypto_digest_free(crypto_digest_t *&digest) {
  crypto_digest_free_(digest);
  digest = nullptr;
}
void crypto_digest_add_bytes(crypto_digest_t *digest, const char *data,
                             size_t len);
// The first OUT_LEN bytes (at most the algorithm's length) of the digest of
// everything fed so far; DIGEST stays usable.
void crypto_digest_get_digest(crypto_digest_t *digest, char *out,
                              size_t out_len);
crypto_digest_t *crypto_digest_dup(const crypto_digest_t *digest);
// INTO and FROM must have the same algorithm.
void crypto_digest_assign(crypto_digest_t *into, const crypto_digest_t *from);
void crypto_digest_checkpoint(crypto_digest_checkpoint_t *checkpoint,
                              const crypto_digest_t *digest);
void crypto_digest_restore(crypto_digest_t *digest,
                           const crypto_digest_checkpoint_t *checkpoint);
// Digest of PREPEND (may be null), every string of LIST (const char *) in
// order, then APPEND (may be null), without separators.
void crypto_digest_smartlist_prefix(char *digest_out, size_t len_out,
                                    const char *prepend, const smartlist_t *lst,
                                    const char *append, digest_algorithm_t alg);
void crypto_digest_smartlist(char *digest_out, size_t len_out,
                             const smartlist_t *lst, const char *append,
                             digest_algorithm_t alg);

// MACs.
// 32-byte HMAC-SHA256; both lengths must be below 0x7fffffff.
void crypto_hmac_sha256(char *hmac_out, const char *key, size_t key_len,
                        const char *msg, size_t msg_len);
// SHA3-256(u64be(key_len) | key | msg), first LEN_OUT (<= 32) bytes.
void crypto_mac_sha3_256(uint8_t *mac_out, size_t len_out, const uint8_t *key,
                         size_t key_len, const uint8_t *msg, size_t msg_len);

// SHAKE256 streams: absorb, then squeeze any number of times. Absorbing
// after the first squeeze is a fatal assertion.
crypto_xof_t *crypto_xof_new(void);
void crypto_xof_add_bytes(crypto_xof_t *xof, const uint8_t *data, size_t len);
void crypto_xof_squeeze_bytes(crypto_xof_t *xof, uint8_t *out, size_t len);
void crypto_xof_free_(crypto_xof_t *xof);  // accepts null; wipes
inline void crypto_xof_free(crypto_xof_t *&xof) {
  crypto_xof_free_(xof);
  xof = nullptr;
}
// One shot: OUT_LEN bytes of SHAKE256(INPUT).
void crypto_xof(uint8_t *output, size_t output_len, const uint8_t *input,
                size_t input_len);
