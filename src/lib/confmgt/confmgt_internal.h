// Inside the configuration manager: the manager record and the helpers its
// source files share. Not for use outside lib/confmgt.
#pragma once

#include "lib/confmgt/confmgt.h"
#include "lib/smartlist_core/smartlist_core.h"

struct config_mgr_t {
  const config_format_t *toplevel;  // borrowed
  smartlist_t *subconfigs;          // of const config_format_t *, borrowed
  smartlist_t *all_vars;            // of managed_var_t *, owned
  smartlist_t *all_abbrevs;         // of const config_abbrev_t *, borrowed
  smartlist_t *all_deprecations;    // of const config_deprecation_t *
  bool frozen;
  struct_magic_decl_t toplevel_magic;  // derived when frozen
};

// Checks MGR and OBJECT: frozen manager, top-level magic, and one
// sub-object with the right magic per sub-format.
void config_mgr_assert_magic_ok(const config_mgr_t *mgr, const void *object);

// Where TOPLEVEL keeps its suite pointer, or null for a format without
// suite.
config_suite_t **config_mgr_suite_ptr(const config_mgr_t *mgr,
                                      const void *toplevel);

// The object (top-level or sub-object of OBJECT) that holds MV.
void *config_var_obj_mutable(const config_mgr_t *mgr, void *object,
                             const managed_var_t *mv);
const void *config_var_obj(const config_mgr_t *mgr, const void *object,
                           const managed_var_t *mv);

// The row's flags OR its type's flags.
uint32_t config_var_get_flags(const config_var_t *var);

// The variable at sorted position IDX.
inline const managed_var_t *config_mgr_var(const config_mgr_t *mgr, int idx) {
  return static_cast<const managed_var_t *>(smartlist_get(mgr->all_vars, idx));
}

// Frees MV's value in OBJECT; with USE_DEFAULTS assigns its default.
void config_reset(const config_mgr_t *mgr, void *object,
                  const managed_var_t *mv, bool use_defaults);

// Quotes, in place, every value of LINES that would not read back bare
// (config_line_needs_quoting).
void config_escape_values(config_line_t *lines);
// MV's value in OBJECT as lines, values quoted when ESCAPE asks.
config_line_t *config_var_get_lines(const config_mgr_t *mgr, const void *object,
                                    const managed_var_t *mv, bool escape);
