// The arithmetic both ends of onion services share: addresses, time
// periods without a consensus, blinding and subcredentials (answers
// computed here from the byte layouts), port mappings, extend information
// from link specifiers, and identifiers.
#include "feature/hs/hs_common.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/config/or_options_st.h"
#include "core/mainloop/connection_st.h"
#include "core/or/stream/edge_connection_st.h"
#include "core/or/circuit/extend_info.h"
#include "core/or/circuit/extend_info_st.h"
#include "core/or/circuit/link_specifier.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "feature/hs/hs_ident.h"
#include "feature/hs/hs_known_answer.h"
#include "feature/hs/shared_random_srv.h"
#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/encoding/binascii.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/wallclock/approx_time.h"
#include "quenlet/ed25519_cert.h"
#include "support/log_capture.h"
#include "support/scoped_options.h"
#include "support/temp_dir.h"

namespace {

// The length 32 is given explicitly because a key may hold zero bytes: the identity point used
// further down has 31 of them, and a string built from the pointer alone would stop at the first.
std::string key_bytes(const ed25519_public_key_t &k) {
  return std::string(reinterpret_cast<const char *>(k.pubkey), 32);
}

// Shared setup: a key pair from a fixed seed, so addresses and blinded keys are the same on each
// run, plus a pinned clock, captured logs and test options. The link specifier tests derive from
// it and reuse the key pair as the relay's Ed25519 identity.
class HsCommon : public testing::Test {
 protected:
  void SetUp() override {
    // A function-local static is initialised once per process, so the crypto library is set up by
    // the first test that gets here and later tests only check the remembered result.
    static const bool ready = crypto_early_init() == 0;
    ASSERT_TRUE(ready);
    uint8_t seed[32];
    memset(seed, 0x42, sizeof(seed));
    ASSERT_EQ(0, ed25519_secret_key_from_seed(&kp.seckey, seed));
    ASSERT_EQ(0, ed25519_public_key_generate(&kp.pubkey, &kp.seckey));
    // Pinning the cached clock makes calls that mean "now" repeatable. The period test relies on
    // it: passing time 0 must give the period of kNow.
    update_approx_time(kNow);
  }

  // The label of KEY with VERSION, built here from the layout.
  static std::string label_of(const ed25519_public_key_t &key,
                              uint8_t version) {
    const std::string ver(1, char(version));
    // The version byte is part of the hashed text, so a label built for version 2 carries a
    // checksum that is right for version 2. That lets a test get the version wrong and nothing
    // else.
    const std::string sum = sha3({".onion checksum", key_bytes(key), ver});
    const std::string raw = key_bytes(key) + sum.substr(0, 2) + ver;
    // The raw form is 32 key bytes, 2 checksum bytes and 1 version byte. These 35 bytes are 280
    // bits, or 56 base32 characters of 5 bits with no padding, and the 57th place holds the
    // terminating NUL.
    char out[57];
    base32_encode(out, sizeof(out), raw.data(), raw.size());
    return out;
  }

