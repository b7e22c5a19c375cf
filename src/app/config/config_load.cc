// Reading the configuration: the command line (kept for every reload),
// the defaults and main files, and the texts turned into a new options
// object that is validated and installed.
#include <unistd.h>

#include <cstring>

#include "app/config/config.h"
#include "app/config/config_cmdline.h"
#include "app/config/config_info.h"
#include "app/config/datadir_lock.h"
#include "app/config/install_paths.h"
#include "app/config/or_options_fmt.h"
#include "lib/confmgt/confmgt.h"
#include "lib/encoding/confline.h"
#include "lib/err/util_bug.h"
#include "lib/fs/files.h"
#include "lib/fs/path.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/string/parse_int.h"
#include "lib/string/printf.h"

namespace {

// The "~" is resolved by expand_filename at the time of the search, and this file is tried only
// when DEFAULT_VEKRC is not there.
constexpr char USER_VEKRC[] = "~/.vekrc";

// The command line of the process, parsed once.
parsed_cmdline_t *global_cmdline = nullptr;
// The files read by the last load; null before and after a missing file.
char *vekrc_fname = nullptr;
// Both names are owned here. load_vekrc_from_disk replaces them, and config_load_free_all releases
// them at the end.
char *vekrc_defaults_fname = nullptr;

bool is_a_file(const char *fname) {
  return is_file(file_status(fname));
}

// The file of this kind to read, new; *MISSING_OK tells whether its
// absence is acceptable.
char *find_vekrc_filename(const config_line_t *lines, bool defaults_file,
                          bool *missing_ok) {
  // Key generation can work without a configuration, so it tolerates a missing file just as the
  // explicit flag does.
  const bool keygen = config_line_find(lines, "--keygen") != nullptr;
  *missing_ok = defaults_file || keygen ||
                config_line_find(lines, "--ignore-missing-vekrc");
  char *fname = nullptr;
  // The last matching option wins: with "-f a -f b" the name for "a" is freed with a warning and
  // "b" is returned.
  for (const config_line_t *l = lines; l; l = l->next) {
    const bool match =
        defaults_file ? !strcmp(l->key, "--defaults-vekrc")
                      : (!strcmp(l->key, "-f") || !strcmp(l->key, "--vekrc-file"));
    if (!match)
      continue;
    if (fname) {
      log_warn(LD_CONFIG, "Duplicate %s options on command line.", l->key);
      vek_free(fname);
    }
    // The name is made absolute because it is stored and used again on reload, when a relative one
    // would depend on the working directory of that moment.
    char *expanded = expand_filename(l->value);
    fname = make_path_absolute(expanded);
    vek_free(expanded);
  }
  // Only a file named on the command line can be reported as missing; from here on the names are
  // defaults, whose absence is acceptable.
  if (fname)
    return fname;
  *missing_ok = true;
  if (defaults_file)
    return vek_strdup(DEFAULT_VEKRC_DEFAULTS);
  // The search tries DEFAULT_VEKRC, then the user's own file. When neither exists, DEFAULT_VEKRC
  // is returned all the same, so that the caller has a name to log.
  if (is_a_file(DEFAULT_VEKRC))
    return vek_strdup(DEFAULT_VEKRC);
  char *user = expand_filename(USER_VEKRC);
  if (user && is_a_file(user))
    return user;
  vek_free(user);
  return vek_strdup(DEFAULT_VEKRC);
}

// The text of the file of this kind (new), "" when its absence is
// acceptable, null when not.
char *load_vekrc_from_disk(const config_line_t *lines, bool defaults_file) {
  // A reference to the global of this kind, so the assignments and frees below act on the stored
  // name itself.
  char *&stored = defaults_file ? vekrc_defaults_fname : vekrc_fname;
  bool missing_ok = true;
  // A name kept from an earlier load is used again without a search, and missing_ok then keeps its
  // initial true. The copy has to be made before the stored string is freed on the next line.
  char *fname = stored ? vek_strdup(stored)
                       : find_vekrc_filename(lines, defaults_file, &missing_ok);
  vek_free(stored);
  stored = fname;
  log_debug(LD_CONFIG, "Opening config file \"%s\"", fname ? fname : "<NULL>");
  char *text = nullptr;
  // A file that exists but cannot be read leaves TEXT null and is handled below like an absent
  // one.
  if (is_a_file(fname) && (text = read_file_to_str(fname, 0, nullptr))) {
    log_notice(LD_CONFIG, "Read configuration file \"%s\".", fname);
    return text;
  }
  if (missing_ok) {
    if (!defaults_file) {
      log_notice(LD_CONFIG,
                 "Configuration file \"%s\" not present, using reasonable "
                 "defaults.",
                 fname);
    }
    // FNAME and the stored name are the same pointer, so the message that prints it has to come
    // before this free. With the stored name gone, the next load searches again.
    vek_free(stored);
    return vek_strdup("");
  }
  log_warn(LD_CONFIG, "Unable to open configuration file \"%s\".", fname);
  vek_free(stored);
  return nullptr;
}

char *read_stdin(void) {
  size_t len = 0;
  // Reads up to the end of input, with a limit of 2^30 bytes (1 GiB).
  return read_file_to_str_until_eof(STDIN_FILENO, size_t(1) << 30, &len);
}

// The main text: from standard input for "-f -", else the file.
char *load_main_text(const config_line_t *lines) {
  const config_line_t *f = config_line_find(lines, "-f");
  const config_line_t *file = config_line_find(lines, "--vekrc-file");
  // This returns before the check for --allow-missing-vekrc, so that flag cannot excuse the
  // conflict.
  if (f && file) {
    log_err(LD_CONFIG, "-f and --vekrc-file cannot be used together.");
    return nullptr;
  }
  const config_line_t *given = f ? f : file;
  // For "-" the disk search is skipped, which also leaves vekrc_fname as it was.
  char *text = (given && !strcmp(given->value, "-"))
                   ? read_stdin()
                   : load_vekrc_from_disk(lines, false);
  // Turns a failed read into an empty configuration, whether the text came from a file or from
  // standard input.
  if (!text && config_line_find(lines, "--allow-missing-vekrc"))
    text = vek_strdup("");
  return text;
}

// Assigns TEXT (with includes) to OPTIONS. 0, or -2 (message in *MSG).
int assign_text(or_options_t *options, const char *text, bool main_text,
                char **msg) {
  // OPTIONS must already have its IncludedFiles_ list, which build_options creates before the
  // first call; the names from the defaults and main texts gather in that one list.
  config_line_t *lines = nullptr;
  int has_include = 0;
  if (config_get_lines_include(text, &lines, 1, &has_include,
                               options->IncludedFiles_) < 0) {
    *msg = vek_strdup("Could not parse configuration file.");
    return -2;
  }
  // Only the main text decides this flag; an include in the defaults text leaves it untouched.
  if (main_text)
    options->IncludeSeen_ = has_include;
  const int r = config_assign(get_options_mgr(), options, lines,
                              CAL_WARN_DEPRECATIONS, msg);
  config_free_lines(lines);
  // Any negative result of the assignment becomes -2, the one failure code of this step.
  return r < 0 ? -2 : 0;
}

int assign_cmdline(or_options_t *options, char **msg) {
  if (!global_cmdline || !global_cmdline->option_lines)
    return 0;
  // The assignment works on a copy, so the lines kept from the command line stay as parsed for the
  // next reload.
  config_line_t *copy = config_lines_dup(global_cmdline->option_lines);
  // Keep the "+Key" and "/Key" meanings of the original lines.
  config_line_t *c = copy;
  // The copy has one line for each original, so the two lists can be walked in step without
  // checking C.
  for (const config_line_t *l = global_cmdline->option_lines; l;
       l = l->next, c = c->next)
    c->command = l->command;
  const int r = config_assign(get_options_mgr(), options, copy,
                              CAL_WARN_DEPRECATIONS, msg);
  config_free_lines(copy);
  return r < 0 ? -2 : 0;
}

// Builds the new object: defaults text, main text, command line.
int build_options(const char *cf_defaults, const char *cf, int command,
                  const char *command_arg, or_options_t **out,
                  or_options_t **defaults_out, char **msg) {
  // The object is stored in *OUT before anything can fail, so the caller can free it after an
  // error. *DEFAULTS_OUT is set only once the defaults text has been assigned.
  or_options_t *opts = options_new();
  options_init(opts);
  opts->command = vek_cmdline_mode_t(command);
  opts->command_arg = command_arg ? vek_strdup(command_arg) : nullptr;
  opts->IncludedFiles_ = smartlist_new();
  *out = opts;
  // The order gives the precedence: main text is assigned over the defaults text, and the command
  // line over both. The copy for *DEFAULTS_OUT is taken between them and so holds only what the
  // defaults text set.
  if (cf_defaults && assign_text(opts, cf_defaults, false, msg) < 0)
    return -2;
  *defaults_out = cf_defaults
                      ? static_cast<or_options_t *>(
                            config_dup(get_options_mgr(), opts))
                      : options_dup_defaults();
  if (cf && assign_text(opts, cf, true, msg) < 0)
    return -2;
  return assign_cmdline(opts, msg);
}

// Declared ahead because options_init_from_vekrc uses it before its definition at the end.
int handle_keygen_arguments(or_options_t *options,
                            const config_line_t *lines);

}  // namespace

