// Directory authorities as processes. Three v3 authorities on loopback
// (keysets written with the test certificate maker, ten-second voting
// rounds) start once for the whole program, in SetUpTestSuite, and run
// until TearDownTestSuite; each test reads them as they are. Two vek
// relays join and are tested for reachability; uploads are judged, pinned
// and measured (auth1 votes from a bandwidth file). Later cases that change
// the network (bad uploads, a rejecting reload) go last.
// Stock curl fetches what the authorities serve.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/config/config.h"
#include "app/config/config_test_util.h"
#include "feature/dirauth/shared_random.h"
#include "feature/dirparse/ns_parse.h"
#include "feature/nodelist/authority_cert_st.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/networkstatus_voter_info_st.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_format.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/binascii.h"
#include "support/authcert_maker.h"
#include "support/authority_vekrc.h"
#include "support/command_output.h"
#include "support/dirdocs/dirdocs_routerdesc.h"
#include "support/held_port.h"
#include "support/log_capture.h"
#include "support/scoped_options.h"
#include "support/temp_dir.h"
#include "support/vek_process.h"
#include "support/wait_until.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string hex_digest_of(crypto_pk_t *key) {
  char digest[DIGEST_LEN];
  EXPECT_EQ(0, crypto_pk_get_digest(key, digest));
  char hex[HEX_DIGEST_LEN + 1];
  base16_encode(hex, sizeof(hex), digest, DIGEST_LEN);
  return hex;
}

