// The relay's Ed25519 keys over a real key directory at chosen times:
// first start, restarts, renewal inside each slop, the RSA cross-
// certificate, the link certificate after a TLS rebuild, the key
// directories that must be repaired or refused, and the key-expiration
// command.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/mainloop.h"
#include "core/mainloop/mainloop_periodic.h"
#include "core/mainloop/periodic.h"
#include "feature/nodelist/vekcert.h"
#include "feature/relay/relay_periodic.h"
#include "feature/relay/router.h"
#include "feature/relay/routerkeys.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_format.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/ctime/di_ops.h"
#include "lib/encoding/confline.h"
#include "lib/malloc/malloc.h"
#include "lib/sandbox/sandbox.h"
#include "lib/tls/tls_context.h"
#include "lib/tls/tls_test_util.h"
#include "support/dir_snapshot.h"
#include "support/event_base.h"
#include "support/log_capture.h"
#include "support/scoped_options.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Seconds, the unit of the lifetimes and slops below and of every time handed to the key code.
constexpr time_t kDay = 86400;
// On an hour boundary, so that expiry times (whole hours) read plainly.
constexpr time_t kT0 = 472222 * 3600;

// Copies raw bytes with an explicit length, so zero bytes inside a key or certificate do not cut
// the string short and == compares them all.
std::string bytes_of(const void *p, size_t n) {
  return std::string(static_cast<const char *>(p), n);
}

// A snapshot of what the module holds, to see what a call changed.
struct held_keys {
  // An empty string means the getter returned null, so a key that appears or goes away also shows
  // up as a difference.
  std::string master, signing, signing_cert, auth, link, crosscert;
  // Everything is copied out, because the objects behind the getters may be freed or replaced by
  // the next load or restart while the snapshot is still being compared.
  static held_keys now() {
    held_keys h;
    if (const ed25519_public_key_t *m = get_master_identity_key())
      h.master = bytes_of(m, sizeof(*m));
    if (const ed25519_keypair_t *s = get_master_signing_keypair())
      h.signing = bytes_of(s, sizeof(*s));
    if (const vek_cert_t *c = get_master_signing_key_cert())
      h.signing_cert = bytes_of(c->encoded, c->encoded_len);
    if (const ed25519_keypair_t *a = get_current_auth_keypair())
      h.auth = bytes_of(a, sizeof(*a));
    if (const vek_cert_t *c = get_current_link_cert_cert())
      h.link = bytes_of(c->encoded, c->encoded_len);
    size_t len = 0;
    if (const uint8_t *x = get_master_rsa_crosscert(&len))
      h.crosscert = bytes_of(x, len);
    return h;
  }
};

// Gives each test its own empty data directory and relay options with short, known lifetimes.
// Tests pass the current time to load_ed_keys() themselves, so renewal is reached by choosing a
// time, not by waiting.
class RelayEdKeys : public testing::Test {
 protected:
  // The TLS context is global and built once for the suite. It is needed because a link
  // certificate is made for the current TLS certificate.
  static void SetUpTestSuite() {
    tls_test::global_setup();
    ASSERT_EQ(0, vek_tls_context_init(0, tls_test::identity_key(),
                                      tls_test::identity_key(), 7 * kDay));
  }
  void SetUp() override {
    options.command = CMD_RUN;
    options.DataDirectory_ = data.data();
    options.KeyDirectory_ = keys.data();
    options.ORPort_set = 1;
    options.SigningKeyLifetime = int(30 * kDay);
    // The signing key falls due once a day or less is left, which is 29 days after it was made.
    options.TestingSigningKeySlop = int(kDay);
    options.TestingLinkCertLifetime = int(2 * kDay);
    options.TestingLinkKeySlop = 3 * 3600;
    options.TestingAuthKeyLifetime = int(2 * kDay);
    // An auth key lives 48 hours and falls due 3 hours before its end, so 45 hours after it was
    // made.
    options.TestingAuthKeySlop = 3 * 3600;
    // The RSA identity key is needed for the cross-certificate. It is set here and not by
    // load_ed_keys(), and restart() leaves it in place; only router_free_all() is used to drop it.
    set_server_identity_key(crypto_pk_dup_key(tls_test::identity_key()));
  }
  void TearDown() override {
    routerkeys_free_all();
    router_free_all();
  }
  // A process restart: what is held is gone, the files stay.
  static void restart() { routerkeys_free_all(); }
  // Builds the path only; the file need not exist, and some tests put a directory there instead.
  std::string key_file(const char *name) const { return keys + "/" + name; }

