// The commands that read, change, load and save the configuration, send
// signals, take and drop ownership, name features, and forget guards and
// build timeouts.
#include <strings.h>

#include <csignal>
#include <cstring>

#include "app/config/config.h"
#include "app/config/config_services.h"
#include "app/config/statefile.h"
#include "app/config/vek_cmdline_mode.h"
#include "app/main/signals.h"
#include "core/mainloop/connection.h"
#include "core/or/circuit/circuitstats.h"
#include "feature/client/entrynodes.h"
#include "feature/control/control_cmd.h"
#include "feature/control/control_cmd_args_st.h"
#include "feature/control/control_commands.h"
#include "feature/control/control_connection_st.h"
#include "feature/control/control_events.h"
#include "feature/control/control_proto.h"
#include "feature/control/control_signal_names.h"
#include "lib/confmgt/confmgt.h"
#include "lib/encoding/confline.h"
#include "lib/encoding/kvline.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"

namespace {

// SETCONF and RESETCONF: every named option is cleared first; RESETCONF
// also returns a key given without value to its default.
int control_setconf_helper(control_connection_t *conn,
                           const control_cmd_args_t *args, bool use_defaults) {
  // The manager may rewrite the keys, so it works on a copy.
  config_line_t *lines = config_lines_dup(args->kwargs);
  // With no arguments there is nothing to copy or change, and the command counts as done.
  if (!lines) {
    send_control_done(conn);
    return 0;
  }
  unsigned flags = CAL_CLEAR_FIRST;
  if (use_defaults)
    flags |= CAL_USE_DEFAULTS;
  char *msg = nullptr;
  // LINES is no longer needed once the assignment has been tried, so it is freed before the result
  // is examined. MSG belongs to this function and is freed on both ways out.
  const int r = options_trial_assign(lines, flags, &msg);
  config_free_lines(lines);
  if (r == SETOPT_OK) {
    send_control_done(conn);
    vek_free(msg);
    return 0;
  }
  // Passing a null pointer for %s is undefined, so an empty text replaces a missing message.
  const char *text = msg ? msg : "";
  log_warn(LD_CONTROL,
           "Controller gave us config lines that didn't validate: %s", text);
  // Two of the outcomes share code 553, and just the wording tells them apart. A result not listed
  // here ends in the default reply.
  switch (r) {
    case SETOPT_ERR_MISC:
      control_printf_endreply(conn, 552, "Unrecognized option: %s", text);
      break;
    case SETOPT_ERR_PARSE:
      control_printf_endreply(conn, 513, "Unacceptable option value: %s", text);
      break;
    case SETOPT_ERR_TRANSITION:
      control_printf_endreply(conn, 553, "Transition not allowed: %s", text);
      break;
    default:
      control_printf_endreply(conn, 553, "Unable to set option: %s", text);
      break;
  }
  vek_free(msg);
  return 0;
}

// Adds the value lines of the known option KEY to ANSWERS.
void add_option_values(smartlist_t *answers, const char *key) {
  // The list is owned here and freed after the replies have been made. Null means that the known
  // option has no value to show; its canonical name is then sent alone, without "=", whatever
  // spelling the controller used.
  config_line_t *values = option_get_assignment(get_options(), key);
  if (!values) {
    control_reply_add_str(answers, 250, option_get_canonical_name(key));
    return;
  }
  // An option set several times gives one reply line per value, in list order.
  for (const config_line_t *line = values; line; line = line->next)
    control_reply_add_one_kv(answers, 250, KVLINE_RAW, line->key, line->value);
  config_free_lines(values);
}

// Keeps the colon out of a reply that has no detail: "Invalid config file: bad line" with a
// message, "Invalid config file" without one. A null and an empty message are treated alike.
const char *loadconf_separator(const char *msg) {
  return msg && *msg ? ": " : "";
}

// Logs WARNING the first time FIRED is false.
void warn_once(bool *fired, const char *warning) {
  if (*fired)
    return;
  *fired = true;
  // The callers pass static flags, one per command, so a warning appears once in the life of the
  // process, however many controllers send the command. Going through "%s" keeps a percent sign in
  // the text from being read as a format.
  log_warn(LD_CONTROL, "%s", warning);
}

}  // namespace

int handle_control_setconf(control_connection_t *conn,
                           const control_cmd_args_t *args) {
  return control_setconf_helper(conn, args, false);
}

int handle_control_resetconf(control_connection_t *conn,
                             const control_cmd_args_t *args) {
  return control_setconf_helper(conn, args, true);
}

int handle_control_getconf(control_connection_t *conn,
                           const control_cmd_args_t *args) {
  // Answers and errors are collected apart because one unknown key decides the whole reply. For a
  // known key A and an unknown key B, the controller gets the 552 for B and no value for A.
  smartlist_t *answers = smartlist_new();
  smartlist_t *errors = smartlist_new();
  for (const char *key : smartlist_items<const char>(args->args)) {
    if (!option_is_recognized(key))
      control_reply_add_printf(errors, 552, "Unrecognized configuration key %s",
                               control_cmd_quoted_name(key).c_str());
    else
      add_option_values(answers, key);
  }
  // The last branch is reached when no key was given, and answers with a plain success.
  if (smartlist_len(errors) > 0)
    control_write_reply_lines(conn, errors);
  else if (smartlist_len(answers) > 0)
    control_write_reply_lines(conn, answers);
  else
    send_control_done(conn);
  control_reply_free(answers);
  control_reply_free(errors);
  return 0;
}

