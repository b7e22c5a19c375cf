// Acting on options: set_options installs a validated object and makes the
// running daemon follow it, in three stages. The reversible acts are
// undone when one of them fails; the subsystems' hooks and the
// irreversible acts follow, and a failure there shuts the daemon down.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "app/config/config.h"
#include "app/config/config_act_internal.h"
#include "app/config/config_log.h"
#include "app/config/or_options_fmt.h"
#include "app/config/ports.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/mainloop.h"
#include "core/mainloop/netstatus.h"
#include "core/mainloop/mainloop_periodic.h"
#include "core/or/stream/connection_edge.h"
#include "core/or/sched/scheduler.h"
#include "feature/control/control_events.h"
#include "feature/control/control_logmsg.h"
#include "feature/hibernate/hibernate.h"
#include "lib/confmgt/confmgt.h"
#include "lib/encoding/confline.h"
#include "lib/err/util_bug.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/fs/dir.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/net/socket.h"
#include "lib/process/daemon.h"
#include "lib/process/restrict.h"
#include "lib/process/setuid.h"
#include "lib/sandbox/sandbox.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/string/printf.h"
#include "lib/subsysmgr/subsysmgr.h"

namespace {

// Set once the first running set_options did the once-per-process work.
bool options_act_first_time_done = false;

// What the listener part of the reversible acts changed, so that a later
// failure can undo it. The listeners it opened stay open on success.
struct listener_change_t {
  bool set_conn_limit = false;  // set_max_file_descriptors was called
  int old_conn_limit = 0;       // ConnLimit of the old options, 0 if none
  bool parsed_ports = false;    // the configured port list was replaced
  smartlist_t *new_listeners = smartlist_new();  // of connection_t

