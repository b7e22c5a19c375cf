// The onion-service circuit map on real (channel-less) circuits: tokens
// of each kind, replacement, the purposes each lookup accepts, and
// circuits leaving the map when they close, are freed or change purpose.
#include "feature/hs/hs_circuitmap.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/or/circuit_test_util.h"
#include "core/or/circuit/circuituse.h"
#include "lib/crypt_ops/crypto_ed25519.h"

namespace {

// Puts circuits into the onion-service circuit map under a cookie or an ed25519 key and checks
// what the lookups return as those circuits are replaced, marked, freed or given another purpose.
// The fixture sets up the map before a test registers anything, and takes it down after the base
// class's own teardown, since circuits remove themselves from it as they close. The tests share
// one cookie and one key, so a token freed by one circuit is taken up by the next. Where a test
// assigns base_.purpose directly, it changes what a lookup sees while leaving the registration
// alone.
class HsCircuitMap : public CircuitTest {
 protected:
  void SetUp() override {
    CircuitTest::SetUp();
    hs_circuitmap_init();
    memset(cookie, 0xC0, sizeof(cookie));
    memset(auth_key.pubkey, 0xA5, sizeof(auth_key.pubkey));
  }
  void TearDown() override {
    CircuitTest::TearDown();
    hs_circuitmap_free_all();
  }

