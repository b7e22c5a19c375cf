// Assignment of configuration lines to an object, and resets.
#include <vector>

#include "lib/confmgt/confmgt_internal.h"
#include "lib/confmgt/structvar.h"
#include "lib/encoding/confline.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/string/compat_string.h"
#include "lib/string/printf.h"

namespace {

// The line owns its key, so the new name is a fresh copy and the old string is freed. The early
// return also covers KEY being line->key itself, as when config_expand_abbrev finds nothing to
// expand.
void set_line_key(config_line_t *line, const char *key) {
  if (!strcmp(line->key, key))
    return;
  char *old = line->key;
  line->key = vek_strdup(key);
  vek_free(old);
}

// Hands LINE, whose key is MV's exact name, to its value type.
// 0, or -2 with a new message.
int config_assign_value(const config_mgr_t *mgr, void *object,
                        const managed_var_t *mv, const config_line_t *line,
                        char **msg) {
  // The comparison is exact, case included, so callers settle the key first: assign_line rewrites
  // it with set_line_key, and config_reset builds its line from the member name.
  vek_assert(!strcmp(mv->cvar->member.name, line->key));
  const uint32_t flags = config_var_get_flags(mv->cvar);
  if (flags & CFLG_OBSOLETE) {
    log_warn(LD_GENERAL, "Skipping obsolete configuration option \"%s\".",
             line->key);
  }
  if (flags & CFLG_WARN_DISABLED) {
    log_warn(LD_GENERAL,
             "This copy of Vek was built without support for the option "
             "\"%s\". Skipping.",
             line->key);
  }
  // The type parses the value and fills *msg on failure. The failure becomes -2, which
  // config_assign's callers can tell from the -1 of an unknown option.
  if (struct_var_kvassign(config_var_obj_mutable(mgr, object, mv), line, msg,
                          &mv->cvar->member) < 0)
    return -2;
  return 0;
}

// Rewrites every key with the abbreviations of files applied.
void expand_abbrevs(const config_mgr_t *mgr, config_line_t *list) {
  // Command-line-only abbreviations are left alone here (false), while obsolete ones are warned
  // about (true).
  for (config_line_t *line = list; line; line = line->next)
    set_line_key(line, config_expand_abbrev(mgr, line->key, false, true));
}

// With CAL_CLEAR_FIRST: every variable the lines name starts over.
void reset_named_vars(const config_mgr_t *mgr, void *object,
                      const config_line_t *list, bool use_defaults) {
  // This pass finishes before any line is assigned. Resetting during assignment would let the
  // second line of a list option wipe out the first. A variable named twice is merely reset twice,
  // and unknown keys are left for assign_unknown.
  for (const config_line_t *line = list; line; line = line->next) {
    if (const managed_var_t *mv = config_mgr_find_var(mgr, line->key, nullptr))
      config_reset(mgr, object, mv, use_defaults);
  }
}

// A line for an unknown option: kept when the format keeps such lines.
int assign_unknown(const config_mgr_t *mgr, void *object,
                   const config_line_t *line, char **msg) {
  // Only the top-level format's member counts, so the line is stored in the top-level object
  // itself, whatever sub-formats exist.
  const struct_member_t *extra = mgr->toplevel->extra;
  if (!extra) {
    vek_asprintf(msg, "Unknown option '%s'.  Failing.", line->key);
    return -1;
  }
  log_info(LD_CONFIG, "Found unrecognized option '%s'; saving it.", line->key);
  config_line_append(
      static_cast<config_line_t **>(struct_get_mptr(object, extra)), line->key,
      line->value);
  return 0;
}

// What one config_assign call carries from line to line. The bits of `seen` are indexed by sorted
// position and start out false in each call, so repeats are noticed within one list, not across
// calls.
struct assign_state_t {
  const config_mgr_t *mgr;
  void *object;
  unsigned flags;
  std::vector<bool> seen;  // one bit per managed variable
};

// Assigns one line whose variable is MV (at sorted position IDX).
int assign_line(assign_state_t &st, config_line_t *line,
                const managed_var_t *mv, int idx, char **msg) {
  const bool use_defaults = st.flags & CAL_USE_DEFAULTS;
  const bool clear_first = st.flags & CAL_CLEAR_FIRST;
  const uint32_t var_flags = config_var_get_flags(mv->cvar);
  const char *name = mv->cvar->member.name;
  // The lookup also accepts a prefix or another case, so the key is replaced by the full name that
  // config_assign_value asserts. The caller sees the change in its own list.
  set_line_key(line, name);
  if (st.flags & CAL_WARN_DEPRECATIONS) {
    if (const char *why = config_find_deprecation(st.mgr, name))
      warn_deprecated_option(name, why);
  }
  if (!*line->value) {
    // A second reset here would lose values from earlier lines: with "Foo a" followed by a bare
    // "Foo", the "a" has to survive.
    if (clear_first)
      return 0;  // reset already
    // A bare list option changes nothing, whereas "/Key" passes this test and reaches the reset
    // below.
    if ((var_flags & CFLG_NOREPLACE) && line->command != CONFIG_LINE_CLEAR) {
      log_warn(LD_CONFIG, "Linelist option '%s' has no value. Skipping.", name);
      return 0;
    }
    config_reset(st.mgr, st.object, mv, use_defaults);
    return 0;
  }
  if (line->command == CONFIG_LINE_CLEAR && !clear_first) {
    // The line parser empties the value of "/Key" lines.
    vek_assert_nonfatal_unreached();
    config_reset(st.mgr, st.object, mv, use_defaults);
  }
  // List options are exempt because repeating them is normal. For others, "Foo 1" then "Foo 2"
  // warns at the second line. Lines with empty values returned earlier and never set the bit, so
  // "Foo" then "Foo 1" gives no warning.
  if (!(var_flags & CFLG_NOREPLACE) && st.seen[idx]) {
    log_warn(LD_CONFIG,
             "Option '%s' used more than once; all but the last value will "
             "be ignored.",
             name);
  }
  st.seen[idx] = true;
  return config_assign_value(st.mgr, st.object, mv, line, msg);
}

// After an assignment, the next plain assignment of a list replaces it.
void config_mark_lists_fragile(const config_mgr_t *mgr, void *object) {
  for (const auto *mv : smartlist_items<managed_var_t>(mgr->all_vars)) {
    struct_var_mark_fragile(config_var_obj_mutable(mgr, object, mv),
                            &mv->cvar->member);
  }
}

}  // namespace

