// Managed child processes: runs a program with arguments and a chosen
// environment, connects its standard input, output and error to
// non-blocking pipes watched by the main event loop, delivers its output
// to callbacks line by line or in raw chunks, writes to its standard input
// without blocking, reports its exit (fed by notify_pending_waitpid_callbacks
// on SIGCHLD) and terminates it on request.
//
// Records are created by process_new and stay on the global list until
// process_free_ (or until their exit callback returns true). Callbacks run
// on the main loop; a record must not be freed from inside its own read
// callback. A NULL record or required argument is a fatal assertion.
//
// Main thread only.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

struct process_t;
struct process_environment_t;
struct process_unix_t;
struct smartlist_t;

enum process_status_t {
  PROCESS_STATUS_NOT_RUNNING = 0,
  PROCESS_STATUS_RUNNING = 1,
  PROCESS_STATUS_ERROR = 2,
};
// "not running", "running" or "error".
const char *process_status_to_string(process_status_t status);

enum process_protocol_t {
  PROCESS_PROTOCOL_LINE = 0,  // one callback per complete line
  PROCESS_PROTOCOL_RAW = 1,   // one callback per read, all buffered bytes
};
// "Line" or "Raw".
const char *process_protocol_to_string(process_protocol_t protocol);

// The exit status of a normal exit; all bits set for any other end.
using process_exit_code_t = uint64_t;
using process_pid_t = uint64_t;

// Output of the child: a line without its line ending (NUL-terminated), or
// a raw chunk (also NUL-terminated for convenience).
using process_read_callback_t = void (*)(process_t *process, const char *data,
                                         size_t size);
// The child has exited. Returning true frees the record.
using process_exit_callback_t = bool (*)(process_t *process,
                                         process_exit_code_t exit_code);

void process_init(void);
void process_free_all(void);
// The list of every record (borrowed).
const smartlist_t *process_get_all_processes(void);
// For configurations under which no program may be started; permanent.
void vek_disable_spawning_background_processes(void);

// A new record for command (the program path, also argument 0).
process_t *process_new(const char *command);
void process_free_(process_t *process);  // accepts NULL
inline void process_free(process_t *&process) {
  process_free_(process);
  process = nullptr;
}

// Starts the child: PROCESS_STATUS_RUNNING or PROCESS_STATUS_ERROR. A
// failure leaves no descriptor open.
process_status_t process_exec(process_t *process);
// Sends SIGTERM to a running child and closes its pipes. True when the
// signal went and every close succeeded. The record stays "running" until
// the exit is reported.
bool process_terminate(process_t *process);
process_pid_t process_get_pid(process_t *process);

void process_set_stdout_read_callback(process_t *process,
                                      process_read_callback_t callback);
void process_set_stderr_read_callback(process_t *process,
                                      process_read_callback_t callback);
void process_set_exit_callback(process_t *process,
                               process_exit_callback_t callback);
void process_set_protocol(process_t *process, process_protocol_t protocol);
process_protocol_t process_get_protocol(const process_t *process);
void process_set_data(process_t *process, void *data);
void *process_get_data(const process_t *process);
const char *process_get_command(const process_t *process);
void process_set_status(process_t *process, process_status_t status);
process_status_t process_get_status(const process_t *process);

// Arguments 1 onward (copied).
void process_append_argument(process_t *process, const char *argument);
const smartlist_t *process_get_arguments(const process_t *process);
// A new NULL-terminated array: command, arguments. The strings belong to
// the record; the caller frees only the array.
char **process_get_argv(const process_t *process);

// Replaces the whole environment with copies of env (name=value strings).
void process_reset_environment(process_t *process, const smartlist_t *env);
// Appends "name=value" (an existing entry of that name is not removed).
void process_set_environment(process_t *process, const char *name,
                             const char *value);
// A new environment block of the record's environment.
process_environment_t *process_get_environment(const process_t *process);

// Queues bytes for the child's standard input and starts writing.
void process_write(process_t *process, const uint8_t *data, size_t size);
void process_printf(process_t *process, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
void process_vprintf(process_t *process, const char *format, va_list args)
    __attribute__((format(printf, 2, 0)));

// The operating-system side of the record (never NULL).
process_unix_t *process_get_unix_process(const process_t *process);
