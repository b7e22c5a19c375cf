// The state file: its format, loading with recovery from broken files,
// validation, and saving on schedule.
#include "app/config/statefile.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <limits>

#include <strings.h>
#include <unistd.h>

#include "app/config/config.h"
#include "app/config/datadir.h"
#include "app/config/or_state_st_vars.h"
#include "app/config/statefile_internal.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/mainloop_periodic.h"
#include "core/or/circuit/circuitstats.h"
#include "feature/client/entrynodes.h"
#include "feature/control/control_events.h"
#include "feature/hibernate/hibernate.h"
#include "feature/relay/routermode.h"
#include "feature/stats/bwhist.h"
#include "lib/confmgt/confmgt.h"
#include "lib/encoding/confline.h"
#include "lib/encoding/time_fmt.h"
#include "lib/err/util_bug.h"
#include "lib/fs/files.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/string/printf.h"
#include "lib/subsysmgr/subsysmgr.h"
#include "lib/version/vek_version.h"

namespace {

// Stands for no save planned: or_state_save returns early while next_write lies ahead of now,
// until or_state_mark_dirty brings it closer.
constexpr time_t TIME_MAX = std::numeric_limits<time_t>::max();

config_mgr_t *state_mgr = nullptr;
or_state_t *global_state = nullptr;
bool last_state_file_write_failed = false;

// Keys that older versions wrote and nothing reads any more.
constexpr const char *obsolete_state_keys[] = {
    "AccountingBytesReadInterval", "HelperNode",
    "HelperNodeDownSince",         "HelperNodeUnlistedSince",
    "EntryNode",                   "EntryNodeUnlistedSince",
    "EntryGuard",                  "EntryGuardDownSince",
    "EntryGuardUnlistedSince",     "EntryGuardAddedBy",
    "EntryGuardPathBias",          "EntryGuardPathUseBias",
    "HidServRevCounter",
};

// Collects in ExtraLines the lines whose keys the variable table does not know, which is where
// drop_obsolete_lines looks for the old keys.
constexpr struct_member_t state_extra_var = {
    "__extra", CONFIG_TYPE_LINELIST, nullptr,
    offsetof(or_state_t, ExtraLines)};

int or_state_validate_cb(const void *old_state, void *state, char **msg);

const config_format_t state_format = {
    .size = sizeof(or_state_t),
    .magic = {"or_state_t", OR_STATE_MAGIC, offsetof(or_state_t, magic)},
    .abbrevs = nullptr,
    .deprecations = nullptr,
    .vars = state_vars_,
    .pre_normalize_fn = nullptr,
    .validate_fn = nullptr,
    .legacy_validate_fn = or_state_validate_cb,
    .check_transition_fn = nullptr,
    .post_normalize_fn = nullptr,
    .clear_fn = nullptr,
    .extra = &state_extra_var,
    .has_config_suite = true,
    .config_suite_offset = offsetof(or_state_t, substates_),
};

// Returns 0 whatever the parts hold and leaves msg alone, so this callback does not reject a
// state. The guard parse with 0 is a trial run; or_state_set repeats it with 1 to install the
// guards.
int or_state_validate_cb(const void *, void *obj, char **msg) {
  auto *state = static_cast<or_state_t *>(obj);
  config_check_toplevel_magic(get_state_mgr(), state);
  // A bad Guard line costs only that guard when the state is installed
  // (with a warning then); it must not cost the rest of the state.
  char *guard_msg = nullptr;
  (void)entry_guards_parse_state(state, 0, &guard_msg);
  vek_free(guard_msg);
  (void)msg;
  validate_transports_in_state(state);
  return 0;
}

bool is_obsolete_key(const char *key) {
  for (const char *k : obsolete_state_keys) {
    if (!strcasecmp(k, key))
      return true;
  }
  return false;
}

void drop_obsolete_lines(or_state_t *state) {
  // The link points at the pointer that leads to the current line, so removing the head needs no
  // special case. After a removal it stays put and already leads to the next line.
  config_line_t **link = &state->ExtraLines;
  while (*link) {
    config_line_t *line = *link;
    if (is_obsolete_key(line->key)) {
      *link = line->next;
      // Cut off first, because config_free_lines frees the whole chain it is given.
      line->next = nullptr;
      config_free_lines(line);
    } else {
      link = &line->next;
    }
  }
}

// Installs NEW_STATE and hands its parts to their owners. 0, or -1 when
// an owner refused its part (the state stays installed).
int or_state_set(or_state_t *new_state) {
  drop_obsolete_lines(new_state);
  // Takes ownership of new_state and frees the old one, so the state already installed must not be
  // passed in, and pointers from earlier get_or_state calls end here.
  config_free(get_state_mgr(), global_state);
  global_state = new_state;
  int ret = 0;
  // A refusal is only noted in ret: the remaining owners still get their parts, so one bad section
  // does not cost the others.
  if (subsystems_set_state(get_state_mgr(), global_state) < 0)
    ret = -1;
  char *err = nullptr;
  if (entry_guards_parse_state(global_state, 1, &err) < 0) {
    log_warn(LD_GENERAL, "%s", err);
    vek_free(err);
    ret = -1;
  }
  if (bwhist_load_state(global_state, &err) < 0) {
    log_warn(LD_GENERAL, "Unparseable bandwidth history state: %s", err);
    vek_free(err);
    ret = -1;
  }
  circuit_build_times_parse_state(get_circuit_build_times_mutable(),
                                  global_state);
  return ret;
}

or_state_t *new_default_state(void) {
  auto *state = static_cast<or_state_t *>(config_new(get_state_mgr()));
  config_init(get_state_mgr(), state);
  return state;
}

void note_state_time(const or_state_t *state, const char *fname) {
  log_info(LD_GENERAL, "Loaded state from \"%s\"", fname);
  const time_t now = time(nullptr);
  // With LastWritten at 1000 and the clock at 400 the reported skew is -600; a negative number
  // means that our clock is behind.
  if (state->LastWritten > now) {
    control_event_bootstrap(BOOTSTRAP_STATUS_STARTING, 0);
    // The file was written in our future: our clock is behind.
    clock_skew_warning(nullptr, long(now - state->LastWritten), 1,
                       LD_GENERAL, "local state file", fname);
  }
}

// Asks the subsystems and modules to put their current values in STATE.
void flush_to_state(or_state_t *state, time_t now) {
  (void)subsystems_flush_state(get_state_mgr(), state);
  entry_guards_update_state(state);
  bwhist_update_state(state);
  circuit_build_times_update_state(get_circuit_build_times(), state);
  if (accounting_is_enabled(get_options()))
    accounting_run_housekeeping(now);
}

}  // namespace

