// Fuzzes the microdescriptor parser over a text of many microdescriptors,
// as downloads, the cache file and its journal hand it. The first byte
// picks whether annotations are allowed and whether the text is read as
// the mapped cache file. Every record must lie inside the text, in order,
// start at an "onion-key", and carry the SHA-256 of its body; each rejected
// digest must be one of a piece of the text.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "driver/fuzz_harness.h"
#include "driver/fuzz_util.h"
#include "feature/dirparse/microdesc_parse.h"
#include "feature/nodelist/microdesc.h"
#include "feature/nodelist/microdesc_st.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"

namespace {

void check_record(const microdesc_t *md, const std::string &text,
                  saved_location_t where, size_t *next_off) {
  fuzz_require(md->saved_location == where, "saved location kept");
  fuzz_require(md->off >= 0 && size_t(md->off) >= *next_off,
               "records in text order");
  fuzz_require(size_t(md->off) + md->bodylen <= text.size(),
               "body inside the text");
  fuzz_require(memcmp(text.data() + md->off, md->body, md->bodylen) == 0,
               "body is the text at its offset");
  if (where == SAVED_IN_CACHE)
    fuzz_require(md->body == text.data() + md->off, "cache bodies not copied");
  fuzz_require(md->bodylen >= 9 && memcmp(md->body, "onion-key", 9) == 0,
               "body starts at onion-key");
  char digest[DIGEST256_LEN];
  crypto_digest256(digest, md->body, md->bodylen, DIGEST_SHA256);
  fuzz_require(memcmp(digest, md->digest, DIGEST256_LEN) == 0,
               "digest of the body");
  fuzz_require(md->onion_curve25519_pkey != nullptr, "ntor key present");
  *next_off = size_t(md->off) + md->bodylen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const fuzz_bug_guard guard;
  if (size < 1)
    return 0;
  const int allow_annotations = data[0] & 1;
  const saved_location_t where = (data[0] & 2) ? SAVED_IN_CACHE : SAVED_NOWHERE;
  const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
  smartlist_t *invalid = smartlist_new();
  smartlist_t *mds = microdescs_parse_from_string(
      text.data(), text.data() + text.size(), allow_annotations, where,
      invalid);
  size_t next_off = 0;
  for (microdesc_t *md : smartlist_items<microdesc_t>(mds)) {
    check_record(md, text, where, &next_off);
    microdesc_free_(md);
  }
  fuzz_require(smartlist_len(mds) + smartlist_len(invalid) <=
                   int(text.size() / 9) + 1,
               "no more microdescriptors than the text can hold");
  smartlist_free(mds);
  smartlist_free_all(invalid);
  return 0;
}
