// The node list over generated consensuses: building and purging,
// descriptor and microdescriptor arrivals, the Ed25519 map, lookups,
// address sets, random change sequences, accessors and descriptions.
#include <random>

#include "feature/nodelist/consensus_lookup.h"
#include "feature/nodelist/describe.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/encoding/binascii.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/wallclock/approx_time.h"
#include "support/log_capture.h"
#include "feature/nodelist/node_fixture.h"

namespace {

// Runs the node list against ten generated relays that stay constant, so a test needing different
// ones copies the vector or generates its own. Tests install a consensus, attach or detach
// descriptors and microdescriptors, and then look nodes up by identity, nickname or key. Many call
// nodelist_assert_ok() after a change, so that a broken internal link shows up near the step that
// caused it.
struct NodeList : NodeFixture {
  void SetUp() override { update_approx_time(now); }
  const std::vector<dirdocs_relay> relays = make_relays(10, 5);
  // The first relay with an IPv6 ORPort in the consensus, and one without.
  size_t with_v6() const {
    for (size_t i = 0; i < relays.size(); ++i) {
      if (!relays[i].ipv6_orport.empty())
        return i;
    }
    // Index 0 is also the answer when no relay has an IPv6 ORPort, so callers depend on the
    // generated set containing one.
    return 0;
  }
  // If the first IPv6 relay is not at index 0, then relay 0 has none, because the search passed
  // over it. If it is at index 0, relay 1 is taken, which relies on the generated set giving that
  // relay no IPv6 ORPort.
  size_t without_v6() const { return with_v6() == 0 ? 1 : 0; }
};

TEST_F(NodeList, ConsensusMakesOneNodePerEntry) {
  networkstatus_t *ns = install(relays);
  nodelist_assert_ok();
  ASSERT_EQ(smartlist_len(nodelist_get_list()), 10);
  for (const dirdocs_relay &r : relays) {
    SCOPED_TRACE(r.nickname);
    const node_t *node = node_get_by_id(r.identity.data());
    ASSERT_NE(node, nullptr);
    // Pointer equality: the node refers to the entry inside the consensus, not to a copy, so the
    // consensus must outlive that link.
    EXPECT_EQ(node->rs, networkstatus_vote_find_entry(ns, r.identity.data()));
    EXPECT_TRUE(node->is_running);
    EXPECT_TRUE(node->is_valid);
    EXPECT_STREQ(node_get_nickname(node), r.nickname.c_str());
    EXPECT_EQ(node, node_get_by_nickname(r.nickname.c_str(),
                                         NNF_NO_WARN_UNNAMED));
  }
  // Guards and exits follow the entries' flags.
  for (const dirdocs_relay &r : relays) {
    SCOPED_TRACE(r.nickname);
    const node_t *node = node_get_by_id(r.identity.data());
    auto has = [&r](const char *flag) {
      return std::find(r.flags.begin(), r.flags.end(), flag) != r.flags.end();
    };
    EXPECT_EQ(bool(node->is_exit), has("Exit"));
    EXPECT_EQ(bool(node->is_possible_guard), has("Guard"));
  }
}

TEST_F(NodeList, DescriptorOutsideConsensusKeepsNodeButLosesFlags) {
  install(relays);
  const std::string id(20, '\x7f');
  routerinfo_t *ri = descriptor("outsider", id);
  // Starts out non-null so that the null checked afterwards proves the call wrote it, reporting
  // that no earlier descriptor was replaced.
  routerinfo_t *old = ri;
  node_t *node = nodelist_set_routerinfo(ri, &old);
  EXPECT_EQ(old, nullptr);
  ASSERT_EQ(node, node_get_by_id(id.data()));
  // The flags are raised by hand because otherwise the checks after the second install would pass
  // without anything having been cleared.
  node->is_running = node->is_valid = node->is_fast = 1;
  install(relays);
  nodelist_assert_ok();
  // The descriptor alone keeps the node alive, at the same address, through a consensus that does
  // not list it.
  ASSERT_EQ(node_get_by_id(id.data()), node);
  EXPECT_FALSE(node->is_running);
  EXPECT_FALSE(node->is_valid);
  EXPECT_FALSE(node->is_fast);
  nodelist_remove_routerinfo(ri);
  // With neither an entry nor a descriptor left the node is gone from the list, so the node
  // pointer must not be used after this point.
  EXPECT_EQ(node_get_by_id(id.data()), nullptr);
  nodelist_assert_ok();
}

TEST_F(NodeList, OrPortChangeClearsReachability) {
  install(relays);
  routerinfo_t *first = descriptor("relay0", relays[0].identity, "192.0.2.1");
  node_t *node = nodelist_set_routerinfo(first, nullptr);
  node->ipv4_reached = 1;
  node->last_reachable = now;
  // A new descriptor with an unchanged address and port must not discard what was learned about
  // reachability. The replaced descriptor is handed back through old.
  routerinfo_t *same = descriptor("relay0", relays[0].identity, "192.0.2.1");
  routerinfo_t *old = nullptr;
  nodelist_set_routerinfo(same, &old);
  EXPECT_EQ(old, first);
  EXPECT_TRUE(node->ipv4_reached);
  // Only the port differs from the previous descriptor, and that alone resets both the reached
  // flag and the time.
  routerinfo_t *moved =
      descriptor("relay0", relays[0].identity, "192.0.2.1", 9002);
  nodelist_set_routerinfo(moved, &old);
  EXPECT_EQ(old, same);
  EXPECT_FALSE(node->ipv4_reached);
  EXPECT_EQ(node->last_reachable, 0);
}

TEST_F(NodeList, ReusedEd25519IdentityKeepsTheFirstNode) {
  install(relays);
  routerinfo_t *a = descriptor("relay1", relays[1].identity);
  routerinfo_t *b = descriptor("relay2", relays[2].identity);
  set_ed_id(a, 0x42);
  set_ed_id(b, 0x42);
  log_capture logs;
  // Arrival order decides the outcome: a claims the key in the map first, so b's node is left with
  // a zero key and a notice is logged.
  const node_t *na = nodelist_set_routerinfo(a, nullptr);
  const node_t *nb = nodelist_set_routerinfo(b, nullptr);
  EXPECT_TRUE(logs.has(LOG_NOTICE, "Reused ed25519_id"));
  ed25519_public_key_t key;
  memset(key.pubkey, 0x42, sizeof(key.pubkey));
  EXPECT_EQ(node_get_by_ed25519_id(&key), na);
  EXPECT_TRUE(ed25519_public_key_is_zero(&nb->ed25519_id));
  nodelist_assert_ok();
  // A descriptor leaving a node that has an entry keeps the node.
  nodelist_remove_routerinfo(a);
  EXPECT_EQ(node_get_by_id(relays[1].identity.data()), na);
  nodelist_assert_ok();
}

TEST_F(NodeList, LookupsByTextTable) {
  install(relays);
  const node_t *node = node_get_by_id(relays[3].identity.data());
  const std::string h = hex(relays[3].identity);
  // A "~" name after an identity is ignored even when wrong, while "=" fails even when the name is
  // right. One digit short of 40 is no longer an identity, and "Unnamed" is never looked up as a
  // nickname.
  struct Row {
    const char *name;
    std::string text;
    const node_t *want;
  } rows[] = {
      {"bare hex", h, node},
      {"dollar hex", "$" + h, node},
      {"tilde with a wrong name", "$" + h + "~Somebody", node},
      {"equals never names", "$" + h + "=relay3", nullptr},
      {"39 digits", "$" + h.substr(1), nullptr},
      {"nickname in another case", "RELAY3", node},
      {"Unnamed", "Unnamed", nullptr},
      {"unknown name", "nobody", nullptr},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(node_get_by_nickname(row.text.c_str(), NNF_NO_WARN_UNNAMED),
              row.want);
  }
}

TEST_F(NodeList, SharedNicknameWarnsOnceAndPicksTheFirst) {
  std::vector<dirdocs_relay> twins = relays;
  twins[6].nickname = "twin";
  twins[7].nickname = "twin";
  install(twins);
  log_capture logs;
  // Flags of 0 leave warnings enabled, unlike the lookups made with NNF_NO_WARN_UNNAMED. The
  // repeated call shows that the warning is given once, not once per lookup.
  const node_t *first = node_get_by_nickname("twin", 0);
  node_get_by_nickname("twin", 0);
  EXPECT_EQ(logs.count("multiple matches for the name twin"), 1);
  ASSERT_NE(first, nullptr);
  // Either twin may come first in the node list, so the expected position is the smaller of their
  // two indexes and not simply that of relay 6.
  EXPECT_EQ(smartlist_pos(nodelist_get_list(), first),
            std::min(node_get_by_id(twins[6].identity.data())->nodelist_idx,
                     node_get_by_id(twins[7].identity.data())->nodelist_idx));
  // Clears the earlier messages before the other warning is tested: a unique nickname resolves
  // without ambiguity but still draws one notice about lookups by name.
  logs.clear();
  node_get_by_nickname("relay1", 0);
  node_get_by_nickname("relay1", 0);
  EXPECT_EQ(logs.count("by name, but nicknames can be used"), 1);
}

TEST_F(NodeList, AddressSets) {
  install(relays);
  vek_addr_t addr;
  vek_addr_parse(&addr, relays[2].ipv4.c_str());
  EXPECT_TRUE(nodelist_probably_contains_address(&addr));
  EXPECT_TRUE(nodelist_reentry_contains(&addr, relays[2].or_port));
  // Re-entry needs address and port together, so the same address with the next port is not a
  // match.
  EXPECT_FALSE(nodelist_reentry_contains(&addr, relays[2].or_port + 1));
  vek_addr_parse(&addr, "198.51.100.77");
  // Only the exact lookup is asked about an unlisted address, because the "probably" query may
  // answer yes for an address that was never added.
  EXPECT_FALSE(nodelist_reentry_contains(&addr, 9000));
}

TEST_F(NodeList, MicrodescriptorConsensusWithoutCachedDocuments) {
  networkstatus_t *ns =
      consensus(relays, "", dirdocs_kind::consensus_md);
  ASSERT_NE(ns, nullptr);
  nodelist_set_consensus(ns);
  nodelist_assert_ok();
  EXPECT_EQ(smartlist_len(nodelist_get_list()), 10);
  for (const node_t *node : smartlist_items<const node_t>(nodelist_get_list()))
    EXPECT_EQ(node->md, nullptr);
  // The "ns" consensus that follows keeps the same nodes.
  install(relays);
  nodelist_assert_ok();
  EXPECT_EQ(smartlist_len(nodelist_get_list()), 10);
}

TEST_F(NodeList, MicrodescWithoutConsensusIsNotAttached) {
  install(relays);
  microdesc_t *md = microdesc(std::string(32, 'm'));
  EXPECT_EQ(nodelist_add_microdesc(md), nullptr);
  // The count of holding nodes must stay at zero when nothing was attached, or a later release
  // would be out of balance.
  EXPECT_EQ(md->held_by_nodes, 0u);
  smartlist_t *with = nodelist_find_nodes_with_microdesc(md);
  EXPECT_EQ(smartlist_len(with), 0);
  smartlist_free(with);
}

TEST_F(NodeList, RandomChangesKeepInvariants) {
  const std::vector<dirdocs_relay> all = make_relays(16, 9);
  // The fixed seed makes each run repeat the same changes, so the step number in a failure is
  // enough to find it again.
  std::mt19937 rng(1234);
  // The test's own record of which descriptor each relay should have, null meaning none. It is
  // compared with the node list after each step.
  std::vector<routerinfo_t *> held(all.size(), nullptr);
  for (int step = 0; step < 40; ++step) {
    SCOPED_TRACE(step);
    const size_t i = rng() % all.size();
    switch (rng() % 3) {
      case 0: {  // a consensus listing a random subset
        // Relays left out of the subset may still have a descriptor, and their nodes must then
        // survive the install.
        std::vector<dirdocs_relay> subset;
        for (const dirdocs_relay &r : all) {
          if (rng() % 2)
            subset.push_back(r);
        }
        install(subset);
        break;
      }
      case 1:  // a descriptor arrives
        held[i] = descriptor(all[i].nickname, all[i].identity);
        nodelist_set_routerinfo(held[i], nullptr);
        break;
      default:  // a descriptor goes
        if (held[i])
          nodelist_remove_routerinfo(held[i]);
        // Must be cleared along with the removal, or the check below would go on expecting a
        // descriptor that is no longer attached.
        held[i] = nullptr;
        break;
    }
    nodelist_assert_ok();
    for (size_t k = 0; k < all.size(); ++k) {
      const node_t *node = node_get_by_id(all[k].identity.data());
      // Nothing is checked when no descriptor is held, since such a node may or may not exist,
      // depending on the last consensus.
      if (held[k]) {
        ASSERT_TRUE(node && node->ri == held[k]);
      }
    }
  }
}

TEST_F(NodeList, AccessorsTable) {
  install(relays);
  // A relay with an IPv6 ORPort in the consensus gets a descriptor with
  // another IPv4 ORPort.
  const dirdocs_relay &r = relays[with_v6()];
  node_t *node = node_get_mutable_by_id(r.identity.data());
  routerinfo_t *ri = descriptor(r.nickname, r.identity, "192.0.2.9", 443);
  nodelist_set_routerinfo(ri, nullptr);
  vek_addr_port_t ap;
  node_get_prim_orport(node, &ap);
  EXPECT_STREQ(fmt_addr(&ap.addr), r.ipv4.c_str());
  EXPECT_EQ(ap.port, r.or_port);
  smartlist_t *all = node_get_all_orports(node);
  ASSERT_EQ(smartlist_len(all), 2);
  EXPECT_EQ(static_cast<vek_addr_port_t *>(smartlist_get(all, 0))->port, 443);
  // Frees the elements as well as the list, because node_get_all_orports() returns newly allocated
  // address-port pairs that belong to the caller.
  smartlist_free_all(all);
  EXPECT_TRUE(node_has_ipv6_orport(node));
  EXPECT_TRUE(node_has_any_descriptor(node));
  EXPECT_EQ(node_get_declared_uptime(node), 0);
  EXPECT_STREQ(node_get_platform(node), "Vek 0.1.0");
  EXPECT_FALSE(node_has_curve25519_onion_key(node));
  EXPECT_FALSE(node_supports_v3_rendezvous_point(node));
  // With neither descriptor nor microdescriptor, every exit is refused.
  const node_t *bare = node_get_by_id(relays[without_v6()].identity.data());
  EXPECT_TRUE(node_exit_policy_rejects_all(bare));
  // -1 means that no uptime was declared at all, as distinct from the 0 reported above for a relay
  // with a descriptor.
  EXPECT_EQ(node_get_declared_uptime(bare), -1);
  EXPECT_FALSE(node_has_any_descriptor(bare));
}

TEST_F(NodeList, InconsistentEd25519Identities) {
  install(relays);
  node_t *node = node_get_mutable_by_id(relays[2].identity.data());
  routerinfo_t *ri = descriptor("relay2", relays[2].identity);
  set_ed_id(ri, 0x11);
  nodelist_set_routerinfo(ri, nullptr);
  microdesc_t *md = microdesc(std::string(32, 'x'));
  md->ed25519_identity_pkey =
      static_cast<ed25519_public_key_t *>(vek_malloc_zero(32));
  memset(md->ed25519_identity_pkey->pubkey, 0x22, 32);
  // The microdescriptor is attached by hand, so its holder count has to be raised by hand too.
  // nodelist_remove_microdesc() later lowers it back to zero.
  node->md = md;
  ++md->held_by_nodes;
  // The descriptor says 0x11 and the microdescriptor 0x22. When they disagree the node reports no
  // Ed25519 identity, which is also why it matches a null key. Removing the microdescriptor
  // settles the conflict and 0x11 is reported again.
  EXPECT_EQ(node_get_ed25519_id(node), nullptr);
  EXPECT_TRUE(node_ed25519_id_matches(node, nullptr));
  nodelist_remove_microdesc(node->identity, md);
  EXPECT_EQ(md->held_by_nodes, 0u);
  ASSERT_NE(node_get_ed25519_id(node), nullptr);
  EXPECT_EQ(node_get_ed25519_id(node)->pubkey[0], 0x11);
}

TEST_F(NodeList, DescriptionsTable) {
  install(relays);
  const dirdocs_relay &r6 = relays[with_v6()], &r4 = relays[without_v6()];
  const node_t *v6 = node_get_by_id(r6.identity.data());
  const node_t *v4 = node_get_by_id(r4.identity.data());
  const std::string h0 = "$" + hex(r6.identity) + "~" + r6.nickname;
  const std::string h1 = "$" + hex(r4.identity) + "~" + r4.nickname;
  // Cuts at the last colon, since an IPv6 address contains colons of its own: "[2001:db8::1]:9001"
  // would leave "[2001:db8::1]".
  const std::string v6_text =
      r6.ipv6_orport.substr(0, r6.ipv6_orport.rfind(':'));
  char buf[MAX_VERBOSE_NICKNAME_LEN + 1];
  node_get_verbose_nickname(v4, buf);
  struct Row {
    const char *name;
    // got is a std::string, so each description is copied as its row is built. That lets buf be
    // reused after the table.
    std::string got, want;
  } rows[] = {
      {"IPv4 only", node_describe(v4), h1 + " at " + r4.ipv4},
      {"with IPv6", node_describe(v6),
       h0 + " at " + r6.ipv4 + " and " + v6_text},
      {"entry", routerstatus_describe(v4->rs), h1 + " at " + r4.ipv4},
      {"null node", node_describe(nullptr), "<null>"},
      {"verbose nickname", buf, h1},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.got, row.want);
  }
  node_get_verbose_nickname_by_id(std::string(20, '\x01').data(), buf);
  // An identity without a node still gets a verbose form, but only the "$" and hex, with no "~"
  // nickname.
  EXPECT_EQ(std::string(buf), "$" + hex(std::string(20, '\x01')));
  routerinfo_t *ri = descriptor("keyed", std::string(20, '\x02'));
  set_ed_id(ri, 0);
  // The description takes its key from the certificate's signing key and prints it in brackets as
  // unpadded base64, where a first byte of 1 followed by a zero begins with "AQ".
  ri->cache_info.signing_key_cert->signing_key.pubkey[0] = 1;
  const std::string d = router_describe(ri);
  EXPECT_NE(d.find("~keyed [AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA] at "
                   "192.0.2.1"),
            std::string::npos)
      << d;
}

TEST_F(NodeList, ConsensusLookups) {
  networkstatus_t *ns = install(relays);
  // Starts at 1 so that the 0 checked afterwards must have been written by the lookup. On a miss
  // the returned index is the place where the identity would be inserted, which is the front for
  // twenty zero bytes.
  int found = 1;
  EXPECT_EQ(networkstatus_vote_find_entry_idx(ns, std::string(20, '\0').data(),
                                              &found),
            0);
  EXPECT_EQ(found, 0);
  const routerstatus_t *rs = networkstatus_vote_find_entry(
      ns, relays[5].identity.data());
  ASSERT_NE(rs, nullptr);
  // Searching by descriptor digest must reach the very entry that the identity lookup returned, so
  // pointers are compared.
  EXPECT_EQ(router_get_consensus_status_by_descriptor_digest(
                ns, relays[5].descriptor_digest.data()),
            rs);
  EXPECT_NE(networkstatus_get_voter_by_id(
                ns, auths()[0].keys->id_digest().data()),
            nullptr);
  EXPECT_EQ(networkstatus_get_voter_by_id(ns, std::string(20, 'z').data()),
            nullptr);
}

}  // namespace
