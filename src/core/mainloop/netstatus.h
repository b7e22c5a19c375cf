// Network participation: whether the process takes part in the network
// (an idle client becomes dormant until it sees user activity again), the
// time of the last user activity, and the "mainloop_state" block of the
// state file that keeps both across restarts. Main thread only.
//
// The dormancy check is the periodic event "check_network_participation"
// (mainloop_periodic_internal.h).
#pragma once

#include <ctime>

struct or_options_t;
struct mainloop_state_t;

// Remembers what this module answers from: DisableNetwork (for
// net_is_disabled) and the dormancy options used when the state is
// loaded. The options module calls it whenever it acts on new options,
// before the state is loaded.
void netstatus_set_options(const or_options_t *options);

// Records user activity at NOW (the later of the old time and NOW); a
// dormant process wakes up ("Vek is no longer dormant.").
void note_user_activity(time_t now);
// Sets the time of the last user activity (0: none).
void reset_user_activity(time_t now);
// The wall clock jumped by SECONDS: a known last activity moves with it,
// so that the jump neither makes the process dormant nor keeps it awake.
void netstatus_note_clock_jumped(time_t seconds);
time_t get_last_user_activity_time(void);
// Switches taking part in the network on or off.
void set_network_participation(bool participation);
// False while dormant, and before any state was loaded.
bool is_participating_on_network(void);

// The state block: MinutesSinceUserActivity and Dormant.
// Fills STATE before a save: Dormant 1 when not participating, else 0;
// MinutesSinceUserActivity the whole minutes since the last activity while
// participating, else 0.
void netstatus_flush_to_state(mainloop_state_t *state, time_t now);
// Restores participation and the last activity from STATE after a load;
// Dormant "auto" follows DormantOnFirstStartup, and DormantCanceledByStartup
// and DormantTimeoutEnabled 0 keep the process participating.
void netstatus_load_from_state(const mainloop_state_t *state, time_t now);
