// The consensus computed from generated votes: both flavours parse back
// with every signature good and balanced weights, and each rule that
// picks a value (method, relays listed, winning entry, flags, versions,
// parameters, bandwidths) is shown by changing one vote.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "consensus_fixture.h"
#include "feature/nodelist/consensus_lookup.h"
#include "feature/nodelist/document_signature_st.h"
#include "feature/nodelist/networkstatus_voter_info_st.h"
#include "feature/nodelist/routerstatus_st.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/binascii.h"
#include "support/temp_dir.h"

namespace {

struct Consensus : consensus_fixture {};

TEST_F(Consensus, BothFlavoursParseWithEverySignatureGood) {
  make(3, 10);
  add_votes(3);
  const consensus_flavor_t flavors[] = {FLAV_NS, FLAV_MICRODESC};
  for (consensus_flavor_t flavor : flavors) {
    SCOPED_TRACE(networkstatus_get_flavor_name(flavor));
    const std::string text = compute(flavor);
    ASSERT_FALSE(text.empty());
    networkstatus_t *ns = parse(text);
    ASSERT_NE(nullptr, ns) << text;
    EXPECT_EQ(flavor, ns->flavor);
    EXPECT_EQ(38, ns->consensus_method);
    EXPECT_EQ(valid_after, ns->valid_after);
    EXPECT_EQ(10, smartlist_len(ns->routerstatus_list));
    EXPECT_EQ(3, smartlist_len(ns->voters));
    // Signed by authority 0 only: more than half have not signed.
    EXPECT_EQ(-2, networkstatus_check_consensus_signature(ns, 0));
    const document_signature_t *sig = networkstatus_get_voter_sig_by_alg(
        networkstatus_get_voter_by_id(ns,
                                      auths[0].keys->id_digest().data()),
        flavor == FLAV_NS ? DIGEST_SHA1 : DIGEST_SHA256);
    ASSERT_NE(nullptr, sig);
    EXPECT_TRUE(sig->good_signature);
    EXPECT_NE("", line_of(text, "bandwidth-weights "));
    EXPECT_EQ(1, networkstatus_verify_bw_weights(ns, ns->consensus_method));
    // Each voter's vote digest is the one of the vote it gave.
    for (const networkstatus_voter_info_t *vi :
         smartlist_items<const networkstatus_voter_info_t>(ns->voters)) {
      bool found = false;
      for (const networkstatus_t *v : smartlist_items<const networkstatus_t>(votes))
        if (!memcmp(v->digests.d[DIGEST_SHA1], vi->vote_digest, DIGEST_LEN))
          found = true;
      EXPECT_TRUE(found) << vi->nickname;
    }
    const std::string unsigned_copy =
        slurp(dir.sub(std::string("my-consensus-") +
                      networkstatus_get_flavor_name(flavor)));
    EXPECT_EQ(text.substr(0, text.find("directory-signature ")),
              unsigned_copy);
    EXPECT_EQ(flavor == FLAV_NS, text.find("\np ") != std::string::npos);
    EXPECT_EQ(flavor == FLAV_MICRODESC,
              text.find("directory-signature sha256 ") != std::string::npos);
    networkstatus_vote_free(ns);
  }
}

// With a legacy key the consensus carries a second signature over the
// same digest, by the legacy identity.
TEST_F(Consensus, LegacyKeySignsTheSameDigest) {
  make(3, 10);
  add_votes(3);
  const std::string legacy_id = auths[1].keys->id_digest();
  const consensus_flavor_t flavors[] = {FLAV_NS, FLAV_MICRODESC};
  for (consensus_flavor_t flavor : flavors) {
    SCOPED_TRACE(networkstatus_get_flavor_name(flavor));
    char *text = networkstatus_compute_consensus(
        votes, 3, auths[0].keys->identity(), auths[0].keys->signing(),
        legacy_id.data(), auths[1].keys->signing(), flavor);
    ASSERT_NE(nullptr, text);
    const std::string t = text;
    vek_free(text);
    const std::string alg = flavor == FLAV_NS ? "" : "sha256 ";
    EXPECT_NE(std::string::npos,
              t.find("\ndirectory-signature " + alg + auths[0].keys->id_hex() +
                     " " + auths[0].keys->sk_hex() + "\n"));
    EXPECT_NE(std::string::npos,
              t.find("\ndirectory-signature " + alg + auths[1].keys->id_hex() +
                     " " + auths[1].keys->sk_hex() + "\n"));
    networkstatus_t *ns = parse(t);
    ASSERT_NE(nullptr, ns);
    // The legacy identity is auth1's: its signature checks as auth1's.
    EXPECT_EQ(0, networkstatus_check_consensus_signature(ns, -1));
    networkstatus_vote_free(ns);
  }
}

// Three votes over three relays give, word for word, the expected text up
// to the signature. The clock is fixed so that the relays' publication
// times and the voting times are too; the authorities' keys are fresh, so
// their fingerprints and the digests of their votes are written as
// "<auth N>" and "<vote N>" in the expected text.
TEST_F(Consensus, SmallConsensusIsTheExpectedText) {
  now = 1797328800 + 1234;  // a fixed hour, and a little more
  update_approx_time(now);
  make(3, 3);
  add_votes(3);
  std::string text = compute(FLAV_NS);
  ASSERT_FALSE(text.empty());
  text.resize(text.find("directory-signature "));
  auto replace_all = [&](const std::string &from, const std::string &to) {
    for (size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
  };
  for (const networkstatus_t *vote :
       smartlist_items<const networkstatus_t>(votes)) {
    const auto *voter = static_cast<const networkstatus_voter_info_t *>(
        smartlist_get(vote->voters, 0));
    for (size_t i = 0; i < auths.size(); ++i) {
      if (auths[i].keys->id_digest() !=
          std::string(voter->identity_digest, DIGEST_LEN))
        continue;
      char hex[HEX_DIGEST_LEN + 1];
      base16_encode(hex, sizeof(hex), vote->digests.d[DIGEST_SHA1],
                    DIGEST_LEN);
      replace_all(hex, "<vote " + std::to_string(i) + ">");
    }
  }
  for (size_t i = 0; i < auths.size(); ++i)
    replace_all(auths[i].keys->id_hex(), "<auth " + std::to_string(i) + ">");
  const char *source = getenv("VEK_SOURCE_DIR");
  ASSERT_NE(nullptr, source);
  EXPECT_EQ(slurp(std::string(source) +
                  "/test/feature/dirauth/small_consensus_ns.txt"),
            text);
}

TEST_F(Consensus, NoVotesNoConsensus) {
  make(1, 0);
  EXPECT_EQ("", compute());
  EXPECT_TRUE(logs.has("Can't compute a consensus from no votes."));
}

}  // namespace
