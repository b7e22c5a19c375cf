// The README's first command, run as a new user runs it: `bash
// scripts/build-and-run` with no arguments (pointed at this build instead
// of building its own) starts a private network, prints the page it
// fetched through it and runs until Ctrl-C, which stops everything it
// started. Every wait is bounded; nothing leaves 127.0.0.1.
#include <dirent.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "support/child_pipe.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// What the script serves and must print, byte for byte.
constexpr const char *kPage =
    "Hello from vek! This page went from a web server on 127.0.0.1 through\n"
    "three relays of a private network to curl, by way of the vek client.\n";

// The processes whose command line mentions TEXT.
std::string processes_naming(const std::string &text) {
  std::string found;
  DIR *proc = opendir("/proc");
  if (!proc)
    return "cannot read /proc";
  while (dirent *e = readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9')
      continue;
    std::string cmdline = slurp(std::string("/proc/") + e->d_name + "/cmdline");
    for (char &c : cmdline)
      if (c == '\0')
        c = ' ';
    if (cmdline.find(text) != std::string::npos)
      found += std::string(e->d_name) + ": " + cmdline + "\n";
  }
  closedir(proc);
  return found;
}

TEST(BuildAndRun, ShowsAPageThroughThePrivateNetworkUntilCtrlC) {
  temp_dir tmp;
  const char *source = getenv("VEK_SOURCE_DIR");
  const char *build = getenv("VEK_BUILD_DIR");
  ASSERT_TRUE(source && build);
  setenv("VEK_PREBUILT_DIR", build, 1);
  setenv("TMPDIR", tmp.path().c_str(), 1);
  // Its own process group, as a terminal's foreground job is.
  child_pipe script({"setsid", "bash",
                     std::string(source) + "/scripts/build-and-run"});
  unsetenv("VEK_PREBUILT_DIR");
  unsetenv("TMPDIR");
  ASSERT_TRUE(script.started());

  const std::string page = kPage;
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  while (script.output().find("Ctrl-C stops the network.") ==
             std::string::npos &&
         script.poll_exit() < 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(100ms);
  const std::string shown = script.output();
  EXPECT_NE(std::string::npos, shown.find("through the network:\n  curl "))
      << shown;
  EXPECT_NE(std::string::npos, shown.find("\n\n" + page + "\nLines to try"))
      << shown;
  for (const char *line : {"  curl --socks5-hostname 127.0.0.1:",
                           "  curl --proxytunnel --proxy 127.0.0.1:",
                           "  dig @127.0.0.1 -p "})
    EXPECT_NE(std::string::npos, shown.find(line)) << line;

  // Ctrl-C reaches the whole foreground group.
  const pid_t group = script.pid();
  ASSERT_EQ(-1, script.poll_exit()) << shown;
  ASSERT_EQ(0, kill(-group, SIGINT));
  EXPECT_EQ(0, script.wait_exit(30s)) << script.output();
  EXPECT_NE(std::string::npos,
            script.output().find("stopped; logs stay in " + tmp.path()))
      << script.output();
  // Nothing it started is left, in its group or anywhere else.
  EXPECT_EQ(-1, kill(-group, 0));
  EXPECT_EQ(ESRCH, errno);
  EXPECT_EQ("", processes_naming(tmp.path()));
}

}  // namespace
