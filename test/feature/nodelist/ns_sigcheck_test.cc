// Counting the signatures of generated consensuses against nine configured
// authorities and their certificates in the store: the results and the
// lines that explain them.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "feature/dirparse/ns_parse.h"
#include "feature/nodelist/authcert.h"
#include "feature/nodelist/authcert_internal.h"
#include "feature/nodelist/dirlist.h"
#include "feature/nodelist/networkstatus.h"
#include "support/dirdocs/dirdocs_netstatus.h"
#include "support/log_capture.h"
#include "support/scoped_options.h"
#include "support/temp_dir.h"

namespace {

// Renders consensus documents from generated authorities, parses them back and counts their
// signatures, then compares the returned number and the logged lines with what each case expects.
// The fixture registers nine authorities as directory servers and the tests fill the certificate
// store; both must be in place before networkstatus_check_consensus_signature runs. They are
// process-wide state, so the fixture empties them after each test. Log captures start once the
// document is parsed, which leaves just the lines of the count to search.
constexpr int N_AUTHS = 9;

// Built on the first call and shared by the tests here. Voters and signers keep pointers to its
// elements, so the vector has to stay alive and keep its size.
const std::vector<dirdocs_authority> &sigcheck_auths() {
  // Nine configured authorities and one stranger.
  static const std::vector<dirdocs_authority> all =
      dirdocs_make_authorities(N_AUTHS + 1, 40);
  return all;
}

struct SigCount : testing::Test {
  void SetUp() override {
    // Registers only the first N_AUTHS of the ten; index 9 stays unknown to the process.
    dirdocs_add_trusted_dir_servers(sigcheck_auths(), N_AUTHS);
  }
  void TearDown() override {
    authcert_free_all();
    clear_dir_servers();
  }
  // Puts the certificates of authorities FIRST..LAST-1 in the store.
  void load_certs(int first, int last) {
    for (int i = first; i < last; ++i)
      ASSERT_EQ(0, trusted_dirs_load_certs_from_string(
                       sigcheck_auths()[size_t(i)].certificate(now).c_str(),
                       TRUSTED_DIRS_CERTS_SRC_DL_BY_ID_DIGEST, 0, nullptr));
  }
  // A consensus with voters VOTERS (indices), signed by SIGNERS.
  networkstatus_t *consensus(const std::vector<int> &voters,
                             std::vector<dirdocs_signer> signers) {
    // No authorities are passed here: voters are added by index below, so a case can list the
    // stranger or leave out a configured authority.
    std::vector<dirdocs_authority> none;
    dirdocs_netstatus doc = dirdocs_consensus(
        dirdocs_kind::consensus_ns, none,
        dirdocs_make_relays(3, 7, now), now - 600);
    for (int v : voters)
      doc.voters.push_back(&sigcheck_auths()[size_t(v)]);
    doc.signers = std::move(signers);
    const std::string text = dirdocs_render(doc);
    return networkstatus_parse_vote_from_string(text.data(), text.size(),
                                                nullptr, NS_TYPE_CONSENSUS);
  }
  static std::vector<int> range(int n) {
    std::vector<int> v;
    for (int i = 0; i < n; ++i)
      v.push_back(i);
    return v;
  }
  static std::vector<dirdocs_signer> signed_by(const std::vector<int> &who) {
    std::vector<dirdocs_signer> s;
    // A null key means the authority signs with its own; cases that need a bad signature put
    // another authority's key here.
    for (int i : who)
      s.push_back({&sigcheck_auths()[size_t(i)], "", nullptr});
    return s;
  }
  const time_t now = time(nullptr);
  temp_dir dir;
  scoped_options options{dir.path().c_str()};
};

struct count_row {
  const char *name;
  std::vector<int> certs_missing;  // authorities without a stored cert
  std::vector<dirdocs_signer> signers;
  // 1 when all nine signed well, 0 when at least five did, -1 when missing certificates could
  // still bring the count to five, -2 when they could not.
  int expected;
  const char *summary_tail;  // the summary ends with it
};

TEST_F(SigCount, NineAuthorityEdgeCases) {
  // Names auth4 as the signer but signs with auth5's key, so it can't verify against auth4's
  // certificate.
  dirdocs_signer bad_one = {&sigcheck_auths()[4], "",
                            sigcheck_auths()[5].keys->signing()};
  // Five good signatures are needed. The third row has 4 good and 2 unchecked, and 4 + 2 = 6 could
  // be enough, so it gives -1. The last has 4 good and 1 bad, which can't turn good, so it gives
  // -2.
  const std::vector<count_row> rows = {
      {"five good", {}, signed_by({0, 1, 2, 3, 4}), 0,
       "This ns one has 5 (auth0 auth1 auth2 auth3 auth4). 4 (auth5 auth6 "
       "auth7 auth8) of the authorities we know didn't sign it."},
      {"nine good", {}, signed_by(range(9)), 1,
       "This ns one has 9 (auth0 auth1 auth2 auth3 auth4 auth5 auth6 auth7 "
       "auth8)."},
      {"four good and two without certificates", {4, 5},
       signed_by({0, 1, 2, 3, 4, 5}), -1,
       "3 (auth6 auth7 auth8) of the authorities we know didn't sign it. We "
       "were unable to check 2 of the signatures, because we were missing "
       "the keys."},
      {"four good and one bad", {},
       [&] {
         auto s = signed_by({0, 1, 2, 3});
         s.push_back(bad_one);
         return s;
       }(),
       -2, "1 of the signatures on it didn't verify correctly."},
  };
  for (const count_row &row : rows) {
    SCOPED_TRACE(row.name);
    // Certificates left by the previous row would let auth4 and auth5 be checked in the third.
    authcert_free_all();
    for (int i = 0; i < N_AUTHS; ++i) {
      if (std::find(row.certs_missing.begin(), row.certs_missing.end(), i) ==
          row.certs_missing.end())
        load_certs(i, i + 1);
    }
    networkstatus_t *ns = consensus(range(9), row.signers);
    ASSERT_NE(nullptr, ns);
    log_capture logs;
    EXPECT_EQ(row.expected, networkstatus_check_consensus_signature(ns, 1));
    const captured_log_t *summary = logs.find("A consensus needs 5 good");
    ASSERT_NE(nullptr, summary);
    const std::string &msg = summary->msg;
    const std::string tail = row.summary_tail;
    EXPECT_NE(std::string::npos, msg.find(tail)) << msg;
    // Warn only when even the missing keys could not make enough.
    EXPECT_EQ(row.expected == -2 ? LOG_WARN : LOG_INFO, summary->severity);
    networkstatus_vote_free(ns);
  }
}

// auth0 signs twice, once well and once with auth1's key. Signatures count per voter and one good
// one is enough, so there are 5 good voters, and the bad signature is logged but left out of the
// summary.
TEST_F(SigCount, GoodAndBadSignatureOfOneVoterCountsAsGood) {
  load_certs(0, N_AUTHS);
  auto signers = signed_by({0, 1, 2, 3, 4});
  signers.push_back({&sigcheck_auths()[0], "sha256",
                     sigcheck_auths()[1].keys->signing()});
  networkstatus_t *ns = consensus(range(9), signers);
  ASSERT_NE(nullptr, ns);
  log_capture logs;
  EXPECT_EQ(0, networkstatus_check_consensus_signature(ns, 1));
  EXPECT_TRUE(logs.has("Got a bad signature on a networkstatus vote"));
  EXPECT_FALSE(logs.has("didn't verify correctly"));
  // A second count reuses the verdicts.
  logs.clear();
  EXPECT_EQ(0, networkstatus_check_consensus_signature(ns, 1));
  EXPECT_FALSE(logs.has("Got a bad signature"));
  networkstatus_vote_free(ns);
}

// The signature itself is valid; its key alone makes it bad. That leaves 8 good of 9: enough, but
// not all, so the result is 0.
TEST_F(SigCount, DenylistedSigningKeyCountsAsBad) {
  load_certs(0, N_AUTHS);
  // The denylist is process-wide, so it is copied here and put back at the end.
  const auto saved = authcert_denylist;
  const std::string hex = sigcheck_auths()[0].keys->sk_hex();
  authcert_denylist[0] = hex;
  networkstatus_t *ns = consensus(range(9), signed_by(range(9)));
  ASSERT_NE(nullptr, ns);
  log_capture logs;
  EXPECT_EQ(0, networkstatus_check_consensus_signature(ns, 1));
  EXPECT_TRUE(logs.has(LOG_WARN, "Ignoring a consensus signature made with "
                                 "deprecated signing key " +
                                     hex));
  EXPECT_TRUE(logs.has("1 of the signatures on it didn't verify correctly."));
  authcert_denylist = saved;
  networkstatus_vote_free(ns);
}

// Eight known authorities signed, so the result is 0. The stranger's signature is reported
// separately and does not fill auth8's place.
TEST_F(SigCount, UnrecognizedAndMissingAuthoritiesAreNamed) {
  load_certs(0, N_AUTHS);
  std::vector<int> voters = range(8);
  voters.push_back(N_AUTHS);  // the stranger instead of auth8
  networkstatus_t *ns = consensus(voters, signed_by(voters));
  ASSERT_NE(nullptr, ns);
  log_capture logs;
  EXPECT_EQ(0, networkstatus_check_consensus_signature(ns, 1));
  EXPECT_TRUE(logs.has("Consensus includes unrecognized authority 'auth9' at "
                       "127.0.0.1:7109 (contact auth9 <auth9@example.invalid>;"
                       " identity " +
                       sigcheck_auths()[N_AUTHS].keys->id_hex() + ")"));
  EXPECT_TRUE(logs.has("Consensus does not include configured authority "
                       "'auth8' at 127.0.0.1:7108 (identity " +
                       sigcheck_auths()[8].keys->id_hex() + ")"));
  EXPECT_TRUE(
      logs.has("It has 1 signatures from authorities we don't recognize."));
  networkstatus_vote_free(ns);
}

TEST_F(SigCount, ExpiredCertificateCountsAsMissingKey) {
  load_certs(1, N_AUTHS);
  // The list is shared between tests, so auth0's fields are changed only long enough to render an
  // expired certificate.
  dirdocs_authority &a0 = const_cast<dirdocs_authority &>(sigcheck_auths()[0]);
  const cert_fields saved = a0.cert;
  a0.cert.published = now - 10 * 86400;
  a0.cert.expires = now - 60;
  trusted_dirs_load_certs_from_string(a0.certificate(now).c_str(),
                                      TRUSTED_DIRS_CERTS_SRC_DL_BY_ID_DIGEST,
                                      0, nullptr);
  a0.cert = saved;
  networkstatus_t *ns = consensus(range(9), signed_by({0, 1, 2, 3}));
  ASSERT_NE(nullptr, ns);
  log_capture logs;
  // 3 good and 1 unchecked make 4, below the needed 5, so even a fresh certificate would not help:
  // -2, not -1.
  EXPECT_EQ(-2, networkstatus_check_consensus_signature(ns, 1));
  EXPECT_TRUE(logs.has("Looks like we need to download a new certificate "
                       "from authority 'auth0'"));
  EXPECT_TRUE(logs.has("We were unable to check 1 of the signatures"));
  EXPECT_FALSE(logs.has("didn't verify correctly"));
  networkstatus_vote_free(ns);
}

// One good signature of nine still gives -2: the level silences the lines without changing the
// result.
TEST_F(SigCount, WarnLevelBelowZeroLogsNothing) {
  load_certs(0, N_AUTHS);
  networkstatus_t *ns = consensus(range(9), signed_by({0}));
  ASSERT_NE(nullptr, ns);
  log_capture logs;
  EXPECT_EQ(-2, networkstatus_check_consensus_signature(ns, -1));
  EXPECT_FALSE(logs.has("consensus"));
  EXPECT_FALSE(logs.has("Consensus"));
  networkstatus_vote_free(ns);
}

}  // namespace
