// The onion-service cells as a client and a service build and parse them:
// sizes of ESTABLISH_INTRO and INTRODUCE1, the INTRODUCE2 checks in their
// order (length, replay cache, keys under several subcredentials,
// plaintext, extensions), and the small answer cells.
#include "feature/hs/hs_cell.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/crypto/onion_labels.h"
#include "core/or/flow/congestion_control_internal.h"
#include "core/or/flow/congestion_control_st.h"
#include "feature/hs/hs_cell_fixture.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_init.h"
#include "quenlet/extension.h"
#include "quenlet/hs/cell_establish_intro.h"
#include "support/log_capture.h"
#include "support/scoped_options.h"

namespace {

// The tests build cells, hand them to the parsers intact, shortened or under the wrong key, and
// compare return codes, recovered fields and log text. Each test gets its own hs_cell_fixture with
// new keys and an empty replay cache, so nothing carries over between tests. Within a test that
// cache is shared by all parse() calls, which makes their order matter. The captured log
// accumulates too, and is cleared wherever an older message could satisfy or spoil a check.
class HsCell : public ::testing::Test {
 protected:
  void SetUp() override {
    static const bool crypto_ready = crypto_early_init() == 0;
    ASSERT_TRUE(crypto_ready);
  }
  log_capture logs;
  scoped_options options;
  hs_cell_fixture f;
};

// ---- ESTABLISH_INTRO -----------------------------------------------------------

TEST_F(HsCell, EstablishIntroCarriesTheDosExtensionOnlyWhereSupported) {
  struct row {
    const char *name;
    bool defence, relay_supports;
    ssize_t len;
    uint8_t n_ext;
  };
  // The extension needs both the service's defence setting and the relay's support, and then adds
  // 155 - 134 = 21 bytes. If either is missing the cell has its plain length.
  const row rows[] = {
      {"no defence", false, true, 134, 0},
      {"defence, relay without support", true, false, 134, 0},
      {"defence, relay with support", true, true, 155, 1},
  };
  const char nonce[20] = {7};
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    hs_service_config_t config{};
    config.intro_dos_enabled = r.defence;
    // Rate and burst are set in every row, so a difference in length can come only from the two
    // flags.
    config.intro_dos_rate = 25;
    config.intro_dos_burst = 200;
    f.ip.supports_dos_extension = r.relay_supports;
    uint8_t cell[RELAY_BODY_MAX_LEN];
    const ssize_t len =
        hs_cell_build_establish_intro(nonce, &config, &f.ip, cell);
    ASSERT_EQ(r.len, len);

    qnl_cell_establish_intro_t *parsed = nullptr;
    ASSERT_EQ(len, qnl_cell_establish_intro_parse(&parsed, cell, size_t(len)));
    EXPECT_EQ(r.n_ext, qnl_extension_get_num(
                           qnl_cell_establish_intro_get_extensions(parsed)));
    // The MAC is keyed with the circuit nonce over everything before it;
    // the signature covers everything up to sig_len.
    uint8_t mac[32];
    // The last 98 bytes are the MAC (32), the signature length (2) and the signature (64). For a
    // 134-byte cell the MAC therefore covers the first 36 bytes.
    crypto_mac_sha3_256(mac, sizeof(mac),
                        reinterpret_cast<const uint8_t *>(nonce), 20, cell,
                        size_t(len) - 98);
    EXPECT_EQ(0, memcmp(mac,
                        qnl_cell_establish_intro_getarray_handshake_mac(parsed),
                        32));
    ed25519_signature_t sig;
    memcpy(sig.sig, qnl_cell_establish_intro_getarray_sig(parsed), 64);
    const std::string prefix(ESTABLISH_INTRO_SIG_PREFIX.begin(),
                             ESTABLISH_INTRO_SIG_PREFIX.end());
    // Here only the length field and signature, 2 + 64 = 66 bytes, are left out, so the signature
    // also covers the MAC: 68 bytes of a 134-byte cell.
    EXPECT_EQ(0, ed25519_checksig_prefixed(&sig, cell, size_t(len) - 66,
                                           prefix.c_str(),
                                           &f.ip.auth_key_kp.pubkey));
    qnl_cell_establish_intro_free(parsed);
  }
}

