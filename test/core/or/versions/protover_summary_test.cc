// Capability summaries: the flag each protocol version gives, the platform
// corrections, and the memo of summaries per protocol text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/or/versions/protover.h"
#include "core/or/versions/protover_summary.h"
#include "support/siphash_key.h"

namespace {

// Each test starts from an empty memo, which the exact entry counts below rely on. TearDown runs
// after a failed test as well, so leftover summaries cannot shift the counts of the next one.
class ProtoverSummary : public ::testing::Test {
 protected:
  void SetUp() override { test_install_siphash_key(); }
  void TearDown() override {
    protover_summary_cache_free_all();
    protover_free_all();
  }
};

// The names of the flags set in F, in bit order.
std::string flag_names(const protover_summary_flags_t &f) {
  // Expected texts are compared whole, so the order of these pairs is part of them. A flag without
  // a pair here could change without a row noticing.
  const std::vector<std::pair<bool, const char *>> flags = {
      {f.protocols_known, "known"},
      {f.supports_extend2_cells, "extend2"},
      {f.supports_accepting_ipv6_extends, "accept_ipv6"},
      {f.supports_initiating_ipv6_extends, "initiate_ipv6"},
      {f.supports_relay_v3, "relay_v3"},
      {f.supports_ed25519_link_handshake_compat, "ed_link_compat"},
      {f.supports_ed25519_link_handshake_any, "ed_link_any"},
      {f.supports_ed25519_hs_intro, "ed_hs_intro"},
      {f.supports_establish_intro_dos_extension, "intro_dos"},
      {f.supports_v3_hsdir, "v3_hsdir"},
      {f.supports_v3_rendezvous_point, "v3_rend"},
      {f.supports_circuit_padding, "padding"},
      {f.supports_congestion_control, "congestion"},
      {f.supports_conflux, "conflux"},
      {f.supports_relay_v5_v6_flowctrl, "relay_v5_v6"},
      {f.supports_ntor_v3, "ntor_v3"},
  };
  std::string out;
  for (const auto &[set, name] : flags) {
    // The first name goes in bare and later ones bring their own leading space, so no stray space
    // spoils the comparison. With no flag set the result is the empty text.
    if (set)
      out += out.empty() ? name : std::string(" ") + name;
  }
  return out;
}

// The struct is passed uninitialised, so the result is only meaningful if summarize_protover_flags
// writes every flag, also when both arguments are null.
std::string summary(const char *protocols, const char *version) {
  protover_summary_flags_t f;
  summarize_protover_flags(&f, protocols, version);
  return flag_names(f);
}

// A null protocols or version stands for one that was not given.
struct summary_row {
  const char *name;
  const char *protocols;
  const char *version;
  const char *flags;
};

TEST_F(ProtoverSummary, FlagsFromListsAndPlatforms) {
  const std::vector<summary_row> rows = {
      {"nothing given", nullptr, nullptr, ""},
      {"empty texts", "", "", ""},
      {"our own list", protover_get_supported_protocols(), "Vek 0.4.9.18",
       "known extend2 accept_ipv6 initiate_ipv6 relay_v3 ed_link_compat "
       "ed_link_any ed_hs_intro intro_dos v3_hsdir v3_rend padding "
       "congestion conflux relay_v5_v6 ntor_v3"},
      {"Relay=2", "Relay=2", nullptr, "known extend2 accept_ipv6"},
      {"Relay=3", "Relay=3", nullptr,
       "known accept_ipv6 initiate_ipv6 relay_v3"},
      {"later link authentication only", "LinkAuth=4", nullptr,
       "known ed_link_any"},
      {"link authentication in lower case", "linkauth=3", nullptr,
       "known ed_link_any"},
      {"HSIntro=5 alone", "HSIntro=5", nullptr, "known intro_dos"},
      {"flow control 2 with Relay=4-6 and Conflux",
       "FlowCtrl=2 Relay=4-6 Conflux=1", nullptr,
       "known congestion conflux relay_v5_v6 ntor_v3"},
      {"Relay=5 without Relay=6", "FlowCtrl=2 Relay=5", nullptr, "known"},
      {"flow control 1 only", "FlowCtrl=1 Relay=4-6 Conflux=1", nullptr,
       "known ntor_v3"},
      {"a list that does not parse is known", "Relay=2-", nullptr, "known"},
      {"HSDir=2 withheld before 0.3.0.8", "HSDir=2 HSRend=2", "Vek 0.3.0.7",
       "known v3_rend"},
      {"HSDir=2 from 0.3.0.8", "HSDir=2", "Vek 0.3.0.8", "known v3_hsdir"},
      {"HSDir=2 kept for another program", "HSDir=2", "Other 0.1",
       "known v3_hsdir"},
      {"HSDir=2 kept for an unparsable version", "HSDir=2", "Vek x",
       "known v3_hsdir"},
      {"old version without a list", nullptr, "Vek 0.2.4.7", "known"},
      {"EXTEND2 version without a list", nullptr, "Vek 0.2.4.8-alpha on Linux",
       "known extend2"},
      {"unparsable version without a list", "", "Vek x", "known extend2"},
      {"product word in lower case is no platform", nullptr, "vek 0.2.4.8",
       ""},
      {"another program without a list", nullptr, "Other 1.0", ""},
  };
  for (const summary_row &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.flags, summary(row.protocols, row.version));
  }
}

// The platform correction applies to one summary, never to the memo.
TEST_F(ProtoverSummary, PlatformCorrectionStaysOutOfTheMemo) {
  // The corrected summary comes first on purpose: had v3_hsdir been removed from the stored entry,
  // the second call would lack it too.
  EXPECT_EQ("known", summary("HSDir=2", "Vek 0.3.0.7"));
  EXPECT_EQ(1u, protover_summary_cache_size());
  EXPECT_EQ("known v3_hsdir", summary("HSDir=2", nullptr));
  EXPECT_EQ(1u, protover_summary_cache_size());
}

TEST_F(ProtoverSummary, MemoStartsAgainAfter1024Texts) {
  for (int i = 0; i < 1024; ++i) {
    // The Extra names give no flag but make each text distinct, so the loop fills 1024 entries
    // with equal summaries.
    const std::string list = "Relay=2 Extra" + std::to_string(i) + "=1";
    EXPECT_EQ("known extend2 accept_ipv6", summary(list.c_str(), nullptr));
  }
  // The 1024th text was still stored.
  EXPECT_EQ(1024u, protover_summary_cache_size());
  // This text is already stored, yet the count falls from 1024 to 1: a full memo is emptied before
  // the lookup, even for a text it holds.
  EXPECT_EQ("known extend2 accept_ipv6",
            summary("Relay=2 Extra1023=1", nullptr));
  EXPECT_EQ(1u, protover_summary_cache_size());
  EXPECT_EQ("known accept_ipv6 initiate_ipv6 relay_v3",
            summary("Relay=3", nullptr));
  EXPECT_EQ(2u, protover_summary_cache_size());
}

TEST_F(ProtoverSummary, RepeatedTextsShareOneEntry) {
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ("known extend2 accept_ipv6", summary("Relay=2", "Vek 0.4.9"));
  EXPECT_EQ(1u, protover_summary_cache_size());
  // TearDown frees the memo again after this, so freeing an empty one must work.
  protover_summary_cache_free_all();
  EXPECT_EQ(0u, protover_summary_cache_size());
}

}  // namespace
