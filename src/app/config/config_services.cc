/*
 * Answers questions about the options by name and applies changes to them while the program runs.
 * The listings walk the variables of the options manager and build text with one entry per line,
 * which getinfo_helper_config returns as new strings. Changes go through options_trial_assign,
 * which works on a copy of the installed options and gives it to the same check-and-install step
 * that loading a configuration uses.
 */
#include "app/config/config_services.h"

#include <cstring>
#include <string>

#include "app/config/config.h"
#include "app/config/default_dirservers.h"
#include "app/config/or_options_fmt.h"
#include "app/config/or_options_st.h"
#include "lib/confmgt/confmgt.h"
#include "lib/confmgt/structvar.h"
#include "lib/encoding/confline.h"
#include "lib/log/escape.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"

namespace {

// "NAME TYPE\n" for every listable variable with a type name.
std::string config_names_text() {
  std::string out;
  smartlist_t *vars = config_mgr_list_vars(get_options_mgr());
  for (const config_var_t *var : smartlist_items<const config_var_t>(vars)) {
    // A variable without a type name is left out even if it is listable, as its line would have
    // nothing after the name.
    const char *type = struct_var_get_typename(&var->member);
    if (!type || !config_var_is_listable(var))
      continue;
    out += var->member.name;
    out += ' ';
    out += type;
    out += '\n';
  }
  smartlist_free(vars);
  return out;
}

// Escaping keeps an entry on one line: a line break inside the value would otherwise look like the
// start of another entry.
void append_escaped_line(std::string *out, const char *name,
                         const char *value) {
  char *esc = esc_for_log(value);
  *out += name;
  *out += ' ';
  *out += esc;
  *out += '\n';
  vek_free(esc);
}

// The compiled-in "DirAuthority" lines, and the "FallbackDir" lines when
// WITH_FALLBACKS, each as "KEY VALUE\n" with the value escaped.
void append_compiled_in_dir_servers(std::string *out, bool with_authorities,
                                    bool with_fallbacks) {
  config_line_t *lines = nullptr;
  // If the text cannot be parsed, nothing is appended and the listing simply lacks these servers.
  if (config_get_lines(default_dir_servers_text(), &lines, 0) < 0)
    return;
  for (const config_line_t *l = lines; l; l = l->next) {
    if ((with_authorities && !strcmp(l->key, "DirAuthority")) ||
        (with_fallbacks && !strcmp(l->key, "FallbackDir")))
      append_escaped_line(out, l->key, l->value);
  }
  config_free_lines(lines);
}

// "NAME DEFAULT\n" for every variable with a default, then the compiled-in
// directory servers that no default of their name stands for.
std::string config_defaults_text() {
  std::string out;
  bool authorities_listed = false;
  bool fallbacks_listed = false;
  smartlist_t *vars = config_mgr_list_vars(get_options_mgr());
  for (const config_var_t *var : smartlist_items<const config_var_t>(vars)) {
    if (!var->initvalue)
      continue;
    // Once a variable of this name has shown a default of its own, the compiled-in lines of the
    // same name are left out below.
    authorities_listed |= !strcmp(var->member.name, "DirAuthority");
    fallbacks_listed |= !strcmp(var->member.name, "FallbackDir");
    append_escaped_line(&out, var->member.name, var->initvalue);
  }
  smartlist_free(vars);
  // Fallbacks are listed only while the installed options have UseDefaultFallbackDirs set; the
  // authorities do not depend on it. The listing can therefore change with the configuration.
  append_compiled_in_dir_servers(
      &out, !authorities_listed,
      !fallbacks_listed && get_options()->UseDefaultFallbackDirs);
  return out;
}

}  // namespace

// The manager's lookup returns null for a name it does not know, so recognition needs no list of
// its own.
bool option_is_recognized(const char *key) {
  return config_find_option_name(get_options_mgr(), key) != nullptr;
}

const char *option_get_canonical_name(const char *key) {
  return config_find_option_name(get_options_mgr(), key);
}

config_line_t *option_get_assignment(const or_options_t *options,
                                     const char *key) {
  return config_get_assigned_option(get_options_mgr(), options, key, true);
}

int options_trial_assign(config_line_t *list, unsigned flags, char **msg) {
  const config_mgr_t *mgr = get_options_mgr();
  or_options_t *installed = get_options_mutable();
  // The list is assigned to a copy, so a bad value leaves the installed options as they were.
  auto *trial = static_cast<or_options_t *>(config_dup(mgr, installed));
  const int r = config_assign(mgr, trial, list, flags, msg);
  if (r < 0) {
    // The copy is freed here only because it has not reached the install step, which takes it over
    // and frees it on failure. Freeing it after that call would free it twice.
    or_options_free(trial);
    return r;
  }
  return options_check_and_install(installed, trial, msg);
}

int getinfo_helper_config(control_connection_t *conn, const char *question,
                          char **answer, const char **errmsg) {
  (void)conn;
  (void)errmsg;
  // An unknown question also returns 0 but leaves *ANSWER untouched, so the caller has to set it
  // to null beforehand to tell the cases apart. A known one yields a new string for the caller to
  // free.
  if (!strcmp(question, "config/names"))
    *answer = vek_strdup(config_names_text().c_str());
  else if (!strcmp(question, "config/defaults"))
    *answer = vek_strdup(config_defaults_text().c_str());
  return 0;
}
