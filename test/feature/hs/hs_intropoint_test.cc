// The introduction point on one-hop relayed circuits: a service circuit
// established with ESTABLISH_INTRO, client circuits sending INTRODUCE1,
// the answers each side receives, which circuits close, and the outcome
// counted for each cell; then the INTRODUCE2 bucket.
#include "feature/hs/hs_intropoint.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "core/crypto/onion_labels.h"
#include "feature/hs/hs_cell_fixture.h"
#include "feature/hs/hs_dos.h"
#include "feature/hs/hs_relay_fixture.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/vekcert.h"
#include "support/mono_test_clock.h"
#include "quenlet/extension.h"
#include "quenlet/hs/cell_establish_intro.h"

namespace {

using bytes = std::vector<uint8_t>;

// Plays both sides of the introduction point. established() makes a service leg, tests send
// INTRODUCE1 on client legs, and answers() hands back what a leg has received since it was last
// asked. The fixture f holds one authentication key, so the service legs of a test all register
// under that key.
class HsIntro : public HsRelay {
 protected:
  void SetUp() override {
    HsRelay::SetUp();
    mono_test_clock::install();
    // Parameters are cleared before hs_dos_init() reads them, so every test starts from the
    // default limits.
    networkstatus_clear_params_for_testing();
    hs_dos_init();
    // One fixed nonce stands for the circuit's key material. A cell verifies only on a leg
    // carrying the same 20 bytes, so tests copy it to the relay side before they send.
    memset(nonce_, 0x3C, sizeof(nonce_));
  }
  void TearDown() override {
    networkstatus_clear_params_for_testing();
    // Run again after the parameters are cleared, so that limits set by one test do not reach the
    // next.
    hs_dos_init();
    mono_test_clock::remove();
    HsRelay::TearDown();
  }

  // An ESTABLISH_INTRO for the fixture's introduction point under NONCE,
  // with the DoS extension when CONFIG asks for it.
  bytes establish_intro_cell(const hs_service_config_t &config,
                             const char *nonce) {
    // The introduction point always claims support, which leaves the choice of sending the
    // extension to the config.
    f.ip.supports_dos_extension = 1;
    // Built in a buffer of the largest relay body, then cut to the length the builder reports.
    bytes cell(RELAY_BODY_MAX_LEN);
    const ssize_t len =
        hs_cell_build_establish_intro(nonce, &config, &f.ip, cell.data());
    EXPECT_GT(len, 0);
    cell.resize(size_t(len));
    return cell;
  }
  // A service leg that is an introduction point for the fixture's key.
  leg_t established(const hs_service_config_t &config = {}) {
    leg_t leg = new_leg();
    memcpy(leg.relay->rend_circ_nonce, nonce_, 20);
    send(leg, RELAY_COMMAND_ESTABLISH_INTRO,
         establish_intro_cell(config, nonce_));
    EXPECT_EQ(CIRCUIT_PURPOSE_INTRO_POINT, leg.relay->base_.purpose);
    // Takes the INTRO_ESTABLISHED off the leg, so a later answers() call shows just what came
    // after it.
    answers(leg);
    return leg;
  }
  // The INTRODUCE_ACK statuses LEG received.
  std::vector<int> acks(const leg_t &leg) {
    std::vector<int> out;
    for (const answer_t &a : answers(leg)) {
      if (a.command == RELAY_COMMAND_INTRODUCE_ACK)
        out.push_back(hs_cell_parse_introduce_ack(a.body.data(),
                                                  a.body.size()));
    }
    return out;
  }
  // CELL with its MAC and signature made again over its current bytes.
  bytes resign(bytes cell) {
    // The cell ends in a 32-byte MAC, a 2-byte signature length and a 64-byte signature: 32 + 2 +
    // 64 = 98. The MAC covers what lies before it and the signature covers everything up to its
    // length field, MAC included, so the MAC has to be written first.
    const size_t len = cell.size();
    crypto_mac_sha3_256(cell.data() + len - 98, 32,
                        reinterpret_cast<const uint8_t *>(nonce_), 20,
                        cell.data(), len - 98);
    ed25519_signature_t sig;
    const std::string prefix(ESTABLISH_INTRO_SIG_PREFIX.begin(),
                             ESTABLISH_INTRO_SIG_PREFIX.end());
    // Signed with the key whose public half is in the cell, since the relay verifies against that
    // one.
    EXPECT_EQ(0, ed25519_sign_prefixed(&sig, cell.data(), len - 66,
                                       prefix.c_str(), &f.ip.auth_key_kp));
    memcpy(cell.data() + len - 64, sig.sig, 64);
    return cell;
  }
  static hs_service_config_t dos_config(uint32_t rate, uint32_t burst) {
    hs_service_config_t c{};
    c.intro_dos_enabled = 1;
    c.intro_dos_rate = rate;
    c.intro_dos_burst = burst;
    return c;
  }

