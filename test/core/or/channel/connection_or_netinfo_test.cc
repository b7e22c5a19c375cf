// Sending our NETINFO: the exact bytes a client writes, the clock only
// from the side that did not dial as a client, one cell only, and never
// into the transcript.
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "core/or/conn_type.h"
#include "core/or/channel/connection_or.h"
#include "core/or/channel/connection_or_netinfo.h"
#include "core/or/channel/or_connection_st.h"
#include "core/or/channel/or_handshake_state_st.h"
#include "lib/buf/buffers.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "support/log_capture.h"

namespace {

// Builds a bare v3-handshaking OR connection for each test, has connection_or_send_netinfo write
// to it, and compares the raw bytes left in its outbuf. The tests pick the side by setting
// is_outgoing before sending. Default options stay installed for the test's length, and written()
// empties the outbuf, so every read shows just what was queued since the last one.
class SendNetinfo : public testing::Test {
 protected:
  void SetUp() override {
    options = options_new();
    options_init(options);
    previous = options_swap_global(options);
    conn = or_connection_new(CONN_TYPE_OR, AF_INET);
    conn->base_.state = OR_CONN_STATE_OR_HANDSHAKING_V3;
    // Wide circuit ids take 4 bytes, so a fixed cell is 4 + 1 command + 509 payload = 514 bytes,
    // the size both byte checks rely on.
    conn->wide_circ_ids = 1;
    conn->link_proto = 4;
    vek_addr_parse(&conn->base_.addr, "192.0.2.1");
    connection_init_or_handshake_state(conn, 1);
  }
  void TearDown() override {
    // The connection goes first, while the test's options are still the global ones; these are
    // freed only after the previous ones are back.
    connection_free_(OR_TO_CONN(conn));
    options_swap_global(previous);
    or_options_free(options);
  }
  std::vector<uint8_t> written() {
    size_t len = 0;
    char *bytes = buf_extract(conn->base_.outbuf, &len);
    buf_clear(conn->base_.outbuf);
    std::vector<uint8_t> out(bytes, bytes + len);
    vek_free(bytes);
    return out;
  }

  or_options_t *options = nullptr, *previous = nullptr;
  or_connection_t *conn = nullptr;
};

TEST_F(SendNetinfo, AClientTellsOnlyThePeersAddress) {
  conn->is_outgoing = 1;
  ASSERT_EQ(0, connection_or_send_netinfo(conn));
  std::vector<uint8_t> expected = {0, 0, 0, 0, 8,  // circuit id 0, NETINFO
                                   0, 0, 0, 0,     // no clock
                                   4, 4, 0xc0, 0, 2, 1,
                                   0};             // no own addresses
  // The 16 bytes listed are followed by 498 zeros of padding.
  expected.resize(514, 0);
  EXPECT_EQ(expected, written());
  EXPECT_TRUE(conn->handshake_state->sent_netinfo);
  EXPECT_FALSE(conn->handshake_state->record_sent_cells);

  log_capture logs;
  EXPECT_EQ(0, connection_or_send_netinfo(conn));
  EXPECT_TRUE(logs.has(LOG_WARN, "Attempted to send an extra netinfo cell on a "
                                 "connection where we already sent one."));
  // The first cell was drained above, so an empty outbuf means the second call queued nothing.
  EXPECT_TRUE(written().empty());
}

TEST_F(SendNetinfo, TheAcceptingSideSendsItsClock) {
  conn->is_outgoing = 0;
  const uint32_t before = uint32_t(time(nullptr));
  ASSERT_EQ(0, connection_or_send_netinfo(conn));
  const std::vector<uint8_t> cell = written();
  ASSERT_EQ(514u, cell.size());
  // The clock follows the 5-byte header, high byte first; the casts keep the shift by 24 out of
  // signed int.
  const uint32_t clock = uint32_t(cell[5]) << 24 | uint32_t(cell[6]) << 16 |
                         uint32_t(cell[7]) << 8 | cell[8];
  EXPECT_GE(clock, before);
  EXPECT_LE(clock, before + 5);
}

}  // namespace
