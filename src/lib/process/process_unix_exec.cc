// Starting a child: pipes, fork, execve, and watching the parent's ends.
//
// Everything the child needs (argument vector, environment, failure texts)
// is built before fork: between fork and execve the child may only call
// async-signal-safe functions, since another thread may have held a lock
// (the allocator's, the logger's) at the moment of the fork.
#include <event2/event.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "lib/err/util_bug.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/fs/files.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/process/env.h"
#include "lib/process/process_internal.h"
#include "lib/process/process_unix.h"
#include "lib/process/waitpid.h"

namespace {

constexpr int kMaxErrno = 256;

// "Error from child process: <system error text>\n" for every errno value,
// built once on the main thread so that a child can write it without
// formatting anything.
const std::string *child_failure_texts() {
  static const std::string *texts = [] {
    auto *t = new std::string[kMaxErrno + 1];
    for (int e = 0; e <= kMaxErrno; ++e)
      t[e] = std::string("Error from child process: ") + strerror(e) + "\n";
    return t;
  }();
  return texts;
}

struct child_plan_t {
  char **argv;                 // owned array; strings borrowed
  process_environment_t *env;  // owned
  const std::string *failure_texts;
  int stdin_read, stdout_write, stderr_write;
  int all_fds[6];
};

// Runs in the child: async-signal-safe calls only.
[[noreturn]] void run_child(const child_plan_t &plan) {
  if (dup2(plan.stdout_write, STDOUT_FILENO) >= 0 &&
      dup2(plan.stderr_write, STDERR_FILENO) >= 0 &&
      dup2(plan.stdin_read, STDIN_FILENO) >= 0) {
    for (int fd : plan.all_fds) {
      if (fd > STDERR_FILENO)
        close(fd);
    }
    execve(plan.argv[0], plan.argv, plan.env->unixoid_environment_block);
  }
  const int e = errno;
  const std::string &text =
      plan.failure_texts[e >= 0 && e <= kMaxErrno ? e : 0];
  ssize_t ignored = write(STDERR_FILENO, text.data(), text.size());
  (void)ignored;
  _exit(1);
}

void close_all(const int *fds, int n) {
  for (int i = 0; i < n; ++i) {
    if (fds[i] >= 0)
      close(fds[i]);
  }
}

// The three pipes; on failure closes what was made and returns false.
bool make_pipes(int stdin_pipe[2], int stdout_pipe[2], int stderr_pipe[2]) {
  int *pipes[3] = {stdin_pipe, stdout_pipe, stderr_pipe};
  const char *names[3] = {"stdin", "stdout", "stderr"};
  for (int i = 0; i < 3; ++i) {
    if (vek_pipe_cloexec(pipes[i]) == 0)
      continue;
    log_warn(LD_PROCESS, "Unable to create pipe for %s communication with "
             "process: %s", names[i], strerror(errno));
    for (int j = 0; j < i; ++j)
      close_all(pipes[j], 2);
    return false;
  }
  return true;
}

void close_child_end(int fd, const char *which) {
  if (close(fd) < 0)
    log_warn(LD_PROCESS, "Failed to close %s pipe: %s", which, strerror(errno));
}

void stdout_cb(evutil_socket_t, short, void *arg) {
  process_notify_event_stdout(static_cast<process_t *>(arg));
}
void stderr_cb(evutil_socket_t, short, void *arg) {
  process_notify_event_stderr(static_cast<process_t *>(arg));
}
void stdin_cb(evutil_socket_t, short, void *arg) {
  process_notify_event_stdin(static_cast<process_t *>(arg));
}

void watch_handle(process_t *process, process_unix_handle_t *handle, int fd,
                  short what, event_callback_fn cb) {
  handle->fd = fd;
  const int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    log_warn(LD_PROCESS, "Unable mark Unix handle as non-blocking: %s",
             strerror(errno));
  }
  handle->ev = event_new(vek_libevent_get_base(), fd, short(what | EV_PERSIST),
                         cb, process);
  vek_assert(handle->ev);
  if ((what & EV_READ) && event_add(handle->ev, nullptr) != 0)
    log_warn(LD_PROCESS, "Unable to add libevent event for handle.");
}

void process_unix_waitpid_callback(int status, void *arg) {
  auto *process = static_cast<process_t *>(arg);
  process_unix_t *u = process_get_unix_process(process);
  clear_waitpid_callback(u->waitpid);
  u->waitpid = nullptr;
  // Sign-extended: a child that did not exit normally gets all bits set.
  process_notify_event_exit(process, process_exit_code_t(int64_t(status)));
}

}  // namespace

process_status_t process_unix_exec(process_t *process) {
  process_unix_t *u = process_get_unix_process(process);
  int stdin_pipe[2], stdout_pipe[2], stderr_pipe[2];
  if (!make_pipes(stdin_pipe, stdout_pipe, stderr_pipe))
    return PROCESS_STATUS_ERROR;

  child_plan_t plan = {
      process_get_argv(process),
      process_get_environment(process),
      child_failure_texts(),
      stdin_pipe[0], stdout_pipe[1], stderr_pipe[1],
      {stdin_pipe[0], stdin_pipe[1], stdout_pipe[0], stdout_pipe[1],
       stderr_pipe[0], stderr_pipe[1]}};
  const pid_t pid = fork();
  if (pid == 0)
    run_child(plan);
  const int fork_errno = errno;
  vek_free(plan.argv);
  process_environment_free(plan.env);
  if (pid < 0) {
    log_warn(LD_PROCESS, "Failed to create child process: %s",
             strerror(fork_errno));
    close_all(plan.all_fds, 6);
    return PROCESS_STATUS_ERROR;
  }

  u->pid = pid;
  u->waitpid = set_waitpid_callback(pid, process_unix_waitpid_callback,
                                    process);
  close_child_end(stdout_pipe[1], "write end of standard out");
  close_child_end(stderr_pipe[1], "write end of standard error");
  close_child_end(stdin_pipe[0], "read end of standard in");
  watch_handle(process, &u->stdout_handle, stdout_pipe[0], EV_READ, stdout_cb);
  watch_handle(process, &u->stderr_handle, stderr_pipe[0], EV_READ, stderr_cb);
  watch_handle(process, &u->stdin_handle, stdin_pipe[1], EV_WRITE, stdin_cb);
  return PROCESS_STATUS_RUNNING;
}