void write_file(const fs::path &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// One authority's keys, ports and directory.
struct authority {
  std::string nickname;
  fs::path dir;
  test_authority v3;         // v3 identity and signing key
  crypto_pk_t *identity = nullptr;  // relay identity; owned
  held_port or_hold, dir_hold;
  std::unique_ptr<vek_process> proc;

  ~authority() { crypto_pk_free(identity); }
  std::string fingerprint() const { return hex_digest_of(identity); }
  int dir_port() const { return dir_hold.port(); }
  std::string dir_authority_line() const {
    return "DirAuthority " + nickname + " orport=" +
           std::to_string(or_hold.port()) + " v3ident=" + v3.id_hex() +
           " 127.0.0.1:" + std::to_string(dir_port()) + " " + fingerprint() +
           "\n";
  }
  // Writes the relay identity and the v3 keyset into DIR/keys.
  void write_keys() {
    fs::create_directories(dir / "keys");
    fs::permissions(dir, fs::perms::owner_all);
    fs::permissions(dir / "keys", fs::perms::owner_all);
    identity = crypto_pk_new();
    ASSERT_EQ(0, crypto_pk_generate_key(identity));
    ASSERT_EQ(0, crypto_pk_write_private_key_to_filename(
                     identity, (dir / "keys/secret_id_key").c_str()));
    ASSERT_EQ(0, crypto_pk_write_private_key_to_filename(
                     v3.signing(),
                     (dir / "keys/authority_signing_key").c_str()));
    write_file(dir / "keys/authority_certificate", make_authcert(v3));
  }
};

// The configuration of an authority voting every ten seconds, with
// EXTRA lines.
std::string authority_config(const authority &a,
                             const std::string &dir_authorities,
                             const std::string &extra = "") {
  return voting_authority_vekrc(
      a.nickname, a.dir, a.or_hold.port(), a.dir_port(), dir_authorities,
      "Log notice stdout\n"
      "Log [dirserv]info file " + (a.dir / "dirserv.log").string() + "\n" +
          extra);
}

// A shared-random run is 24 rounds of ten seconds.
constexpr time_t kSrRun = 240;

std::string utc_time(time_t t) {
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[32];
  strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

std::string base64_of(const std::string &bytes) {
  char buf[64];
  const int n = base64_encode(buf, sizeof(buf), bytes.data(), bytes.size(), 0);
  return std::string(buf, size_t(n));
}

// The start of an "sr-state" for the run going on, with the values
// PREVIOUS and CURRENT ("" for none); *VALID_AFTER gets the round it was
// prepared for. A start in a run's last 30 seconds waits for the next run,
// so that a test sees the seeded run.
std::string seeded_sr_state(const std::string &previous,
                            const std::string &current, time_t *valid_after) {
  time_t now = time(nullptr);
  if (now % kSrRun >= kSrRun - 30) {
    // The next run starts at a moment of the clock: nothing to poll for.
    std::this_thread::sleep_for(std::chrono::seconds(kSrRun - now % kSrRun));
    now = time(nullptr);
  }
  *valid_after = now - now % 10;
  std::string text = "Version 1\nValidAfter " + utc_time(*valid_after) +
                     "\nValidUntil " + utc_time(now - now % kSrRun + kSrRun) +
                     "\n";
  if (!previous.empty())
    text += "SharedRandPreviousValue " + previous + "\n";
  if (!current.empty())
    text += "SharedRandCurrentValue " + current + "\n";
  return text;
}

// A's own "Commit" line with its reveal, made at TS: a state seeded with
// it has a commit to show in either phase.
std::string own_commit_line(const authority &a, time_t ts) {
  authority_cert_t cert{};
  cert.identity_key = a.v3.identity();
  sr_commit_t *c = sr_generate_our_commit(ts, &cert);
  EXPECT_NE(nullptr, c);
  if (!c)
    return "";
  const std::string line = std::string("Commit 1 sha3-256 ") +
                           c->rsa_identity_hex + " " + c->encoded_commit +
                           " " + c->encoded_reveal + "\n";
  sr_commit_free(c);
  return line;
}

// The field that follows PREFIX at the start of a line of TEXT, or "".
std::string field_after(const std::string &text, const std::string &prefix) {
  const size_t at = text.find(prefix);
  if (at == std::string::npos || (at && text[at - 1] != '\n'))
    return "";
  const size_t from = at + prefix.size();
  return text.substr(from, text.find_first_of(" \n", from) - from);
}

class AuthorityNetwork : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    crypto_early_init();
    dir_ = new temp_dir();
    auths_ = new std::vector<std::unique_ptr<authority>>();
    std::string lines;
    for (int i = 0; i < 3; ++i) {
      auto a = std::make_unique<authority>();
      a->nickname = "auth" + std::to_string(i);
      a->dir = fs::path(dir_->path()) / a->nickname;
      a->write_keys();
      lines += a->dir_authority_line();
      auths_->push_back(std::move(a));
    }
    dir_authority_lines_ = lines;
    // One relay that is uploaded later, measured by auth1's scanner file.
    relay_ = new dirdocs_relay_keys();
    bwfile_ = std::to_string(time(nullptr)) +
              "\nversion=1.4.0\nsoftware=scanner\n=====\nbw=777 node_id=$" +
              relay_->id_hex() + "\n";
    write_file((*auths_)[1]->dir / "bwfile", bwfile_);
    time_t sr_round = 0;
    const std::string sr_state =
        seeded_sr_state(srv_previous_, srv_current_, &sr_round);
    for (auto &a : *auths_) {
      write_file(a->dir / "sr-state",
                 sr_state + own_commit_line(*a, sr_round));
      const std::string extra =
          a->nickname == "auth1"
              ? "V3BandwidthsFile " + (a->dir / "bwfile").string() + "\n"
              : "";
      write_file(a->dir / "vekrc", authority_config(*a, lines, extra));
      a->or_hold.release();
      a->dir_hold.release();
      a->proc = std::make_unique<vek_process>(
          a->dir, std::vector<std::string>{"-f", (a->dir / "vekrc").string()},
          "vek.log");
    }
  }
  static void TearDownTestSuite() {
    // Diff and compression jobs still queued are withdrawn at exit, so
    // a busy directory cache stops as soon as its running jobs end.
    for (auto &a : *auths_)
      a->proc->signal(SIGTERM);
    for (auto &a : *auths_)
      EXPECT_EQ(0, a->proc->wait_exit(30s)) << a->proc->log();
    delete auths_;
    delete dir_;
    delete relay_;
  }
  static temp_dir *dir_;
  static std::vector<std::unique_ptr<authority>> *auths_;
  static std::string dir_authority_lines_;
  static dirdocs_relay_keys *relay_;
  static std::string bwfile_;
  // The shared-random values of the seeded state, as the lines write them.
  static inline const std::string srv_previous_ =
      "1 " + base64_of(std::string(32, 'p'));
  static inline const std::string srv_current_ =
      "2 " + base64_of(std::string(32, 'c'));
};

