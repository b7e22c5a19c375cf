// The consensus steps of a voting round and the signatures that arrive
// during it.
#include "feature/dirauth/dirvote_pending.h"

#include <cstring>
#include <string>
#include <vector>

#include "app/config/config.h"
#include "app/config/datadir.h"
#include "app/config/or_options_st.h"
#include "feature/dirauth/dirvote.h"
#include "feature/dirauth/dirvote_sigs.h"
#include "feature/dirauth/shared_random.h"
#include "feature/dircache/cached_dir_st.h"
#include "feature/dirclient/dirclient.h"
#include "feature/dircommon/directory.h"
#include "feature/dirparse/detached_sigs_parse.h"
#include "feature/dirparse/ns_parse.h"
#include "feature/nodelist/authority_cert_st.h"
#include "feature/nodelist/dirlist.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/networkstatus_st.h"
#include "feature/nodelist/routerinfo.h"
#include "feature/relay/router.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/err/util_bug.h"
#include "lib/fs/files.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_foreach.h"

namespace {

// Computes the ns and microdesc consensuses of a round from its votes, gathers other authorities'
// signatures onto them and installs those with enough signatures. dirvote_compute_consensuses
// builds both flavours in local slots and moves them to the shared pending array only once a
// detached-signatures document could be made from them. Signatures that arrive earlier wait in
// queued_signatures and are replayed right after that move; later ones go straight onto the
// pending pair. An addition updates the parsed consensus first, then the slot's body, then the
// stored detached document, which the getters hand out.
constexpr int kFlavors = 2;

// body and consensus stand for the same document and must change together: signatures are added to
// the parsed form, while the text is what gets served and installed. There is no destructor and a
// copy shares the pointer, so only one copy of a slot may ever be cleared.
struct pending_consensus_slot_t {
  std::string body;  // with every signature collected so far
  networkstatus_t *consensus = nullptr;  // owned
  bool exported = false;  // the transparency file is written
};

pending_consensus_slot_t pending[kFlavors];
// The detached-signatures document of the pending pair; empty stands for none.
std::string pending_consensus_signatures;
// Unparsed documents that came while no ns consensus was pending, in order of arrival.
std::vector<std::string> queued_signatures;

// The reset also drops exported, so the next consensus in this slot can be exported again.
void clear_slot(pending_consensus_slot_t *slot) {
  networkstatus_vote_free(slot->consensus);
  *slot = pending_consensus_slot_t();
}

const char *flavor_name(int f) {
  return networkstatus_get_flavor_name(consensus_flavor_t(f));
}

// A null list writes an empty file, and a failed write does not stop the round.
void write_votes_file(const smartlist_t *votes) {
  std::string all;
  if (votes)
    for (const pending_vote_t *pv :
         smartlist_items<const pending_vote_t>(votes))
      all.append(pv->vote_body->text, pv->vote_body->text_len);
  char *fname = get_datadir_fname("v3-status-votes");
  if (write_str_to_file(fname, all.c_str(), 0) == 0)
    log_debug(LD_DIR, "Wrote votes to disk (%s)!", fname);
  vek_free(fname);
}

// Looks at the flags a vote knows about, not at whether it gives Running to some relay; one such
// vote is enough.
bool someone_votes_running(const smartlist_t *votes) {
  for (const networkstatus_t *v : smartlist_items<const networkstatus_t>(votes))
    if (smartlist_contains_string(v->known_flags, "Running"))
      return true;
  return false;
}

// Our legacy identity digest and key, when we sign with one.
struct legacy_keys {
  // Filled only when key is set, so test key before reading it.
  char digest[DIGEST_LEN];
  crypto_pk_t *key = nullptr;
};

// Any missing piece (the option, the certificate, the key or the digest) leaves key null, so key
// alone tells the caller whether there is a legacy identity to sign with.
legacy_keys find_legacy_keys(void) {
  legacy_keys out;
  if (!get_options()->V3AuthUseLegacyKey)
    return out;
  const authority_cert_t *cert = get_my_v3_legacy_cert();
  crypto_pk_t *key = get_my_v3_legacy_signing_key();
  if (!cert || !key)
    return out;
  if (crypto_pk_get_digest(cert->identity_key, out.digest) < 0) {
    log_warn(LD_BUG, "Unable to compute digest of legacy v3 identity key");
    return out;
  }
  out.key = key;
  return out;
}

// Computes and parses one flavour into SLOT; false (logged) when it fails.
bool compute_flavor(smartlist_t *votes, int flavor,
                    const authority_cert_t *cert, const legacy_keys &legacy,
                    pending_consensus_slot_t *slot) {
  char *text = networkstatus_compute_consensus(
      votes, get_n_authorities(V3_DIRINFO), cert->identity_key,
      get_my_v3_authority_signing_key(), legacy.key ? legacy.digest : nullptr,
      legacy.key, consensus_flavor_t(flavor));
  if (!text) {
    log_warn(LD_DIR, "Couldn't generate a %s consensus at all!",
             flavor_name(flavor));
    return false;
  }
  // Our own text is parsed back because later signatures are added to the parsed form; text that
  // does not parse is useless and is dropped.
  networkstatus_t *c = networkstatus_parse_vote_from_string(
      text, strlen(text), nullptr, NS_TYPE_CONSENSUS);
  if (!c) {
    log_warn(LD_DIR, "Couldn't parse %s consensus we generated!",
             flavor_name(flavor));
    vek_free(text);
    return false;
  }
  (void)networkstatus_check_consensus_signature(c, -1);
  // The slot is touched only after both steps worked, so a failed flavour leaves it empty with a
  // null consensus.
  slot->body = text;
  slot->consensus = c;
  vek_free(text);
  return true;
}

void apply_queued_signatures(void) {
  int added = 0;
  std::vector<std::string> queue;
  // The queue is emptied before the loop because dirvote_add_signatures can append to
  // queued_signatures, and growing a vector while iterating over it would invalidate the loop.
  queue.swap(queued_signatures);
  for (const std::string &body : queue) {
    const char *msg = nullptr;
    // A document that is refused is logged and the rest are still tried.
    const int r = dirvote_add_signatures(body.c_str(), "pending", &msg);
    if (r >= 0)
      added += r;
    else
      log_warn(LD_DIR, "Could not add queued signature to new consensus: %s",
               msg ? msg : "(unknown)");
  }
  if (added)
    log_notice(LD_DIR, "Added %d pending signatures while building consensus.",
               added);
}

// Replaces BODY's signature section with the one of its consensus.
bool rewrite_signatures(pending_consensus_slot_t *slot) {
  char *section = networkstatus_format_signatures(slot->consensus, 0);
  if (!section)
    return false;
  // The leading newline makes the match start a line, so the keyword inside other text is not
  // taken for it. With the newline at offset 500, the body is cut to 501 bytes: the newline stays
  // and the new section starts right after it.
  size_t at = slot->body.find("\ndirectory-signature ");
  vek_assert(at != std::string::npos);
  slot->body.resize(at + 1);
  slot->body += section;
  vek_free(section);
  // Parsed only to assert that the new text is still readable; the slot keeps its own consensus,
  // which already holds the signatures.
  networkstatus_t *back = networkstatus_parse_vote_from_string(
      slot->body.data(), slot->body.size(), nullptr, NS_TYPE_CONSENSUS);
  vek_assert(back);
  networkstatus_vote_free(back);
  return true;
}

void export_transparency_file(pending_consensus_slot_t *slot, int flavor) {
  // Runs at most once per slot, and not before the consensus has enough signatures.
  if (slot->exported ||
      networkstatus_check_consensus_signature(slot->consensus, -1) < 0)
    return;
  const std::string from = std::string("my-consensus-") + flavor_name(flavor);
  const std::string to =
      std::string("consensus-transparency-") + flavor_name(flavor);
  char *src = get_datadir_fname(from.c_str());
  char *dst = get_datadir_fname(to.c_str());
  (void)replace_file(src, dst);
  log_notice(LD_DIR, "Exported consensus transparency file %s.", dst);
  vek_free(src);
  vek_free(dst);
  slot->exported = true;
}

// Adds SIGS to the pending consensus of FLAVOR: the number added, or -1.
int add_to_pending(int flavor, ns_detached_signatures_t *sigs,
                   const char *source, const char **msg_out) {
  pending_consensus_slot_t *slot = &pending[flavor];
  // One document usually serves both flavours; only the ns additions are logged at notice level.
  const int severity = flavor == FLAV_NS ? LOG_NOTICE : LOG_INFO;
  auto list = sigs->signatures.find(flavor_name(flavor));
  log_info(LD_DIR, "Have %d signatures for adding to %s consensus.",
           list == sigs->signatures.end() ? 0 : int(list->second.size()),
           flavor_name(flavor));
  const int r = networkstatus_add_detached_signatures(
      slot->consensus, sigs, source, severity, msg_out);
  if (r < 0) {
    log_fn(get_protocol_warning_severity_level(), LD_DIR,
           "Unable to add signatures to consensus: %s",
           *msg_out ? *msg_out : "(unknown)");
    return -1;
  }
  log_info(LD_DIR, "Added %d signatures to consensus.", r);
  // Zero is not an error: the document matched, but held nothing we wanted, so the body needs no
  // rewrite.
  if (!r) {
    *msg_out = "Signatures ignored";
    return 0;
  }
  if (!rewrite_signatures(slot)) {
    *msg_out = "No signatures to add";
    return r;
  }
  *msg_out = "Signatures added";
  export_transparency_file(slot, flavor);
  return r;
}

// Replaces the stored document only when a new one could be made.
bool make_detached_signatures(void) {
  networkstatus_t *pair[kFlavors] = {pending[0].consensus,
                                     pending[1].consensus};
  char *text = networkstatus_get_detached_signatures(pair);
  if (!text)
    return false;
  pending_consensus_signatures = text;
  vek_free(text);
  return true;
}

// Adds the signatures of BODY to every pending flavour.
int add_to_all_pending(const char *body, const char *source,
                       const char **msg_out) {
  ns_detached_signatures_t *sigs =
      networkstatus_parse_detached_signatures(body, nullptr);
  if (!sigs) {
    *msg_out = "Couldn't parse detached signatures.";
    return -1;
  }
  int added = 0, errors = 0;
  for (int f = 0; f < kFlavors; ++f) {
    // A flavour we failed to compute is passed over and does not count as an error.
    if (!pending[f].consensus)
      continue;
    const int r = add_to_pending(f, sigs, source, msg_out);
    if (r < 0)
      ++errors;
    else
      added += r;
  }
  // Safe to free here, because add_one stores copies of the signatures it keeps.
  ns_detached_signatures_free(sigs);
  // One flavour's failure is hidden by the other's success: 2 signatures added to ns and -1 for
  // microdesc return 2. Only errors with nothing added give -1.
  if (errors && !added) {
    if (!*msg_out)
      *msg_out = "Unrecognized error while adding detached signatures.";
    return -1;
  }
  // The stored document is rebuilt so that authorities asking us for it also get the signatures
  // just added.
  if (added && pending[FLAV_NS].consensus) {
    const std::string old = pending_consensus_signatures;
    if (!make_detached_signatures())
      pending_consensus_signatures = old;
  }
  return added;
}

}  // namespace

