// Loading, creating and repairing an Ed25519 key and its certificate: one
// row per situation on disk, each with what the call must say, return and
// leave behind.
#include "feature/keymgt/ed_keyfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "app/config/or_options_st.h"
#include "feature/keymgt/encrypted_key.h"
#include "feature/nodelist/vekcert.h"
#include "lib/crypt_ops/crypto_format.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/ctime/di_ops.h"
#include "lib/malloc/malloc.h"
#include "app/config/files_test_util.h"
#include "support/dir_snapshot.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Passed to the calls as the current time, so whether a certificate has expired depends on this
// value and not on the clock of the machine.
constexpr time_t kNow = 1700000000;
constexpr time_t kLifetime = 30 * 86400;
// Asks for a certificate that also carries the key of its signer, which the checks below compare
// with signer.
constexpr uint32_t kCertFlags = KEYFILE_WANT_CERT | KEYFILE_CERT_WITH_SIGNER;

// Each test starts with three new key pairs: key is the one put on disk, other plays the wrong key
// or the wrong signer, and signer is the one the call is given.
class EdKeyFile : public testing::Test {
 protected:
  // Runs once, before the first SetUp() generates keys.
  static void SetUpTestSuite() { ASSERT_EQ(0, crypto_early_init()); }
  void SetUp() override {
    ASSERT_EQ(0, ed25519_keypair_generate(&key, 0));
    ASSERT_EQ(0, ed25519_keypair_generate(&other, 0));
    ASSERT_EQ(0, ed25519_keypair_generate(&signer, 0));
  }
  std::string path(const char *suffix) const { return base + suffix; }
  // The tag is part of the file and must fit the type number given to ed_key_init_from_file():
  // "type4" goes with the 4 passed there. Rows that test a wrong tag pass another one.
  void put_secret(const ed25519_keypair_t &kp, const char *tag = "type4") {
    ASSERT_EQ(0, ed25519_seckey_write_to_file(
                     &kp.seckey, path("_secret_key").c_str(), tag));
  }
  void put_public(const ed25519_keypair_t &kp, const char *tag = "type4") {
    ASSERT_EQ(0, ed25519_pubkey_write_to_file(
                     &kp.pubkey, path("_public_key").c_str(), tag));
  }
  // BY signs the key of OF, valid for kLifetime from NOW. A NOW of kNow - 2 * kLifetime gives a
  // certificate that ran out 30 days before kNow.
  void put_cert(const ed25519_keypair_t &by, const ed25519_keypair_t &of,
                time_t now) {
    vek_cert_t *c =
        vek_cert_create_ed25519(&by, CERT_TYPE_ID_SIGNING, &of.pubkey, now,
                                kLifetime, CERT_FLAG_INCLUDE_SIGNING_KEY);
    ASSERT_NE(nullptr, c);
    ASSERT_EQ(0, crypto_write_tagged_contents_to_file(
                     path("_cert").c_str(), "ed25519v1-cert", "type4",
                     c->encoded, c->encoded_len));
    vek_cert_free(c);
  }

  temp_dir dir;
  // Built from dir, so it must be declared after it. It is a prefix and not a file: the suffixes
  // of path() are appended to it.
  const std::string base = dir.sub("k");
  ed25519_keypair_t key, other, signer;
};

