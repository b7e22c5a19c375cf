// A relay serving its DirPort, judged by curl and raw sockets: fixed
// answers, certificates with and without compression, refused requests,
// and its consensus in each encoding, by signer and by digest. Its
// documents are generated into its data directory; every wait is bounded.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "feature/dircommon/consdiff_digests.h"
#include "lib/compress/compress.h"
#include "core/or/versions/protover.h"
#include "feature/dircommon/consdiff.h"
#include "support/command_output.h"
#include "support/dirdocs/dirdocs_authority.h"
#include "support/dirdocs/dirdocs_microdesc.h"
#include "support/dirdocs/dirdocs_netstatus.h"
#include "support/dirdocs/dirdocs_testnet.h"
#include "support/loopback_daemon.h"
#include "support/scoped_options.h"
#include "support/temp_dir.h"
#include "support/vek_process.h"
#include "support/wait_until.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A response split at its empty line.
struct dirport_reply_t {
  std::string head;  // status line and headers, without the empty line
  std::string body;
};

dirport_reply_t split_dirport_reply(const std::string &raw) {
  const size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos)
    return {raw, ""};
  return {raw.substr(0, end + 2), raw.substr(end + 4)};
}

// Runs curl on URL (with EXTRA arguments), the reply head included.
dirport_reply_t dirport_curl(int port, const std::string &path,
                             const std::string &extra = "") {
  const std::string cmd = "curl -s -i --max-time 10 " + extra +
                          " 'http://127.0.0.1:" + std::to_string(port) +
                          path + "' 2>/dev/null";
  int status = 0;  // unread: the reply is what is checked
  return split_dirport_reply(run_output(cmd, &status));
}

// Sends REQUEST over a new connection and reads until the server closes
// it (or 10 s pass: then *CLOSED is false).
std::string dirport_raw(int port, const std::string &request, bool *closed) {
  *closed = false;
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(uint16_t(port));
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (connect(s, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) == 0) {
    for (size_t sent = 0; sent < request.size();) {
      ssize_t n = send(s, request.data() + sent, request.size() - sent,
                       MSG_NOSIGNAL);
      if (n <= 0)
        break;
      sent += size_t(n);
    }
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
      pollfd pfd{s, POLLIN, 0};
      if (poll(&pfd, 1, 200) <= 0)
        continue;
      char buf[4096];
      ssize_t n = recv(s, buf, sizeof(buf), 0);
      if (n <= 0) {
        *closed = true;
        break;
      }
      out.append(buf, size_t(n));
    }
  }
  close(s);
  return out;
}

// Waits until the file at PATH contains TEXT.
bool wait_for_log_text(const fs::path &path, const std::string &text,
                       std::chrono::milliseconds limit) {
  return static_cast<bool>(wait_until(
      text,
      [&] { return slurp(path.string()).find(text) != std::string::npos; },
      limit, 100ms));
}

bool has_header(const dirport_reply_t &r, const std::string &line) {
  return r.head.find("\r\n" + line + "\r\n") != std::string::npos;
}

std::string inflate_as(const std::string &body, compress_method_t method) {
  char *out = nullptr;
  size_t len = 0;
  if (vek_uncompress(&out, &len, body.data(), body.size(), method, 1,
                     LOG_WARN) < 0)
    return "<undecodable>";
  std::string text(out, len);
  free(out);
  return text;
}

// The documents a served relay holds: our own authority's certificate,
// microdescriptors of keyed relays, and a consensus of them for each hour
// asked for.
struct served_documents_t {
  std::vector<dirdocs_authority> auths = dirdocs_make_authorities(1, 61);
  std::vector<dirdocs_relay> relays =
      dirdocs_make_keyed_relays(12, 67, time(nullptr), false);

