// The shared-random protocol acts: our commit and its lines, commit lines
// from others, the commits of received votes in each phase, the shared
// random value, and the lines of our vote and of the consensus.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "feature/dirauth/dirauth_options_st.h"
#include "feature/dirauth/dirvote.h"
#include "feature/dircache/cached_dir_st.h"
#include "feature/nodelist/networkstatus_st.h"
#include "lib/container/smartlist.h"
#include "lib/encoding/binascii.h"
#include "lib/smartlist_core/smartlist_split.h"
#include "sr_fixture.h"
#include "support/dirdocs/dirdocs_netstatus.h"

namespace {

// The arguments of a commit line (after its keyword) as a list that
// owns its strings.
struct args_list {
  // The list exists before this body runs, since the default member initializer of sl comes first.
  explicit args_list(const std::string &text) {
    smartlist_split_string(sl, text.c_str(), " ", 0, 0);
  }
  ~args_list() { smartlist_free_all(sl); }
  // Two holders of one list would free its strings twice.
  args_list(const args_list &) = delete;
  args_list &operator=(const args_list &) = delete;
  smartlist_t *sl = smartlist_new();
};

// The list and its strings are gone when this returns, so the commit must not point into them. The
// caller frees the result, which is null when the line does not parse.
sr_commit_t *parse_line(const std::string &args) {
  args_list a(args);
  return sr_parse_commit(a.sl);
}

// The reveal is an optional fifth argument; the keyword is left out because sr_parse_commit gets
// only what follows it.
std::string line_args(const sr_commit_t *c, bool with_reveal) {
  std::string s = std::string("1 sha3-256 ") + c->rsa_identity_hex + " " +
                  c->encoded_commit;
  if (with_reveal)
    s += std::string(" ") + c->encoded_reveal;
  return s;
}

using SharedRandom = sr_fixture;

TEST_F(SharedRandom, OurCommitIsBuiltFromTheFormulaAndParsesBack) {
  const time_t ts = kSrRunStart;
  sr_commit_t *ours = sr_generate_our_commit(ts, get_my_v3_authority_cert());
  ASSERT_NE(nullptr, ours);
  EXPECT_TRUE(ours->valid);
  EXPECT_EQ(DIGEST_SHA3_256, ours->alg);
  EXPECT_EQ(auth(0).id_hex(), ours->rsa_identity_hex);
  EXPECT_EQ(auth(0).id_digest(), std::string(ours->rsa_identity, DIGEST_LEN));

  // REVEAL = base64(be64(ts) | random); COMMIT = base64(be64(ts) |
  // SHA3-256(REVEAL)).
  const std::string random(reinterpret_cast<const char *>(ours->random_number),
                           SR_RANDOM_NUMBER_LEN);
  const std::string reveal = openssl_base64(be64(uint64_t(ts)) + random);
  EXPECT_EQ(reveal, ours->encoded_reveal);
  // The hash covers the base64 text of the reveal, not the bytes behind it.
  EXPECT_EQ(openssl_base64(be64(uint64_t(ts)) + openssl_sha3(reveal)),
            ours->encoded_commit);
  // 8 bytes of timestamp and 32 of digest make 40, which base64 turns into 14 groups of 4, or 56
  // characters.
  EXPECT_EQ(size_t(SR_COMMIT_BASE64_LEN), strlen(ours->encoded_commit));

  for (bool with_reveal : {false, true}) {
    SCOPED_TRACE(with_reveal ? "with reveal" : "commit only");
    sr_commit_t *parsed = parse_line(line_args(ours, with_reveal));
    ASSERT_NE(nullptr, parsed);
    // Parsing leaves the mark unset even for a good line; it is set later, when a state file is
    // loaded or a received commit is accepted.
    EXPECT_FALSE(parsed->valid);
    EXPECT_EQ(std::string(ours->rsa_identity, DIGEST_LEN),
              std::string(parsed->rsa_identity, DIGEST_LEN));
    EXPECT_EQ(uint64_t(ts), parsed->commit_ts);
    // The hash is decoded from the commit text, so it is there without a reveal too.
    EXPECT_EQ(0, memcmp(ours->hashed_reveal, parsed->hashed_reveal,
                        DIGEST256_LEN));
    EXPECT_STREQ(ours->encoded_commit, parsed->encoded_commit);
    if (with_reveal) {
      EXPECT_STREQ(ours->encoded_reveal, parsed->encoded_reveal);
      EXPECT_EQ(0, memcmp(ours->random_number, parsed->random_number,
                          SR_RANDOM_NUMBER_LEN));
      EXPECT_TRUE(verify_commit_and_reveal(parsed));
    } else {
      // An empty string stands for a reveal that is not known; the tests of received commits look
      // for it in the state.
      EXPECT_STREQ("", parsed->encoded_reveal);
    }
    sr_commit_free(parsed);
  }
  sr_commit_free(ours);
}

TEST_F(SharedRandom, CommitLinesThatDoNotParse) {
  sr_commit_t *ours = commit_of(0, kSrRunStart);
  ASSERT_NE(nullptr, ours);
  const std::string fp = ours->rsa_identity_hex;
  const std::string commit = ours->encoded_commit;
  const std::string reveal = ours->encoded_reveal;
  // 39 bytes and 41 bytes of data in base64.
  const std::string short40 = openssl_base64(std::string(39, 'x'));
  const std::string long40 = openssl_base64(std::string(41, 'x')).substr(0, 56);
  struct row {
    const char *name;
    std::string args;
    std::string log;  // expected message, "" for none at all
  };
  // Too few arguments and a commit one character too long are refused without a message. The 56
  // stars have the right length and fail only at decoding.
  const row rows[] = {
      {"three arguments", "1 sha3-256 " + fp, ""},
      {"version 2", "2 sha3-256 " + fp + " " + commit,
       "SR: Commit version 2 (2) is not supported."},
      {"unknown algorithm", "1 sha256 " + fp + " " + commit,
       "SR: Commit algorithm sha256 is not recognized."},
      {"fingerprint of 39 digits", "1 sha3-256 " + fp.substr(1) + " " + commit,
       "not decodable"},
      {"fingerprint not hex", "1 sha3-256 " + std::string(40, 'Z') + " " +
                                  commit,
       "not decodable"},
      {"57-character commit", "1 sha3-256 " + fp + " " + commit + "A", ""},
      {"commit not base64", "1 sha3-256 " + fp + " " + std::string(56, '*'),
       "can't be decoded."},
      {"commit of 39 bytes", "1 sha3-256 " + fp + " " + short40,
       "decoded length doesn't match the expected length (39 vs 40)."},
      {"reveal of 39 bytes",
       "1 sha3-256 " + fp + " " + commit + " " + short40,
       "decoded length is doesn't match the expected length (39 vs 40)"},
      {"reveal not base64",
       "1 sha3-256 " + fp + " " + commit + " " + std::string(56, '!'),
       "SR: Reveal from authority " + fp + " can't be decoded."},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    // Needed for the silent rows, which demand that nothing at all is logged.
    logs.clear();
    EXPECT_EQ(nullptr, parse_line(r.args));
    if (r.log.empty()) {
      EXPECT_EQ(0u, logs.size());
    } else {
      EXPECT_TRUE(logs.has(r.log));
    }
  }
  // A version that is not a number reads as 0 and passes.
  sr_commit_t *c = parse_line("one sha3-256 " + fp + " " + commit);
  EXPECT_NE(nullptr, c);
  sr_commit_free(c);
  // Lower-case fingerprints come out upper case.
  std::string lower = fp;
  for (char &ch : lower)
    ch = char(tolower(ch));
  c = parse_line("1 sha3-256 " + lower + " " + commit + " " + reveal);
  ASSERT_NE(nullptr, c);
  // The case matters because the fingerprint's text is hashed into the shared random value:
  // authorities holding it in different cases would compute different values.
  EXPECT_EQ(fp, c->rsa_identity_hex);
  sr_commit_free(c);
  sr_commit_free(ours);
}

TEST_F(SharedRandom, RevealMustMatchItsCommitAndTimestamp) {
  sr_commit_t *c = commit_of(1, kSrRunStart);
  ASSERT_NE(nullptr, c);
  // Passes untouched, so the failures below come from the changes made there.
  EXPECT_TRUE(verify_commit_and_reveal(c));
  // Only the decoded field changes. The text still matches its hash, so it is the timestamp check
  // that refuses the commit.
  c->reveal_ts += 1;
  EXPECT_FALSE(verify_commit_and_reveal(c));
  EXPECT_TRUE(logs.has("doesn't match reveal timestamp"));
  // Undone first, so that the next failure can come only from the hash.
  c->reveal_ts -= 1;
  // Puts in a letter that is certain to differ and is still valid base64. The text itself is
  // hashed, so one character is enough to break the match.
  c->encoded_reveal[3] = c->encoded_reveal[3] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(verify_commit_and_reveal(c));
  EXPECT_TRUE(logs.has("doesn't match the commit value."));
  sr_commit_free(c);
}

// ---- Commits of received votes ----

struct ReceivedCommits : sr_fixture {
  // Hands the commits to the state as a vote of authority VOTER would.
  void receive(int voter, std::vector<sr_commit_t *> commits) {
    // sr_handle_received_commits takes the commits over and empties the list, whether it keeps or
    // refuses them. A test therefore passes copies of commits it wants to read later and does not
    // free what it passed. Only the list itself is left to free here.
    smartlist_t *sl = smartlist_new();
    for (sr_commit_t *c : commits)
      smartlist_add(sl, c);
    sr_handle_received_commits(sl, auth(voter).identity());
    EXPECT_EQ(0, smartlist_len(sl));
    smartlist_free(sl);
  }
  // A plain copy of the bytes, fit only while sr_commit_t owns no memory through pointers;
  // otherwise the copy and the original would both free it.
  static sr_commit_t *dup(const sr_commit_t *c) {
    return static_cast<sr_commit_t *>(vek_memdup(c, sizeof(*c)));
  }
  // Null when the state holds no commit of authority I, which is how the tests see a refusal.
  const sr_commit_t *stored(int i) {
    return sr_state_get_commit(auth(i).id_digest().data());
  }
};

TEST_F(ReceivedCommits, CommitPhaseKeepsEachVotersOwnFirstCommit) {
  start_state_for(kSrRunStart);
  ASSERT_EQ(SR_PHASE_COMMIT, sr_state_get_phase());
  ASSERT_NE(nullptr, stored(0));  // ours

  // The test keeps these two with their reveals and hands over copies, so it can compare against
  // them and must free them at the end.
  sr_commit_t *c1 = commit_of(1, kSrRunStart);
  sr_commit_t *c2 = commit_of(2, kSrRunStart);
  // Authority 2's valid commit in the vote of authority 1 is not taken.
  receive(1, {without_reveal(c1), without_reveal(c2)});
  ASSERT_NE(nullptr, stored(1));
  // Coming from its own authority's vote, the commit is marked valid as it is stored.
  EXPECT_TRUE(stored(1)->valid);
  EXPECT_STREQ(c1->encoded_commit, stored(1)->encoded_commit);
  EXPECT_EQ(nullptr, stored(2));
  EXPECT_TRUE(logs.has("SR: Ignoring non-authoritative commit."));

  // A reveal is refused in the commit phase.
  receive(2, {commit_of(2, kSrRunStart)});
  // The commit is refused together with its reveal; the part that would be allowed in this phase
  // is not stored alone.
  EXPECT_EQ(nullptr, stored(2));
  EXPECT_TRUE(logs.has("has a reveal value during COMMIT phase. (voter: " +
                       auth(2).id_hex() + ")"));

  // A changed commit does not replace the first.
  sr_commit_t *changed = commit_of(1, kSrRunStart + 1);
  // A timestamp one second later gives the same authority a different commit text. Keeping the
  // first one binds the authority to it; a commit that could be swapped could be chosen after
  // seeing those of others.
  receive(1, {without_reveal(changed)});
  EXPECT_STREQ(c1->encoded_commit, stored(1)->encoded_commit);
  EXPECT_TRUE(logs.has("SR: Received altered commit from " + auth(1).id_hex() +
                       " in commit phase."));
  sr_commit_free(changed);
  sr_commit_free(c1);
  sr_commit_free(c2);
}

TEST_F(ReceivedCommits, UnknownAuthorityIsDiscarded) {
  start_state_for(kSrRunStart);
  // Has a key of its own that is not among the fixture's authorities.
  test_authority stranger;
  // Only the identity key is filled in, which is enough for sr_generate_our_commit to make a
  // commit.
  authority_cert_t cert{};
  cert.identity_key = stranger.identity();
  sr_commit_t *c = sr_generate_our_commit(kSrRunStart, &cert);
  smartlist_t *sl = smartlist_new();
  smartlist_add(sl, without_reveal(c));
  // The commit goes in under the very key it was made with, so what remains wrong with it is that
  // nobody knows this authority. The receive() helper does not fit, as it takes the index of a
  // fixture authority.
  sr_handle_received_commits(sl, stranger.identity());
  smartlist_free(sl);
  EXPECT_EQ(nullptr, sr_state_get_commit(stranger.id_digest().data()));
  EXPECT_TRUE(logs.has("is not from a recognized authority. Discarding "
                       "commit."));
  sr_commit_free(c);
}

TEST_F(ReceivedCommits, RevealPhaseLearnsOnlyMatchingReveals) {
  start_state_for(kSrRunStart);
  sr_commit_t *c1 = commit_of(1, kSrRunStart);
  sr_commit_t *c2 = commit_of(2, kSrRunStart);
  sr_commit_t *c3 = commit_of(3, kSrRunStart);
  // Authorities 1 and 2 commit in time; c3 is held back for the late case below.
  receive(1, {without_reveal(c1)});
  receive(2, {without_reveal(c2)});
  // Into the reveal phase.
  for (int slot = 1; slot <= 12; ++slot) {
    // One update for each round, the last at slot 12, the first reveal slot. Staying within one
    // run keeps the stored commits, which a new run would drop.
    before_round(kSrRunStart + slot * kSrInterval);
    sr_state_update(kSrRunStart + slot * kSrInterval);
  }
  ASSERT_EQ(SR_PHASE_REVEAL, sr_state_get_phase());

  // The same commit, now with its reveal. The state fills the reveal text and the random number
  // into the commit it already has.
  receive(1, {dup(c1)});
  EXPECT_STREQ(c1->encoded_reveal, stored(1)->encoded_reveal);
  EXPECT_EQ(0, memcmp(c1->random_number, stored(1)->random_number,
                      SR_RANDOM_NUMBER_LEN));

  // A reveal whose timestamp differs from the commit's is refused.
  sr_commit_t *bad_ts = dup(c2);
  // Only the decoded timestamp is shifted. The refusal leaves the stored commit in place with its
  // reveal still empty.
  bad_ts->reveal_ts += 10;
  receive(2, {bad_ts});
  EXPECT_STREQ("", stored(2)->encoded_reveal);
  EXPECT_TRUE(logs.has("has an invalid reveal value. (voter: " +
                       auth(2).id_hex() + ")"));

  // A commit first seen now, or different from the one kept, is refused.
  receive(3, {dup(c3)});
  // Taking a late commit would let an authority choose its number after seeing the reveals of
  // others.
  EXPECT_EQ(nullptr, stored(3));
  // The authority and timestamp are those of c2, but the random number is drawn anew, so the
  // commit text differs.
  sr_commit_t *other2 = commit_of(2, kSrRunStart);
  receive(2, {other2});
  EXPECT_STREQ("", stored(2)->encoded_reveal);
  EXPECT_TRUE(logs.has("is different from previous commit in our state"));
  sr_commit_free(c1);
  sr_commit_free(c2);
  sr_commit_free(c3);
}

TEST_F(ReceivedCommits, AnAcceptedVoteHandsOverItsCommits) {
  const time_t va = kSrRunStart + kSrInterval;
  start_state_for(va);
  sr_commit_t *c1 = commit_of(1, va);
  sr_commit_t *c2 = commit_of(2, va);
  auto commit_line = [](const sr_commit_t *c) {
    return std::string("shared-rand-commit 1 sha3-256 ") +
           c->rsa_identity_hex + " " + c->encoded_commit + "\n";
  };
  dirdocs_netstatus doc = dirdocs_vote((*auths)[1], {}, va);
  // One vote of authority 1 with three commit lines: its own, one of authority 2 and one whose
  // fingerprint cannot be decoded. Only the first may reach the state, and the other two must not
  // cost the vote its acceptance.
  doc.header_extra = "shared-rand-participate\n" + commit_line(c1) +
                     commit_line(c2) + "shared-rand-commit 1 sha3-256 XYZ " +
                     c1->encoded_commit + "\n";
  const std::string body = dirdocs_render(doc);
  const char *msg = nullptr;
  int status = 0;
  ASSERT_NE(nullptr,
            dirvote_add_vote(body.c_str(), 0, "test", &msg, &status));
  // The message quotes the arguments without the keyword, just as they go to the parser.
  EXPECT_TRUE(logs.has("SR: Unable to parse commit \"1 sha3-256 XYZ " +
                       std::string(c1->encoded_commit) +
                       "\" from vote of voter " + auth(1).id_hex() + "."));
  ASSERT_NE(nullptr, stored(1));
  EXPECT_STREQ(c1->encoded_commit, stored(1)->encoded_commit);
  EXPECT_EQ(nullptr, stored(2));
  // The vote itself is stored.
  const cached_dir_t *kept =
      dirvote_get_vote(auth(1).id_digest().data(), DGV_BY_ID |
                                                       DGV_INCLUDE_PENDING);
  ASSERT_NE(nullptr, kept);
  // Drops the stored vote, so the pointer in kept must not be used after this.
  dirvote_free_all();
  sr_commit_free(c1);
  sr_commit_free(c2);
}

// ---- The shared random value ----

struct ComputeSrv : sr_fixture {
  // Our state in the reveal phase of the run at kSrRunStart.
  void SetUp() override {
    sr_fixture::SetUp();
    start_state_for(kSrRunStart + 12 * kSrInterval);
    ASSERT_EQ(SR_PHASE_REVEAL, sr_state_get_phase());
    // Removes any commit the start made for us, so that the reveal count in each test is only what
    // that test adds.
    sr_state_delete_commits();
  }
  // SHA3-256("shared-random" | be64(n) | be32(1) | HASHED | PREVIOUS).
  static std::string expected(uint64_t n, const std::string &hashed,
                              const std::string &previous) {
    // The parts have fixed lengths, 13 + 8 + 4 + 32 + 32 = 89 bytes, so nothing is needed to
    // separate them. The length 4 keeps the zero bytes that open the literal.
    return openssl_sha3("shared-random" + be64(n) +
                        std::string("\0\0\0\1", 4) + hashed + previous);
  }
  // The value is raw bytes that may include zeros, so the length is passed along.
  static std::string value_of(const sr_srv_t *srv) {
    return std::string(reinterpret_cast<const char *>(srv->value),
                       SR_SRV_VALUE_LEN);
  }
};

TEST_F(ComputeSrv, WithoutRevealsHashesTheEmptyList) {
  sr_compute_srv();
  const sr_srv_t *srv = sr_state_get_current_srv();
  ASSERT_NE(nullptr, srv);
  EXPECT_EQ(0u, srv->num_reveals);
  // No previous value is set, and 32 zero bytes take its place, which keeps the message at its
  // full length. A run without reveals still gets a value.
  EXPECT_EQ(expected(0, openssl_sha3(""), std::string(32, '\0')),
            value_of(srv));
  EXPECT_TRUE(sr_state_srv_is_fresh());
}

TEST_F(ComputeSrv, ThreeRevealsInHashedRevealOrderWithThePreviousValue) {
  sr_state_set_previous_srv(srv_of(3, '\x5a'));
  std::vector<sr_commit_t *> commits;
  for (int i = 1; i <= 3; ++i)
    commits.push_back(commit_of(i, kSrRunStart));
  // A fourth authority's commit without its reveal counts for nothing.
  sr_commit_t *c4 = commit_of(4, kSrRunStart);
  sr_commit_t *silent = without_reveal(c4);
  // Marked valid so that nothing but the missing reveal can keep it out: the count must be 3, not
  // 4.
  silent->valid = 1;
  sr_commit_free(c4);
  std::vector<const sr_commit_t *> sorted(commits.begin(), commits.end());
  // The order is that of the raw hashed reveals, not of the authorities or of arrival, so
  // authorities that received the same reveals in a different order still hash the same list.
  std::sort(sorted.begin(), sorted.end(), [](auto *a, auto *b) {
    return memcmp(a->hashed_reveal, b->hashed_reveal, DIGEST256_LEN) < 0;
  });
  std::string elements;
  for (const sr_commit_t *c : sorted)
    elements += std::string(c->rsa_identity_hex) + c->encoded_reveal;
  // Worked out before the commits are added below, since the state takes them over then.
  const std::string want =
      expected(3, openssl_sha3(elements), std::string(32, '\x5a'));
  for (sr_commit_t *c : commits)
    sr_state_add_commit(c);
  sr_state_add_commit(silent);

  sr_compute_srv();
  const sr_srv_t *srv = sr_state_get_current_srv();
  ASSERT_NE(nullptr, srv);
  EXPECT_EQ(3u, srv->num_reveals);
  EXPECT_EQ(want, value_of(srv));
}

TEST_F(ComputeSrv, OnlyInTheRevealPhase) {
  // SetUp left a state in the reveal phase; it has to go before one in the commit phase can start.
  sr_state_free_all();
  start_state_for(kSrRunStart + kSrInterval);
  ASSERT_EQ(SR_PHASE_COMMIT, sr_state_get_phase());
  // In the commit phase the call sets neither a value nor the fresh mark, so a value cannot come
  // about before the time for reveals.
  sr_compute_srv();
  EXPECT_EQ(nullptr, sr_state_get_current_srv());
  EXPECT_FALSE(sr_state_srv_is_fresh());
}

// ---- Vote and consensus lines ----

TEST_F(SharedRandom, VoteBlockInEachPhase) {
  start_state_for(kSrRunStart);
  sr_commit_t *c1 = commit_of(1, kSrRunStart);
  // The state takes over a copy, and c1 stays with the test for building the expected lines.
  sr_state_add_commit(without_reveal(c1));
  const sr_commit_t *ours = sr_state_get_commit(auth(0).id_digest().data());
  ASSERT_NE(nullptr, ours);
  sr_state_set_previous_srv(srv_of(2, '\x01'));
  sr_state_set_current_srv(srv_of(5, '\x02'));
  const std::string prev_line =
      "shared-rand-previous-value 2 " +
      openssl_base64(std::string(32, '\x01')) + "\n";
  const std::string cur_line = "shared-rand-current-value 5 " +
                               openssl_base64(std::string(32, '\x02')) + "\n";

  // TAIL is whatever follows the commit: nothing in the commit phase, then a space and the reveal
  // as far as it is known.
  auto commit_line = [](const sr_commit_t *c, const char *tail) {
    return std::string("shared-rand-commit 1 sha3-256 ") +
           c->rsa_identity_hex + " " + c->encoded_commit + tail + "\n";
  };
  std::vector<std::string> commit_lines = {commit_line(ours, ""),
                                           commit_line(c1, "")};
  // The lines are alike up to the fingerprint, so sorting them whole puts them in fingerprint
  // order, the order expected of the block.
  std::sort(commit_lines.begin(), commit_lines.end());
  char *block = sr_get_string_for_vote();
  // The state already knows our reveal, yet it must not appear here: shown in the commit phase, it
  // would give our number away before the others are bound to theirs.
  EXPECT_EQ("shared-rand-participate\n" + commit_lines[0] + commit_lines[1] +
                prev_line + cur_line,
            block);
  vek_free(block);

  // In the reveal phase our reveal follows; an unknown one leaves a space.
  for (int slot = 1; slot <= 12; ++slot) {
    // Rounds within one run leave both values in place, so prev_line and cur_line serve for the
    // second block too.
    before_round(kSrRunStart + slot * kSrInterval);
    sr_state_update(kSrRunStart + slot * kSrInterval);
  }
  ASSERT_EQ(SR_PHASE_REVEAL, sr_state_get_phase());
  // The temporary string behind c_str() lives until the end of the full expression, long enough
  // for commit_line to copy it.
  commit_lines = {commit_line(ours, (std::string(" ") + ours->encoded_reveal)
                                        .c_str()),
                  commit_line(c1, " ")};
  std::sort(commit_lines.begin(), commit_lines.end());
  block = sr_get_string_for_vote();
  EXPECT_EQ("shared-rand-participate\n" + commit_lines[0] + commit_lines[1] +
                prev_line + cur_line,
            block);
  vek_free(block);

  d_options->AuthDirSharedRandomness = 0;
  block = sr_get_string_for_vote();
  // With the option off the result is an empty string rather than null, and it still has to be
  // freed.
  EXPECT_STREQ("", block);
  vek_free(block);
  sr_commit_free(c1);
}

struct ConsensusLines : sr_fixture {
  void SetUp() override {
    sr_fixture::SetUp();
    start_state_for(kSrRunStart);
    // Starting a run computed a value; these votes judge older ones.
    sr_state_unset_fresh_srv();
  }
  void TearDown() override {
    clear_votes();
    sr_fixture::TearDown();
  }
  // Each vote owns its two values; where it has none, the pointer is null. Clearing also lets one
  // test build several sets of votes.
  void clear_votes() {
    for (networkstatus_t *v : votes) {
      sr_srv_free(v->previous_srv);
      sr_srv_free(v->current_srv);
      vek_free(v);
    }
    votes.clear();
  }
  // N participating votes with the current value of FILL (0: none) and
  // the previous value of PREV_FILL (0: none).
  void add_votes(int n, char fill, char prev_fill = 0,
                 bool participate = true) {
    // The zeroed memory leaves both value pointers null unless a fill is given. The reveal counts
    // 7 and 6 tell a current value from a previous one in the output.
    for (int i = 0; i < n; ++i) {
      auto *v = static_cast<networkstatus_t *>(
          vek_malloc_zero(sizeof(networkstatus_t)));
      v->type = NS_TYPE_VOTE;
      v->sr_info_participate = participate;
      if (fill)
        v->current_srv = srv_of(7, fill);
      if (prev_fill)
        v->previous_srv = srv_of(6, prev_fill);
      votes.push_back(v);
    }
  }
  // The list only borrows the votes, so it alone is freed. AGREEMENTS is the number of equal votes
  // a fresh value needs. A null result becomes "(null)" so that tests can compare it as a string.
  std::string lines(int agreements) {
    smartlist_t *sl = smartlist_new();
    for (networkstatus_t *v : votes)
      smartlist_add(sl, v);
    char *text = sr_get_string_for_consensus(sl, agreements);
    smartlist_free(sl);
    std::string out = text ? text : "(null)";
    vek_free(text);
    return out;
  }
  static std::string line(const char *which, uint64_t n, char fill) {
    return std::string("shared-rand-") + which + "-value " +
           std::to_string(n) + " " + openssl_base64(std::string(32, fill)) +
           "\n";
  }
  std::vector<networkstatus_t *> votes;
};

TEST_F(ConsensusLines, MajorityOfNineAuthoritiesIsFive) {
  struct row {
    const char *name;
    int equal, other;
    bool kept;
  };
  // The majority is taken of the nine authorities, not of the votes at hand: in the last row there
  // are just four votes, all equal, and 4 is still below 5.
  const row rows[] = {
      {"five of nine", 5, 4, true},
      {"four of nine", 4, 4, false},
      {"four, the rest split", 4, 0, false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    clear_votes();
    add_votes(r.equal, 'a');
    add_votes(r.other, 'b');
    // The 6 plays no part here because the value is not fresh: five equal votes are enough for a
    // line.
    EXPECT_EQ(r.kept ? line("current", 7, 'a') : "(null)", lines(6));
    if (!r.kept) {
      EXPECT_TRUE(logs.has("SR: SRV didn't reach majority [" +
                           std::to_string(r.equal) + "/5]!"));
    }
  }
}

TEST_F(ConsensusLines, PreviousFirstAndOnlyFromParticipants) {
  add_votes(5, 'c', 'p');
  add_votes(4, 'c', 'p', false);  // not taking part: not counted
  // The 6 and 7 printed are the reveal counts of the values, not numbers of votes, so one more
  // participant below leaves the text the same.
  EXPECT_EQ(line("previous", 6, 'p') + line("current", 7, 'c'), lines(6));
  votes.back()->sr_info_participate = 1;
  EXPECT_EQ(line("previous", 6, 'p') + line("current", 7, 'c'), lines(6));
}

TEST_F(ConsensusLines, FreshValueNeedsTheRequiredAgreements) {
  sr_state_set_fresh_srv();
  add_votes(5, 'f', 'p');
  add_votes(1, 'g');
  // Five equal votes reach the majority of 5 but not the 6 that a fresh value needs. The previous
  // value has only five votes too, so no line comes out at all.
  EXPECT_EQ("(null)", lines(6));
  EXPECT_TRUE(logs.has("SR: New SRV didn't reach agreement [5/6]!"));
  // Six agree on the current value; the previous one has but five.
  memset(votes.back()->current_srv->value, 'f', SR_SRV_VALUE_LEN);
  EXPECT_EQ(line("current", 7, 'f'), lines(6));
  sr_state_unset_fresh_srv();
  // The votes are the same, but without the fresh mark 5 is enough again, and the previous value's
  // five votes bring its line back.
  EXPECT_EQ(line("previous", 6, 'p') + line("current", 7, 'f'), lines(6));
}

TEST_F(ConsensusLines, TieGoesToTheValueSortingLast) {
  add_votes(5, 'a');
  add_votes(5, 'z');
  // Both values have five votes and reach the majority, so the count cannot decide. Comparing the
  // bytes can, and 'z' is higher than 'a'; a fixed rule makes authorities with the same votes
  // print the same line.
  EXPECT_EQ(line("current", 7, 'z'), lines(0));
}

TEST_F(ConsensusLines, NothingWhenDisabled) {
  // Nine equal votes would give a line with the option on. Here the result is null, where the vote
  // block is an empty string.
  add_votes(9, 'a');
  d_options->AuthDirSharedRandomness = 0;
  EXPECT_EQ("(null)", lines(6));
  EXPECT_TRUE(logs.has("SR: Support disabled (AuthDirSharedRandomness 0)"));
}

}  // namespace
