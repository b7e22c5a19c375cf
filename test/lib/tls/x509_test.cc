// X.509 link certificates: creation checked with the openssl command-line
// tool, the validity window, signer and key checks, strict DER decoding,
// the cached encoding and digests.
#include "lib/tls/x509.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdio>
#include <string>
#include <vector>

#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "support/log_capture.h"
#include "support/owned_strings.h"
#include "support/temp_dir.h"
#include "lib/malloc/malloc.h"
#include "lib/tls/tls_test_util.h"
#include "lib/tls/x509_internal.h"

namespace {

using tls_test::der_of;
using tls_test::identity_key;
using tls_test::make_x509;
using tls_test::shared_key;

// Signed, so a negated offset such as -kDay can mean a moment before now.
constexpr long kDay = 86400;
constexpr long kHour = 3600;

// Returns a certificate the caller must release with vek_x509_cert_free, or null when the bytes
// are refused.
vek_x509_cert_t *decode(const std::string &der) {
  return vek_x509_cert_decode(reinterpret_cast<const uint8_t *>(der.data()),
                              der.size());
}

// One DER element: where it starts, its header and content lengths.
struct der_element {
  size_t offset = 0;
  size_t header = 0;
  size_t length = 0;
  size_t end() const { return offset + header + length; }
};

// Reads the header at offset, assuming a one-byte tag. A length byte below 0x80 is the length
// itself. Otherwise its low seven bits count the length octets that follow, most significant
// first: 30 82 03 10 gives n = 2, header = 4 and length = 0x0310 = 784. at() throws when the
// header runs past the end.
der_element element_at(const std::string &der, size_t offset) {
  der_element e;
  e.offset = offset;
  const uint8_t first = uint8_t(der.at(offset + 1));
  if (first < 0x80) {
    e.header = 2;
    e.length = first;
    return e;
  }
  const size_t n = first & 0x7f;
  e.header = 2 + n;
  for (size_t i = 0; i < n; ++i)
    e.length = e.length << 8 | uint8_t(der.at(offset + 2 + i));
  return e;
}

class X509Test : public ::testing::Test {
 protected:
  void SetUp() override { tls_test::global_setup(); }
  // A test that provokes OpenSSL errors on purpose has to call ERR_clear_error before it ends, or
  // this check fails it.
  void TearDown() override { EXPECT_EQ(0u, ERR_peek_error()); }
};

// --------------------------------------------------------------- creation

TEST_F(X509Test, CreatedCertificateAsOpensslSeesIt) {
  if (!tls_test::have_openssl_tool())
    GTEST_SKIP() << "no openssl command-line tool";
  crypto_pk_t *link = shared_key(1, 2048);
  // The link key is the subject and the identity key signs. The lifetime is two weeks in seconds.
  X509 *x = vek_tls_create_certificate(link, identity_key(), "www.abcd.net",
                                       "www.efgh.com", 2 * 86400 * 7);
  ASSERT_NE(nullptr, x);
  // The wrapper takes over x, so from here on the test frees only cert.
  vek_x509_cert_t *cert = vek_x509_cert_new(x);
  ASSERT_NE(nullptr, cert);
  temp_dir dir;
  const std::string path = dir.put("link.der", der_of(cert));
  const std::string text =
      tls_test::run_output("openssl x509 -inform DER -noout -text -in " + path);
  EXPECT_NE(std::string::npos, text.find("Version: 3 (0x2)")) << text;
  EXPECT_NE(std::string::npos,
            text.find("Signature Algorithm: sha256WithRSAEncryption"));
  EXPECT_NE(std::string::npos, text.find("Subject: CN = www.abcd.net"));
  EXPECT_NE(std::string::npos, text.find("Issuer: CN = www.efgh.com"));
  EXPECT_NE(std::string::npos, text.find("Public-Key: (2048 bit)"));
  // A version 3 certificate could carry extensions, but none may appear in this one.
  EXPECT_EQ(std::string::npos, text.find("X509v3 extensions")) << text;

  // Eight serial bytes read as an unsigned number: at most 16 hex digits.
  std::string serial = tls_test::run_output(
      "openssl x509 -inform DER -noout -serial -in " + path);
  ASSERT_EQ(0u, serial.find("serial="));
  // Drops the seven characters of "serial=", and the loop then drops the newline, so that only hex
  // digits are counted.
  serial = serial.substr(7);
  while (!serial.empty() && serial.back() == '\n')
    serial.pop_back();
  EXPECT_LE(serial.size(), 16u);

  // The signature over the signed part verifies with the identity key.
  const std::string der = der_of(cert);
  // A certificate is an outer SEQUENCE holding the signed part, the signature algorithm and the
  // signature. Stepping over the outer header reaches the first of them, and each end() is where
  // the next begins.
  const der_element outer = element_at(der, 0);
  const der_element tbs = element_at(der, outer.header);
  const der_element alg = element_at(der, tbs.end());
  const der_element sig = element_at(der, alg.end());
  // The signature must end exactly where the encoding does. This also shows that the three steps
  // above read the lengths correctly.
  ASSERT_EQ(der.size(), sig.end());
  ASSERT_EQ(0x03, uint8_t(der[sig.offset]));  // BIT STRING, no unused bits
  ASSERT_EQ(0, der[sig.offset + sig.header]);
  // The signature covers the signed part with its own tag and length, so the copy starts at
  // tbs.offset and not at its content.
  dir.put("tbs.der", der.substr(tbs.offset, tbs.end() - tbs.offset));
  // The first content octet of a BIT STRING counts unused bits and is not part of the signature. A
  // 1024-bit key signs with 128 bytes, so sig.length is 129 and 128 bytes are written.
  dir.put("sig.bin", der.substr(sig.offset + sig.header + 1, sig.length - 1));
  char *pem = nullptr;
  size_t pem_len = 0;
  ASSERT_EQ(
      0, crypto_pk_write_public_key_to_string(identity_key(), &pem, &pem_len));
  dir.put("id.pem", std::string(pem, pem_len - 1));
  // The PEM text is allocated for the caller, so it is released before pem is reused for the
  // second key.
  vek_free(pem);
  EXPECT_TRUE(tls_test::run("openssl dgst -sha256 -verify " +
                            dir.sub("id.pem") + " -signature " +
                            dir.sub("sig.bin") + " " + dir.sub("tbs.der")));
  // ... and with no other key.
  ASSERT_EQ(0, crypto_pk_write_public_key_to_string(link, &pem, &pem_len));
  dir.put("link.pem", std::string(pem, pem_len - 1));
  vek_free(pem);
  EXPECT_FALSE(tls_test::run("openssl dgst -sha256 -verify " +
                             dir.sub("link.pem") + " -signature " +
                             dir.sub("sig.bin") + " " + dir.sub("tbs.der")));
  vek_x509_cert_free(cert);
}

// The start is a midnight chosen within a range that depends on the lifetime, and the end follows
// from it. The test checks the bounds of that range, not one exact start.
TEST_F(X509Test, LifetimeWindows) {
  struct row {
    const char *name;
    unsigned lifetime;
    long earliest_back;  // the start's day holds at least now - this
  };
  const row rows[] = {
      {"one year", 31536000, 363 * kDay},
      {"one day", unsigned(kDay), 1},
      {"two days", unsigned(2 * kDay), 1},
      {"ten days", unsigned(10 * kDay), 8 * kDay},
  };
  const time_t now = time(nullptr);
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    // Repeated because the start may differ between calls with equal arguments, and the bounds
    // must hold for each result.
    for (int i = 0; i < 50; ++i) {
      time_t start, end;
      vek_tls_pick_certificate_lifetime(now, r.lifetime, &start, &end);
      EXPECT_EQ(0, start % kDay);
      EXPECT_EQ(time_t(r.lifetime), end - start);
      const time_t earliest = now - r.earliest_back;
      // The bound is rounded down to its midnight because the start is. For ten days and a now at
      // noon of day 100, the earliest moment is noon of day 92, so starts from midnight of day 92
      // to midnight of day 100 pass.
      EXPECT_GE(start, earliest - earliest % kDay);
      EXPECT_LE(start, now - 1);
    }
  }
  // A day's lifetime always starts at the midnight before now - 1.
  time_t start, end;
  vek_tls_pick_certificate_lifetime(now, unsigned(kDay), &start, &end);
  // When now is itself midnight of day 100, now - 1 falls in day 99, so the start is midnight of
  // day 99 and never now itself.
  EXPECT_EQ((now - 1) - (now - 1) % kDay, start);
}

