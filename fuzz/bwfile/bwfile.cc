// Fuzzes the authority's two scanner files. The first byte's low bit picks
// the guard-fraction file, else the bandwidth file; the rest is the file.
// Both are read against a small sorted list of vote entries, judged at a
// fixed time. A measured value must come from a relay line, and every
// measured relay must have entered the cache; a guard fraction must lie
// within 0 to 100.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "driver/fuzz_crypto.h"
#include "driver/fuzz_harness.h"
#include "driver/fuzz_util.h"
#include "feature/dirauth/bwauth.h"
#include "feature/dirauth/guardfraction.h"
#include "feature/nodelist/vote_routerstatus_st.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_digest.h"

namespace {

// A fixed "now": the seeds carry times near it.
constexpr time_t kNow = 1700000000;
constexpr int kEntries = 4;

void check_entries(const vote_routerstatus_t *entries) {
  for (int i = 0; i < kEntries; ++i) {
    const vote_routerstatus_t &e = entries[i];
    if (e.has_measured_bw)
      fuzz_require(dirserv_has_measured_bw(e.status.identity_digest),
                   "a measured relay is cached");
    if (e.status.has_guardfraction)
      fuzz_require(e.status.guardfraction_percentage <= 100,
                   "a guard fraction is a percentage");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_init_logging();
  fuzz_init_crypto();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_bug_guard guard;
  const fuzz_input_t input = fuzz_split(data, size);
  const std::string text = input.text();
  vote_routerstatus_t entries[kEntries] = {};
  smartlist_t *list = smartlist_new();
  // Identities 0x00.., 0x01.., 0xAB.., 0xFF..: the seeds name some.
  const uint8_t first[kEntries] = {0x00, 0x01, 0xAB, 0xFF};
  for (int i = 0; i < kEntries; ++i) {
    memset(entries[i].status.identity_digest, first[i], DIGEST_LEN);
    smartlist_add(list, &entries[i]);
  }
  if (input.selector & 1) {
    const int r =
        dirserv_read_guardfraction_file_from_str(text.c_str(), kNow, list);
    fuzz_require(r >= -1, "a count or -1");
  } else {
    smartlist_t *headers = smartlist_new();
    uint8_t digest[DIGEST256_LEN];
    dirserv_read_measured_bandwidths_from_text(text.data(), text.size(), kNow,
                                               list, headers, digest);
    fuzz_require(smartlist_len(headers) <= MAX_BW_FILE_HEADER_COUNT_IN_VOTE,
                 "at most 50 headers");
    smartlist_free_all(headers);
  }
  check_entries(entries);
  smartlist_free(list);
  dirserv_clear_measured_bw_cache();
  return 0;
}
