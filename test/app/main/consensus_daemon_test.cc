// The daemon as a process with generated cached consensuses of its own
// two loopback authorities (network disabled): what start-up installs,
// discards and promotes, and the stop on a required protocol it lacks.
// Every wait is bounded.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/or/versions/versions.h"
#include "support/dirdocs/dirdocs_client_dir.h"
#include "support/dirdocs/dirdocs_netstatus.h"
#include "support/vek_process.h"
#include "support/wait_until.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Writes certificates and signed consensus documents into a client's data directory, runs the
// daemon on it and judges the outcome by its logs, its exit status and the files it leaves. The
// documents must be in place before the process starts, because the caches are read during
// start-up. Log lines appear at a time the test cannot know, so they are polled for with a limit,
// and files are compared only after the daemon has stopped.
constexpr time_t DAY = 86400;
constexpr char kDiscarded[] = "Loaded an expired consensus. Discarding.";

class ConsensusDaemon : public testing::Test {
 protected:
  void SetUp() override {
    // The temporary stream closes at the end of the statement, so the certificates that the
    // consensus signatures are checked against are complete on disk before a daemon starts.
    std::ofstream(data / "cached-certs") << dirdocs_cached_certs(auths, now);
  }
  // A microdescriptor consensus of both authorities valid from
  // VALID_AFTER, requiring REQUIRED of clients.
  std::string consensus(time_t valid_after, const std::string &required = "") {
    dirdocs_netstatus doc =
        dirdocs_consensus(dirdocs_kind::consensus_md, auths,
                          dirdocs_make_relays(3, 5, now), valid_after);
    // An empty REQUIRED leaves the generated document's own value in place.
    if (!required.empty())
      doc.required_client_protocols = required;
    return dirdocs_render(doc);
  }
  void put(const char *name, const std::string &text) const {
    std::ofstream(data / name, std::ios::binary) << text;
  }
  std::string info_log() const { return slurp(info_path); }
  // Starts the daemon and waits until start-up has read its caches.
  std::unique_ptr<vek_process> start(const std::string &log_name) {
    auto p = std::make_unique<vek_process>(
        dir, std::vector<std::string>{"-f", vekrc.string()}, log_name);
    // A failed wait is recorded but does not end the test, since ASSERT cannot be used in a
    // function that returns a value. The process is returned either way.
    EXPECT_TRUE(p->wait_log("DisableNetwork is set.", 20s)) << p->log();
    return p;
  }
  void stop(vek_process &p) {
    // Catches a daemon that died early. A failing ASSERT leaves only this function; the calling
    // test goes on.
    ASSERT_TRUE(p.running()) << p.log();
    p.signal(SIGTERM);
    EXPECT_EQ(0, p.wait_exit(20s)) << p.log();
  }
  bool info_has(const std::string &text) const {
    return info_log().find(text) != std::string::npos;
  }
  // Waits until the info log holds one of TEXTS.
  testing::AssertionResult wait_info(
      const std::vector<std::string> &texts) const {
    // Waiting for several texts lets a wrong outcome end the wait too, so the exact checks after
    // it report what happened instead of a timeout.
    return wait_until(
        "one of the awaited info log lines",
        [&] {
          for (const std::string &t : texts)
            if (info_has(t))
              return true;
          return false;
        },
        30s);
  }

  // One clock reading dates the certificates, relays and consensuses of a test, so their ages do
  // not drift apart.
  const time_t now = time(nullptr);
  std::vector<dirdocs_authority> auths = dirdocs_make_authorities(2, 3, 9301);
  const dirdocs_client_dir client{auths};
  // These references point into client, which has to be declared before them because members are
  // initialised in declaration order.
  const fs::path &dir = client.dir, &data = client.data, &vekrc = client.vekrc,
                 &info_path = client.info;
  const std::string accepted_summary =
      "A consensus needs 2 good signatures from recognized authorities for "
      "us to accept it. This microdesc one has 2 (auth0 auth1).";
};

