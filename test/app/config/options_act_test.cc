// Acting on options in a running daemon: each test installs options the
// way a reload does (options_init_from_string with the run command) and
// looks at what the acts changed. The process keeps one data directory
// and one set of installed options across tests, as a daemon does.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>

#include "app/config/config.h"
#include "app/config/config_test_util.h"
#include "feature/client/addressmap.h"
#include "feature/client/bridges.h"
#include "feature/client/transports.h"
#include "feature/nodelist/routerset.h"
#include "feature/hs/hs_service.h"
#include "lib/encoding/binascii.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "support/addressmap_target.h"
#include "support/temp_dir.h"

namespace {

// 1.0.0.0/24 in "us", 2.0.0.0/24 in the anonymous-proxy pseudo-country.
constexpr char kGeoIPv4[] = "16777216,16777471,us\n33554432,33554687,a1\n";
// Unlike in the IPv4 file, both ends of the range are written as addresses and not as decimal
// numbers.
constexpr char kGeoIPv6[] = "2001:db8::,2001:db8::ffff,us\n";

constexpr char kAbandon[] =
    "Changed to using entry guards or bridges, or changed preferred or "
    "excluded node lists. Abandoning previous circuits.";
constexpr char kNoDebuggerBlock[] =
    "Not disabling debugger attaching for unprivileged users.";

// A running daemon's new options replace every log destination, the
// recording one too: the DoS block's hook, which runs after the logs were
// replaced and before options_act, adds it again.
int reinstall_log_capture(void *block) {
  (void)block;
  // Returns success afterwards, because a failing hook would count against the options being
  // installed.
  log_capture::reinstall();
  return 0;
}

// The option blocks of the other option tests, without their hooks (the
// crypto row's would install a SipHash key of its own).
void install_subsystems_for_acts() {
  // The rows and the table have static storage, so they are still valid during the loads that
  // follow this call.
  static const subsys_fns_t crypto_row = option_block_row(
      "crypto", sys_crypto.level, sys_crypto.options_format);
  // Built once by the lambda: the plain option block first, then the hook that puts the recording
  // log back.
  static const subsys_fns_t dos_row = [] {
    subsys_fns_t row = option_block_row("dos", 21, &dos_options_fmt);
    row.set_options = reinstall_log_capture;
    return row;
  }();
  static const subsys_fns_t dirauth_row =
      option_block_row("dirauth", 70, &dirauth_options_fmt);
  static const subsys_fns_t *const table[] = {&crypto_row, &dos_row,
                                              &dirauth_row};
  // The count has to match the entries in the table above.
  subsystems_set_table(table, 3);
  // With its hook left out, the crypto row sets no SipHash key, so one is installed here by hand.
  test_install_siphash_key();
  // Comes last, when the table with the option blocks is already in place.
  get_options_mgr();
}

// The text is allocated for the caller, so it is copied and then freed here.
std::string routerset_text(const routerset_t *set) {
  char *text = routerset_to_string(set);
  std::string out = text;
  vek_free(text);
  return out;
}

// Severity has to match exactly, while one shared domain bit is enough.
int count_in_domain(const log_capture &logs, int severity,
                    log_domain_mask_t domain, const char *text) {
  int n = 0;
  for (const captured_log_t &e : logs.all())
    n += e.severity == severity && (e.domain & domain) &&
         log_capture::is_message(e.msg, text);
  return n;
}

// The options stay installed from one test to the next, so a test cannot assume what it starts
// from: it loads its own base first, or goes back to the plain one at the end. The helpers are
// static because the first load happens before any test object exists.
class OptionsAct : public ::testing::Test {
 protected:
  // The order is fixed: the option blocks must exist before options are parsed, and the directory
  // and GeoIP files before config() names them.
  static void SetUpTestSuite() {
    install_subsystems_for_acts();
    hs_service_init();  // as at start-up
    dir_ = new temp_dir();
    dir_->put("geoip", kGeoIPv4);
    // Same contents under another name, so that a second read can only be due to the name.
    dir_->put("geoip-b", kGeoIPv4);
    dir_->put("geoip6", kGeoIPv6);
    // Has to exist before the first load, the one load in which the debugger notice is expected.
    log_capture logs;
    first_load_result_ = load("");
    first_load_debugger_notices_ =
        logs.count_message(LOG_NOTICE, kNoDebuggerBlock);
  }
  static void TearDownTestSuite() {
    hs_service_free_all();
    delete dir_;
    dir_ = nullptr;
  }
  // The first load's result is stored and checked here, so that every test stops at once if the
  // daemon never started properly.
  void SetUp() override { ASSERT_EQ(0, first_load_result_); }

