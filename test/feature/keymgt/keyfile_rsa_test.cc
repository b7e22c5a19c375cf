// RSA private key files: a missing or empty file is made only when asked
// and when this process may write keys; anything else that is not a
// readable key is refused and left exactly as it was.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "app/config/datadir_lock.h"
#include "app/config/files_test_util.h"
#include "feature/keymgt/keyfile_rsa.h"
#include "lib/crypt_ops/crypto_rsa.h"

namespace {

constexpr char kPemEnd[] = "-----END RSA PRIVATE KEY-----\n";

struct KeyFileRsa : scratch_options_fixture {
  void TearDown() override {
    release_lockfile();
    scratch_options_fixture::TearDown();
  }
  // A PEM file of a fresh key, as this program writes it.
  std::string fresh_pem() {
    crypto_pk_t *key = crypto_pk_new();
    EXPECT_EQ(0, crypto_pk_generate_key(key));
    char *s = nullptr;
    size_t len = 0;
    EXPECT_EQ(0, crypto_pk_write_private_key_to_string(key, &s, &len));
    std::string pem(s, len);
    vek_free(s);
    crypto_pk_free(key);
    return pem;
  }
};

// Each row prepares KEYFILE (or nothing) and asks with GENERATE.
TEST_F(KeyFileRsa, LoadCreateOrRefuse) {
  enum prep_t { NOTHING, EMPTY, VALID, GARBAGE, DIRECTORY };
  struct row_t {
    const char *name;
    prep_t prep;
    bool generate;
    bool loads, created;
    const char *log;  // expected at error severity, or null
  };
  const row_t rows[] = {
      {"missing, not generating", NOTHING, false, false, false,
       "No key found in \""},
      {"missing, generating", NOTHING, true, true, true, nullptr},
      {"empty, generating", EMPTY, true, true, true, nullptr},
      {"empty, not generating", EMPTY, false, false, false, "No key found"},
      {"valid, generating keeps it", VALID, true, true, false, nullptr},
      {"garbage is refused, not replaced", GARBAGE, true, false, false,
       "Error loading private key."},
      {"a directory is refused", DIRECTORY, true, false, false,
       "Can't read key from \""},
  };
  int n = 0;
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    const std::string name = "key" + std::to_string(n++);
    const std::string fname = dir.sub(name);
    std::string before;
    if (row.prep == VALID)
      before = fresh_pem();
    if (row.prep == GARBAGE)
      before = "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n";
    if (row.prep == EMPTY || !before.empty())
      dir.put(name, before);
    if (row.prep == DIRECTORY) {
      ASSERT_EQ(0, mkdir(fname.c_str(), 0700));
    }
    logs.clear();
    int created = -1;
    crypto_pk_t *key =
        init_key_from_file(fname.c_str(), row.generate, LOG_ERR, &created);
    EXPECT_EQ(row.loads, key != nullptr);
    EXPECT_EQ(row.created ? 1 : 0, created);
    if (row.log) {
      EXPECT_TRUE(logs.has(LOG_ERR, row.log)) << logs.dump();
    }
    if (row.created) {
      // A new key is PEM with its trailing NUL, mode 0600, and reads back
      // as the same key.
      const std::string text = slurp(fname);
      ASSERT_GT(text.size(), sizeof(kPemEnd));
      EXPECT_EQ(std::string(kPemEnd) + '\0',
                text.substr(text.size() - sizeof(kPemEnd)));
      EXPECT_EQ(0600, mode_of(fname));
      crypto_pk_t *again = init_key_from_file(fname.c_str(), 0, LOG_ERR,
                                              nullptr);
      ASSERT_NE(nullptr, again);
      EXPECT_TRUE(crypto_pk_eq_keys(key, again));
      crypto_pk_free(again);
    } else if (row.prep == NOTHING) {
      EXPECT_EQ("<missing>", slurp(fname));
    } else if (!before.empty()) {
      EXPECT_EQ(before, slurp(fname));
    }
    EXPECT_EQ("<missing>", slurp(fname + ".tmp"));
    crypto_pk_free(key);
  }
}

// Another process holds the data directory: no key is written.
TEST_F(KeyFileRsa, NoNewKeyWhileAnotherProcessHoldsTheLock) {
  const std::string lock = dir.sub("lock");
  const int fd = open(lock.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(0, flock(fd, LOCK_EX | LOCK_NB));
  const std::string fname = dir.sub("secret_id_key");
  int created = -1;
  EXPECT_EQ(nullptr, init_key_from_file(fname.c_str(), 1, LOG_WARN, &created));
  EXPECT_EQ(0, created);
  EXPECT_TRUE(logs.has(LOG_WARN, "Another Vek process has locked \"" + fname +
                                     "\". Not writing any new keys."))
      << logs.dump();
  EXPECT_EQ("<missing>", slurp(fname));
  close(fd);
  // Once the other process is gone, the key is made.
  crypto_pk_t *key = init_key_from_file(fname.c_str(), 1, LOG_WARN, &created);
  EXPECT_NE(nullptr, key);
  EXPECT_EQ(1, created);
  crypto_pk_free(key);
}

}  // namespace