  log_capture logs;
  hs_cell_fixture f;
  char nonce_[20];
};

TEST_F(HsIntro, AnIntroductionIsPassedOnByteForByteAndAcknowledged) {
  // The counters are made before the cells they watch, so earlier traffic stays out of the result.
  est_intro_counts est(relay_get_est_intro_action);
  intro1_counts intro(relay_get_intro1_action);
  // Done by hand here because established() discards the very answer this test looks at.
  leg_t service = new_leg();
  memcpy(service.relay->rend_circ_nonce, nonce_, 20);
  send(service, RELAY_COMMAND_ESTABLISH_INTRO,
       establish_intro_cell({}, nonce_));
  const auto established = answers(service);
  ASSERT_EQ(1u, established.size());
  EXPECT_EQ(RELAY_COMMAND_INTRO_ESTABLISHED, established[0].command);
  // The single zero byte is the extension count: none.
  EXPECT_EQ(bytes{0}, established[0].body);
  EXPECT_EQ(CIRCUIT_PURPOSE_INTRO_POINT, service.relay->base_.purpose);
  EXPECT_TRUE(est.only(EST_INTRO_SUCCESS));

  leg_t client = new_leg();
  const bytes intro1 = f.introduce1({});
  send(client, RELAY_COMMAND_INTRODUCE1, intro1);
  const auto at_service = answers(service);
  ASSERT_EQ(1u, at_service.size());
  EXPECT_EQ(RELAY_COMMAND_INTRODUCE2, at_service[0].command);
  // The relay changes the command and leaves the body alone, as the service must be able to check
  // the client's MAC over it.
  EXPECT_EQ(intro1, at_service[0].body);
  EXPECT_EQ(std::vector<int>{0}, acks(client));
  EXPECT_FALSE(closed(client));
  EXPECT_TRUE(intro.only(INTRO1_SUCCESS));
}

TEST_F(HsIntro, RefusedEstablishIntroClosesTheCircuit) {
  // Each row starts from a valid cell on a suitable circuit, and spoil breaks one thing in either
  // of them.
  struct row {
    const char *name;
    std::function<void(leg_t &, bytes &)> spoil;
    relay_est_intro_action_t counted;
    const char *log;  // null: no protocol-warning line at all
  };
  // The MAC and signature rows are independent. Flipping the last byte hits the signature, which
  // the MAC does not cover. Changing the circuit's nonce makes the MAC wrong, while the signature
  // over the unchanged bytes still holds. The two obsolete key types are refused without a log
  // line.
  const row rows[] = {
      {"empty body", [](leg_t &, bytes &c) { c.clear(); },
       EST_INTRO_MALFORMED, "Empty ESTABLISH_INTRO cell."},
      {"obsolete key type 0", [](leg_t &, bytes &c) { c[0] = 0; },
       EST_INTRO_MALFORMED, nullptr},
      {"obsolete key type 1", [](leg_t &, bytes &c) { c[0] = 1; },
       EST_INTRO_MALFORMED, nullptr},
      {"unknown key type 3", [](leg_t &, bytes &c) { c[0] = 3; },
       EST_INTRO_MALFORMED, "Unrecognized AUTH_KEY_TYPE 3."},
      {"truncated", [](leg_t &, bytes &c) { c.resize(100); },
       EST_INTRO_MALFORMED, "Rejecting truncated ESTABLISH_INTRO cell."},
      {"signature of another key",
       [](leg_t &, bytes &c) { c[c.size() - 1] ^= 1; }, EST_INTRO_MALFORMED,
       "ESTABLISH_INTRO signature not as expected"},
      {"MAC under another circuit's nonce",
       [](leg_t &l, bytes &) { l.relay->rend_circ_nonce[0] ^= 1; },
       EST_INTRO_MALFORMED, "ESTABLISH_INTRO handshake_auth not as expected"},
      {"circuit already an introduction point",
       [](leg_t &l, bytes &) {
         // A circuit that already serves as an introduction point cannot be established a second
         // time.
         l.relay->base_.purpose = CIRCUIT_PURPOSE_INTRO_POINT;
       },
       EST_INTRO_UNSUITABLE_CIRCUIT,
       "Rejecting ESTABLISH_INTRO on non-OR circuit."},
      {"circuit going on to another relay",
       [this](leg_t &l, bytes &) {
         // A next hop means the circuit does not end at this relay, and only an end point can
         // become an introduction point.
         circuit_set_n_circid_chan(&l.relay->base_, 77, new_channel());
       },
       EST_INTRO_UNSUITABLE_CIRCUIT,
       "Rejecting ESTABLISH_INTRO on non-edge circuit."},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    // Lines from the previous row would otherwise satisfy the log check or break the one for
    // silent rows.
    logs.clear();
    est_intro_counts est(relay_get_est_intro_action);
    leg_t leg = new_leg();
    memcpy(leg.relay->rend_circ_nonce, nonce_, 20);
    bytes cell = establish_intro_cell({}, nonce_);
    r.spoil(leg, cell);
    // Called directly and not through send(), so that the return value can be checked as well.
    EXPECT_EQ(-1, hs_intro_received_establish_intro(leg.relay, cell.data(),
                                                    cell.size()));
    EXPECT_TRUE(closed(leg));
    // No token means that the refused circuit was not entered in the circuit map, so no client can
    // be matched to it.
    EXPECT_EQ(nullptr, leg.relay->base_.hs_token);
    EXPECT_TRUE(est.only(r.counted));
    if (r.log)
      EXPECT_TRUE(logs.has(r.log)) << logs.dump();
    else
      EXPECT_FALSE(logs.has("ESTABLISH_INTRO") || logs.has("AUTH_KEY_TYPE"))
          << logs.dump();
  }
}

TEST_F(HsIntro, IntroduceOneOutcomes) {
  struct row {
    const char *name;
    std::function<void(leg_t &client, leg_t &service, bytes &cell)> setup;
    std::vector<int> acks;  // empty: none sent
    bool client_closed;
    relay_intro1_action_t counted;
  };
  const auto nothing = [](leg_t &, leg_t &, bytes &) {};
  // The cell starts with a 20-byte legacy id that must be zero, then the key type at 20, a 2-byte
  // length, the 32-byte key from 23 and the extension count at 55. So byte 30 changes the key, and
  // a cut at 56 leaves no encrypted part. 490 bytes is the longest cell still relayed. At 19 bytes
  // not even the legacy id is whole, and the circuit closes without an answer.
  const row rows[] = {
      {"relayed", nothing, {0}, false, INTRO1_SUCCESS},
      {"unknown authentication key",
       [](leg_t &, leg_t &, bytes &c) { c[30] ^= 1; }, {1}, false,
       INTRO1_UNKNOWN_SERVICE},
      {"service circuit closed",
       [](leg_t &, leg_t &s, bytes &) {
         // A circuit marked for close no longer counts as a match, so the client gets the same
         // status 1 as for an unknown key.
         circuit_mark_for_close(&s.relay->base_, END_CIRC_REASON_FINISHED);
       },
       {1}, false, INTRO1_UNKNOWN_SERVICE},
      {"491 bytes", [](leg_t &, leg_t &, bytes &c) { c.resize(491, 0); },
       {2}, false, INTRO1_MALFORMED},
      {"490 bytes: long but relayed",
       [](leg_t &, leg_t &, bytes &c) { c.resize(490, 0); }, {0}, false,
       INTRO1_SUCCESS},
      {"legacy key id", [](leg_t &, leg_t &, bytes &c) { c[3] = 1; }, {2},
       false, INTRO1_MALFORMED},
      {"key type 1", [](leg_t &, leg_t &, bytes &c) { c[20] = 1; }, {2},
       false, INTRO1_MALFORMED},
      {"no encrypted section", [](leg_t &, leg_t &, bytes &c) { c.resize(56); },
       {2}, false, INTRO1_MALFORMED},
      {"unparsable", [](leg_t &, leg_t &, bytes &c) { c.resize(40); }, {2},
       false, INTRO1_MALFORMED},
      {"19 bytes", [](leg_t &, leg_t &, bytes &c) { c.resize(19); }, {}, true,
       INTRO1_MALFORMED},
      {"single-hop client",
       [](leg_t &cl, leg_t &, bytes &) { cl.relay->p_chan->is_client = 1; },
       {}, true, INTRO1_SINGLE_HOP},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    // Earlier rows left service legs under the same key. With a new map, the lookup can find just
    // this row's leg.
    hs_circuitmap_free_all();
    hs_circuitmap_init();
    leg_t service = established();
    leg_t client = new_leg();
    bytes cell = f.introduce1({});
    // Runs when both legs and the cell exist, and before the counter starts, so a row may alter
    // any of the three.
    r.setup(client, service, cell);
    intro1_counts counts(relay_get_intro1_action);
    send(client, RELAY_COMMAND_INTRODUCE1, cell);
    EXPECT_EQ(r.acks, acks(client));
    EXPECT_EQ(r.client_closed, closed(client));
    EXPECT_TRUE(counts.only(r.counted));
  }
}

TEST_F(HsIntro, ASecondIntroductionOnOneCircuitClosesItUnanswered) {
  leg_t service = established();
  leg_t client = new_leg();
  send(client, RELAY_COMMAND_INTRODUCE1, f.introduce1({}));
  EXPECT_EQ(std::vector<int>{0}, acks(client));
  // Started after the first introduction, so only the second cell's outcome is counted.
  intro1_counts counts(relay_get_intro1_action);
  // The cell is newly made and valid in itself; it is refused because this circuit has already
  // carried one.
  send(client, RELAY_COMMAND_INTRODUCE1, f.introduce1({}));
  EXPECT_TRUE(acks(client).empty());
  EXPECT_TRUE(closed(client));
  EXPECT_TRUE(counts.only(INTRO1_CIRCUIT_REUSED));
  EXPECT_TRUE(logs.has("Blocking multiple introductions on the same circuit."));
  EXPECT_EQ(1u, answers(service).size());  // only the first INTRODUCE2
}

// ---- The INTRODUCE2 bucket -------------------------------------------------------

TEST_F(HsIntro, AFullBucketPassesOneCellLessThanItsBurst) {
  // The order matters: hs_dos_init() reads the parameter, and the circuit takes over the defence
  // setting when it is established.
  networkstatus_set_param_for_testing("HiddenServiceEnableIntroDoSDefense", 1);
  hs_dos_init();
  leg_t service = established();
  ASSERT_TRUE(service.relay->introduce2_dos_defense_enabled);
  // The count runs on across tests, so the check below compares the growth and not the total.
  const uint64_t rejected = hs_dos_get_intro2_rejected_count();
  int passed = 0;
  // The cell that takes the last token is refused, so a bucket of 200 passes 199 and rejects 250 -
  // 199 = 51.
  for (int i = 0; i < 250; ++i) passed += hs_dos_can_send_intro2(service.relay);
  EXPECT_EQ(199, passed);
  // The test clock moves only when told to, so nothing was refilled during the loop. One second
  // adds 25 tokens to the empty bucket: 24 cells pass and 50 - 24 = 26 are refused.
  mono_test_clock::advance_msec(1000);
  passed = 0;
  for (int i = 0; i < 50; ++i) passed += hs_dos_can_send_intro2(service.relay);
  EXPECT_EQ(24, passed);
  EXPECT_EQ(rejected + 51 + 26, hs_dos_get_intro2_rejected_count());

  // The client of a refused cell hears "unknown service".
  leg_t client = new_leg();
  intro1_counts counts(relay_get_intro1_action);
  send(client, RELAY_COMMAND_INTRODUCE1, f.introduce1({}));
  EXPECT_EQ(std::vector<int>{1}, acks(client));
  EXPECT_TRUE(counts.only(INTRO1_RATE_LIMITED));
}

TEST_F(HsIntro, TheServicesOwnLimitsAndConsensusChanges) {
  options_.get()->ORPort_set = 1;  // a public relay follows the consensus
  // The columns give the circuit's state right after it is established, then whether a consensus
  // that turns the defence on still reaches it. Limits from the service's own cell win over the
  // consensus.
  struct row {
    const char *name;
    std::function<bytes()> cell;
    bool enabled, explicit_limits;
    bool enabled_after_consensus_turns_defence_on;
  };
  // A burst below the rate or a rate of 0 is accepted as a cell but switches the defence off, and
  // it still counts as an explicit choice. That is why those two rows stay off after the consensus
  // changes.
  const row rows[] = {
      {"no extension",
       [this] { return establish_intro_cell({}, nonce_); }, false,
       false, true},
      {"rate 10, burst 5: defence off for good",
       [this] {
         return establish_intro_cell(dos_config(10, 5), nonce_);
       },
       false, true, false},
      {"rate 0: defence off for good",
       [this] {
         return establish_intro_cell(dos_config(0, 5), nonce_);
       },
       false, true, false},
      {"rate 5, burst 10: defence on",
       [this] {
         return establish_intro_cell(dos_config(5, 10), nonce_);
       },
       true, true, true},
      {"unknown parameter type: consensus values stay",
       [this] {
         bytes c = establish_intro_cell(dos_config(5, 10), nonce_);
         // The first parameter's type byte: after the key, the block's
         // count, field type and length, and n_params. Re-signed below.
         c[1 + 2 + 32 + 1 + 2 + 1] = 9;
         return c;  // MAC and signature are made again below
       },
       false, false, true},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    networkstatus_clear_params_for_testing();
    // Makes the cleared parameters take effect, undoing what the previous row switched on.
    hs_dos_consensus_has_changed(nullptr);
    leg_t leg = new_leg();
    memcpy(leg.relay->rend_circ_nonce, nonce_, 20);
    // All rows are signed again, which does no harm to unaltered cells and makes the altered one
    // verify, so it is judged by its parameter and not refused for its signature.
    const bytes cell = resign(r.cell());
    ASSERT_EQ(0, hs_intro_received_establish_intro(leg.relay, cell.data(),
                                                   cell.size()));
    EXPECT_EQ(r.enabled, bool(leg.relay->introduce2_dos_defense_enabled));
    EXPECT_EQ(r.explicit_limits,
              bool(leg.relay->introduce2_dos_defense_explicit));
    networkstatus_set_param_for_testing("HiddenServiceEnableIntroDoSDefense",
                                        1);
    networkstatus_set_param_for_testing(
        "HiddenServiceEnableIntroDoSBurstPerSec", 7);
    // Setting a parameter changes nothing by itself; this call applies it to circuits that are
    // already established.
    hs_dos_consensus_has_changed(nullptr);
    EXPECT_EQ(r.enabled_after_consensus_turns_defence_on,
              bool(leg.relay->introduce2_dos_defense_enabled));
    // Circuits without limits of their own take the new burst of 7, including the one whose
    // parameter type was unknown.
    if (!r.explicit_limits) {
      EXPECT_EQ(7, leg.relay->introduce2_bucket.cfg.burst);
    }
  }
}

}  // namespace

