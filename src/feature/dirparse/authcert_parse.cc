/*
 * Turns the text of an authority key certificate into an authority_cert_t, or returns null. The
 * entry point first finds where the certificate ends and limits its size, then the body parser
 * tokenizes it, takes the keys out of the tokens, and checks the fingerprint, address, times and
 * signatures in that order. The keys must be in place early because the fingerprint check, the
 * lookup of an already stored copy and the signature checks all use them or their digests. A
 * failure at any stage discards the partly filled certificate.
 */
#include "feature/dirparse/authcert_parse.h"

#include <cstring>
#include <memory>
#include <string>

#include "feature/dirparse/authcert_members.h"
#include "feature/dirparse/sigcommon.h"
#include "feature/dirparse/token_scratch.h"
#include "feature/dirparse/tokenizer.h"
#include "feature/dirparse/unparseable.h"
#include "feature/nodelist/authcert.h"
#include "feature/nodelist/authority_cert_st.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/binascii.h"
#include "lib/encoding/time_fmt.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/memarea/memarea.h"
#include "lib/net/inaddr.h"
#include "lib/string/util_string.h"

namespace {

// The leading newline makes this match only at the start of a line. It cannot match the version
// line, whose keyword has "certificate" where this has "certification".
constexpr char kCertSigStart[] = "\ndir-key-certification";
constexpr char kCertSigEnd[] = "\n-----END SIGNATURE-----\n";

struct cert_deleter {
  void operator()(authority_cert_t *c) const { authority_cert_free_(c); }
};
using cert_ptr = std::unique_ptr<authority_cert_t, cert_deleter>;

// The end of the certificate starting at S, or NULL after a warning.
const char *find_cert_end(const char *s, const char *eos) {
  auto *sig =
      static_cast<const char *>(vek_memstr(s, size_t(eos - s), kCertSigStart));
  if (!sig) {
    log_warn(LD_DIR, "No signature found on key certificate");
    return nullptr;
  }
  // The search starts at the certification line, so the end of an earlier signature object, such
  // as the cross-certification, is not taken for the end of the certificate.
  auto *end = static_cast<const char *>(
      vek_memstr(sig, size_t(eos - sig), kCertSigEnd));
  if (!end) {
    log_warn(LD_DIR, "No end-of-signature found on key certificate");
    return nullptr;
  }
  return end + strlen(kCertSigEnd);
}

// Takes the RSA key of TOK (the token no longer releases it).
crypto_pk_t *take_key(directory_token_t *tok) {
  crypto_pk_t *key = tok->key;
  // Leaves a single owner, the certificate, so the key is not released twice when the tokens go
  // away.
  tok->key = nullptr;
  return key;
}

// Needs cert->identity_key to be set, and fills in identity_digest as a side effect. The later
// lookup and the cross-certification check depend on that digest.
int parse_fingerprint(authority_cert_t *cert, smartlist_t *tokens) {
  directory_token_t *tok = find_by_keyword(tokens, K_FINGERPRINT);
  char fp[DIGEST_LEN];
  const char *hex = tok->args[0];
  if (strlen(hex) != 2 * DIGEST_LEN ||
      base16_decode(fp, sizeof(fp), hex, strlen(hex)) != int(DIGEST_LEN)) {
    log_warn(LD_DIR, "Couldn't decode key certificate fingerprint %s", hex);
    return -1;
  }
  // The digest is computed from the key itself; the declared fingerprint is only compared with it,
  // never stored.
  if (crypto_pk_get_digest(cert->identity_key,
                           cert->cache_info.identity_digest) < 0 ||
      memcmp(cert->cache_info.identity_digest, fp, DIGEST_LEN)) {
    log_warn(LD_DIR, "Digest of certificate key didn't match declared "
                     "fingerprint");
    return -1;
  }
  return 0;
}

// A missing dir-address is accepted and leaves the address and port zeroed; one that is present
// but malformed rejects the certificate.
int parse_dir_address(authority_cert_t *cert, smartlist_t *tokens) {
  directory_token_t *tok = find_opt_by_keyword(tokens, K_DIR_ADDRESS);
  if (!tok)
    return 0;
  char *host = nullptr;
  uint16_t port = 0;
  uint32_t in4 = 0;
  // The host is looked at only once the split has succeeded. It must be a literal IPv4 address,
  // since inet_pton resolves no names.
  const bool ok = vek_addr_port_split(LOG_INFO, tok->args[0], &host, &port) ==
                      0 &&
                  vek_inet_pton(AF_INET, host, &in4) == 1;
  vek_free(host);
  if (!ok) {
    log_warn(LD_DIR, "Couldn't parse dir-address in certificate");
    return -1;
  }
  vek_addr_from_ipv4n(&cert->ipv4_addr, in4);
  cert->ipv4_dirport = port;
  return 0;
}

// True when the store holds this very certificate, already checked.
bool already_checked(const authority_cert_t *cert, const char *s,
                     size_t len) {
  const authority_cert_t *old = authority_cert_get_by_digests(
      cert->cache_info.identity_digest, cert->signing_key_digest);
  // The lengths must agree before the bytes are compared, or memcmp could read past the stored
  // body. Any difference, even in the signatures alone, leads to a full check.
  if (!old || old->cache_info.signed_descriptor_len != len ||
      !old->cache_info.signed_descriptor_body ||
      memcmp(s, old->cache_info.signed_descriptor_body, len))
    return false;
  log_debug(LD_DIR, "We already checked the signature on this "
                    "certificate; no need to do so again.");
  return true;
}

// Two signatures are needed: the identity key signs the certificate's digest, and the signing key
// signs the identity key's digest. Together they show that each key's holder agreed to the
// pairing.
int check_cert_signatures(authority_cert_t *cert, smartlist_t *tokens,
                          const char *digest) {
  directory_token_t *tok = find_by_keyword(tokens, K_DIR_KEY_CERTIFICATION);
  if (check_signature_token(digest, DIGEST_LEN, tok, cert->identity_key, 0,
                            "key certificate"))
    return -1;
  // The object type check is switched off for this token, so the signature is accepted under any
  // object label.
  tok = find_by_keyword(tokens, K_DIR_KEY_CROSSCERT);
  return check_signature_token(cert->cache_info.identity_digest, DIGEST_LEN,
                               tok, cert->signing_key, CST_NO_CHECK_OBJTYPE,
                               "key cross-certification");
}

// Fills CERT from the certificate [S, EOS). 0 or -1 after a warning.
int parse_cert_body(authority_cert_t *cert, const char *s, const char *eos) {
  // Tokens and their arguments live only as long as this object, so whatever the certificate keeps
  // has to be copied or taken over.
  token_scratch toks;
  if (tokenize_string(toks.area, s, eos, toks.list,
                      dir_key_certificate_table, 0) < 0) {
    log_warn(LD_DIR, "Error tokenizing key certificate");
    return -1;
  }
  char digest[DIGEST_LEN];
  // The digest runs from the version keyword to the newline that ends the dir-key-certification
  // line, so the signature itself is not covered.
  if (router_get_hash_impl(s, size_t(eos - s), digest,
                           "dir-key-certificate-version",
                           "\ndir-key-certification", '\n', DIGEST_SHA1) < 0)
    return -1;
  memcpy(cert->cache_info.signed_descriptor_digest, digest, DIGEST_LEN);
  // The table lets keywords stand anywhere, so the required first and last positions are checked
  // by hand, here and further down. The argument exists because the version row demands at least
  // one.
  auto *first = static_cast<directory_token_t *>(smartlist_get(toks.list, 0));
  if (first->tp != K_DIR_KEY_CERTIFICATE_VERSION ||
      strcmp(first->args[0], "3")) {
    log_warn(LD_DIR,
             "Key certificate does not begin with a recognized version (3).");
    return -1;
  }
  // No null check is needed: the table requires this keyword exactly once, together with a key.
  cert->signing_key = take_key(find_by_keyword(toks.list, K_DIR_SIGNING_KEY));
  if (crypto_pk_get_digest(cert->signing_key, cert->signing_key_digest) < 0)
    return -1;
  cert->identity_key =
      take_key(find_by_keyword(toks.list, K_DIR_IDENTITY_KEY));
  if (parse_fingerprint(cert, toks.list) < 0 ||
      parse_dir_address(cert, toks.list) < 0)
    return -1;
  if (parse_iso_time(find_by_keyword(toks.list, K_DIR_KEY_PUBLISHED)->args[0],
                     &cert->cache_info.published_on) < 0 ||
      parse_iso_time(find_by_keyword(toks.list, K_DIR_KEY_EXPIRES)->args[0],
                     &cert->expires) < 0)
    return -1;
  auto *last = static_cast<directory_token_t *>(smartlist_get(
      toks.list, smartlist_len(toks.list) - 1));
  if (last->tp != K_DIR_KEY_CERTIFICATION) {
    log_warn(LD_DIR, "Certificate didn't end with dir-key-certification.");
    return -1;
  }
  const size_t len = size_t(eos - s);
  // Skipping the check is sound only because the stored copy must match byte for byte. It saves
  // two RSA operations when the same certificate arrives again.
  if (!already_checked(cert, s, len) &&
      check_cert_signatures(cert, toks.list, digest) < 0)
    return -1;
  // The body is copied with a terminator added, so it does not depend on the caller's buffer; the
  // recorded length leaves the terminator out.
  cert->cache_info.signed_descriptor_body =
      static_cast<char *>(vek_memdup_nulterm(s, len));
  cert->cache_info.signed_descriptor_len = len;
  cert->cache_info.saved_location = SAVED_NOWHERE;
  return 0;
}

}  // namespace