  listener_change_t() = default;
  listener_change_t(const listener_change_t &) = delete;
  listener_change_t &operator=(const listener_change_t &) = delete;
  ~listener_change_t() { smartlist_free(new_listeners); }
};

int parse_ports_for_real(or_options_t *options, char **msg) {
  int n_ports = 0, world_writable_control = 0;
  if (parse_listener_ports(options, 0, msg, &n_ports,
                           &world_writable_control) < 0) {
    if (!*msg)
      *msg = vek_strdup("Unexpected problem parsing port config");
    return -1;
  }
  return 0;
}

int set_conn_limit(const or_options_t *old_options, or_options_t *options,
                   listener_change_t *change, char **msg) {
  if (sandbox_is_active()) {
    // The sandbox forbids raising the limit again; keep the one we have.
    vek_assert(old_options);
    options->ConnLimit_ = old_options->ConnLimit_;
    return 0;
  }
  if (set_max_file_descriptors(rlim_t(options->ConnLimit),
                               &options->ConnLimit_) < 0) {
    *msg = vek_strdup("Problem with ConnLimit value. See logs for details.");
    return -1;
  }
  change->set_conn_limit = true;
  change->old_conn_limit = old_options ? old_options->ConnLimit : 0;
  return 0;
}

// The listener part of the reversible acts: the descriptor limit, the
// configured ports, and the open listeners brought in line with them.
int act_on_listeners(const or_options_t *old_options, or_options_t *options,
                     listener_change_t *change, char **msg) {
  if (set_conn_limit(old_options, options, change, msg) < 0)
    return -1;
  if (parse_ports_for_real(options, msg) < 0)
    return -1;
  change->parsed_ports = true;
  consider_hibernation(time(nullptr));
  if (!we_are_hibernating() &&
      retry_all_listeners(change->new_listeners, options->DisableNetwork) <
          0) {
    *msg = vek_strdup("Failed to bind one of the listener ports.");
    return -1;
  }
  if (options->DisableNetwork) {
    log_notice(LD_NET,
               "DisableNetwork is set. Vek will not make or accept "
               "non-control network connections. Shutting down all "
               "existing connections.");
    connection_mark_all_noncontrol_connections();
    note_that_we_maybe_cant_complete_circuits();
  }
  if (options->TransPort_set && options->TransProxyType_ == 0 &&
      get_pf_socket() < 0) {
    *msg = vek_strdup("Unable to open /dev/pf for transparent proxy.");
    return -1;
  }
  return 0;
}

// Unix sockets are not opened as root for another User (their files would
// belong to root); once the user switch is done they are opened like any
// other listener of this change.
int open_deferred_listeners(const or_options_t *options,
                            listener_change_t *change, char **msg) {
  if (we_are_hibernating())
    return 0;
  if (retry_all_listeners(change->new_listeners, options->DisableNetwork) <
      0) {
    *msg = vek_strdup("Failed to bind one of the listener ports.");
    return -1;
  }
  return 0;
}

// Undoes the listener part after a later reversible act failed: the old
// descriptor limit, no listener of the new options, and the old options'
// ports and listeners back (the failed change may have closed some).
void options_rollback_listener_transaction(listener_change_t *change,
                                           const or_options_t *old_options) {
  if (change->set_conn_limit && change->old_conn_limit != 0) {
    int max_sockets = 0;
    (void)set_max_file_descriptors(rlim_t(change->old_conn_limit),
                                   &max_sockets);
  }
  for (auto *conn : smartlist_items<connection_t>(change->new_listeners)) {
    log_notice(LD_NET, "Closing partially-constructed %s",
               connection_describe(conn));
    connection_close_immediate(conn);
    connection_mark_for_close(conn);
  }
  if (!change->parsed_ports || !old_options)
    return;
  // Parsing the old options again only recomputes their *Port_set flags to
  // the values they already have.
  auto *old_mutable = const_cast<or_options_t *>(old_options);
  char *msg = nullptr;
  if (parse_ports_for_real(old_mutable, &msg) < 0 ||
      retry_all_listeners(nullptr, old_options->DisableNetwork) < 0) {
    log_warn(LD_NET, "Could not restore the previous listeners%s%s",
             msg ? ": " : ".", msg ? msg : "");
  }
  vek_free(msg);
}

// The listener part succeeded along with every other reversible act:
// the out-of-sockets thresholds follow the new descriptor limit.
void commit_listener_transaction(const listener_change_t *change,
                                 or_options_t *options) {
  if (!change->set_conn_limit)
    return;
  const int limit = options->ConnLimit_;
  options->ConnLimit_high_thresh = limit - std::min(limit / 20, 64);
  options->ConnLimit_low_thresh = (limit / 4) * 3;
  log_info(LD_GENERAL,
           "Recomputed OOS thresholds: ConnLimit %d, ConnLimit_ %d, "
           "ConnLimit_high_thresh %d, ConnLimit_low_thresh %d",
           options->ConnLimit, options->ConnLimit_,
           options->ConnLimit_high_thresh, options->ConnLimit_low_thresh);
  connection_check_oos(get_n_open_sockets(), 0);
}

// The once-per-process work of a running daemon.
int act_first_time(const or_options_t *options, char **msg) {
  if (options->RunAsDaemon && !start_daemon_has_been_called()) {
    subsystems_prefork();
    if (start_daemon())
      subsystems_postfork();
  }
  configure_libevent_logging();
  suppress_libevent_log_msg("Function not implemented");
  vek_libevent_cfg_t cfg = {};
  cfg.num_cpus = get_num_cpus(options);
  cfg.msec_per_tick = options->TokenBucketRefillInterval;
  vek_libevent_initialize(&cfg);
  suppress_libevent_log_msg(nullptr);
  control_initialize_event_queue();
  scheduler_init();
  if (options->DisableAllSwap && vek_mlockall() == -1) {
    *msg = vek_strdup("DisableAllSwap failure. Do you have proper "
                      "permissions?");
    return -1;
  }
  options_act_first_time_done = true;
  return 0;
}

// "auto" group-readability of the key and cache directories follows the
// data directory when they are the same directory.
int group_readable_of(int flag, const char *dir, const or_options_t *opts) {
  if (flag != -1)
    return flag;
  return !strcmp(dir, opts->DataDirectory_) ? opts->DataDirectoryGroupReadable
                                            : 0;
}

int options_switch_id(const or_options_t *options, char **msg) {
  if (!options->User)
    return 0;
  // "auto" keeps the ability to bind low ports only when a relay port
  // needs it, as the relay port parser found.
  const int have_low_ports = ports_have_low_ports();
  vek_assert(have_low_ports != -1);
  unsigned flags = 0;
  if (options->KeepBindCapabilities == 1)
    flags =
        SWITCH_ID_KEEP_LOW_PORT_BINDING | SWITCH_ID_WARN_WITHOUT_CAPABILITIES;
  else if (options->KeepBindCapabilities == -1 && have_low_ports > 0)
    flags = SWITCH_ID_KEEP_LOW_PORT_BINDING;
  if (switch_id(options->User, flags) != 0) {
    *msg = vek_strdup("Problem with User value. See logs for details.");
    return -1;
  }
  return 0;
}

int check_directories(const or_options_t *options, char **msg) {
  const int create = options_command_is_run(options);
  if (check_and_create_data_directory(create, options->DataDirectory_,
                                      options->DataDirectoryGroupReadable,
                                      options->User, msg) < 0)
    return -1;
  if (check_and_create_data_directory(
          create, options->KeyDirectory_,
          group_readable_of(options->KeyDirectoryGroupReadable,
                            options->KeyDirectory_, options),
          options->User, msg) < 0)
    return -1;
  return check_and_create_data_directory(
      create, options->CacheDirectory_,
      group_readable_of(options->CacheDirectoryGroupReadable,
                        options->CacheDirectory_, options),
      options->User, msg);
}

// Sensitive information may reach the logs: say so once per change.
void warn_about_sensitive_logs(int old_min_severity, bool safelogging_changed,
                               const or_options_t *options) {
  const int min = get_min_log_level();
  const bool verbose = min >= LOG_INFO;
  const bool scrubbing_off = options->SafeLogging_ != 0;
  const char *why = nullptr;
  if (verbose && min != old_min_severity) {
    why = scrubbing_off ? "you disabled SafeLogging, and you're logging more "
                          "than \"notice\""
                        : "you're logging more than \"notice\"";
  } else if (scrubbing_off && safelogging_changed) {
    why = verbose ? "you disabled SafeLogging, and you're logging more than "
                    "\"notice\""
                  : "you disabled SafeLogging";
  }
  if (why) {
    log_warn(LD_GENERAL,
             "Your log may contain sensitive information - %s. Don't log "
             "unless it serves an important reason. Overwrite the log "
             "afterwards.",
             why);
  }
}

// The controller sees log messages through a callback log, which every
// change of the logs replaces along with the others.
void add_controller_log(void) {
  log_severity_list_t none{};
  add_callback_log(&none, control_event_logmsg);
  logs_set_pending_callback_callback(control_event_logmsg_pending);
  control_adjust_event_log_severity();
}

// Replaces the logs by those of the new options (a running daemon only);
// the old ones come back when that fails. A one-shot command keeps its
// logs but is still told when they may hold sensitive information.
int act_on_logs(const or_options_t *old_options, const or_options_t *options,
                char **msg) {
  const int old_min_severity = get_min_log_level();
  const bool safelogging_changed =
      !old_options || old_options->SafeLogging_ != options->SafeLogging_;
  if (options_command_is_run(options)) {
    mark_logs_temp();
    if (options_init_logs(old_options, options, 0) < 0) {
      *msg = vek_strdup("Failed to init Log options. See logs for details.");
      rollback_log_changes();
      control_adjust_event_log_severity();
      return -1;
    }
    close_temp_logs();
    add_controller_log();
    vek_log_update_sigsafe_err_fds();
    flush_log_messages_from_startup();
  }
  warn_about_sensitive_logs(old_min_severity, safelogging_changed, options);
  return 0;
}

// Every reversible act after the once-per-process work; CHANGE records
// what the listener part did.
int act_reversible_steps(const or_options_t *old_options,
                         or_options_t *options, bool first_time,
                         listener_change_t *change, char **msg) {
  if (options_command_is_run(options) &&
      act_on_listeners(old_options, options, change, msg) < 0)
    return -1;
  if (first_time || !options_command_is_run(options)) {
    if (options_switch_id(options, msg) < 0)
      return -1;
    if (options_command_is_run(options) && options->User &&
        open_deferred_listeners(options, change, msg) < 0)
      return -1;
    if (check_directories(options, msg) < 0)
      return -1;
  }
  return act_on_logs(old_options, options, msg);
}

int options_act_reversible(const or_options_t *old_options, char **msg) {
  or_options_t *options = get_options_mutable();
  const bool first_time = !options_act_first_time_done;
  if (first_time && options_command_is_run(options) &&
      act_first_time(options, msg) < 0)
    return -1;
  listener_change_t change;
  if (act_reversible_steps(old_options, options, first_time, &change, msg) <
      0) {
    options_rollback_listener_transaction(&change, old_options);
    return -1;
  }
  commit_listener_transaction(&change, options);
  netstatus_set_options(options);
  return 0;
}

void announce_changes(const or_options_t *old_options,
                      const or_options_t *new_options) {
  config_line_t *changes =
      config_get_changes(get_options_mgr(), old_options, new_options);
  control_event_conf_changed(changes);
  connection_reapply_exit_policy(changes);
  config_free_lines(changes);
}

}  // namespace

