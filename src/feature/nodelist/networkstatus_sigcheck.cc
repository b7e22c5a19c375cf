// Checking the signatures of a consensus: one at a time against a
// certificate, and all of them counted against the configured authorities.
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "feature/nodelist/authcert.h"
#include "feature/nodelist/authority_cert_st.h"
#include "feature/nodelist/dir_server_st.h"
#include "feature/nodelist/dirlist.h"
#include "feature/nodelist/document_signature_st.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/networkstatus_st.h"
#include "feature/nodelist/networkstatus_voter_info_st.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/binascii.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/smartlist_core/smartlist_foreach.h"

namespace {

// What counting found, voter by voter.
struct sig_tally {
  // Each voter adds to exactly one of these counts, except that n_dl_failed is a subset of
  // n_missing_key. They count voters, not signatures.
  int n_good = 0, n_bad = 0, n_missing_key = 0, n_dl_failed = 0;
  int n_unknown = 0, n_no_signature = 0;
  std::vector<std::string> good_names, unsigned_names;
  // Filled once per signature, so a voter with several such signatures appears, and is logged,
  // several times.
  std::vector<const networkstatus_voter_info_t *> unrecognized, need_certs;
  std::vector<const dir_server_t *> missing_authorities;
};

// Per-voter counts of its signatures.
struct voter_sigs {
  // A voter may carry several signatures; classify_voter() reduces these counts to one outcome.
  int good = 0, bad = 0, missing_key = 0, dl_failed = 0, unknown = 0;
};

// Checks SIG of VOTER unless it already has a verdict; counts it in VS.
void count_signature(const networkstatus_t *ns,
                     const networkstatus_voter_info_t *voter,
                     document_signature_t *sig, voter_sigs *vs,
                     sig_tally *tally) {
  // A verdict from an earlier call is reused, so counting again after new certificates arrive
  // checks only the signatures still undecided. A signature without data skips the check and adds
  // to no count.
  if (!sig->good_signature && !sig->bad_signature && sig->signature) {
    if (!trusteddirserver_get_by_v3_auth_digest(sig->identity_digest)) {
      tally->unrecognized.push_back(voter);
      ++vs->unknown;
      return;
    }
    // No certificate, an expired one and one that doesn't match the signature all come to the same
    // thing: another certificate is needed. The signature keeps no verdict, so a later call can
    // try it again.
    const authority_cert_t *cert = authority_cert_get_by_digests(
        sig->identity_digest, sig->signing_key_digest);
    if (!cert || cert->expires < time(nullptr) ||
        networkstatus_check_document_signature(ns, sig, cert) < 0) {
      tally->need_certs.push_back(voter);
      ++vs->missing_key;
      if (authority_cert_dl_looks_uncertain(sig->identity_digest))
        ++vs->dl_failed;
      return;
    }
  }
  if (sig->good_signature)
    ++vs->good;
  else if (sig->bad_signature)
    ++vs->bad;
}

// The first match wins, from good down to unsigned. One good signature is enough: a voter with one
// good and one bad counts as good, and one with a bad and an uncheckable signature counts as bad.
void classify_voter(const networkstatus_voter_info_t *voter,
                    const voter_sigs &vs, sig_tally *tally) {
  if (vs.good) {
    ++tally->n_good;
    tally->good_names.emplace_back(voter->nickname);
  } else if (vs.bad) {
    ++tally->n_bad;
  } else if (vs.missing_key) {
    ++tally->n_missing_key;
    if (vs.dl_failed)
      ++tally->n_dl_failed;
  } else if (vs.unknown) {
    ++tally->n_unknown;
  } else {
    ++tally->n_no_signature;
    tally->unsigned_names.emplace_back(voter->nickname);
  }
}

bool is_voter(const networkstatus_t *ns, const char *v3_digest) {
  for (const networkstatus_voter_info_t *v :
       smartlist_items<networkstatus_voter_info_t>(ns->voters)) {
    if (!memcmp(v->identity_digest, v3_digest, DIGEST_LEN))
      return true;
  }
  return false;
}

// Goes the opposite way from the signature count: it starts from the configured v3 authorities and
// looks for those the consensus has no voter entry for. The result is only logged and doesn't
// affect the verdict.
void find_missing_authorities(const networkstatus_t *ns, sig_tally *tally) {
  for (const dir_server_t *ds :
       smartlist_items<dir_server_t>(router_get_trusted_dir_servers())) {
    if ((ds->type & V3_DIRINFO) && !is_voter(ns, ds->v3_identity_digest))
      tally->missing_authorities.push_back(ds);
  }
}

std::string joined(const std::vector<std::string> &names) {
  std::string out;
  for (const std::string &n : names)
    out += (out.empty() ? "" : " ") + n;
  return out;
}

void log_voter_line(int severity, const char *what,
                    const networkstatus_voter_info_t *v) {
  log_fn(severity, LD_DIR, "%s '%s' at %s:%u (contact %s; identity %s)", what,
         v->nickname, v->address, unsigned(v->ipv4_dirport),
         v->contact ? v->contact : "n/a",
         base16_string(v->identity_digest, DIGEST_LEN).c_str());
}

std::string summary_line(const networkstatus_t *ns, const sig_tally &t,
                         int n_required) {
  std::string s = "A consensus needs " + std::to_string(n_required) +
                  " good signatures from recognized authorities for us to "
                  "accept it. This " +
                  networkstatus_get_flavor_name(ns->flavor) + " one has " +
                  std::to_string(t.n_good) + " (" + joined(t.good_names) +
                  ").";
  // The counts are appended on their own: g++ 12 warns falsely at -O3 on
  // " " + a temporary string.
  if (t.n_no_signature) {
    s += ' ';
    s += std::to_string(t.n_no_signature) + " (" + joined(t.unsigned_names) +
         ") of the authorities we know didn't sign it.";
  }
  if (t.n_unknown)
    s += " It has " + std::to_string(t.n_unknown) +
         " signatures from authorities we don't recognize.";
  if (t.n_bad) {
    s += ' ';
    s += std::to_string(t.n_bad) +
         " of the signatures on it didn't verify correctly.";
  }
  if (t.n_missing_key)
    s += " We were unable to check " + std::to_string(t.n_missing_key) +
         " of the signatures, because we were missing the keys.";
  return s;
}

// A negative warn silences everything and 2 or more forces warnings. In between, the severity
// depends on whether the signatures could still suffice.
void log_tally(const networkstatus_t *ns, const sig_tally &t, int warn,
               int n_required) {
  if (warn < 0)
    return;
  // Keys whose download looks doubtful are not hoped for. With 5 required, 3 good and 3 missing
  // keys, 2 of them doubtful, 3 + 3 - 2 = 4 falls short and warns; with 1 doubtful, 5 is enough
  // and it stays at info.
  const int severity =
      (warn >= 2 || t.n_good + t.n_missing_key - t.n_dl_failed < n_required)
          ? LOG_WARN
          : LOG_INFO;
  for (const networkstatus_voter_info_t *v : t.unrecognized)
    log_voter_line(severity, "Consensus includes unrecognized authority", v);
  for (const networkstatus_voter_info_t *v : t.need_certs)
    log_voter_line(severity,
                   "Looks like we need to download a new certificate from "
                   "authority",
                   v);
  for (const dir_server_t *ds : t.missing_authorities)
    log_fn(severity, LD_DIR,
           "Consensus does not include configured authority '%s' at %s:%u "
           "(identity %s)",
           ds->nickname, ds->address, unsigned(ds->ipv4_dirport),
           base16_string(ds->v3_identity_digest, DIGEST_LEN).c_str());
  log_fn(severity, LD_DIR, "%s", summary_line(ns, t, n_required).c_str());
}

}  // namespace