// ---- INTRODUCE1 / INTRODUCE2 ---------------------------------------------------

TEST_F(HsCell, AShortIntroduce1IsPaddedToTheMinimumAndALongOneIsNot) {
  // Header 56 bytes; plaintext 57 + 8 per specifier, padded so that both
  // make 246, then CLIENT_PK and the MAC.
  EXPECT_EQ(310u, f.introduce1({}).size());
  EXPECT_EQ(310u, f.introduce1({.n_lspecs = 16}).size());  // 241 before
  // With 17 specifiers, header and plaintext come to 56 + 57 + 136 = 249, already above 246, so no
  // padding is added and the cell has 313 bytes. With 16 they made 241 and got 5 bytes of padding.
  EXPECT_EQ(56u + 57 + 8 * 17 + 64, f.introduce1({.n_lspecs = 17}).size());
}

TEST_F(HsCell, TheServiceRecoversTheIntroductionUnderEitherSubcredential) {
  // The client encrypts under one of the two subcredentials and the service is offered both, so
  // the second round succeeds only if the parser goes on after the first one fails.
  for (int subcred : {0, 1}) {
    SCOPED_TRACE(subcred);
    curve25519_keypair_t client;
    const auto cell = f.introduce1({.subcred = subcred, .n_lspecs = 2},
                                   &client);
    hs_cell_fixture::parsed p;
    f.parse(cell, p);
    ASSERT_EQ(0, p.result);
    EXPECT_EQ(0, memcmp(f.cookie, p.data.rendezvous_cookie, 20));
    EXPECT_EQ(0, memcmp(f.rend_onion.pubkey.public_key,
                        p.data.onion_pk.public_key, 32));
    EXPECT_EQ(0, memcmp(client.pubkey.public_key,
                        p.data.client_pk.public_key, 32));
    ASSERT_EQ(2, smartlist_len(p.data.link_specifiers));
    // The second specifier is checked because the fixture counts address and port upwards from
    // 0x7f000001 and 9000; index 1 must give 0x7f000002 and 9001, which also proves the order is
    // kept.
    const auto *ls = static_cast<const link_specifier_t *>(
        smartlist_get(p.data.link_specifiers, 1));
    EXPECT_EQ(0x7f000002u, link_specifier_get_un_ipv4_addr(ls));
    EXPECT_EQ(9001, link_specifier_get_un_ipv4_port(ls));
    EXPECT_FALSE(p.data.cc_enabled);
  }
}

TEST_F(HsCell, AnIntroductionUnderAnotherSubcredentialFailsTheMac) {
  const auto cell = f.introduce1({.subcred = 1});
  hs_cell_fixture::parsed p;
  f.parse(cell, p, 1);  // only the first subcredential is tried
  EXPECT_EQ(-1, p.result);
  EXPECT_TRUE(logs.has("Invalid MAC validation for INTRODUCE2 cell"));
  EXPECT_TRUE(logs.has("Could not get valid INTRO2 keys"));
  // A cell is recorded for replay detection only once its MAC has been verified, so this failure
  // leaves the cache empty.
  EXPECT_EQ(0u, replay_cache_count(f.ip.replay_cache));
}

