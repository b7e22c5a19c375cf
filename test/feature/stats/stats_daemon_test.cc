// A relay daemon on loopback whose global read bucket runs dry publishes
// the rate-limit overload and its GeoIP database digest in the next
// extra-info document it uploads. The authority is
// test/support/dir_http_server.py with --posts, which keeps every POST
// body; the traffic is large request bodies read at once on the relay's
// DirPort, counted against the bucket with CountPrivateBandwidth (a
// connection that finds the bucket empty marks the overload). Every wait
// is bounded.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "lib/crypt_ops/crypto_digest.h"
#include "lib/encoding/binascii.h"
#include "lib/encoding/time_fmt.h"
#include "support/command_output.h"
#include "support/loopback_daemon.h"
#include "support/script_process.h"
#include "support/temp_dir.h"
#include "support/vek_process.h"
#include "support/wait_until.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The extra-info document of a recorded upload (it follows the
// descriptor's signature).
std::string extra_info_of(const std::string &body) {
  const std::string end = "-----END SIGNATURE-----\n\n";
  const size_t split = body.find(end);
  return split == std::string::npos ? "" : body.substr(split + end.size());
}

std::string upper_hex_sha1(const std::string &data) {
  char digest[DIGEST_LEN];
  crypto_digest(digest, data.data(), data.size());
  char hex[2 * DIGEST_LEN + 1];
  base16_encode(hex, sizeof(hex), digest, DIGEST_LEN);
  return hex;
}

std::string hour_of(time_t t) { return iso_time_string(t - t % 3600); }

TEST(StatsDaemon, RateLimitOverloadReachesTheNextExtraInfo) {
  temp_dir scratch;
  const fs::path docs = scratch.sub("docs"), posts = scratch.sub("posts");
  fs::create_directories(docs);
  fs::create_directories(posts);
  script_process dir("dir_http_server.py",
                     {"--docs", docs.string(), "--posts", posts.string()});
  ASSERT_GT(dir.port(), 0);
  const std::string geoip = "16777216,16777471,AU\n33554432,33554687,DE\n";
  const std::string geoip_file = scratch.put("geoip", geoip);

  loopback_daemon relay(scratch, "overloaded", true);
  const int dir_port = free_port();
  std::string rc = slurp((relay.dir / "vekrc").string());
  const size_t at = rc.find("DirAuthority local");
  rc.erase(at, rc.find('\n', at) - at + 1);
  rc += "DirAuthority rec orport=1 no-v2 v3ident=" + std::string(40, 'A') +
        " 127.0.0.1:" + std::to_string(dir.port()) + " " +
        std::string(40, 'B') + "\n" +
        "TestingVekNetwork 1\nPublishServerDescriptor 1\n"
        "Address 127.0.0.1\nDirPort 127.0.0.1:" + std::to_string(dir_port) +
        "\nBandwidthRate 76800\nBandwidthBurst 76800\n"
        "CountPrivateBandwidth 1\nGeoIPFile " + geoip_file + "\n";
  std::ofstream(relay.dir / "vekrc") << rc << "ContactInfo first\n";
  vek_process vek(relay.dir, relay.args({}), "overloaded.log");
  ASSERT_EQ(1u, dir.lines_starting("POST ", 1, 60s).size()) << vek.log();

  // Half a megabyte over three connections drains the 75 KB bucket.
  const std::string big = scratch.put("big", std::string(170 * 1024, 'x'));
  const std::string post = "curl -s -m 40 -o /dev/null --data-binary @" +
                           big + " http://127.0.0.1:" +
                           std::to_string(dir_port) + "/vek/ & ";
  const time_t before = time(nullptr);
  int status = 0;
  run_output(post + post + post + "wait", &status);
  const time_t after = time(nullptr);

  std::ofstream(relay.dir / "vekrc") << rc << "ContactInfo second\n";
  vek.signal(SIGHUP);
  ASSERT_EQ(2u, dir.lines_starting("POST ", 2, 60s).size()) << vek.log();
  const std::string extra =
      extra_info_of(slurp((posts / "post-2").string()));
  ASSERT_EQ(0u, extra.find("extra-info overloaded ")) << extra;
  const size_t line = extra.find("\noverload-ratelimits 1 ");
  ASSERT_NE(std::string::npos, line) << extra;
  const std::string rest = extra.substr(line + 23);
  EXPECT_TRUE(rest.starts_with(hour_of(before) + " 76800 76800 ") ||
              rest.starts_with(hour_of(after) + " 76800 76800 "))
      << rest.substr(0, rest.find('\n'));
  EXPECT_NE(std::string::npos,
            extra.find("\ngeoip-db-digest " + upper_hex_sha1(geoip) + "\n"))
      << extra;

  vek.signal(SIGTERM);
  EXPECT_EQ(0, vek.wait_exit(20s)) << vek.log();
}

}  // namespace