  // The options every test starts from, plus EXTRA, with GEOIP as the
  // IPv4 GeoIP file. DisableDebuggerAttachment cannot change while
  // running, so every load keeps it at 0.
  static std::string config(const std::string &extra,
                            const char *geoip = "geoip") {
    // Takes its paths from dir_, so it may be called only while the suite's directory exists. The
    // extra lines come last.
    return "DataDirectory " + dir_->sub("data") +
           "\nSocksPort 0\nLog err stderr\nDisableDebuggerAttachment 0\n"
           "GeoIPFile " + dir_->sub(geoip) + "\nGeoIPv6File " +
           dir_->sub("geoip6") + "\n" + extra;
  }
  // Installs the options as a reload does. A failure is reported here with its message, and the
  // result is returned too, so that callers can stop with ASSERT_EQ.
  static int load(const std::string &extra, const char *geoip = "geoip") {
    char *msg = nullptr;
    const int r = options_init_from_string(
        "", config(extra, geoip).c_str(), CMD_RUN, nullptr, &msg);
    if (r != 0)
      ADD_FAILURE() << "load failed (" << r << "): " << (msg ? msg : "");
    // Freed on success as well; it is still null when nothing was reported.
    vek_free(msg);
    return r;
  }

  static temp_dir *dir_;
  static int first_load_result_;
  static int first_load_debugger_notices_;
};

temp_dir *OptionsAct::dir_ = nullptr;
// Starts as a failure, so the check in SetUp cannot pass unless a load really succeeded.
int OptionsAct::first_load_result_ = -1;
int OptionsAct::first_load_debugger_notices_ = 0;

// Changing which relays may be used makes existing circuits unsuitable, while the first three rows
// change settings that leave the paths alone.
TEST_F(OptionsAct, OnlyPathChangesAbandonCircuits) {
  struct row_t {
    const char *name;
    const char *change;
    bool abandons;
  };
  const row_t rows[] = {
      {"MaxCircuitDirtiness only", "MaxCircuitDirtiness 5 minutes\n", false},
      {"TrackHostExits only", "TrackHostExits .example.com\n", false},
      {"ProtocolWarnings only", "ProtocolWarnings 1\n", false},
      {"ExitNodes", "ExitNodes {us}\n", true},
      {"ExcludeExitNodes", "ExcludeExitNodes badexit\n", true},
      {"MiddleNodes", "MiddleNodes {us}\n", true},
      {"StrictNodes", "StrictNodes 1\n", true},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    // Going back to the plain options may itself abandon circuits after a row that changed the
    // paths. The capture is therefore made after this load, and just the row's own change is
    // counted.
    ASSERT_EQ(0, load(""));
    log_capture logs;
    ASSERT_EQ(0, load(row.change));
    EXPECT_EQ(row.abandons ? 1 : 0,
              count_in_domain(logs, LOG_INFO, LD_CIRC, kAbandon))
        << logs.dump();
  }
}

TEST_F(OptionsAct, DebuggerNoticeIsGivenOncePerProcess) {
  EXPECT_EQ(1, first_load_debugger_notices_);
  log_capture logs;
  // Two loads that really change an option, so the silence is not due to there being nothing to
  // act on.
  ASSERT_EQ(0, load("MaxCircuitDirtiness 5 minutes\n"));
  ASSERT_EQ(0, load(""));
  EXPECT_EQ(0, logs.count(kNoDebuggerBlock));
}

TEST_F(OptionsAct, ProtocolWarningsSwitchSeverityAtOnce) {
  ASSERT_EQ(0, load("ProtocolWarnings 1\n"));
  EXPECT_EQ(LOG_WARN, get_protocol_warning_severity_level());
  ASSERT_EQ(0, load(""));
  // Leaving the option out brings the level back down, so it follows the installed options and
  // does not stick.
  EXPECT_EQ(LOG_INFO, get_protocol_warning_severity_level());
}

TEST_F(OptionsAct, GeoIPFilesAreReadOnlyWhenNamedAnew) {
  constexpr char kParsingV4[] = "Parsing GEOIP IPv4 file";
  constexpr char kParsingV6[] = "Parsing GEOIP IPv6 file";
  ASSERT_EQ(0, load(""));
  {
    log_capture logs;
    ASSERT_EQ(0, load("MaxCircuitDirtiness 5 minutes\n"));
    // Repeats the same options: neither a changed unrelated option nor an identical reload may
    // read the files again.
    ASSERT_EQ(0, load("MaxCircuitDirtiness 5 minutes\n"));
    EXPECT_EQ(0, logs.count(kParsingV4));
    EXPECT_EQ(0, logs.count(kParsingV6));
  }
  log_capture logs;
  ASSERT_EQ(0, load("", "geoip-b"));
  ASSERT_EQ(0, load("", "geoip-b"));
  // Two loads name the new file, and one read is expected: the first sees another name, the second
  // the same one.
  EXPECT_EQ(1, logs.count(kParsingV4));
  EXPECT_TRUE(logs.has(dir_->sub("geoip-b")));
  EXPECT_EQ(0, logs.count(kParsingV6));
}

TEST_F(OptionsAct, GeoIPExcludeUnknownExcludesUnknownCountries) {
  struct row_t {
    const char *name;
    const char *change;
    const char *exclude_nodes;
    bool exit_union_has_unknown;
  };
  const row_t rows[] = {
      {"auto with a country", "ExcludeNodes {us}\n", "{us},{??},{a1}", true},
      {"auto without a country", "ExcludeNodes somerelay\n", "somerelay",
       false},
      {"on without ExcludeNodes", "GeoIPExcludeUnknown 1\n", "{??},{a1}",
       true},
      {"off", "GeoIPExcludeUnknown 0\nExcludeNodes {us}\n", "{us}", false},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(0, load(row.change));
    // Fetched again for every row, because a load installs a new options object.
    const or_options_t *options = get_options();
    EXPECT_EQ(row.exclude_nodes, routerset_text(options->ExcludeNodes));
    EXPECT_EQ(row.exit_union_has_unknown,
              routerset_text(options->ExcludeExitNodes_).find("{??}") !=
                  std::string::npos);
  }
}

// Borrowed from the current list, so it must not be kept across a load. The index has to be in
// range, and callers assert the length first.
const bridge_info_t *bridge_at(int idx) {
  return static_cast<const bridge_info_t *>(
      smartlist_get(bridge_list_get(), idx));
}

TEST_F(OptionsAct, BridgeListFollowsTheBridgeLines) {
  ASSERT_EQ(0, load("Bridge 192.0.2.1:443\n"
                    "Bridge obfs4 192.0.2.2:80 cert=x\n"));
  ASSERT_EQ(2, smartlist_len(bridge_list_get()));
  EXPECT_EQ(443, bridge_get_addr_port(bridge_at(0))->port);
  // A line without a transport name has a null name, not an empty one.
  EXPECT_EQ(nullptr, bridget_get_transport_name(bridge_at(0)));
  EXPECT_STREQ("obfs4", bridget_get_transport_name(bridge_at(1)));
  EXPECT_TRUE(transport_is_needed("obfs4"));

  ASSERT_EQ(0, load("Bridge obfs4 192.0.2.2:80 cert=x\n"));
  // The count drops from 2 to 1, so a load replaces the list and does not add to it. The remaining
  // bridge moves to index 0.
  ASSERT_EQ(1, smartlist_len(bridge_list_get()));
  EXPECT_STREQ("obfs4", bridget_get_transport_name(bridge_at(0)));

  ASSERT_EQ(0, load(""));
  EXPECT_EQ(0, smartlist_len(bridge_list_get()));
  // The need for a transport goes away with the last bridge that uses it.
  EXPECT_FALSE(transport_is_needed("obfs4"));
}

TEST_F(OptionsAct, LaterBridgeLineWinsAConflict) {
  // Forty hex digits each, for two different identities at the same address and port. That is what
  // makes the lines conflict.
  const std::string fp1(40, 'A'), fp2(40, 'B');
  log_capture logs;
  ASSERT_EQ(0, load("Bridge 192.0.2.1:443 " + fp1 + "\nBridge 192.0.2.1:443 " +
                    fp2 + "\n"));
  ASSERT_EQ(1, smartlist_len(bridge_list_get()));
  const char *identity = bridge_get_rsa_id_digest(bridge_at(0));
  ASSERT_NE(nullptr, identity);
  // The identity is stored as 20 raw bytes, which print as the forty digits of the second line.
  EXPECT_EQ(fp2, hex_str(identity, 20));
  EXPECT_TRUE(logs.has(LOG_WARN, "Tried to add bridge '192.0.2.1:443:" + fp2 +
                                     ":', but we found a conflict with the "
                                     "already registered bridge "
                                     "'192.0.2.1:443:" + fp1 + ":'"));
}

TEST_F(OptionsAct, ClientTransportsAreRegisteredAndSwept) {
  ASSERT_EQ(0, load("ClientTransportPlugin obfs4 socks5 127.0.0.1:5555\n"));
  const transport_t *t = transport_get_by_name("obfs4");
  ASSERT_NE(nullptr, t);
  EXPECT_EQ(5555, t->port);
  EXPECT_EQ(3, t->proxy_kind);

  ASSERT_EQ(0, load("ClientTransportPlugin obfs4 socks4 127.0.0.1:6666\n"));
  // Looked up again, because the load may have replaced the entry that the earlier pointer refers
  // to.
  t = transport_get_by_name("obfs4");
  ASSERT_NE(nullptr, t);
  EXPECT_EQ(6666, t->port);

  // With the network disabled the line is accepted but registers nothing, and the transport from
  // the load before is swept away too.
  ASSERT_EQ(0, load("DisableNetwork 1\n"
                    "ClientTransportPlugin obfs4 socks5 127.0.0.1:5555\n"));
  EXPECT_EQ(nullptr, transport_get_by_name("obfs4"));
  ASSERT_EQ(0, load(""));
  EXPECT_EQ(nullptr, transport_get_by_name("obfs4"));
}

TEST_F(OptionsAct, OneShotCommandsRegisterNoTransport) {
  char *msg = nullptr;
  // Called directly because load() runs with CMD_RUN. The configuration is valid and the result is
  // 0, yet a command that only verifies must not register the transport.
  EXPECT_EQ(0, options_init_from_string(
                   "",
                   config("ClientTransportPlugin obfs4 socks5 "
                          "127.0.0.1:5555\n").c_str(),
                   CMD_VERIFY_CONFIG, nullptr, &msg))
      << (msg ? msg : "");
  vek_free(msg);
  EXPECT_EQ(nullptr, transport_get_by_name("obfs4"));
  // The verified options stay installed after the call, so the next test is given the plain ones
  // again.
  ASSERT_EQ(0, load(""));
}

TEST_F(OptionsAct, OneShotCommandsAreWarnedAboutSensitiveLogs) {
  // The recording log takes debug messages, so the logs are verbose
  // already; turning SafeLogging off is what is new.
  log_capture logs;
  char *msg = nullptr;
  EXPECT_EQ(0, options_init_from_string("", config("SafeLogging 0\n").c_str(),
                                        CMD_VERIFY_CONFIG, nullptr, &msg))
      << (msg ? msg : "");
  vek_free(msg);
  // Counted exactly, so a warning given twice fails as well.
  EXPECT_EQ(1, count_in_domain(
                   logs, LOG_WARN, LD_GENERAL,
                   "Your log may contain sensitive information - you disabled "
                   "SafeLogging, and you're logging more than \"notice\". "
                   "Don't log unless it serves an important reason. "
                   "Overwrite the log afterwards."))
      << logs.dump();
  ASSERT_EQ(0, load(""));
}

TEST_F(OptionsAct, FailedGeoIPLoadWarnsOnlyWhenGeoIPIsNeeded) {
  constexpr char kReason[] =
      "We've been configured to use (or avoid) nodes in certain countries, "
      "and we need GEOIP information to figure out which ones they are.";
  struct row_t {
    const char *name;
    const char *change;
    bool needed;
  };
  const row_t rows[] = {
      {"not needed", "", false},
      {"country in ExcludeNodes", "ExcludeNodes {us}\n", true},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    // Also puts the good GeoIP file name back. Without it the second row would name the same
    // missing file as the first, and an unchanged name is not read again.
    ASSERT_EQ(0, load(""));
    log_capture logs;
    // A GeoIP file that cannot be opened does not make the load fail, even when countries are in
    // use.
    ASSERT_EQ(0, load(row.change, "missing"));
    const std::string open_failed =
        "Failed to open GEOIP file " + dir_->sub("missing") + ".";
    // The same message at two severities: a warning if the options depend on countries, and
    // information otherwise.
    EXPECT_EQ(1, logs.count_message(row.needed ? LOG_WARN : LOG_INFO,
                                    open_failed))
        << logs.dump();
    EXPECT_EQ(row.needed ? 1 : 0,
              count_in_domain(logs, LOG_WARN, LD_GENERAL, kReason))
        << logs.dump();
  }
  // Leaves a readable GeoIP file installed for the tests that follow.
  ASSERT_EQ(0, load(""));
}

TEST_F(OptionsAct, BridgePasswordKeepsTheAuthenticatorDigest) {
  ASSERT_EQ(0, load("BridgePassword secret\n"));
  const uint8_t *digest = get_options()->BridgePassword_;
  ASSERT_NE(nullptr, digest);
  // SHA-256 of "c2VjcmV0", the Base64 authenticator of "secret".
  EXPECT_EQ("1C1185E02FF3E23B3E5A1C5BC86CF15D4126CAA3DCDE0FDB6E93ADC4DEEC119E",
            std::string(hex_str(digest, 32)));
  ASSERT_EQ(0, load(""));
  // Dropping the password clears the digest too, so an old one cannot go on being accepted.
  EXPECT_EQ(nullptr, get_options()->BridgePassword_);
}

TEST_F(OptionsAct, OptionChangesClearStaleAddressMappings) {
  struct row_t {
    const char *name;
    const char *before;  // installed when the mappings are made
    const char *after;
    const char *address;
    const char *target;
    addressmap_entry_source_t source;
    bool kept;
  };
  const row_t rows[] = {
      {"tracked exit, exits unrestricted", "TrackHostExits .example.com\n",
       "TrackHostExits .example.org\n", "www.example.com",
       "www.example.com.relay.exit", ADDRMAPSRC_TRACKEXIT, true},
      {"tracked exit, exits excluded", "TrackHostExits .example.com\n",
       "TrackHostExits .example.com\nExcludeExitNodes badexit\n",
       "www.example.com", "www.example.com.relay.exit", ADDRMAPSRC_TRACKEXIT,
       false},
      {"automap, still on", "AutomapHostsOnResolve 1\n",
       "AutomapHostsOnResolve 1\nMaxCircuitDirtiness 5 minutes\n",
       "127.192.0.5", "abc.onion", ADDRMAPSRC_AUTOMAP, true},
      {"automap, turned off", "AutomapHostsOnResolve 1\n", "",
       "127.192.0.5", "abc.onion", ADDRMAPSRC_AUTOMAP, false},
      {"automap, network moved", "AutomapHostsOnResolve 1\n",
       "AutomapHostsOnResolve 1\nVirtualAddrNetworkIPv4 10.0.0.0/8\n",
       "127.192.0.5", "abc.onion", ADDRMAPSRC_AUTOMAP, false},
      {"configured mapping", "", "StrictNodes 1\n", "www.example.net",
       "www.example.org", ADDRMAPSRC_CONTROLLER, true},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    // Loaded before the mapping is made, since a load may itself clear mappings.
    ASSERT_EQ(0, load(row.before));
    // The target is passed as an allocated copy, which the address map takes over. A tracked exit
    // gets an expiry ten minutes ahead, so that it cannot run out by itself while the row is being
    // checked.
    addressmap_register(row.address, vek_strdup(row.target),
                        row.source == ADDRMAPSRC_TRACKEXIT ? time(nullptr) + 600
                                                           : 1,
                        row.source, 0, 0, 0);
    ASSERT_EQ(0, load(row.after));
    EXPECT_EQ(row.kept, addressmap_target_of(row.address).has_value());
    // Registering a null target removes the mapping. Rows share addresses, so one that was kept
    // would otherwise still be there for the next row.
    addressmap_register(row.address, nullptr, 0, row.source, 0, 0, 0);
  }
}

}  // namespace
