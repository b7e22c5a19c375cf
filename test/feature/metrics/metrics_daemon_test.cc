// The metrics port of a running relay, judged by curl and by Prometheus'
// own checker: the scrape parses and shows only the naming findings of
// the family names the dashboards use; other paths and methods get their
// bare status lines; an address outside the policy gets no byte. Loopback
// only, every wait bounded.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "support/command_output.h"
#include "support/loopback_daemon.h"
#include "support/temp_dir.h"
#include "support/vek_process.h"

namespace {

using namespace std::chrono_literals;

class MetricsDaemon : public testing::Test {
 protected:
  void SetUp() override {
    port_ = free_port();
    relay_ = std::make_unique<loopback_daemon>(
        scratch_, "scraped", true,
        "MetricsPort 127.0.0.1:" + std::to_string(port_) +
            "\nMetricsPortPolicy accept 127.0.0.1\n");
    vek_ = std::make_unique<vek_process>(relay_->dir, relay_->args({}),
                                         "scraped.log");
    // The listener opens with the options, the loop that answers it only
    // once the relay's keys are made: on a busy machine seconds later.
    ASSERT_TRUE(vek_->wait_log("Opened Metrics listener", 30s)) << vek_->log();
    ASSERT_TRUE(vek_->wait_log("Bootstrapped 0% (starting)", 60s))
        << vek_->log();
  }

  // curl's output for PATH with the further options MORE; *STATUS is
  // curl's exit status. The bound only stops a hung scrape: answers come
  // in moments, later on a starved machine.
  std::string curl(const std::string &more, const std::string &path,
                   int *status) const {
    return run_output("curl -s -m 60 " + more + " http://127.0.0.1:" +
                          std::to_string(port_) + path,
                      status);
  }

  temp_dir scratch_;
  int port_ = 0;
  std::unique_ptr<loopback_daemon> relay_;
  std::unique_ptr<vek_process> vek_;
};

TEST_F(MetricsDaemon, ScrapeParsesWithOnlyTheNamingFindings) {
  const std::string body_file = scratch_.sub("scrape.txt");
  int status = -1;
  const std::string code =
      curl("-o " + body_file + " -w '%{http_code}'", "/metrics", &status);
  ASSERT_EQ(0, status) << vek_->log();
  EXPECT_EQ("200", code);

  const std::string check =
      run_output("promtool check metrics < " + body_file + " 2>&1", &status);
  EXPECT_EQ(3, status) << "3 is lint findings only; 1 a parse error\n"
                       << check;
  std::vector<std::string> named;
  std::istringstream lines(check);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    named.push_back(line.substr(0, line.find(' ')));
  }
  std::sort(named.begin(), named.end());
  EXPECT_EQ((std::vector<std::string>{
                "vek_bug_reached_count", "vek_bug_reached_count",
                "vek_relay_circuits_total", "vek_relay_load_socket_total",
                "vek_relay_traffic_bytes"}),
            named)
      << check;
}

TEST_F(MetricsDaemon, OtherRequestsGetTheirStatusAndStrangersNothing) {
  int status = -1;
  EXPECT_EQ("404", curl("-o /dev/null -w '%{http_code}'", "/metrics/",
                        &status));
  EXPECT_EQ("405", curl("-X POST -o /dev/null -w '%{http_code}'", "/metrics",
                        &status));
  // 127.0.0.2 is loopback too, but outside the policy.
  EXPECT_EQ("", curl("--interface 127.0.0.2", "/metrics", &status));
  EXPECT_EQ(52, status) << "curl's empty reply";
  EXPECT_TRUE(vek_->running());
}

}  // namespace
