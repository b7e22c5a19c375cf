// Deciding what to do with an offered consensus: refuse it, keep it
// waiting for the certificates of its signers, or install it.
#include <cstring>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "feature/dirparse/ns_parse.h"
#include "feature/nodelist/authcert.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/networkstatus_internal.h"
#include "feature/nodelist/networkstatus_st.h"
#include "lib/fs/files.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/wallclock/approx_time.h"

namespace {

// How long after its end a cached consensus is still worth loading.
constexpr time_t CACHED_CONSENSUS_MAX_AGE = 60 * 60 * 24 * 5;

// True (after an info line) when C is the current consensus again, or not
// newer than it.
bool same_or_older(const networkstatus_t *current, const networkstatus_t *c,
                   const char *flavor) {
  if (!current)
    return false;
  if (!memcmp(&current->digests, &c->digests, sizeof(c->digests))) {
    log_info(LD_DIR, "Got a %s consensus we already have", flavor);
    return true;
  }
  // A current consensus whose valid_after is zero cannot be ranked, so all but a duplicate pass.
  // Otherwise equal times refuse too: against a current 5000, 5000 is refused and 5001 goes on.
  if (current->valid_after && c->valid_after <= current->valid_after) {
    log_info(LD_DIR, "Got a %s consensus at least as old as the one we have",
             flavor);
    return true;
  }
  return false;
}

// Keeps C waiting for certificates in place of the flavour's waiting one.
void keep_waiting(networkstatus_t *c, const ns_offer_t &offer,
                  const char *unverified_fname) {
  consensus_waiting_for_certs_t &waiting =
      networkstatus_waiting_slot(c->flavor);
  // C was parsed afresh for this offer, so freeing the earlier waiting consensus cannot free C.
  // The slot owns C from here on.
  networkstatus_vote_free(waiting.consensus);
  waiting.consensus = c;
  // The fetch planner holds back this flavour's downloads for 1200 seconds from set_at, or until
  // valid_until if that is sooner: a wait begun at 1000 holds through 2199. Clearing dl_failed
  // lets the new wait count a failure of its own.
  waiting.set_at = offer.now;
  waiting.dl_failed = false;
  // Text from our own cache is already on disk. Other text is saved so that it can be offered
  // again from the file once certificates arrive.
  if (!(offer.flags & CONSENSUS_FROM_CACHE))
    write_bytes_to_file(unverified_fname, offer.text, offer.len, 1);
  if (!(offer.flags & CONSENSUS_NO_CERT_FETCH))
    authority_certs_fetch_missing(c, offer.now, offer.source_dir);
}

// The flavour C is to be stored as, or -1 (refused) after the warning.
int resolve_flavor(const networkstatus_t *c, consensus_flavor_t named,
                   unsigned flags) {
  if (c->flavor == named)
    return named;
  if (flags & CONSENSUS_REQUIRE_FLAVOR) {
    log_warn(LD_DIR, "Got consensus with unexpected flavor %s (wanted %s)",
             networkstatus_get_flavor_name(c->flavor),
             networkstatus_get_flavor_name(named));
    return -1;
  }
  // The flavour found in the text wins over the named one: a document offered as ns that parses as
  // microdesc goes on as microdesc, and its slots and file names follow.
  return c->flavor;
}

// Steps that may refuse C before its signatures are counted: -1 refuses.
int check_interest(networkstatus_t *c, consensus_flavor_t named,
                   const ns_offer_t &offer, bool *protocols_checked) {
  const unsigned flags = offer.flags;
  // Done ahead of every refusal below, so that a cached consensus requiring a protocol this build
  // lacks is noticed even if it is expired or unwanted. The flag later tells networkstatus_install
  // that the check was made.
  if ((flags & CONSENSUS_FROM_CACHE) && !(flags & CONSENSUS_WAITED_FOR_CERTS)) {
    networkstatus_check_required_protocols(c);
    *protocols_checked = true;
  }
  const int flav = resolve_flavor(c, named, flags);
  if (flav < 0)
    return -1;
  if (!we_want_to_fetch_flavor(get_options(), flav))
    return -1;
  // The limit is strict: an end 432000 seconds ago still passes, 432001 does not. Downloaded text
  // is not tested for age here.
  if ((flags & CONSENSUS_FROM_CACHE) && !(flags & CONSENSUS_ACCEPT_OBSOLETE) &&
      c->valid_until < offer.now - CACHED_CONSENSUS_MAX_AGE) {
    log_info(LD_DIR, "Loaded an expired consensus. Discarding.");
    return -1;
  }
  if (same_or_older(networkstatus_current_slot(c->flavor), c,
                    networkstatus_get_flavor_name(c->flavor)))
    return -1;
  return 0;
}

// Signature count -1 or -2: keep C waiting (0) or refuse it (-1, -2).
// C is taken in either case.
int handle_unverified(networkstatus_t *c, int sig_result,
                      const ns_offer_t &offer, const char *unverified_fname) {
  const unsigned flags = offer.flags;
  int result;
  // With -1, certificates still to come may complete the count, so C is worth keeping; with -2
  // they could not, and C is refused.
  if (sig_result == -1) {
    if (!(flags & CONSENSUS_WAITED_FOR_CERTS))
      log_info(LD_DIR,
               "Not enough certificates to check networkstatus consensus");
    const networkstatus_t *current = networkstatus_current_slot(c->flavor);
    if (!current || !current->valid_after ||
        c->valid_after > current->valid_after) {
      keep_waiting(c, offer, unverified_fname);
      return 0;
    }
    result = -1;
  } else if (!(flags & CONSENSUS_WAITED_FOR_CERTS)) {
    log_warn(LD_DIR, "Not enough good signatures on networkstatus consensus");
    result = -2;
  } else {
    // A consensus that already waited is refused quietly, with -1 instead of the error -2.
    result = -1;
  }
  // Reached only on refusal. With both flags set the text came from our waiting file, which is
  // removed so that it is not loaded again.
  if ((flags & CONSENSUS_FROM_CACHE) && (flags & CONSENSUS_WAITED_FOR_CERTS))
    networkstatus_unlink_waiting_file(unverified_fname);
  networkstatus_vote_free(c);
  return result;
}

}  // namespace