// Every row prepares a directory, makes one call and compares the result, the log and the files
// with what it expects. The unchanged files matter as much as the new ones: most refusals must
// leave the disk as it was.
TEST_F(EdKeyFile, SituationsOnDisk) {
  using files_t = std::set<std::string>;
  const std::string sec = path("_secret_key"), pub = path("_public_key"),
                    enc = path("_secret_key_encrypted"), crt = path("_cert");
  // The prepare functions use the fixture's keys and paths and run only when their row's turn
  // comes, in an empty directory. A file the call creates appears in after alone; changed is for
  // files that were there before the call and were written again.
  struct row {
    const char *name;
    std::function<void()> prepare;
    uint32_t flags;
    bool with_signer;
    bool returns_key;
    std::string log;    // a message of the call, "" for none checked
    files_t after;      // the files present afterwards
    files_t changed;    // of those present before, the ones rewritten
    bool secret_known;  // the returned pair has its secret half
  } rows[] = {
      {"nothing, create, split",
       [] {},
       KEYFILE_CREATE | KEYFILE_SPLIT,
       false,
       true,
       "",
       {"k_secret_key", "k_public_key"},
       {},
       true},
      {"nothing, create a key with its certificate",
       [] {},
       KEYFILE_CREATE | kCertFlags,
       true,
       true,
       "",
       {"k_secret_key", "k_cert"},
       {},
       true},
      {"nothing, no create",
       [] {},
       0,
       false,
       false,
       "No key found in " + sec + ".",
       {},
       {},
       false},
      {"nothing, no create, split",
       [] {},
       KEYFILE_SPLIT,
       false,
       false,
       "No key found in " + sec + " or " + pub + ".",
       {},
       {},
       false},
      {"secret without public, split: public rebuilt",
       [&] { put_secret(key); },
       KEYFILE_SPLIT,
       false,
       true,
       "Found secret key but not " + pub + ". Regenerating.",
       {"k_secret_key", "k_public_key"},
       {},
       true},
      {"public of another key: refused, nothing overwritten",
       [&] {
         // Both files can be read, but they belong to different pairs. Rebuilding the public file,
         // as in the row before, would destroy a key that may be the right one, so the call
         // refuses.
         put_secret(key);
         put_public(other);
       },
       KEYFILE_SPLIT,
       false,
       false,
       pub + " does not match " + sec + "!  If you are trying",
       {"k_secret_key", "k_public_key"},
       {},
       false},
      {"secret with the master's tag",
       [&] { put_secret(key, "type0"); },
       KEYFILE_CREATE,
       false,
       false,
       sec + " has wrong tag",
       {"k_secret_key"},
       {},
       false},
      {"public with another tag",
       [&] { put_public(key, "type5"); },
       KEYFILE_SPLIT | KEYFILE_SECRET_MAY_BE_ABSENT,
       false,
       false,
       pub + " has wrong tag",
       {"k_public_key"},
       {},
       false},
      {"public only, secret may be absent",
       [&] { put_public(key); },
       KEYFILE_SPLIT | KEYFILE_SECRET_MAY_BE_ABSENT,
       false,
       true,
       "",
       {"k_public_key"},
       {},
       false},
      {"a secret cut short beside its public key: public only",
       [&] {
         // Cut to 42 bytes: the 32-byte header and 10 bytes of the key. Since the secret may be
         // absent, the damaged file is treated like a missing one; the public half is returned and
         // the file is left as it is.
         put_secret(key);
         put_public(key);
         fs::resize_file(sec, 32 + 10);
       },
       KEYFILE_SPLIT | KEYFILE_SECRET_MAY_BE_ABSENT,
       false,
       true,
       "",
       {"k_secret_key", "k_public_key"},
       {},
       false},
      {"public only",
       [&] { put_public(key); },
       KEYFILE_SPLIT,
       false,
       false,
       "We needed to load a secret key from " + sec +
           ", but couldn't find it. Did you forget to copy it over",
       {"k_public_key"},
       {},
       false},
      {"public only, keygen hint",
       [&] { put_public(key); },
       KEYFILE_SPLIT | KEYFILE_HINT_KEYGEN,
       false,
       false,
       "couldn't find it. If you're keeping your master secret key offline, "
       "you will need to run 'vek --keygen'",
       {"k_public_key"},
       {},
       false},
      {"public only, secret offline",
       [&] {
         // The secret is on disk and matches, so the refusal comes from KEYFILE_SECRET_OFFLINE
         // alone.
         put_secret(key);
         put_public(key);
       },
       KEYFILE_SPLIT | KEYFILE_SECRET_OFFLINE,
       false,
       false,
       "We wanted to load a secret key from " + sec +
           ", but you're keeping it offline. (OfflineMasterKey is set.)",
       {"k_secret_key", "k_public_key"},
       {},
       false},
      {"public and an encrypted secret",
       [&] {
         // "box" is not a sealed key. The file only has to exist for the message to point to the
         // encrypted form.
         put_public(key);
         std::ofstream(enc) << "box";
       },
       KEYFILE_SPLIT,
       false,
       false,
       "but it was encrypted. Try 'vek --keygen' instead, so you can enter "
       "the passphrase.",
       {"k_public_key", "k_secret_key_encrypted"},
       {},
       false},
      {"only an encrypted secret",
       [&] { std::ofstream(enc) << "box"; },
       KEYFILE_SPLIT | KEYFILE_CREATE,
       false,
       false,
       "Found an encrypted secret key, but not public key file " + pub + "!",
       {"k_secret_key_encrypted"},
       {},
       false},
      {"a directory as the secret key, strict read",
       [&] { fs::create_directory(sec); },
       KEYFILE_SPLIT | KEYFILE_CREATE | KEYFILE_STRICT_READ,
       false,
       false,
       "Unable to read " + sec + ": ",
       {"k_secret_key"},
       {},
       false},
      {"a certificate for another key is replaced",
       [&] {
         // The signer is right and the time is good, but the certificate names another key. With a
         // signer at hand and KEYFILE_CREATE set, a new one is made for the same secret, so only
         // k_cert changes.
         put_secret(key);
         put_cert(signer, other, kNow);
       },
       KEYFILE_CREATE | kCertFlags,
       true,
       true,
       "Cert was for wrong key",
       {"k_secret_key", "k_cert"},
       {"k_cert"},
       true},
      {"a certificate by another signer is replaced",
       [&] {
         // Names the right key, but the signature is by other, so checking it against signer fails
         // and the certificate is made anew.
         put_secret(key);
         put_cert(other, key, kNow);
       },
       KEYFILE_CREATE | kCertFlags,
       true,
       true,
       "Can't check certificate: mis-signed",
       {"k_secret_key", "k_cert"},
       {"k_cert"},
       true},
      {"an expired certificate without a signer to renew it",
       [&] {
         // Issued 60 days before kNow for 30 days. Without a signer and KEYFILE_CREATE no new one
         // can be made, so no key is returned although the secret itself is good.
         put_secret(key);
         put_cert(signer, key, kNow - 2 * kLifetime);
       },
       kCertFlags,
       false,
       false,
       "Certificate is expired",
       {"k_secret_key", "k_cert"},
       {},
       false},
      {"an expired certificate checked with its signer",
       [&] {
         // The same files as in the row before. Here the call has a signer and may create, so it
         // replaces the certificate and returns the key.
         put_secret(key);
         put_cert(signer, key, kNow - 2 * kLifetime);
       },
       KEYFILE_CREATE | kCertFlags,
       true,
       true,
       "Can't check certificate: expired",
       {"k_secret_key", "k_cert"},
       {"k_cert"},
       true},
      {"a certificate that is not one",
       [&] {
         // The header and tag are right, so the file itself reads, and it is the three bytes
         // inside that fail to parse as a certificate.
         put_secret(key);
         crypto_write_tagged_contents_to_file(
             crt.c_str(), "ed25519v1-cert", "type4", (const uint8_t *)"xyz", 3);
       },
       kCertFlags,
       false,
       false,
       "Cert was unparseable",
       {"k_secret_key", "k_cert"},
       {},
       false},
      {"a good certificate",
       [&] {
         // The control for the certificate rows: when everything fits, nothing is rewritten even
         // though KEYFILE_CREATE is set.
         put_secret(key);
         put_cert(signer, key, kNow);
       },
       KEYFILE_CREATE | kCertFlags,
       true,
       true,
       "",
       {"k_secret_key", "k_cert"},
       {},
       true},
      {"a new key whose certificate cannot be written leaves nothing",
       [&] { fs::create_directory(crt); },
       KEYFILE_CREATE | kCertFlags,
       true,
       false,
       "Couldn't write keys or cert to file.",
       {"k_cert"},
       {},
       false},
      {"replace makes new material over the old",
       [&] {
         // The same files as in the row before, but KEYFILE_REPLACE discards them although they
         // are good. Both the secret and the certificate must change.
         put_secret(key);
         put_cert(signer, key, kNow);
       },
       KEYFILE_CREATE | KEYFILE_REPLACE | kCertFlags,
       true,
       true,
       "",
       {"k_secret_key", "k_cert"},
       {"k_secret_key", "k_cert"},
       true},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    // Empties the directory so that files of one row cannot affect the next.
    fs::remove_all(dir.path());
    fs::create_directory(dir.path());
    r.prepare();
    // Taken after prepare(), so the files it planted count as present before the call and not as
    // changes made by it.
    const auto before = dir_snapshot(dir.path());
    log_capture logs;
    vek_cert_t *cert = nullptr;
    ed25519_keypair_t *kp = ed_key_init_from_file(
        base.c_str(), r.flags, LOG_WARN, r.with_signer ? &signer : nullptr,
        kNow, kLifetime, 4, &cert, nullptr);
    EXPECT_EQ(r.returns_key, kp != nullptr) << logs.dump();
    if (!r.log.empty()) {
      EXPECT_TRUE(logs.has(r.log)) << logs.dump();
    }
    const auto after = dir_snapshot(dir.path());
    const dir_change change = dir_compare(before, after);
    EXPECT_EQ(r.after, change.names);
    EXPECT_EQ(r.changed, change.changed);
    if (kp) {
      // A pair of which only the public half is known comes back with its 64 secret bytes zeroed.
      const bool secret = !safe_mem_is_zero(kp->seckey.seckey, 64);
      EXPECT_EQ(r.secret_known, secret);
      // A returned key comes with a certificate exactly when the flags ask for one, so a caller
      // that asked need not expect a key without it.
      EXPECT_EQ(bool(r.flags & KEYFILE_WANT_CERT), cert != nullptr);
      if (cert) {
        EXPECT_TRUE(ed25519_pubkey_eq(&kp->pubkey, &cert->signed_key));
        EXPECT_TRUE(ed25519_pubkey_eq(&signer.pubkey, &cert->signing_key));
      }
    } else {
      // When the call fails, the caller is not left with a certificate to free.
      EXPECT_EQ(nullptr, cert);
    }
    // Both pointers are null in the rows where the call refuses.
    ed25519_keypair_free(kp);
    vek_cert_free(cert);
  }
}

