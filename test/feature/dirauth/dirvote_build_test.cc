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

#include "dirauth_fixture.h"
#include "app/config/or_options_st.h"
#include "feature/dirauth/dirauth_options.h"
#include "feature/dirauth/bwauth.h"
#include "feature/dirauth/shared_random_state.h"
#include "feature/dirparse/authcert_parse.h"
#include "feature/dirparse/ns_parse.h"
#include "feature/hs/shared_random_srv.h"
#include "feature/nodelist/authcert.h"
#include "feature/nodelist/authority_cert_st.h"
#include "feature/nodelist/microdesc.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/routerlist.h"
#include "lib/confmgt/confmgt.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_format.h"
#include "lib/encoding/time_fmt.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/encoding/confline.h"
#include "lib/wallclock/approx_time.h"
#include "support/authcert_maker.h"
#include "support/dirdocs/dirdocs_routerdesc.h"
#include "support/raw_rsa.h"
#include "support/siphash_key.h"

namespace {

// Builds this authority's own vote from real signed descriptors and checks the resulting text.
// Each test loads relays into the global router list, sets options or input files, and calls
// build, which collects the vote into an object, then formats and signs it. Checks run on the text
// itself, through helpers that reduce it to keywords or cut out one relay's entry, and in places
// on what the parser reads back. Since the router list, node list and bandwidth cache are global,
// a test that changes its relays midway must empty the lists first.
constexpr int kRelays = 20;

// Adds to the authority fixture a nickname, a contact, an address, and a certificate made from the
// keys in auth. The certificate and the signing key passed to build have to come from the same
// auth, because the vote embeds the one and is signed with the other.
struct BuildVote : dirauth_fixture {
  void SetUp() override {
    dirauth_fixture::SetUp();
    // The scratch options may already hold a nickname, which would leak if it were simply
    // overwritten.
    vek_free(options->Nickname);
    options->Nickname = vek_strdup("auth0");
    options->ContactInfo = vek_strdup("auth0 <auth0@example.invalid>");
    config_line_append(&options->Address, "Address", "198.51.100.7");
    options->DirAllowPrivateAddresses = 1;  // the relays are on loopback
    cert = authority_cert_parse_from_string(
        make_authcert(auth).c_str(), 0, nullptr);
    ASSERT_NE(nullptr, cert);
  }
  void TearDown() override {
    authority_cert_free(cert);
    // These lists and the bandwidth cache belong to the process, not to the fixture; relays left
    // in them would turn up in the next test's vote.
    routerlist_free_all();
    nodelist_free_all();
    microdesc_free_all();
    dirserv_clear_measured_bw_cache();
    dirauth_fixture::TearDown();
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
      // The loader returns how many descriptors it accepted, so 1 means this one parsed and was
      // taken. A failed assertion leaves only this helper, and the calling test goes on.
      ASSERT_EQ(1, router_load_routers_from_string(desc.c_str(), nullptr,
                                                   SAVED_NOWHERE, nullptr, 0,
                                                   nullptr));
      relays.push_back(std::move(keys));
    }
  }
  // Adds one relay of KEYS (kept by the caller) with FIELDS.
  void add_relay(const dirdocs_relay_keys &keys, dirdocs_routerdesc_fields f) {
    // FIELDS is a copy, so filling in the time and the platform does not change the caller's
    // struct. A zero time becomes ten minutes ago; the platform is replaced whatever the caller
    // set.
    if (!f.published)
      f.published = now - 600;
    f.platform = "Vek 0.4.9.18 on Linux";
    const std::string desc = dirdocs_routerdesc(keys, f);
    ASSERT_EQ(1, router_load_routers_from_string(desc.c_str(), nullptr,
                                                 SAVED_NOWHERE, nullptr, 0,
                                                 nullptr));
  }
  std::string build() {
    own_vote_t *vote = dirserv_generate_networkstatus_vote_obj(
        options, auth.signing(), cert, now);
    // Formatting is skipped when no vote object could be made. Either failure is recorded by the
    // expectation below and gives an empty string, so callers can search the result without a null
    // check.
    char *text = vote ? format_networkstatus_vote(auth.signing(), vote)
                      : nullptr;
    own_vote_free(vote);
    EXPECT_NE(nullptr, text);
    std::string out = text ? text : "";
    vek_free(text);
    return out;
  }
  test_authority auth;
  authority_cert_t *cert = nullptr;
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
    // Lines inside an armoured block are base64, whose first word would otherwise be taken for a
    // keyword.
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
    // Only neighbouring repeats are merged: two "m" lines in a row count once, but "r" appears
    // again for the next relay.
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
  // Makes sure there are more than the 18 header keywords, so that both the slice and the look at
  // the last two runs stay inside the vector.
  ASSERT_GT(runs.size(), header.size());
  EXPECT_EQ(header, std::vector<std::string>(runs.begin(),
                                             runs.begin() + header.size()));
  EXPECT_EQ("directory-signature", runs.back());
  EXPECT_EQ("directory-footer", runs[runs.size() - 2]);
  // The line keeps the space after its keyword even when there are no parameters to list.
  EXPECT_NE(std::string::npos, vote.find("\nparams \n"))
      << "no ConsensusParams: an empty params line";
  EXPECT_NE(std::string::npos, vote.find("\nconsensus-methods 32 33 34 35 36 "
                                         "37 38\n"));

