// A running client's listeners accept: TCP and Unix SOCKS ports and a
// control port take a batch of connections, each shown by the statistics
// dump until the application closes it; SocksPolicy turns an address
// away; a client that its state file makes dormant wakes on a SOCKS
// connection. Loopback only, every wait bounded.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "support/vek_process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A client socket, closed with the object.
class client_socket {
 public:
  explicit client_socket(int s) : s_(s) {}
  ~client_socket() { close_now(); }
  client_socket(const client_socket &) = delete;
  client_socket &operator=(const client_socket &) = delete;
  bool ok() const { return s_ >= 0; }
  bool send(const std::string &bytes) const {
    return ::send(s_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           ssize_t(bytes.size());
  }
  void close_now() {
    if (s_ >= 0)
      close(s_);
    s_ = -1;
  }

 private:
  int s_;
};

std::unique_ptr<client_socket> connect_tcp(int port) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sin = {};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(uint16_t(port));
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s >= 0 &&
      connect(s, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) < 0) {
    close(s);
    return std::make_unique<client_socket>(-1);
  }
  return std::make_unique<client_socket>(s);
}

std::unique_ptr<client_socket> connect_unix(const fs::path &path) {
  const int s = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sun = {};
  sun.sun_family = AF_UNIX;
  strncpy(sun.sun_path, path.c_str(), sizeof(sun.sun_path) - 1);
  if (s >= 0 &&
      connect(s, reinterpret_cast<sockaddr *>(&sun), sizeof(sun)) < 0) {
    close(s);
    return std::make_unique<client_socket>(-1);
  }
  return std::make_unique<client_socket>(s);
}

size_t count(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + what.size()))
    ++n;
  return n;
}

// Waits until LOG() holds TEXT at least N times.
template <typename Log>
bool wait_count(Log log, const std::string &text, size_t n,
                std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (count(log(), text) >= n)
      return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

class AcceptingDaemon : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(sockets);
    fs::permissions(sockets, fs::perms::owner_all);
  }

  void write_config(const std::string &extra) {
    std::ofstream(vekrc)
        << "DataDirectory " << data.string() << "\n"
        << "SocksPort 127.0.0.1:auto\n"
        << "SocksPort unix:" << socks_path.string() << "\n"
        << "ControlPort 127.0.0.1:auto\n"
        << "CookieAuthentication 1\n"
        << "DirAuthority local orport=9001 no-v2 v3ident="
        << std::string(40, 'A') << " 127.0.0.1:9030 " << std::string(40, 'B')
        << "\n"
        << "Log info stdout\n"
        << extra;
  }
  // Starts the daemon, waits until it runs its loop and learns the ports
  // the system gave its TCP listeners.
  std::unique_ptr<vek_process> start() {
    auto p = std::make_unique<vek_process>(dir, std::vector<std::string>{
                                                    "-f", vekrc.string()},
                                           "vek.log");
    EXPECT_TRUE(wait_for_file(data / "control_auth_cookie", 20s)) << p->log();
    std::this_thread::sleep_for(300ms);
    socks_port = bound_port(p->log(), "Socks listener");
    control_port = bound_port(p->log(), "Control listener");
    return p;
  }
  // The port of "KIND listening on port N." (0 when not logged).
  static int bound_port(const std::string &log, const std::string &kind) {
    const std::string line = kind + " listening on port ";
    const size_t at = log.find(line);
    return at == std::string::npos ? 0 : atoi(log.c_str() + at + line.size());
  }
  // Asks for the statistics dump and returns it once it is complete.
  static std::string dump(vek_process &vek) {
    const std::string end = "--------------- Dumping memory information:";
    const size_t before = count(vek.log(), end);
    vek.signal(SIGUSR1);
    EXPECT_TRUE(wait_count([&] { return vek.log(); }, end, before + 1, 20s));
    const std::string log = vek.log();
    const size_t from = log.rfind("Dumping stats:");
    return log.substr(from, log.rfind(end) - from);
  }

  temp_dir scratch;
  fs::path dir = scratch.path(), data = dir / "data", vekrc = dir / "vekrc",
           sockets = dir / "sockets", socks_path = sockets / "socks";
  int socks_port = 0, control_port = 0;
};

