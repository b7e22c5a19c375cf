// The two daemon stages and their handshake pipe.
#include "lib/process/daemon.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/fs/files.h"
#include "lib/log/log.h"
#include "lib/thread/threads.h"

namespace {

bool start_daemon_called = false;
bool finish_daemon_called = false;
// Read end kept by the launching process, write end by the daemon.
int daemon_filedes[2] = {-1, -1};

// The launching process: waits for the daemon's "." and exits.
[[noreturn]] void wait_for_daemon_ready(void) {
  close(daemon_filedes[1]);
  bool ok = false;
  char c;
  ssize_t r;
  while ((r = read(daemon_filedes[0], &c, 1)) > 0 ||
         (r < 0 && errno == EINTR)) {
    if (r > 0 && c == '.')
      ok = true;
  }
  fflush(stdout);
  exit(ok ? 0 : 1);
}

}  // namespace

int start_daemon_has_been_called(void) { return start_daemon_called; }

int start_daemon(void) {
  if (start_daemon_called)
    return 0;
  start_daemon_called = true;

  if (vek_pipe_cloexec(daemon_filedes) < 0) {
    log_err(LD_GENERAL, "pipe failed; exiting. Error was %s", strerror(errno));
    exit(1);
  }
  const pid_t pid = fork();
  if (pid < 0) {
    log_err(LD_GENERAL, "fork failed. Exiting.");
    exit(1);
  }
  if (pid > 0)
    wait_for_daemon_ready();

  close(daemon_filedes[0]);
  daemon_filedes[0] = -1;
  setsid();  // cannot fail: a fresh child is never a group leader
  // The intermediate process leaves at once so that the daemon is not a
  // session leader and never gains a controlling terminal; _exit keeps it
  // from flushing the stdio buffers it shares with its parent.
  if (fork() != 0)
    _exit(0);
  set_main_thread();
  return 1;
}

namespace {

[[noreturn]] void daemon_fail(const char *msg) {
  log_err(LD_GENERAL, "%s", msg);
  exit(1);
}

}  // namespace

int finish_daemon(const char *desired_cwd) {
  if (finish_daemon_called)
    return 0;
  if (!start_daemon_called)
    start_daemon();
  finish_daemon_called = true;

  if (!desired_cwd)
    desired_cwd = "/";
  if (chdir(desired_cwd) < 0) {
    log_err(LD_GENERAL, "chdir to \"%s\" failed. Exiting.", desired_cwd);
    exit(1);
  }
  const int nullfd = vek_open_cloexec("/dev/null", O_RDWR, 0);
  if (nullfd < 0)
    daemon_fail("/dev/null can't be opened. Exiting.");
  // dup2 clears close-on-exec on the copies, as standard streams need.
  if (dup2(nullfd, 0) < 0 || dup2(nullfd, 1) < 0 || dup2(nullfd, 2) < 0)
    daemon_fail("dup2 failed. Exiting.");
  if (nullfd > 2)
    close(nullfd);
  if (write(daemon_filedes[1], ".", 1) != 1)
    daemon_fail("write failed. Exiting.");
  close(daemon_filedes[1]);
  daemon_filedes[1] = -1;
  return 0;
}
