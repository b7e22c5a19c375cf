// The relay's onion keys at chosen times: start-up loads or makes them and
// restores when they were made, rotation keeps the old ones as previous
// keys (files ".old"), expiry forgets them, and the worker snapshots follow.
// Also the ntor key file rules and the client's throwaway TLS identity.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <ctime>
#include <string>

#include "app/config/datadir.h"
#include "app/config/datadir_lock.h"
#include "app/config/files_test_util.h"
#include "app/config/statefile.h"
#include "feature/nodelist/vekcert.h"
#include "feature/relay/router.h"
#include "feature/relay/router_keys_internal.h"
#include "feature/relay/routerkeys.h"
#include "lib/container/map.h"
#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_format.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/tls/tls_context.h"
#include "lib/tls/x509.h"

namespace {

// Runs the key code on real files in a scratch keys directory and compares up to four views of the
// same keys: the files, the held key, the copies made for workers and the rotation time in the
// state. A restart is imitated by router_free_all() followed by another load, which drops the held
// keys but leaves the files and the state. The keys directory and the state must exist before keys
// are loaded, so SetUp makes both. Keys that a test compares after a rotation or a restart are
// duplicated first.
struct RouterKeys : scratch_options_fixture {
  // The base fixture goes first because it provides options and the scratch directory. The state
  // is loaded before any test body, since loading onion keys reads and writes LastRotatedOnionKey.
  void SetUp() override {
    scratch_options_fixture::SetUp();
    options->command = CMD_RUN;
    ASSERT_EQ(0, create_keys_directory(options));
    ASSERT_EQ(0, or_state_load());
  }
  // Held keys, TLS contexts and the state are released before the base fixture takes its turn, so
  // no key survives into the next test through process-wide state.
  void TearDown() override {
    routerkeys_free_all();
    router_free_all();
    vek_tls_free_all();
    or_state_free_all();
    release_lockfile();
    scratch_options_fixture::TearDown();
  }
  std::string key(const std::string &name) const {
    return dir.sub("keys/" + name);
  }
  // The number of ntor pairs the workers would get.
  static int ntor_keys(void) {
    // The map is built new for the caller, who has to free it. It counts the current pair and,
    // while one is kept, the previous pair.
    digest256map_t *map = construct_ntor_key_map();
    const int n = digest256map_size(map);
    ntor_key_map_free(map);
    return n;
  }
  // Whether the workers' TAP copies are present and equal the given keys.
  static void expect_tap_copies(crypto_pk_t *cur, crypto_pk_t *prev) {
    crypto_pk_t *a = nullptr, *b = nullptr;
    dup_onion_keys(&a, &b);
    // Presence is compared before the contents, so a missing copy is reported as a failure and is
    // not read through a null pointer.
    EXPECT_EQ(cur != nullptr, a != nullptr);
    EXPECT_EQ(prev != nullptr, b != nullptr);
    if (cur && a) {
      EXPECT_TRUE(crypto_pk_eq_keys(cur, a));
      // Equal contents at a different address: a worker can go on using its copy after the held
      // key is rotated away.
      EXPECT_NE(cur, a) << "a private copy, not the held key";
    }
    if (prev && b) {
      EXPECT_TRUE(crypto_pk_eq_keys(prev, b));
    }
    // The duplicates belong to this function. CUR and PREV stay with the caller.
    crypto_pk_free(a);
    crypto_pk_free(b);
  }
};

TEST_F(RouterKeys, StartUpMakesThenReusesTheOnionKeys) {
  // A fixed time, so that the set-at time can be compared exactly and not just within a range.
  const time_t now = 1800000000;
  ASSERT_EQ(0, router_load_onion_keys(options, now));
  EXPECT_EQ(0600, mode_of(key("secret_onion_key")));
  EXPECT_EQ(0600, mode_of(key("secret_onion_key_ntor")));
  EXPECT_EQ("<missing>", slurp(key("secret_onion_key.old")));
  const std::string tap = slurp(key("secret_onion_key"));
  const std::string ntor = slurp(key("secret_onion_key_ntor"));
  // 32 bytes of header plus two 32-byte keys make 96.
  EXPECT_EQ(96u, ntor.size()) << "32-byte header, secret and public key";
  // The tag text has 21 characters and 11 zero bytes fill it up to 32. They are added through a
  // counted string because a plain literal would end at the first zero byte.
  EXPECT_EQ(0, ntor.compare(0, 32, std::string("== c25519v1: onion ==") +
                                       std::string(11, '\0')));
  // Borrowed from the key module: the test compares against it but does not free it.
  crypto_pk_t *held = get_onion_key();
  EXPECT_EQ(1, ntor_keys());
  expect_tap_copies(held, nullptr);
  EXPECT_EQ(now, get_onion_key_set_at());
  EXPECT_EQ(now, get_or_state()->LastRotatedOnionKey);

  // A restart reads the same files back.
  router_free_all();
  // Loaded a minute later on purpose. If the set-at time were taken from the clock, it would now
  // be 60 seconds ahead of the value expected below.
  ASSERT_EQ(0, router_load_onion_keys(options, now + 60));
  EXPECT_EQ(tap, slurp(key("secret_onion_key")));
  EXPECT_EQ(ntor, slurp(key("secret_onion_key_ntor")));
  EXPECT_EQ(now, get_onion_key_set_at()) << "restored from the state";
}

TEST_F(RouterKeys, RotationTimeFromTheStateFile) {
  const time_t now = 1800000000;
  // The stored time is used only if it lies above 100 and strictly before now; in the other rows
  // the clock wins. With 100 stored the result is 1800000000, with 101 it is 101.
  struct row_t {
    const char *name;
    time_t stored, expect;
  };
  const row_t rows[] = {
      {"earlier time is kept", now - 3600, now - 3600},
      {"future time is reset to now", now + 3600, now},
      {"now itself is reset", now, now},
      {"100 is no time", 100, now},
      {"101 is a time", 101, 101},
      {"never rotated", 0, now},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    // Set anew for each row, because the load writes the time it settled on back into the state
    // and the next row would otherwise start from that.
    get_or_state()->LastRotatedOnionKey = row.stored;
    ASSERT_EQ(0, router_load_onion_keys(options, now));
    EXPECT_EQ(row.expect, get_onion_key_set_at());
    EXPECT_EQ(row.expect, get_or_state()->LastRotatedOnionKey);
  }
}

TEST_F(RouterKeys, RotationKeepsThePreviousKeysUntilExpiry) {
  ASSERT_EQ(0, router_load_onion_keys(options, time(nullptr)));
  // A duplicate, because rotation replaces the held key and the old one is still needed for the
  // comparisons below.
  crypto_pk_t *first = crypto_pk_dup_key(get_onion_key());
  const std::string first_tap = slurp(key("secret_onion_key"));
  const std::string first_ntor = slurp(key("secret_onion_key_ntor"));
  // Cleared so that the time found after the rotation must have been written by the rotation
  // itself.
  get_or_state()->LastRotatedOnionKey = 0;

  const time_t before = time(nullptr);
  // Returns 1 when the keys were rotated; FailedRotationKeepsTheHeldKeys gets 0 for the opposite.
  ASSERT_EQ(1, rotate_onion_key());
  EXPECT_FALSE(crypto_pk_eq_keys(first, get_onion_key()));
  // The .old files hold the same bytes as the former current files, so the previous key on disk is
  // the one that was in use.
  EXPECT_EQ(first_tap, slurp(key("secret_onion_key.old")));
  EXPECT_EQ(first_ntor, slurp(key("secret_onion_key_ntor.old")));
  EXPECT_NE(first_tap, slurp(key("secret_onion_key")));
  EXPECT_NE(first_ntor, slurp(key("secret_onion_key_ntor")));
  // Rotation reads the clock itself, so the time can be compared just with one taken earlier.
  EXPECT_GE(get_onion_key_set_at(), before);
  EXPECT_EQ(get_onion_key_set_at(), get_or_state()->LastRotatedOnionKey);
  EXPECT_EQ(2, ntor_keys());
  expect_tap_copies(get_onion_key(), first);

  // A restart after the rotation finds both generations on disk.
  crypto_pk_t *second = crypto_pk_dup_key(get_onion_key());
  // Drops what is held in memory. Both generations found afterwards must have come from the four
  // files.
  router_free_all();
  ASSERT_EQ(0, router_load_onion_keys(options, time(nullptr)));
  EXPECT_TRUE(crypto_pk_eq_keys(second, get_onion_key()));
  EXPECT_EQ(2, ntor_keys());
  expect_tap_copies(second, first);

  // Expiry has to clear both places. If the .old files stayed, the next start would bring the
  // expired keys back.
  expire_old_onion_keys();
  EXPECT_EQ("<missing>", slurp(key("secret_onion_key.old")));
  EXPECT_EQ("<missing>", slurp(key("secret_onion_key_ntor.old")));
  EXPECT_EQ(1, ntor_keys());
  expect_tap_copies(second, nullptr);
  // Expiring again, with nothing left, is harmless.
  expire_old_onion_keys();
  EXPECT_EQ(1, ntor_keys());
  crypto_pk_free(first);
  crypto_pk_free(second);
}

// A previous ntor key equal to the current one is offered once.
TEST_F(RouterKeys, PreviousNtorKeyEqualToTheCurrentOneCountsOnce) {
  curve25519_keypair_t kp;
  // The one pair goes into both files, so two files are loaded but the map, which is keyed by
  // public key, has one entry.
  ASSERT_EQ(0, curve25519_keypair_generate(&kp, 0));
  for (const char *f : {"secret_onion_key_ntor", "secret_onion_key_ntor.old"})
    ASSERT_EQ(0, curve25519_keypair_write_to_file(&kp, key(f).c_str(), "onion"));
  ASSERT_EQ(0, router_load_onion_keys(options, 1800000000));
  EXPECT_EQ(1, ntor_keys());
  digest256map_t *map = construct_ntor_key_map();
  auto *held = static_cast<curve25519_keypair_t *>(
      digest256map_get(map, kp.pubkey.public_key));
  ASSERT_NE(nullptr, held);
  // Compares secret and public part together, so a matching public key with another secret would
  // be noticed.
  EXPECT_EQ(0, memcmp(&kp, held, sizeof(kp)));
  ntor_key_map_free(map);
  // The free call also sets the caller's variable to null.
  EXPECT_EQ(nullptr, map);
}

// A rotation that cannot move the current key file aside (here a
// directory stands where the previous key goes) keeps every held key and
// every file.
TEST_F(RouterKeys, FailedRotationKeepsTheHeldKeys) {
  ASSERT_EQ(0, router_load_onion_keys(options, 1800000000));
  crypto_pk_t *held = get_onion_key();
  const std::string tap = slurp(key("secret_onion_key"));
  const std::string ntor = slurp(key("secret_onion_key_ntor"));
  // A file cannot be renamed over a directory, so moving the current TAP key aside fails. The file
  // put inside keeps the directory from being empty, so it cannot simply be removed either.
  ASSERT_EQ(0, mkdir(key("secret_onion_key.old").c_str(), 0700));
  dir.put("keys/secret_onion_key.old/occupied", "x");
  EXPECT_EQ(0, rotate_onion_key());
  EXPECT_TRUE(logs.has(LOG_WARN, "Couldn't rotate onion key.")) << logs.dump();
  // The same pointer, not just an equal key: the held object was not replaced by a reloaded or
  // newly made one.
  EXPECT_EQ(held, get_onion_key());
  EXPECT_EQ(1800000000, get_onion_key_set_at());
  EXPECT_EQ(1, ntor_keys());
  EXPECT_EQ(tap, slurp(key("secret_onion_key")));
  EXPECT_EQ(ntor, slurp(key("secret_onion_key_ntor")));
  // The ntor key was not moved aside either. A rotation that stopped halfway would leave the TAP
  // and ntor keys of different generations on disk.
  EXPECT_EQ("<missing>", slurp(key("secret_onion_key_ntor.old")));
}

TEST_F(RouterKeys, NtorKeyFiles) {
  curve25519_keypair_t made;
  ASSERT_EQ(0, curve25519_keypair_generate(&made, 0));
  // The same pair under another tag, so the refusal in that row is due to the tag and not to the
  // key.
  ASSERT_EQ(0, curve25519_keypair_write_to_file(
                   &made, key("other_tag").c_str(), "not-onion"));
  ASSERT_EQ(0, curve25519_keypair_write_to_file(&made, key("good").c_str(),
                                                "onion"));
  // 27 bytes, less than the 32-byte header, so this file ends before the header is complete.
  dir.put("keys/garbage", "== c25519v1: onion ==\nshort");
  std::string header = "== c25519v1: onion ==";
  // Pads the tag with zero bytes to the full header length. With "short" behind it the file has 37
  // of the 96 bytes, so the header is right and the body is not.
  header.resize(32, '\0');
  dir.put("keys/cut_short", header + "short");
  ASSERT_EQ(0, mkdir(key("directory").c_str(), 0700));
  struct row_t {
    // A result of 0 does not mean that a key was loaded: with create at 0 a missing file also
    // gives 0 and leaves the pair unset, so a caller has to look at the public key. create fills
    // in an absent file and does not replace an unreadable one.
    const char *name, *file;
    int create;
    int result;
    bool set, equals_made;
    const char *log;
  };
  const row_t rows[] = {
      {"missing without create", "missing", 0, 0, false, false,
       "No key found in \""},
      {"missing with create", "created", 1, 0, true, false, nullptr},
      {"stored pair", "good", 0, 0, true, true, nullptr},
      {"another tag", "other_tag", 0, -1, false, false,
       "Unexpected tag \"not-onion\" on private key."},
      {"not a key file", "garbage", 1, -1, false, false,
       "Error loading private key."},
      {"a good header over a short body", "cut_short", 1, -1, false, false,
       "Error loading private key."},
      {"a directory", "directory", 1, -1, false, false,
       "Can't read key from \""},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    logs.clear();
    curve25519_keypair_t kp{};
    // slurp() gives "<missing>" for an absent file, so the comparison below also shows that a call
    // without create made none.
    const std::string before = slurp(key(row.file));
    EXPECT_EQ(row.result, init_curve25519_keypair_from_file(
                              &kp, key(row.file).c_str(), row.create));
    EXPECT_EQ(row.set, curve25519_public_key_is_ok(&kp.pubkey) != 0);
    if (row.equals_made) {
      EXPECT_EQ(0, memcmp(&made, &kp, sizeof(kp)));
    }
    if (row.log) {
      EXPECT_TRUE(logs.has(row.log)) << logs.dump();
    }
    // Just the "missing with create" row comes here, as the one that writes a file. In the others
    // the contents must be the same as before the call.
    if (row.create && row.result == 0) {
      EXPECT_EQ(0600, mode_of(key(row.file)));
    } else {
      EXPECT_EQ(before, slurp(key(row.file))) << "left as it was";
    }
  }
}

TEST_F(RouterKeys, ClientGetsAThrowawayTlsIdentity) {
  // ORPort is not set, so this start-up takes the client path: a client identity is held in
  // memory, and no identity or fingerprint file is written.
  ASSERT_EQ(0, init_keys());
  ASSERT_TRUE(client_identity_key_is_set());
  EXPECT_FALSE(server_identity_key_is_set());
  EXPECT_NE(nullptr, vek_tls_context_get(0));
  EXPECT_EQ("<missing>", slurp(key("secret_id_key")));
  EXPECT_EQ("<missing>", slurp(dir.sub("fingerprint")));
  // Duplicated because the second init_keys() puts another key in its place.
  crypto_pk_t *first = crypto_pk_dup_key(get_tlsclient_identity_key());
  ASSERT_EQ(0, init_keys());
  EXPECT_FALSE(crypto_pk_eq_keys(first, get_tlsclient_identity_key()))
      << "each start of a client draws a new key";
  crypto_pk_free(first);
}

// The SHA-256 digest of the TLS link certificate in use.
std::string tls_link_digest(void) {
  const vek_x509_cert_t *link = nullptr, *id = nullptr;
  // The certificates are borrowed from the TLS code and are not freed here. An empty string stands
  // for failure and cannot equal a 32-byte digest, so a comparison with it fails.
  if (vek_tls_get_my_certs(1, &link, &id) < 0 || !link)
    return "";
  // The length is given explicitly because a raw digest may contain zero bytes.
  return std::string(vek_x509_cert_get_cert_digests(link)->d[DIGEST_SHA256],
                     DIGEST256_LEN);
}

// A relay's start-up ties its Ed25519 keys to its RSA identity and its TLS
// certificate; a second start-up (a reload) keeps the keys and follows the
// rebuilt TLS certificate with a new link certificate.
TEST_F(RouterKeys, RelayStartUpTiesTheEd25519KeysToRsaAndTls) {
  ASSERT_EQ(0, crypto_early_init());
  // This is what sends init_keys() down the relay path, in contrast to the client test above.
  options->ORPort_set = 1;
  options->Nickname = vek_strdup("seam");
  ASSERT_EQ(0, init_keys()) << logs.dump();
  const ed25519_public_key_t *master = get_master_identity_key();
  ASSERT_NE(nullptr, master);
  // Copied by value, so the comparison after the second start does not depend on where the key
  // module keeps its key.
  const ed25519_public_key_t first_master = *master;
  size_t len = 0;
  const uint8_t *crosscert = get_master_rsa_crosscert(&len);
  ASSERT_NE(nullptr, crosscert);
  // The cross-certificate is checked with the RSA identity key and must name the Ed25519 master
  // key; 0 means that it holds.
  EXPECT_EQ(0, rsa_ed25519_crosscert_check(crosscert, len,
                                           get_server_identity_key(), master,
                                           time(nullptr)));
  const vek_cert_t *link = get_current_link_cert_cert();
  ASSERT_NE(nullptr, link);
  // The encoded bytes are copied now because the second start replaces this certificate, after
  // which LINK must be fetched again.
  const std::string first_link(reinterpret_cast<char *>(link->encoded),
                               link->encoded_len);
  // In a link certificate the signed_key field holds the SHA-256 digest of the TLS certificate and
  // not an Ed25519 key, which is why it is compared with a digest.
  EXPECT_EQ(tls_link_digest(),
            std::string(reinterpret_cast<const char *>(link->signed_key.pubkey),
                        DIGEST256_LEN));
  // The link certificate is signed by the signing key and not by the master identity key.
  EXPECT_EQ(0, vek_cert_checksig(const_cast<vek_cert_t *>(link),
                                 &get_master_signing_keypair()->pubkey,
                                 time(nullptr)));
  char b64[ED25519_BASE64_LEN + 1];
  ed25519_public_to_base64(b64, master);
  EXPECT_EQ(std::string("seam ") + b64 + "\n",
            slurp(dir.sub("fingerprint-ed25519")));
  EXPECT_FALSE(should_make_new_ed_keys(options, time(nullptr)));

  ASSERT_EQ(0, init_keys()) << logs.dump();
  EXPECT_TRUE(ed25519_pubkey_eq(&first_master, get_master_identity_key()));
  link = get_current_link_cert_cert();
  ASSERT_NE(nullptr, link);
  EXPECT_NE(first_link, std::string(reinterpret_cast<char *>(link->encoded),
                                    link->encoded_len))
      << "the TLS certificate was rebuilt";
  // The new link certificate must match the rebuilt TLS certificate. One kept from the first start
  // would still carry the old digest.
  EXPECT_EQ(tls_link_digest(),
            std::string(reinterpret_cast<const char *>(link->signed_key.pubkey),
                        DIGEST256_LEN));
  EXPECT_FALSE(should_make_new_ed_keys(options, time(nullptr)));
}

// The identity and TAP onion keys are 1024-bit RSA keys wherever they are
// used (certificates, cross-certificates, TAP handshakes); a key file
// holding another size is refused at start-up, before anything signs.
TEST_F(RouterKeys, RsaKeyFilesOfAnotherSizeAreRefused) {
  ASSERT_EQ(0, crypto_early_init());
  options->ORPort_set = 1;
  options->Nickname = vek_strdup("sizes");
  // One 2048-bit key serves for both files, so the size is what both rounds have in common.
  crypto_pk_t *big = crypto_pk_new();
  ASSERT_EQ(0, crypto_pk_generate_key_with_bits(big, 2048));
  for (const char *file : {"secret_id_key", "secret_onion_key"}) {
    SCOPED_TRACE(file);
    // Held keys and files from the previous round are removed first, so the oversized file is the
    // one key on disk when init_keys() runs.
    routerkeys_free_all();
    router_free_all();
    std::filesystem::remove_all(dir.sub("keys"));
    ASSERT_EQ(0, create_keys_directory(options));
    ASSERT_EQ(0, crypto_pk_write_private_key_to_filename(big,
                                                         key(file).c_str()));
    const std::string before = slurp(key(file));
    logs.clear();
    EXPECT_EQ(-1, init_keys());
    EXPECT_TRUE(logs.has(std::string("The key in \"") + key(file) +
                         "\" is a 2048-bit RSA key; it must have 1024 bits."))
        << logs.dump();
    // The refused key is not overwritten with a new one of the right size, so the operator can
    // still recover it.
    EXPECT_EQ(before, slurp(key(file))) << "a refused key is kept as it was";
  }
  crypto_pk_free(big);
}

TEST_F(RouterKeys, DigestIsMeFollowsTheHeldIdentity) {
  char digest[DIGEST_LEN] = {0};
  EXPECT_FALSE(router_digest_is_me(digest));
  crypto_pk_t *id = crypto_pk_new();
  ASSERT_EQ(0, crypto_pk_generate_key(id));
  ASSERT_EQ(0, crypto_pk_get_digest(id, digest));
  // From here on the key module holds the identity, and the test does not free it.
  set_server_identity_key(id);
  EXPECT_TRUE(router_digest_is_me(digest));
  // Changes a single bit in the last byte, which shows that the comparison runs to the end of the
  // digest.
  digest[DIGEST_LEN - 1] ^= 1;
  EXPECT_FALSE(router_digest_is_me(digest));
  EXPECT_FALSE(router_digest_is_me(nullptr));
}

TEST_F(RouterKeys, FingerprintFilesAreWrittenOnlyWhenTheyChange) {
  options->ORPort_set = 1;
  options->Nickname = vek_strdup("fpnick");
  crypto_pk_t *id = crypto_pk_new();
  ASSERT_EQ(0, crypto_pk_generate_key(id));
  char fp[HEX_DIGEST_LEN + 1], hashed[FINGERPRINT_LEN + 1];
  // With 0 as the last argument the fingerprint is written without spaces, which is also how it
  // stands in the file.
  ASSERT_EQ(0, crypto_pk_get_fingerprint(id, fp, 0));
  ASSERT_EQ(0, crypto_pk_get_hashed_fingerprint(id, hashed));
  set_server_identity_key(id);
  struct row_t {
    const char *name, *file;
    int hashed;
    std::string line, notice;
  };
  const row_t rows[] = {
      {"plain", "fingerprint", 0, std::string("fpnick ") + fp + "\n",
       std::string("Your Vek server's identity key fingerprint is 'fpnick ") +
           fp + "'"},
      {"hashed", "hashed-fingerprint", 1,
       std::string("fpnick ") + hashed + "\n",
       std::string("Your Vek bridge's hashed identity key fingerprint is "
                   "'fpnick ") +
           hashed + "'"},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    logs.clear();
    ASSERT_EQ(0, router_write_fingerprint(row.hashed, 0));
    const std::string path = dir.sub(row.file);
    EXPECT_EQ(row.line, slurp(path));
    EXPECT_TRUE(logs.has(LOG_NOTICE, row.notice)) << logs.dump();
    // The same content again leaves the file alone; another is rewritten.
    const struct timespec old_times[2] = {{1000, 0}, {1000, 0}};
    // Sets the file's time to a value that no write made now could produce. If the second call
    // wrote the file again, st_mtime would no longer be 1000.
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), old_times, 0));
    ASSERT_EQ(0, router_write_fingerprint(row.hashed, 0));
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(1000, st.st_mtime);
    // The opposite case: the file exists but its contents differ, so the expected line has to be
    // written over it.
    dir.put(row.file, "stale 0000\n");
    ASSERT_EQ(0, router_write_fingerprint(row.hashed, 0));
    EXPECT_EQ(row.line, slurp(path));
  }
}

