// The options object: the namespace of all registered blocks, the
// accessors, the testing-network defaults, and the small answers derived
// from the options.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <string>

#include "app/config/config.h"
#include "app/config/config_test_util.h"
#include "feature/nodelist/routerset.h"
#include "lib/confmgt/confmgt.h"
#include "lib/confmgt/unitparse.h"
#include "lib/encoding/confline.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"

namespace {

// Splits at newlines and drops them. Being a set, the result counts distinct lines, so a name
// printed twice would not raise its size.
std::set<std::string> lines_of(const std::string &text) {
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    out.insert(line);
  return out;
}

// Owns an options object set to its defaults.
struct options_fixture : testing::Test {
  void SetUp() override {
    mgr = options_mgr_for_test();
    options = options_new();
    options_init(options);
  }
  // or_options_free sets the pointer to null, so a test may free the object itself and leave this
  // call nothing to release.
  void TearDown() override { or_options_free(options); }

  // Assigns "KEY VALUE" lines; returns config_assign's result.
  int assign(const char *text) {
    config_line_t *lines = nullptr;
    EXPECT_EQ(0, config_get_lines(text, &lines, 0));
    char *msg = nullptr;
    // The message is thrown away; callers see only the code, such as -2 for a value that does not
    // parse. The lines are still owned here after the assignment and are freed below.
    int r = config_assign(mgr, options, lines, 0, &msg);
    vek_free(msg);
    config_free_lines(lines);
    return r;
  }