  // The order of these members matters: the paths are built from dir, and installed keeps the
  // address of options, so options must be constructed before it and destroyed after it. Tests
  // change options in place and the key code sees the change.
  temp_dir dir;
  std::string data = dir.sub("data"), keys = dir.sub("data/keys");
  or_options_t options{};
  // The key code asks the installed options for the relay's role.
  scoped_options installed{&options, scoped_options::borrowed};
};

TEST_F(RelayEdKeys, FirstStartMakesEveryKeyAndARestartKeepsThem) {
  log_capture logs;
  // The result is 1 when the signing key changed, 0 when it stayed and -1 on failure.
  ASSERT_EQ(1, load_ed_keys(&options, kT0)) << logs.dump();
  // Comparing against an empty snapshot lists all names now in the directory. The auth and link
  // keys are not among them: they live in memory only and are made again after a restart.
  EXPECT_EQ((std::set<std::string>{
                "ed25519_master_id_public_key", "ed25519_master_id_secret_key",
                "ed25519_signing_cert", "ed25519_signing_secret_key"}),
            dir_compare({}, dir_snapshot(keys)).names);
  // The directory did not exist before the load, so this is the mode it was created with, open to
  // the owner alone.
  EXPECT_EQ(0700, mode_of(keys));
  const vek_cert_t *signing_cert = get_master_signing_key_cert();
  ASSERT_NE(nullptr, signing_cert);
  // Expiry is kept in whole hours, rounded up. With kT0 on an hour boundary this is exactly kT0
  // plus 30 days; one second later it would be an hour more.
  EXPECT_EQ((kT0 + 30 * kDay + 3599) / 3600 * 3600, signing_cert->valid_until);
  // The certificate carries the key that signed it, which must be the master key; its signed key
  // is the signing key.
  EXPECT_TRUE(
      ed25519_pubkey_eq(get_master_identity_key(), &signing_cert->signing_key));
  const vek_cert_t *auth_cert = get_current_auth_key_cert();
  ASSERT_NE(nullptr, auth_cert);
  EXPECT_EQ(CERT_TYPE_SIGNING_AUTH, auth_cert->cert_type);
  EXPECT_TRUE(ed25519_pubkey_eq(&get_current_auth_keypair()->pubkey,
                                &auth_cert->signed_key));
  size_t len = 0;
  const uint8_t *crosscert = get_master_rsa_crosscert(&len);
  ASSERT_NE(nullptr, crosscert);
  // The last argument is the time to check at. The cross-certificate still holds at 180 days and
  // is refused with -4, expired, at 181, which pins its lifetime between the two.
  EXPECT_EQ(0, rsa_ed25519_crosscert_check(
                   crosscert, len, tls_test::identity_key(),
                   get_master_identity_key(), kT0 + 180 * kDay));
  EXPECT_EQ(-4, rsa_ed25519_crosscert_check(
                    crosscert, len, tls_test::identity_key(),
                    get_master_identity_key(), kT0 + 181 * kDay));
  // The master secret is never kept in memory.
  EXPECT_TRUE(router_ed25519_id_is_me(get_master_identity_key()));
  // A null key is a valid question and is answered with no.
  EXPECT_FALSE(router_ed25519_id_is_me(nullptr));

  const held_keys first = held_keys::now();
  const auto files = dir_snapshot(keys);
  restart();
  // After a restart the signing key counts as changed: nothing was held.
  EXPECT_EQ(1, load_ed_keys(&options, kT0 + 60));
  const held_keys second = held_keys::now();
  // Only what is stored on disk can be the same after a restart, so the auth key is left out of
  // these comparisons.
  EXPECT_EQ(first.master, second.master);
  EXPECT_EQ(first.signing, second.signing);
  EXPECT_EQ(first.signing_cert, second.signing_cert);
  EXPECT_EQ(files, dir_snapshot(keys)) << "a restart rewrote a key file";
}

