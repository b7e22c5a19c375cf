// The controller's "ns/" and "consensus/" keys over an "ns" consensus
// and the router list.
#include <gtest/gtest.h>

#include <string>

#include "feature/dirauth/dirauth_options.h"
#include "feature/dirauth/process_descs.h"
#include "feature/nodelist/networkstatus_getinfo.h"
#include "feature/nodelist/routerlist_fixture.h"
#include "lib/confmgt/confmgt.h"
#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/time_fmt.h"

namespace {

// Puts questions to the controller's getinfo helper and compares the return value, the answer and
// the error text. ask() makes one call and copies the result into an answer_t, while add() places
// a descriptor in the fixture's router list. The main test depends on its order: options first,
// then descriptors, then the consensus, and at the end the lists, the options and their manager
// are released in turn. The last test repeats some questions with no consensus installed.
struct NsGetinfo : RouterListFixture {
  struct answer_t {
    int rv;
    std::string answer;  // "(none)" when none was given
    std::string error;
  };
  static answer_t ask(const std::string &question) {
    char *answer = nullptr;
    const char *errmsg = nullptr;
    answer_t out;
    out.rv = getinfo_helper_networkstatus(nullptr, question.c_str(), &answer,
                                          &errmsg);
    // A null answer becomes "(none)", which keeps it apart from an empty string; the tests expect
    // each in different cases.
    out.answer = answer ? answer : "(none)";
    out.error = errmsg ? errmsg : "";
    // The answer belongs to the caller and is freed once copied. The error text comes back as a
    // const pointer and is not freed.
    vek_free(answer);
    return out;
  }
  void add(routerinfo_t *ri) {
    const char *msg = nullptr;
    // A failed ASSERT returns from add() only; the calling test goes on.
    ASSERT_EQ(router_add_to_routerlist(ri, &msg, 1, 0),
              ROUTER_ADDED)
        << msg;
  }
};

TEST_F(NsGetinfo, KeysOverTheCurrentConsensus) {
  // A bridge authority keeps bridge descriptors. Descriptors first: only
  // listed general ones are kept once a consensus is installed. Relay 3
  // published two days ago.
  options.get()->AuthoritativeDirectory = 1;
  options.get()->BridgeAuthoritativeDir = 1;
  options.get()->DirAllowPrivateAddresses = 1;  // documentation addresses
  // The bridge authority judges the bridge descriptor it keeps: it needs
  // keys and a version the authority accepts.
  config_mgr_t *mgr = config_mgr_new(&dirauth_options_fmt);
  config_mgr_freeze(mgr);
  auto *d_options = static_cast<dirauth_options_t *>(config_new(mgr));
  config_init(mgr, d_options);
  dirauth_set_options(d_options);
  add(make_ri(1, 0x11, now - 3600));
  routerinfo_t *bridge = make_ri(2, 0x22, now - 3600, ROUTER_PURPOSE_BRIDGE);
  bridge->identity_pkey = crypto_pk_new();
  ASSERT_EQ(0, crypto_pk_generate_key(bridge->identity_pkey));
  bridge->onion_curve25519_pkey = static_cast<curve25519_public_key_t *>(
      vek_malloc_zero(sizeof(curve25519_public_key_t)));
  // The descriptor already has a platform string, which would leak if it were overwritten.
  vek_free(bridge->platform);
  bridge->platform = vek_strdup("Vek 0.4.9.18 on Linux");
  add(bridge);
  add(make_ri(3, 0x33, now - 2 * kDay));
  networkstatus_t *ns = install_consensus({{1, 0x11}, {4, 0x44}});
  ASSERT_NE(ns->package_lines, nullptr);
  ASSERT_EQ(smartlist_len(ns->package_lines), 0);
  // This is twenty bytes of 0x11, while id1 below is twenty bytes of 0x01. The listed identity is
  // the second: it repeats the relay's number, 1, not the 0x11 given beside it.
  const std::string hex1(40, '1');
  std::string id1;
  for (int i = 0; i < 20; ++i)
    id1 += "01";
  char valid_after[ISO_TIME_LEN + 1];
  format_iso_time(valid_after, ns->valid_after);

  struct row {
    const char *name;
    std::string question;
    int rv;
    std::string starts_with;  // of the answer; "(none)" for no answer
    std::string error;
  };
  const row rows[] = {
      {"39 hex digits", "ns/id/" + id1.substr(0, 39), -1, "(none)",
       "Data not decodeable as hex"},
      {"42 hex digits", "ns/id/" + id1 + "01", -1, "(none)",
       "Data not decodeable as hex"},
      {"$ and an unlisted identity", "ns/id/$" + hex1, 0, "(none)", ""},
      {"$ and a listed identity", "ns/id/$" + id1, 0, "r relay", ""},
      {"by nickname, unknown", "ns/name/nobody", 0, "(none)", ""},
      {"no packages", "consensus/packages", -1, "(none)",
       "No consensus available"},
      {"valid-after", "consensus/valid-after", 0, valid_after, ""},
      {"unknown purpose", "ns/purpose/nonsense", -1, "(none)", ""},
      {"general purpose: the day-old descriptor only", "ns/purpose/general",
       0, "r relay1 ", ""},
      {"bridge purpose", "ns/purpose/bridge", 0, "r relay2 ", ""},
      {"unknown key", "ns/whatever", 0, "(none)", ""},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    const answer_t got = ask(r.question);
    EXPECT_EQ(got.rv, r.rv);
    // Only the start is compared, so a row need not spell out a whole entry. The space after "r
    // relay1 " makes the full nickname count.
    EXPECT_EQ(got.answer.substr(0, r.starts_with.size()), r.starts_with);
    // An empty error in a row means the text is not checked, not that none is given.
    if (!r.error.empty()) {
      EXPECT_EQ(got.error, r.error);
    }
  }
  // Two-day-old descriptors are left out of purpose listings.
  EXPECT_EQ(ask("ns/purpose/general").answer.find("relay3"),
            std::string::npos);

  // Every entry in consensus order, each as "ns/id/" gives it.
  const std::string all = ask("ns/all").answer;
  const std::string first = ask("ns/id/" + id1).answer;
  EXPECT_EQ(all.substr(0, first.size()), first);
  // The search starts at the last character of the first entry, so that the newline ending it can
  // serve as the one before the second entry's "r ".
  EXPECT_NE(all.find("\nr ", first.size() - 1), std::string::npos);

  smartlist_add(ns->package_lines, vek_strdup("vek 0.1 https://x/ sha256=a"));
  smartlist_add(ns->package_lines, vek_strdup("vek 0.2 https://x/ sha256=b"));
  EXPECT_EQ(ask("consensus/packages").answer,
            "vek 0.1 https://x/ sha256=a\nvek 0.2 https://x/ sha256=b");
  reset_lists();
  dirserv_free_fingerprint_list();
  // The global pointer is dropped before the options behind it are freed, and the manager goes
  // last because config_free still needs it.
  dirauth_options_forget();
  config_free(mgr, d_options);
  config_mgr_free(mgr);
}

// With a consensus a malformed identity or an unknown purpose gives -1; here both give 0 and an
// empty string, not a null answer.
TEST_F(NsGetinfo, WithoutConsensusEveryKeyIsEmpty) {
  for (const char *question :
       {"ns/all", "ns/id/zz", "consensus/packages", "ns/purpose/nonsense"}) {
    SCOPED_TRACE(question);
    const answer_t got = ask(question);
    EXPECT_EQ(got.rv, 0);
    EXPECT_EQ(got.answer, "");
  }
}

}  // namespace
