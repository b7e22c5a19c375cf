// EXTEND2 at a relay over in-memory channels: which requests are refused
// and why, the CREATE2 forwarded on an open channel, and the wait for a
// channel still opening.
#include <cstring>
#include <string>

#include "core/crypto/onion_crypto.h"
#include "core/or/channel/cell_st.h"
#include "core/or/channel/cell_wire.h"
#include "core/or/circuit_test_util.h"
#include "core/or/circuit/circuitbuild.h"
#include "core/or/circuit/extend_info_st.h"
#include "core/or/circuit/onion.h"
#include "core/or/relay/relay.h"
#include "core/or/relay/relay_msg_st.h"
#include "feature/relay/circuitbuild_relay.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/net/address.h"
#include "lib/thread/threads.h"

namespace {

// Plays one relay in the middle of a circuit: a request is formatted into a relay message, handed
// to circuit_extend, and judged by the return value, the log and the circuit's fields. The fixture
// joins a previous-hop channel, the circuit, and a next-hop channel that begins in the opening
// state. Tests that want an immediate CREATE2 set that channel open before extending; the others
// leave the circuit waiting and then report the outcome through circuit_n_chan_done. This
// environment prepares the main thread and the crypto library before the first test runs.
struct extend_test_env : testing::Environment {
  void SetUp() override {
    set_main_thread();
    ASSERT_EQ(0, crypto_early_init());
  }
};
// Static initialisation registers the environment before the tests start. The test framework takes
// ownership of the object, so nothing here may delete it.
testing::Environment *const env =
    testing::AddGlobalTestEnvironment(new extend_test_env);

const uint8_t PREV_ID[DIGEST_LEN] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                     1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
// The two identities differ in every byte and are not zero, so a match with the wrong hop cannot
// pass by chance, and this run of twos can be found in a formatted body.
const uint8_t NEXT_ID[DIGEST_LEN] = {2, 2, 2, 2, 2, 2, 2, 2, 2, 2,
                                     2, 2, 2, 2, 2, 2, 2, 2, 2, 2};

ed25519_public_key_t ed_of(uint8_t byte) {
  ed25519_public_key_t ed;
  memset(ed.pubkey, byte, sizeof(ed.pubkey));
  return ed;
}

vek_addr_port_t addr_port(const char *text, uint16_t port) {
  vek_addr_port_t ap;
  memset(&ap, 0, sizeof(ap));
  EXPECT_GE(vek_addr_parse(&ap.addr, text), 0) << text;
  ap.port = port;
  return ap;
}

// An EXTEND2 request to NEXT_ID at 93.184.216.34:9001 asking for ntor.
extend_cell_t good_request() {
  extend_cell_t ec;
  // Zeroing leaves the IPv6 address and the Ed25519 identity unset, so a test adds them just where
  // it needs them.
  memset(&ec, 0, sizeof(ec));
  ec.cell_type = RELAY_COMMAND_EXTEND2;
  ec.orport_ipv4 = addr_port("93.184.216.34", 9001);
  memcpy(ec.node_id, NEXT_ID, DIGEST_LEN);
  uint8_t skin[NTOR_ONIONSKIN_HANDSHAKE_LEN];
  // The handshake is filler: the tests compare it with what comes out toward the next hop and
  // never complete it.
  memset(skin, 0x42, sizeof(skin));
  create_cell_init(&ec.create_cell, CELL_CREATE2, ONION_HANDSHAKE_TYPE_NTOR,
                   sizeof(skin), skin);
  return ec;
}

// The relay message carrying EC, with its body kept in BODY.
relay_msg_t message_of(const extend_cell_t &ec, std::string *body,
                       uint8_t command = RELAY_COMMAND_EXTEND2) {
  uint8_t payload[RELAY_BODY_MAX_LEN];
  uint8_t cmd = 0;
  uint16_t len = 0;
  // The command chosen by the formatter is dropped in favour of the argument, which lets a test
  // send an EXTEND2 body under the legacy EXTEND command.
  EXPECT_EQ(0, extend_cell_format(&cmd, &len, payload, &ec));
  body->assign(reinterpret_cast<const char *>(payload), len);
  relay_msg_t msg;
  memset(&msg, 0, sizeof(msg));
  msg.command = command;
  msg.length = len;
  // The message points into the caller's string, so that string must outlive the message, and
  // changing it means setting this pointer again.
  msg.body = reinterpret_cast<const uint8_t *>(body->data());
  return msg;
}

// The first cell CIRC queued toward its next hop.
cell_t first_queued_out(circuit_t *circ) {
  cell_t cell;
  memset(&cell, 0, sizeof(cell));
  // The cell is read from the head of the queue and left there. With an empty queue the
  // expectation fails and a zeroed cell is returned, so callers do not follow a null pointer.
  const packed_cell_t *packed = circ->n_chan_cells.head;
  EXPECT_NE(nullptr, packed);
  if (packed)
    cell_unpack(&cell, reinterpret_cast<const uint8_t *>(packed->body), true);
  return cell;
}

class CircuitExtendTest : public CircuitTest {
 protected:
  void SetUp() override {
    // The base setup has to come first, since the options and channels used below build on it.
    CircuitTest::SetUp();
    options_.get()->ORPort_set = 1;
    prev_ = new_channel();
    const ed25519_public_key_t prev_ed = ed_of(0x11);
    // The previous hop gets both kinds of identity, so that extending back to it can be tried by
    // RSA and by Ed25519 separately.
    channel_set_identity_digest(prev_, reinterpret_cast<const char *>(PREV_ID),
                                &prev_ed);
    circ_ = or_circuit_new(0x1234, prev_);
    circ_->base_.purpose = CIRCUIT_PURPOSE_OR_RELAY;
    circuit_set_state(&circ_->base_, CIRCUIT_STATE_OPEN);
    // A connection to the next hop is always on its way, so no test ever
    // launches one.
    next_ = next_hop_channel(CHANNEL_STATE_OPENING);
  }

