// Ed25519 certificates: making, parsing, checking, copying, comparing and
// armouring them. The byte layout is the ed25519_cert record.
#include "feature/nodelist/vekcert.h"

#include <cstring>
#include <memory>

#include "lib/ctime/di_ops.h"
#include "lib/encoding/binascii.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/string/printf.h"
#include "quenlet/ed25519_cert.h"

namespace {

// Builds, signs, reads and verifies Ed25519 certificates, each kept as decoded fields beside its
// exact bytes. Creation fills a record, encodes it, signs all but the last 64 bytes, then sends
// the result through the same parser and signature check that received certificates use. Parsing
// alone proves nothing about the signature: the status bits stay clear until vek_cert_checksig
// runs. Checking, comparing and armouring work from the kept bytes, so those must stay unchanged
// for the life of the certificate.
constexpr size_t kSigLen = ED25519_SIG_LEN;

using cert_record_ptr =
    std::unique_ptr<ed25519_cert_t, free_with<ed25519_cert_free_>>;

// Hours since the epoch, rounded up; an expiry beyond the 32-bit field is
// the last hour the field can name rather than a wrapped, early one.
uint32_t expiry_hours(time_t now, time_t lifetime) {
  // Adding 3599 before dividing rounds up: NOW 7200 with LIFETIME 1 gives 10800 / 3600 = 3, so the
  // certificate lasts until second 10800, while an exact 7200 stays at hour 2.
  const int64_t hours = (int64_t(now) + int64_t(lifetime) + 3599) / 3600;
  if (hours < 0)
    return 0;
  return hours > int64_t(UINT32_MAX) ? UINT32_MAX : uint32_t(hours);
}

// The unsigned record of a new certificate.
cert_record_ptr new_cert_record(const ed25519_keypair_t *signing_key,
                                uint8_t cert_type, uint8_t signed_key_type,
                                const uint8_t signed_key[32], time_t now,
                                time_t lifetime, uint32_t flags) {
  cert_record_ptr rec(ed25519_cert_new());
  ed25519_cert_set_cert_type(rec.get(), cert_type);
  ed25519_cert_set_exp_field(rec.get(), expiry_hours(now, lifetime));
  ed25519_cert_set_cert_key_type(rec.get(), signed_key_type);
  memcpy(ed25519_cert_getarray_certified_key(rec.get()), signed_key, 32);
  // With the key inside, vek_cert_get_checkable_sig can work without being handed one; otherwise
  // the verifier must already know the signer.
  if (flags & CERT_FLAG_INCLUDE_SIGNING_KEY) {
    ed25519_cert_extension_t *ext = ed25519_cert_extension_new();
    ed25519_cert_extension_set_ext_type(ext, CERTEXT_SIGNED_WITH_KEY);
    ed25519_cert_extension_set_ext_length(ext, ED25519_PUBKEY_LEN);
    memcpy(ed25519_cert_extension_getarray_un_signing_key(ext),
           signing_key->pubkey.pubkey, ED25519_PUBKEY_LEN);
    ed25519_cert_add_ext(rec.get(), ext);
    // The extension count is a field separate from the list, so it has to be kept in step with the
    // one entry added above.
    ed25519_cert_set_n_extensions(rec.get(), 1);
  }
  return rec;
}

// Reads the extensions of REC into CERT. False when the certificate must
// be refused.
bool take_extensions(vek_cert_t *cert, const ed25519_cert_t *rec) {
  const size_t n = ed25519_cert_getlen_ext(rec);
  for (size_t i = 0; i < n; ++i) {
    const ed25519_cert_extension_t *ext = ed25519_cert_getconst_ext(rec, i);
    if (ed25519_cert_extension_get_ext_type(ext) == CERTEXT_SIGNED_WITH_KEY) {
      // A second signing key would leave it unclear which one the certificate names, so it is
      // refused instead of replacing the first.
      if (cert->signing_key_included)
        return false;
      cert->signing_key_included = 1;
      memcpy(cert->signing_key.pubkey,
             ed25519_cert_extension_getconstarray_un_signing_key(ext),
             ED25519_PUBKEY_LEN);
    } else if (ed25519_cert_extension_get_ext_flags(ext) &
               CERTEXT_FLAG_AFFECTS_VALIDATION) {
      // Unknown extensions without the flag are skipped, so new optional ones do not make a
      // certificate unreadable here.
      return false;
    }
  }
  return true;
}

// The signing half of vek_cert_create_raw: encodes REC, signs it and
// parses it back. Null on failure (logged).
vek_cert_t *sign_and_parse(const ed25519_cert_t *rec,
                           const ed25519_keypair_t *signing_key) {
  const ssize_t alloc_len = ed25519_cert_encoded_len(rec);
  if (alloc_len < 0)
    return nullptr;
  vek_assert(alloc_len > 0);
  auto encoded = std::make_unique<uint8_t[]>(size_t(alloc_len));
  const ssize_t real_len =
      ed25519_cert_encode(encoded.get(), size_t(alloc_len), rec);
  if (real_len < 0)
    return nullptr;
  vek_assert(real_len == alloc_len);
  vek_assert(real_len > ssize_t(kSigLen));
  uint8_t *sig = encoded.get() + real_len - kSigLen;
  // The record was never given a signature, so its slot must still be zero; this confirms that the
  // last 64 bytes are that slot before they are overwritten.
  vek_assert(safe_mem_is_zero(sig, kSigLen));

  ed25519_signature_t signature;
  // The signature covers everything in front of its own slot, the same span that
  // vek_cert_get_checkable_sig later hands to the verifier.
  if (ed25519_sign(&signature, encoded.get(), size_t(real_len) - kSigLen,
                   signing_key) < 0) {
    log_warn(LD_BUG, "Can't sign certificate");
    return nullptr;
  }
  memcpy(sig, signature.sig, kSigLen);
  // Parsing the finished bytes fills the fields just as for a received certificate and proves that
  // a reader will accept the encoding.
  vek_cert_t *cert = vek_cert_parse(encoded.get(), size_t(real_len));
  if (!cert)
    log_warn(LD_BUG, "Generated a certificate we cannot parse");
  return cert;
}

}  // namespace

