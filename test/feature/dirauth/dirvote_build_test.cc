// Our own vote built from twenty relays' descriptors: its lines in order,
// a signature an outside RSA implementation accepts over exactly the
// signed region, the "m" lines of the method ranges, and the text parsing
// back.
#include "feature/dirauth/dirvote_build.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/config/files_test_util.h"
#include "app/config/or_options_st.h"
#include "feature/dirauth/dirauth_options.h"
#include "feature/dirparse/authcert_parse.h"
#include "feature/dirparse/ns_parse.h"
#include "feature/nodelist/authcert.h"
#include "feature/nodelist/authority_cert_st.h"
#include "feature/nodelist/microdesc.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerlist.h"
#include "lib/confmgt/confmgt.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/encoding/confline.h"
#include "lib/wallclock/approx_time.h"
#include "support/authcert_maker.h"
#include "support/dirdocs/dirdocs_routerdesc.h"
#include "support/raw_rsa.h"
#include "support/siphash_key.h"

namespace {

constexpr int kRelays = 20;

struct BuildVote : scratch_options_fixture {
  void SetUp() override {
    scratch_options_fixture::SetUp();
    test_install_siphash_key();
    crypto_early_init();
    options->AuthoritativeDirectory = options->V3AuthoritativeDirectory = 1;
    vek_free(options->Nickname);
    options->Nickname = vek_strdup("auth0");
    options->ContactInfo = vek_strdup("auth0 <auth0@example.invalid>");
    config_line_append(&options->Address, "Address", "198.51.100.7");
    mgr = config_mgr_new(&dirauth_options_fmt);
    config_mgr_freeze(mgr);
    d_options = static_cast<dirauth_options_t *>(config_new(mgr));
    config_init(mgr, d_options);
    dirauth_set_options(d_options);
    now = time(nullptr);
    update_approx_time(now);
    cert = authority_cert_parse_from_string(
        make_authcert(auth).c_str(), 0, nullptr);
    ASSERT_NE(nullptr, cert);
  }
  void TearDown() override {
    authority_cert_free(cert);
    routerlist_free_all();
    nodelist_free_all();
    microdesc_free_all();
    dirauth_options_forget();
    config_free(mgr, d_options);
    config_mgr_free(mgr);
    scratch_options_fixture::TearDown();
  }
  // Adds COUNT relays (descriptors signed "Vek 0.4.9.18 on Linux") to the
  // router list.
  void add_relays(int count, bool with_tap = true) {
    for (int i = 0; i < count; ++i) {
      auto keys = std::make_unique<dirdocs_relay_keys>();
      dirdocs_routerdesc_fields f;
      f.nickname = "relay" + std::to_string(i);
      f.platform = "Vek 0.4.9.18 on Linux";
      f.published = now - 600;
      f.with_tap = with_tap;
      const std::string desc = dirdocs_routerdesc(*keys, f);
      ASSERT_EQ(1, router_load_routers_from_string(desc.c_str(), nullptr,
                                                   SAVED_NOWHERE, nullptr, 0,
                                                   nullptr));
      relays.push_back(std::move(keys));
    }
  }
  std::string build() {
    char *text = dirvote_build_own_vote(options, auth.signing(), cert, now);
    EXPECT_NE(nullptr, text);
    std::string out = text ? text : "";
    vek_free(text);
    return out;
  }
  config_mgr_t *mgr = nullptr;
  dirauth_options_t *d_options = nullptr;
  test_authority auth;
  authority_cert_t *cert = nullptr;
  time_t now = 0;
  std::vector<std::unique_ptr<dirdocs_relay_keys>> relays;
};

// The keywords of TEXT's lines in order, each once per run.
std::vector<std::string> keyword_runs(const std::string &text) {
  std::vector<std::string> out;
  size_t pos = 0;
  bool in_object = false;
  while (pos < text.size()) {
    const size_t eol = text.find('\n', pos);
    const std::string line = text.substr(pos, eol - pos);
    pos = eol + 1;
    if (line.starts_with("-----BEGIN")) {
      in_object = true;
      continue;
    }
    if (line.starts_with("-----END")) {
      in_object = false;
      continue;
    }
    if (in_object)
      continue;
    const std::string kw = line.substr(0, line.find(' '));
    if (out.empty() || out.back() != kw)
      out.push_back(kw);
  }
  return out;
}

TEST_F(BuildVote, TwentyRelaysInOrderSignedAndParsedBack) {
  add_relays(kRelays);
  const std::string vote = build();
  ASSERT_FALSE(vote.empty());

  const std::vector<std::string> header = {
      "network-status-version", "vote-status", "consensus-methods",
      "published", "valid-after", "fresh-until", "valid-until",
      "voting-delay", "recommended-relay-protocols",
      "recommended-client-protocols", "required-relay-protocols",
      "required-client-protocols", "known-flags", "flag-thresholds",
      "params", "dir-source", "contact", "dir-key-certificate-version"};
  const std::vector<std::string> runs = keyword_runs(vote);
  ASSERT_GT(runs.size(), header.size());
  EXPECT_EQ(header, std::vector<std::string>(runs.begin(),
                                             runs.begin() + header.size()));
  EXPECT_EQ("directory-signature", runs.back());
  EXPECT_EQ("directory-footer", runs[runs.size() - 2]);
  EXPECT_NE(std::string::npos, vote.find("\nparams \n"))
      << "no ConsensusParams: an empty params line";
  EXPECT_NE(std::string::npos, vote.find("\nconsensus-methods 32 33 34 35 36 "
                                         "37 38\n"));

  networkstatus_t *ns = networkstatus_parse_vote_from_string(
      vote.data(), vote.size(), nullptr, NS_TYPE_VOTE);
  ASSERT_NE(nullptr, ns);
  EXPECT_EQ(kRelays, smartlist_len(ns->routerstatus_list));
  networkstatus_vote_free(ns);

  // Method 38 writes the fixed onion key, so its microdescriptor never
  // equals another range's: each relay has its own "m 38" line.
  size_t m38 = 0;
  for (size_t p = vote.find("\nm "); p != std::string::npos;
       p = vote.find("\nm ", p + 1))
    m38 += vote.compare(p, 6, "\nm 38 ") == 0;
  EXPECT_EQ(size_t(kRelays), m38);
  // Methods 32 to 36 give the same microdescriptor (a TAP key, no
  // family), 37 drops the TAP key: three lines per relay.
  size_t m32 = 0, m37 = 0;
  for (size_t p = vote.find("\nm "); p != std::string::npos;
       p = vote.find("\nm ", p + 1)) {
    m32 += vote.compare(p, 18, "\nm 32,33,34,35,36 ") == 0;
    m37 += vote.compare(p, 6, "\nm 37 ") == 0;
  }
  EXPECT_EQ(size_t(kRelays), m32);
  EXPECT_EQ(size_t(kRelays), m37);
  EXPECT_NE(std::string::npos, vote.find("\nv Vek 0.4.9.18\n"));

  // The signature, judged by OpenSSL: the SHA-1 of everything through
  // "directory-signature " opens out of the block with the signing key.
  const size_t sig_at = vote.rfind("directory-signature ");
  const size_t signed_len = sig_at + strlen("directory-signature ");
  char digest[DIGEST_LEN];
  crypto_digest(digest, vote.data(), signed_len);
  const std::string block = vote.substr(vote.find("-----BEGIN SIGNATURE",
                                                  sig_at));
  EXPECT_EQ(std::string(digest, DIGEST_LEN),
            openssl_recover_raw(auth.signing(), armoured_body(block)));
  EXPECT_NE(std::string::npos,
            vote.find("directory-signature " + auth.id_hex() + " " +
                      auth.sk_hex() + "\n"));
}

TEST_F(BuildVote, MethodRangesFollowTheOptionsAndTheKeys) {
  add_relays(1, false);
  std::string vote = build();
  EXPECT_EQ(std::string::npos, vote.find("\nm 32")) << "no TAP key: no 32-35";
  EXPECT_EQ(std::string::npos, vote.find("\nm 35"));
  EXPECT_NE(std::string::npos, vote.find("\nm 36"));

  options->AuthDirSupport048Clients = 1;
  routerlist_free_all();
  nodelist_free_all();
  add_relays(1);
  vote = build();
  EXPECT_NE(std::string::npos, vote.find("\nconsensus-methods 32 33 34 35\n"));
  EXPECT_NE(std::string::npos, vote.find("\nm 32,33,34,35 sha256="));
  EXPECT_EQ(std::string::npos, vote.find("\nm 36"));
  EXPECT_EQ(std::string::npos, vote.find("\nm 38"));
}

}  // namespace
