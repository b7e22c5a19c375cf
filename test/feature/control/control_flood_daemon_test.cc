// Controllers that stop reading, against a running daemon: three
// subscribers to every event that never read while another controller
// changes the configuration in a loop. Each silent one is closed once its
// unread output passes the bound, the daemon's resident memory stays under
// a ceiling, and the busy controller and a slow reader that keeps up are
// served throughout. Loopback only, every wait bounded.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "feature/control/control_daemon.h"
#include "support/control_client.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace {

using namespace std::chrono_literals;
using control_test::control_daemon;

constexpr const char *kEveryEvent =
    "SETEVENTS CIRC CIRC_MINOR STREAM ORCONN BW DEBUG INFO NOTICE WARN ERR "
    "NEWDESC ADDRMAP STATUS_GENERAL STATUS_CLIENT STATUS_SERVER GUARD "
    "STREAM_BW NEWCONSENSUS CONF_CHANGED CIRC_BW CONN_BW\r\n";
constexpr const char *kClosedNotice = "bytes of replies and events unread";
// The daemon's own bound on what one controller may leave unread.
constexpr long kUnreadBoundKb = 16 * 1024;

// A raw controller socket on 127.0.0.1:PORT that has sent TEXT.
int raw_controller(int port, const std::string &text) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  const int small = 4096;
  setsockopt(s, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  sockaddr_in sin = {};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sin.sin_port = htons(uint16_t(port));
  if (connect(s, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) < 0 ||
      send(s, text.data(), text.size(), MSG_NOSIGNAL) != ssize_t(text.size())) {
    close(s);
    return -1;
  }
  return s;
}

// Reads S to its end within LIMIT; false when it stays open.
bool reaches_eof(int s, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  char buf[65536];
  while (std::chrono::steady_clock::now() < end) {
    pollfd p = {s, POLLIN, 0};
    if (poll(&p, 1, 100) != 1)
      continue;
    const ssize_t n = recv(s, buf, sizeof(buf), 0);
    if (n <= 0)
      return true;
  }
  return false;
}

long vm_rss_kb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:"))
      return atol(line.c_str() + 6);
  }
  return -1;
}

// A controller that reads a kilobyte at a time, a millisecond apart, on
// its own thread: slow, but faster than the configuration events come.
class slow_reader {
 public:
  explicit slow_reader(int s) : s_(s), thread_([this] { run(); }) {}
  ~slow_reader() {
    stop_ = true;
    thread_.join();
    close(s_);
  }
  slow_reader(const slow_reader &) = delete;
  slow_reader &operator=(const slow_reader &) = delete;

  bool closed() const { return closed_; }
  // Whether TEXT arrives within LIMIT.
  testing::AssertionResult wait_for(const std::string &text,
                                    std::chrono::milliseconds limit) {
    return wait_until(
        "the arrival of \"" + text + "\"",
        [&] {
          std::lock_guard<std::mutex> hold(lock_);
          return text_.find(text) != std::string::npos;
        },
        limit, 10ms);
  }

 private:
  void run() {
    char buf[1024];
    while (!stop_) {
      pollfd p = {s_, POLLIN, 0};
      if (poll(&p, 1, 50) != 1)
        continue;
      const ssize_t n = recv(s_, buf, sizeof(buf), 0);
      if (n <= 0) {
        closed_ = true;
        return;
      }
      {
        std::lock_guard<std::mutex> hold(lock_);
        text_.append(buf, size_t(n));
        // Only the tail is ever looked for.
        if (text_.size() > 65536)
          text_.erase(0, text_.size() - 4096);
      }
      // Slowness under test: a reader that drains far slower than it is fed.
      std::this_thread::sleep_for(1ms);
    }
  }
  int s_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> closed_{false};
  std::mutex lock_;
  std::string text_;  // guarded by lock_
  std::thread thread_;
};