temp_dir *AuthorityNetwork::dir_ = nullptr;
std::vector<std::unique_ptr<authority>> *AuthorityNetwork::auths_ = nullptr;
std::string AuthorityNetwork::dir_authority_lines_;
dirdocs_relay_keys *AuthorityNetwork::relay_ = nullptr;
std::string AuthorityNetwork::bwfile_;

// The body curl gets for PATH from the directory port PORT ("" on error).
std::string fetch(int port, const std::string &path) {
  int status = -1;
  const std::string out = run_output(
      "curl -s -f --max-time 5 http://127.0.0.1:" + std::to_string(port) +
          path,
      &status);
  return status == 0 ? out : "";
}

// What PATH serves once it serves something that PRED accepts, fetched
// twice a second for LIMIT at most; the last body fetched otherwise.
template <typename Pred>
std::string fetch_until(int port, const std::string &path, Pred pred,
                        std::chrono::milliseconds limit) {
  std::string body;
  (void)wait_until(
      "a body of " + path + " as awaited",
      [&] {
        body = fetch(port, path);
        return !body.empty() && pred(body);
      },
      limit, 500ms);
  return body;
}

TEST_F(AuthorityNetwork, EveryAuthorityServesTheRoundsThreeVotes) {
  for (auto &a : *auths_) {
    ASSERT_TRUE(a->proc->wait_log("Vote posted.", 30s)) << a->proc->log();
  }
  // After a publication, "current" is the round just voted; look until
  // one fetch of all nine sees every vote everywhere, the same bytes.
  bool complete = false;
  std::vector<std::string> votes;
  (void)wait_until("every vote served everywhere", [&] {
    complete = true;
    votes.clear();
    for (auto &from : *auths_) {
      for (auto &a : *auths_) {
        const std::string vote = fetch(
            a->dir_port(), "/vek/status-vote/current/" + from->v3.id_hex());
        if (vote.empty() ||
            (votes.size() % 3 && vote != votes.back())) {
          complete = false;
          break;
        }
        votes.push_back(vote);
      }
      if (!complete)
        break;
    }
    return complete;
  }, 30s, 500ms);
  ASSERT_TRUE(complete) << (*auths_)[0]->proc->log();
  // The parser reads the options of this process (which must allow
  // testing-network rounds) and logs.
  log_capture logs;
  options_mgr_for_test();
  or_options_t *options = options_new();
  options_init(options);
  options->TestingVekNetwork = 1;  // ten-second rounds
  scoped_options installed(options, scoped_options::owned);
  for (size_t i = 0; i < votes.size(); i += 3) {
    networkstatus_t *ns = networkstatus_parse_vote_from_string(
        votes[i].data(), votes[i].size(), nullptr, NS_TYPE_VOTE);
    EXPECT_NE(nullptr, ns);
    if (!ns)
      continue;
    const auto *voter = static_cast<const networkstatus_voter_info_t *>(
        smartlist_get(ns->voters, 0));
    char hex[HEX_DIGEST_LEN + 1];
    base16_encode(hex, sizeof(hex), voter->identity_digest, DIGEST_LEN);
    EXPECT_EQ((*auths_)[i / 3]->v3.id_hex(), hex);
    networkstatus_vote_free(ns);
  }
}

