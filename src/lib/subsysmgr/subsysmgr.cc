/*
 * Starts, connects, configures and stops the daemon's subsystems by walking one table of rows,
 * forwards for start-up and backwards for shutdown. sys_status runs parallel to the table: entry i
 * tells whether row i is initialised and where its formats sit in the options and state managers.
 * subsystems_set_table comes first, as until then the table has no rows; check_and_setup then
 * validates it once and clears the statuses. Formats must be registered before option or state
 * blocks are handed over, because a row without an index is passed over.
 */
#include "lib/subsysmgr/subsysmgr.h"

#include <cstdio>

#include "lib/confmgt/confmgt.h"
#include "lib/dispatch/dispatch_naming.h"
#include "lib/err/util_bug.h"
#include "lib/err/vekerr.h"
#include "lib/log/log.h"
#include "lib/pubsub/pubsub_builder.h"

namespace {

// The changing part of a row, kept here because the rows themselves are read-only.
struct subsys_status_t {
  bool initialized;
  int options_idx;  // index among the options manager's formats, or -1
  int state_idx;    // index among the state manager's formats, or -1
};

// Takes the array by reference, so passing a pointer fails to compile instead of giving a wrong
// length.
template <typename T, size_t N>
constexpr size_t ARRAY_LENGTH(T (&)[N]) {
  return N;
}

const subsys_fns_t *const *vek_subsystems = nullptr;
unsigned n_vek_subsystems = 0;
// Indexed by table position; check_and_setup asserts that the table has no more rows than this.
subsys_status_t sys_status[128];
bool subsystem_array_validated = false;

// Index 0 is a usable format index, so "none" has to be -1. Shutdown uses this too, after which a
// row gets no blocks until its formats are registered again.
void reset_status(subsys_status_t *st) {
  st->initialized = false;
  st->options_idx = -1;
  st->state_idx = -1;
}

// Fatal unless the levels are in range and never decrease.
void check_table(void) {
  int last_level = MIN_SUBSYS_LEVEL;
  for (unsigned i = 0; i < n_vek_subsystems; ++i) {
    const subsys_fns_t *sys = vek_subsystems[i];
    if (sys->level < MIN_SUBSYS_LEVEL || sys->level > MAX_SUBSYS_LEVEL) {
      fprintf(stderr,
              "BUG: Subsystem %s (at %u) has an invalid level %d. "
              "It is supposed to be between %d and %d (inclusive).\n",
              sys->name, i, sys->level, MIN_SUBSYS_LEVEL, MAX_SUBSYS_LEVEL);
      raw_assert_unreached_msg("There is a bug in subsystem_list");
    }
    // Equal levels may follow each other: 10, 10, 20 passes, while 10, 20, 15 dies at the third
    // row. The walks that stop at a level rely on this order.
    if (sys->level < last_level) {
      fprintf(stderr,
              "BUG: Subsystem %s (at #%u) is in the wrong position. "
              "Its level is %d; but the previous subsystem's level was %d.\n",
              sys->name, i, sys->level, last_level);
      raw_assert_unreached_msg("There is a bug in subsystem_list");
    }
    last_level = sys->level;
  }
}

void check_and_setup(void) {
  if (subsystem_array_validated)
    return;
  raw_assert(ARRAY_LENGTH(sys_status) >= n_vek_subsystems);
  for (subsys_status_t &st : sys_status)
    reset_status(&st);
  check_table();
  // Later calls return at once, so the statuses are cleared once per table and not under running
  // subsystems.
  subsystem_array_validated = true;
}

// Calls HOOK of every supported, initialised row that has one, last row
// first or first row first, logging WHAT before each call.
void call_hooks(void (*subsys_fns_t::*hook)(void), bool backwards,
                const char *what) {
  check_and_setup();
  for (unsigned k = 0; k < n_vek_subsystems; ++k) {
    // With three rows, backwards visits 2, 1, 0.
    unsigned i = backwards ? n_vek_subsystems - 1 - k : k;
    const subsys_fns_t *sys = vek_subsystems[i];
    if (!sys->supported || !sys_status[i].initialized || !(sys->*hook))
      continue;
    log_debug(LD_GENERAL, "%s: %s", what, sys->name);
    (sys->*hook)();
  }
}

// Calls FN(index, row) for every supported row in table order, stopping at
// the first one above TARGET_LEVEL.
template <typename Fn>
void for_each_supported_upto(int target_level, Fn fn) {
  for (unsigned i = 0; i < n_vek_subsystems; ++i) {
    const subsys_fns_t *sys = vek_subsystems[i];
    if (!sys->supported)
      continue;
    // Ending the walk here is right only because levels never decrease; no later row can be back
    // within the target.
    if (sys->level > target_level)
      break;
    fn(i, sys);
  }
}

// Registers the format FORMAT_OF of every row with MGR and stores its index
// in the row's status field IDX_OF.
void register_formats(config_mgr_t *mgr,
                      const config_format_t *subsys_fns_t::*format_of,
                      int subsys_status_t::*idx_of) {
  vek_assert(mgr);
  // Has to come before the loop: a first validation later on would set the indexes stored below
  // back to -1.
  check_and_setup();
  for (unsigned i = 0; i < n_vek_subsystems; ++i) {
    if (const config_format_t *fmt = vek_subsystems[i]->*format_of)
      sys_status[i].*idx_of = config_mgr_add_format(mgr, fmt);
  }
}

// Calls HOOK_OF of every row registered under IDX_OF with the row's block
// of OBJECT. A failure logs ERR_FMT (with the row's name) at SEVERITY and,
// when STOP_AT_ERROR, ends the walk. Returns -1 when any hook failed.
int hand_over_blocks(const config_mgr_t *mgr, void *object,
                     int subsys_status_t::*idx_of,
                     int (*subsys_fns_t::*hook_of)(void *), int severity,
                     const char *err_fmt, bool stop_at_error) {
  int result = 0;
  for (unsigned i = 0; i < n_vek_subsystems; ++i) {
    const subsys_fns_t *sys = vek_subsystems[i];
    const int idx = sys_status[i].*idx_of;
    // A row takes part only with both a registered format and the hook. Since shutdown clears the
    // index, state must be flushed before the row is shut down.
    if (idx < 0 || !(sys->*hook_of))
      continue;
    void *block = config_mgr_get_obj_mutable(mgr, object, idx);
    if ((sys->*hook_of)(block) < 0) {
      log_fn(severity, LD_CONFIG, err_fmt, sys->name);
      // Without STOP_AT_ERROR the walk goes on, and a later success does not clear the -1.
      result = -1;
      if (stop_at_error)
        break;
    }
  }
  return result;
}

}  // namespace