TEST(ControlFloodDaemon, SilentSubscribersAreClosedAndMemoryStaysBounded) {
  temp_dir scratch;
  control_daemon d(scratch, "flood", "");
  {
    // Under the address sanitizer freed memory waits in a quarantine of
    // 256 MB before it is reused, which would read as growth; a small one
    // lets the resident size mean what it means in a normal build.
    const char *asan = getenv("ASAN_OPTIONS");
    const std::string saved = asan ? asan : "";
    setenv("ASAN_OPTIONS",
           (saved.empty() ? "" : saved + ":").append("quarantine_size_mb=8")
               .c_str(),
           1);
    d.start();
    if (asan)
      setenv("ASAN_OPTIONS", saved.c_str(), 1);
    else
      unsetenv("ASAN_OPTIONS");
  }
  const std::string address = d.tcp_address();
  ASSERT_NE("", address) << d.log();
  const int port = atoi(address.c_str() + address.find(':') + 1);
  const pid_t pid = d.process().pid();

  control_client busy(port);
  ASSERT_TRUE(busy.ok()) << d.log();
  ASSERT_EQ(control_client::message{"250 OK"},
            busy.command("SETCONF MaxCircuitDirtiness=600"));
  const long start_kb = vm_rss_kb(pid);
  ASSERT_GT(start_kb, 0);

  std::vector<int> silent;
  for (int i = 0; i < 3; ++i) {
    silent.push_back(raw_controller(port, std::string("AUTHENTICATE\r\n") +
                                              kEveryEvent));
    ASSERT_GE(silent.back(), 0);
  }
  slow_reader slow(raw_controller(
      port, "AUTHENTICATE\r\nSETEVENTS CONF_CHANGED\r\n"));

  // Configuration changes until the three are closed, then a thousand
  // more: memory must not grow after the closes. Each change sends the
  // silent ones a few kilobytes of events, so their bounds fill within a
  // few thousand changes however slowly the machine makes them; the
  // count and the clock only end a run whose daemon never closes them.
  long peak_kb = start_kb;
  int rounds = 0, closed_at = 0;
  constexpr int kMostRounds = 20000;
  const auto end = std::chrono::steady_clock::now() + 450s;
  while (rounds < kMostRounds && std::chrono::steady_clock::now() < end &&
         (!closed_at || rounds < closed_at + 1000)) {
    const std::string value = std::to_string(600 + rounds % 50);
    ASSERT_EQ(control_client::message{"250 OK"},
              busy.command("SETCONF MaxCircuitDirtiness=" + value))
        << "round " << rounds;
    ++rounds;
    if (rounds % 100 == 0) {
      peak_kb = std::max(peak_kb, vm_rss_kb(pid));
      if (!closed_at && d.log().find(kClosedNotice) != std::string::npos) {
        // Logged once per connection; wait for the three.
        size_t n = 0;
        const std::string log = d.log();
        for (size_t at = log.find(kClosedNotice); at != std::string::npos;
             at = log.find(kClosedNotice, at + 1))
          ++n;
        if (n == 3)
          closed_at = rounds;
      }
    }
  }
  const long end_kb = vm_rss_kb(pid);

  ASSERT_NE(0, closed_at) << "silent controllers still open after " << rounds
                          << " rounds; VmRSS " << start_kb << " kB -> "
                          << end_kb << " kB";
  for (int s : silent) {
    EXPECT_TRUE(reaches_eof(s, 10s));
    close(s);
  }
  // The bound for each silent controller and room for the daemon's own
  // churn; without the bound the three held hundreds of megabytes.
  const long ceiling_kb = start_kb + 3 * kUnreadBoundKb + 64 * 1024;
  EXPECT_LT(peak_kb, ceiling_kb) << "from " << start_kb << " kB";
  EXPECT_LT(end_kb, ceiling_kb) << "from " << start_kb << " kB";

  // The slow reader sees the last change and is still open; the busy one
  // is still answered.
  const std::string last = "650-MaxCircuitDirtiness=" +
                           std::to_string(600 + (rounds - 1) % 50) + "\r\n";
  EXPECT_TRUE(slow.wait_for(last + "650 OK\r\n", 20s)) << rounds;
  EXPECT_FALSE(slow.closed());
  const control_client::message version = busy.command("GETINFO version");
  ASSERT_FALSE(version.empty());
  EXPECT_EQ("250 OK", version.back());
  EXPECT_TRUE(d.process().running());
  EXPECT_EQ(std::string::npos, d.log().find("Bug:"));
}

}  // namespace