// The status line and body curl gets for POSTing BODY to "/vek/" at PORT.
std::string post_descriptor(int port, const fs::path &scratch,
                            const std::string &body) {
  write_file(scratch, body);
  int status = -1;
  return run_output("curl -s -i --max-time 5 --data-binary @" +
                        scratch.string() + " http://127.0.0.1:" +
                        std::to_string(port) + "/vek/",
                    &status);
}

// The descriptor of KEYS as a relay at an ORPort nobody serves.
std::string relay_descriptor(const dirdocs_relay_keys &keys, uint16_t port) {
  dirdocs_routerdesc_fields f;
  f.nickname = "uploaded";
  f.platform = "Vek 0.4.9.18 on Linux";
  f.or_port = port;
  f.published = time(nullptr) - 60;
  return dirdocs_routerdesc(keys, f);
}

// Polls auth A's own current vote until PRED holds for it (30 s at most);
// the last vote seen.
template <typename Pred>
std::string wait_vote(const authority &a, Pred pred) {
  return fetch_until(a.dir_port(), "/vek/status-vote/current/authority",
                     pred, 30s);
}

TEST_F(AuthorityNetwork, VotesCarryTheSharedRandomLinesOfTheState) {
  for (auto &a : *auths_) {
    SCOPED_TRACE(a->nickname);
    const std::string own = "shared-rand-commit 1 sha3-256 " + a->v3.id_hex() +
                            " ";
    // The vote and the file agree on our commit unless a new run began
    // between the two reads.
    std::string vote, commit, file_commit;
    for (int attempt = 0; attempt < 3 && (commit.empty() || commit != file_commit);
         ++attempt) {
      vote = wait_vote(*a, [&own](const std::string &v) {
        return v.find("\n" + own) != std::string::npos;
      });
      commit = field_after(vote, own);
      file_commit = field_after(slurp((a->dir / "sr-state").string()),
                                "Commit 1 sha3-256 " + a->v3.id_hex() + " ");
    }
    ASSERT_FALSE(commit.empty()) << vote;
    EXPECT_EQ(file_commit, commit);
    EXPECT_EQ(56u, commit.size());
    // Participation first, then the commits, then the values: the seeded
    // ones, or after a run boundary the current one moved to previous.
    const size_t participate = vote.find("\nshared-rand-participate\n");
    ASSERT_NE(std::string::npos, participate) << vote;
    EXPECT_LT(participate, vote.find("\nshared-rand-commit "));
    const std::string seeded =
        "\nshared-rand-previous-value " + srv_previous_ +
        "\nshared-rand-current-value " + srv_current_ + "\n";
    const std::string rotated =
        "\nshared-rand-previous-value " + srv_current_ + "\n";
    EXPECT_TRUE(vote.find(seeded) != std::string::npos ||
                vote.find(rotated) != std::string::npos)
        << vote;
    EXPECT_LT(vote.find("\nshared-rand-"), vote.find("\ndir-key-certificate"));
  }
}

// Every authority voted the same values, so the consensus they publish
// carries them: previous first, both before the first authority section.
TEST_F(AuthorityNetwork, ConsensusCarriesTheValuesTheVotesAgreeOn) {
  for (auto &a : *auths_) {
    SCOPED_TRACE(a->nickname);
    ASSERT_TRUE(a->proc->wait_log("Published ns consensus", 60s))
        << a->proc->log();
    // The directory cache serves it once it has stored it, a moment after
    // the publication.
    const std::string consensus =
        fetch_until(a->dir_port(), "/vek/status-vote/current/consensus",
                    [](const std::string &) { return true; }, 30s);
    ASSERT_FALSE(consensus.empty());
    const size_t previous = consensus.find("\nshared-rand-previous-value ");
    const size_t current = consensus.find("\nshared-rand-current-value ");
    ASSERT_NE(std::string::npos, previous) << consensus;
    ASSERT_NE(std::string::npos, current) << consensus;
    EXPECT_LT(previous, current);
    EXPECT_LT(current, consensus.find("\ndir-source "));
    // The seeded values, or after a run boundary the seeded current one
    // as previous.
    const std::string previous_line =
        consensus.substr(previous + 1, consensus.find('\n', previous + 1) -
                                           previous - 1);
    EXPECT_TRUE(previous_line == "shared-rand-previous-value " + srv_previous_ ||
                previous_line == "shared-rand-previous-value " + srv_current_)
        << previous_line;
  }
}

