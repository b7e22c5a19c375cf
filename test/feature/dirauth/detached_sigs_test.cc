// Detached signatures: the document an authority writes for its consensus
// pair parses back to the same signatures; the parser's refusals and
// skips; and signatures of the other authorities taken onto our copy of
// the consensus until every authority has signed it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "consensus_fixture.h"
#include "feature/dirauth/dirvote_sigs.h"
#include "feature/dirparse/detached_sigs_parse.h"
#include "feature/nodelist/consensus_lookup.h"
#include "feature/nodelist/document_signature_st.h"
#include "feature/nodelist/networkstatus_voter_info_st.h"
#include "lib/encoding/binascii.h"
#include "lib/encoding/time_fmt.h"

namespace {

// Checks the detached-signature writer, parser and merge code against real consensuses. SetUp has
// each of three authorities compute and sign both flavours over the same votes, so the three
// copies of a flavour differ only in who signed. The tests turn one authority's pair into text
// with detached(), alter that text where a refusal is wanted, and hand it to parse_sigs() directly
// or to add(), which merges it into authority 0's copy. That copy gathers signatures across the
// calls within a test, so the order of add() calls matters.
struct DetachedSigs : consensus_fixture {
  void SetUp() override {
    consensus_fixture::SetUp();
    make(3, 10);
    add_votes(3);
    for (size_t i = 0; i < 3; ++i)
      for (int f = 0; f < 2; ++f) {
        // Indexed by signer, then by flavour: pair[i][f] is signed by authority i alone, which is
        // why a fresh copy counts as one signature of three.
        pair[i][f] = parse(compute(consensus_flavor_t(f), i));
        ASSERT_NE(nullptr, pair[i][f]);
      }
  }
  void TearDown() override {
    // GoogleTest runs TearDown even when an ASSERT in SetUp has failed, so some entries may still
    // hold the null they were initialised with.
    for (auto &p : pair)
      for (networkstatus_t *&c : p)
        networkstatus_vote_free(c);
    consensus_fixture::TearDown();
  }
  // Authority I's detached signatures of its pair.
  std::string detached(size_t i) {
    // The writer takes both flavours of the pair and puts them in one document. A null result
    // becomes an empty string, which the callers then see as text that does not parse or is empty.
    char *text = networkstatus_get_detached_signatures(pair[i]);
    std::string out = text ? text : "";
    vek_free(text);
    return out;
  }
  static ns_detached_signatures_t *parse_sigs(const std::string &text) {
    return networkstatus_parse_detached_signatures(text.c_str(), nullptr);
  }
  // Adds TEXT to our (authority 0's) copy of FLAVOR: the result.
  int add(const std::string &text, consensus_flavor_t flavor = FLAV_NS) {
    ns_detached_signatures_t *sigs = parse_sigs(text);
    // Text given to add() must parse, even where the merge is expected to refuse it; parser
    // refusals are tested through parse_sigs() instead. The -9 lies outside the results the tests
    // expect (-1, 0 and 1), so a parse failure can't pass for a merge result.
    EXPECT_NE(nullptr, sigs) << text;
    if (!sigs)
      return -9;
    // Cleared on each call, so a message left by an earlier refusal can't satisfy a later check.
    msg = nullptr;
    // Only the copy of the chosen flavour is passed in, although the text carries signatures for
    // both; completing both copies therefore takes one call per flavour.
    const int r = networkstatus_add_detached_signatures(
        pair[0][flavor], sigs, "test", LOG_INFO, &msg);
    ns_detached_signatures_free(sigs);
    return r;
  }
  networkstatus_t *pair[3][2] = {};
  const char *msg = nullptr;
};

TEST_F(DetachedSigs, WriterAndParserAgree) {
  const std::string text = detached(1);
  ASSERT_FALSE(text.empty());
  // The ns digest comes first with no flavour name. The microdesc digest and signature go on
  // additional- lines, which name both flavour and algorithm.
  EXPECT_TRUE(text.starts_with(
      "consensus-digest " +
      std::string(hex_str(pair[1][FLAV_NS]->digests.d[DIGEST_SHA1],
                          DIGEST_LEN)) +
      "\nvalid-after " + iso_time_string(valid_after) + "\n"))
      << text;
  EXPECT_NE(std::string::npos, text.find("\nadditional-digest microdesc sha256 "));
  EXPECT_NE(std::string::npos,
            text.find("\nadditional-signature microdesc sha256 " +
                      auths[1].keys->id_hex() + " " + auths[1].keys->sk_hex() +
                      "\n-----BEGIN SIGNATURE-----\n"));
  EXPECT_NE(std::string::npos,
            text.find("\ndirectory-signature " + auths[1].keys->id_hex() +
                      " " + auths[1].keys->sk_hex() + "\n"));
  ns_detached_signatures_t *sigs = parse_sigs(text);
  ASSERT_NE(nullptr, sigs);
  EXPECT_EQ(pair[1][0]->valid_after, sigs->valid_after);
  EXPECT_EQ(pair[1][0]->fresh_until, sigs->fresh_until);
  EXPECT_EQ(pair[1][0]->valid_until, sigs->valid_until);
  for (int f = 0; f < 2; ++f) {
    const char *name = networkstatus_get_flavor_name(consensus_flavor_t(f));
    SCOPED_TRACE(name);
    // Signatures are grouped by flavour name. There is exactly one in each group because authority
    // 1 alone signed its pair.
    ASSERT_EQ(1u, sigs->signatures[name].size());
    const document_signature_t *got = sigs->signatures[name][0];
    // The wanted signature is looked up with the algorithm the parser reported, so that algorithm
    // is checked on its own below: SHA-1 for ns, SHA-256 for microdesc.
    const document_signature_t *want = networkstatus_get_voter_sig_by_alg(
        networkstatus_get_voter_by_id(pair[1][f],
                                      auths[1].keys->id_digest().data()),
        got->alg);
    ASSERT_NE(nullptr, want);
    // Signatures are binary and may hold zero bytes, so both strings are built with explicit
    // lengths. This compares the lengths as well.
    EXPECT_EQ(std::string(want->signature, want->signature_len),
              std::string(got->signature, got->signature_len));
    const digest_algorithm_t alg = f == FLAV_NS ? DIGEST_SHA1 : DIGEST_SHA256;
    EXPECT_EQ(alg, got->alg);
    EXPECT_EQ(0, memcmp(sigs->digests[name].d[alg], pair[1][f]->digests.d[alg],
                        alg == DIGEST_SHA1 ? DIGEST_LEN : DIGEST256_LEN));
  }
  ns_detached_signatures_free(sigs);
}

TEST_F(DetachedSigs, ParserRefusalsAndSkips) {
  const std::string good = detached(1);
  const size_t dir_sig = good.find("directory-signature ");
  struct row {
    const char *name;
    std::string text;
    bool parses;
    const char *log;
  };
  // Holds the whole signature item, its keyword line and the encoded object below it, because it
  // runs from the keyword to the end of the text.
  const std::string sig_line = good.substr(dir_sig);
  // Appends one more signature with an object of the given decoded size. It is filed under
  // authority 2, so it can't be dropped as a repeat of authority 1's. The buffer has one spare
  // byte and is then cut to the length base64_encode returns, which keeps padding zeros out of the
  // document.
  auto with_object_of = [&](size_t bytes) {
    std::string raw(bytes, '\x5a');
    std::string b64(base64_encode_size(bytes, BASE64_ENCODE_MULTILINE) + 1,
                    '\0');
    b64.resize(size_t(base64_encode(b64.data(), b64.size(), raw.data(), bytes,
                                    BASE64_ENCODE_MULTILINE)));
    return good + "directory-signature " + auths[2].keys->id_hex() + " " +
           auths[2].keys->sk_hex() + "\n-----BEGIN SIGNATURE-----\n" + b64 +
           "-----END SIGNATURE-----\n";
  };
  // Each row edits the good text in one place. An unknown algorithm or a repeated signature is
  // logged and skipped, while damage to a required item refuses the whole document. For object
  // sizes, 128 bytes is accepted, 127 and 513 are not. In the identity row, "directory-signature "
  // is 20 characters long, so the search from offset 20 finds the space after the fingerprint, and
  // 40 Z's take its place: right length, not hexadecimal.
  const row rows[] = {
      {"as written", good, true, nullptr},
      {"unknown digest algorithm",
       good.substr(0, dir_sig) + "additional-digest microdesc sha512 " +
           std::string(128, 'A') + "\n" + sig_line,
       true, "Unrecognized algorithm name sha512"},
      {"second consensus-digest",
       good.substr(0, dir_sig) + good.substr(0, good.find('\n') + 1) +
           sig_line,
       false, "Error tokenizing detached networkstatus signatures"},
      {"repeated signature", good + sig_line, true,
       "Two signatures with identical keys and algorithm found."},
      {"object of 127 bytes", with_object_of(127), false,
       "Bad object type or length on directory-signature"},
      {"object of 513 bytes", with_object_of(513), false,
       "Bad object type or length on directory-signature"},
      {"object of 128 bytes", with_object_of(128), true, nullptr},
      {"short consensus digest", "consensus-digest ABCD\n" +
           good.substr(good.find('\n') + 1), false,
       "Wrong length on consensus-digest in detached networkstatus "
       "signatures"},
      {"bad valid-until",
       good.substr(0, good.find("valid-until ")) + "valid-until never\n" +
           good.substr(good.find('\n', good.find("valid-until ")) + 1),
       false, "Bad valid-until in detached networkstatus signatures"},
      {"identity not hexadecimal",
       good.substr(0, dir_sig) + "directory-signature " +
           std::string(40, 'Z') + sig_line.substr(sig_line.find(' ', 20)),
       false, "Error decoding declared identity"},
      {"no directory-signature", good.substr(0, dir_sig), false,
       "Error tokenizing detached networkstatus signatures"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    // Without this, a message logged for an earlier row could satisfy the check for this one.
    logs.clear();
    ns_detached_signatures_t *sigs = parse_sigs(r.text);
    EXPECT_EQ(r.parses, sigs != nullptr);
    if (r.log) {
      EXPECT_TRUE(logs.has(r.log));
    }
    if (sigs && !strcmp(r.name, "repeated signature")) {
      EXPECT_EQ(1u, sigs->signatures["ns"].size());
    }
    ns_detached_signatures_free(sigs);
  }
}

TEST_F(DetachedSigs, EveryAuthoritysSignaturesCompleteOurCopy) {
  for (int f = 0; f < 2; ++f) {
    SCOPED_TRACE(networkstatus_get_flavor_name(consensus_flavor_t(f)));
    // The result counts a newly stored signature: 1 the first time, 0 when the same good signature
    // is offered again.
    EXPECT_EQ(1, add(detached(1), consensus_flavor_t(f)));
    EXPECT_EQ(nullptr, msg);
    // Two of three is more than half, so the consensus is accepted with 0; the result becomes 1
    // once all three have signed.
    EXPECT_EQ(0, networkstatus_check_consensus_signature(pair[0][f], -1))
        << "two of three";
    EXPECT_EQ(0, add(detached(1), consensus_flavor_t(f))) << "already good";
    EXPECT_EQ(1, add(detached(2), consensus_flavor_t(f)));
    EXPECT_EQ(1, networkstatus_check_consensus_signature(pair[0][f], -1));
    // The rewritten signature section makes a consensus that still parses
    // with all three signatures.
    char *section = networkstatus_format_signatures(pair[0][f], 0);
    ASSERT_NE(nullptr, section);
    std::string body = compute(consensus_flavor_t(f));
    // The votes have not changed, so computing again gives the same signed body. Its own signature
    // section is cut off and the merged one put in its place, and the signatures must still match
    // the digest.
    body = body.substr(0, body.find("directory-signature ")) + section;
    vek_free(section);
    networkstatus_t *back = parse(body);
    ASSERT_NE(nullptr, back) << body;
    EXPECT_EQ(1, networkstatus_check_consensus_signature(back, -1));
    networkstatus_vote_free(back);
  }
}

TEST_F(DetachedSigs, SignaturesForAnotherConsensusAreRefused) {
  const std::string good = detached(1);
  // Looks for the keyword after a newline, so it can't replace the first line; the digest row
  // therefore builds its text by hand. The newline ending the old line is kept.
  auto replace_line = [&](const char *kw, const std::string &line) {
    const size_t at = good.find(std::string("\n") + kw) + 1;
    return good.substr(0, at) + line + good.substr(good.find('\n', at));
  };
  struct row {
    const char *name;
    std::string text;
    const char *msg;
  };
  // Each text still parses and differs from the good one in a single line, so only the named check
  // can refuse it. Forty A's are valid hexadecimal of the right length, which gets the digest row
  // past the parser.
  const row rows[] = {
      {"valid-after", replace_line("valid-after", "valid-after 2000-01-01 00:00:00"),
       "Valid-After times do not match when adding detached signatures to "
       "consensus"},
      {"fresh-until", replace_line("fresh-until", "fresh-until 2000-01-01 00:00:00"),
       "Fresh-until times do not match when adding detached signatures to "
       "consensus"},
      {"valid-until", replace_line("valid-until", "valid-until 2000-01-01 00:00:00"),
       "Valid-until times do not match when adding detached signatures to "
       "consensus"},
      {"digest", "consensus-digest " + std::string(40, 'A') +
                     good.substr(good.find('\n')),
       "Mismatched digest."},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(-1, add(r.text));
    EXPECT_STREQ(r.msg, msg);
  }
  EXPECT_EQ(-2, networkstatus_check_consensus_signature(pair[0][0], -1))
      << "nothing was added: one of three";
}

TEST_F(DetachedSigs, UnknownVotersAreSkippedAndGoodSignaturesReplaceBadOnes) {
  // A signature by someone who is not a voter of the consensus.
  std::vector<dirdocs_authority> stranger = dirdocs_make_authorities(1, 99);
  std::string text = detached(1);
  const std::string id1 = auths[1].keys->id_hex();
  // Renames the signer in both flavours' signature lines. The search resumes at the replaced spot,
  // which ends only because the stranger's fingerprint differs from the one sought.
  for (size_t at = text.find(id1); at != std::string::npos;
       at = text.find(id1, at))
    text.replace(at, id1.size(), stranger[0].keys->id_hex());
  logs.clear();
  // An unknown signer is not an error: the call succeeds and adds nothing.
  EXPECT_EQ(0, add(text));
  EXPECT_TRUE(logs.has("We do not know any voter with ID"));
  // Authority 1's signature, spoiled: added (nothing better is known) but
  // marked bad; the good one then replaces it.
  std::string spoiled = detached(1);
  const size_t ns_sig = spoiled.find("\n-----BEGIN SIGNATURE-----\n",
                                     spoiled.find("directory-signature "));
  // The marker found above is 27 characters long with its two newlines, so this changes the
  // eleventh base64 character. Swapping one letter for another keeps the object decodable and the
  // same length, so it parses but no longer verifies.
  spoiled[ns_sig + 27 + 10] = spoiled[ns_sig + 27 + 10] == 'A' ? 'B' : 'A';
  EXPECT_EQ(1, add(spoiled));
  const document_signature_t *sig = networkstatus_get_voter_sig_by_alg(
      networkstatus_get_voter_by_id(pair[0][0],
                                    auths[1].keys->id_digest().data()),
      DIGEST_SHA1);
  ASSERT_NE(nullptr, sig);
  EXPECT_TRUE(sig->bad_signature);
  // Returns 1, not the 0 given for a repeated good signature, because a stored bad signature does
  // not block a good one.
  EXPECT_EQ(1, add(detached(1)));
  // Looked up again because the merge may have replaced the stored signature, leaving the earlier
  // pointer stale.
  sig = networkstatus_get_voter_sig_by_alg(
      networkstatus_get_voter_by_id(pair[0][0],
                                    auths[1].keys->id_digest().data()),
      DIGEST_SHA1);
  ASSERT_NE(nullptr, sig);
  EXPECT_TRUE(sig->good_signature);
}

}  // namespace
