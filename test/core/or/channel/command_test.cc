// The cell dispatcher over in-memory channels: which cells start circuits,
// which are answered with a DESTROY, which close a circuit and with what
// reason, and which are dropped.
#include <cstring>
#include <optional>
#include <string>

#include "core/or/circuit_test_util.h"
#include "core/mainloop/cpuworker.h"
#include "core/mainloop/cpuworker_fixture.h"
#include "feature/relay/onion_queue.h"
#include "core/mainloop/cell_stats.h"
#include "core/crypto/relay_crypto.h"
#include "core/or/relay/cell_queue_st.h"
#include "core/or/channel/cell_st.h"
#include "core/or/channel/command.h"
#include "core/or/dos/dos.h"
#include "core/or/dos/dos_internal.h"
#include "core/or/circuit/crypt_path.h"
#include "core/or/circuit/crypt_path_st.h"
#include "core/or/circuit/extend_info.h"
#include "core/or/circuit/onion.h"
#include "core/or/relay/relay.h"
#include "feature/stats/clientmap_entry_st.h"
#include "feature/stats/geoip_stats.h"

namespace {

// Key material of one vek1 relay crypto.
constexpr size_t CREATE_FAST_KEYS_LEN = 72;

// What became of a cell: nothing visible, a DESTROY queued on the
// channel, a circuit marked for close, or a circuit left open.
enum class fate_t { dropped, destroy, marked, open };

// Equality is defaulted, so a table row matches only when fate and reason both agree.
struct outcome_t {
  fate_t fate;
  int reason;  // of the DESTROY or the mark; 0 otherwise
  bool operator==(const outcome_t &) const = default;
};

// The names are indexed by the enum's value, so their order has to follow fate_t; an outcome of
// {fate_t::marked, 3} prints as "marked 3".
std::string describe(const outcome_t &o) {
  static const char *const names[] = {"dropped", "destroy", "marked", "open"};
  return std::string(names[int(o.fate)]) + " " + std::to_string(o.reason);
}

constexpr outcome_t DROPPED{fate_t::dropped, 0};
constexpr outcome_t OPEN{fate_t::open, 0};
constexpr outcome_t destroy(int reason) { return {fate_t::destroy, reason}; }
constexpr outcome_t marked(int reason) { return {fate_t::marked, reason}; }

// The reason of the DESTROY queued for ID on CHAN, if any.
std::optional<int> queued_destroy(channel_t *chan, uint32_t id) {
  // The mux reports its destroy queue through the out parameter. If that stays null, the loop
  // below has nothing to walk and the answer is nullopt.
  destroy_cell_queue_t *queue = nullptr;
  circuitmux_get_first_active_circuit(chan->cmux, &queue);
  for (destroy_cell_t *d = queue ? queue->head : nullptr; d; d = d->next) {
    if (d->circid == id)
      return d->reason;
  }
  return std::nullopt;
}

// The queued DESTROY is looked for first because a refused CREATE need not leave a circuit, and
// the lookup alone would then call it dropped. The lookup includes marked circuits for a like
// reason: without them a closed circuit would also read as dropped.
outcome_t outcome_of(channel_t *chan, uint32_t id) {
  if (std::optional<int> reason = queued_destroy(chan, id))
    return destroy(*reason);
  circuit_t *circ = circuit_get_by_circid_channel_even_if_marked(id, chan);
  if (!circ)
    return DROPPED;
  return circ->marked_for_close ? marked(circ->mark_reason) : OPEN;
}

// Zeroing the whole struct gives the payload a known value, so callers set only the bytes their
// case depends on.
cell_t make_cell(uint8_t command, uint32_t id) {
  cell_t cell;
  memset(&cell, 0, sizeof(cell));
  cell.command = command;
  cell.circ_id = id;
  return cell;
}

// A CREATE2 asking for handshake TYPE with LEN bytes of onion skin.
cell_t make_create2(uint32_t id, uint16_t type, uint16_t len) {
  // Both header fields are big-endian: type 0 with length 186 becomes 00 00 00 ba.
  cell_t cell = make_cell(CELL_CREATE2, id);
  cell.payload[0] = uint8_t(type >> 8);
  cell.payload[1] = uint8_t(type);
  cell.payload[2] = uint8_t(len >> 8);
  cell.payload[3] = uint8_t(len);
  // The filler runs to the end of the payload whatever LEN claims, so an over-long request differs
  // from an acceptable one only in its header.
  memset(cell.payload + 4, 0x5a, CELL_PAYLOAD_SIZE - 4);
  return cell;
}

// Fixture for cells arriving on chan_, a channel the peer opened to us as a relay. Our side owns
// the lower half of the ids there, so 0x80000001 is an id the peer may pick and 0x1 is not. Tests
// that need a next hop add a second channel themselves.
class CommandTest : public CircuitTest {
 protected:
  void SetUp() override {
    CircuitTest::SetUp();
    ensure_event_base();
    ASSERT_EQ(0, cpuworker_init());
    // Without an ORPort even a good ntor request is answered with a DESTROY, as the "not a relay"
    // row shows.
    options_.get()->ORPort_set = 1;
    chan_ = new_channel();
    channel_mark_incoming(chan_);
    chan_->circ_id_type = CIRC_ID_TYPE_LOWER;
  }
  void TearDown() override {
    // Teardown runs in the reverse of SetUp: pending onion skins and workers go while the base
    // fixture's state still exists.
    clear_pending_onions();
    cpuworker_free_all();
    CircuitTest::TearDown();
  }
  // The cell comes by value so that tests can pass a temporary, whose address the dispatcher
  // needs. The id is then read from this copy to find out what happened on chan_.
  outcome_t dispatch(cell_t cell) {
    command_process_cell(chan_, &cell);
    return outcome_of(chan_, cell.circ_id);
  }
  // An origin circuit, or a relay circuit coming from chan_ with P_ID.
  circuit_t *new_circuit(bool origin, uint32_t p_id) {
    // P_ID plays no part for an origin circuit, which has no previous hop.
    if (origin)
      return &new_origin()->base_;
    or_circuit_t *relay = or_circuit_new(p_id, chan_);
    relay->base_.purpose = CIRCUIT_PURPOSE_OR_RELAY;
    // Keyed as its CREATE left it: answers go back through its layer.
    uint8_t keys[72] = {4, 5, 6};
    // EXPECT rather than ASSERT, because a fatal gtest assertion cannot be used in a function that
    // returns a value.
    EXPECT_EQ(0, relay_crypto_init(RELAY_CRYPTO_ALG_VEK1, &relay->crypto,
                                   keys, sizeof(keys)));
    return &relay->base_;
  }
  channel_t *chan_ = nullptr;
};

// A relay has its ORPort set, a bridge has BridgeRelay set as well, and a client has neither;
// CreateCells turns the role into those options.
enum class role_t { relay, bridge, client };
enum class body_t { ntor, tap, overlong, fast, legacy_create };

struct create_row_t {
  const char *name;
  body_t body;
  uint32_t id;
  role_t role;
  // True leaves out channel_mark_incoming(), so the channel counts as one this side opened.
  bool outgoing;
  // Decides which bit splits the id space: bit 31 when wide, bit 15 when narrow.
  bool wide;
  // The half this side picks from. A CREATE from the peer has to use the other one; with NEITHER
  // even the low id 1 passes.
  circ_id_type_t our_half;
  outcome_t expect;
};

cell_t create_cell_of(body_t body, uint32_t id) {
  switch (body) {
    case body_t::ntor:
      return make_create2(id, 2, NTOR_ONIONSKIN_HANDSHAKE_LEN);
    case body_t::tap:
      return make_create2(id, 0, 186);
    case body_t::overlong:
      // One past the limit, with the same handshake type as the good request, so the length alone
      // is at fault.
      return make_create2(id, 2, CREATE2_MAX_HANDSHAKE_LEN + 1);
    case body_t::fast:
      return make_cell(CELL_CREATE_FAST, id);
    case body_t::legacy_create:
      return make_cell(CELL_CREATE, id);
  }
  // Reached only by a value outside body_t, since the switch returns for each enumerator. PADDING
  // starts no circuit and moves no create counter, so such a row would fail.
  return make_cell(CELL_PADDING, id);
}

using enum role_t;
using enum body_t;
constexpr auto LOWER = CIRC_ID_TYPE_LOWER;
constexpr auto HIGHER = CIRC_ID_TYPE_HIGHER;
constexpr auto NEITHER = CIRC_ID_TYPE_NEITHER;

// Accepted CREATEs leave their circuit open: an ntor request waits for a
// worker, CREATE_FAST is answered at once.
constexpr outcome_t HANDED_OFF = OPEN;
// Both names have the same value, so the table cannot tell a waiting request from an answered one;
// they only tell the reader which path is meant.
constexpr outcome_t FAST_ANSWERED = OPEN;

// The id 0x8001 shows why width matters. On a narrow channel its bit 15 is the top bit, so it lies
// in the high half; on a wide one bit 31 is clear, so it lies in the low half. Refusals take two
// forms: a wrong half or a wrong role ends as a queued DESTROY, while an over-long request or an
// old handshake gets a circuit that is then marked.
const create_row_t CREATE_ROWS[] = {
    {"ntor from the peer's half, wide", ntor, 0x80000001u, relay, false,
     true, LOWER, HANDED_OFF},
    {"ntor from our half, wide", ntor, 0x00008001u, relay, false, true,
     LOWER, destroy(END_CIRC_REASON_VEKPROTOCOL)},
    {"ntor from the peer's half, narrow", ntor, 0x8001, relay, false, false,
     LOWER, HANDED_OFF},
    {"ntor from our half, narrow", ntor, 0x0001, relay, false, false, LOWER,
     destroy(END_CIRC_REASON_VEKPROTOCOL)},
    {"ntor from our half when we are higher", ntor, 0x8001, relay, false,
     false, HIGHER, destroy(END_CIRC_REASON_VEKPROTOCOL)},
    {"low id when we are higher", ntor, 0x0001, relay, false, false, HIGHER,
     HANDED_OFF},
    {"either half when we pick from neither", ntor, 0x0001, relay, false,
     false, NEITHER, HANDED_OFF},
    {"zero id", ntor, 0, relay, false, true, LOWER, DROPPED},
    {"create_fast", fast, 0x80000002u, relay, false, true, LOWER,
     FAST_ANSWERED},
    {"TAP in a CREATE2", tap, 0x80000003u, relay, false, true, LOWER,
     marked(END_CIRC_REASON_VEKPROTOCOL)},
    {"over-long CREATE2", overlong, 0x80000004u, relay, false, true, LOWER,
     marked(END_CIRC_REASON_VEKPROTOCOL)},
    {"old CREATE", legacy_create, 0x80000005u, relay, false, true, LOWER,
     marked(END_CIRC_REASON_VEKPROTOCOL)},
    {"not a relay", ntor, 0x80000001u, client, false, true, LOWER,
     destroy(END_CIRC_REASON_VEKPROTOCOL)},
    {"bridge, channel it opened", ntor, 0x80000001u, bridge, true, true,
     LOWER, destroy(END_CIRC_REASON_VEKPROTOCOL)},
    {"bridge, channel opened by the peer", ntor, 0x80000001u, bridge, false,
     true, LOWER, HANDED_OFF},
    {"public relay, channel it opened", ntor, 0x80000001u, relay, true, true,
     LOWER, HANDED_OFF},
};

TEST_F(CommandTest, CreateCells) {
  for (const create_row_t &row : CREATE_ROWS) {
    SCOPED_TRACE(row.name);
    // A fresh channel for each row lets ids repeat, as 0x80000001 does, without an earlier row's
    // circuit turning the id into a known one.
    channel_t *chan = new_channel();
    chan->wide_circ_ids = row.wide;
    chan->circ_id_type = row.our_half;
    if (!row.outgoing)
      channel_mark_incoming(chan);
    // Both options are written on each pass because they outlive the row; the client row would
    // otherwise leave the rows after it without an ORPort.
    options_.get()->ORPort_set = row.role != client;
    options_.get()->BridgeRelay = row.role == bridge;
    const uint64_t counted = stats_n_create_cells_processed;

    cell_t cell = create_cell_of(row.body, row.id);
    command_process_cell(chan, &cell);
    const outcome_t got = outcome_of(chan, row.id);
    EXPECT_EQ(row.expect, got) << describe(got);
    // The counter goes up by one for each row, including the refused ones and the one with a zero
    // id: it counts cells that arrive, not circuits that are made.
    EXPECT_EQ(counted + 1, stats_n_create_cells_processed);
    if (got.fate == fate_t::marked) {
      circuit_t *circ =
          circuit_get_by_circid_channel_even_if_marked(row.id, chan);
      EXPECT_EQ(CIRCUIT_PURPOSE_OR_RELAY, circ->purpose);
      // Only the TAP, over-long and old CREATE rows end marked, so the flag has to be clear in
      // each of them.
      EXPECT_EQ(row.body == fast, TO_OR_CIRCUIT(circ)->used_create_fast);
      assert_circuit_ok(circ);
    }
  }
}

// The circuit-creation defence as the dispatcher applies it: a client
// address that empties its bucket is refused with RESOURCELIMIT.
TEST_F(CommandTest, CreateFloodFromAClient) {
  // A burst of 5 sets the size of the bucket, which is why ids ending in 1 to 4 pass below and the
  // one ending in 5 is the first refusal.
  dos_params.cc_enabled = 1;
  dos_params.cc_circuit_rate = 1;
  dos_params.cc_circuit_burst = 5;
  dos_params.cc_min_concurrent_conn = 1;
  dos_params.cc_defense_type = DOS_CC_DEFENSE_REFUSE_CELL;
  dos_params.cc_defense_time_period = 3600;
  // Each call yields the same fixed address, so all the cells of this test are charged to one
  // client.
  chan_->get_remote_addr = [](const channel_t *, vek_addr_t *out) {
    return vek_addr_parse(out, "198.51.100.9") == AF_INET ? 1 : 0;
  };
  channel_mark_client(chan_);
  vek_addr_t addr;
  ASSERT_EQ(1, chan_->get_remote_addr(chan_, &addr));
  // The address has to be noted before the lookup that follows, which relies on an entry being
  // there for it.
  geoip_note_client_seen(GEOIP_CLIENT_CONNECT, &addr, nullptr, approx_time());
  // Set by hand to reach cc_min_concurrent_conn, as the test opens no real connection from this
  // address.
  geoip_lookup_client(&addr, nullptr, GEOIP_CLIENT_CONNECT)
      ->dos_stats.concurrent_count = 1;
  const uint64_t rejected = dos_get_num_cc_rejected();
  // The fifth empties the bucket, marks the address and is refused.
  for (uint32_t id = 0x80000001u; id <= 0x80000004u; ++id)
    EXPECT_EQ(OPEN, dispatch(create_cell_of(body_t::fast, id))) << id;
  EXPECT_EQ(destroy(END_CIRC_REASON_RESOURCELIMIT),
            dispatch(create_cell_of(body_t::fast, 0x80000005u)));
  // Later ones too (their DESTROYs queue behind the first).
  for (uint32_t id = 0x80000006u; id <= 0x8000000au; ++id) {
    // The outcome is not compared here; the missing circuit and the refusal count after the loop
    // carry the check.
    dispatch(create_cell_of(body_t::fast, id));
    EXPECT_EQ(nullptr, circuit_get_by_circid_channel_even_if_marked(id, chan_));
  }
  // One refusal for the fifth cell and five for the ids ending in 6 to a make six.
  EXPECT_EQ(rejected + 6, dos_get_num_cc_rejected());
  // The client entries and the parameters are global, so they are cleared here to keep the defence
  // from acting in later tests.
  geoip_stats_free_all();
  dos_params = dos_params_t{};
}

TEST_F(CommandTest, CreateLogLines) {
  // Captured lines add up over the three cells, so each check looks for text that belongs to one
  // kind of refusal.
  log_capture logs;
  dispatch(create_cell_of(tap, 0x80000001u));
  EXPECT_TRUE(logs.has("Bogus/unrecognized create cell; closing."));
  dispatch(create_cell_of(ntor, 0));
  EXPECT_TRUE(logs.has("with zero circID;  ignoring."));
  // Id 1 lies in our own half, because SetUp() made chan_ LOWER.
  dispatch(create_cell_of(ntor, 0x1));
  EXPECT_TRUE(logs.has("Received create cell with unexpected circ_id 1."));
}

TEST_F(CommandTest, CreateForAKnownIdLeavesTheCircuitAlone) {
  or_circuit_t *circ = or_circuit_new(0x80000007u, chan_);
  circ->base_.purpose = CIRCUIT_PURPOSE_OR_RELAY;
  log_capture logs;
  // OPEN describes the circuit that was already there, since outcome_of() finds it under the same
  // id. The count of one on chan_ below is what shows that no second circuit was added.
  EXPECT_EQ(OPEN, dispatch(create_cell_of(ntor, 0x80000007u)));
  EXPECT_TRUE(logs.has("for known circ. Dropping (age"));
  EXPECT_EQ(0, circ->base_.marked_for_close);
  EXPECT_EQ(1, chan_->num_p_circuits);

  // An id held only while its DESTROY is queued is refused alike.
  channel_send_destroy(0x80000008u, chan_, END_CIRC_REASON_FINISHED);
  // The result is ignored because outcome_of() could report the DESTROY this test has just queued;
  // the missing circuit and the log line are the evidence instead.
  dispatch(create_cell_of(ntor, 0x80000008u));
  EXPECT_EQ(nullptr, circuit_get_by_circid_channel_even_if_marked(0x80000008u,
                                                                  chan_));
  // Two in all, as one capture spans both halves: one line for the live circuit's id and one for
  // the id held by its DESTROY.
  EXPECT_EQ(2, logs.count("for known circ. Dropping (age"));
}

TEST_F(CommandTest, LinkCellsAreNotDispatched) {
  const uint8_t commands[] = {CELL_PADDING, CELL_VERSIONS, CELL_NETINFO,
                              CELL_PADDING_NEGOTIATE, 200};
  // One sum covers the four kinds of counted cell, so a cell taken down one of those paths would
  // show in the comparison after the loop.
  const uint64_t before = stats_n_create_cells_processed +
                          stats_n_created_cells_processed +
                          stats_n_relay_cells_processed +
                          stats_n_destroy_cells_processed;
  for (uint8_t command : commands) {
    // The cast makes the trace print a number; a uint8_t would be written as a character.
    SCOPED_TRACE(int(command));
    log_capture logs;
    EXPECT_EQ(DROPPED, dispatch(make_cell(command, 0x80000001u)));
    EXPECT_TRUE(logs.has(LOG_INFO, "Cell of unknown or unexpected type (" +
                                       std::to_string(command) +
                                       ") received.  Dropping."));
  }
  EXPECT_EQ(before, stats_n_create_cells_processed +
                        stats_n_created_cells_processed +
                        stats_n_relay_cells_processed +
                        stats_n_destroy_cells_processed);
}

// A CREATED2 answering a CREATE2 we sent on CHAN with ID.
cell_t make_created2(uint32_t id, uint16_t len) {
  // Unlike a CREATE2, this has no handshake type in front: the length comes first, so 64 becomes
  // 00 40.
  cell_t cell = make_cell(CELL_CREATED2, id);
  cell.payload[0] = uint8_t(len >> 8);
  cell.payload[1] = uint8_t(len);
  return cell;
}

TEST_F(CommandTest, CreatedCells) {
  channel_t *next = new_channel();
  struct row_t {
    const char *name;
    bool origin;
    // When true, the cell arrives on chan_, the side the circuit came from, where no CREATED is
    // expected.
    bool on_previous_hop;
    cell_t cell;
    outcome_t expect;
  };
  const row_t rows[] = {
      // Relayed back as EXTENDED2; the send itself is the relay layer's.
      {"relay circuit, CREATED2", false, false, make_created2(5, 64), OPEN},
      // Only CREATED2 fits an EXTENDED2 body.
      {"relay circuit, CREATED_FAST", false, false,
       make_cell(CELL_CREATED_FAST, 5), marked(END_CIRC_REASON_VEKPROTOCOL)},
      {"relay circuit, old CREATED", false, false, make_cell(CELL_CREATED, 5),
       marked(END_CIRC_REASON_VEKPROTOCOL)},
      {"relay circuit, over-long CREATED2", false, false,
       make_created2(5, CREATED2_MAX_HANDSHAKE_LEN + 1),
       marked(END_CIRC_REASON_VEKPROTOCOL)},
      {"from the previous hop", false, true, make_created2(5, 64),
       marked(END_CIRC_REASON_VEKPROTOCOL)},
      // No hop of ours waits for keys yet.
      {"origin circuit", true, false, make_created2(5, 64),
       marked(END_CIRC_REASON_VEKPROTOCOL)},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    // Id 5 goes on whichever channel the cell will use. Normally that is next, with 9 on chan_; in
    // the previous-hop row the circuit has 5 on chan_ and 6 on next, so the cell does find it, but
    // from the wrong side.
    circuit_t *circ = new_circuit(row.origin, row.on_previous_hop ? 5 : 9);
    circuit_set_n_circid_chan(circ, row.on_previous_hop ? 6 : 5, next);
    // The rows are const and the dispatcher is handed a mutable cell, hence the copy.
    cell_t cell = row.cell;
    command_process_cell(row.on_previous_hop ? chan_ : next, &cell);
    // The circuit is read directly, not through outcome_of(), because the rows expect
    // mark_orig_reason. Marking does not free the circuit, so the pointer still holds here.
    const outcome_t got = {
        circ->marked_for_close ? fate_t::marked : fate_t::open,
        circ->marked_for_close ? circ->mark_orig_reason : 0};
    EXPECT_EQ(row.expect, got) << describe(got);
    // Freed after each row, because the rows reuse the same ids on the same two channels.
    circuit_free_all();
  }
  log_capture logs;
  cell_t unknown = make_created2(77, 64);
  command_process_cell(next, &unknown);
  EXPECT_TRUE(logs.has(LOG_INFO, "(circID 77) unknown circ"));
}

// Fixture with one open relay circuit between two channels: id 0x80000001 on chan_, toward the
// client, and 0x11 on next_, toward the next hop. The channel a cell is delivered on therefore
// decides its direction.
class RelayCellTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    next_ = new_channel();
    circ_ = or_circuit_new(0x80000001u, chan_);
    circ_->base_.purpose = CIRCUIT_PURPOSE_OR_RELAY;
    uint8_t keys[72] = {1, 2, 3};
    ASSERT_EQ(0, relay_crypto_init(RELAY_CRYPTO_ALG_VEK1, &circ_->crypto,
                                   keys, sizeof(keys)));
    // PendingHandshakeCloses shows that a relay cell closes a circuit still waiting for its
    // handshake, so the other tests need it open.
    circuit_set_state(&circ_->base_, CIRCUIT_STATE_OPEN);
    circuit_set_n_circid_chan(&circ_->base_, 0x11, next_);
  }
  // Returns -1 while circ_ is unmarked, whatever ID was sent. A mark stays from one call to the
  // next, so a cell that closes the circuit has to be the last one a test sends.
  int mark_after(channel_t *chan, uint8_t command, uint32_t id) {
    cell_t cell = make_cell(command, id);
    command_process_cell(chan, &cell);
    return circ_->base_.marked_for_close ? circ_->base_.mark_reason : -1;
  }
  channel_t *next_ = nullptr;
  or_circuit_t *circ_ = nullptr;
};

