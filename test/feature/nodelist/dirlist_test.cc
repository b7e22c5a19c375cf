// The configured directory servers: records and the two lists.
#include <gtest/gtest.h>

#include <cstring>

#include "feature/dirclient/dirclient.h"
#include "feature/nodelist/dirlist.h"
#include "feature/nodelist/nodelist.h"
#include "feature/relay/router.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/confline.h"
#include "support/scoped_options.h"
#include "support/addr_of.h"
#include "support/log_capture.h"
#include "support/siphash_key.h"
#include "lib/net/address.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"

namespace {

// Builds records of configured directory servers and checks what the process-wide lists answer
// about them. A record comes from trusted_dir_server_new or fallback_dir_server_new, may be given
// extra ports, and is then handed to dir_server_add, after which the getters and the lookups by
// digest or address can find it. An authority appears in both the trusted and the fallback list, a
// plain fallback in the fallback list alone. The lists outlive a single test, so each test relies
// on the fixture to empty them afterwards.
const char kId[DIR_SERVER_DIGEST_LEN + 1] = "AAAAAAAAAAAAAAAAAAAA";
// The extra byte is room for the literal's terminating NUL. Digests are raw bytes, so the
// comparisons below use memcmp over DIR_SERVER_DIGEST_LEN and leave the NUL out.
const char kV3[DIR_SERVER_DIGEST_LEN + 1] = "VVVVVVVVVVVVVVVVVVVV";

// TearDown runs before the members are destroyed, so the scoped options are still in force while
// the lists are being freed.
struct dirlist_fixture : testing::Test {
  void TearDown() override { dirlist_free_all(); }
  scoped_options options;
};

TEST_F(dirlist_fixture, AuthorityRecord) {
  const vek_addr_port_t ipv6{addr_of("[2001:db8::1]"), 9101};
  dir_server_t *ds = trusted_dir_server_new(
      "moria", "127.0.0.1", 9131, 9101, &ipv6, kId, kV3,
      dirinfo_type_t(V3_DIRINFO | EXTRAINFO_DIRINFO | MICRODESC_DIRINFO), 1.0);
  ASSERT_NE(nullptr, ds);
  // The port in the description is the DirPort, 9131, and not the ORPort, 9101.
  EXPECT_STREQ("directory server \"moria\" at 127.0.0.1:9131", ds->description);
  EXPECT_STREQ("127.0.0.1", ds->address);
  EXPECT_TRUE(ds->is_authority);
  EXPECT_TRUE(ds->is_running);
  EXPECT_EQ(9101, ds->ipv6_orport);
  EXPECT_EQ(0, memcmp(kV3, ds->v3_identity_digest, DIR_SERVER_DIGEST_LEN));
  // The main DirPort serves any request.
  ASSERT_EQ(1, smartlist_len(ds->auth_dirports));
  // A smartlist holds untyped pointers, so the entry has to be cast back to the type that was
  // stored.
  const auto *legacy =
      static_cast<const auth_dirport_t *>(smartlist_get(ds->auth_dirports, 0));
  EXPECT_EQ(AUTH_USAGE_LEGACY, legacy->usage);
  EXPECT_EQ(9131, legacy->dirport.port);

  // The upload port sits on another address than the authority itself, because an extra port
  // carries its own address and port.
  const vek_addr_port_t upload{addr_of("127.0.0.2"), 80};
  // The new port joins the main one instead of replacing it, which is why the count goes from 1 to
  // 2.
  trusted_dir_server_add_dirport(ds, AUTH_USAGE_UPLOAD, &upload);
  EXPECT_EQ(2, smartlist_len(ds->auth_dirports));

  dir_server_add(ds);
  // A single call to dir_server_add puts an authority in both lists, so code that walks the
  // fallback list meets authorities too.
  EXPECT_EQ(1, smartlist_len(router_get_trusted_dir_servers()));
  EXPECT_EQ(1, smartlist_len(router_get_fallback_dir_servers()));
}

// A v3 identity is passed in on purpose: without V3_DIRINFO in the type, the record leaves the
// field zeroed. The DirPort of 0 means that no main port is stored, and the port list is then a
// null pointer, not an empty list, so callers must check for null before taking its length.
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

// An authority listing itself takes this relay's own address.
TEST_F(dirlist_fixture, AuthorityWithoutAddressUsesOurs) {
  // This must come before the record is made, since the address is looked up during
  // trusted_dir_server_new.
  config_line_append(&options.get()->Address, "Address", "192.0.2.7");
  // The null address asks for this relay's own one, and the null nickname drops the quoted name
  // from the description.
  dir_server_t *ds = trusted_dir_server_new(nullptr, nullptr, 80, 443, nullptr,
                                            kId, nullptr, V3_DIRINFO, 1.0);
  ASSERT_NE(nullptr, ds);
  EXPECT_STREQ("192.0.2.7", ds->address);
  EXPECT_STREQ("directory server at 192.0.2.7:80", ds->description);
  dir_server_add(ds);

  // Two IPv4 Address lines find no address.
  config_line_append(&options.get()->Address, "Address", "192.0.2.8");
  // The capture starts just before the call that should warn, so the message can't come from the
  // successful record above.
  log_capture logs;
  EXPECT_EQ(nullptr, trusted_dir_server_new(nullptr, nullptr, 80, 443, nullptr,
                                            kId, nullptr, V3_DIRINFO, 1.0));
  EXPECT_TRUE(logs.has("Couldn't find a suitable address"));
}

TEST_F(dirlist_fixture, FallbackRecords) {
  const vek_addr_t ipv4 = addr_of("192.0.2.1");
  // An IPv4 address goes in where an IPv6 one is expected. The record is still made, but with a
  // warning and with its IPv6 ORPort left at 0.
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
  // A fallback is given no type by its caller; it counts as serving every kind of directory
  // information.
  EXPECT_EQ(ALL_DIRINFO, ds->type);

  // Only authorities get extra ports.
  const vek_addr_port_t port{ipv4, 81};
  // The call returns without storing the port, so the list stays null even though the address and
  // port are valid.
  trusted_dir_server_add_dirport(ds, AUTH_USAGE_UPLOAD, &port);
  EXPECT_EQ(nullptr, ds->auth_dirports);

  dir_server_add(ds);
  EXPECT_EQ(0, smartlist_len(router_get_trusted_dir_servers()));
  EXPECT_EQ(1, smartlist_len(router_get_fallback_dir_servers()));
  clear_dir_servers();
  EXPECT_EQ(0, smartlist_len(router_get_fallback_dir_servers()));

  // Two inputs give no record at all: a missing address and a negative weight.
  EXPECT_EQ(nullptr, fallback_dir_server_new(nullptr, 80, 443, nullptr, kId,
                                             1.0));
  EXPECT_EQ(nullptr, fallback_dir_server_new(&ipv4, 80, 443, nullptr, kId,
                                             -1.0));
}

// One server of each sort is configured: a v3 authority, a bridge authority and a fallback. The
// fourth digest belongs to none of them.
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

