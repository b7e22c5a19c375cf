// Installing a consensus whose signatures are good enough: the waiting
// file promoted, the announcements, the swap, the download status, the
// cached file and the clock check.
#include <cstdio>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "feature/control/control_events.h"
#include "feature/dircache/consdiffmgr.h"
#include "feature/dircache/dirserv.h"
#include "feature/dirclient/dlstatus.h"
#include "feature/dirparse/sigcommon.h"
#include "feature/nodelist/authcert.h"
#include "feature/nodelist/microdesc.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/networkstatus_internal.h"
#include "feature/nodelist/networkstatus_st.h"
#include "feature/nodelist/routerlist.h"
#include "feature/relay/routermode.h"
#include "lib/encoding/time_fmt.h"
#include "lib/fs/files.h"
#include "lib/log/log.h"

namespace {

// How far ahead of our clock a consensus may start beyond its distribution
// time before our clock looks wrong.
constexpr time_t EARLY_CONSENSUS_NOTICE_SKEW = 60;

// Makes C the current consensus of its flavour, carrying over what the
// old one learned, and drops a waiting consensus it supersedes.
void swap_in(networkstatus_t *c, const char *unverified_fname) {
  networkstatus_t *&current = networkstatus_current_slot(c->flavor);
  if (current) {
    networkstatus_copy_old_consensus_info(c, current);
    networkstatus_vote_free(current);
  }
  current = c;
  consensus_waiting_for_certs_t &waiting =
      networkstatus_waiting_slot(c->flavor);
  if (waiting.consensus && waiting.consensus->valid_after <= c->valid_after) {
    networkstatus_vote_free(waiting.consensus);
    waiting = {};
    networkstatus_unlink_waiting_file(unverified_fname);
  }
}

void check_clock(const networkstatus_t *c, time_t now) {
  if (now >= c->valid_after - c->dist_seconds - EARLY_CONSENSUS_NOTICE_SKEW)
    return;
  char tbuf[ISO_TIME_LEN + 1], dbuf[64];
  const long delta = long(c->valid_after - now);
  format_iso_time(tbuf, c->valid_after);
  format_time_interval(dbuf, sizeof(dbuf), delta);
  log_warn(LD_GENERAL, "Our clock is %s behind the time published in the "
                       "consensus network status document (%s UTC).  Vek "
                       "needs an accurate clock to work correctly. Please "
                       "check your time and date settings!", dbuf, tbuf);
  char received[64];
  snprintf(received, sizeof(received), "%s flavor consensus",
           networkstatus_get_flavor_name(c->flavor));
  clock_skew_warning(nullptr, -delta, 1, LD_GENERAL, received, "CONSENSUS");
}

// The download status of C's flavour: reset for a live consensus, else
// charged a failure unless it came from our own cache.
void note_download(const networkstatus_t *c, const ns_offer_t &offer) {
  download_status_t *dls = networkstatus_get_dl_status_by_flavor_running(c->flavor);
  if (c->valid_after <= offer.now && offer.now <= c->valid_until)
    download_status_reset(dls);
  else if (!(offer.flags & CONSENSUS_FROM_CACHE))
    download_status_increment_failure(dls, 0, nullptr, 0, offer.now);
}

// Hands the text to the directory server's caches when this process
// serves the flavour.
void share_with_dirserver(const networkstatus_t *c, const ns_offer_t &offer,
                          bool for_circuits) {
  const or_options_t *options = get_options();
  const bool wanted =
      for_circuits || networkstatus_wants_every_flavor(options);
  if (!wanted || !dir_server_mode(options))
    return;
  const char *flavor = networkstatus_get_flavor_name(c->flavor);
  dirserv_set_cached_consensus_networkstatus(
      offer.text, offer.len, flavor, &c->digests, c->digest_sha3_as_signed,
      c->valid_after);
  consdiffmgr_add_consensus(offer.text, offer.len, c);
}

}  // namespace

int networkstatus_install(networkstatus_t *c, int sig_result,
                          const ns_offer_t &offer, bool protocols_checked,
                          const char *cached_fname,
                          const char *unverified_fname) {
  const unsigned flags = offer.flags;
  const bool from_cache = flags & CONSENSUS_FROM_CACHE;
  const bool for_circuits = c->flavor == usable_consensus_flavor();
  if (from_cache && (flags & CONSENSUS_WAITED_FOR_CERTS)) {
    log_info(LD_DIR, "Unverified consensus signatures verified.");
    vek_rename(unverified_fname, cached_fname);
  }
  if (!from_cache && for_circuits)
    control_event_client_status(LOG_NOTICE, "CONSENSUS_ARRIVED");
  if (!protocols_checked)
    networkstatus_check_required_protocols(c);
  if (sig_result == 0 && !(flags & CONSENSUS_NO_CERT_FETCH))
    authority_certs_fetch_missing(c, offer.now, offer.source_dir);
  if (for_circuits)
    networkstatus_notify_before_change(networkstatus_current_slot(c->flavor),
                                       c);
  router_get_networkstatus_v3_sha3_as_signed(c->digest_sha3_as_signed,
                                             offer.text, offer.len);
  swap_in(c, unverified_fname);
  if (for_circuits)
    networkstatus_notify_after_change(offer.now);
  note_download(c, offer);
  share_with_dirserver(c, offer, for_circuits);
  if (!from_cache)
    write_bytes_to_file(cached_fname, offer.text, offer.len, 1);
  check_clock(c, offer.now);
  microdesc_reset_outdated_dirservers_list();
  router_dir_info_changed();
  return 0;
}