TEST_F(X509Test, CreatedWindowIsTheChosenOne) {
  X509 *x = vek_tls_create_certificate(identity_key(), identity_key(),
                                       "www.a.com", "www.a.com", 31536000);
  ASSERT_NE(nullptr, x);
  int days, secs;
  // Comparing the two ends with each other avoids having to know which start was picked. 31536000
  // seconds are exactly 365 days, with no seconds left over.
  ASSERT_EQ(1, ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x),
                              X509_get0_notAfter(x)));
  EXPECT_EQ(365, days);
  EXPECT_EQ(0, secs);
  X509_free(x);
}

// --------------------------------------------------------------- validity

TEST_F(X509Test, ValidityWindowTolerances) {
  struct row {
    const char *name;
    // Both ends are offsets in seconds from now, negative for the past.
    long not_before;
    long not_after;
    int valid;
    // The words expected in the log between "Certificate " and the full stop, or null when nothing
    // at all may be logged.
    const char *problem;
  };
  // The rows sit on either side of the two limits: a start is tolerated at 29 days ahead but not
  // at 31, and an expiry at 47 hours ago but not at 49.
  const row rows[] = {
      {"current", -kDay, kDay, 1, nullptr},
      {"starts in 29 days", 29 * kDay, 60 * kDay, 1, nullptr},
      {"starts in 31 days", 31 * kDay, 60 * kDay, 0, "not yet valid"},
      {"expired 47 hours ago", -10 * kDay, -47 * kHour, 1, nullptr},
      {"expired 49 hours ago", -10 * kDay, -49 * kHour, 0, "already expired"},
  };
  const time_t now = time(nullptr);
  crypto_pk_t *id = identity_key();
  // Signer and certificates share the identity key, which also passes the RSA1024 check requested
  // below, so only the validity window can change the result.
  vek_x509_cert_t *signer =
      vek_x509_cert_new(make_x509(id, id, now, -kDay, kDay));
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    vek_x509_cert_t *cert =
        vek_x509_cert_new(make_x509(id, id, now, r.not_before, r.not_after));
    ASSERT_NE(nullptr, cert);
    // Created anew for each row, so the check for an empty log is not disturbed by messages of an
    // earlier row.
    log_capture logs;
    EXPECT_EQ(r.valid, vek_tls_cert_is_valid(LOG_NOTICE, cert, signer, now, 1));
    if (r.problem) {
      EXPECT_TRUE(logs.has(LOG_NOTICE, std::string("Certificate ") + r.problem +
                                           ". Either their clock is set "
                                           "wrong, or your clock is wrong."))
          << logs.dump();
      EXPECT_TRUE(logs.has(LOG_NOTICE, "(certificate lifetime runs from "))
          << logs.dump();
      EXPECT_TRUE(logs.has(LOG_NOTICE, " GMT. Your time is ")) << logs.dump();
      EXPECT_TRUE(logs.has(LOG_NOTICE, " UTC.)")) << logs.dump();
    } else {
      EXPECT_TRUE(logs.all().empty()) << logs.dump();
    }
    vek_x509_cert_free(cert);
  }
  vek_x509_cert_free(signer);
}

