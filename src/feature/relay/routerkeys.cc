// The relay's Ed25519 master, signing and authentication keys, its link
// certificate and its RSA cross-certificate: loading, renewing and the
// accessors of the link handshake.
#include "feature/relay/routerkeys.h"

#include <cstdio>
#include <cstring>

#include "app/config/config.h"
#include "feature/keymgt/ed_keyfile.h"
#include "feature/nodelist/vekcert.h"
#include "feature/relay/router.h"
#include "feature/relay/routerkeys_internal.h"
#include "feature/relay/routermode.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/ctime/di_ops.h"
#include "lib/encoding/time_fmt.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/tls/tls_context.h"
#include "lib/tls/x509.h"

namespace {

// Static storage starts this with null pointers and zero lengths, which the code below reads as
// "not held". Every accessor here reads this one set.
ed_keys_t held;

// The SHA-256 digest of our current TLS link certificate, or null.
const uint8_t *tls_link_cert_digest(void) {
  const vek_x509_cert_t *link = nullptr, *id = nullptr;
  if (vek_tls_get_my_certs(1, &link, &id) < 0 || !link)
    return nullptr;
  // The result points into the digests of the TLS certificate, so it is borrowed and must not be
  // freed or kept.
  const common_digests_t *d = vek_x509_cert_get_cert_digests(link);
  return reinterpret_cast<const uint8_t *>(d->d[DIGEST_SHA256]);
}

// Also true for a certificate that has already expired. With now 10000 and slop 3600, an expiry of
// 13599 counts as close and 13600 does not.
bool expires_within(const vek_cert_t *cert, time_t now, time_t slop) {
  return cert->valid_until < now + slop;
}

// The link certificate is for another TLS certificate than DIGEST.
bool link_cert_is_stale(const uint8_t *digest) {
  // generate_ed_link_cert stores the X.509 digest where other certificates carry a signed key, so
  // the two can be compared directly. A link certificate must be held.
  return vek_memneq(held.link_cert->signed_key.pubkey, digest, DIGEST256_LEN);
}

// CERT's expiry in the format "--format" chose, into BUF. False for an
// unknown format (logged).
bool format_expiry(char *buf, size_t buflen, const vek_cert_t *cert,
                   int format) {
  // Format 0 gives local time as text, format 1 the plain number of seconds.
  if (format == 0) {
    format_local_iso_time(buf, cert->valid_until);
    return true;
  }
  if (format == 1) {
    snprintf(buf, buflen, "%lld", static_cast<long long>(cert->valid_until));
    return true;
  }
  log_err(LD_BUG, "Unknown time format value: %d.", format);
  return false;
}

}  // namespace

ed_keys_t *routerkeys_held(void) { return &held; }

int load_ed_keys(const or_options_t *options, time_t now) {
  // New keys are gathered beside the held ones and start empty, because the loader takes a null
  // member as "not made". A failure frees only this set, so callers never see a half-finished
  // load.
  ed_keys_t made{};
  const int r = load_ed_keys_into(options, now, &held, &made);
  if (r < 0) {
    ed_keys_clear(&made);
    return -1;
  }
  ed_keys_install(&held, &made);
  return r;
}

int generate_ed_link_cert(const or_options_t *options, time_t now, bool force) {
  const uint8_t *digest = tls_link_cert_digest();
  if (!digest) {
    // Without a TLS certificate there is nothing to certify, which is an error only for a relay.
    if (!server_mode(options))
      return 0;
    log_warn(LD_OR, "Can't get my x509 link cert.");
    return -1;
  }
  // The null test must come first, since both checks after it dereference the held certificate.
  if (!force && held.link_cert &&
      !expires_within(held.link_cert, now, options->TestingLinkKeySlop) &&
      !link_cert_is_stale(digest))
    return 0;
  // No signing key means nothing can sign yet; this counts as success and leaves any held
  // certificate in place.
  if (!held.master_signing_key)
    return 0;
  vek_cert_t *cert =
      vek_cert_create_raw(held.master_signing_key, CERT_TYPE_SIGNING_LINK,
                          SIGNED_KEY_TYPE_SHA256_OF_X509, digest, now,
                          options->TestingLinkCertLifetime, 0);
  if (cert) {
    // The old certificate is freed only once its successor exists. Pointers from
    // get_current_link_cert_cert end here.
    vek_cert_free(held.link_cert);
    held.link_cert = cert;
  }
  return 0;
}

