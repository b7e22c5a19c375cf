// The operating-system side of a child process: its pipes, their events on
// the main event base, its process id and its waitpid entry. Owned by the
// process_t it belongs to. Main thread only.
#pragma once

#include <sys/types.h>

#include "lib/process/process.h"

struct buf_t;
struct event;
struct waitpid_callback_t;

struct process_unix_handle_t {
  int fd;              // -1 when closed
  bool reached_eof;
  event *ev;           // owned; NULL before the child starts
  bool is_writing;     // standard input only: the write event is added
};

struct process_unix_t {
  process_unix_handle_t stdin_handle;
  process_unix_handle_t stdout_handle;
  process_unix_handle_t stderr_handle;
  pid_t pid;
  waitpid_callback_t *waitpid;  // owned; NULL when none is registered
};

process_unix_t *process_unix_new(void);
// Unregisters the waitpid entry (a running child is not signalled), closes
// the pipes and frees the events.
void process_unix_free_(process_unix_t *unix_process);
inline void process_unix_free(process_unix_t *&unix_process) {
  process_unix_free_(unix_process);
  unix_process = nullptr;
}

process_status_t process_unix_exec(process_t *process);
bool process_unix_terminate(process_t *process);
process_pid_t process_unix_get_pid(process_t *process);

// The write step: starts or stops the write event as buffer fills or
// empties, or writes up to 1024 bytes. The bytes written, 0, or -1.
int process_unix_write(process_t *process, buf_t *buffer);
// Reads up to 1024 bytes from the child's output or error into buffer.
// The bytes read, or -1 after a warning.
int process_unix_read_stdout(process_t *process, buf_t *buffer);
int process_unix_read_stderr(process_t *process, buf_t *buffer);
