// Fuzzes the splitting of a requested resource ("A+B+C.z", from a URL a
// peer sent) into digests. The first byte picks the flags; the rest is the
// resource text. Decoded digests have the digest length; sorted lists are
// strictly ascending; a text item never holds a separator.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "driver/fuzz_harness.h"
#include "driver/fuzz_util.h"
#include "feature/dircommon/directory.h"
#include "feature/dircommon/fp_pair.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/malloc/malloc.h"
#include "support/siphash_key.h"

namespace {

void check_fingerprints(const std::string &resource, int flags) {
  // Hexadecimal and base64 together are refused by contract.
  if ((flags & DSR_HEX) && (flags & DSR_BASE64)) flags &= ~DSR_BASE64;
  smartlist_t *out = smartlist_new();
  int compressed = -1;
  dir_split_resource_into_fingerprints(resource.c_str(), out, &compressed,
                                       flags);
  fuzz_require(compressed == 0 || compressed == 1, "the .z flag is set");
  const bool decoded = flags & (DSR_HEX | DSR_BASE64);
  const size_t len = (flags & DSR_DIGEST256) ? DIGEST256_LEN : DIGEST_LEN;
  const char *sep = (flags & DSR_BASE64) ? "-" : "+";
  const void *prev = nullptr;
  for (auto *item : smartlist_items<char>(out)) {
    if (!decoded)
      fuzz_require(!strstr(item, sep), "text items hold no separator");
    if (prev && (flags & DSR_SORT_UNIQ)) {
      const int cmp = decoded ? memcmp(prev, item, len)
                              : strcmp(static_cast<const char *>(prev), item);
      fuzz_require(cmp < 0, "sorted items strictly ascend");
    }
    prev = item;
  }
  for (auto *item : smartlist_items<char>(out)) vek_free(item);
  smartlist_free(out);
}

void check_pairs(const std::string &resource) {
  smartlist_t *out = smartlist_new();
  dir_split_resource_into_fingerprint_pairs(resource.c_str(), out);
  const fp_pair_t *prev = nullptr;
  for (auto *pair : smartlist_items<fp_pair_t>(out)) {
    if (prev)
      fuzz_require(memcmp(prev, pair, sizeof(*pair)) < 0,
                   "pairs strictly ascend");
    prev = pair;
  }
  for (auto *pair : smartlist_items<fp_pair_t>(out)) vek_free(pair);
  smartlist_free(out);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_init_logging();
  test_install_siphash_key();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const fuzz_bug_guard guard;
  if (size < 1) return 0;
  const std::string resource(reinterpret_cast<const char *>(data + 1),
                             size - 1);
  if (resource.find('\0') != std::string::npos) return 0;
  check_fingerprints(resource, data[0] & 0xF);
  check_pairs(resource);
  return 0;
}
