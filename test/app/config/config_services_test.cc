// Option services of the control port: names, values, trial assignment and
// its result codes, the GETINFO texts, the safe-logging filters and the
// protocol-warning severity.
#include "app/config/config_services.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/config/config.h"
#include "app/config/config_test_util.h"
#include "app/config/config_validate.h"
#include "app/config/or_options_st.h"
#include "app/config/safelogging.h"
#include "lib/confmgt/confmgt.h"
#include "lib/encoding/confline.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "support/log_capture.h"
#include "support/scoped_options.h"

namespace {

// Asks the GETINFO helper one question without a control connection and hands back a copy of the
// answer, freeing the original. A null answer turns into an empty string, so an unknown question
// looks the same as an empty reply.
std::string getinfo(const char *question) {
  char *answer = nullptr;
  const char *errmsg = nullptr;
  EXPECT_EQ(0, getinfo_helper_config(nullptr, question, &answer, &errmsg));
  std::string out = answer ? answer : "";
  vek_free(answer);
  return out;
}

// Installs validated options (without acting on them) for the services
// that read the installed object.
struct installed_fixture : testing::Test {
  // Declared before the installed options, so it already captures while SetUp runs and is
  // destroyed after them.
  log_capture logs;
  void SetUp() override {
    // The manager has to exist before an options object is created and given its defaults.
    options_mgr_for_test();
    or_options_t *options = options_new();
    options_init(options);
    // Allocated, because the options object frees its string fields. TrialAssignCodes later checks
    // that this path has survived.
    options->DataDirectory = vek_strdup("/tmp/vek-services-test");
    char *msg = nullptr;
    ASSERT_EQ(0, options_validate_cb(nullptr, options, &msg)) << msg;
    // Ownership of the object passes to the scoped holder here, which is why the fixture has no
    // TearDown.
    installed.emplace(options, scoped_options::owned);
  }
  // Optional so that it can stay empty until SetUp has options that passed validation.
  std::optional<scoped_options> installed;
};

TEST(OptionServices, NamesAreRecognisedAsTheManagerSpellsThem) {
  options_mgr_for_test();
  EXPECT_TRUE(option_is_recognized("ConnLimit"));
  EXPECT_TRUE(option_is_recognized("connlimit"));
  EXPECT_FALSE(option_is_recognized("NoSuchOption"));
  // An abbreviation resolves to the full option name, in whatever case it is typed; an unknown
  // name gives null.
  EXPECT_STREQ("ConnLimit", option_get_canonical_name("maxconn"));
  EXPECT_STREQ("ConnLimit", option_get_canonical_name("MAXCONN"));
  EXPECT_STREQ("AuthDirMaxServersPerAddr",
               option_get_canonical_name("authdirmaxserversperaddr"));
  EXPECT_EQ(nullptr, option_get_canonical_name("NoSuchOption"));
}

TEST(OptionServices, AssignmentIsEscaped) {
  options_mgr_for_test();
  or_options_t *options = options_new();
  options_init(options);
  config_line_t *line = option_get_assignment(options, "ContactInfo");
  // An unset string option yields no line at all, rather than a line with an empty value.
  EXPECT_EQ(nullptr, line);
  options->ContactInfo = vek_strdup("two\nlines");
  line = option_get_assignment(options, "contactinfo");
  ASSERT_NE(nullptr, line);
  // The key comes back in the manager's spelling, though the request was in lower case.
  EXPECT_STREQ("ContactInfo", line->key);
  // The line feed becomes the two characters \n and the value gains quotes, so 9 bytes grow to 12.
  // A raw line feed would split the assignment over two lines.
  EXPECT_STREQ("\"two\\nlines\"", line->value);
  config_free_lines(line);
  or_options_free(options);
}

TEST(OptionServices, ConfigNamesListsTypes) {
  options_mgr_for_test();
  const std::string names = getinfo("config/names");
  for (const char *line :
       {"ConnLimit Integer\n", "EntryNodes RouterList\n",
        "ContactInfo String\n", "DataDirectory Filename\n",
        "MaxMemInQueues DataSize\n", "AssumeReachableIPv6 Boolean+Auto\n",
        "Log LineList\n", "SocksPort Dependent\n",
        "HiddenServiceOptions Virtual\n", "Schedulers CommaList\n",
        "AuthDirMaxServersPerAddr Integer\n"}) {
    SCOPED_TRACE(line);
    // The newline at the end of each string pins down the whole type: "Boolean" could not pass for
    // "Boolean+Auto".
    EXPECT_NE(std::string::npos, names.find(line));
  }
  // Searched without a type, so these names may not appear under any. The listing is still wider
  // than the settable options, since it includes the virtual HiddenServiceOptions.
  EXPECT_EQ(std::string::npos, names.find("PathBiasDisableRate"));
  EXPECT_EQ(std::string::npos, names.find("___UsingTestNetworkDefaults"));
  EXPECT_EQ('\n', names.back());
}

TEST_F(installed_fixture, ConfigDefaultsQuotesValues) {
  const std::string defaults = getinfo("config/defaults");
  EXPECT_NE(std::string::npos, defaults.find("ConnLimit \"1000\"\n"));
  EXPECT_NE(std::string::npos,
            defaults.find("Schedulers \"KIST,KISTLite,Vanilla\"\n"));
  // An option without a default value is left out instead of being shown with empty quotes.
  EXPECT_EQ(std::string::npos, defaults.find("ContactInfo "));
  // No owning controller is -1, not the all-ones word it once showed.
  EXPECT_NE(std::string::npos,
            defaults.find("__OwningControllerFD \"-1\"\n"));
  // The helper still returns 0 for a question it does not know and simply gives no answer.
  EXPECT_EQ("", getinfo("config/other"));
}

TEST_F(installed_fixture, TrialAssignCodes) {
  struct row_t {
    const char *name;
    const char *key;
    const char *value;
    // -1 is an unknown name, -2 a value that fails to parse ("many") or to validate ("0"), and -3
    // a change that is not allowed while running.
    int code;
  };
  const row_t rows[] = {
      {"unknown option", "NoSuchOption", "1", -1},
      {"bad value", "ConnLimit", "many", -2},
      {"fails validation", "ConnLimit", "0", -2},
      {"fixed while running", "DataDirectory", "/tmp/elsewhere", -3},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    config_line_t *lines = nullptr;
    config_line_append(&lines, row.key, row.value);
    char *msg = nullptr;
    EXPECT_EQ(row.code, options_trial_assign(lines, CAL_CLEAR_FIRST, &msg));
    // Each refusal must explain itself. The message and the lines both remain the caller's to
    // free.
    EXPECT_NE(nullptr, msg);
    vek_free(msg);
    config_free_lines(lines);
    // Validation never reads the installed options.
    EXPECT_FALSE(logs.has("in_option_validation")) << logs.dump();
    // A refused change leaves the installed options alone.
    EXPECT_EQ(1000, get_options()->ConnLimit);
    EXPECT_STREQ("/tmp/vek-services-test", get_options()->DataDirectory);
  }
}

TEST_F(installed_fixture, SafeLoggingFilters) {
  struct row_t {
    // 0 scrubs addresses for both kinds of caller, 1 only in the relay filters, and 2 in neither.
    int level;
    const char *client;
    const char *relay;
    const char *esc_client;
    const char *esc_relay;
  };
  const row_t rows[] = {
      {0, "[scrubbed]", "[scrubbed]", "[scrubbed]", "[scrubbed]"},
      {1, "10.0.0.1", "[scrubbed]", "\"10.0.0.1\"", "[scrubbed]"},
      {2, "10.0.0.1", "10.0.0.1", "\"10.0.0.1\"", "\"10.0.0.1\""},
  };
  // Hides the fixture member of the same name. Writing through this pointer changes the options
  // that the filters look up when they are given null or take no options.
  or_options_t *installed = get_options_mutable();
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.level);
    installed->SafeLogging_ = row.level;
    EXPECT_STREQ(row.client, safe_str_client_opts(nullptr, "10.0.0.1"));
    EXPECT_STREQ(row.relay, safe_str_opts(installed, "10.0.0.1"));
    EXPECT_STREQ(row.esc_client, escaped_safe_str_client("10.0.0.1"));
    EXPECT_STREQ(row.esc_relay, escaped_safe_str("10.0.0.1"));
    // Null is recognised before the level is looked at: even at level 0 the result is "[null]" and
    // not "[scrubbed]". The escaping filter has its own text for it, "(null)".
    EXPECT_STREQ("[null]", safe_str_client_opts(installed, nullptr));
    EXPECT_STREQ("[null]", safe_str_opts(installed, nullptr));
    EXPECT_STREQ("(null)", escaped_safe_str(nullptr));
  }
}

TEST(OptionServices, ProtocolWarningSeverity) {
  init_protocol_warning_severity_level();
  EXPECT_EQ(LOG_WARN, get_protocol_warning_severity_level());
  set_protocol_warning_severity_level(LOG_INFO);
  EXPECT_EQ(LOG_INFO, get_protocol_warning_severity_level());
  // Checks that init undoes an earlier set, and also leaves the process-wide level at its default
  // for later tests.
  init_protocol_warning_severity_level();
  EXPECT_EQ(LOG_WARN, get_protocol_warning_severity_level());
}

}  // namespace
