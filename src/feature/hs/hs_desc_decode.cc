// Descriptor decoding: the signed outer document with its signing-key
// certificate, the driver through all three layers, and the opening of the
// two inner layers (their plaintexts are read in hs_desc_decode_inner.cc).
#include <cstring>
#include <string>

#include "feature/dirparse/token_rows.h"
#include "feature/dirparse/token_scratch.h"
#include "feature/hs/hs_cache.h"
#include "app/config/config.h"
#include "feature/hs/hs_desc_internal.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/vekcert.h"
#include "lib/crypt_ops/crypto_format.h"
#include "lib/ctime/di_ops.h"
#include "lib/encoding/time_fmt.h"
#include "lib/err/util_bug.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/log/ratelim.h"
#include "lib/malloc/malloc.h"
#include "lib/string/parse_int.h"
#include "lib/string/util_string.h"
#include "lib/wallclock/approx_time.h"

namespace {

using token_rows::args;

// Every row demands exactly one occurrence, and each line that carries a value takes exactly one
// argument. decode_outer_tokens leans on this: it uses the result of find_by_keyword and args[0]
// without testing either, so loosening a row means adding those tests there.
constexpr token_rule_t kOuterTable[] = {
    args("hs-descriptor", K_HS_DESCRIPTOR, 1, 1, 1, 1, NO_OBJ, AT_START),
    args("descriptor-lifetime", K_HS_DESC_LIFETIME, 1, 1, 1, 1),
    args("descriptor-signing-key-cert", K_HS_DESC_SIGNING_CERT, 0, 0, 1, 1,
         NEED_OBJ),
    args("revision-counter", K_HS_REVISION_COUNTER, 1, 1, 1, 1),
    args("superencrypted", K_HS_SUPERENCRYPTED, 0, 0, 1, 1, NEED_OBJ),
    args("signature", K_HS_SIGNATURE, 1, 1, 1, 1, NO_OBJ, AT_END),
    END_OF_TABLE,
};

// The signature line's argument over the document ENCODED, made with
// SIGNING_PUBKEY.
bool desc_sig_is_valid(const char *b64_sig,
                       const ed25519_public_key_t *signing_pubkey,
                       const char *encoded, size_t encoded_len) {
  // The length is compared before decoding so that a wrong size gets its own message, sent through
  // a static limiter to keep repeated bad documents from flooding the log.
  const size_t sig_len = strlen(b64_sig);
  if (sig_len != HS_DESC_SIG_B64_LEN) {
    static ratelim_t limit = ratelim_init(600);
    log_fn_ratelim(&limit, LOG_WARN, LD_REND,
                   "Service descriptor has an invalid signature length. "
                   "Expected %d but got %lu",
                   int(HS_DESC_SIG_B64_LEN), static_cast<unsigned long>(sig_len));
    return false;
  }
  ed25519_signature_t sig;
  if (ed25519_signature_from_base64(&sig, b64_sig) < 0) {
    log_warn(LD_REND, "Service descriptor does not contain a valid signature");
    return false;
  }
  // The leading newline ties the match to the start of a line, so the same word in the middle of
  // another line is not taken for the signature.
  const char *sig_line = static_cast<const char *>(
      vek_memstr(encoded, encoded_len, "\nsignature "));
  if (!sig_line) {
    log_warn(LD_GENERAL, "Malformed signature line. Rejecting.");
    return false;
  }
  // The newline before "signature" belongs to the signed text, hence the plus one. In
  // "a\nsignature X" the match is at offset 1 and signed_len becomes 2, covering "a\n".
  // hs_desc_encode_descriptor signs exactly this span, so both sides must change together.
  const size_t signed_len = size_t(sig_line - encoded) + 1;
  if (ed25519_checksig_prefixed(&sig, reinterpret_cast<const uint8_t *>(encoded),
                                signed_len, kHsDescSigPrefix,
                                signing_pubkey) < 0) {
    log_warn(LD_REND, "Invalid signature on service descriptor");
    return false;
  }
  return true;
}

// Writes *out even when parsing fails, so callers must test the result before they use the number.
// The upper bound of UINT32_MAX makes the narrowing cast lossless.
bool parse_u32(const char *text, uint32_t *out) {
  int ok = 0;
  const unsigned long v = vek_parse_ulong(text, 10, 0, UINT32_MAX, &ok, nullptr);
  *out = uint32_t(v);
  return ok;
}

// Steps 3 to 8 of reading the outer document from its TOKENS.
bool decode_outer_tokens(smartlist_t *tokens, const char *encoded,
                         size_t encoded_len, hs_desc_plaintext_data_t *pt) {
  directory_token_t *tok = find_by_keyword(tokens, K_HS_DESCRIPTOR);
  if (!parse_u32(tok->args[0], &pt->version)) {
    log_warn(LD_REND, "Service descriptor has unparseable version %s",
             escaped(tok->args[0]));
    return false;
  }
  // Equality, not an upper limit: older versions are refused just like newer ones. The two inner
  // layer decoders repeat this test as a BUG check, relying on it having passed here.
  if (pt->version != HS_DESC_SUPPORTED_FORMAT_VERSION_MAX) {
    log_warn(LD_REND, "Service descriptor has unsupported version %u",
             pt->version);
    return false;
  }
  tok = find_by_keyword(tokens, K_HS_DESC_LIFETIME);
  uint32_t minutes = 0;
  if (!parse_u32(tok->args[0], &minutes)) {
    log_warn(LD_REND, "Service descriptor lifetime value is invalid");
    return false;
  }
  // Widened before multiplying because the product can exceed 32 bits. A lifetime of 71582789
  // minutes is 4294967340 seconds, which would wrap to 44 in a uint32_t and slip under the
  // maximum.
  const uint64_t seconds = uint64_t(minutes) * 60;
  if (seconds > HS_DESC_MAX_LIFETIME) {
    log_warn(LD_REND,
             "Service descriptor lifetime is too big. Got %u but max is %d",
             unsigned(seconds > UINT32_MAX ? UINT32_MAX : seconds),
             int(HS_DESC_MAX_LIFETIME));
    return false;
  }
  pt->lifetime_sec = uint32_t(seconds);

  tok = find_by_keyword(tokens, K_HS_DESC_SIGNING_CERT);
  if (strcmp(tok->object_type, kHsDescObjCert) != 0) {
    log_warn(LD_REND, "Service descriptor signing cert wrong type (%s)",
             escaped(tok->object_type));
    return false;
  }
  // The certificate is stored in pt at once, so a failure in a later step leaves it to
  // hs_desc_decode_plaintext, which frees the contents of the whole struct.
  pt->signing_key_cert = hs_desc_cert_parse_and_validate(
      tok->object, tok->object_size, CERT_TYPE_SIGNING_HS_DESC,
      "service descriptor signing key");
  if (!pt->signing_key_cert)
    return false;
  // The certificate links two keys: signed_key is the one that signs this document, and
  // signing_key is the blinded key that vouches for it. Both must be copied before the signature
  // check at the end, which reads pt->signing_pubkey.
  ed25519_pubkey_copy(&pt->signing_pubkey, &pt->signing_key_cert->signed_key);
  ed25519_pubkey_copy(&pt->blinded_pubkey, &pt->signing_key_cert->signing_key);

  tok = find_by_keyword(tokens, K_HS_REVISION_COUNTER);
  int ok = 0;
  // The full 64-bit range is accepted, so no number can serve as an error mark; failure shows in
  // ok alone.
  pt->revision_counter =
      vek_parse_uint64(tok->args[0], 10, 0, UINT64_MAX, &ok, nullptr);
  if (!ok) {
    log_warn(LD_REND, "Service descriptor revision-counter is invalid");
    return false;
  }

  if (!hs_desc_take_message_object(
          find_by_keyword(tokens, K_HS_SUPERENCRYPTED),
          "Desc superencrypted data section is invalid",
          &pt->superencrypted_blob, &pt->superencrypted_blob_size))
    return false;

  // The signature comes last because its key is taken from the certificate above. Until this
  // returns true, the fields already in pt are unverified, and the caller discards them on false.
  tok = find_by_keyword(tokens, K_HS_SIGNATURE);
  return desc_sig_is_valid(tok->args[0], &pt->signing_pubkey, encoded,
                           encoded_len);
}

}  // namespace

