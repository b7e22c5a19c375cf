// Whether enough directory information is present to build circuits. The
// answer is kept and computed again only after router_dir_info_changed,
// however often it is asked; controllers and the log hear when it changes.
#include <cstdio>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/mainloop.h"
#include "feature/client/entrynodes.h"
#include "feature/control/control_events.h"
#include "feature/dirclient/dirclient_modes.h"
#include "feature/hs/hs_client.h"
#include "feature/hs/hs_service.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/networkstatus_st.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/nodelist_dirinfo_internal.h"
#include "feature/nodelist/routerlist.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"

namespace {

bool have_min_dir_info = false;
bool need_to_update_have_min_dir_info = true;
char dir_info_status[512] = "";
// The delay notice was given since fetches were last allowed.
bool delay_noted = false;
// The next change to "enough" is logged at notice: the first one, and the
// one after a loud loss.
bool loud_dir_info_change = true;

void set_status(const char *text) {
  std::snprintf(dir_info_status, sizeof(dir_info_status), "%s", text);
}

// The new answer for the current documents at NOW, with the status text.
bool compute_have_minimum_dir_info(const or_options_t *options, time_t now) {
  const int flav = usable_consensus_flavor();
  const networkstatus_t *consensus =
      networkstatus_get_reasonably_live_consensus(now, flav);
  if (!consensus) {
    set_status(networkstatus_get_latest_consensus_by_flavor(
                   consensus_flavor_t(flav))
                   ? "We have no recent usable consensus."
                   : "We have no usable consensus.");
    return false;
  }
  const bool md = consensus->flavor == FLAV_MICRODESC;
  int num_present = 0, num_usable = 0;
  char *paths_status = nullptr;
  const double paths = compute_frac_paths_available(
      consensus, options, now, &num_present, &num_usable, &paths_status);
  bool enough = true;
  if (paths < get_frac_paths_needed_for_circs(options, consensus)) {
    std::snprintf(dir_info_status, sizeof(dir_info_status),
                  "We need more %sdescriptors: we have %d/%d, and can only "
                  "build %d%% of likely paths. (We have %s.)",
                  md ? "micro" : "", num_present, num_usable,
                  int(paths * 100), paths_status);
    control_event_boot_dir(BOOTSTRAP_STATUS_REQUESTING_DESCRIPTORS, 0);
    enough = false;
  } else if (char *guard_err = entry_guards_get_err_str_if_dir_info_missing(
                 md, num_present, num_usable)) {
    set_status(guard_err);
    vek_free(guard_err);
    enough = false;
  }
  vek_free(paths_status);
  return enough;
}

void update_router_have_minimum_dir_info(void) {
  const time_t now = time(nullptr);
  const or_options_t *options = get_options();
  const bool res = compute_have_minimum_dir_info(options, now);
  if (res && !have_min_dir_info) {
    control_event_client_status(LOG_NOTICE, "ENOUGH_DIR_INFO");
    control_event_boot_dir(BOOTSTRAP_STATUS_ENOUGH_DIRINFO, 0);
    log_fn(loud_dir_info_change ? LOG_NOTICE : LOG_INFO, LD_DIR,
           "We now have enough directory information to build circuits.");
    loud_dir_info_change = false;
  }
  if (!res && have_min_dir_info) {
    const bool quiet = dirclient_too_idle_to_fetch_descriptors(options, now);
    log_fn(quiet ? LOG_INFO : LOG_NOTICE, LD_DIR,
           "Our directory information is no longer up-to-date enough to "
           "build circuits: %s", dir_info_status);
    if (!quiet)
      loud_dir_info_change = true;
    note_that_we_maybe_cant_complete_circuits();
    dirinfo_set_consensus_path(CONSENSUS_PATH_UNKNOWN);
    control_event_client_status(LOG_NOTICE, "NOT_ENOUGH_DIR_INFO");
  }
  const bool arrived = res && !have_min_dir_info;
  have_min_dir_info = res;
  need_to_update_have_min_dir_info = false;
  // A consensus that came before the descriptors it names left the
  // layer-two guard set empty; fill it now rather than at the next
  // consensus, before any onion-service circuit wants its second hop.
  // (Last, so that the pass sees the new answer.)
  if (arrived)
    maintain_layer2_guards();
}

}  // namespace

bool router_have_minimum_dir_info(void) {
  const char *delay_why = nullptr;
  if (should_delay_dir_fetches(get_options(), &delay_why)) {
    if (!delay_noted) {
      log_notice(LD_DIR, "Delaying directory fetches: %s", delay_why);
      delay_noted = true;
    }
    set_status(delay_why);
    return false;
  }
  delay_noted = false;
  if (need_to_update_have_min_dir_info)
    update_router_have_minimum_dir_info();
  return have_min_dir_info;
}

void router_dir_info_changed(void) {
  need_to_update_have_min_dir_info = true;
  hs_service_dir_info_changed();
  hs_client_dir_info_changed();
}

const char *get_dir_info_status_string(void) { return dir_info_status; }

int count_loading_descriptors_progress(void) {
  const time_t now = time(nullptr);
  const networkstatus_t *consensus =
      networkstatus_get_reasonably_live_consensus(now,
                                                  usable_consensus_flavor());
  if (!consensus)
    return 0;
  const or_options_t *options = get_options();
  const double paths = compute_frac_paths_available(consensus, options, now,
                                                    nullptr, nullptr, nullptr);
  return loading_descriptors_progress(
      paths, get_frac_paths_needed_for_circs(options, consensus));
}

void dirinfo_reset_for_testing(void) {
  have_min_dir_info = false;
  need_to_update_have_min_dir_info = true;
  dir_info_status[0] = '\0';
  delay_noted = false;
  loud_dir_info_change = true;
  dirinfo_set_consensus_path(CONSENSUS_PATH_UNKNOWN);
}
