// When the relay publishes itself, its reachability self-tests and the
// addresses it takes from authorities, over a relay with real keys that
// builds its own descriptor. Nothing leaves the process: the authorities
// named are loopback addresses nothing listens on, and no directory
// information exists, so no circuit gets built.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "app/config/resolve_addr.h"
#include "feature/nodelist/dir_server_st.h"
#include "feature/nodelist/dirinfo_type.h"
#include "feature/nodelist/dirlist.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/routerset.h"
#include "feature/relay/relay_find_addr.h"
#include "feature/relay/relay_periodic.h"
#include "feature/relay/router.h"
#include "feature/relay/selftest.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/binascii.h"
#include "lib/encoding/confline.h"
#include "lib/wallclock/approx_time.h"
#include "support/held_port.h"
#include "support/log_capture.h"
#include "support/own_descriptor_env.h"
#include "support/scoped_options.h"

namespace {

// Exercises a relay's decision to publish its descriptor, the reachability state behind that
// decision and the choice of its own address. The fixture brings up a relay environment for each
// test, and the tests judge results by captured log lines, the advertised flag and the reason
// stored with the last descriptor build. Much of the state is process-wide and outlives the
// environment, so teardown has to put it back. Order matters inside the tests too: a pending
// rebuild must be settled before the next event, or its reason cannot be told from the one under
// test.
constexpr char kUploading[] = "Uploading relay descriptor to directory "
                              "authorities";

// The parse result is not checked, so TEXT has to be a well-formed address literal.
vek_addr_t addr_of(const char *text) {
  vek_addr_t a;
  vek_addr_parse(&a, text);
  return a;
}

// The environment is optional so that it can be created after the crypto setup and dropped before
// the global state is reset. The log capture and the held port are plain members and outlive it.
class RelayPublish : public ::testing::Test {
 public:  // the rows of WhoPublishes set the relay up through it
  void SetUp() override {
    ASSERT_EQ(0, crypto_early_init());
    update_approx_time(time(nullptr));  // rate-limited warnings read it
    // The ORPort uses the number of the port held by this fixture, which is also the number that
    // the reachability message is expected to show.
    env_.emplace("127.0.0.1:" + std::to_string(port_.port()), "127.0.0.1");
    ASSERT_TRUE(env_->ok());
    // The baseline has a kind to publish but neither assumed nor confirmed reachability, so
    // publishing waits until a test supplies what is lacking.
    options()->publish_dirinfo_kinds = V3_DIRINFO;
    options()->AssumeReachable = 0;
    router_reset_reachability();
  }
  // WhoPublishes calls this by hand and the framework calls it again afterwards, so each step has
  // to work when the environment is already gone.
  void TearDown() override {
    env_.reset();
    router_reset_reachability();
    set_server_advertised(false);
    // Undoes the omit-IPv6 mark that one row of WhoPublishes sets; left in place, it would let
    // later IPv6 cases publish.
    mark_my_descriptor_if_omit_ipv6_changes("test", false);
    // The test parameter goes first, so that the recomputation on the next line no longer sees
    // assume-reachable-ipv6.
    networkstatus_clear_params_for_testing();
    router_new_consensus_params(nullptr);
    clear_dir_servers();
  }
  or_options_t *options() { return env_->options(); }
  // Adds an IPv6 ORPort at [::1] with our IPv6 address.
  void add_ipv6_orport() {
    // The line is appended, so the IPv4 ORPort stays configured and both families are in play
    // after the ports are parsed again.
    config_line_append(&options()->ORPort_lines, "ORPort", "[::1]:9009");
    ASSERT_TRUE(env_->reparse_ports());
    const vek_addr_t v6 = addr_of("::1");
    resolved_addr_set_last(&v6, RESOLVED_ADDR_CONFIGURED, nullptr);
  }

