// The signal table and what each signal does.
#include "app/main/signals.h"

#include <event2/event.h>

#include <csignal>
#include <ctime>

#include "app/config/config.h"
#include "app/config/statefile.h"
#include "app/main/dumpstats.h"
#include "app/main/main.h"
#include "app/main/signewnym.h"
#include "core/mainloop/cpuworker.h"
#include "core/mainloop/mainloop.h"
#include "core/mainloop/netstatus.h"
#include "core/mainloop/mainloop_periodic.h"
#include "core/or/circuit/circuitlist.h"
#include "feature/client/addressmap.h"
#include "feature/control/control_events.h"
#include "feature/dirauth/authmode.h"
#include "feature/dirauth/process_descs.h"
#include "feature/hibernate/hibernate.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/routerlist.h"
#include "feature/relay/dns.h"
#include "feature/relay/router.h"
#include "feature/relay/routerkeys.h"
#include "feature/relay/routermode.h"
#include "feature/relay/status.h"
#include "lib/err/util_bug.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/process/waitpid.h"
#include "lib/wallclock/approx_time.h"

namespace {

// One row per signal. Its address is handed to libevent as the callback argument, so rows must
// stay in place while their events exist; the static table ensures that.
struct signal_handler_t {
  int signal_value;
  bool try_to_register;  // caught from the system (else pseudo-signal)
  // Null until handle_signals fills it; a null here is how that function tells which rows still
  // need an event.
  event *signal_event;
};

// A signal must have a row here to be caught or activated, and a case in process_signal to have an
// effect.
signal_handler_t signal_handlers[] = {
    {SIGINT, true, nullptr},   {SIGTERM, true, nullptr},
    {SIGPIPE, true, nullptr},  {SIGUSR1, true, nullptr},
    {SIGUSR2, true, nullptr},  {SIGHUP, true, nullptr},
    {SIGXFSZ, true, nullptr},  {SIGCHLD, true, nullptr},
    {SIGNEWNYM, false, nullptr},    {SIGCLEARDNSCACHE, false, nullptr},
    {SIGHEARTBEAT, false, nullptr}, {SIGACTIVE, false, nullptr},
    {SIGDORMANT, false, nullptr},
};

// Re-reads the files with the start-up command line, or (when the
// controller asked us not to) re-applies the current options. False when
// the daemon must stop: a configuration that no longer reads ends it
// rather than running on with options its operator no longer has on disk.
bool reload_options(void) {
  // Applying the current options again still runs what set_options does on a change. A failure is
  // only logged and the result stays true, so do_hup carries on.
  if (!get_options()->ReloadVekrcOnSIGHUP) {
    log_notice(LD_GENERAL,
               "Not reloading config file: the controller told us not to.");
    char *msg = nullptr;
    if (set_options(get_options_mutable(), &msg) < 0) {
      log_warn(LD_GENERAL, "Unable to re-set previous options: %s",
               msg ? msg : "Unknown error");
    }
    vek_free(msg);
    return true;
  }
  // An immediate command (result 1) cannot appear on a command line that
  // was already accepted at start-up.
  const int init_rv = options_init_from_vekrc(0, nullptr);
  if (init_rv < 0) {
    log_err(LD_CONFIG,
            "Reading config failed--see warnings above. For usage, try -h.");
  }
  // A result of -1 stops at the first test, while a result of 1 also trips the BUG report. Both
  // end the daemon with exit status 1; only 0 goes on.
  if (init_rv < 0 || BUG(init_rv > 0)) {
    log_warn(LD_CONFIG, "Restart failed (config error?). Exiting.");
    vek_shutdown_event_loop_and_exit(1);
    return false;
  }
  // The options are fetched afresh, so the newly read file decides about truncation.
  if (get_options()->TruncateLogFile)
    truncate_logs();
  return true;
}

// A relay's keys after a reload; failures keep the old keys.
void reload_relay_keys(const or_options_t *options) {
  const time_t now = approx_time();
  const int new_signing_key = load_ed_keys(options, now);
  // A negative result skips the link certificate. Otherwise its sign decides the last argument: 1
  // (a new signing key) passes true, 0 (the key is unchanged) passes false.
  if (new_signing_key < 0 ||
      generate_ed_link_cert(options, now, new_signing_key > 0) != 0) {
    log_warn(LD_OR, "Problem reloading Ed25519 keys; still using old keys.");
  }
  if (load_family_id_keys(options, networkstatus_get_latest_consensus()) !=
      0) {
    log_warn(LD_OR,
             "Problem reloading family ID keys; still using old keys.");
  }
  // Comes after both loads so that the workers pick up whatever keys are now current; it runs even
  // when a load failed.
  cpuworkers_rotate_keyinfo();
  dns_reset();
}

void do_hup(void) {
  log_notice(LD_GENERAL,
             "Received reload signal (hup). Reloading config and resetting "
             "internal state.");
  // Usage is recorded before the reload, while the options it was counted under still apply. The
  // state must be loaded, since get_or_state() is used right away.
  if (accounting_is_enabled(get_options()) && or_state_loaded())
    accounting_record_bandwidth_usage(time(nullptr), get_or_state());
  router_reset_warnings();
  routerlist_reset_warnings();
  if (!reload_options())
    return;

  // Must be fetched after reload_options(): installing new options can replace the object, which
  // would leave an earlier pointer stale.
  const or_options_t *options = get_options();  // as the reload left them
  if (authdir_mode(options) && dirserv_load_fingerprint_file() < 0) {
    log_info(LD_GENERAL,
             "Error reloading fingerprints. Continuing with old list.");
  }
  circuit_mark_all_dirty_circs_as_unusable();
  // Both failure records are cleared before downloads are started again, so that earlier failures
  // do not hold the new attempts back.
  networkstatus_reset_download_failures();
  router_reset_descriptor_download_failures();
  if (!net_is_disabled())
    update_networkstatus_downloads(time(nullptr));
  if (server_mode(options))
    reload_relay_keys(options);
  // Sent last, so controllers hear of the HUP only once the reload is done; a failed reload
  // returns earlier and sends nothing.
  control_event_signal(SIGHUP);
}

// A relay only begins its hibernation shutdown here and keeps running for now; other roles leave
// the event loop at once with status 0.
void do_interrupt(void) {
  if (server_mode(get_options())) {
    hibernate_begin_shutdown();
    return;
  }
  log_notice(LD_GENERAL, "Interrupt: exiting cleanly.");
  vek_shutdown_event_loop_and_exit(0);
}

// The activity record is reset and participation switched off before the rescan, so that the
// periodic events are chosen for the dormant state.
void go_dormant(void) {
  log_notice(LD_GENERAL, "Going dormant because of controller request.");
  reset_user_activity(0);
  set_network_participation(false);
  schedule_rescan_periodic_events();
}

// How a case ends matters: break leads to the controller event at the bottom, return skips it. HUP
// and NEWNYM return because their handlers send that event themselves.
void process_signal(int sig) {
  switch (sig) {
    case SIGTERM:
      log_notice(LD_GENERAL, "Catching signal TERM, exiting cleanly.");
      vek_shutdown_event_loop_and_exit(0);
      return;
    case SIGINT:
      do_interrupt();
      return;
    // The default action of SIGPIPE would kill the process. Because it is caught, a write to a
    // closed peer fails with an error instead.
    case SIGPIPE:
      log_debug(LD_GENERAL, "Caught SIGPIPE. Ignoring.");
      return;
    case SIGUSR1:
      dumpstats(time(nullptr), get_time_of_process_start());
      break;
    case SIGUSR2:
      switch_logs_debug();
      log_debug(LD_GENERAL,
                "Caught USR2, going to loglevel debug. Send HUP to change "
                "back.");
      break;
    case SIGHUP:
      do_hup();
      return;
    case SIGCHLD:
      notify_pending_waitpid_callbacks();
      return;
    case SIGNEWNYM:
      do_signewnym(time(nullptr));  // tells controllers itself
      return;
    case SIGCLEARDNSCACHE:
      addressmap_clear_transient();
      break;
    case SIGHEARTBEAT:
      log_heartbeat(time(nullptr));
      break;
    case SIGACTIVE:
      note_user_activity(approx_time());
      break;
    case SIGDORMANT:
      go_dormant();
      break;
    // XFSZ still has to be caught: its default action ends the process, whereas a caught one makes
    // the oversized write fail with EFBIG.
    default:  // XFSZ and anything else: nothing to do
      return;
  }
  // Reached by USR1, USR2, CLEARDNSCACHE, HEARTBEAT, ACTIVE and DORMANT, after their work is done.
  control_event_signal(uintptr_t(sig));
}

// Runs from the event loop, so the handlers may log, allocate and touch global state. The time is
// updated before the signal is acted on.
void signal_callback(evutil_socket_t, short, void *arg) {
  const auto *row = static_cast<const signal_handler_t *>(arg);
  update_current_time(time(nullptr));
  process_signal(row->signal_value);
}

}  // namespace

