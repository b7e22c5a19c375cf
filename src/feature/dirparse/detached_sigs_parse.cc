// Reading a detached-signatures document: its digest lines, its times and
// its signature items, each checked as it is read.
#include "feature/dirparse/detached_sigs_parse.h"

#include <cstring>
#include <memory>

#include "feature/dirparse/ns_tokens.h"
#include "feature/dirparse/token_scratch.h"
#include "feature/nodelist/document_signature_st.h"
#include "feature/nodelist/networkstatus.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/binascii.h"
#include "lib/encoding/time_fmt.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_foreach.h"

namespace {

// Signature objects must be of a plausible RSA size.
constexpr size_t kMinSignatureLen = 128, kMaxSignatureLen = 512;

// Lets sigs_ptr drop a half-filled record, with the signatures already in it, on each early return
// of the parse.
struct sigs_deleter {
  void operator()(ns_detached_signatures_t *s) const {
    ns_detached_signatures_free_(s);
  }
};
using sigs_ptr = std::unique_ptr<ns_detached_signatures_t, sigs_deleter>;

// The digest algorithm named ALG (sha1 or sha256), or -1 (warned).
int recognized_algorithm(const char *alg) {
  const int a = crypto_digest_algorithm_parse_name(alg);
  if (a != DIGEST_SHA1 && a != DIGEST_SHA256) {
    log_warn(LD_DIR, "Unrecognized algorithm name %s", alg);
    return -1;
  }
  return a;
}

// False makes the whole document fail; true means the line was stored or merely skipped. An
// unknown algorithm is skipped before its hex is looked at, while a wrong length or bad hex under
// a known one is fatal. For sha1 the digest has 20 bytes, so 40 hex characters are expected.
bool read_digest(ns_detached_signatures_t *sigs, const char *flavor,
                 const char *alg_name, const char *hex) {
  const int alg = recognized_algorithm(alg_name);
  if (alg < 0)
    return true;
  const size_t len = crypto_digest_algorithm_get_length(digest_algorithm_t(alg));
  if (strlen(hex) != 2 * len) {
    log_warn(LD_DIR, "Wrong length on consensus-digest in detached "
                     "networkstatus signatures");
    return false;
  }
  // One entry per flavour holds the digests of both algorithms, so it is zeroed just when new:
  // clearing it again would lose the digest an earlier line stored.
  auto [it, fresh] = sigs->digests.try_emplace(flavor);
  if (fresh)
    memset(&it->second, 0, sizeof(it->second));
  char *slot = it->second.d[alg];
  static const char kZero[DIGEST256_LEN] = {};
  // A nonzero byte means that an earlier line filled this slot, and the first digest stays. The
  // comparison spans 32 bytes even for sha1, which writes 20, so it relies on the rest of the slot
  // staying zero.
  if (memcmp(slot, kZero, DIGEST256_LEN)) {
    log_warn(LD_DIR, "Multiple digests for %s with %s on detached "
                     "signatures document", flavor, alg_name);
    return true;
  }
  if (base16_decode(slot, len, hex, strlen(hex)) != int(len)) {
    log_warn(LD_DIR, "Bad encoding on consensus-digest in detached "
                     "networkstatus signatures");
    return false;
  }
  return true;
}

// A consensus-digest line carries just the hex, so its flavour and algorithm are fixed here; an
// additional-digest line names both before the hex.
bool read_digests(ns_detached_signatures_t *sigs, smartlist_t *tokens) {
  for (directory_token_t *tok : smartlist_items<directory_token_t>(tokens)) {
    bool ok = true;
    if (tok->tp == K_CONSENSUS_DIGEST)
      ok = read_digest(sigs, "ns", "sha1", tok->args[0]);
    else if (tok->tp == K_ADDITIONAL_DIGEST)
      ok = read_digest(sigs, tok->args[0], tok->args[1], tok->args[2]);
    if (!ok)
      return false;
  }
  return true;
}

// The token is used without a null check, so KW must be a keyword that the token table makes
// mandatory, with at least one argument.
bool read_time(smartlist_t *tokens, directory_keyword kw, const char *name,
               time_t *out) {
  directory_token_t *tok = find_by_keyword(tokens, kw);
  if (parse_iso_time(tok->args[0], out) < 0) {
    log_warn(LD_DIR, "Bad %s in detached networkstatus signatures", name);
    return false;
  }
  return true;
}

// The signature bytes take no part: a second signature by the same keys and algorithm counts as a
// repeat even when its bytes differ.
bool same_signer(const document_signature_t *a,
                 const document_signature_t *b) {
  return a->alg == b->alg &&
         !memcmp(a->identity_digest, b->identity_digest, DIGEST_LEN) &&
         !memcmp(a->signing_key_digest, b->signing_key_digest, DIGEST_LEN);
}

// Returns as read_digest does: false fails the document, true also covers skipped items. The two
// keywords place their arguments differently: a directory-signature starts with the identity, an
// additional-signature puts flavour and algorithm before it.
bool read_signature(ns_detached_signatures_t *sigs,
                    const directory_token_t *tok) {
  const bool is_ns = tok->tp == K_DIRECTORY_SIGNATURE;
  const char *flavor = is_ns ? "ns" : tok->args[0];
  const char *alg_name = is_ns ? "sha1" : tok->args[1];
  const char *id_hex = is_ns ? tok->args[0] : tok->args[2];
  const char *sk_hex = is_ns ? tok->args[1] : tok->args[3];
  const int alg = recognized_algorithm(alg_name);
  if (alg < 0)
    return true;
  if (!tok->object_type || strcmp(tok->object_type, "SIGNATURE") ||
      tok->object_size < kMinSignatureLen ||
      tok->object_size > kMaxSignatureLen) {
    log_warn(LD_DIR, "Bad object type or length on directory-signature");
    return false;
  }
  // SIG belongs to this function until push_back hands it to the record, so each return before
  // that has to free it.
  auto *sig = static_cast<document_signature_t *>(
      vek_malloc_zero(sizeof(document_signature_t)));
  sig->alg = digest_algorithm_t(alg);
  // The length is tested first because the decoder is given exactly HEX_DIGEST_LEN characters and
  // would ignore a longer tail.
  if (strlen(id_hex) != HEX_DIGEST_LEN ||
      base16_decode(sig->identity_digest, DIGEST_LEN, id_hex,
                    HEX_DIGEST_LEN) != DIGEST_LEN) {
    log_warn(LD_DIR, "Error decoding declared identity %s in network-status "
                     "vote.", escaped(id_hex));
    document_signature_free(sig);
    return false;
  }
  if (strlen(sk_hex) != HEX_DIGEST_LEN ||
      base16_decode(sig->signing_key_digest, DIGEST_LEN, sk_hex,
                    HEX_DIGEST_LEN) != DIGEST_LEN) {
    log_warn(LD_DIR, "Error decoding declared signing key digest %s in "
                     "network-status vote.", escaped(sk_hex));
    document_signature_free(sig);
    return false;
  }
  std::vector<document_signature_t *> &list = sigs->signatures[flavor];
  for (const document_signature_t *old : list) {
    if (same_signer(old, sig)) {
      log_warn(LD_DIR, "Two signatures with identical keys and algorithm "
                       "found.");
      document_signature_free(sig);
      return true;
    }
  }
  // The object is copied because the record outlives the tokens, which go away with the caller's
  // scratch area.
  sig->signature = static_cast<char *>(vek_memdup(tok->object, tok->object_size));
  sig->signature_len = tok->object_size;
  list.push_back(sig);
  return true;
}

}  // namespace