TEST_F(AuthorityNetwork, RelaysThatJoinAreReachedAndVotedRunning) {
  struct relay_proc {
    fs::path dir;
    held_port or_hold;
    std::unique_ptr<vek_process> proc;
  };
  std::vector<std::unique_ptr<relay_proc>> relays;
  for (int i = 1; i <= 2; ++i) {
    auto r = std::make_unique<relay_proc>();
    r->dir = fs::path(dir_->path()) / ("relay" + std::to_string(i));
    fs::create_directories(r->dir);
    fs::permissions(r->dir, fs::perms::owner_all);
    write_file(r->dir / "vekrc",
               "DataDirectory " + r->dir.string() + "\nNickname relay" +
                   std::to_string(i) +
                   "\nTestingVekNetwork 1\nAddress 127.0.0.1\n"
                   "ORPort 127.0.0.1:" + std::to_string(r->or_hold.port()) +
                   "\nSocksPort 0\nExitRelay 0\nAssumeReachable 1\n"
                   "Log notice stdout\n" + dir_authority_lines_);
    r->or_hold.release();
    r->proc = std::make_unique<vek_process>(
        r->dir, std::vector<std::string>{"-f", (r->dir / "vekrc").string()},
        "vek.log");
    relays.push_back(std::move(r));
  }
  const authority &a = *(*auths_)[0];
  const fs::path dirserv_log = a.dir / "dirserv.log";
  for (int i = 1; i <= 2; ++i) {
    const std::string nick = "relay" + std::to_string(i);
    bool reached = false;
    (void)wait_until("the reachability of " + nick, [&] {
      const std::string log = slurp(dirserv_log.string());
      const size_t at = log.find("Found router ");
      for (size_t p = at; p != std::string::npos;
           p = log.find("Found router ", p + 1)) {
        const std::string line = log.substr(p, log.find('\n', p) - p);
        if (line.find(nick) != std::string::npos &&
            line.find("to be reachable") != std::string::npos)
          reached = true;
      }
      return reached;
    }, 60s, 500ms);
    EXPECT_TRUE(reached) << nick << "\n" << relays[i - 1]->proc->log();
  }
  // The next vote lists both as Running and Valid, with the Ed25519
  // identity their descriptors name.
  const std::string vote = wait_vote(a, [](const auto &v) {
    for (const char *nick : {"relay1", "relay2"}) {
      const size_t at = v.find(std::string("\nr ") + nick + " ");
      if (at == std::string::npos)
        return false;
      const size_t s = v.find("\ns ", at);
      const std::string flags = v.substr(s, v.find('\n', s + 1) - s);
      if (flags.find(" Running") == std::string::npos ||
          flags.find(" Valid") == std::string::npos)
        return false;
    }
    return true;
  });
  for (int i = 1; i <= 2; ++i) {
    SCOPED_TRACE(i);
    const std::string nick = "relay" + std::to_string(i);
    const size_t at = vote.find("\nr " + nick + " ");
    ASSERT_NE(std::string::npos, at) << vote;
    const std::string entry = vote.substr(at, vote.find("\nm ", at) - at);
    EXPECT_NE(std::string::npos, entry.find(" Running")) << entry;
    EXPECT_NE(std::string::npos, entry.find(" Valid")) << entry;
    const std::string fp_ed =
        slurp((relays[i - 1]->dir / "fingerprint-ed25519").string());
    const std::string ed = fp_ed.substr(fp_ed.find(' ') + 1, 43);
    EXPECT_NE(std::string::npos, entry.find("\nid ed25519 " + ed + "\n"))
        << entry << fp_ed;
    // The authority pinned the pair: a 71-character journal line.
    const std::string fp =
        slurp((relays[i - 1]->dir / "fingerprint").string());
    char rsa[DIGEST_LEN];
    ASSERT_EQ(DIGEST_LEN, base16_decode(rsa, sizeof(rsa),
                                        fp.data() + fp.find(' ') + 1,
                                        HEX_DIGEST_LEN));
    char rsa_b64[BASE64_DIGEST_LEN + 1];
    digest_to_base64(rsa_b64, rsa);
    EXPECT_NE(std::string::npos,
              slurp((a.dir / "key-pinning-journal").string())
                  .find("\n" + std::string(rsa_b64) + " " + ed + "\n"));
  }
  for (auto &r : relays) {
    r->proc->signal(SIGTERM);
    EXPECT_EQ(0, r->proc->wait_exit(30s)) << r->proc->log();
  }
}