int networkstatus_set_current_consensus(const char *consensus, size_t len,
                                        const char *flavor, unsigned flags,
                                        const char *source_dir) {
  const int named = networkstatus_parse_flavor_name(flavor);
  if (named < 0) {
    log_warn(LD_BUG, "Unrecognized consensus flavor %s", flavor);
    return -2;
  }
  networkstatus_t *c = networkstatus_parse_vote_from_string(
      consensus, len, nullptr, NS_TYPE_CONSENSUS);
  if (!c) {
    log_warn(LD_DIR, "Unable to parse networkstatus consensus");
    return -2;
  }
  const ns_offer_t offer{consensus, len, flags, source_dir, approx_time()};
  bool protocols_checked = false;
  // A refusal here leaves C with this function, which must free it. Past this point
  // handle_unverified or networkstatus_install takes C, so it must not be used after either call.
  if (check_interest(c, consensus_flavor_t(named), offer,
                     &protocols_checked) < 0) {
    networkstatus_vote_free(c);
    return -1;
  }
  char *cached_fname = networkstatus_get_cache_fname(c->flavor, false);
  char *unverified_fname = networkstatus_get_cache_fname(c->flavor, true);
  const int sig_result = networkstatus_check_consensus_signature(c, 1);
  int result;
  // Both 0 and 1 mean that more than half of the authorities signed well, so either one installs.
  if (sig_result < 0)
    result = handle_unverified(c, sig_result, offer, unverified_fname);
  else
    result = networkstatus_install(c, sig_result, offer, protocols_checked,
                                   cached_fname, unverified_fname);
  vek_free(cached_fname);
  vek_free(unverified_fname);
  return result;
}
