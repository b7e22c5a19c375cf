// Links between real daemons on loopback. Two vek-link-probe processes
// open a link (relay to relay, client to relay, and a relay dialled under a
// wrong identity); and openssl s_client, fed our VERSIONS bytes, reads back
// a relay's half of the handshake with its exact framing. Every wait is
// bounded; every configuration names its own local authority.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "probe_node.h"
#include "support/child_pipe.h"
#include "support/temp_dir.h"
#include "support/vek_process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The standard output of the shell command CMD.
std::string shell(const std::string &cmd) {
  std::string out;
  FILE *f = popen(cmd.c_str(), "r");
  if (!f)
    return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
    out.append(buf, n);
  pclose(f);
  return out;
}

class LinkProbe : public testing::Test {
 protected:
  std::unique_ptr<vek_process> probe(const loopback_daemon &n,
                                     std::vector<std::string> more) {
    return std::make_unique<vek_process>(n.dir, n.args(std::move(more)),
                                         "probe.log", false, kProbe);
  }
  // Starts relay A accepting (with MORE options) and waits for its
  // listener.
  std::unique_ptr<vek_process> accepting(const loopback_daemon &a,
                                         std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"--accept", "--hold", "3"};
    args.insert(args.end(), more.begin(), more.end());
    auto p = probe(a, std::move(args));
    EXPECT_TRUE(p->wait_log("Opened OR listener", 30s)) << p->log();
    return p;
  }
  temp_dir scratch;
};

// A malformed argument stops the probe before the daemon starts: its
// reason and the usage on standard error, status 2, no crash.
TEST(LinkProbeCommandLine, MalformedArgumentsGetAUsageError) {
  struct row {
    const char *name;
    const char *args;
    const char *reason;
  } rows[] = {
      {"short identity", "--connect 127.0.0.1:5 --rsa 38019",
       "--rsa wants 40 hex digits"},
      {"port not a number", "--connect 127.0.0.1:38019x --rsa 38019",
       "--connect wants ADDR:PORT"},
      {"port too large", "--connect 127.0.0.1:99999", "--connect wants"},
      {"begin port not a number",
       "--connect 127.0.0.1:5 --relay-dir d --begin web.test:x",
       "--begin wants HOST:PORT"},
  };
  const char *build = getenv("VEK_BUILD_DIR");
  const std::string probe = std::string(build ? build : ".") + "/" + kProbe;
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    const std::string out =
        shell(probe + " " + r.args + " 2>&1; echo status=$?");
    EXPECT_NE(std::string::npos,
              out.find(std::string("vek-link-probe: ") + r.reason))
        << out;
    EXPECT_NE(std::string::npos, out.find("\nusage: vek-link-probe -f "))
        << out;
    EXPECT_NE(std::string::npos, out.find("status=2\n")) << out;
  }
}

TEST_F(LinkProbe, TwoRelaysProveTheirIdentitiesToEachOther) {
  loopback_daemon a(scratch, "relayA", true), b(scratch, "relayB", true);
  auto pa = accepting(a);
  auto pb = probe(b, {"--connect", a.addr(), "--rsa", a.rsa(), "--ed", a.ed(),
                      "--hold", "3"});
  const std::string b_seen =
      "open link=5 rsa=" + b.rsa() + " ed=" + b.ed() + "\n";
  const std::string a_seen =
      "open link=5 rsa=" + a.rsa() + " ed=" + a.ed() + "\n";
  EXPECT_EQ(0, pb->wait_exit(40s)) << pb->log();
  EXPECT_EQ(0, pa->wait_exit(40s)) << pa->log();
  EXPECT_NE(std::string::npos, pb->log().find(a_seen)) << pb->log();
  EXPECT_NE(std::string::npos, pa->log().find(b_seen)) << pa->log();
}