// Shared by the outer document and the superencrypted layer to lift their encrypted blobs out of a
// token. On success the caller owns a heap copy that outlives the tokens; on failure neither
// output is touched.
bool hs_desc_take_message_object(const directory_token_t *tok,
                                 const char *bad_type_msg, uint8_t **blob_out,
                                 size_t *len_out) {
  if (strcmp(tok->object_type, kHsDescObjMessage) != 0) {
    log_warn(LD_REND, "%s", bad_type_msg);
    return false;
  }
  // The bound is exclusive: an object of exactly HS_DESC_ENCRYPTED_MIN_LEN bytes is refused, and
  // one byte more is accepted.
  if (tok->object_size <= HS_DESC_ENCRYPTED_MIN_LEN) {
    log_warn(LD_REND,
             "Length of descriptor's encrypted data is too small. Got %lu but "
             "minimum value is %d",
             static_cast<unsigned long>(tok->object_size),
             int(HS_DESC_ENCRYPTED_MIN_LEN));
    return false;
  }
  *blob_out = static_cast<uint8_t *>(vek_memdup(tok->object, tok->object_size));
  *len_out = tok->object_size;
  return true;
}

// Returns a certificate the caller must free, or null after a warning. The checks form one chain
// in which the passing branch returns early, so every rejected certificate falls through to the
// single free at the end.
vek_cert_t *hs_desc_cert_parse_and_validate(const char *encoded, size_t len,
                                            uint8_t expected_type,
                                            const char *log_name) {
  vek_cert_t *cert =
      vek_cert_parse(reinterpret_cast<const uint8_t *>(encoded), len);
  if (!cert) {
    log_warn(LD_REND, "Certificate for %s couldn't be parsed.", log_name);
    return nullptr;
  }
  if (cert->cert_type != expected_type) {
    log_warn(LD_REND, "Invalid cert type %02x for %s.", cert->cert_type,
             log_name);
  } else if (!cert->signing_key_included) {
    // Must be tested before the signature: vek_cert_checksig is given no key, so it has to work
    // from the one carried in the certificate.
    log_warn(LD_REND, "Signing key is NOT included for %s.", log_name);
  } else if (vek_cert_checksig(cert, nullptr, approx_time()) < 0) {
    // Expiry is logged apart from other failures, at the severity configured for protocol warnings
    // and with the end date, since it can depend on the clock and not on the data.
    if (cert->cert_expired) {
      log_fn(get_protocol_warning_severity_level(), LD_REND,
             "Invalid signature for %s: %s (%s)", log_name,
             vek_cert_describe_signature_status(cert),
             iso_time_string(cert->valid_until).c_str());
    } else {
      log_warn(LD_REND, "Invalid signature for %s: %s", log_name,
               vek_cert_describe_signature_status(cert));
    }
  } else {
    return cert;
  }
  vek_cert_free(cert);
  return nullptr;
}

