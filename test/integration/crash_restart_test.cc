// Killed at any moment, a daemon keeps what it promised and accepts
// nothing half-written. A relay of a private network and its client are
// killed with SIGKILL together, ten times, at random moments of their
// start-up: while the relay makes its signing and onion keys, while both
// save their state, fold a microdescriptor journal (each round appends
// one big enough to fold), and while the relay stores the consensus in
// its consensus cache. After each kill every file is read back with the
// daemon's own readers: the keys are the same bytes as before (once
// made), the state parses, the consensus parses, every microdescriptor of
// the consensus is still in the cache or its journal, and each stored
// consensus matches its digests. After the last round both start for good,
// the client bootstraps and fetches a page byte for byte, and every
// process exits cleanly on TERM. The seed of the kill moments is printed
// with any failure.
#include <algorithm>
#include <csignal>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>

#include "app/config/statefile_internal.h"
#include "app/config/statefile.h"
#include "feature/dirparse/microdesc_parse.h"
#include "feature/dirparse/ns_parse.h"
#include "feature/nodelist/microdesc.h"
#include "feature/nodelist/microdesc_st.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/networkstatus_st.h"
#include "feature/nodelist/routerstatus_st.h"
#include "feature/nodelist/vekcert.h"
#include "integration/testnet_fixture.h"
#include "lib/compress/compress.h"
#include "lib/confmgt/confmgt.h"
#include "lib/encoding/confline.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/crypt_ops/crypto_format.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/binascii.h"
#include "lib/fs/mmap.h"
#include "lib/log/log.h"
#include "lib/storagedir/storagedir.h"

