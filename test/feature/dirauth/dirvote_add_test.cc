// Votes handed to the authority: posted or fetched, one or several in a
// body, from known and unknown authorities, early and late; and the votes
// it then serves by identity and by digest, for this round and the last.
#include "feature/dirauth/dirvote.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/config/files_test_util.h"
#include "app/config/or_options_st.h"
#include "feature/dirauth/voting_schedule.h"
#include "feature/dircache/cached_dir_st.h"
#include "feature/nodelist/authcert.h"
#include "feature/nodelist/dirlist.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/encoding/binascii.h"
#include "lib/encoding/confline.h"
#include "lib/malloc/malloc.h"
#include "lib/wallclock/approx_time.h"
#include "support/dirdocs/dirdocs_netstatus.h"
#include "support/siphash_key.h"

namespace {

// Feeds rendered votes to the authority's vote store and checks the answer, the status code and
// what the store then hands out. SetUp computes a voting schedule first, because each vote must
// carry that round's start as its valid-after time, and then makes four authorities of which three
// are registered. Tests render a vote with vote_of, pass it to add, and look it up with stored_of
// or through a status-vote URL. The store, schedule, directory servers and certificates are shared
// by the whole process, so TearDown empties them.
struct AddVote : scratch_options_fixture {
  void SetUp() override {
    scratch_options_fixture::SetUp();
    test_install_siphash_key();
    options->AuthoritativeDirectory = options->V3AuthoritativeDirectory = 1;
    // These three values shape the schedule computed below; RefusedVotes relies on the 1800
    // seconds to name the start of the following round.
    options->TestingV3AuthInitialVotingInterval = 1800;
    options->TestingV3AuthInitialVoteDelay = 300;
    options->TestingV3AuthInitialDistDelay = 300;
    now = time(nullptr);
    update_approx_time(now);
    dirauth_sched_recalculate_timing(options, now);
    valid_after = dirauth_get_voting_schedule()->interval_start;
    auths = dirdocs_make_authorities(4, 62);
    // The last one is nobody this authority knows.
    dirdocs_add_trusted_dir_servers(auths, 3);
  }
  void TearDown() override {
    dirvote_free_all();
    dirauth_sched_clear();
    clear_dir_servers();
    authcert_free_all();
    scratch_options_fixture::TearDown();
  }
  std::string vote_of(int i, time_t va = 0, time_t published = 0) {
    // Zero stands for "not given" in both times: the vote then gets this round's valid-after, and
    // keeps the publication time the document maker chose.
    dirdocs_netstatus doc =
        dirdocs_vote(auths[size_t(i)], {}, va ? va : valid_after);
    if (published)
      doc.published = published;
    return dirdocs_render(doc);
  }
  // Adds BODY and records the answer.
  bool add(const std::string &body, time_t posted = 0) {
    // Clears the last answer so that an assertion cannot pass on a leftover message or status.
    msg = nullptr;
    status = 0;
    // A posting time of 0 means the vote was fetched by us, which exempts it from the deadline for
    // posted votes.
    return dirvote_add_vote(body.c_str(), posted, "test", &msg, &status) !=
           nullptr;
  }
  const cached_dir_t *stored_of(int i, int flags = DGV_INCLUDE_PENDING) {
    // With the default flag the lookup covers the round in progress; the result is null when that
    // authority has no stored vote.
    return dirvote_get_vote(auths[size_t(i)].keys->id_digest().data(),
                            DGV_BY_ID | flags);
  }
  time_t posted_in_time() const {
    // The last moment at which a posted vote still counts: this exact second is accepted, one
    // second more is refused in RefusedVotes.
    return dirauth_get_voting_schedule()->votes_fetch_at;
  }
  time_t now = 0, valid_after = 0;
  std::vector<dirdocs_authority> auths;
  const char *msg = nullptr;
  int status = 0;
};

TEST_F(AddVote, AGoodVoteIsStoredOnceAsSent) {
  const std::string body = vote_of(0);
  EXPECT_TRUE(add(body, posted_in_time()));
  EXPECT_EQ(200, status);
  EXPECT_STREQ("ok", msg);
  const cached_dir_t *d = stored_of(0);
  ASSERT_NE(nullptr, d);
  EXPECT_EQ(body, std::string(d->text, d->text_len));
  EXPECT_TRUE(logs.has("posted a vote to me from test."));

  // A repeated vote is no error for the sender, hence status 200, but nothing new is stored: the
  // call returns null and the lookup still gives the first object.
  EXPECT_FALSE(add(body, posted_in_time()));
  EXPECT_EQ(200, status);
  EXPECT_STREQ("Duplicate discarded", msg);
  EXPECT_EQ(d, stored_of(0));
}

struct refusal_row {
  const char *name;
  int status;
  const char *message;
};

TEST_F(AddVote, RefusedVotes) {
  const time_t next_round = valid_after + 1800;
  const refusal_row rows[] = {
      {"unknown authority", 400, "Vote not from a recognized v3 authority"},
      {"valid-after of another round", 400, "Bad valid-after time"},
      {"posted after the fetch time", 400,
       "Posted vote received too late, would be dangerous to count it"},
      {"not a vote", 400, "Unable to parse vote"},
      {"an empty body", 400, "Unable to parse vote"},
  };
  // Bodies, posting times and rows are matched by index. Body 2 is a perfectly good vote whose
  // only flaw is its posting time, one second past the deadline, which is why it can be used again
  // below as a fetched one.
  const std::string bodies[] = {
      vote_of(3),
      vote_of(1, next_round),
      vote_of(2),
      "network-status-version 3\nvote-status vote\n",
      "",
  };
  const time_t posted[] = {posted_in_time(), posted_in_time(),
                           posted_in_time() + 1, posted_in_time(),
                           posted_in_time()};
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_FALSE(add(bodies[i], posted[i]));
    EXPECT_EQ(rows[i].status, status);
    EXPECT_STREQ(rows[i].message, msg);
  }
  EXPECT_EQ(nullptr, stored_of(1));
  EXPECT_EQ(nullptr, stored_of(2));
  // The late vote is fine when fetched.
  EXPECT_TRUE(add(bodies[2], 0));
  EXPECT_NE(nullptr, stored_of(2));
  EXPECT_TRUE(logs.has("Retrieved auth2's vote from test."));
}

