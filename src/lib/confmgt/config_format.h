// config_format_t: the static description of one kind of configuration
// object (the options, the state, or one subsystem's block of either): its
// size, magic number, variables, names and validation hooks.
//
// Formats are static and read-only; a manager (confmgt.h) borrows them.
// The validation hooks run on the main thread, in the order that
// config_validate documents; each returns 0, or a negative number with a
// new message in *msg_out.
#pragma once

#include <cstddef>

#include "lib/confmgt/conftypes.h"

struct config_mgr_t;
struct smartlist_t;

using config_pre_normalize_fn_t = int (*)(void *value, char **msg_out);
using config_validate_fn_t = int (*)(const void *value, char **msg_out);
// OLD_VALUE is null when there is no running object.
using config_legacy_validate_fn_t = int (*)(const void *old_value,
                                            void *new_value, char **msg_out);
using config_check_transition_fn_t = int (*)(const void *old_value,
                                             const void *new_value,
                                             char **msg_out);
using config_post_normalize_fn_t = int (*)(void *value, char **msg_out);
// Frees what the object holds outside its variables.
using config_clear_fn_t = void (*)(const config_mgr_t *mgr, void *value);

struct config_format_t {
  size_t size;  // of one object
  struct_magic_decl_t magic;
  const config_abbrev_t *abbrevs;            // may be null
  const config_deprecation_t *deprecations;  // may be null
  const config_var_t *vars;
  config_pre_normalize_fn_t pre_normalize_fn;        // may be null
  config_validate_fn_t validate_fn;                  // may be null
  config_legacy_validate_fn_t legacy_validate_fn;    // may be null
  config_check_transition_fn_t check_transition_fn;  // may be null
  config_post_normalize_fn_t post_normalize_fn;      // may be null
  config_clear_fn_t clear_fn;                        // may be null
  // A config_line_t list member that keeps unrecognised options, or null:
  // then an unknown option is an error.
  const struct_member_t *extra;
  bool has_config_suite;       // objects carry a suite of sub-objects
  size_t config_suite_offset;  // of the config_suite_t pointer
};

// The sub-objects of a top-level object: one per registered sub-format,
// in registration order. Owned by the object.
struct config_suite_t {
  smartlist_t *configs;  // owned, with its sub-objects
};

// The format of a subsystem block T: a plain record whose `magic` member
// holds MAGIC, described by VARS. Callers add the hooks they need.
template <typename T>
constexpr config_format_t config_block_format(const char *name,
                                              uint32_t magic,
                                              const config_var_t *vars) {
  config_format_t fmt{};
  fmt.size = sizeof(T);
  fmt.magic = {name, magic, offsetof(T, magic)};
  fmt.vars = vars;
  return fmt;
}