TEST_F(HsCell, EncryptedSectionLengthsAroundTheMinimum) {
  // Header: zero legacy id, type 2, length 32, the key, no extensions.
  std::vector<uint8_t> head(20, 0);
  // After the 20 zero bytes come the key type, the two-byte key length and the key. With the final
  // extension count the header is 20 + 3 + 32 + 1 = 56 bytes.
  head.insert(head.end(), {2, 0, 32});
  head.insert(head.end(), f.ip.auth_key_kp.pubkey.pubkey,
              f.ip.auth_key_kp.pubkey.pubkey + 32);
  head.push_back(0);
  struct row {
    const char *name;
    size_t encrypted_len;
    const char *log;
  };
  const row rows[] = {
      {"63 bytes: dropped before any key work", 63,
       "Invalid INTRODUCE2 encrypted section length"},
      {"64 bytes: reaches the MAC check", 64,
       "Invalid MAC validation for INTRODUCE2 cell"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    // Without this the length message of the first row would still be there in the second and
    // break the check that both never appear together.
    logs.clear();
    std::vector<uint8_t> cell = head;
    // A valid point as CLIENT_PK, so that only the MAC can fail.
    cell.insert(cell.end(), f.rend_onion.pubkey.public_key,
                f.rend_onion.pubkey.public_key + 32);
    // The key takes 32 bytes of the section, so 31 or 32 filler bytes follow. At 64 there is
    // exactly room for key and MAC, with no ciphertext between them.
    cell.resize(head.size() + r.encrypted_len, 0x11);
    hs_cell_fixture::parsed p;
    f.parse(cell, p);
    EXPECT_EQ(-1, p.result);
    EXPECT_TRUE(logs.has(r.log));
    EXPECT_FALSE(logs.has("Invalid INTRODUCE2 encrypted section length") &&
                 logs.has("Invalid MAC validation"));
  }
}

TEST_F(HsCell, AReplayIsRefusedAndAFailedCopyIsCheckedAgain) {
  const auto cell = f.introduce1({});
  {
    hs_cell_fixture::parsed p;
    f.parse(cell, p);
    EXPECT_EQ(0, p.result);
  }
  {
    // The very same bytes, valid a moment ago, are now refused because the first parse recorded
    // them.
    hs_cell_fixture::parsed p;
    f.parse(cell, p);
    EXPECT_EQ(-1, p.result);
    EXPECT_TRUE(logs.has("Possible replay detected!"));
  }
  // A copy that fails its MAC does not enter the cache: the next arrival
  // is judged again, not as a replay.
  const auto other = f.introduce1({.subcred = 1});
  // The cell is made for the second subcredential and only the first is offered, so it fails both
  // times. A replay message on the second arrival would mean that the failed copy had been
  // recorded.
  for (int arrival = 0; arrival < 2; ++arrival) {
    logs.clear();
    hs_cell_fixture::parsed p;
    f.parse(other, p, 1);
    EXPECT_EQ(-1, p.result);
    EXPECT_TRUE(logs.has("Invalid MAC validation")) << arrival;
  }
  // Only the accepted cell counts; the replay and the two failed arrivals added nothing.
  EXPECT_EQ(1u, replay_cache_count(f.ip.replay_cache));
}

TEST_F(HsCell, AFullReplayCacheDropsEveryFurtherIntroductionSilently) {
  // The fixture normally allows 1000 introductions; two make the limit reachable. Each cell comes
  // from a fresh client key, so none of them can be refused as a replay.
  f.ip.introduce2_max = 2;
  for (int i = 0; i < 2; ++i) {
    hs_cell_fixture::parsed p;
    f.parse(f.introduce1({}), p);
    EXPECT_EQ(0, p.result);
  }
  logs.clear();
  hs_cell_fixture::parsed p;
  f.parse(f.introduce1({}), p);
  EXPECT_EQ(-1, p.result);
  // The result is the only sign of the drop: none of the words used by the other refusals may
  // appear in the log.
  EXPECT_FALSE(logs.has("Dropping"));
  EXPECT_FALSE(logs.has("Invalid"));
  EXPECT_FALSE(logs.has("replay"));
}

TEST_F(HsCell, ExtensionsOfThePlaintext) {
  hs_pow_solution_t pow{};
  pow.effort = 99;
  struct row {
    const char *name;
    hs_cell_fixture::options opts;
    bool cc_on_here;
    int result;
    bool cc_out;
  };
  const row rows[] = {
      {"congestion control asked, enabled here", {.cc = true}, true, 0, true},
      {"congestion control asked, disabled here", {.cc = true}, false, -1,
       false},
      {"proof of work: always refused", {.pow = &pow}, true, -1, false},
  };
  // The congestion control parameters are process-wide, so the old value is put back after the
  // loop. The loop uses EXPECT, not ASSERT, because an early return would skip that.
  const uint8_t saved = cc_consensus_params.alg;
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    cc_consensus_params.alg = r.cc_on_here ? CC_ALG_VEGAS : CC_ALG_NONE;
    // With this option off, the algorithm set above alone decides whether congestion control is
    // enabled here.
    options.get()->AlwaysCongestionControl = 0;
    hs_cell_fixture::parsed p;
    // The cell is a temporary that is gone after this statement, while p.data.payload still points
    // into it; later checks may read only the parsed fields.
    f.parse(f.introduce1(r.opts), p);
    EXPECT_EQ(r.result, p.result);
    if (r.result == 0) {
      EXPECT_EQ(r.cc_out, p.data.cc_enabled);
      EXPECT_TRUE(p.data.rdv_flags.protocols_known);
      EXPECT_TRUE(p.data.rdv_flags.supports_congestion_control);
    }
    // This holds in the refused row too: the effort of 99 offered by the client does not reach the
    // output.
    EXPECT_EQ(0u, p.data.pow_effort);
  }
  cc_consensus_params.alg = saved;
  EXPECT_TRUE(logs.has("Invalid PoW cell extension."));
}

