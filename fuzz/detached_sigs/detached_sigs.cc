// Fuzzes the detached-signatures parser. A document that parses is
// written again in the form authorities write (digest lines, times, the
// signature items of each flavour) and must parse back to the same times,
// digests and signatures.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "driver/fuzz_harness.h"
#include "driver/fuzz_util.h"
#include "feature/dirparse/detached_sigs_parse.h"
#include "feature/nodelist/document_signature_st.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/encoding/binascii.h"
#include "lib/encoding/time_fmt.h"

namespace {

// Two digits per byte plus one for the terminating NUL that base16_encode writes, which pop_back
// then removes: a 20-byte digest gets a 41-character buffer and returns 40 digits.
std::string hex(const char *d, size_t len) {
  std::string out(2 * len + 1, '\0');
  base16_encode(out.data(), out.size(), d, len);
  out.pop_back();
  return out;
}

std::string block(const document_signature_t *sig) {
  // The extra byte leaves room for a NUL; the resize then cuts the string to the length
  // base64_encode returns, so no NUL ends up inside the document. The end marker is appended
  // directly, so the multiline encoding has to finish with its own newline.
  std::string b64(base64_encode_size(sig->signature_len,
                                     BASE64_ENCODE_MULTILINE) + 1, '\0');
  b64.resize(size_t(base64_encode(b64.data(), b64.size(), sig->signature,
                                  sig->signature_len,
                                  BASE64_ENCODE_MULTILINE)));
  return "-----BEGIN SIGNATURE-----\n" + b64 + "-----END SIGNATURE-----\n";
}

// An all-zero digest counts as absent: write() emits no additional-digest line for one, and
// require_same() lets a flavour vanish if both its digests are zero.
bool zero(const char *d, size_t len) {
  for (size_t i = 0; i < len; ++i)
    if (d[i])
      return false;
  return true;
}

// The document as an authority writes it; every flavour but "ns" by its
// additional items.
std::string write(const ns_detached_signatures_t *s) {
  std::string out;
  auto ns = s->digests.find("ns");
  // This line is written even when there is no "ns" entry or its SHA-1 is zero; 40 zero digits
  // then fill the digest's place.
  out += "consensus-digest " +
         (ns != s->digests.end() && !zero(ns->second.d[DIGEST_SHA1], DIGEST_LEN)
              ? hex(ns->second.d[DIGEST_SHA1], DIGEST_LEN)
              : std::string(40, '0')) +
         "\n";
  out += "valid-after " + iso_time_string(s->valid_after) + "\n";
  out += "fresh-until " + iso_time_string(s->fresh_until) + "\n";
  out += "valid-until " + iso_time_string(s->valid_until) + "\n";
  for (const auto &[flavor, d] : s->digests) {
    // alg indexes the digest array: 0 is the 20-byte SHA-1, 1 the 32-byte SHA-256.
    for (int alg = 0; alg < 2; ++alg) {
      const size_t len = alg ? DIGEST256_LEN : DIGEST_LEN;
      // The "ns" SHA-1 already stands in the consensus-digest line, but an "ns" SHA-256 still
      // needs an additional-digest line.
      if ((flavor == "ns" && alg == 0) || zero(d.d[alg], len))
        continue;
      out += "additional-digest " + flavor + (alg ? " sha256 " : " sha1 ") +
             hex(d.d[alg], len) + "\n";
    }
  }
  for (const auto &[flavor, list] : s->signatures) {
    for (const document_signature_t *sig : list) {
      const std::string ids = hex(sig->identity_digest, DIGEST_LEN) + " " +
                              hex(sig->signing_key_digest, DIGEST_LEN);
      // Only SHA-1 signatures of "ns" take the short form; a SHA-256 one becomes
      // "additional-signature ns sha256" followed by both digests.
      if (flavor == "ns" && sig->alg == DIGEST_SHA1)
        out += "directory-signature " + ids + "\n";
      else
        out += "additional-signature " + flavor +
               (sig->alg == DIGEST_SHA1 ? " sha1 " : " sha256 ") + ids + "\n";
      out += block(sig);
    }
  }
  return out;
}

void require_same(const ns_detached_signatures_t *a,
                  const ns_detached_signatures_t *b) {
  fuzz_require(a->valid_after == b->valid_after &&
                   a->fresh_until == b->fresh_until &&
                   a->valid_until == b->valid_until,
               "same times");
  // The walk goes over a's flavours only, so one found just in b goes unnoticed here.
  for (const auto &[flavor, d] : a->digests) {
    auto other = b->digests.find(flavor);
    fuzz_require(other != b->digests.end() ||
                     (zero(d.d[0], DIGEST_LEN) && zero(d.d[1], DIGEST256_LEN)),
                 "same digest flavours");
    // Compares the whole struct, so a digest that write() left out as zero must also be zero after
    // the second parse.
    if (other != b->digests.end())
      fuzz_require(!memcmp(&d, &other->second, sizeof(d)), "same digests");
  }
  for (const auto &[flavor, list] : a->signatures) {
    auto other = b->signatures.find(flavor);
    // A flavour with an empty list produces no lines, so it may be missing from b.
    fuzz_require(other != b->signatures.end() || list.empty(),
                 "same signature flavours");
    if (other == b->signatures.end())
      continue;
    fuzz_require(list.size() == other->second.size(), "same signature count");
    // Signatures are paired by position, so their order within a flavour must survive the round
    // trip. The lengths are compared before the bytes, which keeps the last memcmp inside both
    // buffers.
    for (size_t i = 0; i < list.size(); ++i) {
      const document_signature_t *x = list[i], *y = other->second[i];
      fuzz_require(x->alg == y->alg &&
                       !memcmp(x->identity_digest, y->identity_digest,
                               DIGEST_LEN) &&
                       !memcmp(x->signing_key_digest, y->signing_key_digest,
                               DIGEST_LEN) &&
                       x->signature_len == y->signature_len &&
                       !memcmp(x->signature, y->signature, x->signature_len),
                   "same signatures");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_init_logging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const fuzz_bug_guard guard;
  // The copy supplies the terminating NUL the parser's C string needs; input after an embedded NUL
  // is not seen.
  const std::string text(reinterpret_cast<const char *>(data), size);
  ns_detached_signatures_t *sigs =
      networkstatus_parse_detached_signatures(text.c_str(), nullptr);
  if (!sigs)
    return 0;
  const std::string again = write(sigs);
  ns_detached_signatures_t *back =
      networkstatus_parse_detached_signatures(again.c_str(), nullptr);
  fuzz_require(back != nullptr, "a written document parses");
  require_same(sigs, back);
  ns_detached_signatures_free(back);
  ns_detached_signatures_free(sigs);
  return 0;
}
