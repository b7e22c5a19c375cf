// What the control port asks of the options: whether a key names an
// option, its canonical name and current value, trial assignment of new
// values (SETCONF, RESETCONF), and the GETINFO answers about the option
// table. Main thread only.
#pragma once

struct config_line_t;
struct or_options_t;
struct control_connection_t;

// True when KEY names an option of any registered block (abbreviations
// and case differences accepted).
bool option_is_recognized(const char *key);
// The canonical name of KEY, or null when it names no option.
const char *option_get_canonical_name(const char *key);
// The lines assigned to KEY in OPTIONS, values escaped for output; the
// caller frees them. Null for no value or an unknown key.
config_line_t *option_get_assignment(const or_options_t *options,
                                     const char *key);

// Result codes of options_trial_assign (and of loading options).
inline constexpr int SETOPT_OK = 0;
inline constexpr int SETOPT_ERR_MISC = -1;        // unrecognised option
inline constexpr int SETOPT_ERR_PARSE = -2;       // bad value / validation
inline constexpr int SETOPT_ERR_TRANSITION = -3;  // not allowed while running
inline constexpr int SETOPT_ERR_SETTING = -4;     // acting on them failed

// Applies LIST (keys rewritten to full names) with the config_assign FLAGS
// to a copy of the installed options, then validates and installs the copy
// through options_check_and_install. Returns one of the codes above, with
// a new message in *msg on failure. Options must be installed.
int options_trial_assign(config_line_t *list, unsigned flags, char **msg);

// Answers "config/names" and "config/defaults" with a new text in *answer;
// other questions leave *answer alone. Returns 0.
int getinfo_helper_config(control_connection_t *conn, const char *question,
                          char **answer, const char **errmsg);