void subsystems_set_table(const subsys_fns_t *const *table, unsigned n_rows) {
  // Only the pointer is kept, so the table must outlive its use here. Clearing the flag makes the
  // next check_and_setup validate the new rows and reset the statuses.
  vek_subsystems = table;
  n_vek_subsystems = n_rows;
  subsystem_array_validated = false;
}

int subsystems_init(void) { return subsystems_init_upto(MAX_SUBSYS_LEVEL); }

int subsystems_init_upto(int target_level) {
  check_and_setup();
  for_each_supported_upto(target_level, [](unsigned i,
                                           const subsys_fns_t *sys) {
    // Makes start-up possible in stages: after a call up to level 10, a call up to 50 starts only
    // the rows not yet running.
    if (sys_status[i].initialized)
      return;
    log_debug(LD_GENERAL, "Initializing %s", sys->name);
    if (sys->initialize && sys->initialize() < 0) {
      fprintf(stderr, "BUG: subsystem %s (at %u) initialization failed.\n",
              sys->name, i);
      raw_assert_unreached_msg("A subsystem couldn't be initialized.");
    }
    // Set only after the hook has succeeded. A row without a hook counts as initialised too, so
    // its other hooks will run.
    sys_status[i].initialized = true;
  });
  return 0;
}

int subsystems_add_pubsub(pubsub_builder_t *builder) {
  return subsystems_add_pubsub_upto(builder, MAX_SUBSYS_LEVEL);
}

