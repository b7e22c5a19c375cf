// Environment blocks for child processes and helpers to edit lists of
// "name=value" strings. No shared state except the daemon's own environment,
// which is only read. Main thread only.
#pragma once

#include <cstddef>

struct smartlist_t;

// A child's environment in the two forms execve and others want.
struct process_environment_t {
  // NULL-terminated array of pointers into windows_environment_block, in
  // byte-wise sorted order; owned.
  char **unixoid_environment_block;
  // Every "name=value" string with its terminator, then one more zero byte;
  // owned.
  char *windows_environment_block;
};

// A new block of the strings of env_vars (borrowed). Warns about an entry
// without "=" and about two entries with the same name; drops neither.
process_environment_t *process_environment_make(const smartlist_t *env_vars);
void process_environment_free_(process_environment_t *env);  // accepts NULL
inline void process_environment_free(process_environment_t *&env) {
  process_environment_free_(env);
  env = nullptr;
}

// The daemon's own environment array (borrowed).
char **get_environment(void);
// A new list of new copies of the daemon's environment entries.
smartlist_t *get_current_process_environment_variables(void);

// True when the names of s1 and s2 (the part before "=", or the whole
// string) are equal.
bool environment_variable_names_equal(const char *s1, const char *s2);
// Removes every entry of env_vars named like new_var (calling free_old on
// each when free_p), then appends new_var (now owned by the list) if it
// holds "="; a bare name only deletes, and new_var is then freed with
// free_old when free_p.
void set_environment_variable_in_smartlist(smartlist_t *env_vars,
                                           const char *new_var,
                                           void (*free_old)(void *),
                                           int free_p);
