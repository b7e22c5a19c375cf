// The configured directory servers: records and the two lists.
#include <gtest/gtest.h>

#include <cstring>

#include "feature/nodelist/dirlist.h"
#include "feature/nodelist/nodelist.h"
#include "support/addr_of.h"
#include "support/log_capture.h"
#include "support/siphash_key.h"
#include "lib/net/address.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"

namespace {

const char kId[DIR_SERVER_DIGEST_LEN + 1] = "AAAAAAAAAAAAAAAAAAAA";
const char kV3[DIR_SERVER_DIGEST_LEN + 1] = "VVVVVVVVVVVVVVVVVVVV";

struct dirlist_fixture : testing::Test {
  void TearDown() override { dirlist_free_all(); }
};

TEST_F(dirlist_fixture, AuthorityRecord) {
  const vek_addr_port_t ipv6{addr_of("[2001:db8::1]"), 9101};
  dir_server_t *ds = trusted_dir_server_new(
      "moria", "127.0.0.1", 9131, 9101, &ipv6, kId, kV3,
      dirinfo_type_t(V3_DIRINFO | EXTRAINFO_DIRINFO | MICRODESC_DIRINFO), 1.0);
  ASSERT_NE(nullptr, ds);
  EXPECT_STREQ("directory server \"moria\" at 127.0.0.1:9131", ds->description);
  EXPECT_STREQ("127.0.0.1", ds->address);
  EXPECT_TRUE(ds->is_authority);
  EXPECT_TRUE(ds->is_running);
  EXPECT_EQ(9101, ds->ipv6_orport);
  EXPECT_EQ(0, memcmp(kV3, ds->v3_identity_digest, DIR_SERVER_DIGEST_LEN));
  // The main DirPort serves any request.
  ASSERT_EQ(1, smartlist_len(ds->auth_dirports));
  const auto *legacy =
      static_cast<const auth_dirport_t *>(smartlist_get(ds->auth_dirports, 0));
  EXPECT_EQ(AUTH_USAGE_LEGACY, legacy->usage);
  EXPECT_EQ(9131, legacy->dirport.port);

  const vek_addr_port_t upload{addr_of("127.0.0.2"), 80};
  trusted_dir_server_add_dirport(ds, AUTH_USAGE_UPLOAD, &upload);
  EXPECT_EQ(2, smartlist_len(ds->auth_dirports));

  dir_server_add(ds);
  EXPECT_EQ(1, smartlist_len(router_get_trusted_dir_servers()));
  EXPECT_EQ(1, smartlist_len(router_get_fallback_dir_servers()));
}

TEST_F(dirlist_fixture, BridgeAuthorityHasNoV3IdentityNorDirPort) {
  dir_server_t *ds = trusted_dir_server_new("bridges", "127.0.0.1", 0, 443,
                                            nullptr, kId, kV3, BRIDGE_DIRINFO,
                                            1.0);
  ASSERT_NE(nullptr, ds);
  const char zero[DIR_SERVER_DIGEST_LEN] = {};
  EXPECT_EQ(0, memcmp(zero, ds->v3_identity_digest, DIR_SERVER_DIGEST_LEN));
  EXPECT_EQ(nullptr, ds->auth_dirports);
  dir_server_add(ds);
}

TEST_F(dirlist_fixture, AuthorityWithoutAddressIsRefused) {
  log_capture logs;
  EXPECT_EQ(nullptr, trusted_dir_server_new(nullptr, nullptr, 80, 443, nullptr,
                                            kId, nullptr, V3_DIRINFO, 1.0));
  EXPECT_TRUE(logs.has("Couldn't find a suitable address"));
}

TEST_F(dirlist_fixture, FallbackRecords) {
  const vek_addr_t ipv4 = addr_of("192.0.2.1");
  const vek_addr_port_t wrong_family{addr_of("192.0.2.2"), 443};
  log_capture logs;
  dir_server_t *ds =
      fallback_dir_server_new(&ipv4, 80, 443, &wrong_family, kId, 1.0);
  ASSERT_NE(nullptr, ds);
  EXPECT_TRUE(logs.has("Hey, I got a non-ipv6 addr as addrport_ipv6."));
  EXPECT_EQ(0, ds->ipv6_orport);
  EXPECT_STREQ("directory server at 192.0.2.1:80", ds->description);
  EXPECT_EQ(nullptr, ds->nickname);
  EXPECT_FALSE(ds->is_authority);
  EXPECT_EQ(ALL_DIRINFO, ds->type);

  // Only authorities get extra ports.
  const vek_addr_port_t port{ipv4, 81};
  trusted_dir_server_add_dirport(ds, AUTH_USAGE_UPLOAD, &port);
  EXPECT_EQ(nullptr, ds->auth_dirports);

  dir_server_add(ds);
  EXPECT_EQ(0, smartlist_len(router_get_trusted_dir_servers()));
  EXPECT_EQ(1, smartlist_len(router_get_fallback_dir_servers()));
  clear_dir_servers();
  EXPECT_EQ(0, smartlist_len(router_get_fallback_dir_servers()));

  EXPECT_EQ(nullptr, fallback_dir_server_new(nullptr, 80, 443, nullptr, kId,
                                             1.0));
  EXPECT_EQ(nullptr, fallback_dir_server_new(&ipv4, 80, 443, nullptr, kId,
                                             -1.0));
}

TEST_F(dirlist_fixture, LookupsByIdentityAndStatus) {
  const char v3_auth[DIR_SERVER_DIGEST_LEN + 1] = "11111111111111111111";
  const char bridge_auth[DIR_SERVER_DIGEST_LEN + 1] = "22222222222222222222";
  const char fallback[DIR_SERVER_DIGEST_LEN + 1] = "33333333333333333333";
  const char unknown[DIR_SERVER_DIGEST_LEN + 1] = "44444444444444444444";
  dir_server_add(trusted_dir_server_new("v3", "127.0.0.1", 80, 443, nullptr,
                                        v3_auth, kV3, V3_DIRINFO, 1.0));
  dir_server_add(trusted_dir_server_new("bridges", "127.0.0.1", 0, 444,
                                        nullptr, bridge_auth, nullptr,
                                        BRIDGE_DIRINFO, 1.0));
  const vek_addr_t ipv4 = addr_of("127.0.0.2");
  dir_server_add(
      fallback_dir_server_new(&ipv4, 80, 443, nullptr, fallback, 1.0));

  struct row_t {
    const char *name;
    const char *digest;
    dirinfo_type_t type;
    bool trusted;
    bool is_fallback;
  };
  const row_t rows[] = {
      {"v3 authority, any kind", v3_auth, NO_DIRINFO, true, false},
      {"v3 authority, v3 kind", v3_auth, V3_DIRINFO, true, false},
      {"v3 authority, bridge kind", v3_auth, BRIDGE_DIRINFO, false, false},
      {"bridge authority, bridge kind", bridge_auth, BRIDGE_DIRINFO, true,
       false},
      {"fallback is no authority", fallback, NO_DIRINFO, false, true},
      {"unknown", unknown, NO_DIRINFO, false, false},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.trusted, router_digest_is_trusted_dir_type(row.digest,
                                                             row.type));
    EXPECT_EQ(row.is_fallback, router_digest_is_fallback_dir(row.digest));
  }

  // Status follows the identity in both lists.
  router_set_status(v3_auth, false);
  router_set_status(fallback, false);
  router_set_status(fallback, true);
  for (const dir_server_t *ds : smartlist_items<const dir_server_t>(
           router_get_fallback_dir_servers())) {
    SCOPED_TRACE(ds->description);
    EXPECT_EQ(memcmp(ds->digest, v3_auth, DIR_SERVER_DIGEST_LEN) != 0,
              ds->is_running != 0);
  }
}

}  // namespace
