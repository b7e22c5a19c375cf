// Managers: format registration, freezing with the derived magic number,
// access to sub-objects.
#include <algorithm>
#include <cstring>

#include "ext/siphash/siphash.h"
#include "lib/confmgt/confmgt_internal.h"
#include "lib/confmgt/structvar.h"
#include "lib/err/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/string/compat_string.h"

namespace {

// Counts freezes, so that two managers never derive the same number from
// one format even at the same address.
uint64_t freeze_counter = 0;

// Each table ends at a row whose name is null, and a null table adds nothing. The managed_var_t
// wrappers are allocated here and owned by the manager; the rows they point to remain the
// format's.
void add_format_vars(config_mgr_t *mgr, const config_format_t *fmt, int idx) {
  for (const config_var_t *cv = fmt->vars; cv && cv->member.name; ++cv) {
    auto *mv = vek_new_zero<managed_var_t>();
    mv->cvar = cv;
    mv->object_idx = idx;
    smartlist_add(mgr->all_vars, mv);
  }
  for (const config_abbrev_t *a = fmt->abbrevs; a && a->abbreviated; ++a)
    smartlist_add(mgr->all_abbrevs, const_cast<config_abbrev_t *>(a));
  for (const config_deprecation_t *d = fmt->deprecations; d && d->name; ++d)
    smartlist_add(mgr->all_deprecations, const_cast<config_deprecation_t *>(d));
}

void config_mgr_register_fmt(config_mgr_t *mgr, const config_format_t *fmt,
                             int idx) {
  // Freezing fixes the sorted order, and every object must have exactly one sub-object per
  // registered format, so a late addition would break both.
  vek_assertf(!mgr->frozen,
              "Tried to add a format to a configuration manager after it had "
              "been frozen.");
  // Sub-objects hang from a single suite in the top-level object; they cannot have suites of their
  // own.
  if (idx != -1) {
    vek_assertf(!fmt->has_config_suite,
                "Tried to register a toplevel format in a non-toplevel "
                "position");
  }
  // Checked in this direction only, since offset 0 is a possible place for the pointer and looks
  // the same as an unset field.
  if (fmt->config_suite_offset) {
    vek_assertf(fmt->has_config_suite,
                "config_suite_offset was set, but has_config_suite was not.");
  }
  // During config_mgr_new mgr->toplevel is still null, so the top-level format passes. Later the
  // same test stops it from being added again as a sub-format.
  vek_assertf(fmt != mgr->toplevel && !smartlist_contains(mgr->subconfigs, fmt),
              "Tried to register an already-registered format.");
  add_format_vars(mgr, fmt, idx);
}

// Ignores case, as the lookup by name does. Names equal under this order keep their registration
// order, because the sort is stable.
bool var_name_less(const managed_var_t *a, const managed_var_t *b) {
  return strcasecmp(a->cvar->member.name, b->cvar->member.name) < 0;
}

// The number a frozen manager gives its top-level objects in place of
// the declared one.
uint32_t derive_toplevel_magic(const config_mgr_t *mgr, uint32_t declared) {
  // Three 64-bit words leave no padding, so no indeterminate bytes enter the hash. The counter is
  // raised before use: the first freeze hashes 1, the second 2.
  uint64_t input[3] = {declared, uint64_t(reinterpret_cast<uintptr_t>(mgr)),
                       ++freeze_counter};
  return uint32_t(siphash24g(input, sizeof(input)));
}

}  // namespace

config_mgr_t *config_mgr_new(const config_format_t *toplevel_fmt) {
  auto *mgr = vek_new_zero<config_mgr_t>();
  mgr->subconfigs = smartlist_new();
  mgr->all_vars = smartlist_new();
  mgr->all_abbrevs = smartlist_new();
  mgr->all_deprecations = smartlist_new();
  // The four lists must exist by now, because registration appends to them.
  config_mgr_register_fmt(mgr, toplevel_fmt, -1);
  mgr->toplevel = toplevel_fmt;
  return mgr;
}

int config_mgr_add_format(config_mgr_t *mgr, const config_format_t *fmt) {
  vek_assert(mgr);
  // The index is taken before the format is added: the first sub-format gets 0, the next 1. It is
  // also stored in each of the format's variables and must equal the sub-object's position in the
  // suite.
  int idx = smartlist_len(mgr->subconfigs);
  config_mgr_register_fmt(mgr, fmt, idx);
  smartlist_add(mgr->subconfigs, const_cast<config_format_t *>(fmt));
  return idx;
}

void config_mgr_freeze(config_mgr_t *mgr) {
  vek_assert(mgr);
  // Sorts the list's own array in place. Positions handed out as sorted indexes are meaningful
  // only from here on.
  auto **first = reinterpret_cast<managed_var_t **>(mgr->all_vars->list);
  std::stable_sort(first, first + smartlist_len(mgr->all_vars), var_name_less);
  // A copy, so that the static format keeps its declared number and can serve another manager.
  mgr->toplevel_magic = mgr->toplevel->magic;
  // A format without magic keeps none: a number at offset 0 would
  // overwrite the object's first member.
  const struct_magic_decl_t &m = mgr->toplevel_magic;
  // One nonzero field is enough to show that the format has magic; an offset of 0 with a type name
  // still counts.
  if (m.typename_ || m.magic_val || m.magic_offset)
    mgr->toplevel_magic.magic_val = derive_toplevel_magic(mgr, m.magic_val);
  mgr->frozen = true;
}

