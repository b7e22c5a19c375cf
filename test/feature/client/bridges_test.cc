// The configured bridges across reloads, and the transport registry.
#include "feature/client/bridges.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "feature/client/bridge_line.h"
#include "feature/client/transports.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "support/log_capture.h"

namespace {

// A bridge line as the configuration would parse it; IDENTITY_BYTE fills
// the digest (0: none given).
bridge_line_t *make_line(const char *addr, uint16_t port,
                         const char *transport = nullptr,
                         char identity_byte = 0) {
  // The memory starts zeroed, so socks_args stays null for a line without a transport.
  auto *line =
      static_cast<bridge_line_t *>(vek_malloc_zero(sizeof(bridge_line_t)));
  EXPECT_GE(vek_addr_parse(&line->addr, addr), 0);
  line->port = port;
  line->transport_name = transport ? vek_strdup(transport) : nullptr;
  // The whole digest gets one repeated byte. That lets a test tell digests apart by their first
  // byte alone, and a zero byte gives the all-zero digest that bridge_get_rsa_id_digest later
  // reports as null.
  memset(line->digest, identity_byte, sizeof(line->digest));
  if (transport) {
    // Arguments come only with a transport. The lookup test expects this same "cert=x" back from
    // pt_get_socks_args_for_proxy_addrport.
    line->socks_args = smartlist_new();
    smartlist_add_strdup(line->socks_args, "cert=x");
  }
  // The line is handed straight to bridge_add_from_config in each test, and no test frees it
  // afterwards.
  return line;
}

// A parse failure is reported here, at the helper, but does not stop the test that asked for the
// address.
vek_addr_t addr(const char *text) {
  vek_addr_t a;
  EXPECT_GE(vek_addr_parse(&a, text), 0);
  return a;
}

// "addr:port/transport" of every bridge, in list order.
std::vector<std::string> bridges() {
  std::vector<std::string> out;
  for (const bridge_info_t *b :
       smartlist_items<const bridge_info_t>(bridge_list_get())) {
    const vek_addr_port_t *ap = bridge_get_addr_port(b);
    const char *t = bridget_get_transport_name(b);
    out.push_back(std::string(fmt_addrport(&ap->addr, ap->port)) + "/" +
                  (t ? t : "-"));
  }
  return out;
}

// The bridge list outlives a single test, so it is freed after each one. Only bridges are freed: a
// test that also registers a transport has to remove it itself.
class Bridges : public ::testing::Test {
 protected:
  void TearDown() override { bridges_free_all(); }
};

// Plays three configuration loads in a row, each as mark, add, sweep. Marking comes first so that
// bridges from the load before are dropped by the sweep unless their line is added again.
TEST_F(Bridges, ReloadKeepsReaddedBridgesAndSweepsTheRest) {
  mark_bridge_list();
  bridge_add_from_config(make_line("192.0.2.1", 443));
  bridge_add_from_config(make_line("192.0.2.2", 80, "obfs4"));
  bridge_add_from_config(make_line("192.0.2.3", 9001));
  sweep_bridge_list();
  EXPECT_EQ((std::vector<std::string>{"192.0.2.1:443/-", "192.0.2.2:80/obfs4",
                                      "192.0.2.3:9001/-"}),
            bridges());
  EXPECT_TRUE(transport_is_needed("obfs4"));
  // "obfs" is a prefix of "obfs4", so this shows that the whole name has to match.
  EXPECT_FALSE(transport_is_needed("obfs"));

  // The first line is gone: the last bridge moves into its hole.
  mark_bridge_list();
  bridge_add_from_config(make_line("192.0.2.2", 80, "obfs4"));
  bridge_add_from_config(make_line("192.0.2.3", 9001));
  sweep_bridge_list();
  EXPECT_EQ((std::vector<std::string>{"192.0.2.3:9001/-", "192.0.2.2:80/obfs4"}),
            bridges());

  // A load without any bridge line: nothing is added between mark and sweep, so both remaining
  // bridges go, and the need for obfs4 goes with them.
  mark_bridge_list();
  sweep_bridge_list();
  EXPECT_TRUE(bridges().empty());
  EXPECT_FALSE(transport_is_needed("obfs4"));
}

// Adds two lines for one address and port within a single load. The later line replaces the
// earlier one in every row, and a warning is logged only if the two differ in identity or
// transport.
TEST_F(Bridges, SameAddressReplacesTheEarlierBridge) {
  struct row_t {
    const char *name;
    const char *transport;
    char identity;
    bool warns;
  };
  // Each row describes the second line only; the first is always identity 0x11 without a
  // transport. A second line with no identity counts as different from 0x11, so it warns too and
  // leaves the bridge with none.
  const row_t rows[] = {
      {"repeated line", nullptr, 0x11, false},
      {"other identity", nullptr, 0x22, true},
      {"identity learned", nullptr, 0, true},
      {"other transport", "obfs4", 0x11, true},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    log_capture logs;
    // The bridge left by the previous row is still listed here. Marking it turns the row into a
    // reload.
    mark_bridge_list();
    bridge_add_from_config(make_line("192.0.2.1", 443, nullptr, 0x11));
    bridge_add_from_config(
        make_line("192.0.2.1", 443, row.transport, row.identity));
    sweep_bridge_list();
    ASSERT_EQ(1, smartlist_len(bridge_list_get()));
    const auto *b =
        static_cast<const bridge_info_t *>(smartlist_get(bridge_list_get(), 0));
    const char *id = bridge_get_rsa_id_digest(b);
    if (row.identity) {
      ASSERT_NE(nullptr, id);
      EXPECT_EQ(row.identity, id[0]);
    } else {
      EXPECT_EQ(nullptr, id);
    }
    EXPECT_EQ(row.warns, logs.has(LOG_WARN, "Tried to add bridge"));
  }
}

class Transports : public ::testing::Test {
 protected:
  void TearDown() override { pt_free_all(); }
  // Passes on the registry's verdict: 0 when the transport is registered, also if it was there
  // already, and -1 when a conflicting one is kept instead.
  static int add(const char *name, const char *addr, uint16_t port) {
    vek_addr_t a;
    EXPECT_GE(vek_addr_parse(&a, addr), 0);
    return transport_add_from_config(&a, port, name, 3);
  }
  // A name that is not registered gives port 0, so a lost transport shows up as a failed
  // comparison and not as a null dereference.
  static uint16_t port_of(const char *name) {
    const transport_t *t = transport_get_by_name(name);
    return t ? t->port : 0;
  }
};

// One name at two ports is a conflict, and the mark on the existing entry decides it. Unmarked,
// the old entry stays and the new one is refused; marked, the new one takes over.
TEST_F(Transports, RegistryResolvesConflictsByMarks) {
  log_capture logs;
  EXPECT_EQ(0, add("obfs4", "127.0.0.1", 5555));
  EXPECT_TRUE(logs.has(LOG_INFO,
                       "Successfully registered transport obfs4 at "
                       "127.0.0.1:5555."));
  EXPECT_EQ(0, add("obfs4", "127.0.0.1", 5555));  // the same one again
  EXPECT_EQ(-1, add("obfs4", "127.0.0.1", 6666));  // a live one wins
  EXPECT_TRUE(logs.has(LOG_NOTICE, "but the same transport already exists"));
  EXPECT_TRUE(logs.has(LOG_NOTICE, "Could not add transport obfs4 at "
                                   "127.0.0.1:6666. Skipping."));
  EXPECT_EQ(5555, port_of("obfs4"));

  // A reload: the marked one gives way, an unconfirmed one is swept.
  EXPECT_EQ(0, add("meek", "127.0.0.1", 7777));
  // Marks both obfs4 at 5555 and meek at 7777. Only obfs4 is added again before the sweep, so meek
  // is gone afterwards.
  mark_transport_list();
  EXPECT_EQ(0, add("obfs4", "127.0.0.1", 6666));
  EXPECT_TRUE(logs.has(LOG_NOTICE, "already a transport marked for deletion"));
  sweep_transport_list();
  EXPECT_EQ(6666, port_of("obfs4"));
  EXPECT_EQ(nullptr, transport_get_by_name("meek"));

  // Registered again at the same place, it survives the sweep.
  mark_transport_list();
  // The same address and port as the marked entry: no conflict, but the call is still needed,
  // since it is what saves the entry from the sweep.
  EXPECT_EQ(0, add("obfs4", "127.0.0.1", 6666));
  sweep_transport_list();
  EXPECT_EQ(6666, port_of("obfs4"));
}

TEST_F(Bridges, LookupsByConfiguredAddressAndPort) {
  log_capture logs;
  bridge_add_from_config(make_line("192.0.2.1", 443));
  bridge_add_from_config(make_line("192.0.2.2", 80, "obfs4"));
  bridge_add_from_config(make_line("192.0.2.3", 80, "meek"));
  const vek_addr_t proxy = addr("127.0.0.1");
  // Only obfs4 is registered. The meek bridge names a transport that the registry does not have,
  // which is the case behind the -1 row below.
  EXPECT_EQ(0, transport_add_from_config(&proxy, 5555, "obfs4", 5));
  struct row_t {
    const char *name;
    const char *addr;
    uint16_t port;
    const char *transport_name;  // null: none
    int transport_result;
    bool has_transport;
    const char *socks_args;  // null: none
  };
  // A result of 0 with no transport means that none is wanted, either because the bridge is plain
  // or because no bridge has that address and port. A result of -1 means that the bridge wants one
  // that is not registered; its name and arguments can still be looked up.
  const row_t rows[] = {
      {"plain bridge", "192.0.2.1", 443, nullptr, 0, false, nullptr},
      {"configured transport", "192.0.2.2", 80, "obfs4", 0, true, "cert=x"},
      {"transport not configured", "192.0.2.3", 80, "meek", -1, false,
       "cert=x"},
      {"other port", "192.0.2.2", 81, nullptr, 0, false, nullptr},
      {"no bridge there", "198.51.100.1", 80, nullptr, 0, false, nullptr},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    const vek_addr_t a = addr(row.addr);
    const char *name = find_transport_name_by_bridge_addrport(&a, row.port);
    // EXPECT_STREQ takes two null pointers as equal but null and "" as different, so "no
    // transport" has to be null here.
    EXPECT_STREQ(row.transport_name, name);
    // Reset in each round, so the check below sees what this lookup stored and not the pointer of
    // an earlier row.
    const transport_t *transport = nullptr;
    EXPECT_EQ(row.transport_result,
              get_transport_by_bridge_addrport(&a, row.port, &transport));
    EXPECT_EQ(row.has_transport, transport != nullptr);
    char *args = pt_get_socks_args_for_proxy_addrport(&a, row.port);
    EXPECT_STREQ(row.socks_args, args);
    vek_free(args);
  }
  EXPECT_TRUE(logs.has("'meek', but no ClientTransportPlugin line"));
  // The fixture frees only bridges. Without this mark and sweep, obfs4 would stay registered for
  // the tests that follow.
  mark_transport_list();
  sweep_transport_list();
}

// The fill bytes 0x22 (configured), 0x33 and 0x44 all differ, so the digest found at the end shows
// which source it came from.
TEST_F(Bridges, UnknownFingerprintIsLearnedOnce) {
  log_capture logs;
  bridge_add_from_config(make_line("192.0.2.1", 443));
  bridge_add_from_config(make_line("192.0.2.2", 443, nullptr, 0x22));
  const vek_addr_t first = addr("192.0.2.1"), second = addr("192.0.2.2");
  char learned[BRIDGE_DIGEST_LEN], other[BRIDGE_DIGEST_LEN];
  memset(learned, 0x33, sizeof(learned));
  memset(other, 0x44, sizeof(other));

  learned_router_identity(&first, 443, learned, nullptr);
  learned_router_identity(&first, 443, other, nullptr);  // already known
  // This bridge has 0x22 from its configuration line, and a digest learned later must not
  // overwrite it.
  learned_router_identity(&second, 443, learned, nullptr);  // configured
  const smartlist_t *list = bridge_list_get();
  const auto *b0 = static_cast<const bridge_info_t *>(smartlist_get(list, 0));
  const auto *b1 = static_cast<const bridge_info_t *>(smartlist_get(list, 1));
  ASSERT_NE(nullptr, bridge_get_rsa_id_digest(b0));
  EXPECT_EQ(0, memcmp(learned, bridge_get_rsa_id_digest(b0),
                      BRIDGE_DIGEST_LEN));
  EXPECT_EQ(0x22, bridge_get_rsa_id_digest(b1)[0]);
  // Three calls but one message: the two that changed nothing do not log that a fingerprint was
  // learned.
  EXPECT_EQ(1, logs.count("Learned fingerprint"));
}

}  // namespace
