// The daemon hosting onion services, with the network disabled: the
// service directories it makes, what a restart reuses, what a reload and
// --verify-config refuse.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "lib/encoding/binascii.h"
#include "support/loopback_daemon.h"
#include "support/temp_dir.h"
#include "support/vek_process.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct timespec mtime_of(const fs::path &p) {
  struct stat st {};
  stat(p.c_str(), &st);
  return st.st_mtim;
}

class HsServiceProcess : public ::testing::Test {
 protected:
  HsServiceProcess()
      : one_(fs::path(scratch_.sub("one"))), two_(fs::path(scratch_.sub("two"))) {}

  // The service lines of both services, then EXTRA.
  std::string services(const std::string &extra = "") const {
    return "DisableNetwork 1\n"
           "HiddenServiceDir " + one_.string() + "\nHiddenServicePort 80\n"
           "HiddenServiceDir " + two_.string() + "\nHiddenServicePort 22\n"
           "HiddenServiceDirGroupReadable 1\n" + extra;
  }
  void rewrite(const loopback_daemon &d, const std::string &lines) const {
    std::ofstream(d.dir / "vekrc", std::ios::app) << lines;
  }

  temp_dir scratch_;
  fs::path one_, two_;
};

// Logged once the signal handlers are installed.
constexpr char kLoopStarting[] = "Bootstrapped 0% (starting)";

TEST_F(HsServiceProcess, DirectoriesKeysAndHostnameSurviveARestart) {
  loopback_daemon d(scratch_, "host", false, services());
  std::string first_secret;
  struct timespec first_mtime {};
  {
    vek_process vek(d.dir, d.args({}), "first.log");
    ASSERT_TRUE(wait_for_file(two_ / "hostname", 20s)) << vek.log();
    ASSERT_TRUE(wait_for_file(one_ / "hostname", 20s)) << vek.log();
    EXPECT_EQ(0700, mode_of(one_.string()));
    EXPECT_EQ(0600, mode_of((one_ / "hostname").string()));
    EXPECT_EQ(0750, mode_of(two_.string()));
    EXPECT_EQ(0640, mode_of((two_ / "hostname").string()));
    EXPECT_TRUE(fs::exists(one_ / "hs_ed25519_public_key"));
    EXPECT_TRUE(fs::is_directory(one_ / "authorized_clients"));
    const std::string host = slurp((one_ / "hostname").string());
    ASSERT_EQ(63u, host.size());  // 56 + ".onion" + newline
    EXPECT_EQ(".onion\n", host.substr(56));
    EXPECT_NE(host, slurp((two_ / "hostname").string()));
    // The address holds the public key that ends the key file.
    uint8_t label[35];
    ASSERT_EQ(35, base32_decode(label, sizeof(label), host.data(), 56));
    const std::string pub = slurp((one_ / "hs_ed25519_public_key").string());
    ASSERT_EQ(64u, pub.size());
    EXPECT_EQ(pub.substr(32), std::string(reinterpret_cast<char *>(label), 32));
    first_secret = slurp((one_ / "hs_ed25519_secret_key").string());
    first_mtime = mtime_of(one_ / "hostname");
    // The keys are made before the signal handlers exist: signal only
    // once the main loop is being prepared.
    ASSERT_TRUE(vek.wait_log(kLoopStarting, 20s)) << vek.log();
    vek.signal(SIGTERM);
    EXPECT_EQ(0, vek.wait_exit(20s)) << vek.log();
  }
  // A service added last tells when the restart has loaded every key.
  const fs::path marker = scratch_.sub("marker");
  rewrite(d, "HiddenServiceDir " + marker.string() + "\nHiddenServicePort 80\n");
  vek_process again(d.dir, d.args({}), "second.log");
  ASSERT_TRUE(wait_for_file(marker / "hostname", 20s)) << again.log();
  EXPECT_TRUE(again.running()) << again.log();
  EXPECT_EQ(first_secret, slurp((one_ / "hs_ed25519_secret_key").string()));
  const struct timespec now = mtime_of(one_ / "hostname");
  EXPECT_EQ(first_mtime.tv_sec, now.tv_sec);
  EXPECT_EQ(first_mtime.tv_nsec, now.tv_nsec);

  // A reload that adds a service makes its directory. A bad block refuses
  // the whole change: nothing of it is made, and a daemon whose reload is
  // refused ends.
  const fs::path three = scratch_.sub("three");
  rewrite(d, "HiddenServiceDir " + three.string() + "\nHiddenServicePort 443\n");
  ASSERT_TRUE(again.wait_log(kLoopStarting, 20s)) << again.log();
  again.signal(SIGHUP);
  EXPECT_TRUE(wait_for_file(three / "hostname", 20s)) << again.log();
  EXPECT_TRUE(again.running());
  const fs::path four = scratch_.sub("four");
  rewrite(d, "HiddenServiceDir " + four.string() +
                 "\nHiddenServicePort 80\n"
                 "HiddenServiceNumIntroductionPoints 2\n");
  again.signal(SIGHUP);
  EXPECT_TRUE(again.wait_log("HiddenServiceNumIntroductionPoints must be "
                             "between 3 and 20, not 2.", 20s))
      << again.log();
  EXPECT_NE(0, again.wait_exit(20s)) << again.log();
  EXPECT_FALSE(fs::exists(four));
}

TEST_F(HsServiceProcess, VerifyConfigShowsTheRefusal) {
  loopback_daemon d(scratch_, "verify", false,
                    services("HiddenServiceVersion 2\n"));
  vek_process check(d.dir, d.args({"--verify-config"}), "verify.log");
  EXPECT_NE(0, check.wait_exit(30s)) << check.log();
  EXPECT_NE(std::string::npos,
            check.log().find("Onion services version 2 are obsolete."))
      << check.log();
  EXPECT_FALSE(fs::exists(one_));
}

}  // namespace
