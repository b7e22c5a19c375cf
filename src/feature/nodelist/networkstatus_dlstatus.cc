// The four consensus download statuses: a running one per flavour, counted
// on failures, and two for bootstrapping (from authorities, from any
// directory), counted on attempts.
#include "feature/dirclient/dlstatus.h"
#include "feature/nodelist/networkstatus.h"
#include "lib/log/log.h"

namespace {

// Being constexpr with constant arguments, this lets both tables below be initialised before any
// code runs. Fields not set here keep their value-initialised state.
constexpr download_status_t consensus_status(
    download_want_authority_t want, download_schedule_increment_t on) {
  download_status_t dls{};
  dls.schedule = DL_SCHED_CONSENSUS;
  dls.want_authority = want;
  dls.increment_on = on;
  return dls;
}

// The position is the flavour's value, so the entries must stay in step with consensus_flavor_t.
download_status_t running_status[N_CONSENSUS_FLAVORS] = {
    consensus_status(DL_WANT_ANY_DIRSERVER, DL_SCHED_INCREMENT_FAILURE),
    consensus_status(DL_WANT_ANY_DIRSERVER, DL_SCHED_INCREMENT_FAILURE),
};

// Indexed like the flavours: 0 from authorities, 1 from any directory.
download_status_t bootstrap_status[N_CONSENSUS_FLAVORS] = {
    consensus_status(DL_WANT_AUTHORITY, DL_SCHED_INCREMENT_ATTEMPT),
    consensus_status(DL_WANT_ANY_DIRSERVER, DL_SCHED_INCREMENT_ATTEMPT),
};

// Guards both table lookups, since callers may cast any integer to the enum.
bool valid_flavor(consensus_flavor_t flav) {
  return flav == FLAV_NS || flav == FLAV_MICRODESC;
}

}  // namespace

download_status_t *networkstatus_get_dl_status_by_flavor_running(
    consensus_flavor_t flav) {
  return valid_flavor(flav) ? &running_status[flav] : nullptr;
}

// FLAV here picks the kind of server, not the document: the planner uses both entries to fetch the
// one flavour that circuits need.
download_status_t *networkstatus_get_dl_status_by_flavor_bootstrap(
    consensus_flavor_t flav) {
  return valid_flavor(flav) ? &bootstrap_status[flav] : nullptr;
}

// The answer can change between calls: once a reasonably live consensus is installed or one waits
// for certificates, the same FLAV gives the running status.
download_status_t *networkstatus_get_dl_status_by_flavor(
    consensus_flavor_t flav) {
  if (networkstatus_consensus_is_bootstrapping(time(nullptr)))
    return networkstatus_get_dl_status_by_flavor_bootstrap(flav);
  return networkstatus_get_dl_status_by_flavor_running(flav);
}

// Entries are reset in place, so pointers handed out earlier stay valid.
void networkstatus_reset_download_failures(void) {
  log_debug(LD_GENERAL, "In networkstatus_reset_download_failures()");
  for (download_status_t &dls : running_status)
    download_status_reset(&dls);
  for (download_status_t &dls : bootstrap_status)
    download_status_reset(&dls);
}