// Digests and times are read before the signatures, so a bad header fails the parse before
// signature items are examined. Ownership passes to the caller only at the final release.
ns_detached_signatures_t *networkstatus_parse_detached_signatures(
    const char *s, const char *eos) {
  if (!eos)
    eos = s + strlen(s);
  token_scratch toks;
  if (tokenize_string(toks.area, s, eos, toks.list,
                      networkstatus_detached_signature_token_table, 0) < 0) {
    log_warn(LD_DIR, "Error tokenizing detached networkstatus signatures");
    return nullptr;
  }
  sigs_ptr sigs(new ns_detached_signatures_t);
  if (!read_digests(sigs.get(), toks.list) ||
      !read_time(toks.list, K_VALID_AFTER, "valid-after", &sigs->valid_after) ||
      !read_time(toks.list, K_FRESH_UNTIL, "fresh-until", &sigs->fresh_until) ||
      !read_time(toks.list, K_VALID_UNTIL, "valid-until", &sigs->valid_until))
    return nullptr;
  for (const directory_token_t *tok :
       smartlist_items<const directory_token_t>(toks.list)) {
    if ((tok->tp == K_DIRECTORY_SIGNATURE ||
         tok->tp == K_ADDITIONAL_SIGNATURE) &&
        !read_signature(sigs.get(), tok))
      return nullptr;
  }
  return sigs.release();
}

void ns_detached_signatures_free_(ns_detached_signatures_t *s) {
  if (!s)
    return;
  // The map holds plain pointers, so deleting the record alone would leak the signatures.
  for (auto &[flavor, list] : s->signatures)
    for (document_signature_t *sig : list)
      document_signature_free_(sig);
  delete s;
}
