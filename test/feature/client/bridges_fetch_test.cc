// Bridge descriptors over a node list at a set clock: what a client learns
// from a bridge's descriptor and link, where the periodic pass asks for
// each descriptor, and the bridges it must not use.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "app/config/or_options_st.h"
#include "feature/client/bridges.h"
#include "feature/client/entry_guard_st.h"
#include "feature/client/transports.h"
#include "feature/dirclient/dirclient.h"
#include "feature/dirclient/dlstatus.h"
#include "feature/nodelist/dirlist.h"
#include "guard_fixture.h"
#include "lib/malloc/malloc.h"
#include "support/addr_of.h"
#include "support/event_base.h"
#include "support/held_port.h"
#include "support/launched_connections.h"
#include "support/log_capture.h"

namespace {

// Adds bridge mode to the guard fixture, along with helpers that build bridges, their descriptors
// and a bridge authority. Bridges, transports, directory servers and the recorded requests are
// process-wide, so TearDown clears each of them.
struct BridgeDescriptors : GuardFixture {
  void SetUp() override {
    log_capture install_logging;  // the log lock, for tests run alone
    GuardFixture::SetUp();
    options.get()->UseBridges = 1;
    dirclient_clear_requests_for_testing();
  }
  void TearDown() override {
    // Connections go first, while the state they were launched from still exists; the base fixture
    // is taken down last.
    close_launched_connections();
    dirclient_clear_requests_for_testing();
    clear_dir_servers();
    // Marking every transport and then sweeping without adding any empties the list.
    mark_transport_list();
    sweep_transport_list();
    bridges_free_all();
    GuardFixture::TearDown();
  }

  // Configures a bridge at ADDR:PORT; IDENTITY empty: none given.
  static void add_bridge(const char *addr, uint16_t port,
                         const std::string &identity = "",
                         const char *transport = nullptr) {
    // Zeroed memory leaves the digest blank when no identity is given. The line then belongs to
    // the bridge list.
    auto *line =
        static_cast<bridge_line_t *>(vek_malloc_zero(sizeof(bridge_line_t)));
    EXPECT_GE(vek_addr_parse(&line->addr, addr), 0);
    line->port = port;
    if (!identity.empty())
      memcpy(line->digest, identity.data(), BRIDGE_DIGEST_LEN);
    line->transport_name = transport ? vek_strdup(transport) : nullptr;
    bridge_add_from_config(line);
  }
  // Bridges are indexed in the order they were added. The pointer should be fetched again after a
  // sweep, which may drop the bridge.
  static bridge_info_t *bridge(int i) {
    return static_cast<bridge_info_t *>(smartlist_get(bridge_list_get(), i));
  }
  // A bridge-purpose descriptor, known to the node list.
  routerinfo_t *bridge_descriptor(const std::string &identity,
                                  const char *ipv4, uint16_t port) {
    routerinfo_t *ri = descriptor("bridgey", identity, ipv4, port);
    // The purpose is set before the node list sees the descriptor, so it is known there as a
    // bridge from the start.
    ri->purpose = ROUTER_PURPOSE_BRIDGE;
    nodelist_set_routerinfo(ri, nullptr);
    return ri;
  }
  static void add_bridge_authority() {
    const std::string id(DIGEST_LEN, '\x55');
    dir_server_add(trusted_dir_server_new("brg", "127.0.0.1", 7103, 7203,
                                          nullptr, id.data(), id.data(),
                                          BRIDGE_DIRINFO, 1.0));
  }

