// What a hosted service publishes, decoded as a client decodes it:
// certificate lifetimes from the refresh time, revision counters from the
// shared-random run starts, client entries padded to sixteen, legacy-only
// introduction points, and only established points listed.
#include <gtest/gtest.h>

#include <cstring>

#include "feature/hs/hs_descriptor.h"
#include "feature/hs/shared_random_srv.h"
#include "feature/nodelist/vekcert.h"
#include "hs_service_engine_fixture.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/crypt_ops/crypto_ope.h"
#include "lib/wallclock/approx_time.h"
#include "support/log_capture.h"
#include "support/scoped_options.h"

namespace {

constexpr time_t kDescHour = 3600;
// This is 54 hours, or two days and six hours.
constexpr time_t kCertLifetime = 194400;
// 2026-03-10 10:17:42 UTC.
constexpr time_t kRefreshAt = 1773137862;

class HsServiceDesc : public ::testing::Test, protected hs_service_engine {
 protected:
  log_capture logs_;
  // Members are initialized in the order they are declared, so the crypto library is started
  // before options_ is built. The result is kept for SetUp because ASSERT can't be used in a
  // constructor.
  const bool crypto_ready_ = crypto_early_init() == 0;
  scoped_options options_;

  void SetUp() override {
    ASSERT_TRUE(crypto_ready_);
    // The clock is set before the engine, so whatever the engine takes from the approximate time
    // agrees with the time the tests refresh at.
    update_approx_time(kRefreshAt);
    engine_setup();
  }
  void TearDown() override {
    // The point returned by publish_one lies inside decoded_, so the fixture keeps the descriptor
    // until the test has ended.
    hs_descriptor_free(decoded_);
    engine_teardown();
  }

  // Refreshes D of S at the refresh time and decodes it; its only
  // published introduction point.
  const hs_desc_intro_point_t *publish_one(const hs_service_t *s,
                                           hs_service_descriptor_t *d) {
    refresh_service_descriptor(s, d, kRefreshAt);
    EXPECT_EQ(HS_DESC_DECODE_OK, roundtrip(s, d, nullptr, &decoded_));
    // A failed decode and any number of points other than one both give null. Callers assert on
    // the result, which also proves that nothing else was published.
    if (!decoded_ || smartlist_len(decoded_->encrypted_data.intro_points) != 1)
      return nullptr;
    return static_cast<const hs_desc_intro_point_t *>(
        smartlist_get(decoded_->encrypted_data.intro_points, 0));
  }
  hs_descriptor_t *decoded_ = nullptr;

  // SERVICE with both descriptors built.
  hs_service_t *built(int n_clients = 0) {
    hs_service_t *s = new_service(options_.get(), n_clients);
    // The two descriptors get consecutive time periods, 1000 for the current one and 1001 for the
    // next.
    build_service_descriptor(s, 1000, &s->desc_current);
    build_service_descriptor(s, 1001, &s->desc_next);
    EXPECT_NE(nullptr, s->desc_current);
    EXPECT_NE(nullptr, s->desc_next);
    return s;
  }