authority_cert_t *authority_cert_parse_from_string(const char *s,
                                                   size_t maxlen,
                                                   const char **end_of_string) {
  // A maxlen of 0 means that the input is a terminated string; otherwise it need not be
  // terminated.
  const char *eos_limit = s + (maxlen ? maxlen : strlen(s));
  s = eat_whitespace_eos(s, eos_limit);
  const char *eos = find_cert_end(s, eos_limit);
  cert_ptr cert(static_cast<authority_cert_t *>(
      vek_malloc_zero(sizeof(authority_cert_t))));
  bool ok = eos != nullptr;
  // Checked before any tokenizing, so an oversized text costs no more than the search for its end.
  if (ok && size_t(eos - s) > MAX_CERT_SIZE) {
    log_warn(LD_DIR, "Certificate is far too big (at %lu bytes long); "
                     "rejecting", static_cast<unsigned long>(eos - s));
    ok = false;
  }
  if (ok)
    ok = parse_cert_body(cert.get(), s, eos) == 0;
  if (!ok) {
    // The copy supplies the terminator that dump_desc's string argument needs. If no end was
    // found, the rest of the input is dumped. On this path end_of_string is left unwritten.
    const std::string text(s, size_t((eos ? eos : eos_limit) - s));
    dump_desc(text.c_str(), "authority cert");
    return nullptr;
  }
  // Whitespace after the certificate is skipped too, so a caller can start parsing the next one
  // right at this position.
  if (end_of_string)
    *end_of_string = eat_whitespace_eos(eos, eos_limit);
  return cert.release();
}