TEST_F(RelayEdKeys, RenewalAtChosenTimes) {
  // Each row starts afresh at kT0 and loads once more at kT0 + later. The rows sit in pairs just
  // before and just after a limit: 45 hours for the auth key, 29 days for the signing key, 150
  // days for the cross-certificate.
  struct row {
    const char *name;
    time_t later;
    // Follows the signing key alone: a new auth key or cross-certificate by itself does not make
    // the result 1.
    int result;
    // A row with a new signing key also has a new auth key, since after 29 days a two-day auth key
    // has long run out. The cross-certificate lasts 180 days and is renewed at 30 left: 150 days
    // less an hour leaves 30 days and an hour, so it is kept, while 150 days and 60 seconds leaves
    // just under 30 days.
    bool signing, auth, crosscert;  // which were made again
  } rows[] = {
      {"an hour later", 3600, 0, false, false, false},
      {"the auth key just outside its slop", 2 * kDay - 3 * 3600 - 600, 0,
       false, false, false},
      {"the auth key inside its slop", 2 * kDay - 3 * 3600 + 600, 0, false,
       true, false},
      {"the signing key just outside its slop", 29 * kDay - 3600, 0, false,
       true, false},
      {"the signing key inside its slop", 29 * kDay + 3600, 1, true, true,
       false},
      {"the crosscert with more than 30 days left", 150 * kDay - 3600, 1, true,
       true, false},
      {"the crosscert with 30 days left", 150 * kDay + 60, 1, true, true, true},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    // Both the files and the held keys must go. Either one left from the row before would make
    // this load find an older key and spoil the times.
    fs::remove_all(data);
    restart();
    ASSERT_EQ(1, load_ed_keys(&options, kT0));
    const held_keys before = held_keys::now();
    // There is no restart between the two loads, so this is renewal in a running relay that still
    // holds its keys.
    EXPECT_EQ(r.result, load_ed_keys(&options, kT0 + r.later));
    const held_keys after = held_keys::now();
    EXPECT_EQ(before.master, after.master);
    // The key and its certificate must change together: a fresh certificate over the old key, or
    // the reverse, fails one of these two checks.
    EXPECT_EQ(r.signing, before.signing != after.signing);
    EXPECT_EQ(r.signing, before.signing_cert != after.signing_cert);
    EXPECT_EQ(r.auth, before.auth != after.auth);
    EXPECT_EQ(r.crosscert, before.crosscert != after.crosscert);
    if (r.crosscert) {
      size_t len = 0;
      const uint8_t *x = get_master_rsa_crosscert(&len);
      const time_t now = kT0 + r.later;
      // The new cross-certificate must run 180 days from the renewal, less an hour of margin for
      // whole-hour expiry. The old one ended at kT0 + 180 days, about 150 days before the time
      // checked here, so it could not pass.
      EXPECT_EQ(0, rsa_ed25519_crosscert_check(x, len, tls_test::identity_key(),
                                               get_master_identity_key(),
                                               now + 180 * kDay - 3600));
    }
  }
}

// The periodic key check renews the signing key inside its slop; when
// the new key cannot be written the relay ends with status 1.
TEST_F(RelayEdKeys, FailedRenewalEndsTheProcessWithOne) {
  ASSERT_EQ(1, load_ed_keys(&options, kT0));
  // The periodic events and the main loop both need an event base, so it has to exist before they
  // are set up.
  ensure_event_base();
  // The event table is global to the process; registering only when the event is absent keeps it
  // from being added twice.
  if (!periodic_events_find("check_ed_keys"))
    relay_register_periodic_events();
  ASSERT_EQ(0, initialize_periodic_events());
  // The callback is called directly with a chosen time, so the test does not wait for the event to
  // fire.
  const periodic_event_item_t *check = periodic_events_find("check_ed_keys");
  ASSERT_NE(nullptr, check);
  log_capture logs;
  // Outside the slop nothing is renewed.
  EXPECT_GT(check->callback(kT0 + 3600, &options), 0);
  EXPECT_FALSE(vek_event_loop_shutdown_is_pending());
  // A directory where the new signing key must go.
  const std::string secret = key_file("ed25519_signing_secret_key");
  // A file cannot be written over a directory of the same name. Unlike a read-only mode, this also
  // stops a test that runs as root.
  fs::remove(secret);
  fs::create_directory(secret);
  // 23 hours are left of the signing key, inside its one-day slop, so the check tries to renew it
  // and fails on the write.
  check->callback(kT0 + 29 * kDay + 3600, &options);
  EXPECT_TRUE(logs.has(LOG_ERR, "Unable to update Ed25519 keys!  Exiting."))
      << logs.dump();
  // The failed check has already asked for the shutdown, so the loop returns at once with the exit
  // status. Without that request it would go on running.
  EXPECT_EQ(1, do_main_loop());
  // Clears the global loop state so that the pending shutdown does not reach later tests.
  vek_mainloop_free_all();
}