TEST(RouterOnionPkey, DerRoundTripAndAbsentBytes) {
  crypto_pk_t *pk = crypto_pk_new();
  ASSERT_EQ(0, crypto_pk_generate_key(pk));
  char *der = nullptr;
  size_t len = 0;
  // The encoded bytes are allocated for the caller, who frees them with vek_free().
  router_set_rsa_onion_pkey(pk, &der, &len);
  ASSERT_NE(nullptr, der);
  // The modulus takes 128 bytes plus a leading zero, since its top bit is set, and a 3-byte
  // header: 132. The exponent 65537 takes 5 and the outer sequence header 3, which makes 140.
  EXPECT_EQ(140u, len) << "DER of a 1024-bit public key";
  crypto_pk_t *back = router_get_rsa_onion_pkey(der, len);
  ASSERT_NE(nullptr, back);
  EXPECT_TRUE(crypto_pk_eq_keys(pk, back));
  // PK holds a private key, but just the public half is encoded, so the key read back cannot sign.
  EXPECT_FALSE(crypto_pk_key_is_private(back));
  // Absent bytes, a zero length and an encoding cut short by one byte all give null, so callers
  // need a single check.
  EXPECT_EQ(nullptr, router_get_rsa_onion_pkey(nullptr, len));
  EXPECT_EQ(nullptr, router_get_rsa_onion_pkey(der, 0));
  EXPECT_EQ(nullptr, router_get_rsa_onion_pkey(der, len - 1));
  vek_free(der);
  crypto_pk_free(back);
  crypto_pk_free(pk);
}

TEST(RouterOnionKeyTimes, DefaultLifetimeAndGracePeriod) {
  // No parameter is overridden here, so these are the defaults: 2419200 seconds for the lifetime
  // and 604800 for the grace period.
  EXPECT_EQ(28 * 86400, get_onion_key_lifetime());
  EXPECT_EQ(7 * 86400, get_onion_key_grace_period());
}

}  // namespace
