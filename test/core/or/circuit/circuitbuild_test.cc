// Building origin circuits over in-memory channels, the test playing the
// relays: the first CREATE by the hop's keys, the reply completing the hop,
// opening, the wait for a channel, circuit ids on a channel and the texts
// of a path.
#include <cstring>
#include <memory>
#include <string>

#include "core/or/circuit_test_util.h"
#include "core/or/relay_onion_keys.h"
#include "core/crypto/onion_crypto.h"
#include "core/or/channel/cell_st.h"
#include "core/or/channel/cell_wire.h"
#include "core/or/circuit/circuitbuild.h"
#include "core/or/flow/congestion_control_common.h"
#include "core/or/flow/congestion_control_st.h"
#include "core/or/circuit/cpath_build_state_st.h"
#include "core/or/circuit/crypt_path_st.h"
#include "core/or/circuit/extend_info.h"
#include "core/or/circuit/extend_info_st.h"
#include "core/or/circuit/onion.h"
#include "core/or/flow/sendme.h"
#include "lib/ctime/di_ops.h"
#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/encoding/binascii.h"
#include "lib/log/ratelim.h"
#include "lib/net/address.h"

namespace {

// The same digest goes on the channel in SetUp, into each extend info and into the relay's keys.
// All three have to agree, or the circuit would ask for a different relay than the one that
// answers.
const uint8_t HOP_ID[DIGEST_LEN] = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
                                    7, 7, 7, 7, 7, 7, 7, 7, 7, 7};

std::string hex_id() {
  // Two hex digits for each of the 20 digest bytes plus the terminating NUL, 2 * 20 + 1 = 41.
  char hex[41];
  base16_encode(hex, sizeof(hex), reinterpret_cast<const char *>(HOP_ID),
                DIGEST_LEN);
  return std::string("$") + hex;
}

// One relay's handshake keys: the server side of what the client sends.
struct test_relay_t : relay_onion_keys_t {
  test_relay_t() : relay_onion_keys_t(HOP_ID, 0x33) {}

  // The hop's extend info at 93.184.216.34:9001: with our onion key when
  // NTOR, offering congestion control when CC.
  extend_info_t *extend_info(bool ntor, bool cc) const {
    // A public address on purpose: a private first hop is refused by default, which
    // PrivateFirstHopNeedsTheOption shows by overwriting this one.
    vek_addr_t addr;
    vek_addr_parse(&addr, "93.184.216.34");
    // The caller owns the result. A null onion key leaves the client nothing to run ntor with, so
    // it falls back to CREATE_FAST.
    extend_info_t *ei =
        extend_info_new("hop", HOP_ID, &ed, ntor ? &onion_pub : nullptr,
                        &addr, 9001, nullptr);
    // Both flags follow CC together, as the client negotiates congestion control inside the ntor
    // v3 handshake.
    ei->supports_ntor_v3 = cc;
    ei->exit_supports_congestion_control = cc;
    return ei;
  }

  // Answers the create cell CELL; the reply, or a cell of type 0.
  created_cell_t answer(const cell_t &cell, uint8_t *nonce_out) const {
    create_cell_t request;
    created_cell_t created;
    // Zeroed first so that the early return below hands back cell type 0, which a caller can tell
    // from a real reply.
    memset(&created, 0, sizeof(created));
    EXPECT_EQ(0, create_cell_parse(&request, &cell));
    circuit_params_t ns_params;
    memset(&ns_params, 0, sizeof(ns_params));
    // The relay is willing to do congestion control in each handshake, but only ntor v3 carries
    // the negotiation. The increment of 31 is what the client's hop must end up with.
    ns_params.cc_enabled = true;
    ns_params.sendme_inc_cells = 31;
    circuit_params_t params;
    uint8_t keys_out[ONION_KEYS_TMP_MAX];
    // Goes in as the capacity of keys_out, so it must be set before the call.
    size_t keys_len = sizeof(keys_out);
    const int len = onion_skin_server_handshake(
        request.handshake_type, request.onionskin, request.handshake_len,
        keys, &ns_params, created.reply, sizeof(created.reply), keys_out,
        &keys_len, nonce_out, &params);
    // The ASSERT macros return without a value and cannot be used in a function that returns one,
    // hence EXPECT followed by an explicit return.
    EXPECT_GT(len, 0);
    if (len <= 0)
      return created;
    // The reply type mirrors the request: CREATE_FAST gets CREATED_FAST, and the CREATE2 cells
    // that carry ntor and ntor v3 get CREATED2.
    created.cell_type = request.cell_type == CELL_CREATE_FAST
                            ? CELL_CREATED_FAST
                            : CELL_CREATED2;
    created.handshake_len = uint16_t(len);
    return created;
  }
};

