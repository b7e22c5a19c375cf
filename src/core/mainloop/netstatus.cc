// Network participation and user activity, whether the network is
// disabled, and the periodic dormancy check that ends participation after
// a long idle time.
#include "core/mainloop/netstatus.h"

#include "app/config/or_options_st.h"
#include "core/mainloop/connection_query.h"
#include "core/mainloop/mainloop.h"
#include "core/mainloop/mainloop_state.h"
#include "core/mainloop/mainloop_periodic.h"
#include "core/mainloop/mainloop_periodic_internal.h"
#include "core/or/conn_type.h"
#include "feature/hibernate/hibernate.h"
#include "feature/hs/hs_service.h"
#include "feature/relay/routermode.h"
#include "lib/log/log.h"

namespace {

bool participating_on_network = false;
time_t last_user_activity = 0;  // 0: none known

// What the options said when they were last acted on.
struct netstatus_options_t {
  bool disable_network = false;
  bool dormant_on_first_startup = false;
  bool dormant_canceled_by_startup = false;
  bool dormant_timeout_enabled = true;
};
// Until netstatus_set_options has run, these defaults leave the network enabled, let an "auto"
// state participate and override nothing that was saved.
netstatus_options_t netstatus_options;

}  // namespace

void netstatus_set_options(const or_options_t *options) {
  netstatus_options.disable_network = options->DisableNetwork != 0;
  netstatus_options.dormant_on_first_startup =
      options->DormantOnFirstStartup != 0;
  netstatus_options.dormant_canceled_by_startup =
      options->DormantCanceledByStartup != 0;
  netstatus_options.dormant_timeout_enabled =
      options->DormantTimeoutEnabled != 0;
}

bool net_is_disabled(void) {
  return netstatus_options.disable_network || we_are_hibernating();
}

// Differs from net_is_disabled in asking for full hibernation: a process that hibernates, but not
// fully, is disabled without being completely disabled.
bool net_is_completely_disabled(void) {
  return netstatus_options.disable_network || we_are_fully_hibernating();
}

void note_user_activity(time_t now) {
  // An older NOW cannot move the time backwards, but it still wakes a dormant process below.
  if (now > last_user_activity)
    last_user_activity = now;
  if (!participating_on_network) {
    log_notice(LD_GENERAL, "Vek is no longer dormant.");
    set_network_participation(true);
    // Setting the flag enables no periodic event by itself; that takes the rescan requested here.
    schedule_rescan_periodic_events();
  }
}

// Unlike note_user_activity, this can move the time backwards and does not wake a dormant process.
void reset_user_activity(time_t now) { last_user_activity = now; }

void netstatus_note_clock_jumped(time_t seconds) {
  // 0 means that no activity is known, so it must not be shifted into what would look like a real
  // time.
  if (last_user_activity)
    last_user_activity += seconds;
}

time_t get_last_user_activity_time(void) { return last_user_activity; }

void set_network_participation(bool participation) {
  participating_on_network = participation;
}

bool is_participating_on_network(void) { return participating_on_network; }

void netstatus_flush_to_state(mainloop_state_t *state, time_t now) {
  state->Dormant = !participating_on_network;
  // The comparison keeps the minutes from going negative when the clock is behind the last
  // activity. Whole minutes are kept: 150 idle seconds are saved as 2.
  if (participating_on_network && now > last_user_activity) {
    state->MinutesSinceUserActivity = int((now - last_user_activity) / 60);
  } else {
    state->MinutesSinceUserActivity = 0;
  }
}

void netstatus_load_from_state(const mainloop_state_t *state, time_t now) {
  if (state->Dormant == 0) {
    participating_on_network = true;
    // Saved minutes count back from the present, so 2 becomes now - 120 and time spent not running
    // is not counted as idle. The cast makes the multiplication use time_t, so a large saved value
    // does not overflow an int.
    last_user_activity = now - 60 * time_t(state->MinutesSinceUserActivity);
  } else if (state->Dormant == 1) {
    participating_on_network = false;
    last_user_activity = 0;
  } else {
    participating_on_network = !netstatus_options.dormant_on_first_startup;
    last_user_activity = participating_on_network ? now : 0;
  }
  // Both overrides come after the saved state so that they win over it. This one also counts the
  // start as user activity; the one for a disabled timeout leaves the last activity as loaded,
  // which is 0 after a dormant state.
  if (netstatus_options.dormant_canceled_by_startup) {
    participating_on_network = true;
    last_user_activity = now;
  }
  if (!netstatus_options.dormant_timeout_enabled)
    participating_on_network = true;
}

int check_network_participation_callback(time_t now,
                                         const or_options_t *options) {
  // Relays and onion services never go dormant; nor does a client with an
  // open application stream when such streams count as activity (linked
  // streams are the daemon's own).
  if (server_mode(options) || !options->DormantTimeoutEnabled ||
      hs_service_get_num_services() > 0 ||
      (options->DormantTimeoutDisabledByIdleStreams &&
       connection_get_by_type_nonlinked(CONN_TYPE_AP))) {
    // Counting each check as activity keeps the idle time short, so once these conditions end the
    // client still gets nearly its full timeout. It also wakes a process that was dormant.
    note_user_activity(now);
    return 300;
  }
  // A clock behind the last activity gives 0 instead of a negative idle time. With a timeout of
  // 86400, exactly 86400 idle seconds are enough, though the check may notice up to 300 seconds
  // late.
  const time_t idle =
      now > last_user_activity ? now - last_user_activity : 0;
  if (is_participating_on_network() && idle >= options->DormantClientTimeout) {
    log_notice(LD_GENERAL,
               "No user activity in a long time: becoming dormant.");
    // Cleared before the rescan, so that the events are chosen for a process that no longer
    // participates.
    set_network_participation(false);
    rescan_periodic_events(options);
  }
  return 300;
}
