// The descriptor encoder: the encrypted layer (flags and intro points),
// the superencrypted layer around it (client entries), and the signed
// outer document around that, checked by decoding it again.
#include <cstring>
#include <string>

#include "core/or/flow/congestion_control_common.h"
#include "core/or/versions/protover.h"
#include "feature/hs/hs_cache.h"
#include "feature/hs/hs_desc_internal.h"
#include "feature/nodelist/vekcert.h"
#include "lib/crypt_ops/crypto_format.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/binascii.h"
#include "lib/encoding/time_fmt.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/string/util_string.h"
#include "quenlet/ed25519_cert.h"

namespace {

// The buffer has one byte to spare for the terminator and is then cut to the count actually
// written. With BASE64_ENCODE_MULTILINE the text must end in a newline, since callers append the
// END line directly after it.
std::string b64(const void *data, size_t len, int flags) {
  std::string out(base64_encode_size(len, flags) + 1, '\0');
  const int n = base64_encode(out.data(), out.size(), data, len, flags);
  vek_assert(n >= 0);
  out.resize(size_t(n));
  return out;
}

// Sized for the padded form, which is never shorter, then cut to the written length. The
// auth-client fields use this form.
std::string b64_nopad(const void *data, size_t len) {
  std::string out(base64_encode_size(len, 0) + 1, '\0');
  const int n = base64_encode_nopad(out.data(), out.size(), data, len);
  vek_assert(n >= 0);
  out.resize(size_t(n));
  return out;
}

std::string curve_b64(const curve25519_public_key_t *key) {
  char buf[CURVE25519_BASE64_PADDED_LEN + 1];
  curve25519_public_to_base64(buf, key, true);
  return buf;
}

// A null certificate is reported as failure, so encode_intro_point can pass its members without
// testing them. OUT is assigned only after encoding has succeeded.
bool cert_block(const vek_cert_t *cert, std::string *out) {
  char *text = nullptr;
  if (!cert || vek_cert_encode_ed22519(cert, &text) < 0)
    return false;
  *out = text;
  vek_free(text);
  return true;
}

// "introduction-point" with the padded base64 of the specifier list.
bool encode_link_specifiers(const smartlist_t *specs, std::string *out) {
  const int n = smartlist_len(specs);
  // The count travels in one byte, hence 255. encode_intro_point tests the same range first, so an
  // unusable list makes the encoder return false and does not trip this assertion.
  vek_assert(n > 0 && n <= 255);
  link_specifier_list_t *list = link_specifier_list_new();
  link_specifier_list_set_n_spec(list, uint8_t(n));
  // Duplicates go into the list because freeing it releases its members too; the originals stay
  // with the intro point.
  for (const link_specifier_t *ls :
       smartlist_items<const link_specifier_t>(specs))
    link_specifier_list_add_spec(list, link_specifier_dup(ls));
  const ssize_t len = link_specifier_list_encoded_len(list);
  bool ok = len > 0;
  if (ok) {
    std::string buf(size_t(len), '\0');
    // Encoding must fill exactly the length computed beforehand; a shorter or negative result
    // counts as failure, so no half-written list is published.
    ok = link_specifier_list_encode(reinterpret_cast<uint8_t *>(buf.data()),
                                    buf.size(), list) == len;
    if (ok)
      *out = "introduction-point " + b64(buf.data(), buf.size(), 0);
  }
  link_specifier_list_free(list);
  return ok;
}

bool encode_legacy_key(const hs_desc_intro_point_t *ip, std::string *out) {
  // The limit applies to the base64 text, line breaks included, and not to the raw certificate
  // length.
  const size_t b64_len = base64_encode_size(ip->legacy.cert.len,
                                            BASE64_ENCODE_MULTILINE);
  if (!ip->legacy.cert.encoded || b64_len > 256) {
    log_warn(LD_REND, "Unable to encode legacy crosscert.");
    return false;
  }
  char *key_str = nullptr;
  size_t key_len = 0;
  // The key text is appended right after the "legacy-key" line and directly followed by
  // "legacy-key-cert", so it has to end with its own newline. key_str is ours to free once copied.
  if (crypto_pk_write_public_key_to_string(ip->legacy.key, &key_str,
                                           &key_len) < 0) {
    log_warn(LD_REND, "Unable to encode legacy encryption key.");
    return false;
  }
  *out = "legacy-key \n";
  *out += key_str;
  *out += "legacy-key-cert\n-----BEGIN CROSSCERT-----\n";
  *out += b64(ip->legacy.cert.encoded, ip->legacy.cert.len,
              BASE64_ENCODE_MULTILINE);
  *out += "-----END CROSSCERT-----";
  vek_free(key_str);
  return true;
}

// One intro-point section, lines joined by "\n" and ended by "\n".
bool encode_intro_point(const hs_desc_intro_point_t *ip, std::string *out) {
  std::string lspec, auth, enc;
  // The tests run left to right: the list must be known to be present and of usable size before
  // encode_link_specifiers sees it. OUT is not written on any failure.
  if (!ip->link_specifiers || smartlist_len(ip->link_specifiers) == 0 ||
      smartlist_len(ip->link_specifiers) > 255 ||
      !encode_link_specifiers(ip->link_specifiers, &lspec) ||
      !cert_block(ip->auth_key_cert, &auth) ||
      !cert_block(ip->enc_key_cert, &enc))
    return false;
  // The link specifier line has to come first, because the decoder finds section borders by
  // "introduction-point" and would assign lines placed before it to the previous section.
  std::string text = lspec + "\n";
  text += "onion-key ntor " + curve_b64(&ip->onion_key) + "\n";
  text += "auth-key\n" + auth + "\n";
  text += "enc-key ntor " + curve_b64(&ip->enc_key) + "\nenc-key-cert\n" +
          enc + "\n";
  // The legacy part is optional and hangs on the key alone; once a key is set, a missing or
  // oversized cross-certificate fails the whole section.
  if (ip->legacy.key) {
    std::string legacy;
    if (!encode_legacy_key(ip, &legacy))
      return false;
    text += legacy + "\n";
  }
  *out = std::move(text);
  return true;
}

}  // namespace

