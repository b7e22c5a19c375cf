// Test helper: a router list over a temporary cache directory, fed with
// hand-made descriptors whose texts are plain bytes (the list and its
// stores never parse what they keep), and an "ns" consensus generated to
// list chosen identities and digests. Everything is freed at the end of
// each test.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "app/config/or_options_st.h"
#include "feature/dirparse/ns_parse.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/networkstatus_internal.h"
#include "feature/nodelist/networkstatus_st.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerinfo.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/routerlist.h"
#include "feature/nodelist/routerlist_internal.h"
#include "feature/nodelist/routerlist_st.h"
#include "lib/malloc/malloc.h"
#include "lib/string/printf.h"
#include "lib/wallclock/approx_time.h"
#include "support/dirdocs/dirdocs_netstatus.h"
#include "support/scoped_options.h"
#include "support/temp_dir.h"

constexpr time_t kDay = 86400;

struct RouterListFixture : testing::Test {
  RouterListFixture() : options(dir.path().c_str()) {
    options.get()->UseMicrodescriptors = 0;
    update_approx_time(now);
  }
  ~RouterListFixture() override {
    reset_lists();
    networkstatus_reset_warnings();
  }
  // Frees the router list, the nodes that point at its descriptors and
  // the consensus.
  static void reset_lists() {
    routerlist_free_all();
    nodelist_free_all();
    drop_consensus();
  }
  static void drop_consensus() {
    networkstatus_t *&slot = networkstatus_current_slot(FLAV_NS);
    networkstatus_vote_free_(slot);
    slot = nullptr;
  }

  // Makes this process a directory cache (BridgeRelay).
  void be_cache() { options.get()->BridgeRelay = 1; }

  static std::string bytes(uint8_t fill, size_t n = 20) {
    return std::string(n, char(fill));
  }

  // A descriptor of identity ID (all bytes ID) with descriptor digest
  // DESC, published at PUBLISHED; its entry is "@source test\n" and a
  // text naming both.
  routerinfo_t *make_ri(uint8_t id, uint8_t desc, time_t published,
                        uint8_t purpose = ROUTER_PURPOSE_GENERAL) {
    auto *ri =
        static_cast<routerinfo_t *>(vek_malloc_zero(sizeof(routerinfo_t)));
    signed_descriptor_t *sd = &ri->cache_info;
    memset(sd->identity_digest, id, DIGEST_LEN);
    memset(sd->signed_descriptor_digest, desc, DIGEST_LEN);
    sd->published_on = published;
    sd->routerlist_index = -1;
    const std::string annotations = "@source test\n";
    const std::string text = "router relay" + std::to_string(id) +
                             " 192.0.2." + std::to_string(id) +
                             " 9001 0 0\ndigest " + std::to_string(desc) +
                             " published " + std::to_string(published) +
                             "\n";
    const std::string body = annotations + text;
    sd->signed_descriptor_body = vek_strdup(body.c_str());
    sd->annotations_len = annotations.size();
    sd->signed_descriptor_len = text.size();
    ri->nickname = vek_strdup(("relay" + std::to_string(id)).c_str());
    ri->platform = vek_strdup("Vek 0.1.0");
    vek_addr_parse(&ri->ipv4_addr, ("192.0.2." + std::to_string(id)).c_str());
    ri->ipv4_orport = 9001;
    vek_addr_make_null(&ri->ipv6_addr, AF_INET6);
    ri->cert_expiration_time = INT64_MAX;
    ri->purpose = purpose;
    return ri;
  }
  // RI's entry (annotations and text) as it must appear in a file.
  static std::string entry_of(const routerinfo_t *ri) {
    const signed_descriptor_t *sd = &ri->cache_info;
    return std::string(sd->signed_descriptor_body,
                       sd->annotations_len + sd->signed_descriptor_len);
  }

  // Installs an "ns" consensus valid from VALID_AFTER listing each
  // (identity, descriptor digest) pair, bytes all of one value; client
  // and server version lists as given.
  networkstatus_t *install_consensus(
      const std::vector<std::pair<uint8_t, uint8_t>> &listed,
      time_t valid_after = 0, const std::string &versions = "0.1.0,0.1.1") {
    std::vector<std::pair<std::string, std::string>> raw;
    for (const auto &[id, desc] : listed)
      raw.emplace_back(bytes(id), bytes(desc));
    return install_consensus_of(raw, valid_after, versions);
  }
  // The same with raw 20-byte digests.
  networkstatus_t *install_consensus_of(
      const std::vector<std::pair<std::string, std::string>> &listed,
      time_t valid_after = 0, const std::string &versions = "0.1.0,0.1.1") {
    if (!valid_after)
      valid_after = now - 600;
    std::vector<dirdocs_relay> relays =
        dirdocs_make_relays(std::max<size_t>(listed.size(), 1), 7, now);
    relays.resize(listed.size());
    for (size_t i = 0; i < listed.size(); ++i) {
      relays[i].identity = listed[i].first;
      relays[i].descriptor_digest = listed[i].second;
    }
    std::sort(relays.begin(), relays.end(),
              [](const dirdocs_relay &a, const dirdocs_relay &b) {
                return a.identity < b.identity;
              });
    static const std::vector<dirdocs_authority> auths =
        dirdocs_make_authorities(1, 43);
    dirdocs_netstatus doc = dirdocs_consensus(dirdocs_kind::consensus_ns,
                                              auths, relays, valid_after);
    doc.client_versions = doc.server_versions = versions;
    const std::string text = dirdocs_render(doc);
    networkstatus_t *ns = networkstatus_parse_vote_from_string(
        text.data(), text.size(), nullptr, NS_TYPE_CONSENSUS);
    EXPECT_NE(ns, nullptr);
    networkstatus_t *&slot = networkstatus_current_slot(FLAV_NS);
    networkstatus_vote_free_(slot);
    slot = ns;
    return ns;
  }

  routerlist_t *rl() { return router_get_routerlist(); }
  int n_routers() { return smartlist_len(rl()->routers); }
  int n_old() { return smartlist_len(rl()->old_routers); }

  const time_t now = time(nullptr);
  temp_dir dir;
  scoped_options options;
};