class CircuitBuildTest : public CircuitTest {
 protected:
  void SetUp() override {
    CircuitTest::SetUp();
    first_hop_ = new_channel();
    // Makes our side pick circuit ids from the upper half, which OneHopOpensByEachHandshake checks
    // through the top bit.
    first_hop_->circ_id_type = CIRC_ID_TYPE_HIGHER;
    // Both callbacks accept whatever they are asked, so the channel fits the hop by its identity
    // alone, even when a test changes the address.
    first_hop_->matches_target = [](channel_t *, const vek_addr_t *) {
      return 1;
    };
    first_hop_->matches_extend_info = [](channel_t *, extend_info_t *) {
      return 1;
    };
    channel_set_identity_digest(first_hop_,
                                reinterpret_cast<const char *>(HOP_ID),
                                &relay_.ed);
  }

  // A circuit to the one hop EI, started on its channel.
  origin_circuit_t *start_one_hop(extend_info_t *ei) {
    // Takes ownership of EI and frees it whether or not the launch succeeds. A test that needs the
    // extend info again must pass a duplicate. The result is null when the launch is refused.
    origin_circuit_t *circ =
        circuit_establish_circuit(CIRCUIT_PURPOSE_C_GENERAL, ei,
                                  LAUNCH_ONEHOP_TUNNEL);
    extend_info_free(ei);
    return circ;
  }

  // The first cell CIRC queued toward its first hop.
  static cell_t queued_create(origin_circuit_t *circ) {
    // Only peeks at the head of the queue, so the cell stays queued. With an empty queue the
    // expectation fails and the zeroed cell is returned.
    cell_t cell;
    memset(&cell, 0, sizeof(cell));
    const packed_cell_t *packed = circ->base_.n_chan_cells.head;
    EXPECT_NE(nullptr, packed);
    // The last argument selects the wide, four-byte circuit id format; it has to match the
    // channel, or command and payload would be read from the wrong offsets.
    if (packed)
      cell_unpack(&cell, reinterpret_cast<const uint8_t *>(packed->body),
                  true);
    return cell;
  }

  log_capture logs_;
  test_relay_t relay_;
  channel_t *first_hop_ = nullptr;
};

TEST_F(CircuitBuildTest, OneHopOpensByEachHandshake) {
  struct handshake_case_t {
    const char *name;
    bool ntor_key;
    bool cc;
    uint8_t cell_type;
    uint16_t handshake_type;
  };
  // The onion key decides between CREATE_FAST and CREATE2, and the congestion control flag then
  // decides between ntor and ntor v3. The cell type alone cannot tell the last two apart, so the
  // handshake type is listed as well.
  const handshake_case_t cases[] = {
      {"no onion key: CREATE_FAST", false, false, CELL_CREATE_FAST,
       ONION_HANDSHAKE_TYPE_FAST},
      {"onion key: ntor", true, false, CELL_CREATE2, ONION_HANDSHAKE_TYPE_NTOR},
      {"congestion control: ntor v3", true, true, CELL_CREATE2,
       ONION_HANDSHAKE_TYPE_NTOR_V3},
  };
  for (const handshake_case_t &c : cases) {
    SCOPED_TRACE(c.name);
    origin_circuit_t *circ =
        start_one_hop(relay_.extend_info(c.ntor_key, c.cc));
    ASSERT_NE(nullptr, circ);
    EXPECT_EQ(first_hop_, circ->base_.n_chan);
    // The channel is already open, so the launch skips the waiting state and queues the create
    // cell at once.
    EXPECT_EQ(CIRCUIT_STATE_BUILDING, circ->base_.state);
    EXPECT_EQ(CPATH_STATE_AWAITING_KEYS, circ->cpath->state);
    EXPECT_TRUE(circ->base_.n_circ_id & 0x80000000u);

    const cell_t cell = queued_create(circ);
    EXPECT_EQ(c.cell_type, cell.command);
    EXPECT_EQ(circ->base_.n_circ_id, cell.circ_id);
    create_cell_t request;
    ASSERT_EQ(0, create_cell_parse(&request, &cell));
    EXPECT_EQ(c.handshake_type, request.handshake_type);

    // Relay and client each derive this nonce from the handshake's key material, so equal nonces
    // show that both ended with the same secrets.
    uint8_t relay_nonce[DIGEST_LEN];
    const created_cell_t reply = relay_.answer(cell, relay_nonce);
    // The channel is shared by all passes of the loop and its counter keeps growing, so the check
    // is on the difference.
    const uint64_t first_hops_before = first_hop_->n_first_hops_completed;
    // Opens the hop only. The circuit itself stays in the building state until
    // circuit_send_next_onion_skin finds no hop left to extend to.
    ASSERT_EQ(0, circuit_finish_handshake(circ, &reply));
    EXPECT_EQ(CPATH_STATE_OPEN, circ->cpath->state);
    EXPECT_EQ(0, memcmp(relay_nonce, circ->cpath->rend_circ_nonce,
                        DIGEST_LEN));
    EXPECT_EQ(first_hops_before + 1, first_hop_->n_first_hops_completed);
    // Only a hop that agreed on congestion control gets a state, with the
    // relay's increment; the others keep their SENDME windows.
    const congestion_control_t *cc = circ->cpath->ccontrol;
    EXPECT_EQ(c.cc, cc != nullptr);
    if (cc) {
      // 31 is the value the relay put in its parameters, so it must have travelled back in the
      // reply. The window of 124 cells is 4 * 31, still whole because no data has been packaged.
      EXPECT_EQ(31, cc->sendme_inc);
      EXPECT_EQ(124, congestion_control_get_package_window(&circ->base_,
                                                           circ->cpath));
    } else {
      EXPECT_EQ(CIRCWINDOW_START, congestion_control_get_package_window(
                                      &circ->base_, circ->cpath));
    }

    // With its single hop open there is nothing to send, so this call declares the circuit open
    // instead.
    ASSERT_EQ(0, circuit_send_next_onion_skin(circ));
    EXPECT_EQ(CIRCUIT_STATE_OPEN, circ->base_.state);
    EXPECT_TRUE(circ->opened_once);
    EXPECT_TRUE(logs_.has("circuit built!"));
    // Marking only flags the circuit; the second call frees it, and circ must not be touched
    // afterwards. The next pass then starts without a leftover circuit.
    circuit_mark_for_close(&circ->base_, END_CIRC_REASON_FINISHED);
    circuit_close_all_marked();
  }
}

