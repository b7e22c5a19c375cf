// Test helper: one private network on loopback shared by every test of
// the program. Four relays (the last two exits that reach 127.0.0.1
// only), a client and an HTTP fixture start once, in SetUpTestSuite; the
// client starts with its network disabled and a controller subscribed to
// its events, then a reload lets it bootstrap (controller_lines()); each
// test uses them as they are and leaves them running; TearDownTestSuite
// stops everything with TERM and expects a clean exit from each process.
// Tests that need a network of another shape build their own with the
// free helpers below. Header-only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/command_output.h"
#include "support/dirdocs/dirdocs_testnet.h"
#include "support/http_fixture.h"
#include "support/loopback_daemon.h"
#include "support/scoped_options.h"
#include "support/script_process.h"
#include "support/temp_dir.h"
#include "support/vek_process.h"
#include "support/wait_until.h"

namespace testnet {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline constexpr const char *kLinkProbe = "test/probe/vek-link-probe";

// The whole contents of PATH ("" when it is missing).
inline std::string file_bytes(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::string random_bytes(size_t n) {
  std::mt19937 gen(std::random_device{}());
  std::string out(n, '\0');
  for (char &c : out)
    c = char(gen() & 0xff);
  return out;
}

// Starts the daemon of P from its own configuration, releasing its ports
// just before; its output goes to LOG in its directory.
inline std::unique_ptr<vek_process> start_daemon(
    const dirdocs_testnet::process &p, const std::string &log = "stdout.log") {
  if (p.hold)
    p.hold->release();
  for (const std::shared_ptr<held_port> &hold : p.extra_holds)
    hold->release();
  return std::make_unique<vek_process>(
      p.data_dir,
      std::vector<std::string>{"-f", (p.data_dir / "vekrc").string()}, log);
}

// A probe run with its own scratch configuration under SCRATCH, named
// NAME, with ARGS; its output once it is done, its exit status in *STATUS.
inline std::string probe(temp_dir &scratch, const std::string &name,
                         std::vector<std::string> args, int *status) {
  loopback_daemon self(scratch, name, false, "TestingVekNetwork 1\n");
  vek_process p(self.dir, self.args(args), "probe.log", false, kLinkProbe);
  *status = p.wait_exit(40s);
  return p.log();
}

// A probe run as a client of DOCS: its own data directory under SCRATCH,
// named NAME, starts from copies of the client's cached documents, so the
// probe knows every relay of the network as the client does (their
// consensus entries and protocols). Its whole log, info lines included,
// once it is done; its exit status in *STATUS.
inline std::string probe_as_client(temp_dir &scratch, const std::string &name,
                                   const dirdocs_testnet &docs,
                                   std::vector<std::string> args,
                                   int *status) {
  const fs::path dir = scratch.sub(name), data = dir / "data";
  fs::create_directories(data);
  fs::permissions(data, fs::perms::owner_all);
  for (const char *file :
       {"cached-microdesc-consensus", "cached-certs", "cached-microdescs"})
    fs::copy_file(docs.client.data_dir / file, data / file);
  std::ofstream(dir / "vekrc")
      << "DataDirectory " << data.string() << "\n"
      << "TestingVekNetwork 1\n" << docs.dir_authority_line
      << "SafeLogging 0\nSocksPort 0\nLog info stdout\n";
  args.insert(args.begin(), {"-f", (dir / "vekrc").string()});
  vek_process p(dir, args, "probe.log", false, kLinkProbe);
  *status = p.wait_exit(40s);
  return p.log();
}

// Waits (bounded) until a bare link to RELAY opens.
inline bool wait_until_linkable(temp_dir &scratch,
                                const dirdocs_testnet::process &relay) {
  int attempt = 0;
  return static_cast<bool>(wait_until(
      relay.name + "'s first link",
      [&] {
        int status = 0;
        const std::string out = probe(
            scratch, "link-" + relay.name + "-" + std::to_string(attempt++),
            {"--connect", "127.0.0.1:" + std::to_string(relay.port), "--rsa",
             relay.fingerprint},
            &status);
        return status == 0 && out.find("open link=") != std::string::npos;
      },
      60s, 200ms));
}

// One "Guard" line of a state file, as its items.
using guard_items = std::map<std::string, std::string>;

// The Guard lines of the state file in DATA_DIR, by rsa_id.
inline std::map<std::string, guard_items> guards_in_state(const fs::path &data_dir) {
  std::map<std::string, guard_items> out;
  std::istringstream lines(file_bytes(data_dir / "state"));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("Guard ", 0) != 0)
      continue;
    guard_items items;
    std::istringstream words(line.substr(6));
    for (std::string word; words >> word;) {
      const size_t eq = word.find('=');
      if (eq != std::string::npos)
        items[word.substr(0, eq)] = word.substr(eq + 1);
    }
    out[items["rsa_id"]] = items;
  }
  return out;
}

