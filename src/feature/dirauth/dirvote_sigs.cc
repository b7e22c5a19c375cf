// Writing signature sections and detached documents, and taking another
// authority's signatures onto our copy of the consensus.
#include "feature/dirauth/dirvote_sigs.h"

#include <cstring>
#include <string>

#include "feature/dirparse/detached_sigs_parse.h"
#include "feature/nodelist/authcert.h"
#include "feature/nodelist/authority_cert_st.h"
#include "feature/nodelist/consensus_lookup.h"
#include "feature/nodelist/document_signature_st.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/networkstatus_st.h"
#include "feature/nodelist/networkstatus_voter_info_st.h"
#include "lib/container/smartlist.h"
#include "lib/encoding/binascii.h"
#include "lib/encoding/time_fmt.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_foreach.h"

namespace {

// Turns the signatures of a consensus into text, and merges signatures received from another
// authority into a parsed consensus. On the way out, networkstatus_get_detached_signatures writes
// digests and validity times, then appends the signature items that
// networkstatus_format_signatures makes for each flavour. On the way in,
// networkstatus_add_detached_signatures first checks that those times and digests fit our
// consensus, then passes each signature to add_one, which finds its voter and stores a copy if it
// improves on what the voter has. No state is kept between calls.
std::string hex(const char *digest, size_t len) {
  std::string out(2 * len + 1, '\0');
  base16_encode(out.data(), out.size(), digest, len);
  out.pop_back();
  return out;
}

std::string signature_block(const document_signature_t *sig) {
  // The extra byte is for the terminating NUL, which the resize cuts off again. The END line
  // relies on the multiline encoding finishing with a newline. A failed encoding leaves the block
  // without a body.
  std::string b64(base64_encode_size(sig->signature_len,
                                     BASE64_ENCODE_MULTILINE) + 1, '\0');
  const int n = base64_encode(b64.data(), b64.size(), sig->signature,
                              sig->signature_len, BASE64_ENCODE_MULTILINE);
  b64.resize(n < 0 ? 0 : size_t(n));
  return "-----BEGIN SIGNATURE-----\n" + b64 + "-----END SIGNATURE-----\n";
}

// An all-zero digest stands for one that was not given.
bool digest_is_zero(const char *d, size_t len) {
  for (size_t i = 0; i < len; ++i)
    if (d[i])
      return false;
  return true;
}

// Compares the validity times; the mismatch message, or null.
const char *times_mismatch(const networkstatus_t *target,
                           const ns_detached_signatures_t *sigs) {
  if (target->valid_after != sigs->valid_after)
    return "Valid-After times do not match when adding detached signatures "
           "to consensus";
  if (target->fresh_until != sigs->fresh_until)
    return "Fresh-until times do not match when adding detached signatures "
           "to consensus";
  if (target->valid_until != sigs->valid_until)
    return "Valid-until times do not match when adding detached signatures "
           "to consensus";
  return nullptr;
}

// Whether SIG, from a voter of TARGET, is worth keeping; checks it when
// its certificate is known.
bool worth_adding(const networkstatus_t *target, document_signature_t *sig,
                  const document_signature_t *old) {
  // A signature already marked good or bad is not checked again. Without its certificate it stays
  // unmarked, neither good nor bad.
  if (!sig->good_signature && !sig->bad_signature) {
    if (const authority_cert_t *cert = authority_cert_get_by_digests(
            sig->identity_digest, sig->signing_key_digest))
      networkstatus_check_document_signature(target, sig, cert);
  }
  // A good signature is always kept. Any other is kept only when the voter has none for the
  // algorithm or has a bad one, so an unchecked signature never replaces another unchecked one.
  return sig->good_signature || !old || old->bad_signature;
}

// Gives 1 when the signature was stored and 0 when it was passed over, so the caller can sum the
// results; an unknown voter is not an error.
int add_one(networkstatus_t *target, document_signature_t *sig,
            const char *source, int severity) {
  const char *alg = crypto_digest_algorithm_get_name(sig->alg);
  const std::string id = hex(sig->identity_digest, DIGEST_LEN);
  log_info(LD_DIR, "Looking at signature from %s using %s", id.c_str(), alg);
  networkstatus_voter_info_t *voter =
      networkstatus_get_voter_by_id(target, sig->identity_digest);
  if (!voter) {
    log_info(LD_DIR, "We do not know any voter with ID %s", id.c_str());
    return 0;
  }
  // The lookup is by algorithm, so a voter's signatures under different algorithms do not displace
  // each other.
  document_signature_t *old = networkstatus_get_voter_sig_by_alg(voter, sig->alg);
  if (old && old->good_signature) {
    log_info(LD_DIR, "We already have a good signature from %s using %s",
             id.c_str(), alg);
    return 0;
  }
  if (!worth_adding(target, sig, old)) {
    log_info(LD_DIR, "Not adding signature from %s", id.c_str());
    return 0;
  }
  log_info(LD_DIR, "Adding signature from %s with %s", id.c_str(), alg);
  log_fn(severity, LD_DIR, "Added a signature for %s from %s.",
         voter->nickname, source);
  // The old signature leaves the list before it is freed, so the list never holds a dangling
  // pointer and the voter keeps one signature for this algorithm.
  if (old) {
    smartlist_remove(voter->sigs, old);
    document_signature_free(old);
  }
  // A copy is stored because SIG still belongs to the received document, which its owner frees
  // later.
  smartlist_add(voter->sigs, document_signature_dup(sig));
  return 1;
}

}  // namespace

