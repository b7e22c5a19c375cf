// The pipes of a running child: their events, reads, writes and closing.
#include "lib/process/process_unix.h"

#include <event2/event.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/buf/buffers.h"
#include "lib/buf/buffers_net.h"
#include "lib/err/util_bug.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/process/process_internal.h"
#include "lib/process/waitpid.h"

namespace {

// Bounds the work of one callback, so a busy child cannot hold the event loop. The events are
// persistent, so data left in a pipe makes its event fire again.
constexpr size_t kMaxBytesPerEvent = 1024;

// The memory arrives zeroed, but 0 is a valid descriptor. Without the -1, close_handle would close
// descriptor 0 for a child that was never started.
void init_handle(process_unix_handle_t *handle) {
  handle->fd = -1;
  handle->reached_eof = false;
  handle->ev = nullptr;
  handle->is_writing = false;
}

// Only stops the watching; the event itself stays allocated until process_unix_free_.
void delete_event(process_unix_handle_t *handle) {
  if (handle->ev && event_del(handle->ev) != 0)
    log_warn(LD_PROCESS, "Unable to delete libevent event for handle.");
}

int close_handle(process_unix_handle_t *handle, const char *warning) {
  if (handle->fd < 0)
    return 0;
  const int r = close(handle->fd);
  // Cleared even when close failed, so a later call returns 0 at once and cannot close a reused
  // descriptor number.
  handle->fd = -1;
  if (r < 0) {
    log_warn(LD_PROCESS, "%s", warning);
    return -1;
  }
  return 0;
}

// Stops watching and closes the three pipes. False if a close failed.
bool close_file_descriptors(process_unix_t *u) {
  // At end of file read_handle has already removed the event, so only a pipe still being watched
  // needs it here.
  if (!u->stdout_handle.reached_eof)
    delete_event(&u->stdout_handle);
  if (!u->stderr_handle.reached_eof)
    delete_event(&u->stderr_handle);
  if (u->stdin_handle.is_writing) {
    delete_event(&u->stdin_handle);
    u->stdin_handle.is_writing = false;
  }
  bool ok = close_handle(&u->stdin_handle, "Unable to close standard in") == 0;
  // The &= form runs each close even after an earlier one failed, which && would not.
  ok &= close_handle(&u->stdout_handle, "Unable to close standard out") == 0;
  ok &= close_handle(&u->stderr_handle, "Unable to close standard error") == 0;
  return ok;
}

int read_handle(process_unix_handle_t *handle, buf_t *buffer) {
  // A handle closed by process_unix_terminate, or not yet opened, gives 0 bytes and no warning.
  if (handle->fd < 0)
    return 0;
  int reached_eof = 0, error = 0;
  const int r = buf_read_from_pipe(buffer, handle->fd, kMaxBytesPerEvent,
                                   &reached_eof, &error);
  if (r < 0)
    log_warn(LD_PROCESS, "Unable to read data: %s", strerror(error));
  if (reached_eof) {
    // A pipe at end of file stays readable, so its persistent event would fire without end if it
    // were left in place.
    handle->reached_eof = true;
    delete_event(handle);
  }
  return r;
}

}  // namespace

process_unix_t *process_unix_new(void) {
  auto *u = static_cast<process_unix_t *>(
      vek_malloc_zero(sizeof(process_unix_t)));
  init_handle(&u->stdin_handle);
  init_handle(&u->stdout_handle);
  init_handle(&u->stderr_handle);
  return u;
}

void process_unix_free_(process_unix_t *u) {
  if (!u)
    return;
  // The entry's callback holds a pointer to the process, so it has to go before the memory does.
  // The events follow the same logic: stopped first, then their descriptors closed, then freed.
  clear_waitpid_callback(u->waitpid);
  u->waitpid = nullptr;
  close_file_descriptors(u);
  vek_event_free(u->stdout_handle.ev);
  vek_event_free(u->stderr_handle.ev);
  vek_event_free(u->stdin_handle.ev);
  vek_free(u);
}

bool process_unix_terminate(process_t *process) {
  process_unix_t *u = process_get_unix_process(process);
  log_debug(LD_PROCESS, "Terminating process");
  // The entry is NULL before the start and again after the child was reaped, when its pid may
  // belong to another process.
  if (BUG(u->waitpid == NULL))
    return false;
  if (kill(u->pid, SIGTERM) < 0) {
    log_warn(LD_PROCESS, "Unable to terminate process: %s", strerror(errno));
    return false;
  }
  // The waitpid entry stays registered, so the child's exit is still reported later. False can
  // also mean that the signal was sent but a pipe failed to close.
  return close_file_descriptors(u);
}

process_pid_t process_unix_get_pid(process_t *process) {
  return process_pid_t(process_get_unix_process(process)->pid);
}

int process_unix_write(process_t *process, buf_t *buffer) {
  process_unix_handle_t *h = &process_get_unix_process(process)->stdin_handle;
  if (h->fd < 0 || !h->ev)
    return -1;  // not started, or already closed
  const size_t queued = buf_datalen(buffer);
  // With 3000 bytes queued, the first call only adds the event and returns 0. Later calls write
  // 1024, 1024 and 952 bytes if the pipe takes them whole, and the call that finds the buffer
  // empty removes the event.
  if (queued > 0 && !h->is_writing) {
    if (event_add(h->ev, nullptr) != 0)
      log_warn(LD_PROCESS, "Unable to add libevent event for handle.");
    h->is_writing = true;
    return 0;
  }
  // An idle pipe is nearly always writable, so an event left in place with nothing to send would
  // keep waking the loop.
  if (queued == 0) {
    if (h->is_writing)
      delete_event(h);
    h->is_writing = false;
    return 0;
  }
  return buf_flush_to_pipe(buffer, h->fd,
                           queued < kMaxBytesPerEvent ? queued
                                                      : kMaxBytesPerEvent);
}

int process_unix_read_stdout(process_t *process, buf_t *buffer) {
  return read_handle(&process_get_unix_process(process)->stdout_handle,
                     buffer);
}

int process_unix_read_stderr(process_t *process, buf_t *buffer) {
  return read_handle(&process_get_unix_process(process)->stderr_handle,
                     buffer);
}