TEST_F(CircuitBuildTest, MeasurementCircuitClosesOnceBuilt) {
  extend_info_t *ei = relay_.extend_info(false, false);
  origin_circuit_t *circ = circuit_establish_circuit(
      CIRCUIT_PURPOSE_C_MEASURE_TIMEOUT, ei, LAUNCH_ONEHOP_TUNNEL);
  extend_info_free(ei);
  ASSERT_NE(nullptr, circ);
  uint8_t nonce[DIGEST_LEN];
  const created_cell_t reply = relay_.answer(queued_create(circ), nonce);
  ASSERT_EQ(0, circuit_finish_handshake(circ, &reply));
  // Success is still returned for a measurement circuit: building it was the whole purpose, so it
  // is marked with the reason FINISHED rather than an error. It can still be read here because
  // marked circuits are freed later.
  ASSERT_EQ(0, circuit_send_next_onion_skin(circ));
  EXPECT_TRUE(circ->base_.marked_for_close);
  EXPECT_EQ(END_CIRC_REASON_FINISHED, circ->base_.mark_orig_reason);
}

TEST_F(CircuitBuildTest, SpoiledReplyFailsTheHop) {
  origin_circuit_t *circ = start_one_hop(relay_.extend_info(true, false));
  ASSERT_NE(nullptr, circ);
  uint8_t nonce[DIGEST_LEN];
  created_cell_t reply = relay_.answer(queued_create(circ), nonce);
  // An ntor reply is a 32-byte public key followed by a 32-byte authenticator, so byte 40 is the
  // authenticator's byte 8. Flipping one bit leaves the key intact and makes only the verification
  // fail.
  reply.reply[40] ^= 1;  // inside the authenticator
  EXPECT_EQ(-END_CIRC_REASON_VEKPROTOCOL, circuit_finish_handshake(circ, &reply));
  // The failed reply leaves the hop without keys; closing the circuit is up to the caller, who
  // gets the negated reason.
  EXPECT_EQ(CPATH_STATE_AWAITING_KEYS, circ->cpath->state);
}

TEST_F(CircuitBuildTest, ReplyAfterTheLastHopIsAProtocolError) {
  origin_circuit_t *circ = start_one_hop(relay_.extend_info(false, false));
  ASSERT_NE(nullptr, circ);
  uint8_t nonce[DIGEST_LEN];
  const created_cell_t reply = relay_.answer(queued_create(circ), nonce);
  ASSERT_EQ(0, circuit_finish_handshake(circ, &reply));
  // The first reply opened the only hop, so the same reply again finds no hop awaiting keys.
  EXPECT_EQ(-END_CIRC_REASON_VEKPROTOCOL,
            circuit_finish_handshake(circ, &reply));
  EXPECT_TRUE(logs_.has("got extended when circ already built? Closing."));
}

