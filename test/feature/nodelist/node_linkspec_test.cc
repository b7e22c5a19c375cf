// The link specifiers of nodes: which records a node gets from its
// consensus entry, descriptor and protocols, and their wire bytes.
#include <vector>

#include "feature/nodelist/node_fixture.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "quenlet/ed25519_cert.h"
#include "support/log_capture.h"

namespace {

struct NodeLinkSpec : NodeFixture {
  // Built from now, a member of the base class, which is initialised before this one.
  const std::vector<dirdocs_relay> relays = make_relays(10, 7);

  // A relay of the consensus with (or without) an IPv6 ORPort.
  const dirdocs_relay &relay_with_v6(bool want) const {
    // The two sides differ exactly when the relay is as wanted: with want true, a non-empty ORPort
    // gives false != true and the relay is returned.
    for (const dirdocs_relay &r : relays) {
      if (r.ipv6_orport.empty() != want)
        return r;
    }
    // Marks the test as failed but does not stop it; the first relay is returned so that the
    // reference stays valid.
    ADD_FAILURE() << "no such relay";
    return relays[0];
  }
  node_t *node_of(const dirdocs_relay &r) {
    return node_get_mutable_by_id(r.identity.data());
  }
  // Gives R's node a descriptor with an Ed25519 identity of FILL bytes.
  node_t *with_ed_id(const dirdocs_relay &r, uint8_t fill = 0x42) {
    // Carries the relay's own identity, which ties it to the node that the consensus made. The
    // fixture keeps the descriptor and frees it in TearDown.
    routerinfo_t *ri = descriptor(r.nickname, r.identity, r.ipv4.c_str(),
                                  r.or_port);
    set_ed_id(ri, fill);
    return nodelist_set_routerinfo(ri, nullptr);
  }
};

// The types of LSPECS in order; frees the list.
std::vector<int> types_of(smartlist_t *lspecs) {
  std::vector<int> types;
  for (const link_specifier_t *ls :
       smartlist_items<const link_specifier_t>(lspecs))
    types.push_back(link_specifier_get_ls_type(ls));
  // Besides freeing the records, this resets the variable to null, as the next line checks. The
  // types must be copied out before it.
  link_specifier_smartlist_free(lspecs);
  EXPECT_EQ(lspecs, nullptr);
  return types;
}

// The wire bytes of one record.
std::vector<uint8_t> encoded(const link_specifier_t *ls) {
  std::vector<uint8_t> out(link_specifier_encoded_len(ls));
  EXPECT_EQ(link_specifier_encode(out.data(), out.size(), ls),
            ssize_t(out.size()));
  return out;
}

TEST_F(NodeLinkSpec, RecordsByWhatTheNodeOffers) {
  install(relays);
  // Both are later left out of the others by address, so neither gets an Ed25519 identity and
  // their rows show the plain case.
  const dirdocs_relay &v4 = relay_with_v6(false), &v6 = relay_with_v6(true);
  std::vector<const dirdocs_relay *> others;
  for (const dirdocs_relay &r : relays) {
    if (&r != &v4 && &r != &v6)
      others.push_back(&r);
  }
  // An Ed25519 identity, with protocols that authenticate with it in some
  // way but not in ours; and one whose way is ours.
  const dirdocs_relay &keyed_relay = *others[0], &compat_relay = *others[1];
  node_t *keyed = with_ed_id(keyed_relay);
  // Set by hand on the consensus entry, so the rows do not depend on the protocols the generated
  // relays list.
  keyed->rs->pv.supports_ed25519_link_handshake_any = 1;
  keyed->rs->pv.supports_ed25519_link_handshake_compat = 0;
  node_t *compat = with_ed_id(compat_relay, 0x43);
  compat->rs->pv.supports_ed25519_link_handshake_any = 1;
  compat->rs->pv.supports_ed25519_link_handshake_compat = 1;

  const int LS4 = LS_IPV4, LS6 = LS_IPV6, ID = LS_LEGACY_ID,
            ED = LS_ED25519_ID;
  // The IPv6 record comes last, when the relay has an IPv6 ORPort.
  auto ending = [&](std::vector<int> t, const dirdocs_relay &r) {
    if (!r.ipv6_orport.empty())
      t.push_back(LS6);
    return t;
  };
  // The direct column decides between the two protocol bits: for a node that is extended to, any
  // Ed25519 handshake is enough to list the identity, while a direct connection needs the
  // compatible one.
  struct Row {
    const char *name;
    const node_t *node;
    bool direct;
    std::vector<int> want;
  } rows[] = {
      {"null node", nullptr, true, {}},
      {"IPv4 only, no Ed25519 identity", node_of(v4), true, {LS4, ID}},
      {"IPv6 ORPort last", node_of(v6), false, {LS4, ID, LS6}},
      {"Ed25519 of some kind, extended to", keyed, false,
       ending({LS4, ID, ED}, keyed_relay)},
      {"Ed25519 of some kind, direct", keyed, true,
       ending({LS4, ID}, keyed_relay)},
      {"Ed25519 compatible, direct", compat, true,
       ending({LS4, ID, ED}, compat_relay)},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(types_of(node_get_link_specifier_smartlist(row.node,
                                                         row.direct)),
              row.want);
  }
}

TEST_F(NodeLinkSpec, WireBytes) {
  install(relays);
  const dirdocs_relay &r = relay_with_v6(true);
  node_t *node = with_ed_id(r);
  node->rs->pv.supports_ed25519_link_handshake_any = 1;
  vek_addr_t v4;
  ASSERT_EQ(vek_addr_parse(&v4, r.ipv4.c_str()), AF_INET);
  const uint32_t a = vek_addr_to_ipv4h(&v4);
  // Each record starts with a type byte and a length byte. Here the length is 4 address bytes plus
  // 2 port bytes, high byte first: port 9001 is 0x2329 and gives 0x23, 0x29.
  const std::vector<uint8_t> ipv4 = {
      0, 6, uint8_t(a >> 24), uint8_t(a >> 16), uint8_t(a >> 8), uint8_t(a),
      uint8_t(r.or_port >> 8), uint8_t(r.or_port)};
  std::vector<uint8_t> id = {2, 20};
  id.insert(id.end(), r.identity.begin(), r.identity.end());
  std::vector<uint8_t> ed = {3, 32};
  // The default fill of with_ed_id, 32 times.
  ed.insert(ed.end(), 32, 0x42);
  vek_addr_port_t ap6;
  // The expected address and port come from the node itself; 16 address bytes and 2 port bytes
  // make the length of 18.
  node_get_pref_ipv6_orport(node, &ap6);
  std::vector<uint8_t> ipv6 = {1, 18};
  const uint8_t *b6 = vek_addr_to_in6_addr8(&ap6.addr);
  ipv6.insert(ipv6.end(), b6, b6 + 16);
  ipv6.push_back(uint8_t(ap6.port >> 8));
  ipv6.push_back(uint8_t(ap6.port));

  smartlist_t *lspecs = node_get_link_specifier_smartlist(node, false);
  // Stops the test on a wrong count, because the loop below indexes four records.
  ASSERT_EQ(smartlist_len(lspecs), 4);
  const std::vector<uint8_t> want[] = {ipv4, id, ed, ipv6};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(encoded(static_cast<const link_specifier_t *>(
                  smartlist_get(lspecs, i))),
              want[i]);
  }
  link_specifier_smartlist_free(lspecs);
}

TEST_F(NodeLinkSpec, NoValidIpv4OrPortGivesAnEmptyList) {
  install(relays);
  node_t *node = node_of(relay_with_v6(true));
  // Port 0 alone makes the IPv4 address and port invalid. The relay still has an identity and an
  // IPv6 ORPort, yet no record is built from them.
  node->rs->ipv4_orport = 0;
  log_capture logs;
  smartlist_t *lspecs = node_get_link_specifier_smartlist(node, true);
  EXPECT_EQ(smartlist_len(lspecs), 0);
  EXPECT_TRUE(logs.has("!(!vek_addr_port_is_valid_ap(&ap, 0))"));
  link_specifier_smartlist_free(lspecs);
  // Freeing a null list must be harmless.
  smartlist_t *none = nullptr;
  link_specifier_smartlist_free(none);
}

}  // namespace