TEST_F(RelayCellTest, RelayEarlyBudgetFromTheClient) {
  // With a budget of 1 the first RELAY_EARLY takes it to 0, the plain RELAY costs nothing, and the
  // second RELAY_EARLY finds nothing left and closes the circuit.
  circ_->relay_early_left = 1;
  EXPECT_EQ(-1, mark_after(chan_, CELL_RELAY_EARLY, 0x80000001u));
  EXPECT_EQ(0u, circ_->relay_early_left);
  EXPECT_EQ(-1, mark_after(chan_, CELL_RELAY, 0x80000001u));
  log_capture logs;
  EXPECT_EQ(END_CIRC_REASON_VEKPROTOCOL,
            mark_after(chan_, CELL_RELAY_EARLY, 0x80000001u));
  EXPECT_TRUE(logs.has("Received too many RELAY_EARLY cells on circ"));
}

TEST_F(RelayCellTest, RelayEarlyTowardTheClientCloses) {
  // Plenty of budget is left on purpose: the direction alone has to close the circuit.
  circ_->relay_early_left = 8;
  log_capture logs;
  EXPECT_EQ(END_CIRC_REASON_VEKPROTOCOL,
            mark_after(next_, CELL_RELAY_EARLY, 0x11));
  EXPECT_TRUE(logs.has(LOG_WARN, "Received an inbound RELAY_EARLY cell"));
  EXPECT_TRUE(logs.has(LOG_WARN, " upstream="));
}

