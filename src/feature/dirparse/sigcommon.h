// Signed regions of directory documents and the check of their RSA
// signature objects. A region runs from the first occurrence of a start
// text (which must open the text or a line) through the first end
// character after the first end text that follows it; the signature block
// always lies outside it. Stateless; any thread.
#pragma once

#include <cstddef>

#include "lib/crypt_ops/crypto_digest.h"

struct crypto_pk_t;
struct directory_token_t;

// check_signature_token flag: accept an object of any type (the
// cross-certification of authority certificates).
inline constexpr int CST_NO_CHECK_OBJTYPE = 1;

// Finds the region of [S, S+S_LEN). 0 with *START_OUT at the start text
// and *END_OUT after the end character; -1 after logging at SEVERITY (DIR)
// what was missing.
int router_get_hash_impl_helper(const char *s, size_t s_len,
                                const char *start_str, const char *end_str,
                                char end_c, int log_severity,
                                const char **start_out, const char **end_out);
// The SHA-1 (ALG DIGEST_SHA1, 20 bytes) or 256-bit digest (32 bytes) of
// the region into DIGEST. 0 or -1 (missing region logged at warn).
int router_get_hash_impl(const char *s, size_t s_len, char *digest,
                         const char *start_str, const char *end_str,
                         char end_char, digest_algorithm_t alg);
// SHA-1 and SHA-256 of the region at once. 0 or -1.
int router_get_hashes_impl(const char *s, size_t s_len,
                           common_digests_t *digests, const char *start_str,
                           const char *end_str, char end_char);

// The SHA-1 regions of router descriptors and extra-info documents.
int router_get_router_hash(const char *s, size_t s_len, char *digest);
int router_get_extrainfo_hash(const char *s, size_t s_len, char *digest);
// The vote or consensus region (failures logged at info).
int router_get_networkstatus_v3_signed_boundaries(const char *s, size_t len,
                                                  const char **start_out,
                                                  const char **end_out);
// SHA-1 and SHA-256 of the vote or consensus region.
int router_get_networkstatus_v3_hashes(const char *s, size_t len,
                                       common_digests_t *digests);
// SHA3-256 of the vote or consensus region, or of the whole text when the
// region cannot be found; the digest call's result.
int router_get_networkstatus_v3_sha3_as_signed(uint8_t *digest_out,
                                               const char *s, size_t len);

// 0 when TOK's object is PKEY's signature of DIGEST (PKCS#1 v1.5 type 1
// over the bare digest; opened data longer than the digest matches on its
// prefix). Unless FLAGS has CST_NO_CHECK_OBJTYPE the object type must be
// "SIGNATURE". DOCTYPE names the document in the warnings. DIGEST, TOK,
// PKEY and DOCTYPE must be given.
int check_signature_token(const char *digest, size_t digest_len,
                          directory_token_t *tok, crypto_pk_t *pkey,
                          int flags, const char *doctype);