TEST_F(AddVote, EachVoteOfABodyCounts) {
  // A refused vote does not stop the reading of the body, but its failure decides the answer. A
  // caller that sees 400 therefore cannot conclude that nothing was stored.
  EXPECT_FALSE(add(vote_of(3) + vote_of(1), posted_in_time()));
  EXPECT_EQ(400, status);
  EXPECT_STREQ("Vote not from a recognized v3 authority", msg);
  EXPECT_NE(nullptr, stored_of(1)) << "the second vote is still stored";
}

TEST_F(AddVote, AnUnparseableVoteEndsTheBody) {
  const std::string broken = "network-status-version 3\nnonsense\n";
  // Unlike a well-formed vote from an unknown authority, text that does not parse ends the work on
  // the body, so the good vote behind it is lost.
  EXPECT_FALSE(add(broken + vote_of(1), posted_in_time()));
  EXPECT_EQ(400, status);
  EXPECT_STREQ("Unable to parse vote", msg);
  EXPECT_EQ(nullptr, stored_of(1));
}

TEST_F(AddVote, ANewerVoteReplacesTheOlder) {
  // All three votes are for the same round and differ in publication time: 500 seconds before
  // valid-after replaces 600 before, and 700 before is then turned away without touching the
  // stored one.
  ASSERT_TRUE(add(vote_of(0, 0, valid_after - 600), posted_in_time()));
  const std::string newer = vote_of(0, 0, valid_after - 500);
  EXPECT_TRUE(add(newer, posted_in_time()));
  EXPECT_STREQ("OK", msg);
  EXPECT_EQ(newer, std::string(stored_of(0)->text));
  EXPECT_FALSE(add(vote_of(0, 0, valid_after - 700), posted_in_time()));
  EXPECT_STREQ("Already have a newer pending vote", msg);
  EXPECT_EQ(newer, std::string(stored_of(0)->text));
}

