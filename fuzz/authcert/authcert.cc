// Fuzzes the authority key certificate parser over a text that may hold
// several certificates, as "cached-certs" and certificate downloads do.
// Every certificate that parses must be a stretch of the input, within the
// size limit, with the keys its digests name; parsing its stored text
// again must give the same certificate and end exactly at its end. The
// walk must always move forward. The signed-region finders run over the
// same text and must stay inside it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "driver/fuzz_util.h"
#include "feature/dirparse/authcert_parse.h"
#include "feature/dirparse/sigcommon.h"
#include "feature/nodelist/authcert.h"
#include "feature/nodelist/authority_cert_st.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/log/log.h"

namespace {

void check_cert(const authority_cert_t *cert, const std::string &input) {
  const signed_descriptor_t &ci = cert->cache_info;
  fuzz_require(ci.signed_descriptor_len <= MAX_CERT_SIZE,
               "certificate within the size limit");
  fuzz_require(input.find(std::string(ci.signed_descriptor_body,
                                      ci.signed_descriptor_len)) !=
                   std::string::npos,
               "stored text is a stretch of the input");
  char digest[DIGEST_LEN];
  fuzz_require(crypto_pk_get_digest(cert->identity_key, digest) == 0,
               "identity key digest");
  fuzz_require(memcmp(digest, ci.identity_digest, DIGEST_LEN) == 0,
               "identity digest matches");
  fuzz_require(crypto_pk_get_digest(cert->signing_key, digest) == 0,
               "signing key digest");
  fuzz_require(memcmp(digest, cert->signing_key_digest, DIGEST_LEN) == 0,
               "signing digest matches");

  const char *end = nullptr;
  authority_cert_t *again = authority_cert_parse_from_string(
      ci.signed_descriptor_body, ci.signed_descriptor_len, &end);
  fuzz_require(again != nullptr, "stored text parses again");
  fuzz_require(end == ci.signed_descriptor_body + ci.signed_descriptor_len,
               "reparse ends at the stored end");
  fuzz_require(memcmp(again->cache_info.signed_descriptor_digest,
                      ci.signed_descriptor_digest, DIGEST_LEN) == 0,
               "same signed digest");
  fuzz_require(again->expires == cert->expires &&
                   again->cache_info.published_on == ci.published_on,
               "same times");
  authority_cert_free(again);
}

void check_regions(const std::string &input) {
  const char *start = nullptr, *end = nullptr;
  const char *s = input.data();
  if (router_get_hash_impl_helper(s, input.size(),
                                  "dir-key-certificate-version",
                                  "\ndir-key-certification", '\n', LOG_DEBUG,
                                  &start, &end) == 0)
    fuzz_require(start >= s && start < end && end <= s + input.size(),
                 "signed region inside the input");
  uint8_t sha3[DIGEST256_LEN];
  fuzz_require(
      router_get_networkstatus_v3_sha3_as_signed(sha3, s, input.size()) == 0,
      "consensus region digest");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const fuzz_bug_guard guard;
  // The parser reads a NUL-terminated text, as the store hands it one.
  const std::string input(reinterpret_cast<const char *>(data), size);
  check_regions(input);
  const char *s = input.c_str();
  const char *const eos = s + input.size();
  while (s < eos && *s) {
    const char *end = nullptr;
    authority_cert_t *cert =
        authority_cert_parse_from_string(s, size_t(eos - s), &end);
    if (!cert)
      break;
    fuzz_require(end > s && end <= eos,
               "the walk moves forward");
    check_cert(cert, input);
    authority_cert_free(cert);
    s = end;
  }
  return 0;
}