TEST_F(AcceptingDaemon, PortsAcceptABatchThatTheDumpShowsUntilClosed) {
  write_config("");
  auto vek = start();
  ASSERT_NE(0, socks_port) << vek->log();
  ASSERT_NE(0, control_port) << vek->log();

  std::vector<std::unique_ptr<client_socket>> clients;
  for (int i = 0; i < 4; ++i)
    clients.push_back(connect_tcp(socks_port));
  for (int i = 0; i < 3; ++i)
    clients.push_back(connect_unix(socks_path));
  for (int i = 0; i < 2; ++i)
    clients.push_back(connect_tcp(control_port));
  for (auto &c : clients) {
    ASSERT_TRUE(c->ok());
    ASSERT_TRUE(c->send("hi"));
  }
  auto log = [&] { return vek->log(); };
  EXPECT_TRUE(wait_count(log, "New SOCKS connection opened from 127.0.0.1.",
                         4, 10s));
  EXPECT_TRUE(wait_count(log, "New SOCKS AF_UNIX connection opened", 3, 10s));
  EXPECT_TRUE(wait_count(log, "New control connection opened from 127.0.0.1.",
                         2, 10s));

  // Each accepted connection waits in its first state and keeps the bytes
  // its handler does not read yet; listeners have no buffer lines.
  std::string stats = dump(*vek);
  EXPECT_EQ(4u, count(stats, "is a Socks connection (waiting for socks info) "
                             "from 127.0.0.1:"))
      << stats;
  EXPECT_EQ(3u, count(stats, "is a Socks connection (waiting for socks info) "
                             "from " +
                                 socks_path.string() + ", created"))
      << stats;
  EXPECT_EQ(2u, count(stats, "is a Control connection (waiting for "
                             "authentication (protocol v1)) from 127.0.0.1:"))
      << stats;
  EXPECT_EQ(9u, count(stats, ": 2 bytes waiting on inbuf")) << stats;
  EXPECT_EQ(3u, count(stats, " listener connection (ready) on ")) << stats;

  // Once the applications hang up, their connections close.
  for (auto &c : clients)
    c->close_now();
  const auto end = std::chrono::steady_clock::now() + 20s;
  do {
    std::this_thread::sleep_for(100ms);
    stats = dump(*vek);
  } while (count(stats, "bytes waiting on inbuf") > 0 &&
           std::chrono::steady_clock::now() < end);
  EXPECT_EQ(0u, count(stats, "bytes waiting on inbuf")) << stats;
  EXPECT_EQ(3u, count(stats, " listener connection (ready) on ")) << stats;
  EXPECT_EQ(std::string::npos, vek->log().find("Bug:")) << vek->log();
  EXPECT_TRUE(vek->running());
  vek->signal(SIGTERM);
  EXPECT_EQ(0, vek->wait_exit(20s)) << vek->log();
}

// The stock client judges the policy: from 127.0.0.2 its SOCKS greeting
// meets a closed connection at once; from 127.0.0.1 the connection stays
// open (the SOCKS handshake is not answered yet) until curl gives up.
TEST_F(AcceptingDaemon, SocksPolicyDeniesAnAddressAndServesAnother) {
  if (std::system("curl --version >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "needs curl";
  write_config("SocksPolicy accept 127.0.0.1:9999, reject *\n");
  auto vek = start();
  ASSERT_NE(0, socks_port) << vek->log();
  auto curl_from = [&](const char *from) {
    const std::string cmd = "curl -s --max-time 3 --interface " +
                            std::string(from) + " --socks5 127.0.0.1:" +
                            std::to_string(socks_port) +
                            " http://127.0.0.1:9/ >/dev/null 2>&1";
    const int status = std::system(cmd.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  const auto started = std::chrono::steady_clock::now();
  const int denied = curl_from("127.0.0.2");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_NE(0, denied);
  EXPECT_NE(28, denied) << "28: curl timed out";
  EXPECT_TRUE(vek->wait_log(
      "Denying socks connection from untrusted address 127.0.0.2.", 10s))
      << vek->log();
  EXPECT_EQ(28, curl_from("127.0.0.1"));
  EXPECT_TRUE(vek->wait_log("New SOCKS connection opened from 127.0.0.1.",
                            10s));
  EXPECT_EQ(std::string::npos,
            vek->log().find("Denying socks connection from untrusted "
                            "address 127.0.0.1."));
  vek->signal(SIGTERM);
  EXPECT_EQ(0, vek->wait_exit(20s)) << vek->log();
}

TEST_F(AcceptingDaemon, DormantClientWakesOnASocksConnection) {
  write_config("");
  fs::create_directories(data);
  fs::permissions(data, fs::perms::owner_all);
  std::ofstream(data / "state") << "Dormant 0\n"
                                << "MinutesSinceUserActivity 1500\n";
  auto vek = start();
  ASSERT_NE(0, socks_port) << vek->log();
  ASSERT_TRUE(
      vek->wait_log("No user activity in a long time: becoming dormant.", 20s))
      << vek->log();
  EXPECT_EQ(std::string::npos, vek->log().find("Vek is no longer dormant."));
  auto client = connect_tcp(socks_port);
  ASSERT_TRUE(client->ok());
  EXPECT_TRUE(vek->wait_log("Vek is no longer dormant.", 10s)) << vek->log();
  vek->signal(SIGTERM);
  EXPECT_EQ(0, vek->wait_exit(20s)) << vek->log();
}

}  // namespace
