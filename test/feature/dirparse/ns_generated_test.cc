// The vote and consensus parser on generated documents: good documents of
// each kind checked against their models, variants made by changing one
// field of the model, and the bandwidth-weight check of consensuses.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "feature/dirparse/ns_parse.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/networkstatus_voter_info_st.h"
#include "feature/nodelist/vote_routerstatus_st.h"
#include "lib/container/smartlist.h"
#include "support/dirdocs/dirdocs_netstatus.h"
#include "support/log_capture.h"
#include "support/scoped_options.h"

namespace {

constexpr time_t kValidAfter = 1797328800;  // a fixed hour

// Built on the first call and then kept until the program ends. Later calls give the same
// authorities, so a key taken from one of them stays usable while a model is rendered and parsed.
const std::vector<dirdocs_authority> &auths() {
  static const std::vector<dirdocs_authority> a =
      dirdocs_make_authorities(3, 11);
  return a;
}
// Kept in the same way. Twenty relays give the indexes 0 to 19 that the variants rely on.
const std::vector<dirdocs_relay> &relays() {
  static const std::vector<dirdocs_relay> r =
      dirdocs_make_relays(20, 12, kValidAfter);
  return r;
}

// Returns a separate model on each call, so a test can change it without affecting the next one. A
// vote takes the first authority alone; a consensus takes all three.
dirdocs_netstatus model(dirdocs_kind kind) {
  if (kind == dirdocs_kind::vote)
    return dirdocs_vote(auths()[0], relays(), kValidAfter);
  return dirdocs_consensus(kind, auths(), relays(), kValidAfter);
}

// Renders and parses doc, with the expected type derived from its kind. The caller owns the
// result, which is null when the parser refuses the text.
networkstatus_t *parse_generated(const dirdocs_netstatus &doc) {
  const std::string text = dirdocs_render(doc);
  const char *end = nullptr;
  networkstatus_t *ns = networkstatus_parse_vote_from_string(
      text.data(), text.size(), &end,
      doc.kind == dirdocs_kind::vote ? NS_TYPE_VOTE : NS_TYPE_CONSENSUS);
  // The end pointer refers to the local text, so it has to be compared before returning. On
  // success the whole text must have been consumed.
  if (ns) {
    EXPECT_EQ(text.data() + text.size(), end);
  }
  return ns;
}

// Skips messages of other severities and gives an empty string when there was no warning, so the
// result can be compared or searched directly.
std::string first_generated_warning(const log_capture &logs) {
  for (const captured_log_t &e : logs.all()) {
    if (e.severity == LOG_WARN)
      return e.msg;
  }
  return "";
}

struct NsGenerated : testing::Test {
  scoped_options options;
};

TEST_F(NsGenerated, GoodDocumentsMatchTheirModels) {
  for (dirdocs_kind kind : {dirdocs_kind::vote, dirdocs_kind::consensus_ns,
                            dirdocs_kind::consensus_md}) {
    SCOPED_TRACE(int(kind));
    const dirdocs_netstatus doc = model(kind);
    // Started before the parse, and anew for each kind, so that the check for no warning covers
    // this document alone.
    log_capture logs;
    networkstatus_t *ns = parse_generated(doc);
    ASSERT_NE(nullptr, ns);
    EXPECT_EQ("", first_generated_warning(logs));
    EXPECT_EQ(kValidAfter, ns->valid_after);
    EXPECT_EQ(doc.fresh_seconds, ns->fresh_until - ns->valid_after);
    EXPECT_EQ(kind == dirdocs_kind::consensus_md ? FLAV_MICRODESC : FLAV_NS,
              ns->flavor);
    EXPECT_EQ(kind == dirdocs_kind::vote ? 1 : 3,
              smartlist_len(ns->voters));
    // Fatal, because the loop below indexes the list by the model's positions.
    ASSERT_EQ(int(doc.relays.size()), smartlist_len(ns->routerstatus_list));
    for (size_t i = 0; i < doc.relays.size(); ++i) {
      const dirdocs_relay &want = doc.relays[i];
      const auto *rs = static_cast<const routerstatus_t *>(
          smartlist_get(ns->routerstatus_list, int(i)));
      EXPECT_EQ(want.nickname, rs->nickname);
      // The length is given explicitly since a digest is raw bytes and may contain zeros.
      EXPECT_EQ(want.identity, std::string(rs->identity_digest, 20));
      EXPECT_EQ(want.or_port, rs->ipv4_orport);
      EXPECT_EQ(want.bandwidth_kb, rs->bandwidth_kb);
      // The digest compared has 32 bytes in a microdesc consensus and 20 otherwise, so the kind
      // picks both the model's value and the length.
      if (kind == dirdocs_kind::consensus_md) {
        EXPECT_EQ(dirdocs_microdesc_digest(want),
                  std::string(rs->descriptor_digest, 32));
      } else {
        EXPECT_EQ(want.descriptor_digest,
                  std::string(rs->descriptor_digest, 20));
      }
      // Entries of a vote are vote_routerstatus_t objects. Reading them through rs above relies on
      // the routerstatus_t part coming first.
      if (kind == dirdocs_kind::vote) {
        EXPECT_EQ(want.published,
                  reinterpret_cast<const vote_routerstatus_t *>(rs)
                      ->published_on);
      }
    }
    networkstatus_vote_free(ns);
  }
}

// One change to the model of a good document.
struct generated_variant {
  const char *name;
  dirdocs_kind kind;
  std::function<void(dirdocs_netstatus *)> change;
  bool parses;
  // Matched as a substring of the first warning. With an empty value, a row that parses must give
  // no warning at all, while a row that fails is not checked for warnings.
  const char *first_generated_warning;  // "" for none
};

// The freshness rows sit on the two sides of the limit: 300 seconds parses and 299 does not, for a
// vote as for a consensus.
TEST_F(NsGenerated, ModelVariants) {
  const std::vector<generated_variant> rows = {
      {"fresh 300 seconds", dirdocs_kind::consensus_ns,
       [](dirdocs_netstatus *d) { d->fresh_seconds = 300; }, true, ""},
      {"fresh 299 seconds", dirdocs_kind::consensus_ns,
       [](dirdocs_netstatus *d) { d->fresh_seconds = 299; }, false,
       "Vote/consensus freshness interval is too short"},
      {"vote fresh 299 seconds", dirdocs_kind::vote,
       [](dirdocs_netstatus *d) { d->fresh_seconds = 299; }, false,
       "Vote/consensus freshness interval is too short"},
      {"params twice the same name", dirdocs_kind::consensus_md,
       [](dirdocs_netstatus *d) { d->params = "a=1 a=2"; }, false,
       "Duplicate value for"},
      {"relays out of order", dirdocs_kind::consensus_md,
       [](dirdocs_netstatus *d) {
         // The model's relays are in ascending identity order, so exchanging two neighbours is
         // enough to break it.
         std::swap(d->relays[3], d->relays[4]);
       },
       false, "Networkstatus entries not sorted by identity digest"},
      {"vote relays out of order", dirdocs_kind::vote,
       [](dirdocs_netstatus *d) {
         std::swap(d->relays[0], d->relays[19]);
       },
       false, "Networkstatus entries not sorted by identity digest"},
      {"only a sha512 signature", dirdocs_kind::consensus_ns,
       [](dirdocs_netstatus *d) {
         // Dropping the other signers leaves the sha512 item as the only signature, so no known
         // algorithm remains.
         d->signers.resize(1);
         d->signers[0].algorithm = "sha512";
       },
       false, "Unknown digest algorithm"},
      {"vote signed twice with one algorithm", dirdocs_kind::vote,
       [](dirdocs_netstatus *d) {
         // The copy is then labelled sha1, which the parser counts as the algorithm of the first.
         // The repeat gives a warning, yet the vote still parses.
         d->signers.push_back(d->signers[0]);
         d->signers[1].algorithm = "sha1";
       },
       true, "two signatures from the same voter with the same algorithm"},
      {"vote signed with another key", dirdocs_kind::vote,
       [](dirdocs_netstatus *d) {
         // The signer entry otherwise stays that of the first authority, so the signature is
         // checked against a key that did not make it.
         d->signers[0].key = auths()[1].keys->signing();
       },
       false, "network-status document"},
      {"consensus without footer line", dirdocs_kind::consensus_ns,
       [](dirdocs_netstatus *d) { d->directory_footer = false; }, true, ""},
      {"unmeasured relay", dirdocs_kind::consensus_ns,
       [](dirdocs_netstatus *d) { d->relays[2].unmeasured = true; }, true,
       ""},
  };
  for (const generated_variant &row : rows) {
    SCOPED_TRACE(row.name);
    dirdocs_netstatus doc = model(row.kind);
    row.change(&doc);
    log_capture logs;
    networkstatus_t *ns = parse_generated(doc);
    EXPECT_EQ(row.parses, ns != nullptr);
    if (*row.first_generated_warning) {
      EXPECT_NE(std::string::npos,
                first_generated_warning(logs).find(row.first_generated_warning))
          << first_generated_warning(logs);
    } else if (row.parses) {
      EXPECT_EQ("", first_generated_warning(logs));
    }
    networkstatus_vote_free(ns);
  }
}

TEST_F(NsGenerated, BalancedWeightsVerify) {
  networkstatus_t *ns = parse_generated(model(dirdocs_kind::consensus_ns));
  ASSERT_NE(nullptr, ns);
  log_capture logs;
  EXPECT_EQ(1, networkstatus_verify_bw_weights(ns, ns->consensus_method));
  EXPECT_TRUE(logs.has(LOG_NOTICE, "Bandwidth-weight Case 1 is verified and "
                                   "valid."));
  networkstatus_vote_free(ns);
}

TEST_F(NsGenerated, UnbalancedOrMissingWeightsFail) {
  dirdocs_netstatus doc = model(dirdocs_kind::consensus_ns);
  const std::string good_weights = doc.bandwidth_weights;
  std::string skewed = good_weights;
  const size_t at = skewed.find("Wmm=");
  ASSERT_NE(std::string::npos, at);
  // Replaces from the name up to the next space. If the weight were last, find would give npos and
  // the replacement would run to the end of the string.
  skewed.replace(at, skewed.find(' ', at) - at, "Wmm=5000");
  doc.bandwidth_weights = skewed;
  // Parsing still succeeds, since the imbalance is reported by the separate verification call.
  networkstatus_t *ns = parse_generated(doc);
  ASSERT_NE(nullptr, ns);
  {
    log_capture logs;
    EXPECT_EQ(0, networkstatus_verify_bw_weights(ns, ns->consensus_method));
    EXPECT_TRUE(logs.has(LOG_WARN, "Wmm=5000.000000 != 10000"));
    EXPECT_TRUE(logs.has(LOG_WARN, "Bw Weight Failure for Case 1: "));
  }
  networkstatus_vote_free(ns);

  doc.bandwidth_weights.clear();
  ns = parse_generated(doc);
  ASSERT_NE(nullptr, ns);
  log_capture logs;
  EXPECT_EQ(0, networkstatus_verify_bw_weights(ns, ns->consensus_method));
  EXPECT_TRUE(logs.has(LOG_WARN, "No bandwidth weights produced in consensus!"));
  networkstatus_vote_free(ns);
}

TEST_F(NsGenerated, ParametersAndWeightsComeFromTheConsensus) {
  dirdocs_netstatus doc = model(dirdocs_kind::consensus_ns);
  // Names must ascend in byte order, where upper case precedes lower case: C, b, z.
  doc.params = "CircuitPriorityHalflifeMsec=30000 bwweightscale=10000 "
               "zlimit=-5";
  networkstatus_t *ns = parse_generated(doc);
  ASSERT_NE(nullptr, ns);
  log_capture logs;
  EXPECT_EQ(30000, networkstatus_get_param(ns, "CircuitPriorityHalflifeMsec",
                                           1, 0, 100000));
  // A name is never matched by a longer one that begins with it.
  EXPECT_EQ(7, networkstatus_get_param(ns, "CircuitPriority", 7, 0, 10));
  // The name is present but out of range, so -5 is raised to the minimum 0. The default of 3 plays
  // no part.
  EXPECT_EQ(0, networkstatus_get_param(ns, "zlimit", 3, 0, 10));
  EXPECT_TRUE(logs.has(LOG_WARN, "Consensus parameter zlimit is too small. "
                                 "Got -5, raising to 0."));
  EXPECT_EQ(10000, networkstatus_get_weight_scale_param(ns));
  EXPECT_EQ(10000, networkstatus_get_bw_weight(ns, "Wmm", -1));
  EXPECT_EQ(-1, networkstatus_get_bw_weight(ns, "Wxx", -1));
  networkstatus_vote_free(ns);
}

}  // namespace