  uint8_t cookie[20];
  ed25519_public_key_t auth_key{};
};

TEST_F(HsCircuitMap, ANewServiceCircuitReplacesTheOldOne) {
  origin_circuit_t *first = new_origin(CIRCUIT_PURPOSE_S_INTRO_OPEN);
  origin_circuit_t *second = new_origin(CIRCUIT_PURPOSE_S_INTRO_OPEN);
  hs_circuitmap_register_intro_circ_v3_service_side(first, &auth_key);
  EXPECT_EQ(first, hs_circuitmap_get_intro_circ_v3_service_side(&auth_key));
  // The key still belongs to first, so this call has two effects: the key now leads to second, and
  // first is marked for close with its hs_token cleared.
  hs_circuitmap_register_intro_circ_v3_service_side(second, &auth_key);
  EXPECT_EQ(second, hs_circuitmap_get_intro_circ_v3_service_side(&auth_key));
  EXPECT_TRUE(first->base_.marked_for_close);
  EXPECT_EQ(END_CIRC_REASON_FINISHED, first->base_.mark_orig_reason);
  EXPECT_EQ(nullptr, first->base_.hs_token);
}

TEST_F(HsCircuitMap, LookupsTakeOnlyTheirPurposesAndUnmarkedCircuits) {
  origin_circuit_t *intro = new_origin(CIRCUIT_PURPOSE_S_ESTABLISH_INTRO);
  hs_circuitmap_register_intro_circ_v3_service_side(intro, &auth_key);
  // Found through the second purpose tried.
  EXPECT_EQ(intro, hs_circuitmap_get_intro_circ_v3_service_side(&auth_key));

  origin_circuit_t *rend = new_origin(CIRCUIT_PURPOSE_C_ESTABLISH_REND);
  hs_circuitmap_register_rend_circ_client_side(rend, cookie);
  EXPECT_EQ(rend, hs_circuitmap_get_rend_circ_client_side(cookie));
  EXPECT_EQ(nullptr,
            hs_circuitmap_get_established_rend_circ_client_side(cookie));
  // Assigned directly so that the purpose is the sole difference between the refused lookup above
  // and the accepted one below.
  rend->base_.purpose = CIRCUIT_PURPOSE_C_REND_READY;
  EXPECT_EQ(rend, hs_circuitmap_get_established_rend_circ_client_side(cookie));

  or_circuit_t *relay = new_relay(CIRCUIT_PURPOSE_OR_RELAY);
  hs_circuitmap_register_rend_circ_relay_side(relay, cookie);
  // The relay circuit is in the map already, but its purpose does not fit this lookup, so the
  // result is null until the purpose changes.
  EXPECT_EQ(nullptr, hs_circuitmap_get_rend_circ_relay_side(cookie));
  relay->base_.purpose = CIRCUIT_PURPOSE_REND_POINT_WAITING;
  EXPECT_EQ(relay, hs_circuitmap_get_rend_circ_relay_side(cookie));
  // The same 20 bytes as a client token are another key.
  EXPECT_EQ(rend, hs_circuitmap_get_rend_circ_client_side(cookie));
  EXPECT_FALSE(rend->base_.marked_for_close);

  // Marking is enough to take the circuit out; the lookup fails before circuit_close_all_marked
  // has run.
  circuit_mark_for_close(&relay->base_, END_CIRC_REASON_FINISHED);
  EXPECT_EQ(nullptr, hs_circuitmap_get_rend_circ_relay_side(cookie));
}

TEST_F(HsCircuitMap, RelayIntroductionCircuitsAreListed) {
  or_circuit_t *a = new_relay(CIRCUIT_PURPOSE_INTRO_POINT);
  or_circuit_t *b = new_relay(CIRCUIT_PURPOSE_INTRO_POINT);
  ed25519_public_key_t other = auth_key;
  // Flipping the lowest bit turns 0xA5 into 0xA4. The second circuit needs a key of its own, or
  // registering it would replace the first.
  other.pubkey[0] ^= 1;
  hs_circuitmap_register_intro_circ_v3_relay_side(a, &auth_key);
  hs_circuitmap_register_intro_circ_v3_relay_side(b, &other);
  // A third relay-side entry that the introduction list must leave out, which is why the expected
  // length is 2 and not 3.
  or_circuit_t *rend = new_relay(CIRCUIT_PURPOSE_REND_POINT_WAITING);
  hs_circuitmap_register_rend_circ_relay_side(rend, cookie);
  EXPECT_EQ(a, hs_circuitmap_get_intro_circ_v3_relay_side(&auth_key));
  smartlist_t *all = hs_circuitmap_get_all_intro_circ_relay_side();
  EXPECT_EQ(2, smartlist_len(all));
  EXPECT_TRUE(smartlist_contains(all, a) && smartlist_contains(all, b));
  smartlist_free(all);
}

TEST_F(HsCircuitMap, CircuitsLeaveTheMapWhenClosedFreedOrRepurposed) {
  origin_circuit_t *closed = new_origin(CIRCUIT_PURPOSE_S_INTRO_OPEN);
  hs_circuitmap_register_intro_circ_v3_service_side(closed, &auth_key);
  circuit_mark_for_close(&closed->base_, END_CIRC_REASON_FINISHED);
  EXPECT_EQ(nullptr, closed->base_.hs_token);

  // A freed circuit must not stay reachable: a lookup through it would be
  // a use after free. (Marking already removes it; registering it again
  // leaves only the free to take it out.)
  origin_circuit_t *freed = new_origin(CIRCUIT_PURPOSE_C_ESTABLISH_REND);
  circuit_mark_for_close(&freed->base_, END_CIRC_REASON_FINISHED);
  hs_circuitmap_register_rend_circ_client_side(freed, cookie);
  circuit_close_all_marked();
  // The pointer freed is dangling by now, so the check goes through the cookie and does not touch
  // the circuit.
  EXPECT_EQ(nullptr, hs_circuitmap_get_rend_circ_client_side(cookie));

  origin_circuit_t *moved = new_origin(CIRCUIT_PURPOSE_S_INTRO_OPEN);
  hs_circuitmap_register_intro_circ_v3_service_side(moved, &auth_key);
  circuit_change_purpose(&moved->base_, CIRCUIT_PURPOSE_C_GENERAL);
  EXPECT_EQ(nullptr, moved->base_.hs_token);
  // The old purpose is put back so that a null result proves the circuit left the map; otherwise
  // the purpose filter alone could explain it.
  moved->base_.purpose = CIRCUIT_PURPOSE_S_INTRO_OPEN;
  EXPECT_EQ(nullptr, hs_circuitmap_get_intro_circ_v3_service_side(&auth_key));

  // Re-registering under another token drops the first one.
  origin_circuit_t *again = new_origin(CIRCUIT_PURPOSE_S_INTRO_OPEN);
  hs_circuitmap_register_intro_circ_v3_service_side(again, &auth_key);
  ed25519_public_key_t other = auth_key;
  other.pubkey[31] ^= 1;
  hs_circuitmap_register_intro_circ_v3_service_side(again, &other);
  EXPECT_EQ(nullptr, hs_circuitmap_get_intro_circ_v3_service_side(&auth_key));
  EXPECT_EQ(again, hs_circuitmap_get_intro_circ_v3_service_side(&other));
  // Moving a circuit to another token is no replacement by a rival circuit, so it stays open.
  EXPECT_FALSE(again->base_.marked_for_close);
}

}  // namespace