// What a new key's files hold: the tag of its type, the public key that
// belongs to the secret, a certificate that names both.
TEST_F(EdKeyFile, NewKeyFilesReadBack) {
  vek_cert_t *cert = nullptr;
  ed25519_keypair_t *kp = ed_key_init_from_file(
      base.c_str(), KEYFILE_CREATE | KEYFILE_SPLIT | kCertFlags, LOG_WARN,
      &signer, kNow, kLifetime, 4, &cert, nullptr);
  ASSERT_NE(nullptr, kp);
  ed25519_public_key_t pub;
  char *tag = nullptr;
  // The reader allocates the tag it found, and the caller frees it.
  ASSERT_EQ(0, ed25519_pubkey_read_from_file(&pub, &tag,
                                             path("_public_key").c_str()));
  EXPECT_STREQ("type4", tag);
  vek_free(tag);
  EXPECT_TRUE(ed25519_pubkey_eq(&pub, &kp->pubkey));
  // Even the public key and the certificate are readable by the owner only.
  for (const char *f : {"_secret_key", "_public_key", "_cert"})
    EXPECT_EQ(0600, mode_of(path(f))) << f;
  ASSERT_NE(nullptr, cert);
  // The expiry is kept in whole hours and rounded up. 1700000000 + 2592000 is 1702592000, which is
  // 800 seconds past a full hour, so the certificate runs until 1702594800.
  EXPECT_EQ((kNow + kLifetime + 3599) / 3600 * 3600, cert->valid_until);
  vek_cert_free(cert);

  // Loaded again, the same key and certificate come back.
  vek_cert_t *again_cert = nullptr;
  // KEYFILE_CREATE is left out, so the key and the certificate can only come from the files
  // written above.
  ed25519_keypair_t *again =
      ed_key_init_from_file(base.c_str(), KEYFILE_SPLIT | kCertFlags, LOG_WARN,
                            &signer, kNow, kLifetime, 4, &again_cert, nullptr);
  ASSERT_NE(nullptr, again);
  // Compares the whole pair, so the secret half must come back as well as the public one.
  EXPECT_EQ(0, memcmp(kp, again, sizeof(*kp)));
  EXPECT_NE(nullptr, again_cert);
  ed25519_keypair_free(again);
  ed25519_keypair_free(kp);
  vek_cert_free(again_cert);
}