int handle_control_loadconf(control_connection_t *conn,
                            const control_cmd_args_t *args) {
  char *msg = nullptr;
  // Zero means the text was accepted. MSG may be set in either case, so it is freed on both ways
  // out.
  const int r =
      options_init_from_string(nullptr, args->cmddata, CMD_RUN, nullptr, &msg);
  if (r == 0) {
    send_control_done(conn);
    vek_free(msg);
    return 0;
  }
  const char *sep = loadconf_separator(msg);
  const char *text = msg ? msg : "";
  log_warn(LD_CONTROL,
           "Controller gave us config file that didn't validate: %s", text);
  // Three results have replies of their own; the rest, -1 among them, share the 550.
  switch (r) {
    case -2:
      control_printf_endreply(conn, 552, "Invalid config file%s%s", sep, text);
      break;
    case -3:
      control_printf_endreply(conn, 553, "Transition not allowed%s%s", sep,
                              text);
      break;
    case -4:
      control_printf_endreply(conn, 553, "Unable to set option%s%s", sep, text);
      break;
    default:
      control_printf_endreply(conn, 550, "Unable to load config%s%s", sep,
                              text);
      break;
  }
  vek_free(msg);
  return 0;
}

int handle_control_saveconf(control_connection_t *conn,
                            const control_cmd_args_t *args) {
  const bool force = control_cmd_has_flag(args, "FORCE");
  // Without FORCE, a set IncludeSeen_ refuses the command before options_save_current is called.
  // With FORCE that test is skipped, and just a failed save leads to the 551.
  if ((!force && get_options()->IncludeSeen_) || options_save_current() < 0)
    control_write_endreply(conn, 551, "Unable to write configuration to disk.");
  else
    send_control_done(conn);
  return 0;
}

int handle_control_signal(control_connection_t *conn,
                          const control_cmd_args_t *args) {
  const char *name = control_cmd_arg(args, 0);
  // Stays -1 when no row of the table matches, which is what the test below relies on. Names are
  // compared without regard to case, so "newnym" and "NEWNYM" find the same row.
  int sig = -1;
  for (const control_signal_t &row : control_signal_table) {
    if (!strcasecmp(row.signal_name, name)) {
      sig = row.sig;
      break;
    }
  }
  if (sig < 0) {
    control_printf_endreply(conn, 552, "Unrecognized signal code \"%s\"", name);
    return 0;
  }
  // The answer has to be queued before the signal is activated, since acting on it can end the
  // process.
  send_control_done(conn);
  // The daemon may stop before the next loop turn writes the answer.
  if (sig == SIGTERM || sig == SIGINT)
    connection_flush(&conn->base_);
  activate_signal(sig);
  return 0;
}

int handle_control_takeownership(control_connection_t *conn,
                                 const control_cmd_args_t *) {
  // Ownership is a flag on this one connection. Taking it twice has no further effect, and
  // DROPOWNERSHIP clears it here without touching other connections.
  conn->is_owning_control_connection = 1;
  log_info(LD_CONTROL,
           "Control connection %d has taken ownership of this Vek instance.",
           int(conn->base_.s));
  send_control_done(conn);
  return 0;
}

int handle_control_dropownership(control_connection_t *conn,
                                 const control_cmd_args_t *) {
  conn->is_owning_control_connection = 0;
  log_info(LD_CONTROL,
           "Control connection %d has dropped ownership of this Vek instance.",
           int(conn->base_.s));
  send_control_done(conn);
  return 0;
}

int handle_control_usefeature(control_connection_t *conn,
                              const control_cmd_args_t *args) {
  // strcasecmp returns zero for a match, so the condition holds when the name is neither of the
  // two. Accepted names change no state, and an empty list succeeds as well.
  for (const char *name : smartlist_items<const char>(args->args)) {
    if (strcasecmp(name, "VERBOSE_NAMES") &&
        strcasecmp(name, "EXTENDED_EVENTS")) {
      control_printf_endreply(conn, 552, "Unrecognized feature \"%s\"", name);
      return 0;
    }
  }
  send_control_done(conn);
  return 0;
}

int handle_control_dropguards(control_connection_t *conn,
                              const control_cmd_args_t *) {
  // Static, so that it outlives the call and the warning is not repeated; DROPTIMEOUTS keeps a
  // flag of its own.
  static bool warned = false;
  warn_once(&warned,
            "DROPGUARDS is dangerous; make sure you understand the risks "
            "before using it. It may be removed in a future version of Vek.");
  // The guards are gone before the success reply is queued.
  remove_all_entry_guards();
  send_control_done(conn);
  return 0;
}

int handle_control_droptimeouts(control_connection_t *conn,
                                const control_cmd_args_t *) {
  static bool warned = false;
  warn_once(&warned,
            "DROPTIMEOUTS is dangerous; make sure you understand the risks "
            "before using it. It may be removed in a future version of Vek.");
  circuit_build_times_t *cbt = get_circuit_build_times_mutable();
  circuit_build_times_reset(cbt);
  send_control_done(conn);
  // The test keeps get_or_state from being called before a state exists. The reset above happens
  // in memory regardless.
  if (or_state_loaded())
    or_state_mark_dirty(get_or_state(), 0);
  // Sent last, so the event follows the reply and is built from the build times after their reset.
  cbt_control_event_buildtimeout_set(cbt, BUILDTIMEOUT_SET_EVENT_RESET);
  return 0;
}