// Tells two failures apart: null with *split_failed set means the text could not be cut into
// lines, null without it means that assigning or validating failed. The flag is only set, not
// cleared, so the caller must start it at false. The caller owns the result.
or_state_t *or_state_parse(const char *contents, bool *split_failed) {
  config_line_t *lines = nullptr;
  if (config_get_lines(contents, &lines, 0) < 0) {
    *split_failed = true;
    return nullptr;
  }
  or_state_t *state = new_default_state();
  char *msg = nullptr;
  int r = config_assign(get_state_mgr(), state, lines, 0, &msg);
  config_free_lines(lines);
  if (msg) {
    log_warn(LD_GENERAL, "%s", msg);
    vek_free(msg);
  }
  if (r >= 0) {
    r = config_validate(get_state_mgr(), nullptr, state, &msg);
    if (msg) {
      log_warn(LD_GENERAL, "%s", msg);
      vek_free(msg);
    }
  }
  // The return below relies on config_free clearing the pointer, so that a failed parse gives
  // null.
  if (r < 0)
    config_free(get_state_mgr(), state);
  return state;
}

char *or_state_text(const or_state_t *state, time_t now) {
  char tbuf[ISO_TIME_LEN + 1];
  format_local_iso_time(tbuf, now);
  char *dump = config_dump(get_state_mgr(), nullptr, state, true, false);
  char *text = nullptr;
  vek_asprintf(&text,
               "# Vek state file last generated on %s local time\n"
               "# Other times below are in UTC\n"
               "# You *do not* need to edit this file.\n\n%s",
               tbuf, dump);
  vek_free(dump);
  return text;
}

const config_mgr_t *get_state_mgr(void) {
  if (!state_mgr) {
    // Built on first use. The subsystems add their formats before the freeze, and both steps are
    // done before the manager is handed out to make or read a state.
    state_mgr = config_mgr_new(&state_format);
    int rv = subsystems_register_state_formats(state_mgr);
    vek_assert(rv == 0);
    config_mgr_freeze(state_mgr);
  }
  return state_mgr;
}

or_state_t *get_or_state(void) {
  vek_assert(global_state);
  return global_state;
}

bool or_state_loaded(void) { return global_state != nullptr; }