// Sealed secret keys, with passphrases given through a descriptor as
// "--passphrase-fd" does.
struct EdKeyFileSealed : scratch_options_fixture {
  // The base class goes first because it provides the options that are changed here.
  void SetUp() override {
    scratch_options_fixture::SetUp();
    ASSERT_EQ(0, crypto_early_init());
    ASSERT_EQ(0, ed25519_keypair_generate(&key, 0));
    // Makes the passphrase come from options->passphrase_fd instead of a prompt, which a test
    // could not answer.
    options->passphrase_fd_given = 1;
  }
  void TearDown() override {
    // Done before the base class tears down, while options can still be used.
    close_passphrase();
    scratch_options_fixture::TearDown();
  }
  // The next passphrase read gives PASS.
  void give_passphrase(const char *pass) {
    // Drops the descriptor of the previous passphrase, so each call leaves one pipe with one
    // passphrase in it.
    close_passphrase();
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    // Written before anyone reads. This does not block because a short passphrase fits into the
    // pipe's buffer.
    ASSERT_EQ(ssize_t(strlen(pass)), write(fds[1], pass, strlen(pass)));
    // With the write end closed the reader meets the end of input after the passphrase; left open,
    // it could wait for more.
    close(fds[1]);
    options->passphrase_fd = fds[0];
  }
  void close_passphrase() {
    // The field is set to -1 after closing, so a second call does nothing, as happens when
    // TearDown() follows a test that gave no passphrase.
    if (options->passphrase_fd > 0)
      close(options->passphrase_fd);
    options->passphrase_fd = -1;
  }
  ed25519_keypair_t key;
};