namespace testnet {
namespace {

constexpr int kRounds = 10;
// Start-up, from the first line to the consensus stored in the consensus
// cache, takes about three seconds under the sanitizers; the kills fall
// anywhere in it and a little after.
constexpr int kLatestKillMs = 3500;
// A journal at least this long, mostly copies of what the cache already
// holds, is folded into the cache at start-up.
constexpr size_t kJournalToFold = 20 * 1024;

// Key files the generator wrote: never rewritten.
const char *const kGivenKeys[] = {"secret_id_key", "ed25519_master_id_secret_key",
                                  "ed25519_master_id_public_key",
                                  "secret_onion_key_ntor"};
// Key files the relay makes at its first start.
const char *const kMadeKeys[] = {"ed25519_signing_secret_key",
                                 "ed25519_signing_cert", "secret_onion_key"};

// "" when the key file NAME under KEYDIR loads with the daemon's reader.
std::string key_problem(const fs::path &keydir, const std::string &name) {
  const std::string path = (keydir / name).string();
  if (name == "secret_id_key" || name == "secret_onion_key") {
    crypto_pk_t *pk = crypto_pk_new();
    const int r = crypto_pk_read_private_key_from_filename(pk, path.c_str());
    crypto_pk_free(pk);
    return r == 0 ? "" : name + " does not load";
  }
  if (name == "secret_onion_key_ntor") {
    curve25519_keypair_t kp;
    char *tag = nullptr;
    const int r = curve25519_keypair_read_from_file(&kp, &tag, path.c_str());
    vek_free(tag);
    return r == 0 ? "" : name + " does not load";
  }
  if (name.ends_with("_public_key")) {
    ed25519_public_key_t pub;
    char *tag = nullptr;
    const int r = ed25519_pubkey_read_from_file(&pub, &tag, path.c_str());
    vek_free(tag);
    return r == 0 ? "" : name + " does not load";
  }
  if (name.ends_with("_secret_key")) {
    ed25519_secret_key_t sec;
    char *tag = nullptr;
    const int r = ed25519_seckey_read_from_file(&sec, &tag, path.c_str());
    vek_free(tag);
    return r == 0 ? "" : name + " does not load";
  }
  uint8_t body[1024];
  char *tag = nullptr;
  const ssize_t n = crypto_read_tagged_contents_from_file(
      path.c_str(), "ed25519v1-cert", &tag, body, sizeof(body));
  vek_free(tag);
  vek_cert_t *cert = n > 0 ? vek_cert_parse(body, size_t(n)) : nullptr;
  const bool ok = cert != nullptr;
  vek_cert_free(cert);
  return ok ? "" : name + " does not parse";
}

// The digests of the microdescriptors in TEXT (annotations allowed).
std::set<std::string> microdesc_digests(const std::string &text) {
  std::set<std::string> out;
  smartlist_t *mds = microdescs_parse_from_string(
      text.data(), text.data() + text.size(), 1, SAVED_NOWHERE, nullptr);
  for (int i = 0; i < smartlist_len(mds); ++i) {
    auto *md = static_cast<microdesc_t *>(smartlist_get(mds, i));
    out.insert(std::string(md->digest, DIGEST256_LEN));
    microdesc_free(md);
  }
  smartlist_free(mds);
  return out;
}

// Upper-case hex of the SHA3-256 digest of TEXT.
std::string sha3_hex(const std::string &text) {
  char digest[DIGEST256_LEN];
  char hex[2 * DIGEST256_LEN + 1];
  crypto_digest256(digest, text.data(), text.size(), DIGEST_SHA3_256);
  base16_encode(hex, sizeof(hex), digest, sizeof(digest));
  return hex;
}

// "" when the consensus cache under DIR holds only whole documents: each
// file's labels parse, its body matches its digest label, and uncompressed
// it matches the uncompressed digest and parses as a consensus.
std::string consensus_cache_problem(const fs::path &dir) {
  if (!fs::exists(dir))
    return "";
  std::string problems;
  // Opening it removes what an interrupted save left behind, as the
  // daemon's own cache does.
  storage_dir_t *store = storage_dir_new(dir.c_str(), 1000);
  if (!store)
    return "the consensus cache does not open\n";
  const smartlist_t *names = storage_dir_list(store);
  for (int i = 0; i < smartlist_len(names); ++i) {
    const std::string name = static_cast<const char *>(smartlist_get(names, i));
    config_line_t *labels = nullptr;
    const uint8_t *data = nullptr;
    size_t size = 0;
    vek_mmap_t *map =
        storage_dir_map_labeled(store, name.c_str(), &labels, &data, &size);
    if (!map) {
      problems += name + ": the labels do not parse\n";
      continue;
    }
    const auto label = [&](const char *key) -> std::string {
      const config_line_t *l = config_line_find(labels, key);
      return l ? l->value : "";
    };
    const std::string body(reinterpret_cast<const char *>(data), size);
    if (label("sha3-digest") != sha3_hex(body)) {
      problems += name + ": the body does not match its digest\n";
    } else {
      char *plain = nullptr;
      size_t plain_len = 0;
      const compress_method_t method =
          detect_compression_method(body.data(), body.size());
      if (method == NO_METHOD) {
        plain = vek_strndup(body.data(), body.size());
        plain_len = body.size();
      }
      if (!plain && vek_uncompress(&plain, &plain_len, body.data(),
                                   body.size(), method, 1, LOG_WARN) < 0) {
        problems += name + ": does not uncompress\n";
      } else {
        if (label("sha3-digest-uncompressed") !=
            sha3_hex(std::string(plain, plain_len)))
          problems += name + ": the document does not match its digest\n";
        networkstatus_t *ns = networkstatus_parse_vote_from_string(
            plain, plain_len, nullptr, NS_TYPE_CONSENSUS);
        if (!ns)
          problems += name + ": the document does not parse\n";
        networkstatus_vote_free(ns);
      }
      vek_free(plain);
    }
    config_free_lines(labels);
    vek_munmap_file(map);
  }
  storage_dir_free(store);
  return problems;
}

class CrashRestart : public testing::Test {
 protected:
  void SetUp() override {
    dirdocs_testnet_request req;
    req.dir = fs::path(scratch_.path()) / "net";
    ASSERT_EQ("", dirdocs_make_testnet(req, &docs_));
    ASSERT_GT(http_.port(), 0);
    const dirdocs_testnet::process &victim = docs_.relays[0];
    for (const char *name : kGivenKeys)
      keys_[name] = file_bytes(victim.data_dir / "keys" / name);
    const std::string consensus =
        file_bytes(victim.data_dir / "cached-microdesc-consensus");
    networkstatus_t *ns = networkstatus_parse_vote_from_string(
        consensus.data(), consensus.size(), nullptr, NS_TYPE_CONSENSUS);
    ASSERT_NE(nullptr, ns);
    for (int i = 0; i < smartlist_len(ns->routerstatus_list); ++i)
      listed_.insert(std::string(
          static_cast<routerstatus_t *>(
              smartlist_get(ns->routerstatus_list, i))
              ->descriptor_digest,
          DIGEST256_LEN));
    networkstatus_vote_free(ns);
    for (size_t i = 1; i < docs_.relays.size(); ++i)
      others_.push_back(start_daemon(docs_.relays[i]));
  }

