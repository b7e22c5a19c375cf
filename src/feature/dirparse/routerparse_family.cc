// The "family-cert" items of a router descriptor: each family key
// certifies the relay's master identity key, and names a family the relay
// belongs to.
#include <string>

#include "feature/dirparse/routerparse_internal.h"
#include "feature/dirparse/tokenizer.h"
#include "feature/nodelist/vekcert.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_format.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/smartlist_core/smartlist_foreach.h"

namespace {

// The family id that TOK certifies for MASTER_KEY ("ed25519:" and the
// base64 family key), lowering *EXPIRATION; "" after a warning.
std::string check_one_family_cert(const directory_token_t *tok,
                                  const ed25519_public_key_t *master_key,
                                  time_t *expiration) {
  if (BUG(!tok->object))
    return "";
  vek_cert_ptr cert(vek_cert_parse(
      reinterpret_cast<const uint8_t *>(tok->object), tok->object_size));
  if (!cert)
    return "";
  if (cert->cert_type != CERT_TYPE_FAMILY_V1) {
    log_warn(LD_DIR, "Wrong cert type in family certificate.");
    return "";
  }
  if (!cert->signing_key_included) {
    log_warn(LD_DIR, "Missing family key in family certificate.");
    return "";
  }
  if (!ed25519_pubkey_eq(&cert->signed_key, master_key)) {
    log_warn(LD_DIR, "Key mismatch in family certificate.");
    return "";
  }
  // The relay list judges expiry; here only the signature counts.
  if (vek_cert_checksig(cert.get(), &cert->signing_key, 0) < 0) {
    log_warn(LD_DIR, "Invalid signature in family certificate");
    return "";
  }
  if (cert->valid_until < *expiration)
    *expiration = cert->valid_until;
  char b64[ED25519_BASE64_LEN + 1];
  ed25519_public_to_base64(b64, &cert->signing_key);
  return std::string("ed25519:") + b64;
}

}  // namespace

int routerparse_family_certs(const smartlist_t *tokens,
                             const ed25519_public_key_t *master_key,
                             smartlist_t **family_ids_out,
                             time_t *expiration_out) {
  *family_ids_out = nullptr;
  smartlist_t *ids = nullptr;
  time_t expiration = *expiration_out;
  for (const auto *tok : smartlist_items<directory_token_t>(tokens)) {
    if (tok->tp != K_FAMILY_CERT)
      continue;
    const std::string id = check_one_family_cert(tok, master_key, &expiration);
    if (id.empty()) {
      smartlist_free_all(ids);
      return -1;
    }
    if (!ids)
      ids = smartlist_new();
    smartlist_add_strdup(ids, id.c_str());
  }
  if (ids) {
    smartlist_sort_strings(ids);
    smartlist_uniq_strings(ids);
  }
  *family_ids_out = ids;
  *expiration_out = expiration;
  return 0;
}
