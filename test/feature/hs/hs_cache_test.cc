// The onion-service descriptor caches with the clock faked and a generated
// consensus installed: the directory's store, lookup, revision rule,
// download counts, expiry and pruning; the client's entries, their
// lifetime to the end of the time period and later credentials; the
// intro-point failure records; and the byte count they share.
#include "feature/hs/hs_cache.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "feature/hs/hs_client.h"
#include "feature/hs/hs_ident.h"
#include "feature/nodelist/dirinfo_fixture.h"
#include "lib/crypt_ops/crypto_format.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/malloc/malloc.h"
#include "support/dirdocs/dirdocs_hsdesc.h"

namespace {

// Every test here drives process-wide caches: make() renders a descriptor for the faked clock, a
// store call takes its text, and lookups, captured log lines and the shared byte counter show what
// was kept. SetUp creates the caches on top of the base fixture, and TearDown frees them and
// expects the counter back at zero. The directory tests need no consensus, while the client tests
// that store descriptors call install() first, because client entries are usable only under a
// consensus. Time advances through update_approx_time() or through the explicit time handed to a
// clean function, so expiry can be tested to the second.
constexpr time_t kHour = 3600;

// Gives the text form in which a directory query names a blinded key. The extra byte of the buffer
// holds the terminating NUL that the conversion to std::string relies on.
std::string b64(const ed25519_public_key_t &key) {
  char out[ED25519_BASE64_LEN + 1];
  ed25519_public_to_base64(out, &key);
  return out;
}

class HsCache : public DirInfoFixture {
 protected:
  void SetUp() override {
    DirInfoFixture::SetUp();
    // The static makes the crypto initialisation run once per process, on the first SetUp; later
    // tests reuse the remembered result.
    static const bool ready = crypto_early_init() == 0;
    ASSERT_TRUE(ready);
    hs_cache_init();
  }
  void TearDown() override {
    hs_cache_free_all();
    // Checked between freeing the caches and tearing down the base fixture, so an entry whose
    // bytes were added but not given back fails the test that stored it. A test that changes the
    // counter by hand must bring it back to zero itself.
    EXPECT_EQ(0u, hs_cache_get_total_allocation());
    hs_client_free_all();
    DirInfoFixture::TearDown();
  }

  // A descriptor of IDENTITY (null: a fresh service) for the current
  // period, certificates valid from the faked clock.
  std::unique_ptr<dirdocs_hsdesc> make(uint64_t revision,
                                       const ed25519_keypair_t *identity,
                                       int n_clients = 0,
                                       uint32_t lifetime = 3 * kHour) {
    // The blinded key follows from the identity and the time period, so two calls with the same
    // IDENTITY in one period give descriptors that compete for one cache slot. A null IDENTITY
    // gives a slot of its own each time.
    dirdocs_hsdesc_params p;
    p.now = approx_time();
    p.period = hs_get_time_period_num(0);
    p.revision = revision;
    p.identity = identity;
    p.n_clients = n_clients;
    p.lifetime_sec = lifetime;
    p.n_intro_points = 2;
    return std::make_unique<dirdocs_hsdesc>(p);
  }

  // Installs a consensus valid from VALID_AFTER, the clock a minute later;
  // the authorities' certificates are those of the first install.
  void install(time_t valid_after) {
    // The clock moves before anything is loaded, so certificates and consensus are judged at a
    // time just inside their validity.
    update_approx_time(valid_after + 60);
    options.get()->DisableNetwork = 1;
    // Google Test builds a new fixture object for each test, so the flag starts false every time;
    // it only spares the second install() within one test.
    if (!certs_loaded) {
      dirdocs_add_trusted_dir_servers(dirinfo_auths(), kDirInfoAuths);
      for (const dirdocs_authority &a : dirinfo_auths())
        ASSERT_EQ(0, trusted_dirs_load_certs_from_string(
                         a.certificate(valid_after).c_str(),
                         TRUSTED_DIRS_CERTS_SRC_DL_BY_ID_DIGEST, 0, nullptr));
      certs_loaded = true;
    }
    // The rendered kind and the flavor name given to the setter below have to agree: both are the
    // microdescriptor consensus.
    const std::string text = dirdocs_render(dirdocs_consensus(
        dirdocs_kind::consensus_md, dirinfo_auths(), dirinfo_relays(false),
        valid_after));
    ASSERT_EQ(0, networkstatus_set_current_consensus(
                     text.data(), text.size(), "microdesc", 0, nullptr));
    options.get()->DisableNetwork = 0;
  }