  // The consensus valid from VALID_AFTER; from the second hour on, every
  // third relay has changed its bandwidth.
  std::string consensus(time_t valid_after, bool changed) const {
    std::vector<dirdocs_relay> listed = relays;
    if (changed) {
      for (size_t i = 0; i < listed.size(); i += 3)
        listed[i].bandwidth_kb += 11;
    }
    dirdocs_netstatus doc = dirdocs_consensus(dirdocs_kind::consensus_md,
                                              auths, listed, valid_after);
    doc.recommended_client_protocols =
        protover_get_recommended_client_protocols();
    doc.recommended_relay_protocols =
        protover_get_recommended_relay_protocols();
    doc.required_client_protocols = protover_get_required_client_protocols();
    doc.required_relay_protocols = protover_get_required_relay_protocols();
    return dirdocs_render(doc);
  }
  std::string v3ident() const {
    const std::string line = auths[0].dir_authority_line();
    return line.substr(line.find("v3ident=") + 8, 40);
  }
};

// A relay of a generated test network turned into a directory cache with
// a DirPort, holding the documents of DOCS.
class served_relay_t {
 public:
  // Writes its configuration and documents, CONSENSUS included; "" or the
  // problem.
  std::string prepare(const served_documents_t &docs,
                      const std::string &consensus) {
    {
      scoped_options options;  // the generator's parsers read options
      dirdocs_testnet_request req;
      req.dir = scratch.sub("net");
      if (std::string problem = dirdocs_make_testnet(req, &net);
          !problem.empty())
        return problem;
    }
    dirdocs_testnet::process &relay = net.relays[0];
    data = relay.data_dir;
    dir_port = free_port();
    std::string rc = slurp((data / "vekrc").string());
    // The generator makes the first relay a directory cache already.
    const size_t at = rc.find("DirCache 1\n");
    const size_t auth = rc.find("DirAuthority ");
    if (at == std::string::npos || auth == std::string::npos)
      return "unexpected vekrc";
    rc.replace(at, 11,
               "DirCache 1\nDirPort 127.0.0.1:" + std::to_string(dir_port) +
                   "\n");
    rc.replace(auth, rc.find('\n', auth) + 1 - auth,
               docs.auths[0].dir_authority_line());
    std::ofstream(data / "vekrc") << rc;
    std::ofstream(data / "cached-certs")
        << dirdocs_cached_certs(docs.auths, time(nullptr));
    std::ofstream(data / "cached-microdescs")
        << dirdocs_microdesc_cache(docs.relays, time(nullptr));
    std::ofstream(data / "cached-microdesc-consensus") << consensus;
    relay.hold->release();
    return "";
  }
  // Starts it and waits until it serves the stored copies of its
  // consensus; false after 60 s.
  bool start(const std::string &log_name) {
    vek = std::make_unique<vek_process>(
        data, std::vector<std::string>{"-f", (data / "vekrc").string()},
        log_name);
    return static_cast<bool>(wait_until(
        "the stored consensus served",
        [&] {
          dirport_reply_t r = dirport_curl(
              dir_port, "/vek/status-vote/current/consensus-microdesc",
              "-H 'Accept-Encoding: x-zstd, x-vek-lzma'");
          return r.head.starts_with("HTTP/1.0 200") &&
                 (has_header(r, "Content-Encoding: x-vek-lzma") ||
                  !vek_compress_supports_method(LZMA_METHOD));
        },
        60s, 200ms));
  }
  int stop() {
    if (!vek)
      return 0;
    vek->signal(SIGTERM);
    const int status = vek->wait_exit(20s);
    return status;
  }

  temp_dir scratch;
  dirdocs_testnet net;
  fs::path data;
  int dir_port = 0;
  std::unique_ptr<vek_process> vek;
};

// One caching relay, shared by the tests of the suite.
class DirservDaemon : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    docs_ = new served_documents_t;
    relay_ = new served_relay_t;
    consensus_ = docs_->consensus(time(nullptr) - 60, false);
    v3ident_ = docs_->v3ident();
    const std::string problem = relay_->prepare(*docs_, consensus_);
    ASSERT_EQ(problem, "");
    dir_port_ = relay_->dir_port;
    ASSERT_TRUE(relay_->start("dirserv.log"))
        << "the DirPort never served the consensus\n" << relay_->vek->log();
  }
  static void TearDownTestSuite() {
    if (relay_)
      relay_->stop();
    delete relay_;
    relay_ = nullptr;
    delete docs_;
    docs_ = nullptr;
  }
  void SetUp() override {
    if (!relay_ || !relay_->vek || !relay_->vek->running())
      GTEST_SKIP() << "the relay is not running";
  }

  static std::string consensus_path() {
    return "/vek/status-vote/current/consensus-microdesc";
  }

  static served_documents_t *docs_;
  static served_relay_t *relay_;
  static int dir_port_;
  static std::string consensus_;
  static std::string v3ident_;
};

