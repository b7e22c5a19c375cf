// The relay's nickname and contact checks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/config/or_options_st.h"
#include "feature/relay/relay_validate.h"
#include "feature/nodelist/dirinfo_type.h"
#include "lib/encoding/confline.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_split.h"
#include "support/log_capture.h"

namespace {

// Runs the relay option validators one at a time on hand-filled options objects and checks the
// return value, the message and the fields they rewrite. The validators normalize in place: they
// fill in defaults, raise totals, build derived lists and drop settings that do not fit the role.
// Ownership therefore matters, since a field may be replaced or freed during the call. Tests after
// the first share a holder that frees most of these fields, while literals are lent only to fields
// it does not free.
constexpr char kNoContact[] = "Your ContactInfo config option is not set.";

// A row either expects a message, and then the nickname afterwards is not looked at, or expects
// none and compares the nickname. The contact warning is compared in both cases.
TEST(RelayValidateInfo, NicknameAndContactInformation) {
  struct row_t {
    const char *name;
    bool relay;
    const char *nickname, *contact;
    int result;
    const char *msg;       // substring of the message, or null
    const char *nickname_after;
    bool contact_warning;
  };
  // The too-long nickname has 20 letters, one over the limit. In "caf\xe9" the last byte would
  // have to begin a longer UTF-8 sequence, but the string ends there.
  const row_t rows[] = {
      {"client without nickname", false, nullptr, nullptr, 0, nullptr,
       nullptr, false},
      {"relay without nickname is Unnamed", true, nullptr, "me@example.org",
       0, nullptr, "Unnamed", false},
      {"relay keeps its nickname", true, "Relay42", "me@example.org", 0,
       nullptr, "Relay42", false},
      {"relay without contact is warned", true, "Relay42", nullptr, 0,
       nullptr, "Relay42", true},
      {"illegal characters", true, "bad-name", "x", -1,
       "Nickname 'bad-name', nicknames must be between 1 and 19 characters "
       "inclusive, and must contain only the characters [a-zA-Z0-9].",
       nullptr, false},
      {"too long", false, "abcdefghijklmnopqrst", nullptr, -1,
       "nicknames must be between 1 and 19", nullptr, false},
      {"contact not UTF-8", true, "Relay42", "caf\xe9", -1,
       "ContactInfo config option must be UTF-8.", nullptr, false},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    log_capture logs;
    or_options_t options{};
    options.ORPort_set = row.relay;
    // Heap copies, because the validator may put another string in place, as with "Unnamed", and
    // the test frees whatever is there afterwards.
    options.Nickname = row.nickname ? vek_strdup(row.nickname) : nullptr;
    options.ContactInfo = row.contact ? vek_strdup(row.contact) : nullptr;
    char *msg = nullptr;
    EXPECT_EQ(row.result, options_validate_relay_info(nullptr, &options, &msg));
    if (row.msg) {
      ASSERT_NE(nullptr, msg);
      EXPECT_NE(std::string::npos, std::string(msg).find(row.msg)) << msg;
    } else {
      EXPECT_EQ(nullptr, msg);
      EXPECT_STREQ(row.nickname_after, options.Nickname);
    }
    EXPECT_EQ(row.contact_warning, logs.has(LOG_WARN, kNoContact));
    vek_free(msg);
    vek_free(options.Nickname);
    vek_free(options.ContactInfo);
  }
}

// Frees what the validators allocate in a zero-filled options object.
struct scratch_options {
  or_options_t o{};
  // ContactInfo and AccountingRule are left out, so tests may point them at string literals. A
  // test that stores heap memory in either has to free it itself.
  ~scratch_options() {
    config_free_lines(o.MyFamily);
    config_free_lines(o.MyFamily_);
    config_free_lines(o.FamilyId);
    config_free_lines(o.DirPort_lines);
    smartlist_free_all(o.FamilyIds_);
    smartlist_free_all(o.PublishServerDescriptor);
    vek_free(o.Nickname);
  }
};

// Copies the values in list order; a null list gives an empty vector.
std::vector<std::string> line_values(const config_line_t *l) {
  std::vector<std::string> v;
  for (; l; l = l->next)
    v.push_back(l->value);
  return v;
}

// A relayed rate or burst left at 0 takes the other's value, and a total below its relayed
// counterpart is raised to it. With a relayed rate of 200K and totals of 100K and 150K, the burst
// becomes 200K and so do both totals. When both are 0, nothing changes.
TEST(RelayValidateBandwidth, RelayedRateAndBurstFillEachOtherAndTheTotals) {
  struct row_t {
    const char *name;
    uint64_t relay_rate, relay_burst, rate, burst;
    uint64_t want_relay_rate, want_relay_burst, want_rate, want_burst;
  };
  constexpr uint64_t K = 1024;
  const row_t rows[] = {
      {"neither set", 0, 0, 100 * K, 200 * K, 0, 0, 100 * K, 200 * K},
      {"rate alone gives the burst and raises the totals", 200 * K, 0,
       100 * K, 150 * K, 200 * K, 200 * K, 200 * K, 200 * K},
      {"burst alone gives the rate", 0, 300 * K, 1000 * K, 1000 * K, 300 * K,
       300 * K, 1000 * K, 1000 * K},
      {"higher totals are kept", 100 * K, 200 * K, 500 * K, 600 * K, 100 * K,
       200 * K, 500 * K, 600 * K},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    scratch_options s;
    s.o.RelayBandwidthRate = row.relay_rate;
    s.o.RelayBandwidthBurst = row.relay_burst;
    s.o.BandwidthRate = row.rate;
    s.o.BandwidthBurst = row.burst;
    s.o.MaxAdvertisedBandwidth = row.rate;
    char *msg = nullptr;
    ASSERT_EQ(0, options_validate_relay_bandwidth(nullptr, &s.o, &msg)) << msg;
    EXPECT_EQ(row.want_relay_rate, s.o.RelayBandwidthRate);
    EXPECT_EQ(row.want_relay_burst, s.o.RelayBandwidthBurst);
    EXPECT_EQ(row.want_rate, s.o.BandwidthRate);
    EXPECT_EQ(row.want_burst, s.o.BandwidthBurst);
  }
}

TEST(RelayValidateMode, FamilyLinesAreNormalized) {
  scratch_options s;
  const std::string hex(40, 'a');
  // One line with untidy separators: the empty element between the commas disappears, the bare
  // 40-digit fingerprint gains a "$", and each name gets a line of its own.
  config_line_append(&s.o.MyFamily, "MyFamily",
                     ("Relay1, $" + std::string(40, 'B') + " ,," + hex).c_str());
  config_line_append(&s.o.MyFamily, "MyFamily", "  Other  ");
  // "*" is not stored as an ID but sets AllFamilyIdsExpected_, so just one of the two lines ends
  // up in FamilyIds_.
  config_line_append(&s.o.FamilyId, "FamilyId", "*");
  const std::string key(43, 'A');
  config_line_append(&s.o.FamilyId, "FamilyId", key.c_str());
  // A literal lent for the length of the call and taken back below.
  s.o.ContactInfo = const_cast<char *>("x");
  char *msg = nullptr;
  ASSERT_EQ(0, options_validate_relay_mode(nullptr, &s.o, &msg)) << msg;
  s.o.ContactInfo = nullptr;
  // The result goes to MyFamily_, with a trailing underscore; MyFamily holds the lines as
  // configured.
  EXPECT_EQ((std::vector<std::string>{"Relay1", "$" + std::string(40, 'B'),
                                      "$" + hex, "Other"}),
            line_values(s.o.MyFamily_));
  EXPECT_EQ(1, s.o.AllFamilyIdsExpected_);
  ASSERT_NE(nullptr, s.o.FamilyIds_);
  ASSERT_EQ(1, smartlist_len(s.o.FamilyIds_));
  EXPECT_EQ(key, static_cast<const char *>(smartlist_get(s.o.FamilyIds_, 0)));
}

TEST(RelayValidateMode, BridgeLosesItsDirPort) {
  scratch_options s;
  s.o.BridgeRelay = 1;
  s.o.ORPort_set = 1;
  s.o.DirCache = 1;
  s.o.DirPort_set = 1;
  s.o.ExitRelay = 0;
  config_line_append(&s.o.DirPort_lines, "DirPort", "9030");
  log_capture logs;
  char *msg = nullptr;
  // The conflict is settled with a warning and not an error: validation succeeds and the DirPort
  // is removed.
  ASSERT_EQ(0, options_validate_relay_mode(nullptr, &s.o, &msg)) << msg;
  EXPECT_FALSE(s.o.DirPort_set);
  EXPECT_EQ(nullptr, s.o.DirPort_lines);
  EXPECT_TRUE(logs.has(LOG_WARN, "Can't set a DirPort on a bridge relay"));
}

TEST(RelayValidatePublish, KindsAndAccountingRule) {
  struct row_t {
    const char *name, *values;
    bool bridge;
    unsigned kinds;
  };
  const row_t rows[] = {
      {"1 on a relay", "1", false, V3_DIRINFO},
      {"1 on a bridge", "1", true, BRIDGE_DIRINFO},
      {"0", "0", false, NO_DIRINFO},
      {"v3 in any case", "V3", false, V3_DIRINFO},
      {"retired kinds", "v1,v2,hidserv", false, NO_DIRINFO},
      {"bridge", "bridge", true, BRIDGE_DIRINFO},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    scratch_options s;
    s.o.BridgeRelay = row.bridge;
    s.o.PublishServerDescriptor = smartlist_new();
    // Splitting allocates each element, so here the holder's destructor frees the strings along
    // with the list.
    smartlist_split_string(s.o.PublishServerDescriptor, row.values, ",", 0,
                           0);
    char *msg = nullptr;
    ASSERT_EQ(0, options_validate_publish_server(nullptr, &s.o, &msg)) << msg;
    EXPECT_EQ(row.kinds, s.o.publish_dirinfo_kinds);
  }
  struct rule_t {
    const char *rule;
    int value;
  };
  for (const rule_t &r : {rule_t{nullptr, 0}, rule_t{"max", 0},
                          rule_t{"sum", 1}, rule_t{"in", 2},
                          rule_t{"out", 3}}) {
    SCOPED_TRACE(r.rule ? r.rule : "unset");
    scratch_options s;
    s.o.AccountingRule = const_cast<char *>(r.rule);
    // Starts at -1, which no rule maps to, so that the 0 expected for "max" and for an unset rule
    // must have been written by the validator.
    s.o.AccountingRule_ = -1;
    char *msg = nullptr;
    ASSERT_EQ(0, options_validate_relay_accounting(nullptr, &s.o, &msg));
    EXPECT_EQ(r.value, s.o.AccountingRule_);
  }
}

}  // namespace
