// Accessors of the process record: callbacks, protocol, status, arguments
// and environment.
#include "lib/buf/buffers.h"
#include "lib/container/smartlist.h"
#include "lib/err/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/process/env.h"
#include "lib/process/process.h"
#include "lib/process/process_st.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/string/printf.h"

// A null callback discards the output: it is still read and taken out of the buffer, so it does
// not pile up.
void process_set_stdout_read_callback(process_t *process,
                                      process_read_callback_t callback) {
  vek_assert(process);
  process->stdout_read_callback = callback;
}

void process_set_stderr_read_callback(process_t *process,
                                      process_read_callback_t callback) {
  vek_assert(process);
  process->stderr_read_callback = callback;
}

// The callback's return value decides ownership: on true, process_notify_event_exit frees the
// record as soon as it returns.
void process_set_exit_callback(process_t *process,
                               process_exit_callback_t callback) {
  vek_assert(process);
  process->exit_callback = callback;
}

// Looked up at each delivery, so a change applies from the next read on. An unfinished line still
// buffered under the line protocol then goes out at the front of the first raw chunk.
void process_set_protocol(process_t *process, process_protocol_t protocol) {
  vek_assert(process);
  process->protocol = protocol;
}

process_protocol_t process_get_protocol(const process_t *process) {
  vek_assert(process);
  return process->protocol;
}

// The pointer is only stored: the record neither looks into it nor frees it, so it must stay valid
// for as long as the callbacks use it.
void process_set_data(process_t *process, void *data) {
  vek_assert(process);
  process->data = data;
}

void *process_get_data(const process_t *process) {
  vek_assert(process);
  return process->data;
}

const char *process_get_command(const process_t *process) {
  vek_assert(process);
  return process->command;
}

// Only records the state; it neither starts nor stops the child. process_exec and
// process_notify_event_exit call it when the real state changes.
void process_set_status(process_t *process, process_status_t status) {
  vek_assert(process);
  process->status = status;
}

process_status_t process_get_status(const process_t *process) {
  vek_assert(process);
  return process->status;
}

// The order of the calls is the order in which the child sees its arguments.
void process_append_argument(process_t *process, const char *argument) {
  vek_assert(process);
  vek_assert(argument);
  smartlist_add_strdup(process->arguments, argument);
}

const smartlist_t *process_get_arguments(const process_t *process) {
  vek_assert(process);
  return process->arguments;
}

char **process_get_argv(const process_t *process) {
  vek_assert(process);
  const int n = smartlist_len(process->arguments);
  // Two slots more than the arguments: one for the command in front and one left zero as the
  // terminator. With "-v" and "x", n is 2 and the four slots hold command, "-v", "x", NULL.
  auto **argv = static_cast<char **>(vek_calloc(size_t(n) + 2, sizeof(char *)));
  argv[0] = process->command;
  for (int i = 0; i < n; ++i) {
    char *arg_val = static_cast<char *>(smartlist_get(process->arguments, i));
    // A null here would end the array early and hide the arguments after it.
    vek_assert(arg_val != NULL);
    argv[i + 1] = arg_val;
  }
  return argv;
}

// The old strings are freed before env is copied, so env must not be the record's own list or
// share strings with it.
void process_reset_environment(process_t *process, const smartlist_t *env) {
  vek_assert(process);
  vek_assert(env);
  for (char *s : smartlist_items<char>(process->environment))
    vek_free(s);
  smartlist_clear(process->environment);
  for (const char *s : smartlist_items<char>(env))
    smartlist_add_strdup(process->environment, s);
}

// Setting A to 1 and then to 2 leaves both "A=1" and "A=2" in the list; process_environment_make
// warns about the pair but keeps both.
void process_set_environment(process_t *process, const char *name,
                             const char *value) {
  vek_assert(process);
  vek_assert(name);
  vek_assert(value);
  smartlist_add_asprintf(process->environment, "%s=%s", name, value);
}

// A snapshot: later changes to the record do not reach it. The caller releases it with
// process_environment_free.
process_environment_t *process_get_environment(const process_t *process) {
  vek_assert(process);
  return process_environment_make(process->environment);
}

process_unix_t *process_get_unix_process(const process_t *process) {
  vek_assert(process);
  vek_assert(process->unix_process);
  return process->unix_process;
}