TEST_F(AuthorityNetwork, UploadsAreJudgedPinnedMeasuredAndRefused) {
  held_port nobody;  // an ORPort nobody serves
  const std::string desc = relay_descriptor(*relay_, nobody.port());
  for (auto &a : *auths_) {
    const std::string answer =
        post_descriptor(a->dir_port(), a->dir / "upload", desc);
    // An authority that fetched it meanwhile, named in another's vote,
    // already has it.
    EXPECT_TRUE(answer.starts_with("HTTP/1.0 200 Descriptor accepted\r\n") ||
                (answer.starts_with("HTTP/1.0 200 ") &&
                 answer.find("\r\nX-Descriptor-Not-New: Yes\r\n") !=
                     std::string::npos))
        << answer;
  }
  // The pin is journalled as one 71-character line.
  char ed_b64[ED25519_BASE64_LEN + 1];
  ed25519_public_to_base64(ed_b64, &relay_->master().pubkey);
  char rsa_b64[BASE64_DIGEST_LEN + 1];
  digest_to_base64(rsa_b64, relay_->id_digest().data());
  const std::string pin = std::string(rsa_b64) + " " + ed_b64 + "\n";
  EXPECT_EQ(72u, pin.size());
  EXPECT_NE(std::string::npos,
            slurp(((*auths_)[0]->dir / "key-pinning-journal").string())
                .find("\n" + pin));

  // Every vote lists it with its Ed25519 identity, never Running; auth1
  // measured it and says what its file was.
  const std::string r_line = "\nr uploaded ";
  const std::string vote1 = wait_vote(*(*auths_)[1], [&](const auto &v) {
    return v.find(r_line) != std::string::npos;
  });
  const size_t at = vote1.find(r_line);
  ASSERT_NE(std::string::npos, at) << vote1;
  const std::string entry = vote1.substr(at, vote1.find("\nm ", at) - at);
  EXPECT_NE(std::string::npos,
            entry.find(std::string("\nid ed25519 ") + ed_b64 + "\n"));
  EXPECT_NE(std::string::npos, entry.find(" Measured=777"));
  EXPECT_EQ(std::string::npos, entry.find("Running"));
  EXPECT_NE(std::string::npos,
            vote1.find("\nbandwidth-file-headers timestamp="));
  char digest[DIGEST256_LEN];
  crypto_digest256(digest, bwfile_.data(), bwfile_.size(), DIGEST_SHA256);
  char digest_b64[BASE64_DIGEST256_LEN + 1];
  digest256_to_base64(digest_b64, digest);
  EXPECT_NE(std::string::npos,
            vote1.find(std::string("\nbandwidth-file-digest sha256=") +
                       digest_b64 + "\n"));
  EXPECT_EQ(bwfile_,
            fetch((*auths_)[1]->dir_port(), "/vek/status-vote/next/bandwidth"));
  EXPECT_EQ("", fetch((*auths_)[0]->dir_port(),
                      "/vek/status-vote/next/bandwidth"))
      << "no file: 404";

  // The same RSA identity with new Ed25519 keys is refused.
  dirdocs_relay_keys rekeyed;
  rekeyed.share_identity(*relay_);
  const std::string refused = post_descriptor(
      (*auths_)[0]->dir_port(), (*auths_)[0]->dir / "upload",
      relay_descriptor(rekeyed, nobody.port()));
  EXPECT_TRUE(refused.starts_with("HTTP/1.0 400 Looks like your keypair has "
                                  "changed?"))
      << refused;
}

