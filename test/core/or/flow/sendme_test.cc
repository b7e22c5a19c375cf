// SENDME windows in both relay-crypto schemes (20-byte and 16-byte tags):
// which sent cells have their tags recorded, the checks of received
// SENDMEs (version minima, tag match, hop, window bounds), and the windows
// of circuits and streams.
#include "core/or/flow/sendme.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/crypto/relay_crypto.h"
#include "core/or/channel/cell_st.h"
#include "core/or/circuit/circuit_st.h"
#include "core/or/flow/congestion_control_st.h"
#include "core/or/circuit/crypt_path.h"
#include "core/or/circuit/crypt_path_st.h"
#include "core/or/stream/edge_connection_st.h"
#include "core/or/circuit/extend_info.h"
#include "core/or/circuit/or_circuit_st.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "core/or/relay/relay_crypto_circuit.h"
#include "core/or/flow/sendme_internal.h"
#include "feature/nodelist/networkstatus.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "quenlet/sendme_cell.h"
#include "support/log_capture.h"
#include "support/scoped_options.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/time/compat_time.h"

namespace {

using bytes = std::vector<uint8_t>;

// The two ends take separate algorithm numbers, which are equal in the first scheme and differ in
// CGO. Both ends get key_len bytes of key material.
struct sendme_scheme_t {
  const char *name;
  int client_alg, relay_alg;
  size_t key_len;
  size_t tag_len;
};
const sendme_scheme_t kSendmeSchemes[] = {
    {"vek1, 20-byte tags", 0, 0, 72, 20},
    {"CGO, 16-byte tags", 3, 4, 160, 16},
};

// Keys are fixed, so runs repeat, and they differ from hop to hop: the first byte is 3, 32 or 61
// for hops 0, 1 and 2. The relay is given the bytes of hop 2.
bytes sendme_keys_for(int hop, size_t len) {
  bytes k(len);
  for (size_t i = 0; i < len; ++i)
    k[i] = uint8_t(hop * 29 + i * 7 + 3);
  return k;
}

// An origin circuit with three open hops and a relay circuit keyed like
// the third hop, in one scheme.
struct sendme_fixture {
  origin_circuit_t origin{};
  or_circuit_t relay{};

  explicit sendme_fixture(const sendme_scheme_t &s) {
    origin.base_.magic = ORIGIN_CIRCUIT_MAGIC;
    origin.base_.purpose = CIRCUIT_PURPOSE_C_GENERAL;
    extend_info_t *ei = extend_info_new("hop", nullptr, nullptr, nullptr,
                                        nullptr, 0, nullptr);
    // Hops are appended in order, so hop(i) finds the one just added. It needs its keys, the open
    // state and full windows before cells can be sent to it, as no handshake sets them here.
    for (int i = 0; i < 3; ++i) {
      cpath_append_hop(&origin.cpath, ei);
      const bytes k = sendme_keys_for(i, s.key_len);
      EXPECT_EQ(0, cpath_init_circuit_crypto(s.client_alg, hop(i), k.data(),
                                             k.size()));
      hop(i)->state = CPATH_STATE_OPEN;
      hop(i)->package_window = CIRCWINDOW_START;
      hop(i)->deliver_window = CIRCWINDOW_START;
    }
    extend_info_free(ei);
    relay.base_.magic = OR_CIRCUIT_MAGIC;
    relay.base_.purpose = CIRCUIT_PURPOSE_OR_RELAY;
    relay.base_.package_window = CIRCWINDOW_START;
    relay.base_.deliver_window = CIRCWINDOW_START;
    const bytes k = sendme_keys_for(2, s.key_len);
    EXPECT_EQ(0, relay_crypto_init(s.relay_alg, &relay.crypto, k.data(),
                                   k.size()));
  }
  ~sendme_fixture() {
    // The tag list is created when the first tag is recorded, so a circuit that recorded none
    // still has null here.
    for (circuit_t *c : {&origin.base_, &relay.base_})
      if (c->sendme_expected_tags)
        smartlist_free_all(c->sendme_expected_tags);
    relay_crypto_clear(&relay.crypto);
    // The path is a ring, and its first hop marks where the loop stops. That hop is therefore
    // freed last, and the next pointer is read before its hop is freed.
    crypt_path_t *cp = origin.cpath->next;
    while (cp != origin.cpath) {
      crypt_path_t *next = cp->next;
      cpath_free(cp);
      cp = next;
    }
    cpath_free(origin.cpath);
  }
  // Counts from 0. The path is a ring of three, so an index of 3 would come round to the first hop
  // again instead of failing.
  crypt_path_t *hop(int i) {
    crypt_path_t *cp = origin.cpath;
    while (i-- > 0)
      cp = cp->next;
    return cp;
  }
  circuit_t *client() { return &origin.base_; }
  circuit_t *relay_circ() { return &relay.base_; }