  void TearDown() override {
    for (auto &p : others_)
      p->signal(SIGTERM);
    for (auto &p : others_)
      EXPECT_EQ(0, p->wait_exit(20s)) << p->log();
  }

  // Appends to the journal of DIR copies of its cache's microdescriptors,
  // as if they had been fetched again, until it is long enough to fold.
  static void grow_journal(const fs::path &dir) {
    const std::string cached = file_bytes(dir / "cached-microdescs");
    const fs::path journal = dir / "cached-microdescs.new";
    std::string more = file_bytes(journal);
    if (cached.empty())
      return;
    while (more.size() < kJournalToFold)
      more += cached;
    std::ofstream(journal, std::ios::binary | std::ios::trunc) << more;
  }

  // What is wrong with the files of PROCESS after a kill ("" when
  // nothing).
  std::string problems(const dirdocs_testnet::process &process) {
    const fs::path dir = process.data_dir;
    std::string out;
    const bool relay = &process != &docs_.client;
    if (relay) {
      for (const char *name : kGivenKeys)
        if (file_bytes(dir / "keys" / name) != keys_[name])
          out += std::string(name) + " changed\n";
      bool all_made = true;
      for (const char *name : kMadeKeys) {
        const fs::path path = dir / "keys" / name;
        if (!fs::exists(path)) {
          all_made = false;
          if (keys_.count(name))
            out += std::string(name) + " vanished\n";
          continue;
        }
        if (std::string p = key_problem(dir / "keys", name); !p.empty())
          out += p + "\n";
        else if (keys_.count(name) && file_bytes(path) != keys_[name])
          out += std::string(name) + " changed\n";
      }
      // Once the relay has made all its keys, they are kept as they are.
      if (all_made && out.empty())
        for (const char *name : kMadeKeys)
          keys_.emplace(name, file_bytes(dir / "keys" / name));
      for (const char *name : kGivenKeys)
        if (std::string p = key_problem(dir / "keys", name); !p.empty())
          out += p + "\n";
      out += consensus_cache_problem(dir / "diff-cache");
      const std::string fingerprint = file_bytes(dir / "fingerprint");
      if (!fingerprint.empty() &&
          fingerprint != process.name + " " + process.fingerprint + "\n")
        out += "fingerprint is \"" + fingerprint + "\"\n";
    }
    if (fs::exists(dir / "state")) {
      bool split_failed = false;
      or_state_t *state =
          or_state_parse(file_bytes(dir / "state").c_str(), &split_failed);
      if (!state)
        out += "the state file does not parse\n";
      config_free(get_state_mgr(), state);
    }
    const std::string consensus =
        file_bytes(dir / "cached-microdesc-consensus");
    networkstatus_t *ns = networkstatus_parse_vote_from_string(
        consensus.data(), consensus.size(), nullptr, NS_TYPE_CONSENSUS);
    if (!ns)
      out += "the cached consensus does not parse\n";
    networkstatus_vote_free(ns);
    std::set<std::string> kept =
        microdesc_digests(file_bytes(dir / "cached-microdescs"));
    kept.merge(microdesc_digests(file_bytes(dir / "cached-microdescs.new")));
    for (const std::string &d : listed_)
      if (!kept.count(d))
        out += "a listed microdescriptor was lost\n";
    return out;
  }