  log_capture logs_;
  scoped_options scoped_;
  held_port port_;
  std::optional<own_descriptor_env> env_;
};

// Each row changes the baseline in one respect and then makes a single unforced publishing
// attempt. The IPv6 rows share one state, with IPv4 confirmed and IPv6 not, and differ only in
// what excuses the missing IPv6 confirmation.
TEST_F(RelayPublish, WhoPublishes) {
  struct row_t {
    const char *name;
    std::function<void(RelayPublish &)> setup;
    bool advertised;
  };
  const row_t rows[] = {
      {"PublishServerDescriptor 0",
       [](RelayPublish &t) {
         t.options()->publish_dirinfo_kinds = NO_DIRINFO;
         t.options()->AssumeReachable = 1;
       },
       false},
      {"AssumeReachable", [](RelayPublish &t) {
         t.options()->AssumeReachable = 1;
       }, true},
      {"ORPort not yet reachable", [](RelayPublish &) {}, false},
      {"ORPort found reachable",
       [](RelayPublish &) {
         // An ASSERT inside a row's setup leaves only that lambda; the loop still goes on to the
         // publishing attempt.
         ASSERT_EQ(1, router_rebuild_descriptor(0));
         router_orport_found_reachable(AF_INET);
       },
       true},
      {"an authority needs no reachable ORPort",
       [](RelayPublish &t) { t.options()->AuthoritativeDirectory = 1; },
       true},
      {"ClientOnly",
       [](RelayPublish &t) {
         t.options()->AssumeReachable = 1;
         t.options()->ClientOnly = 1;
       },
       false},
      {"unreachable IPv6 with assume-reachable-ipv6",
       [](RelayPublish &t) {
         t.add_ipv6_orport();
         ASSERT_EQ(1, router_rebuild_descriptor(1));
         router_orport_found_reachable(AF_INET);
         // The parameter has to be set before router_new_consensus_params() runs, since that call
         // is what applies it to the relay.
         networkstatus_set_param_for_testing("assume-reachable-ipv6", 1);
         router_new_consensus_params(nullptr);
       },
       true},
      {"unreachable IPv6 without it",
       [](RelayPublish &t) {
         t.add_ipv6_orport();
         ASSERT_EQ(1, router_rebuild_descriptor(1));
         router_orport_found_reachable(AF_INET);
       },
       false},
      {"unreachable IPv6 left out",
       [](RelayPublish &t) {
         t.add_ipv6_orport();
         ASSERT_EQ(1, router_rebuild_descriptor(1));
         router_orport_found_reachable(AF_INET);
         // The same state as the row before, which is held back; leaving IPv6 out of the
         // descriptor means its ORPort no longer has to be confirmed.
         mark_my_descriptor_if_omit_ipv6_changes("test", true);
       },
       true},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    // The framework has already run SetUp, so its environment is taken down before the first row
    // builds another. The fresh options live until the end of the loop body, after the row's own
    // TearDown has dropped the environment that was made under them.
    TearDown();
    scoped_options fresh;
    SetUp();
    row.setup(*this);
    // Setup can log as well, for instance when an ORPort is found reachable; only the attempt
    // below may count.
    logs_.clear();
    consider_publishable_server(0);
    EXPECT_EQ(row.advertised, advertised_server_mode());
    EXPECT_EQ(row.advertised, logs_.has(kUploading)) << logs_.dump();
    // Being held back stops the upload, not the build: a relay with nothing to publish to or an
    // unconfirmed ORPort still has its routerinfo. The ClientOnly row is exempt from this check.
    if (!row.advertised && !options()->ClientOnly) {
      EXPECT_NE(nullptr, router_get_my_routerinfo()) << "built all the same";
    }
    TearDown();
  }
}

// The upload count goes 1, 1, 2, 3: first attempt, unchanged repeat, forced repeat, and an
// unforced attempt after a new build.
TEST_F(RelayPublish, ForcedUploadResends) {
  options()->AssumeReachable = 1;
  consider_publishable_server(0);
  EXPECT_EQ(1, logs_.count(kUploading));
  // Nothing changed: no second upload, unless forced.
  consider_publishable_server(0);
  EXPECT_EQ(1, logs_.count(kUploading));
  consider_publishable_server(1);
  EXPECT_EQ(2, logs_.count(kUploading));
  EXPECT_TRUE(logs_.has("directory authorities (forced)"));
  // A new build makes an upload pending again.
  mark_my_descriptor_dirty("test");
  consider_publishable_server(0);
  EXPECT_EQ(3, logs_.count(kUploading));
  EXPECT_STREQ("test", router_get_descriptor_gen_reason());
}

TEST_F(RelayPublish, ReachabilityFlags) {
  // Learning our IPv6 address is an address change: it comes first.
  add_ipv6_orport();
  ASSERT_EQ(1, router_rebuild_descriptor(0));
  // A family argument asks about that family alone, while 0 asks about all the configured ones.
  EXPECT_FALSE(router_orport_seems_reachable(options(), AF_INET));
  options()->AssumeReachable = 1;
  EXPECT_TRUE(router_orport_seems_reachable(options(), 0));
  options()->AssumeReachable = 0;
  // With IPv6 assumed, confirming IPv4 completes the picture, which is why the message below
  // already promises publication.
  options()->AssumeReachableIPv6 = 1;
  router_orport_found_reachable(AF_INET);
  EXPECT_TRUE(router_orport_seems_reachable(options(), AF_INET));
  EXPECT_TRUE(logs_.has("Self-testing indicates your ORPort 127.0.0.1:" +
                        std::to_string(port_.port()) +
                        " is reachable from the outside. Excellent. "
                        "Publishing server descriptor."))
      << logs_.dump();
  // The news rebuilds the descriptor.
  ASSERT_EQ(1, router_rebuild_descriptor(0));
  EXPECT_STREQ("ORPort found reachable", router_get_descriptor_gen_reason());

  // The IPv6 ORPort is not yet confirmed: "auto" does not count as
  // assumed.
  options()->AssumeReachableIPv6 = -1;
  EXPECT_FALSE(router_orport_seems_reachable(options(), 0));
  EXPECT_TRUE(router_orport_seems_reachable(options(), AF_INET));
  options()->AssumeReachableIPv6 = 1;
  EXPECT_TRUE(router_orport_seems_reachable(options(), 0));
}

TEST_F(RelayPublish, AddressChangeResetsReachability) {
  ASSERT_EQ(1, router_rebuild_descriptor(0));
  router_orport_found_reachable(AF_INET);
  ASSERT_TRUE(router_orport_seems_reachable(options(), AF_INET));
  // Uses up the rebuild caused by the reachability news, so that the reason read at the end can
  // only come from the address change.
  ASSERT_EQ(1, router_rebuild_descriptor(0));
  const vek_addr_t moved = addr_of("127.0.0.2");
  resolved_addr_set_last(&moved, RESOLVED_ADDR_CONFIGURED, nullptr);
  check_descriptor_ipaddress_changed(time(nullptr));
  EXPECT_FALSE(router_orport_seems_reachable(options(), AF_INET));
  ASSERT_EQ(1, router_rebuild_descriptor(0));
  EXPECT_STREQ("IP address changed", router_get_descriptor_gen_reason());
}

TEST_F(RelayPublish, StaleDescriptorsAreRebuilt) {
  // router_rebuild_descriptor(0) returns 1 whether or not it had anything to do, so the stored
  // reason is what shows if a rebuild took place.
  ASSERT_EQ(1, router_rebuild_descriptor(0));
  const time_t now = time(nullptr);
  // Younger than 18 hours and no live consensus: kept.
  mark_my_descriptor_dirty_if_too_old(now + 17 * 3600);
  ASSERT_EQ(1, router_rebuild_descriptor(0));
  EXPECT_STRNE("time for new descriptor", router_get_descriptor_gen_reason());
  // 64801 seconds, one more than 18 hours, counted from a time read after the build, so the
  // descriptor is past the limit.
  mark_my_descriptor_dirty_if_too_old(now + 18 * 3600 + 1);
  ASSERT_EQ(1, router_rebuild_descriptor(0));
  EXPECT_STREQ("time for new descriptor", router_get_descriptor_gen_reason());
}

TEST_F(RelayPublish, SelfTestAnnouncesOncePerFamilyAndAddress) {
  ASSERT_EQ(1, router_rebuild_descriptor(0));
  router_do_reachability_checks();
  router_do_reachability_checks();
  EXPECT_EQ(1, logs_.count("Now checking whether IPv4 ORPort 127.0.0.1:"))
      << logs_.dump();
  EXPECT_EQ(0, logs_.count("Now checking whether IPv6"));
  // Resetting reachability also forgets what was announced, so the next check logs again and the
  // total becomes 2.
  router_reset_reachability();
  router_do_reachability_checks();
  EXPECT_EQ(2, logs_.count("Now checking whether IPv4 ORPort 127.0.0.1:"));
}

TEST_F(RelayPublish, SelfTestRefusedWhenExcludingOurselves) {
  ASSERT_EQ(1, router_rebuild_descriptor(0));
  options()->StrictNodes = 1;
  options()->ExcludeNodes = routerset_new();
  char hex[HEX_DIGEST_LEN + 1];
  // The relay is excluded by its own identity, written as "$" and the hex digest; the buffer has
  // one byte more than the digits for the terminating NUL.
  base16_encode(hex, sizeof(hex), router_get_my_id_digest(), DIGEST_LEN);
  ASSERT_EQ(0, routerset_parse(options()->ExcludeNodes,
                               (std::string("$") + hex).c_str(),
                               "ExcludeNodes"));
  router_do_reachability_checks();
  router_do_reachability_checks();
  // Two checks give one warning, and neither gets as far as announcing a test.
  EXPECT_EQ(1, logs_.count("Can't perform self-tests for this relay: we have "
                           "listed ourself in ExcludeNodes"));
  EXPECT_EQ(0, logs_.count("Now checking whether"));
}

// Without an address, the learning circuit is tried at most once in 20
// minutes. (Before AddressSuggestions: a suggestion, once kept, is an
// address known for the rest of the process.)
TEST_F(RelayPublish, AddressLearningIsRateLimited) {
  char id[DIGEST_LEN];
  memset(id, 0x43, sizeof(id));
  dir_server_add(trusted_dir_server_new("auth", "127.0.0.5", 9030, 9001,
                                        nullptr, id, id, V3_DIRINFO, 1.0));
  // Forgets the IPv4 address that the environment supplied; with an address known there would be
  // nothing to learn.
  resolved_addr_reset_last(AF_INET);
  relay_addr_learn_from_dirauth();
  relay_addr_learn_from_dirauth();
  EXPECT_EQ(1, logs_.count("Trying to learn our IP address by connecting to "
                           "an authority, but can't build a circuit to one "
                           "yet."))
      << logs_.dump();
}

// Authorities' reports of our address.
TEST_F(RelayPublish, AddressSuggestions) {
  char id[DIGEST_LEN];
  memset(id, 0x42, sizeof(id));
  // Nothing connects to these: they are only compared.
  dir_server_add(trusted_dir_server_new("auth", "198.51.100.5", 9030, 9001,
                                        nullptr, id, id, V3_DIRINFO, 1.0));
  resolved_addr_reset_last(AF_INET);
  options()->SafeLogging_ = 2;  // the warning names the address
  const vek_addr_t auth = addr_of("198.51.100.5");
  const vek_addr_t other = addr_of("198.51.100.6");
  const struct {
    const char *name;
    const char *suggested;
    const vek_addr_t *peer;
    bool kept;
  } rows[] = {
      {"from a relay that is no authority", "198.51.100.10", &other, false},
      {"a private address", "10.1.2.3", &auth, false},
      {"the authority's own address", "198.51.100.5", &auth, false},
      {"from the authority", "198.51.100.11", &auth, true},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    const vek_addr_t s = addr_of(row.suggested);
    relay_address_new_suggestion(&s, row.peer, nullptr);
    vek_addr_t got;
    resolved_addr_get_suggested(AF_INET, &got);
    // A refused suggestion is recognised by the stored address differing from it, not by the
    // lookup's return value.
    EXPECT_EQ(row.kept, vek_addr_compare(&got, &s, CMP_EXACT) == 0);
  }
  EXPECT_TRUE(logs_.has("A relay endpoint 198.51.100.5 is telling us that "
                        "their address is ours."))
      << logs_.dump();
  vek_addr_t published;
  // The last resolved address was cleared above, so the cached lookup arrives at the suggestion
  // kept from the authority.
  ASSERT_TRUE(relay_find_addr_to_publish(options(), AF_INET,
                                         RELAY_FIND_ADDR_CACHE_ONLY,
                                         &published));
  EXPECT_STREQ("198.51.100.11", fmt_addr(&published));
}

TEST_F(RelayPublish, NoIpv6WhenDisabled) {
  add_ipv6_orport();
  vek_addr_t v6;
  EXPECT_TRUE(relay_find_addr_to_publish(options(), AF_INET6,
                                         RELAY_FIND_ADDR_CACHE_ONLY, &v6));
  options()->AddressDisableIPv6 = 1;
  EXPECT_FALSE(relay_find_addr_to_publish(options(), AF_INET6,
                                          RELAY_FIND_ADDR_CACHE_ONLY, &v6));
  // The first lookup left ::1 in v6, so this shows that a failed lookup clears its output.
  EXPECT_EQ(AF_UNSPEC, vek_addr_family(&v6));
  ASSERT_EQ(1, router_rebuild_descriptor(1));
  // The IPv6 ORPort is still configured here; the disabled family alone keeps it out of the
  // descriptor.
  EXPECT_EQ(0, router_get_my_routerinfo()->ipv6_orport);
}

}  // namespace
