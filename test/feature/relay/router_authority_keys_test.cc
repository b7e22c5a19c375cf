// A v3 authority's keyset from its key directory: the signing key and the
// certificate must both be there and agree; the expiry warnings come at
// their rates as the certificate's end draws near.
#include <gtest/gtest.h>

#include <string>

#include "app/config/datadir.h"
#include "app/config/files_test_util.h"
#include "feature/nodelist/authcert.h"
#include "feature/nodelist/authority_cert_st.h"
#include "feature/relay/router.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/wallclock/approx_time.h"
#include "support/authcert_maker.h"

namespace {

// Writes signing keys and certificates into a temporary key directory and checks how they are
// loaded, paired and watched for expiry. Each test first puts files in place with write_keyset()
// or by hand, then loads them either directly into the fixture's key and cert or through
// init_authority_keysets() into the process-wide keyset. The expiry check reads that keyset and
// the approximate clock, so loading has to come before it, and the clock can be moved without
// waiting. Teardown releases both kinds of keyset and restores the clock.
struct AuthorityKeys : scratch_options_fixture {
  void SetUp() override {
    scratch_options_fixture::SetUp();
    // The base fixture supplies the options and the directory; the keys subdirectory has to exist
    // before a test writes into it.
    ASSERT_EQ(0, create_keys_directory(options));
  }
  void TearDown() override {
    router_authority_keys_free_all();
    crypto_pk_free(key);
    authority_cert_free(cert);
    // The expiry tests leave the approximate clock at a faked time, which would otherwise carry
    // over into the next test.
    update_approx_time(time(nullptr));
    scratch_options_fixture::TearDown();
  }
  std::string keyfile(const char *name) const {
    return dir.sub(std::string("keys/") + name);
  }
  // Writes AUTH's signing key and the certificate TEXT under the main
  // (or legacy) names.
  void write_keyset(const test_authority &a, const std::string &text,
                    bool legacy = false) {
    // A failed write ends only this helper, not the test that called it.
    ASSERT_EQ(0, crypto_pk_write_private_key_to_filename(
                     a.signing(),
                     keyfile(legacy ? "legacy_signing_key"
                                    : "authority_signing_key")
                         .c_str()));
    dir.put(legacy ? "keys/legacy_certificate" : "keys/authority_certificate",
              text);
  }
  test_authority auth;
  crypto_pk_t *key = nullptr;
  authority_cert_t *cert = nullptr;
};

// Goes through the failures in the order in which a keyset is completed: no key, a key alone, an
// unparsable certificate, and a valid certificate for another key. Each leaves both outputs null,
// so the successful load at the end starts from nothing.
TEST_F(AuthorityKeys, KeysetNeedsAMatchingKeyAndCertificate) {
  EXPECT_EQ(-1, load_authority_keyset(false, &key, &cert));
  EXPECT_TRUE(logs.has(LOG_WARN, "No version 3 directory key found in"));

  ASSERT_EQ(0, crypto_pk_write_private_key_to_filename(
                   auth.signing(), keyfile("authority_signing_key").c_str()));
  EXPECT_EQ(-1, load_authority_keyset(false, &key, &cert));
  EXPECT_TRUE(logs.has(LOG_WARN,
                       "Signing key found, but no certificate found in"));

  dir.put("keys/authority_certificate", "dir-key-certificate-version 3\n");
  EXPECT_EQ(-1, load_authority_keyset(false, &key, &cert));
  EXPECT_TRUE(logs.has(LOG_WARN, "Unable to parse certificate in"));

  // A well-formed certificate from a second authority, so that only the comparison of the signing
  // keys can reject it.
  test_authority other;
  dir.put("keys/authority_certificate", make_authcert(other));
  EXPECT_EQ(-1, load_authority_keyset(false, &key, &cert));
  EXPECT_TRUE(logs.has(
      LOG_WARN,
      "Stored signing key does not match signing key in certificate"));
  EXPECT_EQ(nullptr, key);
  EXPECT_EQ(nullptr, cert);

  write_keyset(auth, make_authcert(auth));
  ASSERT_EQ(0, load_authority_keyset(false, &key, &cert));
  ASSERT_NE(nullptr, cert);
  EXPECT_TRUE(crypto_pk_eq_keys(auth.signing(), key));
  EXPECT_EQ(auth.id_digest(),
            std::string(cert->cache_info.identity_digest, DIGEST_LEN));
}

TEST_F(AuthorityKeys, StartUpLoadsTheLegacyPairOnlyWhenAsked) {
  options->AuthoritativeDirectory = options->V3AuthoritativeDirectory = 1;
  write_keyset(auth, make_authcert(auth));
  ASSERT_EQ(0, init_authority_keysets(options));
  ASSERT_NE(nullptr, get_my_v3_authority_cert());
  EXPECT_TRUE(
      crypto_pk_eq_keys(auth.signing(), get_my_v3_authority_signing_key()));
  EXPECT_EQ(nullptr, get_my_v3_legacy_cert());
  EXPECT_EQ(nullptr, get_my_v3_legacy_signing_key());

  // Once the legacy pair is asked for, its absence fails the whole load, although the main pair is
  // still in place.
  options->V3AuthUseLegacyKey = 1;
  EXPECT_EQ(-1, init_authority_keysets(options));
  EXPECT_TRUE(logs.has(LOG_ERR,
                       "We're configured as a V3 authority, but we were "
                       "unable to load our v3 authority keys and "
                       "certificate! Use vek-gencert to generate them. "
                       "Dying."));
  // A separate authority, so that the identity digest shows the legacy certificate was loaded and
  // not the main one again.
  test_authority legacy;
  write_keyset(legacy, make_authcert(legacy), true);
  ASSERT_EQ(0, init_authority_keysets(options));
  ASSERT_NE(nullptr, get_my_v3_legacy_cert());
  EXPECT_EQ(legacy.id_digest(),
            std::string(get_my_v3_legacy_cert()->cache_info.identity_digest,
                        DIGEST_LEN));
}

// Warnings at the times of a row, in seconds after the first check.
struct expiry_row {
  const char *name;
  time_t left;             // seconds of validity at the first check
  std::vector<int> later;  // checks after the first, seconds after it
  int warnings;            // how many of all the checks warn
  const char *text;        // a piece of the message; null: no warning
};

TEST_F(AuthorityKeys, ExpiryWarningsComeAtTheirRates) {
  constexpr time_t kDay = 86400, kHour = 3600;
  // Warnings begin at 30 days and become more frequent: every 5 days at first, daily in the last
  // week's row, hourly in the last day and after expiry. With 20 days left, the checks come at 0,
  // 1 day, 5 days less a second and 5 days; the first and last warn, which makes 2. With 31 days
  // left, the second check still finds 30 days and one second, so it stays silent.
  const expiry_row rows[] = {
      {"31 days left", 31 * kDay, {kDay - 1}, 0, nullptr},
      {"just 30 days left", 30 * kDay, {}, 1, "expires in 30 days"},
      {"20 days left", 20 * kDay, {kDay, 5 * kDay - 1, 5 * kDay}, 2,
       "expires in 20 days; Generate a new one soon."},
      {"6 days left", 6 * kDay, {kHour, kDay - 1, kDay}, 2,
       "expires in 6 days; Generate a new one soon."},
      {"12 hours left", 12 * kHour, {kHour - 1, kHour}, 2,
       "expires in 12 hours; Generate a new one NOW."},
      {"expired", -kHour, {kHour}, 2,
       "Your v3 authority certificate has expired. Generate a new one NOW."},
  };
  options->AuthoritativeDirectory = options->V3AuthoritativeDirectory = 1;
  const time_t start = time(nullptr);
  for (const expiry_row &row : rows) {
    SCOPED_TRACE(row.name);
    // Drops the previous row's keyset, so that this row is judged by its own certificate.
    router_authority_keys_free_all();
    cert_fields fields;
    // Published 10 days back, so that even the row that expired an hour ago has a certificate
    // whose start precedes its end.
    fields.published = start - 10 * kDay;
    fields.expires = start + row.left;
    write_keyset(auth, make_authcert(auth, fields));
    ASSERT_EQ(0, init_authority_keysets(options));
    logs.clear();
    // The row before may have moved the clock days ahead; the remaining validity is meant to be
    // counted from START.
    update_approx_time(start);
    v3_authority_check_key_expiry();
    for (int after : row.later) {
      update_approx_time(start + after);
      v3_authority_check_key_expiry();
    }
    // This prefix is common to the "expires in" and the "has expired" messages, so one count
    // covers both.
    EXPECT_EQ(row.warnings, logs.count("Your v3 authority certificate"));
    if (row.text) {
      EXPECT_TRUE(logs.has(row.text));
    }
  }
}

TEST_F(AuthorityKeys, NoExpiryCheckOutsideTheV3Role) {
  cert_fields fields;
  // One hour left is well inside the hourly range, so the role is all that can keep the check
  // silent.
  fields.expires = time(nullptr) + 3600;
  write_keyset(auth, make_authcert(auth, fields));
  options->AuthoritativeDirectory = options->V3AuthoritativeDirectory = 1;
  ASSERT_EQ(0, init_authority_keysets(options));
  // The role is withdrawn only after loading, so that a certificate about to expire is in memory
  // when the check runs.
  options->V3AuthoritativeDirectory = 0;
  update_approx_time(time(nullptr));
  v3_authority_check_key_expiry();
  EXPECT_FALSE(logs.has("Your v3 authority certificate"));
}

}  // namespace