  // Borrowed: the fixture frees the options but not the manager.
  const config_mgr_t *mgr = nullptr;
  or_options_t *options = nullptr;
};

TEST(OptionNamespace, ListsEverySettableVariableOfEveryBlock) {
  options_mgr_for_test();
  testing::internal::CaptureStdout();
  list_vekrc_options();
  // The total below is exact, 320 + 3 + 21 + 34 = 378, so adding or removing a settable option in
  // any block means updating it.
  const auto listed = lines_of(testing::internal::GetCapturedStdout());
  // 320 settable main options, 3 crypto, 21 DoS, 34 authority options.
  EXPECT_EQ(378u, listed.size());
  for (const char *name :
       {"ConnLimit", "SocksPort", "__SocksPort", "HiddenServiceDir",
        "HardwareAccel", "AccelDir", "DoSConnectionEnabled",
        "DoSConnectionConnectDefenseTimePeriod", "AuthDirPinKeys",
        "AuthDirVoteGuard", "__OwningControllerFD"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(1u, listed.count(name));
  }
  // Obsolete, virtual and internal rows cannot be set.
  for (const char *name :
       {"AllowDotExit", "ClientAutoIPv6ORPort", "SocksPortLines",
        "HiddenServiceOptions", "___UsingTestNetworkDefaults"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(0u, listed.count(name));
  }
}

// Compares the complete output, order included. ClientAutoIPv6ORPort belongs here although it
// cannot be set, so this list is no subset of the settable names.
TEST(OptionNamespace, ListsTheFiveDeprecatedOptions) {
  options_mgr_for_test();
  testing::internal::CaptureStdout();
  list_deprecated_options();
  EXPECT_EQ(
      "HTTPProxy\nHTTPProxyAuthenticator\nReachableDirAddresses\n"
      "ClientPreferIPv6DirPort\nClientAutoIPv6ORPort\n",
      testing::internal::GetCapturedStdout());
}

TEST(OptionNamespace, AbbreviationsIgnoreCaseAndKnowTheirSource) {
  const config_mgr_t *mgr = options_mgr_for_test();
  struct row_t {
    const char *name;
    const char *key;
    // Where the name came from decides whether some entries apply: "l" becomes "Log" on the
    // command line but comes back unchanged from a file.
    bool command_line;
    const char *expanded;
  };
  const row_t rows[] = {
      {"warned abbreviation", "maxconn", false, "ConnLimit"},
      {"silent abbreviation", "DIRSERVER", false, "DirAuthority"},
      {"command-line only, on the command line", "l", true, "Log"},
      {"command-line only, in a file", "l", false, "l"},
      {"session password", "HashedControlPassword", true,
       "__HashedControlSessionPassword"},
      {"to an obsolete name", "AllowUnverifiedNodes", false,
       "AllowInvalidNodes"},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    log_capture logs;
    // Expansion only maps names. It does not ask whether the result can still be set, which is why
    // AllowUnverifiedNodes may turn into the obsolete AllowInvalidNodes.
    EXPECT_STREQ(row.expanded, config_expand_abbrev(mgr, row.key,
                                                    row.command_line, true));
  }
  log_capture logs;
  // The warning repeats the name as the user typed it, here "MaxConn", and gives the full name as
  // the replacement.
  config_expand_abbrev(mgr, "MaxConn", false, true);
  EXPECT_TRUE(logs.has("The configuration option 'MaxConn' is deprecated; "
                       "use 'ConnLimit' instead."));
}

TEST_F(options_fixture, NewObjectsStartAsTheCommandRunWithDefaults) {
  EXPECT_EQ(CMD_RUN, options->command);
  EXPECT_EQ(1000, options->ConnLimit);
  EXPECT_EQ(uint64_t(1) << 30, options->BandwidthRate);
  EXPECT_EQ(-1, options->ExitRelay);  // "auto"
  EXPECT_EQ(0, options->UsingTestNetworkDefaults_);
  EXPECT_EQ(nullptr, options->ExitNodes);
  // The DoS and authority options live in objects of their own, reached through the manager. The
  // magic number confirms that the untyped pointer really is the block it was cast to.
  const auto *dos = static_cast<const dos_options_t *>(
      config_mgr_get_obj(mgr, options, DOS_BLOCK));
  EXPECT_EQ(DOS_OPTIONS_MAGIC, dos->magic);
  EXPECT_EQ(-1, dos->DoSConnectionEnabled);
  const auto *da = static_cast<const dirauth_options_t *>(
      config_mgr_get_obj(mgr, options, DIRAUTH_BLOCK));
  EXPECT_EQ(2, da->AuthDirMaxServersPerAddr);
  // 100 * 1024 = 102400.
  EXPECT_EQ(100u * 1024, da->AuthDirFastGuarantee);
  EXPECT_STREQ("0.4.9.1-alpha", da->MinimalAcceptedServerVersion);
}

TEST_F(options_fixture, RouterSetOptionsParseAndDump) {
  // Two lines for one option add up: two entries from the first and one from the second make
  // three.
  EXPECT_EQ(0, assign("ExitNodes {US},relay1\nExitNodes 10.0.0.0/8\n"));
  EXPECT_EQ(3, routerset_len(options->ExitNodes));
  EXPECT_EQ(-2, assign("ExcludeNodes foo-bar\n"));
  // The minimal dump writes only what differs from the defaults. It merges both ExitNodes lines
  // into one, and it has no ExcludeNodes line, so the refused value left nothing behind.
  char *text = options_dump(options, OPTIONS_DUMP_MINIMAL);
  EXPECT_STREQ("ExitNodes {US},relay1,10.0.0.0/8\n", text);
  vek_free(text);
}

// Freeing the object frees what validation and the acts derived; the leak
// checker of the test build reports anything left behind.
TEST_F(options_fixture, FreeingReleasesTheDerivedFields) {
  // Each field gets an allocation of its own, because or_options_free releases them one by one; a
  // literal or a shared pointer would break it.
  options->command_arg = vek_strdup("sign");
  options->DataDirectory_ = vek_strdup("/var/lib/vek");
  options->KeyDirectory_ = vek_strdup("/var/lib/vek/keys");
  options->FamilyKeyDirectory_ = vek_strdup("/var/lib/vek/keys");
  options->CacheDirectory_ = vek_strdup("/var/cache/vek");
  options->master_key_file = vek_strdup("master");
  options->BridgePassword_ = static_cast<uint8_t *>(vek_malloc_zero(32));
  options->ExcludeExitNodes_ = routerset_new();
  options->NodeFamily_ = smartlist_new();
  // The options own the elements of these lists too, so each list gets at least one to show that
  // freeing goes deeper than the list.
  smartlist_add(options->NodeFamily_, routerset_new());
  options->Schedulers_ = smartlist_new();
  smartlist_add(options->Schedulers_, vek_malloc_zero(sizeof(int)));
  options->IncludedFiles_ = smartlist_new();
  smartlist_add_strdup(options->IncludedFiles_, "/etc/vek/vekrc.d/a");
  options->FamilyIds_ = smartlist_new();
  smartlist_add_strdup(options->FamilyIds_, "family-id");
  config_line_append(&options->MyFamily_, "MyFamily", "$AAAA");
  or_options_free(options);
  // Also keeps TearDown from freeing the object a second time.
  EXPECT_EQ(nullptr, options);
}

// 3 stands for no kind of dump. The call must log the bad value and return null, and not end the
// process.
TEST_F(options_fixture, UnknownDumpKindIsABug) {
  log_capture logs;
  EXPECT_EQ(nullptr, options_dump(options, 3));
  EXPECT_TRUE(logs.has("Bogus value for how_to_dump==3"));
}

TEST(OptionAccessors, ReadingOptionsBeforeAnyAreInstalledIsFatal) {
  // EXPECT_DEATH runs the statement in a child process and matches the pattern against its stderr,
  // so the error has to be sent there first.
  EXPECT_DEATH(with_errors_on_stderr([] { (void)get_options(); }),
               "global_options");
}

// The flag stays for the life of the process, so the child checks it.
TEST(OptionAccessors, TestingNetworkDefaultsApplyToEveryLaterInit) {
  // Running in a child keeps the testing defaults out of this process, where other tests expect
  // the normal ones.
  EXPECT_EXIT(
      {
        const config_mgr_t *mgr = options_mgr_for_test();
        options_use_testing_network_defaults();
        bool ok = true;
        for (int i = 0; i < 2; ++i) {
          // The second round shows that the switch holds for every new object and is not used up
          // by the first.
          or_options_t *o = options_new();
          options_init(o);
          const auto *da = static_cast<const dirauth_options_t *>(
              config_mgr_get_obj(mgr, o, DIRAUTH_BLOCK));
          // Collects into one flag because a failed expectation inside the child would not reach
          // the parent; only the exit code does. The values from da show that the switch also
          // changes the authority block, where AuthDirMaxServersPerAddr is otherwise 2.
          ok = ok && o->UsingTestNetworkDefaults_ == 1 &&
               o->DirAllowPrivateAddresses == 1 &&
               o->EnforceDistinctSubnets == 0 &&
               o->V3AuthVotingInterval == 300 &&
               o->TestingBridgeDownloadInitialDelay == 10 &&
               o->TestingClientMaxIntervalWithoutRequest == 5 &&
               da->AuthDirMaxServersPerAddr == 0 &&
               da->MinUptimeHidServDirectoryV2 == 0;
          or_options_free(o);
        }
        exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(OptionAnswers, BandwidthCap) {
  struct row_t {
    const char *name;
    uint64_t value;
    int result;
    // A value above the limit is lowered by one before it is judged. Exactly 2 GB, 2147483648,
    // thus becomes 2147483647 and passes, while 3 GB is refused but still comes back as
    // 3221225471.
    uint64_t after;
    const char *msg;
  };
  const uint64_t gb = uint64_t(1) << 30;
  const row_t rows[] = {
      {"small", 1000, 0, 1000, nullptr},
      {"largest", 2147483647, 0, 2147483647, nullptr},
      {"2 GB", 2 * gb, 0, 2147483647, nullptr},
      {"3 GB", 3 * gb, -1, 3 * gb - 1,
       "BandwidthRate (3221225471) must be at most 2147483647"},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    // A copy, since the function writes its result through the pointer.
    uint64_t v = row.value;
    char *msg = nullptr;
    EXPECT_EQ(row.result, config_ensure_bandwidth_cap(&v, "BandwidthRate",
                                                      &msg));
    EXPECT_EQ(row.after, v);
    if (row.msg)
      EXPECT_STREQ(row.msg, msg);
    else
      EXPECT_EQ(nullptr, msg);
    vek_free(msg);
  }
}

TEST_F(options_fixture, GeoipIsNeededForCountriesAndBridgeStatistics) {
  struct row_t {
    const char *name;
    const char *config;
    bool needed;
    const char *reason_start;
  };
  const row_t rows[] = {
      {"defaults", "", false, nullptr},
      {"relays by name", "ExitNodes relay1\n", false, nullptr},
      {"countries", "HSLayer3Nodes {de}\n", true,
       "We've been configured to use"},
      {"bridge statistics", "BridgeRelay 1\n", true,
       "We've been configured to see"},
      {"both: countries win",
       "BridgeRelay 1\nExcludeExitNodes {de}\n", true,
       "We've been configured to use"},
      {"bridge without statistics",
       "BridgeRelay 1\nBridgeRecordUsageByCountry 0\n", false, nullptr},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    // Assignments add up on one object, so each row starts again from fresh defaults; otherwise
    // BridgeRelay from one row would still be on in the next.
    or_options_free(options);
    options = options_new();
    options_init(options);
    ASSERT_EQ(0, assign(row.config));
    const char *reason = nullptr;
    EXPECT_EQ(row.needed, options_need_geoip_info(options, &reason));
    // Only the start of the reason is compared, enough to tell the two apart. When none is needed,
    // the pointer must stay null.
    if (row.reason_start)
      EXPECT_EQ(0, strncmp(row.reason_start, reason ? reason : "",
                           strlen(row.reason_start)));
    else
      EXPECT_EQ(nullptr, reason);
    // The caller may pass null for the reason, and the answer must not change.
    EXPECT_EQ(row.needed, options_need_geoip_info(options, nullptr));
  }
}

TEST_F(options_fixture, SmallAnswers) {
  options->NumCPUs = 3;
  EXPECT_EQ(3, get_num_cpus(options));
  options->NumCPUs = 0;
  // With 0 the number is detected, so it depends on the machine; all that can be expected is at
  // least one.
  EXPECT_GE(get_num_cpus(options), 1);

  EXPECT_TRUE(using_default_dir_authorities(options));
  // Naming an alternate authority is enough to stop the defaults from counting as in use.
  ASSERT_EQ(0, assign("AlternateDirAuthority moria orport=9101 127.0.0.1:9131 "
                      "0000000000000000000000000000000000000000\n"));
  EXPECT_FALSE(using_default_dir_authorities(options));

  EXPECT_FALSE(options_any_client_port_set(options));
  options->HTTPTunnelPort_set = 1;
  EXPECT_TRUE(options_any_client_port_set(options));
  // Cleared first, or the tunnel flag would hide the answer for the control port, which does not
  // count as a client port.
  options->HTTPTunnelPort_set = 0;
  options->ControlPort_set = 1;
  EXPECT_FALSE(options_any_client_port_set(options));
}

}  // namespace