  // Passes the cache's answer through: 1 for found, 0 for a well-formed key that is not held, -1
  // for a query that cannot be decoded. OUT is written only when a text came back, so after a miss
  // it still has its earlier value.
  static int lookup_dir(const ed25519_public_key_t &blinded,
                        std::string *out = nullptr) {
    const char *text = nullptr;
    const int found =
        hs_cache_lookup_as_dir(3, b64(blinded).c_str(), &text);
    if (out && text)
      *out = text;
    return found;
  }

  // Stands in for N finished downloads. Only the blinded key of the connection identity is filled
  // in, and the counts built up here decide the order in which hs_cache_handle_oom() removes
  // entries.
  static void mark_downloaded(const ed25519_public_key_t &blinded, int n) {
    hs_ident_dir_conn_t ident{};
    ident.blinded_pk = blinded;
    for (int i = 0; i < n; ++i)
      hs_cache_mark_dowloaded_as_dir(&ident);
  }

  // Key pair for tests that store several revisions of one service or look it up by identity. It
  // is all zero until the test generates it.
  ed25519_keypair_t service{};
  bool certs_loaded = false;
};

// ---- Directory side ---------------------------------------------------------------

TEST_F(HsCache, DirStoresNewerRevisionsOnly) {
  ed25519_keypair_generate(&service, 0);
  const auto rev5 = make(5, &service);
  const std::string text5 = rev5->encode();
  ASSERT_EQ(0, hs_cache_store_as_dir(text5.c_str()));
  std::string got;
  ASSERT_EQ(1, lookup_dir(rev5->blinded.pubkey, &got));
  EXPECT_EQ(text5, got);
  // An equal revision is refused as well as a lower one: the counters are compared, here 5 against
  // 5, and a newly encoded descriptor makes no difference.
  EXPECT_EQ(-1, hs_cache_store_as_dir(make(5, &service)->encode().c_str()));
  EXPECT_TRUE(fixture_logs.has("Descriptor revision counter in our cache is "
                               "greater or equal than the one we received "
                               "(5/5). Rejecting!"));
  EXPECT_EQ(-1, hs_cache_store_as_dir(make(4, &service)->encode().c_str()));
  const std::string text6 = make(6, &service)->encode();
  ASSERT_EQ(0, hs_cache_store_as_dir(text6.c_str()));
  // The key of revision 5 also finds revision 6, since both share identity and period; the new
  // text has replaced the old one under that key.
  ASSERT_EQ(1, lookup_dir(rev5->blinded.pubkey, &got));
  EXPECT_EQ(text6, got);
  // A version line alone is not a descriptor, so the store fails at parsing, before any revision
  // can be compared.
  EXPECT_EQ(-1, hs_cache_store_as_dir("hs-descriptor 3\n"));
}

TEST_F(HsCache, DirLookupAnswers) {
  const auto desc = make(1, nullptr);
  ASSERT_EQ(0, hs_cache_store_as_dir(desc->encode().c_str()));
  EXPECT_EQ(1, lookup_dir(desc->blinded.pubkey));
  // The text pointer is optional: with null the call only answers whether the entry exists.
  EXPECT_EQ(1, hs_cache_lookup_as_dir(3, b64(desc->blinded.pubkey).c_str(),
                                      nullptr));
  // Entries are filed under the blinded key. The identity key is valid base64 of the right length,
  // so it counts as a miss (0) and not as a bad query (-1).
  EXPECT_EQ(0, lookup_dir(desc->identity.pubkey));
  EXPECT_EQ(-1, hs_cache_lookup_as_dir(3, "not base64!", nullptr));
  // One character too many makes the key undecodable, even though its beginning matches a stored
  // entry.
  EXPECT_EQ(-1, hs_cache_lookup_as_dir(
                    3, (b64(desc->blinded.pubkey) + "A").c_str(), nullptr));
  EXPECT_TRUE(fixture_logs.has("Unable to decode the v3 HSDir query"));
}

TEST_F(HsCache, DirEntryExpiresWithItsLifetime) {
  const time_t t = approx_time();
  const auto desc = make(1, nullptr);
  ASSERT_EQ(0, hs_cache_store_as_dir(desc->encode().c_str()));
  // make() gives a lifetime of 3 hours, 10800 seconds. Cleaning at t + 10799 keeps the entry and
  // cleaning at t + 10800 removes it, so the end of the lifetime already counts as expired.
  hs_cache_clean_as_dir(t + 3 * kHour - 1);
  EXPECT_EQ(1, lookup_dir(desc->blinded.pubkey));
  hs_cache_clean_as_dir(t + 3 * kHour);
  EXPECT_EQ(0, lookup_dir(desc->blinded.pubkey));
  EXPECT_EQ(0u, hs_cache_get_total_allocation());
}

TEST_F(HsCache, PruningRemovesLeastDownloadedFirst) {
  std::vector<std::unique_ptr<dirdocs_hsdesc>> descs;
  for (int i = 0; i < 4; ++i) {
    descs.push_back(make(1, nullptr));
    ASSERT_EQ(0, hs_cache_store_as_dir(descs.back()->encode().c_str()));
  }
  // Downloads: 3, 0, 1, 1; the replaced entry keeps its count.
  mark_downloaded(descs[0]->blinded.pubkey, 3);
  mark_downloaded(descs[2]->blinded.pubkey, 1);
  mark_downloaded(descs[3]->blinded.pubkey, 1);
  // Reusing the identity makes revision 2 land on the first entry instead of adding a fifth. Had
  // the count of 3 been lost in the replacement, this entry would go in the first round below
  // along with the one nobody fetched.
  ed25519_keypair_t id0 = descs[0]->identity;
  ASSERT_EQ(0, hs_cache_store_as_dir(make(2, &id0)->encode().c_str()));
  auto present = [&] {
    std::vector<int> out;
    for (const auto &d : descs)
      out.push_back(lookup_dir(d->blinded.pubkey));
    return out;
  };
  const size_t total = hs_cache_get_total_allocation();
  // Whole entries are removed, so a request for one byte frees all of the entry with no downloads
  // and the return value is larger than the request.
  size_t freed = hs_cache_handle_oom(1);
  EXPECT_GT(freed, 0u);
  EXPECT_EQ(total - freed, hs_cache_get_total_allocation());
  EXPECT_EQ((std::vector<int>{1, 0, 1, 1}), present());
  // The two downloaded once go next, together, before the most wanted.
  freed = hs_cache_handle_oom(freed + 1);
  EXPECT_EQ((std::vector<int>{1, 0, 0, 0}), present());
  // No cache can satisfy SIZE_MAX, so the removal has to end when nothing is left, whatever the
  // download counts.
  freed = hs_cache_handle_oom(SIZE_MAX);
  EXPECT_EQ((std::vector<int>{0, 0, 0, 0}), present());
  EXPECT_EQ(0u, hs_cache_get_total_allocation());
  EXPECT_EQ(0u, hs_cache_handle_oom(1));
}

TEST_F(HsCache, StoreOverTheLimitPrunesHalfFirst) {
  std::vector<std::unique_ptr<dirdocs_hsdesc>> descs;
  for (int i = 0; i < 4; ++i) {
    descs.push_back(make(1, nullptr));
    ASSERT_EQ(0, hs_cache_store_as_dir(descs.back()->encode().c_str()));
  }
  // With entries of 1000 bytes the total is 4000 and the limit becomes 2000. The next store finds
  // the cache over it, frees about 2000 and adds 1000, which ends near 3000: above the limit
  // again, but within limit plus one entry.
  const size_t total = hs_cache_get_total_allocation();
  const size_t one = total / 4;
  options.get()->MaxHSDirCacheBytes = total / 2;
  EXPECT_EQ(total / 2, hs_cache_get_max_bytes());
  // Half of the total goes before the new entry comes in.
  ASSERT_EQ(0, hs_cache_store_as_dir(make(1, nullptr)->encode().c_str()));
  // The size of one entry is an average rounded down, so the new one may be slightly larger; the
  // 16 bytes allow for that.
  EXPECT_LE(hs_cache_get_total_allocation(), total / 2 + one + 16);
  EXPECT_TRUE(fixture_logs.has("HSDir cache exceeded limit ("));
  EXPECT_TRUE(fixture_logs.has("during an HS descriptor upload."));
  // Under the limit nothing is pruned.
  options.get()->MaxHSDirCacheBytes = 10 * total;
  const size_t held = hs_cache_get_total_allocation();
  ASSERT_EQ(0, hs_cache_store_as_dir(make(1, nullptr)->encode().c_str()));
  EXPECT_GT(hs_cache_get_total_allocation(), held);
}

TEST_F(HsCache, LimitDefaultsToAFifthOfQueueMemory) {
  // Zero means no limit was configured, and the value is derived instead: 1000000 / 5 = 200000. A
  // nonzero setting is then taken as it is, although the queue memory has not changed.
  options.get()->MaxHSDirCacheBytes = 0;
  options.get()->MaxMemInQueues_ = 1000000;
  EXPECT_EQ(200000u, hs_cache_get_max_bytes());
  options.get()->MaxHSDirCacheBytes = 1234;
  EXPECT_EQ(1234u, hs_cache_get_max_bytes());
}

TEST_F(HsCache, AllocationSaturates) {
  hs_cache_increment_allocation(10);
  // Plain size_t arithmetic would wrap 10 + SIZE_MAX round to 9. The counter stays at the maximum
  // instead and the overflow is logged.
  hs_cache_increment_allocation(SIZE_MAX);
  EXPECT_EQ(SIZE_MAX, hs_cache_get_total_allocation());
  EXPECT_TRUE(fixture_logs.has("Overflow in hs_cache_increment_allocation"));
  hs_cache_decrement_allocation(SIZE_MAX);
  // Taking one more byte from an empty counter must not wrap to SIZE_MAX; it stays at 0, which is
  // also what TearDown expects.
  hs_cache_decrement_allocation(1);
  EXPECT_EQ(0u, hs_cache_get_total_allocation());
  EXPECT_TRUE(fixture_logs.has("Underflow in hs_cache_decrement_allocation"));
}

// ---- Client side -------------------------------------------------------------------

TEST_F(HsCache, ClientEntryLastsToTheEndOfItsPeriod) {
  // A consensus 61 minutes before the next period starts: the entry is
  // stored a minute before it.
  const time_t next = hs_get_start_time_of_next_time_period(now);
  // install() adds 60 seconds, so the clock stands at next - 3660 + 60, which is 3600 seconds
  // before the period ends.
  install(next - 61 * 60);
  ed25519_keypair_generate(&service, 0);
  const auto desc = make(1, &service);
  const std::string text = desc->encode();
  ASSERT_EQ(HS_DESC_DECODE_OK,
            hs_cache_store_as_client(text.c_str(), &service.pubkey));
  const hs_descriptor_t *got = hs_cache_lookup_as_client(&service.pubkey);
  ASSERT_NE(nullptr, got);
  // The introduction points lie in the encrypted part, so finding the two that make() put there
  // shows that the descriptor was really decrypted.
  EXPECT_EQ(2, smartlist_len(got->encrypted_data.intro_points));
  ASSERT_NE(nullptr, hs_cache_lookup_encoded_as_client(&service.pubkey));
  EXPECT_EQ(text, hs_cache_lookup_encoded_as_client(&service.pubkey));
  // The counter covers the decoded object as well as the text, hence more than the text alone.
  EXPECT_GT(hs_cache_get_total_allocation(), text.size());
  // A consensus valid from the start of the next period ends it.
  install(next);
  // Both lookups refuse the entry before any cleaning was asked for; the clean call below is what
  // must leave the counter at zero.
  EXPECT_EQ(nullptr, hs_cache_lookup_as_client(&service.pubkey));
  EXPECT_EQ(nullptr, hs_cache_lookup_encoded_as_client(&service.pubkey));
  hs_cache_clean_as_client(approx_time());
  EXPECT_EQ(0u, hs_cache_get_total_allocation());
}

TEST_F(HsCache, WithoutConsensusNothingIsUsable) {
  install(now - 600);
  ed25519_keypair_generate(&service, 0);
  const std::string text = make(1, &service)->encode();
  ASSERT_EQ(HS_DESC_DECODE_OK,
            hs_cache_store_as_client(text.c_str(), &service.pubkey));
  // Only the consensus goes away here; the clock and the period are unchanged. The entry is still
  // withheld, and cleaning treats it as expired.
  networkstatus_free_all();
  EXPECT_EQ(nullptr, hs_cache_lookup_as_client(&service.pubkey));
  hs_cache_clean_as_client(approx_time());
  EXPECT_EQ(0u, hs_cache_get_total_allocation());
}

TEST_F(HsCache, ClientKeepsTheHigherRevisionAndRefusesGarbage) {
  install(now - 600);
  ed25519_keypair_generate(&service, 0);
  const std::string text7 = make(7, &service)->encode();
  ASSERT_EQ(HS_DESC_DECODE_OK,
            hs_cache_store_as_client(text7.c_str(), &service.pubkey));
  // A lower revision is reported as decoded correctly although the cache keeps what it has. The
  // return value does not tell the two cases apart, so the stored text is compared.
  ASSERT_EQ(HS_DESC_DECODE_OK,
            hs_cache_store_as_client(make(6, &service)->encode().c_str(),
                                     &service.pubkey));
  EXPECT_EQ(text7, hs_cache_lookup_encoded_as_client(&service.pubkey));
  const std::string text8 = make(8, &service)->encode();
  ASSERT_EQ(HS_DESC_DECODE_OK,
            hs_cache_store_as_client(text8.c_str(), &service.pubkey));
  EXPECT_EQ(text8, hs_cache_lookup_encoded_as_client(&service.pubkey));
  // A descriptor of another service does not decode for this one.
  EXPECT_EQ(HS_DESC_DECODE_SUPERENC_ERROR,
            hs_cache_store_as_client(make(9, nullptr)->encode().c_str(),
                                     &service.pubkey));
  EXPECT_TRUE(fixture_logs.has("HSDesc parsing failed!"));
  // Revision 9 would outrank 8, but a descriptor that fails to decode must not displace the entry
  // already held.
  EXPECT_EQ(text8, hs_cache_lookup_encoded_as_client(&service.pubkey));
  hs_cache_remove_as_client(&service.pubkey);
  EXPECT_EQ(nullptr, hs_cache_lookup_encoded_as_client(&service.pubkey));
  EXPECT_EQ(0u, hs_cache_get_total_allocation());
}

TEST_F(HsCache, LockedDescriptorOpensWithLaterCredentials) {
  install(now - 600);
  ed25519_keypair_generate(&service, 0);
  const auto desc = make(1, &service, HS_DESC_AUTH_CLIENT_MULTIPLE);
  const std::string text = desc->encode();
  // A descriptor that needs client credentials is kept in encoded form. The encoded lookup
  // therefore finds it, while the ordinary lookup, which returns a decoded descriptor, gives null.
  ASSERT_EQ(HS_DESC_DECODE_NEED_CLIENT_AUTH,
            hs_cache_store_as_client(text.c_str(), &service.pubkey));
  EXPECT_EQ(nullptr, hs_cache_lookup_as_client(&service.pubkey));
  EXPECT_EQ(text, hs_cache_lookup_encoded_as_client(&service.pubkey));
  EXPECT_FALSE(hs_cache_client_new_auth_parse(&service.pubkey));
  // Taken while only the encoded form is held, so that the growth after decryption can be compared
  // with the exact size of the decoded object.
  const size_t before = hs_cache_get_total_allocation();

  // Allocated on the heap because it is handed over at registration; the test does not free it
  // afterwards.
  auto *creds = static_cast<hs_client_service_authorization_t *>(
      vek_malloc_zero(sizeof(hs_client_service_authorization_t)));
  // Using the fourth client's key shows that a match need not be the first in the list. The
  // descriptor must carry at least four clients for this index.
  creds->enc_seckey = desc->clients[3].seckey;
  snprintf(creds->onion_address, sizeof(creds->onion_address), "%s",
           desc->onion_address().c_str());
  // Registering the key also retries the cached descriptor at once, which the return value
  // reports; no new store is needed.
  EXPECT_EQ(REGISTER_SUCCESS_AND_DECRYPTED,
            hs_client_register_auth_credentials(creds));
  const hs_descriptor_t *got = hs_cache_lookup_as_client(&service.pubkey);
  ASSERT_NE(nullptr, got);
  EXPECT_EQ(before + hs_desc_obj_size(got), hs_cache_get_total_allocation());
  // False again, but for another reason than above: the entry is already decrypted and there is
  // nothing left to open.
  EXPECT_FALSE(hs_cache_client_new_auth_parse(&service.pubkey));
}

TEST_F(HsCache, PurgeEmptiesTheClientCache) {
  install(now - 600);
  for (int i = 0; i < 3; ++i) {
    // A fresh identity in each round gives three separate entries, where a shared one would keep
    // replacing a single entry.
    ed25519_keypair_t kp{};
    ed25519_keypair_generate(&kp, 0);
    ASSERT_EQ(HS_DESC_DECODE_OK,
              hs_cache_store_as_client(make(1, &kp)->encode().c_str(),
                                       &kp.pubkey));
  }
  EXPECT_GT(hs_cache_get_total_allocation(), 0u);
  hs_cache_purge_as_client();
  EXPECT_EQ(0u, hs_cache_get_total_allocation());
  EXPECT_TRUE(fixture_logs.has("Hidden service client descriptor cache "
                               "purged."));
}

// ---- Intro-point failures -----------------------------------------------------------

TEST_F(HsCache, IntroPointFailureRecords) {
  ed25519_keypair_t svc{}, ip{}, other{};
  ed25519_keypair_generate(&svc, 0);
  ed25519_keypair_generate(&ip, 0);
  ed25519_keypair_generate(&other, 0);
  const time_t t = approx_time();
  // Four failures stay just below the limit; the fifth one, noted further down, reaches it.
  for (int i = 0; i < 4; ++i)
    hs_cache_client_intro_state_note(&svc.pubkey, &ip.pubkey,
                                     INTRO_POINT_FAILURE_UNREACHABLE);
  const hs_cache_intro_state_t *st =
      hs_cache_client_intro_state_find(&svc.pubkey, &ip.pubkey);
  ASSERT_NE(nullptr, st);
  EXPECT_EQ(4u, st->unreachable_count);
  EXPECT_LT(st->unreachable_count, MAX_INTRO_POINT_REACHABILITY_FAILURES);
  // Moving the clock before the fifth note shows that a record keeps the time of its first
  // failure. The same pointer is read afterwards, so the record is updated in place.
  update_approx_time(t + 100);
  hs_cache_client_intro_state_note(&svc.pubkey, &ip.pubkey,
                                   INTRO_POINT_FAILURE_UNREACHABLE);
  EXPECT_EQ(MAX_INTRO_POINT_REACHABILITY_FAILURES, st->unreachable_count);
  EXPECT_EQ(t, st->created_ts);
  // Different kinds of failure add up in one record: each sets its own flag, and neither touches
  // the unreachable count.
  hs_cache_client_intro_state_note(&svc.pubkey, &other.pubkey,
                                   INTRO_POINT_FAILURE_GENERIC);
  hs_cache_client_intro_state_note(&svc.pubkey, &other.pubkey,
                                   INTRO_POINT_FAILURE_TIMEOUT);
  const hs_cache_intro_state_t *o =
      hs_cache_client_intro_state_find(&svc.pubkey, &other.pubkey);
  ASSERT_NE(nullptr, o);
  EXPECT_TRUE(o->error);
  EXPECT_TRUE(o->timed_out);
  EXPECT_EQ(0u, o->unreachable_count);
  // Records are found by service first and introduction point second; with the keys swapped there
  // is no match.
  EXPECT_EQ(nullptr, hs_cache_client_intro_state_find(&ip.pubkey, &svc.pubkey));

  // Age counts from the first note, so the record made at t lives one second longer here and is
  // gone at the full maximum age. The other record was made at t + 100 and outlasts both
  // cleanings.
  hs_cache_client_intro_state_clean(t + HS_CACHE_INTRO_STATE_MAX_AGE - 1);
  EXPECT_NE(nullptr, hs_cache_client_intro_state_find(&svc.pubkey, &ip.pubkey));
  hs_cache_client_intro_state_clean(t + HS_CACHE_INTRO_STATE_MAX_AGE);
  EXPECT_EQ(nullptr, hs_cache_client_intro_state_find(&svc.pubkey, &ip.pubkey));
  EXPECT_NE(nullptr,
            hs_cache_client_intro_state_find(&svc.pubkey, &other.pubkey));
  // Purging ignores age and drops the record that cleaning had kept.
  hs_cache_client_intro_state_purge();
  EXPECT_EQ(nullptr,
            hs_cache_client_intro_state_find(&svc.pubkey, &other.pubkey));
}

}  // namespace
