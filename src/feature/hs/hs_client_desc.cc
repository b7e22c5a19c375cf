// Decoding a fetched descriptor as a client: the blinded key and
// subcredential of the current time period, and the client's credential
// for the service when it has one.
#include <cstring>

#include "feature/hs/hs_client.h"
#include "feature/hs/hs_common.h"
#include "feature/nodelist/vekcert.h"
#include "lib/container/map.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/wallclock/approx_time.h"

// Decodes desc_str with the subcredential of the current time period, plus the client's secret key
// when the auth map has an entry for the service, then checks the signing key certificate against
// the blinded key computed here. *desc_out is cleared first and set only at the end, so it is null
// after any failure; on success the caller owns the descriptor.
hs_desc_decode_status_t hs_client_decode_descriptor(
    const char *desc_str, const ed25519_public_key_t *service_identity_pk,
    hs_descriptor_t **desc_out) {
  vek_assert(desc_str && service_identity_pk && desc_out);
  *desc_out = nullptr;
  const curve25519_secret_key_t *client_sk = nullptr;
  if (digest256map_t *auths = get_hs_client_auths_map()) {
    auto *creds = static_cast<const hs_client_service_authorization_t *>(
        digest256map_get(auths, service_identity_pk->pubkey));
    if (creds)
      client_sk = &creds->enc_seckey;
  }
  ed25519_public_key_t blinded{};
  hs_build_blinded_pubkey(service_identity_pk, nullptr, 0,
                          hs_get_time_period_num(0), &blinded);
  hs_subcredential_t subcred{};
  hs_get_subcredential(service_identity_pk, &blinded, &subcred);
  hs_descriptor_t *desc = nullptr;
  const hs_desc_decode_status_t st =
      hs_desc_decode_descriptor(desc_str, &subcred, client_sk, &desc);
  // Wiped ahead of both returns below, so a failed decode leaves no subcredential on the stack.
  memwipe(&subcred, 0, sizeof(subcred));
  if (st != HS_DESC_DECODE_OK)
    return st;
  vek_cert_t *cert = desc->plaintext_data.signing_key_cert;
  // Ties the descriptor to the requested service: the certificate must verify under the key
  // blinded from service_identity_pk.
  if (vek_cert_checksig(cert, &blinded, approx_time()) < 0) {
    log_warn(LD_GENERAL, "Descriptor signing key certificate signature "
                         "doesn't validate with computed blinded key: %s",
             vek_cert_describe_signature_status(cert));
    hs_descriptor_free(desc);
    return HS_DESC_DECODE_GENERIC_ERROR;
  }
  *desc_out = desc;
  return st;
}