  // Reads the text back with the vote parser, so a line that merely looks right but breaks the
  // format is caught here.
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
    // The lengths given to compare must equal those of the literals: "\nm 32,33,34,35,36 " is 18
    // characters, "\nm 37 " is 6. The closing space keeps a longer method list from matching.
    m32 += vote.compare(p, 18, "\nm 32,33,34,35,36 ") == 0;
    m37 += vote.compare(p, 6, "\nm 37 ") == 0;
  }
  EXPECT_EQ(size_t(kRelays), m32);
  EXPECT_EQ(size_t(kRelays), m37);
  EXPECT_NE(std::string::npos, vote.find("\nv Vek 0.4.9.18\n"));

  // The signature, judged by OpenSSL: the SHA-1 of everything through
  // "directory-signature " opens out of the block with the signing key.
  const size_t sig_at = vote.rfind("directory-signature ");
  // The signed region ends after the space that follows the keyword, before the two fingerprints
  // on the same line. Hashing one byte more or less would give another digest.
  const size_t signed_len = sig_at + strlen("directory-signature ");
  char digest[DIGEST_LEN];
  crypto_digest(digest, vote.data(), signed_len);
  // The search starts at the signature line because the certificate embedded earlier in the vote
  // carries signature blocks of its own.
  const std::string block = vote.substr(vote.find("-----BEGIN SIGNATURE",
                                                  sig_at));
  // The recovered payload has to be exactly the 20 bytes of the digest, with no algorithm prefix
  // in front of it.
  EXPECT_EQ(std::string(digest, DIGEST_LEN),
            openssl_recover_raw(auth.signing(), armoured_body(block)));
  EXPECT_NE(std::string::npos,
            vote.find("directory-signature " + auth.id_hex() + " " +
                      auth.sk_hex() + "\n"));
}

TEST_F(BuildVote, SharedRandomLinesFollowTheContactLine) {
  // The shared-random state must exist before a value can be put into it. No relays are added: the
  // lines under test are in the header, and a vote without entries is still built.
  ASSERT_EQ(0, sr_state_init(0, 0));
  auto *srv = static_cast<sr_srv_t *>(vek_malloc_zero(sizeof(sr_srv_t)));
  srv->num_reveals = 3;
  memset(srv->value, 7, sizeof(srv->value));
  // From here on the state holds srv, and the test does not free it; it still reads srv->value
  // after the vote is parsed, so the state is released only at the end.
  sr_state_set_current_srv(srv);
  char b64[SR_SRV_VALUE_BASE64_LEN + 1];
  sr_srv_encode(b64, sizeof(b64), srv);
  std::string vote = build();
  // One search string spans all four lines, which proves that they are adjacent as well as
  // present. The 3 is num_reveals.
  EXPECT_NE(std::string::npos,
            vote.find("\ncontact auth0 <auth0@example.invalid>\n"
                      "shared-rand-participate\n"
                      "shared-rand-current-value 3 " +
                      std::string(b64) + "\ndir-key-certificate-version"));
  networkstatus_t *ns = networkstatus_parse_vote_from_string(
      vote.data(), vote.size(), nullptr, NS_TYPE_VOTE);
  ASSERT_NE(nullptr, ns);
  EXPECT_TRUE(ns->sr_info_participate);
  ASSERT_NE(nullptr, ns->current_srv);
  EXPECT_EQ(0, memcmp(srv->value, ns->current_srv->value, SR_SRV_VALUE_LEN));
  networkstatus_vote_free(ns);

  // The state still holds the value, so it is the option alone that removes the lines.
  d_options->AuthDirSharedRandomness = 0;
  vote = build();
  EXPECT_EQ(std::string::npos, vote.find("shared-rand"));
  sr_state_free_all();
}