// The last two arguments are the tolerance for the past and then for the future, in seconds. The
// certificate runs from now + 10 to now + 100. A future tolerance of exactly 10 is enough, so the
// start is inclusive. At now + 100 it already counts as expired unless the past tolerance is at
// least 1, so the end is exclusive.
TEST_F(X509Test, LifetimeCheckWithOwnTolerances) {
  const time_t now = time(nullptr);
  X509 *x = make_x509(identity_key(), identity_key(), now, 10, 100);
  EXPECT_EQ(-1, vek_x509_check_cert_lifetime_internal(LOG_INFO, x, now, 0, 0));
  EXPECT_EQ(0, vek_x509_check_cert_lifetime_internal(LOG_INFO, x, now, 0, 10));
  EXPECT_EQ(0,
            vek_x509_check_cert_lifetime_internal(LOG_INFO, x, now + 99, 0, 0));
  EXPECT_EQ(
      -1, vek_x509_check_cert_lifetime_internal(LOG_INFO, x, now + 100, 0, 0));
  EXPECT_EQ(
      0, vek_x509_check_cert_lifetime_internal(LOG_INFO, x, now + 100, 1, 0));
  X509_free(x);
}

TEST_F(X509Test, UnreadableTimeIsInvalid) {
  const time_t now = time(nullptr);
  X509 *x = make_x509(identity_key(), identity_key(), now, -kDay, kDay);
  // X509_getm_notAfter gives the field inside the certificate, so this overwrites the end time in
  // place. The window was current before, which leaves the unreadable text as the only reason to
  // refuse.
  ASSERT_EQ(1, ASN1_STRING_set(X509_getm_notAfter(x), "garbage", 7));
  log_capture logs;
  EXPECT_EQ(-1,
            vek_x509_check_cert_lifetime_internal(
                LOG_WARN, x, now, CERT_PAST_TOLERANCE, CERT_FUTURE_TOLERANCE));
  EXPECT_TRUE(logs.has(LOG_WARN, "Certificate has an unreadable lifetime."))
      << logs.dump();
  X509_free(x);
  // Parsing the bad time may leave entries in the OpenSSL error queue, which TearDown requires to
  // be empty.
  ERR_clear_error();
}

