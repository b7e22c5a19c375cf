// A relay daemon on loopback publishes its descriptor and extra-info
// document to its authority, here test/support/dir_http_server.py with
// --posts, which keeps every POST body; with PublishServerDescriptor 0 it
// posts nothing but serves its descriptor on its DirPort. Every wait is
// bounded.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "feature/dirparse/routerparse.h"
#include "feature/nodelist/extrainfo.h"
#include "feature/nodelist/extrainfo_st.h"
#include "feature/nodelist/routerinfo.h"
#include "feature/nodelist/routerinfo_st.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_format.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/binascii.h"
#include "support/command_output.h"
#include "support/count_of.h"
#include "support/log_capture.h"
#include "support/loopback_daemon.h"
#include "support/script_process.h"
#include "support/temp_dir.h"
#include "support/vek_process.h"
#include "support/wait_until.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// RELAY's configuration with the recorder on DIR_PORT as its authority.
void use_recorder_authority(const loopback_daemon &relay, int dir_port,
                            const std::string &extra) {
  // The authority line is cut from its first character through its newline. If the generated vekrc
  // has no such line, erase throws std::out_of_range, so the test stops instead of running against
  // another authority.
  std::string rc = slurp((relay.dir / "vekrc").string());
  const size_t at = rc.find("DirAuthority local");
  rc.erase(at, rc.find('\n', at) - at + 1);
  // The temporary stream truncates the file, writes it and closes it at the end of this statement,
  // so the configuration is complete before a daemon is started on it. The old text was read
  // beforehand for that reason. EXTRA goes last and unaltered, so it has to bring its own
  // newlines.
  std::ofstream(relay.dir / "vekrc")
      << rc << "DirAuthority rec orport=1 no-v2 v3ident="
      << std::string(40, 'A') << " 127.0.0.1:" << dir_port << " "
      << std::string(40, 'B') << "\n"
      << extra;
}

// The buffer has room for two digits per byte and the terminating NUL that base16_encode writes,
// and pop_back then drops that NUL. A 20-byte digest takes a 41-byte buffer and gives a
// 40-character string.
std::string hex_of(const char *raw, size_t n) {
  std::string out(n * 2 + 1, '\0');
  base16_encode(out.data(), out.size(), raw, n);
  out.pop_back();
  return out;
}

// As fixture members, the scratch directory and the log capture outlive the process objects that
// the test bodies declare as locals. Crypto set-up comes first because the bodies hash and parse
// signed documents in this process too; if it fails, the body is not run.
class RelayPublishDaemon : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(0, crypto_early_init()); }
  log_capture logs_;
  temp_dir scratch_;
};

