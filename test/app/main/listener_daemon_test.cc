// A running client's listeners accept: TCP and Unix SOCKS ports and a
// control port take a batch of connections, each shown by the statistics
// dump until the application closes it; SocksPolicy turns an address
// away; a client that its state file makes dormant wakes on a SOCKS
// connection. Its client ports (SOCKS, HTTP CONNECT, NATD, transparent)
// answer refused requests with their exact bytes, and requests waiting
// for a circuit with exactly one final answer. Loopback only, every wait
// bounded.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/crypt_ops/crypto_digest.h"
#include "lib/encoding/binascii.h"
#include "support/command_output.h"
#include "support/count_of.h"
#include "support/temp_dir.h"
#include "support/vek_process.h"
#include "support/wait_until.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;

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
  // What arrives until the peer closes (CLOSED set) or LIMIT passes.
  std::string read_for(std::chrono::milliseconds limit, bool *closed) const {
    std::string out;
    *closed = false;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      pollfd p = {s_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0)
        continue;
      char buf[4096];
      const ssize_t n = recv(s_, buf, sizeof(buf), 0);
      if (n <= 0) {
        *closed = true;
        break;
      }
      out.append(buf, size_t(n));
    }
    return out;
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

// Waits until LOG() holds TEXT at least N times.
template <typename Log>
testing::AssertionResult wait_count(Log log, const std::string &text, int n,
                                    std::chrono::milliseconds limit) {
  return wait_until(
      "the log line \"" + text + "\" " + std::to_string(n) + " times",
      [&] { return count_of(log(), text) >= n; }, limit);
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
    EXPECT_TRUE(wait_until(
        "the ports of the SOCKS and control listeners",
        [&] {
          return bound_port(p->log(), "Socks listener") != 0 &&
                 bound_port(p->log(), "Control listener") != 0;
        },
        30s))
        << p->log();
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
    const int before = count_of(vek.log(), end);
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
  // The SOCKS clients send the start of a greeting that announces two
  // methods, the controllers two bytes of a command line: each handler
  // waits for the rest.
  for (size_t i = 0; i < clients.size(); ++i) {
    ASSERT_TRUE(clients[i]->ok());
    ASSERT_TRUE(clients[i]->send(i < 7 ? "\x05\x02"s : "hi"s));
  }
  auto log = [&] { return vek->log(); };
  EXPECT_TRUE(wait_count(log, "New SOCKS connection opened from 127.0.0.1.",
                         4, 10s));
  EXPECT_TRUE(wait_count(log, "New SOCKS AF_UNIX connection opened", 3, 10s));
  EXPECT_TRUE(wait_count(log, "New control connection opened from 127.0.0.1.",
                         2, 10s));

  // Each accepted connection waits in its first state and keeps the bytes
  // its handler cannot take yet; listeners have no buffer lines.
  std::string stats = dump(*vek);
  EXPECT_EQ(4, count_of(stats, "is a Socks connection (waiting for socks info) "
                             "from 127.0.0.1:"))
      << stats;
  EXPECT_EQ(3, count_of(stats, "is a Socks connection (waiting for socks info) "
                             "from " +
                                 socks_path.string() + ", created"))
      << stats;
  EXPECT_EQ(2, count_of(stats, "is a Control connection (waiting for "
                             "authentication (protocol v1)) from 127.0.0.1:"))
      << stats;
  EXPECT_EQ(9, count_of(stats, ": 2 bytes waiting on inbuf")) << stats;
  EXPECT_EQ(3, count_of(stats, " listener connection (ready) on ")) << stats;

  // Once the applications hang up, their connections close.
  for (auto &c : clients)
    c->close_now();
  EXPECT_TRUE(wait_until(
      "the closing of every application connection",
      [&] {
        stats = dump(*vek);
        return count_of(stats, "bytes waiting on inbuf") == 0;
      },
      30s, 100ms));
  EXPECT_EQ(0, count_of(stats, "bytes waiting on inbuf")) << stats;
  EXPECT_EQ(3, count_of(stats, " listener connection (ready) on ")) << stats;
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
                            " http://198.51.100.7:9/ >/dev/null 2>&1";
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

// ---- The client front ends of the running client, judged by curl and
// raw sockets: exact answers, and exactly one final answer per request.

const std::string version_tag = "(vek 0.4.9.18)";
const std::string capability_headers =
    "Vek-Capabilities: \r\nVia: vek/1.0 vek-network " + version_tag + "\r\n";

class ClientPortsDaemon : public AcceptingDaemon {
 protected:
  static constexpr const char *ports =
      "HTTPTunnelPort 127.0.0.1:auto\nNATDPort 127.0.0.1:auto\n"
      "TransPort 127.0.0.1:auto\nSafeSocks 1\n";

  std::unique_ptr<vek_process> start_ports() {
    write_config(ports);
    auto vek = start();
    http_port = bound_port(vek->log(), "HTTP tunnel listener");
    natd_port = bound_port(vek->log(), "Transparent natd listener");
    trans_port = bound_port(vek->log(), "Transparent pf/netfilter listener");
    return vek;
  }
  // Sends REQUEST on a new connection to PORT; what comes back until the
  // daemon closes it (CLOSED) or two seconds pass.
  static std::string exchange(int port, const std::string &request,
                              bool *closed) {
    auto c = connect_tcp(port);
    EXPECT_TRUE(c->ok());
    EXPECT_TRUE(c->send(request));
    return c->read_for(2s, closed);
  }
  std::string curl(const std::string &args, int *status) const {
    return run_output("curl -s --max-time 5 " + args + " 2>/dev/null",
                      status);
  }

  int http_port = 0, natd_port = 0, trans_port = 0;
};

TEST_F(ClientPortsDaemon, RefusedRequestsGetTheirExactAnswerThenTheClose) {
  if (std::system("curl --version >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "needs curl";
  auto vek = start_ports();
  ASSERT_NE(0, socks_port) << vek->log();
  ASSERT_NE(0, http_port) << vek->log();
  ASSERT_NE(0, natd_port) << vek->log();
  ASSERT_NE(0, trans_port) << vek->log();
  const std::string http = "http://127.0.0.1:" + std::to_string(http_port);

  int status = 0;
  // A browser that takes the SOCKS port for an HTTP proxy.
  const std::string page =
      curl("http://127.0.0.1:" + std::to_string(socks_port) + "/", &status);
  EXPECT_EQ(0, status);
  EXPECT_EQ(0u, page.rfind("<html>", 0)) << page;
  EXPECT_NE(std::string::npos,
            page.find("This is a SOCKS proxy, not an HTTP proxy."));
  ASSERT_FALSE(page.empty());
  EXPECT_EQ('\0', page.back());

  // What the HTTP CONNECT port tells clients that talk to it directly.
  const std::string options_answer = "HTTP/1.0 200 OK\r\nAllow: OPTIONS, "
                                     "CONNECT\r\nVek-Capabilities: \r\n"
                                     "Server: vek/1.0 " + version_tag +
                                     "\r\n\r\n";
  struct {
    const char *name;
    std::string args;
    int status;
    std::string answer;  // head and body as curl -i shows them
  } curls[] = {
      {"options_localhost", "-i -X OPTIONS http://localhost:" +
                                std::to_string(http_port) + "/",
       0, options_answer},
      {"options_ipv6_loopback_host",
       "-i -X OPTIONS -H 'Host: [::1]' " + http + "/", 0, options_answer},
      {"get_is_not_proxied", "-i " + http + "/", 0,
       "HTTP/1.0 405 Method Not Allowed\r\n"},
      {"proxied_get_closed_silently", "-x " + http + " http://example.com/",
       52, ""},
  };
  for (const auto &c : curls) {
    SCOPED_TRACE(c.name);
    const std::string out = curl(c.args, &status);
    EXPECT_EQ(c.status, status);
    if (c.answer.empty())
      EXPECT_EQ("", out);
    else
      EXPECT_EQ(0u, out.rfind(c.answer, 0)) << out;
  }

  // Raw requests and the exact bytes that answer them before the close.
  const std::string ok_greeting = "\x05\x01\x00"s;
  struct {
    const char *name;
    int port;
    std::string request;
    std::string answer;
  } raws[] = {
      {"connect_host_too_long", http_port,
       "CONNECT " + std::string(300, 'a') + ":443 HTTP/1.0\r\n\r\n",
       "HTTP/1.0 414 Request-URI Too Long\r\n" + capability_headers + "\r\n"},
      {"connect_bad_port", http_port, "CONNECT host:port HTTP/1.0\r\n\r\n",
       "HTTP/1.0 400 Bad Request\r\n" + capability_headers + "\r\n"},
      {"connect_rpc", http_port,
       "CONNECT example.com:443 HTTP/1.0\r\nVek-RPC-Target: x\r\n\r\n",
       "HTTP/1.0 501 Not implemented (No RPC Support)\r\n" +
           capability_headers + "\r\n"},
      {"safe_socks_refuses_ipv4", socks_port,
       ok_greeting + "\x05\x01\x00\x01\x0a\x00\x00\x01\x00\x50"s,
       "\x05\x00\x05\x02\x00\x01\x00\x00\x00\x00\x00\x00"s},
      {"socks4a_host_of_300_characters", socks_port,
       "\x04\x01\x00\x50\x00\x00\x00\x01\0"s + std::string(300, 'h') + "\0"s,
       "\x00\x5b\x00\x00\x00\x00\x00\x00"s},
      {"natd_ill_formed", natd_port, "[DEST 10.0.0.1]\n", ""},
      {"natd_too_long", natd_port, "[DEST " + std::string(40, '1') + " 80]\n",
       ""},
      {"trans_not_redirected", trans_port, "hello\n", ""},
  };
  for (const auto &r : raws) {
    SCOPED_TRACE(r.name);
    bool closed = false;
    EXPECT_EQ(r.answer, exchange(r.port, r.request, &closed));
    EXPECT_TRUE(closed);
  }
  // A well-formed NATD line is taken and waits for its circuit.
  bool closed = false;
  EXPECT_EQ("", exchange(natd_port, "[DEST 198.51.100.7 80]\n", &closed));
  EXPECT_FALSE(closed);
  EXPECT_TRUE(vek->wait_log("NATD handshake was ill-formed; closing.", 5s));
  EXPECT_TRUE(vek->wait_log("NATD handshake failed (DEST too long).", 5s));
  EXPECT_EQ(std::string::npos, vek->log().find("Bug:")) << vek->log();
  vek->signal(SIGTERM);
  EXPECT_EQ(0, vek->wait_exit(20s)) << vek->log();
}

// Requests that wait for a circuit each get exactly one final answer when
// a reload disables the network (NATD none), and the daemon reports no
// bug when it closes them.
TEST_F(ClientPortsDaemon, WaitingRequestsGetOneAnswerWhenTheNetworkGoes) {
  auto vek = start_ports();
  ASSERT_NE(0, socks_port) << vek->log();
  ASSERT_NE(0, http_port) << vek->log();
  ASSERT_NE(0, natd_port) << vek->log();
  const std::string name = "\x0b"s + "example.com";
  struct {
    const char *name;
    int port;
    std::string request;
    std::string before;  // answered while it waits
    std::string after;   // the final answer
  } waiting[] = {
      {"socks5_connect", socks_port,
       "\x05\x01\x00\x05\x01\x00\x03"s + name + "\x00\x50"s, "\x05\x00"s,
       "\x05\x01\x00\x01\x00\x00\x00\x00\x00\x00"s},
      {"socks5_resolve", socks_port,
       "\x05\x01\x00\x05\xf0\x00\x03"s + name + "\x00\x00"s, "\x05\x00"s,
       "\x05\x04\x00\x00\x00\x00\x00\x00\x00\x00"s},
      {"socks4a_connect", socks_port,
       "\x04\x01\x00\x50\x00\x00\x00\x01\0"s + "example.com\0"s, "",
       "\x00\x5b\x00\x00\x00\x00\x00\x00"s},
      {"http_connect", http_port,
       "CONNECT example.com:443 HTTP/1.0\r\n\r\n", "",
       "HTTP/1.0 502 Bad Gateway (hibernating server)\r\n" +
           capability_headers + "Vek-Request-Failed: end/HIBERNATING\r\n\r\n"},
      {"natd", natd_port, "[DEST example.com 80]\n", "", ""},
  };
  std::vector<std::unique_ptr<client_socket>> clients;
  for (const auto &w : waiting) {
    SCOPED_TRACE(w.name);
    clients.push_back(connect_tcp(w.port));
    ASSERT_TRUE(clients.back()->ok());
    ASSERT_TRUE(clients.back()->send(w.request));
  }
  // Every stream has its request read and waits for a circuit.
  auto waiting_count = [&] {
    return size_t(
        count_of(dump(*vek), "is a Socks connection (waiting for circuit)"));
  };
  EXPECT_TRUE(wait_until(
      "every stream waiting for a circuit",
      [&] { return waiting_count() >= std::size(waiting); }, 30s, 100ms));
  ASSERT_EQ(std::size(waiting), waiting_count()) << vek->log();
  for (size_t i = 0; i < std::size(waiting); ++i) {
    SCOPED_TRACE(waiting[i].name);
    bool closed = false;
    EXPECT_EQ(waiting[i].before, clients[i]->read_for(300ms, &closed));
    EXPECT_FALSE(closed);
  }

  std::ofstream(vekrc, std::ios::app) << "DisableNetwork 1\n";
  vek->signal(SIGHUP);
  for (size_t i = 0; i < std::size(waiting); ++i) {
    SCOPED_TRACE(waiting[i].name);
    bool closed = false;
    EXPECT_EQ(waiting[i].after, clients[i]->read_for(10s, &closed));
    EXPECT_TRUE(closed);
  }
  EXPECT_EQ(std::string::npos, vek->log().find("Bug:")) << vek->log();
  EXPECT_EQ(std::string::npos, vek->log().find("socks replies?"));
  vek->signal(SIGTERM);
  EXPECT_EQ(0, vek->wait_exit(20s)) << vek->log();
}

// ---- Bad onion addresses are refused at once -------------------------------

// The label of the 32-byte KEY with version 3, its checksum computed here.
std::string onion_label(const std::string &key) {
  const std::string data = ".onion checksum" + key + "\x03";
  char digest[DIGEST256_LEN];
  crypto_digest256(digest, data.data(), data.size(), DIGEST_SHA3_256);
  const std::string raw = key + std::string(digest, 2) + "\x03";
  char out[57];
  base32_encode(out, sizeof(out), raw.data(), raw.size());
  return out;
}

// The reply code of a SOCKS5 CONNECT to HOST:80 on PORT.
int socks5_reply(int port, const std::string &host) {
  auto c = connect_tcp(port);
  EXPECT_TRUE(c->ok());
  bool closed = false;
  EXPECT_TRUE(c->send("\x05\x01\x00"s));
  const std::string method = c->read_for(300ms, &closed);
  EXPECT_EQ("\x05\x00"s, method);
  EXPECT_TRUE(c->send("\x05\x01\x00\x03"s + char(host.size()) + host +
                      "\x00\x50"s));
  const std::string reply = c->read_for(2s, &closed);
  EXPECT_TRUE(closed) << "the refused request stays open";
  return reply.size() >= 2 ? uint8_t(reply[1]) : -1;
}

TEST_F(AcceptingDaemon, BadOnionAddressesFailAtOnce) {
  if (std::system("curl --version >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "needs curl";
  write_config("SocksPort 127.0.0.1:auto ExtendedErrors\n");
  auto vek = start();
  ASSERT_NE(0, socks_port) << vek->log();
  const std::string listening = "Socks listener listening on port ";
  const size_t second = vek->log().find(listening, vek->log().find(listening) + 1);
  ASSERT_NE(std::string::npos, second) << vek->log();
  const int extended_port = atoi(vek->log().c_str() + second + listening.size());

  // A valid key with its 53rd character (checksum bits only) changed.
  std::string changed = "z6nbk7suakvra7kehvb5zjysunjcbqiskdo72nx4tbziew2uwxjhsead";
  changed[52] = changed[52] == 'a' ? 'b' : 'a';
  // The identity element: a point, but no usable key.
  const std::string identity = onion_label("\x01" + std::string(31, '\0'));
  struct row {
    const char *name;
    std::string label;
    const char *logged;
  } rows[] = {
      {"changed checksum", changed, "invalid checksum."},
      {"identity point", identity, "has bad pubkey ."},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    const auto t0 = std::chrono::steady_clock::now();
    int status = 0;
    run_output("curl -s --max-time 8 --socks5-hostname 127.0.0.1:" +
                   std::to_string(socks_port) + " http://" + r.label +
                   ".onion/ 2>/dev/null",
               &status);
    EXPECT_NE(0, status);
    EXPECT_NE(28, status) << "28: curl timed out instead of a refusal";
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_TRUE(wait_count([&] { return vek->log(); }, r.logged, 1, 10s))
        << vek->log();
    EXPECT_EQ(0xF6, socks5_reply(extended_port, r.label + ".onion"));
  }
  vek->signal(SIGTERM);
  EXPECT_EQ(0, vek->wait_exit(20s)) << vek->log();
}

}  // namespace