TEST_F(CircuitBuildTest, WithoutAnExitThereIsNoPath) {
  EXPECT_EQ(nullptr, circuit_establish_circuit(CIRCUIT_PURPOSE_C_GENERAL,
                                               nullptr, 0));
  // A null start searches from the beginning of the circuit list. The null result above does not
  // show what became of the half-made circuit, so this looks for it.
  origin_circuit_t *circ = circuit_get_next_by_purpose(
      nullptr, CIRCUIT_PURPOSE_C_GENERAL);
  EXPECT_EQ(nullptr, circ);  // marked for close, so not found
}

TEST_F(CircuitBuildTest, PrivateFirstHopNeedsTheOption) {
  extend_info_t *ei = relay_.extend_info(false, false);
  vek_addr_parse(&ei->orports[0].addr, "10.1.2.3");
  // start_one_hop frees what it is given, and ei is needed again below, hence the duplicate.
  EXPECT_EQ(nullptr, start_one_hop(extend_info_dup(ei)));
  EXPECT_TRUE(
      logs_.has("Client asked me to connect directly to a private address"));

  // The second launch uses the same extend info, so the option is the only thing that changed.
  options_.get()->ExtendAllowPrivateAddresses = 1;
  EXPECT_NE(nullptr, start_one_hop(ei));
}

TEST_F(CircuitBuildTest, WaitsForItsChannelThenSendsCreate) {
  // An opening channel can be found for the hop but cannot carry cells yet, so the circuit has to
  // wait for it.
  first_hop_->state = CHANNEL_STATE_OPENING;
  origin_circuit_t *circ = start_one_hop(relay_.extend_info(false, false));
  ASSERT_NE(nullptr, circ);
  EXPECT_EQ(CIRCUIT_STATE_CHAN_WAIT, circ->base_.state);
  // While waiting, the circuit remembers its target in n_hop and has no n_chan; once attached it
  // is the other way round. The hop stays closed because no create cell has gone out.
  EXPECT_EQ(nullptr, circ->base_.n_chan);
  EXPECT_NE(nullptr, circ->base_.n_hop);
  EXPECT_EQ(CPATH_STATE_CLOSED, circ->cpath->state);

  first_hop_->state = CHANNEL_STATE_OPEN;
  // Status 1 reports success: the waiting circuit is attached to the channel and its delayed
  // create cell is queued. No link handshake runs here, so the test sets the state and makes the
  // call itself.
  circuit_n_chan_done(first_hop_, 1);
  EXPECT_EQ(first_hop_, circ->base_.n_chan);
  EXPECT_EQ(nullptr, circ->base_.n_hop);
  EXPECT_EQ(CIRCUIT_STATE_BUILDING, circ->base_.state);
  EXPECT_EQ(CELL_CREATE_FAST, queued_create(circ).command);
}

TEST_F(CircuitBuildTest, FailedChannelClosesTheWaitingCircuit) {
  first_hop_->state = CHANNEL_STATE_OPENING;
  origin_circuit_t *circ = start_one_hop(relay_.extend_info(false, false));
  ASSERT_NE(nullptr, circ);
  // Status 0 reports that the connection failed, so the circuits waiting for it are marked for
  // close.
  circuit_n_chan_done(first_hop_, 0);
  EXPECT_TRUE(circ->base_.marked_for_close);
  EXPECT_EQ(END_CIRC_REASON_CHANNEL_CLOSED, circ->base_.mark_orig_reason);
}

TEST_F(CircuitBuildTest, PathTexts) {
  // Two hops by hand: the first open, the second not yet reached.
  origin_circuit_t *circ =
      origin_circuit_init(CIRCUIT_PURPOSE_C_GENERAL, 0);
  extend_info_t *ei = relay_.extend_info(false, false);
  // Each append copies the extend info and raises desired_path_len by one, so the same ei can
  // serve twice, is still ours to free, and the length goes from 0 to 2.
  circuit_append_new_exit(circ, ei);
  circuit_append_new_exit(circ, ei);
  extend_info_free(ei);
  EXPECT_EQ(2, circ->build_state->desired_path_len);
  circ->cpath->state = CPATH_STATE_OPEN;

  struct text_case_t {
    const char *name;
    // A plain function pointer; the lambdas below convert to it because they capture nothing.
    char *(*make)(const origin_circuit_t *);
    std::string expected;
  };
  const std::string id = hex_id();
  // The short and controller texts stop at the first hop that is not open, so they name one hop
  // out of two. The verbose text lists both with their states, and the last "hop" in its heading
  // is the relay's nickname.
  const text_case_t cases[] = {
      {"short", [](const origin_circuit_t *c) {
         return circuit_list_path(c, false);
       },
       id},
      {"verbose", [](const origin_circuit_t *c) {
         return circuit_list_path(c, true);
       },
       "exit circ (length 2, last hop hop): " + id + "(open) " + id +
           "(closed)"},
      {"controller", circuit_list_path_for_controller, id + "~hop"},
  };
  for (const text_case_t &c : cases) {
    SCOPED_TRACE(c.name);
    char *text = c.make(circ);
    EXPECT_EQ(c.expected, text);
    // The text is allocated for the caller, who must free it.
    vek_free_(text);
  }
}

