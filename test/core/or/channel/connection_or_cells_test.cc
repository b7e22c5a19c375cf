// Cells through an OR connection's buffers: the cell loop takes a cell
// only once all of it has arrived, stops at an incomplete variable cell,
// and leaves nothing behind; cells written are their exact wire forms;
// bytes before TLS close the connection.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/config/config.h"
#include "app/config/config_test_util.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection_fixture.h"
#include "core/or/channel/cell_wire.h"
#include "core/or/channel/channeltls.h"
#include "core/or/flow/congestion_control_common.h"
#include "core/or/channel/connection_or.h"
#include "core/proto/var_cell.h"
#include "lib/buf/buffers.h"
#include "lib/evloop/compat_libevent.h"
#include "support/buf_contents.h"
#include "core/or/orconn_messages.h"
#include "support/log_capture.h"

namespace {

// Joins the two fixtures the tests need. The capture is a member, so it covers a test from its
// start.
struct ConnectionOrCells : orconn_messages_test, connection_fixture {
  log_capture logs;  // the channel layer logs what it drops
  // An open link; LINK_PROTO 4 and later uses wide circuit ids.
  or_connection_t *open_link(uint16_t link_proto) {
    or_connection_t *conn = TO_OR_CONN(add_or());
    conn->link_proto = link_proto;
    // Derived by hand because no VERSIONS exchange takes place on these links.
    conn->wide_circ_ids = link_proto >= 4;
    // Cells go up through the link's channel, opened with it, whose
    // handler drops them.
    vek_addr_parse(&conn->base_.addr, "127.0.0.1");
    // The channel has to exist before the state changes, so that the move to OPEN can reach it.
    // Setting VERSIONS_WAIT directly first makes that move a real transition.
    channel_tls_handle_incoming(conn);
    conn->base_.state = OR_CONN_STATE_VERSIONS_WAIT;
    connection_or_change_state(conn, OR_CONN_STATE_OPEN);
    return conn;
  }
};

// The buffer fits the larger form; the string is cut to the link's own size, 512 bytes narrow or
// 514 wide.
std::string fixed_wire(bool wide, uint8_t command) {
  cell_t cell{};
  cell.circ_id = 5;
  cell.command = command;
  uint8_t wire[CELL_MAX_NETWORK_SIZE];
  cell_pack(wire, &cell, wide);
  return std::string(reinterpret_cast<char *>(wire),
                     get_cell_network_size(wide));
}

// Only the header comes from the cell; the payload is LEN bytes of 'v' added afterwards, so the
// cell can be freed once packed. The header takes 5 bytes on a narrow link and 7 on a wide one.
// LEN has to fit in 16 bits.
std::string var_wire(bool wide, uint8_t command, size_t len) {
  var_cell_t *cell = var_cell_new(uint16_t(len));
  cell->command = command;
  uint8_t header[VAR_CELL_MAX_HEADER_SIZE];
  const size_t n = var_cell_pack_header(cell, header, wide);
  var_cell_free(cell);
  return std::string(reinterpret_cast<char *>(header), n) +
         std::string(len, 'v');
}

struct link_row {
  const char *name;
  uint16_t link_proto;
};
const link_row kLinks[] = {{"narrow (protocol 3)", 3}, {"wide (protocol 4)", 4}};

TEST_F(ConnectionOrCells, CellsArrivingAByteAtATimeAreTakenWhenComplete) {
  for (const link_row &row : kLinks) {
    SCOPED_TRACE(row.name);
    or_connection_t *conn = open_link(row.link_proto);
    const bool wide = conn->wide_circ_ids;
    // A variable cell sits between two fixed ones, so the loop has to change framing in both
    // directions.
    const std::string cells[] = {fixed_wire(wide, CELL_RELAY),
                                 var_wire(wide, CELL_VPADDING, 3),
                                 fixed_wire(wide, CELL_PADDING)};
    for (const std::string &cell : cells) {
      for (size_t i = 0; i < cell.size(); ++i) {
        buf_add(conn->base_.inbuf, &cell[i], 1);
        ASSERT_EQ(0, connection_or_process_inbuf(conn));
        const size_t left = buf_datalen(conn->base_.inbuf);
        // Nothing may be taken early: with a 512-byte cell, 511 bytes are still there after byte
        // 510, and none after byte 511. An empty buffer is also what lets the count restart with
        // the next cell.
        ASSERT_EQ(i + 1 == cell.size() ? 0 : i + 1, left) << "byte " << i;
      }
    }
    EXPECT_FALSE(conn->base_.marked_for_close);
  }
}

TEST_F(ConnectionOrCells, AnIncompleteVariableCellStopsTheLoop) {
  for (const link_row &row : kLinks) {
    SCOPED_TRACE(row.name);
    or_connection_t *conn = open_link(row.link_proto);
    const bool wide = conn->wide_circ_ids;
    // The header arrives whole and announces 600 bytes, but only 293 of them follow on a wide
    // link, or 295 on a narrow one.
    const std::string partial = var_wire(wide, CELL_VPADDING, 600).substr(0, 300);
    // The variable cell with length 0 is complete as a bare header, so it has to be taken before
    // the loop stops.
    const std::string input = fixed_wire(wide, CELL_RELAY) +
                              var_wire(wide, CELL_VPADDING, 0) + partial;
    buf_add(conn->base_.inbuf, input.data(), input.size());
    ASSERT_EQ(0, connection_or_process_inbuf(conn));
    EXPECT_EQ(partial, buf_contents(conn->base_.inbuf));
  }
}

TEST_F(ConnectionOrCells, VersionsBeforeNegotiationUsesTheNarrowHeader) {
  // Before VERSIONS is processed every link reads 2-byte circuit ids.
  // No channel: the cut cell is only dropped (and logged).
  or_connection_t *conn = TO_OR_CONN(add_or());
  conn->base_.state = OR_CONN_STATE_VERSIONS_WAIT;
  // A narrow header of 5 bytes and 6 of payload, 11 in all; the buffer empties only if it is read
  // in that layout.
  const std::string versions = var_wire(false, CELL_VERSIONS, 6);
  buf_add(conn->base_.inbuf, versions.data(), versions.size());
  ASSERT_EQ(0, connection_or_process_inbuf(conn));
  EXPECT_EQ(0u, buf_datalen(conn->base_.inbuf));
}

TEST_F(ConnectionOrCells, WrittenCellsAreTheirWireForms) {
  for (const link_row &row : kLinks) {
    SCOPED_TRACE(row.name);
    or_connection_t *conn = open_link(row.link_proto);
    const bool wide = conn->wide_circ_ids;
    cell_t cell{};
    cell.circ_id = 5;
    cell.command = CELL_RELAY;
    connection_or_write_cell_to_buf(&cell, conn);
    var_cell_t *var = var_cell_new(4);
    var->command = CELL_VPADDING;
    // The same filler that var_wire() uses, so the two forms can be compared byte for byte.
    memcpy(var->payload, "vvvv", 4);
    connection_or_write_var_cell_to_buf(var, conn);
    var_cell_free(var);
    // The order matters as well: the fixed cell was written first, with nothing between the two.
    EXPECT_EQ(fixed_wire(wide, CELL_RELAY) + var_wire(wide, CELL_VPADDING, 4),
              buf_contents(conn->base_.outbuf));
  }
}

TEST_F(ConnectionOrCells, WriteableCellsStopAtTheHighWaterMark) {
  or_connection_t *conn = open_link(4);
  const size_t high = size_t(or_conn_highwater);
  // One byte below the mark there is still room for one cell; the byte added next reaches the mark
  // and leaves none.
  const std::string filler(high - 1, 'x');
  buf_add(conn->base_.outbuf, filler.data(), filler.size());
  EXPECT_EQ(1, connection_or_num_cells_writeable(conn));
  buf_add(conn->base_.outbuf, "x", 1);
  EXPECT_EQ(0, connection_or_num_cells_writeable(conn));
  buf_clear(conn->base_.outbuf);
  // Rounds up, as a cell may start anywhere below the mark. A mark of 1028 would give 2 cells of
  // 514 bytes, and 1029 would give 3.
  EXPECT_EQ(int((high + 513) / 514), connection_or_num_cells_writeable(conn));
}

TEST_F(ConnectionOrCells, BytesBeforeTlsCloseTheConnection) {
  log_capture logs;
  or_connection_t *conn = TO_OR_CONN(add_or());
  ASSERT_EQ(OR_CONN_STATE_CONNECTING, conn->base_.state);
  // An empty buffer is no error in this state; the three bytes added below are what close the
  // connection.
  EXPECT_EQ(0, connection_or_process_inbuf(conn));
  EXPECT_FALSE(conn->base_.marked_for_close);
  buf_add(conn->base_.inbuf, "abc", 3);
  EXPECT_EQ(-1, connection_or_process_inbuf(conn));
  EXPECT_TRUE(conn->base_.marked_for_close);
  EXPECT_TRUE(logs.has("Accumulated data (3 bytes) on non-open")) << logs.dump();
}

}  // namespace
