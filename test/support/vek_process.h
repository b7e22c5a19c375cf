// Test helper: the daemon as a child process. The child runs the program
// built beside the tests ($VEK_BUILD_DIR/src/app/main/vek) with its output
// in a log file; the helpers wait for log lines, files and the exit, each
// within a bound. Header-only; link vek_test_support.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/wait_until.h"

// One child vek, its output in a file; killed if a test leaves it running.
// With IGNORE_HUP the child starts with HUP ignored, as a parent process
// may hand it down. PROGRAM is the executable's path under the build
// directory (the daemon by default; test programs live under test/).
class vek_process {
 public:
  vek_process(const std::filesystem::path &dir, const std::vector<std::string> &args,
              const std::string &log_name, bool ignore_hup = false,
              const std::string &program = "src/app/main/vek") {
    log_ = dir / log_name;
    // A log of an earlier child under the same name must not be read as
    // this child's before the child truncates it.
    std::filesystem::remove(log_);
    const char *build = getenv("VEK_BUILD_DIR");
    const std::string exe = std::string(build ? build : ".") + "/" + program;
    pid_ = fork();
    if (pid_ == 0) {
      int fd = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 1);
      dup2(fd, 2);
      if (ignore_hup)
        ::signal(SIGHUP, SIG_IGN);
      std::vector<char *> argv;
      argv.push_back(const_cast<char *>(exe.c_str()));
      for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
      argv.push_back(nullptr);
      execv(exe.c_str(), argv.data());
      _exit(127);
    }
  }
  ~vek_process() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  void signal(int sig) const { kill(pid_, sig); }
  // The exit status (128 + the signal for a process killed by one), or -1
  // when the process still runs after LIMIT.
  int wait_exit(std::chrono::milliseconds limit) {
    int status = 0;
    if (!wait_until(
            "the exit", [&] { return waitpid(pid_, &status, WNOHANG) == pid_; },
            limit))
      return -1;
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  bool running() {
    int status = 0;
    return !exited_ && waitpid(pid_, &status, WNOHANG) == 0;
  }
  std::string log() const { return slurp(log_); }
  // Waits until the output contains TEXT.
  bool wait_log(const std::string &text, std::chrono::milliseconds limit) {
    return static_cast<bool>(wait_until(
        "the log line", [&] { return log().find(text) != std::string::npos; },
        limit));
  }
  // Proves that every signal sent before was handled: the daemon handles
  // signals one at a time in its loop, so the statistics dump that USR1
  // asks for comes only after them, and only from a daemon still running.
  // The dump goes out at the most verbose level logged (info at most), so
  // WHERE names a log that takes it; empty means the process's output.
  testing::AssertionResult wait_earlier_signals_handled(
      std::chrono::milliseconds limit, const std::filesystem::path &where = {}) {
    const std::filesystem::path &file = where.empty() ? log_ : where;
    const size_t before = slurp(file).size();
    signal(SIGUSR1);
    return wait_until(
        "the statistics dump asked for after the earlier signals",
        [&] {
          return slurp(file).find("Dumping stats:", before) !=
                 std::string::npos;
        },
        limit);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  std::filesystem::path log_;
};

inline testing::AssertionResult wait_for_file(const std::filesystem::path &p,
                                              std::chrono::milliseconds limit) {
  return wait_until(p.string(), [&] { return std::filesystem::exists(p); },
                    limit);
}