// Makes the network of REQ into *DOCS and starts its relays into *RELAYS,
// waiting (bounded) until each opens links. "" or what went wrong.
inline std::string start_relays(temp_dir &scratch,
                                const dirdocs_testnet_request &req,
                                dirdocs_testnet *docs,
                                std::vector<std::unique_ptr<vek_process>> *relays) {
  std::string failure = dirdocs_make_testnet(req, docs);
  if (!failure.empty())
    return failure;
  for (const dirdocs_testnet::process &r : docs->relays)
    relays->push_back(start_daemon(r));
  for (const dirdocs_testnet::process &r : docs->relays) {
    if (!wait_until_linkable(scratch, r))
      return r.name + " never opened a link";
  }
  return "";
}

// Stops every process of PROCS with TERM, expecting each to exit cleanly.
inline void stop_cleanly(std::vector<std::unique_ptr<vek_process>> &procs) {
  for (auto &p : procs) {
    p->signal(SIGTERM);
    EXPECT_EQ(0, p->wait_exit(20s)) << p->log();
  }
}

// The HTTP answer to REQUEST sent on a BEGIN_DIR stream at the directory
// DIR, through MIDDLE when given (else one hop), on a circuit of its own
// made by a probe named NAME under SCRATCH. AGAIN sends it a second time on
// the same circuit. The probe's output goes to *LOG_OUT and its exit
// status to *STATUS.
inline std::string begin_dir_request(temp_dir &scratch, const std::string &name,
                                     const std::string &request,
                                     const dirdocs_testnet::process &dir,
                                     const dirdocs_testnet::process *middle,
                                     bool again, std::string *log_out,
                                     int *status) {
  std::vector<std::string> args;
  if (middle)
    args = {"--connect", "127.0.0.1:" + std::to_string(middle->port),
            "--relay-dir", middle->data_dir.string()};
  args.insert(args.end(), {"--connect", "127.0.0.1:" + std::to_string(dir.port),
                           "--relay-dir", dir.data_dir.string()});
  const std::string sent = scratch.put(name + ".req", request);
  const std::string out = scratch.sub(name + ".out");
  args.insert(args.end(), {"--begin-dir", "--send", sent, "--out", out});
  if (again)
    args.push_back("--again");
  *log_out = probe(scratch, name, args, status);
  return file_bytes(out);
}

// Waits (bounded) until PROCESS's notice log says, after its first
// LOG_FROM bytes, that it has bootstrapped.
inline bool wait_bootstrapped(const dirdocs_testnet::process &process,
                              std::chrono::seconds limit = 30s,
                              size_t log_from = 0) {
  const fs::path notice = process.data_dir / "notice.log";
  return static_cast<bool>(wait_until(
      process.name + "'s bootstrap",
      [&] {
        return file_bytes(notice).find("Bootstrapped 100% (done): Done",
                                       log_from) != std::string::npos;
      },
      limit, 100ms));
}

