// A public relay with an empty cache fetches its directory information
// from its authority's DirPort (test/support/dir_http_server.py, serving
// generated documents and printing every request): the consensus (after
// one 503), the certificates it waits for, and the microdescriptors, until
// it has enough to build circuits; started again, it needs nothing more.
// Every wait is bounded.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/compress/compress.h"
#include "lib/crypt_ops/crypto_format.h"
#include "lib/encoding/binascii.h"
#include "support/dirdocs/dirdocs_microdesc.h"
#include "support/dirdocs/dirdocs_netstatus.h"
#include "support/loopback_daemon.h"
#include "support/script_process.h"
#include "support/temp_dir.h"
#include "support/vek_process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One request the directory saw: its request line and header lines.
struct dirclient_seen_request {
  std::string line;
  std::vector<std::string> headers;
};

std::vector<dirclient_seen_request> dirclient_requests(script_process &dir) {
  std::vector<dirclient_seen_request> seen;
  for (const std::string &l : dir.lines()) {
    if (l.rfind("REQUEST ", 0) == 0)
      seen.push_back({l.substr(8), {}});
    else if (l.rfind("HEADER ", 0) == 0 && !seen.empty())
      seen.back().headers.push_back(l.substr(7));
  }
  return seen;
}

// What a direct (not anonymized) request accepts, in order of preference.
std::string dirclient_accept_encoding() {
  std::string list;
  for (compress_method_t m :
       {LZMA_METHOD, ZSTD_METHOD, ZLIB_METHOD, GZIP_METHOD, NO_METHOD}) {
    if (vek_compress_supports_method(m))
      list += std::string(list.empty() ? "" : ", ") +
              compression_method_get_name(m);
  }
  return list;
}

std::string dirclient_hex(const std::string &raw) {
  std::string out(raw.size() * 2 + 1, '\0');
  base16_encode(out.data(), out.size(), raw.data(), raw.size());
  out.pop_back();
  return out;
}

// The microdescriptor digests of RELAYS as a fetch names them: sorted,
// base64, joined by "-".
std::string dirclient_microdesc_list(const std::vector<dirdocs_relay> &relays) {
  std::vector<std::string> digests;
  for (const dirdocs_relay &r : relays)
    digests.push_back(dirdocs_microdesc_digest(r));
  std::sort(digests.begin(), digests.end());
  std::string list;
  for (const std::string &d : digests) {
    char b64[BASE64_DIGEST256_LEN + 1];
    digest256_to_base64(b64, d.data());
    list += std::string(list.empty() ? "" : "-") + b64;
  }
  return list;
}

// The percentages of the "Bootstrapped" lines of LOG, in order.
std::vector<int> dirclient_bootstrap_percents(const std::string &log) {
  std::vector<int> percents;
  const std::string mark = "Bootstrapped ";
  for (size_t at = log.find(mark); at != std::string::npos;
       at = log.find(mark, at + 1))
    percents.push_back(atoi(log.c_str() + at + mark.size()));
  return percents;
}

TEST(DirclientDaemon, PublicRelayFetchesFromItsAuthority) {
  const time_t now = time(nullptr);
  const int dir_port = free_port();
  const std::vector<dirdocs_authority> auths =
      dirdocs_make_authorities(1, 12, uint16_t(dir_port));
  // The relays serve no directory documents: the authority is the only
  // directory the fetcher can ask.
  std::vector<dirdocs_relay> relays =
      dirdocs_make_keyed_relays(20, 31, now, false);
  for (dirdocs_relay &r : relays) {
    r.dir_port = 0;
    std::erase(r.flags, "V2Dir");
  }
  temp_dir scratch;
  const fs::path docs = scratch.sub("docs");
  fs::create_directories(docs);
  const std::string consensus = dirdocs_render(dirdocs_consensus(
      dirdocs_kind::consensus_md, auths, relays, now - 600));
  std::ofstream(docs / "consensus-microdesc", std::ios::binary) << consensus;
  std::ofstream(docs / "certs", std::ios::binary)
      << dirdocs_cached_certs(auths, now);
  std::ofstream(docs / "microdescs", std::ios::binary)
      << dirdocs_microdescs(relays);

  script_process dir("dir_http_server.py",
                     {"--port", std::to_string(dir_port), "--docs",
                      docs.string(), "--busy-first", "1"});
  ASSERT_EQ(dir_port, dir.port());
  loopback_daemon relay(scratch, "fetcher", true,
                        "DirCache 0\nTestingVekNetwork 1\n");
  {
    // The daemon's own authority line is replaced by the served one.
    std::string rc = slurp((relay.dir / "vekrc").string());
    rc.erase(rc.find("DirAuthority local"),
             rc.find('\n', rc.find("DirAuthority local")) -
                 rc.find("DirAuthority local") + 1);
    std::ofstream(relay.dir / "vekrc")
        << rc << dirdocs_dir_authority_lines(auths);
  }
  vek_process vek(relay.dir, relay.args({}), "dirclient.log");
  ASSERT_TRUE(vek.wait_log(
      "We now have enough directory information to build circuits.", 60s))
      << vek.log();
  const std::vector<dirclient_seen_request> seen = dirclient_requests(dir);

  // The first consensus request is refused as busy and asked again; the
  // consensus waits for its certificate; then every microdescriptor it
  // lists is asked for in one request, digests in sorted order.
  const std::string v3_hex = dirclient_hex(auths[0].keys->id_digest());
  const std::string consensus_line =
      "GET /vek/status-vote/current/consensus-microdesc/" +
      v3_hex.substr(0, 6) + ".z HTTP/1.0";
  const std::vector<std::string> expected_lines = {
      consensus_line, consensus_line,
      "GET /vek/keys/fp/" + v3_hex + " HTTP/1.0",
      "GET /vek/micro/d/" + dirclient_microdesc_list(relays) + ".z HTTP/1.0"};
  const std::vector<std::string> expected_headers = {
      "Host: 127.0.0.1:" + std::to_string(dir_port),
      "Accept-Encoding: " + dirclient_accept_encoding()};
  std::string all_seen;
  for (const dirclient_seen_request &r : seen)
    all_seen += r.line + "\n";
  ASSERT_EQ(expected_lines.size(), seen.size()) << all_seen;
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(seen[i].line);
    EXPECT_EQ(expected_lines[i], seen[i].line);
    EXPECT_EQ(expected_headers, seen[i].headers);
  }
  EXPECT_EQ(consensus, slurp((relay.data / "cached-microdesc-consensus")
                                 .string()));
  // Fetching over its authority's DirPort opens no OR connection, so the
  // directory phases wait for one: only the relay's own self-test link
  // may follow the start.
  const std::vector<int> phases = dirclient_bootstrap_percents(vek.log());
  ASSERT_FALSE(phases.empty()) << vek.log();
  EXPECT_EQ(0, phases[0]) << vek.log();
  if (phases.size() > 1) {
    EXPECT_EQ(5, phases[1]) << vek.log();
  }
  vek.signal(SIGTERM);
  EXPECT_EQ(0, vek.wait_exit(20s)) << vek.log();

  // Started again, it has enough from its cache and asks nothing.
  vek_process again(relay.dir, relay.args({}), "dirclient-again.log");
  ASSERT_TRUE(again.wait_log(
      "We now have enough directory information to build circuits.", 60s))
      << again.log();
  EXPECT_EQ(seen.size(), dirclient_requests(dir).size());
  again.signal(SIGTERM);
  EXPECT_EQ(0, again.wait_exit(20s)) << again.log();
}

}  // namespace
