// Periodic events: named jobs that run on the main thread on their own
// schedule while the process has a role that wants them (client, relay,
// authority, onion service, ...). Each job returns the seconds until its
// next run. Modules keep their jobs in static tables of
// periodic_event_item_t and register them once; the registry never owns
// the records. Main thread only.
//
// Life of a record: registered -> connected (it gets its main-loop event
// when the loop starts) -> enabled or disabled by each rescan of the
// roles -> disconnected at exit.
#pragma once

#include <cstdint>
#include <ctime>

struct mainloop_event_t;
struct or_options_t;

// Roles a process may have; an event runs when it shares one with the
// process. The values are fixed.
inline constexpr uint32_t PERIODIC_ROLE_CLIENT = 1u << 0;
inline constexpr uint32_t PERIODIC_ROLE_RELAY = 1u << 1;
inline constexpr uint32_t PERIODIC_ROLE_BRIDGE = 1u << 2;
inline constexpr uint32_t PERIODIC_ROLE_DIRAUTH = 1u << 3;
inline constexpr uint32_t PERIODIC_ROLE_BRIDGEAUTH = 1u << 4;
inline constexpr uint32_t PERIODIC_ROLE_ONION_SERVICE = 1u << 5;
inline constexpr uint32_t PERIODIC_ROLE_DIRSERVER = 1u << 6;
inline constexpr uint32_t PERIODIC_ROLE_CONTROL_EVENTS = 1u << 7;
inline constexpr uint32_t PERIODIC_ROLE_NET_PARTICIPANT = 1u << 8;
inline constexpr uint32_t PERIODIC_ROLE_ALWAYS = 1u << 9;
inline constexpr uint32_t PERIODIC_ROLE_ALL = (1u << 10) - 1;

// Not enabled while the network is disabled.
inline constexpr uint32_t PERIODIC_FLAG_NEEDS_NETWORK = 1u << 0;
// Runs one final time when it is disabled.
inline constexpr uint32_t PERIODIC_FLAG_RUN_ON_DISABLE = 1u << 1;

// The job: returns the seconds until its next run (> 0), or -1 when it
// did nothing and wants to be asked again in a second. 0 is forbidden.
using periodic_event_helper_t = int (*)(time_t now,
                                        const or_options_t *options);

struct periodic_event_item_t {
  periodic_event_helper_t callback;
  time_t last_action_time;  // last run that returned > 0; 0 when idle
  mainloop_event_t *ev;     // owned; null until connected
  const char *name;         // unique; a table ends with a null name
  uint32_t roles;           // PERIODIC_ROLE_* bits
  uint32_t flags;           // PERIODIC_FLAG_* bits
  unsigned enabled : 1;
};

// A table row (callbacks named NAME_callback are the convention).
constexpr periodic_event_item_t periodic_event_row(
    const char *name, periodic_event_helper_t callback, uint32_t roles,
    uint32_t flags) {
  return {callback, 0, nullptr, name, roles, flags, 0};
}
// The row that ends a table.
constexpr periodic_event_item_t periodic_event_end() {
  return {nullptr, 0, nullptr, nullptr, 0, 0, 0};
}

// The registry.
// Adds ITEM once; adding it again is reported as a bug and ignored.
void periodic_events_register(periodic_event_item_t *item);
// Gives every registered record without one its main-loop event.
void periodic_events_connect_all(void);
// Gives ITEM its main-loop event; a second connection is fatal.
void periodic_event_connect(periodic_event_item_t *item);
// Schedules ITEM to run in the next pass of the loop when it is not
// enabled yet. ITEM must be connected (fatal otherwise).
void periodic_event_enable(periodic_event_item_t *item);
// Stops ITEM when enabled.
void periodic_event_disable(periodic_event_item_t *item);
// Stops ITEM when enabled, letting it run one final time in the next pass.
void periodic_event_schedule_and_disable(periodic_event_item_t *item);
// Runs an enabled, connected ITEM one second from now instead of at its
// planned time.
void periodic_event_reschedule(periodic_event_item_t *item);
// Reschedules every enabled event one second from now (after the wall
// clock jumped).
void periodic_events_reset_all(void);
// The first registered record called NAME, or null.
periodic_event_item_t *periodic_events_find(const char *name);
// Enables the connected records that share a role with ROLES (unless they
// need the network and NET_DISABLED is set) and disables the others.
void periodic_events_rescan_by_roles(uint32_t roles, bool net_disabled);
// Disables and disconnects every record and forgets the registry (exit).
void periodic_events_disconnect_all(void);

// Seconds from NOW until NEXT, as a job's return value: 1 when NEXT is
// not in the future, at most 30 days.
int safe_timer_diff(time_t now, time_t next);