TEST_F(LinkProbe, AClientStaysAnonymous) {
  loopback_daemon a(scratch, "relayA", true), b(scratch, "client", false);
  auto pa = accepting(a);
  auto pb = probe(b, {"--connect", a.addr(), "--rsa", a.rsa(), "--ed", a.ed(),
                      "--hold", "3", "Log", "info stdout"});
  EXPECT_EQ(0, pb->wait_exit(40s)) << pb->log();
  EXPECT_EQ(0, pa->wait_exit(40s)) << pa->log();
  EXPECT_NE(std::string::npos,
            pb->log().find("open link=5 rsa=" + a.rsa() + " ed=" + a.ed()))
      << pb->log();
  EXPECT_NE(std::string::npos,
            pa->log().find("open link=5 rsa=" + std::string(40, '0') +
                           " ed=none\n"))
      << pa->log();
  // The client sent no certificates: it negotiated and waited for CERTS.
  EXPECT_NE(std::string::npos, pb->log().find("; Waiting for CERTS cell"))
      << pb->log();
}

TEST_F(LinkProbe, ADialledRelayWithAnotherIdentityIsRefused) {
  loopback_daemon a(scratch, "relayA", true), b(scratch, "relayB", true);
  auto pa = accepting(a);
  ASSERT_FALSE(a.rsa().empty());
  const std::string wrong(40, 'C');
  auto pb = probe(b, {"--connect", a.addr(), "--rsa", wrong, "--hold", "1"});
  EXPECT_EQ(1, pb->wait_exit(40s)) << pb->log();
  const std::string log = pb->log();
  EXPECT_NE(std::string::npos, log.find("\nclosed\n")) << log;
  EXPECT_NE(std::string::npos,
            log.find("but RSA + ed25519 identity keys were not as expected: "
                     "wanted " + wrong + " + no ed25519 key but got " +
                     a.rsa()))
      << log;
  pa->signal(SIGTERM);
  pa->wait_exit(20s);
}

// A client whose ConnectionPadding is 0 asks the relay, as the link opens,
// to stop padding toward it; by default it asks nothing.
TEST_F(LinkProbe, AClientWithoutPaddingStopsTheRelaysPadding) {
  struct row_t {
    const char *name;
    std::vector<std::string> client_options;
    bool stop_negotiated;
  };
  const row_t rows[] = {
      {"ConnectionPadding 0", {"ConnectionPadding", "0"}, true},
      {"default padding", {}, false},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    const std::string suffix = row.stop_negotiated ? "Stop" : "Default";
    loopback_daemon a(scratch, "relay" + suffix, true), b(scratch, "client" + suffix, false);
    auto pa = accepting(a, {"Log", "info stdout"});
    std::vector<std::string> client = {"--connect", a.addr(), "--rsa",
                                       a.rsa(),     "--ed",   a.ed(),
                                       "--hold",    "3"};
    client.insert(client.end(), row.client_options.begin(),
                  row.client_options.end());
    auto pb = probe(b, client);
    EXPECT_EQ(0, pb->wait_exit(40s)) << pb->log();
    EXPECT_EQ(0, pa->wait_exit(40s)) << pa->log();
    EXPECT_NE(std::string::npos, pa->log().find("open link=5 ")) << pa->log();
    EXPECT_EQ(row.stop_negotiated,
              pa->log().find("Negotiated padding=0, lo=1500, hi=1500 on ") !=
                  std::string::npos)
        << pa->log();
  }
}

// ---- A relay's ORPort read with openssl s_client ---------------------------

// Our VERSIONS cell, as a shell printf format.
constexpr const char *kVersions = "\\000\\000\\007\\000\\006\\000\\003\\000\\004\\000\\005";

// A circuit id an initiator may choose on a link of protocol 4 or later
// (the high bit set).
constexpr uint32_t kCreateFastCircId = 0x80000001;

struct cell {
  uint8_t command;
  std::string payload;
};

