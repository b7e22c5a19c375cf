// Whether an extra-info document fits the descriptor that names it, over
// generated documents: every reason it may not, the pending signature
// checked once, and the descriptor marked when its own document can never
// fit.
#include "feature/nodelist/extrainfo.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "feature/dirparse/routerdesc_fixture.h"
#include "feature/dirparse/routerparse.h"
#include "feature/nodelist/extrainfo_st.h"
#include "feature/nodelist/routerinfo.h"
#include "feature/nodelist/routerinfo_st.h"
#include "support/dirdocs/dirdocs_routerdesc.h"
#include "support/dirdocs/dirdocs_text.h"

namespace {

// A descriptor of KEYS and the extra-info document it names, parsed (the
// document without its router, so its signature is pending).
struct pair_fixture {
  // Both documents belong to the fixture and are freed by its destructor. The pointers that sd()
  // and the tests use stay valid only as long as it lives.
  routerinfo_t *ri = nullptr;
  extrainfo_t *ei = nullptr;

  // The extra-info document is written first, because the descriptor has to contain its digests.
  // KEYS sign the extra-info only; the descriptor is always alice's, so passing bob's keys yields
  // a descriptor that names another relay's document.
  explicit pair_fixture(dirdocs_relay_keys &keys,
                        time_t ei_published = kPublished,
                        time_t ei_cert_time = 0) {
    dirdocs_extrainfo_fields ef;
    ef.published = ei_published;
    // A certificate time of 0 stands for the usual kPublished.
    ef.cert_time = ei_cert_time ? ei_cert_time : kPublished;
    const std::string ei_text = dirdocs_extrainfo(keys, ef);
    dirdocs_routerdesc_fields rf;
    rf.published = kPublished;
    rf.extra_info_digest = dirdocs_signed_digest(ei_text);
    rf.extra_info_digest256 = dirdocs_sha256(ei_text);
    const std::string ri_text = dirdocs_routerdesc(alice(), rf);
    ri = router_parse_entry_from_string(ri_text.c_str(), nullptr, 0, 0,
                                        nullptr, nullptr);
    ei = extrainfo_parse_entry_from_string(ei_text.c_str(), nullptr, 0,
                                           nullptr, nullptr);
    // A constructor can't use the ASSERT macros, which return from the function, so a failed parse
    // is reported here without stopping the test.
    EXPECT_NE(nullptr, ri);
    EXPECT_NE(nullptr, ei);
  }
  ~pair_fixture() {
    routerinfo_free(ri);
    extrainfo_free(ei);
  }
  signed_descriptor_t *sd() { return &ri->cache_info; }
  // KEY defaults to the identity key from the descriptor, which is the right one for alice's
  // documents; a test passes another to make the signature check fail.
  int check(const char **msg, crypto_pk_t *key = nullptr) {
    return routerinfo_incompatible_with_extrainfo(
        key ? key : ri->identity_pkey, ei, sd(), msg);
  }
};

TEST(ExtraInfoMatch, TheNamedDocumentFits) {
  pair_fixture p(alice());
  ASSERT_NE(nullptr, p.ei->pending_sig);
  // The two flags start out different, so the later check shows that a match copies the
  // descriptor's value to the document.
  p.sd()->send_unencrypted = 1;
  p.ei->cache_info.send_unencrypted = 0;
  const char *msg = "untouched";
  EXPECT_EQ(0, p.check(&msg));
  EXPECT_EQ(nullptr, p.ei->pending_sig);
  EXPECT_TRUE(p.ei->cache_info.send_unencrypted);
  EXPECT_FALSE(p.sd()->extrainfo_is_bogus);
  // A repeated check still succeeds with the signature no longer pending, and the caller may pass
  // null when it wants no message.
  EXPECT_EQ(0, routerinfo_incompatible_with_extrainfo(p.ri->identity_pkey,
                                                      p.ei, p.sd(), nullptr));
}

// A document 60 seconds newer than its descriptor gives -1, while one 60 seconds older gives 1 in
// the next test. The message is the same for both, so only the result tells them apart.
TEST(ExtraInfoMatch, NewerDocumentNeverFitsAndMarksTheDescriptor) {
  pair_fixture p(alice(), kPublished + 60);
  const char *msg = nullptr;
  EXPECT_EQ(-1, p.check(&msg));
  EXPECT_STREQ("Extrainfo published time did not match routerdesc", msg);
  EXPECT_TRUE(p.sd()->extrainfo_is_bogus);
}

TEST(ExtraInfoMatch, OlderDocument) {
  pair_fixture p(alice(), kPublished - 60);
  const char *msg = nullptr;
  EXPECT_EQ(1, p.check(&msg));
  EXPECT_STREQ("Extrainfo published time did not match routerdesc", msg);
}

TEST(ExtraInfoMatch, BadSignatureIsCheckedOnce) {
  pair_fixture p(alice());
  const char *msg = nullptr;
  // The document is properly signed by alice, so checking it against bob's key is what makes the
  // signature bad.
  EXPECT_EQ(1, p.check(&msg, bob().identity()));
  EXPECT_STREQ("Extrainfo signature bad, or signed with wrong key", msg);
  EXPECT_TRUE(p.ei->bad_sig);
  EXPECT_EQ(nullptr, p.ei->pending_sig);
  EXPECT_TRUE(p.sd()->extrainfo_is_bogus);
  // Refused at once the next time, with the right key too, and without
  // marking a descriptor.
  p.sd()->extrainfo_is_bogus = 0;
  EXPECT_EQ(1, p.check(&msg));
  EXPECT_STREQ("Extrainfo signature was bad, or signed with wrong key.", msg);
  EXPECT_FALSE(p.sd()->extrainfo_is_bogus);
}

TEST(ExtraInfoMatch, AnotherRelaysDocument) {
  pair_fixture p(bob());
  const char *msg = nullptr;
  EXPECT_EQ(1, p.check(&msg));
  EXPECT_STREQ("Extrainfo nickname or identity did not match routerinfo", msg);
  // The descriptor names this digest, so it is marked.
  EXPECT_TRUE(p.sd()->extrainfo_is_bogus);
}

TEST(ExtraInfoMatch, AnotherSigningCertificate) {
  // The document's signing certificate is dated an hour before the default, while the publication
  // time still agrees, so the check gets as far as the certificates.
  pair_fixture p(alice(), kPublished, kPublished - 3600);
  const char *msg = nullptr;
  EXPECT_EQ(1, p.check(&msg));
  EXPECT_STREQ("Extrainfo signing key cert didn't match routerinfo", msg);
}

TEST(ExtraInfoMatch, DigestMismatches) {
  struct digest_case {
    const char *name;
    bool sha1_right;
    int digest256;  // 0 absent, 1 right, 2 wrong
    const char *msg;
    int result;
  };
  // A SHA-256 digest is an extra demand and no substitute: a right one does not make up for a
  // wrong SHA-1. Of the four failing rows only "sha256 wrong" marks the descriptor, because it
  // alone has a matching SHA-1.
  const digest_case cases[] = {
      {"sha1 alone", true, 0, nullptr, 0},
      {"sha256 alone", false, 1,
       "Extrainfo digest did not match value from routerdesc", 1},
      {"sha256 wrong", true, 2,
       "Extrainfo digest did not match digest256 from routerdesc", 1},
      {"sha1 wrong", false, 0,
       "Extrainfo digest did not match value from routerdesc", 1},
      {"both wrong", false, 2,
       "Neither digest256 or digest matched digest from routerdesc", 1},
  };
  for (const digest_case &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a new pair, since the digests in the descriptor are altered in place and a
    // check uses up the pending signature.
    pair_fixture p(alice());
    if (!c.sha1_right)
      p.sd()->extra_info_digest[0] ^= 1;
    if (c.digest256 == 0)
      memset(p.sd()->extra_info_digest256, 0, DIGEST256_LEN);
    // Flipping one bit is sure to give a different digest, whatever the byte was.
    if (c.digest256 == 2)
      p.sd()->extra_info_digest256[0] ^= 1;
    const char *msg = nullptr;
    EXPECT_EQ(c.result, p.check(&msg));
    // The matching case has no message to compare.
    if (c.msg) {
      EXPECT_STREQ(c.msg, msg);
    }
    // Only the document the descriptor names is marked.
    EXPECT_EQ(c.result != 0 && c.sha1_right,
              bool(p.sd()->extrainfo_is_bogus));
  }
}

}  // namespace
