// Validation of options: every rule that decides a message, the values
// validation normalises (seen through the dump), the derived fields, and
// the small validators.
#include "app/config/config_validate.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "app/config/config.h"
#include "app/config/config_test_util.h"
#include "app/config/config_validate_internal.h"
#include "app/config/or_options_st.h"
#include "lib/confmgt/confmgt.h"
#include "lib/encoding/confline.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "support/log_capture.h"

namespace {

// Every configuration starts from the defaults and an absolute data
// directory, so nothing depends on the home directory.
constexpr const char *BASE = "DataDirectory /tmp/vek-validate-test\n";

// Forty hex digits, the length of a relay fingerprint, used after "$" in node lists and as
// v3ident. It must stay above the tables that use it: objects with dynamic initialisation in one
// file are built in order of definition, so a table placed higher would read an unbuilt string.
const std::string HEX40(40, 'A');
// 58 hex digits encode 29 bytes. The refused rows miss this form in two ways: 56 digits are too
// short, and 57 digits plus "x" have the right length but aren't all hex.
const std::string GOOD_HASHED_PASSWORD = "16:" + std::string(58, '0');

// An options object at its defaults, and the message of its validation.
struct options_under_test {
  // The manager comes first because options_mgr_for_test() installs the subsystem table before it
  // builds the manager. Creating the options afterwards means that no option code can run before
  // the table is in place.
  options_under_test() {
    mgr = options_mgr_for_test();
    options = options_new();
    options_init(options);
  }
  // Frees the message as well as the options, so a test that uses the member msg as its message
  // slot must not free it itself.
  ~options_under_test() {
    or_options_free(options);
    vek_free(msg);
  }

  // Assigns BASE and TEXT, then runs the validation callback.
  int validate(const std::string &text) {
    // BASE goes in front of the text, so a row can still give its own DataDirectory after it, as
    // the "data directory too long" row does. The object isn't renewed between calls: a second
    // call in one test starts from what the first left, including values that validation rewrote.
    config_line_t *lines = nullptr;
    EXPECT_EQ(0, config_get_lines((BASE + text).c_str(), &lines, 0));
    char *assign_msg = nullptr;
    // Assignment has to succeed, since the tables test validation and not parsing. It is an EXPECT
    // because an ASSERT can't return from a function with an int result, and the cleanup below has
    // to run in either case.
    EXPECT_EQ(0, config_assign(mgr, options, lines, 0, &assign_msg))
        << (assign_msg ? assign_msg : "");
    vek_free(assign_msg);
    config_free_lines(lines);
    // Stores the message in the member and doesn't clear an earlier one first. A test that expects
    // two failures on one object has to free and reset msg between them.
    return options_validate_cb(nullptr, options, &msg);
  }
  std::string dump() {
    // The text is copied into a string so that it can be freed here. A null dump becomes an empty
    // string, because building a std::string from a null pointer is undefined; searches in it then
    // simply fail.
    char *text = options_dump(options, OPTIONS_DUMP_ALL);
    std::string out = text ? text : "";
    vek_free(text);
    return out;
  }

