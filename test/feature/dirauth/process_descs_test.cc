// Uploads to an authority: each refusal's result and message, the worst
// result of a batch, publication-time bounds, text that is not UTF-8, the
// approved-routers file and its reload, key pinning of uploads, and the
// syntax of package lines.
#include "feature/dirauth/process_descs.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dirauth_fixture.h"
#include "app/config/or_options_st.h"
#include "feature/dirauth/dirauth_options.h"
#include "feature/dirauth/keypin.h"
#include "feature/dirparse/routerparse.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerinfo.h"
#include "feature/nodelist/routerlist.h"
#include "lib/confmgt/confmgt.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/crypt_ops/crypto_format.h"
#include "lib/wallclock/approx_time.h"
#include "support/dirdocs/dirdocs_routerdesc.h"
#include "support/siphash_key.h"

namespace {

// Sends generated descriptors through dirserv_add_multiple_descriptors and checks the result code,
// the message for the uploader and what is left in the router list, the node list and the pin
// table. The approved-routers rules that write_approved() loads judge later uploads and also
// relays that are already listed. Lists, rules and pins are process-wide, so TearDown empties them
// before the base fixture ends. The package line test needs none of this state and runs without
// the fixture.
struct Uploads : dirauth_fixture {
  void SetUp() override {
    dirauth_fixture::SetUp();
    // The refusal of a rejected fingerprint quotes this contact, and ApprovedRoutersFile compares
    // that message word for word.
    options->ContactInfo = vek_strdup("ops <ops@example.invalid>");
    // No links in a unit test: accepted relays are not tested at once.
    d_options->AuthDirTestReachability = 0;
  }
  void TearDown() override {
    routerlist_free_all();
    nodelist_free_all();
    dirserv_free_fingerprint_list();
    keypin_clear();
    dirauth_fixture::TearDown();
  }
  // A good descriptor of KEYS unless FIELDS say otherwise.
  static dirdocs_routerdesc_fields good(const std::string &nick = "relay1") {
    dirdocs_routerdesc_fields f;
    f.nickname = nick;
    f.address = "203.0.113.5";
    f.platform = "Vek 0.4.9.18 on Linux";
    // Ten minutes old lies well between the bounds of one day back and twelve hours ahead, so a
    // test that changes another field is judged on that field and not on the date.
    f.published = time(nullptr) - 600;
    return f;
  }
  // The text goes in by pointer and length and may hold several descriptors joined together; one
  // result and one message answer for the whole batch.
  router_add_result_t upload(const std::string &text, std::string *msg_out) {
    const char *msg = nullptr;
    const router_add_result_t r = dirserv_add_multiple_descriptors(
        text.data(), text.size(), ROUTER_PURPOSE_GENERAL, "192.0.2.9", &msg);
    // A null message fails the expectation but does not stop the test, so it is turned into an
    // empty string below: building a std::string from null is undefined.
    EXPECT_NE(nullptr, msg);
    *msg_out = msg ? msg : "";
    return r;
  }
  void write_approved(const std::string &text) {
    dir.put("approved-routers", text);
    // A failed ASSERT leaves this helper alone; the calling test still goes on to its own checks.
    ASSERT_EQ(0, dirserv_load_fingerprint_file());
  }
};

TEST_F(Uploads, EachDescriptorRefusalHasItsResultAndMessage) {
  struct row {
    const char *name;
    void (*change)(dirdocs_routerdesc_fields *f, or_options_t *o,
                   dirauth_options_t *d);
    router_add_result_t result;
    const char *msg;
  };
  const time_t t = time(nullptr);
  // The table holds plain function pointers, so its lambdas cannot capture, but they can read a
  // static. The value is assigned separately because a static's initializer runs once and would
  // keep the old time if the test were repeated in the same process.
  static time_t base;
  base = t;
  // The time rows sit close to their bounds: 43195 seconds ahead is taken and 43260 is refused
  // against twelve hours (43200), and 86460 seconds back is refused against one day (86400).
  const row rows[] = {
      {"good", [](auto *, auto *, auto *) {}, ROUTER_ADDED,
       "Descriptor accepted"},
      {"insecure version",
       [](auto *f, auto *, auto *) { f->platform = "Vek 0.4.8.1 on Linux"; },
       ROUTER_AUTHDIR_REJECTS,
       "Vek version is insecure or unsupported. Please upgrade!"},
      {"malformed platform",
       [](auto *f, auto *, auto *) { f->platform = "Vek 0.4.x on Linux"; },
       ROUTER_AUTHDIR_REJECTS, "Malformed platform string."},
      {"12 hours ahead is taken",
       [](auto *f, auto *, auto *) { f->published = base + 43200 - 5; },
       ROUTER_ADDED, "Descriptor accepted"},
      {"12 hours and a minute ahead",
       [](auto *f, auto *, auto *) { f->published = base + 43200 + 60; },
       ROUTER_AUTHDIR_REJECTS,
       "Rejected: Your clock is set too far in the future, or your timezone "
       "is not correct."},
      {"a day and a minute old",
       [](auto *f, auto *, auto *) {
         // The publication time alone goes back past a day; cert_time is set separately to one
         // hour ago, so it does not share the old date.
         f->published = base - 86400 - 60;
         f->cert_time = base - 3600;
       },
       ROUTER_AUTHDIR_REJECTS,
       "Rejected: Server is expired, or your clock is too far in the past, or "
       "your timezone is not correct."},
      {"private address",
       [](auto *f, auto *, auto *) { f->address = "10.1.2.3"; },
       ROUTER_AUTHDIR_REJECTS, "Rejected: Address is a private address."},
      {"private address allowed",
       [](auto *f, auto *o, auto *) {
         f->address = "10.1.2.3";
         o->DirAllowPrivateAddresses = 1;
       },
       ROUTER_ADDED, "Descriptor accepted"},
      {"no TAP key for old clients",
       [](auto *f, auto *o, auto *) {
         f->with_tap = false;
         o->AuthDirSupport048Clients = 1;
       },
       ROUTER_AUTHDIR_REJECTS, "Missing TAP key in descriptor."},
      {"no TAP key is fine otherwise",
       [](auto *f, auto *, auto *) { f->with_tap = false; }, ROUTER_ADDED,
       "Descriptor accepted"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    routerlist_free_all();
    nodelist_free_all();
    // Rows write to the shared options, so both are put back here. Left on,
    // AuthDirSupport048Clients would refuse the last row, which has no TAP key and expects to be
    // accepted.
    options->DirAllowPrivateAddresses = 0;
    options->AuthDirSupport048Clients = 0;
    // New keys give each row its own identity, so a pin or a descriptor from an accepted earlier
    // row cannot decide this one.
    dirdocs_relay_keys keys;
    dirdocs_routerdesc_fields f = good();
    r.change(&f, options, d_options);
    std::string msg;
    EXPECT_EQ(r.result, upload(dirdocs_routerdesc(keys, f), &msg));
    EXPECT_EQ(r.msg, msg);
    // The relay can be looked up exactly when the upload was added; a refusal must leave no entry
    // behind.
    EXPECT_EQ(r.result == ROUTER_ADDED,
              router_get_by_id_digest(keys.id_digest().data()) != nullptr);
  }
}

TEST_F(Uploads, BatchAnswersWithItsWorstAndKeepsTheGood) {
  // Two key sets make these two separate relays, so neither descriptor can replace the other.
  dirdocs_relay_keys good_keys, old_keys;
  dirdocs_routerdesc_fields bad = good("relay2");
  bad.platform = "Vek 0.3.5.1 on Linux";
  std::string msg;
  // The refused descriptor comes second, and its result and message stand for the batch although
  // the first one was added. A refusal of a batch therefore does not mean that nothing was kept.
  EXPECT_EQ(ROUTER_AUTHDIR_REJECTS,
            upload(dirdocs_routerdesc(good_keys, good()) +
                       dirdocs_routerdesc(old_keys, bad),
                   &msg));
  EXPECT_EQ("Vek version is insecure or unsupported. Please upgrade!", msg);
  EXPECT_NE(nullptr, router_get_by_id_digest(good_keys.id_digest().data()));
  EXPECT_EQ(nullptr, router_get_by_id_digest(old_keys.id_digest().data()));
}

TEST_F(Uploads, EmptyOrBadText) {
  struct row {
    const char *name;
    std::string text;
    router_add_result_t result;
    const char *msg;
  };
  // Text without a descriptor is answered as not new, while wrongly encoded text is refused. The
  // bytes EF BB BF are valid UTF-8 and are refused as a byte-order mark; their last escape ends
  // before the letter r, which is not a hex digit.
  const row rows[] = {
      {"nothing parses", "hello\n", ROUTER_NOT_NEW,
       "No descriptors found in your POST."},
      {"empty", "", ROUTER_NOT_NEW, "No descriptors found in your POST."},
      {"not UTF-8", "router \xff\xfe\n", ROUTER_AUTHDIR_REJECTS,
       "descriptor(s) or extrainfo(s) not valid UTF-8 or had BOM."},
      {"byte-order mark", "\xef\xbb\xbfrouter x\n", ROUTER_AUTHDIR_REJECTS,
       "descriptor(s) or extrainfo(s) not valid UTF-8 or had BOM."},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    std::string msg;
    EXPECT_EQ(r.result, upload(r.text, &msg));
    EXPECT_EQ(r.msg, msg);
  }
}

TEST_F(Uploads, SameDescriptorTwiceAndCosmeticChange) {
  dirdocs_relay_keys keys;
  dirdocs_routerdesc_fields f = good();
  std::string msg;
  ASSERT_EQ(ROUTER_ADDED, upload(dirdocs_routerdesc(keys, f), &msg));
  EXPECT_EQ(ROUTER_NOT_NEW, upload(dirdocs_routerdesc(keys, f), &msg));
  // A date one minute later makes a new document with the same information, which is not enough to
  // replace the stored one. The changed ORPort further down is.
  f.published += 60;
  EXPECT_EQ(ROUTER_NOT_NEW, upload(dirdocs_routerdesc(keys, f), &msg));
  EXPECT_EQ(
      "Not replacing router descriptor; no information has changed since the "
      "last one with this identity.",
      msg);
  f.or_port = 9002;
  EXPECT_EQ(ROUTER_ADDED, upload(dirdocs_routerdesc(keys, f), &msg));
}

TEST_F(Uploads, PinnedKeysDecide) {
  dirdocs_relay_keys keys;
  // The relay's RSA identity was seen before with another Ed25519 key.
  uint8_t other_ed[32];
  // The table is seeded with the relay's RSA identity digest and 32 bytes of 7 as its partner, so
  // the descriptor's real Ed25519 key meets a mismatch.
  memset(other_ed, 7, sizeof(other_ed));
  ASSERT_EQ(KEYPIN_ADDED,
            keypin_check_and_add(reinterpret_cast<const uint8_t *>(
                                     keys.id_digest().data()),
                                 other_ed, 0));
  std::string msg;
  EXPECT_EQ(ROUTER_AUTHDIR_REJECTS,
            upload(dirdocs_routerdesc(keys, good()), &msg));
  EXPECT_TRUE(msg.starts_with("Looks like your keypair has changed?")) << msg;
  EXPECT_TRUE(msg.ends_with("restart Vek to start your relay with a new "
                            "identity."));

  // With pinning off the mismatch no longer refuses the upload, but the table is still updated:
  // the pair just accepted takes the place of the seeded one.
  d_options->AuthDirPinKeys = 0;
  EXPECT_EQ(ROUTER_ADDED, upload(dirdocs_routerdesc(keys, good()), &msg));
  EXPECT_EQ(KEYPIN_FOUND,
            keypin_check(reinterpret_cast<const uint8_t *>(
                             keys.id_digest().data()),
                         keys.master().pubkey.pubkey))
      << "the pin was replaced";
}

TEST_F(Uploads, AcceptedUploadIsPinned) {
  dirdocs_relay_keys keys;
  std::string msg;
  ASSERT_EQ(ROUTER_ADDED, upload(dirdocs_routerdesc(keys, good()), &msg));
  // Acceptance itself creates the pin, and the key it records is the relay's master Ed25519 key.
  EXPECT_EQ(KEYPIN_FOUND,
            keypin_check(reinterpret_cast<const uint8_t *>(
                             keys.id_digest().data()),
                         keys.master().pubkey.pubkey));
}

TEST_F(Uploads, ApprovedRoutersFile) {
  dirdocs_relay_keys a, b, c;
  std::string msg;
  // These two relays are listed before the file exists, so loading it has to act on known relays.
  // The third is uploaded only after the load, which covers the other order.
  ASSERT_EQ(ROUTER_ADDED, upload(dirdocs_routerdesc(a, good("relayA")), &msg));
  ASSERT_EQ(ROUTER_ADDED, upload(dirdocs_routerdesc(b, good("relayB")), &msg));
  std::string grouped;
  const std::string hex_a = a.id_hex();
  // Puts a space after each group of four hex digits, so the 40 digits become ten groups, to show
  // that a fingerprint may be written with spaces.
  for (size_t i = 0; i < hex_a.size(); i += 4)
    grouped += hex_a.substr(i, 4) + " ";
  char ed_b[ED25519_BASE64_LEN + 1];
  ed25519_public_to_base64(ed_b, &b.master().pubkey);
  // relayB gets one mark by RSA fingerprint and another by Ed25519 key, and both must end up on
  // the same node. The last line has one hex digit too many and is dropped with a warning, which
  // is why relayC can still be valid below.
  write_approved("!reject " + grouped + "\n" +
                 "!badexit " + b.id_hex() + "\n" +
                 "!MiddleOnly " + ed_b + "\n" +
                 "somenick " + c.id_hex() + "\n" +
                 "!invalid " + c.id_hex() + "A\n");
  EXPECT_TRUE(logs.has("Invalid fingerprint (nickname '!invalid'"));
  // The rejected relay left the router list; the other is marked.
  EXPECT_EQ(nullptr, router_get_by_id_digest(a.id_digest().data()));
  EXPECT_TRUE(logs.has("is now rejected: Fingerprint and/or ed25519 "
                       "identity is marked rejected"));
  // The pointer is used again after the second load. That load marks relayB but does not remove
  // it, so the cleared flags can be read from the same node.
  const node_t *nb = node_get_by_id(b.id_digest().data());
  ASSERT_NE(nullptr, nb);
  EXPECT_TRUE(nb->is_bad_exit);
  EXPECT_TRUE(nb->is_middle_only);
  // The bad-exit and middle-only marks leave validity alone; it takes an invalid line to remove
  // it.
  EXPECT_TRUE(nb->is_valid);
  // A rejected relay's upload hears our contact.
  EXPECT_EQ(ROUTER_AUTHDIR_REJECTS,
            upload(dirdocs_routerdesc(a, good("relayA")), &msg));
  EXPECT_EQ(
      "Fingerprint and/or ed25519 identity is marked rejected -- if you think "
      "this is a mistake please set a valid email address in ContactInfo and "
      "send an email to ops <ops@example.invalid> mentioning your "
      "fingerprint(s)?",
      msg);
  // A nickname line marks the relay known and nothing more.
  EXPECT_EQ(ROUTER_ADDED, upload(dirdocs_routerdesc(c, good("relayC")), &msg));
  EXPECT_TRUE(node_get_by_id(c.id_digest().data())->is_valid);

  // Reloading without the marks clears them.
  write_approved("!invalid " + b.id_hex() + "\n");
  // The new file replaces the earlier rules instead of adding to them, and the listed relay is
  // judged again without another upload.
  EXPECT_FALSE(nb->is_bad_exit);
  EXPECT_FALSE(nb->is_middle_only);
  EXPECT_FALSE(nb->is_valid);
  EXPECT_TRUE(logs.has("Router 'relayB' is now invalid."));
  EXPECT_TRUE(logs.has("Router 'relayB' is now a good exit"));
}

TEST_F(Uploads, MissingApprovedRoutersFileKeepsTheList) {
  dirdocs_relay_keys a;
  write_approved("!reject " + a.id_hex() + "\n");
  // The rejection is already in memory when the file goes. Loading a missing file reports success
  // and keeps the last rules, so deleting the file does not lift a rejection.
  remove(dir.sub("approved-routers").c_str());
  EXPECT_EQ(0, dirserv_load_fingerprint_file());
  EXPECT_TRUE(logs.has("That's ok."));
  std::string msg;
  EXPECT_EQ(ROUTER_AUTHDIR_REJECTS,
            upload(dirdocs_routerdesc(a, good()), &msg));
}

TEST(PackageLine, Syntax) {
  struct row {
    const char *name;
    const char *line;
    int valid;
  };
  // A valid line has three fields and then one or more digests, split by single spaces. Each
  // digest is a type and a value around exactly one equals sign, with neither side empty. The rows
  // with u as the third field show that it need not look like a URL.
  const row rows[] = {
      {"plain", "pkg 1.0 https://example.invalid/p sha256=abc", 1},
      {"two digests", "pkg 1.0 u sha256=abc sha1=def", 1},
      {"trailing space", "pkg 1.0 u sha256=abc ", 0},
      {"double equals", "pkg 1.0 u sha256=a=b", 0},
      {"two spaces", "pkg  1.0 u sha256=abc", 0},
      {"no digests", "pkg 1.0 u", 0},
      {"no digests, trailing space", "pkg 1.0 u ", 0},
      {"empty type", "pkg 1.0 u =abc", 0},
      {"empty value", "pkg 1.0 u sha256=", 0},
      {"digest without equals", "pkg 1.0 u sha256", 0},
      {"two spaces between digests", "pkg 1.0 u a=b  c=d", 0},
      {"empty", "", 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.valid, validate_recommended_package_line(r.line));
  }
}

}  // namespace