namespace {

// The shared introduction-point record: clearing frees its certificate
// and specifiers (the sanitizer sees any leak) and leaves it zero.
TEST(HsIntropointRecord, ClearingFreesEverythingAndZeroes) {
  hs_intropoint_t ip{};
  hs_intropoint_clear(&ip);  // an empty record
  // A null record is accepted and does nothing.
  hs_intropoint_clear(nullptr);

  ed25519_keypair_t signer, auth;
  ASSERT_EQ(0, ed25519_keypair_generate(&signer, 0));
  ASSERT_EQ(0, ed25519_keypair_generate(&auth, 0));
  ip.auth_key_cert = vek_cert_create_ed25519(&signer, 9, &auth.pubkey,
                                             1700000000, 3600, 0);
  ASSERT_NE(nullptr, ip.auth_key_cert);
  ip.link_specifiers = smartlist_new();
  // The record owns the list and its entries. Two of them are added, so freeing just the first
  // would show up as a leak.
  smartlist_add(ip.link_specifiers, ipv4_lspec(0x7f000001, 1));
  smartlist_add(ip.link_specifiers, ipv4_lspec(0x7f000002, 2));
  hs_intropoint_clear(&ip);
  const hs_intropoint_t zero{};
  // Compares the raw bytes, so a pointer left behind after its target was freed would fail here
  // too.
  EXPECT_EQ(0, memcmp(&zero, &ip, sizeof(ip)));
}

}  // namespace