TEST_F(HsCell, BodiesThatAreNotIntroductionsAreDropped) {
  hs_cell_fixture::parsed p;
  // 22 bytes end after the zero id, the key type and the first of the two length bytes, so the
  // header itself cannot be read.
  f.parse(std::vector<uint8_t>(22, 0), p);  // cut inside the header
  EXPECT_EQ(-1, p.result);
  EXPECT_TRUE(logs.has("Unable to parse INTRODUCE2 cell"));
}

// ---- The answer cells ------------------------------------------------------------

TEST_F(HsCell, SmallCellsBuildAndParse) {
  uint8_t out[RELAY_BODY_MAX_LEN];
  EXPECT_EQ(20, hs_cell_build_establish_rendezvous(f.cookie, out));
  EXPECT_EQ(0, memcmp(out, f.cookie, 20));

  uint8_t info[64];
  memset(info, 0x42, sizeof(info));
  // The cookie comes first and the handshake data follows directly: 20 + 64 = 84 bytes.
  EXPECT_EQ(84, hs_cell_build_rendezvous1(f.cookie, 20, info, 64, out));
  EXPECT_EQ(0, memcmp(out + 20, info, 64));

  uint8_t got[64];
  EXPECT_EQ(0, hs_cell_parse_rendezvous2(info, 64, got, sizeof(got)));
  EXPECT_EQ(0, memcmp(info, got, 64));
  // One byte short of 64 is refused outright; nothing is parsed from an incomplete handshake.
  EXPECT_EQ(-1, hs_cell_parse_rendezvous2(info, 63, got, sizeof(got)));
  EXPECT_TRUE(logs.has("Invalid RENDEZVOUS2 cell. Unable to parse it."));

  struct ack_row {
    const char *name;
    std::vector<uint8_t> body;
    int status;
  };
  // The first two bytes are the status, high byte first, so 0, 2 gives 2 and 0xff, 0xff gives
  // 65535; -1 stays free for errors. The third byte counts extensions and must be present even
  // when zero. The last row announces one extension of 5 bytes and then ends.
  const ack_row acks[] = {
      {"success", {0, 0, 0}, 0},
      {"bad format", {0, 2, 0}, 2},
      {"largest status", {0xff, 0xff, 0}, 65535},
      {"no extension block", {0, 0}, -1},
      {"truncated extension", {0, 1, 1, 5}, -1},
  };
  for (const ack_row &a : acks) {
    SCOPED_TRACE(a.name);
    EXPECT_EQ(a.status, hs_cell_parse_introduce_ack(a.body.data(),
                                                    a.body.size()));
  }

  const uint8_t established[] = {0};
  EXPECT_EQ(1, hs_cell_parse_intro_established(established, 1));
  // An empty body gives -2, unlike the -1 of the parsers above, so a caller should test for a
  // negative result and not for -1.
  EXPECT_EQ(-2, hs_cell_parse_intro_established(established, 0));
}

}  // namespace