// The result is borrowed and must not be kept across a load, which frees the stored name. After a
// load that found no file it is the compiled-in default name.
const char *get_vekrc_fname(int defaults_file) {
  if (defaults_file)
    return vekrc_defaults_fname ? vekrc_defaults_fname
                                : DEFAULT_VEKRC_DEFAULTS;
  return vekrc_fname ? vekrc_fname : DEFAULT_VEKRC;
}

int options_init_from_string(const char *cf_defaults, const char *cf,
                             int command, const char *command_arg,
                             char **msg) {
  vek_assert(msg);
  int r;
  // Runs a second time only when the configuration asks for a testing network and the new object
  // was not yet built on the testing defaults. Both objects are then thrown away and the same
  // texts are assigned again to fresh ones.
  for (;;) {
    or_options_t *new_options = nullptr;
    or_options_t *new_defaults = nullptr;
    r = build_options(cf_defaults, cf, command, command_arg, &new_options,
                      &new_defaults, msg);
    if (r == 0 && new_options->TestingVekNetwork &&
        !new_options->UsingTestNetworkDefaults_) {
      // Start again beneath the testing-network defaults.
      options_use_testing_network_defaults();
      or_options_free(new_options);
      or_options_free(new_defaults);
      // The message of the abandoned round is dropped, since the next round produces its own.
      vek_free(*msg);
      continue;
    }
    if (r == 0) {
      const or_options_t *old = options_get_global_or_null();
      // From this call on new_options belongs to the install step, whether it succeeds or fails.
      // new_defaults stays with this function until the success branch hands it over, so a failed
      // load keeps the earlier defaults.
      r = options_check_and_install(old, new_options, msg);
      if (r == 0) {
        options_set_defaults(new_defaults);
        return 0;
      }
      new_options = nullptr;  // freed by the install step
    }
    or_options_free(new_options);
    or_options_free(new_defaults);
    break;
  }
  if (*msg) {
    // vek_asprintf overwrites *MSG while reading the old text, so the old pointer is held until
    // the new string is made.
    char *old_msg = *msg;
    vek_asprintf(msg, "Failed to parse/validate config: %s", old_msg);
    vek_free(old_msg);
  }
  return r;
}