  // Each row asks two questions about one digest: whether it is an authority for the given type,
  // and whether it is in the fallback list. The type matters to the first question only.
  struct row_t {
    const char *name;
    const char *digest;
    dirinfo_type_t type;
    bool trusted;
    bool is_fallback;  // any configured server
  };
  // NO_DIRINFO places no demand on the kind, so an authority of either sort matches it. The v3
  // authority asked about bridges gives false and then true: it fails the type test, yet it is
  // still a configured server.
  const row_t rows[] = {
      {"v3 authority, any kind", v3_auth, NO_DIRINFO, true, true},
      {"v3 authority, v3 kind", v3_auth, V3_DIRINFO, true, true},
      {"v3 authority, bridge kind", v3_auth, BRIDGE_DIRINFO, false, true},
      {"bridge authority, bridge kind", bridge_auth, BRIDGE_DIRINFO, true,
       true},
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
  // The fallback goes down and comes up again, which shows that the status can change both ways.
  // Only the v3 authority is left down.
  router_set_status(fallback, false);
  router_set_status(fallback, true);
  // The fallback list holds all three servers, so this one loop covers the authorities as well.
  for (const dir_server_t *ds : smartlist_items<const dir_server_t>(
           router_get_fallback_dir_servers())) {
    SCOPED_TRACE(ds->description);
    // A server should be running exactly when its digest is not v3_auth. The bridge authority was
    // never touched and must still be up.
    EXPECT_EQ(memcmp(ds->digest, v3_auth, DIR_SERVER_DIGEST_LEN) != 0,
              ds->is_running != 0);
  }
}

// The choice takes two steps: auth_dirport_usage_for_purpose turns the purpose of a request into a
// usage, and trusted_dir_server_get_dirport looks for a port with that usage and address family,
// turning to the main DirPort when there is none.
TEST_F(dirlist_fixture, AuthorityPortPerKindOfRequest) {
  dir_server_t *ds = trusted_dir_server_new("moria", "127.0.0.1", 9131, 9101,
                                            nullptr, kId, kV3, V3_DIRINFO, 1.0);
  ASSERT_NE(nullptr, ds);
  const vek_addr_port_t upload{addr_of("127.0.0.2"), 80};
  const vek_addr_port_t download{addr_of("127.0.0.3"), 81};
  // It shares its usage with the IPv4 download port, so only the family tells the two apart.
  const vek_addr_port_t download6{addr_of("[2001:db8::3]"), 82};
  trusted_dir_server_add_dirport(ds, AUTH_USAGE_UPLOAD, &upload);
  trusted_dir_server_add_dirport(ds, AUTH_USAGE_DOWNLOAD, &download);
  trusted_dir_server_add_dirport(ds, AUTH_USAGE_DOWNLOAD, &download6);
  dir_server_add(ds);
  struct row_t {
    const char *name;
    int purpose;
    int family;
    uint16_t port;  // 0: none
  };
  // A vote over IPv4 has no port of its own and gets 9131. An upload over IPv6 gets nothing,
  // because the upload port and the main DirPort are both IPv4.
  const row_t rows[] = {
      {"descriptor upload", DIR_PURPOSE_UPLOAD_DIR, AF_INET, 80},
      {"consensus fetch", DIR_PURPOSE_FETCH_CONSENSUS, AF_INET, 81},
      {"microdescriptor fetch over IPv6", DIR_PURPOSE_FETCH_MICRODESC,
       AF_INET6, 82},
      {"extra-info fetch", DIR_PURPOSE_FETCH_EXTRAINFO, AF_INET, 81},
      {"vote upload falls back to the main DirPort", DIR_PURPOSE_UPLOAD_VOTE,
       AF_INET, 9131},
      {"signature fetch falls back too", DIR_PURPOSE_FETCH_DETACHED_SIGNATURES,
       AF_INET, 9131},
      {"no IPv6 port for uploads", DIR_PURPOSE_UPLOAD_DIR, AF_INET6, 0},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    const vek_addr_port_t *port = trusted_dir_server_get_dirport(
        ds, auth_dirport_usage_for_purpose(row.purpose), row.family);
    // A null answer is read as port 0, the value the table uses for none.
    EXPECT_EQ(row.port, port ? port->port : 0);
  }
  // The exact question does not fall back.
  EXPECT_EQ(nullptr,
            trusted_dir_server_get_dirport_exact(ds, AUTH_USAGE_VOTING, AF_INET));

  // A purpose no authority port serves is a bug, answered with the main
  // DirPort's usage.
  EXPECT_EQ(AUTH_USAGE_LEGACY, auth_dirport_usage_for_purpose(21));
}

// The fallback is added under kId and the authority later under kV3, so kId never belongs to an
// authority here.
TEST_F(dirlist_fixture, FallbackSharingAnAuthorityIdentityIsNoAuthority) {
  const vek_addr_t ipv4 = addr_of("127.0.0.2");
  dir_server_add(fallback_dir_server_new(&ipv4, 80, 443, nullptr, kId, 1.0));
  EXPECT_EQ(nullptr, router_get_trusteddirserver_by_digest(kId));
  EXPECT_FALSE(router_digest_is_trusted_dir_type(kId, NO_DIRINFO));
  // The same digest that the authority lookup refused is found here, because this lookup goes by
  // the fallback list.
  const dir_server_t *ds = router_get_fallback_dirserver_by_digest(kId);
  ASSERT_NE(nullptr, ds);
  // The record carries a routerstatus of its own, filled from the arguments, so code that expects
  // a consensus entry can use a configured server.
  EXPECT_FALSE(ds->fake_status.is_authority);
  EXPECT_EQ(0, memcmp(ds->fake_status.identity_digest, kId,
                      DIR_SERVER_DIGEST_LEN));
  EXPECT_EQ(80, ds->fake_status.ipv4_dirport);
  EXPECT_EQ(443, ds->fake_status.ipv4_orport);

  // Addresses of authorities only, by family.
  dir_server_add(trusted_dir_server_new("moria", "127.0.0.1", 80, 443,
                                        nullptr, kV3, kV3, V3_DIRINFO, 1.0));
  const vek_addr_t authority = addr_of("127.0.0.1");
  // The authority's address matches for any kind but not for bridges, as it is v3 only. The
  // fallback's address never matches, although it is configured too.
  EXPECT_TRUE(router_addr_is_trusted_dir_type(&authority, NO_DIRINFO));
  EXPECT_FALSE(router_addr_is_trusted_dir_type(&authority, BRIDGE_DIRINFO));
  EXPECT_FALSE(router_addr_is_trusted_dir_type(&ipv4, NO_DIRINFO));
}

// No server is configured in this test, so a true answer can only come from this process's own
// identity key.
TEST_F(dirlist_fixture, AnAuthorityTrustsItsOwnIdentityForEveryKind) {
  crypto_pk_t *key = crypto_pk_new();
  ASSERT_EQ(0, crypto_pk_generate_key_with_bits(key, 1024));
  char me[DIR_SERVER_DIGEST_LEN];
  ASSERT_EQ(0, crypto_pk_get_digest(key, me));
  // Since the key is handed over, the test must not free it.
  set_server_identity_key(key);  // the process keeps it from here on
  EXPECT_FALSE(router_digest_is_trusted_dir_type(me, BRIDGE_DIRINFO));
  // The key alone is not enough: the same question for BRIDGE_DIRINFO was answered false just
  // before this option was set.
  options.get()->AuthoritativeDirectory = 1;
  for (dirinfo_type_t type : {NO_DIRINFO, V3_DIRINFO, BRIDGE_DIRINFO,
                              MICRODESC_DIRINFO}) {
    SCOPED_TRACE(type);
    EXPECT_TRUE(router_digest_is_trusted_dir_type(me, type));
  }
}

}  // namespace