  temp_dir scratch_;
  temp_dir site_;
  http_fixture http_{site_.path(), 300};
  dirdocs_testnet docs_;
  scoped_options options_;
  std::map<std::string, std::string> keys_;  // key file -> bytes kept
  std::set<std::string> listed_;  // microdescriptor digests listed
  std::vector<std::unique_ptr<vek_process>> others_;
};

TEST_F(CrashRestart, RelayAndClientKilledDuringStartUpKeepEverything) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("kill moments seeded with " + std::to_string(seed));
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> moment(0, kLatestKillMs);
  const dirdocs_testnet::process &relay = docs_.relays[0];
  const dirdocs_testnet::process &client = docs_.client;
  for (int round = 0; round < kRounds; ++round) {
    const int relay_ms = moment(gen);
    const int client_ms = moment(gen);
    SCOPED_TRACE("round " + std::to_string(round) + ": relay killed after " +
                 std::to_string(relay_ms) + " ms, client after " +
                 std::to_string(client_ms) + " ms");
    grow_journal(relay.data_dir);
    grow_journal(client.data_dir);
    auto r = start_daemon(relay, "stdout-" + std::to_string(round) + ".log");
    auto c = start_daemon(client, "stdout-" + std::to_string(round) + ".log");
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::pair<int, vek_process *>> kills = {{relay_ms, r.get()},
                                                        {client_ms, c.get()}};
    std::sort(kills.begin(), kills.end());
    for (auto &[ms, p] : kills) {
      // The moment of the crash is what is under test, not an event.
      std::this_thread::sleep_until(start + std::chrono::milliseconds(ms));
      // A start-up that failed by itself is a fault too.
      ASSERT_TRUE(p->running()) << p->log();
      p->signal(SIGKILL);
      EXPECT_EQ(128 + SIGKILL, p->wait_exit(60s));
    }
    EXPECT_EQ("", problems(relay));
    EXPECT_EQ("", problems(client));
    if (HasFailure())
      return;
  }

  // Now for good: the client bootstraps and carries a page.
  // The log holds the killed rounds too, some of which bootstrapped.
  const size_t log_from = file_bytes(client.data_dir / "notice.log").size();
  auto r = start_daemon(relay);
  auto c = start_daemon(client);
  ASSERT_TRUE(wait_bootstrapped(client, 60s, log_from))
      << file_bytes(client.data_dir / "notice.log");
  const std::string page = random_bytes(64 * 1024);
  site_.put("page.bin", page);
  // The relay may still be starting when the client picks it for its
  // first circuit: a few tries, each one whole.
  int status = -1;
  std::string got;
  for (int attempt = 0; attempt < 3 && status != 0; ++attempt)
    got = curl_via(client.port,
                   "http://127.0.0.1:" + std::to_string(http_.port()) +
                       "/page.bin",
                   &status);
  EXPECT_EQ(0, status) << got.substr(0, 300);
  EXPECT_TRUE(got == page);
  for (vek_process *p : {c.get(), r.get()}) {
    p->signal(SIGTERM);
    EXPECT_EQ(0, p->wait_exit(20s)) << p->log();
  }
  for (const dirdocs_testnet::process *p : {&relay, &client}) {
    const std::string notice = file_bytes(p->data_dir / "notice.log");
    EXPECT_EQ(std::string::npos, notice.find("[err]")) << notice;
    EXPECT_EQ(std::string::npos, notice.find("Bug:")) << notice;
  }
  EXPECT_EQ("", problems(relay));
  EXPECT_EQ("", problems(client));
  // What the rounds were meant to interrupt did happen: the relay made
  // its keys and stored the consensus, and both folded their journals.
  for (const char *name : kMadeKeys)
    EXPECT_EQ(1u, keys_.count(name)) << name;
  EXPECT_FALSE(fs::is_empty(relay.data_dir / "diff-cache"));
  for (const dirdocs_testnet::process *p : {&relay, &client})
    EXPECT_LT(fs::file_size(p->data_dir / "cached-microdescs.new"),
              kJournalToFold)
        << p->name;
}

}  // namespace
}  // namespace testnet