bool should_make_new_ed_keys(const or_options_t *options, time_t now) {
  // These presence tests come before the expiry tests because those dereference the certificates.
  if (!held.master_identity_key || !held.master_signing_key || !held.auth_key ||
      !held.link_cert || !held.signing_key_cert)
    return true;
  if (expires_within(held.signing_key_cert, now,
                     options->TestingSigningKeySlop))
    return true;
  if (!held.auth_key_cert ||
      expires_within(held.auth_key_cert, now, options->TestingAuthKeySlop))
    return true;
  if (expires_within(held.link_cert, now, options->TestingLinkKeySlop))
    return true;
  const uint8_t *digest = tls_link_cert_digest();
  // With no TLS digest the answer is true, so the caller tries again; the null test also guards
  // the comparison.
  return !digest || link_cert_is_stale(digest);
}

int log_cert_expiration(const or_options_t *options) {
  const char *arg = options->command_arg;
  if (!arg || strcmp(arg, "sign") != 0) {
    fprintf(stderr, "No valid argument to --key-expiration found!\n");
    fprintf(stderr, "Currently recognised arguments are: 'sign'\n");
    return -1;
  }
  const string_ptr fname = keydir_fname(options, "ed25519_signing_cert");
  // The command goes on whatever the RSA keys' load said: without the
  // identity key there is nothing to report, and no reason to stop hard.
  int load_result = server_identity_key_is_set() ? 0 : -1;
  // Keys are loaded only if no signing certificate is held yet and the RSA identity key is set.
  if (load_result == 0 && !held.signing_key_cert)
    load_result = load_ed_keys(options, time(nullptr));
  int result = 0;
  if (!held.signing_key_cert) {
    log_warn(LD_OR,
             "Could not load signing key certificate from %s, so we couldn't "
             "learn anything about certificate expiration.",
             fname.get());
    // Either a failed load or a missing RSA identity key gives 1 here.
    result = load_result < 0 ? 1 : 0;
  } else {
    char expiry[64];
    if (!format_expiry(expiry, sizeof(expiry), held.signing_key_cert,
                       options->expiration_format)) {
      result = -1;
    } else {
      log_notice(LD_OR, "The %s certificate stored in %s is valid until %s.",
                 "signing", fname.get(), expiry);
      // In format 1 an expiry of 1700000000 prints as "signing-cert-expiry: 1700000000".
      fprintf(stderr, "%s-cert-expiry: %s\n", "signing", expiry);
    }
  }
  return result;
}

const ed25519_public_key_t *get_master_identity_key(void) {
  // The test is needed because taking the address of a member through a null pointer would not
  // yield null.
  return held.master_identity_key ? &held.master_identity_key->pubkey : nullptr;
}

const ed25519_keypair_t *get_master_signing_keypair(void) {
  return held.master_signing_key;
}

const vek_cert_t *get_master_signing_key_cert(void) {
  return held.signing_key_cert;
}

const vek_cert_t *get_current_link_cert_cert(void) { return held.link_cert; }

const ed25519_keypair_t *get_current_auth_keypair(void) {
  return held.auth_key;
}

const vek_cert_t *get_current_auth_key_cert(void) { return held.auth_key_cert; }

const uint8_t *get_master_rsa_crosscert(size_t *len_out) {
  *len_out = held.rsa_ed_crosscert_len;
  return held.rsa_ed_crosscert;
}

bool router_ed25519_id_is_me(const ed25519_public_key_t *id) {
  return id && held.master_identity_key &&
         ed25519_pubkey_eq(id, &held.master_identity_key->pubkey);
}

void routerkeys_free_all(void) {
  // This also zeroes the set, so the accessors return null afterwards.
  ed_keys_clear(&held);
  routerkeys_family_free_all();
}