  // The origin sends one DATA-like cell to HOP as the sender does: encrypt,
  // record the tag if it is due, count it. The tag the hop now holds.
  bytes send_to(int hop_index, uint8_t seed) {
    cell_t cell{};
    cell.command = CELL_RELAY;
    for (size_t i = 0; i < CELL_PAYLOAD_SIZE; ++i)
      cell.payload[i] = uint8_t(seed * 5 + i);
    memset(cell.payload + 1, 0, 2);
    memset(cell.payload + 5, 0, 4);
    // The order matters. Encrypting produces the tag that is recorded, and recording looks at the
    // window before this cell is counted: the hundredth cell is due while the window still reads
    // 901. Counting first would shift the recorded cell by one.
    relay_encrypt_cell_outbound(&cell, &origin, hop(hop_index));
    sendme_record_cell_digest_on_circ(client(), hop(hop_index));
    sendme_note_circuit_data_packaged(client(), hop(hop_index));
    // The hop holds the tag of the latest cell, so it is copied out before another cell can
    // replace it.
    size_t len = 0;
    const uint8_t *t = cpath_get_sendme_tag(hop(hop_index), &len);
    return bytes(t, t + len);
  }
  // The relay originates a cell toward the origin and records its tag as
  // due for a SENDME; the tag.
  bytes relay_sends_recorded_cell() {
    cell_t cell{};
    cell.command = CELL_RELAY;
    EXPECT_EQ(0, relay_encrypt_cell_inbound(&cell, &relay));
    // Rather than send a hundred cells, the window is set to the value at which a tag is due and
    // put back afterwards, so the caller sees it unchanged.
    const int32_t window = relay.base_.package_window;
    relay.base_.package_window = 901;  // the hundredth cell of a window
    // A relay circuit keeps its windows and tags on the circuit itself, so no hop is passed.
    sendme_record_cell_digest_on_circ(relay_circ(), nullptr);
    relay.base_.package_window = window;
    size_t len = 0;
    const uint8_t *t = relay_crypto_get_sendme_tag(&relay.crypto, &len);
    return bytes(t, t + len);
  }
};

bytes recorded(circuit_t *circ, int i) {
  // The whole slot is copied, whatever the length of the tag, so a comparison also covers the
  // padding behind a 16-byte tag.
  const auto *slot =
      static_cast<const uint8_t *>(smartlist_get(circ->sendme_expected_tags, i));
  return bytes(slot, slot + SENDME_TAG_SLOT_LEN);
}

bytes v1_body(const bytes &tag) {
  // 64 bytes leave room to spare: a body takes 3 bytes plus the tag, 23 or 19 in all. It is then
  // cut to the length the builder reports.
  bytes out(64);
  const ssize_t len =
      sendme_build_v1_body(tag.data(), tag.size(), out.data(), out.size());
  EXPECT_GT(len, 0);
  out.resize(size_t(len));
  return out;
}

class SendmeTest : public testing::Test {
 protected:
  void SetUp() override {
    // Relay cells are padded from the fast generator.
    ASSERT_EQ(0, crypto_early_init());
    // Congestion control notes when acknowledged cells leave.
    monotime_init();
    // Rows set consensus parameters that outlast the row, so they are cleared before and after
    // each test.
    networkstatus_clear_params_for_testing();
  }
  void TearDown() override { networkstatus_clear_params_for_testing(); }
  scoped_options options_;
};

TEST_F(SendmeTest, TagsOfTheHundredthAndTwoHundredthCellAreRecorded) {
  for (const sendme_scheme_t &s : kSendmeSchemes) {
    SCOPED_TRACE(s.name);
    sendme_fixture f(s);
    bytes tag100, tag200;
    // 250 cells go past the second tag but stop short of a third, so exactly two must be waiting.
    for (int n = 1; n <= 250; ++n) {
      if (n == 100) {
        EXPECT_EQ(f.hop(2)->package_window, 901);
      }
      bytes tag = f.send_to(2, uint8_t(n));
      if (n == 1) {
        // No tag is due after the first cell, so the list has not even been created.
        EXPECT_EQ(f.client()->sendme_expected_tags, nullptr);
      }
      if (n == 100)
        tag100 = tag;
      if (n == 200)
        tag200 = tag;
    }
    EXPECT_EQ(f.hop(2)->package_window, 750);
    ASSERT_NE(f.client()->sendme_expected_tags, nullptr);
    ASSERT_EQ(smartlist_len(f.client()->sendme_expected_tags), 2);
    // The list belongs to the circuit and not to a hop, so the circuit also notes which hop owes
    // the SENDMEs.
    EXPECT_EQ(f.client()->sendme_digest_hop, f.hop(2));
    // A 16-byte tag is kept zero-padded to 20.
    tag100.resize(SENDME_TAG_SLOT_LEN, 0);
    tag200.resize(SENDME_TAG_SLOT_LEN, 0);
    EXPECT_EQ(recorded(f.client(), 0), tag100);
    EXPECT_EQ(recorded(f.client(), 1), tag200);
    EXPECT_NE(tag100, tag200);

    // Both SENDMEs come back and reopen the window, oldest tag first.
    bytes t100(tag100.begin(), tag100.begin() + s.tag_len);
    bytes t200(tag200.begin(), tag200.begin() + s.tag_len);
    // Tags are matched from the front of the list. The SENDME for cell 200 would be refused if it
    // came before the one for cell 100.
    for (const bytes &t : {t100, t200}) {
      const bytes body = v1_body(t);
      EXPECT_EQ(0, sendme_process_circuit_level(f.hop(2), f.client(),
                                                body.data(),
                                                uint16_t(body.size())));
    }
    // 250 cells took the window from 1000 to 750, and two SENDMEs give back 100 each.
    EXPECT_EQ(f.hop(2)->package_window, 950);
    EXPECT_EQ(smartlist_len(f.client()->sendme_expected_tags), 0);
    // Delivered bytes count the bodies, the rest of each cell overhead.
    EXPECT_EQ(f.origin.n_delivered_read_circ_bw, 2 * (3 + s.tag_len));
  }
}

TEST_F(SendmeTest, WithCongestionControlEveryIncrementInFlightIsRecorded) {
  sendme_fixture f(kSendmeSchemes[0]);
  congestion_control_t cc{};
  // The window is far above the 100 cells sent, so it does not fill up during the test.
  cc.cwnd = 1000;
  cc.sendme_inc = 31;
  f.hop(2)->ccontrol = &cc;
  std::vector<int> recorded_at;
  for (int n = 1; n <= 100; ++n) {
    // Before the first tag the list is null, which counts as empty.
    const int before = f.client()->sendme_expected_tags
                           ? smartlist_len(f.client()->sendme_expected_tags)
                           : 0;
    f.send_to(2, uint8_t(n));
    if (f.client()->sendme_expected_tags &&
        smartlist_len(f.client()->sendme_expected_tags) > before)
      recorded_at.push_back(n);
  }
  // A tag is recorded for each 31st cell in flight; the next would be cell 124.
  EXPECT_EQ(recorded_at, (std::vector<int>{31, 62, 93}));
  EXPECT_EQ(cc.inflight, 100u);
  // The increment comes from the congestion control state and replaces the fixed 100 cells.
  EXPECT_EQ(sendme_get_inc_count(f.client(), f.hop(2)), 31);
  // The SENDME window of the hop is not what counts any more.
  EXPECT_EQ(f.hop(2)->package_window, CIRCWINDOW_START);
  // cc is on the stack and is gone before the destructor of f runs, so the hop must not point to
  // it any longer.
  f.hop(2)->ccontrol = nullptr;
}

TEST_F(SendmeTest, ReceivedCircuitSendmesOnARelay) {
  struct row_t {
    const char *name;
    int accept_min;
    bool legacy;     // the circuit came from CREATE_FAST
    bool record;     // a tag is waiting to be matched
    int body;        // 0 empty, 1 the recorded tag, 2 one byte flipped
                     // (first), 3 flipped (last), 4 the wrong length,
                     // 5 unparseable
    int result;
    const char *log;
  };
  // The default minimum of 0 accepts version 0. With a minimum of 1 just the legacy circuit may
  // still send it. A minimum of 2 refuses even a matching version 1, whatever its tag.
  const row_t rows[] = {
      {"v1 matching", 0, false, true, 1, 0, nullptr},
      {"v1 first byte differs", 0, false, true, 2, -1,
       "SENDME v1 cell digest do not match."},
      {"v1 last byte differs", 0, false, true, 3, -1,
       "SENDME v1 cell digest do not match."},
      {"v1 of the other length", 0, false, true, 4, -1, nullptr},
      {"unparseable", 0, false, true, 5, -1,
       "Unparseable SENDME cell received. Closing circuit."},
      {"nothing recorded", 0, false, false, 1, -1,
       "We received a SENDME but we have no cell digests to match. Closing "
       "circuit."},
      {"v0 accepted by default", 0, false, true, 0, 0, nullptr},
      {"v0 below the minimum", 1, false, true, 0, -1,
       "Unacceptable SENDME version 0. Only accepting 1 (from consensus). "
       "Closing circuit."},
      {"v0 on a legacy circuit", 1, true, true, 0, 0,
       "Permitting sendme version 0 on legacy circuit."},
      {"minimum beyond us", 2, false, true, 1, -1,
       "Unable to accept SENDME version 2 (from consensus). We only support "
       "<= 1. Probably your vek is too old?"},
  };
  for (const sendme_scheme_t &s : kSendmeSchemes) {
    for (const row_t &row : rows) {
      SCOPED_TRACE(std::string(s.name) + ": " + row.name);
      // Set on each row, so the minimum of the row before does not carry over.
      networkstatus_set_param_for_testing("sendme_accept_min_version",
                                          row.accept_min);
      sendme_fixture f(s);
      f.relay.used_create_fast = row.legacy;
      // The cell is sent before the body is built, since the rows alter a copy of its real tag.
      // With nothing recorded, a placeholder of the right length is enough.
      bytes tag = row.record ? f.relay_sends_recorded_cell() : bytes(s.tag_len);
      bytes body;
      switch (row.body) {
        case 1: body = v1_body(tag); break;
        case 2: tag.front() ^= 1; body = v1_body(tag); break;
        case 3: tag.back() ^= 0x80; body = v1_body(tag); break;
        // 20 bytes are cut to 16, and 16 are padded to 20. The bytes both lengths share still
        // match, so the length itself has to lead to the refusal.
        case 4: tag.resize(s.tag_len == 20 ? 16 : 20, 0); body = v1_body(tag); break;
        // Version 1 and a length of 17, but a single byte follows.
        case 5: body = {1, 0, 17, 0}; break;
        default: break;
      }
      // At 900 there is room for exactly 100 more, so a refusal comes from the SENDME itself and
      // not from the window bound.
      f.relay.base_.package_window = 900;
      log_capture logs;
      // An empty vector may return a null pointer, so the empty body gets a real address with
      // length 0.
      const uint8_t empty = 0;
      EXPECT_EQ(row.result,
                sendme_process_circuit_level(
                    nullptr, f.relay_circ(), body.empty() ? &empty : body.data(),
                    uint16_t(body.size())));
      if (row.log) {
        EXPECT_TRUE(logs.has(row.log));
      }
      EXPECT_EQ(f.relay.base_.package_window, row.result == 0 ? 1000 : 900);
      // Set by the exception for legacy circuits alone. Version 0 accepted under the default
      // minimum leaves it at 0.
      EXPECT_EQ(f.relay.legacy_sendme_accepted, row.legacy ? 1u : 0u);
    }
  }
}

TEST_F(SendmeTest, SendmeFromAnotherHopCloses) {
  sendme_fixture f(kSendmeSchemes[1]);
  bytes tag;
  // A hundred cells record a single tag, owed by hop 2.
  for (int n = 1; n <= 100; ++n)
    tag = f.send_to(2, uint8_t(n));
  ASSERT_EQ(smartlist_len(f.client()->sendme_expected_tags), 1);
  const bytes body = v1_body(tag);
  log_capture logs;
  // The body carries the right tag, so the hop is the one thing wrong with it.
  EXPECT_EQ(-1, sendme_process_circuit_level(f.hop(1), f.client(), body.data(),
                                             uint16_t(body.size())));
  EXPECT_TRUE(logs.has("Received a SENDME from an unexpected circuit hop"));
  EXPECT_TRUE(logs.has("We received a SENDME but we have no cell digests"));
  // The tag stays for the hop that owes it.
  EXPECT_EQ(smartlist_len(f.client()->sendme_expected_tags), 1);
  // The same body now passes from the hop that owes it, which shows that the refused attempt did
  // not use up the tag.
  EXPECT_EQ(0, sendme_process_circuit_level(f.hop(2), f.client(), body.data(),
                                            uint16_t(body.size())));
}

TEST_F(SendmeTest, PackageWindowBoundsOfSendmes) {
  struct row_t {
    const char *name;
    int level;  // 0 relay circuit, 1 origin hop, 2 stream
    int32_t window;
    int result;
    int32_t after;
  };
  // A SENDME adds 100 to a circuit window and 50 to a stream window, and the sum may not pass the
  // starting value: 900 + 100 = 1000 is allowed, 901 + 100 = 1001 is not, and neither is 451 + 50
  // = 501.
  const row_t rows[] = {
      {"relay circuit at 900", 0, 900, 0, 1000},
      {"relay circuit at 901", 0, 901, -1, 901},
      {"origin hop at 900", 1, 900, 0, 1000},
      {"origin hop at 901", 1, 901, -1, 901},
      {"stream at 450", 2, 450, 0, 500},
      {"stream at 451", 2, 451, -1, 451},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    sendme_fixture f(kSendmeSchemes[0]);
    edge_connection_t stream{};
    // Points at the window the level uses, so one pair of checks serves the circuit, the hop and
    // the stream.
    int32_t *window = row.level == 0   ? &f.relay.base_.package_window
                      : row.level == 1 ? &f.hop(2)->package_window
                                       : &stream.package_window;
    *window = row.window;
    log_capture logs;
    int r;
    // The circuit calls take no body, so the bound is tested with no tag recorded.
    if (row.level == 0)
      r = sendme_process_circuit_level_impl(nullptr, f.relay_circ());
    else if (row.level == 1)
      r = sendme_process_circuit_level_impl(f.hop(2), f.client());
    else
      r = sendme_process_stream_level(&stream, f.client(), 0);
    EXPECT_EQ(r, row.result);
    // A refused SENDME must leave the window as it was.
    EXPECT_EQ(*window, row.after);
  }
}

TEST_F(SendmeTest, DataCellsMoveTheWindows) {
  sendme_fixture f(kSendmeSchemes[0]);
  // The origin counts received DATA per hop, and the relay counts it on the circuit itself.
  EXPECT_EQ(sendme_circuit_data_received(f.client(), f.hop(1)), 999);
  EXPECT_EQ(sendme_circuit_data_received(f.relay_circ(), nullptr), 999);
  edge_connection_t stream{};
  stream.package_window = STREAMWINDOW_START;
  stream.deliver_window = STREAMWINDOW_START;
  EXPECT_EQ(sendme_stream_data_received(&stream), 499);
  // The call is given 498, but the window drops by one cell, from 500 to 499.
  EXPECT_EQ(sendme_note_stream_data_packaged(&stream, 498), 499);
  // The last cell that fits takes the window from 1 to 0.
  f.relay.base_.package_window = 1;
  EXPECT_EQ(sendme_note_circuit_data_packaged(f.relay_circ(), nullptr), 0);
}

TEST_F(SendmeTest, CircuitSendmeIsOwedAfterAHundredCells) {
  struct row_t {
    const char *name;
    int32_t deliver_window;
    int emit_version;
    int32_t after;
    const char *log;
  };
  // The window starts at 1000, so 901 means 99 cells received, one short of a SENDME. At 900 one
  // is owed, and sending it puts back 100 in either version.
  const row_t rows[] = {
      {"window 901 owes nothing", 901, 1, 901, nullptr},
      {"window 900, version 1", 900, 1, 1000,
       "Emitting SENDME version 1 cell."},
      {"window 900, version 0", 900, 0, 1000,
       "Emitting SENDME version 0 cell. Consensus emit version is 0"},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    networkstatus_set_param_for_testing("sendme_emit_min_version",
                                        row.emit_version);
    sendme_fixture f(kSendmeSchemes[0]);
    f.hop(2)->deliver_window = row.deliver_window;
    log_capture logs;
    sendme_circuit_consider_sending(f.client(), f.hop(2));
    EXPECT_EQ(f.hop(2)->deliver_window, row.after);
    // A null log is checked too: such a row must not have queued a SENDME.
    if (row.log) {
      EXPECT_TRUE(logs.has(row.log));
      // The SENDME goes out toward the hop.
      EXPECT_FALSE(logs.has("SENDME relay_send_command_from_edge failed."));
    } else {
      EXPECT_FALSE(logs.has("Queuing circuit sendme."));
    }
  }
}

TEST_F(SendmeTest, StreamSendmeIsOwedAfterFiftyCells) {
  sendme_fixture f(kSendmeSchemes[0]);
  edge_connection_t stream{};
  // 49 cells received of the 50 that make a SENDME due.
  stream.deliver_window = 451;
  {
    log_capture logs;
    // Without a circuit there is nowhere to send, and the call just logs that and returns.
    sendme_connection_edge_consider_sending(&stream);
    EXPECT_TRUE(logs.has("No circuit associated with edge connection."));
  }
  stream.on_circuit = f.client();
  stream.cpath_layer = f.hop(2);
  stream.stream_id = 1;
  // The stream now has its circuit and hop, but at 451 nothing is owed and the window stays.
  sendme_connection_edge_consider_sending(&stream);
  EXPECT_EQ(stream.deliver_window, 451);
  stream.deliver_window = 450;
  log_capture logs;
  sendme_connection_edge_consider_sending(&stream);
  // One SENDME was sent, and 450 + 50 = 500 restores the full window.
  EXPECT_EQ(stream.deliver_window, 500);
  EXPECT_TRUE(logs.has("queuing stream SENDME."));
}

TEST_F(SendmeTest, VersionOneBodiesOfBothTagLengths) {
  for (size_t len : {size_t(20), size_t(16)}) {
    SCOPED_TRACE(len);
    // Each byte of the tag is different, so bytes that were shifted or swapped would show in the
    // comparison.
    bytes tag(len);
    for (size_t i = 0; i < len; ++i)
      tag[i] = uint8_t(0xa0 + i);
    const bytes body = v1_body(tag);
    // One byte of version and two of length, high byte first, come before the tag.
    ASSERT_EQ(body.size(), 3 + len);
    EXPECT_EQ(body[0], 1);
    EXPECT_EQ(body[1], 0);
    EXPECT_EQ(body[2], len);
    EXPECT_EQ(bytes(body.begin() + 3, body.end()), tag);
    sendme_cell_t *parsed = nullptr;
    // The parser must use up the whole body, 23 or 19 bytes. It allocates the result, which is
    // freed below.
    ASSERT_EQ(sendme_cell_parse(&parsed, body.data(), body.size()),
              ssize_t(body.size()));
    sendme_cell_free(parsed);
  }
}

}  // namespace