TEST_F(X509Test, SignerAndKeyChecks) {
  crypto_pk_t *id = identity_key();
  crypto_pk_t *big = shared_key(1, 2048);
  crypto_pk_t *small = shared_key(2, 512);
  crypto_pk_t *other = shared_key(3, 1024);
  const time_t now = time(nullptr);
  // Makes a current certificate for the subject's key, signed by signer, so the rows differ only
  // in key size and signer.
  auto wrap = [&](crypto_pk_t *subject, crypto_pk_t *signer) {
    return vek_x509_cert_new(make_x509(subject, signer, now, -kDay, kDay));
  };
  vek_x509_cert_t *id_cert = wrap(id, id);
  vek_x509_cert_t *big_cert = wrap(big, id);
  vek_x509_cert_t *small_cert = wrap(small, id);
  // Holds the same key as id_cert but is signed by another one, so checking it against id_cert
  // must fail on the signature alone.
  vek_x509_cert_t *foreign = wrap(id, other);
  struct row {
    const char *name;
    const vek_x509_cert_t *cert;
    const vek_x509_cert_t *signer;
    int check_rsa_1024;
    int valid;
    bool says_not_rsa1024;
  };
  // The flag demands exactly 1024 bits, which is why 2048 passes only without it. The 512-bit key
  // fails even without the flag, so a minimum strength applies regardless. A null certificate or
  // signer gives 0 and must not crash.
  const row rows[] = {
      {"1024 with check", id_cert, id_cert, 1, 1, false},
      {"2048 with check", big_cert, id_cert, 1, 0, true},
      {"2048 without check", big_cert, id_cert, 0, 1, false},
      {"512 without check", small_cert, id_cert, 0, 0, false},
      {"other signer", foreign, id_cert, 0, 0, false},
      {"no signer", id_cert, nullptr, 0, 0, false},
      {"no certificate", nullptr, id_cert, 0, 0, false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    log_capture logs;
    // The wrong signer makes verification fail inside OpenSSL. This test never clears the error
    // queue itself, so the call must leave nothing there for TearDown to find.
    EXPECT_EQ(r.valid, vek_tls_cert_is_valid(LOG_WARN, r.cert, r.signer, now,
                                             r.check_rsa_1024));
    EXPECT_EQ(r.says_not_rsa1024,
              logs.has(LOG_WARN, "Invalid certificate: Key is not RSA1024."))
        << logs.dump();
  }
  // vek_x509_cert_free sets its argument to null, here only the loop's copy. The four named
  // pointers must not be used after this.
  for (vek_x509_cert_t *c : {id_cert, big_cert, small_cert, foreign})
    vek_x509_cert_free(c);
}

// A certificate with an elliptic-curve key: no RSA key to hand out, zero
// key digests, and 256 bits are plenty.
TEST_F(X509Test, EllipticCurveKey) {
  EVP_PKEY *ec = EVP_EC_gen("P-256");
  ASSERT_NE(nullptr, ec);
  X509 *x = X509_new();
  time_t now = time(nullptr);
  // The stored version counts from zero, so 2 means version 3.
  X509_set_version(x, 2);
  X509_time_adj(X509_getm_notBefore(x), -kDay, &now);
  X509_time_adj(X509_getm_notAfter(x), kDay, &now);
  X509_set_pubkey(x, ec);
  // X509_sign returns the signature's size, not 1, on success.
  ASSERT_GT(X509_sign(x, ec, EVP_sha256()), 0);
  // The certificate holds its own reference to the key, so this drops only the test's.
  EVP_PKEY_free(ec);
  vek_x509_cert_t *cert = vek_x509_cert_new(x);
  ASSERT_NE(nullptr, cert);
  EXPECT_EQ(nullptr, vek_tls_cert_get_key(cert));
  const common_digests_t *ids = vek_x509_cert_get_id_digests(cert);
  ASSERT_NE(nullptr, ids);
  const common_digests_t zero{};
  EXPECT_EQ(0, memcmp(&zero, ids, sizeof(zero)));
  // The certificate is self-signed and so serves as its own signer. With the RSA1024 flag set, the
  // same certificate is refused because its key is not RSA.
  EXPECT_EQ(1, vek_tls_cert_is_valid(LOG_WARN, cert, cert, now, 0));
  EXPECT_EQ(0, vek_tls_cert_is_valid(LOG_WARN, cert, cert, now, 1));
  vek_x509_cert_free(cert);
}

// ----------------------------------------------------- encoding and digests

TEST_F(X509Test, CachedEncodingDigestsAndKey) {
  crypto_pk_t *id = identity_key();
  vek_x509_cert_t *cert =
      vek_x509_cert_new(make_x509(id, id, time(nullptr), -kDay, kDay));
  ASSERT_NE(nullptr, cert);
  const std::string der = der_of(cert);
  unsigned char *direct = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer itself, which is why it is released with
  // OPENSSL_free. This fresh encoding must equal the cached one.
  const int direct_len = i2d_X509(cert->cert, &direct);
  EXPECT_EQ(der,
            std::string(reinterpret_cast<char *>(direct), size_t(direct_len)));
  OPENSSL_free(direct);

  const common_digests_t *d = vek_x509_cert_get_cert_digests(cert);
  uint8_t sha1[SHA_DIGEST_LENGTH], sha256[SHA256_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const uint8_t *>(der.data()), der.size(), sha1);
  SHA256(reinterpret_cast<const uint8_t *>(der.data()), der.size(), sha256);
  EXPECT_EQ(0, memcmp(sha1, d->d[DIGEST_SHA1], sizeof(sha1)));
  EXPECT_EQ(0, memcmp(sha256, d->d[DIGEST_SHA256], sizeof(sha256)));

  // The identity digests are those of the certificate's public key, while the digests checked
  // above cover the whole encoded certificate.
  common_digests_t key_digests;
  ASSERT_EQ(0, crypto_pk_get_common_digests(id, &key_digests));
  const common_digests_t *ids = vek_x509_cert_get_id_digests(cert);
  ASSERT_NE(nullptr, ids);
  EXPECT_EQ(0, memcmp(&key_digests, ids, sizeof(key_digests)));

  // The caller owns the returned key and must free it. It holds only the public half, although it
  // equals the private identity key in comparison.
  crypto_pk_t *key = vek_tls_cert_get_key(cert);
  ASSERT_NE(nullptr, key);
  EXPECT_TRUE(crypto_pk_eq_keys(id, key));
  EXPECT_FALSE(crypto_pk_key_is_private(key));
  crypto_pk_free(key);

  vek_x509_cert_t *dup = vek_x509_cert_dup(cert);
  ASSERT_NE(nullptr, dup);
  // The copy has an X509 object of its own, so freeing it leaves cert usable.
  EXPECT_NE(cert->cert, dup->cert);
  EXPECT_EQ(der, der_of(dup));
  vek_x509_cert_free(dup);
  EXPECT_EQ(nullptr, dup);
  vek_x509_cert_free(cert);
  EXPECT_EQ(nullptr, vek_x509_cert_new(nullptr));
}

// DER of a certificate with its length octets rewritten: the element
// header at OFFSET gets the long length form with one more octet, and the
// enclosing headers at OUTER_OFFSETS (long form, two octets) grow by one.
std::string lengthen_header(std::string der, size_t offset,
                            std::vector<size_t> outer_offsets) {
  const uint8_t first = uint8_t(der[offset + 1]);
  std::string header;
  if (first < 0x80) {
    // Short form: the length 03 becomes 81 03, the same value in a form DER forbids for lengths
    // below 128.
    header = {char(0x81), char(first)};
  } else {
    const size_t n = first & 0x7f;
    // Long form: 82 03 10 becomes 83 00 03 10. The leading zero octet keeps the value and makes
    // the encoding longer than DER allows.
    header = char(0x80 | (n + 1));
    header += '\0';
    header += der.substr(offset + 2, n);
  }
  const size_t old_len = first < 0x80 ? 1 : 1 + (first & 0x7f);
  // Either form grows by exactly one byte, which is what the loop below adds to each enclosing
  // length. The enclosing headers lie before offset, so this does not move them.
  der.replace(offset + 1, old_len, header);
  for (size_t outer : outer_offsets) {
    EXPECT_EQ(0x82, uint8_t(der[outer + 1]));
    unsigned len =
        unsigned(uint8_t(der[outer + 2])) << 8 | uint8_t(der[outer + 3]);
    // Added to the joined number so that a carry reaches the high octet: 02 ff becomes 03 00.
    ++len;
    der[outer + 2] = char(len >> 8);
    der[outer + 3] = char(len & 0xff);
  }
  return der;
}

TEST_F(X509Test, StrictDecoding) {
  crypto_pk_t *id = identity_key();
  vek_x509_cert_t *cert =
      vek_x509_cert_new(make_x509(id, id, time(nullptr), -kDay, kDay));
  ASSERT_NE(nullptr, cert);
  const std::string der = der_of(cert);
  // These checks pin the layout that the offsets 0, 4 and 8 below rely on. Each of the two
  // SEQUENCE headers takes four bytes, so the version field starts at byte 8.
  ASSERT_EQ(0x30, uint8_t(der[0]));
  ASSERT_EQ(0x82, uint8_t(der[1]));  // outer SEQUENCE, two length octets
  ASSERT_EQ(0x30, uint8_t(der[4]));  // the signed part
  ASSERT_EQ(0x82, uint8_t(der[5]));
  ASSERT_EQ(0xa0, uint8_t(der[8]));  // [0] version

  vek_x509_cert_t *back = decode(der);
  ASSERT_NE(nullptr, back);
  EXPECT_EQ(der, der_of(back));
  vek_x509_cert_free(back);

  struct row {
    const char *name;
    std::string bytes;
  };
  // The order matters, because the last two rows are picked by index further down. In the last
  // one, a0 03 becomes a0 81 03 and both enclosing SEQUENCE lengths grow by one.
  const row rows[] = {
      {"extra byte", der + '\0'},
      {"truncated", der.substr(0, der.size() - 1)},
      {"empty", ""},
      {"garbage", std::string(300, 'x')},
      {"long outer length", lengthen_header(der, 0, {})},
      {"long length inside the signed part", lengthen_header(der, 8, {0, 4})},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    log_capture logs;
    EXPECT_EQ(nullptr, decode(r.bytes));
    // Larger numbers are less severe, so a malformed certificate may be logged at info or debug
    // level but no louder.
    for (const auto &e : logs.all())
      EXPECT_GE(e.severity, LOG_INFO) << e.msg;
  }
  // A peer's empty certificate may come as no pointer at all.
  EXPECT_EQ(nullptr, vek_x509_cert_decode(nullptr, 0));
  // The library itself takes the BER forms; only our check refuses them.
  for (size_t i : {4u, 5u}) {
    const std::string &ber = rows[i].bytes;
    const unsigned char *cp =
        reinterpret_cast<const unsigned char *>(ber.data());
    // d2i_X509 advances the pointer it is given, hence the separate cp. It only parses and does
    // not verify the signature, so the altered signed part is no obstacle.
    X509 *lax = d2i_X509(nullptr, &cp, long(ber.size()));
    EXPECT_NE(nullptr, lax) << rows[i].name;
    X509_free(lax);
  }
  vek_x509_cert_free(cert);
  ERR_clear_error();
}

}  // namespace
