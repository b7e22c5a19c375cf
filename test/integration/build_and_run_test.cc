// The README's commands, run as a new user runs them (pointed at this
// build instead of building their own): `bash scripts/build-and-run` with
// no arguments starts a private network, prints the page it fetched
// through it and runs until Ctrl-C, which stops everything it started;
// with arguments it runs the daemon alone on a copy of the sample
// configuration, which a controller's SAVECONF rewrites instead of the
// tracked sample; `bash scripts/testnet --onion` prints an onion curl line
// that works when pasted at once. Every wait is bounded; nothing leaves
// 127.0.0.1.
#include <dirent.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/child_pipe.h"
#include "support/command_output.h"
#include "support/control_client.h"
#include "support/http_fixture.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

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

// Runs scripts/SCRIPT with ARGS against this build, in its own process
// group (as a terminal's foreground job is), with TMPDIR in TMP and the
// extra environment ENV ("NAME=VALUE").
child_pipe start_script(const std::string &script,
                        const std::vector<std::string> &args,
                        const temp_dir &tmp,
                        const std::vector<std::string> &env = {}) {
  const char *source = getenv("VEK_SOURCE_DIR");
  const char *build = getenv("VEK_BUILD_DIR");
  std::vector<std::string> cmd = {"env", "VEK_PREBUILT_DIR=" +
                                             std::string(build ? build : ""),
                                  "TMPDIR=" + tmp.path()};
  cmd.insert(cmd.end(), env.begin(), env.end());
  cmd.insert(cmd.end(), {"setsid", "bash",
                         std::string(source ? source : ".") + "/scripts/" +
                             script});
  cmd.insert(cmd.end(), args.begin(), args.end());
  return child_pipe(cmd);
}

// Waits (LIMIT at most) until SCRIPT has printed TEXT or ended.
void wait_for_output(child_pipe &script, const std::string &text,
                     std::chrono::seconds limit) {
  // The caller judges the output.
  (void)wait_until(
      "the output \"" + text + "\" or the end",
      [&] {
        return script.output().find(text) != std::string::npos ||
               script.poll_exit() >= 0;
      },
      limit, 100ms);
}

// Ctrl-C reaches the script's whole group: it stops, saying where the
// logs stay, and nothing it started is left anywhere.
void interrupt_and_check_stopped(child_pipe &script, const temp_dir &tmp) {
  const pid_t group = script.pid();
  ASSERT_EQ(-1, script.poll_exit()) << script.output();
  ASSERT_EQ(0, kill(-group, SIGINT));
  EXPECT_EQ(0, script.wait_exit(30s)) << script.output();
  EXPECT_NE(std::string::npos,
            script.output().find("stopped; logs stay in " + tmp.path()))
      << script.output();
  EXPECT_EQ(-1, kill(-group, 0));
  EXPECT_EQ(ESRCH, errno);
  EXPECT_EQ("", processes_naming(tmp.path()));
}

TEST(BuildAndRun, ShowsAPageThroughThePrivateNetworkUntilCtrlC) {
  temp_dir tmp;
  child_pipe script = start_script("build-and-run", {}, tmp);
  ASSERT_TRUE(script.started());

  const std::string page = kPage;
  wait_for_output(script, "Ctrl-C stops the network.", 90s);
  const std::string shown = script.output();
  EXPECT_NE(std::string::npos, shown.find("through the network:\n  curl "))
      << shown;
  EXPECT_NE(std::string::npos, shown.find("\n\n" + page + "\nLines to try"))
      << shown;
  for (const char *line : {"  curl --socks5-hostname 127.0.0.1:",
                           "  curl --proxytunnel --proxy 127.0.0.1:",
                           "  dig @127.0.0.1 -p "})
    EXPECT_NE(std::string::npos, shown.find(line)) << line;
  interrupt_and_check_stopped(script, tmp);
}

TEST(BuildAndRun, DaemonAloneRunsOnACopyOfTheSample) {
  temp_dir tmp;
  const std::string sample =
      std::string(getenv("VEK_SOURCE_DIR")) + "/samples/vekrc";
  const std::string before = slurp(sample);
  const std::string copy = tmp.path() + "/vekrc";
  const std::string port_file = tmp.path() + "/control-port";
  // As the README has it, -f naming the sample itself.
  child_pipe vek = start_script(
      "build-and-run",
      {"-f", sample, "--SocksPort", "0", "--ControlPort", "auto",
       "--ControlPortWriteToFile", port_file, "--CookieAuthentication", "0"},
      tmp, {"VEK_BUILD_DIR=" + tmp.path()});
  ASSERT_TRUE(vek.started());
  // The daemon writes the file, whole, once its control port listens.
  (void)wait_until(
      "the control port file or the end",
      [&] {
        return std::filesystem::exists(port_file) || vek.poll_exit() >= 0;
      },
      30s, 100ms);
  const std::string written = slurp(port_file);
  const size_t colon = written.rfind(':');
  ASSERT_NE(std::string::npos, colon) << written << vek.output();
  EXPECT_NE(std::string::npos,
            vek.output().find("vek runs on " + copy + ", a copy of "
                              "samples/vekrc"))
      << vek.output();
  EXPECT_EQ(before, slurp(copy));

  control_client controller(std::stoi(written.substr(colon + 1)));
  ASSERT_TRUE(controller.ok()) << vek.output();
  EXPECT_EQ((control_client::message{"250 OK"}),
            controller.command("SETCONF ContactInfo=saved-by-a-controller"));
  EXPECT_EQ((control_client::message{"250 OK"}),
            controller.command("SAVECONF"));
  EXPECT_NE(std::string::npos, slurp(copy).find("saved-by-a-controller"));
  EXPECT_EQ(before, slurp(sample)) << "the tracked sample was rewritten";
  EXPECT_FALSE(std::filesystem::exists(sample + ".orig.1"));
  controller.close();
  ASSERT_EQ(0, kill(-vek.pid(), SIGTERM));
  EXPECT_EQ(0, vek.wait_exit(30s)) << vek.output();
}

// `scripts/testnet --onion` with its defaults: the curl line it prints for
// the onion address, run once as soon as it is printed, fetches the page
// the service's target serves, byte for byte.
TEST(BuildAndRun, OnionCurlLineWorksWhenPastedAtOnce) {
  temp_dir tmp;
  temp_dir site;
  const std::string page = "An onion page, served on 127.0.0.1.\n";
  std::ofstream(site.path() + "/index.html") << page;
  http_fixture web(site.path(), 300);
  ASSERT_NE(0, web.port());
  child_pipe script =
      start_script("testnet", {"--onion"}, tmp,
                   {"VEK_TESTNET_ONION_PORT=" + std::to_string(web.port())});
  ASSERT_TRUE(script.started());
  wait_for_output(script, "Ctrl-C stops the network.", 150s);
  const std::string shown = script.output();
  const std::string intro = ".onion:\n  ";
  const size_t at = shown.find(intro);
  ASSERT_NE(std::string::npos, at) << shown;
  const size_t from = at + intro.size();
  const std::string line = shown.substr(from, shown.find('\n', from) - from);
  ASSERT_TRUE(line.starts_with("curl --socks5-hostname 127.0.0.1:")) << line;
  int status = -1;
  const std::string fetched =
      run_output("timeout 60 " + line + " 2>/dev/null", &status);
  EXPECT_EQ(0, status) << shown;
  EXPECT_EQ(page, fetched) << shown;
  interrupt_and_check_stopped(script, tmp);
}

}  // namespace
