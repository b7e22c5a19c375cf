// Acting on options: set_options installs a validated object and makes the
// running daemon follow it, in three stages. The reversible acts are
// undone when one of them fails; the subsystems' hooks and the
// irreversible acts follow, and a failure there shuts the daemon down.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "app/config/config.h"
#include "app/config/config_dirauth_lines.h"
#include "app/config/config_log.h"
#include "app/config/datadir.h"
#include "app/config/control_cookie.h"
#include "app/config/datadir_lock.h"
#include "app/config/or_options_fmt.h"
#include "app/config/ports.h"
#include "app/config/statefile.h"
#include "core/mainloop/mainloop.h"
#include "feature/control/control_events.h"
#include "lib/confmgt/confmgt.h"
#include "lib/encoding/confline.h"
#include "lib/err/util_bug.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/fs/dir.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/process/daemon.h"
#include "lib/process/pidfile.h"
#include "lib/process/restrict.h"
#include "lib/process/setuid.h"
#include "lib/string/printf.h"
#include "lib/subsysmgr/subsysmgr.h"

namespace {

// Set once the first running set_options did the once-per-process work.
bool options_act_first_time_done = false;

bool running(const or_options_t *options) {
  return options->command == CMD_RUN;
}

// The listener part of the reversible acts: the configured ports become
// the ones the daemon serves. Opening the listeners comes with the
// connection layer.
int act_on_listener_ports(char **msg) {
  int n_ports = 0, world_writable_control = 0;
  if (parse_listener_ports(get_options_mutable(), 0, msg, &n_ports,
                           &world_writable_control) < 0) {
    if (!*msg)
      *msg = vek_strdup("Unexpected problem parsing port config");
    return -1;
  }
  return 0;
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
  // Keeping the ability to bind low ports is asked for explicitly only;
  // the port parser that would count low ports is not wired here yet.
  const unsigned flags = options->KeepBindCapabilities == 1 ? 3u : 0u;
  if (switch_id(options->User, flags) != 0) {
    *msg = vek_strdup("Problem with User value. See logs for details.");
    return -1;
  }
  return 0;
}

int check_directories(const or_options_t *options, char **msg) {
  const int create = running(options);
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

// Replaces the logs by those of the new options; the old ones come back
// when that fails.
int act_on_logs(const or_options_t *old_options, const or_options_t *options,
                char **msg) {
  const int old_min_severity = get_min_log_level();
  const bool safelogging_changed =
      !old_options || old_options->SafeLogging_ != options->SafeLogging_;
  if (!running(options))
    return 0;
  mark_logs_temp();
  if (options_init_logs(old_options, options, 0) < 0) {
    *msg = vek_strdup("Failed to init Log options. See logs for details.");
    rollback_log_changes();
    return -1;
  }
  close_temp_logs();
  vek_log_update_sigsafe_err_fds();
  flush_log_messages_from_startup();
  warn_about_sensitive_logs(old_min_severity, safelogging_changed, options);
  return 0;
}

int options_act_reversible(const or_options_t *old_options, char **msg) {
  const or_options_t *options = get_options();
  const bool first_time = !options_act_first_time_done;
  if (first_time && running(options) && act_first_time(options, msg) < 0)
    return -1;
  if (running(options) && act_on_listener_ports(msg) < 0)
    return -1;
  if (first_time || !running(options)) {
    if (options_switch_id(options, msg) < 0)
      return -1;
    if (check_directories(options, msg) < 0)
      return -1;
  }
  return act_on_logs(old_options, options, msg);
}

// The acts after which there is no way back; -1 shuts the daemon down.
int options_act(const or_options_t *old_options) {
  const or_options_t *options = get_options();
  if (running(options) && !have_lockfile() && try_locking(options, 1) < 0)
    return -1;
  set_protocol_warning_severity_level(options->ProtocolWarnings ? LOG_WARN
                                                                : LOG_INFO);
  if (consider_adding_dir_servers(options, old_options) < 0) {
    log_warn(LD_BUG, "Previously validated directory server lines could "
                     "not be added!");
    return -1;
  }
  if (running(options) && !or_state_loaded() && or_state_load() != 0)
    return -1;
  if (!running(options))
    return 0;
  if (options->RunAsDaemon)
    finish_daemon(options->DataDirectory_);
  if (options->PidFile && write_pidfile(options->PidFile) < 0) {
    log_err(LD_GENERAL, "Unable to write PIDFile %s",
            escaped(options->PidFile));
    return -1;
  }
  config_register_addressmaps(options);
  if (init_control_cookie_authentication(options->CookieAuthentication) < 0) {
    log_warn(LD_CONFIG, "Error creating control cookie authentication file.");
    return -1;
  }
  return 0;
}

void announce_changes(const or_options_t *old_options,
                      const or_options_t *new_options) {
  config_line_t *changes =
      config_get_changes(get_options_mgr(), old_options, new_options);
  control_event_conf_changed(changes);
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
  if (old_options && old_options != new_val) {
    announce_changes(old_options, new_val);
    or_options_free(old_options);
  }
  return 0;
}

void options_act_free_all(void) { options_act_first_time_done = false; }
