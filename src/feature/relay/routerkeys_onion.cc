// The onion keys' certifications of the relay's identity, which the
// descriptor carries: the ntor key's as an Ed25519 certificate, the TAP
// key's as an RSA signature.
#include <cstring>

#include "feature/nodelist/vekcert.h"
#include "feature/relay/routerkeys.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"

namespace {

// An RSA signature is as long as its key's modulus, so 128 bytes fit keys of up to 1024 bits.
constexpr size_t kTapSigMax = 128;

}  // namespace

// The certificate is signed with an Ed25519 pair derived from the curve25519 onion key. The
// conversion also fills sign_out, the sign bit that the curve25519 public key lacks and a verifier
// needs to rebuild the signing key. Returns null when the conversion fails.
vek_cert_t *make_ntor_onion_key_crosscert(
    const curve25519_keypair_t *onion_key,
    const ed25519_public_key_t *master_id_key, time_t now, time_t lifetime,
    int *sign_out) {
  ed25519_keypair_t converted;
  vek_cert_t *cert = nullptr;
  if (ed25519_keypair_from_curve25519_keypair(&converted, sign_out,
                                              onion_key) == 0)
    cert = vek_cert_create_ed25519(&converted, CERT_TYPE_ONION_ID,
                                   master_id_key, now, lifetime, 0);
  // The derived pair holds private key material, so it is wiped on the failure path as well.
  memwipe(&converted, 0, sizeof(converted));
  return cert;
}

// Signs the RSA identity digest followed by the Ed25519 master key, which ties both identities to
// this onion key. The caller owns the returned buffer; on failure the result is null and len_out
// stays 0.
uint8_t *make_tap_onion_key_crosscert(const crypto_pk_t *onion_key,
                                      const ed25519_public_key_t *master_id_key,
                                      const crypto_pk_t *rsa_id_key,
                                      int *len_out) {
  *len_out = 0;
  char signed_data[DIGEST_LEN + ED25519_PUBKEY_LEN];
  if (crypto_pk_get_digest(rsa_id_key, signed_data) < 0) {
    log_info(LD_OR,
             "crypto_pk_get_digest failed in make_tap_onion_key_crosscert!");
    return nullptr;
  }
  memcpy(signed_data + DIGEST_LEN, master_id_key->pubkey, ED25519_PUBKEY_LEN);
  uint8_t *sig = static_cast<uint8_t *>(vek_malloc(kTapSigMax));
  const int r =
      crypto_pk_private_sign(onion_key, reinterpret_cast<char *>(sig),
                             kTapSigMax, signed_data, sizeof(signed_data));
  if (r < 0) {
    log_info(LD_OR,
             "crypto_pk_private_sign failed in make_tap_onion_key_crosscert!");
    vek_free(sig);
    return nullptr;
  }
  *len_out = r;
  return sig;
}
