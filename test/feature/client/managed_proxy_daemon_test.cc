// A client daemon's managed transport proxy over its life: launched for
// the transport its bridge needs, kept over a reload that changes
// nothing, restarted when its line changes, relaunched after it is
// killed, and ended when its line goes. The proxy is
// test/support/plain_transport.py, which records its pid at each start.
// Every wait is bounded; nothing reaches outside 127.0.0.1.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_daemon.h"
#include "support/temp_dir.h"
#include "support/vek_process.h"
#include "support/wait_until.h"

namespace {

using namespace std::chrono_literals;

std::string slurp_file(const std::string &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ManagedProxyDaemonTest : public ::testing::Test {
 protected:
  // The plugin line for the transports NAMES ("" for none).
  std::string plugin_line(const std::string &names) const {
    if (names.empty())
      return "Bridge 127.0.0.1:9\n";
    const char *source = getenv("VEK_SOURCE_DIR");
    return "Bridge plain 127.0.0.1:9\nClientTransportPlugin " + names +
           " exec /usr/bin/python3 " + (source ? source : ".") +
           "/test/support/plain_transport.py --record " + record + "\n";
  }
  // Rewrites the configuration with the plugin line for NAMES.
  void configure(const std::string &names) {
    std::ofstream(daemon.dir / "vekrc") << base << plugin_line(names);
  }
  // The pids the proxy recorded so far, in start order.
  std::vector<pid_t> pids() const {
    std::vector<pid_t> out;
    std::istringstream lines(slurp_file(record));
    for (std::string word, value; lines >> word >> value;)
      if (word == "pid")
        out.push_back(pid_t(std::stol(value)));
    return out;
  }
  // Waits until N pids were recorded.
  testing::AssertionResult wait_pids(size_t n,
                                     std::chrono::milliseconds limit) const {
    return wait_until(
        std::to_string(n) + " recorded proxy pids",
        [&] { return pids().size() >= n; }, limit, 50ms);
  }
  static testing::AssertionResult gone(pid_t pid,
                                       std::chrono::milliseconds limit) {
    return wait_until(
        "the end of proxy " + std::to_string(pid),
        [&] { return kill(pid, 0) != 0; }, limit, 50ms);
  }
  // Sends HUP and waits for the reload's info line containing TEXT, the
  // COUNT-th such line.
  testing::AssertionResult reload_until(const std::string &text, int count) {
    proc->signal(SIGHUP);
    return info_line(text, count);
  }
  // Waits for the COUNT-th info line containing TEXT.
  testing::AssertionResult info_line(const std::string &text, int count) {
    return wait_until(
        "info line \"" + text + "\" " + std::to_string(count) + " times",
        [&] {
          const std::string log = slurp_file(info_log);
          int seen = 0;
          for (size_t at = 0; (at = log.find(text, at)) != std::string::npos;
               ++at)
            ++seen;
          return seen >= count;
        },
        30s, 50ms);
  }

  temp_dir scratch;
  const std::string record = scratch.sub("pt-record.txt");
  const std::string info_log = scratch.sub("info.log");
  loopback_daemon daemon{scratch, "client", false,
                         "UseBridges 1\nLog info file " + info_log + "\n"};
  const std::string base = slurp_file((daemon.dir / "vekrc").string());
  std::unique_ptr<vek_process> proc;
};

TEST_F(ManagedProxyDaemonTest, KeptRestartedRelaunchedAndEnded) {
  configure("plain");
  proc = std::make_unique<vek_process>(daemon.dir, daemon.args({}),
                                       "stdout.log");
  ASSERT_TRUE(wait_pids(1, 30s)) << proc->log();
  const pid_t first = pids()[0];
  // A proxy still configuring at a reload is restarted; only a configured
  // one is kept.
  ASSERT_TRUE(info_line("configuration completed!", 1)) << proc->log();

  ASSERT_TRUE(reload_until("Nothing changed for managed proxy", 1))
      << proc->log();
  EXPECT_EQ(1u, pids().size());
  EXPECT_EQ(0, kill(first, 0)) << "the unchanged proxy was ended";

  configure("plain,other");
  ASSERT_TRUE(reload_until("for restart.", 1)) << proc->log();
  ASSERT_TRUE(wait_pids(2, 30s)) << proc->log();
  EXPECT_TRUE(gone(first, 30s));
  const pid_t second = pids()[1];

  ASSERT_EQ(0, kill(second, SIGKILL));
  ASSERT_TRUE(wait_pids(3, 30s)) << "not relaunched:\n" << proc->log();
  EXPECT_TRUE(proc->wait_log("terminated with status code", 5s));
  const pid_t third = pids()[2];

  configure("");
  proc->signal(SIGHUP);
  EXPECT_TRUE(gone(third, 30s)) << "the dropped proxy still runs";

  proc->signal(SIGTERM);
  EXPECT_EQ(0, proc->wait_exit(30s)) << proc->log();
  EXPECT_EQ(std::string::npos, proc->log().find("Bug:")) << proc->log();
}

TEST_F(ManagedProxyDaemonTest, NoProxyOutlivesTheDaemon) {
  configure("plain");
  proc = std::make_unique<vek_process>(daemon.dir, daemon.args({}),
                                       "stdout.log");
  ASSERT_TRUE(wait_pids(1, 30s)) << proc->log();
  proc->signal(SIGTERM);
  EXPECT_EQ(0, proc->wait_exit(30s)) << proc->log();
  EXPECT_TRUE(gone(pids()[0], 30s));
}

}  // namespace
