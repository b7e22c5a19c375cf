// The first stage of validation: listener ports, bind addresses, the data
// directories, relative paths, the network and the Log lines.
#include <cstring>

#include "app/config/config_log.h"
#include "app/config/config_validate.h"
#include "app/config/config_validate_internal.h"
#include "app/config/or_options_fmt.h"
#include "app/config/or_options_st.h"
#include "app/config/ports.h"
#include "feature/relay/relay_validate.h"
#include "feature/relay/routermode.h"
#include "lib/confmgt/confmgt.h"
#include "lib/encoding/confline.h"
#include "lib/fs/path.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/net/network_sys.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/string/compat_string.h"
#include "lib/string/printf.h"

namespace {

// Applies to the path after expansion; a length of exactly 384 still passes.
constexpr size_t MAX_DATADIR_LEN = 384;

// VALUE with a leading "~/" expanded (a new string), or null after a
// warning when the home directory cannot be found.
char *expand_option_path(const char *value) {
  // Only the "~/" prefix is expanded here; other forms, such as a user name after the tilde, are
  // copied unchanged. Both branches give a heap string that the caller must free.
  if (strncmp(value, "~/", 2) != 0)
    return vek_strdup(value);
  char *expanded = expand_filename(value);
  if (!expanded)
    log_warn(LD_CONFIG, "Failed to expand filename \"%s\".", value);
  return expanded;
}

// The data directory: the option, else "~/.vek", with the classic
// fallback when the home directory is "/".
char *get_data_directory(const char *value) {
  const char *d = value ? value : "~/.vek";
  char *expanded = expand_option_path(d);
  // The fallback applies only when the option is unset. A user who writes "~/.vek" explicitly
  // keeps "/.vek" even if the home directory is "/".
  if (expanded && !value && !strcmp(expanded, "/.vek")) {
    const char *parent = "/usr/local/var";
    log_warn(LD_CONFIG,
             "Default DataDirectory is \"~/.vek\".  This expands to \"%s\", "
             "which is probably not what you want.  Using \"%s/vek\" instead",
             expanded, parent);
    // Freed only after the warning above has printed it; the same variable then receives
    // "/usr/local/var/vek", so the caller still frees a single string.
    vek_free(expanded);
    vek_asprintf(&expanded, "%s/vek", parent);
  }
  return expanded;
}

// *FIELD becomes VALUE expanded, or a copy of FALLBACK. False when the
// expansion failed.
bool set_directory(char **field, const char *value, const char *fallback) {
  // The old derived path is released first, so repeated validation does not leak it. Neither value
  // nor fallback may point to the string held in the field, since it is gone before they are read.
  vek_free(*field);
  *field = value ? expand_option_path(value) : vek_strdup(fallback);
  return *field != nullptr;
}

// Warns and counts instead of failing, so the caller can report every relative path before it
// decides whether they are an error.
void warn_if_option_path_is_relative(const char *option, const char *path,
                                     int *n_relative) {
  if (!path_is_relative(path))
    return;
  char *abs_path = make_path_absolute(path);
  log_warn(LD_CONFIG,
           "Path for %s (%s) is relative and will resolve to %s. Is this "
           "what you wanted?",
           option, path, abs_path);
  vek_free(abs_path);
  ++*n_relative;
}

}  // namespace

// Rebuilds the derived directory fields and leaves the user's options alone. With only
// DataDirectory set to "/d", the results are "/d/keys" for keys, "/d" for the cache and "/d/keys"
// for family keys.
int validate_data_directories(or_options_t *options, char **msg) {
  vek_free(options->DataDirectory_);
  options->DataDirectory_ = get_data_directory(options->DataDirectory);
  if (!options->DataDirectory_)
    return validation_error(msg, "Invalid DataDirectory");
  if (strlen(options->DataDirectory_) > MAX_DATADIR_LEN) {
    log_warn(LD_CONFIG, "DataDirectory is too long.");
    return validation_error(msg, "Invalid DataDirectory");
  }
  char *keys = nullptr;
  vek_asprintf(&keys, "%s/keys", options->DataDirectory_);
  // The order matters: the family key directory falls back to KeyDirectory_, which must already be
  // set. The first failed expansion stops the chain.
  const bool ok =
      set_directory(&options->KeyDirectory_, options->KeyDirectory, keys) &&
      set_directory(&options->CacheDirectory_, options->CacheDirectory,
                    options->DataDirectory_) &&
      set_directory(&options->FamilyKeyDirectory_, options->FamilyKeyDirectory,
                    options->KeyDirectory_);
  // The result is held in ok so that this string is freed on success and failure alike;
  // set_directory has made its own copy.
  vek_free(keys);
  return ok ? 0 : validation_error(msg, "Invalid DataDirectory");
}