class CircIdTest : public CircuitTest {};

TEST_F(CircIdTest, IdsComeFromOurHalf) {
  // SPACE is the size of one half of the id range and TOP_BIT the value that marks the upper half,
  // 0 for the lower.
  struct half_case_t {
    const char *name;
    bool wide;
    circ_id_type_t type;
    uint32_t top_bit;
    uint32_t space;
  };
  const half_case_t cases[] = {
      {"wide, higher", true, CIRC_ID_TYPE_HIGHER, 1u << 31, 1u << 31},
      {"wide, lower", true, CIRC_ID_TYPE_LOWER, 0, 1u << 31},
      {"narrow, higher", false, CIRC_ID_TYPE_HIGHER, 1u << 15, 1u << 15},
      {"narrow, lower", false, CIRC_ID_TYPE_LOWER, 0, 1u << 15},
  };
  for (const half_case_t &c : cases) {
    SCOPED_TRACE(c.name);
    channel_t *chan = new_channel();
    chan->wide_circ_ids = c.wide;
    chan->circ_id_type = c.type;
    // Ids are picked at random, so many draws are needed to make a stray one likely to show.
    for (int i = 0; i < 2000; ++i) {
      const uint32_t id = get_unique_circ_id_by_chan(chan);
      // The mask keeps everything above the low part. For a narrow channel, space 0x8000 gives
      // ~0x7fff: id 0x8001 leaves 0x8000 and passes for the higher half, while an id beyond 16
      // bits would leave extra bits and fail.
      ASSERT_EQ(c.top_bit, id & ~(c.space - 1)) << id;
      // The low part may not be zero either; on the lower half that would be id 0, the value that
      // reports failure.
      ASSERT_NE(0u, id & (c.space - 1)) << id;
    }
  }
}

TEST_F(CircIdTest, NoIdForAChannelThatMayNotCreate) {
  log_capture logs;
  channel_t *chan = new_channel();
  chan->circ_id_type = CIRC_ID_TYPE_NEITHER;
  EXPECT_EQ(0u, get_unique_circ_id_by_chan(chan));
  EXPECT_TRUE(logs.has("Trying to pick a circuit ID for a connection from a "
                       "client with no identity."));
}

TEST_F(CircIdTest, ExhaustedSpaceFailsAndWarnsOncePerHour) {
  log_capture logs;
  channel_t *chan = new_channel();
  chan->wide_circ_ids = 0;
  chan->circ_id_type = CIRC_ID_TYPE_LOWER;
  // A fresh limiter, so the first warning is let through and the next only after 3600 seconds.
  chan->last_warned_circ_ids_exhausted = ratelim_init(3600);
  // Marks the whole lower half of the narrow range, 1 to 0x7fff, which is 32767 ids; 0 is left out
  // as it is never a valid id.
  for (uint32_t id = 1; id < 0x8000; ++id)
    channel_mark_circid_unusable(chan, id);
  EXPECT_EQ(0u, get_unique_circ_id_by_chan(chan));
  EXPECT_EQ(0u, get_unique_circ_id_by_chan(chan));
  // Both calls failed, but the second fell within the hour and was silent.
  EXPECT_EQ(1, logs.count("No unused circIDs found on channel without wide "
                          "circID support"));
  // The message counts 64, not the 32767 ids marked: the picker gives up after a limited number of
  // tries instead of scanning the range.
  EXPECT_TRUE(logs.has("and 64 with pending destroy cells"));

  // One second past the limiter's interval, so the next failure warns again and the total becomes
  // 2.
  update_approx_time(approx_time() + 3601);
  EXPECT_EQ(0u, get_unique_circ_id_by_chan(chan));
  EXPECT_EQ(2, logs.count("No unused circIDs found"));
}

}  // namespace
