// The command line: command-line-only options (the 26 rows of the table
// below) and configuration lines given as "--Key value". Main thread only.
#pragma once

struct config_line_t;

// What the command line says, as parsed.
struct parsed_cmdline_t {
  config_line_t *cmdline_only_lines;  // key = the argument as given
  config_line_t *option_lines;        // configuration lines
  int command;                        // last CMD_* given; 0 when none
  const char *command_arg;  // value of the line that set COMMAND (borrowed)
  int quiet_level;          // 0 none, 1 warnings only, 2 silent
};

// Splits ARGV (from the second argument on). A configuration option at the
// end without its value fails (null) unless IGNORE_ERRORS, which gives it
// an empty value.
parsed_cmdline_t *config_parse_commandline(int argc, char **argv,
                                           int ignore_errors);
void parsed_cmdline_free_(parsed_cmdline_t *cmdline);
inline void parsed_cmdline_free(parsed_cmdline_t *&cmdline) {
  parsed_cmdline_free_(cmdline);
  cmdline = nullptr;
}