// Both early returns leave the pending pair, its detached document and the queue as they were. The
// local votes list only borrows the votes, so freeing it leaves them with the caller.
void dirvote_compute_consensuses(const smartlist_t *votes_in) {
  smartlist_t *votes = smartlist_new();
  if (votes_in)
    for (const pending_vote_t *pv :
         smartlist_items<const pending_vote_t>(votes_in))
      smartlist_add(votes, pv->vote);
  write_votes_file(votes_in);
  const int n = get_n_authorities(V3_DIRINFO);
  const authority_cert_t *cert = get_my_v3_authority_cert();
  pending_consensus_slot_t fresh[kFlavors];
  bool any = false;
  // More than half of all known authorities must have voted, not half of those heard from: with 9
  // authorities, 4 votes are refused and 5 go on.
  if (smartlist_len(votes) <= n / 2) {
    log_warn(LD_DIR,
             "We don't have enough votes to generate a consensus: %d of %d",
             smartlist_len(votes), n / 2 + 1);
  } else if (!someone_votes_running(votes)) {
    log_warn(LD_DIR,
             "Nobody has voted on the Running flag. Generating and "
             "publishing a consensus without Running nodes would make many "
             "clients stop working. Not generating a consensus!");
  } else if (!cert) {
    log_warn(LD_DIR, "Can't generate consensus without a certificate.");
  } else {
    const legacy_keys legacy = find_legacy_keys();
    // One flavour that works is enough to go on here, but the detached document below still needs
    // the ns one.
    for (int f = 0; f < kFlavors; ++f)
      any |= compute_flavor(votes, f, cert, legacy, &fresh[f]);
    if (!any)
      log_warn(LD_DIR, "Couldn't generate any consensus flavors at all.");
  }
  smartlist_free(votes);
  if (!any)
    return;
  networkstatus_t *pair[kFlavors] = {fresh[0].consensus, fresh[1].consensus};
  // This gives null without an ns consensus, so a microdesc consensus on its own is discarded
  // here.
  char *detached = networkstatus_get_detached_signatures(pair);
  if (!detached) {
    log_warn(LD_DIR, "Couldn't extract signatures.");
    for (pending_consensus_slot_t &s : fresh)
      clear_slot(&s);
    return;
  }
  for (int f = 0; f < kFlavors; ++f) {
    // The old consensus is freed before its pointer is overwritten. From the copy on, pending owns
    // the new one, so fresh must not be cleared after this loop.
    clear_slot(&pending[f]);
    pending[f] = fresh[f];
  }
  pending_consensus_signatures = detached;
  vek_free(detached);
  // The replay needs the pair in place, or the signatures would be queued again. It comes before
  // the upload so that the posted document includes what it added.
  apply_queued_signatures();
  log_notice(LD_DIR, "Consensus computed; uploading signature(s)");
  directory_post_to_dirservers(DIR_PURPOSE_UPLOAD_SIGNATURES,
                               ROUTER_PURPOSE_GENERAL, V3_DIRINFO,
                               pending_consensus_signatures.c_str(),
                               pending_consensus_signatures.size(), 0);
  log_notice(LD_DIR, "Signature(s) posted.");
}