int options_init_from_vekrc(int argc, char **argv) {
  // The arguments are parsed on the first call only; a later call, such as a reload, uses the kept
  // result and ignores ARGC and ARGV.
  if (!global_cmdline) {
    global_cmdline = config_parse_commandline(argc, argv, 0);
    if (!global_cmdline)
      return -1;
  }
  const config_line_t *lines = global_cmdline->cmdline_only_lines;
  // The result 1 means the answer has been printed and no options were installed.
  if (answer_informational_command(lines))
    return 1;
  const int command = global_cmdline->command;
  // An immediate command should have been answered just above, so none may reach the loading of
  // files.
  vek_assert(command != CMD_IMMEDIATE);
  char *cf_defaults = nullptr;
  char *cf = nullptr;
  // Hashing a password needs no configuration, so both texts are empty and no file is opened; an
  // unreadable or faulty file cannot stop the command.
  if (command == CMD_HASH_PASSWORD) {
    cf_defaults = vek_strdup("");
    cf = vek_strdup("");
  } else {
    cf_defaults = load_vekrc_from_disk(lines, true);
    cf = load_main_text(lines);
  }
  int r = -1;
  char *msg = nullptr;
  // Each step runs only if the one before it succeeded. The key-generation arguments come last
  // because they are written to the installed object, which each load replaces with a new one.
  if (cf && cf_defaults &&
      options_init_from_string(cf_defaults, cf, command,
                               global_cmdline->command_arg, &msg) == 0 &&
      handle_keygen_arguments(get_options_mutable(), lines) == 0)
    r = 0;
  vek_free(cf_defaults);
  vek_free(cf);
  // Another daemon's lock is no fault of the configuration, and the lock
  // has said so.
  if (r < 0 && lockfile_held_elsewhere()) {
    vek_free(msg);
    return -2;
  }
  if (msg) {
    log_warn(LD_CONFIG, "%s", msg);
    vek_free(msg);
  }
  return r;
}