char *networkstatus_format_signatures(const networkstatus_t *consensus,
                                      int for_detached_signatures) {
  const bool ns = consensus->flavor == FLAV_NS;
  const char *keyword = for_detached_signatures && !ns ? "additional-signature"
                                                       : "directory-signature";
  const char *flavor = networkstatus_get_flavor_name(consensus->flavor);
  std::string out;
  for (const networkstatus_voter_info_t *v :
       smartlist_items<const networkstatus_voter_info_t>(consensus->voters)) {
    for (const document_signature_t *sig :
         smartlist_items<const document_signature_t>(v->sigs)) {
      // Only signatures known to be bad are left out. An unchecked one is still written, as a
      // reader that has the certificate can check it.
      if (!sig->signature || sig->bad_signature)
        continue;
      const std::string id = hex(v->identity_digest, DIGEST_LEN);
      const std::string sk = hex(sig->signing_key_digest, DIGEST_LEN);
      out += keyword;
      // The ns form names neither flavour nor algorithm. With ID and SK for the two digests, the
      // item lines are "directory-signature ID SK" for ns, "directory-signature sha256 ID SK" for
      // a SHA-256 microdesc consensus, and "additional-signature microdesc sha256 ID SK" for the
      // same in a detached document.
      if (!ns) {
        if (for_detached_signatures)
          out += std::string(" ") + flavor;
        out += std::string(" ") + crypto_digest_algorithm_get_name(sig->alg);
      }
      out += " " + id + " " + sk + "\n" + signature_block(sig);
    }
  }
  return out.empty() ? nullptr : vek_strdup(out.c_str());
}

char *networkstatus_get_detached_signatures(
    networkstatus_t *const consensuses[2]) {
  const networkstatus_t *ns = consensuses[FLAV_NS];
  if (!ns) {
    log_warn(LD_BUG, "No NS consensus given.");
    return nullptr;
  }
  // The opening lines tie the document to one ns consensus; the receiver compares the three times
  // in times_mismatch and the digest after them.
  std::string out = "consensus-digest " +
                    hex(ns->digests.d[DIGEST_SHA1], DIGEST_LEN) +
                    "\nvalid-after " + iso_time_string(ns->valid_after) +
                    "\nfresh-until " + iso_time_string(ns->fresh_until) +
                    "\nvalid-until " + iso_time_string(ns->valid_until) + "\n";
  for (int f = 0; f < 2; ++f) {
    const networkstatus_t *c = consensuses[f];
    if (!c || f == FLAV_NS)
      continue;
    vek_assert(c->type == NS_TYPE_CONSENSUS);
    if (!digest_is_zero(c->digests.d[DIGEST_SHA256], DIGEST256_LEN))
      out += std::string("additional-digest ") +
             networkstatus_get_flavor_name(c->flavor) + " sha256 " +
             hex(c->digests.d[DIGEST_SHA256], DIGEST256_LEN) + "\n";
  }
  // A second loop, so that every additional-digest line comes before the first signature. The ns
  // signatures follow last.
  for (int f = 0; f < 2; ++f) {
    const networkstatus_t *c = consensuses[f];
    if (!c || f == FLAV_NS)
      continue;
    char *section = networkstatus_format_signatures(c, 1);
    // A flavour that is present but has no signature to write fails the whole document, not just
    // its own section.
    if (!section) {
      log_warn(LD_DIR, "Couldn't format signatures");
      return nullptr;
    }
    out += section;
    vek_free(section);
  }
  char *section = networkstatus_format_signatures(ns, 1);
  if (!section)
    return nullptr;
  out += section;
  vek_free(section);
  return vek_strdup(out.c_str());
}

// The checks on the whole document come first, so a return of -1 leaves TARGET unchanged. After
// them each signature is judged alone, and one that is refused just does not count.
int networkstatus_add_detached_signatures(networkstatus_t *target,
                                          ns_detached_signatures_t *sigs,
                                          const char *source, int severity,
                                          const char **msg_out) {
  vek_assert(target->type == NS_TYPE_CONSENSUS);
  if (const char *mismatch = times_mismatch(target, sigs)) {
    *msg_out = mismatch;
    return -1;
  }
  const char *flavor = networkstatus_get_flavor_name(target->flavor);
  // Signatures and digests are filed by flavour name, so those for the other flavour are ignored
  // here.
  auto list = sigs->signatures.find(flavor);
  if (list == sigs->signatures.end()) {
    *msg_out = "No signatures for given consensus flavor";
    return -1;
  }
  auto digests = sigs->digests.find(flavor);
  if (digests == sigs->digests.end()) {
    *msg_out = "No digests for given consensus flavor";
    return -1;
  }
  bool any_digest = false;
  const digest_algorithm_t algs[] = {DIGEST_SHA1, DIGEST_SHA256};
  for (digest_algorithm_t alg : algs) {
    // The length follows the algorithm: 20 bytes for SHA-1 and 32 for SHA-256. A digest the sender
    // left out is skipped, but each one given must match ours, so a single mismatch rejects the
    // document even if the other digest agrees.
    const size_t len = alg == DIGEST_SHA1 ? DIGEST_LEN : DIGEST256_LEN;
    const char *given = digests->second.d[alg];
    if (digest_is_zero(given, len))
      continue;
    any_digest = true;
    if (memcmp(given, target->digests.d[alg], len)) {
      *msg_out = "Mismatched digest.";
      return -1;
    }
  }
  if (!any_digest)
    *msg_out = "No recognized digests for given consensus flavor";
  int added = 0;
  for (document_signature_t *sig : list->second)
    added += add_one(target, sig, source, severity);
  return added;
}
