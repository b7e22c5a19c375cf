// The interface of a configuration value type: how a variable of the type
// is parsed from text, encoded back, freed, compared, copied and checked,
// and, for list types, how whole configuration lines are taken and given.
//
// A type definition is a static, read-only record; the built-in ones are in
// type_defs.h, and other modules may define more of their own. Every
// operation works on the address of the value inside its object; PARAMS is
// the definition's own params record (may be null). Main thread only.
#pragma once

#include <cstdint>

struct config_line_t;

struct var_type_fns_t {
  // Sets the value from TEXT: 0, or -1 with a new message in *errmsg.
  int (*parse)(void *target, const char *text, char **errmsg,
               const void *params);
  // Takes a whole configuration line (list types): 0, or -1 with a new
  // message in *errmsg.
  int (*kv_parse)(void *target, const config_line_t *line, char **errmsg,
                  const void *params);
  // The value as a new string, or null when the value is "no value".
  char *(*encode)(const void *value, const void *params);
  // The value as new configuration lines keyed KEY (list types).
  config_line_t *(*kv_encode)(const char *key, const void *value,
                              const void *params);
  // Frees what the value holds and sets it to its empty state.
  void (*clear)(void *target, const void *params);
  // True when the two values are equal.
  bool (*eq)(const void *a, const void *b, const void *params);
  // Deep copy: 0, or -1.
  int (*copy)(void *dest, const void *src, const void *params);
  // True when the value lies within the type's domain.
  bool (*ok)(const void *value, const void *params);
  // Makes the next plain assignment replace the value instead of adding
  // to it (list types).
  void (*mark_fragile)(void *target, const void *params);
};

struct var_type_def_t {
  const char *name;           // display name ("Integer", "LineList", ...)
  const var_type_fns_t *fns;  // borrowed; static
  const void *params;         // type-specific record, or null
  uint32_t flags;             // CFLG_* bits every variable of the type has
};
