// One-shot digests and the table of algorithm names and lengths.
#include "lib/crypt_ops/crypto_digest.h"

#include <openssl/sha.h>

#include <cstring>

#include "lib/crypt_ops/byte_ptr.h"
#include "lib/crypt_ops/keccak.h"
#include "lib/err/util_bug.h"

namespace {

struct digest_info {
  const char *name;
  size_t length;
};

// The rows are indexed by digest_algorithm_t, so their order must follow the enum: DIGEST_SHA3_256
// is 3 and row 3 is "sha3-256". A new algorithm needs its row here too, or its name stays null and
// the parser would hand that to strcmp.
constexpr digest_info kDigests[N_DIGEST_ALGORITHMS] = {
    {"sha1", DIGEST_LEN},        {"sha256", DIGEST256_LEN},
    {"sha512", DIGEST512_LEN},   {"sha3-256", DIGEST256_LEN},
    {"sha3-512", DIGEST512_LEN},
};

// Both ends are checked because the enum's underlying type is a signed int: 0 to 4 pass, while -1
// and 5 do not.
inline bool algorithm_known(int alg) {
  return alg >= 0 && alg < N_DIGEST_ALGORITHMS;
}

}  // namespace

int crypto_digest(char *digest, const char *m, size_t len) {
  vek_assert(m);
  vek_assert(digest);
  return SHA1(byte_ptr(m), len, reinterpret_cast<unsigned char *>(digest)) ? 0
                                                                           : -1;
}

int crypto_digest256(char *digest, const char *m, size_t len,
                     digest_algorithm_t algorithm) {
  vek_assert(m);
  vek_assert(digest);
  vek_assert(algorithm == DIGEST_SHA256 || algorithm == DIGEST_SHA3_256);
  if (algorithm == DIGEST_SHA256)
    return SHA256(byte_ptr(m), len, byte_ptr(digest)) ? 0 : -1;
  // The sponge code reports failure with a negative number and OpenSSL with a null pointer, so the
  // two branches test their results differently.
  return sha3_256(byte_ptr(digest), DIGEST256_LEN, byte_ptr(m), len) < 0 ? -1
                                                                         : 0;
}

int crypto_digest512(char *digest, const char *m, size_t len,
                     digest_algorithm_t algorithm) {
  vek_assert(m);
  vek_assert(digest);
  vek_assert(algorithm == DIGEST_SHA512 || algorithm == DIGEST_SHA3_512);
  if (algorithm == DIGEST_SHA512)
    return SHA512(byte_ptr(m), len, byte_ptr(digest)) ? 0 : -1;
  return sha3_512(byte_ptr(digest), DIGEST512_LEN, byte_ptr(m), len) < 0 ? -1
                                                                         : 0;
}

int crypto_common_digests(common_digests_t *ds_out, const char *m, size_t len) {
  vek_assert(ds_out);
  // SHA-1 fills 20 of the 32 bytes in its slot; this leaves the other 12 at zero.
  memset(ds_out, 0, sizeof(*ds_out));
  if (crypto_digest(ds_out->d[DIGEST_SHA1], m, len) < 0) return -1;
  if (crypto_digest256(ds_out->d[DIGEST_SHA256], m, len, DIGEST_SHA256) < 0)
    return -1;
  return 0;
}

const char *crypto_digest_algorithm_get_name(digest_algorithm_t alg) {
  IF_BUG_ONCE(!algorithm_known(alg)) { return "??unknown_digest??"; }
  return kDigests[alg].name;
}

int crypto_digest_algorithm_parse_name(const char *name) {
  if (!name) return -1;
  // The row index is the algorithm number, so "sha512" returns 2.
  for (int i = 0; i < N_DIGEST_ALGORITHMS; ++i)
    if (!strcmp(name, kDigests[i].name)) return i;
  return -1;
}

size_t crypto_digest_algorithm_get_length(digest_algorithm_t alg) {
  // Callers use this length as a buffer bound, so there is no fallback value as there is for
  // names.
  vek_assert(algorithm_known(alg));
  return kDigests[alg].length;
}
