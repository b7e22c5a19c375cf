/*
 * Turns a list of "name=value" strings into one contiguous block with an array of pointers into
 * it, and edits such lists in place. process_environment_make measures the block first, then
 * copies the strings in sorted order and warns about odd entries as they pass. The comparison of
 * names behind that warning also decides which entries set_environment_variable_in_smartlist
 * replaces. The daemon's own environment is read through get_environment and copied before anyone
 * edits it.
 */
#include "lib/process/env.h"

#include <unistd.h>

#include <cstring>
#include <string_view>

#include "lib/container/smartlist.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_foreach.h"

extern char **environ;

namespace {

// The first "=" ends the name, so "A=b=c" has the name "A". The view points into s and lives no
// longer than it.
std::string_view variable_name(const char *s) {
  const char *eq = strchr(s, '=');
  return eq ? std::string_view(s, size_t(eq - s)) : std::string_view(s);
}

// Bytes of the block: every string with its terminator, plus one.
size_t environment_block_size(const smartlist_t *env_vars) {
  // Starts at one for the closing zero byte: "A=1" and "B=22" give 1 + 4 + 5 = 10.
  size_t total = 1;
  for (const char *s : smartlist_items<char>(env_vars)) {
    const size_t len = strlen(s);
    // Checked before the addition, so the total cannot wrap and leave the block too small for the
    // copies.
    vek_assert(len < SIZE_MAX - 1 && total <= SIZE_MAX - (len + 1));
    total += len + 1;
  }
  return total;
}

// Compares with the previous entry only, which relies on the caller's sorting: "A=1" and "A=2" end
// up side by side.
void warn_about_entry(const char *prev, const char *s) {
  if (!strchr(s, '=')) {
    log_warn(LD_GENERAL, "Preparing an environment containing a variable "
             "without a value: %s", s);
  }
  if (prev && environment_variable_names_equal(prev, s)) {
    log_warn(LD_GENERAL, "Preparing an environment containing two variables "
             "with the same name: %s and %s", prev, s);
  }
}

}  // namespace

bool environment_variable_names_equal(const char *s1, const char *s2) {
  return variable_name(s1) == variable_name(s2);
}

process_environment_t *process_environment_make(const smartlist_t *env_vars) {
  const int n = smartlist_len(env_vars);
  vek_assert(size_t(n) < SIZE_MAX / sizeof(char *) - 1);
  const size_t total = environment_block_size(env_vars);

  auto *env = static_cast<process_environment_t *>(
      vek_malloc_zero(sizeof(process_environment_t)));
  env->windows_environment_block = static_cast<char *>(vek_malloc_zero(total));
  env->unixoid_environment_block =
      static_cast<char **>(vek_calloc(size_t(n) + 1, sizeof(char *)));

  // A second list of the same string pointers, so sorting leaves the caller's order alone and
  // freeing it leaves the strings alone.
  smartlist_t *sorted = smartlist_new();
  smartlist_add_all(sorted, env_vars);
  smartlist_sort_strings(sorted);

  char *cp = env->windows_environment_block;
  const char *prev = nullptr;
  int i = 0;
  for (const char *s : smartlist_items<char>(sorted)) {
    warn_about_entry(prev, s);
    const size_t len = strlen(s) + 1;
    memcpy(cp, s, len);
    env->unixoid_environment_block[i++] = cp;
    cp += len;
    prev = s;
  }
  // The copies must end exactly on the spare last byte: offset 9 of 10 in the example of "A=1" and
  // "B=22".
  vek_assert(cp == env->windows_environment_block + total - 1);
  *cp = '\0';
  smartlist_free(sorted);
  return env;
}

void process_environment_free_(process_environment_t *env) {
  if (!env)
    return;
  // The array's pointers lead into the block, so the strings are not freed one by one.
  vek_free(env->unixoid_environment_block);
  vek_free(env->windows_environment_block);
  vek_free(env);
}

char **get_environment(void) { return environ; }

smartlist_t *get_current_process_environment_variables(void) {
  smartlist_t *sl = smartlist_new();
  // The array itself can be null, for example after clearenv, and then the result is an empty
  // list.
  for (char **e = get_environment(); e && *e; ++e)
    smartlist_add_strdup(sl, *e);
  return sl;
}

void set_environment_variable_in_smartlist(smartlist_t *env_vars,
                                           const char *new_var,
                                           void (*free_old)(void *),
                                           int free_p) {
  // new_var is read for each comparison and again below, so with free_p set it must not already be
  // an entry of the list.
  smartlist_del_keeporder_if<char>(env_vars, [&](char *s) {
    if (!environment_variable_names_equal(s, new_var))
      return false;
    if (free_p)
      free_old(s);
    return true;
  });
  if (strchr(new_var, '=')) {
    smartlist_add(env_vars, const_cast<char *>(new_var));
  } else if (free_p) {
    free_old(const_cast<char *>(new_var));  // the list would have owned it
  }
}