  // A channel to NEXT_ID at any address, in STATE.
  channel_t *next_hop_channel(channel_state_t state) {
    channel_t *chan = new_channel();
    // Both hooks accept any address, so the channel is picked by its identity whichever address a
    // request names.
    chan->matches_target = [](channel_t *, const vek_addr_t *) { return 1; };
    chan->matches_extend_info = [](channel_t *, extend_info_t *) { return 1; };
    // This side then picks circuit IDs from the upper half, with the top bit set, as the test of
    // the open channel checks.
    chan->circ_id_type = CIRC_ID_TYPE_HIGHER;
    channel_set_identity_digest(chan, reinterpret_cast<const char *>(NEXT_ID),
                                nullptr);
    // The state is written directly, so no waiting circuit is told of it; a test that opens the
    // channel later has to call circuit_n_chan_done itself.
    chan->state = state;
    return chan;
  }

  int extend(const extend_cell_t &ec,
             uint8_t command = RELAY_COMMAND_EXTEND2) {
    // The body lives for the length of this call, which is as long as the message is used.
    std::string body;
    const relay_msg_t msg = message_of(ec, &body, command);
    return circuit_extend(&msg, &circ_->base_);
  }

  // The capture lasts for the whole test, so tests with several steps clear it before a step whose
  // message they look for.
  log_capture logs_;
  channel_t *prev_ = nullptr;
  channel_t *next_ = nullptr;
  or_circuit_t *circ_ = nullptr;
};

TEST_F(CircuitExtendTest, RefusedRequests) {
  struct request_case_t {
    const char *name;
    void (*change)(extend_cell_t *ec, or_options_t *options);
    uint8_t command;
    const char *log;  // null: refused without a word about extending
  };
  const request_case_t cases[] = {
      {"legacy EXTEND", [](extend_cell_t *, or_options_t *) {},
       RELAY_COMMAND_EXTEND, nullptr},
      {"running as a client",
       [](extend_cell_t *, or_options_t *o) { o->ClientOnly = 1; },
       RELAY_COMMAND_EXTEND2, "Got an extend cell, but running as a client."},
      {"back to the previous hop by RSA",
       [](extend_cell_t *ec, or_options_t *) {
         memcpy(ec->node_id, PREV_ID, DIGEST_LEN);
       },
       RELAY_COMMAND_EXTEND2, "extend back to the previous hop."},
      {"back to the previous hop by Ed25519",
       [](extend_cell_t *ec, or_options_t *o) {
         // The RSA identity still names the next hop, so the refusal can come from the Ed25519
         // identity alone, which equals the 0x11 bytes given to the previous hop.
         o->ExtendByEd25519ID = 1;
         memset(ec->ed_pubkey, 0x11, sizeof(ec->ed_pubkey));
       },
       RELAY_COMMAND_EXTEND2, "previous hop (by Ed25519 ID)."},
      {"private address",
       [](extend_cell_t *ec, or_options_t *) {
         ec->orport_ipv4 = addr_port("10.0.0.7", 9001);
       },
       RELAY_COMMAND_EXTEND2, "extend to a private IPv4 address"},
      {"private address, and a zero port for the other family",
       [](extend_cell_t *ec, or_options_t *) {
         // Neither address is usable: the first is private and the second has port zero. The
         // expected message is the one about the port, not the one about private addresses.
         ec->orport_ipv4 = addr_port("192.168.1.1", 9001);
         ec->orport_ipv6 = addr_port("2001:db8::1", 0);
       },
       RELAY_COMMAND_EXTEND2,
       "extend to a zero destination port or IPv6 address '[scrubbed]'"},
  };
  for (const request_case_t &c : cases) {
    SCOPED_TRACE(c.name);
    // Options are new for each row, so that ClientOnly or ExtendByEd25519ID set by one row does
    // not decide the next. ORPort_set has to be repeated because the fixture set it on another
    // object.
    scoped_options fresh;
    fresh.get()->ORPort_set = 1;
    extend_cell_t ec = good_request();
    c.change(&ec, fresh.get());
    logs_.clear();
    EXPECT_EQ(-1, extend(ec, c.command));
    // Leaving out the first letter catches both "Extend" and "extend".
    if (c.log)
      EXPECT_TRUE(logs_.has(c.log));
    else
      EXPECT_FALSE(logs_.has("xtend"));
    // All rows share one circuit, so a refusal must leave it untouched; otherwise later rows would
    // be refused because a next hop was already set.
    EXPECT_EQ(nullptr, circ_->base_.n_chan);
    EXPECT_EQ(nullptr, circ_->base_.n_hop);
  }
}

TEST_F(CircuitExtendTest, ZeroIdentityIsRefused) {
  // Our own formatter refuses a zero identity, and so does the parser
  // before the check of its own: zero it on the wire.
  std::string body;
  relay_msg_t msg = message_of(good_request(), &body);
  const size_t at =
      body.find(std::string(reinterpret_cast<const char *>(NEXT_ID),
                            DIGEST_LEN));
  ASSERT_NE(std::string::npos, at);
  // Twenty bytes are replaced by twenty zeros, so the message length set earlier still holds.
  body.replace(at, DIGEST_LEN, DIGEST_LEN, '\0');
  // Editing the string may move its storage, so the pointer is taken again.
  msg.body = reinterpret_cast<const uint8_t *>(body.data());
  EXPECT_EQ(-1, circuit_extend(&msg, &circ_->base_));
  EXPECT_TRUE(logs_.has("Can't parse extend cell. Closing circuit."));
}

TEST_F(CircuitExtendTest, UnparseableBodyIsRefused) {
  const uint8_t junk[3] = {9, 9, 9};
  relay_msg_t msg;
  memset(&msg, 0, sizeof(msg));
  msg.command = RELAY_COMMAND_EXTEND2;
  msg.length = sizeof(junk);
  msg.body = junk;
  EXPECT_EQ(-1, circuit_extend(&msg, &circ_->base_));
  EXPECT_TRUE(logs_.has("Can't parse extend cell. Closing circuit."));
}

TEST_F(CircuitExtendTest, OpenChannelGetsTheClientsCreate2) {
  channel_t *next = next_;
  // The channel must be open before the request arrives, or the circuit would wait for it instead.
  next->state = CHANNEL_STATE_OPEN;
  const extend_cell_t ec = good_request();
  ASSERT_EQ(0, extend(ec));
  EXPECT_EQ(next, circ_->base_.n_chan);
  EXPECT_NE(0u, circ_->base_.n_circ_id);
  EXPECT_TRUE(circ_->base_.n_circ_id & 0x80000000u);
  const cell_t cell = first_queued_out(&circ_->base_);
  EXPECT_EQ(CELL_CREATE2, cell.command);
  // The forwarded cell carries the ID chosen for the next channel, not the 0x1234 used on the
  // previous one.
  EXPECT_EQ(circ_->base_.n_circ_id, cell.circ_id);
  create_cell_t forwarded;
  ASSERT_EQ(0, create_cell_parse(&forwarded, &cell));
  EXPECT_EQ(ONION_HANDSHAKE_TYPE_NTOR, forwarded.handshake_type);
  EXPECT_EQ(0, memcmp(forwarded.onionskin, ec.create_cell.onionskin,
                      ec.create_cell.handshake_len));

  logs_.clear();
  // A circuit extends once: the same request that succeeded above is refused now that n_chan is
  // set.
  EXPECT_EQ(-1, extend(ec));
  EXPECT_TRUE(logs_.has("n_chan already set. Bug/attack. Closing."));
}

TEST_F(CircuitExtendTest, PrivateAddressAllowedByOption) {
  // With this option the loopback address goes through, though private addresses are refused in
  // the table above.
  options_.get()->ExtendAllowPrivateAddresses = 1;
  channel_t *next = next_;
  next->state = CHANNEL_STATE_OPEN;
  extend_cell_t ec = good_request();
  ec.orport_ipv4 = addr_port("127.0.0.1", 9001);
  EXPECT_EQ(0, extend(ec));
  EXPECT_EQ(next, circ_->base_.n_chan);
}

TEST_F(CircuitExtendTest, PendingChannelThenOpenForwardsCreate2) {
  channel_t *next = next_;
  const extend_cell_t ec = good_request();
  ASSERT_EQ(0, extend(ec));
  EXPECT_EQ(nullptr, circ_->base_.n_chan);
  // While waiting, the circuit keeps what it needs to go on later: the next hop's details and the
  // CREATE2 to send. n_chan stays null until the channel opens.
  ASSERT_NE(nullptr, circ_->base_.n_hop);
  ASSERT_NE(nullptr, circ_->base_.n_chan_create_cell);
  EXPECT_EQ(CIRCUIT_STATE_CHAN_WAIT, circ_->base_.state);
  EXPECT_EQ(0, memcmp(circ_->base_.n_hop->identity_digest, NEXT_ID,
                      DIGEST_LEN));
  EXPECT_EQ(1, circuit_count_pending_on_channel(next));

  logs_.clear();
  // A second request during the wait is refused by the pending hop, since n_chan is still null and
  // cannot stop it.
  EXPECT_EQ(-1, extend(ec));
  EXPECT_TRUE(logs_.has("conn to next hop already launched."));

  next->state = CHANNEL_STATE_OPEN;
  // Reporting success attaches the channel, sends the stored CREATE2, drops both stored items and
  // reopens the circuit. The state is set first because the cell is to go out on an open channel.
  circuit_n_chan_done(next, 1);
  EXPECT_EQ(next, circ_->base_.n_chan);
  EXPECT_EQ(nullptr, circ_->base_.n_hop);
  EXPECT_EQ(nullptr, circ_->base_.n_chan_create_cell);
  EXPECT_EQ(CIRCUIT_STATE_OPEN, circ_->base_.state);
  const cell_t cell = first_queued_out(&circ_->base_);
  EXPECT_EQ(CELL_CREATE2, cell.command);
  EXPECT_FALSE(circ_->base_.marked_for_close);
}

TEST_F(CircuitExtendTest, PendingChannelThatFailsClosesTheCircuit) {
  channel_t *next = next_;
  ASSERT_EQ(0, extend(good_request()));
  // A status of 0 reports failure, which marks the waiting circuit for closing.
  circuit_n_chan_done(next, 0);
  EXPECT_TRUE(circ_->base_.marked_for_close);
  EXPECT_EQ(END_CIRC_REASON_CHANNEL_CLOSED, circ_->base_.mark_reason);
}

TEST_F(CircuitExtendTest, ChannelToAnotherRelayLeavesTheCircuitWaiting) {
  channel_t *next = next_;
  ASSERT_EQ(0, extend(good_request()));
  channel_t *other = new_channel();
  const uint8_t other_id[DIGEST_LEN] = {3};
  channel_set_identity_digest(other, reinterpret_cast<const char *>(other_id),
                              nullptr);
  // Success is reported for a channel with another identity, so the waiting circuit must not take
  // it and must still be counted for its own.
  circuit_n_chan_done(other, 1);
  EXPECT_EQ(nullptr, circ_->base_.n_chan);
  EXPECT_EQ(CIRCUIT_STATE_CHAN_WAIT, circ_->base_.state);
  EXPECT_EQ(1, circuit_count_pending_on_channel(next));
}

}  // namespace