// Warnings that come back by design rather than from a retry: every
// options change checks the configuration again (a relay's as well), and
// an application that hands over only an IP address is told so each time
// (at most every five seconds).
inline constexpr const char *kRecurringWarnings[] = {
    "TestingVekNetwork is set.",
    "Your ContactInfo config option is not set.",
    "DirCache is disabled and we are configured as a relay.",
    "but no authentication method has been configured.",
    "is giving Vek only an IP address.",
};

// Each other warning PROCESS's notice log holds more than once after its
// first FROM bytes (the text after its time stamp), with its count, a
// line each; "" when there is none. Such a warning is a retry that never
// succeeds: a network of a sound shape has none.
inline std::string repeated_warnings(const dirdocs_testnet::process &process,
                                     size_t from = 0) {
  std::map<std::string, int> counts;
  const std::string log = file_bytes(process.data_dir / "notice.log");
  std::istringstream lines(from < log.size() ? log.substr(from) : "");
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find("[warn] ");
    if (at == std::string::npos)
      continue;
    bool recurs = false;
    for (const char *text : kRecurringWarnings)
      recurs |= line.find(text) != std::string::npos;
    if (!recurs)
      ++counts[line.substr(at)];
  }
  std::string out;
  for (const auto &[text, n] : counts)
    if (n > 1)
      out += process.name + ": " + std::to_string(n) + " x " + text + "\n";
  return out;
}

// curl through the SOCKS port SOCKS_PORT: its output, its status in *STATUS.
inline std::string curl_via(int socks_port, const std::string &url,
                            int *status, const std::string &extra = "") {
  return run_output("curl -sS --socks5-hostname 127.0.0.1:" +
                        std::to_string(socks_port) + " --max-time 30 " +
                        extra + " " + url + " 2>&1",
                    status);
}

// How long an HTTP fixture of a network serves at most: longer than the
// whole test program may run.
inline constexpr int kSiteLifetimeSeconds = 600;

// The shared network: built and started once, stopped once.
struct network {
  temp_dir scratch;
  temp_dir site;
  http_fixture http{site.path(), kSiteLifetimeSeconds};
  dirdocs_testnet docs;
  scoped_options options;  // the generator's document parsers read them
  std::vector<std::unique_ptr<vek_process>> relays;
  std::unique_ptr<vek_process> client;
  // Subscribed to the client's events from before it used the network.
  std::unique_ptr<script_process> controller;
  std::string failure;  // why it could not start; "" when it runs

  network() { failure = start(); }

  std::string url(const std::string &file) const {
    return "http://127.0.0.1:" + std::to_string(http.port()) + "/" +
           file;
  }

 private:
  std::string start() {
    dirdocs_testnet_request req;
    req.dir = fs::path(scratch.path()) / "net";
    // Every relay builds circuits of its own through three other relays,
    // the last an exit other than itself: fewer relays or a single exit
    // make it fail to choose a path, and warn, every few seconds.
    req.relays = 4;
    req.exits = 2;
    if (std::string err = dirdocs_make_testnet(req, &docs); !err.empty())
      return "generator: " + err;
    if (http.port() <= 0)
      return "the HTTP fixture did not start";
    for (const dirdocs_testnet::process &r : docs.relays)
      relays.push_back(start_daemon(r));
    for (size_t i = 0; i < relays.size(); ++i)
      if (!wait_until_linkable(scratch, docs.relays[i]))
        return docs.relays[i].name + " never opened a link:\n" +
               relays[i]->log();
    return "";
  }
};

// Base of the tests that build a network of their own: REQ (its directory
// is filled in) made into net_, and an HTTP fixture serving PAGE's TEXT
// at url_.
class OwnTestNetwork : public testing::Test {
 protected:
  void make_network(dirdocs_testnet_request req, const std::string &page,
                    const std::string &text) {
    req.dir = fs::path(scratch_.path()) / "net";
    ASSERT_EQ("", dirdocs_make_testnet(req, &net_));
    ASSERT_GT(http_.port(), 0);
    site_.put(page, text);
    url_ = "http://127.0.0.1:" + std::to_string(http_.port()) + "/" + page;
  }

