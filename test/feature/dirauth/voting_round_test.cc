// The consensus steps of a voting round on an authority holding the keys
// of the first generated authority: signatures that come before the
// consensus are queued and added after it, the others' signatures
// complete the pending pair, which is then served and exported; too few
// votes give no consensus; and a vote whose valid-until is too close to
// its fresh-until is refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/config/config.h"
#include "app/config/datadir.h"
#include "consensus_fixture.h"
#include "feature/dirauth/dirvote_pending.h"
#include "feature/dirauth/dirvote_sigs.h"
#include "feature/dirauth/voting_schedule.h"
#include "feature/dircache/cached_dir_st.h"
#include "feature/relay/router.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "support/event_base.h"
#include "support/launched_connections.h"

namespace {

// Plays one authority of three through the end of a voting round, with the other two simulated by
// the fixture. vote() gives the same votes to the code under test and to the fixture, because
// detached_of() can only produce matching signatures if both sides compute the same consensus. The
// accepted votes collect in stored, which a test passes to dirvote_compute_consensuses();
// add_signatures() works before that call by queueing and after it by adding. answer() and
// good_signatures() then read the pending result. Votes, timetable and keyset are global and are
// cleared in TearDown.
struct VotingRound : consensus_fixture {
  void SetUp() override {
    consensus_fixture::SetUp();
    ensure_event_base();
    options->TestingV3AuthInitialVotingInterval = 1800;
    options->TestingV3AuthInitialVoteDelay = 300;
    options->TestingV3AuthInitialDistDelay = 300;
    make(3, 10);
    // The timetable must exist before the votes are made: its interval start becomes their
    // valid-after, so they belong to the round the authority is holding.
    dirauth_sched_recalculate_timing(options, now);
    valid_after = dirauth_get_voting_schedule()->interval_start;
    // The directory has to be there before the key and certificate are written, and both files
    // before the keyset is loaded from them.
    ASSERT_EQ(0, create_keys_directory(options));
    ASSERT_EQ(0, crypto_pk_write_private_key_to_filename(
                     auths[0].keys->signing(),
                     dir.sub("keys/authority_signing_key").c_str()));
    dir.put("keys/authority_certificate", auths[0].certificate(now));
    ASSERT_EQ(0, init_authority_keysets(options));
  }
  void TearDown() override {
    // Frees only the list; its entries are the round's own votes and are left to
    // dirvote_free_all().
    smartlist_free(stored);
    dirvote_free_all();
    close_launched_connections();
    dirauth_sched_clear();
    router_authority_keys_free_all();
    consensus_fixture::TearDown();
  }
  // Hands the votes of the first N authorities to the round, and keeps
  // them parsed for the fixture's own computations too.
  void vote(size_t n) {
    add_votes(n);
    for (size_t i = 0; i < n; ++i) {
      const std::string text = dirdocs_render(dirdocs_vote_of(i));
      const char *msg = nullptr;
      int status = 0;
      pending_vote_t *pv =
          dirvote_add_vote(text.c_str(), 0, "test", &msg, &status);
      // A failed ASSERT leaves only this helper, and the test that called it goes on with fewer
      // stored votes.
      ASSERT_NE(nullptr, pv) << msg;
      smartlist_add(stored, pv);
      // Kept in the order of the authorities, since the votes file is later compared with this
      // text byte for byte.
      all_votes += text;
    }
  }
  dirdocs_netstatus dirdocs_vote_of(size_t i) {
    dirdocs_netstatus doc = dirdocs_vote(auths[i], relays, valid_after);
    // The document and its relay entries must name the same methods, 32 to 38, so that the method
    // the authorities agree on also has microdescriptor lines.
    doc.consensus_methods = "32 33 34 35 36 37 38";
    for (dirdocs_relay &r : doc.relays)
      r.md_methods = "32,33,34,35,36,37,38";
    return doc;
  }
  // Authority I's detached signatures over the same votes.
  std::string detached_of(size_t i) {
    // One detached document covers both flavors, so both consensuses are computed and signed as
    // authority I, then parsed.
    networkstatus_t *pair[2] = {parse(compute(FLAV_NS, i)),
                                parse(compute(FLAV_MICRODESC, i))};
    char *text = networkstatus_get_detached_signatures(pair);
    std::string out = text ? text : "";
    vek_free(text);
    for (networkstatus_t *c : pair)
      networkstatus_vote_free(c);
    return out;
  }
  int add_signatures(const std::string &text) {
    // Cleared so that a message from an earlier call cannot satisfy a check. The tests see 2 when
    // one authority's signatures are added to both flavors, 0 when they are queued or already
    // known, and -1 when the document is refused.
    msg = nullptr;
    return dirvote_add_signatures(text.c_str(), "test", &msg);
  }
  // The texts a "status-vote" URL is answered with.
  static std::vector<std::string> answer(const char *url) {
    smartlist_t *items = smartlist_new(), *docs = smartlist_new();
    dirvote_dirreq_get_status_vote(url, items, docs);
    std::vector<std::string> out;
    // The strings are copied while the lists still exist; the result does not depend on the
    // pending documents afterwards.
    for (const char *s : smartlist_items<const char>(items))
      out.emplace_back(s);
    smartlist_free(items);
    smartlist_free(docs);
    return out;
  }
  int good_signatures(consensus_flavor_t flavor) {
    const char *body = dirvote_get_pending_consensus(flavor);
    // No pending consensus gives -9, which stays apart from the results expected of the check: 1
    // with all three signatures, 0 with two, -2 with one.
    if (!body)
      return -9;
    networkstatus_t *c = parse(body);
    EXPECT_NE(nullptr, c);
    const int r = networkstatus_check_consensus_signature(c, -1);
    networkstatus_vote_free(c);
    return r;
  }
  smartlist_t *stored = smartlist_new();
  std::string all_votes;
  const char *msg = nullptr;
};

TEST_F(VotingRound, SignaturesBeforeAndAfterTheConsensusComplete) {
  vote(3);
  const std::string sigs1 = detached_of(1), sigs2 = detached_of(2);
  // There is no consensus to check the signatures against yet, so the document is held back and
  // nothing counts as added.
  EXPECT_EQ(0, add_signatures(sigs1));
  EXPECT_STREQ("Signature queued", msg);
  EXPECT_TRUE(answer("/vek/status-vote/next/consensus").empty());

  dirvote_compute_consensuses(stored);
  EXPECT_EQ(all_votes, slurp(dir.sub("v3-status-votes")));
  // One queued document counts as two signatures, one for each flavor.
  EXPECT_TRUE(logs.has("Added 2 pending signatures while building consensus."));
  EXPECT_TRUE(logs.has("Consensus computed; uploading signature(s)"));
  // The authority's own signature and the queued one make two of three: a majority, but not
  // complete.
  EXPECT_EQ(0, good_signatures(FLAV_NS)) << "two of three";
  EXPECT_EQ(0, good_signatures(FLAV_MICRODESC));
  EXPECT_TRUE(logs.has("Exported consensus transparency file"));
  EXPECT_NE("", slurp(dir.sub("consensus-transparency-ns")));

  EXPECT_EQ(2, add_signatures(sigs2));
  EXPECT_STREQ("Signatures added", msg);
  EXPECT_EQ(1, good_signatures(FLAV_NS));
  EXPECT_EQ(1, good_signatures(FLAV_MICRODESC));
  // Sending the same document again must not raise the count, or one authority could stand for
  // several.
  EXPECT_EQ(0, add_signatures(sigs2)) << "already have them";
  EXPECT_STREQ("Signatures ignored", msg);

  const std::vector<std::string> consensus =
      answer("/vek/status-vote/next/consensus");
  ASSERT_EQ(1u, consensus.size());
  EXPECT_EQ(dirvote_get_pending_consensus(FLAV_NS), consensus[0]);
  const std::vector<std::string> sigs =
      answer("/vek/status-vote/next/consensus-signatures");
  ASSERT_EQ(1u, sigs.size());
  ns_detached_signatures_t *parsed =
      networkstatus_parse_detached_signatures(sigs[0].c_str(), nullptr);
  ASSERT_NE(nullptr, parsed);
  EXPECT_EQ(3u, parsed->signatures["ns"].size());
  EXPECT_EQ(3u, parsed->signatures["microdesc"].size());
  ns_detached_signatures_free(parsed);
  // The round has not been published, so its signatures are found under "next" and not yet under
  // "current".
  EXPECT_TRUE(answer("/vek/status-vote/current/consensus-signatures").empty());
}

TEST_F(VotingRound, BadSignatureDocumentsAreRefused) {
  vote(3);
  dirvote_compute_consensuses(stored);
  EXPECT_EQ(-1, add_signatures("consensus-digest nonsense\n"));
  EXPECT_STREQ("Couldn't parse detached signatures.", msg);
  std::string other = detached_of(1);
  // Finds the year just after the keyword. Four digits replace four, so the document still parses
  // and is refused for its time rather than its form.
  const size_t at = other.find("valid-until ") + strlen("valid-until ");
  other.replace(at, 4, "2000");
  EXPECT_EQ(-1, add_signatures(other));
  EXPECT_STREQ("Valid-until times do not match when adding detached "
               "signatures to consensus",
               msg);
  // Neither refused document left a signature behind; one of three is short of a majority.
  EXPECT_EQ(-2, good_signatures(FLAV_NS)) << "only ours";
}

TEST_F(VotingRound, TooFewVotesGiveNoConsensus) {
  // A majority of three authorities is 3 / 2 + 1 = 2, so a single vote falls one short.
  vote(1);
  dirvote_compute_consensuses(stored);
  EXPECT_TRUE(
      logs.has("We don't have enough votes to generate a consensus: 1 of 2"));
  EXPECT_EQ(nullptr, dirvote_get_pending_consensus(FLAV_NS));
  // Publishing with nothing pending must be harmless and only log, since the round's timetable
  // reaches this step whether or not a consensus was made.
  dirvote_publish_consensus();
  EXPECT_TRUE(logs.has("Not enough info to publish pending ns consensus"));
}

TEST_F(VotingRound, NoConsensusWhenNobodyVotesOnRunning) {
  for (size_t i = 0; i < 3; ++i) {
    dirdocs_netstatus doc = dirdocs_vote_of(i);
    // The relays go too, so that no entry carries a Running flag the vote no longer declares. All
    // three authorities still vote, which rules out a lack of votes as the cause.
    doc.relays.clear();
    std::erase(doc.known_flags, "Running");
    const std::string text = dirdocs_render(doc);
    const char *why = nullptr;
    int status = 0;
    pending_vote_t *pv =
        dirvote_add_vote(text.c_str(), 0, "test", &why, &status);
    ASSERT_NE(nullptr, pv) << why;
    smartlist_add(stored, pv);
  }
  dirvote_compute_consensuses(stored);
  EXPECT_TRUE(logs.has("Nobody has voted on the Running flag."));
  EXPECT_EQ(nullptr, dirvote_get_pending_consensus(FLAV_NS));
  // A null list counts as zero votes, even though three were accepted above.
  dirvote_compute_consensuses(nullptr);
  EXPECT_TRUE(
      logs.has("We don't have enough votes to generate a consensus: 0 of 2"));
}

TEST_F(VotingRound, AVoteValidTooBrieflyAfterFreshUntilIsRefused) {
  // Uses an authority other than our own, and tests both sides of the limit: a gap of 299 seconds
  // between fresh-until and valid-until is refused, one of 300 is accepted.
  dirdocs_netstatus doc = dirdocs_vote_of(1);
  doc.fresh_seconds = 3600;
  doc.valid_seconds = 3600 + 299;
  const std::string text = dirdocs_render(doc);
  const char *why = nullptr;
  int status = 0;
  EXPECT_EQ(nullptr, dirvote_add_vote(text.c_str(), 0, "test", &why, &status));
  EXPECT_EQ(400, status);
  EXPECT_STREQ("Bad valid-until time", why);
  doc.valid_seconds = 3600 + 300;
  const std::string fine = dirdocs_render(doc);
  // Reset so that the 200 below can only come from the second call.
  status = 0;
  EXPECT_NE(nullptr, dirvote_add_vote(fine.c_str(), 0, "test", &why, &status));
  EXPECT_EQ(200, status);
}

}  // namespace