int check_and_create_data_directory(int create, const char *directory,
                                    int group_readable, const char *owner,
                                    char **msg_out) {
  unsigned flags = create ? PRIVDIR_CREATE : PRIVDIR_ALLOW_MISSING;
  if (group_readable)
    flags |= PRIVDIR_GROUP_READABLE;
  if (check_private_dir(directory, flags, owner) < 0) {
    vek_asprintf(msg_out, "Couldn't %s private data directory \"%s\"",
                 create ? "create" : "access", directory);
    return -1;
  }
  if (group_readable && chmod(directory, 0750) < 0 && errno != ENOENT) {
    log_warn(LD_FS, "Unable to make %s group-readable: %s", directory,
             strerror(errno));
  }
  return 0;
}

int set_options(or_options_t *new_val, char **msg) {
  or_options_t *old_options = options_swap_global(new_val);
  if (options_act_reversible(old_options, msg) < 0) {
    vek_assert(*msg);
    options_swap_global(old_options);
    return -1;
  }
  if (subsystems_set_options(get_options_mgr(), new_val) < 0 ||
      options_act(old_options) < 0) {
    if (!vek_event_loop_shutdown_is_pending()) {
      log_err(LD_BUG,
              "Acting on config options left us in a broken state. Dying.");
      vek_shutdown_event_loop_and_exit(1);
    }
    options_swap_global(old_options);
    return -1;
  }
  if (old_options && old_options != new_val)
    announce_changes(old_options, new_val);
  if (old_options != new_val) {
    or_options_free(old_options);
    periodic_events_on_new_options(new_val);
  }
  return 0;
}

void options_act_free_all(void) { options_act_first_time_done = false; }