int subsystems_add_pubsub_upto(pubsub_builder_t *builder, int target_level) {
  for_each_supported_upto(target_level, [builder](unsigned i,
                                                  const subsys_fns_t *sys) {
    // Only initialised rows are connected, so start-up to at least the same level has to come
    // first.
    if (!sys_status[i].initialized || !sys->add_pubsub)
      return;
    subsys_id_t sysid = get_subsys_id(sys->name);
    raw_assert(sysid != ERROR_ID);
    pubsub_connector_t *connector =
        pubsub_connector_for_subsystem(builder, sysid);
    int r = sys->add_pubsub(connector);
    // The connector is released as soon as the hook returns, whatever its result, so a hook must
    // not keep it.
    pubsub_connector_free(connector);
    if (r < 0) {
      fprintf(stderr,
              "BUG: subsystem %s (at %u) could not connect to "
              "publish/subscribe system.",
              sys->name, unsigned(sys->level));
      raw_assert_unreached_msg("A subsystem couldn't be connected.");
    }
  });
  return 0;
}

void subsystems_shutdown(void) {
  // The target level itself stays up, so one below the minimum is needed to reach rows at -100.
  subsystems_shutdown_downto(MIN_SUBSYS_LEVEL - 1);
}

void subsystems_shutdown_downto(int target_level) {
  check_and_setup();
  // The test comes before the decrement, so the unsigned index starts at the last row and ends
  // after row 0 without wrapping.
  for (unsigned k = n_vek_subsystems; k-- > 0;) {
    const subsys_fns_t *sys = vek_subsystems[k];
    if (!sys->supported)
      continue;
    // Rows at the target stay up: with levels 10, 20 and 30 and a target of 10, 30 and then 20 are
    // shut down. This mirrors subsystems_init_upto, which includes its target.
    if (sys->level <= target_level)
      break;
    if (!sys_status[k].initialized)
      continue;
    log_debug(LD_GENERAL, "Shutting down %s", sys->name);
    if (sys->shutdown)
      sys->shutdown();
    // Done even without a shutdown hook, so the row can be initialised again and a second shutdown
    // passes it over.
    reset_status(&sys_status[k]);
  }
}

void subsystems_prefork(void) {
  // Backwards, as in shutdown: a row's hook runs before those of the rows ahead of it in the
  // table. Post-fork goes forwards, as start-up does.
  call_hooks(&subsys_fns_t::prefork, true, "Pre-fork");
}

void subsystems_postfork(void) {
  call_hooks(&subsys_fns_t::postfork, false, "Post-fork");
}

void subsystems_thread_cleanup(void) {
  call_hooks(&subsys_fns_t::thread_cleanup, true, "Thread cleanup");
}

int subsystems_register_options_formats(config_mgr_t *mgr) {
  register_formats(mgr, &subsys_fns_t::options_format,
                   &subsys_status_t::options_idx);
  return 0;
}

int subsystems_register_state_formats(config_mgr_t *mgr) {
  register_formats(mgr, &subsys_fns_t::state_format,
                   &subsys_status_t::state_idx);
  return 0;
}

int subsystems_set_options(const config_mgr_t *mgr, void *options) {
  return hand_over_blocks(mgr, options, &subsys_status_t::options_idx,
                          &subsys_fns_t::set_options, LOG_ERR,
                          "Error when handling option for %s; cannot proceed.",
                          true);
}

int subsystems_set_state(const config_mgr_t *mgr, void *state) {
  return hand_over_blocks(mgr, state, &subsys_status_t::state_idx,
                          &subsys_fns_t::set_state, LOG_ERR,
                          "Error when handling state for %s; cannot proceed.",
                          true);
}

int subsystems_flush_state(const config_mgr_t *mgr, void *state) {
  // One row's failure is only a warning and does not keep the rows after it from flushing; the
  // caller still gets -1.
  return hand_over_blocks(mgr, state, &subsys_status_t::state_idx,
                          &subsys_fns_t::flush_state, LOG_WARN,
                          "Error when flushing state to state object for %s",
                          false);
}

void subsystems_dump_list(void) {
  // Neither support nor status is tested, so every row is listed, even before start-up.
  for (unsigned i = 0; i < n_vek_subsystems; ++i) {
    const subsys_fns_t *sys = vek_subsystems[i];
    printf("% 4d\t%16s\t%s\n", sys->level, sys->name,
           sys->location ? sys->location : "");
  }
}