vek_cert_t *vek_cert_create_raw(const ed25519_keypair_t *signing_key,
                                uint8_t cert_type, uint8_t signed_key_type,
                                const uint8_t signed_key[32], time_t now,
                                time_t lifetime, uint32_t flags) {
  cert_record_ptr rec = new_cert_record(signing_key, cert_type, signed_key_type,
                                        signed_key, now, lifetime, flags);
  vek_cert_ptr cert(sign_and_parse(rec.get(), signing_key));
  if (!cert)
    return nullptr;
  // Besides proving the signature, this sets the status bits and fills signing_key even when the
  // key was not included. As NOW is passed on, a lifetime that ends before a non-zero NOW is
  // refused here as expired.
  if (vek_cert_checksig(cert.get(), &signing_key->pubkey, now) < 0) {
    log_warn(LD_BUG,
             "Generated a certificate whose signature we can't check: %s",
             vek_cert_describe_signature_status(cert.get()));
    return nullptr;
  }
  return cert.release();
}

vek_cert_t *vek_cert_create_ed25519(const ed25519_keypair_t *signing_key,
                                    uint8_t cert_type,
                                    const ed25519_public_key_t *signed_key,
                                    time_t now, time_t lifetime,
                                    uint32_t flags) {
  return vek_cert_create_raw(signing_key, cert_type, SIGNED_KEY_TYPE_ED25519,
                             signed_key->pubkey, now, lifetime, flags);
}

vek_cert_t *vek_cert_parse(const uint8_t *encoded, size_t len) {
  ed25519_cert_t *parsed = nullptr;
  const ssize_t got = ed25519_cert_parse(&parsed, encoded, len);
  // Taken over before the result is tested, so the early returns release the record too.
  cert_record_ptr rec(parsed);
  // A shorter count means trailing bytes after a well-formed certificate; they would lie outside
  // the signature that the record describes.
  if (got < 0 || size_t(got) != len)
    return nullptr;
  vek_cert_ptr cert(
      static_cast<vek_cert_t *>(vek_malloc_zero(sizeof(vek_cert_t))));
  // The received bytes are kept, not re-encoded later, because the signature is valid only over
  // exactly these.
  cert->encoded = static_cast<uint8_t *>(vek_memdup(encoded, len));
  cert->encoded_len = len;
  memcpy(cert->signed_key.pubkey,
         ed25519_cert_getconstarray_certified_key(rec.get()),
         ED25519_PUBKEY_LEN);
  // The cast comes before the multiplication: hour 2000000 is second 7200000000, which does not
  // fit in the field's own 32 bits.
  cert->valid_until = time_t(ed25519_cert_get_exp_field(rec.get())) * 3600;
  cert->cert_type = ed25519_cert_get_cert_type(rec.get());
  if (!take_extensions(cert.get(), rec.get()))
    return nullptr;
  return cert.release();
}

void vek_cert_free_(vek_cert_t *cert) {
  if (!cert)
    return;
  if (cert->encoded) {
    memwipe(cert->encoded, 0, cert->encoded_len);
    vek_free(cert->encoded);
  }
  memwipe(cert, 0, sizeof(*cert));
  vek_free(cert);
}