  static void stop(vek_process &p) {
    p.signal(SIGTERM);
    EXPECT_EQ(0, p.wait_exit(15s)) << p.log();
  }

  temp_dir scratch_;
  temp_dir site_;
  http_fixture http_{site_.path(), kSiteLifetimeSeconds};
  dirdocs_testnet net_;
  std::string url_;
  scoped_options options_;  // the generator's document parsers read them
};

// Base of every test on the shared network. The relays run from the
// start; the client starts on the first call to client_ready(), so the
// relays can be checked apart from it.
class PrivateTestNetwork : public testing::Test {
 protected:
  static void SetUpTestSuite() { net_ = new network; }
  static void TearDownTestSuite() {
    if (net_->client) {
      net_->client->signal(SIGTERM);
      EXPECT_EQ(0, net_->client->wait_exit(60s)) << net_->client->log();
    }
    for (auto &r : net_->relays)
      r->signal(SIGTERM);
    for (auto &r : net_->relays)
      EXPECT_EQ(0, r->wait_exit(60s)) << r->log();
    // A network of a sound shape retries nothing that never succeeds.
    for (const dirdocs_testnet::process &r : net_->docs.relays)
      EXPECT_EQ("", repeated_warnings(r));
    if (net_->client) {
      EXPECT_EQ("", repeated_warnings(net_->docs.client));
    }
    delete net_;
    net_ = nullptr;
  }
  void SetUp() override { ASSERT_EQ("", net_->failure); }

  // The events the controller subscribes to before the client may use
  // the network.
  static constexpr const char *kControllerEvents[] = {
      "CIRC", "STREAM", "ORCONN", "BW", "STATUS_CLIENT"};

  // Starts the client once and waits until it has bootstrapped.
  static bool client_ready() {
    if (!net_->client)
      start_client_under_controller();
    return wait_bootstrapped(net_->docs.client);
  }

  // Every line the controller got so far (empty without a controller).
  static std::vector<std::string> controller_lines() {
    if (!net_->controller)
      return {};
    return net_->controller->lines();
  }
  static int controller_port() {
    return net_->controller ? net_->controller->port() : 0;
  }

  static std::string curl(const std::string &url, int *status,
                          const std::string &extra = "") {
    return curl_via(net_->docs.client.port, url, status, extra);
  }

  // What the HTTP fixture said about its requests: "get PATH" for each,
  // "failed PATH: ERROR" for an answer it could not send whole.
  static std::string site_log() {
    std::string out = "\nHTTP fixture:\n";
    for (const std::string &line : net_->http.lines())
      out += line + "\n";
    return out;
  }

  static network *net_;

 private:
  // The client starts with a control port and its network disabled; once
  // the controller has subscribed, a reload without DisableNetwork lets it
  // bootstrap.
  static void start_client_under_controller() {
    const fs::path dir = net_->docs.client.data_dir;
    const fs::path rc = dir / "vekrc";
    const std::string port_file = (dir / "control_port").string();
    const std::string base = file_bytes(rc) + "ControlPort auto\n" +
                             "ControlPortWriteToFile " + port_file + "\n";
    std::ofstream(rc, std::ios::binary | std::ios::trunc)
        << base << "DisableNetwork 1\n";
    net_->client = start_daemon(net_->docs.client);
    std::vector<std::string> args = {"--port-file", port_file};
    args.insert(args.end(), std::begin(kControllerEvents),
                std::end(kControllerEvents));
    net_->controller = std::make_unique<script_process>(
        "event_recorder.py", args, kSiteLifetimeSeconds);
    std::ofstream(rc, std::ios::binary | std::ios::trunc) << base;
    net_->client->signal(SIGHUP);
  }
};

inline network *PrivateTestNetwork::net_ = nullptr;

}  // namespace testnet