TEST_F(RelayEdKeys, LinkCertFollowsTheTlsCertificate) {
  ASSERT_EQ(1, load_ed_keys(&options, kT0));
  // load_ed_keys() makes no link certificate, so one is still due right after a load.
  EXPECT_TRUE(should_make_new_ed_keys(&options, kT0)) << "no link cert yet";
  ASSERT_EQ(0, generate_ed_link_cert(&options, kT0, false));
  const vek_x509_cert_t *link = nullptr, *id = nullptr;
  ASSERT_EQ(0, vek_tls_get_my_certs(1, &link, &id));
  const vek_cert_t *cert = get_current_link_cert_cert();
  ASSERT_NE(nullptr, cert);
  EXPECT_EQ(CERT_TYPE_SIGNING_LINK, cert->cert_type);
  // The signed key field of a link certificate does not hold an Ed25519 key but the SHA-256 digest
  // of the TLS certificate, which is also 32 bytes long.
  EXPECT_EQ(0,
            memcmp(cert->signed_key.pubkey,
                   vek_x509_cert_get_cert_digests(link)->d[DIGEST_SHA256], 32));
  EXPECT_FALSE(should_make_new_ed_keys(&options, kT0));

  const std::string first = held_keys::now().link;
  // Without force the call succeeds and keeps a certificate that is outside its slop and matches
  // the TLS certificate.
  EXPECT_EQ(0, generate_ed_link_cert(&options, kT0 + 60, false));
  EXPECT_EQ(first, held_keys::now().link) << "nothing asked for a new one";
  // The forced one is made an hour later, which moves its whole-hour expiry. Ed25519 signatures
  // are deterministic, so equal contents could give equal bytes and hide that a new one was made.
  EXPECT_EQ(0, generate_ed_link_cert(&options, kT0 + 3600, true));
  const std::string forced = held_keys::now().link;
  EXPECT_NE(first, forced);

  // Inside the link slop a new one is made.
  const time_t late = get_current_link_cert_cert()->valid_until - 3 * 3600 + 60;
  EXPECT_EQ(0, generate_ed_link_cert(&options, late, false));
  EXPECT_NE(forced, held_keys::now().link);
  // The auth key from kT0 fell due at 45 hours, and should_make_new_ed_keys() looks at it too. The
  // result is 0 because the signing key stays.
  ASSERT_EQ(0, load_ed_keys(&options, late));  // the auth key, for the check
  EXPECT_FALSE(should_make_new_ed_keys(&options, late));

  // A TLS rebuild: the held certificate is for the old TLS certificate.
  ASSERT_EQ(0, vek_tls_context_init(0, tls_test::identity_key(),
                                    tls_test::identity_key(), 7 * kDay));
  EXPECT_TRUE(should_make_new_ed_keys(&options, late));
  // Force is off and the held certificate is far from expiry; the digest that no longer matches is
  // reason enough for a new one.
  EXPECT_EQ(0, generate_ed_link_cert(&options, late, false));
  // The TLS certificate must be fetched again, as the earlier pointer belongs to the context that
  // was replaced.
  ASSERT_EQ(0, vek_tls_get_my_certs(1, &link, &id));
  EXPECT_EQ(0,
            memcmp(get_current_link_cert_cert()->signed_key.pubkey,
                   vek_x509_cert_get_cert_digests(link)->d[DIGEST_SHA256], 32));
  EXPECT_FALSE(should_make_new_ed_keys(&options, late));
}