  const std::string id = std::string(DIGEST_LEN, '\x42');
};

// The bridge is configured by address and port alone. A descriptor with the same pair supplies the
// identity, which must reach the bridge list, the guard sample and the node.
TEST_F(BridgeDescriptors, UnknownIdentityIsLearnedFromAFreshDescriptor) {
  add_bridge("192.0.2.5", 443);
  guards_update_all();
  guard_selection_t *gs = get_guard_selection_info();
  ASSERT_EQ(GS_TYPE_BRIDGE, gs->type);
  // The guard is sampled while its identity is still unknown, so that the update of an existing
  // record is what gets tested.
  entry_guards_expand_sample(gs);
  ASSERT_EQ(1, smartlist_len(gs->sampled_guards));

  routerinfo_t *ri = bridge_descriptor(id, "192.0.2.5", 443);
  log_capture logs;
  // The arguments 0 and 1 mean that the descriptor did not come from the cache and is new.
  learned_bridge_descriptor(ri, 0, 1);
  EXPECT_TRUE(logs.has(LOG_NOTICE, "Learned identity " + hex(id) +
                                       " for bridge at 192.0.2.5:443"));
  EXPECT_TRUE(logs.has(LOG_NOTICE, "new bridge descriptor 'bridgey' (fresh)"));
  ASSERT_NE(nullptr, bridge_get_rsa_id_digest(bridge(0)));
  EXPECT_EQ(id, std::string(bridge_get_rsa_id_digest(bridge(0)), DIGEST_LEN));
  // The guard record learned it too and is kept across restarts now.
  entry_guard_t *guard = sampled(gs, 0);
  EXPECT_EQ(id, std::string(guard->identity, DIGEST_LEN));
  EXPECT_TRUE(guard->is_persistent);
  EXPECT_TRUE(node_get_by_id(id.data())->is_running);
  // The next fetch waits TestingBridgeDownloadInitialDelay.
  download_status_t *dl = bridge_get_dl_status(bridge(0));
  EXPECT_EQ(now + 10800, dl->next_attempt_at);
  // Once learned, the identity also leads to the same download schedule.
  EXPECT_EQ(dl, get_bridge_dl_status_by_id(id.data()));

  // The same descriptor from the cache: learned once, schedule untouched.
  dl->next_attempt_at = now + 5;
  logs.clear();
  // The next attempt was moved to now + 5, a value the normal schedule would not give, so any
  // rescheduling by the cached copy would show.
  learned_bridge_descriptor(ri, 1, 0);
  EXPECT_FALSE(logs.has("Learned identity"));
  EXPECT_FALSE(logs.has("new bridge descriptor"));
  EXPECT_EQ(now + 5, dl->next_attempt_at);
}

// The descriptor's address ends in 6 and the bridge's in 5, so they do not match and the bridge
// stays without an identity.
TEST_F(BridgeDescriptors, DescriptorOfNoConfiguredBridgeOnlyMarksItRunning) {
  add_bridge("192.0.2.5", 443);
  routerinfo_t *ri = bridge_descriptor(id, "192.0.2.6", 443);
  // Cleared first, so that the flag can only come from the call below.
  node_get_mutable_by_id(id.data())->is_running = 0;
  learned_bridge_descriptor(ri, 0, 1);
  EXPECT_TRUE(node_get_by_id(id.data())->is_running);
  EXPECT_EQ(nullptr, bridge_get_rsa_id_digest(bridge(0)));
  // Without UseBridges nothing at all happens.
  options.get()->UseBridges = 0;
  node_get_mutable_by_id(id.data())->is_running = 0;
  learned_bridge_descriptor(ri, 0, 1);
  EXPECT_FALSE(node_get_by_id(id.data())->is_running);
}

// Two bridges and three links: the first link names the first bridge, the second offers it another
// identity and is ignored, and the third names the second bridge. That makes two log lines.
TEST_F(BridgeDescriptors, LinkIdentityIsLearnedOnceWithItsTransport) {
  add_bridge("192.0.2.5", 443, "", "obfs4");
  add_bridge("192.0.2.6", 443);
  const vek_addr_t first = addr_of("192.0.2.5"), second = addr_of("192.0.2.6");
  const std::string other(DIGEST_LEN, '\x43');
  log_capture logs;
  learned_router_identity(&first, 443, id.data(), nullptr);
  learned_router_identity(&first, 443, other.data(), nullptr);
  learned_router_identity(&second, 443, other.data(), nullptr);
  EXPECT_TRUE(logs.has(LOG_NOTICE, "Learned fingerprint " + hex(id) +
                                       " for bridge 192.0.2.5:443 (with "
                                       "transport 'obfs4')."));
  EXPECT_TRUE(logs.has(LOG_NOTICE, "Learned fingerprint " + hex(other) +
                                       " for bridge 192.0.2.6:443."));
  EXPECT_EQ(2, logs.count("Learned fingerprint"));
  EXPECT_EQ(id, std::string(bridge_get_rsa_id_digest(bridge(0)), DIGEST_LEN));
}

// Going to the authority takes three things at once: the option, a known bridge authority and a
// known identity. Each of the other rows lacks one of them and falls back to the bridge itself.
TEST_F(BridgeDescriptors, FetchGoesToTheBridgeOrToItsAuthority) {
  ensure_event_base();
  held_port closed;  // the bridge: nobody will answer
  const std::string want_resource = "fp/" + hex(id) + ".z";
  struct row_t {
    const char *name;
    bool from_authority_option, authority, identity_known;
    bool want_authority;
  };
  const row_t rows[] = {
      {"option off: the bridge", false, true, true, false},
      {"option on: the authority", true, true, true, true},
      {"no bridge authority: the bridge", true, false, true, false},
      {"identity unknown: the bridge", true, true, false, false},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    options.get()->UpdateBridgesFromAuthority = row.from_authority_option;
    if (row.authority)
      add_bridge_authority();
    // Each row's bridge replaces the one before, along with its download status, which is why one
    // attempt is expected every time.
    mark_bridge_list();
    add_bridge("127.0.0.1", uint16_t(closed.port()),
               row.identity_known ? id : "");
    sweep_bridge_list();
    dirclient_clear_requests_for_testing();
    fetch_bridge_descriptors(options.get(), now);
    if (row.want_authority) {
      // The authority path is recorded as a fetch by fingerprint, the direct path as a request to
      // the bridge.
      ASSERT_EQ(1u, dirclient_fetches_for_testing().size());
      EXPECT_EQ(want_resource, dirclient_fetches_for_testing()[0].resource);
      // A request may or may not have been launched to the authority by now; if one was, it must
      // ask for the same resource.
      EXPECT_TRUE(dirclient_requests_for_testing().empty() ||
                  dirclient_requests_for_testing()[0].resource ==
                      want_resource);
    } else {
      EXPECT_TRUE(dirclient_fetches_for_testing().empty());
      ASSERT_EQ(1u, dirclient_requests_for_testing().size());
      EXPECT_EQ(DIR_PURPOSE_FETCH_SERVERDESC,
                dirclient_requests_for_testing()[0].dir_purpose);
      // The bridge is asked for this fixed name and not by fingerprint, so the request also works
      // while the identity is unknown.
      EXPECT_EQ("authority.z", dirclient_requests_for_testing()[0].resource);
    }
    // The attempt counts from the launch, although nobody answers on this port.
    EXPECT_EQ(1, download_status_get_n_attempts(bridge_get_dl_status(bridge(0))));
    // Not due again before its next attempt.
    dirclient_clear_requests_for_testing();
    // The clock has not moved, so a second pass must find nothing due.
    fetch_bridge_descriptors(options.get(), now);
    EXPECT_TRUE(dirclient_requests_for_testing().empty());
    EXPECT_TRUE(dirclient_fetches_for_testing().empty());
    close_launched_connections();
    // The authority must go, because the next row may expect that there is none.
    clear_dir_servers();
  }
}

// Both rows describe a bridge that cannot be used at all. Its download is marked impossible, which
// is stronger than a delay.
TEST_F(BridgeDescriptors, ExcludedBridgesAndMissingTransportsAreImpossible) {
  struct row_t {
    const char *name;
    const char *transport;
    const char *exclude;
    const char *want_warning;
  };
  const row_t rows[] = {
      {"in ExcludeNodes", nullptr, "192.0.2.0/24",
       "it is in ExcludeNodes."},
      {"transport not configured", "obfs4", nullptr,
       "Can't use bridge at 192.0.2.5: there is no configured transport "
       "called \"obfs4\"."},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    if (row.exclude)
      set_routerset(options.get()->ExcludeNodes, row.exclude);
    else
      routerset_free(options.get()->ExcludeNodes);
    mark_bridge_list();
    add_bridge("192.0.2.5", 443, "", row.transport);
    sweep_bridge_list();
    log_capture logs;
    fetch_bridge_descriptors(options.get(), now);
    EXPECT_TRUE(logs.has(LOG_WARN, row.want_warning));
    EXPECT_TRUE(dirclient_requests_for_testing().empty());
    const download_status_t *dl = bridge_get_dl_status(bridge(0));
    EXPECT_EQ(IMPOSSIBLE_TO_DOWNLOAD, download_status_get_n_attempts(dl));
    // Never asked again.
    logs.clear();
    // Thirty days later a mere delay would probably have run out; the missing warning shows that
    // the bridge is not even looked at.
    fetch_bridge_descriptors(options.get(), now + 86400 * 30);
    EXPECT_FALSE(logs.has(row.want_warning));
  }
}

// The Bridge line's IPv6 address and port overwrite those in the descriptor, ::9 port 9001
// becoming ::5 port 443, while the IPv4 address stays.
TEST_F(BridgeDescriptors, ConfiguredIPv6AddressReplacesTheDescriptors) {
  add_bridge("2001:db8::5", 443, id);
  routerinfo_t *ri = bridge_descriptor(id, "192.0.2.9", 9001);
  vek_addr_parse(&ri->ipv6_addr, "2001:db8::9");
  ri->ipv6_orport = 9001;
  struct row_t {
    const char *name;
    int prefer_option;  // ClientPreferIPv6ORPort
    bool want_ipv6;
    const char *want_reason;
  };
  // With -1 the family of the Bridge line decides, here IPv6. With 0 the option overrules it,
  // although the configured address is still IPv6.
  const row_t rows[] = {
      {"auto: the Bridge line's family", -1, true,
       "Will prefer using its IPv6 address ([2001:db8::5]:443) based on the "
       "configured Bridge address."},
      {"told to prefer IPv4", 0, false,
       "Will prefer using its IPv4 address (192.0.2.9:9001) based on "
       "ClientPreferIPv6ORPort."},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    options.get()->ClientPreferIPv6ORPort = row.prefer_option;
    log_capture logs;
    // Both rows pass the same descriptor, so the second also shows that an address already
    // replaced stays as it is.
    learned_bridge_descriptor(ri, 1, 0);
    EXPECT_EQ("[2001:db8::5]", std::string(fmt_and_decorate_addr(&ri->ipv6_addr)));
    EXPECT_EQ(443, ri->ipv6_orport);
    EXPECT_EQ("192.0.2.9", std::string(fmt_addr(&ri->ipv4_addr)));
    // The node outlives the row, so the second row must clear the preference that the first one
    // set.
    EXPECT_EQ(row.want_ipv6, bool(node_get_by_id(id.data())->ipv6_preferred));
    EXPECT_TRUE(logs.has(LOG_NOTICE, "Bridge 'bridgey' has both an IPv4 and "
                                     "an IPv6 address."));
    EXPECT_TRUE(logs.has(row.want_reason));
  }
}

// The list has one entry per bridge, in configuration order, and an unknown identity still takes
// its place as a zero digest.
TEST_F(BridgeDescriptors, IdentitiesAndSchedulesForControllers) {
  add_bridge("192.0.2.5", 443, id);
  add_bridge("192.0.2.6", 443);
  smartlist_t *ids = list_bridge_identities();
  ASSERT_NE(nullptr, ids);
  ASSERT_EQ(2, smartlist_len(ids));
  EXPECT_EQ(id, std::string(static_cast<char *>(smartlist_get(ids, 0)),
                            DIGEST_LEN));
  EXPECT_EQ(std::string(DIGEST_LEN, '\0'),
            std::string(static_cast<char *>(smartlist_get(ids, 1)),
                        DIGEST_LEN));
  // The caller owns the list and the digests in it.
  smartlist_free_all(ids);
  EXPECT_EQ(bridge_get_dl_status(bridge(0)),
            get_bridge_dl_status_by_id(id.data()));
  EXPECT_EQ(nullptr,
            get_bridge_dl_status_by_id(std::string(DIGEST_LEN, 'x').data()));
  // The bridges are still configured, but without UseBridges both lookups return null.
  options.get()->UseBridges = 0;
  EXPECT_EQ(nullptr, list_bridge_identities());
  EXPECT_EQ(nullptr, get_bridge_dl_status_by_id(id.data()));
}

}  // namespace