// Parses into a private result and leaves global_cmdline alone, so options_init_from_vekrc still
// does its own parse. If parsing fails, the preview is quiet level 0 with CMD_RUN.
cmdline_preview_t config_cmdline_preview(int argc, char **argv) {
  parsed_cmdline_t *cmdline = config_parse_commandline(argc, argv, 1);
  cmdline_preview_t preview = {0, CMD_RUN};
  if (cmdline) {
    preview.quiet_level = cmdline->quiet_level;
    preview.command = vek_cmdline_mode_t(cmdline->command);
  }
  parsed_cmdline_free(cmdline);
  return preview;
}

void config_load_free_all(void) {
  parsed_cmdline_free(global_cmdline);
  vek_free(vekrc_fname);
  vek_free(vekrc_defaults_fname);
}

namespace {

// The key-generation arguments, which only make sense with their command.
int handle_keygen_arguments(or_options_t *options,
                            const config_line_t *lines) {
  const config_line_t *l;
  if (config_line_find(lines, "--no-passphrase")) {
    if (options->command != CMD_KEYGEN) {
      log_err(LD_CONFIG, "--no-passphrase specified without --keygen!");
      return -1;
    }
    // Set before --passphrase-fd is looked at, because the value 2 is how the conflict between the
    // two flags is found below.
    options->keygen_passphrase_mode = 2;
  }
  // Without --format the value is 0, the same as for "iso8601".
  options->expiration_format = 0;
  if ((l = config_line_find(lines, "--format"))) {
    if (options->command != CMD_KEY_EXPIRATION) {
      log_err(LD_CONFIG, "--format specified without --key-expiration!");
      return -1;
    }
    if (!strcmp(l->value, "iso8601")) {
      options->expiration_format = 0;
    } else if (!strcmp(l->value, "timestamp")) {
      options->expiration_format = 1;
    } else {
      log_err(LD_CONFIG, "Invalid --format value %s", escaped(l->value));
      return -1;
    }
  }
  if (config_line_find(lines, "--newpass")) {
    if (options->command != CMD_KEYGEN) {
      log_err(LD_CONFIG, "--newpass specified without --keygen!");
      return -1;
    }
    options->keygen_newpass = 1;
  }
  if ((l = config_line_find(lines, "--passphrase-fd"))) {
    if (options->keygen_passphrase_mode == 2) {
      log_err(LD_CONFIG, "--no-passphrase specified with --passphrase-fd!");
      return -1;
    }
    if (options->command != CMD_KEYGEN) {
      log_err(LD_CONFIG, "--passphrase-fd specified without --keygen!");
      return -1;
    }
    int ok = 0;
    // The upper bound keeps the value within int, so the cast below loses nothing; a negative
    // number such as "-1" is out of range and rejected.
    const long fd = vek_parse_long(l->value, 10, 0, INT32_MAX, &ok, nullptr);
    if (!ok) {
      log_err(LD_CONFIG, "Invalid --passphrase-fd value %s",
              escaped(l->value));
      return -1;
    }
    options->passphrase_fd = int(fd);
    options->passphrase_fd_given = 1;
    options->keygen_passphrase_mode = 1;
  }
  return 0;
}

}  // namespace
