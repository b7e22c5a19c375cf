// Test helper: a program run as a child process with its standard input
// and its output (standard output and error together) on pipes that the
// test drives without blocking, so that the test can run its own event
// loop while the child talks to it. Killed if the test leaves it running.
// Header-only.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/wait_until.h"

class child_pipe {
 public:
  // Runs ARGS[0] (looked up on PATH) with ARGS.
  explicit child_pipe(std::vector<std::string> args) {
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int in[2], out[2];
    if (pipe(in) < 0) return;
    if (pipe(out) < 0) {
      close(in[0]);
      close(in[1]);
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(out[1], 2);
      close(in[1]);
      close(out[0]);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    fcntl(stdout_, F_SETFL, fcntl(stdout_, F_GETFL) | O_NONBLOCK);
  }
  ~child_pipe() {
    close_stdin();
    if (stdout_ >= 0) close(stdout_);
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  child_pipe(const child_pipe &) = delete;
  child_pipe &operator=(const child_pipe &) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Writes BYTES to the child's input; false when it could not.
  bool send(const std::string &bytes) {
    size_t done = 0;
    while (stdin_ >= 0 && done < bytes.size()) {
      const ssize_t n = write(stdin_, bytes.data() + done, bytes.size() - done);
      if (n <= 0) return false;
      done += size_t(n);
    }
    return done == bytes.size();
  }
  void close_stdin() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
  }
  // Everything the child wrote so far.
  const std::string &output() {
    char buf[4096];
    ssize_t n;
    while (stdout_ >= 0 && (n = read(stdout_, buf, sizeof(buf))) > 0)
      output_.append(buf, size_t(n));
    return output_;
  }
  // The exit status (128 + the signal for a killed child), or -1 while it
  // runs.
  int poll_exit() {
    if (status_ >= 0 || pid_ <= 0) return status_;
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) != pid_) return -1;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status_;
  }
  // Waits up to LIMIT for the exit; the status, or -1.
  int wait_exit(std::chrono::milliseconds limit) {
    (void)wait_until(
        "the exit", [&] { return poll_exit() >= 0; }, limit,
        std::chrono::milliseconds(10));
    return poll_exit();
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  int status_ = -1;
  std::string output_;
};