TEST_F(BuildVote, MethodRangesFollowTheOptionsAndTheKeys) {
  // Without a TAP key nothing is written for methods 32 to 35, and the first range starts at 36.
  add_relays(1, false);
  std::string vote = build();
  EXPECT_EQ(std::string::npos, vote.find("\nm 32")) << "no TAP key: no 32-35";
  EXPECT_EQ(std::string::npos, vote.find("\nm 35"));
  EXPECT_NE(std::string::npos, vote.find("\nm 36"));

  options->AuthDirSupport048Clients = 1;
  // Drops the relay without a TAP key, so the single entry of the next vote comes from a
  // descriptor that has one.
  routerlist_free_all();
  nodelist_free_all();
  add_relays(1);
  vote = build();
  EXPECT_NE(std::string::npos, vote.find("\nconsensus-methods 32 33 34 35\n"));
  // The option shortens the supported methods to 32 to 35, so the range that reached 36 in the
  // twenty-relay vote now stops at 35 and no later line follows.
  EXPECT_NE(std::string::npos, vote.find("\nm 32,33,34,35 sha256="));
  EXPECT_EQ(std::string::npos, vote.find("\nm 36"));
  EXPECT_EQ(std::string::npos, vote.find("\nm 38"));
}

// The text of the entry of the relay named NICK, from its "r" line up to
// the next "r" line or the footer; "" when it is not in VOTE.
std::string entry_of(const std::string &vote, const std::string &nick) {
  // The newline and the trailing space make the name match whole: "relay1" does not find the entry
  // of "relay10".
  const size_t at = vote.find("\nr " + nick + " ");
  if (at == std::string::npos)
    return "";
  size_t end = vote.find("\nr ", at + 1);
  // The last entry has no "r" line after it and ends at the footer instead.
  if (end == std::string::npos)
    end = vote.find("\ndirectory-footer");
  // Starts after the leading newline and includes the closing one. Callers depend on that: they
  // search for text such as "GuardFraction=25\n" at the end of a line.
  return vote.substr(at + 1, end - at);
}

TEST_F(BuildVote, TwoDescriptorsSharingAnEd25519KeyGiveOneEntry) {
  dirdocs_relay_keys a, b;
  // Gives both relays the same Ed25519 master key while their RSA identities differ, so both are
  // in the router list but compete for one entry.
  b.share_master(a);
  dirdocs_routerdesc_fields fa, fb;
  fa.nickname = "twinA";
  fb.nickname = "twinB";
  fa.published = fb.published = now - 300;
  add_relay(a, fa);
  add_relay(b, fb);
  const routerinfo_t *ra = router_get_by_id_digest(a.id_digest().data());
  const routerinfo_t *rb = router_get_by_id_digest(b.id_digest().data());
  ASSERT_TRUE(ra && rb);
  // With equal publication times the smaller descriptor digest wins. The digests depend on the
  // keys, so the test works out the expected winner from the loaded descriptors.
  const bool a_smaller = memcmp(ra->cache_info.signed_descriptor_digest,
                                rb->cache_info.signed_descriptor_digest,
                                DIGEST_LEN) < 0;
  std::string vote = build();
  EXPECT_EQ(a_smaller, !entry_of(vote, "twinA").empty());
  EXPECT_EQ(!a_smaller, !entry_of(vote, "twinB").empty());

  // A later publication wins whatever the digests say.
  routerlist_free_all();
  nodelist_free_all();
  (a_smaller ? fb : fa).published = now - 200;
  // The relay that lost on digest now has a publication time 100 seconds later than the other, so
  // the outcome must be the reverse of the first vote.
  add_relay(a, fa);
  add_relay(b, fb);
  vote = build();
  EXPECT_EQ(!a_smaller, !entry_of(vote, "twinA").empty());
  EXPECT_EQ(a_smaller, !entry_of(vote, "twinB").empty());
}

