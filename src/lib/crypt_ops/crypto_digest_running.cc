// Running digests. Each object is allocated at the size of its own
// algorithm's state, and every copy, checkpoint and wipe moves exactly that
// many bytes: relay-cell code saves and restores digests for every cell.
#include <openssl/sha.h>

#include <cstddef>
#include <cstring>
#include <memory>

#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/keccak.h"
#include "lib/err/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"

// The tag says which union member is live. Objects on the heap are only as long as that member
// needs, which can be less than sizeof(crypto_digest_t), so copy and wipe them by state_bytes and
// not by sizeof.
struct crypto_digest_t {
  uint32_t algorithm;  // digest_algorithm_t
  union {
    SHA_CTX sha1;
    SHA256_CTX sha2;
    SHA512_CTX sha512;
    keccak_state sha3;  // SHA3-256 or SHA3-512
  } d;
};

// Checkpoints copy the object into a fixed array of this size, so a new union member has to fit as
// well.
static_assert(sizeof(crypto_digest_t) <= DIGEST_CHECKPOINT_BYTES);
static_assert(alignof(crypto_digest_t) <= 8);

namespace {

// This is the offset of the union and not the size of the tag, so that padding is counted: if the
// union needs 8-byte alignment, it starts at 8 and not at 4.
constexpr size_t kHeaderBytes = offsetof(crypto_digest_t, d);

bool is_sha3(uint32_t alg) {
  return alg == DIGEST_SHA3_256 || alg == DIGEST_SHA3_512;
}

// Bytes of a live object of ALG; 0 for an unknown number.
size_t state_bytes(uint32_t alg) {
  switch (alg) {
    case DIGEST_SHA1:
      return kHeaderBytes + sizeof(SHA_CTX);
    case DIGEST_SHA256:
      return kHeaderBytes + sizeof(SHA256_CTX);
    case DIGEST_SHA512:
      return kHeaderBytes + sizeof(SHA512_CTX);
    case DIGEST_SHA3_256:
    case DIGEST_SHA3_512:
      return kHeaderBytes + sizeof(keccak_state);
    // Callers must treat 0 as an error: crypto_digest_alloc_bytes stops on it, and
    // crypto_digest_add_bytes reports a bug and ignores the data.
    default:
      return 0;
  }
}

crypto_digest_t *digest_new_internal(digest_algorithm_t alg) {
  // An unknown algorithm is stopped here, before anything is allocated, so the switch below needs
  // no default.
  const size_t bytes = crypto_digest_alloc_bytes(alg);
  auto *r = static_cast<crypto_digest_t *>(vek_malloc_zero(bytes));
  // The tag has to be set before the object is used, since each later copy, update and wipe takes
  // its size or its case from it.
  r->algorithm = alg;
  switch (alg) {
    case DIGEST_SHA1:
      SHA1_Init(&r->d.sha1);
      break;
    case DIGEST_SHA256:
      SHA256_Init(&r->d.sha2);
      break;
    case DIGEST_SHA512:
      SHA512_Init(&r->d.sha512);
      break;
    case DIGEST_SHA3_256:
      keccak_digest_init(&r->d.sha3, 256);
      break;
    case DIGEST_SHA3_512:
      keccak_digest_init(&r->d.sha3, 512);
      break;
  }
  return r;
}

// Runs the library's final step on a copy of DIGEST into OUT (64 bytes).
void library_final_of_copy(const crypto_digest_t *digest, uint8_t *out) {
  // The final step consumes a context, so it works on this copy and the caller's digest can go on
  // taking data. The local is full size, but only the live member's bytes are filled in.
  crypto_digest_t tmp;
  memcpy(&tmp, digest, state_bytes(digest->algorithm));
  switch (tmp.algorithm) {
    case DIGEST_SHA1:
      SHA1_Final(out, &tmp.d.sha1);
      break;
    case DIGEST_SHA256:
      SHA256_Final(out, &tmp.d.sha2);
      break;
    case DIGEST_SHA512:
      SHA512_Final(out, &tmp.d.sha512);
      break;
    // SHA3 objects are answered in crypto_digest_get_digest before this helper is called, so only
    // SHA-1 and SHA-2 tags belong here.
    default:
      vek_assert_unreached();
  }
  memwipe(&tmp, 0, sizeof(tmp));
}

}  // namespace

size_t crypto_digest_alloc_bytes(digest_algorithm_t alg) {
  const size_t bytes = state_bytes(alg);
  vek_assert(bytes != 0);
  return bytes;
}

crypto_digest_t *crypto_digest_new(void) {
  return digest_new_internal(DIGEST_SHA1);
}

crypto_digest_t *crypto_digest256_new(digest_algorithm_t algorithm) {
  vek_assert(algorithm == DIGEST_SHA256 || algorithm == DIGEST_SHA3_256);
  return digest_new_internal(algorithm);
}

crypto_digest_t *crypto_digest512_new(digest_algorithm_t algorithm) {
  vek_assert(algorithm == DIGEST_SHA512 || algorithm == DIGEST_SHA3_512);
  return digest_new_internal(algorithm);
}

