// The consensus fetch planner: which consensus downloads to launch now.
// A running daemon fetches each wanted flavour once its planned time has
// come, one download at a time, paced by the flavour's failure schedule.
// A bootstrapping client opens several downloads at once, from fallbacks
// first and then from authorities, each kind paced by its own attempts.
#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection_query.h"
#include "feature/dirclient/dirclient.h"
#include "feature/dirclient/dlstatus.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/networkstatus_internal.h"
#include "feature/nodelist/networkstatus_st.h"
#include "lib/container/smartlist.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"

namespace {

// How long a consensus waiting for certificates holds back the normal
// downloads of its flavour.
constexpr time_t DELAY_WHILE_FETCHING_CERTS = 20 * 60;
// A hold that ended this soon after the wait began counts as a failure.
constexpr time_t WAIT_FAILURE_WINDOW = 60;

// Whether the consensus of FLAV waiting for certificates holds back
// downloads paced by DLS. A hold that ran out ends for good, counting a
// failure on DLS when it ended within a minute of the wait's start.
bool check_consensus_waiting_for_certs(consensus_flavor_t flav, time_t now,
                                       download_status_t *dls) {
  vek_assert(flav == FLAV_NS || flav == FLAV_MICRODESC);
  consensus_waiting_for_certs_t &waiting = networkstatus_waiting_slot(flav);
  if (!waiting.consensus)
    return false;
  if (waiting.set_at + DELAY_WHILE_FETCHING_CERTS > now &&
      waiting.consensus->valid_until > now)
    return true;
  if (!waiting.dl_failed) {
    if (waiting.set_at + WAIT_FAILURE_WINDOW > now)
      download_status_increment_failure(dls, 0, nullptr, 0, now);
    waiting.dl_failed = true;
  }
  return false;
}

int consensus_fetches_in_progress(const char *resource) {
  smartlist_t *conns = connection_dir_list_by_purpose_and_resource(
      DIR_PURPOSE_FETCH_CONSENSUS, resource);
  const int n = smartlist_len(conns);
  smartlist_free(conns);
  return n;
}

void request_consensus(const char *resource,
                       download_want_authority_t want_authority) {
  directory_get_from_dirserver(DIR_PURPOSE_FETCH_CONSENSUS,
                               ROUTER_PURPOSE_GENERAL, resource,
                               PDS_RETRY_IF_NO_SERVERS, want_authority);
}

// Launches a bootstrap download paced by DLS while DLS is ready; each
// attempt moves its next time forward, so at most one per call.
void update_consensus_bootstrap_attempt_downloads(
    time_t now, download_status_t *dls,
    download_want_authority_t want_authority) {
  const char *resource = networkstatus_get_flavor_name(
      consensus_flavor_t(usable_consensus_flavor()));
  vek_assert(dls->schedule == DL_SCHED_CONSENSUS);
  while (download_status_is_ready(dls, now)) {
    log_info(LD_DIR, "Launching %s bootstrap %s networkstatus consensus "
             "download.", resource,
             want_authority == DL_WANT_AUTHORITY ? "authority" : "mirror");
    request_consensus(resource, want_authority);
    download_status_increment_attempt(dls, resource, now);
  }
}

void launch_bootstrap_downloads(consensus_flavor_t flav, time_t now,
                                const or_options_t *options) {
  download_status_t *mirrors =
      networkstatus_get_dl_status_by_flavor_bootstrap(FLAV_MICRODESC);
  download_status_t *authorities =
      networkstatus_get_dl_status_by_flavor_bootstrap(FLAV_NS);
  // Fallbacks first, so that a fallback is usually connected to first.
  if (networkstatus_consensus_can_use_extra_fallbacks(options) &&
      !check_consensus_waiting_for_certs(flav, now, mirrors))
    update_consensus_bootstrap_attempt_downloads(now, mirrors,
                                                 DL_WANT_ANY_DIRSERVER);
  if (!check_consensus_waiting_for_certs(flav, now, authorities))
    update_consensus_bootstrap_attempt_downloads(now, authorities,
                                                 DL_WANT_AUTHORITY);
}

void launch_standard_download(consensus_flavor_t flav, time_t now) {
  download_status_t *dls = networkstatus_get_dl_status_by_flavor_running(flav);
  vek_assert(dls->schedule == DL_SCHED_CONSENSUS);
  if (!download_status_is_ready(dls, now))
    return;
  if (check_consensus_waiting_for_certs(flav, now, dls)) {
    update_certificate_downloads(now);
    return;
  }
  const char *resource = networkstatus_get_flavor_name(flav);
  log_info(LD_DIR, "Launching %s standard networkstatus consensus download.",
           resource);
  request_consensus(resource, dls->want_authority);
}

}  // namespace

void update_consensus_networkstatus_downloads(time_t now) {
  const or_options_t *options = get_options();
  const bool bootstrapping = networkstatus_consensus_is_bootstrapping(now);
  const bool use_multiple =
      networkstatus_consensus_can_use_multiple_directories(options);
  if (should_delay_dir_fetches(options, nullptr))
    return;
  for (consensus_flavor_t flav : {FLAV_NS, FLAV_MICRODESC}) {
    if (!we_want_to_fetch_flavor(options, flav))
      continue;
    const char *resource = networkstatus_get_flavor_name(flav);
    time_t &next_fetch = networkstatus_next_fetch_slot(flav);
    const networkstatus_t *c =
        networkstatus_get_latest_consensus_by_flavor(flav);
    if (!c || !networkstatus_is_live(c, now))
      next_fetch = now;
    if (next_fetch > now)
      continue;
    const int max_in_progress =
        bootstrapping && use_multiple
            ? options->ClientBootstrapConsensusMaxInProgressTries
            : 1;
    if (consensus_fetches_in_progress(resource) >= max_in_progress)
      continue;
    if (bootstrapping && use_multiple && flav == usable_consensus_flavor()) {
      if (!networkstatus_consensus_is_already_downloading(resource))
        launch_bootstrap_downloads(flav, now, options);
    } else {
      launch_standard_download(flav, now);
    }
  }
}

void update_networkstatus_downloads(time_t now) {
  if (should_delay_dir_fetches(get_options(), nullptr))
    return;
  update_consensus_networkstatus_downloads(now);
}

void networkstatus_consensus_download_failed(int status_code,
                                             const char *flavname) {
  const int flav = networkstatus_parse_flavor_name(flavname);
  if (flav < 0)
    return;
  const time_t now = time(nullptr);
  download_status_increment_failure(
      networkstatus_get_dl_status_by_flavor_running(consensus_flavor_t(flav)),
      status_code, flavname, 0, now);
  update_consensus_networkstatus_downloads(now);
}