void dirvote_fetch_missing_signatures(void) {
  for (pending_consensus_slot_t &slot : pending) {
    // A result other than 1 means that some signature is still missing. One request covers both
    // flavours, as a detached document carries both, so the loop stops at the first that needs it.
    if (slot.consensus &&
        networkstatus_check_consensus_signature(slot.consensus, -1) != 1) {
      directory_get_from_all_authorities(DIR_PURPOSE_FETCH_DETACHED_SIGNATURES,
                                         ROUTER_PURPOSE_GENERAL, nullptr);
      return;
    }
  }
}

void dirvote_publish_consensus(void) {
  for (int f = 0; f < kFlavors; ++f) {
    pending_consensus_slot_t &slot = pending[f];
    // A negative result means too few signatures. Each flavour is judged alone, so one can be
    // published while the other is not.
    if (!slot.consensus ||
        networkstatus_check_consensus_signature(slot.consensus, 1) < 0) {
      log_warn(LD_DIR, "Not enough info to publish pending %s consensus",
               flavor_name(f));
      continue;
    }
    if (networkstatus_set_current_consensus(slot.body.data(), slot.body.size(),
                                            flavor_name(f), 0, nullptr) == 0)
      log_notice(LD_DIR, "Published %s consensus", flavor_name(f));
    else
      log_warn(LD_DIR, "Error publishing %s consensus", flavor_name(f));
  }
}