// The objects a status-vote URL names, as texts.
std::vector<std::string> served(const std::string &url) {
  smartlist_t *items = smartlist_new();
  smartlist_t *docs = smartlist_new();
  dirvote_dirreq_get_status_vote(url.c_str(), items, docs);
  std::vector<std::string> out;
  for (int i = 0; i < smartlist_len(docs); ++i) {
    const auto *d = static_cast<const cached_dir_t *>(smartlist_get(docs, i));
    // Copies the text out, so the result outlives a later dirvote_clear_votes; the documents
    // themselves are not freed here, only the two lists.
    out.emplace_back(d->text, d->text_len);
  }
  EXPECT_EQ(0, smartlist_len(items));
  smartlist_free(items);
  smartlist_free(docs);
  return out;
}

std::string hex(const std::string &raw) {
  char buf[2 * DIGEST_LEN + 1];
  base16_encode(buf, sizeof(buf), raw.data(), raw.size());
  return buf;
}

TEST_F(AddVote, VotesAreServedByRoundIdentityAndDigest) {
  const std::string v0 = vote_of(0), v1 = vote_of(1);
  ASSERT_TRUE(add(v0 + v1, posted_in_time()));
  const std::string id0 = hex(auths[0].keys->id_digest());
  const std::string id1 = hex(auths[1].keys->id_digest());
  const std::string id3 = hex(auths[3].keys->id_digest());
  char digest[DIGEST_LEN];
  // A vote's digest covers its text from the start through the space after "directory-signature",
  // not the signature that follows, so it cannot be taken over the whole body.
  crypto_digest(digest, v1.data(), v1.find("directory-signature ") +
                                      strlen("directory-signature "));
  const std::string d1 = hex(std::string(digest, DIGEST_LEN));

  using texts = std::vector<std::string>;
  // Identities come out in digest order, each once.
  const texts both = id0 < id1 ? texts{v0, v1} : texts{v1, v0};
  // The request names id1 before id0, repeats id0 and includes an authority with no vote. The
  // answer has two texts, sorted by digest, with the unknown identity skipped silently.
  EXPECT_EQ(both, served("/vek/status-vote/next/" + id1 + "+" + id0 + "+" +
                         id3 + "+" + id0));
  EXPECT_EQ(texts{v1}, served("/vek/status-vote/next/d/" + d1));
  EXPECT_EQ(texts{}, served("/vek/status-vote/current/" + id0));
  EXPECT_EQ(texts{}, served("/vek/status-vote/next/authority"))
      << "this authority has no certificate of its own here";

  // After publication the round's votes are the previous ones.
  dirvote_clear_votes(false);
  EXPECT_EQ(texts{v0}, served("/vek/status-vote/current/" + id0));
  EXPECT_EQ(texts{}, served("/vek/status-vote/next/" + id0));
  EXPECT_EQ(texts{v1}, served("/vek/status-vote/current/d/" + d1));
  // A second clearing moves the now empty pending set into the place of the previous round, so the
  // old votes are gone for good.
  dirvote_clear_votes(false);
  EXPECT_EQ(texts{}, served("/vek/status-vote/current/" + id0));
}

TEST(FormatRecommendedVersions, SortsAndMergesTheLines) {
  log_capture logs;
  config_line_t *lines = nullptr;
  config_line_append(&lines, "RecommendedVersions", "0.4.9.18, 0.4.8.9");
  config_line_append(&lines, "RecommendedVersions", "0.4.9.1-alpha 0.4.8.9,");
  config_line_append(&lines, "RecommendedVersions", "banana");
  char *text = format_recommended_version_list(lines, 0);
  EXPECT_STREQ("0.4.8.9,0.4.9.1-alpha,0.4.9.18,banana", text);
  EXPECT_EQ(0u, logs.size());
  vek_free(text);
  // The second argument turns on the warnings; with 0 the same lines were formatted without a
  // single log message.
  text = format_recommended_version_list(lines, 1);
  EXPECT_TRUE(logs.has(LOG_WARN, "Unexpected space in versions list member"));
  EXPECT_TRUE(logs.has(LOG_WARN, "Recommended version \"banana\" does not "
                                 "look valid."));
  vek_free(text);
  config_free_lines(lines);
}

}  // namespace