// Cuts the responder's whole cells out of BYTES: VERSIONS with the narrow
// header, then every cell of link protocol 5. A cell not yet wholly
// arrived is left out.
std::vector<cell> cells_of(const std::string &bytes) {
  std::vector<cell> out;
  auto u8 = [&](size_t i) { return uint8_t(bytes[i]); };
  size_t pos = 0;
  if (bytes.size() < 5)
    return out;
  size_t len = size_t(u8(3)) << 8 | u8(4);
  if (5 + len > bytes.size())
    return out;
  out.push_back({u8(2), bytes.substr(5, len)});
  pos = 5 + len;
  while (pos + 5 <= bytes.size()) {
    const uint8_t command = u8(pos + 4);
    if (command == 7 || command >= 128) {
      if (pos + 7 > bytes.size())
        break;
      len = size_t(u8(pos + 5)) << 8 | u8(pos + 6);
      if (pos + 7 + len > bytes.size())
        break;
      out.push_back({command, bytes.substr(pos + 7, len)});
      pos += 7 + len;
    } else {
      if (pos + 514 > bytes.size())
        break;
      out.push_back({command, bytes.substr(pos + 5, 509)});
      pos += 514;
    }
  }
  return out;
}

// A fixed-size cell of link protocol 5: CIRC_ID, COMMAND, then BODY
// zero-padded.
std::string fixed_cell(uint32_t circ_id, uint8_t command,
                       const std::string &body) {
  std::string c(514, '\0');
  for (int i = 0; i < 4; ++i)
    c[size_t(i)] = char(circ_id >> (24 - 8 * i));
  c[4] = char(command);
  c.replace(5, body.size(), body);
  return c;
}

// What a client that never authenticates sends to finish the handshake
// (NETINFO: our time, the relay's address 127.0.0.1, no address of its
// own) and then a CREATE_FAST: its CREATED_FAST answer proves the relay
// kept the link open and working.
std::string netinfo_then_create_fast() {
  const uint32_t now = uint32_t(time(nullptr));
  std::string netinfo = {char(now >> 24), char(now >> 16), char(now >> 8),
                         char(now)};
  netinfo += std::string("\4\4\177\0\0\1\0", 7);
  return fixed_cell(0, 8, netinfo) +
         fixed_cell(kCreateFastCircId, 5, std::string(20, '\x5a'));
}

class RelayPort : public testing::Test {
 protected:
  void SetUp() override {
    if (shell("command -v openssl").empty())
      GTEST_SKIP() << "no openssl tool";
    relay = std::make_unique<vek_process>(a.dir, a.args({}), "relay.log");
    ASSERT_TRUE(relay->wait_log("Opened OR listener", 30s)) << relay->log();
    ASSERT_FALSE(a.rsa().empty());
  }
  void TearDown() override {
    if (relay) {
      relay->signal(SIGTERM);
      relay->wait_exit(20s);
    }
  }
  // A TLS client of the relay that has written FORMAT (printf escapes)
  // and keeps its own side open; its output is what the relay sent.
  std::unique_ptr<child_pipe> tls_client(const std::string &format) {
    auto client = std::make_unique<child_pipe>(std::vector<std::string>{
        "sh", "-c",
        "exec openssl s_client -quiet -connect " + a.addr() + " 2>/dev/null"});
    EXPECT_TRUE(client->send(shell("printf '" + format + "'")));
    return client;
  }
  // Waits until CLIENT has COUNT whole cells from the relay, or has ended.
  static std::vector<cell> wait_cells(child_pipe &client, size_t count) {
    return wait_cells_until(client, [count](const std::vector<cell> &cells) {
      return cells.size() >= count;
    });
  }
  // Waits until the cells CLIENT has from the relay satisfy DONE, or the
  // client has ended.
  template <typename Done>
  static std::vector<cell> wait_cells_until(child_pipe &client, Done done) {
    (void)wait_until(
        "the relay's cells",
        [&] {
          return done(cells_of(client.output())) || client.poll_exit() >= 0;
        },
        30s);
    return cells_of(client.output());
  }

  temp_dir scratch;
  loopback_daemon a{scratch, "relayA", true};
  std::unique_ptr<vek_process> relay;
};

