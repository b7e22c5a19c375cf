// The onion-service option blocks: what validation refuses and with which
// message, and what a staged service holds.
#include "feature/hs/hs_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "app/config/or_options_st.h"
#include "feature/hs/hs_service.h"
#include "feature/hs/hs_service_map.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/encoding/confline.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "support/log_capture.h"
#include "support/scoped_options.h"
#include "support/temp_dir.h"

namespace {

// One option line as a test writes it. The order of a vector of these is kept in the options,
// which matters because a line belongs to the service block opened by the HiddenServiceDir line
// before it.
struct line_t {
  const char *key;
  std::string value;
};

// Members are built in the order they are declared and before the constructor body: log capture,
// crypto, temporary directory, options, then the two paths. Moving one of them changes what is
// ready when the next is made.
class HsConfig : public ::testing::Test {
 protected:
  // Logging and the crypto library are ready before anything else.
  log_capture logs_;
  // This is a member so that its initializer runs ahead of the options and of hs_service_init() in
  // the constructor body.
  const bool crypto_ready_ = crypto_early_init() == 0;
  HsConfig() { hs_service_init(); }
  // The destructor body runs before the members are destroyed, so options_ is still alive when its
  // lines are freed.
  ~HsConfig() override {
    config_free_lines(options_.get()->HiddenServiceOptions);
    hs_service_free_all();
  }

  // Replaces the onion-service lines of the options.
  void set_lines(const std::vector<line_t> &lines) {
    // The reference makes the free and the appends below work on the list head inside the options,
    // not on a copy of the pointer.
    config_line_t *&list = options_.get()->HiddenServiceOptions;
    // Several tests validate more than once; without this the second set of lines would be
    // appended to the first.
    config_free_lines(list);
    for (const line_t &l : lines)
      config_line_append(&list, l.key, l.value.c_str());
  }
  // The last argument 1 asks for a check without staging; tests that need staged services call
  // hs_config_service_all() themselves with 0. The result is 0 when the lines are accepted and -1
  // when they are refused.
  int validate(const std::vector<line_t> &lines) {
    set_lines(lines);
    return hs_config_service_all(options_.get(), 1);
  }
  // The staged service N.
  static const hs_service_t *staged(int n) {
    // Gives null when there is no list or N is past its end. Callers that dereference the result
    // must check n_staged() with an ASSERT first.
    smartlist_t *list = hs_service_staging_list();
    if (!list || n >= smartlist_len(list))
      return nullptr;
    return static_cast<const hs_service_t *>(smartlist_get(list, n));
  }
  // A missing list counts as zero, so "nothing staged" holds whether the list is absent or empty.
  static int n_staged() {
    smartlist_t *list = hs_service_staging_list();
    return list ? smartlist_len(list) : 0;
  }