// "--newpass" seals a plain secret key under a passphrase and drops the
// plain file; when a later write of the same call fails, the key must
// still be on disk in one form or the other.
TEST_F(EdKeyFileSealed, AFailedRewriteKeepsThePlainSecret) {
  const std::string base = dir.sub("m");
  // The tag is "type0" because the call below passes 0 as the type of the key.
  ASSERT_EQ(0, ed25519_seckey_write_to_file(
                   &key.seckey, (base + "_secret_key").c_str(), "type0"));
  ASSERT_EQ(0, ed25519_pubkey_write_to_file(
                   &key.pubkey, (base + "_public_key").c_str(), "type0"));
  // The public key file reads, but cannot be written again.
  fs::create_directory(base + "_public_key.tmp");
  // Supplies the new passphrase that the plain key is to be sealed under.
  give_passphrase("new");
  options->keygen_newpass = 1;
  // Taken after the blocking directory is made, so that m_public_key.tmp belongs to the state
  // before the call.
  const auto before = dir_snapshot(dir.path());
  ed25519_keypair_t *kp = ed_key_init_from_file(
      base.c_str(), KEYFILE_SPLIT | KEYFILE_ENCRYPTED, LOG_WARN, nullptr, kNow,
      0, 0, nullptr, options);
  EXPECT_EQ(nullptr, kp);
  EXPECT_TRUE(logs.has("Couldn't write keys or cert to file.")) << logs.dump();
  const dir_change change = dir_compare(before, dir_snapshot(dir.path()));
  // The same three names as before the call: the plain secret is still there, and no sealed file
  // remains beside it.
  EXPECT_EQ((std::set<std::string>{"m_secret_key", "m_public_key",
                                   "m_public_key.tmp"}),
            change.names);
  // The files that remain also have their old contents, so the failed call can be repeated.
  EXPECT_TRUE(change.changed.empty());
  ed25519_keypair_free(kp);
}

// "--master-key PATH" names one file for the plain and the sealed secret
// key; a sealed one is opened, not refused as an unreadable plain key.
TEST_F(EdKeyFileSealed, ASealedKeyAtAGivenPathIsOpened) {
  const std::string path = dir.sub("offline_master");
  ASSERT_EQ(0, ed25519_pubkey_write_to_file(
                   &key.pubkey, (path + "_public_key").c_str(), "type0"));
  // One passphrase is read for sealing and one for opening. The first read uses up the pipe, so
  // the same text has to be supplied again before the second.
  give_passphrase("sealed");
  // Writes the sealed key to the given path itself, without the "_secret_key_encrypted" suffix
  // used elsewhere.
  ASSERT_EQ(1, write_encrypted_secret_key(&key.seckey, path.c_str()));
  give_passphrase("sealed");
  // With KEYFILE_STRICT_READ a secret file that cannot be read as a plain key is an error.
  // KEYFILE_ENCRYPTED and KEYFILE_GIVEN_PATH together must let the sealed form at that same path
  // be tried.
  const uint32_t flags = KEYFILE_SPLIT | KEYFILE_STRICT_READ |
                         KEYFILE_ENCRYPTED | KEYFILE_GIVEN_PATH;
  ed25519_keypair_t *kp = ed_key_init_from_file(
      path.c_str(), flags, LOG_WARN, nullptr, kNow, 0, 0, nullptr, options);
  ASSERT_NE(nullptr, kp) << logs.dump();
  // The secret half comes from the sealed file and has to fit the public file beside it, so the
  // whole pair is compared.
  EXPECT_EQ(0, memcmp(&key, kp, sizeof(key)));
  ed25519_keypair_free(kp);
}

}  // namespace
