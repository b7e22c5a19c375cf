// Test fixture for probe tests through three relay daemons on loopback:
// each relay may exit to 127.0.0.1 and resolves names through the
// loopback DNS fixture; an HTTP fixture serves files. A and C serve
// everything; B refuses directory requests and streams from unknown
// relays, so it answers those when it is the last hop. Every wait is
// bounded; every configuration names its own authority. Header-only.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "probe_node.h"
#include "support/dns_fixture.h"
#include "support/http_fixture.h"
#include "support/temp_dir.h"
#include "support/vek_process.h"

class ExitRelaysTest : public testing::Test {
 protected:
  // DNS_ARGS: more arguments of the DNS fixture (its --record lines);
  // RELAY_A_EXTRA: more configuration lines of relay A.
  explicit ExitRelaysTest(std::vector<std::string> dns_args = {},
                          std::string relay_a_extra = "")
      : dns_(std::move(dns_args)), relay_a_extra_(std::move(relay_a_extra)) {}

  void SetUp() override {
    using namespace std::chrono_literals;
    ASSERT_GT(dns_.port(), 0);
    ASSERT_GT(http_.port(), 0);
    resolv_conf_ = scratch_.put("resolv.conf", dns_.nameserver_line());
    const std::vector<std::pair<const char *, std::string>> relays = {
        {"relayA", relay_a_extra_},
        {"relayB", "DirCache 0\nRefuseUnknownExits 1\n"},
        {"relayC", ""}};
    for (const auto &[name, extra] : relays) {
      nodes_.push_back(std::make_unique<loopback_daemon>(
          scratch_, name, true, exit_relay_lines(extra)));
      const loopback_daemon &d = *nodes_.back();
      procs_.push_back(
          std::make_unique<vek_process>(d.dir, d.args({}), "relay.log"));
    }
    for (size_t i = 0; i < nodes_.size(); ++i) {
      ASSERT_FALSE(nodes_[i]->rsa().empty()) << procs_[i]->log();
      ASSERT_TRUE(procs_[i]->wait_log("Opened OR listener", 30s))
          << procs_[i]->log();
      // An exit refuses streams until it has built its own descriptor.
      // (Not its self-test announcement: these relays never complete a
      // circuit, so the self-test waits while port 443 is predicted.)
      ASSERT_TRUE(procs_[i]->wait_log("Rebuilding relay descriptor", 30s))
          << procs_[i]->log();
    }
  }
  void TearDown() override {
    using namespace std::chrono_literals;
    for (auto &p : procs_) {
      if (!p->running())
        continue;
      p->signal(SIGTERM);
      EXPECT_EQ(0, p->wait_exit(30s)) << p->log();
      EXPECT_EQ(std::string::npos, p->log().find("LeakSanitizer"));
    }
  }

  // Runs a probe along the relays PATH (indexes) with the stream options
  // MORE; its output once it is done.
  std::string probe(const std::string &name, std::vector<int> path,
                    std::vector<std::string> more) {
    using namespace std::chrono_literals;
    std::unique_ptr<vek_process> p = start_probe(name, path, more);
    EXPECT_EQ(0, p->wait_exit(40s)) << p->log();
    return p->log();
  }
  // The probe along PATH with the options MORE, still running.
  std::unique_ptr<vek_process> start_probe(const std::string &name,
                                           std::vector<int> path,
                                           std::vector<std::string> more) {
    loopback_daemon client(scratch_, name, false, "TestingVekNetwork 1\n");
    std::vector<std::string> args;
    for (int i : path) {
      args.insert(args.end(), {"--connect", nodes_[i]->addr(), "--relay-dir",
                               nodes_[i]->data.string()});
    }
    args.insert(args.end(), more.begin(), more.end());
    return std::make_unique<vek_process>(client.dir, client.args(args),
                                         "probe.log", false, kProbe);
  }
  std::string web_target() const {
    return "web.test:" + std::to_string(http_.port());
  }

  temp_dir scratch_;
  dns_fixture dns_;
  temp_dir site_;
  http_fixture http_{site_.path()};
  std::string resolv_conf_;
  std::vector<std::unique_ptr<loopback_daemon>> nodes_;
  std::vector<std::unique_ptr<vek_process>> procs_;

 private:
  std::string relay_a_extra_;
  // The exit options every relay here carries; EXTRA are more lines.
  std::string exit_relay_lines(const std::string &extra) const {
    // Info lines (beside the notices already logged) show when the
    // descriptor is built.
    return "TestingVekNetwork 1\nLog info-info stdout\n"
           "ServerDNSResolvConfFile " + resolv_conf_ +
           "\nServerDNSDetectHijacking 0\nRefuseUnknownExits 0\n"
           "ExitRelay 1\nExitPolicy accept 127.0.0.1:*, reject *:*\n" +
           extra;
  }
};