  // Declared first, so it is built before the constructor body runs and destroyed after the
  // destructor body. Setting up and freeing the options therefore both happen while the capture
  // exists.
  log_capture logs;
  const config_mgr_t *mgr = nullptr;
  or_options_t *options = nullptr;
  // Starts as null, which lets tests check that a validation left no message.
  char *msg = nullptr;
};

// For tests that work on a single object; GoogleTest builds a new fixture for each test. The table
// tests create an options_under_test per row instead, so that settings of one row can't reach the
// next.
struct validate_fixture : testing::Test, options_under_test {};

struct failure_row {
  const char *name;
  std::string config;
  std::string message;
};

// The message is compared in full. Validation reports one failure, so a row has to satisfy the
// rules that are checked before its target. The authority rows show this: AuthoritativeDirectory
// alone fails on the address, adding Address moves the failure to ContactInfo, and adding
// ContactInfo moves it to the missing kind. An address that can't be parsed gives the same
// "Multiple ..." text as a duplicate, as the "nowhere" row shows. When adding a rule, check which
// rows now stop at it.
const std::vector<failure_row> failure_rows = {
    {"group-writable control socket without socket",
     "ControlSocketsGroupWritable 1\n",
     "Setting ControlSocketsGroupWritable without setting a ControlSocket "
     "makes no sense."},
    {"two IPv4 bind addresses",
     "OutboundBindAddress 1.2.3.4\nOutboundBindAddress 5.6.7.8\n",
     "Multiple IPv4 outbound bind addresses configured: 5.6.7.8"},
    {"unparsable exit bind address", "OutboundBindAddressExit nowhere\n",
     "Multiple exit outbound bind addresses configured: nowhere"},
    {"second IPv6 OR bind address",
     "OutboundBindAddressOR [::1]\nOutboundBindAddressOR [::2]\n",
     "Multiple IPv6 OR outbound bind addresses configured: [::2]"},
    {"data directory too long",
     "DataDirectory /" + std::string(400, 'd') + "\n", "Invalid DataDirectory"},
    {"relative path with RunAsDaemon", "CookieAuthFile cookie\nRunAsDaemon 1\n",
     "You have specified at least one relative path (see above) with the "
     "RunAsDaemon option. RunAsDaemon is not compatible with relative "
     "paths."},
    {"pf-divert", "TransProxyType pf-divert\n",
     "pf-divert is a OpenBSD-specific and OS X/Darwin-specific feature."},
    {"tproxy", "TransProxyType TPROXY\n",
     "TPROXY is a Linux-specific feature."},
    {"unknown proxy type", "TransProxyType nat\n",
     "Unrecognized value for TransProxyType"},
    {"ipfw without TransPort", "TransProxyType ipfw\n",
     "Cannot use TransProxyType without any valid TransPort."},
    {"token bucket refill too slow", "TokenBucketRefillInterval 1001 msec\n",
     "TokenBucketRefillInterval must be between 1 and 1000 inclusive."},
    {"reachable but not on IPv6", "AssumeReachable 1\nAssumeReachableIPv6 0\n",
     "Cannot set AssumeReachable 1 and AssumeReachableIPv6 0."},
    {"authority without an address", "AuthoritativeDirectory 1\n",
     "Failed to resolve/guess local address. See logs for details."},
    {"authority without contact",
     "AuthoritativeDirectory 1\nAddress 198.51.100.7\n",
     "Authoritative directory servers must set ContactInfo"},
    {"authority of no kind",
     "AuthoritativeDirectory 1\nAddress 198.51.100.7\nContactInfo me\n",
     "AuthoritativeDir is set, but none of (Bridge/V3)AuthoritativeDir is "
     "set."},
    {"extra early without early", "FetchDirInfoExtraEarly 1\n",
     "FetchDirInfoExtraEarly requires that you also set FetchDirInfoEarly"},
    {"no connections", "ConnLimit 0\n",
     "ConnLimit must be greater than 0, but was set to 0"},
    {"too many pending circuits", "MaxClientCircuitsPending 1025\n",
     "MaxClientCircuitsPending must be between 1 and 1024, but was set to "
     "1025"},
    {"firewall port out of range", "FirewallPorts 80,0\n",
     "Port '0' out of range in FirewallPorts"},
    {"long-lived port out of range", "LongLivedPorts 22,65536\n",
     "Port '65536' out of range in LongLivedPorts"},
    {"bridges with entry nodes", "UseBridges 1\nEntryNodes $" + HEX40 + "\n",
     "You cannot set both UseBridges and EntryNodes."},
    {"bridges without guards", "UseBridges 1\nUseEntryGuards 0\n",
     "Setting UseBridges requires also setting UseEntryGuards."},
    {"unknown safe logging", "SafeLogging sometimes\n",
     "Unrecognized value '\"sometimes\"' in SafeLogging"},
    {"unknown conflux UX", "ConfluxClientUX fast\n",
     "ConfluxClientUX must be 'latency', 'throughput, 'latency_lowmem', or "
     "'throughput_lowmem'"},
    {"single hop without non-anonymous", "HiddenServiceSingleHopMode 1\n",
     "HiddenServiceSingleHopMode does not provide any server anonymity. It "
     "must be used with HiddenServiceNonAnonymousMode set to 1."},
    {"non-anonymous without single hop", "HiddenServiceNonAnonymousMode 1\n",
     "HiddenServiceNonAnonymousMode does not provide any server anonymity. "
     "It must be used with HiddenServiceSingleHopMode set to 1."},
    {"non-anonymous with a client port",
     "HiddenServiceNonAnonymousMode 1\nHiddenServiceSingleHopMode 1\n"
     "SocksPort 9050\n",
     "HiddenServiceNonAnonymousMode is incompatible with using Vek as an "
     "anonymous client. Please set Socks/Trans/NATD/DNSPort to 0, or revert "
     "HiddenServiceNonAnonymousMode to 0."},
    {"circuits available too long", "CircuitsAvailableTimeout 25 hours\n",
     "CircuitsAvailableTimeout is too large. Max is 24 hours."},
    {"entry nodes without guards",
     "EntryNodes $" + HEX40 + "\nUseEntryGuards 0\n",
     "If EntryNodes is set, UseEntryGuards must be enabled."},
    {"more entry than primary guards", "NumEntryGuards 4\nNumPrimaryGuards 3\n",
     "NumEntryGuards must not be greater than NumPrimaryGuards."},
    {"one entry node with an onion service",
     "EntryNodes $" + HEX40 +
         "\nHiddenServiceDir /tmp/vek-hs\nHiddenServicePort 80\n",
     "You have one single EntryNodes and at least one hidden service "
     "configured. This is bad because it's very easy to locate your entry "
     "guard which can then lead to the deanonymization of your hidden "
     "service -- for more details, see "
     "https://www.freehaven.net/anonbib/#hs-attack06. For this reason, the "
     "use of one EntryNodes with an hidden service is prohibited until a "
     "better solution is found."},
    {"dormant too soon", "DormantClientTimeout 9 minutes\n",
     "DormantClientTimeout is too low. It must be at least 10 minutes."},
    {"path bias warn rate", "PathBiasWarnRate 1.5\n",
     "PathBiasWarnRate is too high. It must be between 0 and 1.0"},
    {"path bias extreme use rate", "PathBiasExtremeUseRate 2\n",
     "PathBiasExtremeUseRate is too high. It must be between 0 and 1.0"},
    {"keepalive zero", "KeepalivePeriod 0\n",
     "KeepalivePeriod option must be positive."},
    {"rate above the cap", "BandwidthRate 3 GB\n",
     // The cap takes one byte off first, as it does for "2 GB".
     "BandwidthRate (3221225471) must be at most 2147483647"},
    {"burst below rate", "BandwidthRate 2 MB\nBandwidthBurst 1 MB\n",
     "BandwidthBurst must be at least equal to BandwidthRate."},
    {"long HTTPS authenticator",
     "HTTPSProxyAuthenticator " + std::string(512, 'a') + "\n",
     "HTTPSProxyAuthenticator is too long (>= 512 chars)."},
    {"two proxy types", "Socks4Proxy 127.0.0.1\nSocks5Proxy 127.0.0.1:9999\n",
     "You have configured more than one proxy type. "
     "(Socks4Proxy|Socks5Proxy|HTTPSProxy|TCPProxy)"},
    {"socks5 user without password", "Socks5ProxyUsername me\n",
     "Socks5ProxyPassword must be included with Socks5ProxyUsername."},
    {"socks5 password without user", "Socks5ProxyPassword secret\n",
     "Socks5ProxyPassword must be included with Socks5ProxyUsername."},
    {"socks5 user too long",
     "Socks5ProxyUsername " + std::string(256, 'u') +
         "\nSocks5ProxyPassword p\n",
     "Socks5ProxyUsername must be between 1 and 255 characters."},
    {"hashed password of wrong length",
     "HashedControlPassword 16:" + std::string(56, '0') + "\n",
     "Bad HashedControlPassword: wrong length or bad encoding"},
    {"hashed password not hex",
     "HashedControlPassword 16:" + std::string(57, '0') + "x\n",
     "Bad HashedControlPassword: wrong length or bad encoding"},
    {"session password not base64", "__HashedControlSessionPassword !!!!\n",
     "Bad HashedControlSessionPassword: wrong length or bad encoding"},
    {"owning controller not a pid", "__OwningControllerProcess abc\n",
     "Bad OwningControllerProcess: invalid PID"},
    {"bridges but none given", "UseBridges 1\n",
     "If you set UseBridges, you must specify at least one bridge."},
    {"constrained socket size not in KB",
     "ConstrainedSockets 1\nConstrainedSockSize 8000\n",
     "ConstrainedSockSize is invalid.  Must be a value between 2048 and "
     "262144 in 1024 byte increments."},
    {"authority voting too fast",
     "AuthoritativeDirectory 1\nV3AuthoritativeDirectory 1\nAddress "
     "198.51.100.7\nContactInfo me\nV3AuthVotingInterval 3600\nV3AuthVoteDelay 900\nV3AuthDistDelay "
     "900\n",
     "Running as authoritative directory, but no DirPort set."},
    {"onion option before its directory", "HiddenServicePort 80\n",
     "Failed to configure rendezvous options. See logs for details."},
    {"virtual IPv4 network too small", "VirtualAddrNetworkIPv4 10.0.0.0/24\n",
     "VirtualAddressNetwork expects a /16 network or larger"},
    {"virtual IPv6 network of IPv4", "VirtualAddrNetworkIPv6 10.0.0.0/8\n",
     "Incorrect address type for VirtualAddressNetworkIPv6"},
    {"virtual IPv6 network unparsable", "VirtualAddrNetworkIPv6 nowhere\n",
     "Error parsing VirtualAddressNetworkIPv6 nowhere"},
    {"testing network without authorities", "TestingVekNetwork 1\n",
     "TestingVekNetwork may only be configured in combination with a "
     "non-default set of DirAuthority or both of AlternateDirAuthority and "
     "AlternateBridgeAuthority configured."},
    {"testing option on the public network",
     "TestingDirConnectionMaxStall 1 minute\n",
     "TestingDirConnectionMaxStall may only be changed in testing Vek "
     "networks!"},
    {"first testing option wins",
     "TestingV3AuthInitialVoteDelay 1 minute\nTestingLinkKeySlop 1 hour\n",
     "TestingV3AuthInitialVoteDelay may only be changed in testing Vek "
     "networks!"},
    {"internal DNS answers on the public network",
     "ClientDNSRejectInternalAddresses 0\n",
     "ClientDNSRejectInternalAddresses used for default network."},
    {"bootstrap tries zero", "ClientBootstrapConsensusMaxInProgressTries 0\n",
     "ClientBootstrapConsensusMaxInProgressTries must be greater than 0."},
    {"conn bw event on the public network", "TestingEnableConnBwEvent 1\n",
     "TestingEnableConnBwEvent may only be changed in testing Vek networks!"},
    {"cell stats event on the public network",
     "TestingEnableCellStatsEvent 1\n",
     "TestingEnableCellStatsEvent may only be changed in testing Vek "
     "networks!"},
    {"unknown scheduler", "Schedulers KIST,Fastest\n",
     "Unknown type \"Fastest\" in option Schedulers. Possible values are "
     "KIST, KISTLite and Vanilla."},
    {"negative KIST factor", "KISTSockBufSizeFactor -0.5\n",
     "KISTSockBufSizeFactor must be at least 0"},
    {"KIST interval too long", "KISTSchedRunInterval 101 msec\n",
     "KISTSchedRunInterval must not be more than 100 (ms)"},
};

TEST_F(validate_fixture, NoPortsIsOnlyWarned) {
  // Without further options the configuration is valid and leaves no message. The log check that
  // follows must precede the second validation, since the capture would then already hold the
  // warning.
  EXPECT_EQ(0, validate("")) << (msg ? msg : "");
  EXPECT_EQ(nullptr, msg);
  // The default SocksPort is a port.
  EXPECT_FALSE(logs.has("are all undefined"));
  // Turning off the default SocksPort leaves no port at all. That is still accepted with 0, and
  // the log is the one place where it shows.
  EXPECT_EQ(0, validate("SocksPort 0\n")) << (msg ? msg : "");
  EXPECT_TRUE(logs.has(LOG_WARN,
                       "SocksPort, TransPort, NATDPort, DNSPort, and ORPort "
                       "are all undefined, and there aren't any hidden "
                       "services configured.  Vek will still run, but "
                       "probably won't do anything."));
}

// The same relative path is refused once RunAsDaemon is set, as failure_rows has it; here it costs
// no more than a warning.
TEST_F(validate_fixture, RelativePathIsWarnedAbout) {
  EXPECT_EQ(0, validate("CookieAuthFile cookie\n"));
  // The expected text ends at the slash because the rest of the resolved path depends on the
  // directory in which the test runs.
  EXPECT_TRUE(logs.has(LOG_WARN,
                       "Path for CookieAuthFile (cookie) is "
                       "relative and will resolve to /"));
}

TEST(OptionsValidate, EachRuleHasItsMessage) {
  for (const failure_row &row : failure_rows) {
    SCOPED_TRACE(row.name);
    // A fresh object per row, which also releases the previous row's message and options when the
    // loop body ends.
    options_under_test f;
    EXPECT_EQ(-1, f.validate(row.config));
    // Comparing a std::string with a null pointer would crash, so a missing message has to stop
    // here. The ASSERT leaves the whole test, so the rows after it aren't tried.
    ASSERT_NE(nullptr, f.msg);
    EXPECT_EQ(row.message, f.msg);
  }
}

struct accepted_row {
  const char *name;
  std::string config;
};

// Several rows are the accepted side of a limit in failure_rows: 1000 msec against 1001, 8192 (8
// times 1024) against 8000, and a /16 network against a /24. The base64 password has 39 digits and
// one "=", which decode to 29 bytes like the 58 hex digits. The single onion row needs SocksPort 0
// because the default SocksPort counts as a client port.
const std::vector<accepted_row> accepted_rows = {
    {"refill interval at its limit", "TokenBucketRefillInterval 1000 msec\n"},
    {"constrained sockets of 8 KB",
     "ConstrainedSockets 1\nConstrainedSockSize 8192\n"},
    {"IPv4 and IPv6 bind addresses",
     "OutboundBindAddress 1.2.3.4\nOutboundBindAddress [::1]\n"
     "OutboundBindAddressExit 5.6.7.8\n"},
    {"hex hashed password",
     "HashedControlPassword " + GOOD_HASHED_PASSWORD + "\n"},
    {"base64 hashed password",
     "HashedControlPassword " + std::string(39, 'A') + "=\n"},
    {"owning controller pid", "__OwningControllerProcess 1234\n"},
    {"socks5 credentials", "Socks5ProxyUsername me\nSocks5ProxyPassword p\n"},
    {"single onion",
     "HiddenServiceSingleHopMode 1\n"
     "HiddenServiceNonAnonymousMode 1\nSocksPort 0\n"},
    {"rate equal to burst", "BandwidthRate 2 GB\nBandwidthBurst 2 GB\n"},
    {"one proxy", "HTTPSProxy 127.0.0.1\n"},
    {"virtual networks at their limits",
     "VirtualAddrNetworkIPv4 10.0.0.0/16\nVirtualAddrNetworkIPv6 "
     "[FE80::]/104\n"},
};

TEST(OptionsValidate, AcceptedConfigurations) {
  for (const accepted_row &row : accepted_rows) {
    SCOPED_TRACE(row.name);
    options_under_test f;
    // The message is streamed so that a refused row says which rule it hit; null is replaced
    // because it can't be printed as a string.
    EXPECT_EQ(0, f.validate(row.config)) << (f.msg ? f.msg : "");
  }
}

struct normalised_row {
  const char *name;
  std::string config;
  // Complete lines of the dump, each to be found in it; their order isn't checked.
  std::vector<std::string> dump_lines;
};

// Out-of-range values are moved to the nearest limit instead of being refused: 0.1 becomes 0.25,
// 0.99 becomes 0.95, and 31 days becomes 2592000 seconds, which is 30 times 86400. Special values
// pass untouched, such as -1 for the paths and 0 for the heartbeat. 2 GB is 2147483648 and loses
// one byte, to fit a signed 32-bit integer. The testing network row needs its DirAuthority line,
// without which TestingVekNetwork is refused.
const std::vector<normalised_row> normalised_rows = {
    {"paths needed raised",
     "PathsNeededToBuildCircuits 0.1\n",
     {"PathsNeededToBuildCircuits 0.250000"}},
    {"paths needed lowered",
     "PathsNeededToBuildCircuits 0.99\n",
     {"PathsNeededToBuildCircuits 0.950000"}},
    {"paths needed default untouched",
     "",
     {"PathsNeededToBuildCircuits -1.000000"}},
    {"dirtiness raised", "MaxCircuitDirtiness 5\n", {"MaxCircuitDirtiness 10"}},
    {"dirtiness capped at 30 days",
     "MaxCircuitDirtiness 31 days\n",
     {"MaxCircuitDirtiness 2592000"}},
    {"stream timeout raised",
     "CircuitStreamTimeout 5\n",
     {"CircuitStreamTimeout 10"}},
    {"heartbeat raised", "HeartbeatPeriod 60\n", {"HeartbeatPeriod 1800"}},
    {"heartbeat kept on a testing network",
     "HeartbeatPeriod 60\nTestingVekNetwork 1\nDirAuthority test "
     "orport=5000 v3ident=" +
         HEX40 + " 127.0.0.1:7000 " + HEX40 + "\n",
     {"HeartbeatPeriod 60"}},
    {"heartbeat off stays off", "HeartbeatPeriod 0\n", {"HeartbeatPeriod 0"}},
    {"fascist firewall with ports",
     "FascistFirewall 1\nFirewallPorts 80,443\n",
     {"ReachableAddresses *:80,*:443"}},
    {"fascist firewall without ports",
     "FascistFirewall 1\n",
     {"ReachableDirAddresses *:80", "ReachableORAddresses *:443"}},
    {"rate of 2 GB",
     "BandwidthRate 2 GB\nBandwidthBurst 2 GB\n",
     {"BandwidthRate 2147483647", "BandwidthBurst 2147483647"}},
};

TEST(OptionsValidate, NormalisedValuesShowInTheDump) {
  for (const normalised_row &row : normalised_rows) {
    SCOPED_TRACE(row.name);
    options_under_test f;
    // Validation has to succeed before the dump is worth reading, because a refusal can stop it
    // before the value in question is adjusted.
    ASSERT_EQ(0, f.validate(row.config)) << (f.msg ? f.msg : "");
    const std::string text = f.dump();
    // The newlines on both sides force a match of the whole line; without them
    // "MaxCircuitDirtiness 10" would also be found in "MaxCircuitDirtiness 100". A line at the
    // very start of the dump has no newline before it and so can't be matched.
    for (const std::string &line : row.dump_lines)
      EXPECT_NE(std::string::npos, text.find("\n" + line + "\n"))
          << line << "\n"
          << text;
  }
}

TEST_F(validate_fixture, DerivedFields) {
  // Validation leaves its results in the fields whose names end in an underscore, and the options
  // as configured keep the plain names. The checks below read mostly the former.
  ASSERT_EQ(0, validate("SafeLogging relay\nConfluxClientUX latency_lowmem\n"
                        "Schedulers kist,vanilla\nKeyDirectory /tmp/k\n"
                        "ExcludeNodes $" +
                        HEX40 + "\n"))
      << msg;
  EXPECT_EQ(1, options->SafeLogging_);
  EXPECT_EQ(2, options->ConfluxClientUX_);
  // The length is asserted first because the two reads below index the list. The entries point to
  // ints and keep the configured order: "kist" gives 2 and "vanilla" gives 1, and lower case is
  // accepted.
  ASSERT_EQ(2, smartlist_len(options->Schedulers_));
  EXPECT_EQ(2, *static_cast<int *>(smartlist_get(options->Schedulers_, 0)));
  EXPECT_EQ(1, *static_cast<int *>(smartlist_get(options->Schedulers_, 1)));
  EXPECT_STREQ("/tmp/vek-validate-test", options->DataDirectory_);
  EXPECT_STREQ("/tmp/k", options->KeyDirectory_);
  // With no setting of its own, the family key directory follows KeyDirectory, while the cache
  // directory on the next line falls back to the data directory.
  EXPECT_STREQ("/tmp/k", options->FamilyKeyDirectory_);
  EXPECT_STREQ("/tmp/vek-validate-test", options->CacheDirectory_);
  // Only ExcludeNodes was configured, yet the exit set exists too: it takes in the nodes that are
  // excluded everywhere.
  EXPECT_NE(nullptr, options->ExcludeExitNodes_);
  // The division comes first, and the order matters for integers: 10 / 4 * 3 is 6, but 10 * 3 / 4
  // is 7. The threshold has to be computed in the same order for this to hold.
  EXPECT_EQ(options->MaxMemInQueues_ / 4 * 3,
            options->MaxMemInQueues_low_thresh);
  EXPECT_EQ(1, options->UseEntryGuards_);
}

TEST_F(validate_fixture, IpfwWithTransPort) {
  // The type is matched without regard to case, and the TransPort is required: "ipfw" without one
  // is a row of failure_rows.
  ASSERT_EQ(0, validate("TransProxyType IPFW\nTransPort 9040\n")) << msg;
  EXPECT_EQ(2, options->TransProxyType_);
}

TEST_F(validate_fixture, SafeLoggingValues) {
  struct row_t {
    const char *value;
    int level;
  };
  // The stored level isn't the configured number: "0" is stored as 2 and "1" as 0, with "relay"
  // between them as 1. Code that reads SafeLogging_ must not compare it with the text of the
  // option.
  for (const row_t &row : {row_t{"0", 2}, row_t{"1", 0}, row_t{"RELAY", 1}}) {
    SCOPED_TRACE(row.value);
    ASSERT_EQ(0, validate(std::string("SafeLogging ") + row.value + "\n"));
    EXPECT_EQ(row.level, options->SafeLogging_);
  }
}

TEST_F(validate_fixture, DefaultDataDirectoryUsesHome) {
  const char *old_home = getenv("HOME");
  // Copied because setenv() may invalidate the string that getenv() returned. The old pointer is
  // later tested for null but not read.
  std::string saved = old_home ? old_home : "";
  setenv("HOME", "/tmp/vek-home", 1);
  // Calls the callback directly, since validate() would put BASE in front and set the very
  // DataDirectory that has to stay unset here.
  EXPECT_EQ(0, options_validate_cb(nullptr, options, &msg));
  EXPECT_STREQ("/tmp/vek-home/.vek", options->DataDirectory_);
  EXPECT_STREQ("/tmp/vek-home/.vek/keys", options->KeyDirectory_);
  // HOME is process-wide and has to be restored for later tests, which is why the checks above are
  // EXPECTs: an ASSERT would return before this. An unset HOME is removed again, not set to an
  // empty string.
  if (old_home)
    setenv("HOME", saved.c_str(), 1);
  else
    unsetenv("HOME");
}

TEST_F(validate_fixture, SingleHopTurnsOffGuardsOnly) {
  ASSERT_EQ(0, validate("HiddenServiceSingleHopMode 1\n"
                        "HiddenServiceNonAnonymousMode 1\nSocksPort 0\n"))
      << msg;
  // Single hop mode switches off guards in the derived field and leaves the configured value at 1.
  // Code that wants the effective setting has to read UseEntryGuards_.
  EXPECT_EQ(0, options->UseEntryGuards_);
  EXPECT_EQ(1, options->UseEntryGuards);
}

TEST_F(validate_fixture, BadNodeFamilyFailsWithoutMessage) {
  // This failure leaves the message null, so a caller can't rely on having text whenever
  // validation returns -1. It is also why the case can't be a row of failure_rows, whose test
  // requires a message.
  EXPECT_EQ(-1, validate("NodeFamily $" + HEX40 + ",~bad~\n"));
  EXPECT_EQ(nullptr, msg);
}

TEST_F(validate_fixture, ValidateOnlyBindLeavesObjectAlone) {
  ASSERT_EQ(0, validate("OutboundBindAddress 1.2.3.4\n"));
  // Validation parses the bind addresses just to check them, so the parsed slot is still null
  // after a successful run.
  EXPECT_TRUE(vek_addr_is_null(&options->OutboundBindAddress_[3][0]));
  ASSERT_EQ(0, parse_outbound_bind_options(options, 0, &msg));
  EXPECT_FALSE(vek_addr_is_null(&options->OutboundBindAddress_[3][0]));
  EXPECT_TRUE(vek_addr_is_null(&options->OutboundBindAddress_[3][1]));
  // Without a message slot a failure is still reported.
  config_line_append(&options->OutboundBindAddress, "OutboundBindAddress",
                     "9.9.9.9");
  EXPECT_EQ(-1, parse_outbound_bind_options(options, 1, nullptr));
}

TEST(OptionsValidateHelpers, PortsCsv) {
  char *msg = nullptr;
  // A list that was never configured is null and counts as valid.
  EXPECT_EQ(0, validate_ports_csv(nullptr, "FirewallPorts", &msg));
  smartlist_t *ports = smartlist_new();
  // The entries are string literals, so they must not be freed; the list alone is released at the
  // end. 1 and 65535 are the two ends of the accepted range.
  smartlist_add(ports, const_cast<char *>("1"));
  smartlist_add(ports, const_cast<char *>("65535"));
  EXPECT_EQ(0, validate_ports_csv(ports, "LongLivedPorts", &msg));
  // Text that isn't a number gets the same "out of range" message as a number beyond the limits.
  // The two valid ports before it show that the whole list is checked.
  smartlist_add(ports, const_cast<char *>("http"));
  EXPECT_EQ(-1, validate_ports_csv(ports, "LongLivedPorts", &msg));
  EXPECT_STREQ("Port 'http' out of range in LongLivedPorts", msg);
  vek_free(msg);
  smartlist_free(ports);
}

TEST(OptionsValidateHelpers, MaxMemInQueues) {
  constexpr uint64_t MB = uint64_t(1) << 20;
  // With true, 10 MB is raised to the floor of 64 MB and 100 MB passes unchanged; with false, 10
  // MB stays as given.
  EXPECT_EQ(64 * MB, compute_real_max_mem_in_queues(10 * MB, true));
  EXPECT_EQ(100 * MB, compute_real_max_mem_in_queues(100 * MB, true));
  EXPECT_EQ(10 * MB, compute_real_max_mem_in_queues(10 * MB, false));
  EXPECT_EQ(4096 * MB, compute_real_max_mem_in_queues(4096 * MB, false));
  constexpr uint64_t GB = uint64_t(1) << 30;
  // The share depends on the size of the memory: 4 GB gives three quarters, 3 GB, while 8 GB gives
  // two fifths, about 3.2 GB. Two fifths of 32 GB would be 12.8 GB and is capped at 8 GB, and 100
  // MB is raised to the floor of 256 MB.
  EXPECT_EQ(3 * GB, max_mem_in_queues_for_memory(4 * GB));
  EXPECT_EQ(8 * GB, max_mem_in_queues_for_memory(32 * GB));
  EXPECT_EQ(8 * GB / 5 * 2, max_mem_in_queues_for_memory(8 * GB));
  EXPECT_EQ(256 * MB, max_mem_in_queues_for_memory(100 * MB));
  // Zero asks for an automatic value. It depends on the machine that runs the test, so just the
  // floor and the cap, 256 MB and 8 GB, can be checked.
  const uint64_t automatic = compute_real_max_mem_in_queues(0, false);
  EXPECT_GE(automatic, 256 * MB);
  EXPECT_LE(automatic, 8192 * MB);
}

TEST_F(validate_fixture, SchedulerNeedsAList) {
  // Freeing a smartlist doesn't free its entries, so the default names are released one by one
  // first. The empty list put in their place then belongs to the options and goes with them.
  for (int i = 0; i < smartlist_len(options->Schedulers); ++i)
    vek_free_(smartlist_get(options->Schedulers, i));
  smartlist_free(options->Schedulers);
  options->Schedulers = smartlist_new();
  EXPECT_EQ(-1, options_validate_scheduler(options, &msg));
  EXPECT_STREQ(
      "Empty Schedulers list. Either remove the option so the "
      "defaults can be used or set at least one value.",
      msg);
}

TEST_F(validate_fixture, TransitionAllowedWithoutSandbox) {
  or_options_t *changed = options_new();
  options_init(changed);
  config_line_append(&changed->Address, "Address", "1.2.3.4");
  changed->ConnLimit = 5;
  // Both changes made here, Address and ConnLimit, are refused by check_sandboxed_transition() in
  // the next test. They pass here because no sandbox is active.
  EXPECT_EQ(0, options_check_transition_cb(options, changed, &msg));
  EXPECT_EQ(nullptr, msg);
  or_options_free(changed);
}

TEST_F(validate_fixture, SandboxRefusesChangesInOrder) {
  struct row_t {
    const char *name;
    const char *config;  // assigned to the new object
    const char *message;
  };
  // Rows that change two options pin the order of the checks: Address is reported before
  // ConnLimit, the resolver file before the logs, and the logs before ConnLimit. Reordering the
  // checks changes which message the user sees.
  const row_t rows[] = {
      {"address and more", "Address 1.2.3.4\nConnLimit 5\n",
       "While Vek is running with Sandbox active, changing Address is not "
       "allowed"},
      {"resolver file", "ServerDNSResolvConfFile /etc/r\nLog notice stderr\n",
       "While Vek is running with Sandbox active, changing "
       "ServerDNSResolvConfFile is not allowed"},
      {"cookie file", "CookieAuthFile /tmp/c\n",
       "While Vek is running with Sandbox active, changing CookieAuthFile is "
       "not allowed"},
      {"log lines", "Log notice stderr\nConnLimit 5\n",
       "While Vek is running with Sandbox active, changing Logs is not "
       "allowed"},
      {"connection limit", "ConnLimit 5\n",
       "While Vek is running with Sandbox active, changing ConnLimit is not "
       "allowed"},
      {"becoming a server", "ORPort 9001\n",
       "Can't start/stop being a server while Sandbox is active"},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    // The new options go through validation as well, so fields that validation derives are filled
    // in before the two objects are compared.
    options_under_test changed;
    ASSERT_EQ(0, changed.validate(row.config)) << changed.msg;
    // A slot of its own per row, so that a message from one row can't pass for that of the next.
    char *m = nullptr;
    EXPECT_EQ(-1, check_sandboxed_transition(options, changed.options, &m));
    EXPECT_STREQ(row.message, m);
    vek_free(m);
  }
  // Comparing an object with itself finds no change, which must be allowed even under the sandbox.
  EXPECT_EQ(0, check_sandboxed_transition(options, options, &msg));
}

}  // namespace