  static constexpr time_t kNow = 1460545200;  // 2016-04-13 11:00:00 UTC
  log_capture logs;
  scoped_options options;
  ed25519_keypair_t kp{};
};

// ---- Addresses ----------------------------------------------------------------

TEST_F(HsCommon, AddressIsBuiltFromTheKeyAndReadBackInEitherCase) {
  char addr[HS_SERVICE_ADDR_BUFLEN];
  hs_build_address(&kp.pubkey, HS_VERSION_THREE, addr);
  EXPECT_EQ(label_of(kp.pubkey, 3), addr);
  EXPECT_EQ(56u, strlen(addr));

  // Base32 text may reach the parser in either case. Upper-casing changes only the letters, and
  // both spellings must give the same key, checksum and version.
  std::string upper = addr;
  for (char &c : upper)
    c = char(toupper(c));
  for (const std::string &text : {std::string(addr), upper}) {
    SCOPED_TRACE(text);
    ed25519_public_key_t key{};
    // These are two raw bytes with no terminator, which is why the comparison below builds its
    // string with an explicit length.
    char checksum[2];
    uint8_t version = 0;
    ASSERT_EQ(0, hs_parse_address(text.c_str(), &key, checksum, &version));
    EXPECT_TRUE(ed25519_pubkey_eq(&key, &kp.pubkey));
    EXPECT_EQ(3, version);
    EXPECT_EQ(sha3({".onion checksum", key_bytes(kp.pubkey),
                    std::string(1, '\3')})
                  .substr(0, 2),
              std::string(checksum, 2));
    EXPECT_EQ(1, hs_address_is_valid(text.c_str()));
  }
  // Every output may be null.
  EXPECT_EQ(0, hs_parse_address(addr, nullptr, nullptr, nullptr));
}

TEST_F(HsCommon, BadAddressesAreRefusedWithTheirReason) {
  char good[HS_SERVICE_ADDR_BUFLEN];
  hs_build_address(&kp.pubkey, HS_VERSION_THREE, good);
  // The identity element is a point of the group but not a usable key.
  ed25519_public_key_t identity{};
  // The encoding is little-endian, so a first byte of 1 followed by zeros is y = 1, the neutral
  // element. Its label gets a correct checksum and version, leaving the key check as the one that
  // must refuse it.
  identity.pubkey[0] = 1;
  // Replaces one character with a different one and keeps the length. Positions 52 and 53 cover
  // bits 260 to 269 of the raw form, inside the checksum at bits 256 to 271, so the key and the
  // version byte stay intact.
  auto changed = [&](size_t pos) {
    std::string s = good;
    s[pos] = s[pos] == 'a' ? 'b' : 'a';
    return s;
  };
  struct row {
    const char *name;
    std::string address;
    // Parsing and validity are separate steps. Parsing returns -1 only for a wrong length or text
    // outside base32; a surprising version, a bad checksum or a bad key still parses with 0 and is
    // refused by hs_address_is_valid.
    int parses;      // hs_parse_address result
    const char *why;  // what the warning says
  };
  const std::vector<row> rows = {
      {"55 characters", std::string(good).substr(0, 55), -1,
       "failed to be parsed: Invalid length"},
      {"57 characters", std::string(good) + "a", -1,
       "failed to be parsed: Invalid length"},
      {"outside base32", "1" + std::string(good).substr(1), -1,
       "failed to be parsed: Unable to base32 decode"},
      {"version 2", label_of(kp.pubkey, 2), 0,
       "specifies surprising version 2."},
      {"53rd character", changed(52), 0, "invalid checksum."},
      {"54th character", changed(53), 0, "invalid checksum."},
      {"identity point", label_of(identity, 3), 0, "has bad pubkey ."},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    // Dropping the previous row's messages keeps an old warning from satisfying this row, since
    // several rows expect the same text.
    logs.clear();
    EXPECT_EQ(r.parses, hs_parse_address(r.address.c_str(), nullptr, nullptr,
                                         nullptr));
    EXPECT_EQ(0, hs_address_is_valid(r.address.c_str()));
    EXPECT_TRUE(logs.has(r.why)) << r.address;
    // The placeholder appears in none of the expected warnings, so a failing parse that forgets to
    // set the message makes the strstr check below fail.
    const char *errmsg = "unset";
    // Cleared a second time because the calls above have logged. After this the count of 0 speaks
    // for the quiet variant alone.
    logs.clear();
    const int quiet = hs_parse_address_no_log(r.address.c_str(), nullptr,
                                              nullptr, nullptr, &errmsg);
    EXPECT_EQ(r.parses, quiet);
    EXPECT_EQ(0u, logs.size());
    if (quiet < 0) {
      EXPECT_NE(nullptr, strstr(r.why, errmsg));
    }
  }
}

// ---- Time periods without a consensus (hourly votes by default) --------------

TEST_F(HsCommon, PeriodsStartAtNoonWithHourlyVotes) {
  // Periods are 1440 minutes long and begin at 12:00 UTC. For 11:00, 1460545200 / 60 = 24342420
  // minutes; less the 720 minute offset that is 24341700, and dividing by 1440 gives 16903 with a
  // remainder. At 12:00 the same sum is 24341760, exactly 16904 periods.
  constexpr time_t k11 = 1460545200;  // 2016-04-13 11:00:00 UTC
  constexpr time_t k12 = 1460548800;  // 2016-04-13 12:00:00 UTC
  EXPECT_EQ(1440u, get_time_period_length());
  EXPECT_EQ(16903u, hs_get_time_period_num(k11));
  EXPECT_EQ(16903u, hs_get_time_period_num(k12 - 1));
  EXPECT_EQ(16904u, hs_get_time_period_num(k12));
  EXPECT_EQ(16904u, hs_get_next_time_period_num(k11));
  EXPECT_EQ(16902u, hs_get_previous_time_period_num(k11));
  // The first second of period 16903, a moment inside it and its last second must all name the
  // same next start. The first value matters most: a time exactly on a boundary belongs to the
  // period it opens, so the next start is a full day later.
  for (time_t t : {k12 - 86400, k11, k12 - 1}) {
    SCOPED_TRACE(t);
    EXPECT_EQ(k12, hs_get_start_time_of_next_time_period(t));
  }
  // Time 0 means now.
  EXPECT_EQ(16903u, hs_get_time_period_num(0));
  // Without a consensus the answer is "not between".
  EXPECT_EQ(0, hs_in_period_between_tp_and_srv(nullptr, k11));
}

TEST_F(HsCommon, TestNetworksUseShortPeriods) {
  // The length is worked out from the options when asked for, so the flag has to be set first. 24
  // times 20 seconds is 480 seconds, the 8 minutes expected here in place of 1440.
  options.get()->TestingVekNetwork = 1;
  // 24 intervals of 20 seconds.
  EXPECT_EQ(8u, get_time_period_length());
}

// ---- Keys ---------------------------------------------------------------------

TEST_F(HsCommon, BlindingFollowsTheParameterLayout) {
  constexpr uint64_t kPeriod = 16903;
  const std::string basepoint =
      "(15112221349535400772501151409588531511454012693041857206046113283949"
      "847762202, 4631683569492647816942839400347516314130799386625622561578"
      "3033603165251855960)";
  // The base point is hashed as text, so a slip in the literal would change the parameter without
  // any other sign. The length check catches a lost or doubled digit before the keys are compared.
  ASSERT_EQ(158u, basepoint.size());
  // The 28 character phrase is hashed together with its closing NUL, hence the explicit length 29;
  // without it the string would end before the NUL. The last piece holds the period number and the
  // period length in minutes, each as 64 bits, so a change of either gives another key.
  const std::string param =
      sha3({std::string("Derive temporary signing key\0", 29),
            key_bytes(kp.pubkey), basepoint,
            "key-blind" + be64(kPeriod) + be64(1440)});
  ed25519_public_key_t expected{};
  ASSERT_EQ(0, ed25519_public_blind(
                   &expected, &kp.pubkey,
                   reinterpret_cast<const uint8_t *>(param.data())));

  ed25519_public_key_t blinded{};
  // The null pointer and length 0 mean that no extra secret is mixed in, which matches the
  // parameter computed above from public values alone.
  hs_build_blinded_pubkey(&kp.pubkey, nullptr, 0, kPeriod, &blinded);
  EXPECT_TRUE(ed25519_pubkey_eq(&expected, &blinded));
  // Blinding the whole key pair must end at the same public key as blinding the public half. A
  // service signs with the blinded secret, while clients can derive only the public key.
  ed25519_keypair_t blinded_kp{};
  hs_build_blinded_keypair(&kp, nullptr, 0, kPeriod, &blinded_kp);
  EXPECT_TRUE(ed25519_pubkey_eq(&blinded_kp.pubkey, &blinded));
  // Another period blinds differently.
  ed25519_public_key_t next{};
  hs_build_blinded_pubkey(&kp.pubkey, nullptr, 0, kPeriod + 1, &next);
  EXPECT_FALSE(ed25519_pubkey_eq(&next, &blinded));

  hs_subcredential_t subcred{};
  hs_get_subcredential(&kp.pubkey, &blinded, &subcred);
  // The subcredential is a hash over a hash: the inner one depends on the identity key only, the
  // outer one adds the blinded key and so ties the result to one period.
  const std::string credential = sha3({"credential", key_bytes(kp.pubkey)});
  EXPECT_EQ(sha3({"subcredential", credential, key_bytes(blinded)}),
            std::string(reinterpret_cast<const char *>(subcred.subcred), 32));
}

// ---- Port mappings ----------------------------------------------------------

TEST_F(HsCommon, PortMappingsAndTheirErrors) {
  // A row with an error text expects a null result and exactly that message; its virt and target
  // are then unused.
  struct row {
    const char *value;
    const char *sep;
    uint16_t virt;
    const char *target;  // "addr:port", or the socket path
    const char *error;   // null: parses
  };
  const std::vector<row> rows = {
      {"80", " ", 80, "127.0.0.1:80", nullptr},
      {"80 8080", " ", 80, "127.0.0.1:8080", nullptr},
      {"80 192.0.2.1", " ", 80, "192.0.2.1:80", nullptr},
      {"80 192.0.2.1:22", " ", 80, "192.0.2.1:22", nullptr},
      {"80 unix:/tmp/hs.sock", " ", 80, "/tmp/hs.sock", nullptr},
      {"80,8080", ",", 80, "127.0.0.1:8080", nullptr},
      {"", " ", 0, nullptr,
       "Bad syntax in hidden service port configuration."},
      {"0", " ", 0, nullptr,
       "Missing or invalid port \"0\" in hidden service port configuration"},
      {"65536 80", " ", 0, nullptr,
       "Missing or invalid port \"65536\" in hidden service port "
       "configuration"},
      {"80 99999", " ", 0, nullptr,
       "Unparseable or out-of-range port \"99999\" in hidden service port "
       "configuration."},
      {"80 8080 extra", " ", 0, nullptr,
       "HiddenServicePort parse error: invalid port mapping"},
      // A bad port is refused before any name lookup.
      {"80 192.0.2.1:99999", " ", 0, nullptr,
       "Unparseable address in hidden service port configuration."},
      {"80 unix:\"bad", " ", 0, nullptr,
       "Couldn't process address <unix:\"bad> from hidden service "
       "configuration"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.value);
    // Reset for each row, so a message seen below can only come from this row's call.
    char *err = nullptr;
    hs_port_config_t *p = hs_parse_port_config(r.value, r.sep, &err);
    if (r.error) {
      EXPECT_EQ(nullptr, p);
      ASSERT_NE(nullptr, err);
      EXPECT_STREQ(r.error, err);
    } else {
      ASSERT_NE(nullptr, p) << (err ? err : "");
      EXPECT_EQ(r.virt, p->virtual_port);
      if (p->is_unix_addr)
        EXPECT_STREQ(r.target, p->unix_addr);
      else
        EXPECT_STREQ(r.target, fmt_addrport(&p->real_addr, p->real_port));
    }
    // The message belongs to the caller and is released here, as is the mapping.
    vek_free(err);
    hs_port_config_free(p);
  }
  // Without a place for the message it is freed (ASan would tell).
  EXPECT_EQ(nullptr, hs_parse_port_config("0", " ", nullptr));
}

TEST_F(HsCommon, StreamTargetsComeFromTheMappings) {
  smartlist_t *ports = smartlist_new();
  char *err = nullptr;
  for (const char *v : {"80 8080", "80 8081", "22 unix:/run/ssh.sock"})
    smartlist_add(ports, hs_parse_port_config(v, " ", &err));
  // The connection is a bare zeroed structure, not one made by the connection code, so the test
  // itself must attach the identifier and later free the identifier and the address by hand.
  auto *conn = static_cast<edge_connection_t *>(
      vek_malloc_zero(sizeof(edge_connection_t)));
  conn->hs_ident = hs_ident_edge_conn_new(&kp.pubkey);

  // Two mappings of one port: both are chosen over many streams.
  bool seen[2] = {false, false};
  // Which of the two mappings is taken varies from call to call, so the loop stops once both were
  // seen. With an even choice, 200 tries would miss one of them with a chance of about 2 to the
  // power of -199.
  for (int i = 0; i < 200 && !(seen[0] && seen[1]); ++i) {
    // A successful call overwrites the port with the target's, 8080 or 8081. It must be set back
    // to the virtual port before each try, or the next lookup would search for a mapping of 8080.
    conn->base_.port = 80;
    ASSERT_EQ(0, hs_set_conn_addr_port(ports, conn));
    ASSERT_TRUE(conn->base_.port == 8080 || conn->base_.port == 8081);
    // The assertion above limits the port to 8080 or 8081, which keeps the index at 0 or 1.
    seen[conn->base_.port - 8080] = true;
    EXPECT_EQ(80, conn->hs_ident->orig_virtual_port);
  }
  EXPECT_TRUE(seen[0] && seen[1]);

  conn->base_.port = 22;
  ASSERT_EQ(0, hs_set_conn_addr_port(ports, conn));
  EXPECT_EQ(AF_UNIX, conn->base_.sock_family);
  // A socket path has no port, so the connection gets the placeholder 1 and its address field
  // carries the path.
  EXPECT_EQ(1, conn->base_.port);
  EXPECT_STREQ("/run/ssh.sock", conn->base_.address);

  conn->base_.port = 443;
  EXPECT_EQ(-1, hs_set_conn_addr_port(ports, conn));
  // When no mapping matches, the call fails and leaves the requested port as it was.
  EXPECT_EQ(443, conn->base_.port);

  // 22 is a long-lived port by default.
  EXPECT_EQ(1, hs_service_requires_uptime_circ(ports));
  vek_free(conn->base_.address);
  hs_ident_edge_conn_free(conn->hs_ident);
  vek_free(conn);
  // Freeing the list releases only the list, so each mapping has to be taken out and freed first.
  while (smartlist_len(ports) > 0) {
    auto *p = static_cast<hs_port_config_t *>(smartlist_pop_last(ports));
    hs_port_config_free(p);
  }
  smartlist_free(ports);
}

// ---- Link specifiers ----------------------------------------------------------

class HsLinkSpecifiers : public HsCommon {
 protected:
  void TearDown() override {
    clear();
    smartlist_free(lspecs);
  }
  // Empties the list but keeps it usable, so a test can start a second case with other specifiers.
  void clear() {
    while (smartlist_len(lspecs) > 0) {
      auto *ls = static_cast<link_specifier_t *>(smartlist_pop_last(lspecs));
      link_specifier_free(ls);
    }
  }
  void add_ipv4(const char *addr, uint16_t port) {
    vek_addr_port_t ap;
    vek_addr_parse(&ap.addr, addr);
    ap.port = port;
    smartlist_add(lspecs, link_specifier_new_ipv4(&ap));
  }
  void add_legacy() {
    smartlist_add(lspecs, link_specifier_new_legacy_id(rsa_id));
  }
  void add_ed() {
    smartlist_add(lspecs, link_specifier_new_ed25519_id(kp.pubkey.pubkey));
  }
  // With direct left at 0 the result is for extending a circuit through another relay, not for a
  // connection made by this process. The caller frees a non-null result.
  extend_info_t *extend(int direct = 0) {
    return hs_get_extend_info_from_lspecs(lspecs, &onion_key, direct);
  }