// Writes what hs_desc_take_message_object reads back. The result has no final newline, so callers
// add one themselves.
std::string hs_desc_message_object(const char *keyword,
                                   std::string_view blob) {
  return std::string(keyword) + "\n-----BEGIN MESSAGE-----\n" +
         b64(blob.data(), blob.size(), BASE64_ENCODE_MULTILINE) +
         "-----END MESSAGE-----";
}

// Line order is part of the format: the decoder wants create2-formats at the start and treats
// everything from the first intro point on as sections, so flags must precede them. OUT is written
// only on success.
bool hs_desc_encrypted_layer_plaintext(const hs_descriptor_t *desc,
                                       std::string *out) {
  const hs_desc_encrypted_data_t &enc = desc->encrypted_data;
  if (!enc.create2_ntor) {
    log_err(LD_BUG, "HS desc doesn't have recognized handshake type.");
    return false;
  }
  std::string text = "create2-formats 2\n";
  if (enc.intro_auth_types && smartlist_len(enc.intro_auth_types) > 0) {
    text += "intro-auth-required";
    for (const char *t : smartlist_items<const char>(enc.intro_auth_types))
      text += std::string(" ") + t;
    text += "\n";
  }
  if (enc.single_onion_service)
    text += "single-onion-service\n";
  // This line reflects the running process and not the descriptor: the stored flow_control_pv and
  // sendme_inc are not consulted, so encoding a decoded descriptor may give different values.
  if (congestion_control_enabled()) {
    text += std::string("flow-control ") + protover_get_supported(PRT_FLOWCTRL) +
            " " + std::to_string(cc_sendme_inc) + "\n";
  }
  if (enc.pow_params) {
    char when[ISO_TIME_LEN + 1];
    format_iso_time_nospace(when, enc.pow_params->expiration_time);
    // A type other than v1 is written as "unknown", which decode_pow_params skips without an
    // error. For v1 the four arguments follow the order it expects: version, seed, effort, expiry.
    text += std::string("pow-params ") +
            (enc.pow_params->type == HS_POW_DESC_V1 ? "v1" : "unknown") +
            " " + b64(enc.pow_params->seed, sizeof(enc.pow_params->seed), 0) +
            " " + std::to_string(enc.pow_params->suggested_effort) + " " +
            when + "\n";
  }
  if (enc.intro_points) {
    for (const hs_desc_intro_point_t *ip :
         smartlist_items<const hs_desc_intro_point_t>(enc.intro_points)) {
      std::string piece;
      // Stricter than the decoder, which drops a bad section and goes on: here one malformed intro
      // point stops the encoding.
      if (!encode_intro_point(ip, &piece)) {
        log_err(LD_BUG, "HS desc intro point is malformed.");
        return false;
      }
      text += piece;
    }
  }
  *out = std::move(text);
  return true;
}