// Returns -1 when the certificate doesn't belong to this signature, leaving SIG untouched.
// Otherwise it returns 0 and records the verdict in SIG, so 0 means "decided", not "good"; callers
// must read the flags.
int networkstatus_check_document_signature(const networkstatus_t *consensus,
                                           document_signature_t *sig,
                                           const authority_cert_t *cert) {
  char key_digest[DIGEST_LEN];
  // The digest is computed from the key itself and compared with the one the signature names; the
  // identity must match too. Without this, a signature tried against the wrong key would be marked
  // bad for good.
  if (crypto_pk_get_digest(cert->signing_key, key_digest) < 0 ||
      memcmp(key_digest, sig->signing_key_digest, DIGEST_LEN) ||
      memcmp(sig->identity_digest, cert->cache_info.identity_digest,
             DIGEST_LEN))
    return -1;
  // A denylisted key gives a final bad verdict instead of -1, so the voter isn't counted as one
  // whose certificate is still needed.
  if (authority_cert_is_denylisted(cert)) {
    log_warn(LD_DIR,
             "Ignoring a consensus signature made with deprecated signing "
             "key %s",
             base16_string(cert->signing_key_digest, DIGEST_LEN).c_str());
    sig->bad_signature = 1;
    return 0;
  }
  const size_t dlen = sig->alg == DIGEST_SHA1 ? DIGEST_LEN : DIGEST256_LEN;
  // Sized to the key's modulus, the room that the recovered signature contents can need.
  std::string opened(crypto_pk_keysize(cert->signing_key), '\0');
  const int n = crypto_pk_public_checksig(cert->signing_key, opened.data(),
                                          opened.size(), sig->signature,
                                          sig->signature_len);
  // The recovered bytes must cover the whole digest before they are compared; a shorter result
  // would match against the buffer's zero filling. The digest is the one made with the signature's
  // own algorithm.
  if (n < 0 || size_t(n) < dlen ||
      memcmp(opened.data(), consensus->digests.d[sig->alg], dlen)) {
    log_warn(LD_DIR, "Got a bad signature on a networkstatus vote");
    sig->bad_signature = 1;
  } else {
    sig->good_signature = 1;
  }
  return 0;
}

// Returns 1 if every authority signed well, 0 if enough did, -1 if missing keys could still make
// it enough, and -2 if even those can't. Verdicts stay in the signatures, so calling again after
// fetching certificates continues from there.
int networkstatus_check_consensus_signature(networkstatus_t *consensus,
                                            int warn) {
  vek_assert(consensus->type == NS_TYPE_CONSENSUS);
  const int n_authorities = get_n_authorities(V3_DIRINFO);
  // A strict majority of the configured authorities, not of the voters listed: 9 authorities need
  // 9 / 2 + 1 = 5, and so do 8.
  const int n_required = n_authorities / 2 + 1;
  sig_tally tally;
  for (networkstatus_voter_info_t *voter :
       smartlist_items<networkstatus_voter_info_t>(consensus->voters)) {
    voter_sigs vs;
    for (document_signature_t *sig :
         smartlist_items<document_signature_t>(voter->sigs))
      count_signature(consensus, voter, sig, &vs, &tally);
    classify_voter(voter, vs, &tally);
  }
  find_missing_authorities(consensus, &tally);
  log_tally(consensus, tally, warn, n_required);
  if (tally.n_good == n_authorities)
    return 1;
  if (tally.n_good >= n_required)
    return 0;
  // With 5 required, 3 good and 2 missing keys give -1, which is worth waiting for; 3 good and 1
  // missing give -2.
  if (tally.n_good + tally.n_missing_key >= n_required)
    return -1;
  return -2;
}