void or_state_save_broken(const char *fname) {
  char *fname2 = nullptr;
  // Takes the first unused suffix: with .0 and .1 present the file becomes .2. When .0 to .99 all
  // exist, the test after the loop must see null, which relies on vek_free clearing the pointer.
  for (int i = 0; i < 100; ++i) {
    vek_asprintf(&fname2, "%s.%d", fname, i);
    if (file_status(fname2) == FILE_STATUS_MISSING)
      break;
    vek_free(fname2);
  }
  if (!fname2) {
    log_warn(LD_BUG,
             "Unable to parse state in \"%s\"; too many saved bad state "
             "files to move aside. Discarding the old state file.",
             fname);
    if (unlink(fname) < 0) {
      log_warn(LD_FS,
               "Also couldn't discard old state file \"%s\" because "
               "unlink() failed: %s",
               fname, strerror(errno));
    }
    return;
  }
  log_warn(LD_BUG,
           "Unable to parse state in \"%s\". Moving it aside to \"%s\".  "
           "This could be a bug in Vek; please tell the developers.",
           fname, fname2);
  if (vek_rename(fname, fname2) < 0) {
    log_warn(LD_BUG,
             "Weirdly, I couldn't even move the state aside. The OS gave an "
             "error of %s",
             strerror(errno));
  }
  vek_free(fname2);
}

int or_state_load(void) {
  char *fname = get_datadir_fname("state");
  char *contents = nullptr;
  int r = -1;
  switch (file_status(fname)) {
    case FILE_STATUS_FILE:
      contents = read_file_to_str(fname, 0, nullptr);
      if (!contents) {
        log_warn(LD_FS, "Unable to read state file \"%s\"", fname);
        vek_free(fname);
        return -1;
      }
      break;
    // No saved state is a normal start, handled below with defaults, while an unreadable file or
    // something that is not a file fails the load before anything is installed.
    case FILE_STATUS_MISSING:
    case FILE_STATUS_EMPTY:
      break;
    default:
      log_warn(LD_GENERAL, "State file \"%s\" is not a file? Failing.",
               fname);
      vek_free(fname);
      return -1;
  }

  or_state_t *new_state = nullptr;
  bool broken = false;
  if (contents) {
    bool split_failed = false;
    new_state = or_state_parse(contents, &split_failed);
    // Text that cannot be split into lines fails the load: the file stays where it is and no state
    // is installed.
    if (split_failed)
      goto done;
    broken = !new_state;
    if (broken)
      or_state_save_broken(fname);
  }
  if (new_state) {
    note_state_time(new_state, fname);
  } else {
    new_state = new_default_state();
    char *msg = nullptr;
    if (config_validate(get_state_mgr(), nullptr, new_state, &msg) < 0) {
      log_warn(LD_BUG,
               "Uh oh.  We couldn't even validate our own default state. "
               "This is a bug in Vek.");
      vek_free(msg);
      config_free(get_state_mgr(), new_state);
      goto done;
    }
    vek_free(msg);
    log_info(LD_GENERAL, "Initialized state");
  }
  // Here an owner refused part of a file that parsed, so the file is moved aside although the
  // state stays in use. A broken file was moved already, hence the last test.
  if (or_state_set(new_state) < 0 && contents && !broken)
    or_state_save_broken(fname);
  if (!contents || broken) {
    // Zero makes the save due at once, so the defaults are written right after start. A failed
    // write does not fail the load, since or_state_save then plans a retry.
    global_state->next_write = 0;
    or_state_save(time(nullptr));
  }
  r = 0;
done:
  vek_free(fname);
  vek_free(contents);
  return r;
}

int or_state_save(time_t now) {
  vek_assert(global_state);
  if (global_state->next_write > now)
    return 0;
  flush_to_state(global_state, now);

  // Must be set before the text is made, as the next load compares it with the clock.
  global_state->LastWritten = now;
  vek_free(global_state->VekVersion);
  vek_asprintf(&global_state->VekVersion, "Vek %s", get_version());

  char *text = or_state_text(global_state, now);
  char *fname = get_datadir_fname("state");
  const int w = write_str_to_file(fname, text, 0);
  vek_free(text);
  if (w < 0) {
    log_warn(LD_FS, "Unable to write state to file \"%s\"; will try again "
             "later", fname);
    vek_free(fname);
    last_state_file_write_failed = true;
    global_state->next_write = now + 3600;
    return -1;
  }
  last_state_file_write_failed = false;
  log_info(LD_GENERAL, "Saved state to \"%s\"", fname);
  vek_free(fname);
  // A relay saves again after 12 hours, 43200 seconds; other processes wait until something is
  // marked dirty.
  global_state->next_write =
      server_mode(get_options()) ? now + 12 * 60 * 60 : TIME_MAX;
  return 0;
}

void or_state_mark_dirty(or_state_t *state, time_t when) {
  // Only brings the save closer: with next_write at 5000, a WHEN of 3000 takes effect and 6000 is
  // ignored. The reschedule tells the main loop about the earlier time.
  if (state->next_write > when) {
    state->next_write = when;
    reschedule_or_state_save();
  }
}

bool did_last_state_file_write_fail(void) {
  return last_state_file_write_failed;
}

void or_state_free_all(void) {
  // The state goes first, because freeing it needs the manager that is freed next.
  if (global_state)
    config_free(get_state_mgr(), global_state);
  config_mgr_free(state_mgr);
}