TEST_F(AuthorityNetwork, RejectedRelayLeavesTheVoteAfterReload) {
  authority &a = *(*auths_)[2];
  held_port nobody;
  post_descriptor(a.dir_port(), a.dir / "upload",
                  relay_descriptor(*relay_, nobody.port()));
  ASSERT_NE(std::string::npos,
            wait_vote(a, [](const auto &v) {
              return v.find("\nr uploaded ") != std::string::npos;
            }).find("\nr uploaded "));
  write_file(a.dir / "approved-routers", "!reject " + relay_->id_hex() + "\n");
  a.proc->signal(SIGHUP);
  const std::string vote = wait_vote(a, [](const auto &v) {
    return v.find("\nr uploaded ") == std::string::npos;
  });
  EXPECT_EQ(std::string::npos, vote.find("\nr uploaded ")) << a.proc->log();
  const std::string answer = post_descriptor(
      a.dir_port(), a.dir / "upload", relay_descriptor(*relay_, nobody.port()));
  EXPECT_NE(std::string::npos,
            answer.find("HTTP/1.0 400 Fingerprint and/or ed25519 identity is "
                        "marked rejected -- if you think this is a mistake "
                        "please set a valid email address in ContactInfo and "
                        "send an email to auth2 <auth2@example.invalid> "
                        "mentioning your fingerprint(s)?"))
      << answer;
}

// No network: an authority without its keyset stops at start-up.
TEST(AuthorityStartUp, MissingKeysetStopsTheAuthority) {
  crypto_early_init();
  temp_dir dir;
  authority a;
  a.nickname = "lonely";
  a.dir = fs::path(dir.path()) / "lonely";
  fs::create_directories(a.dir);
  fs::permissions(a.dir, fs::perms::owner_all);
  a.identity = crypto_pk_new();
  ASSERT_EQ(0, crypto_pk_generate_key(a.identity));
  write_file(a.dir / "vekrc", authority_config(a, a.dir_authority_line()));
  a.or_hold.release();
  a.dir_hold.release();
  vek_process proc(a.dir, {"-f", (a.dir / "vekrc").string()}, "vek.log");
  EXPECT_EQ(1, proc.wait_exit(60s)) << proc.log();
  EXPECT_NE(std::string::npos,
            proc.log().find("We're configured as a V3 authority, but we were "
                            "unable to load our v3 authority keys and "
                            "certificate! Use vek-gencert to generate them. "
                            "Dying."))
      << proc.log();
}

