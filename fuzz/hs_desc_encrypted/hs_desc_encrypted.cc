// Fuzzes the plaintext of a descriptor's encrypted layer (the service's
// flags and its intro-point sections with their certificates), reached
// directly with the seeds' fixed descriptor signing key. What decodes must
// re-encode, when the encoder accepts it, into a plaintext that decodes to
// the same flags and the same number of intro points.
#include <cstddef>
#include <cstdint>
#include <string>

#include "driver/fuzz_harness.h"
#include "driver/fuzz_util.h"
#include "feature/hs/hs_desc_internal.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/thread/threads.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/wallclock/approx_time.h"
#include "support/dirdocs/dirdocs_hsdesc_keys.h"
#include "support/process_options.h"

namespace {

hs_descriptor_t desc;

int n_intro_points(const hs_desc_encrypted_data_t &enc) {
  return enc.intro_points ? smartlist_len(enc.intro_points) : -1;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_init_logging();
  install_process_options();
  crypto_early_init();
  // The layer encoder reads congestion control's consensus settings.
  set_main_thread();
  ed25519_keypair_t signing{};
  dirdocs_hsdesc_fixed_keypair(kHsFuzzSigningFill, &signing);
  desc.plaintext_data.signing_pubkey = signing.pubkey;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_bug_guard guard;
  update_approx_time(kHsFuzzNow);
  const std::string text = fuzz_text(data, size);
  hs_desc_encrypted_data_t &enc = desc.encrypted_data;
  const hs_desc_decode_status_t st =
      hs_desc_decode_encrypted_plaintext(&desc, text, &enc);
  fuzz_require(st == HS_DESC_DECODE_OK || st == HS_DESC_DECODE_ENCRYPTED_ERROR,
               "the layer's own status");
  if (st == HS_DESC_DECODE_OK) {
    fuzz_require(enc.create2_ntor, "ntor is always announced");
    fuzz_require(n_intro_points(enc) <= HS_CONFIG_V3_MAX_INTRO_POINTS,
                 "at most 20 intro points");
    std::string again;
    if (hs_desc_encrypted_layer_plaintext(&desc, &again)) {
      hs_desc_encrypted_data_t back{};
      fuzz_require(hs_desc_decode_encrypted_plaintext(&desc, again, &back) ==
                       HS_DESC_DECODE_OK,
                   "a re-encoded layer decodes");
      fuzz_require(n_intro_points(back) == n_intro_points(enc) &&
                       back.single_onion_service == enc.single_onion_service &&
                       (back.pow_params != nullptr) ==
                           (enc.pow_params != nullptr),
                   "same flags and intro points");
      hs_desc_encrypted_data_free_contents(&back);
    }
  } else {
    fuzz_require(!enc.intro_points && !enc.pow_params,
                 "nothing left on failure");
  }
  hs_desc_encrypted_data_free_contents(&enc);
  return 0;
}