TEST_F(RelayPublishDaemon, PostsDescriptorThenExtraInfo) {
  const fs::path docs = scratch_.sub("docs"), posts = scratch_.sub("posts");
  fs::create_directories(docs);
  fs::create_directories(posts);
  // The recorder starts before the relay is configured, since its port goes into the relay's
  // DirAuthority line.
  script_process dir("dir_http_server.py",
                     {"--docs", docs.string(), "--posts", posts.string()});
  ASSERT_GT(dir.port(), 0);
  loopback_daemon relay(scratch_, "publisher", true);
  const fs::path info = relay.dir / "info.log";
  use_recorder_authority(relay, dir.port(),
                         "PublishServerDescriptor 1\nAddress 127.0.0.1\n"
                         "Log info file " + info.string() + "\n");
  vek_process vek(relay.dir, relay.args({}), "publisher.log");
  // One matching line ends the wait, which otherwise gives up after 60 seconds with fewer lines
  // and fails the size check.
  const std::vector<std::string> seen = dir.lines_starting("POST ", 1, 60s);
  ASSERT_EQ(1u, seen.size()) << vek.log();
  // The space after the path pins the whole target: a post to a longer path under /vek/ would not
  // match.
  EXPECT_EQ(0u, seen[0].find("POST /vek/ ")) << seen[0];
  // Nothing changes, so nothing more is posted: once the answer to the
  // post is handled and a later signal too, the relay decided once only.
  ASSERT_TRUE(wait_until(
      "the handling of the answer to the post",
      [&] {
        return slurp(info.string())
                   .find("after uploading server descriptor: finished.") !=
               std::string::npos;
      },
      60s));
  ASSERT_TRUE(vek.wait_earlier_signals_handled(30s, info)) << vek.log();
  EXPECT_EQ(1, count_of(slurp(info.string()),
                        "Uploading relay descriptor to directory authorities"));
  // Asking for two lines with no waiting time returns what has arrived so far, so a second post
  // would show up as a size of 2.
  EXPECT_EQ(1u, dir.lines_starting("POST ", 2, 0ms).size());

  const std::string body = slurp((posts / "post-1").string());
  // The body is two documents back to back. The first signature end followed by a blank line
  // closes the descriptor, and the marker stays with it; the remainder must begin with the
  // extra-info keyword line.
  const std::string end = "-----END SIGNATURE-----\n\n";
  const size_t split = body.find(end);
  ASSERT_NE(std::string::npos, split) << body;
  const std::string desc = body.substr(0, split + end.size());
  const std::string extra = body.substr(split + end.size());
  ASSERT_EQ(0u, extra.find("extra-info publisher ")) << body;

  routerinfo_t *ri = router_parse_entry_from_string(desc.c_str(), nullptr, 1,
                                                    0, nullptr, nullptr);
  ASSERT_NE(nullptr, ri) << desc;
  extrainfo_t *ei = extrainfo_parse_entry_from_string(
      extra.c_str(), nullptr, 1, nullptr, nullptr);
  ASSERT_NE(nullptr, ei) << extra;

  // "extra-info-digest": SHA-1 (hex) and SHA-256 (base64) of the extra-info.
  char sha1[DIGEST_LEN];
  // The two digests cover different ranges. SHA-1 stops after the newline of the
  // "router-signature" line, 18 characters past the match, and so leaves out the signature itself;
  // SHA-256 takes the whole document with its signature.
  const size_t signed_len =
      extra.find("\nrouter-signature\n") + strlen("\nrouter-signature\n");
  crypto_digest(sha1, extra.c_str(), signed_len);
  char sha256[DIGEST256_LEN];
  crypto_digest256(sha256, extra.data(), extra.size(), DIGEST_SHA256);
  char sha256_b64[BASE64_DIGEST256_LEN + 1];
  digest256_to_base64(sha256_b64, sha256);
  // The newlines on both sides make this a match of one complete line, so neither a longer keyword
  // nor trailing text can pass.
  EXPECT_NE(std::string::npos,
            desc.find("\nextra-info-digest " + hex_of(sha1, DIGEST_LEN) +
                      " " + sha256_b64 + "\n"))
      << desc;

  // The keys are those of the key files.
  EXPECT_EQ(relay.rsa(), hex_of(ri->cache_info.identity_digest, DIGEST_LEN));
  EXPECT_NE(std::string::npos,
            desc.find("\nmaster-key-ed25519 " + relay.ed() + "\n"))
      << desc;
  // Zero means that the two documents belong together, judged with the identity key parsed from
  // the descriptor.
  EXPECT_EQ(0, routerinfo_incompatible_with_extrainfo(
                   ri->identity_pkey, ei, &ri->cache_info, nullptr));
  extrainfo_free(ei);
  routerinfo_free(ri);
  vek.signal(SIGTERM);
  EXPECT_EQ(0, vek.wait_exit(20s)) << vek.log();
}

TEST_F(RelayPublishDaemon, UnpublishedDescriptorIsServedOnTheDirPort) {
  const fs::path docs = scratch_.sub("docs"), posts = scratch_.sub("posts");
  fs::create_directories(docs);
  fs::create_directories(posts);
  script_process dir("dir_http_server.py",
                     {"--docs", docs.string(), "--posts", posts.string()});
  ASSERT_GT(dir.port(), 0);
  loopback_daemon relay(scratch_, "server", true);
  // The port is chosen here and not by the daemon, because both the vekrc and the URL below need
  // the number.
  const int dir_port = free_port();
  use_recorder_authority(relay, dir.port(),
                         "Address 127.0.0.1\nDirPort 127.0.0.1:" +
                             std::to_string(dir_port) + "\n");
  vek_process vek(relay.dir, relay.args({}), "server.log");
  // An open listener does not yet mean that a descriptor exists, so the fetch below is repeated.
  ASSERT_TRUE(vek.wait_log("Opened Directory listener", 60s)) << vek.log();
  const std::string url = "http://127.0.0.1:" + std::to_string(dir_port) +
                          "/vek/server/authority";
  std::string served;
  // Each attempt overwrites the served text, and the last one is what the checks below see. The
  // exit status of curl is not consulted: a failed fetch simply yields text without the expected
  // start, and the next try follows after 500 ms. The -m 5 keeps one hanging request from using up
  // the minute.
  EXPECT_TRUE(wait_until(
      "the relay serving its own descriptor",
      [&] {
        int status = 0;
        served = run_output("curl -s -m 5 " + url, &status);
        return served.rfind("router server ", 0) == 0;
      },
      60s, 500ms));
  ASSERT_EQ(0u, served.find("router server 127.0.0.1 ")) << served;
  routerinfo_t *ri = router_parse_entry_from_string(served.c_str(), nullptr,
                                                    1, 0, nullptr, nullptr);
  // A parse failure is recorded without leaving the test, so the check for posts and the orderly
  // shutdown still run.
  EXPECT_NE(nullptr, ri) << served;
  if (ri) {
    EXPECT_EQ(relay.rsa(),
              hex_of(ri->cache_info.identity_digest, DIGEST_LEN));
  }
  routerinfo_free(ri);
  // Looking only now gives the check its meaning: the relay has a finished descriptor by this
  // point and could have posted it.
  EXPECT_TRUE(dir.lines_starting("POST ", 1, 0ms).empty());
  vek.signal(SIGTERM);
  EXPECT_EQ(0, vek.wait_exit(20s)) << vek.log();
}

}  // namespace
