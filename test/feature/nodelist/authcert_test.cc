// The authority certificate store on a temporary cache directory: loading
// "cached-certs" (twice), downloads and their duplicates, the file written
// only after a change, pruning, the address-update rule, the deny list and
// the requests for missing certificates.
#include "feature/nodelist/authcert.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <set>
#include <string>

#include "feature/dirclient/dirclient.h"
#include "feature/dirclient/dlstatus.h"
#include "feature/nodelist/authcert_internal.h"
#include "feature/nodelist/authority_cert_st.h"
#include "feature/nodelist/dirlist.h"
#include "feature/nodelist/document_signature_st.h"
#include "feature/nodelist/networkstatus_st.h"
#include "feature/nodelist/networkstatus_voter_info_st.h"
#include "lib/container/map.h"
#include "lib/container/smartlist.h"
#include "lib/malloc/malloc.h"
#include "support/event_base.h"
#include "support/launched_connections.h"
#include "support/authcert_maker.h"
#include "support/log_capture.h"
#include "support/scoped_options.h"
#include "support/temp_dir.h"

namespace {

// Drives the process-wide certificate store through its public entry points and reads the outcome
// back from lookups, download statuses, captured log lines and the bytes on disk. The fixture
// registers three authorities with the directory list, and tests feed it text from make_authcert,
// mostly through load(), where the source argument selects the treatment: cached, downloaded or
// own. The authorities' keys outlive a single test, while the store, the server list and the
// recorded fetches are emptied around each one. Tests of requests let real fetches launch and then
// compare the recorded resource strings, so the record has to be cleared between two phases of one
// test.
constexpr time_t DAY = 86400;

// The keys are made on the first call and kept for the whole process, so a rotate_signing_key() in
// one test is still in force in the next. Expected signing keys must therefore be read from
// auth(i) when needed, never remembered from before a rotation. The index is not checked and must
// be 0 to 2.
test_authority &auth(int i) {
  static test_authority keys[3];
  return keys[i];
}
const char *const kNames[] = {"alice", "bob", "carol"};

struct AuthCertStore : testing::Test {
  void SetUp() override {
    for (int i = 0; i < 3; ++i) {
      const std::string id = auth(i).id_digest();
      dir_server_add(trusted_dir_server_new(kNames[i], "127.0.0.1",
                                            uint16_t(7100 + i), 7200, nullptr,
                                            id.data(), id.data(), V3_DIRINFO,
                                            1.0));
    }
    // Fetches launch for real: connects in progress, or tunnels waiting.
    ensure_event_base();
    dirclient_clear_requests_for_testing();
  }
  // The store and the server list are globals: a certificate left behind would turn the next
  // test's first load into a duplicate. Launched connections are closed before the state behind
  // them is freed.
  void TearDown() override {
    close_launched_connections();
    authcert_free_all();
    clear_dir_servers();
    dirclient_clear_requests_for_testing();
  }
  // Returns the loader's own result, 0 or -1. With flush left at 1 a changed store is written to
  // "cached-certs" before the call returns; tests that only need a certificate in memory pass 0.
  int load(const std::string &text, int source, int flush = 1) {
    return trusted_dirs_load_certs_from_string(text.c_str(), source, flush,
                                               nullptr);
  }
  // Gives the text "<missing>" when there is no such file, so a test can tell an absent file from
  // an empty one.
  std::string cached() const { return slurp(dir.sub("cached-certs")); }
  // Counts failures on the identity's own download status, not on that of a signing key. The
  // status is null for an identity the store has no entry for, so call this only after something
  // was loaded for that authority.
  static int failures(int i) {
    return download_status_get_n_failures(
        id_only_download_status_for_authority_id(auth(i).id_digest().data()));
  }
  // Must stay declared before options, whose initializer reads the path; members are built in
  // declaration order and destroyed in reverse.
  temp_dir dir;
  scoped_options options{dir.path().c_str()};
};

TEST_F(AuthCertStore, DoubleLoadOfTheCacheSkipsWithoutFailures) {
  const std::string file =
      make_authcert(auth(0)) + make_authcert(auth(1));
  dir.put("cached-certs", file);
  {
    // The inner scope ends this capture before the second load, so the exact counts further down
    // cover that load alone.
    log_capture logs;
    EXPECT_EQ(0, trusted_dirs_reload_certs());
    for (int i : {0, 1}) {
      EXPECT_TRUE(logs.has(LOG_INFO,
                           "Adding cached certificate for directory authority " +
                               std::string(kNames[i]) + " with signing key " +
                               auth(i).sk_hex()))
          << logs.dump();
    }
  }
  log_capture logs;
  EXPECT_EQ(0, trusted_dirs_reload_certs());
  EXPECT_EQ(1, logs.count("Skipping cached certificate for alice that we "
                          "already have."));
  EXPECT_EQ(1, logs.count("Skipping cached certificate for bob that we "
                          "already have."));
  // This is the message of a duplicate that was downloaded, which also counts as a failed
  // download. A duplicate from the cache file must take neither step, hence the zero failures
  // below.
  EXPECT_FALSE(logs.has("Got a certificate"));
  EXPECT_EQ(0, failures(0));
  EXPECT_EQ(0, failures(1));
  // The list only borrows the certificates from the store, so the container alone is freed.
  smartlist_t *all = smartlist_new();
  authority_cert_get_all(all);
  EXPECT_EQ(2, smartlist_len(all));
  smartlist_free(all);
}

TEST_F(AuthCertStore, ReloadLeavesTheFileAlone) {
  const std::string file = make_authcert(auth(0)) + make_authcert(auth(2));
  const std::string path = dir.put("cached-certs", file);
  // A modification time far in the past exposes any rewrite, even one that puts back identical
  // bytes, which the comparison of contents could not notice.
  struct utimbuf old_times = {1000000000, 1000000000};
  ASSERT_EQ(0, utime(path.c_str(), &old_times));
  EXPECT_EQ(0, trusted_dirs_reload_certs());
  // Flushing explicitly must still do nothing, because certificates read from the file do not
  // count as a change to be saved.
  trusted_dirs_flush_certs_to_disk();
  struct stat st;
  ASSERT_EQ(0, stat(path.c_str(), &st));
  EXPECT_EQ(1000000000, st.st_mtime);
  EXPECT_EQ(file, cached());
}

TEST_F(AuthCertStore, MissingFileIsNotAnErrorAndBadCertStopsTheLoad) {
  EXPECT_EQ(0, trusted_dirs_reload_certs());
  // Loading from an absent file must not create one either.
  EXPECT_EQ("<missing>", cached());

  cert_fields bad;
  // An unsupported version makes the middle certificate fail to parse. The load then returns -1
  // but is not rolled back: alice, ahead of it, stays in the store, and carol, after it, is never
  // reached.
  bad.version = "4";
  log_capture logs;
  EXPECT_EQ(-1, load(make_authcert(auth(0)) + make_authcert(auth(1), bad) +
                         make_authcert(auth(2)),
                     TRUSTED_DIRS_CERTS_SRC_DL_BY_ID_DIGEST));
  EXPECT_NE(nullptr, authority_cert_get_newest_by_id(auth(0).id_digest().data()));
  EXPECT_EQ(nullptr, authority_cert_get_newest_by_id(auth(2).id_digest().data()));
}

TEST_F(AuthCertStore, DownloadsAreWrittenAndDuplicatesCountAsNotFound) {
  const std::string cert = make_authcert(auth(1));
  EXPECT_EQ(0, load(cert, TRUSTED_DIRS_CERTS_SRC_DL_BY_ID_DIGEST));
  // The default flush has already written the file, and the certificate's text is stored byte for
  // byte.
  EXPECT_EQ(cert, cached());
  log_capture logs;
  EXPECT_EQ(0, load(cert, TRUSTED_DIRS_CERTS_SRC_DL_BY_ID_DIGEST));
  EXPECT_TRUE(logs.has("Skipping downloaded certificate for bob that we "
                       "already have."));
  EXPECT_TRUE(logs.has(LOG_INFO, "Got a certificate for bob, but we already "
                                 "have it. Maybe they haven't updated it. "
                                 "Waiting for a while."));
  // Two downloads but one failure: the first delivered something new, and only the repeat was
  // counted.
  EXPECT_EQ(1, failures(1));
  // One failure is still tolerated. The third load below is the second duplicate, and that brings
  // the status over the limit.
  EXPECT_FALSE(authority_cert_dl_looks_uncertain(auth(1).id_digest().data()));
  EXPECT_EQ(0, load(cert, TRUSTED_DIRS_CERTS_SRC_DL_BY_ID_DIGEST));
  EXPECT_TRUE(authority_cert_dl_looks_uncertain(auth(1).id_digest().data()));
}

TEST_F(AuthCertStore, UnknownAuthoritiesOnlyWhenWanted) {
  // A freshly keyed authority that was never passed to dir_server_add, so nothing in the directory
  // list matches its identity.
  test_authority stranger;
  const std::string cert = make_authcert(stranger);
  {
    log_capture logs;
    // Being skipped as unrecognized is not an error, so the result is 0 although nothing was
    // stored.
    EXPECT_EQ(0, load(cert, TRUSTED_DIRS_CERTS_SRC_FROM_STORE));
    EXPECT_TRUE(logs.has("Not adding cached certificate for unrecognized "
                         "directory authority with signing key " +
                         stranger.sk_hex()));
    EXPECT_EQ(nullptr,
              authority_cert_get_newest_by_id(stranger.id_digest().data()));
  }
  // The same text is accepted once this option is set, which shows that the refusal above came
  // from the policy and not from the certificate.
  options.get()->FetchUselessDescriptors = 1;
  EXPECT_EQ(0, load(cert, TRUSTED_DIRS_CERTS_SRC_FROM_STORE));
  EXPECT_NE(nullptr,
            authority_cert_get_newest_by_id(stranger.id_digest().data()));
}

TEST_F(AuthCertStore, PruningDropsSupersededAndStopsAtFutureSuccessor) {
  const time_t now = time(nullptr);
  // Eleven and a half days back. The three certificates are then published 11.5, 10.5 and 1.5 days
  // ago, each still valid for 30 days, so expiry plays no part in what is pruned. The first was
  // superseded 10.5 days ago and goes; the second was superseded only 1.5 days ago and stays.
  const time_t t = now - 11 * DAY - DAY / 2;
  std::string texts[3];
  for (int k = 0; k < 3; ++k) {
    cert_fields f;
    f.published = t + (k == 0 ? 0 : k == 1 ? DAY : 10 * DAY);
    f.expires = now + 30 * DAY;
    texts[k] = make_authcert(auth(0), f);
  }
  // Stored newest first: pruning sorts by publication.
  EXPECT_EQ(0, load(texts[2] + texts[0] + texts[1],
                    TRUSTED_DIRS_CERTS_SRC_FROM_STORE));
  // Bob's first certificate expired 30 days ago, but its only successor is published tomorrow.
  // Pruning must not count a successor from the future, so both are expected to survive.
  cert_fields future, expired;
  expired.published = now - 40 * DAY;
  expired.expires = now - 30 * DAY;
  future.published = now + DAY;
  EXPECT_EQ(0, load(make_authcert(auth(1), expired) +
                        make_authcert(auth(1), future),
                    TRUSTED_DIRS_CERTS_SRC_FROM_STORE));
  trusted_dirs_remove_old_certs();

  auto *alice_list = static_cast<cert_list_t *>(
      digestmap_get(authcert_map(), auth(0).id_digest().data()));
  // An assertion that ends the test, because element 0 is read next. That element being the
  // certificate of t + DAY also proves the sort, as it was loaded last.
  ASSERT_EQ(2, smartlist_len(alice_list->certs));
  EXPECT_EQ(t + DAY, static_cast<authority_cert_t *>(
                         smartlist_get(alice_list->certs, 0))
                         ->cache_info.published_on);
  EXPECT_EQ(t + 10 * DAY,
            authority_cert_get_newest_by_id(auth(0).id_digest().data())
                ->cache_info.published_on);
  auto *bob_list = static_cast<cert_list_t *>(
      digestmap_get(authcert_map(), auth(1).id_digest().data()));
  EXPECT_EQ(2, smartlist_len(bob_list->certs));
  // The removal was written.
  const std::string file = cached();
  EXPECT_EQ(std::string::npos, file.find(texts[0]));
  // Searching for the two texts joined together checks that they are adjacent and in order of
  // publication, not merely present.
  EXPECT_NE(std::string::npos, file.find(texts[1] + texts[2]));
}

TEST_F(AuthCertStore, AddressFollowsOnlyNewerCertificates) {
  const time_t now = time(nullptr);
  cert_fields newer, older;
  newer.published = now - DAY;
  newer.dir_address = "127.0.0.2:7300";
  older.published = now - 2 * DAY;
  older.dir_address = "127.0.0.3:7400";
  // Each of the two certificates gets a signing key of its own. The text is made right after its
  // rotation, since auth(2) forgets the earlier key at the next one.
  auth(2).rotate_signing_key();
  const std::string newer_text = make_authcert(auth(2), newer);
  auth(2).rotate_signing_key();
  const std::string older_text = make_authcert(auth(2), older);
  {
    log_capture logs;
    EXPECT_EQ(0, load(newer_text, TRUSTED_DIRS_CERTS_SRC_DL_BY_ID_DIGEST));
    EXPECT_TRUE(logs.has(LOG_NOTICE,
                         "Updating address for directory authority carol "
                         "from 127.0.0.1:7102 to 127.0.0.2:7300 based on "
                         "certificate."))
        << logs.dump();
  }
  dir_server_t *ds =
      trusteddirserver_get_by_v3_auth_digest(auth(2).id_digest().data());
  EXPECT_STREQ("127.0.0.2", fmt_addr(&ds->ipv4_addr));
  EXPECT_EQ(7300, ds->ipv4_dirport);
  // The configured address string stays as it was; only the numeric address and the port follow
  // the certificate.
  EXPECT_STREQ("127.0.0.1", ds->address);
  // The publication time of the certificate becomes the mark that a later one must exceed to move
  // the address again.
  EXPECT_EQ(now - DAY, ds->addr_current_at);
  log_capture logs;
  // Published two days ago against a mark of one day ago, so the address must hold although this
  // certificate arrived last.
  EXPECT_EQ(0, load(older_text, TRUSTED_DIRS_CERTS_SRC_DL_BY_ID_DIGEST));
  EXPECT_FALSE(logs.has("Updating address"));
  EXPECT_EQ(7300, ds->ipv4_dirport);
}

TEST_F(AuthCertStore, DenyListMatchesWithoutRegardToCase) {
  authority_cert_t *cert = nullptr;
  ASSERT_EQ(0, load(make_authcert(auth(0)), TRUSTED_DIRS_CERTS_SRC_SELF, 0));
  // Borrowed from the store and valid until TearDown frees it; the test must not free it.
  cert = authority_cert_get_newest_by_id(auth(0).id_digest().data());
  EXPECT_FALSE(authority_cert_is_denylisted(cert));
  std::string lower = auth(0).sk_hex();
  for (char &ch : lower)
    ch = char(tolower(ch));
  // A copy by value of a global table. The checks in the loop do not leave the function when they
  // fail, so the restore after it still runs and later tests see the original entries.
  const auto saved = authcert_denylist;
  // The first and last slots show that the search covers both ends of the table. Restoring the
  // table in each round leaves the new entry in just one slot at a time.
  for (size_t slot : {size_t(0), N_DENYLISTED_SIGNING_KEYS - 1}) {
    SCOPED_TRACE(slot);
    authcert_denylist = saved;
    authcert_denylist[slot] = lower;
    EXPECT_TRUE(authority_cert_is_denylisted(cert));
  }
  authcert_denylist = saved;
}

// A consensus whose voters signed with the given authorities' current keys.
struct fake_consensus {
  networkstatus_t ns{};
  // Copies the signing key digests at construction, so a key rotated afterwards does not show up
  // in an existing object. Build it after the rotation when the new key is wanted.
  explicit fake_consensus(std::initializer_list<int> signers) {
    ns.type = NS_TYPE_CONSENSUS;
    ns.voters = smartlist_new();
    for (int i : signers) {
      auto *v = new networkstatus_voter_info_t{};
      memcpy(v->identity_digest, auth(i).id_digest().data(), DIGEST_LEN);
      // Points at a string literal although the field is not const, so nothing may write to it or
      // free it; the destructor leaves it alone.
      v->nickname = const_cast<char *>(kNames[i]);
      v->sigs = smartlist_new();
      auto *sig = new document_signature_t{};
      memcpy(sig->identity_digest, v->identity_digest, DIGEST_LEN);
      memcpy(sig->signing_key_digest, auth(i).sk_digest().data(), DIGEST_LEN);
      smartlist_add(v->sigs, sig);
      smartlist_add(ns.voters, v);
    }
  }
  // Works from the inside out, because the signatures are reachable only through their voter and
  // the voters only through the list.
  ~fake_consensus() {
    for (auto *v : smartlist_items<networkstatus_voter_info_t>(ns.voters)) {
      for (auto *s : smartlist_items<document_signature_t>(v->sigs))
        delete s;
      smartlist_free(v->sigs);
      delete v;
    }
    smartlist_free(ns.voters);
  }
};

// Copies the resources in the order they were recorded, and fails the test if another kind of
// fetch was launched. It does not clear the record, so repeated calls return the same requests.
std::vector<std::string> requests() {
  std::vector<std::string> out;
  for (const auto &r : dirclient_fetches_for_testing()) {
    EXPECT_EQ(DIR_PURPOSE_FETCH_CERTIFICATE, r.dir_purpose);
    out.push_back(r.resource);
  }
  return out;
}

TEST_F(AuthCertStore, RequestsNameExactlyWhatIsMissing) {
  const time_t now = time(nullptr);
  // Nothing held: one "fp/" request for every authority.
  authority_certs_fetch_missing(nullptr, now, nullptr);
  std::vector<std::string> made = requests();
  ASSERT_EQ(1u, made.size());
  ASSERT_EQ(0u, made[0].find("fp/"));
  std::set<std::string> ids;
  // After the three characters of "fp/" come 40-digit identities, each followed by one separator
  // except the last, so they start at 3, 44 and 85.
  for (size_t at = 3; at < made[0].size(); at += 41)
    ids.insert(made[0].substr(at, 40));
  EXPECT_EQ((std::set<std::string>{auth(0).id_hex(), auth(1).id_hex(),
                                   auth(2).id_hex()}),
            ids);
  // The set would hide a repeated identity, but the length would not: 3 + 120 + 2 = 125 leaves
  // room for three digests and two separators only.
  EXPECT_EQ(3 + 3 * 40 + 2, made[0].size());

  // Every signing key held and current: nothing at all.
  for (int i = 0; i < 3; ++i)
    load(make_authcert(auth(i)), TRUSTED_DIRS_CERTS_SRC_SELF, 0);
  dirclient_clear_requests_for_testing();
  fake_consensus all({0, 1, 2});
  authority_certs_fetch_missing(&all.ns, now, nullptr);
  EXPECT_TRUE(requests().empty());

  // A consensus signed with a key we lack: one "fp-sk/" pair. The key's
  // download status starts at the wall clock, so the time passed in must
  // not lag behind the key generation.
  auth(1).rotate_signing_key();
  // Bob's old certificate is still held, so his identity is known and only the new signing key is
  // missing.
  fake_consensus rotated({1});
  {
    log_capture logs;
    authority_certs_fetch_missing(&rotated.ns, time(nullptr), nullptr);
    EXPECT_TRUE(logs.has("We're missing a certificate from authority bob"));
  }
  EXPECT_EQ((std::vector<std::string>{"fp-sk/" + auth(1).id_hex() + "-" +
                                      auth(1).sk_hex()}),
            requests());

  // With the network disabled nothing is asked.
  dirclient_clear_requests_for_testing();
  options.get()->DisableNetwork = 1;
  authority_certs_fetch_missing(&rotated.ns, now, nullptr);
  EXPECT_TRUE(requests().empty());
}

TEST_F(AuthCertStore, LookupsAndDownloadStatesForTheControlPort) {
  const time_t now = time(nullptr);
  ASSERT_EQ(0, load(make_authcert(auth(0)), TRUSTED_DIRS_CERTS_SRC_SELF, 0));
  const std::string id = auth(0).id_digest(), sk = auth(0).sk_digest();
  const std::string nobody(DIGEST_LEN, 'n');
  authority_cert_t *cert = authority_cert_get_by_sk_digest(sk.data());
  ASSERT_NE(nullptr, cert);
  // Comparing pointers shows that both lookups return the one stored object and not equal copies.
  EXPECT_EQ(cert, authority_cert_get_by_digests(id.data(), sk.data()));
  EXPECT_EQ(nullptr, authority_cert_get_by_sk_digest(nobody.data()));
  EXPECT_EQ(nullptr, authority_cert_get_by_digests(nobody.data(), sk.data()));

  // Before any fetch the identity has no signing-key downloads.
  smartlist_t *sks = list_sk_digests_for_authority_id(id.data());
  // An empty list and null mean different things here: the identity is known but has no
  // signing-key downloads, or, as for nobody below, it is not known at all.
  ASSERT_NE(nullptr, sks);
  EXPECT_EQ(0, smartlist_len(sks));
  smartlist_free(sks);
  EXPECT_EQ(nullptr, list_sk_digests_for_authority_id(nobody.data()));

  // A fetch pass resets the download of the held, current key.
  authority_certs_fetch_missing(nullptr, now, nullptr);
  sks = list_sk_digests_for_authority_id(id.data());
  ASSERT_EQ(1, smartlist_len(sks));
  // The entries are raw digests, not strings, so they are compared over DIGEST_LEN bytes. They
  // belong to the caller, who frees each before the list.
  EXPECT_EQ(0, memcmp(smartlist_get(sks, 0), sk.data(), DIGEST_LEN));
  for (auto *d : smartlist_items<char>(sks))
    vek_free(d);
  smartlist_free(sks);
  EXPECT_NE(nullptr,
            download_status_for_authority_id_and_sk(id.data(), sk.data()));
  EXPECT_EQ(nullptr,
            download_status_for_authority_id_and_sk(id.data(), nobody.data()));
  smartlist_t *ids = list_authority_ids_with_downloads();
  // All three authorities are listed although only alice has a certificate, since the fetch pass
  // tracks the missing ones too.
  EXPECT_EQ(3, smartlist_len(ids));
  for (auto *d : smartlist_items<char>(ids))
    vek_free(d);
  smartlist_free(ids);
}

TEST_F(AuthCertStore, FailureForAnUnknownKeyIsABug) {
  ASSERT_EQ(0, load(make_authcert(auth(0)), TRUSTED_DIRS_CERTS_SRC_SELF, 0));
  log_capture logs;
  // The identity is known, but no download was ever recorded for this signing key, so the report
  // ends in a warning.
  authority_cert_dl_failed(auth(0).id_digest().data(),
                           std::string(DIGEST_LEN, 'z').data(), 404);
  EXPECT_TRUE(logs.has(LOG_WARN, "Got failure for cert fetch with (fp,sk) = ("
                                     + auth(0).id_hex()));
  // An identity with no list at all: nothing happens.
  authority_cert_dl_failed(std::string(DIGEST_LEN, 'q').data(), nullptr, 404);
  // The failure report must not have created an entry for the unknown identity.
  EXPECT_EQ(nullptr, id_only_download_status_for_authority_id(
                         std::string(DIGEST_LEN, 'q').data()));
}

}  // namespace