TEST_F(BuildVote, BandwidthAndGuardFractionFilesReachTheVote) {
  dirdocs_relay_keys a, b;
  dirdocs_routerdesc_fields fa, fb;
  fa.nickname = "measured";
  fb.nickname = "unmeasured";
  add_relay(a, fa);
  add_relay(b, fb);
  // The first line is the time of measurement, the lines up to "=====" are headers, and the rest
  // measures relays. Only the first relay is listed.
  const std::string bwfile = std::to_string(now) +
                             "\nversion=1.4.0\nsoftware=scanner\n=====\n"
                             "bw=7000 node_id=$" + a.id_hex() + "\n";
  const std::string bw_path = dir.put("bw", bwfile);
  const std::string gf_path = dir.put(
      "gf", "guardfraction-file-version 1\nwritten-at " +
                iso_time_string(now - 60) + "\nguard-seen " + a.id_hex() +
                " 25 3\n");
  // Both paths are allocated copies because the options own their strings and they are freed
  // through vek_free below.
  options->V3BandwidthsFile = vek_strdup(bw_path.c_str());
  options->GuardfractionFile = vek_strdup(gf_path.c_str());
  const std::string vote = build();
  // The header lines of the file are joined by spaces into a single vote line, and the bare time
  // on the first line gains the "timestamp=" key.
  EXPECT_NE(std::string::npos,
            vote.find("\nbandwidth-file-headers timestamp=" +
                      std::to_string(now) +
                      " version=1.4.0 software=scanner\n"));
  char digest[DIGEST256_LEN];
  // The digest is taken over the complete file, headers included, so any difference in the bytes
  // written above would change it.
  crypto_digest256(digest, bwfile.data(), bwfile.size(), DIGEST_SHA256);
  char b64[BASE64_DIGEST256_LEN + 1];
  digest256_to_base64(b64, digest);
  EXPECT_NE(std::string::npos,
            vote.find(std::string("\nbandwidth-file-digest sha256=") + b64 +
                      "\n"));
  EXPECT_NE(std::string::npos, entry_of(vote, "measured")
                                   .find(" Measured=7000 GuardFraction=25\n"));
  EXPECT_EQ(std::string::npos, entry_of(vote, "unmeasured").find("Measured="));
  // Building the vote also fills the bandwidth cache, which can be asked about a relay afterwards.
  EXPECT_TRUE(dirserv_has_measured_bw(a.id_digest().data()));

  // Without the files the cache is forgotten and the lines are gone.
  vek_free(options->V3BandwidthsFile);
  vek_free(options->GuardfractionFile);
  const std::string plain = build();
  EXPECT_EQ(std::string::npos, plain.find("bandwidth-file"));
  EXPECT_EQ(0, dirserv_get_measured_bw_cache_size());
}

TEST_F(BuildVote, RelaysPastTheLimitOnOneAddressAreSybils) {
  struct row {
    const char *name;
    int max_per_addr;
    int test_reachability;
    bool weakest_is_sybil;
  };
  const row rows[] = {
      {"two per address", 2, 1, true},
      {"limit off", 0, 1, false},
      {"reachability not tested", 2, 0, false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    // Each row loads four relays with new keys, so those of the previous row must go first or they
    // would count towards the same address.
    routerlist_free_all();
    nodelist_free_all();
    // d_options is the installed block itself, so a change here takes effect in the next build
    // without installing anything again.
    d_options->AuthDirMaxServersPerAddr = r.max_per_addr;
    d_options->AuthDirTestReachability = r.test_reachability;
    dirdocs_relay_keys k[4];
    // Bandwidth falls from same0 to same3. With two allowed per address, same0 and same1 keep
    // their places and same2 is the first one over the limit.
    const char *bws[4] = {"3000000 3000000 3000000", "2000000 2000000 2000000",
                          "1000000 1000000 1000000", "500000 500000 500000"};
    for (int i = 0; i < 4; ++i) {
      dirdocs_routerdesc_fields f;
      f.nickname = "same" + std::to_string(i);
      f.address = "203.0.113.9";
      f.bandwidth = bws[i];
      add_relay(k[i], f);
      // The last one was never reached: it is no candidate.
      node_get_mutable_by_id(k[i].id_digest().data())->ipv4_reached = i < 3;
    }
    const std::string vote = build();
    const std::string weakest = entry_of(vote, "same2");
    ASSERT_FALSE(weakest.empty());
    // Matching the whole line shows that Sybil is the only flag left to the relay, with every
    // other flag withheld.
    EXPECT_EQ(r.weakest_is_sybil, weakest.find("\ns Sybil\n") !=
                                      std::string::npos) << weakest;
    // same0 and same1 are within the limit, and same3, though the weakest by bandwidth, is left
    // out of the count because it was not reached.
    for (int i : {0, 1, 3})
      EXPECT_EQ(std::string::npos,
                entry_of(vote, "same" + std::to_string(i)).find("Sybil"));
  }
}

TEST_F(BuildVote, MethodListsNameTheSupportedMethodsOfARange) {
  struct row {
    const char *name;
    int low, high;
    const char *separator;
    bool for_048_clients;
    const char *expected;
  } rows[] = {
      {"all, as the vote lists them", 32, 38, " ", false,
       "32 33 34 35 36 37 38"},
      {"a range reaching below the first", 30, 33, ",", false, "32,33"},
      {"for 0.4.8 clients", 32, 38, " ", true, "32 33 34 35"},
      {"none supported", 36, 38, ",", true, ""},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    // The list function takes no options argument, so the switch has to be set before the call. It
    // cuts the supported methods to 32 to 35: a request for 32 to 38 is trimmed, and one for 36 to
    // 38 gives an empty string.
    options->AuthDirSupport048Clients = r.for_048_clients;
    EXPECT_EQ(r.expected, make_consensus_method_list(r.low, r.high,
                                                     r.separator));
  }
}

}  // namespace
