// The child-process record, shared by the files of this module only.
#pragma once

#include "lib/process/process.h"

struct buf_t;

struct process_t {
  process_status_t status;
  process_protocol_t protocol;
  process_read_callback_t stdout_read_callback;  // may be null
  process_read_callback_t stderr_read_callback;  // may be null
  process_exit_callback_t exit_callback;         // may be null
  process_exit_code_t exit_code;
  char *command;            // owned
  smartlist_t *arguments;   // owned strings
  smartlist_t *environment; // owned "name=value" strings
  buf_t *stdout_buffer;
  buf_t *stderr_buffer;
  buf_t *stdin_buffer;
  void *data;               // the caller's
  process_unix_t *unix_process;  // owned; never NULL
};
