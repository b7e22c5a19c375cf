// The arguments of one control command, parsed by its table row's syntax
// (control_cmd.h) and handed to its handler. Main thread only.
#pragma once

#include <cstddef>

struct config_line_t;
struct smartlist_t;

struct control_cmd_args_t {
  const char *command;      // borrowed: the command word as typed
  smartlist_t *args;        // owned strings: the positional arguments
  config_line_t *kwargs;    // owned: keyword arguments ("" for a part left out)
  char *cmddata;            // owned: the unescaped body, NUL-terminated
  size_t cmddata_len;
  // Borrowed from the connection's command buffer, for the rows that keep
  // the argument text as it came: NUL-terminated at raw_body_len.
  const char *raw_body;
  size_t raw_body_len;
};