TEST_F(RelayCellTest, RelayTowardTheClientPasses) {
  // Same channel and id as the test above, so the command is the only difference between passing
  // and closing.
  EXPECT_EQ(-1, mark_after(next_, CELL_RELAY, 0x11));
}

TEST_F(RelayCellTest, PendingHandshakeCloses) {
  circuit_set_state(&circ_->base_, CIRCUIT_STATE_ONIONSKIN_PENDING);
  EXPECT_EQ(END_CIRC_REASON_VEKPROTOCOL,
            mark_after(chan_, CELL_RELAY, 0x80000001u));
}

TEST_F(RelayCellTest, UnknownCircuitIsDroppedQuietly) {
  const uint64_t counted = stats_n_relay_cells_processed;
  log_capture logs;
  EXPECT_EQ(DROPPED, dispatch(make_cell(CELL_RELAY, 0x80000099u)));
  // The id is logged in decimal: 0x80000099 is 2147483648 + 153. The cell is counted even though
  // no circuit takes it.
  EXPECT_TRUE(logs.has(LOG_DEBUG, "unknown circuit 2147483801"));
  EXPECT_EQ(counted + 1, stats_n_relay_cells_processed);
}

TEST_F(CommandTest, OriginCountsReadBytesAndClientUse) {
  channel_t *next = new_channel();
  origin_circuit_t *circ = new_origin();
  circuit_set_state(&circ->base_, CIRCUIT_STATE_OPEN);
  circuit_set_n_circid_chan(&circ->base_, 3, next);
  // One open hop, and the relay's side of its keys to send from.
  extend_info_t *ei = extend_info_new("hop", nullptr, nullptr, nullptr,
                                      nullptr, 0, nullptr);
  cpath_append_hop(&circ->cpath, ei);
  extend_info_free(ei);
  // Both ends are keyed from these same bytes; otherwise the origin would not recognise what the
  // hop sends.
  uint8_t keys[72] = {7, 8, 9};
  ASSERT_EQ(0, cpath_init_circuit_crypto(RELAY_CRYPTO_ALG_VEK1, circ->cpath,
                                         keys, sizeof(keys)));
  circ->cpath->state = CPATH_STATE_OPEN;
  // Held outside the lambda and captured by reference, because each cell sent advances the cipher
  // and digest state and the second cell has to continue from the first.
  relay_crypto_t hop_side{};
  ASSERT_EQ(0, relay_crypto_init(RELAY_CRYPTO_ALG_VEK1, &hop_side, keys,
                                 sizeof(keys)));
  // A DROP message from the hop.
  auto drop_from_hop = [&hop_side] {
    cell_t cell = make_cell(CELL_RELAY, 3);
    memset(cell.payload, 0, sizeof(cell.payload));
    cell.payload[0] = 10;
    relay_crypt_relay_originate(&hop_side, CELL_RELAY, cell.payload);
    return cell;
  };
  circ->n_read_circ_bw = 100;
  cell_t cell = drop_from_hop();
  command_process_cell(next, &cell);
  EXPECT_EQ(0, circ->base_.marked_for_close);
  // The whole payload is counted, not just the data in the message, which is empty here.
  EXPECT_EQ(100u + CELL_PAYLOAD_SIZE, circ->n_read_circ_bw);
  EXPECT_NE(0, next->timestamp_client);
  // The counter saturates instead of wrapping.
  circ->n_read_circ_bw = UINT32_MAX - 10;
  // The counter has room for 10 more, less than one payload, so adding this cell would wrap it.
  // The cell is made only now, after the first was processed, which keeps both ends in step.
  cell = drop_from_hop();
  command_process_cell(next, &cell);
  EXPECT_EQ(UINT32_MAX, circ->n_read_circ_bw);
  EXPECT_EQ(0, circ->base_.marked_for_close);
  relay_crypto_clear(&hop_side);
}