// Takes the limit from the network parameters, with 50000 as the default and 1 to INT32_MAX as the
// range, so the cast to size_t cannot meet a negative number. Encoder and decoder share it.
size_t hs_cache_get_max_descriptor_size(void) {
  return size_t(networkstatus_get_param(nullptr, "HSV3MaxDescriptorSize",
                                        50000, 1, INT32_MAX));
}

hs_desc_decode_status_t hs_desc_decode_plaintext(
    const char *encoded, hs_desc_plaintext_data_t *plaintext) {
  vek_assert(encoded && plaintext);
  const size_t len = strlen(encoded);
  // The limit itself is already too big: at 50000, a document of 49999 bytes passes and one of
  // 50000 does not. The encoder applies the same comparison to its output.
  if (len >= hs_cache_get_max_descriptor_size()) {
    log_warn(LD_REND, "Service descriptor is too big (%lu bytes)",
             static_cast<unsigned long>(len));
    return HS_DESC_DECODE_PLAINTEXT_ERROR;
  }
  // The tokens live in this local scratch, so whatever has to outlast the call is copied into
  // plaintext by decode_outer_tokens.
  token_scratch scratch;
  if (tokenize_string(scratch.area, encoded, encoded + len, scratch.list,
                      kOuterTable, 0) < 0) {
    log_warn(LD_REND, "Service descriptor is not parseable");
    return HS_DESC_DECODE_PLAINTEXT_ERROR;
  }
  if (!decode_outer_tokens(scratch.list, encoded, len, plaintext)) {
    // Steps that succeeded before the failing one may have left a certificate or a blob behind;
    // this releases them.
    hs_desc_plaintext_data_free_contents(plaintext);
    return HS_DESC_DECODE_PLAINTEXT_ERROR;
  }
  return HS_DESC_DECODE_OK;
}

hs_desc_decode_status_t hs_desc_decode_superencrypted(
    const hs_descriptor_t *desc,
    hs_desc_superencrypted_data_t *desc_superencrypted) {
  vek_assert(desc && desc_superencrypted);
  if (BUG(desc->plaintext_data.version != HS_DESC_SUPPORTED_FORMAT_VERSION_MAX))
    return HS_DESC_DECODE_SUPERENC_ERROR;
  std::string text;
  // The cookie argument is null because this layer is opened without client authorization. It
  // reads the blob stored by hs_desc_decode_plaintext, which must have succeeded on the same desc.
  if (!hs_desc_decrypt_layer(desc, hs_desc_layer::superencrypted, nullptr,
                             desc->plaintext_data.superencrypted_blob,
                             desc->plaintext_data.superencrypted_blob_size,
                             &text)) {
    log_warn(LD_REND, "Decrypting superencrypted desc failed.");
    log_warn(LD_REND, "Service descriptor decryption failed.");
    return HS_DESC_DECODE_SUPERENC_ERROR;
  }
  const hs_desc_decode_status_t st =
      hs_desc_decode_superencrypted_plaintext(text, desc_superencrypted);
  // Wiped once parsing is over, whatever its status, so that the decrypted text does not linger in
  // freed memory.
  memwipe(text.data(), 0, text.size());
  return st;
}