  smartlist_t *lspecs = smartlist_new();
  uint8_t rsa_id[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10,
                        11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
  curve25519_public_key_t onion_key{{7, 7, 7, 7, 7}};
};

TEST_F(HsLinkSpecifiers, TheFirstIpv4AddressIsUsed) {
  // The legacy identity is added last on purpose: the result must not depend on the specifiers'
  // order, except that the earlier of two IPv4 addresses wins.
  add_ed();
  add_ipv4("192.0.2.7", 9001);
  add_ipv4("198.51.100.8", 9002);
  add_legacy();
  extend_info_t *ei = extend();
  ASSERT_NE(nullptr, ei);
  const vek_addr_port_t *ap = extend_info_get_orport(ei, AF_INET);
  ASSERT_NE(nullptr, ap);
  EXPECT_STREQ("192.0.2.7:9001", fmt_addrport(&ap->addr, ap->port));
  EXPECT_EQ(0, memcmp(ei->identity_digest, rsa_id, 20));
  EXPECT_TRUE(ed25519_pubkey_eq(&ei->ed_identity, &kp.pubkey));
  extend_info_free(ei);
}

TEST_F(HsLinkSpecifiers, MissingLegacyIdOrPrivateAddressGivesNothing) {
  add_ed();
  add_ipv4("192.0.2.7", 9001);
  EXPECT_EQ(nullptr, extend());
  EXPECT_TRUE(logs.has("Missing Legacy ID in link state"));

  clear();
  add_legacy();
  add_ipv4("10.0.0.1", 9001);
  EXPECT_EQ(nullptr, extend());
  EXPECT_TRUE(logs.has("Requested address is private and we are not "
                       "allowed to extend to it: 10.0.0.1:9001"));

  // A null list and an empty one are both refused, each with its own message. The log is not
  // cleared in this test, which works because the four expected texts differ.
  EXPECT_EQ(nullptr, hs_get_extend_info_from_lspecs(nullptr, &onion_key, 0));
  EXPECT_TRUE(logs.has("Specified link specifiers is null"));
  smartlist_t *empty = smartlist_new();
  EXPECT_EQ(nullptr, hs_get_extend_info_from_lspecs(empty, &onion_key, 0));
  EXPECT_TRUE(logs.has("Empty link specifier list."));
  smartlist_free(empty);
}

TEST_F(HsLinkSpecifiers, CopiesAreIndependent) {
  add_legacy();
  link_specifier_t *copy =
      link_specifier_dup(static_cast<link_specifier_t *>(smartlist_get(lspecs, 0)));
  ASSERT_NE(nullptr, copy);
  // Taking the entry out of the list before freeing it keeps TearDown from freeing it again. The
  // copy is read only after the original is gone, so any memory shared between them would show up
  // here.
  link_specifier_t *orig =
      static_cast<link_specifier_t *>(smartlist_pop_last(lspecs));
  link_specifier_free(orig);
  EXPECT_EQ(LS_LEGACY_ID, link_specifier_get_ls_type(copy));
  EXPECT_EQ(0, memcmp(link_specifier_getconstarray_un_legacy_id(copy), rsa_id,
                      20));
  link_specifier_free(copy);
}

// ---- Identifiers --------------------------------------------------------------

TEST_F(HsCommon, IdentifiersAreIndependentCopies) {
  hs_ident_circuit_t *ident = hs_ident_circuit_new(&kp.pubkey);
  // An introduction circuit's identifier counts as valid only when it has both the service
  // identity key and the introduction key. The first is missing nowhere until the memset below,
  // the second until it is assigned.
  EXPECT_FALSE(hs_ident_intro_circ_is_valid(ident));  // no intro key yet
  EXPECT_FALSE(hs_ident_intro_circ_is_valid(nullptr));
  ident->intro_auth_pk = kp.pubkey;
  ident->num_rdv_streams = 3;
  EXPECT_TRUE(hs_ident_intro_circ_is_valid(ident));
  hs_ident_circuit_t *copy = hs_ident_circuit_dup(ident);
  hs_ident_circuit_free(ident);
  // Freeing also sets the variable passed in to null, so it has to be given the pointer variable
  // itself and not a temporary value.
  EXPECT_EQ(nullptr, ident);
  EXPECT_TRUE(ed25519_pubkey_eq(&copy->identity_pk, &kp.pubkey));
  EXPECT_EQ(3u, copy->num_rdv_streams);
  memset(&copy->identity_pk, 0, sizeof(copy->identity_pk));
  EXPECT_FALSE(hs_ident_intro_circ_is_valid(copy));
  hs_ident_circuit_free(copy);

  ed25519_public_key_t blinded{};
  blinded.pubkey[0] = 9;
  // The directory server side knows only the blinded key, so the identity key stays all zero until
  // hs_ident_dir_conn_init fills in both keys of the existing object.
  hs_ident_dir_conn_t *served = hs_ident_server_dir_conn_new(&blinded);
  EXPECT_TRUE(ed25519_public_key_is_zero(&served->identity_pk));
  EXPECT_TRUE(ed25519_pubkey_eq(&served->blinded_pk, &blinded));
  hs_ident_dir_conn_init(&kp.pubkey, &blinded, served);
  hs_ident_dir_conn_t *dup = hs_ident_dir_conn_dup(served);
  hs_ident_dir_conn_free(served);
  EXPECT_TRUE(ed25519_pubkey_eq(&dup->identity_pk, &kp.pubkey));
  hs_ident_dir_conn_free(dup);
}

// ---- Service files and counters -------------------------------------------

TEST_F(HsCommon, ServiceDirectoriesAreCheckedOrMadePrivate) {
  temp_dir tmp;
  const std::string missing = tmp.sub("missing");
  char *path = hs_path_from_filename(tmp.path().c_str(), "hs");
  EXPECT_EQ(tmp.sub("hs"), path);
  // Checking only: a missing directory is accepted and not made.
  EXPECT_EQ(0, hs_check_service_private_dir(nullptr, missing.c_str(), 0, 0));
  struct stat st;
  // Proves that the check above left the file system alone, since a return of 0 would look the
  // same if the directory had been made.
  EXPECT_NE(0, stat(missing.c_str(), &st));
  ASSERT_EQ(0, hs_check_service_private_dir(nullptr, path, 0, 1));
  ASSERT_EQ(0, stat(path, &st));
  // The mask drops the file type bits that st_mode also carries, leaving just the permissions to
  // compare.
  EXPECT_EQ(0700u, st.st_mode & 0777);
  // Too open: refused when only checking, repaired when creating.
  chmod(path, 0755);
  EXPECT_EQ(-1, hs_check_service_private_dir(nullptr, path, 0, 0));
  EXPECT_EQ(0, hs_check_service_private_dir(nullptr, path, 0, 1));
  ASSERT_EQ(0, stat(path, &st));
  EXPECT_EQ(0700u, st.st_mode & 0777);
  vek_free(path);
}

TEST_F(HsCommon, RendezvousStreamsAreCountedOnTheIdentifier) {
  origin_circuit_t circ{};
  hs_inc_rdv_stream_counter(&circ);  // no identifier: a bug report only
  // The circuit lives on the stack, so nothing else frees this identifier; the test does it at the
  // end. Two increments and one decrement leave 1.
  circ.hs_ident = hs_ident_circuit_new(&kp.pubkey);
  hs_inc_rdv_stream_counter(&circ);
  hs_inc_rdv_stream_counter(&circ);
  hs_dec_rdv_stream_counter(&circ);
  EXPECT_EQ(1u, circ.hs_ident->num_rdv_streams);
  hs_ident_circuit_free(circ.hs_ident);
  EXPECT_EQ(2, hs_get_service_max_rend_failures());
}

TEST_F(HsCommon, SharedRandomValuesForControllers) {
  // Without any consensus both are empty.
  for (char *text : {sr_get_current_for_control(), sr_get_previous_for_control()}) {
    EXPECT_STREQ("", text);
    vek_free(text);
  }
  sr_srv_t srv{};
  // Each full group of 6 one bits is 63, written as a slash. The value's last two bytes are 16 one
  // bits, padded with two zero bits to 63, 63 and 60, which gives two slashes, an 8 and one
  // padding sign.
  memset(srv.value, 0xFF, sizeof(srv.value));
  char out[SR_SRV_VALUE_BASE64_LEN + 1];
  sr_srv_encode(out, sizeof(out), &srv);
  EXPECT_STREQ("//////////////////////////////////////////8=", out);
}

}  // namespace