int validate_relative_paths(const or_options_t *options, char **msg) {
  const config_mgr_t *mgr = get_options_mgr();
  int n_relative = 0;
  smartlist_t *vars = config_mgr_list_vars(mgr);
  for (const config_var_t *var : smartlist_items<const config_var_t>(vars)) {
    // Only plain filename options are of interest; a variable with its own type definition is
    // skipped whatever its type field says.
    if (var->member.type != CONFIG_TYPE_FILENAME || var->member.type_def)
      continue;
    config_line_t *line =
        config_get_assigned_option(mgr, options, var->member.name, false);
    // Unset and empty options are not paths and give no warning.
    if (line && line->value && *line->value)
      warn_if_option_path_is_relative(var->member.name, line->value,
                                      &n_relative);
    // The assigned lines are fetched for this one variable and have to be freed in each round,
    // whether or not they led to a warning.
    config_free_lines(line);
  }
  smartlist_free(vars);
  // Onion-service lines sit together in one list with mixed keys, so their directories are picked
  // out by key, ignoring case.
  for (const config_line_t *l = options->HiddenServiceOptions; l; l = l->next) {
    if (!strcasecmp(l->key, "HiddenServiceDir"))
      warn_if_option_path_is_relative(l->key, l->value, &n_relative);
  }
  // Relative paths alone are allowed; they become an error only together with RunAsDaemon.
  if (n_relative && options->RunAsDaemon)
    return validation_error(
        msg,
        "You have specified at least one relative path (see above) with the "
        "RunAsDaemon option. RunAsDaemon is not compatible with relative "
        "paths.");
  return 0;
}

int validate_stage_setup(const or_options_t *old_options, or_options_t *options,
                         validation_state_t *state, char **msg) {
  // Runs first because it fills state, which the check for no ports below and the control-port
  // check of the proxy stage both read.
  if (parse_listener_ports(options, 1, msg, &state->n_ports,
                           &state->world_writable_control_socket) < 0)
    return -1;
  if (options->ControlSocketsGroupWritable && !options->ControlSocket)
    return validation_error(msg,
                            "Setting ControlSocketsGroupWritable without "
                            "setting a ControlSocket makes no sense.");
  // Later rules change this working copy, as options_validate_single_onion does, while the user's
  // own setting stays intact.
  options->UseEntryGuards_ = options->UseEntryGuards;
  // Bind addresses are only checked here, as the 1 makes the parser use its scratch table. The
  // data directory step, in contrast, writes its derived paths into the options.
  if (options_validate_relay_os(old_options, options, msg) < 0 ||
      parse_outbound_bind_options(options, 1, msg) < 0 ||
      validate_data_directories(options, msg) < 0 ||
      validate_relative_paths(options, msg) < 0 ||
      options_validate_relay_info(old_options, options, msg) < 0)
    return -1;
  check_network_configuration(server_mode(options));
  if (options_init_logs(old_options, options, 1) < 0)
    return validation_error(
        msg, "Failed to validate Log options. See logs for details.");
  // An onion service gives Vek something to do without a listener, so this warns only when both
  // are missing, and validation still succeeds.
  if (state->n_ports == 0 && !options->HiddenServiceOptions)
    log_warn(LD_CONFIG,
             "SocksPort, TransPort, NATDPort, DNSPort, and ORPort are all "
             "undefined, and there aren't any hidden services configured.  "
             "Vek will still run, but probably won't do anything.");
  return 0;
}
