// The vote and consensus parser over hand-written documents: one good
// document of each kind with its fields, then a table of variants that
// each change one thing, with the result and the first warning.
#include "feature/dirparse/ns_parse.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "feature/hs/shared_random_srv.h"
#include "feature/nodelist/authcert.h"
#include "feature/nodelist/authcert_internal.h"
#include "feature/nodelist/authority_cert_st.h"
#include "feature/nodelist/document_signature_st.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/networkstatus_voter_info_st.h"
#include "feature/nodelist/vote_routerstatus_st.h"
#include "lib/container/smartlist.h"
#include "lib/encoding/binascii.h"
#include "lib/err/util_bug.h"
#include "lib/net/address.h"
#include "ns_doc_fixture.h"
#include "support/log_capture.h"
#include "support/scoped_options.h"

namespace {

// The three key holders are made once and then shared by the tests, so text signed in one call
// matches identities read in another. i must be 0 to 2. The documents number voters from 1, so
// auth(1) appears there as auth2.
const test_authority &auth(int i) {
  static test_authority keys[3];
  return keys[i];
}
// The pointers stay valid after return because auth() keeps its objects in static storage. Their
// order is the order of voters and of signature items in a consensus.
std::vector<const test_authority *> voters() {
  return {&auth(0), &auth(1), &auth(2)};
}

// Both consensus flavours map to one type; the parser reads the flavour from the document itself.
networkstatus_type_t type_of(ns_doc_kind kind) {
  return kind == ns_doc_kind::vote ? NS_TYPE_VOTE : NS_TYPE_CONSENSUS;
}

// The result belongs to the caller, who releases it with networkstatus_vote_free. When end is
// given, it is set to a position inside text, so text must outlive any use of it; callers that
// pass a temporary leave end null.
networkstatus_t *parse_ns(const std::string &text, networkstatus_type_t type,
                       const char **end = nullptr) {
  return networkstatus_parse_vote_from_string(text.data(), text.size(), end,
                                              type);
}

// The same kind and voters go to both steps, so the signature items name the authorities that the
// voter section declares. For a vote both steps use just auth(0).
std::string good(ns_doc_kind kind) {
  return ns_doc_sign(ns_doc_unsigned(kind, voters()), kind, voters());
}

// Messages of other levels are passed over. An empty result means that no warning was captured,
// and the table tests depend on that to demand silence.
std::string first_warning(const log_capture &logs) {
  for (const captured_log_t &e : logs.all()) {
    if (e.severity == LOG_WARN)
      return e.msg;
  }
  return "";
}

// The list stores untyped pointers, so nothing checks T: vote_routerstatus_t fits the entries of a
// vote only, while routerstatus_t is used for a consensus.
template <class T>
T *entry(networkstatus_t *ns, int i) {
  return static_cast<T *>(smartlist_get(ns->routerstatus_list, i));
}

std::string str_at(const smartlist_t *sl, int i) {
  return static_cast<const char *>(smartlist_get(sl, i));
}

struct NsParse : testing::Test {
  scoped_options options;
};

TEST_F(NsParse, GoodNsConsensusHasItsFields) {
  const std::string text = good(ns_doc_kind::consensus_ns);
  const char *end = nullptr;
  networkstatus_t *ns = parse_ns(text, NS_TYPE_CONSENSUS, &end);
  ASSERT_NE(nullptr, ns);
  EXPECT_EQ(text.data() + text.size(), end);
  EXPECT_EQ(NS_TYPE_CONSENSUS, ns->type);
  EXPECT_EQ(FLAV_NS, ns->flavor);
  EXPECT_EQ(32, ns->consensus_method);
  EXPECT_EQ(3600, ns->fresh_until - ns->valid_after);
  EXPECT_EQ(3 * 3600, ns->valid_until - ns->valid_after);
  EXPECT_EQ(300, ns->vote_seconds);
  EXPECT_STREQ("0.1.0,0.1.1", ns->client_versions);
  EXPECT_STREQ("Cons=1-2 Desc=1-2", ns->recommended_client_protocols);
  EXPECT_STREQ("Cons=1", ns->required_relay_protocols);
  // A consensus keeps its known-flags line as one unsplit string, hence a single element. A vote
  // splits the same line into nine.
  ASSERT_EQ(1, smartlist_len(ns->known_flags));
  EXPECT_EQ("Authority Exit Fast Guard HSDir Running Stable V2Dir Valid",
            str_at(ns->known_flags, 0));
  ASSERT_EQ(2, smartlist_len(ns->net_params));
  EXPECT_EQ("bwweightscale=10000", str_at(ns->net_params, 1));
  ASSERT_EQ(5, smartlist_len(ns->weight_params));
  ASSERT_NE(nullptr, ns->previous_srv);
  EXPECT_EQ(9u, ns->previous_srv->num_reveals);
  EXPECT_EQ(0x5a, ns->previous_srv->value[31]);
  ASSERT_NE(nullptr, ns->current_srv);
  EXPECT_EQ(10u, ns->current_srv->num_reveals);

  ASSERT_EQ(3, smartlist_len(ns->voters));
  auto *v = static_cast<networkstatus_voter_info_t *>(
      smartlist_get(ns->voters, 1));
  EXPECT_STREQ("auth2", v->nickname);
  EXPECT_EQ(0, memcmp(v->identity_digest, auth(1).id_digest().data(), 20));
  EXPECT_STREQ("auth2@example.com", v->contact);
  // Ports are 7100 plus the voter's number, which is 2 here.
  EXPECT_EQ(7102, v->ipv4_dirport);
  EXPECT_EQ(7200, v->ipv4_orport);
  // The fixture writes forty Cs for the second voter, and each pair of hex digits becomes one 0xcc
  // byte.
  EXPECT_EQ(std::string(20, '\xcc'), std::string(v->vote_digest, 20));
  ASSERT_EQ(1, smartlist_len(v->sigs));
  auto *sig = static_cast<document_signature_t *>(smartlist_get(v->sigs, 0));
  // The two-argument form of the item names no algorithm and is read as SHA-1.
  EXPECT_EQ(DIGEST_SHA1, sig->alg);
  EXPECT_EQ(128u, sig->signature_len);
  // Parsing a consensus stores its signatures without checking them, so neither flag is set and
  // the fixture's meaningless 128-byte blocks are enough.
  EXPECT_FALSE(sig->good_signature || sig->bad_signature);
  EXPECT_EQ(0, memcmp(sig->signing_key_digest, auth(1).sk_digest().data(),
                      20));

  ASSERT_EQ(2, smartlist_len(ns->routerstatus_list));
  routerstatus_t *rs = entry<routerstatus_t>(ns, 0);
  EXPECT_STREQ("relay1", rs->nickname);
  EXPECT_EQ(std::string(20, '\x11'), std::string(rs->identity_digest, 20));
  // The fixture derives this byte from the identity: 0x11 with its bits flipped is 0xee.
  EXPECT_EQ(std::string(20, '\xee'), std::string(rs->descriptor_digest, 20));
  EXPECT_STREQ("10.0.0.1", fmt_addr(&rs->ipv4_addr));
  EXPECT_EQ(9001, rs->ipv4_orport);
  EXPECT_EQ(0, rs->ipv4_dirport);
  EXPECT_STREQ("2001:db8::1", fmt_addr(&rs->ipv6_addr));
  EXPECT_EQ(9002, rs->ipv6_orport);
  EXPECT_TRUE(rs->is_exit && rs->is_fast && rs->is_possible_guard &&
              rs->is_stable && rs->is_flagged_running && rs->is_valid);
  EXPECT_FALSE(rs->is_authority || rs->is_hs_dir || rs->is_bad_exit);
  EXPECT_TRUE(rs->has_bandwidth);
  EXPECT_EQ(1000u, rs->bandwidth_kb);
  EXPECT_STREQ("accept 80,443", rs->exitsummary);
  EXPECT_TRUE(rs->pv.protocols_known);
  EXPECT_FALSE(rs->has_guardfraction);
  routerstatus_t *rs2 = entry<routerstatus_t>(ns, 1);
  // Consensus entries are usable whatever their "s" line says.
  EXPECT_TRUE(rs2->is_flagged_running && rs2->is_valid && rs2->is_fast);
  EXPECT_TRUE(rs2->bw_is_unmeasured);
  EXPECT_FALSE(rs2->has_exitsummary);
  networkstatus_vote_free(ns);
}

TEST_F(NsParse, GoodMicrodescConsensusReadsDigestsFromM) {
  const std::string text = good(ns_doc_kind::consensus_md);
  networkstatus_t *ns = parse_ns(text, NS_TYPE_CONSENSUS);
  ASSERT_NE(nullptr, ns);
  EXPECT_EQ(FLAV_MICRODESC, ns->flavor);
  // The second entry is used because its digest byte, 0x42, differs from the first entry's 0x41,
  // so a mix-up of m lines would show.
  routerstatus_t *rs = entry<routerstatus_t>(ns, 1);
  EXPECT_STREQ("relay2", rs->nickname);
  EXPECT_EQ(std::string(32, '\x42'), std::string(rs->descriptor_digest, 32));
  EXPECT_STREQ("10.0.0.2", fmt_addr(&rs->ipv4_addr));
  networkstatus_vote_free(ns);
}

TEST_F(NsParse, GoodVoteHasItsFieldsAndCheckedSignature) {
  const std::string text = good(ns_doc_kind::vote);
  networkstatus_t *ns = parse_ns(text, NS_TYPE_VOTE);
  ASSERT_NE(nullptr, ns);
  EXPECT_EQ(NS_TYPE_VOTE, ns->type);
  EXPECT_EQ(FLAV_NS, ns->flavor);
  ASSERT_EQ(3, smartlist_len(ns->supported_methods));
  EXPECT_EQ("30", str_at(ns->supported_methods, 2));
  // Published at 11:55, five minutes before valid-after at 12:00.
  EXPECT_EQ(300, ns->valid_after - ns->published);
  ASSERT_EQ(9, smartlist_len(ns->known_flags));
  EXPECT_EQ("Valid", str_at(ns->known_flags, 8));
  EXPECT_TRUE(ns->sr_info_participate);
  ASSERT_NE(nullptr, ns->cert);
  EXPECT_EQ(0, memcmp(ns->cert->cache_info.identity_digest,
                      auth(0).id_digest().data(), 20));
  ASSERT_EQ(1, smartlist_len(ns->voters));
  auto *v = static_cast<networkstatus_voter_info_t *>(
      smartlist_get(ns->voters, 0));
  // A vote's digest is that of the document itself, so the value stored for its sole voter must
  // equal the SHA-1 digest computed over the text. A consensus takes it from the vote-digest line
  // instead.
  EXPECT_EQ(0, memcmp(v->vote_digest, ns->digests.d[DIGEST_SHA1], 20));
  EXPECT_EQ(std::string(20, '\xcc'), std::string(v->legacy_id_digest, 20));
  auto *sig = static_cast<document_signature_t *>(smartlist_get(v->sigs, 0));
  EXPECT_TRUE(sig->good_signature);
  // A vote's signature is checked during parsing; once it is found good, its bytes are not kept.
  EXPECT_EQ(nullptr, sig->signature);
  EXPECT_TRUE(ns->has_measured_bws);

  auto *vrs = entry<vote_routerstatus_t>(ns, 0);
  EXPECT_EQ(ns->valid_after - 3600, vrs->published_on);
  // Exit Fast Guard Running Stable Valid of the known flags.
  EXPECT_EQ(uint64_t(0x2 | 0x4 | 0x8 | 0x20 | 0x40 | 0x100), vrs->flags);
  EXPECT_STREQ("Vek 0.4.9.1", vrs->version);
  EXPECT_STREQ("Cons=1-2 Desc=1-2 Link=1-5 Relay=1-4", vrs->protocols);
  EXPECT_TRUE(vrs->has_measured_bw);
  EXPECT_EQ(900u, vrs->measured_bw_kb);
  EXPECT_TRUE(vrs->status.has_guardfraction);
  EXPECT_EQ(25u, vrs->status.guardfraction_percentage);
  EXPECT_TRUE(vrs->has_ed25519_listing);
  EXPECT_EQ(0x31, vrs->ed25519_id[0]);
  ASSERT_NE(nullptr, vrs->microdesc);
  // The line is kept as written, with its methods and its newline.
  EXPECT_EQ("m 28,29 sha256=" + b64_digest256_of(0x41) + "\n",
            vrs->microdesc->microdesc_hash_line);
  auto *vrs2 = entry<vote_routerstatus_t>(ns, 1);
  // The word none still counts as a listing, even though it carries no key.
  EXPECT_TRUE(vrs2->has_ed25519_listing);
  EXPECT_EQ(0, vrs2->ed25519_id[0]);
  EXPECT_EQ(uint64_t(0x4), vrs2->flags);
  networkstatus_vote_free(ns);
}

TEST_F(NsParse, DocumentsInSequenceEachEndWhereTheNextBegins) {
  const std::string first = good(ns_doc_kind::consensus_ns);
  const std::string second = good(ns_doc_kind::consensus_md);
  // Nothing separates the two texts, so the position reported for the first document is also the
  // first byte of the second.
  const std::string both = first + second;
  const char *end = nullptr;
  networkstatus_t *a = parse_ns(both, NS_TYPE_CONSENSUS, &end);
  ASSERT_NE(nullptr, a);
  ASSERT_EQ(both.data() + first.size(), end);
  EXPECT_EQ(2, smartlist_len(a->routerstatus_list));
  // The arguments are evaluated before the call, so start and length use the old end although the
  // same variable receives the new one.
  networkstatus_t *b = networkstatus_parse_vote_from_string(
      end, size_t(both.data() + both.size() - end), &end, NS_TYPE_CONSENSUS);
  ASSERT_NE(nullptr, b);
  EXPECT_EQ(FLAV_MICRODESC, b->flavor);
  EXPECT_EQ(both.data() + both.size(), end);
  networkstatus_vote_free(a);
  networkstatus_vote_free(b);
}

// The flag table below finds Unnamed set under method 32; under method 1 the same word is accepted
// but leaves the field false.
TEST_F(NsParse, UnnamedUnderMethodOneSetsNoFlag) {
  std::string text = ns_doc_unsigned(ns_doc_kind::consensus_ns, voters());
  replace_once(&text, "consensus-method 32", "consensus-method 1");
  // Only the second entry's line matches, as the first has Exit before Fast.
  replace_once(&text, "s Fast\n", "s Fast Unnamed\n");
  networkstatus_t *ns = parse_ns(
      ns_doc_sign(text, ns_doc_kind::consensus_ns, voters()),
      NS_TYPE_CONSENSUS);
  ASSERT_NE(nullptr, ns);
  EXPECT_FALSE(entry<routerstatus_t>(ns, 1)->is_unnamed);
  networkstatus_vote_free(ns);
}

// The flags a consensus entry has, by name, in a fixed order.
std::string flag_names(const routerstatus_t *rs) {
  const std::pair<const char *, bool> flags[] = {
      {"Authority", rs->is_authority},   {"BadExit", rs->is_bad_exit},
      {"Exit", rs->is_exit},             {"Fast", rs->is_fast},
      {"Guard", rs->is_possible_guard},  {"HSDir", rs->is_hs_dir},
      {"MiddleOnly", rs->is_middle_only}, {"Named", rs->is_named},
      {"Running", rs->is_flagged_running}, {"Stable", rs->is_stable},
      {"StaleDesc", rs->is_staledesc},   {"Sybil", rs->is_sybil},
      {"Unnamed", rs->is_unnamed},       {"V2Dir", rs->is_v2_dir},
      {"Valid", rs->is_valid},
  };
  std::string names;
  for (const auto &[name, set] : flags) {
    if (set)
      names += names.empty() ? name : std::string(" ") + name;
  }
  return names;
}

// Every flag is known by its exact name only; unknown names are skipped;
// entries of a consensus are running and valid whatever their line says.
TEST_F(NsParse, ConsensusFlagsAreReadByTheirExactNames) {
  struct row {
    const char *name;
    const char *flags;     // the entry's "s" line arguments
    const char *expected;  // what the entry then has
  };
  // Every expected value includes Running and Valid, even where the line lacks them. Sybil and
  // V2Dir share first letters with Stable and Valid, so a match by first letter would show, and
  // neither Runnin nor Authorityx may pass for a known name.
  const row rows[] = {
      {"none", "", "Running Valid"},
      {"every flag",
       "Authority BadExit Exit Fast Guard HSDir MiddleOnly Named Running "
       "Stable StaleDesc Sybil Unnamed V2Dir Valid",
       "Authority BadExit Exit Fast Guard HSDir MiddleOnly Named Running "
       "Stable StaleDesc Sybil Unnamed V2Dir Valid"},
      {"names sharing a first letter", "Sybil V2Dir", "Running Sybil V2Dir Valid"},
      {"the other names sharing it", "StaleDesc Stable",
       "Running Stable StaleDesc Valid"},
      {"prefixes and extensions of names",
       "A Auth Authorityx Exits Fas Guards HSDirs Middle Name Runnin Stab "
       "StaleDescs Sybi Unname V2 Vali",
       "Running Valid"},
      {"other case", "exit fast GUARD sTABLE unnamed v2dir", "Running Valid"},
      {"unknown names around known ones", "Zebra Fast 9 Guard _",
       "Fast Guard Running Valid"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    std::string text = ns_doc_unsigned(ns_doc_kind::consensus_ns, voters());
    // An empty argument list must give a bare s line with no trailing space. The row with two
    // names turns the line into s Sybil V2Dir.
    replace_once(&text, "s Fast\n",
                 std::string("s") + (*r.flags ? " " : "") + r.flags + "\n");
    networkstatus_t *ns = parse_ns(
        ns_doc_sign(text, ns_doc_kind::consensus_ns, voters()),
        NS_TYPE_CONSENSUS);
    ASSERT_NE(nullptr, ns);
    EXPECT_EQ(r.expected, flag_names(entry<routerstatus_t>(ns, 1)));
    networkstatus_vote_free(ns);
  }
}

TEST_F(NsParse, MicrodescEntryWithoutMIsKeptWithZeroDigest) {
  std::string text = ns_doc_unsigned(ns_doc_kind::consensus_md, voters());
  // Takes away the second entry's digest line and leaves the first entry's, so a missing digest
  // must not be filled from its neighbour.
  replace_once(&text, "m " + b64_digest256_of(0x42) + "\n", "");
  log_capture logs;
  networkstatus_t *ns = parse_ns(
      ns_doc_sign(text, ns_doc_kind::consensus_md, voters()),
      NS_TYPE_CONSENSUS);
  ASSERT_NE(nullptr, ns);
  EXPECT_EQ(std::string(32, '\0'),
            std::string(entry<routerstatus_t>(ns, 1)->descriptor_digest, 32));
  EXPECT_TRUE(logs.has(LOG_INFO, "Found an entry in networkstatus with no "
                                 "microdescriptor digest. (Router relay2"));
  networkstatus_vote_free(ns);
}

// Any directory can send a consensus whose non-guard entry carries a
// guard fraction: it is ignored with a warning about the document, never
// a bug report; a guard's fraction is taken.
TEST_F(NsParse, GuardFractionOfANonGuardIsIgnoredAsTheDocumentsFault) {
  options.get()->UseGuardFraction = 1;
  std::string text = ns_doc_unsigned(ns_doc_kind::consensus_ns, voters());
  // relay1 has the Guard flag and relay2 has only Fast, so one document covers both cases: 40 is
  // taken and 30 is dropped.
  replace_once(&text, "w Bandwidth=1000\n",
               "w Bandwidth=1000 GuardFraction=40\n");
  replace_once(&text, "w Bandwidth=20 Unmeasured=1\n",
               "w Bandwidth=20 GuardFraction=30\n");
  log_capture logs;
  // The counter may already be above zero, so the test compares it before and after rather than
  // with zero.
  const uint64_t bugs = vek_bug_get_count();
  networkstatus_t *ns = parse_ns(
      ns_doc_sign(text, ns_doc_kind::consensus_ns, voters()),
      NS_TYPE_CONSENSUS);
  EXPECT_EQ(bugs, vek_bug_get_count());
  ASSERT_NE(nullptr, ns);
  EXPECT_TRUE(entry<routerstatus_t>(ns, 0)->has_guardfraction);
  EXPECT_EQ(40u, entry<routerstatus_t>(ns, 0)->guardfraction_percentage);
  EXPECT_FALSE(entry<routerstatus_t>(ns, 1)->has_guardfraction);
  const captured_log_t *warning =
      logs.find("Got GuardFraction for non-guard relay2.");
  ASSERT_NE(nullptr, warning);
  EXPECT_EQ(LOG_WARN, warning->severity);
  // The domain is a set of bits; the LD_BUG bit must be clear for a fault in the document.
  EXPECT_EQ(0u, warning->domain & LD_BUG);
  networkstatus_vote_free(ns);
}

TEST_F(NsParse, DuplicateSignatureIsIgnored) {
  const std::string text =
      ns_doc_unsigned(ns_doc_kind::consensus_ns, voters());
  // The extra item says sha1 outright while the first item of auth(0) names no algorithm. Both
  // mean SHA-1, so the second is dropped and only one signature stays with the voter.
  const std::string signed_text =
      ns_doc_sign(text, ns_doc_kind::consensus_ns, voters()) +
      ns_doc_signature(text, auth(0), "sha1", 128);
  log_capture logs;
  networkstatus_t *ns = parse_ns(signed_text, NS_TYPE_CONSENSUS);
  ASSERT_NE(nullptr, ns);
  EXPECT_TRUE(logs.has("two signatures from the same voter with the same "
                       "algorithm. Ignoring the second signature."));
  auto *v = static_cast<networkstatus_voter_info_t *>(
      smartlist_get(ns->voters, 0));
  EXPECT_EQ(1, smartlist_len(v->sigs));
  networkstatus_vote_free(ns);
}

// One change to a good document.
struct variant {
  const char *name;
  ns_doc_kind kind;
  // Applied to the unsigned text (a vote is signed afterwards).
  std::function<void(std::string *)> edit;
  // Applied to the signed text.
  std::function<void(std::string *)> after_signing;
  bool parses;
  // Compared as a substring of the first warning; the empty value demands that there is none, also
  // for a row that fails to parse.
  const char *first_warning;  // "" when nothing is warned
};

void swap(std::string *t, const std::string &from, const std::string &to) {
  replace_once(t, from, to);
}

// Captures both strings by value because the returned function runs later, when the temporaries
// passed in are gone.
auto edit(const std::string &from, const std::string &to) {
  return [from, to](std::string *t) { swap(t, from, to); };
}

// Nine real names plus n_fillers more: 55 gives 64 and 56 gives 65, the two sides of the limit.
// Fillers start at Zf10 so that two-digit numbers sort correctly, and Zf comes after Valid,
// because a vote's flags must be in ascending order.
std::string flags_line(int n_fillers) {
  std::string line = "known-flags Authority Exit Fast Guard HSDir Running "
                     "Stable V2Dir Valid";
  for (int i = 0; i < n_fillers; ++i)
    line += " Zf" + std::to_string(10 + i);
  return line;
}

const ns_doc_kind NS = ns_doc_kind::consensus_ns;
const ns_doc_kind MD = ns_doc_kind::consensus_md;
const ns_doc_kind VOTE = ns_doc_kind::vote;
// Must match the fixture's known-flags line exactly, or the edits built on it find nothing and the
// test fails.
const char *const kFlags =
    "known-flags Authority Exit Fast Guard HSDir Running Stable V2Dir Valid";

// Several rows sit at a limit. Fresh-until moves from 13:00 to 12:05:00 or 12:04:59, which is 300
// or 299 seconds after valid-after. 2147483648 is one more than a signed 32-bit integer holds.
// Dropping the descriptor digest from an r line leaves seven arguments, where this flavour takes
// eight.
std::vector<variant> variants() {
  // An empty function, which the loop skips. The later rows pass nullptr in place of the edit for
  // the same effect.
  auto none = std::function<void(std::string *)>();
  // Order matters in several checks: relay1 moved to identity 0x33 lands after relay2 at 0x22, and
  // putting bwweightscale first breaks byte order, as upper case sorts before lower case. A bad
  // legacy key or shared-random value only causes a warning, and Unmeasured=12 not even that.
  return {
      {"consensus known-flags out of order", NS,
       edit(kFlags, "known-flags Valid Exit"), none, true, ""},
      {"vote with 64 known flags", VOTE, edit(kFlags, flags_line(55)), none,
       true, ""},
      {"vote with 65 known flags", VOTE, edit(kFlags, flags_line(56)), none,
       false, "Too many known-flags in consensus vote or opinion"},
      {"vote known-flags out of order", VOTE,
       edit(kFlags, "known-flags Exit Authority Fast Guard HSDir Running "
                    "Stable V2Dir Valid"),
       none, false, "Exit >= Authority"},
      {"params with a name twice", NS,
       edit("params CircuitPriorityHalflifeMsec=30000",
            "params CircuitPriorityHalflifeMsec=30000 "
            "CircuitPriorityHalflifeMsec=40000"),
       none, false, "Duplicate value for"},
      {"params out of order", NS,
       edit("params CircuitPriorityHalflifeMsec=30000 bwweightscale=10000",
            "params bwweightscale=10000 CircuitPriorityHalflifeMsec=30000"),
       none, false, "bwweightscale=10000 >= CircuitPriorityHalflifeMsec"},
      {"params value not an integer", NS,
       edit("bwweightscale=10000", "bwweightscale=ten"), none, false,
       "Bad element '\"bwweightscale=ten\"' in params"},
      {"params value beyond 32 bits", NS,
       edit("bwweightscale=10000", "bwweightscale=2147483648"), none, false,
       "Bad element"},
      {"fresh-until 300 seconds after valid-after", NS,
       edit("fresh-until 2026-12-16 13:00:00",
            "fresh-until 2026-12-16 12:05:00"),
       none, true, ""},
      {"fresh-until 299 seconds after valid-after", NS,
       edit("fresh-until 2026-12-16 13:00:00",
            "fresh-until 2026-12-16 12:04:59"),
       none, false, "Vote/consensus freshness interval is too short"},
      {"valid-until 599 seconds after valid-after", NS,
       edit("valid-until 2026-12-16 15:00:00",
            "valid-until 2026-12-16 12:09:59"),
       none, false, "Vote/consensus liveness interval is too short"},
      {"vote seconds 1", NS, edit("voting-delay 300 300", "voting-delay 1 300"),
       none, false, "Vote seconds is too short"},
      {"dist seconds 1", NS, edit("voting-delay 300 300", "voting-delay 300 1"),
       none, false, "Dist seconds is too short"},
      {"unknown flavour", NS,
       edit("network-status-version 3\n", "network-status-version 3 full\n"),
       none, false, "Can't parse document with unknown flavor"},
      {"flavour on a vote", VOTE,
       edit("network-status-version 3\n",
            "network-status-version 3 microdesc\n"),
       none, false, "Flavor found on non-consensus networkstatus."},
      {"unknown vote-status", NS,
       edit("vote-status consensus", "vote-status ballot"), none, false,
       "Unrecognized vote status"},
      {"bad protocol list", NS,
       edit("required-relay-protocols Cons=1", "required-relay-protocols Cons"),
       none, false, ""},
      {"identity of dir-source not hex", NS,
       edit("dir-source auth2 " + auth(1).id_hex(),
            "dir-source auth2 " + std::string(40, 'x')),
       none, false, "Error decoding identity digest"},
      {"dir-source address not IPv4", NS,
       edit("127.0.0.1 127.0.0.1 7101", "127.0.0.1 ::1 7101"), none, false,
       "Error decoding IP address"},
      {"contact twice", NS,
       edit("contact auth1@example.com\n",
            "contact auth1@example.com\ncontact again\n"),
       none, false, "contact element is out of place."},
      {"vote-digest twice", NS,
       edit("vote-digest " + std::string(40, 'B') + "\n",
            "vote-digest " + std::string(40, 'B') + "\nvote-digest " +
                std::string(40, 'B') + "\n"),
       none, false, "vote-digest element is out of place."},
      {"vote-digest not hex", NS,
       edit("vote-digest " + std::string(40, 'B'),
            "vote-digest " + std::string(39, 'B')),
       none, false, "Error decoding vote digest"},
      {"ns entry with seven arguments", NS,
       edit(" " + b64_digest_of(0xee) + " ", " "), none, false,
       "Too few arguments to r"},
      {"entries out of order", NS, edit("r relay1 " + b64_digest_of(0x11),
                                        "r relay1 " + b64_digest_of(0x33)),
       none, false, "Networkstatus entries not sorted by identity digest"},
      {"entry nickname not legal", NS, edit("r relay1 ", "r relay-1 "), none,
       false, "Invalid nickname"},
      {"entry address not IPv4", MD, edit("10.0.0.2", "10.0.0"), none, false,
       "Error parsing router address in network-status"},
      {"entry time not a time", NS,
       edit("2026-12-16 11:00:00 10.0.0.1", "2026-12-16 25:00:00 10.0.0.1"),
       none, false, "ISO time \"2026-12-16 25:00:00\" was nonsensical"},
      {"entry without pr", NS,
       edit("pr Cons=1-2\n", ""), none, false, "missing pr element"},
      {"entry with a bad pr", NS, edit("pr Cons=1-2\n", "pr Cons=2-1\n"),
       none, false, ""},
      {"entry bandwidth not a number", NS,
       edit("w Bandwidth=20", "w Bandwidth=-20"), none, false,
       "Invalid Bandwidth"},
      {"Unmeasured=1 followed by digits", NS,
       edit("Unmeasured=1", "Unmeasured=12"), none, true, ""},
      {"exit summary of unknown type", NS,
       edit("p accept 80,443", "p allow 80,443"), none, false,
       "Unknown exit policy summary type"},
      {"vote entry flag not known", VOTE, edit("s Fast\n", "s Fast Lucky\n"),
       none, false, "Flags line had a flag"},
      {"vote guard fraction above 100", VOTE,
       edit("GuardFraction=25", "GuardFraction=101"), none, false,
       "Invalid GuardFraction"},
      {"vote ed25519 key not base64", VOTE,
       edit("id ed25519 none", "id ed25519 !!!"), none, false,
       "Bogus ed25519 key in networkstatus vote"},
      {"vote ed25519 identities repeated", VOTE,
       edit("id ed25519 none", "id ed25519 " + b64_digest256_of(0x31)),
       none, false, "Vote networkstatus ed25519 identities were not unique"},
      {"vote certificate of another authority", VOTE,
       edit("dir-source auth1 " + auth(0).id_hex(),
            "dir-source auth1 " + auth(1).id_hex()),
       none, false, "Mismatch between identities in certificate and vote"},
      {"bad legacy key is only logged", VOTE,
       edit("legacy-dir-key " + std::string(40, 'C'), "legacy-dir-key CC"),
       none, true, "Invalid legacy key digest"},
      {"bad shared-random value is only logged", NS,
       edit("shared-rand-current-value 10 ", "shared-rand-current-value x "),
       none, true, "SR: Unparseable SRV"},
      {"bad weight", NS, edit("Wbm=10000", "Wbm=1e4"), none, false,
       "Bad element '\"Wbm=1e4\"' in weight params"},
      {"item after a signature", NS, nullptr,
       [](std::string *t) { *t += "extra-line\n"; }, false,
       "Extraneous token after first directory-signature"},
      {"signature of a stranger", NS, nullptr,
       [](std::string *t) {
         // The identity also stands in the voter's dir-source line; including the item keyword in
         // the search makes sure that the signature is what changes. Forty Ds are valid hex but
         // belong to no declared voter.
         swap(t, "directory-signature " + auth(2).id_hex(),
              "directory-signature " + std::string(40, 'D'));
       },
       false,
       "ID on signature on network-status document does not match any "
       "declared directory source."},
      {"signature identity not hex", NS, nullptr,
       [](std::string *t) {
         // The letter z is not a hex digit, so this fails at decoding rather than at the search
         // for a matching voter.
         swap(t, "directory-signature " + auth(2).id_hex(),
              "directory-signature " + std::string(40, 'z'));
       },
       false, "Error decoding declared identity"},
      {"signing key digest not hex", NS, nullptr,
       [](std::string *t) { swap(t, " " + auth(2).sk_hex(), " 00"); }, false,
       "Error decoding declared signing key digest"},
      {"no footer and no signature", NS, nullptr,
       [](std::string *t) {
         // Cuts off the footer and the signatures, then adds the bare keyword. The signed region
         // can then be found, but the item has no arguments. The next row leaves the keyword out
         // too and fails at the digest.
         t->resize(t->find("directory-footer"));
         *t += "directory-signature ";
       },
       false, "Too few arguments to directory-signature"},
      {"no signature region", NS, nullptr,
       [](std::string *t) { t->resize(t->find("directory-footer")); }, false,
       "Unable to compute digest of network-status"},
      {"wrong kind expected", VOTE, nullptr,
       [](std::string *t) { swap(t, "vote-status vote", "vote-status opinion"); },
       false, "Got the wrong kind of v3 networkstatus."},
  };
}

TEST_F(NsParse, VariantsGiveTheirResultAndFirstWarning) {
  for (const variant &row : variants()) {
    SCOPED_TRACE(row.name);
    std::string text = ns_doc_unsigned(row.kind, voters());
    // The edit goes in before signing, so a vote's real signature covers the changed text and a
    // failure comes from the change itself, not from a signature mismatch. Changes to the
    // signatures have to wait until those exist.
    if (row.edit)
      row.edit(&text);
    text = ns_doc_sign(text, row.kind, voters());
    if (row.after_signing)
      row.after_signing(&text);
    log_capture logs;
    networkstatus_t *ns = parse_ns(text, type_of(row.kind));
    EXPECT_EQ(row.parses, ns != nullptr);
    if (*row.first_warning)
      EXPECT_NE(std::string::npos,
                first_warning(logs).find(row.first_warning))
          << first_warning(logs);
    else
      EXPECT_EQ("", first_warning(logs));
    networkstatus_vote_free(ns);
  }
}

// Signature items added to a good document's signed text.
struct sig_variant {
  const char *name;
  ns_doc_kind kind;
  // Gets the unsigned text and returns the items to append to it, so real signatures can be made
  // over the right bytes.
  std::function<std::string(const std::string &)> signatures;
  bool parses;
  const char *warning;  // some warning contains it ("" for none)
};

// Unlike the table above, each row supplies the whole set of signature items. Objects of 128 and
// 512 bytes are accepted while 127 and 513 are refused, and one signature is enough for a
// consensus that names three voters.
TEST_F(NsParse, SignatureVariants) {
  const std::vector<sig_variant> rows = {
      {"only an unknown algorithm", NS,
       [](const std::string &t) {
         // A bogus block is written without computing a digest, so the fixture takes any algorithm
         // name here. The parser does not count the unknown algorithm and is then left with no
         // signature.
         return ns_doc_signature(t, auth(0), "sha512", 128);
       },
       false, "No signatures on networkstatus document."},
      {"127-byte object", NS,
       [](const std::string &t) { return ns_doc_signature(t, auth(0), "", 127); },
       false, "Bad object type or length on directory-signature"},
      {"128-byte object", NS,
       [](const std::string &t) { return ns_doc_signature(t, auth(0), "", 128); },
       true, ""},
      {"512-byte object", NS,
       [](const std::string &t) { return ns_doc_signature(t, auth(0), "", 512); },
       true, ""},
      {"513-byte object", NS,
       [](const std::string &t) { return ns_doc_signature(t, auth(0), "", 513); },
       false, "Bad object type or length on directory-signature"},
      {"vote with two good signatures", VOTE,
       [](const std::string &t) {
         // Both items are valid: the second is labelled sha256 but signed over the SHA-1 digest,
         // as votes are checked. The vote is refused for their number.
         return ns_doc_signature(t, auth(0)) +
                ns_doc_signature(t, auth(0), "sha256", 0, true);
       },
       false, "Received more than one signature on a network-status vote."},
      {"vote signed by another key", VOTE,
       [](const std::string &t) {
         // Signs with auth(1) and then rewrites the names to those of auth(0). The declared signer
         // matches the vote, but the signature bytes were made by a different key.
         std::string s = ns_doc_signature(t, auth(1));
         swap(&s, auth(1).id_hex() + " " + auth(1).sk_hex(),
              auth(0).id_hex() + " " + auth(0).sk_hex());
         return s;
       },
       false, "network-status document"},
      {"vote signature of a stranger", VOTE,
       [](const std::string &t) { return ns_doc_signature(t, auth(1)); },
       false, "ID on signature on network-status document does not match"},
  };
  for (const sig_variant &row : rows) {
    SCOPED_TRACE(row.name);
    const std::string text = ns_doc_unsigned(row.kind, voters());
    log_capture logs;
    // Signing happens inside the capture here, so an empty warning also demands silence from the
    // signing helpers.
    networkstatus_t *ns =
        parse_ns(text + row.signatures(text), type_of(row.kind));
    EXPECT_EQ(row.parses, ns != nullptr);
    // Searches all warnings, since the expected one need not be the first.
    if (*row.warning)
      EXPECT_TRUE(logs.has(LOG_WARN, row.warning)) << first_warning(logs);
    else
      EXPECT_EQ("", first_warning(logs));
    networkstatus_vote_free(ns);
  }
}

TEST_F(NsParse, VoteWithDenylistedSigningKeyFails) {
  // A copy to restore at the end, since the list outlives this test and other tests parse votes
  // signed by the same auth(0).
  const auto saved = authcert_denylist;
  std::string lower = auth(0).sk_hex();
  for (char &c : lower)
    c = char(tolower(c));
  // Both the stored spelling and a lower-case one are recognized.
  for (const std::string &hex : {auth(0).sk_hex(), lower}) {
    SCOPED_TRACE(hex);
    authcert_denylist = saved;
    // Overwrites a slot in place, so the list needs at least four elements.
    authcert_denylist[3] = hex;
    log_capture logs;
    // The vote is otherwise good, so the refusal comes from the list. The checks are non-fatal
    // because a fatal one would leave the test before the list is restored.
    EXPECT_EQ(nullptr, parse_ns(good(VOTE), NS_TYPE_VOTE));
    EXPECT_TRUE(logs.has(LOG_WARN,
                         "Rejecting vote signature made with denylisted "
                         "signing key"));
  }
  authcert_denylist = saved;
}

TEST_F(NsParse, FlavourNames) {
  EXPECT_EQ(FLAV_NS, networkstatus_parse_flavor_name("ns"));
  EXPECT_EQ(FLAV_MICRODESC, networkstatus_parse_flavor_name("microdesc"));
  EXPECT_EQ(-1, networkstatus_parse_flavor_name("NS"));
  EXPECT_STREQ("ns", networkstatus_get_flavor_name(FLAV_NS));
  EXPECT_STREQ("microdesc", networkstatus_get_flavor_name(FLAV_MICRODESC));
  // A value that names no flavour gives a placeholder text, not null.
  EXPECT_STREQ("??", networkstatus_get_flavor_name(consensus_flavor_t(7)));
}

// The table loops above pass a null ns to networkstatus_vote_free when a row fails to parse, so
// cleanup has to tolerate null.
TEST_F(NsParse, FreeingNothingIsHarmless) {
  networkstatus_vote_free_(nullptr);
  routerstatus_free_(nullptr);
  vote_routerstatus_free_(nullptr);
  document_signature_free_(nullptr);
}

}  // namespace
