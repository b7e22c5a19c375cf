// Test helper: a node list whose nodes can be chosen for circuits. The
// generated relays become the current microdescriptor consensus (so its
// bandwidth weights and parameters apply) and, unless asked otherwise,
// every node gets a microdescriptor with its ntor key and exit policy.
#pragma once

#include <string>
#include <vector>

#include "core/or/policy/exit_policy.h"
#include "feature/nodelist/networkstatus_internal.h"
#include "feature/nodelist/node_fixture.h"
#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/smartlist_core/smartlist_foreach.h"

struct SelectFixture : NodeFixture {
  void TearDown() override {
    networkstatus_current_slot(FLAV_MICRODESC) = nullptr;
    NodeFixture::TearDown();
  }

  // RELAYS as the current consensus: WEIGHTS as its "bandwidth-weights"
  // ("" for none; the default balances the relays), PARAMS appended to
  // its parameters. With MICRODESCS each node gets one.
  networkstatus_t *install_current(const std::vector<dirdocs_relay> &relays,
                                   const char *weights = nullptr,
                                   const std::string &params = "",
                                   bool microdescs = true) {
    dirdocs_netstatus doc = dirdocs_consensus(dirdocs_kind::consensus_md,
                                              auths(), relays, now - 600);
    if (weights)
      doc.bandwidth_weights = weights;
    if (!params.empty())
      doc.params += " " + params;
    networkstatus_t *ns = parse_and_keep(doc);
    networkstatus_current_slot(FLAV_MICRODESC) = ns;
    nodelist_set_consensus(ns);
    if (microdescs) {
      for (const dirdocs_relay &relay : relays)
        add_microdesc(relay);
    }
    return ns;
  }

  // Gives RELAY's node a microdescriptor with its ntor key and policy.
  void add_microdesc(const dirdocs_relay &relay) {
    microdesc_t *md = microdesc(dirdocs_microdesc_digest(relay));
    if (!relay.ntor_key.empty()) {
      md->onion_curve25519_pkey = static_cast<curve25519_public_key_t *>(
          vek_malloc_zero(sizeof(curve25519_public_key_t)));
      memcpy(md->onion_curve25519_pkey->public_key, relay.ntor_key.data(),
             CURVE25519_PUBKEY_LEN);
    }
    md->exit_policy = parse_short_policy(relay.md_policy.c_str());
    md->policy_is_reject_star =
        !md->exit_policy || short_policy_is_reject_star(md->exit_policy);
    EXPECT_NE(nodelist_add_microdesc(md), nullptr) << relay.nickname;
  }

  static const node_t *by_name(const std::string &nickname) {
    return node_get_by_nickname(nickname.c_str(), NNF_NO_WARN_UNNAMED);
  }
  static std::string name_of(const node_t *node) {
    return node ? node_get_nickname(node) : "(none)";
  }
  // The nodes of the node list as a new list.
  static smartlist_t *all_nodes() {
    smartlist_t *list = smartlist_new();
    smartlist_add_all(list, nodelist_get_list());
    return list;
  }
};
