// The process record, the global list and the delivery of child output.
#include "lib/process/process.h"

#include <cstring>

#include "lib/buf/buffers.h"
#include "lib/container/smartlist.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/process/env.h"
#include "lib/process/process_internal.h"
#include "lib/process/process_st.h"
#include "lib/process/process_unix.h"
#include "lib/string/printf.h"

namespace {

// Holds each record from process_new until process_free_; null until process_init or the first
// process_new.
smartlist_t *processes = nullptr;
bool may_spawn_background_process = true;

}  // namespace

const char *process_status_to_string(process_status_t status) {
  switch (status) {
    case PROCESS_STATUS_NOT_RUNNING: return "not running";
    case PROCESS_STATUS_RUNNING: return "running";
    case PROCESS_STATUS_ERROR: return "error";
  }
  // The switch has no default, so a compiler can warn about an enumerator without a case; a value
  // outside the enum lands here.
  vek_assert_unreached();
  return nullptr;
}

const char *process_protocol_to_string(process_protocol_t protocol) {
  switch (protocol) {
    case PROCESS_PROTOCOL_LINE: return "Line";
    case PROCESS_PROTOCOL_RAW: return "Raw";
  }
  vek_assert_unreached();
  return nullptr;
}

void process_init(void) {
  if (!processes)
    processes = smartlist_new();
}

// Takes index 0 on each pass because the list shrinks under the loop; an advancing index would
// skip records.
void process_free_all(void) {
  if (!processes)
    return;
  // process_free_ takes each record off the list.
  while (smartlist_len(processes) > 0)
    process_free_(static_cast<process_t *>(smartlist_get(processes, 0)));
  smartlist_free(processes);
}

// Null if no record was ever made and process_init has not run.
const smartlist_t *process_get_all_processes(void) { return processes; }

void vek_disable_spawning_background_processes(void) {
  may_spawn_background_process = false;
}

// Creates the global list on demand, so process_init need not come first. The zeroed allocation
// leaves the callbacks and data null, which the delivery code takes as "no callback".
process_t *process_new(const char *command) {
  vek_assert(command);
  process_init();
  auto *p = static_cast<process_t *>(vek_malloc_zero(sizeof(process_t)));
  p->status = PROCESS_STATUS_NOT_RUNNING;
  p->protocol = PROCESS_PROTOCOL_LINE;
  p->command = vek_strdup(command);
  p->arguments = smartlist_new();
  p->environment = smartlist_new();
  p->stdout_buffer = buf_new();
  p->stderr_buffer = buf_new();
  p->stdin_buffer = buf_new();
  p->unix_process = process_unix_new();
  smartlist_add(processes, p);
  return p;
}

// Frees what the record owns, but not data, which stays the caller's.
void process_free_(process_t *process) {
  if (!process)
    return;
  vek_free(process->command);
  smartlist_free_all(process->arguments);
  smartlist_free_all(process->environment);
  buf_free(process->stdout_buffer);
  buf_free(process->stderr_buffer);
  buf_free(process->stdin_buffer);
  process_unix_free(process->unix_process);
  // Comes before the record is freed, so that the list does not keep a dangling pointer.
  if (processes)
    smartlist_remove_keeporder(processes, process);
  vek_free(process);
}

process_status_t process_exec(process_t *process) {
  vek_assert(process);
  // Returns before the status is stored: the caller gets PROCESS_STATUS_ERROR while the record
  // keeps the status it had.
  if (BUG(may_spawn_background_process == 0))
    return PROCESS_STATUS_ERROR;
  log_info(LD_PROCESS, "Starting new process: %s", process->command);
  const process_status_t status = process_unix_exec(process);
  // Stored on failure as well, so process_get_status shows the error and process_terminate
  // declines to signal.
  process_set_status(process, status);
  if (status != PROCESS_STATUS_RUNNING) {
    log_warn(LD_PROCESS, "Failed to start process: %s", process->command);
    return status;
  }
  // Input queued before the start goes out now.
  process_notify_event_stdin(process);
  return status;
}

bool process_terminate(process_t *process) {
  vek_assert(process);
  // Covers a child that never started and one whose exit was already reported; after that the
  // system may give its pid to another process.
  if (process->status != PROCESS_STATUS_RUNNING)
    return false;
  return process_unix_terminate(process);
}

process_pid_t process_get_pid(process_t *process) {
  vek_assert(process);
  return process_unix_get_pid(process);
}
