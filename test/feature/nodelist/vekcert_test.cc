// Ed25519 certificates and RSA cross-certificates: making, parsing and
// checking them, with certificates built byte by byte where the maker
// would refuse to make them.
#include "feature/nodelist/vekcert.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/binascii.h"
#include "lib/malloc/malloc.h"
#include "lib/tls/tls_test_util.h"
#include "support/log_capture.h"

namespace {

using bytes = std::vector<uint8_t>;

// Takes certificates from bytes to verdict: they are made by the library or laid out by hand,
// parsed into a vek_cert_t, then checked against a key and a time. Parsing and checking are
// separate steps, so a certificate with a damaged signature still parses, and its status stays
// "unchecked" until vek_cert_checksig runs. VekCert gives each test fresh keys, and RsaCrosscert
// builds on it by making one crosscert in SetUp, from which altered copies are taken. Times hang
// on a fixed clock, 800 seconds past a whole hour, so rounding up to the hour changes the value.
constexpr time_t kNow = 1700000000;

// A failed generation is reported with EXPECT, because ASSERT cannot be used in a function that
// returns a value.
ed25519_keypair_t new_keypair() {
  ed25519_keypair_t kp;
  EXPECT_EQ(0, ed25519_keypair_generate(&kp, 0));
  return kp;
}

struct cert_ext {
  uint8_t type, flags;
  bytes data;
};

// A certificate laid out by hand and signed with SIGNER.
bytes cert_bytes(const ed25519_keypair_t &signer, uint8_t type,
                 uint32_t exp_hours, const ed25519_public_key_t &key,
                 const std::vector<cert_ext> &exts) {
  // Seven header bytes: the version at 0, the type at 1, the expiry in hours at 2 to 5 with the
  // high byte first. The certified key then fills 7 to 38 and the extension count sits at 39, so a
  // certificate without extensions is 7 + 32 + 1 + 64 = 104 bytes.
  bytes b = {1,
             type,
             uint8_t(exp_hours >> 24),
             uint8_t(exp_hours >> 16),
             uint8_t(exp_hours >> 8),
             uint8_t(exp_hours),
             1};
  b.insert(b.end(), key.pubkey, key.pubkey + 32);
  // The count is one byte, so a list of more than 255 extensions would be written with a wrong
  // count.
  b.push_back(uint8_t(exts.size()));
  for (const cert_ext &e : exts) {
    // The length covers the data alone, not the type and flags bytes after it; a 32-byte key
    // extension thus takes 36 bytes in all.
    b.push_back(uint8_t(e.data.size() >> 8));
    b.push_back(uint8_t(e.data.size()));
    b.push_back(e.type);
    b.push_back(e.flags);
    b.insert(b.end(), e.data.begin(), e.data.end());
  }
  ed25519_signature_t sig;
  // The signature covers everything written so far, so it has to be made after the last extension
  // and appended last. Changing any earlier byte afterwards leaves a certificate whose signature
  // no longer matches.
  EXPECT_EQ(0, ed25519_sign(&sig, b.data(), b.size(), &signer));
  b.insert(b.end(), sig.sig, sig.sig + 64);
  return b;
}

cert_ext signed_with(const ed25519_public_key_t &k) {
  return {CERTEXT_SIGNED_WITH_KEY, 0, bytes(k.pubkey, k.pubkey + 32)};
}

// RsaCrosscert inherits the suite setup as well, so global_setup runs once for each of the two
// suites. The keys are members and therefore exist before any SetUp body runs.
class VekCert : public testing::Test {
 protected:
  static void SetUpTestSuite() { tls_test::global_setup(); }
  ed25519_keypair_t signer = new_keypair(), subject = new_keypair();
};

// The expiry is now plus lifetime, raised to a multiple of 3600: 1000 + 3600 = 4600 becomes 7200,
// while 3600 + 3600 is already 7200 and stays. The kNow row becomes 1700002800.
TEST_F(VekCert, ExpiryIsRoundedUpToTheNextWholeHour) {
  struct row {
    const char *name;
    time_t now, lifetime, valid_until;
  } rows[] = {
      {"1000 + 3600 s is in hour 2", 1000, 3600, 7200},
      {"an exact hour stays", 3600, 3600, 7200},
      {"one second past an hour", 3601, 0, 7200},
      {"the present hour itself", kNow, 0, (kNow + 3599) / 3600 * 3600},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    vek_cert_t *cert = vek_cert_create_ed25519(
        &signer, CERT_TYPE_ID_SIGNING, &subject.pubkey, r.now, r.lifetime, 0);
    ASSERT_NE(nullptr, cert);
    EXPECT_EQ(r.valid_until, cert->valid_until);
    // The encoded form holds hours, not seconds, so 7200 must appear as the bytes 0, 0, 0, 2. Each
    // byte is widened to 32 unsigned bits first, since shifting a promoted int left by 24 could
    // reach its sign bit.
    const uint32_t hours = uint32_t(r.valid_until / 3600);
    EXPECT_EQ(hours, uint32_t(cert->encoded[2]) << 24 |
                         uint32_t(cert->encoded[3]) << 16 |
                         uint32_t(cert->encoded[4]) << 8 | cert->encoded[5]);
    // A newly made certificate counts as valid without a call to vek_cert_checksig, unlike a
    // parsed one.
    EXPECT_TRUE(cert->cert_valid);
    EXPECT_FALSE(cert->signing_key_included);
    vek_cert_free(cert);
  }
}

TEST_F(VekCert, MadeCertificatesParseBackAndCarryTheirSigner) {
  vek_cert_t *cert =
      vek_cert_create_ed25519(&signer, CERT_TYPE_ID_SIGNING, &subject.pubkey,
                              kNow, 86400, CERT_FLAG_INCLUDE_SIGNING_KEY);
  ASSERT_NE(nullptr, cert);
  vek_cert_t *parsed = vek_cert_parse(cert->encoded, cert->encoded_len);
  ASSERT_NE(nullptr, parsed);
  EXPECT_TRUE(parsed->signing_key_included);
  EXPECT_TRUE(ed25519_pubkey_eq(&signer.pubkey, &parsed->signing_key));
  EXPECT_TRUE(ed25519_pubkey_eq(&subject.pubkey, &parsed->signed_key));
  EXPECT_EQ(CERT_TYPE_ID_SIGNING, parsed->cert_type);
  // This has to come before the check below, which changes the status.
  EXPECT_STREQ("unchecked", vek_cert_describe_signature_status(parsed));
  // With a null key the check falls back on the signing key carried in the certificate, which is
  // why this one was made with the include flag.
  EXPECT_EQ(0, vek_cert_checksig(parsed, nullptr, kNow));
  EXPECT_STREQ("okay", vek_cert_describe_signature_status(parsed));
  EXPECT_TRUE(vek_cert_eq(cert, parsed));

  vek_cert_t *copy = vek_cert_dup(parsed);
  // The copy must own a separate buffer; if it shared one, the edit below would change both
  // certificates and they would still compare equal.
  EXPECT_NE(parsed->encoded, copy->encoded);
  EXPECT_TRUE(vek_cert_eq(copy, parsed));
  // Offset 10 is the fourth byte of the certified key, after the seven header bytes. The parsed
  // fields of the copy are left alone, so the comparison has to notice a difference in the encoded
  // bytes.
  copy->encoded[10] ^= 1;
  EXPECT_FALSE(vek_cert_eq(copy, parsed));
  // The opt form accepts null on either side: two nulls are equal, and a null never equals a
  // certificate.
  EXPECT_TRUE(vek_cert_opt_eq(nullptr, nullptr));
  EXPECT_FALSE(vek_cert_opt_eq(parsed, nullptr));
  EXPECT_FALSE(vek_cert_opt_eq(nullptr, parsed));
  EXPECT_FALSE(vek_cert_opt_eq(copy, parsed));
  vek_cert_free(copy);
  vek_cert_free(parsed);
  vek_cert_free(cert);
}

TEST_F(VekCert, ExpiryBoundaryAndSignatureStatus) {
  const bytes good =
      cert_bytes(signer, 4, uint32_t(kNow / 3600) + 1, subject.pubkey, {});
  // The hour count 472222 + 1 gives 1700002800. A certificate is still good at exactly this second
  // and expired at the next.
  const time_t until = (kNow / 3600 + 1) * 3600;
  bytes bad_sig = good;
  // The last byte belongs to the signature, so the certificate still parses and its expiry is
  // unchanged.
  bad_sig.back() ^= 0x40;
  const ed25519_public_key_t other = new_keypair().pubkey;
  // Rows refer to the byte vectors above instead of copying them. A now of 0 turns the time check
  // off. A null key with none included is refused before a signature is looked at, so the status
  // remains "unchecked".
  struct row {
    const char *name;
    const bytes &cert;
    const ed25519_public_key_t *key;
    time_t now;
    int result;
    const char *status;
  } rows[] = {
      {"checked at its last second", good, &signer.pubkey, until, 0, "okay"},
      {"one second later", good, &signer.pubkey, until + 1, -1, "expired"},
      {"expired wins over a bad signature", bad_sig, &signer.pubkey, until + 1,
       -1, "expired"},
      {"no time check", good, &signer.pubkey, 0, 0, "okay"},
      {"bad signature", bad_sig, &signer.pubkey, kNow, -1, "mis-signed"},
      {"another key", good, &other, kNow, -1, "mis-signed"},
      {"no key and none included", good, nullptr, kNow, -1, "unchecked"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    // Each row parses afresh, because the check stores its outcome in the certificate and would
    // carry over to the next row.
    vek_cert_t *cert = vek_cert_parse(r.cert.data(), r.cert.size());
    ASSERT_NE(nullptr, cert);
    EXPECT_EQ(until, cert->valid_until);
    EXPECT_EQ(r.result, vek_cert_checksig(cert, r.key, r.now));
    EXPECT_STREQ(r.status, vek_cert_describe_signature_status(cert));
    EXPECT_EQ(r.result == 0, bool(cert->cert_valid));
    if (r.result == 0) {
      // A successful check records the key that was used, even though the certificate did not
      // carry one. The row with a null key fails, so r.key is not null here.
      EXPECT_TRUE(ed25519_pubkey_eq(r.key, &cert->signing_key));
    }
    vek_cert_free(cert);
  }
}

// The largest hour count is read in 64 bits: far in the future, not a
// wrapped time in the past.
TEST_F(VekCert, TheLargestHourCountDoesNotWrap) {
  const bytes b = cert_bytes(signer, 4, 0xFFFFFFFFu, subject.pubkey, {});
  vek_cert_t *cert = vek_cert_parse(b.data(), b.size());
  ASSERT_NE(nullptr, cert);
  // The cast comes before the multiplication so that it is done in 64 bits: 4294967295 * 3600 is
  // 15461882262000. In signed 32 bits the product would wrap to -3600, long before kNow.
  EXPECT_EQ(time_t(0xFFFFFFFF) * 3600, cert->valid_until);
  EXPECT_EQ(0, vek_cert_checksig(cert, &signer.pubkey, kNow));
  ed25519_checkable_t item;
  // The expiry is passed in and out as a running minimum: the call may lower it to the
  // certificate's own expiry, but here that is later than 3400000000.
  time_t expiry = kNow * 2;
  EXPECT_EQ(0,
            vek_cert_get_checkable_sig(&item, cert, &signer.pubkey, &expiry));
  EXPECT_EQ(kNow * 2, expiry) << "a later expiry must not lower the minimum";
  vek_cert_free(cert);
}

TEST_F(VekCert, ParseRejections) {
  const ed25519_public_key_t &k = signer.pubkey;
  // Ten hours ahead, so that the rows which parse also pass the signature check at kNow.
  const uint32_t exp = uint32_t(kNow / 3600) + 10;
  const bytes plain = cert_bytes(signer, 4, exp, subject.pubkey, {});
  bytes longer = plain;
  longer.push_back(0);
  const bytes shorter(plain.begin(), plain.end() - 1);
  bytes version2 = plain;
  // This also spoils the signature, but parsing does not look at signatures, so the refusal comes
  // from the version byte.
  version2[0] = 2;
  struct row {
    const char *name;
    bytes cert;
    bool parses, included;
  } rows[] = {
      {"plain", plain, true, false},
      {"one extra byte after the signature", longer, false, false},
      {"one byte short", shorter, false, false},
      {"version 2", version2, false, false},
      {"signed-with-key",
       cert_bytes(signer, 4, exp, subject.pubkey, {signed_with(k)}), true,
       true},
      {"two signed-with-key extensions",
       cert_bytes(signer, 4, exp, subject.pubkey,
                  {signed_with(k), signed_with(k)}),
       false, false},
      {"unknown extension without flags is ignored",
       cert_bytes(signer, 4, exp, subject.pubkey, {{9, 0, {1, 2, 3}}}), true,
       false},
      {"unknown extension that affects validation",
       cert_bytes(signer, 4, exp, subject.pubkey,
                  {{9, CERTEXT_FLAG_AFFECTS_VALIDATION, {1, 2, 3}}}),
       false, false},
      {"signed-with-key of the wrong length",
       cert_bytes(signer, 4, exp, subject.pubkey, {{4, 0, bytes(31, 7)}}),
       false, false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    vek_cert_t *cert = vek_cert_parse(r.cert.data(), r.cert.size());
    EXPECT_EQ(r.parses, cert != nullptr);
    if (cert) {
      EXPECT_EQ(r.included, bool(cert->signing_key_included));
      // The kept encoding must be the whole input, ignored extensions included, because the
      // signature covers them too.
      EXPECT_EQ(r.cert.size(), cert->encoded_len);
      EXPECT_EQ(0, vek_cert_checksig(cert, &signer.pubkey, kNow));
    }
    // Refused rows arrive here with a null pointer, so the free call has to accept one.
    vek_cert_free(cert);
  }
}

TEST_F(VekCert, ArmourIsBase64InLinesBetweenTheMarkers) {
  vek_cert_t *cert =
      vek_cert_create_ed25519(&signer, CERT_TYPE_ID_SIGNING, &subject.pubkey,
                              kNow, 86400, CERT_FLAG_INCLUDE_SIGNING_KEY);
  ASSERT_NE(nullptr, cert);
  char *text = nullptr;
  ASSERT_EQ(0, vek_cert_encode_ed22519(cert, &text));
  const std::string s = text;
  const std::string begin = "-----BEGIN ED25519 CERT-----\n";
  const std::string end = "-----END ED25519 CERT-----";
  ASSERT_EQ(0u, s.find(begin));
  // A newline must come before the end marker, and nothing may follow the marker.
  ASSERT_TRUE(s.ends_with("\n" + end)) << s;
  // The body keeps the newline before the end marker, so each line in it is closed by one and the
  // loop below ends exactly at body.size(). By the layout above, one key extension gives 140
  // bytes, or 188 base64 characters: lines of 64, 64 and 60.
  const std::string body =
      s.substr(begin.size(), s.size() - begin.size() - end.size());
  for (size_t start = 0; start < body.size();) {
    const size_t nl = body.find('\n', start);
    ASSERT_NE(std::string::npos, nl);
    EXPECT_LE(nl - start, 64u);
    start = nl + 1;
  }
  // Base64 turns four characters into three bytes, so a buffer as long as the text is more than
  // enough.
  bytes decoded(body.size());
  const int n =
      base64_decode(decoded.data(), decoded.size(), body.data(), body.size());
  ASSERT_EQ(int(cert->encoded_len), n);
  EXPECT_EQ(0, memcmp(decoded.data(), cert->encoded, size_t(n)));
  vek_free(text);
  vek_cert_free(cert);
}

// ---- RSA cross-certificates ----------------------------------------------

class RsaCrosscert : public VekCert {
 protected:
  void SetUp() override {
    rsa = tls_test::identity_key();
    uint8_t *out = nullptr;
    // The maker allocates the output and the caller frees it, so the bytes are first copied into
    // made.
    const ssize_t len =
        vek_make_rsa_ed25519_crosscert(&master.pubkey, rsa, kExpires, &out);
    ASSERT_GT(len, 0);
    made.assign(out, out + len);
    vek_free(out);
  }
  static constexpr time_t kExpires = kNow + 180 * 86400;
  crypto_pk_t *rsa = nullptr;
  ed25519_keypair_t master = new_keypair();
  bytes made;
};

TEST_F(RsaCrosscert, LayoutOfAMadeCrosscert) {
  // The key is at 0 to 31, the expiry hours at 32 to 35, the signature length at 36 and the
  // signature from 37 on. A 1024-bit RSA key gives 128 signature bytes, 165 in all.
  ASSERT_EQ(32u + 4 + 1 + 128, made.size());
  EXPECT_EQ(0, memcmp(made.data(), master.pubkey.pubkey, 32));
  const uint32_t hours = uint32_t(made[32]) << 24 | uint32_t(made[33]) << 16 |
                         uint32_t(made[34]) << 8 | made[35];
  EXPECT_EQ(uint32_t((kExpires + 3599) / 3600), hours);
  EXPECT_EQ(128, made[36]);
}

TEST_F(RsaCrosscert, CheckResults) {
  bytes longer = made;
  longer.push_back(0);
  bytes bad_sig = made;
  bad_sig[60] ^= 1;
  bytes other_expiry = made;
  // The true count is 476543, so flipping its low bit gives 476542, one hour earlier. That is
  // still after kNow, and the row gets past the expiry test to the comparison of signed data.
  other_expiry[35] ^= 1;  // signed part changed, signature kept
  bytes max_hours = made;
  memset(max_hours.data() + 32, 0xFF, 4);
  const ed25519_public_key_t other = new_keypair().pubkey;
  crypto_pk_t *other_rsa = tls_test::shared_key(1, 1024);
  crypto_pk_t *big_rsa = tls_test::shared_key(2, 2048);
  // This is 1715554800, kExpires rounded up to the hour. A cut-off equal to it is accepted, and
  // one second more is refused.
  const time_t expires_at = (kExpires + 3599) / 3600 * 3600;
  // Each kind of refusal has its own code. A signature that the key cannot open gives -5, while
  // one that opens but covers other data gives -6. Had the largest hour count wrapped into the
  // past, its row would give -4.
  struct row {
    const char *name;
    const bytes &cert;
    crypto_pk_t *rsa;
    const ed25519_public_key_t *master;
    time_t reject_before;
    int result;
    const char *log;
  } rows[] = {
      {"good", made, rsa, &master.pubkey, kNow, 0, nullptr},
      {"good until its last second", made, rsa, &master.pubkey, expires_at, 0,
       nullptr},
      {"an RSA key over 1024 bits", made, big_rsa, &master.pubkey, kNow, -1,
       nullptr},
      {"overlong", longer, rsa, &master.pubkey, kNow, -2,
       "Unparseable or overlong crosscert"},
      {"another Ed25519 key", made, rsa, &other, kNow, -3,
       "Crosscert did not match Ed25519 key"},
      {"a negative cut-off refuses everything", made, rsa, &master.pubkey, -1,
       -4, "Crosscert is expired"},
      {"expired before the cut-off", made, rsa, &master.pubkey, expires_at + 1,
       -4, "Crosscert is expired"},
      {"a damaged signature", bad_sig, rsa, &master.pubkey, kNow, -5,
       "Bad signature, or length of signed data not as expected"},
      {"another RSA key", made, other_rsa, &master.pubkey, kNow, -5,
       "Bad signature, or length of signed data not as expected"},
      {"signed part changed", other_expiry, rsa, &master.pubkey, kNow, -6,
       "The signature was good, but it didn't match the data"},
      {"the largest hour count is in the future, not wrapped", max_hours, rsa,
       &master.pubkey, kNow, -6,
       "The signature was good, but it didn't match the data"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    // A capture for each row keeps a message from an earlier row from satisfying this one. A null
    // log means that nothing is asserted about logging, even for a refusal.
    log_capture logs;
    EXPECT_EQ(r.result,
              rsa_ed25519_crosscert_check(r.cert.data(), r.cert.size(), r.rsa,
                                          r.master, r.reject_before));
    if (r.log) {
      EXPECT_TRUE(logs.has(std::string("Received a bad RSA->Ed25519 "
                                       "crosscert: ") +
                           r.log))
          << logs.dump();
    }
  }
}

// ---- TAP onion-key cross-certification -----------------------------------

TEST_F(VekCert, TapCrossCertification) {
  crypto_pk_t *onion = tls_test::shared_key(1, 1024);
  const ed25519_public_key_t master = new_keypair().pubkey;
  uint8_t rsa_id[DIGEST_LEN];
  for (size_t i = 0; i < sizeof(rsa_id); ++i)
    rsa_id[i] = uint8_t(i * 7);
  auto signature_over = [&](size_t len, bool other_master) {
    bytes msg(rsa_id, rsa_id + DIGEST_LEN);
    const ed25519_public_key_t m = other_master ? new_keypair().pubkey : master;
    msg.insert(msg.end(), m.pubkey, m.pubkey + 32);
    // The full message is the 20-byte RSA identity and the 32-byte master key, 52 bytes. Resizing
    // to 51 drops the last key byte, so the signature itself is sound but covers too little.
    msg.resize(len);
    bytes sig(128);
    const int n = crypto_pk_private_sign(
        onion, reinterpret_cast<char *>(sig.data()), sig.size(),
        reinterpret_cast<char *>(msg.data()), msg.size());
    EXPECT_EQ(128, n);
    return sig;
  };
  struct row {
    const char *name;
    bytes sig;
    int result;
    const char *log;
  } rows[] = {
      {"52 bytes that match", signature_over(52, false), 0, nullptr},
      {"51 bytes", signature_over(51, false), -1,
       "Short signature on cross-certification with TAP key"},
      {"another master key", signature_over(52, true), -1,
       "Incorrect cross-certification with TAP key"},
      {"not a signature", bytes(128, 0x55), -1, nullptr},
  };
  // A length from a careless caller is refused, not trusted.
  EXPECT_EQ(-1, check_tap_onion_key_crosscert(rows[0].sig.data(), -1, onion,
                                              &master, rsa_id));
  // A null signature is refused even with a plausible length.
  EXPECT_EQ(-1, check_tap_onion_key_crosscert(nullptr, 128, onion, &master,
                                              rsa_id));
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    log_capture logs;
    EXPECT_EQ(r.result,
              check_tap_onion_key_crosscert(r.sig.data(), int(r.sig.size()),
                                            onion, &master, rsa_id));
    if (r.log) {
      EXPECT_TRUE(logs.has(LOG_WARN, r.log)) << logs.dump();
    } else {
      // The accepted row and the row of filler bytes both expect silence on this subject; their
      // results tell them apart.
      EXPECT_EQ(0, logs.count("cross-certification")) << logs.dump();
    }
  }
}

}  // namespace