int vek_cert_get_checkable_sig(ed25519_checkable_t *checkable_out,
                               const vek_cert_t *cert,
                               const ed25519_public_key_t *pubkey,
                               time_t *expiration_out) {
  // A key given by the caller wins, and is not compared with an included one.
  if (!pubkey) {
    if (!cert->signing_key_included)
      return -1;
    pubkey = &cert->signing_key;
  }
  checkable_out->pubkey = pubkey;
  vek_assert(cert->encoded_len > 64);
  // Only the signature is copied; message and key are pointers, so the certificate and key must
  // outlive the batch check.
  checkable_out->msg = cert->encoded;
  checkable_out->len = cert->encoded_len - kSigLen;
  memcpy(checkable_out->signature.sig, cert->encoded + checkable_out->len,
         kSigLen);
  // Only ever lowered, so one variable passed through a whole chain ends up with the earliest
  // expiry.
  if (expiration_out && cert->valid_until < *expiration_out)
    *expiration_out = cert->valid_until;
  return 0;
}

int vek_cert_checksig(vek_cert_t *cert, const ed25519_public_key_t *pubkey,
                      time_t now) {
  ed25519_checkable_t checkable;
  if (vek_cert_get_checkable_sig(&checkable, cert, pubkey, nullptr) < 0)
    return -1;
  // The comparison is strict: a certificate is still good in the very second of valid_until. A
  // zero NOW skips the test.
  if (now && cert->valid_until < now) {
    cert->cert_expired = 1;
    return -1;
  }
  int okay = 0;
  if (ed25519_checksig_batch(&okay, &checkable, 1) < 0 || !okay) {
    cert->sig_bad = 1;
    return -1;
  }
  cert->sig_ok = 1;
  // Copy through a temporary: the key may be our own signing_key field.
  const ed25519_public_key_t used = *checkable.pubkey;
  // Written only after success, so a failed check leaves the field alone. signing_key_included is
  // not set, so a later check without a key still fails if the certificate did not carry one.
  cert->signing_key = used;
  cert->cert_valid = 1;
  return 0;
}

const char *vek_cert_describe_signature_status(const vek_cert_t *cert) {
  // The bits are not cleared between checks, so a certificate that passed once and expired later
  // has both sig_ok and cert_expired set; the order here makes it report "expired".
  if (cert->cert_expired)
    return "expired";
  if (cert->sig_bad)
    return "mis-signed";
  if (cert->sig_ok)
    return "okay";
  return "unchecked";
}

vek_cert_t *vek_cert_dup(const vek_cert_t *cert) {
  vek_cert_t *copy = static_cast<vek_cert_t *>(vek_memdup(cert, sizeof(*cert)));
  // The structure copy still points at the original's bytes; without its own buffer, both
  // certificates would free the same memory.
  copy->encoded =
      static_cast<uint8_t *>(vek_memdup(cert->encoded, cert->encoded_len));
  return copy;
}

bool vek_cert_eq(const vek_cert_t *cert1, const vek_cert_t *cert2) {
  vek_assert(cert1);
  vek_assert(cert2);
  // The length test must come first, since the comparison reads encoded_len bytes from both
  // buffers. Status bits play no part: a checked and an unchecked copy are equal.
  return cert1->encoded_len == cert2->encoded_len &&
         vek_memeq(cert1->encoded, cert2->encoded, cert1->encoded_len);
}

bool vek_cert_opt_eq(const vek_cert_t *cert1, const vek_cert_t *cert2) {
  if (!cert1 && !cert2)
    return true;
  // Both being null was handled above, so this catches exactly one null.
  if (!cert1 || !cert2)
    return false;
  return vek_cert_eq(cert1, cert2);
}

int vek_cert_encode_ed22519(const vek_cert_t *cert, char **cert_str_out) {
  vek_assert(cert);
  vek_assert(cert_str_out);
  // The extra byte holds the terminating NUL. The format below puts no newline before the END
  // line, so it relies on the multiline encoding ending with one.
  const size_t b64_len =
      base64_encode_size(cert->encoded_len, BASE64_ENCODE_MULTILINE) + 1;
  auto b64 = std::make_unique<char[]>(b64_len);
  if (base64_encode(b64.get(), b64_len, cert->encoded, cert->encoded_len,
                    BASE64_ENCODE_MULTILINE) < 0) {
    log_err(LD_BUG, "Couldn't base64-encode ed22519 cert!");
    return -1;
  }
  vek_asprintf(cert_str_out,
               "-----BEGIN ED25519 CERT-----\n%s-----END ED25519 CERT-----",
               b64.get());
  return 0;
}
