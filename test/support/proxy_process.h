// Test helper: test/support/proxy_server.py run as a child process on
// loopback; its port comes from its first line of output; closing its
// standard input ends it. Every wait is bounded. Header-only.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_listener.h"

// How long the script may take to say its port (a loaded machine starts
// python slowly).
inline constexpr int kProxyWaitMs = 30000;

class proxy_process {
 public:
  explicit proxy_process(std::vector<std::string> extra_args) {
    const char *source = getenv("VEK_SOURCE_DIR");
    const std::string script =
        std::string(source ? source : ".") + "/test/support/proxy_server.py";
    // Everything the child needs is ready before the fork: it only
    // rewires its descriptors and runs the script.
    std::vector<std::string> args = {"python3", script, "--lifetime", "60"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    std::vector<char *> argv;
    for (std::string &a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    int in[2], out[2];
    if (pipe(in) < 0 || pipe(out) < 0)
      return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      execvp("python3", argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    std::string line;
    char c = 0;
    while (loopback_listener::wait_for(stdout_, POLLIN, kProxyWaitMs) &&
           read(stdout_, &c, 1) == 1 && c != '\n')
      line += c;
    port_ = atoi(line.c_str());
  }
  ~proxy_process() {
    loopback_listener::close_fd(stdin_);
    loopback_listener::close_fd(stdout_);
    if (pid_ <= 0)
      return;
    // It ends when its input closes; give it a moment, then insist.
    for (int i = 0; i < 50; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_)
        return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  int port_ = 0;
};