void handle_signals(void) {
  event_base *base = vek_libevent_get_base();
  const bool enabled = !get_options()->DisableSignalHandlers;
  for (auto &row : signal_handlers) {
    // Rows that already have an event are left alone, so a second call adds no duplicates.
    if (row.signal_event)
      continue;
    if (enabled && row.try_to_register) {
      // EV_PERSIST keeps the event registered after it fires; without it, only the first HUP would
      // be caught.
      row.signal_event = event_new(base, row.signal_value,
                                   EV_SIGNAL | EV_PERSIST, signal_callback,
                                   &row);
      if (event_add(row.signal_event, nullptr) < 0) {
        log_warn(LD_BUG, "Error from libevent when adding event for signal %d",
                 row.signal_value);
      }
    } else {
      // Not bound to the system's signal: fires only through
      // activate_signal (the controller's SIGNAL command).
      row.signal_event =
          event_new(base, -1, EV_SIGNAL, signal_callback, &row);
    }
  }
}

// Looks up the row by number, so system signals can be raised this way as well as pseudo-signals.
// The callback runs later from the loop, not inside this call.
void activate_signal(int sig) {
  for (auto &row : signal_handlers) {
    if (row.signal_value == sig) {
      if (row.signal_event)
        event_active(row.signal_event, EV_SIGNAL, 1);
      return;
    }
  }
}

// Must run while the event base still exists, since freeing an event also removes it from its
// base; vek_free_all calls this before subsystems_shutdown.
void signals_free_all(void) {
  for (auto &row : signal_handlers)
    vek_event_free(row.signal_event);
}