served_documents_t *DirservDaemon::docs_ = nullptr;
served_relay_t *DirservDaemon::relay_ = nullptr;
int DirservDaemon::dir_port_ = 0;
std::string DirservDaemon::consensus_;
std::string DirservDaemon::v3ident_;

TEST_F(DirservDaemon, RobotsAndUnknownUrls) {
  dirport_reply_t robots = dirport_curl(dir_port_, "/vek/robots.txt");
  EXPECT_TRUE(robots.head.starts_with("HTTP/1.0 200 OK\r\nDate: "))
      << robots.head;
  EXPECT_EQ(robots.body, "User-agent: *\r\nDisallow: /\r\n");
  EXPECT_TRUE(has_header(robots, "Content-Type: text/plain"));
  EXPECT_TRUE(has_header(robots, "Content-Encoding: identity"));
  EXPECT_TRUE(has_header(robots, "Content-Length: 28"));
  EXPECT_NE(robots.head.find("\r\nExpires: "), std::string::npos);
  // A loopback peer is told nothing about its address.
  EXPECT_EQ(robots.head.find("X-Your-Address-Is"), std::string::npos);

  dirport_reply_t unknown = dirport_curl(dir_port_, "/vek/no-such-thing");
  EXPECT_TRUE(unknown.head.starts_with("HTTP/1.0 404 Not found\r\nDate: "))
      << unknown.head;
  EXPECT_EQ(unknown.body, "");
}

TEST_F(DirservDaemon, CertificatesDeflatedForDotZ) {
  for (const char *extra : {"", "-H 'Accept-Encoding: identity'"}) {
    SCOPED_TRACE(extra);
    dirport_reply_t r = dirport_curl(dir_port_, "/vek/keys/all.z", extra);
    EXPECT_TRUE(r.head.starts_with("HTTP/1.0 200 OK")) << r.head;
    EXPECT_TRUE(has_header(r, "Content-Encoding: deflate")) << r.head;
    EXPECT_TRUE(inflate_as(r.body, ZLIB_METHOD)
                    .starts_with("dir-key-certificate-version 3\n"));
  }
  dirport_reply_t decoded =
      dirport_curl(dir_port_, "/vek/keys/all.z", "--compressed");
  EXPECT_TRUE(decoded.body.starts_with("dir-key-certificate-version 3\n"))
      << decoded.head;

  bool closed = false;
  dirport_reply_t plain = split_dirport_reply(
      dirport_raw(dir_port_, "GET keys/all HTTP/1.0\r\n\r\n", &closed));
  EXPECT_TRUE(closed);
  EXPECT_TRUE(plain.head.starts_with("HTTP/1.0 200 OK")) << plain.head;
  EXPECT_TRUE(plain.body.starts_with("dir-key-certificate-version 3\n"));
}

TEST_F(DirservDaemon, RefusedRequests) {
  struct row_t {
    const char *name;
    std::string request;
    const char *reply_start;  // "": closed unanswered
  } rows[] = {
      {"unknown method", "BREW /vek/ HTTP/1.0\r\n\r\n", ""},
      {"headers too large",
       "GET /vek/ HTTP/1.0\r\nX-Filler: " + std::string(50000, 'f') +
           "\r\n\r\n",
       ""},
      {"post", "POST /vek/ HTTP/1.0\r\nContent-Length: 4\r\n\r\nbody",
       "HTTP/1.0 400 Nonauthoritative directory does not accept posted server "
       "descriptors\r\nDate: "},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    bool closed = false;
    const std::string reply = dirport_raw(dir_port_, row.request, &closed);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(reply.starts_with(row.reply_start)) << reply;
    if (!*row.reply_start) {
      EXPECT_EQ(reply, "");
    }
  }
}

