// Fuzzes the router-descriptor and extra-info parser over a text that may
// hold several documents, as downloads and cache files do. The first
// byte's low bit picks extra-info documents, the next allows annotations;
// the rest is the text. The split must move forward and stay inside the
// text; every record must keep a stretch of the text as its body and
// parse again alone to the same digest.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "driver/fuzz_crypto.h"
#include "driver/fuzz_harness.h"
#include "driver/fuzz_util.h"
#include "feature/dirparse/routerparse.h"
#include "feature/nodelist/extrainfo.h"
#include "feature/nodelist/extrainfo_st.h"
#include "feature/nodelist/routerinfo.h"
#include "feature/nodelist/routerinfo_st.h"
#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/smartlist_core/smartlist_core.h"

namespace {

// SD's document (annotations excluded) must be a stretch of INPUT at its
// offset, and parse again to the same digest.
void check_record(const signed_descriptor_t *sd, const std::string &input,
                  bool extrainfo) {
  fuzz_require(sd->signed_descriptor_body != nullptr, "body kept");
  const std::string doc(sd->signed_descriptor_body + sd->annotations_len,
                        sd->signed_descriptor_len);
  fuzz_require(size_t(sd->saved_offset) + sd->annotations_len + doc.size() <=
                   input.size(),
               "document inside the input");
  fuzz_require(input.compare(size_t(sd->saved_offset) + sd->annotations_len,
                             doc.size(), doc) == 0,
               "body is the document at its offset");
  const char *s = sd->signed_descriptor_body;
  const char *end = s + sd->annotations_len + sd->signed_descriptor_len;
  char again_digest[DIGEST_LEN];
  if (extrainfo) {
    extrainfo_t *ei =
        extrainfo_parse_entry_from_string(s, end, 0, nullptr, nullptr);
    fuzz_require(ei != nullptr, "stored extra-info parses again");
    memcpy(again_digest, ei->cache_info.signed_descriptor_digest, DIGEST_LEN);
    extrainfo_free(ei);
  } else {
    routerinfo_t *ri =
        router_parse_entry_from_string(s, end, 0, 1, nullptr, nullptr);
    fuzz_require(ri != nullptr, "stored descriptor parses again");
    memcpy(again_digest, ri->cache_info.signed_descriptor_digest, DIGEST_LEN);
    routerinfo_free(ri);
  }
  fuzz_require(!memcmp(again_digest, sd->signed_descriptor_digest, DIGEST_LEN),
               "same digest on the second parse");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_init_crypto();
  curve25519_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const fuzz_bug_guard guard;
  const fuzz_input_t in = fuzz_split(data, size);
  const bool extrainfo = in.selector & 1;
  const int allow_annotations = (in.selector >> 1) & 1;
  // Cache files and downloads are NUL-terminated texts.
  const std::string input = in.text();
  const char *s = input.c_str();
  const char *const eos = s + input.size();
  smartlist_t *records = smartlist_new();
  smartlist_t *invalid = smartlist_new();
  router_parse_list_from_string(&s, eos, records, SAVED_IN_JOURNAL,
                                extrainfo, allow_annotations, nullptr,
                                invalid);
  fuzz_require(s >= input.c_str() && s <= eos, "position inside the input");
  for (int i = 0; i < smartlist_len(records); ++i) {
    void *r = smartlist_get(records, i);
    if (extrainfo) {
      auto *ei = static_cast<extrainfo_t *>(r);
      check_record(&ei->cache_info, input, true);
      extrainfo_free(ei);
    } else {
      auto *ri = static_cast<routerinfo_t *>(r);
      check_record(&ri->cache_info, input, false);
      routerinfo_free(ri);
    }
  }
  smartlist_free(records);
  smartlist_free_all(invalid);
  return 0;
}