void dirvote_clear_pending(void) {
  // The queue is dropped as well, so call this only when signatures still waiting there are no
  // longer wanted.
  for (pending_consensus_slot_t &slot : pending)
    clear_slot(&slot);
  pending_consensus_signatures.clear();
  queued_signatures.clear();
}

int dirvote_add_signatures(const char *detached_signatures_body,
                           const char *source, const char **msg_out) {
  *msg_out = nullptr;
  // The ns slot decides for both flavours, because a pair is only ever made pending with an ns
  // consensus in it.
  if (pending[FLAV_NS].consensus) {
    log_notice(LD_DIR,
               "Got a signature from %s. Adding it to the pending consensus.",
               source);
    return add_to_all_pending(detached_signatures_body, source, msg_out);
  }
  log_notice(LD_DIR,
             "Got a signature from %s. Queuing it for the next consensus.",
             source);
  queued_signatures.emplace_back(detached_signatures_body);
  *msg_out = "Signature queued";
  return 0;
}

const char *dirvote_get_pending_consensus(consensus_flavor_t flav) {
  vek_assert(flav == FLAV_NS || flav == FLAV_MICRODESC);
  // The pointer is into the slot's own string and holds only until the body is next changed or
  // cleared.
  return pending[flav].consensus ? pending[flav].body.c_str() : nullptr;
}

const char *dirvote_get_pending_detached_signatures(void) {
  return pending_consensus_signatures.empty()
             ? nullptr
             : pending_consensus_signatures.c_str();
}