TEST_F(ConsensusDaemon, CachedConsensusIsInstalledAndItsFileLeftAlone) {
  const std::string text = consensus(now - 600);
  put("cached-microdesc-consensus", text);
  // Set back an hour so that a rewrite with the same bytes would still show as a changed time.
  const auto mtime = fs::last_write_time(data / "cached-microdesc-consensus") -
                     std::chrono::hours(1);
  fs::last_write_time(data / "cached-microdesc-consensus", mtime);
  auto vek = start("cached.log");
  EXPECT_TRUE(wait_info({accepted_summary})) << info_log();
  stop(*vek);
  // Read after the stop, so a write during shutdown would be noticed as well.
  EXPECT_EQ(text, slurp(data / "cached-microdesc-consensus"));
  EXPECT_EQ(mtime, fs::last_write_time(data / "cached-microdesc-consensus"));
  EXPECT_FALSE(fs::exists(data / "unverified-microdesc-consensus"));
}

TEST_F(ConsensusDaemon, ExpiredSixDaysIsDiscardedFourDaysInstalled) {
  struct row {
    const char *name;
    // Seconds since the consensus ran out. For six days that is 518400, and with the three hours
    // of validity it becomes valid at now - 518400 - 10800 = now - 529200.
    time_t valid_until_age;
    bool installed;
  };
  for (const row &r : {row{"six days", 6 * DAY, false},
                       row{"four days", 4 * DAY, true}}) {
    SCOPED_TRACE(r.name);
    // Both rounds share one info log path; the discard line left by the first would satisfy the
    // wait of the second at once.
    fs::remove(info_path);
    // Generated consensuses are valid for three hours.
    put("cached-microdesc-consensus",
        consensus(now - r.valid_until_age - 3 * 3600));
    auto vek = start(std::string(r.name) + ".log");
    EXPECT_TRUE(wait_info({kDiscarded, accepted_summary})) << info_log();
    EXPECT_EQ(!r.installed,
              info_has(kDiscarded))
        << info_log();
    EXPECT_EQ(r.installed, info_has(accepted_summary)) << info_log();
    stop(*vek);
  }
}

TEST_F(ConsensusDaemon, VerifiableUnverifiedFileBecomesTheAcceptedFile) {
  const std::string text = consensus(now - 600);
  put("unverified-microdesc-consensus", text);
  auto vek = start("promoted.log");
  EXPECT_TRUE(wait_info({"Unverified consensus signatures verified."}))
      << info_log();
  stop(*vek);
  EXPECT_FALSE(fs::exists(data / "unverified-microdesc-consensus"));
  // The accepted file holds the same bytes that were put under the unverified name.
  EXPECT_EQ(text, slurp(data / "cached-microdesc-consensus"));
}

TEST_F(ConsensusDaemon, MissingRequiredProtocolStopsTheDaemon) {
  put("cached-microdesc-consensus", consensus(now - 600, "Foo=1"));
  // Started without start(), which expects the daemon to get through start-up; this one has to
  // exit by itself with status 1.
  vek_process vek(dir, {"-f", vekrc.string()}, "required.log");
  EXPECT_EQ(1, vek.wait_exit(30s)) << vek.log();
  EXPECT_NE(std::string::npos,
            vek.log().find(
                "At least one protocol listed as required in the consensus "
                "is not supported by this version of Vek. You should "
                "upgrade. This version of Vek will not work as a client on "
                "the Vek network. The missing protocols are: Foo=1"))
      << vek.log();
}

TEST_F(ConsensusDaemon, RequirementsOlderThanTheBuildAreNotChecked) {
  // Foo=1 stops the daemon in the test above; dated a day before this build's release, the same
  // requirement is ignored.
  put("cached-microdesc-consensus",
      consensus(vek_get_approx_release_date() - DAY, "Foo=1"));
  auto vek = start("old-required.log");
  // Long expired or not, it passed the protocol check.
  EXPECT_TRUE(wait_info({kDiscarded, accepted_summary})) << info_log();
  EXPECT_EQ(std::string::npos, vek->log().find("listed as required"));
  // Also shows that the daemon was still running and exits with 0 when asked.
  stop(*vek);
}

}  // namespace
