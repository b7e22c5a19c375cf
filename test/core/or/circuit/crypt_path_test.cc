// The hop ring of origin circuits and the extend info of its relays: the
// edge cases of linking, walking, copying and choosing an address.
#include "core/or/circuit/crypt_path.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "app/config/ports.h"
#include "core/or/circuit/crypt_path_st.h"
#include "core/or/circuit/extend_info.h"
#include "feature/nodelist/node_st.h"
#include "support/scoped_options.h"
#include "core/or/circuit/extend_info_st.h"
#include "core/or/policy_test_util.h"
#include "core/or/versions/protover_summary.h"
#include "support/addr_of.h"
#include "support/log_capture.h"

namespace {

// A ring of hops freed with the fixture.
struct path_t {
  // Null until the first append sets it; a path that stays empty has nothing to free.
  crypt_path_t *head = nullptr;
  ~path_t() {
    if (!head) return;
    // The head marks the end of the walk, so it is freed last, and each next link is read before
    // its hop is freed. With a single hop head->next is the head itself, the loop does not run,
    // and only the final call frees anything.
    crypt_path_t *cp = head->next;
    while (cp != head) {
      crypt_path_t *next = cp->next;
      cpath_free(cp);
      cp = next;
    }
    cpath_free(head);
  }
  // Follows the next links i times, so an index past the end wraps: in a ring of three, hop(3) is
  // the head again. The path must have a hop before any index above 0 is asked for.
  crypt_path_t *hop(int i) const {
    crypt_path_t *cp = head;
    while (i-- > 0) cp = cp->next;
    return cp;
  }
};

// Builds a record with a nickname and nothing else: no identity, keys, address or protocol flags.
// The caller frees it.
extend_info_t *info_named(const char *nickname) {
  return extend_info_new(nickname, nullptr, nullptr, nullptr, nullptr, 0,
                         nullptr);
}

void append(path_t *p, const char *nickname) {
  // The hop makes its own copy, so this record can be freed as soon as the hop is linked. The
  // address of head is passed because the first append has to set it.
  extend_info_t *ei = info_named(nickname);
  ASSERT_EQ(0, cpath_append_hop(&p->head, ei));
  extend_info_free(ei);
}

TEST(CryptPath, RingEdgeCases) {
  struct row_t {
    const char *name;
    std::function<void()> check;
  };
  // Each row builds its own ring or records inside its lambda, so rows share no state and can be
  // reordered; SCOPED_TRACE puts the row's name into a failure.
  const row_t rows[] = {
      {"one hop is its own neighbour both ways",
       [] {
         path_t p;
         append(&p, "first");
         EXPECT_EQ(p.head, p.head->next);
         EXPECT_EQ(p.head, p.head->prev);
         EXPECT_EQ(CPATH_STATE_CLOSED, p.head->state);
         EXPECT_EQ(1000, p.head->package_window);
         EXPECT_EQ(1000, p.head->deliver_window);
         EXPECT_STREQ("first", p.head->extend_info->nickname);
         cpath_assert_ok(p.head);
       }},
      {"a third hop goes after the second and before the head",
       [] {
         path_t p;
         append(&p, "a");
         append(&p, "b");
         append(&p, "c");
         EXPECT_STREQ("b", p.head->next->extend_info->nickname);
         EXPECT_STREQ("c", p.head->next->next->extend_info->nickname);
         // The ring has to close in both directions: forward from the last hop to the head, and
         // back from the head to the last hop in one step.
         EXPECT_EQ(p.head, p.hop(2)->next);
         EXPECT_EQ(p.hop(2), p.head->prev);
         EXPECT_EQ(p.hop(1), p.hop(2)->prev);
         cpath_assert_ok(p.head);
       }},
      {"the hop holds its own copy of the extend info",
       [] {
         path_t p;
         extend_info_t *ei = info_named("mine");
         cpath_append_hop(&p.head, ei);
         // A different pointer, and a nickname still readable after the original is freed,
         // together show that the hop does not lean on the caller's record.
         EXPECT_NE(ei, p.head->extend_info);
         extend_info_free(ei);
         EXPECT_STREQ("mine", p.head->extend_info->nickname);
       }},
      {"a fully open path has no next non-open hop",
       [] {
         path_t p;
         for (const char *n : {"a", "b", "c"}) append(&p, n);
         // Only the first byte is 1, the rest are zero. These rows test hop states and lengths, so
         // the key material itself does not matter.
         const uint8_t keys[72] = {1};
         for (int i = 0; i < 3; ++i) {
           p.hop(i)->state = CPATH_STATE_OPEN;
           ASSERT_EQ(0, cpath_init_circuit_crypto(0, p.hop(i), keys, 72));
         }
         // The search ends when it comes back to the head instead of going round again, so the
         // answer is null and not the head.
         EXPECT_EQ(nullptr, cpath_get_next_non_open_hop(p.head));
         cpath_assert_ok(p.head);
       }},
      {"the second hop awaiting keys is the next non-open hop",
       [] {
         path_t p;
         for (const char *n : {"a", "b", "c"}) append(&p, n);
         // The states become open, awaiting keys, closed. Hops 1 and 2 are both non-open, so
         // getting hop 1 shows that the nearest one in ring order is returned. The same order also
         // passes cpath_assert_ok, unlike the one in the death test below.
         p.hop(0)->state = CPATH_STATE_OPEN;
         const uint8_t keys[72] = {1};
         ASSERT_EQ(0, cpath_init_circuit_crypto(0, p.hop(0), keys, 72));
         p.hop(1)->state = CPATH_STATE_AWAITING_KEYS;
         EXPECT_EQ(p.hop(1), cpath_get_next_non_open_hop(p.head));
         cpath_assert_ok(p.head);
       }},
      {"a wrong key length is refused",
       [] {
         path_t p;
         append(&p, "a");
         // The buffer is longer than either length passed, so the length argument alone causes the
         // refusal: 71 is one short of the 72 taken with 0, and 159 one short of the 160 taken
         // with 3.
         const uint8_t keys[160] = {1};
         EXPECT_EQ(-1, cpath_init_circuit_crypto(0, p.head, keys, 71));
         EXPECT_EQ(-1, cpath_init_circuit_crypto(3, p.head, keys, 159));
       }},
      {"the SENDME tag is 20 bytes for vek1 and 16 for CGO",
       [] {
         path_t p;
         append(&p, "a");
         append(&p, "b");
         const uint8_t keys[160] = {1};
         ASSERT_EQ(0, cpath_init_circuit_crypto(0, p.hop(0), keys, 72));
         ASSERT_EQ(0, cpath_init_circuit_crypto(3, p.hop(1), keys, 160));
         size_t len = 0;
         // For this hop the tag is a pointer to the digest inside the hop, not a copy, so it is
         // good only as long as the hop lives.
         EXPECT_EQ(p.hop(0)->crypto.c.vek1.sendme_digest,
                   cpath_get_sendme_tag(p.hop(0), &len));
         EXPECT_EQ(20u, len);
         EXPECT_NE(nullptr, cpath_get_sendme_tag(p.hop(1), &len));
         EXPECT_EQ(16u, len);
       }},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    row.check();
  }
}

// EXPECT_DEATH runs its statement in a child process, so the ring survives each abort here and can
// be altered for the next case. The pattern is matched against the child's stderr, which is why
// the error log is sent there.
TEST(CryptPathDeath, BrokenRingsAreFatal) {
  path_t p;
  append(&p, "a");
  append(&p, "b");
  p.hop(1)->state = CPATH_STATE_AWAITING_KEYS;  // while hop 0 is closed
  EXPECT_DEATH(with_errors_on_stderr([&] { cpath_assert_ok(p.head); }), "cp->prev->state == 2");
  p.hop(1)->state = 7;
  EXPECT_DEATH(
      with_errors_on_stderr([&] { cpath_assert_layer_ok(p.hop(1)); }), "Unexpected state 7");
  // The state is made valid again first; otherwise the bad state from the previous case could stop
  // the check before it reached the window.
  p.hop(1)->state = CPATH_STATE_CLOSED;
  p.hop(1)->package_window = -1;
  EXPECT_DEATH(
      with_errors_on_stderr([&] { cpath_assert_layer_ok(p.hop(1)); }), "cp->package_window >= 0");
}

// Value initialisation leaves the flags not named here false. Mind the order of the arguments: cc,
// cgo, v3, while the expected values in cap_t below run v3, cc, cgo.
protover_summary_flags_t flags(bool cc, bool cgo, bool v3) {
  protover_summary_flags_t pv{};
  pv.supports_congestion_control = cc;
  pv.supports_relay_v5_v6_flowctrl = cgo;
  pv.supports_ntor_v3 = v3;
  return pv;
}

TEST(ExtendInfo, RecordEdgeCases) {
  struct row_t {
    const char *name;
    std::function<void()> check;
  };
  const row_t rows[] = {
      {"an all-zero Ed25519 key counts as none",
       [] {
         ed25519_public_key_t zero{};
         const uint8_t id[20] = {0x11};
         extend_info_t *ei =
             extend_info_new("n", id, &zero, nullptr, nullptr, 0, nullptr);
         EXPECT_EQ(0, memcmp(&zero, &ei->ed_identity, sizeof(zero)));
         EXPECT_EQ(0x11, ei->identity_digest[0]);
         extend_info_free(ei);
       }},
      {"a 50-character nickname keeps its first 41",
       [] {
         const std::string name(50, 'x');
         extend_info_t *ei = info_named(name.c_str());
         // Comparing as a C string also shows that the cut name is terminated right after its 41st
         // character.
         EXPECT_EQ(std::string(41, 'x'), ei->nickname);
         extend_info_free(ei);
       }},
      {"an ntor key means ntor support",
       [] {
         curve25519_public_key_t key{};
         extend_info_t *ei = info_named("n");
         EXPECT_FALSE(extend_info_supports_ntor(ei));
         EXPECT_FALSE(extend_info_has_preferred_onion_key(ei));
         extend_info_free(ei);
         // Only the last of the 32 bytes is set, so a test for a present key that looked just at
         // the leading bytes would fail here.
         key.public_key[31] = 1;
         ei = extend_info_new("n", nullptr, nullptr, &key, nullptr, 0, nullptr);
         EXPECT_TRUE(extend_info_supports_ntor(ei));
         EXPECT_TRUE(extend_info_has_preferred_onion_key(ei));
         extend_info_free(ei);
       }},
      {"capabilities follow the relay's protocols",
       [] {
         struct cap_t {
           protover_summary_flags_t pv;
           bool v3, cc, cgo;
         };
         // The last row sets the CGO flag alone and expects enable_cgo to stay off; among these
         // rows it is on only when all three flags are set.
         const cap_t caps[] = {
             {flags(false, false, false), false, false, false},
             {flags(true, false, true), true, true, false},
             {flags(true, true, true), true, true, true},
             {flags(false, true, false), false, false, false},
         };
         for (const cap_t &c : caps) {
           extend_info_t *ei = extend_info_new("n", nullptr, nullptr, nullptr,
                                               nullptr, 0, &c.pv);
           EXPECT_EQ(c.v3, extend_info_supports_ntor_v3(ei));
           EXPECT_EQ(c.cc, ei->exit_supports_congestion_control);
           EXPECT_EQ(c.cgo, ei->enable_cgo);
           extend_info_free(ei);
         }
       }},
      {"addresses fill the first empty slot, then none",
       [] {
         const vek_addr_t v4 = addr_of("192.0.2.1"), v6 = addr_of("[2001:db8::1]");
         extend_info_t *ei =
             extend_info_new("n", nullptr, nullptr, nullptr, &v4, 9001, nullptr);
         EXPECT_EQ(nullptr, extend_info_get_orport(ei, AF_INET6));
         EXPECT_EQ(0, extend_info_add_orport(ei, &v6, 443));
         // IPv4 came in through the constructor and IPv6 through the first add, so both slots are
         // taken. The refused add must leave the record alone: the IPv6 port is still 443 below.
         EXPECT_EQ(-1, extend_info_add_orport(ei, &v6, 444));
         EXPECT_EQ(9001, extend_info_get_orport(ei, AF_INET)->port);
         EXPECT_EQ(443, extend_info_get_orport(ei, AF_INET6)->port);
         EXPECT_TRUE(extend_info_has_orport(ei, &v6, 443));
         EXPECT_FALSE(extend_info_has_orport(ei, &v6, 444));
         // Address and port must match within one slot. The record holds this address and this
         // port, but in different slots.
         EXPECT_FALSE(extend_info_has_orport(ei, &v4, 443));
         EXPECT_FALSE(extend_info_any_orport_addr_is_internal(ei));
         extend_info_t *copy = extend_info_dup(ei);
         EXPECT_TRUE(extend_info_has_orport(copy, &v4, 9001));
         extend_info_free(copy);
         extend_info_free(ei);
       }},
      {"an empty record has no slot of any family",
       [] {
         extend_info_t *ei = info_named("n");
         // Asking for AF_UNSPEC must not be answered with an unused slot, so null is expected here
         // as well.
         EXPECT_EQ(nullptr, extend_info_get_orport(ei, AF_UNSPEC));
         EXPECT_EQ(nullptr, extend_info_get_orport(ei, AF_INET));
         extend_info_free(ei);
       }},
      {"internal addresses",
       [] {
         const vek_addr_t lo = addr_of("127.0.0.1");
         extend_info_t *ei =
             extend_info_new("n", nullptr, nullptr, nullptr, &lo, 9001, nullptr);
         EXPECT_TRUE(extend_info_any_orport_addr_is_internal(ei));
         extend_info_free(ei);
       }},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    row.check();
  }
}

TEST(ExtendInfo, NoNodeGivesNoRecordYet) {
  EXPECT_EQ(nullptr, extend_info_from_node(nullptr, true, false));
}

TEST(ExtendInfo, PrivateAddressesNeedTheOption) {
  struct row_t {
    const char *addr;
    bool plain, with_option;
  };
  // The first column is the answer under default options, the second with the option on. The
  // option widens the choice to private, loopback, multicast and link-local addresses; the other
  // two are allowed either way.
  const row_t rows[] = {
      {"192.0.2.1", true, true},
      {"10.0.0.1", false, true},
      {"127.0.0.1", false, true},
      {"224.0.0.1", false, true},
      {"[fe80::1]", false, true},
      {"[2001:db8::1]", true, true},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.addr);
    const vek_addr_t a = addr_of(row.addr);
    {
      // The inner scope removes the default options before the second set is installed, so the two
      // sets never overlap.
      installed_options o;
      EXPECT_EQ(row.plain, extend_info_addr_is_allowed(&a));
    }
    installed_options o("ExtendAllowPrivateAddresses 1\n");
    EXPECT_EQ(row.with_option, extend_info_addr_is_allowed(&a));
  }
}

