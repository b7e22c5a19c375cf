// The configuration manager: turns a top-level format plus the sub-formats
// that subsystems register into one namespace of typed variables, and
// offers the generic operations on objects of that family (the options,
// the state): create, set to defaults, assign configuration lines (with
// abbreviations, deprecations, list appending and clearing), read values
// back as lines, compare, copy, list differences, validate through a fixed
// pipeline of hooks, dump as text, and free.
//
// A manager is built once per object family, receives its sub-formats, is
// frozen, and lives until shutdown; no object may be created before the
// freeze nor a format added after it. Frozen managers give their top-level
// objects a magic number of their own, so an object handed to the wrong
// manager fails the magic check. The manager borrows its formats; an
// object owns all its values, its unrecognised lines and its sub-objects.
// Broken formats, wrong magic numbers and missing objects are fatal
// assertions; bad input returns the codes documented below with a new
// message. Main thread only; nothing here locks.
#pragma once

#include "lib/confmgt/config_format.h"

struct config_line_t;
struct config_mgr_t;
struct smartlist_t;

// One variable of a manager's namespace.
struct managed_var_t {
  const config_var_t *cvar;  // borrowed row of its format's table
  int object_idx;  // -1: the top-level object; else the sub-format index
};

// ---- Managers -------------------------------------------------------------

config_mgr_t *config_mgr_new(const config_format_t *toplevel_fmt);
// Registers a sub-format; returns its index (the number registered before
// it), which selects its sub-object in every object of the manager.
int config_mgr_add_format(config_mgr_t *mgr, const config_format_t *fmt);
// Sorts the variables by name (ignoring case) and derives the top-level
// magic number. Needs the process-wide SipHash key.
void config_mgr_freeze(config_mgr_t *mgr);
void config_mgr_free_(config_mgr_t *mgr);
inline void config_mgr_free(config_mgr_t *&mgr) {
  config_mgr_free_(mgr);
  mgr = nullptr;
}

// The sub-object of TOPLEVEL with index IDX; -1 gives TOPLEVEL itself.
void *config_mgr_get_obj_mutable(const config_mgr_t *mgr, void *toplevel,
                                 int idx);
const void *config_mgr_get_obj(const config_mgr_t *mgr, const void *toplevel,
                               int idx);

// A new list of the config_var_t rows (borrowed), sorted by name.
smartlist_t *config_mgr_list_vars(const config_mgr_t *mgr);
// A new list of the deprecated option names (borrowed).
smartlist_t *config_mgr_list_deprecated_vars(const config_mgr_t *mgr);
// Fatal assertion unless OBJECT carries MGR's top-level magic number.
void config_check_toplevel_magic(const config_mgr_t *mgr, const void *object);

// ---- Objects --------------------------------------------------------------

// A new zeroed object with its sub-objects (the manager must be frozen).
void *config_new(const config_mgr_t *mgr);
// Sets every variable that has a default to it.
void config_init(const config_mgr_t *mgr, void *object);
// Frees the object, its values, its unrecognised lines and sub-objects;
// string values are wiped. Accepts null.
void config_free_(const config_mgr_t *mgr, void *object);
template <class T>
inline void config_free(const config_mgr_t *mgr, T *&object) {
  config_free_(mgr, object);
  object = nullptr;
}
// A deep copy of every copyable variable (unrecognised lines are not
// copied).
void *config_dup(const config_mgr_t *mgr, const void *object);

// Flags of config_assign.
inline constexpr unsigned CAL_USE_DEFAULTS = 1u << 0;  // empty = default
inline constexpr unsigned CAL_CLEAR_FIRST = 1u << 1;   // reset named vars
inline constexpr unsigned CAL_WARN_DEPRECATIONS = 1u << 2;

// Assigns LIST to OBJECT. Keys are rewritten in place to the variables'
// full names. Lines "+Key" append to a list option, "/Key" clear it.
// Returns 0, -1 for an unknown option or -2 for a bad value, with a new
// message in *msg (MSG must not be null).
int config_assign(const config_mgr_t *mgr, void *object, config_line_t *list,
                  unsigned flags, char **msg);

// The value of KEY (prefixes allowed) as new lines, or null for no value or
// an unknown option. With ESCAPE, values that would not read back as they
// are come quoted.
config_line_t *config_get_assigned_option(const config_mgr_t *mgr,
                                          const void *object, const char *key,
                                          bool escape);
// True when the variable NAME is equal in both objects (or is unknown).
bool config_is_same(const config_mgr_t *mgr, const void *o1, const void *o2,
                    const char *name);
// The new values of the comparable variables that differ, as lines (a
// variable without value as a line without value).
config_line_t *config_get_changes(const config_mgr_t *mgr, const void *old,
                                  const void *new_obj);

// Runs, for each sub-object in order and then the top-level object:
// pre-normalise (-5), legacy validate (-3), validate (-4), with OLD the
// fixed-while-running and transition checks (-2), post-normalise (-1).
// Returns 0 or the first failure's code with a new message in *msg. OLD
// may be null.
int config_validate(const config_mgr_t *mgr, const void *old, void *new_obj,
                    char **msg);

// The object as configuration text, variables sorted by name. DEFAULTS
// (may be null: built from the defaults) is what MINIMAL leaves out and
// COMMENT_DEFAULTS comments out. A new string.
char *config_dump(const config_mgr_t *mgr, const void *defaults,
                  const void *object, bool minimal, bool comment_defaults);

// True when every value lies in its type's domain; each one that does not
// is logged at SEVERITY.
bool config_check_ok(const config_mgr_t *mgr, const void *object, int severity);

// ---- Names ----------------------------------------------------------------

// OPTION with every matching abbreviation applied (command-line-only ones
// only when COMMAND_LINE). Returns OPTION itself or a static full name.
const char *config_expand_abbrev(const config_mgr_t *mgr, const char *option,
                                 bool command_line, bool warn_obsolete);
// The deprecation note of NAME ("" when it has none), or null when NAME is
// not deprecated.
const char *config_find_deprecation(const config_mgr_t *mgr, const char *name);
// The canonical name of the variable KEY names, or null.
const char *config_find_option_name(const config_mgr_t *mgr, const char *key);
// The variable named KEY: an exact match ignoring case, else the first
// (in sorted order) whose name starts with KEY, with a warning. *idx_out
// (may be null) gets its sorted position, or -1.
const managed_var_t *config_mgr_find_var(const config_mgr_t *mgr,
                                         const char *key, int *idx_out);
bool config_var_is_settable(const config_var_t *var);
bool config_var_is_listable(const config_var_t *var);
void warn_deprecated_option(const char *what, const char *why);