  // Must stay above dir1_ and dir2_, whose initializers call it.
  temp_dir tmp_;
  scoped_options options_;
  // Just a path: the directory does not exist yet, which is why a later test can mkdir() it and
  // expect success.
  const std::string dir1_ = tmp_.sub("one");
  const std::string dir2_ = tmp_.sub("two");
};

// Runs one service block per row and compares the result and the logged warning. Limits are tested
// from both sides, for example 20 introduction points accepted and 21 refused.
TEST_F(HsConfig, BlocksAreCheckedWithTheirMessages) {
  struct row {
    const char *name;
    std::vector<line_t> extra;  // after "HiddenServiceDir one"
    int expected;
    // A piece of the message is enough, so a row can leave out the parts that vary, such as the
    // directory.
    const char *warning;  // null when accepted
  };
  // Some rows work as pairs. With proof of work on, a burst of 10 under a rate of 20 is reported
  // as such, although the plain proof-of-work row fails for the missing module. A DoS burst of 40
  // under a rate of 50 is refused with the defense enabled and accepted when the enabling line is
  // absent.
  const std::vector<row> rows = {
      {"three intro points", {{"HiddenServicePort", "80"},
        {"HiddenServiceNumIntroductionPoints", "3"}}, 0, nullptr},
      {"twenty intro points", {{"HiddenServicePort", "80"},
        {"HiddenServiceNumIntroductionPoints", "20"}}, 0, nullptr},
      {"two intro points", {{"HiddenServicePort", "80"},
        {"HiddenServiceNumIntroductionPoints", "2"}}, -1,
       "HiddenServiceNumIntroductionPoints must be between 3 and 20, not 2."},
      {"twenty-one intro points", {{"HiddenServicePort", "80"},
        {"HiddenServiceNumIntroductionPoints", "21"}}, -1,
       "HiddenServiceNumIntroductionPoints must be between 3 and 20, not 21."},
      {"max streams 65535", {{"HiddenServicePort", "80"},
        {"HiddenServiceMaxStreams", "65535"}}, 0, nullptr},
      {"max streams 65536", {{"HiddenServicePort", "80"},
        {"HiddenServiceMaxStreams", "65536"}}, -1,
       "HiddenServiceMaxStreams must be between 0 and 65535, not 65536."},
      {"version 3", {{"HiddenServicePort", "80"},
        {"HiddenServiceVersion", "3"}}, 0, nullptr},
      {"version 2", {{"HiddenServicePort", "80"},
        {"HiddenServiceVersion", "2"}}, -1,
       "Onion services version 2 are obsolete. Please see "},
      {"version 4", {{"HiddenServicePort", "80"},
        {"HiddenServiceVersion", "4"}}, -1,
       "HiddenServiceVersion must be 3, not 4."},
      {"proof of work", {{"HiddenServicePort", "80"},
        {"HiddenServicePoWDefensesEnabled", "1"}}, -1,
       "does not include the required 'pow' module."},
      {"proof of work burst below rate", {{"HiddenServicePort", "80"},
        {"HiddenServicePoWDefensesEnabled", "1"},
        {"HiddenServicePoWQueueRate", "20"},
        {"HiddenServicePoWQueueBurst", "10"}}, -1,
       "Hidden service PoW queue burst (10) can not be smaller than the rate "
       "value (20)."},
      {"DoS burst below rate", {{"HiddenServicePort", "80"},
        {"HiddenServiceEnableIntroDoSDefense", "1"},
        {"HiddenServiceEnableIntroDoSRatePerSec", "50"},
        {"HiddenServiceEnableIntroDoSBurstPerSec", "40"}}, -1,
       "Hidden service DoS defenses burst (40) can not be smaller than the "
       "rate value (50)."},
      {"DoS off, burst below rate", {{"HiddenServicePort", "80"},
        {"HiddenServiceEnableIntroDoSRatePerSec", "50"},
        {"HiddenServiceEnableIntroDoSBurstPerSec", "40"}}, 0, nullptr},
      {"no port", {{"HiddenServiceAllowUnknownPorts", "1"}}, -1,
       "with no ports configured."},
      {"bad port", {{"HiddenServicePort", "0"}}, -1,
       "Missing or invalid port"},
      {"circuit id HAProxy", {{"HiddenServicePort", "80"},
        {"HiddenServiceExportCircuitID", "HAProxy"}}, 0, nullptr},
      {"circuit id x", {{"HiddenServicePort", "80"},
        {"HiddenServiceExportCircuitID", "x"}}, -1,
       "HiddenServiceExportCircuitID must be 'haproxy' or 'none'."},
      {"not a number", {{"HiddenServicePort", "80"},
        {"HiddenServiceMaxStreams", "many"}}, -1,
       "Can't parse configuration for onion service:"},
      {"front end without its file", {{"HiddenServicePort", "80"},
        {"HiddenServiceFanweaveInstance", "1"}}, -1,
       "Fanweave: Unable to read config file"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    // A new capture for the row, so that a warning from an earlier row cannot satisfy this one.
    log_capture logs;
    std::vector<line_t> lines = {{"HiddenServiceDir", dir1_}};
    lines.insert(lines.end(), r.extra.begin(), r.extra.end());
    EXPECT_EQ(r.expected, validate(lines));
    if (r.warning) {
      EXPECT_TRUE(logs.has(LOG_WARN, r.warning));
    } else {
      // "must be" is the wording shared by the range and value messages in the table; other
      // warnings do not fail an accepted row.
      EXPECT_FALSE(logs.has(LOG_WARN, "must be"));
    }
  }
}

TEST_F(HsConfig, BlocksStartWithTheirDirectory) {
  log_capture logs;
  // No lines at all means no services, which is a valid configuration.
  EXPECT_EQ(0, validate({}));
  EXPECT_EQ(-1, validate({{"HiddenServicePort", "80"}}));
  EXPECT_TRUE(logs.has(LOG_WARN, "HiddenServicePort with no preceding "
                                 "HiddenServiceDir directive"));
  // The lower-case key shows that option names match without regard to case, and that it opens a
  // block for the port line after it.
  EXPECT_EQ(0, validate({{"hiddenservicedir", dir1_},
                         {"HiddenServicePort", "80"}}));
  EXPECT_EQ(0, hs_config_client_auth_all(options_.get(), 1));
}

// The ports differ (80 and 81), so the repeated directory is the one thing the two blocks can
// clash over.
TEST_F(HsConfig, TwoBlocksForOneDirectoryAreRefused) {
  log_capture logs;
  EXPECT_EQ(-1, validate({{"HiddenServiceDir", dir1_},
                          {"HiddenServicePort", "80"},
                          {"HiddenServiceDir", dir1_},
                          {"HiddenServicePort", "81"}}));
  EXPECT_TRUE(logs.has(LOG_WARN, "Another hidden service is already "
                                 "configured for directory"));
}

TEST_F(HsConfig, DirectoryMustBePrivateOutsideTestNetworks) {
  // Mode 0755 lets group and others read and enter the directory, which is what the first
  // validation must object to.
  ASSERT_EQ(0, mkdir(dir1_.c_str(), 0755));
  const std::vector<line_t> lines = {{"HiddenServiceDir", dir1_},
                                     {"HiddenServicePort", "80"}};
  EXPECT_EQ(-1, validate(lines));
  // The lines and the directory stay the same, so the change from -1 to 0 comes from this option
  // alone.
  options_.get()->TestingVekNetwork = 1;
  EXPECT_EQ(0, validate(lines));
}

TEST_F(HsConfig, StagedServiceHoldsItsSettings) {
  set_lines({{"HiddenServiceDir", dir1_},
             {"HiddenServicePort", "80 127.0.0.1:8080"},
             {"HiddenServicePort", "443"},
             {"HiddenServiceMaxStreams", "7"},
             {"HiddenServiceMaxStreamsCloseCircuit", "1"},
             {"HiddenServiceNumIntroductionPoints", "5"},
             {"HiddenServiceExportCircuitID", "haproxy"},
             {"HiddenServiceEnableIntroDoSDefense", "1"},
             {"HiddenServiceDir", dir2_},
             {"HiddenServicePort", "22"},
             {"HiddenServiceDirGroupReadable", "1"}});
  ASSERT_EQ(0, hs_config_service_all(options_.get(), 0));
  // An ASSERT, because staged(0) and staged(1) are dereferenced below without a null check.
  ASSERT_EQ(2, n_staged());
  const hs_service_config_t &a = staged(0)->config;
  EXPECT_EQ(dir1_, a.directory_path);
  EXPECT_EQ(3u, a.version);  // no key on disk and no HiddenServiceVersion
  EXPECT_FALSE(a.version_explicit);
  // Repeated HiddenServicePort lines add up within a block instead of replacing one another.
  EXPECT_EQ(2, smartlist_len(a.ports));
  EXPECT_EQ(7u, a.max_streams_per_circuit);
  EXPECT_TRUE(a.close_circuit_on_max_streams);
  EXPECT_EQ(5u, a.num_intro_points);
  EXPECT_EQ(HS_CIRCUIT_ID_PROTOCOL_HAPROXY, a.export_circuit_id);
  EXPECT_TRUE(a.intro_dos_enabled);
  // The block enables the defense without giving a rate or burst, so these are the defaults.
  EXPECT_EQ(25u, a.intro_dos_rate);
  EXPECT_EQ(200u, a.intro_dos_burst);
  // The group-readable line sits in the second block and must not reach the first.
  EXPECT_FALSE(a.dir_group_readable);
  const hs_service_config_t &b = staged(1)->config;
  EXPECT_EQ(dir2_, b.directory_path);
  EXPECT_EQ(1, smartlist_len(b.ports));
  EXPECT_TRUE(b.dir_group_readable);
  // The first block's 5 introduction points and its haproxy setting do not carry over; the second
  // block has the defaults.
  EXPECT_EQ(3u, b.num_intro_points);
  EXPECT_EQ(HS_CIRCUIT_ID_PROTOCOL_NONE, b.export_circuit_id);
}

// The second block has no port. The first one is valid by itself, yet it must not be staged
// either: the blocks are taken together or not at all.
TEST_F(HsConfig, BadSecondBlockStagesNothing) {
  set_lines({{"HiddenServiceDir", dir1_},
             {"HiddenServicePort", "80"},
             {"HiddenServiceDir", dir2_}});
  EXPECT_EQ(-1, hs_config_service_all(options_.get(), 0));
  EXPECT_EQ(0, n_staged());
}

// The lines are good ones, so the empty staging list is due to the validate-only argument and not
// to a refusal.
TEST_F(HsConfig, ValidationStagesNothing) {
  EXPECT_EQ(0, validate({{"HiddenServiceDir", dir1_},
                         {"HiddenServicePort", "80"}}));
  EXPECT_EQ(0, n_staged());
}

TEST(HsConfigModes, ModesFollowTheirOptions) {
  // Value-initialized, so both options start at 0 and the three checks below see the modes off.
  or_options_t o{};
  EXPECT_FALSE(hs_service_non_anonymous_mode_enabled(&o));
  EXPECT_FALSE(hs_service_allow_non_anonymous_connection(&o));
  EXPECT_FALSE(hs_service_reveal_startup_time(&o));
  // Both options are set before the checks, which therefore show their joint effect and not which
  // option drives which function.
  o.HiddenServiceNonAnonymousMode = 1;
  o.HiddenServiceSingleHopMode = 1;
  EXPECT_TRUE(hs_service_non_anonymous_mode_enabled(&o));
  EXPECT_TRUE(hs_service_allow_non_anonymous_connection(&o));
  EXPECT_TRUE(hs_service_reveal_startup_time(&o));
}

}  // namespace
