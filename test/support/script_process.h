// Test helper: a python script of test/support run as a child process on
// loopback. The script prints its port as its first line of output, may
// print more lines after it, and ends when its standard input closes.
// Every wait is bounded. Header-only.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/loopback_listener.h"
#include "support/wait_until.h"

// How long a script may take to say its port (a loaded machine starts
// python slowly).
inline constexpr int kScriptWaitMs = 30000;

class script_process {
 public:
  // Runs test/support/SCRIPT with EXTRA_ARGS; it ends by itself after
  // LIFETIME_S seconds should its input never close.
  script_process(const std::string &script,
                 std::vector<std::string> extra_args, int lifetime_s = 60) {
    const char *source = getenv("VEK_SOURCE_DIR");
    const std::string path =
        std::string(source ? source : ".") + "/test/support/" + script;
    // Everything the child needs is ready before the fork: it only
    // rewires its descriptors and runs the script.
    std::vector<std::string> args = {"python3", path, "--lifetime",
                                     std::to_string(lifetime_s)};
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
    while (loopback_listener::wait_for(stdout_, POLLIN, kScriptWaitMs) &&
           read(stdout_, &c, 1) == 1 && c != '\n')
      line += c;
    port_ = atoi(line.c_str());
    fcntl(stdout_, F_SETFL, fcntl(stdout_, F_GETFL) | O_NONBLOCK);
  }
  ~script_process() {
    loopback_listener::close_fd(stdin_);
    loopback_listener::close_fd(stdout_);
    if (pid_ <= 0)
      return;
    // It ends when its input closes; give it a moment, then insist.
    if (wait_until(
            "the script's exit",
            [&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; },
            std::chrono::milliseconds(1000)))
      return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  script_process(const script_process &) = delete;
  script_process &operator=(const script_process &) = delete;

  int port() const { return port_; }

  // Every complete line the script printed after its port so far; does
  // not wait.
  const std::vector<std::string> &lines() {
    char buf[4096];
    ssize_t n;
    while (stdout_ >= 0 && (n = read(stdout_, buf, sizeof(buf))) > 0)
      pending_.append(buf, size_t(n));
    for (size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
      lines_.push_back(pending_.substr(0, nl));
      pending_.erase(0, nl + 1);
    }
    return lines_;
  }
  // The lines that start with PREFIX, once there are N of them or LIMIT
  // has passed; the caller judges how many came.
  std::vector<std::string> lines_starting(const std::string &prefix, size_t n,
                                          std::chrono::milliseconds limit) {
    std::vector<std::string> found;
    (void)wait_until(
        "the lines starting \"" + prefix + "\"",
        [&] {
          found.clear();
          for (const std::string &l : lines())
            if (l.rfind(prefix, 0) == 0)
              found.push_back(l);
          return found.size() >= n;
        },
        limit, std::chrono::milliseconds(100));
    return found;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  int port_ = 0;
  std::string pending_;
  std::vector<std::string> lines_;
};
