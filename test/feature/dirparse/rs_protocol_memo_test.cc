// The protocol-line memo of one document: every pair of "pr" and "v" texts
// gives what checking and summarising it directly gives, whether worked
// out or remembered, and pairs that share one text stay apart.
#include "feature/dirparse/rs_protocol_memo.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/or/versions/protover.h"
#include "core/or/versions/protover_summary.h"
#include "support/siphash_key.h"

namespace {

class RsProtocolMemo : public ::testing::Test {
 protected:
  void SetUp() override { test_install_siphash_key(); }
  void TearDown() override {
    protover_summary_cache_free_all();
    protover_free_all();
  }
};

constexpr char kModern[] =
    "Cons=1-2 Desc=1-2 DirCache=2 FlowCtrl=1-2 HSDir=2 HSIntro=4-5 "
    "HSRend=1-2 Link=1-5 LinkAuth=1,3 Microdesc=1-2 Padding=2 Relay=1-4";

// The direct answer: -1, or 0 with the summary.
int direct(const char *protocols, const char *version,
           protover_summary_flags_t *out) {
  if (protover_list_is_invalid(protocols))
    return -1;
  summarize_protover_flags(out, protocols, version);
  return 0;
}

TEST_F(RsProtocolMemo, RemembersWhatTheDirectCheckGives) {
  const struct {
    const char *name, *protocols, *version;
    bool invalid;
  } rows[] = {
      {"no platform", kModern, nullptr, false},
      {"old platform", kModern, "Vek 0.3.0.7", false},
      {"new platform", kModern, "Vek 0.4.8.1", false},
      {"empty platform", kModern, "", false},
      {"other software", kModern, "Other 1.0", false},
      {"old list", "Link=1-3 Relay=1-2", "Vek 0.2.4.7", false},
      {"empty list", "", "Vek 0.2.4.7", false},
      {"empty list, newer platform", "", "Vek 0.2.4.8-alpha", false},
      {"malformed list", "Link=1- Relay=2", nullptr, true},
      {"malformed list, a platform", "Link=1- Relay=2", "Vek 0.4.8.1", true},
  };
  rs_protocol_memo memo;
  // Each pair asked twice in a row (the one asked last is kept apart),
  // and every pair again after the others.
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto &row : rows) {
      for (int again = 0; again < 2; ++again) {
        SCOPED_TRACE(std::string(row.name) + (pass ? ", remembered" : "") +
                     (again ? ", twice in a row" : ""));
        protover_summary_flags_t want{}, got{};
        ASSERT_EQ(row.invalid ? -1 : 0,
                  direct(row.protocols, row.version, &want));
        EXPECT_EQ(row.invalid ? -1 : 0,
                  memo.summarize(row.protocols, row.version, &got));
        EXPECT_EQ(0, memcmp(&want, &got, sizeof(want)));
      }
    }
  }
}

}  // namespace
