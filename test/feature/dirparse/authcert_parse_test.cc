// Authority key certificates: a good one with its fields, each check's
// failure with its warning, several in one text, and a second parse of a
// certificate the store already holds.
#include "feature/dirparse/authcert_parse.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "feature/nodelist/authcert.h"
#include "feature/nodelist/authority_cert_st.h"
#include "feature/nodelist/dirlist.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/time_fmt.h"
#include "support/authcert_maker.h"
#include "support/log_capture.h"
#include "support/scoped_options.h"

namespace {

// Two authorities shared by the tests (key generation is the slow part).
test_authority &alice() {
  // Built on the first call and kept until the program ends, so a run of selected tests pays only
  // for the authorities it uses.
  static test_authority a;
  return a;
}
test_authority &bob() {
  static test_authority b;
  return b;
}

// The end pointer is optional. A certificate must not depend on the text after the call, since
// some callers pass a temporary string.
authority_cert_t *parse_cert(const std::string &text,
                        const char **end = nullptr) {
  return authority_cert_parse_from_string(text.c_str(), text.size(), end);
}

TEST(AuthCertParse, GoodCertificateFields) {
  cert_fields f;
  f.published = 1700000000;
  // Thirty days later, so the two times differ and swapping them would be noticed.
  f.expires = 1700000000 + 86400 * 30;
  f.dir_address = "127.0.0.1:7100";
  const std::string text = make_authcert(alice(), f);
  authority_cert_t *cert = parse_cert(text);
  ASSERT_NE(nullptr, cert);
  // Digests are raw bytes that may contain zeros, so they are compared as strings of explicit
  // length.
  EXPECT_EQ(alice().id_digest(),
            std::string(cert->cache_info.identity_digest, DIGEST_LEN));
  EXPECT_EQ(alice().sk_digest(),
            std::string(cert->signing_key_digest, DIGEST_LEN));
  EXPECT_TRUE(crypto_pk_eq_keys(alice().identity(), cert->identity_key));
  EXPECT_TRUE(crypto_pk_eq_keys(alice().signing(), cert->signing_key));
  EXPECT_EQ(f.published, cert->cache_info.published_on);
  EXPECT_EQ(f.expires, cert->expires);
  EXPECT_STREQ("127.0.0.1", fmt_addr(&cert->ipv4_addr));
  EXPECT_EQ(7100, cert->ipv4_dirport);
  // The recorded length and body cover the whole text, signature included, while the digest below
  // covers just the signed part.
  EXPECT_EQ(text.size(), cert->cache_info.signed_descriptor_len);
  EXPECT_EQ(text, cert->cache_info.signed_descriptor_body);
  EXPECT_EQ(SAVED_NOWHERE, cert->cache_info.saved_location);
  char digest[DIGEST_LEN];
  // The signed part ends with the newline before the signature object. The search finds that
  // newline, and adding 1 includes it; leaving it out would give another digest.
  const size_t signed_len = text.find("\n-----BEGIN SIGNATURE") + 1;
  crypto_digest(digest, text.data(), signed_len);
  EXPECT_EQ(std::string(digest, DIGEST_LEN),
            std::string(cert->cache_info.signed_descriptor_digest,
                        DIGEST_LEN));
  authority_cert_free(cert);
}

// The dir-address line is optional: leaving it out is no error and gives a null address and port
// 0.
TEST(AuthCertParse, WithoutDirAddressTheAddressIsUnset) {
  authority_cert_t *cert = parse_cert(make_authcert(alice()));
  ASSERT_NE(nullptr, cert);
  EXPECT_TRUE(vek_addr_is_null(&cert->ipv4_addr));
  EXPECT_EQ(0, cert->ipv4_dirport);
  authority_cert_free(cert);
}

TEST(AuthCertParse, FailuresNameTheirProblem) {
  // The correct fingerprint in ten groups of four digits. Only the spaces differ from the accepted
  // form, so they must be what is refused.
  std::string spaced;
  for (size_t i = 0; i < 40; i += 4)
    spaced += (i ? " " : "") + alice().id_hex().substr(i, 4);
  struct bad_case {
    const char *name;
    // A function, so the text is built inside the loop, under the trace that names its case.
    std::function<std::string()> text;
    const char *warning;
  } cases[] = {
      {"version 3.0", [] { cert_fields f; f.version = "3.0";
                           return make_authcert(alice(), f); },
       "Key certificate does not begin with a recognized version (3)."},
      {"fingerprint with spaces", [&] { cert_fields f; f.fingerprint = spaced;
                                        return make_authcert(alice(), f); },
       "Couldn't decode key certificate fingerprint"},
      {"fingerprint of another key", [] { cert_fields f;
                                          // Well formed, so decoding succeeds and the comparison
                                          // with the certificate's own key has to catch it.
                                          f.fingerprint = bob().id_hex();
                                          return make_authcert(alice(), f); },
       "Digest of certificate key didn't match declared fingerprint"},
      {"dir-address names a host", [] { cert_fields f;
                                        // The port is valid, so the host name is the problem: the
                                        // item takes a numeric address.
                                        f.dir_address = "example.com:80";
                                        return make_authcert(alice(), f); },
       "Couldn't parse dir-address in certificate"},
      {"certification by another key", [] { cert_fields f;
                                   // Bob signs while the certificate still names Alice's key, so
                                   // the text parses and the signature check itself has to fail.
                                   f.certification_key = bob().identity();
                                   return make_authcert(alice(), f); },
       "Error reading key certificate: invalid signature."},
      {"cross-certification by another key", [] { cert_fields f;
                                   f.crosscert_key = bob().signing();
                                   return make_authcert(alice(), f); },
       "Error reading key cross-certification: invalid signature."},
      {"no certification", [] {
         std::string t = make_authcert(alice());
         // Cuts off the certification line and everything after it.
         return t.substr(0, t.find("dir-key-certification"));
       },
       "No signature found on key certificate"},
      {"no end of signature", [] {
         std::string t = make_authcert(alice());
         // The search runs from the back because the key objects earlier in the text have END
         // lines too. What remains is a signature that was opened but not closed.
         return t.substr(0, t.rfind("-----END"));
       },
       "No end-of-signature found on key certificate"},
      {"far too big", [] { cert_fields f;
         // The filler alone is as long as the limit, so the rest of the certificate pushes the
         // total over it.
         f.extra_lines = std::string(MAX_CERT_SIZE, 'x') + "\n";
         return make_authcert(alice(), f); },
       "Certificate is far too big"},
      {"missing item", [] {
         std::string t = make_authcert(alice());
         // Erases one whole line: the length runs from the keyword through its newline, so the
         // lines around it stay intact.
         const size_t at = t.find("dir-key-expires");
         return t.erase(at, t.find('\n', at) + 1 - at);
       },
       "Error tokenizing key certificate"},
      {"bad time", [] {
         std::string t = make_authcert(alice());
         // "dir-key-published " is 18 characters long, so this is the first digit of the year. The
         // four digits become "20x6", which keeps the line's length and layout.
         const size_t at = t.find("dir-key-published ") + 18;
         return t.replace(at, 4, "20x6");
       },
       "was unparseable"},
  };
  for (const bad_case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = c.text();
    log_capture logs;
    EXPECT_EQ(nullptr, parse_cert(text));
    EXPECT_TRUE(logs.has(c.warning)) << logs.dump();
  }
}

// The end position lies past the blank and comment lines after a certificate, so it can serve
// directly as the start of the next parse.
TEST(AuthCertParse, TwoInARowGiveTheEndPosition) {
  const std::string first = make_authcert(alice());
  const std::string second = make_authcert(bob());
  const std::string gap = "\n# between\n  \n";
  const std::string text = first + gap + second;
  const char *end = nullptr;
  authority_cert_t *a = parse_cert(text, &end);
  ASSERT_NE(nullptr, a);
  EXPECT_EQ(text.c_str() + first.size() + gap.size(), end);
  // The text goes on after the first certificate, so equality as a C string shows that the body
  // stops at its own end.
  EXPECT_EQ(first, a->cache_info.signed_descriptor_body);
  // The remaining length is worked out from end before the call overwrites it.
  authority_cert_t *b = authority_cert_parse_from_string(
      end, text.size() - size_t(end - text.c_str()), &end);
  ASSERT_NE(nullptr, b);
  EXPECT_EQ(second, b->cache_info.signed_descriptor_body);
  EXPECT_EQ(text.c_str() + text.size(), end);
  authority_cert_free(a);
  authority_cert_free(b);
}

// The shortcut needs the same certificate in the store, so Alice is first registered as a
// directory authority and her certificate loaded. The debug line is what tells a skipped check
// from a full one, since both give a certificate.
TEST(AuthCertParse, HeldCertificateIsNotCheckedAgain) {
  scoped_options options;
  const std::string id = alice().id_digest();
  dir_server_add(trusted_dir_server_new("alice", "127.0.0.1", 7100, 7101,
                                        nullptr, id.data(), id.data(),
                                        V3_DIRINFO, 1.0));
  const std::string text = make_authcert(alice());
  ASSERT_EQ(0, trusted_dirs_load_certs_from_string(
                   text.c_str(), TRUSTED_DIRS_CERTS_SRC_SELF, 0, nullptr));
  const char *checked = "We already checked the signature on this "
                        "certificate; no need to do so again.";
  {
    // The braces end this capture before the second parse, whose check is that the same message is
    // absent.
    log_capture logs;
    authority_cert_t *again = parse_cert(text);
    ASSERT_NE(nullptr, again);
    EXPECT_EQ(text, again->cache_info.signed_descriptor_body);
    EXPECT_TRUE(logs.has(LOG_DEBUG, checked)) << logs.dump();
    authority_cert_free(again);
  }
  {
    // The same keys and one byte more are checked in full.
    log_capture logs;
    cert_fields f;
    // An unknown item is accepted but changes the text, so holding a certificate with the same
    // keys is not enough to skip the check.
    f.extra_lines = "unknown-item here\n";
    authority_cert_t *other = parse_cert(make_authcert(alice(), f));
    ASSERT_NE(nullptr, other);
    EXPECT_FALSE(logs.has(checked));
    authority_cert_free(other);
  }
  // The certificate store and the server list outlive the test, so both are emptied for the tests
  // that follow.
  authcert_free_all();
  clear_dir_servers();
}

}  // namespace
