// What the operating-system side of child processes tells the record.
// Module-private.
#pragma once

#include "lib/process/process.h"

// The child's output or error is readable / its input is writable.
void process_notify_event_stdout(process_t *process);
void process_notify_event_stderr(process_t *process);
void process_notify_event_stdin(process_t *process);
// The child has exited with exit_code; may free process.
void process_notify_event_exit(process_t *process,
                               process_exit_code_t exit_code);
