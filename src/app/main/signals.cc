// The signal table and what each signal does.
#include "app/main/signals.h"

#include <event2/event.h>

#include <csignal>
#include <ctime>

#include "app/config/config.h"
#include "core/mainloop/mainloop.h"
#include "feature/control/control_events.h"
#include "feature/hibernate/hibernate.h"
#include "feature/relay/routermode.h"
#include "lib/err/util_bug.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/process/waitpid.h"

namespace {

struct signal_handler_t {
  int signal_value;
  bool try_to_register;  // caught from the system (else pseudo-signal)
  event *signal_event;
};

signal_handler_t signal_handlers[] = {
    {SIGINT, true, nullptr},   {SIGTERM, true, nullptr},
    {SIGPIPE, true, nullptr},  {SIGUSR1, true, nullptr},
    {SIGUSR2, true, nullptr},  {SIGHUP, true, nullptr},
    {SIGXFSZ, true, nullptr},  {SIGCHLD, true, nullptr},
    {SIGNEWNYM, false, nullptr},    {SIGCLEARDNSCACHE, false, nullptr},
    {SIGHEARTBEAT, false, nullptr}, {SIGACTIVE, false, nullptr},
    {SIGDORMANT, false, nullptr},
};

// HUP: re-read the files with the start-up command line. A configuration
// that no longer reads ends the daemon rather than running on with
// options its operator no longer has on disk.
void do_hup(void) {
  log_notice(LD_GENERAL,
             "Received reload signal (hup). Reloading config and resetting "
             "internal state.");
  if (get_options()->ReloadVekrcOnSIGHUP) {
    const int r = options_init_from_vekrc(0, nullptr);
    if (r < 0) {
      log_err(LD_CONFIG,
              "Reading config failed--see warnings above. For usage, try "
              "-h.");
    } else {
      vek_assert_nonfatal(!(r > 0));
    }
    if (r != 0) {
      log_warn(LD_CONFIG, "Restart failed (config error?). Exiting.");
      vek_shutdown_event_loop_and_exit(1);
      return;
    }
    if (get_options()->TruncateLogFile)
      truncate_logs();
  } else {
    log_notice(LD_GENERAL,
               "Not reloading config file: the controller told us not to.");
    char *msg = nullptr;
    if (set_options(get_options_mutable(), &msg) < 0) {
      log_warn(LD_GENERAL, "Unable to re-set previous options: %s",
               msg ? msg : "Unknown error");
    }
    vek_free(msg);
  }
  control_event_signal(SIGHUP);
}

void dumpstats(void) {
  log_notice(LD_GENERAL, "Dumping stats:");
}

void process_signal(int sig) {
  switch (sig) {
    case SIGTERM:
      log_notice(LD_GENERAL, "Catching signal TERM, exiting cleanly.");
      vek_shutdown_event_loop_and_exit(0);
      break;
    case SIGINT:
      if (!server_mode(get_options())) {
        log_notice(LD_GENERAL, "Interrupt: exiting cleanly.");
        vek_shutdown_event_loop_and_exit(0);
      } else {
        hibernate_begin_shutdown();
      }
      break;
    case SIGPIPE:
      log_debug(LD_GENERAL, "Caught SIGPIPE. Ignoring.");
      break;
    case SIGUSR1:
      dumpstats();
      control_event_signal(sig);
      break;
    case SIGUSR2:
      switch_logs_debug();
      log_debug(LD_GENERAL,
                "Caught USR2, going to loglevel debug. Send HUP to change "
                "back.");
      control_event_signal(sig);
      break;
    case SIGHUP:
      do_hup();
      break;
    case SIGCHLD:
      notify_pending_waitpid_callbacks();
      break;
    case SIGDORMANT:
      log_notice(LD_GENERAL, "Going dormant because of controller request.");
      control_event_signal(sig);
      break;
    case SIGCLEARDNSCACHE:
    case SIGHEARTBEAT:
    case SIGACTIVE:
      control_event_signal(sig);
      break;
    default:
      break;
  }
}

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
    if (row.signal_event)
      continue;
    if (enabled && row.try_to_register) {
      row.signal_event = event_new(base, row.signal_value,
                                   EV_SIGNAL | EV_PERSIST, signal_callback,
                                   &row);
      if (event_add(row.signal_event, nullptr) < 0) {
        log_warn(LD_BUG, "Error from libevent when adding event for signal %d",
                 row.signal_value);
      }
    } else {
      row.signal_event =
          event_new(base, -1, EV_SIGNAL, signal_callback, &row);
    }
  }
}

void activate_signal(int sig) {
  for (auto &row : signal_handlers) {
    if (row.signal_value == sig) {
      if (row.signal_event)
        event_active(row.signal_event, EV_SIGNAL, 1);
      return;
    }
  }
}

void signals_free_all(void) {
  for (auto &row : signal_handlers)
    vek_event_free(row.signal_event);
}
