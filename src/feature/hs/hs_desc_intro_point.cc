// One intro-point section of a descriptor's encrypted layer: how to reach
// the intro relay (link specifiers, ntor key), the service's keys for it
// with their certificates by the descriptor signing key, and an optional
// legacy RSA key with its cross-certificate. A section that fails any
// check is dropped on its own.
#include <cstring>
#include <string>

#include "feature/dirparse/token_scratch.h"
#include "feature/hs/hs_desc_internal.h"
#include "feature/nodelist/vekcert.h"
#include "lib/crypt_ops/crypto_format.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/binascii.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/wallclock/approx_time.h"
#include "quenlet/ed25519_cert.h"

namespace {

// The decoders below index args[0] and args[1] and use find_by_keyword without checking, because
// this table has already forced the argument minimums and the required lines. Lowering a minimum
// or making a line optional here needs a matching check there. The two legacy lines are optional
// one by one; decode_legacy enforces that a key comes with its certificate.
constexpr token_rule_t kIntroPointTable[] = {
    {"introduction-point", K_HS_INTRODUCTION_POINT, 1, 1, false, NO_OBJ, 1, 1,
     AT_START, false},
    {"onion-key", K_HS_IP_ONION_KEY, 2, UNLIMITED, false, OBJ_OK, 1,
     UNLIMITED, AT_ANYWHERE, false},
    {"auth-key", K_HS_IP_AUTH_KEY, 0, 0, false, NEED_OBJ, 1, 1, AT_ANYWHERE,
     false},
    {"enc-key", K_HS_IP_ENC_KEY, 2, UNLIMITED, false, OBJ_OK, 1, 1,
     AT_ANYWHERE, false},
    {"enc-key-cert", K_HS_IP_ENC_KEY_CERT, 0, UNLIMITED, false, NEED_OBJ, 1, 1,
     AT_ANYWHERE, false},
    {"legacy-key", K_HS_IP_LEGACY_KEY, 0, UNLIMITED, false, NEED_KEY_1024, 0,
     1, AT_ANYWHERE, false},
    {"legacy-key-cert", K_HS_IP_LEGACY_KEY_CERT, 0, UNLIMITED, false, NEED_OBJ,
     0, 1, AT_ANYWHERE, false},
    END_OF_TABLE,
};

// Appends copies to OUT as it goes, so a failure can leave some entries behind. They belong to the
// intro point by then and go away when the caller frees it.
bool decode_link_specifiers(const char *b64, smartlist_t *out) {
  const size_t len = strlen(b64);
  std::string raw(base64_decode_maxsize(len) + 1, '\0');
  const int n = base64_decode(raw.data(), raw.size(), b64, len);
  // Zero decoded bytes are refused along with bad base64, so an empty argument never reaches the
  // list parser.
  if (n <= 0)
    return false;
  link_specifier_list_t *list = nullptr;
  // The parser returns how many bytes it consumed, and that must be the whole input. If 40 bytes
  // were decoded and the list ends after 38, the two trailing bytes make the section invalid; a
  // negative error code fails the same comparison.
  bool ok = link_specifier_list_parse(
                &list, reinterpret_cast<const uint8_t *>(raw.data()),
                size_t(n)) == n;
  if (ok) {
    for (size_t i = 0; i < link_specifier_list_getlen_spec(list); ++i) {
      // The parsed list owns its specifiers and is freed below, so OUT needs duplicates of its
      // own.
      link_specifier_t *dup =
          link_specifier_dup(link_specifier_list_getconst_spec(list, i));
      if (!dup) {
        ok = false;
        break;
      }
      smartlist_add(out, dup);
    }
  }
  link_specifier_list_free(list);
  return ok;
}

// The "ntor" onion-key lines in order; a later one replaces an earlier
// one, an undecodable one ends the scan.
bool decode_onion_key(smartlist_t *tokens, curve25519_public_key_t *out) {
  bool found = false;
  for (const directory_token_t *tok :
       smartlist_items<const directory_token_t>(tokens)) {
    // Onion keys of other types are skipped without a warning, so a section may list them beside
    // the ntor one.
    if (tok->tp != K_HS_IP_ONION_KEY || strcmp(tok->args[0], "ntor") != 0)
      continue;
    if (curve25519_public_from_base64(out, tok->args[1]) < 0) {
      log_warn(LD_REND, "Introduction point ntor onion-key is invalid");
      break;
    }
    found = true;
  }
  if (!found)
    log_warn(LD_REND, "Descriptor did not contain ntor onion keys");
  return found;
}

// A certificate of TYPE in TOK's object, also signed by SIGNING_PUBKEY.
vek_cert_t *decode_key_cert(const directory_token_t *tok, uint8_t type,
                            const char *log_name, const char *bad_obj_msg,
                            const char *key_name,
                            const ed25519_public_key_t *signing_pubkey) {
  if (strcmp(tok->object_type, kHsDescObjCert) != 0) {
    log_warn(LD_REND, "%s", bad_obj_msg);
    return nullptr;
  }
  // This first step checks the certificate against the signing key it carries itself, which anyone
  // could have made. The second check ties it to this descriptor's signing key. Expiry is covered
  // by the first step, so the second is given no time.
  vek_cert_t *cert = hs_desc_cert_parse_and_validate(
      tok->object, tok->object_size, type, log_name);
  if (cert && vek_cert_checksig(cert, signing_pubkey, 0) < 0) {
    log_warn(LD_REND, "Invalid %s signature: %s", key_name,
             vek_cert_describe_signature_status(cert));
    // The shared return below hands back null after this, which relies on vek_cert_free clearing
    // the variable.
    vek_cert_free(cert);
  }
  return cert;
}

// Without a legacy key there is nothing to check and the section passes, even if a stray
// legacy-key-cert line is present. With a key, the certificate becomes mandatory.
bool decode_legacy(smartlist_t *tokens, const hs_descriptor_t *desc,
                   hs_desc_intro_point_t *ip) {
  directory_token_t *tok = find_opt_by_keyword(tokens, K_HS_IP_LEGACY_KEY);
  if (!tok)
    return true;
  if (!tok->key || !crypto_pk_public_exponent_ok(tok->key)) {
    log_warn(LD_REND, "Introduction point legacy key is invalid");
    return false;
  }
  // The key moves from the token to the intro point, and the token's pointer is cleared so that it
  // has one owner. This happens before the remaining checks; when one of them fails, freeing the
  // intro point releases the key.
  ip->legacy.key = tok->key;
  tok->key = nullptr;
  tok = find_opt_by_keyword(tokens, K_HS_IP_LEGACY_KEY_CERT);
  if (!tok) {
    log_warn(LD_REND, "Introduction point legacy key cert is missing");
    return false;
  }
  if (strcmp(tok->object_type, kHsDescObjCrosscert) != 0) {
    log_info(LD_REND, "Introduction point legacy encryption key "
                      "cross-certification has an unknown format.");
    return false;
  }
  // The token's object does not outlive the parse, so the intro point keeps its own copy, and the
  // check below runs on that copy.
  ip->legacy.cert.encoded =
      static_cast<uint8_t *>(vek_memdup(tok->object, tok->object_size));
  ip->legacy.cert.len = tok->object_size;
  // The RSA key must vouch for the descriptor signing key. Moving the time back by the grace lets
  // a recently expired certificate through: one that ran out 50 hours ago still passes, one that
  // ran out 55 hours ago does not.
  if (rsa_ed25519_crosscert_check(
          ip->legacy.cert.encoded, ip->legacy.cert.len, ip->legacy.key,
          &desc->plaintext_data.signing_pubkey,
          approx_time() - HS_DESC_LEGACY_CROSSCERT_GRACE) < 0) {
    log_warn(LD_REND, "Unable to check cross-certification on the "
                      "introduction point legacy encryption key.");
    ip->cross_certified = 0;
    return false;
  }
  return true;
}

// Fills IP in place and stops at the first failure, leaving it partly filled. The caller must then
// free it and not use it.
bool decode_intro_tokens(smartlist_t *tokens, const hs_descriptor_t *desc,
                         hs_desc_intro_point_t *ip) {
  const ed25519_public_key_t *signing_pk = &desc->plaintext_data.signing_pubkey;
  directory_token_t *tok = find_by_keyword(tokens, K_HS_INTRODUCTION_POINT);
  if (!decode_link_specifiers(tok->args[0], ip->link_specifiers)) {
    log_warn(LD_REND, "Introduction point has invalid link specifiers");
    return false;
  }
  if (!decode_onion_key(tokens, &ip->onion_key))
    return false;
  ip->auth_key_cert = decode_key_cert(
      find_by_keyword(tokens, K_HS_IP_AUTH_KEY), CERT_TYPE_AUTH_HS_IP_KEY,
      "introduction point auth-key",
      "Unexpected object type for introduction auth key",
      "authentication key", signing_pk);
  if (!ip->auth_key_cert)
    return false;
  tok = find_by_keyword(tokens, K_HS_IP_ENC_KEY);
  // Unlike onion-key, the table admits exactly one enc-key line, so an unknown type cannot be
  // skipped in favour of another and the section is refused.
  if (strcmp(tok->args[0], "ntor") != 0) {
    log_warn(LD_REND, "Introduction point encryption key is unrecognized.");
    return false;
  }
  if (curve25519_public_from_base64(&ip->enc_key, tok->args[1]) < 0) {
    log_warn(LD_REND, "Introduction point ntor enc-key is invalid");
    return false;
  }
  ip->enc_key_cert = decode_key_cert(
      find_by_keyword(tokens, K_HS_IP_ENC_KEY_CERT),
      CERT_TYPE_CROSS_HS_IP_KEYS, "introduction point enc-key-cert",
      "Introduction point ntor encryption key cross-certification has an "
      "unknown format.",
      "encryption key", signing_pk);
  if (!ip->enc_key_cert)
    return false;
  // Set once both Ed25519 certificates have passed, and before the legacy step because that step
  // may find nothing to do. A failed legacy cross-certificate clears it again.
  ip->cross_certified = 1;
  return decode_legacy(tokens, desc, ip);
}

}  // namespace

// Only the signing key of DESC is read, so the outer layer must already be decoded. TEXT is passed
// as a start and an end and need not be zero-terminated.
hs_desc_intro_point_t *hs_desc_decode_introduction_point(
    const hs_descriptor_t *desc, std::string_view text) {
  vek_assert(desc);
  token_scratch scratch;
  if (tokenize_string(scratch.area, text.data(), text.data() + text.size(),
                      scratch.list, kIntroPointTable, 0) < 0) {
    log_warn(LD_REND, "Introduction point is not parseable");
    return nullptr;
  }
  hs_desc_intro_point_t *ip = hs_desc_intro_point_new();
  // The inline free also sets ip to null, so the single return gives either a complete intro point
  // or null.
  if (!decode_intro_tokens(scratch.list, desc, ip))
    hs_desc_intro_point_free(ip);
  return ip;
}