// One authority alone: a restart within a shared-random run keeps its
// commit and reveal byte for byte, and AuthDirSharedRandomness 0 leaves
// the shared-random lines out of its vote.
TEST(SharedRandomAuthority, RestartKeepsTheCommitAndTheOptionTurnsItOff) {
  crypto_early_init();
  temp_dir dir;
  authority a;
  a.nickname = "srauth";
  a.dir = fs::path(dir.path()) / a.nickname;
  a.write_keys();
  const fs::path rc = a.dir / "vekrc";
  write_file(rc, authority_config(a, a.dir_authority_line()));
  a.or_hold.release();
  a.dir_hold.release();
  time_t sr_round = 0;
  const std::string seeded = seeded_sr_state("", "", &sr_round);
  write_file(a.dir / "sr-state", seeded + own_commit_line(a, sr_round));
  const time_t run = sr_round / kSrRun;
  auto start = [&] {
    return std::make_unique<vek_process>(
        a.dir, std::vector<std::string>{"-f", rc.string()}, "vek.log");
  };
  const fs::path state = a.dir / "sr-state";
  const std::string own = "Commit 1 sha3-256 " + a.v3.id_hex() + " ";
  auto own_line = [&] {
    const std::string text = slurp(state.string());
    const size_t at = text.find("\n" + own);
    return at == std::string::npos
               ? std::string()
               : text.substr(at + 1, text.find('\n', at + 1) - at - 1);
  };
  // Our own pending vote, once it carries (or, WANT false, lacks) lines.
  auto next_vote = [&a](bool want) {
    return fetch_until(
        a.dir_port(), "/vek/status-vote/next/authority",
        [want](const std::string &vote) {
          return (vote.find("\nshared-rand-commit ") != std::string::npos) ==
                 want;
        },
        40s);
  };

  auto proc = start();
  const std::string first_vote = next_vote(true);
  const std::string before = own_line();
  ASSERT_FALSE(before.empty()) << slurp(state.string()) << proc->log();
  proc->signal(SIGTERM);
  ASSERT_EQ(0, proc->wait_exit(30s)) << proc->log();

  proc = start();
  const std::string vote = next_vote(true);
  const std::string after = own_line();
  if (time(nullptr) / kSrRun != run)
    GTEST_SKIP() << "a shared-random run ended during the restart";
  EXPECT_EQ(before, after);
  const std::string commit = before.substr(own.size(), 56);
  EXPECT_NE(std::string::npos,
            vote.find("\nshared-rand-commit 1 sha3-256 " + a.v3.id_hex() +
                      " " + commit))
      << vote;
  EXPECT_NE(std::string::npos, first_vote.find(commit)) << first_vote;
  proc->signal(SIGTERM);
  ASSERT_EQ(0, proc->wait_exit(30s)) << proc->log();

  write_file(rc, authority_config(a, a.dir_authority_line(),
                                  "AuthDirSharedRandomness 0\n"));
  proc = start();
  const std::string off = next_vote(false);
  ASSERT_FALSE(off.empty()) << proc->log();
  EXPECT_EQ(std::string::npos, off.find("shared-rand")) << off;
  proc->signal(SIGTERM);
  EXPECT_EQ(0, proc->wait_exit(30s)) << proc->log();
}

// One process: a bridge authority writes its bridge status file.
TEST(BridgeAuthority, WritesNetworkstatusBridges) {
  crypto_early_init();
  temp_dir dir;
  authority a;
  a.nickname = "bridgeauth";
  a.dir = fs::path(dir.path()) / a.nickname;
  a.write_keys();
  const std::string self = "DirAuthority " + a.nickname + " bridge orport=" +
                           std::to_string(a.or_hold.port()) + " 127.0.0.1:" +
                           std::to_string(a.dir_port()) + " " +
                           a.fingerprint() + "\n";
  std::string config = authority_config(a, self);
  const std::string v3 = "V3AuthoritativeDirectory 1\n";
  config.replace(config.find(v3), v3.size(), "BridgeAuthoritativeDir 1\n");
  write_file(a.dir / "vekrc", config);
  a.or_hold.release();
  a.dir_hold.release();
  vek_process proc(a.dir, {"-f", (a.dir / "vekrc").string()}, "vek.log");
  const fs::path status = a.dir / "networkstatus-bridges";
  EXPECT_TRUE(wait_for_file(status, 30s)) << proc.log();
  const std::string text = slurp(status.string());
  EXPECT_TRUE(text.starts_with("published ")) << text << proc.log();
  EXPECT_NE(std::string::npos, text.find("\nflag-thresholds stable-uptime="))
      << text;
  // Its own descriptor exists before the first writing.
  EXPECT_NE(std::string::npos,
            text.find("\nfingerprint " + a.fingerprint() + "\n"))
      << text;
  proc.signal(SIGTERM);
  EXPECT_EQ(0, proc.wait_exit(30s)) << proc.log();
}

}  // namespace