void crypto_digest_free_(crypto_digest_t *digest) {
  if (!digest) return;
  // The wipe covers the tag too, so the size is worked out from it first, as an argument of the
  // call.
  memwipe(digest, 0, state_bytes(digest->algorithm));
  vek_free_(digest);
}

void crypto_digest_add_bytes(crypto_digest_t *digest, const char *data,
                             size_t len) {
  vek_assert(digest);
  vek_assert(data);
  IF_BUG_ONCE(state_bytes(digest->algorithm) == 0) { return; }
  const auto *p = reinterpret_cast<const uint8_t *>(data);
  switch (digest->algorithm) {
    case DIGEST_SHA1:
      SHA1_Update(&digest->d.sha1, p, len);
      break;
    case DIGEST_SHA256:
      SHA256_Update(&digest->d.sha2, p, len);
      break;
    case DIGEST_SHA512:
      SHA512_Update(&digest->d.sha512, p, len);
      break;
    case DIGEST_SHA3_256:
    case DIGEST_SHA3_512:
      keccak_digest_update(&digest->d.sha3, p, len);
      break;
  }
}

void crypto_digest_get_digest(crypto_digest_t *digest, char *out,
                              size_t out_len) {
  vek_assert(digest);
  vek_assert(out);
  // The limit depends on the object: a SHA-1 digest gives at most 20 bytes, a SHA-512 one up to
  // 64. The length lookup also stops on a corrupt tag.
  vek_assert(out_len <= crypto_digest_algorithm_get_length(
                            digest_algorithm_t(digest->algorithm)));
  if (out_len == 0) return;
  auto *dst = reinterpret_cast<uint8_t *>(out);
  if (is_sha3(digest->algorithm)) {
    // No copy is made on this path, so the promise that the digest stays usable rests on
    // keccak_digest_sum leaving the state open for more input.
    keccak_digest_sum(&digest->d.sha3, dst, out_len);
    return;
  }
  // The library's final step writes the whole digest whatever the caller asked for. With out_len 4
  // on SHA-1, 20 bytes land here and 4 are copied out, so a short output buffer is not overrun.
  uint8_t r[DIGEST512_LEN];
  library_final_of_copy(digest, r);
  memcpy(dst, r, out_len);
  memwipe(r, 0, sizeof(r));
}

crypto_digest_t *crypto_digest_dup(const crypto_digest_t *digest) {
  vek_assert(digest);
  // A byte copy is a full duplicate because the state holds no pointers to share. The caller
  // releases the new object separately.
  return static_cast<crypto_digest_t *>(vek_memdup(
      digest,
      crypto_digest_alloc_bytes(digest_algorithm_t(digest->algorithm))));
}

void crypto_digest_assign(crypto_digest_t *into, const crypto_digest_t *from) {
  vek_assert(into);
  vek_assert(from);
  // With different algorithms the copy could run past the end of INTO, for instance a SHA-512
  // state written over an object allocated for SHA-1.
  vek_assert(into->algorithm == from->algorithm);
  memcpy(into, from, state_bytes(from->algorithm));
}

void crypto_digest_checkpoint(crypto_digest_checkpoint_t *checkpoint,
                              const crypto_digest_t *digest) {
  vek_assert(checkpoint);
  vek_assert(digest);
  // Only the live bytes are written; the rest of mem keeps whatever it held.
  memcpy(checkpoint->mem, digest, state_bytes(digest->algorithm));
}

void crypto_digest_restore(crypto_digest_t *digest,
                           const crypto_digest_checkpoint_t *checkpoint) {
  vek_assert(digest);
  vek_assert(checkpoint);
  // A checkpoint of another algorithm would give this object a state size
  // that does not match its allocation.
  uint32_t saved_algorithm;
  // The tag is the first field of the object, so it sits in the first four bytes of the
  // checkpoint.
  memcpy(&saved_algorithm, checkpoint->mem, sizeof(saved_algorithm));
  vek_assert(saved_algorithm == digest->algorithm);
  memcpy(digest, checkpoint->mem, state_bytes(digest->algorithm));
}

void crypto_digest_smartlist_prefix(char *digest_out, size_t len_out,
                                    const char *prepend, const smartlist_t *lst,
                                    const char *append,
                                    digest_algorithm_t alg) {
  // The deleter wipes and frees the digest when the function returns, so no explicit release is
  // needed below.
  std::unique_ptr<crypto_digest_t, decltype(&crypto_digest_free_)> d(
      digest_new_internal(alg), crypto_digest_free_);
  // The pieces run together as one stream: a list of "ab" and "c" gives the same digest as one of
  // "a" and "bc".
  if (prepend) crypto_digest_add_bytes(d.get(), prepend, strlen(prepend));
  for (int i = 0; i < smartlist_len(lst); ++i) {
    const auto *s = static_cast<const char *>(smartlist_get(lst, i));
    crypto_digest_add_bytes(d.get(), s, strlen(s));
  }
  if (append) crypto_digest_add_bytes(d.get(), append, strlen(append));
  crypto_digest_get_digest(d.get(), digest_out, len_out);
}

void crypto_digest_smartlist(char *digest_out, size_t len_out,
                             const smartlist_t *lst, const char *append,
                             digest_algorithm_t alg) {
  crypto_digest_smartlist_prefix(digest_out, len_out, nullptr, lst, append,
                                 alg);
}