// The old value is freed first in every case. Without USE_DEFAULTS, or when the row has no
// initvalue, the variable stays in that cleared state.
void config_reset(const config_mgr_t *mgr, void *object,
                  const managed_var_t *mv, bool use_defaults) {
  struct_var_free(config_var_obj_mutable(mgr, object, mv), &mv->cvar->member);
  if (!use_defaults || !mv->cvar->initvalue)
    return;
  // The line lives on the stack and borrows both strings from the static table. It is passed on as
  // const and must never go to a function that frees lines.
  config_line_t line{};
  line.key = const_cast<char *>(mv->cvar->member.name);
  line.value = const_cast<char *>(mv->cvar->initvalue);
  char *msg = nullptr;
  // A default that fails to parse is a mistake in the format's table, not bad input, so it is
  // logged and the caller gets no error.
  if (config_assign_value(mgr, object, mv, &line, &msg) < 0)
    log_warn(LD_BUG, "Failed to assign default: %s", msg ? msg : "");
  vek_free(msg);
}

int config_assign(const config_mgr_t *mgr, void *object, config_line_t *list,
                  unsigned flags, char **msg) {
  config_mgr_assert_magic_ok(mgr, object);
  vek_assert(msg);
  // Abbreviations go first, so that the reset pass and the assignment loop look up the same full
  // names.
  expand_abbrevs(mgr, list);
  if (flags & CAL_CLEAR_FIRST)
    reset_named_vars(mgr, object, list, flags & CAL_USE_DEFAULTS);
  assign_state_t st{mgr, object, flags,
                    std::vector<bool>(smartlist_len(mgr->all_vars))};
  for (config_line_t *line = list; line; line = line->next) {
    int idx = -1;
    const managed_var_t *mv = config_mgr_find_var(mgr, line->key, &idx);
    int rv = mv ? assign_line(st, line, mv, idx, msg)
                : assign_unknown(mgr, object, line, msg);
    // The first failure ends the call without rollback: earlier lines stay assigned and the lists
    // are not marked fragile. A caller that needs all or nothing should assign to a copy.
    if (rv < 0)
      return rv;
  }
  config_mark_lists_fragile(mgr, object);
  return 0;
}
