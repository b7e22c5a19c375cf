// Client-authorization credentials: the credential file format, loading a
// ClientOnionAuthDir at configuration time (duplicates refuse it), and
// registering, removing and purging credentials as the controller and
// NEWNYM do.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "app/config/or_options_st.h"
#include "feature/hs/hs_cache.h"
#include "feature/hs/hs_client.h"
#include "feature/hs/hs_config.h"
#include "lib/container/map.h"
#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/encoding/binascii.h"
#include "lib/malloc/malloc.h"
#include "support/log_capture.h"
#include "support/scoped_options.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Feeds client-authorization credentials to the code in three forms: text for the parser, files
// for the directory loader, and heap structs for the register call. The small helpers turn
// generated keys into the address and base32 text that these forms share, and the fixture wraps
// them into whole lines, files or structs. Results are read back from the global map of
// credentials, from the captured log and, for permanent credentials, from the file on disk. Both
// services use the same client secret key, so entries are told apart by service identity.
std::string address_of(const ed25519_keypair_t &kp) {
  char addr[HS_SERVICE_ADDR_BUFLEN];
  hs_build_address(&kp.pubkey, HS_VERSION_THREE, addr);
  return addr;
}

std::string key_b32(const curve25519_secret_key_t &sk) {
  // 32 bytes are 256 bits, which at 5 bits a character need 52 characters; the last byte is for
  // the terminating NUL.
  char out[53];
  base32_encode(out, sizeof(out), sk.secret_key, sizeof(sk.secret_key));
  return out;
}

