// Test fixture of the consensus computation: N generated authorities
// configured as this process's v3 authorities (their certificates
// stored), generated relays, and helpers that render each authority's vote
// over a chosen set of relays, parse the votes and compute the consensus
// of either flavour signed by the first authority.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dirauth_fixture.h"
#include "feature/dirauth/dirvote.h"
#include "feature/dirparse/ns_parse.h"
#include "feature/nodelist/authcert.h"
#include "feature/nodelist/dirlist.h"
#include "feature/nodelist/networkstatus.h"
#include "lib/container/smartlist.h"
#include "lib/malloc/malloc.h"
#include "support/dirdocs/dirdocs_netstatus.h"
#include "lib/smartlist_core/smartlist_foreach.h"

struct consensus_fixture : dirauth_fixture {
  // Sets up N_AUTHS authorities, of which the first N_CONFIGURED are
  // configured, and N_RELAYS relays. The authorities' fresh keys are
  // handed out in identity order, so that "auth0" comes first wherever
  // authorities are sorted by identity.
  void make(int n_auths, size_t n_relays, int n_configured = -1) {
    auths = dirdocs_make_authorities(n_auths, 64);
    std::vector<std::unique_ptr<test_authority>> keys;
    for (dirdocs_authority &a : auths)
      keys.push_back(std::move(a.keys));
    std::sort(keys.begin(), keys.end(), [](const auto &a, const auto &b) {
      return a->id_digest() < b->id_digest();
    });
    for (size_t i = 0; i < auths.size(); ++i)
      auths[i].keys = std::move(keys[i]);
    dirdocs_add_trusted_dir_servers(
        auths, size_t(n_configured < 0 ? n_auths : n_configured));
    EXPECT_EQ(0, trusted_dirs_load_certs_from_string(
                     dirdocs_cached_certs(auths, now).c_str(),
                     TRUSTED_DIRS_CERTS_SRC_FROM_STORE, 0, nullptr));
    relays = dirdocs_make_relays(n_relays, 64, now);
    valid_after = now - now % 3600 + 3600;
  }
  void TearDown() override {
    clear_votes();
    smartlist_free(votes);
    clear_dir_servers();
    authcert_free_all();
    dirauth_fixture::TearDown();
  }
  // Authority I's vote over RELAYS, changed by CHANGE; parsed and kept.
  void add_vote(size_t i, const std::vector<dirdocs_relay> &rs,
                const std::function<void(dirdocs_netstatus *)> &change = {}) {
    dirdocs_netstatus doc = dirdocs_vote(auths[i], rs, valid_after);
    doc.consensus_methods = "32 33 34 35 36 37 38";
    for (dirdocs_relay &r : doc.relays)
      r.md_methods = "32,33,34,35,36,37,38";
    if (change)
      change(&doc);
    const std::string text = dirdocs_render(doc);
    networkstatus_t *v = networkstatus_parse_vote_from_string(
        text.data(), text.size(), nullptr, NS_TYPE_VOTE);
    ASSERT_NE(nullptr, v) << text;
    smartlist_add(votes, v);
  }
  // Votes of the first N authorities over every relay.
  void add_votes(size_t n,
                 const std::function<void(size_t, dirdocs_netstatus *)>
                     &change = {}) {
    for (size_t i = 0; i < n; ++i)
      add_vote(i, relays, [&](dirdocs_netstatus *d) {
        if (change)
          change(i, d);
      });
  }
  void clear_votes() {
    for (networkstatus_t *v : smartlist_items<networkstatus_t>(votes))
      networkstatus_vote_free_(v);
    smartlist_clear(votes);
  }
  // The consensus of FLAVOR, signed by authority SIGNER; "" when none.
  std::string compute(consensus_flavor_t flavor = FLAV_NS, size_t signer = 0) {
    const int n = get_n_authorities(V3_DIRINFO);
    char *text = networkstatus_compute_consensus(
        votes, n, auths[signer].keys->identity(),
        auths[signer].keys->signing(), nullptr, nullptr, flavor);
    std::string out = text ? text : "";
    vek_free(text);
    return out;
  }
  static networkstatus_t *parse(const std::string &text) {
    return networkstatus_parse_vote_from_string(text.data(), text.size(),
                                                nullptr, NS_TYPE_CONSENSUS);
  }
  // The line of TEXT starting with PREFIX (without its newline), or "".
  static std::string line_of(const std::string &text,
                             const std::string &prefix) {
    size_t at = text.starts_with(prefix) ? 0 : text.find("\n" + prefix);
    if (at == std::string::npos)
      return "";
    if (at)
      ++at;
    return text.substr(at, text.find('\n', at) - at);
  }

  std::vector<dirdocs_authority> auths;
  std::vector<dirdocs_relay> relays;
  time_t valid_after = 0;
  smartlist_t *votes = smartlist_new();
};