TEST_F(CommandTest, DestroyCells) {
  channel_t *next = new_channel();
  struct row_t {
    const char *name;
    bool origin;
    // When true, the cell comes on chan_ with the circuit's id there, 0x80000001; otherwise it
    // comes on next with id 5.
    bool from_behind;
    int expect_reason;  // as marked, before the remote flag is removed
  };
  // The reason byte (FINISHED) counts only at the origin.
  const row_t rows[] = {
      {"relay circuit, from behind", false, true, END_CIRC_REASON_DESTROYED},
      {"relay circuit, from ahead", false, false, END_CIRC_REASON_DESTROYED},
      {"origin circuit", true, false,
       END_CIRC_REASON_FINISHED | END_CIRC_REASON_FLAG_REMOTE},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    circuit_t *circ = new_circuit(row.origin, 0x80000001u);
    circuit_set_n_circid_chan(circ, 5, next);
    cell_t cell = make_cell(CELL_DESTROY, row.from_behind ? 0x80000001u : 5);
    // The same byte is sent in each row, so the differing reasons come from the kind of circuit: a
    // relay circuit records DESTROYED, and the origin keeps FINISHED with the remote flag added.
    cell.payload[0] = END_CIRC_REASON_FINISHED;
    command_process_cell(row.from_behind ? chan_ : next, &cell);
    EXPECT_TRUE(circ->got_destroy);
    EXPECT_NE(0, circ->marked_for_close);
    EXPECT_EQ(row.expect_reason, circ->mark_orig_reason);
    // The end the DESTROY came from is detached.
    if (row.from_behind)
      EXPECT_EQ(nullptr, TO_OR_CIRCUIT(circ)->p_chan);
    else
      EXPECT_EQ(nullptr, circ->n_chan);
    // Gives both ids back before the next row claims them again.
    circuit_free_all();
  }
  log_capture logs;
  EXPECT_EQ(DROPPED, dispatch(make_cell(CELL_DESTROY, 0x80000042u)));
  // 0x80000042 in decimal: 2147483648 + 66.
  EXPECT_TRUE(logs.has(LOG_INFO, "unknown circuit 2147483714"));
}

// The rows sit on both sides of each gap in the numbering: 11 and 12, 127 and 128, 132 and 133,
// then 255 as the largest value a command byte can hold.
TEST(CellCommandNames, Table) {
  const struct {
    uint8_t command;
    const char *name;
  } rows[] = {{0, "padding"},        {1, "create"},       {2, "created"},
              {3, "relay"},          {4, "destroy"},      {5, "create_fast"},
              {6, "created_fast"},   {7, "versions"},     {8, "netinfo"},
              {9, "relay_early"},    {10, "create2"},     {11, "created2"},
              {12, "unrecognized"},  {127, "unrecognized"}, {128, "vpadding"},
              {129, "certs"},        {130, "auth_challenge"},
              {131, "authenticate"}, {132, "authorize"},
              {133, "unrecognized"}, {255, "unrecognized"}};
  for (const auto &row : rows) {
    SCOPED_TRACE(int(row.command));
    EXPECT_STREQ(row.name, cell_command_to_string(row.command));
  }
}

}  // namespace