// Key directories as an operator may leave them. Each row prepares the
// directory (often by a first start and a restart), then starts at LATER
// after the first start and says what it must say and leave.
TEST_F(RelayEdKeys, PreparedKeyDirectories) {
  using files_t = std::set<std::string>;
  const files_t all = {"ed25519_master_id_public_key",
                       "ed25519_master_id_secret_key", "ed25519_signing_cert",
                       "ed25519_signing_secret_key"};
  auto without = [&](std::initializer_list<const char *> gone) {
    files_t f = all;
    for (const char *g : gone)
      f.erase(g);
    return f;
  };
  // An ASSERT inside a lambda leaves only the lambda, so a failed first start is reported but the
  // row still runs on.
  auto first_start = [&] {
    ASSERT_EQ(1, load_ed_keys(&options, kT0));
    restart();
  };
  auto remove = [&](const char *name) { fs::remove(key_file(name)); };
  // Stands for another relay: its key pair exists in memory only and has signed nothing in the
  // directory.
  ed25519_keypair_t stranger;
  ASSERT_EQ(0, ed25519_keypair_generate(&stranger, 0));
  struct row {
    const char *name;
    std::function<void()> prepare;
    bool offline;
    time_t later;
    // A success here is 1 and not 0, even if no file changes, because after the restart no signing
    // key was held.
    int result;
    std::string log;
    // Every name in the directory after the load. In the last row both master files are there but
    // no signing secret: the master is written first, and a signing key whose certificate cannot
    // be stored is not left behind.
    files_t after;
    // Files that were there before the load and have other contents after it. A file that was
    // missing and is rebuilt counts in after, not here, so the set stays empty in the repaired
    // rows too.
    files_t changed;
  } rows[] = {
      {"master public key missing: rebuilt from the secret",
       [&] {
         first_start();
         remove("ed25519_master_id_public_key");
       },
       false,
       60,
       1,
       "Found secret key but not " + key_file("ed25519_master_id_public_key") +
           ". Regenerating.",
       all,
       {}},
      {"offline master without its public key: inferred from the signing "
       "cert",
       [&] {
         first_start();
         remove("ed25519_master_id_public_key");
         remove("ed25519_master_id_secret_key");
       },
       false,
       60,
       1,
       "Master public key was absent; inferring from public key in signing "
       "certificate and saving to disk.",
       without({"ed25519_master_id_secret_key"}),
       {}},
      {"another relay's public key",
       [&] {
         first_start();
         // Only the public key file is replaced. The signing certificate still names the first
         // master key, and that mismatch is what stops the load; the files stay as they were.
         ed25519_pubkey_write_to_file(
             &stranger.pubkey, key_file("ed25519_master_id_public_key").c_str(),
             "type0");
       },
       false,
       60,
       -1,
       "The signing cert we have was not signed with the master key we "
       "loaded!",
       all,
       {}},
      {"encrypted master only, signing key expired",
       [&] {
         first_start();
         remove("ed25519_master_id_secret_key");
         // This is not a real encrypted key. The load is expected to stop on finding the master
         // encrypted, before the contents of the box matter.
         const uint8_t box[64] = {1};
         crypto_write_tagged_contents_to_file(
             key_file("ed25519_master_id_secret_key_encrypted").c_str(),
             "Boxed Ed25519 key", "master", box, sizeof(box));
       },
       false,
       31 * kDay,
       -1,
       "but it was encrypted. Try 'vek --keygen' instead, so you can enter "
       "the passphrase.",
       [&] {
         files_t f = without({"ed25519_master_id_secret_key"});
         f.insert("ed25519_master_id_secret_key_encrypted");
         return f;
       }(),
       {}},
      {"offline master, signing key inside its slop: kept",
       [&] {
         // With 23 hours left a new signing key is due, but signing it would need the master
         // secret. The current one is still valid, so the relay goes on with it.
         first_start();
         remove("ed25519_master_id_secret_key");
       },
       true,
       29 * kDay + 3600,
       1,
       "But OfflineMasterKey is set, so I won't try to load a permanent "
       "master identity key.",
       without({"ed25519_master_id_secret_key"}),
       {}},
      {"offline master with an expired signing certificate",
       [&] {
         // One day past expiry there is no valid signing key to fall back on, so the same setting
         // now makes the load fail.
         first_start();
         remove("ed25519_master_id_secret_key");
       },
       true,
       31 * kDay,
       -1,
       "Can't load master identity key; OfflineMasterKey is set.",
       without({"ed25519_master_id_secret_key"}),
       {}},
      {"a directory as the master key file",
       [&] {
         // This also creates the key directory itself. Nothing else may be made: an unreadable
         // master key must not be taken for a missing one and replaced.
         fs::create_directories(key_file("ed25519_master_id_secret_key"));
       },
       false,
       0,
       -1,
       "Unable to read " + key_file("ed25519_master_id_secret_key") + ": ",
       {"ed25519_master_id_secret_key"},
       {}},
      {"a signing certificate that cannot be written",
       [&] { fs::create_directories(key_file("ed25519_signing_cert")); },
       false,
       0,
       -1,
       "Couldn't write keys or cert to file.",
       {"ed25519_master_id_public_key", "ed25519_master_id_secret_key",
        "ed25519_signing_cert"},
       {}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    fs::remove_all(data);
    restart();
    // The first start inside prepare() has to create a master key, so the offline setting is
    // cleared here and applied only for the load under test.
    options.OfflineMasterKey = 0;
    r.prepare();
    options.OfflineMasterKey = r.offline;
    // Taken after prepare(), so that its own edits do not count as changes made by the load.
    const auto before = dir_snapshot(keys);
    // Starts after prepare() as well; messages from the first start cannot satisfy the row.
    log_capture logs;
    EXPECT_EQ(r.result, load_ed_keys(&options, kT0 + r.later)) << logs.dump();
    EXPECT_TRUE(logs.has(r.log)) << logs.dump();
    const dir_change change = dir_compare(before, dir_snapshot(keys));
    EXPECT_EQ(r.after, change.names);
    EXPECT_EQ(r.changed, change.changed);
    // A load that fails must not leave a half-usable state: the signing key pair stays unset.
    if (r.result < 0) {
      EXPECT_EQ(nullptr, get_master_signing_keypair()) << "held after failure";
    }
  }
}

TEST_F(RelayEdKeys, KeyExpirationReportsTheSigningCertificate) {
  // No keys are loaded beforehand, so the certificate read below comes from the command's own
  // load, even with the relay port unset.
  options.command = CMD_KEY_EXPIRATION;
  // The field is a plain char pointer; the literal behind it must not be written to or freed.
  options.command_arg = const_cast<char *>("sign");
  options.ORPort_set = 0;
  struct row {
    const char *name;
    int format;
    int result;
    bool prints;
  } rows[] = {
      {"iso8601", 0, 0, true},
      {"timestamp", 1, 0, true},
      {"an unknown format", 7, -1, false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    options.expiration_format = r.format;
    log_capture logs;
    testing::internal::CaptureStderr();
    EXPECT_EQ(r.result, log_cert_expiration(&options)) << logs.dump();
    const std::string err = testing::internal::GetCapturedStderr();
    // Present for the unknown format too: the load succeeds there and only the printing is
    // refused.
    const vek_cert_t *cert = get_master_signing_key_cert();
    ASSERT_NE(nullptr, cert);
    if (r.format == 1) {
      // The timestamp is the expiry in plain seconds and can be compared whole. For the other
      // formats only the prefix is checked, which must be absent when the format is unknown.
      EXPECT_EQ(
          "signing-cert-expiry: " + std::to_string(cert->valid_until) + "\n",
          err);
    } else {
      EXPECT_EQ(r.prints, err.starts_with("signing-cert-expiry: ")) << err;
    }
    EXPECT_EQ(r.prints, logs.has(LOG_NOTICE,
                                 "The signing certificate stored "
                                 "in " +
                                     key_file("ed25519_signing_cert") +
                                     " is valid until "))
        << logs.dump();
  }
}

// Without the RSA identity key the command answers 1 and stops there,
// instead of ending the process.
TEST_F(RelayEdKeys, KeyExpirationWithoutTheIdentityKeyAnswersOne) {
  // Drops the RSA identity key that SetUp() installed. TearDown() calls this again, so a second
  // call has to be harmless.
  router_free_all();
  options.command = CMD_KEY_EXPIRATION;
  options.command_arg = const_cast<char *>("sign");
  log_capture logs;
  testing::internal::CaptureStderr();
  EXPECT_EQ(1, log_cert_expiration(&options));
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
  EXPECT_TRUE(logs.has(LOG_WARN, "Could not load signing key certificate "
                                 "from " + key_file("ed25519_signing_cert") +
                                     ", so we couldn't learn anything about "
                                     "certificate expiration."))
      << logs.dump();
  EXPECT_FALSE(fs::exists(keys)) << "nothing is made for a report";
}

TEST_F(RelayEdKeys, OnionKeyCrossCertificates) {
  ASSERT_EQ(1, load_ed_keys(&options, kT0));
  const ed25519_public_key_t *master = get_master_identity_key();
  curve25519_keypair_t ntor;
  ASSERT_EQ(0, curve25519_keypair_generate(&ntor, 0));
  // Receives the sign bit of the Ed25519 form of the onion key. A curve25519 public key does not
  // carry that bit, so it is needed below to turn the key back into the one that signed.
  int sign = -1;
  vek_cert_t *cert =
      make_ntor_onion_key_crosscert(&ntor, master, kT0, 14 * kDay, &sign);
  ASSERT_NE(nullptr, cert);
  EXPECT_EQ(CERT_TYPE_ONION_ID, cert->cert_type);
  // The roles are reversed from the signing certificate: the onion key signs and the master key is
  // what is signed.
  EXPECT_TRUE(ed25519_pubkey_eq(master, &cert->signed_key));
  // The signing key is left out, so a checker has to derive it from the onion key and the sign
  // bit, as the next step does.
  EXPECT_FALSE(cert->signing_key_included);
  ed25519_public_key_t converted;
  ASSERT_EQ(0, ed25519_public_key_from_curve25519_public_key(
                   &converted, &ntor.pubkey, sign));
  EXPECT_EQ(0, vek_cert_checksig(cert, &converted, kT0));
  // The caller owns the certificate, and the TAP one below, and frees both.
  vek_cert_free(cert);

  crypto_pk_t *onion = tls_test::shared_key(1, 1024);
  int len = 0;
  uint8_t *tap = make_tap_onion_key_crosscert(onion, master,
                                              tls_test::identity_key(), &len);
  ASSERT_NE(nullptr, tap);
  // The TAP cross-certificate ties the onion key to both identities, so checking it takes the RSA
  // identity digest along with the Ed25519 master key.
  uint8_t rsa_id[DIGEST_LEN];
  ASSERT_EQ(0, crypto_pk_get_digest(tls_test::identity_key(),
                                    reinterpret_cast<char *>(rsa_id)));
  EXPECT_EQ(0, check_tap_onion_key_crosscert(tap, len, onion, master, rsa_id));
  vek_free(tap);
}

// ---- Family-ID keys
// ----------------------------------------------------------

class FamilyKeys : public testing::Test {
 protected:
  static void SetUpTestSuite() { tls_test::global_setup(); }
  // The options are not installed globally here; the family key functions get them as an argument.
  // The directory is created up front because make_key() writes straight into it.
  void SetUp() override {
    options.FamilyKeyDirectory_ = famdir.data();
    fs::create_directories(famdir);
  }
  void TearDown() override {
    routerkeys_free_all();
    config_free_lines(options.FamilyId);
  }
  // A new family key in FAMILY_DIR/NAME.secret_family_key; its id.
  std::string make_key(const char *name) {
    ed25519_public_key_t pk;
    const std::string f = famdir + "/" + name + ".secret_family_key";
    EXPECT_EQ(0, create_family_id_key(f.c_str(), &pk));
    // One byte more than the encoded length, for the terminating zero.
    char b64[ED25519_BASE64_LEN + 1];
    ed25519_public_to_base64(b64, &pk);
    return b64;
  }
  void set_family_ids(const std::vector<std::string> &ids) {
    // The old lines are freed first, so each call replaces the list; with no ids FamilyId ends up
    // empty.
    config_free_lines(options.FamilyId);
    for (const std::string &id : ids)
      config_line_append(&options.FamilyId, "FamilyId", id.c_str());
  }
  // The ids come back as a set, so load order does not matter; a key held twice would show only
  // once.
  static std::set<std::string> held_ids() {
    std::set<std::string> ids;
    const smartlist_t *keys = get_current_family_id_keys();
    for (int i = 0; i < smartlist_len(keys); ++i) {
      char b64[ED25519_BASE64_LEN + 1];
      ed25519_public_to_base64(
          b64, &static_cast<const ed25519_keypair_t *>(smartlist_get(keys, i))
                    ->pubkey);
      ids.insert(b64);
    }
    return ids;
  }

  temp_dir dir;
  std::string famdir = dir.sub("family");
  or_options_t options{};
};

TEST_F(FamilyKeys, CreatingNeverOverwrites) {
  const std::string f = famdir + "/a.secret_family_key";
  ed25519_public_key_t pk;
  ASSERT_EQ(0, create_family_id_key(f.c_str(), &pk));
  const std::string first = slurp(f);
  log_capture logs;
  // The same path again: the call must fail and leave the first key's bytes in place, since a lost
  // family key cannot be made again.
  EXPECT_EQ(-1, create_family_id_key(f.c_str(), &pk));
  EXPECT_TRUE(logs.has(LOG_WARN, "Family key file '" + f +
                                     "' already exists. Refusing to "
                                     "overwrite existing family key."));
  EXPECT_EQ(first, slurp(f));
  EXPECT_EQ(0600, mode_of(f));
}

TEST_F(FamilyKeys, LoadingWhatFamilyIdAsksFor) {
  const std::string a = make_key("a"), b = make_key("b");
  // Has no family key suffix, so it must be passed over; the count in the log stays at 2.
  std::ofstream(famdir + "/notes.txt") << "not a key file";
  // A well-formed id whose secret key was never written to the directory.
  const std::string unknown = [] {
    ed25519_keypair_t kp;
    ed25519_keypair_generate(&kp, 0);
    char b64[ED25519_BASE64_LEN + 1];
    ed25519_public_to_base64(b64, &kp.pubkey);
    return std::string(b64);
  }();
  // The held keys carry over from row to row. That gives the last row something to drop, and it
  // shows that an empty FamilyId clears what was loaded before.
  struct row {
    const char *name;
    std::vector<std::string> ids;
    // A listed id without a key gives -1, yet the key that was found is still held after the call.
    int result;
    std::set<std::string> held;
    const char *log;
  } rows[] = {
      {"every key with *", {"*"}, 0, {a, b}, "Found 2 family ID keys"},
      {"one listed id", {a}, 0, {a}, "with unexpected FamilyID "},
      {"a listed id without a key",
       {a, unknown},
       -1,
       {a},
       "No key was found for listed FamilyID "},
      {"no FamilyId drops every key", {}, 0, {}, nullptr},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    set_family_ids(r.ids);
    log_capture logs;
    EXPECT_EQ(r.result, load_family_id_keys(&options, nullptr)) << logs.dump();
    EXPECT_EQ(r.held, held_ids());
    if (r.log) {
      EXPECT_TRUE(logs.has(r.log)) << logs.dump();
    }
  }
}

// A file that is not a family key fails the whole load and keeps the
// keys held before.
TEST_F(FamilyKeys, AFileWithAnotherTagKeepsThePreviousKeys) {
  const std::string a = make_key("a");
  set_family_ids({"*"});
  ASSERT_EQ(0, load_family_id_keys(&options, nullptr));
  ed25519_keypair_t other;
  ASSERT_EQ(0, ed25519_keypair_generate(&other, 0));
  const std::string bad = famdir + "/b.secret_family_key";
  // A valid Ed25519 secret key under another tag: it parses, so the load must refuse it for its
  // tag, with a message of its own.
  ASSERT_EQ(0,
            ed25519_seckey_write_to_file(&other.seckey, bad.c_str(), "type0"));
  log_capture logs;
  EXPECT_EQ(-1, load_family_id_keys(&options, nullptr));
  EXPECT_TRUE(logs.has(LOG_WARN, bad + " was not a family ID key."));
  EXPECT_EQ(std::set<std::string>{a}, held_ids());

  std::ofstream(bad, std::ios::trunc) << "garbage";
  // The old messages must go, above all before the next case, which expects the same text as this
  // one.
  logs.clear();
  EXPECT_EQ(-1, load_family_id_keys(&options, nullptr));
  EXPECT_TRUE(logs.has(LOG_WARN, bad + " was not an ed25519 secret key."));
  EXPECT_EQ(std::set<std::string>{a}, held_ids());

  // A good header over a body cut short: the tag was read, the key not.
  std::string header = "== ed25519v1-secret: fmly-id ==";
  // The header text is 31 characters and its field is 32 bytes wide, so one zero byte is added.
  // The five bytes after it are far fewer than a secret key needs.
  header.resize(32, '\0');
  std::ofstream(bad, std::ios::trunc | std::ios::binary) << header << "short";
  logs.clear();
  EXPECT_EQ(-1, load_family_id_keys(&options, nullptr));
  EXPECT_TRUE(logs.has(LOG_WARN, bad + " was not an ed25519 secret key."));
  EXPECT_EQ(std::set<std::string>{a}, held_ids());
}

TEST_F(FamilyKeys, ListingUnderTheSandboxIsDoneOnce) {
  make_key("a");
  options.Sandbox = 1;
  smartlist_t *first = list_family_key_files(&options, famdir.c_str());
  ASSERT_NE(nullptr, first);
  EXPECT_EQ(1, smartlist_len(first));
  EXPECT_EQ(famdir + "/a.secret_family_key",
            static_cast<const char *>(smartlist_get(first, 0)));
  // Added after the first listing, so under the sandbox it must not show up.
  make_key("b");
  smartlist_t *again = list_family_key_files(&options, famdir.c_str());
  EXPECT_EQ(1, smartlist_len(again)) << "the first listing is kept";
  // With the sandbox off the directory is read again and both files are found, not the kept
  // listing.
  options.Sandbox = 0;
  smartlist_t *fresh = list_family_key_files(&options, famdir.c_str());
  EXPECT_EQ(2, smartlist_len(fresh));
  // Each call hands out a list of its own, also when it answers from the kept listing, so all
  // three are freed separately.
  smartlist_free_all(first);
  smartlist_free_all(again);
  smartlist_free_all(fresh);

  log_capture logs;
  const std::string missing = dir.sub("nowhere");
  // A directory that cannot be read gives null and not an empty list, so a caller can tell failure
  // from having no keys.
  EXPECT_EQ(nullptr, list_family_key_files(&options, missing.c_str()));
  EXPECT_TRUE(
      logs.has(LOG_WARN, "Unable to list contents of directory " + missing));
}

// The sandbox set lets the daemon open exactly the family key files, and
// only when FamilyId asks for family keys.
TEST_F(FamilyKeys, SandboxSetNamesTheFamilyKeyFiles) {
  make_key("a");
  make_key("b");
  // A null pointer is the empty set; registering adds to it, and the same set is passed to both
  // calls.
  sandbox_cfg_t *cfg = nullptr;
  routerkeys_register_with_sandbox(&options, &cfg);
  EXPECT_EQ(0u, sandbox_cfg_size(cfg)) << "no FamilyId, no family keys";
  set_family_ids({"*"});
  routerkeys_register_with_sandbox(&options, &cfg);
  // The exact count together with the two names below shows that these files were added and
  // nothing else.
  EXPECT_EQ(2u, sandbox_cfg_size(cfg));
  for (const char *name : {"a", "b"}) {
    const std::string f = famdir + "/" + name + ".secret_family_key";
    EXPECT_TRUE(sandbox_cfg_allows(cfg, SANDBOX_ACCESS_OPEN, f.c_str())) << f;
  }
  sandbox_cfg_free(cfg);
}

}  // namespace
