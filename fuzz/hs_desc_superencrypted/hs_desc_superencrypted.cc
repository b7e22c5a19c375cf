// Fuzzes the plaintext of a descriptor's superencrypted layer (the client
// entries and the encrypted layer's blob), reached directly without the
// layer's cryptography. What decodes, when its client entries are what a
// service writes, must re-encode into a plaintext that decodes to the same
// entries and blob.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "driver/fuzz_harness.h"
#include "driver/fuzz_util.h"
#include "feature/hs/hs_desc_internal.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/smartlist_core/smartlist_core.h"

namespace {

// Compares entries by position and as raw bytes, so a re-encoding that changed their order would
// also fail the round trip.
bool same_clients(const smartlist_t *a, const smartlist_t *b) {
  if (smartlist_len(a) != smartlist_len(b))
    return false;
  for (int i = 0; i < smartlist_len(a); ++i) {
    if (memcmp(smartlist_get(a, i), smartlist_get(b, i),
               sizeof(hs_desc_authorized_client_t)) != 0)
      return false;
  }
  return true;
}

// Decides whether the decoded layer takes part in the round trip; one that is turned down has
// still passed the checks made before this call. The count is tested against zero separately
// because zero is a multiple of every number.
bool encodable(const hs_desc_superencrypted_data_t &sup) {
  const int n = smartlist_len(sup.clients);
  if (n == 0 || n % HS_DESC_AUTH_CLIENT_MULTIPLE != 0 ||
      !curve25519_public_key_is_ok(&sup.auth_ephemeral_pubkey))
    return false;
  static const hs_desc_authorized_client_t zero{};
  // A single all-zero entry rules out the whole layer, since the encoder is given the descriptor
  // as a whole and not entry by entry.
  for (int i = 0; i < n; ++i) {
    if (memcmp(smartlist_get(sup.clients, i), &zero, sizeof(zero)) == 0)
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_init_logging();
  crypto_early_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_bug_guard guard;
  const std::string text = fuzz_text(data, size);
  hs_descriptor_t desc{};
  const hs_desc_decode_status_t st =
      hs_desc_decode_superencrypted_plaintext(text, &desc.superencrypted_data);
  fuzz_require(st == HS_DESC_DECODE_OK || st == HS_DESC_DECODE_SUPERENC_ERROR,
               "the layer's own status");
  // An alias into desc, so the encoder, which takes the whole descriptor, works on the very data
  // checked here.
  const hs_desc_superencrypted_data_t &sup = desc.superencrypted_data;
  if (st == HS_DESC_DECODE_OK) {
    fuzz_require(sup.encrypted_blob_size > HS_DESC_ENCRYPTED_MIN_LEN,
                 "blob longer than salt and MAC");
    if (encodable(sup)) {
      std::string again;
      // The blob goes in with its explicit length, as it is binary and may contain zero bytes.
      hs_desc_superencrypted_layer_plaintext(
          &desc,
          std::string_view(reinterpret_cast<const char *>(sup.encrypted_blob),
                           sup.encrypted_blob_size),
          &again);
      hs_desc_superencrypted_data_t back{};
      fuzz_require(hs_desc_decode_superencrypted_plaintext(again, &back) ==
                       HS_DESC_DECODE_OK,
                   "a re-encoded layer decodes");
      // The order matters: the sizes are compared before the bytes, so memcmp never reads past the
      // end of a shorter blob.
      fuzz_require(same_clients(sup.clients, back.clients) &&
                       back.encrypted_blob_size == sup.encrypted_blob_size &&
                       memcmp(back.encrypted_blob, sup.encrypted_blob,
                              sup.encrypted_blob_size) == 0,
                   "same clients and blob");
      hs_desc_superencrypted_data_free_contents(&back);
    }
  } else {
    fuzz_require(!sup.clients && !sup.encrypted_blob, "nothing left on failure");
  }
  // Reached after success and failure alike; desc is local, so no decoded state carries over to
  // the next input.
  hs_desc_superencrypted_data_free_contents(&desc.superencrypted_data);
  return 0;
}