bool hs_desc_superencrypted_layer_plaintext(const hs_descriptor_t *desc,
                                            std::string_view encrypted_blob,
                                            std::string *out) {
  const hs_desc_superencrypted_data_t &sup = desc->superencrypted_data;
  const int n_clients = sup.clients ? smartlist_len(sup.clients) : 0;
  // The list must hold a non-zero multiple of HS_DESC_AUTH_CLIENT_MULTIPLE entries even if no
  // client is authorized, so callers have to fill it up beforehand. A violation aborts through the
  // assertion and is not reported as false.
  vek_assert(n_clients > 0 && n_clients % HS_DESC_AUTH_CLIENT_MULTIPLE == 0);
  vek_assert(curve25519_public_key_is_ok(&sup.auth_ephemeral_pubkey));
  std::string text = std::string("desc-auth-type ") + kHsDescAuthType + "\n";
  text += "desc-auth-ephemeral-key " + curve_b64(&sup.auth_ephemeral_pubkey) +
          "\n";
  for (const hs_desc_authorized_client_t *c :
       smartlist_items<const hs_desc_authorized_client_t>(sup.clients)) {
    // An all-zero entry means a slot that was allocated but not filled in.
    vek_assert(!fast_mem_is_zero(reinterpret_cast<const char *>(c),
                                 sizeof(*c)));
    text += "auth-client " + b64_nopad(c->client_id, sizeof(c->client_id)) +
            " " + b64_nopad(c->iv, sizeof(c->iv)) + " " +
            b64_nopad(c->encrypted_cookie, sizeof(c->encrypted_cookie)) + "\n";
  }
  text += hs_desc_message_object("encrypted", encrypted_blob) + "\n";
  *out = std::move(text);
  return true;
}

// Builds from the inside out, since each layer's ciphertext is embedded in the next. Returns 0
// with a string the caller must free, or -1 with *encoded_out null.
int hs_desc_encode_descriptor(const hs_descriptor_t *desc,
                              const ed25519_keypair_t *signing_kp,
                              const uint8_t *descriptor_cookie,
                              char **encoded_out) {
  vek_assert(desc && signing_kp && encoded_out);
  *encoded_out = nullptr;
  const hs_desc_plaintext_data_t &pt = desc->plaintext_data;
  if (pt.version != HS_DESC_SUPPORTED_FORMAT_VERSION_MAX)
    return -1;
  if (!pt.signing_key_cert ||
      pt.signing_key_cert->cert_type != CERT_TYPE_SIGNING_HS_DESC) {
    log_err(LD_BUG, "HS descriptor signing key has an unexpected cert type (%d)",
            pt.signing_key_cert ? int(pt.signing_key_cert->cert_type) : -1);
    return -1;
  }
  std::string cert;
  if (!cert_block(pt.signing_key_cert, &cert))
    return -1;
  std::string text = "hs-descriptor 3\n";
  // Whole minutes are written, so leftover seconds are lost: 10850 becomes 180 and decodes as
  // 10800, and anything below 60 becomes 0.
  text += "descriptor-lifetime " + std::to_string(pt.lifetime_sec / 60) + "\n";
  text += "descriptor-signing-key-cert\n" + cert + "\n";
  text += "revision-counter " + std::to_string(pt.revision_counter) + "\n";

  std::string inner, middle;
  if (!hs_desc_encrypted_layer_plaintext(desc, &inner))
    return -1;
  const std::string enc_blob = hs_desc_encrypt_layer(
      desc, hs_desc_layer::encrypted, descriptor_cookie, inner);
  // The plaintext is no longer needed once enc_blob exists, so it is wiped before the outer layer
  // is built.
  memwipe(inner.data(), 0, inner.size());
  // The result can be ignored because this function either returns true or stops at an assertion.
  hs_desc_superencrypted_layer_plaintext(desc, enc_blob, &middle);
  // The cookie protects the inner layer alone. This one takes null, matching
  // hs_desc_decode_superencrypted.
  const std::string sup_blob = hs_desc_encrypt_layer(
      desc, hs_desc_layer::superencrypted, nullptr, middle);
  memwipe(middle.data(), 0, middle.size());
  text += hs_desc_message_object("superencrypted", sup_blob) + "\n";

  ed25519_signature_t sig;
  // Signing comes after the last blob and before the signature line is added. The text ends in a
  // newline at this point, which desc_sig_is_valid includes in its span; adding or dropping a byte
  // here would break verification.
  if (ed25519_sign_prefixed(&sig, reinterpret_cast<const uint8_t *>(text.data()),
                            text.size(), kHsDescSigPrefix, signing_kp) < 0) {
    log_warn(LD_BUG, "Can't sign encoded HS descriptor!");
    return -1;
  }
  char sig_b64[ED25519_SIG_BASE64_LEN + 1];
  ed25519_signature_to_base64(sig_b64, &sig);
  text += std::string("signature ") + sig_b64 + "\n";

  // Checked once the signature is in place, so the measured size is the one a decoder will compare
  // with the same limit.
  if (text.size() >= hs_cache_get_max_descriptor_size()) {
    log_warn(LD_GENERAL,
             "We just made an HS descriptor that's too big (%d).Failing.",
             int(text.size()));
    return -1;
  }
  // The self-check decodes without a client key, so it can succeed only when no cookie went into
  // the encrypted layer. With a cookie it is skipped, and the result is returned without this
  // test.
  if (!descriptor_cookie) {
    const hs_desc_decode_status_t st = hs_desc_decode_descriptor(
        text.c_str(), &desc->subcredential, nullptr, nullptr);
    if (BUG(st != HS_DESC_DECODE_OK))
      return -1;
  }
  *encoded_out = vek_strdup(text.c_str());
  return 0;
}
