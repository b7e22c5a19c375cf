// Choosing a directory server: consensus relays by preference list, the
// configured authorities and fallbacks by weight, the relaxations and the
// retry that marks every server up again.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "core/mainloop/connection_fixture.h"
#include "feature/dirclient/dirclient.h"
#include "feature/nodelist/dirlist.h"
#include "feature/nodelist/dirserver_select.h"
#include "feature/nodelist/routerset.h"
#include "feature/nodelist/select_fixture.h"
#include "support/addr_of.h"
#include "support/log_capture.h"
#include "lib/wallclock/approx_time.h"

namespace {

struct DirPick : SelectFixture {
  void SetUp() override { update_approx_time(now); }
  void TearDown() override {
    dirlist_free_all();
    SelectFixture::TearDown();
  }
  // Ten relays, every one with a DirPort, as the current consensus.
  void install_dir_relays() {
    relays = make_relays(10, 3);
    for (dirdocs_relay &relay : relays)
      relay.dir_port = uint16_t(9500 + relay.or_port % 100);
    install_current(relays);
  }
  static routerstatus_t *rs_of(const dirdocs_relay &relay) {
    return by_name(relay.nickname)->rs;
  }
  // Relay RELAY configured as a v3 authority.
  static void add_authority(const dirdocs_relay &relay) {
    dir_server_add(trusted_dir_server_new(
        relay.nickname.c_str(), relay.ipv4.c_str(), relay.dir_port,
        relay.or_port, nullptr, relay.identity.data(), relay.identity.data(),
        V3_DIRINFO, 1.0));
  }
  // How often each nickname is picked in N picks.
  static std::map<std::string, int> count(
      const std::function<const routerstatus_t *()> &pick, int n) {
    std::map<std::string, int> seen;
    for (int i = 0; i < n; ++i) {
      const routerstatus_t *rs = pick();
      ++seen[rs ? rs->nickname : "(none)"];
    }
    return seen;
  }
  std::vector<dirdocs_relay> relays;
};

TEST_F(DirPick, BusyRelaysComeAfterTheOthersButStillCount) {
  install_dir_relays();
  for (const dirdocs_relay &relay : relays)
    rs_of(relay)->last_dir_503_at = now - 60;
  auto pick = [] { return router_pick_directory_server(V3_DIRINFO, 0); };
  // All busy within the hour: one of them all the same.
  EXPECT_EQ(count(pick, 50).count("(none)"), 0u);
  // A busy answer older than an hour no longer counts.
  rs_of(relays[4])->last_dir_503_at = now - 3601;
  EXPECT_EQ(count(pick, 50), (std::map<std::string, int>{{"relay4", 50}}));
}

TEST_F(DirPick, AuthoritiesAmongRelaysComeLast) {
  install_dir_relays();
  for (size_t i = 0; i < relays.size(); ++i) {
    if (i != 7)
      add_authority(relays[i]);
  }
  auto pick = [] { return router_pick_directory_server(V3_DIRINFO, 0); };
  // Even busy, the one relay that is no authority comes first.
  rs_of(relays[7])->last_dir_503_at = now;
  EXPECT_EQ(count(pick, 50), (std::map<std::string, int>{{"relay7", 50}}));
  // Without it, the authorities are chosen evenly.
  const_cast<node_t *>(by_name("relay7"))->is_running = 0;
  const std::map<std::string, int> seen = count(pick, 900);
  EXPECT_EQ(seen.size(), 9u);
  EXPECT_EQ(seen.count("relay7"), 0u);
}

TEST_F(DirPick, ExcludeNodesIsDroppedOnlyWithoutStrictNodes) {
  install_dir_relays();
  routerset_t *set = routerset_new();
  std::string names;
  for (const dirdocs_relay &relay : relays)
    names += (names.empty() ? "" : ",") + relay.nickname;
  ASSERT_EQ(routerset_parse(set, names.c_str(), "test"), 0);
  options.get()->ExcludeNodes = set;
  struct row {
    const char *name;
    int strict;
    bool found;
  };
  for (const row &r : {row{"without StrictNodes", 0, true},
                       row{"with StrictNodes", 1, false}}) {
    SCOPED_TRACE(r.name);
    options.get()->StrictNodes = r.strict;
    EXPECT_EQ(router_pick_directory_server(V3_DIRINFO, 0) != nullptr,
              r.found);
    // The same holds for configured servers.
    add_authority(relays[0]);
    EXPECT_EQ(router_pick_trusteddirserver(V3_DIRINFO, 0) != nullptr, r.found);
    clear_dir_servers();
  }
}

TEST_F(DirPick, OpenFetchesMakeServersBusyAndNothingIsMarkedUp) {
  install_dir_relays();
  connection_fixture conns;
  for (const dirdocs_relay &relay : relays) {
    connection_t *conn = conns.add_dir(DIR_PURPOSE_FETCH_MICRODESC, nullptr);
    conn->addr = addr_of(relay.ipv4.c_str());
    conn->port = relay.dir_port;
  }
  // A relay that is down would be marked up by a retry.
  node_t *down = const_cast<node_t *>(by_name(relays[2].nickname));
  down->is_running = 0;
  add_authority(relays[3]);
  struct row {
    const char *name;
    int flags;
    bool found;
  };
  const row rows[] = {
      {"microdescriptor fetches open", PDS_NO_EXISTING_MICRODESC_FETCH |
                                           PDS_RETRY_IF_NO_SERVERS,
       false},
      {"only descriptor fetches avoided", PDS_NO_EXISTING_SERVERDESC_FETCH,
       true},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(router_pick_directory_server(V3_DIRINFO, r.flags) != nullptr,
              r.found);
    EXPECT_EQ(router_pick_trusteddirserver(V3_DIRINFO, r.flags) != nullptr,
              r.found);
    EXPECT_FALSE(down->is_running);
  }
}

TEST_F(DirPick, MarkingUpClearsBusyAndSetsRunning) {
  install_dir_relays();
  add_authority(relays[5]);
  dir_server_t *ds =
      router_get_trusteddirserver_by_digest(relays[5].identity.data());
  node_t *node = const_cast<node_t *>(by_name(relays[5].nickname));
  ds->is_running = 0;
  node->is_running = 0;
  rs_of(relays[5])->last_dir_503_at = now;
  // Without the retry flag nothing is marked up.
  EXPECT_EQ(router_pick_trusteddirserver(V3_DIRINFO, 0), nullptr);
  EXPECT_FALSE(ds->is_running);
  log_capture logs;
  EXPECT_EQ(router_pick_trusteddirserver(V3_DIRINFO, PDS_RETRY_IF_NO_SERVERS),
            &ds->fake_status);
  EXPECT_TRUE(logs.has("No dirservers are reachable. Trying them all again."));
  EXPECT_TRUE(ds->is_running);
  EXPECT_TRUE(node->is_running);
  EXPECT_EQ(rs_of(relays[5])->last_dir_503_at, 0);
}

TEST_F(DirPick, ConfiguredServersByWeight) {
  const vek_addr_t a = addr_of("127.0.0.11");
  const std::string fb_id(20, 'f'), auth_id(20, 'a');
  dir_server_add(fallback_dir_server_new(&a, 80, 443, nullptr, fb_id.data(),
                                         1.0));
  // A single configured server is picked even when it is this relay.
  EXPECT_EQ(router_pick_fallback_dirserver(V3_DIRINFO, 0),
            &router_get_fallback_dirserver_by_digest(fb_id.data())
                 ->fake_status);
  EXPECT_EQ(router_pick_trusteddirserver(V3_DIRINFO, 0), nullptr);

  dir_server_add(trusted_dir_server_new("auth", "127.0.0.12", 80, 443,
                                        nullptr, auth_id.data(), nullptr,
                                        V3_DIRINFO, 1.0));
  struct row {
    const char *name;
    double rate;
    double auth_share;
  };
  const row rows[] = {
      {"default rate: one in eleven", 0.1, 1.0 / 11},
      {"rate 1: even", 1.0, 0.5},
  };
  constexpr int kDraws = 20000;
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    options.get()->DirAuthorityFallbackRate = r.rate;
    int auth = 0;
    for (int i = 0; i < kDraws; ++i) {
      const routerstatus_t *rs = router_pick_fallback_dirserver(V3_DIRINFO, 0);
      ASSERT_NE(rs, nullptr);
      auth += rs->is_authority;
    }
    const double sd = std::sqrt(r.auth_share * (1 - r.auth_share) / kDraws);
    EXPECT_NEAR(double(auth) / kDraws, r.auth_share, 5 * sd);
  }
  // Among the authorities alone the rate does not apply.
  EXPECT_TRUE(router_pick_trusteddirserver(V3_DIRINFO, 0)->is_authority);
  // A server not offering the kind is never picked.
  EXPECT_EQ(router_pick_trusteddirserver(BRIDGE_DIRINFO, 0), nullptr);
}

}  // namespace
