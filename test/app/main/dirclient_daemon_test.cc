// A public relay with an empty cache fetches its directory information
// from its authority's DirPort (test/support/dir_http_server.py, serving
// generated documents and printing every request): the consensus (after
// one 503), the certificates it waits for, and the microdescriptors, until
// it has enough to build circuits. Every wait is bounded.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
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

// Needs the whole directory client: requests sent over DirPort
// connections and the consensus fetch planner.
TEST(DirclientDaemon, DISABLED_PublicRelayFetchesFromItsAuthority) {
  const time_t now = time(nullptr);
  const int dir_port = free_port();
  const std::vector<dirdocs_authority> auths =
      dirdocs_make_authorities(1, 12, uint16_t(dir_port));
  const std::vector<dirdocs_relay> relays =
      dirdocs_make_keyed_relays(20, 31, now, false);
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
                        "DirCache 0\nTestingVekNetwork 1\n"
                        "Log info file " +
                            (scratch.path() + "/info.log") + "\n");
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

  const std::string v3_hex = dirclient_hex(auths[0].keys->id_digest());
  const std::string consensus_line =
      "GET /vek/status-vote/current/consensus-microdesc/" +
      v3_hex.substr(0, 6) + ".z HTTP/1.0";
  const std::string host = "Host: 127.0.0.1:" + std::to_string(dir_port);
  const std::string accept = "Accept-Encoding: " + dirclient_accept_encoding();
  ASSERT_GE(seen.size(), 4u) << vek.log();
  // The first consensus request is refused as busy and asked again.
  EXPECT_EQ(consensus_line, seen[0].line);
  EXPECT_EQ(consensus_line, seen[1].line);
  for (const dirclient_seen_request &r : seen) {
    SCOPED_TRACE(r.line);
    ASSERT_GE(r.headers.size(), 2u);
    EXPECT_EQ(host, r.headers[0]);
    EXPECT_EQ(accept, r.headers[1]);
  }
  // The consensus waits for its certificate, then the microdescriptors
  // it lists are asked for.
  EXPECT_EQ(0u, seen[2].line.rfind("GET /vek/keys/fp/" + v3_hex, 0))
      << seen[2].line;
  size_t asked_mds = 0;
  for (size_t i = 3; i < seen.size(); ++i) {
    EXPECT_EQ(0u, seen[i].line.rfind("GET /vek/micro/d/", 0)) << seen[i].line;
    for (const dirdocs_relay &r : relays) {
      char b64[BASE64_DIGEST256_LEN + 1];
      digest256_to_base64(b64, dirdocs_microdesc_digest(r).data());
      asked_mds += seen[i].line.find(b64) != std::string::npos;
    }
  }
  EXPECT_EQ(relays.size(), asked_mds);
  EXPECT_EQ(consensus, slurp((relay.data / "cached-microdesc-consensus")
                                 .string()));
  vek.signal(SIGTERM);
  EXPECT_EQ(0, vek.wait_exit(20s)) << vek.log();
}

}  // namespace
