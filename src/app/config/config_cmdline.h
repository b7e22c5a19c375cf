// The command line: command-line-only options (the 26 rows of the table
// below) and configuration lines given as "--Key value". Main thread only.
#pragma once

#include <span>

#include "app/config/vek_cmdline_mode.h"

struct config_line_t;

enum takes_argument_t { ARGUMENT_NONE, ARGUMENT_NECESSARY, ARGUMENT_OPTIONAL };

// One command-line-only option.
struct cmdline_option_t {
  const char *name;
  const char *short_name;  // or null
  takes_argument_t takes_argument;
  vek_cmdline_mode_t command;  // CMD_RUN: sets no command
  int quiet;                   // 0 none, 1 warnings only, 2 silent
};

// Every command-line-only option, in table order (the manual lists them).
std::span<const cmdline_option_t> cmdline_only_options(void);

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
