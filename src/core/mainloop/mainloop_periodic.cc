// The main loop's table of periodic events, the roles that enable events,
// and the rescans after start-up, option changes and dormancy changes.
#include "core/mainloop/mainloop_periodic.h"

#include <sys/time.h>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/mainloop.h"
#include "core/mainloop/mainloop_periodic_internal.h"
#include "core/mainloop/netstatus.h"
#include "core/mainloop/periodic.h"
#include "feature/control/control_events.h"
#include "feature/dirauth/authmode.h"
#include "feature/hs/hs_service.h"
#include "feature/relay/routermode.h"
#include "lib/err/util_bug.h"
#include "lib/evloop/compat_libevent.h"

namespace {

// Ties the periodic jobs to the scheduler and decides which of them may run. At start-up the
// table's rows are registered and three of them are looked up by name, so that other modules can
// later bring those jobs forward. A rescan turns the options and the process state into a mask of
// role bits and hands it, with the network state, to the periodic layer, which compares it with
// the events' roles. The handles and the flag are shared, unlocked state, valid from
// initialisation until the teardown, after which initialisation may run again.
constexpr uint32_t ALWAYS = PERIODIC_ROLE_ALWAYS;
constexpr uint32_t PARTICIPANT = PERIODIC_ROLE_NET_PARTICIPANT;
constexpr uint32_t NEEDS_NET = PERIODIC_FLAG_NEEDS_NETWORK;
constexpr uint32_t FINAL_RUN = PERIODIC_FLAG_RUN_ON_DISABLE;

// In registration order.
periodic_event_item_t mainloop_periodic_events[] = {
    periodic_event_row("add_entropy", add_entropy_callback, ALWAYS, 0),
    periodic_event_row("heartbeat", heartbeat_callback, ALWAYS, 0),
    periodic_event_row("reset_padding_counts",
                       reset_padding_counts_callback, ALWAYS, 0),
    periodic_event_row("second_elapsed", second_elapsed_callback,
                       PARTICIPANT, FINAL_RUN),
    periodic_event_row("manage_vglite", manage_vglite_callback, PARTICIPANT,
                       NEEDS_NET),
    periodic_event_row("retry_listeners", retry_listeners_callback,
                       PARTICIPANT, NEEDS_NET),
    periodic_event_row("check_expired_networkstatus",
                       check_expired_networkstatus_callback, PARTICIPANT, 0),
    periodic_event_row("fetch_networkstatus", fetch_networkstatus_callback,
                       PARTICIPANT, 0),
    periodic_event_row("launch_descriptor_fetches",
                       launch_descriptor_fetches_callback, PARTICIPANT,
                       NEEDS_NET),
    periodic_event_row("rotate_x509_certificate",
                       rotate_x509_certificate_callback, PARTICIPANT, 0),
    periodic_event_row("check_network_participation",
                       check_network_participation_callback, PARTICIPANT, 0),
    periodic_event_row("clean_caches", clean_caches_callback, PARTICIPANT,
                       FINAL_RUN),
    periodic_event_row("save_state", save_state_callback, PARTICIPANT,
                       FINAL_RUN),
    periodic_event_row("write_stats_file", write_stats_file_callback,
                       PARTICIPANT, FINAL_RUN),
    periodic_event_row("prune_old_routers", prune_old_routers_callback,
                       PARTICIPANT, FINAL_RUN),
    periodic_event_row("hs_service", hs_service_callback,
                       PERIODIC_ROLE_ONION_SERVICE, NEEDS_NET),
    periodic_event_row("record_bridge_stats", record_bridge_stats_callback,
                       PERIODIC_ROLE_BRIDGE, 0),
    periodic_event_row("rend_cache_failure_clean",
                       rend_cache_failure_clean_callback, PARTICIPANT,
                       FINAL_RUN),
    periodic_event_row("clean_consdiffmgr", clean_consdiffmgr_callback,
                       PERIODIC_ROLE_DIRSERVER, 0),
    periodic_event_row("control_per_second_events",
                       control_per_second_events_callback,
                       PERIODIC_ROLE_CONTROL_EVENTS, 0),
    periodic_event_end(),
};

// Keeps a second initialisation from registering the same rows again.
bool periodic_events_initialized_flag = false;
// These three handles are borrowed, not owned: the teardown only sets them to null. The reschedule
// functions treat null as nothing to do.
periodic_event_item_t *fetch_networkstatus_event = nullptr;
periodic_event_item_t *launch_descriptor_fetches_event = nullptr;
periodic_event_item_t *save_state_event = nullptr;

// Created by the first scheduled rescan, reused by later ones and freed in the teardown.
mainloop_event_t *rescan_periodic_events_ev = nullptr;

// The options are fetched when the event runs, not when it was requested, so changes made in
// between are taken into account.
void rescan_periodic_events_cb(mainloop_event_t *, void *) {
  rescan_periodic_events(get_options());
}

}  // namespace

