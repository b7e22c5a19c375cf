// Test helper: a node list fed by generated consensuses and hand-made
// descriptors and microdescriptors, freed (with the documents) at the end
// of each test.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "core/or/policy/policies.h"
#include "feature/dirparse/ns_parse.h"
#include "feature/nodelist/microdesc.h"
#include "feature/nodelist/microdesc_st.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerinfo.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/routerstatus_st.h"
#include "feature/nodelist/vekcert.h"
#include "lib/encoding/binascii.h"
#include "lib/malloc/malloc.h"
#include "support/dirdocs/dirdocs_netstatus.h"
#include "support/scoped_options.h"
#include "support/temp_dir.h"

// RAW (a 20-byte identity) as 40 upper-case hex digits.
inline std::string hex(const std::string &raw) {
  char out[2 * DIGEST_LEN + 1];
  base16_encode(out, sizeof(out), raw.data(), raw.size());
  return out;
}

struct NodeFixture : testing::Test {
  void TearDown() override {
    nodelist_free_all();
    microdesc_free_all();
    for (routerinfo_t *ri : descriptors)
      routerinfo_free_(ri);
    for (microdesc_t *md : microdescs) {
      md->held_by_nodes = 0;
      microdesc_free_(md);
    }
    for (networkstatus_t *ns : consensuses)
      networkstatus_vote_free_(ns);
  }

  // COUNT generated relays, renamed "relay<position>" in identity order.
  std::vector<dirdocs_relay> make_relays(size_t count, uint64_t seed) const {
    std::vector<dirdocs_relay> relays = dirdocs_make_relays(count, seed, now);
    for (size_t i = 0; i < relays.size(); ++i)
      relays[i].nickname = "relay" + std::to_string(i);
    return relays;
  }

  static const std::vector<dirdocs_authority> &auths() {
    static const std::vector<dirdocs_authority> all =
        dirdocs_make_authorities(1, 41);
    return all;
  }

  // A parsed consensus of KIND listing RELAYS, kept until the end.
  networkstatus_t *consensus(const std::vector<dirdocs_relay> &relays,
                             const std::string &params = "",
                             dirdocs_kind kind = dirdocs_kind::consensus_ns) {
    dirdocs_netstatus doc =
        dirdocs_consensus(kind, auths(), relays, now - 600);
    if (!params.empty())
      doc.params += " " + params;
    return parse_and_keep(doc);
  }
  // DOC rendered and parsed, kept until the end.
  networkstatus_t *parse_and_keep(const dirdocs_netstatus &doc) {
    const std::string text = dirdocs_render(doc);
    networkstatus_t *ns = networkstatus_parse_vote_from_string(
        text.data(), text.size(), nullptr, NS_TYPE_CONSENSUS);
    EXPECT_NE(ns, nullptr);
    consensuses.push_back(ns);
    return ns;
  }
  // Installs a consensus of RELAYS into the node list.
  networkstatus_t *install(const std::vector<dirdocs_relay> &relays,
                           const std::string &params = "") {
    networkstatus_t *ns = consensus(relays, params);
    nodelist_set_consensus(ns);
    return ns;
  }

  // A descriptor named NICKNAME with IDENTITY (20 bytes) at IPV4:OR_PORT.
  routerinfo_t *descriptor(const std::string &nickname,
                           const std::string &identity,
                           const char *ipv4 = "192.0.2.1",
                           uint16_t or_port = 9001) {
    auto *ri = static_cast<routerinfo_t *>(vek_malloc_zero(sizeof(routerinfo_t)));
    memcpy(ri->cache_info.identity_digest, identity.data(), DIGEST_LEN);
    ri->nickname = vek_strdup(nickname.c_str());
    ri->platform = vek_strdup("Vek 0.1.0");
    vek_addr_parse(&ri->ipv4_addr, ipv4);
    ri->ipv4_orport = or_port;
    vek_addr_make_null(&ri->ipv6_addr, AF_INET6);
    ri->cache_info.routerlist_index = -1;
    descriptors.push_back(ri);
    return ri;
  }
  // Gives RI an Ed25519 identity whose bytes are all FILL.
  static void set_ed_id(routerinfo_t *ri, uint8_t fill) {
    auto *cert = static_cast<vek_cert_t *>(vek_malloc_zero(sizeof(vek_cert_t)));
    memset(cert->signing_key.pubkey, fill, sizeof(cert->signing_key.pubkey));
    ri->cache_info.signing_key_cert = cert;
  }
  microdesc_t *microdesc(const std::string &digest) {
    auto *md = static_cast<microdesc_t *>(vek_malloc_zero(sizeof(microdesc_t)));
    memcpy(md->digest, digest.data(), DIGEST256_LEN);
    vek_addr_make_null(&md->ipv6_addr, AF_INET6);
    microdescs.push_back(md);
    return md;
  }
  // Appends the entry as POLICY TEXT to RI's exit policy.
  static void add_policy(routerinfo_t *ri, const char *text) {
    append_exit_policy_string(&ri->exit_policy, text);
  }

  const time_t now = time(nullptr);
  temp_dir dir;  // the cache directory a microdescriptor consensus reads
  scoped_options options{dir.path().c_str()};
  std::vector<networkstatus_t *> consensuses;
  std::vector<routerinfo_t *> descriptors;
  std::vector<microdesc_t *> microdescs;
};