hs_desc_decode_status_t hs_desc_decode_encrypted(
    const hs_descriptor_t *desc,
    const curve25519_secret_key_t *client_auth_sk,
    hs_desc_encrypted_data_t *desc_encrypted) {
  vek_assert(desc && desc_encrypted);
  if (BUG(desc->plaintext_data.version != HS_DESC_SUPPORTED_FORMAT_VERSION_MAX))
    return HS_DESC_DECODE_ENCRYPTED_ERROR;
  uint8_t cookie[HS_DESC_DESCRIPTOR_COOKIE_LEN];
  // Without a client key the lookup is skipped. With a key that matches no client entry,
  // have_cookie is false too, and the layer is still tried without a cookie, so a service that
  // needs no authorization can be read either way.
  const bool have_cookie =
      client_auth_sk &&
      hs_desc_find_descriptor_cookie(desc, client_auth_sk, cookie);
  std::string text;
  const bool opened = hs_desc_decrypt_layer(
      desc, hs_desc_layer::encrypted, have_cookie ? cookie : nullptr,
      desc->superencrypted_data.encrypted_blob,
      desc->superencrypted_data.encrypted_blob_size, &text);
  // Runs ahead of the result check so that both outcomes pass through it.
  memwipe(cookie, 0, sizeof(cookie));
  if (!opened) {
    // The status depends on whether a key was supplied, not on whether a cookie was found: a key
    // that matches no entry also ends as BAD_CLIENT_AUTH, while no key at all gives
    // NEED_CLIENT_AUTH.
    if (client_auth_sk) {
      log_warn(LD_REND, "Client authorization for requested onion address is "
                        "invalid. Can't decrypt the descriptor.");
      return HS_DESC_DECODE_BAD_CLIENT_AUTH;
    }
    log_notice(LD_REND, "Fail to decrypt descriptor for requested onion "
                        "address. It is likely requiring client "
                        "authorization.");
    return HS_DESC_DECODE_NEED_CLIENT_AUTH;
  }
  const hs_desc_decode_status_t st =
      hs_desc_decode_encrypted_plaintext(desc, text, desc_encrypted);
  memwipe(text.data(), 0, text.size());
  return st;
}

// Runs the layers from the outside in, stopping at the first failure and returning its status.
// Passing a null desc_out makes this a pure check, which is how the encoder tests its own output.
hs_desc_decode_status_t hs_desc_decode_descriptor(
    const char *encoded, const hs_subcredential_t *subcredential,
    const curve25519_secret_key_t *client_auth_sk, hs_descriptor_t **desc_out) {
  vek_assert(encoded);
  if (desc_out)
    *desc_out = nullptr;
  if (BUG(!subcredential ||
          safe_mem_is_zero(subcredential->subcred,
                           sizeof(subcredential->subcred)))) {
    log_warn(LD_GENERAL, "Tried to decrypt without subcred. Impossible!");
    return HS_DESC_DECODE_GENERIC_ERROR;
  }
  // Zeroed memory matters: decoders treat null pointers and clear flags as "not seen yet", for
  // example in the duplicate test of decode_pow_params.
  auto *desc =
      static_cast<hs_descriptor_t *>(vek_malloc_zero(sizeof(hs_descriptor_t)));
  desc->subcredential = *subcredential;
  hs_desc_decode_status_t st =
      hs_desc_decode_plaintext(encoded, &desc->plaintext_data);
  // Each layer reads what the one before it left in desc: the outer document supplies
  // superencrypted_blob, and that layer supplies the client entries and encrypted_blob for the
  // last step.
  if (st == HS_DESC_DECODE_OK)
    st = hs_desc_decode_superencrypted(desc, &desc->superencrypted_data);
  if (st == HS_DESC_DECODE_OK)
    st = hs_desc_decode_encrypted(desc, client_auth_sk, &desc->encrypted_data);
  // Ownership passes to the caller only on full success with somewhere to put the result;
  // otherwise the descriptor is freed here, even when the status is OK.
  if (st != HS_DESC_DECODE_OK || !desc_out)
    hs_descriptor_free(desc);
  else
    *desc_out = desc;
  return st;
}