int initialize_periodic_events(void) {
  if (periodic_events_initialized_flag)
    return 0;
  periodic_events_initialized_flag = true;
  // The walk stops at the first row without a name, so the end marker must stay last in the table.
  for (periodic_event_item_t *item = mainloop_periodic_events; item->name;
       ++item)
    periodic_events_register(item);
  // The lookups must follow the registration, and the names must match the table's exactly. After
  // a rename in one place only, the handle would no longer lead to its job.
  fetch_networkstatus_event = periodic_events_find("fetch_networkstatus");
  launch_descriptor_fetches_event =
      periodic_events_find("launch_descriptor_fetches");
  save_state_event = periodic_events_find("save_state");
  return 0;
}

bool periodic_events_initialized(void) {
  return periodic_events_initialized_flag;
}

// Events are disconnected first, so none is still connected while the handles and the jobs' own
// state are being reset.
void periodic_events_free_mainloop_handles(void) {
  periodic_events_disconnect_all();
  periodic_events_initialized_flag = false;
  fetch_networkstatus_event = nullptr;
  launch_descriptor_fetches_event = nullptr;
  save_state_event = nullptr;
  mainloop_event_free(rescan_periodic_events_ev);
  mainloop_periodic_jobs_reset();
}

// Builds the mask by adding one bit per condition, so roles combine freely. A relay with a control
// port, for instance, gets at least the always, client, relay and participant bits.
uint32_t get_my_roles(const or_options_t *options) {
  // A control port or an owning controller counts as client use even when no client port is open.
  const bool is_client =
      options_any_client_port_set(options) || options->ControlPort_set ||
      options->OwningControllerFD != NO_OWNING_CONTROLLER_FD;
  const bool is_relay = server_mode(options);
  // This comes from the services now configured in the process, not from OPTIONS, so a change in
  // their number takes effect only at the next rescan.
  const bool is_onion_service = hs_service_get_num_services() > 0;

  uint32_t roles = PERIODIC_ROLE_ALWAYS;
  if (is_client)
    roles |= PERIODIC_ROLE_CLIENT;
  if (is_relay)
    roles |= PERIODIC_ROLE_RELAY;
  if (options->BridgeRelay)
    roles |= PERIODIC_ROLE_BRIDGE;
  if (authdir_mode_v3(options))
    roles |= PERIODIC_ROLE_DIRAUTH;
  if (authdir_mode_bridge(options))
    roles |= PERIODIC_ROLE_BRIDGEAUTH;
  if (is_onion_service)
    roles |= PERIODIC_ROLE_ONION_SERVICE;
  if (dir_server_mode(options))
    roles |= PERIODIC_ROLE_DIRSERVER;
  // Depends on which control events are enabled at this moment, so it can change while the options
  // stay the same.
  if (control_any_per_second_event_enabled())
    roles |= PERIODIC_ROLE_CONTROL_EVENTS;
  // Relays and onion services take part even when the process is otherwise dormant. A dormant
  // client with neither loses this bit, and with it jobs such as second_elapsed, while heartbeat
  // and add_entropy keep their role.
  if (is_participating_on_network() || is_relay || is_onion_service)
    roles |= PERIODIC_ROLE_NET_PARTICIPANT;
  return roles;
}

// Roles and network state are read afresh on each call and not remembered here, so whoever changes
// either has to ask for another rescan.
void rescan_periodic_events(const or_options_t *options) {
  vek_assert(options);
  periodic_events_rescan_by_roles(get_my_roles(options), net_is_disabled());
}

void periodic_events_on_new_options(const or_options_t *options) {
  rescan_periodic_events(options);
}

// Returns before the rescan has happened; the caller must not count on the new set of events yet.
void schedule_rescan_periodic_events(void) {
  // Without an event base no event is connected: nothing to rescan.
  if (!vek_libevent_is_initialized())
    return;
  if (!rescan_periodic_events_ev)
    rescan_periodic_events_ev =
        mainloop_event_new(rescan_periodic_events_cb, nullptr);
  mainloop_event_activate(rescan_periodic_events_ev);
}

// Both handles are set and cleared together, and if either is missing neither fetch is moved.
void reschedule_directory_downloads(void) {
  // Before the events exist there is nothing to bring forward: their
  // first run fetches anyway.
  if (!fetch_networkstatus_event || !launch_descriptor_fetches_event)
    return;
  periodic_event_reschedule(fetch_networkstatus_event);
  periodic_event_reschedule(launch_descriptor_fetches_event);
}

// Does nothing before initialisation or after the teardown, so state code may call it at any time.
void reschedule_or_state_save(void) {
  if (save_state_event)
    periodic_event_reschedule(save_state_event);
}

// Needs none of the handles above, and reaches events registered by other modules as well as this
// table's.
void reset_all_main_loop_timers(void) { periodic_events_reset_all(); }
