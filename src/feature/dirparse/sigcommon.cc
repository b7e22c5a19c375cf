/*
 * Finds the signed part of a directory document, digests it, and checks a signature token against
 * a digest. One helper locates the byte range, the functions above it hash that range as one
 * digest or a set, and thin wrappers supply the marker text for each document type. The signature
 * check stands apart: its caller computes the digest first and passes it in. No state is kept
 * between calls.
 */
#include "feature/dirparse/sigcommon.h"

#include <cstring>
#include <memory>

#include "feature/dirparse/tokenizer.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/string/util_string.h"

// The range runs from start_str through the first end_c found after end_str, with end_c included;
// *end_out points one past it. Searches are bounded by s_len, so no NUL is needed. The outputs are
// written only on success.
int router_get_hash_impl_helper(const char *s, size_t s_len,
                                const char *start_str, const char *end_str,
                                char end_c, int log_severity,
                                const char **start_out,
                                const char **end_out) {
  const char *const eos = s + s_len;
  auto *start = static_cast<const char *>(vek_memstr(s, s_len, start_str));
  if (!start) {
    log_fn(log_severity, LD_DIR,
           "couldn't find start of hashed material \"%s\"", start_str);
    return -1;
  }
  // Only the first occurrence counts: if it is in mid-line the call fails and does not search on.
  // At s itself there is no byte before it to look at, so that case is tested first.
  if (start != s && start[-1] != '\n') {
    log_fn(log_severity, LD_DIR,
           "first occurrence of \"%s\" is not at the start of a line",
           start_str);
    return -1;
  }
  // Searching from behind the start text keeps the two markers from overlapping.
  const char *after_start = start + strlen(start_str);
  auto *end = static_cast<const char *>(
      vek_memstr(after_start, size_t(eos - after_start), end_str));
  if (!end) {
    log_fn(log_severity, LD_DIR, "couldn't find end of hashed material \"%s\"",
           end_str);
    return -1;
  }
  const char *after_end = end + strlen(end_str);
  auto *eol = static_cast<const char *>(
      memchr(after_end, end_c, size_t(eos - after_end)));
  if (!eol) {
    log_fn(log_severity, LD_DIR, "couldn't find EOL");
    return -1;
  }
  *start_out = start;
  *end_out = eol + 1;
  return 0;
}

int router_get_hash_impl(const char *s, size_t s_len, char *digest,
                         const char *start_str, const char *end_str,
                         char end_char, digest_algorithm_t alg) {
  const char *start = nullptr, *end = nullptr;
  if (router_get_hash_impl_helper(s, s_len, start_str, end_str, end_char,
                                  LOG_WARN, &start, &end) < 0)
    return -1;
  // The caller's buffer must fit the algorithm: 20 bytes for SHA-1, 32 for the 256-bit digests.
  const int r = alg == DIGEST_SHA1
                    ? crypto_digest(digest, start, size_t(end - start))
                    : crypto_digest256(digest, start, size_t(end - start), alg);
  if (r < 0) {
    log_warn(LD_BUG, "couldn't compute digest");
    return -1;
  }
  return 0;
}

int router_get_hashes_impl(const char *s, size_t s_len,
                           common_digests_t *digests, const char *start_str,
                           const char *end_str, char end_char) {
  const char *start = nullptr, *end = nullptr;
  if (router_get_hash_impl_helper(s, s_len, start_str, end_str, end_char,
                                  LOG_WARN, &start, &end) < 0)
    return -1;
  if (crypto_common_digests(digests, start, size_t(end - start)) < 0) {
    log_warn(LD_BUG, "couldn't compute digests");
    return -1;
  }
  return 0;
}

int router_get_router_hash(const char *s, size_t s_len, char *digest) {
  return router_get_hash_impl(s, s_len, digest, "router ",
                              "\nrouter-signature", '\n', DIGEST_SHA1);
}

int router_get_extrainfo_hash(const char *s, size_t s_len, char *digest) {
  return router_get_hash_impl(s, s_len, digest, "extra-info",
                              "\nrouter-signature", '\n', DIGEST_SHA1);
}

int router_get_networkstatus_v3_signed_boundaries(const char *s, size_t len,
                                                  const char **start_out,
                                                  const char **end_out) {
  // The range stops at the space after "directory-signature", so the signer details that follow
  // are left out and every signer covers the same bytes. A miss is logged only at info level, as
  // the SHA3 function below can carry on without the markers.
  return router_get_hash_impl_helper(s, len, "network-status-version",
                                     "\ndirectory-signature", ' ', LOG_INFO,
                                     start_out, end_out);
}

int router_get_networkstatus_v3_hashes(const char *s, size_t len,
                                       common_digests_t *digests) {
  return router_get_hashes_impl(s, len, digests, "network-status-version",
                                "\ndirectory-signature", ' ');
}

int router_get_networkstatus_v3_sha3_as_signed(uint8_t *digest_out,
                                               const char *s, size_t len) {
  const char *start = nullptr, *end = nullptr;
  if (router_get_networkstatus_v3_signed_boundaries(s, len, &start, &end) <
      0) {
    // Without the markers the whole input is hashed, so a digest is still produced for text that
    // is not a well-formed consensus.
    start = s;
    end = s + len;
  }
  return crypto_digest256(reinterpret_cast<char *>(digest_out), start,
                          size_t(end - start), DIGEST_SHA3_256);
}

// Returns 0 only if the data recovered from the signature with pkey begins with the digest_len
// bytes of digest. CST_NO_CHECK_OBJTYPE skips just the object type test.
int check_signature_token(const char *digest, size_t digest_len,
                          directory_token_t *tok, crypto_pk_t *pkey,
                          int flags, const char *doctype) {
  vek_assert(pkey);
  vek_assert(tok);
  vek_assert(digest);
  vek_assert(doctype);

  if (!(flags & CST_NO_CHECK_OBJTYPE) &&
      (!tok->object_type || strcmp(tok->object_type, "SIGNATURE"))) {
    log_warn(LD_DIR, "Bad object type on %s signature", doctype);
    return -1;
  }
  const size_t keysize = crypto_pk_keysize(pkey);
  // Data recovered from an RSA signature is never longer than the key's modulus, so keysize bytes
  // are enough.
  std::unique_ptr<char[]> opened(new char[keysize]);
  const int n = crypto_pk_public_checksig(pkey, opened.get(), keysize,
                                          tok->object, tok->object_size);
  // The sign is tested before the cast, since -1 as a size_t would be huge and pass the length
  // test. A result shorter than digest_len is refused here so that memcmp reads only recovered
  // bytes.
  if (n < 0 || size_t(n) < digest_len) {
    log_warn(LD_DIR, "Error reading %s: invalid signature.", doctype);
    return -1;
  }
  if (memcmp(opened.get(), digest, digest_len)) {
    log_warn(LD_DIR, "Error reading %s: signature does not match.", doctype);
    return -1;
  }
  return 0;
}