// How often each slot of a dual-stack record is picked in N draws.
std::pair<int, int> pick_counts(const extend_info_t *ei, int n) {
  int first = 0, second = 0;
  for (int i = 0; i < n; ++i) {
    // The pick points into the record, so slots are told apart by address. A null pick counts for
    // neither slot, and the two counts then add up to less than n.
    const vek_addr_port_t *ap = extend_info_pick_orport(ei);
    if (ap == &ei->orports[0]) ++first;
    if (ap == &ei->orports[1]) ++second;
  }
  return {first, second};
}

// Options from TEXT with their ports parsed as the configured ports.
struct relay_options {
  explicit relay_options(const std::string &text) : o(text) {
    char *msg = nullptr;
    int n = 0;
    EXPECT_EQ(0, parse_listener_ports(o.get(), 0, &msg, &n, nullptr));
    vek_free(msg);
  }
  // The destructor body runs before the member o is destroyed, so the parsed ports are dropped
  // while their options are still installed. Without this they would carry over into the next
  // block.
  ~relay_options() { config_ports_free_all(); }
  installed_options o;
};

TEST(ExtendInfo, PickingAnAddress) {
  const vek_addr_t v4 = addr_of("192.0.2.1"), v6 = addr_of("[2001:db8::1]");
  extend_info_t *dual =
      extend_info_new("n", nullptr, nullptr, nullptr, &v4, 9001, nullptr);
  extend_info_add_orport(dual, &v6, 443);
  extend_info_t *v6_only =
      extend_info_new("n", nullptr, nullptr, nullptr, &v6, 443, nullptr);
  constexpr int kDraws = 400;
  {
    SCOPED_TRACE("client: always the first slot");
    relay_options r("");
    EXPECT_EQ(std::make_pair(kDraws, 0), pick_counts(dual, kDraws));
  }
  {
    SCOPED_TRACE("relay without IPv6: always IPv4");
    relay_options r("ORPort 127.0.0.1:9001\n");
    EXPECT_EQ(std::make_pair(kDraws, 0), pick_counts(dual, kDraws));
    // This relay listens on IPv4 only and the record has no IPv4 slot, so there is nothing to
    // pick. Callers have to expect null even from a record that holds an address.
    EXPECT_EQ(nullptr, extend_info_pick_orport(v6_only));
  }
  {
    SCOPED_TRACE("relay with IPv6: either, evenly");
    relay_options r("ORPort 127.0.0.1:9001\nORPort [::1]:9001\n");
    const auto [first, second] = pick_counts(dual, kDraws);
    // Every draw must land in a slot. For 400 fair draws the mean is 200 and the standard
    // deviation sqrt(400 / 4) = 10, so each bound below is 130. As the counts sum to 400, a lower
    // bound on one also keeps the other under 270.
    EXPECT_EQ(kDraws, first + second);
    // Far outside chance for a fair coin (about 7 standard deviations).
    EXPECT_GT(first, kDraws / 2 - 70);
    EXPECT_GT(second, kDraws / 2 - 70);
    EXPECT_EQ(&v6_only->orports[0], extend_info_pick_orport(v6_only));
  }
  extend_info_free(v6_only);
  extend_info_free(dual);
}

}  // namespace

namespace {

// A node with no descriptor cannot be described for a circuit.
TEST(ExtendInfoFromNode, ANodeWithoutDescriptorsGivesNothing) {
  scoped_options options;
  // Zeroed, so its descriptor pointers are null. The identity is then filled in, so that a blank
  // identity is not what makes the call fail.
  node_t node{};
  memset(node.identity, 0x11, sizeof(node.identity));
  EXPECT_EQ(nullptr, extend_info_from_node(&node, false, false));
  EXPECT_EQ(nullptr, extend_info_from_node(&node, true, true));
}

}  // namespace