TEST_F(RelayPort, VersionsBringsTheRespondersHalfOfTheHandshake) {
  const std::unique_ptr<child_pipe> client = tls_client(kVersions);
  const std::vector<cell> cells = wait_cells(*client, 4);
  const std::string reply = client->output();
  ASSERT_EQ(4u, cells.size()) << reply.size() << " bytes";
  EXPECT_EQ(7, cells[0].command);
  EXPECT_EQ(std::string("\0\3\0\4\0\5", 6), cells[0].payload);
  EXPECT_EQ(129, cells[1].command);
  EXPECT_EQ(130, cells[2].command);
  ASSERT_EQ(36u, cells[2].payload.size());
  EXPECT_EQ(std::string("\0\1\0\3", 4), cells[2].payload.substr(32));
  EXPECT_EQ(8, cells[3].command);
  EXPECT_EQ(509u, cells[3].payload.size());
  // Wide circuit ids from CERTS on: the reply ends on a whole cell.
  EXPECT_EQ(11u + 7 + cells[1].payload.size() + 7 + 36 + 514, reply.size());

  // CERTS lists types 1, 2, 4, 5 and 7.
  const std::string &certs = cells[1].payload;
  std::vector<int> types;
  std::string type1, type4;
  for (size_t pos = 1, i = 0; i < uint8_t(certs[0]); ++i) {
    const int type = uint8_t(certs[pos]);
    const size_t len = size_t(uint8_t(certs[pos + 1])) << 8 |
                       uint8_t(certs[pos + 2]);
    types.push_back(type);
    if (type == 1)
      type1 = certs.substr(pos + 3, len);
    if (type == 4)
      type4 = certs.substr(pos + 3, len);
    pos += 3 + len;
  }
  EXPECT_EQ((std::vector<int>{1, 2, 4, 5, 7}), types);
  // Type 1 is the certificate the relay presents, as openssl sees it.
  const fs::path presented = a.dir / "presented.der";
  shell("timeout 10 openssl s_client -connect " + a.addr() +
        " </dev/null 2>/dev/null | openssl x509 -outform DER -out " +
        presented.string());
  EXPECT_EQ(slurp(presented), type1);
  EXPECT_NE(std::string::npos,
            shell("openssl x509 -inform DER -noout -subject -in " +
                  presented.string())
                .find("CN"));
  // Type 4 is the signing certificate stored with the keys.
  const std::string stored = slurp(a.data / "keys" / "ed25519_signing_cert");
  ASSERT_GE(stored.size(), type4.size());
  EXPECT_EQ(type4, stored.substr(stored.size() - type4.size()));
}

TEST_F(RelayPort, BadVersionListsCloseAndARepeatIsDropped) {
  struct row {
    const char *name;
    std::string format;
    const char *logged;
    bool closes;  // with nothing sent; else the link stays up
  } rows[] = {
      {"odd length", "\\000\\000\\007\\000\\005\\000\\003\\000\\004\\000",
       "Received a VERSION cell with odd payload length 5; closing "
       "connection.", true},
      {"only one and two", "\\000\\000\\007\\000\\004\\000\\001\\000\\002",
       "Couldn't find a version in common between my version list and the "
       "list in the VERSIONS cell; closing connection.", true},
      {"repeated", std::string(kVersions) +
                       "\\000\\000\\000\\000\\007\\000\\002\\000\\005",
       "Received a VERSIONS cell on a connection with its version already "
       "set to 5; dropping", false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    const std::unique_ptr<child_pipe> client = tls_client(r.format);
    EXPECT_TRUE(relay->wait_log(r.logged, 30s)) << relay->log();
    if (r.closes) {
      EXPECT_GE(client->wait_exit(30s), 0) << "the relay closes the link";
      EXPECT_EQ("", client->output());
    } else {
      // The relay's half of the handshake, then an answer on the same
      // link once the client has finished its own half.
      EXPECT_EQ(4u, wait_cells(*client, 4).size());
      ASSERT_TRUE(client->send(netinfo_then_create_fast()));
      auto created_fast = [](const std::vector<cell> &cells) {
        return cells.size() > 4 &&
               std::any_of(cells.begin() + 4, cells.end(),
                           [](const cell &c) { return c.command == 6; });
      };
      EXPECT_TRUE(created_fast(wait_cells_until(*client, created_fast)))
          << "no CREATED_FAST: the link was closed";
    }
  }
}

}  // namespace
