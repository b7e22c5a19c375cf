/*
 * Forks, runs the function in the child and polls for its exit until a deadline.
 */
#include "child_helper.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "support/wait_until.h"

int run_in_child(const std::function<int()> &fn, int timeout_sec) {
  fflush(nullptr);  // nothing buffered may be written twice
  const pid_t pid = fork();
  if (pid < 0)
    return -1;
  // Leaves through _exit so that the exit handlers inherited from the test runner do not run in
  // the child.
  if (pid == 0)
    _exit(fn());
  int status = 0;
  if (!wait_until(
          "the child's exit",
          [&] { return waitpid(pid, &status, WNOHANG) == pid; },
          std::chrono::seconds(timeout_sec), std::chrono::milliseconds(5))) {
    kill(pid, SIGKILL);
    // Reaps the killed child so no zombie remains.
    waitpid(pid, &status, 0);
    fprintf(stderr, "child %d timed out\n", int(pid));
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
