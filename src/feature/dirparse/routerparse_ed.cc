// The Ed25519 checks of router descriptors and extra-info documents: the
// identity certificate, the signed region and the batched verification.
#include <cstring>

#include "feature/dirparse/routerdesc_sig.h"
#include "feature/dirparse/routerparse_internal.h"
#include "feature/dirparse/sigcommon.h"
#include "feature/dirparse/tokenizer.h"
#include "feature/nodelist/vekcert.h"
#include "lib/crypt_ops/crypto_format.h"
#include "lib/log/log.h"

// Tests the object label, then the encoding, then the type and the embedded key, and hands the
// caller a new certificate to own. The certificate's own signature is not verified here: both
// parsers put it first in the batch they give to routerparse_check_batch.
vek_cert_t *routerparse_identity_cert(const directory_token_t *tok) {
  if (!tok->object_type || strcmp(tok->object_type, "ED25519 CERT")) {
    log_warn(LD_DIR, "Wrong object type on identity-ed25519 in descriptor");
    return nullptr;
  }
  vek_cert_t *cert = vek_cert_parse(
      reinterpret_cast<const uint8_t *>(tok->object), tok->object_size);
  if (!cert) {
    log_warn(LD_DIR, "Couldn't parse ed25519 cert");
    return nullptr;
  }
  // The embedded key has to be there because the router parser reads cert->signing_key as the
  // relay's master key.
  if (cert->cert_type != CERT_TYPE_ID_SIGNING ||
      !cert->signing_key_included) {
    log_warn(LD_DIR, "Invalid form for ed25519 cert");
    vek_cert_free(cert);
    return nullptr;
  }
  return cert;
}

int routerparse_ed_signed_digest(const char *s, size_t len,
                                 const char *start_str,
                                 const char *missing_msg,
                                 uint8_t digest_out[DIGEST256_LEN]) {
  const char *start = nullptr, *end = nullptr;
  if (router_get_hash_impl_helper(s, len, start_str, "\nrouter-sig-ed25519",
                                  ' ', LOG_INFO, &start, &end) < 0) {
    log_warn(LD_DIR, "%s", missing_msg);
    return -1;
  }
  crypto_digest_t *d = crypto_digest256_new(DIGEST_SHA256);
  // The prefix goes in before the region. Changing either one, or their order, gives another
  // digest, and existing signatures would then fail.
  crypto_digest_add_bytes(d, ROUTER_DESC_ED_SIG_PREFIX,
                          strlen(ROUTER_DESC_ED_SIG_PREFIX));
  crypto_digest_add_bytes(d, start, size_t(end - start));
  crypto_digest_get_digest(d, reinterpret_cast<char *>(digest_out),
                           DIGEST256_LEN);
  crypto_digest_free(d);
  return 0;
}

int routerparse_desc_signature(ed25519_checkable_t *checkable,
                               const directory_token_t *tok,
                               const ed25519_public_key_t *signing_key,
                               const uint8_t *digest) {
  if (ed25519_signature_from_base64(&checkable->signature, tok->args[0]) <
      0) {
    log_warn(LD_DIR, "Couldn't decode ed25519 signature");
    return -1;
  }
  // Key and digest are stored as pointers, so both must stay alive until routerparse_check_batch
  // has run. The callers pass a local digest array and the key inside a certificate that their
  // record holds.
  checkable->pubkey = signing_key;
  checkable->msg = digest;
  checkable->len = DIGEST256_LEN;
  return 0;
}

int routerparse_check_batch(const ed25519_checkable_t *checkables, int n) {
  // The batch gives one verdict, so a failure does not tell which entry was wrong.
  if (ed25519_checksig_batch(nullptr, checkables, n) < 0) {
    log_warn(LD_DIR, "Incorrect ed25519 signature(s)");
    return -1;
  }
  return 0;
}