std::string read_file(const fs::path &p) {
  // Binary mode keeps the content exact, so a stray line end would show up in a comparison.
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class HsClientAuth : public testing::Test {
 protected:
  void SetUp() override {
    // SetUp runs for each test, but a static local is initialised once per process, so the crypto
    // setup is not repeated.
    static const bool ready = crypto_early_init() == 0;
    ASSERT_TRUE(ready);
    hs_cache_init();
    ed25519_keypair_generate(&svc1, 0);
    ed25519_keypair_generate(&svc2, 0);
    curve25519_secret_key_generate(&sk, 0);
    fs::create_directory(auth_dir);
    fs::permissions(auth_dir, fs::perms::owner_all);
  }
  void TearDown() override {
    hs_client_free_all();
    hs_cache_free_all();
  }

  std::string line_for(const ed25519_keypair_t &kp) const {
    return address_of(kp) + ":descriptor:x25519:" + key_b32(sk) + "\n";
  }
  void write(const std::string &name, const std::string &content) const {
    std::ofstream(auth_dir / name, std::ios::binary) << content;
  }
  // Points the option at auth_dir for this one call and clears it again, so no freed pointer stays
  // in the options. With validate_only set, the files are checked but the map is left as it was.
  int load(int validate_only) {
    options.get()->ClientOnionAuthDir = vek_strdup(auth_dir.c_str());
    const int r = hs_config_client_auth_all(options.get(), validate_only);
    vek_free(options.get()->ClientOnionAuthDir);
    options.get()->ClientOnionAuthDir = nullptr;
    return r;
  }
  static int map_size() {
    digest256map_t *m = get_hs_client_auths_map();
    // The map pointer can be null when nothing has been installed; that counts as empty.
    return m ? digest256map_size(m) : 0;
  }
  static bool has(const ed25519_keypair_t &kp) {
    digest256map_t *m = get_hs_client_auths_map();
    return m && digest256map_get(m, kp.pubkey.pubkey);
  }
  hs_client_service_authorization_t *creds_for(const ed25519_keypair_t &kp,
                                               unsigned flags) const {
    // Allocated on the heap because the tests hand the struct to
    // hs_client_register_auth_credentials and do not free it afterwards, even when registration
    // fails.
    auto *c = static_cast<hs_client_service_authorization_t *>(
        vek_malloc_zero(sizeof(hs_client_service_authorization_t)));
    c->enc_seckey = sk;
    snprintf(c->onion_address, sizeof(c->onion_address), "%s",
             address_of(kp).c_str());
    c->flags = flags;
    return c;
  }

  log_capture logs;
  temp_dir tmp;
  // Built from tmp, so it must stay declared after it: members are initialised in declaration
  // order.
  const fs::path auth_dir = fs::path(tmp.path()) / "auth";
  scoped_options options;
  ed25519_keypair_t svc1{}, svc2{};
  curve25519_secret_key_t sk{};
};

TEST_F(HsClientAuth, FileContent) {
  const std::string addr = address_of(svc1);
  const std::string key = key_b32(sk);
  struct row {
    const char *name;
    std::string content;
    bool parses;
  };
  // The parser checks the field count, the two fixed words and the key, but not the address: "abc"
  // passes here and is turned down when a directory is loaded. In base32 the letter a stands for
  // zero, so 52 of them decode to an all-zero key, while the digit 1 is outside the alphabet.
  const row rows[] = {
      {"with a line end", addr + ":descriptor:x25519:" + key + "\n", true},
      {"blanks around fields", " " + addr + " : descriptor :x25519: " + key,
       true},
      {"other key type", addr + ":descriptor:ed25519:" + key, false},
      {"other second field", addr + ":intro:x25519:" + key, false},
      {"three fields", addr + ":descriptor:x25519", false},
      {"five fields", addr + ":descriptor:x25519:" + key + ":x", false},
      {"key of 51 characters",
       addr + ":descriptor:x25519:" + key.substr(0, 51), false},
      {"key not base32", addr + ":descriptor:x25519:" + std::string(52, '1'),
       false},
      {"all-zero key", addr + ":descriptor:x25519:" + std::string(52, 'a'),
       false},
      {"short address", "abc:descriptor:x25519:" + key, true},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    hs_client_service_authorization_t *c =
        hs_client_parse_auth_file_content(r.content.c_str());
    EXPECT_EQ(r.parses, c != nullptr);
    if (c) {
      EXPECT_EQ(0, memcmp(c->enc_seckey.secret_key, sk.secret_key, 32));
      // A credential that comes from file content counts as permanent, which is what lets it
      // outlast a purge.
      EXPECT_TRUE(c->flags & CLIENT_AUTH_FLAG_IS_PERMANENT);
      EXPECT_LE(strlen(c->onion_address), HS_SERVICE_ADDR_LEN_BASE32);
    }
    client_service_authorization_free(c);
  }
  EXPECT_TRUE(logs.has("Client authorization private key can't be "
                       "all-zeroes"));
  // The warnings never show the key.
  for (const auto &e : logs.all())
    EXPECT_EQ(std::string::npos, e.msg.find(key.substr(0, 51)));
}

TEST_F(HsClientAuth, LoadingTheDirectory) {
  write("one.auth_private", line_for(svc1));
  write("two.auth_private", line_for(svc2));
  // From here on the files are ones to skip: a wrong suffix, a suffix with no name before it, an
  // invalid address and a wrong key type. Skipping them does not make the load fail, and two of
  // the six files end up in the map.
  write("notes.txt", line_for(svc2));
  write(".auth_private", line_for(svc2));
  write("short.auth_private", "abc:descriptor:x25519:" + key_b32(sk));
  write("other.auth_private",
        address_of(svc1) + ":descriptor:ed25519:" + key_b32(sk));
  EXPECT_EQ(0, load(1));
  EXPECT_EQ(0, map_size());
  EXPECT_EQ(0, load(0));
  EXPECT_EQ(2, map_size());
  EXPECT_TRUE(has(svc1) && has(svc2));
  EXPECT_TRUE(logs.has("Client authorization unrecognized filename "
                       "notes.txt. File must end in .auth_private. "
                       "Ignoring."));
  EXPECT_TRUE(logs.has("Client authorization unrecognized filename "
                       ".auth_private."));
  EXPECT_TRUE(logs.has("The onion address \"abc\" is invalid in file "
                       "short.auth_private"));
  EXPECT_TRUE(logs.has("Loaded a client authorization key file "
                       "one.auth_private."));
}

TEST_F(HsClientAuth, DuplicateRefusesAndKeepsTheOldMap) {
  write("one.auth_private", line_for(svc1));
  // Installs a map holding svc1, so that there is something for the refused reload to leave in
  // place.
  ASSERT_EQ(0, load(0));
  write("again.auth_private", line_for(svc1));
  write("two.auth_private", line_for(svc2));
  EXPECT_EQ(-1, load(1));
  EXPECT_EQ(-1, load(0));
  EXPECT_TRUE(logs.has("Duplicate authorization for the same hidden service "
                       "address"));
  EXPECT_EQ(1, map_size());
  EXPECT_TRUE(has(svc1));
  // The file for svc2 is good by itself, but a duplicate elsewhere rejects the directory as a
  // whole.
  EXPECT_FALSE(has(svc2));
}

TEST_F(HsClientAuth, MissingDirectoryFails) {
  fs::remove_all(auth_dir);
  EXPECT_EQ(-1, load(1));
  // An option that is not set means there is nothing to load and succeeds, unlike one that names a
  // missing directory.
  options.get()->ClientOnionAuthDir = nullptr;
  EXPECT_EQ(0, hs_config_client_auth_all(options.get(), 0));
  EXPECT_EQ(0, map_size());
}

TEST_F(HsClientAuth, RegisterAndRemove) {
  EXPECT_EQ(REGISTER_SUCCESS, hs_client_register_auth_credentials(
                                  creds_for(svc1, 0)));
  EXPECT_EQ(REGISTER_SUCCESS_ALREADY_EXISTS,
            hs_client_register_auth_credentials(creds_for(svc1, 0)));
  auto *bad = creds_for(svc1, 0);
  // The length stays right and one character falls outside the base32 alphabet, so the address is
  // refused for its content.
  bad->onion_address[3] = '!';
  EXPECT_EQ(REGISTER_FAIL_BAD_ADDRESS,
            hs_client_register_auth_credentials(bad));
  // No directory is configured in this test, so a permanent credential has nowhere to be stored.
  // It is dropped, not kept in memory as an ephemeral one.
  EXPECT_EQ(REGISTER_FAIL_PERMANENT_STORAGE,
            hs_client_register_auth_credentials(
                creds_for(svc2, CLIENT_AUTH_FLAG_IS_PERMANENT)));
  EXPECT_TRUE(logs.has("without ClientOnionAuthDir option. Discarding."));
  EXPECT_FALSE(has(svc2));

  EXPECT_EQ(REMOVAL_SUCCESS,
            hs_client_remove_auth_credentials(address_of(svc1).c_str()));
  EXPECT_EQ(REMOVAL_SUCCESS_NOT_FOUND,
            hs_client_remove_auth_credentials(address_of(svc1).c_str()));
  EXPECT_EQ(REMOVAL_BAD_ADDRESS, hs_client_remove_auth_credentials("nope"));
}

TEST_F(HsClientAuth, PermanentCredentialLivesInItsFile) {
  // Unlike load(), this leaves the option set for the rest of the test, because registering,
  // reinstalling and removing all work on that directory.
  options.get()->ClientOnionAuthDir = vek_strdup(auth_dir.c_str());
  ASSERT_EQ(REGISTER_SUCCESS,
            hs_client_register_auth_credentials(
                creds_for(svc1, CLIENT_AUTH_FLAG_IS_PERMANENT)));
  const fs::path file = auth_dir / (address_of(svc1) + ".auth_private");
  ASSERT_TRUE(fs::exists(file));
  std::string lower = key_b32(sk);
  // The stored line has no line end after the key; the parser accepts that form too.
  EXPECT_EQ(address_of(svc1) + ":descriptor:x25519:" + lower,
            read_file(file));
  struct stat st{};
  ASSERT_EQ(0, stat(file.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  // An ephemeral credential goes at the next configuration install; the
  // permanent one comes back from its file.
  ASSERT_EQ(REGISTER_SUCCESS,
            hs_client_register_auth_credentials(creds_for(svc2, 0)));
  EXPECT_EQ(2, map_size());
  // The new map is filled from the directory, so svc2, which has no file there, drops out.
  ASSERT_EQ(0, hs_config_client_auth_all(options.get(), 0));
  EXPECT_EQ(1, map_size());
  EXPECT_TRUE(has(svc1));
  // NEWNYM keeps permanent credentials only.
  ASSERT_EQ(REGISTER_SUCCESS,
            hs_client_register_auth_credentials(creds_for(svc2, 0)));
  hs_client_purge_state();
  EXPECT_EQ(1, map_size());
  EXPECT_TRUE(logs.has("Client onion service ephemeral authorization cache "
                       "has been purged."));
  // Removing it deletes the file.
  EXPECT_EQ(REMOVAL_SUCCESS,
            hs_client_remove_auth_credentials(address_of(svc1).c_str()));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(logs.has("Successfully removed client auth file ("));
  EXPECT_EQ(0, map_size());
}

}  // namespace
