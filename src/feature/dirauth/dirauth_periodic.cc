/*
 * Runs the authority's recurring work from one table of jobs. Each row ties a callback to the
 * roles that enable it, and registration hands the rows to the main loop one by one. A callback
 * does its work and returns the seconds to wait before its next run, either a fixed period or the
 * distance to a time the called module gives. An options change can bring the voting job forward
 * through a pointer into the same table.
 */
#include "feature/dirauth/dirauth_periodic.h"

#include "app/config/or_options_st.h"
#include "core/mainloop/mainloop.h"
#include "core/mainloop/periodic.h"
#include "feature/dirauth/authmode.h"
#include "feature/dirauth/dirvote.h"
#include "feature/dirauth/process_descs.h"
#include "feature/relay/router.h"
#include "feature/stats/rephist.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"

namespace {

// What a job that should never be asked returns: an hour's pause.
constexpr int kBugPause = 3600;
constexpr int kReachabilityTestPeriod = 10;
constexpr int kSaveStabilityPeriod = 1800;
constexpr int kCheckAuthorityCertPeriod = 300;
constexpr int kWriteBridgeStatusPeriod = 1800;

// dirvote_act performs whatever voting step is due and returns the absolute time of the next one,
// which is turned into a delay here.
int dirvote_callback(time_t now, const or_options_t *options) {
  if (BUG(!authdir_mode_v3(options)))
    return kBugPause;
  const time_t next = dirvote_act(options, now);
  if (BUG(next == DIRVOTE_NO_NEXT_STEP))
    return kBugPause;
  return safe_timer_diff(now, next);
}

int downrate_stability_callback(time_t now, const or_options_t *) {
  return safe_timer_diff(now, rep_hist_downrate_old_runs(now));
}

// The period is the same when the test is skipped, so the conditions are looked at afresh on the
// next run.
int launch_reachability_tests_callback(time_t now,
                                       const or_options_t *options) {
  if (authdir_mode_tests_reachability(options) && !net_is_disabled())
    dirserv_test_reachability(now);
  return kReachabilityTestPeriod;
}

// A failed write is logged and waits for the next regular run, half an hour later.
int save_stability_callback(time_t now, const or_options_t *options) {
  if (authdir_mode_tests_reachability(options) &&
      rep_hist_record_mtbf_data(now, 1) < 0)
    log_warn(LD_GENERAL, "Couldn't store mtbf data.");
  return kSaveStabilityPeriod;
}

int check_authority_cert_callback(time_t, const or_options_t *) {
  v3_authority_check_key_expiry();
  return kCheckAuthorityCertPeriod;
}

// Without the bridge role, -1 takes the place of a delay and no file is written.
int write_bridge_ns_callback(time_t now, const or_options_t *options) {
  if (!options->BridgeAuthoritativeDir)
    return -1;
  bridgeauth_dump_bridge_status_to_file(now);
  return kWriteBridgeStatusPeriod;
}

constexpr uint32_t kAnyAuthority =
    PERIODIC_ROLE_DIRAUTH | PERIODIC_ROLE_BRIDGEAUTH;

// Row order matters because dirvote_event picks its row by index, and the end row's null name
// stops the registration loop.
periodic_event_item_t dirauth_periodic_events[] = {
    periodic_event_row("downrate_stability", downrate_stability_callback,
                       kAnyAuthority, 0),
    periodic_event_row("launch_reachability_tests",
                       launch_reachability_tests_callback, kAnyAuthority,
                       PERIODIC_FLAG_NEEDS_NETWORK),
    periodic_event_row("save_stability", save_stability_callback,
                       kAnyAuthority, 0),
    periodic_event_row("check_authority_cert", check_authority_cert_callback,
                       PERIODIC_ROLE_DIRAUTH, 0),
    periodic_event_row("dirvote", dirvote_callback, PERIODIC_ROLE_DIRAUTH,
                       PERIODIC_FLAG_NEEDS_NETWORK),
    periodic_event_row("write_bridge_ns", write_bridge_ns_callback,
                       PERIODIC_ROLE_BRIDGEAUTH, 0),
    periodic_event_end(),
};

// Counting from 0, "check_authority_cert" is row 3 and "dirvote" row 4. Inserting or removing a
// row above it means changing this index, or another job would be rescheduled.
periodic_event_item_t *const dirvote_event = &dirauth_periodic_events[4];

}  // namespace

// The main loop is given pointers into the static table, not temporaries.
void dirauth_register_periodic_events(void) {
  for (periodic_event_item_t *item = dirauth_periodic_events; item->name;
       ++item)
    periodic_events_register(item);
}

void reschedule_dirvote(const or_options_t *options) {
  if (authdir_mode_v3(options))
    periodic_event_reschedule(dirvote_event);
}