  // Encodes DESC of S and decodes it as a client with CLIENT (may be
  // null); the status, the descriptor in *OUT.
  static hs_desc_decode_status_t roundtrip(
      const hs_service_t *s, const hs_service_descriptor_t *desc,
      const curve25519_secret_key_t *client, hs_descriptor_t **out) {
    char *encoded = nullptr;
    EXPECT_EQ(0, service_encode_descriptor(s, desc, &encoded));
    // The subcredential comes from the descriptor itself, since the blinded key differs from
    // period to period. Callers that only want the status pass a null OUT.
    hs_desc_decode_status_t st = hs_desc_decode_descriptor(
        encoded, &desc->desc->subcredential, client, out);
    vek_free(encoded);
    return st;
  }
};

TEST_F(HsServiceDesc, ARefreshCertifiesFromItsSecondAndPointsFromTheHour) {
  hs_service_t *s = built();
  hs_service_descriptor_t *d = s->desc_current;
  add_point(d, true);
  add_point(d, true, false, 0x22);
  refresh_service_descriptor(s, d, kRefreshAt);

  hs_descriptor_t *out = nullptr;
  ASSERT_EQ(HS_DESC_DECODE_OK, roundtrip(s, d, nullptr, &out));
  // Expiry is kept in whole hours, rounded up: from 10:17:42 the signing
  // certificate runs into the next hour, from 10:00:00 the others end on
  // the hour exactly.
  const time_t h0 = kRefreshAt - kRefreshAt % kDescHour;
  // The signing certificate starts at 10:17:42, and 54 hours later it is 16:17:42, which rounds up
  // to 17:00. That is 10:00 plus 54 hours plus one more.
  EXPECT_EQ(h0 + kCertLifetime + kDescHour,
            out->plaintext_data.signing_key_cert->valid_until);
  EXPECT_EQ(CERT_TYPE_SIGNING_HS_DESC,
            out->plaintext_data.signing_key_cert->cert_type);
  ASSERT_EQ(2, smartlist_len(out->encrypted_data.intro_points));
  for (const hs_desc_intro_point_t *ip :
       smartlist_items<const hs_desc_intro_point_t>(
           out->encrypted_data.intro_points)) {
    // These two start at 10:00:00 and end at 16:00:00, already a whole hour, so rounding adds
    // nothing.
    EXPECT_EQ(h0 + kCertLifetime, ip->auth_key_cert->valid_until);
    EXPECT_EQ(h0 + kCertLifetime, ip->enc_key_cert->valid_until);
    EXPECT_EQ(CERT_TYPE_AUTH_HS_IP_KEY, ip->auth_key_cert->cert_type);
    EXPECT_EQ(CERT_TYPE_CROSS_HS_IP_KEYS, ip->enc_key_cert->cert_type);
    EXPECT_EQ(nullptr, ip->legacy.key);
  }
  EXPECT_EQ(HS_SERVICE_DESC_LIFETIME, out->plaintext_data.lifetime_sec);
  EXPECT_TRUE(out->encrypted_data.create2_ntor);
  hs_descriptor_free(out);
}

TEST_F(HsServiceDesc, OnlyPointsWithAnEstablishedCircuitArePublished) {
  hs_service_t *s = built();
  hs_service_descriptor_t *d = s->desc_next;
  const hs_service_intro_point_t *open = add_point(d, true, false, 0x01);
  const hs_service_intro_point_t *pending = add_point(d, false, false, 0x02);
  // This point does have a circuit, but its purpose says that it is still being established.
  // Having a circuit is therefore not enough to be listed.
  intro_circuit(pending, CIRCUIT_PURPOSE_S_ESTABLISH_INTRO);
  add_point(d, false, false, 0x03);  // no circuit at all
  const hs_desc_intro_point_t *ip = publish_one(s, d);
  ASSERT_NE(nullptr, ip);
  // publish_one has already shown that one point was listed. Comparing both of its keys shows that
  // it is the established one and not one of the other two.
  EXPECT_TRUE(ed25519_pubkey_eq(&open->auth_key_kp.pubkey,
                                &ip->auth_key_cert->signed_key));
  EXPECT_EQ(0, memcmp(&open->enc_key_kp.pubkey, &ip->enc_key,
                      sizeof(ip->enc_key)));
}

TEST_F(HsServiceDesc, ALegacyOnlyPointCarriesItsKeyAndCrossCertificate) {
  hs_service_t *s = built();
  hs_service_descriptor_t *d = s->desc_current;
  const hs_service_intro_point_t *legacy = add_point(d, true, true);
  const hs_desc_intro_point_t *ip = publish_one(s, d);
  ASSERT_NE(nullptr, ip);
  ASSERT_NE(nullptr, ip->legacy.key);
  // The legacy key has to survive encoding and decoding as the same key, because the certificate
  // below is checked against the service's own copy.
  EXPECT_EQ(0, crypto_pk_cmp_keys(legacy->legacy_key, ip->legacy.key));
  ASSERT_NE(nullptr, ip->legacy.cert.encoded);
  const time_t h0 = kRefreshAt - kRefreshAt % kDescHour;
  // The cross-certificate ties the point's RSA key to the signing key of this descriptor, so a
  // certificate made for another descriptor would fail here.
  EXPECT_EQ(0, rsa_ed25519_crosscert_check(
                   ip->legacy.cert.encoded, ip->legacy.cert.len,
                   legacy->legacy_key, &d->signing_kp.pubkey, h0));
}

TEST_F(HsServiceDesc, RevisionCountersGrowFromTheirRunStart) {
  hs_service_t *s = built();
  const time_t prev_run = sr_state_get_start_time_of_previous_protocol_run();
  const time_t cur_run = sr_state_get_start_time_of_current_protocol_run();
  const time_t now = approx_time();
  refresh_service_descriptor(s, s->desc_current, now);
  refresh_service_descriptor(s, s->desc_next, now);
  // At the same second the current descriptor counts from the previous
  // run, the next from the current one.
  EXPECT_EQ(crypto_ope_encrypt(s->desc_current->ope_cipher,
                               int(now - prev_run + 1)),
            s->desc_current->desc->plaintext_data.revision_counter);
  EXPECT_EQ(crypto_ope_encrypt(s->desc_next->ope_cipher,
                               int(now - cur_run + 1)),
            s->desc_next->desc->plaintext_data.revision_counter);

  // Later uploads within the run carry higher counters.
  uint64_t last = s->desc_next->desc->plaintext_data.revision_counter;
  // Steps of a single second show that even neighbouring times give different, growing counters.
  // The step to 600 shows the same over a longer gap.
  for (time_t later : {now + 1, now + 2, now + 600}) {
    // The clock moves together with the argument, so code that reads either of them sees the same
    // second.
    update_approx_time(later);
    refresh_service_descriptor(s, s->desc_next, later);
    const uint64_t counter = s->desc_next->desc->plaintext_data.revision_counter;
    EXPECT_GT(counter, last);
    last = counter;
  }
}

TEST_F(HsServiceDesc, ClientEntriesArePaddedToSixteens) {
  struct Case {
    const char *name;
    int clients;
    int entries;
  };
  // The count is rounded up to a multiple of sixteen: 16 clients still fit in 16 entries, while 17
  // need 32. A service without clients also shows 16, so the number of entries doesn't reveal
  // whether client authorization is in use.
  for (const Case &c : {Case{"none", 0, 16}, Case{"one", 1, 16},
                        Case{"sixteen", 16, 16}, Case{"seventeen", 17, 32}}) {
    SCOPED_TRACE(c.name);
    // The engine's list would otherwise keep the clients of earlier rows. Emptying it leaves only
    // clients made for this row's service, and the last of them supplies the key.
    clients.clear();
    hs_service_t *s = built(c.clients);
    hs_descriptor_t *out = nullptr;
    const curve25519_secret_key_t *sk =
        c.clients ? &clients.back().kp.seckey : nullptr;
    ASSERT_EQ(HS_DESC_DECODE_OK, roundtrip(s, s->desc_current, sk, &out));
    EXPECT_EQ(c.entries, smartlist_len(out->superencrypted_data.clients));
    hs_descriptor_free(out);
    if (c.clients) {
      // Without a client key the inner layer stays closed.
      EXPECT_EQ(HS_DESC_DECODE_NEED_CLIENT_AUTH,
                roundtrip(s, s->desc_current, nullptr, nullptr));
      curve25519_keypair_t stranger;
      curve25519_keypair_generate(&stranger, 0);
      // A client with the wrong key gets a different status from one with no key at all, so a
      // caller can tell a refused key from a missing one.
      EXPECT_EQ(HS_DESC_DECODE_BAD_CLIENT_AUTH,
                roundtrip(s, s->desc_current, &stranger.seckey, nullptr));
    }
    // The service is taken out of the global map before it is freed, so the map never holds a
    // pointer to freed memory when the next row builds its own service.
    remove_service(hs_service_global_map(), s);
    hs_service_free(s);
  }
}

TEST_F(HsServiceDesc, EveryClientOpensTheDescriptorAfterARebuild) {
  hs_service_t *s = built(2);
  add_client(s);
  hs_service_descriptor_t *d = s->desc_next;
  // The third client was added after the descriptor had been built, so it has no entry yet.
  // Rebuilding this layer must add it without shutting out the first two.
  ASSERT_EQ(0, build_service_desc_superencrypted(s, d));
  for (const engine_client &c : clients) {
    hs_descriptor_t *out = nullptr;
    EXPECT_EQ(HS_DESC_DECODE_OK, roundtrip(s, d, &c.kp.seckey, &out));
    hs_descriptor_free(out);
  }
}

TEST_F(HsServiceDesc, ABuiltDescriptorHasItsOwnKeysPerPeriod) {
  hs_service_t *s = built();
  const hs_service_descriptor_t *cur = s->desc_current, *next = s->desc_next;
  EXPECT_EQ(1000u, cur->time_period_num);
  EXPECT_EQ(1001u, next->time_period_num);
  // The periods must not share keys, or descriptors of the same service could be linked from one
  // period to the next.
  EXPECT_FALSE(ed25519_pubkey_eq(&cur->blinded_kp.pubkey,
                                 &next->blinded_kp.pubkey));
  EXPECT_FALSE(ed25519_pubkey_eq(&cur->signing_kp.pubkey,
                                 &next->signing_kp.pubkey));
  ed25519_public_key_t blinded;
  // The blinded key is derived again from the public identity key and period 1000, with no secret
  // added. This is what a client can do, and it must arrive at the key the service signs with.
  hs_build_blinded_pubkey(&s->keys.identity_pk, nullptr, 0, 1000, &blinded);
  EXPECT_TRUE(ed25519_pubkey_eq(&blinded, &cur->blinded_kp.pubkey));
  // Building a descriptor chooses no introduction points. The other tests add theirs afterwards.
  EXPECT_EQ(0, smartlist_len(cur->desc->encrypted_data.intro_points));
  // The encoded current descriptor is what GETINFO shows.
  char *text = hs_service_lookup_current_desc(&s->keys.identity_pk);
  ASSERT_NE(nullptr, text);
  // The comparison covers the 16 characters of the first line, newline included, so a longer
  // version number starting with 3 would not pass.
  EXPECT_EQ(0, strncmp(text, "hs-descriptor 3\n", 16));
  vek_free(text);
}

}  // namespace
