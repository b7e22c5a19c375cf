// Layer-two guards over generated consensuses at a set clock: filling the
// set once directory information suffices (also when the descriptors come
// after the consensus, while circuits want a second hop), keeping a full
// set as it is, replacing relays that lost a flag or left, expiry, NEWNYM,
// the lifetime bounds and whether the feature is on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/config/or_options_st.h"
#include "core/or/circuit/circuitbuild.h"
#include "core/or/circuit/circuitbuild_path_internal.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "feature/client/entrynodes.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/routerlist.h"
#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/malloc/malloc.h"
#include "feature/nodelist/routerset.h"
#include "feature/nodelist/routerstatus_st.h"
#include "guard_fixture.h"
#include "support/log_capture.h"

namespace {

struct Layer2Guards : GuardFixture {
  void SetUp() override {
    log_capture install_logging;  // the log lock, for tests run alone
    GuardFixture::SetUp();
  }
  void TearDown() override {
    circuit_free_all();
    GuardFixture::TearDown();
  }

  // A live network of 12 Stable and Fast guards with PARAMS.
  void network(const std::string &params = "") {
    relays = relays_with_guards(12, 12);
    live(relays, params);
  }
  // RELAYS with PARAMS become the live consensus, and directory
  // information is judged again.
  void live(const std::vector<dirdocs_relay> &list,
            const std::string &params = "") {
    go_live(list, params);
    // Second hops must be able to take an ntor handshake.
    for (const dirdocs_relay &r : list) {
      routerinfo_t *ri = node_get_mutable_by_id(r.identity.data())->ri;
      ri->onion_curve25519_pkey = static_cast<curve25519_public_key_t *>(
          vek_malloc_zero(sizeof(curve25519_public_key_t)));
      ri->onion_curve25519_pkey->public_key[0] = 1;
    }
    router_dir_info_changed();
  }
  // The relays (by position) that the layer-two set names.
  std::vector<size_t> members() const {
    std::vector<size_t> out;
    const routerset_t *set = get_layer2_guards();
    for (size_t i = 0; set && i < relays.size(); ++i)
      if (routerset_contains_node(set, node_get_by_id(relays[i].identity.data())))
        out.push_back(i);
    return out;
  }
  void set_clock(time_t when) { update_approx_time(when); }
};

TEST_F(Layer2Guards, ChosenOnlyOnceDirectoryInformationSuffices) {
  log_capture logs;
  EXPECT_EQ(nullptr, get_layer2_guards());  // no consensus yet
  EXPECT_FALSE(logs.has("to Layer2 routerset"));
  network();
  maintain_layer2_guards();
  EXPECT_TRUE(logs.has("Adding 4 guards to Layer2 routerset"))
      << get_dir_info_status_string();
  EXPECT_EQ(4, logs.count("Adding Layer2 guard "));
  EXPECT_EQ(4u, members().size());
}

TEST_F(Layer2Guards, ConsensusBeforeDescriptorsFillsTheSetWhenTheyArrive) {
  ASSERT_EQ(0, crypto_early_init());  // circuits draw padding countdowns
  relays = relays_with_guards(12, 12);
  // A fresh network: the consensus comes first and its pass finds no
  // descriptor to choose from.
  networkstatus_t *ns = consensus(relays);
  networkstatus_current_slot(FLAV_NS) = ns;
  nodelist_set_consensus(ns);
  router_dir_info_changed();
  maintain_layer2_guards();
  EXPECT_EQ(nullptr, get_layer2_guards());
  // An onion-service circuit wanting its second hop meanwhile just fails
  // the hop, with no bug report.
  origin_circuit_t *circ = origin_circuit_init(
      CIRCUIT_PURPOSE_C_ESTABLISH_REND, LAUNCH_IS_INTERNAL);
  {
    log_capture logs;
    EXPECT_EQ(nullptr,
              choose_good_middle_server(circ, circ->base_.purpose,
                                        circ->build_state, nullptr, 1));
    EXPECT_FALSE(logs.has("Non-fatal assertion"));
    EXPECT_TRUE(logs.has("No layer-two guards yet"));
  }
  // The descriptors arrive: the set is filled as soon as the directory
  // information is judged sufficient, before any circuit asks for it.
  live(relays);
  {
    log_capture logs;
    ASSERT_TRUE(router_have_minimum_dir_info()) << get_dir_info_status_string();
    EXPECT_TRUE(logs.has("Adding 4 guards to Layer2 routerset"));
    EXPECT_EQ(4, logs.count("Adding Layer2 guard "));
  }
  const std::vector<size_t> chosen = members();
  ASSERT_EQ(4u, chosen.size());
  log_capture logs;
  const node_t *second = choose_good_middle_server(
      circ, circ->base_.purpose, circ->build_state, nullptr, 1);
  ASSERT_NE(nullptr, second);
  EXPECT_TRUE(routerset_contains_node(get_layer2_guards(), second));
  EXPECT_FALSE(logs.has("Non-fatal assertion"));
}

TEST_F(Layer2Guards, FullSetIsKeptAsItStands) {
  network();
  const routerset_t *before = get_layer2_guards();
  const std::vector<size_t> chosen = members();
  log_capture logs;
  maintain_layer2_guards();
  EXPECT_EQ(before, get_layer2_guards());
  EXPECT_EQ(chosen, members());
  EXPECT_FALSE(logs.has("to Layer2 routerset"));
  EXPECT_FALSE(logs.has("Layer2 guard"));
}

TEST_F(Layer2Guards, RelaysThatLostAFlagOrLeftAreReplacedAtOnce) {
  struct row_t {
    const char *name;
    bool leaves;  // else it loses Fast
    const char *want;
  };
  const row_t rows[] = {
      {"lost Fast", false, "Removing unsuitable Layer2 guard"},
      {"left the consensus", true, "Removing missing Layer2 guard"},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    network();
    purge_vanguards_lite();
    const size_t gone = members().at(0);
    std::vector<dirdocs_relay> next = relays;
    if (row.leaves)
      next.erase(next.begin() + long(gone));
    else
      next[gone].flags = {"Running", "Stable", "Valid", "V2Dir"};
    live(next);
    log_capture logs;
    maintain_layer2_guards();
    EXPECT_TRUE(logs.has(row.want));
    EXPECT_TRUE(logs.has("Adding 1 guards to Layer2 routerset"));
    const std::vector<size_t> now_chosen = members();
    EXPECT_EQ(4u, now_chosen.size());
    for (size_t i : now_chosen)
      EXPECT_NE(gone, i);
  }
}

TEST_F(Layer2Guards, ExpiredRecordLeavesTheSetEvenWhenEnoughRemain) {
  // One guard living 100 s, then a second chosen 50 s later.
  network("guard-hs-l2-lifetime-max=101 guard-hs-l2-lifetime-min=100 "
          "guard-hs-l2-number=1");
  maintain_layer2_guards();
  ASSERT_EQ(1u, members().size());
  const size_t first = members()[0];
  set_clock(now + 50);
  live(relays, "guard-hs-l2-lifetime-max=101 guard-hs-l2-lifetime-min=100 "
               "guard-hs-l2-number=2");
  maintain_layer2_guards();
  ASSERT_EQ(2u, members().size());
  // The first expires while one guard is all the network now wants.
  set_clock(now + 120);
  live(relays, "guard-hs-l2-number=1");
  log_capture logs;
  maintain_layer2_guards();
  EXPECT_TRUE(logs.has("Removing expired Layer2 guard"));
  EXPECT_FALSE(logs.has("to Layer2 routerset"));
  const std::vector<size_t> left = members();
  ASSERT_EQ(1u, left.size());
  EXPECT_NE(first, left[0]);
}

TEST_F(Layer2Guards, NewnymChoosesAFreshSet) {
  network();
  const routerset_t *before = get_layer2_guards();
  ASSERT_NE(nullptr, before);
  log_capture logs;
  purge_vanguards_lite();
  EXPECT_TRUE(logs.has("Adding 4 guards to Layer2 routerset"));
  EXPECT_EQ(4u, members().size());
  // Without directory information the old set is forgotten all the same.
  options.get()->DisableNetwork = 1;  // directory fetches wait
  purge_vanguards_lite();
  EXPECT_EQ(nullptr, get_layer2_guards());
  // Back on the network, the next request chooses the set at once.
  options.get()->DisableNetwork = 0;
  EXPECT_EQ(4u, members().size());
}

TEST_F(Layer2Guards, EqualLifetimeBoundsAreABugPerGuard) {
  network("guard-hs-l2-lifetime-max=500 guard-hs-l2-lifetime-min=500 "
          "guard-hs-l2-number=3");
  log_capture logs;
  maintain_layer2_guards();
  EXPECT_EQ(3, logs.count("Non-fatal assertion !(min >= max) failed in"));
  EXPECT_EQ(3u, members().size());
  // Each lives exactly 500 s: all gone at once, three new ones chosen.
  set_clock(now + 499);
  logs.clear();
  maintain_layer2_guards();
  EXPECT_FALSE(logs.has("Layer2 guard"));
  set_clock(now + 500);
  maintain_layer2_guards();
  EXPECT_EQ(3, logs.count("Removing expired Layer2 guard"));
}

TEST_F(Layer2Guards, EnabledByTheOptionElseTheNetwork) {
  struct row_t {
    const char *name;
    int option;
    const char *params;
    bool want;
  };
  const row_t rows[] = {
      {"off", 0, "", false},
      {"on", 1, "vanguards-lite-enabled=0", true},
      {"auto, network default", -1, "", true},
      {"auto, network says no", -1, "vanguards-lite-enabled=0", false},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    network(row.params);
    options.get()->VanguardsLiteEnabled = row.option;
    EXPECT_EQ(row.want, vanguards_lite_is_enabled());
  }
  log_capture logs;
  options.get()->VanguardsLiteEnabled = 7;
  EXPECT_TRUE(vanguards_lite_is_enabled());
  EXPECT_TRUE(logs.has("options->VanguardsLiteEnabled == 1"));
}

}  // namespace