TEST_F(DirservDaemon, ConsensusEncodings) {
  struct row_t {
    const char *accept;
    const char *encoding;
    compress_method_t method;
  } rows[] = {
      {"x-zstd, gzip", "x-zstd", ZSTD_METHOD},
      {"x-vek-lzma", "x-vek-lzma", LZMA_METHOD},
      {"deflate", "deflate", ZLIB_METHOD},
      {"identity", "identity", NO_METHOD},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.accept);
    if (!vek_compress_supports_method(row.method))
      continue;
    dirport_reply_t r =
        dirport_curl(dir_port_, consensus_path(),
                     std::string("-H 'Accept-Encoding: ") + row.accept + "'");
    EXPECT_TRUE(r.head.starts_with("HTTP/1.0 200 OK")) << r.head;
    EXPECT_TRUE(has_header(r, std::string("Content-Encoding: ") +
                                  row.encoding))
        << r.head;
    EXPECT_TRUE(has_header(r, "Vary: X-Or-Diff-From-Consensus"));
    // Identity is the deflated copy inflated on the way out.
    EXPECT_EQ(row.method == NO_METHOD ? r.body : inflate_as(r.body, row.method),
              consensus_);
  }
}

TEST_F(DirservDaemon, MicrodescriptorsNeverGoOutAsLzma) {
  const std::string mds =
      slurp((relay_->data / "cached-microdescs").string());
  ASSERT_FALSE(mds.empty());
  // A listed microdescriptor's digest, from the consensus "m" lines.
  const size_t m = consensus_.find("\nm ");
  ASSERT_NE(m, std::string::npos);
  const std::string digest =
      consensus_.substr(m + 3, consensus_.find('\n', m + 1) - m - 3);
  dirport_reply_t r = dirport_curl(dir_port_, "/vek/micro/d/" + digest,
                                   "-H 'Accept-Encoding: x-vek-lzma'");
  EXPECT_TRUE(r.head.starts_with("HTTP/1.0 200 OK")) << r.head;
  EXPECT_TRUE(has_header(r, "Content-Encoding: identity")) << r.head;
  EXPECT_TRUE(r.body.starts_with("onion-key")) << r.body.substr(0, 40);
  EXPECT_NE(mds.find(r.body), std::string::npos);
}

TEST_F(DirservDaemon, ConsensusBySignerAndDigest) {
  dirport_reply_t wrong =
      dirport_curl(dir_port_, consensus_path() + "/FFFFFFFF");
  if (v3ident_.starts_with("FFFFFFFF"))
    GTEST_SKIP();
  EXPECT_TRUE(wrong.head.starts_with(
      "HTTP/1.0 404 Consensus not signed by sufficient number of requested "
      "authorities"))
      << wrong.head;
  dirport_reply_t right =
      dirport_curl(dir_port_, consensus_path() + "/" + v3ident_.substr(0, 6));
  EXPECT_TRUE(right.head.starts_with("HTTP/1.0 200 OK")) << right.head;

  consdiff_digest_t digest;
  ASSERT_EQ(0, consdiff_base_digest(&digest, consensus_.data(),
                                    consensus_.size()));
  const std::string hex = consdiff_digest_hex(digest).data();
  dirport_reply_t current =
      dirport_curl(dir_port_, consensus_path(),
                   "-H 'X-Or-Diff-From-Consensus: " + hex + "'");
  EXPECT_TRUE(current.head.starts_with("HTTP/1.0 304 Not modified"))
      << current.head;
  dirport_reply_t no_diff = dirport_curl(
      dir_port_, consensus_path() + "/diff/" + std::string(64, 'A') + "/");
  EXPECT_TRUE(no_diff.head.starts_with("HTTP/1.0 404 No such diff available"))
      << no_diff.head;
}

