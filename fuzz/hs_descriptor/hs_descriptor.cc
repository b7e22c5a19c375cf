// Fuzzes onion-service descriptor documents as a client and an
// onion-service directory receive them. The selector's low bit picks the
// client's decode of all three layers (with the seeds' fixed service key
// and period, once without and once with the fixed client key) or the
// directory's store and lookup. A descriptor that decodes must re-encode
// with the fixed signing key into one that decodes to the same fields; a
// stored one must be served back byte for byte.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "driver/fuzz_harness.h"
#include "driver/fuzz_util.h"
#include "feature/hs/hs_cache.h"
#include "feature/hs/hs_descriptor.h"
#include "lib/crypt_ops/crypto_format.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/thread/threads.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/wallclock/approx_time.h"
#include "support/dirdocs/dirdocs_hsdesc_keys.h"
#include "support/process_options.h"

namespace {

ed25519_keypair_t signing;
curve25519_keypair_t client;
hs_subcredential_t subcred;

int n_intro_points(const hs_descriptor_t *d) {
  return smartlist_len(d->encrypted_data.intro_points);
}

// The client entries satisfy what the encoder demands of a service.
bool encodable(const hs_descriptor_t *d) {
  const hs_desc_superencrypted_data_t &sup = d->superencrypted_data;
  const int n = smartlist_len(sup.clients);
  if (n == 0 || n % HS_DESC_AUTH_CLIENT_MULTIPLE != 0 ||
      !curve25519_public_key_is_ok(&sup.auth_ephemeral_pubkey))
    return false;
  for (int i = 0; i < n; ++i) {
    static const hs_desc_authorized_client_t zero{};
    if (memcmp(smartlist_get(sup.clients, i), &zero, sizeof(zero)) == 0)
      return false;
  }
  return true;
}

void round_trip(const hs_descriptor_t *d) {
  if (!encodable(d) ||
      !ed25519_pubkey_eq(&d->plaintext_data.signing_pubkey, &signing.pubkey))
    return;
  char *again = nullptr;
  if (hs_desc_encode_descriptor(d, &signing, nullptr, &again) < 0)
    return;
  hs_descriptor_t *d2 = nullptr;
  fuzz_require(hs_desc_decode_descriptor(again, &subcred, nullptr, &d2) ==
                   HS_DESC_DECODE_OK,
               "a re-encoded descriptor decodes");
  fuzz_require(d2->plaintext_data.revision_counter ==
                       d->plaintext_data.revision_counter &&
                   d2->plaintext_data.lifetime_sec ==
                       d->plaintext_data.lifetime_sec,
               "same revision and lifetime");
  fuzz_require(n_intro_points(d2) == n_intro_points(d), "same intro points");
  hs_descriptor_free(d2);
  vek_free(again);
}

void fuzz_client(const std::string &text) {
  for (const curve25519_secret_key_t *sk : {
           static_cast<const curve25519_secret_key_t *>(nullptr),
           static_cast<const curve25519_secret_key_t *>(&client.seckey)}) {
    hs_descriptor_t *d = nullptr;
    const hs_desc_decode_status_t st =
        hs_desc_decode_descriptor(text.c_str(), &subcred, sk, &d);
    fuzz_require((st == HS_DESC_DECODE_OK) == (d != nullptr),
                 "a descriptor exactly on success");
    if (!d)
      continue;
    fuzz_require(d->plaintext_data.lifetime_sec <= HS_DESC_MAX_LIFETIME,
                 "lifetime within bounds");
    fuzz_require(n_intro_points(d) <= HS_CONFIG_V3_MAX_INTRO_POINTS,
                 "at most 20 intro points");
    if (!sk)
      round_trip(d);
    hs_descriptor_free(d);
  }
}

void fuzz_directory(const std::string &text) {
  hs_cache_init();
  if (hs_cache_store_as_dir(text.c_str()) == 0) {
    hs_desc_plaintext_data_t pt{};
    fuzz_require(hs_desc_decode_plaintext(text.c_str(), &pt) ==
                     HS_DESC_DECODE_OK,
                 "a stored descriptor decodes");
    char query[ED25519_BASE64_LEN + 1];
    ed25519_public_to_base64(query, &pt.blinded_pubkey);
    const char *served = nullptr;
    fuzz_require(hs_cache_lookup_as_dir(3, query, &served) == 1 &&
                     text == served,
                 "a stored descriptor is served back");
    fuzz_require(hs_cache_store_as_dir(text.c_str()) == -1,
                 "the same revision is refused");
    hs_cache_clean_as_dir(approx_time() + HS_DESC_MAX_LIFETIME);
    fuzz_require(hs_cache_lookup_as_dir(3, query, nullptr) == 0,
                 "expired by its lifetime");
    hs_desc_plaintext_data_free_contents(&pt);
  }
  hs_cache_free_all();
  fuzz_require(hs_cache_get_total_allocation() == 0, "nothing left counted");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_init_logging();
  install_process_options();
  crypto_early_init();
  // The layer encoder reads congestion control's consensus settings.
  set_main_thread();
  update_approx_time(kHsFuzzNow);
  ed25519_keypair_t identity{}, blinded{};
  dirdocs_hsdesc_fixed_keypair(kHsFuzzIdentityFill, &identity);
  dirdocs_hsdesc_fixed_keypair(kHsFuzzSigningFill, &signing);
  dirdocs_hsdesc_fixed_keypair(kHsFuzzClientFill, &client);
  hs_build_blinded_keypair(&identity, nullptr, 0, kHsFuzzPeriod, &blinded);
  hs_get_subcredential(&identity.pubkey, &blinded.pubkey, &subcred);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_bug_guard guard;
  const fuzz_input_t input = fuzz_split(data, size);
  const std::string text = input.text();
  if (text.find('\0') != std::string::npos)
    return 0;
  update_approx_time(kHsFuzzNow);
  if (input.selector & 1)
    fuzz_directory(text);
  else
    fuzz_client(text);
  return 0;
}