void config_mgr_free_(config_mgr_t *mgr) {
  if (!mgr)
    return;
  // Only the variable wrappers are owned, so only this list is freed with its elements.
  smartlist_free_all(mgr->all_vars);
  smartlist_free(mgr->subconfigs);
  smartlist_free(mgr->all_abbrevs);
  smartlist_free(mgr->all_deprecations);
  vek_free_(mgr);
}

// Returns the address of the pointer inside the object, not the suite. It takes const and gives
// mutable access so that both kinds of accessor can share it.
config_suite_t **config_mgr_suite_ptr(const config_mgr_t *mgr,
                                      const void *toplevel) {
  const config_format_t *fmt = mgr->toplevel;
  if (!fmt->has_config_suite)
    return nullptr;
  char *base = static_cast<char *>(const_cast<void *>(toplevel));
  return reinterpret_cast<config_suite_t **>(base + fmt->config_suite_offset);
}

const void *config_mgr_get_obj(const config_mgr_t *mgr, const void *toplevel,
                               int idx) {
  vek_assert(mgr);
  vek_assert(toplevel);
  // Returns before the suite is touched, so top-level variables work for formats without one.
  if (idx == -1)
    return toplevel;
  int n_sub = smartlist_len(mgr->subconfigs);
  vek_assertf(idx >= 0 && idx < n_sub, "Index %d is out of range.", idx);
  config_suite_t **suite = config_mgr_suite_ptr(mgr, toplevel);
  vek_assert(suite);
  vek_assert(*suite);
  // A count mismatch would mean that IDX could select an object of another format.
  vek_assert(smartlist_len((*suite)->configs) == n_sub);
  return smartlist_get((*suite)->configs, idx);
}

void *config_mgr_get_obj_mutable(const config_mgr_t *mgr, void *toplevel,
                                 int idx) {
  return const_cast<void *>(config_mgr_get_obj(mgr, toplevel, idx));
}

// The order is that of all_vars, hence sorted only once the manager is frozen.
smartlist_t *config_mgr_list_vars(const config_mgr_t *mgr) {
  smartlist_t *out = smartlist_new();
  for (managed_var_t *mv : smartlist_items<managed_var_t>(mgr->all_vars))
    smartlist_add(out, const_cast<config_var_t *>(mv->cvar));
  return out;
}

smartlist_t *config_mgr_list_deprecated_vars(const config_mgr_t *mgr) {
  smartlist_t *out = smartlist_new();
  for (auto *d : smartlist_items<config_deprecation_t>(mgr->all_deprecations))
    smartlist_add(out, const_cast<char *>(d->name));
  return out;
}

void config_check_toplevel_magic(const config_mgr_t *mgr, const void *object) {
  struct_check_magic(object, &mgr->toplevel_magic);
}

void config_mgr_assert_magic_ok(const config_mgr_t *mgr, const void *object) {
  vek_assert(mgr);
  vek_assert(object);
  // Before the freeze toplevel_magic is still zeroed, so the check below would mean nothing.
  vek_assert(mgr->frozen);
  struct_check_magic(object, &mgr->toplevel_magic);
  config_suite_t **suite = config_mgr_suite_ptr(mgr, object);
  // Without a suite there is nowhere to keep sub-objects, so no sub-format may be registered.
  if (!suite) {
    vek_assert(smartlist_len(mgr->subconfigs) == 0);
    return;
  }
  vek_assert(*suite);
  vek_assert(smartlist_len((*suite)->configs) ==
             smartlist_len(mgr->subconfigs));
  for (int i = 0; i < smartlist_len(mgr->subconfigs); ++i) {
    const auto *fmt =
        static_cast<const config_format_t *>(smartlist_get(mgr->subconfigs, i));
    const void *sub = smartlist_get((*suite)->configs, i);
    vek_assert(sub);
    // Sub-objects carry the number their format declares; only the top-level number is derived per
    // manager.
    struct_check_magic(sub, &fmt->magic);
  }
}

void *config_var_obj_mutable(const config_mgr_t *mgr, void *object,
                             const managed_var_t *mv) {
  return config_mgr_get_obj_mutable(mgr, object, mv->object_idx);
}

const void *config_var_obj(const config_mgr_t *mgr, const void *object,
                           const managed_var_t *mv) {
  return config_mgr_get_obj(mgr, object, mv->object_idx);
}

// A flag such as CFLG_NOREPLACE may come from the type alone, so test flags through this function,
// not through var->flags.
uint32_t config_var_get_flags(const config_var_t *var) {
  return var->flags | struct_var_get_flags(&var->member);
}
