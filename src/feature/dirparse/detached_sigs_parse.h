// The detached-signatures document an authority sends the others after
// computing its consensus pair: which consensus it signs (digests per
// flavour and the three validity times) and its signatures per flavour.
// The record owns its signatures; ns_detached_signatures_free_ releases
// them. Main thread only.
#pragma once

#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "lib/crypt_ops/crypto_digest.h"

struct document_signature_t;

struct ns_detached_signatures_t {
  time_t valid_after = 0, fresh_until = 0, valid_until = 0;
  // Per flavour name ("ns", "microdesc"): the signatures, owned.
  std::map<std::string, std::vector<document_signature_t *>> signatures;
  // Per flavour name: the SHA-1 and SHA-256 digests, zero when absent.
  std::map<std::string, common_digests_t> digests;
};

// Parses the document at S (up to EOS, or its NUL when EOS is null): a new
// record, or null after a warning naming the first problem. Unknown
// digest algorithms, repeated digests and repeated signatures are skipped
// with a warning.
ns_detached_signatures_t *networkstatus_parse_detached_signatures(
    const char *s, const char *eos);

void ns_detached_signatures_free_(ns_detached_signatures_t *s);  // null ok
inline void ns_detached_signatures_free(ns_detached_signatures_t *&s) {
  ns_detached_signatures_free_(s);
  s = nullptr;
}
