// Option names: abbreviations, deprecations and the lookup of variables by
// full name or prefix.
#include "lib/confmgt/confmgt_internal.h"
#include "lib/confmgt/structvar.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/string/compat_string.h"
#include "lib/string/util_string.h"

// Resolves the option names a user writes to rows of the variable table, ignoring case.
// Abbreviations are expanded in one pass over all_abbrevs, so a chain from A to B to C needs the
// row for A before the row for B; a name that matches no row comes back as the same pointer.
// config_find_option_name expands first and then searches, while config_mgr_find_var searches for
// the key as given, and both may log a warning when just a prefix matches.
const char *config_expand_abbrev(const config_mgr_t *mgr, const char *option,
                                 bool command_line, bool warn_obsolete) {
  for (const auto *a : smartlist_items<config_abbrev_t>(mgr->all_abbrevs)) {
    if (strcasecmp(option, a->abbreviated))
      continue;
    if (a->commandline_only && !command_line)
      continue;
    if (warn_obsolete && a->warn) {
      log_warn(LD_CONFIG,
               "The configuration option '%s' is deprecated; use '%s' "
               "instead.",
               a->abbreviated, a->full);
    }
    // Later rows see the result of earlier ones, so abbreviations chain.
    option = a->full;
  }
  return option;
}

const char *config_find_deprecation(const config_mgr_t *mgr, const char *name) {
  if (BUG(!mgr) || BUG(!name))
    return nullptr;
  for (const auto *d :
       smartlist_items<config_deprecation_t>(mgr->all_deprecations)) {
    // Null means "not deprecated", so a row without an explanation answers with an empty string;
    // callers must test the pointer, not the text.
    if (!strcasecmp(d->name, name))
      return d->why ? d->why : "";
  }
  return nullptr;
}

const char *config_find_option_name(const config_mgr_t *mgr, const char *key) {
  key = config_expand_abbrev(mgr, key, false, false);
  const managed_var_t *mv = config_mgr_find_var(mgr, key, nullptr);
  return mv ? mv->cvar->member.name : nullptr;
}

namespace {

int find_var_idx(const config_mgr_t *mgr, const char *key) {
  // An empty key is a prefix of every name, so the second loop would return the first variable for
  // it.
  if (!*key)
    return -1;
  const int n = smartlist_len(mgr->all_vars);
  for (int i = 0; i < n; ++i) {
    if (!strcasecmp(key, config_mgr_var(mgr, i)->cvar->member.name))
      return i;
  }
  // Prefixes are tried after the whole table was searched for an exact name: with rows FooBar and
  // Foo, the key "foo" gives Foo and no warning. When several names share the prefix, the earliest
  // row in all_vars wins.
  for (int i = 0; i < n; ++i) {
    const char *name = config_mgr_var(mgr, i)->cvar->member.name;
    if (!strcasecmpstart(name, key)) {
      log_warn(LD_CONFIG,
               "The abbreviation '%s' is deprecated. Please use '%s' instead",
               key, name);
      return i;
    }
  }
  return -1;
}

}  // namespace

const managed_var_t *config_mgr_find_var(const config_mgr_t *mgr,
                                         const char *key, int *idx_out) {
  int idx = find_var_idx(mgr, key);
  if (idx_out)
    *idx_out = idx;
  return idx < 0 ? nullptr : config_mgr_var(mgr, idx);
}

bool config_var_is_settable(const config_var_t *var) {
  return !(config_var_get_flags(var) & CFLG_NOSET);
}

bool config_var_is_listable(const config_var_t *var) {
  return !(config_var_get_flags(var) & CFLG_NOLIST);
}

void warn_deprecated_option(const char *what, const char *why) {
  // Null and the empty string both count as no reason, which fits the two forms
  // config_find_deprecation can return.
  const bool has_why = why && *why;
  log_warn(LD_CONFIG,
           "The %s option is deprecated, and will most likely be removed in "
           "a future version of Vek.%s%s (If you think this is a mistake, "
           "please let us know!)",
           what, has_why ? " " : "", has_why ? why : "");
}
