// The footer of a vote or consensus: bandwidth weights and signatures.
#include <cstring>

#include "app/config/config.h"
#include "feature/dirparse/ns_parse_internal.h"
#include "feature/dirparse/sigcommon.h"
#include "feature/dirparse/tokenizer.h"
#include "feature/nodelist/authority_cert_st.h"
#include "feature/nodelist/document_signature_st.h"
#include "feature/nodelist/networkstatus_voter_info_st.h"
#include "lib/container/smartlist.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_foreach.h"

namespace {

// Checks the order of the footer's tokens, keeps the bandwidth weights and attaches each accepted
// signature to its voter. The voters must already be in ns->voters, and for a vote or opinion the
// digests and the embedded certificate must be set too. A signature line passes through
// read_signature_line, the identity and duplicate checks and then take_signature, which verifies
// it for a vote or opinion but only copies its bytes for a consensus. Skipped signatures do not
// count as stored, and a document that ends with none stored is rejected.
constexpr size_t MIN_SIGNATURE_LEN = 128;
constexpr size_t MAX_SIGNATURE_LEN = 512;

// Signatures must form the tail of the footer, and directory-footer, if present, must be its first
// token. Footer, weights, signature, signature passes; weights after a signature fail.
int check_footer_order(smartlist_t *tokens) {
  bool seen_signature = false;
  for (int i = 0; i < smartlist_len(tokens); ++i) {
    auto *tok = static_cast<directory_token_t *>(smartlist_get(tokens, i));
    if (tok->tp == K_DIRECTORY_SIGNATURE) {
      seen_signature = true;
      continue;
    }
    if (seen_signature) {
      log_warn(LD_DIR, "Extraneous token after first directory-signature");
      return -1;
    }
    if (tok->tp == K_DIRECTORY_FOOTER && i != 0) {
      log_warn(LD_DIR, "Misplaced directory-footer token");
      return -1;
    }
  }
  return 0;
}

int parse_weights(networkstatus_t *ns, smartlist_t *tokens) {
  // Created before the lookup, so a footer without weights leaves an empty list, not a null
  // pointer.
  ns->weight_params = smartlist_new();
  directory_token_t *tok = find_opt_by_keyword(tokens, K_BW_WEIGHTS);
  if (!tok)
    return 0;
  for (int i = 0; i < tok->n_args; ++i) {
    if (!ns_element_is_valid(tok->args[i])) {
      log_warn(LD_DIR, "Bad element '%s' in weight params",
               escaped(tok->args[i]));
      return -1;
    }
    smartlist_add_strdup(ns->weight_params, tok->args[i]);
  }
  return 0;
}

// Returns a voter still owned by NS, or null if no voter has this identity.
networkstatus_voter_info_t *find_voter(const networkstatus_t *ns,
                                       const char *identity) {
  for (networkstatus_voter_info_t *v :
       smartlist_items<networkstatus_voter_info_t>(ns->voters)) {
    if (!memcmp(v->identity_digest, identity, DIGEST_LEN))
      return v;
  }
  return nullptr;
}

bool has_signature_of(const networkstatus_voter_info_t *voter,
                      digest_algorithm_t alg) {
  for (const document_signature_t *sig :
       smartlist_items<document_signature_t>(voter->sigs)) {
    if (sig->alg == alg)
      return true;
  }
  return false;
}

// The declared fields of one "directory-signature": 1 to store it, 0 to
// skip it, -1 to fail the document.
int read_signature_line(const networkstatus_t *ns, directory_token_t *tok,
                        document_signature_t *sig,
                        networkstatus_voter_info_t **voter_out) {
  // With two arguments the line holds identity and signing key, and the algorithm is SHA-1. With
  // more, the algorithm name comes first and the other two move up by one: "sha256 ID KEY" takes
  // ID from args[1] and KEY from args[2].
  const char *id_hex = tok->args[0], *sk_hex = tok->args[1];
  sig->alg = DIGEST_SHA1;
  if (tok->n_args > 2) {
    if (!strcmp(tok->args[0], "sha256")) {
      sig->alg = DIGEST_SHA256;
    } else if (strcmp(tok->args[0], "sha1")) {
      log_warn(LD_DIR, "Unknown digest algorithm %s; skipping",
               escaped(tok->args[0]));
      // An unknown algorithm skips just this signature, before its object or digests are looked
      // at, so the document can still pass on its other signatures.
      return 0;
    }
    id_hex = tok->args[1];
    sk_hex = tok->args[2];
  }
  // Both bounds are inclusive: objects of 128 and 512 bytes pass, 127 and 513 fail the whole
  // document.
  if (!tok->object_type || strcmp(tok->object_type, "SIGNATURE") ||
      tok->object_size < MIN_SIGNATURE_LEN ||
      tok->object_size > MAX_SIGNATURE_LEN) {
    log_warn(LD_DIR, "Bad object type or length on directory-signature");
    return -1;
  }
  if (!ns_decode_hex_digest(sig->identity_digest, id_hex)) {
    log_warn(LD_DIR,
             "Error decoding declared identity %s in network-status "
             "document.",
             escaped(id_hex));
    return -1;
  }
  if (!(*voter_out = find_voter(ns, sig->identity_digest))) {
    log_warn(LD_DIR, "ID on signature on network-status document does not "
                     "match any declared directory source.");
    return -1;
  }
  if (!ns_decode_hex_digest(sig->signing_key_digest, sk_hex)) {
    log_warn(LD_DIR,
             "Error decoding declared signing key digest %s in "
             "network-status document.",
             escaped(sk_hex));
    return -1;
  }
  return 1;
}

// Fills the verdict or bytes of SIG from TOK. 0 or -1.
int take_signature(const networkstatus_t *ns, directory_token_t *tok,
                   document_signature_t *sig) {
  if (ns->type == NS_TYPE_CONSENSUS) {
    // The signature gets its own copy of the bytes, so it does not depend on the token's memory.
    sig->signature =
        static_cast<char *>(vek_memdup(tok->object, tok->object_size));
    sig->signature_len = tok->object_size;
    return 0;
  }
  if (check_signature_token(ns->digests.d[DIGEST_SHA1], DIGEST_LEN, tok,
                            ns->cert->signing_key, 0,
                            "network-status document") < 0)
    return -1;
  sig->good_signature = 1;
  return 0;
}

// Reads one signature item; *N_STORED counts what was kept. 0 or -1.
int parse_signature(networkstatus_t *ns, directory_token_t *tok,
                    int *n_stored) {
  // Built on the stack, so the early returns below have nothing to free; bytes are attached only
  // in take_signature.
  document_signature_t sig = {};
  networkstatus_voter_info_t *voter = nullptr;
  const int r = read_signature_line(ns, tok, &sig, &voter);
  if (r <= 0)
    return r;
  // A vote or opinion must be signed by the identity in its own certificate. The type is tested
  // first because no certificate is parsed for a consensus, and ns->cert is then null.
  if (ns->type != NS_TYPE_CONSENSUS &&
      memcmp(sig.identity_digest, ns->cert->cache_info.identity_digest,
             DIGEST_LEN)) {
    log_warn(LD_DIR, "Digest mismatch between declared and actual on "
                     "network-status vote.");
    return -1;
  }
  // Same voter and same algorithm is a duplicate: the first is kept and parsing goes on. One voter
  // may still have both a SHA-1 and a SHA-256 signature. Testing this before take_signature avoids
  // copying bytes that would then be dropped.
  if (has_signature_of(voter, sig.alg)) {
    log_fn(get_protocol_warning_severity_level(), LD_DIR,
           "We received a networkstatus that contains two signatures from "
           "the same voter with the same algorithm. Ignoring the second "
           "signature.");
    return 0;
  }
  if (take_signature(ns, tok, &sig) < 0)
    return -1;
  // A shallow copy: the stored record takes over the signature pointer held by the local one.
  smartlist_add(voter->sigs, vek_memdup(&sig, sizeof(sig)));
  ++*n_stored;
  return 0;
}

}  // namespace

int ns_parse_footer(networkstatus_t *ns, smartlist_t *tokens) {
  if (check_footer_order(tokens) < 0 || parse_weights(ns, tokens) < 0)
    return -1;
  int n_stored = 0;
  for (int i = 0; i < smartlist_len(tokens); ++i) {
    auto *tok = static_cast<directory_token_t *>(smartlist_get(tokens, i));
    if (tok->tp == K_DIRECTORY_SIGNATURE &&
        parse_signature(ns, tok, &n_stored) < 0)
      return -1;
  }
  if (smartlist_len(tokens) == 0 || n_stored == 0) {
    log_warn(LD_DIR, "No signatures on networkstatus document.");
    return -1;
  }
  // Counts stored signatures, so an ignored duplicate does not fail a vote, while signatures under
  // two algorithms do.
  if (ns->type == NS_TYPE_VOTE && n_stored > 1) {
    log_warn(LD_DIR,
             "Received more than one signature on a network-status vote.");
    return -1;
  }
  return 0;
}
