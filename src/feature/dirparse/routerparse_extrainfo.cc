// Parsing and checking one extra-info document.
#include <cstring>
#include <memory>
#include <string>

#include "feature/dirparse/routerdesc_tokens.h"
#include "feature/dirparse/routerparse.h"
#include "feature/dirparse/routerparse_internal.h"
#include "feature/dirparse/sigcommon.h"
#include "feature/dirparse/token_scratch.h"
#include "feature/dirparse/unparseable.h"
#include "feature/nodelist/extrainfo.h"
#include "feature/nodelist/extrainfo_st.h"
#include "feature/nodelist/nickname.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/vekcert.h"
#include "lib/container/map.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/binascii.h"
#include "lib/encoding/time_fmt.h"
#include "lib/err/util_bug.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/malloc/owned_ptr.h"
#include "lib/string/util_string.h"

namespace {

using ei_ptr = std::unique_ptr<extrainfo_t, free_with<extrainfo_free_>>;

// "extra-info" nickname identity, and "published".
int parse_first_lines(extrainfo_t *ei, smartlist_t *tokens) {
  // The results of find_by_keyword are used without a null test, so the token table has to
  // guarantee these items and their arguments.
  const directory_token_t *tok = find_by_keyword(tokens, K_EXTRA_INFO);
  if (!is_legal_nickname(tok->args[0])) {
    log_warn(LD_DIR, "Bad nickname %s on \"extra-info\"",
             escaped(tok->args[0]));
    return -1;
  }
  // A legal nickname fits with its NUL.
  memcpy(ei->nickname, tok->args[0], strlen(tok->args[0]) + 1);
  // The length is tested first because base16_decode is told to read HEX_DIGEST_LEN characters
  // whatever the argument holds. The decoded digest is later the key for the ROUTERMAP lookup.
  if (strlen(tok->args[1]) != HEX_DIGEST_LEN ||
      base16_decode(ei->cache_info.identity_digest, DIGEST_LEN, tok->args[1],
                    HEX_DIGEST_LEN) != DIGEST_LEN) {
    log_warn(LD_DIR, "Invalid fingerprint %s on \"extra-info\"",
             escaped(tok->args[1]));
    return -1;
  }
  tok = find_by_keyword(tokens, K_PUBLISHED);
  if (parse_iso_time(tok->args[0], &ei->cache_info.published_on) < 0) {
    log_warn(LD_DIR, "Invalid published time %s on \"extra-info\"",
             escaped(tok->args[0]));
    return -1;
  }
  return 0;
}

// The Ed25519 certificate (second item) and signature (second to last),
// verified in one batch over the document [S, S+LEN).
int check_ed25519(extrainfo_t *ei, smartlist_t *tokens, const char *s,
                  size_t len) {
  const directory_token_t *cert_tok =
      find_by_keyword(tokens, K_IDENTITY_ED25519);
  const directory_token_t *sig_tok =
      find_by_keyword(tokens, K_ROUTER_SIG_ED25519);
  // parse_extrainfo has already required "extra-info" at index 0, so index 1 means directly after
  // it.
  if (smartlist_pos(tokens, cert_tok) != 1) {
    log_warn(LD_DIR, "Ed25519 certificate in wrong position");
    return -1;
  }
  // Exactly one item may follow the signature: with 9 tokens it must sit at index 7.
  if (smartlist_pos(tokens, sig_tok) != smartlist_len(tokens) - 2) {
    log_warn(LD_DIR, "Ed25519 signature in wrong position");
    return -1;
  }
  vek_cert_t *cert = routerparse_identity_cert(cert_tok);
  if (!cert)
    return -1;
  // The record holds the certificate from here on, so the later error returns do not free it.
  ei->cache_info.signing_key_cert = cert;
  uint8_t digest[DIGEST256_LEN];
  if (routerparse_ed_signed_digest(
          s, len, "extra-info ", "Can't find ed25519-signed portion of "
                                 "extrainfo", digest) < 0)
    return -1;
  ed25519_checkable_t checks[2];
  // No key is passed, so the certificate is checked against the signing key it includes, which
  // routerparse_identity_cert made sure is present. No expiry is collected either, unlike in the
  // router parser.
  if (vek_cert_get_checkable_sig(&checks[0], cert, nullptr, nullptr) < 0) {
    log_err(LD_BUG, "Couldn't create 'checkable' for cert.");
    return -1;
  }
  // This completes the chain: the first entry vouches for signed_key, and signed_key vouches for
  // the document. Neither proves anything without the other.
  if (routerparse_desc_signature(&checks[1], sig_tok, &cert->signed_key,
                                 digest) < 0)
    return -1;
  return routerparse_check_batch(checks, 2);
}

// The RSA signature: checked now with the router's key from ROUTERMAP, or
// kept for when the document is matched to its router.
int check_rsa_signature(extrainfo_t *ei, smartlist_t *tokens,
                        digestmap_t *routermap) {
  directory_token_t *tok = find_by_keyword(tokens, K_ROUTER_SIGNATURE);
  // Both bounds are inclusive: sizes 128 and 512 pass, 127 and 513 fail. They also limit what is
  // copied into pending_sig below.
  if (strcmp(tok->object_type, "SIGNATURE") || tok->object_size < 128 ||
      tok->object_size > 512) {
    log_warn(LD_DIR, "Bad object type or length on extra-info signature");
    return -1;
  }
  // Relies on parse_first_lines having filled identity_digest. Without a map, or with no entry for
  // this identity, the result is null and the signature is kept for later.
  const auto *router =
      routermap ? static_cast<const routerinfo_t *>(digestmap_get(
                      routermap, ei->cache_info.identity_digest))
                : nullptr;
  if (router && router->identity_pkey) {
    if (check_signature_token(ei->cache_info.signed_descriptor_digest,
                              DIGEST_LEN, tok, router->identity_pkey, 0,
                              "extra-info") < 0)
      return -1;
    // An extra-info document states no purpose, so it takes the setting from its router. On the
    // pending path below, the field keeps the zero of the fresh record.
    ei->cache_info.send_unencrypted = router->cache_info.send_unencrypted;
    return 0;
  }
  // Copied because the tokens are local to parse_extrainfo while the record outlives them. The 0
  // returned on this path means "kept", not "verified".
  ei->pending_sig = static_cast<char *>(vek_memdup(tok->object,
                                                   tok->object_size));
  ei->pending_sig_len = tok->object_size;
  return 0;
}

// Runs the cheap text checks, the hash and the tokenizer before a record is allocated, then fills
// and verifies the record. The caller owns the result.
extrainfo_t *parse_extrainfo(const char *s, const char *end, int cache_copy,
                             digestmap_t *routermap, int *can_dl_again) {
  // Leaves one newline at the end: "x\n\n\n" shrinks from 4 bytes to 3 and then to 2, where the
  // loop stops.
  while (end - s > 2 && end[-1] == '\n' && end[-2] == '\n')
    --end;
  const size_t len = size_t(end - s);
  // The leading newline makes the keyword match only at the start of a line.
  if (!vek_memstr(s, len, "\nidentity-ed25519")) {
    log_debug(LD_DIR, "Found an obsolete extrainfo. Rejecting quietly.");
    return nullptr;
  }
  char digest[DIGEST_LEN];
  if (router_get_extrainfo_hash(s, len, digest) < 0) {
    log_warn(LD_DIR, "Couldn't compute router hash.");
    return nullptr;
  }
  token_scratch toks;
  if (tokenize_string(toks.area, s, end, toks.list, extrainfo_token_table,
                      0) < 0) {
    log_warn(LD_DIR, "Error tokenizing extra-info document.");
    return nullptr;
  }
  if (smartlist_len(toks.list) < 2) {
    log_warn(LD_DIR, "Impossibly short extra-info document.");
    return nullptr;
  }
  // check_ed25519 depends on this when it takes index 1 to mean "right after the first line".
  if (static_cast<directory_token_t *>(smartlist_get(toks.list, 0))->tp !=
      K_EXTRA_INFO) {
    log_warn(LD_DIR, "Entry does not start with \"extra-info\"");
    return nullptr;
  }

  // Zeroed, so fields that no step sets read as null or 0. The smart pointer frees a half-filled
  // record on each early return below, until release() hands it to the caller.
  ei_ptr ei(vek_new_zero<extrainfo_t>());
  signed_descriptor_t *sd = &ei->cache_info;
  sd->is_extrainfo = 1;
  // Without CACHE_COPY the body stays null, but the length and both digests are still set.
  if (cache_copy)
    sd->signed_descriptor_body = static_cast<char *>(vek_memdup_nulterm(s, len));
  sd->signed_descriptor_len = len;
  memcpy(sd->signed_descriptor_digest, digest, DIGEST_LEN);
  crypto_digest256(reinterpret_cast<char *>(ei->digest256), s, len,
                   DIGEST_SHA256);

  // The identity line comes first since it fills the digest that check_rsa_signature looks up.
  if (parse_first_lines(ei.get(), toks.list) < 0 ||
      check_ed25519(ei.get(), toks.list, s, len) < 0)
    return nullptr;
  *can_dl_again = 1;
  // A null result now comes with *can_dl_again at 1. The failures above leave it at 0.
  if (check_rsa_signature(ei.get(), toks.list, routermap) < 0)
    return nullptr;
  return ei.release();
}

}  // namespace

extrainfo_t *extrainfo_parse_entry_from_string(const char *s, const char *end,
                                               int cache_copy,
                                               digestmap_t *routermap,
                                               int *can_dl_again_out) {
  int can_dl_again = 0;
  // Set before the null check on S, so that this early return also leaves a defined value.
  if (can_dl_again_out)
    *can_dl_again_out = 0;
  if (BUG(!s))
    return nullptr;
  if (!end)
    end = s + strlen(s);
  extrainfo_t *ei =
      parse_extrainfo(s, end, cache_copy, routermap, &can_dl_again);
  // [S, END) need not end in a NUL, hence the temporary string. parse_extrainfo trimmed its own
  // copy of END, so the dump holds the text as it was received.
  if (!ei)
    dump_desc(std::string(s, end).c_str(), "extra-info descriptor");
  if (can_dl_again_out)
    *can_dl_again_out = can_dl_again;
  return ei;
}