TEST_F(DirservDaemon, FreshClientBootstrapsOverBeginDir) {
  const dirdocs_testnet::process &relay = relay_->net.relays[0];
  const fs::path data = fs::path(relay_->scratch.sub("fresh-client"));
  fs::create_directories(data);
  fs::permissions(data, fs::perms::owner_all);
  // The DirPort named here is closed: only tunnelled requests can work.
  std::ofstream(data / "vekrc")
      << "DataDirectory " << data.string() << "\n"
      << "TestingVekNetwork 1\nSafeLogging 0\n"
      << "SocksPort 127.0.0.1:" << free_port() << "\n"
      << "Log notice file " << (data / "notice.log").string() << "\n"
      << "DirAuthority servedrelay orport=" << relay.port
      << " v3ident=" << v3ident_ << " 127.0.0.1:" << free_port() << " "
      << relay.fingerprint << "\n";
  vek_process client(data, {"-f", (data / "vekrc").string()}, "client.log");
  // The consensus comes from the authority at once, but the relays it lists
  // are made up: nothing listens at their addresses. A client asks its
  // directory guards for microdescriptors, and five of those relays are
  // guards. Each attempt is refused, marks that guard down and is retried
  // only by the next run of the descriptor launcher, every 10 s until the
  // client has enough directory information. Only once all five guards are
  // down does it fall back to the authority, which answers at once: the
  // microdescriptors arrive about 50 s after the consensus, so a busy
  // machine needs more than a minute.
  const bool ready = wait_for_log_text(
      data / "notice.log",
      "We now have enough directory information to build circuits.", 120s);
  EXPECT_TRUE(ready) << slurp((data / "notice.log").string())
                     << client.log();
  if (ready) {
    EXPECT_EQ(slurp((data / "cached-microdesc-consensus").string()),
              consensus_);
  }
  client.signal(SIGTERM);
  EXPECT_EQ(0, client.wait_exit(20s)) << client.log();
}

// After a restart with the next hour's consensus, a client naming the
// previous one gets a diff that turns it into the new text.
TEST(DirservDaemonRestart, OldConsensusGetsADiffToTheNewOne) {
  served_documents_t docs;
  served_relay_t relay;
  const time_t now = time(nullptr);
  const std::string first = docs.consensus(now - 3600 - 60, false);
  const std::string second = docs.consensus(now - 60, true);
  ASSERT_EQ(relay.prepare(docs, first), "");
  ASSERT_TRUE(relay.start("first.log")) << relay.vek->log();
  EXPECT_EQ(0, relay.stop()) << relay.vek->log();

  std::ofstream(relay.data / "cached-microdesc-consensus") << second;
  ASSERT_TRUE(relay.start("second.log")) << relay.vek->log();
  consdiff_digest_t digest;
  ASSERT_EQ(0, consdiff_base_digest(&digest, first.data(), first.size()));
  const std::string hex = consdiff_digest_hex(digest).data();
  const std::string path =
      "/vek/status-vote/current/consensus-microdesc/diff/" + hex;

  // Diffs are made in the background after start.
  dirport_reply_t r;
  wait_until(
      "the diff served",
      [&] {
        r = dirport_curl(relay.dir_port, path,
                         "-H 'Accept-Encoding: identity'");
        return r.head.starts_with("HTTP/1.0 200");
      },
      60s, 200ms);
  ASSERT_TRUE(r.head.starts_with("HTTP/1.0 200 OK")) << r.head;
  EXPECT_TRUE(r.body.starts_with("network-status-diff-version 1\n"));
  char *applied = consensus_diff_apply(first.data(), first.size(),
                                       r.body.data(), r.body.size(), 1);
  ASSERT_NE(applied, nullptr);
  EXPECT_EQ(std::string(applied), second);
  free(applied);

  // The same through the header, compressed as the client likes.
  dirport_reply_t by_header = dirport_curl(
      relay.dir_port, "/vek/status-vote/current/consensus-microdesc",
      "-H 'Accept-Encoding: gzip' -H 'X-Or-Diff-From-Consensus: " + hex +
          "'");
  EXPECT_TRUE(has_header(by_header, "Content-Encoding: gzip"))
      << by_header.head;
  EXPECT_TRUE(inflate_as(by_header.body, GZIP_METHOD)
                  .starts_with("network-status-diff-version 1\n"));

  dirport_reply_t unknown = dirport_curl(
      relay.dir_port, "/vek/status-vote/current/consensus-microdesc/diff/" +
                          std::string(64, 'B'));
  EXPECT_TRUE(unknown.head.starts_with("HTTP/1.0 404 No such diff available"))
      << unknown.head;
  EXPECT_EQ(0, relay.stop()) << relay.vek->log();
}

}  // namespace
