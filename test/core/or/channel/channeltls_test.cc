// The TLS channel on OR connections that never connect: the routing of
// fixed and variable cells by connection state, the mirroring of the
// connection's state onto the channel, the transport methods, incoming
// channels with the listener, and a launch that fails.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "app/config/config.h"
#include "app/config/config_test_util.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/cell_stats.h"
#include "core/mainloop/connection_fixture.h"
#include "core/or/relay/cell_queue_st.h"
#include "core/or/channel/cell_st.h"
#include "core/or/channel/channel.h"
#include "core/or/channel/channeltls.h"
#include "core/or/channel/command.h"
#include "core/or/flow/congestion_control_common.h"
#include "core/or/channel/connection_or.h"
#include "core/or/reasons.h"
#include "core/or/channel/or_connection_st.h"
#include "core/proto/var_cell.h"
#include "lib/buf/buffers.h"
#include "lib/tls/tls_context.h"
#include "lib/tls/tls_test_util.h"
#include "lib/tls/vektls.h"
#include "lib/wallclock/approx_time.h"
#include "support/buf_contents.h"
#include "support/log_capture.h"
#include "support/siphash_key.h"

namespace {

// Counts the cells that get as far as a channel's own handler. add_link installs count_cell on
// each channel it makes, so zero after a cell was fed in means the TLS layer consumed, dropped or
// refused it. SetUp resets the count for each test, and the fixed-cell table resets it again for
// each row.
int cells_handled = 0;
void count_cell(channel_t *, cell_t *) { ++cells_handled; }

// The suite setup installs what the tests share: the hash key, the options manager and the TLS
// context that add_link's vek_tls_new relies on. Options, clock and counter are renewed for each
// test. Links made by add_link stay alive until TearDown, so the rows of a table pile up
// connections but each row looks only at its own.
struct ChannelTls : testing::Test, connection_fixture {
  static void SetUpTestSuite() {
    test_install_siphash_key();
    options_mgr_for_test();
    tls_test::global_setup();
    ASSERT_EQ(0, vek_tls_context_init(0, tls_test::identity_key(),
                                      tls_test::identity_key(), 86400));
  }
  static void TearDownTestSuite() { vek_tls_free_all(); }
  void SetUp() override {
    or_options_t *options = options_new();
    options_init(options);
    // The swap returns the options that were global before, and these are freed here. The new ones
    // stay global until TearDown swaps in null and frees them.
    or_options_free_(options_swap_global(options));
    update_approx_time(1000000);
    cells_handled = 0;
  }
  void TearDown() override {
    // Channels go before connections, because freeing a channel reaches into its connection to
    // clear conn->chan. The options are swapped out last, so they are still global while the rest
    // is torn down.
    channel_tls_free_all();
    channel_free_all();
    connection_free_all();
    or_options_free_(options_swap_global(nullptr));
  }

  // An accepted OR connection in STATE with its incoming channel, whose
  // cells go to count_cell.
  or_connection_t *add_link(uint8_t state, uint16_t link_proto = 4) {
    or_connection_t *conn = TO_OR_CONN(add_or());
    conn->base_.port = 9001;
    conn->tls = vek_tls_new(conn->base_.s, 1);
    EXPECT_NE(nullptr, conn->tls);
    conn->link_proto = link_proto;
    channel_t *chan = channel_tls_handle_incoming(conn);
    chan->cell_handler = count_cell;
    // Writing the field directly tells the channel nothing, so it stays in CHANNEL_STATE_OPENING.
    // Only OPEN goes through connection_or_change_state, which also moves the channel to open. A
    // handshaking link from here therefore has an opening channel and no handshake state.
    conn->base_.state = OR_CONN_STATE_VERSIONS_WAIT;
    if (state == OR_CONN_STATE_OPEN)
      connection_or_change_state(conn, OR_CONN_STATE_OPEN);
    else
      conn->base_.state = state;
    return conn;
  }
  // Fetch the channel while the two are still linked: freeing the channel sets conn->chan to null.
  static channel_t *chan_of(or_connection_t *conn) {
    return channel_tls_to_base(conn->chan);
  }
};

// One case for a fixed cell: the link it arrives on and its command, then what must follow.
struct cell_row {
  const char *name;
  uint8_t state;
  uint8_t command;
  uint16_t link_proto;
  bool closes;
  int handled;          // cells that reached the channel's handler
  const char *log;      // a line the routing writes, or null
};

TEST_F(ChannelTls, FixedCellsAreRoutedByState) {
  constexpr uint8_t WAIT = OR_CONN_STATE_VERSIONS_WAIT;
  constexpr uint8_t V3 = OR_CONN_STATE_OR_HANDSHAKING_V3;
  constexpr uint8_t OPEN = OR_CONN_STATE_OPEN;
  // In these rows only a circuit cell that comes before the link is open closes the connection; on
  // an open link a bad cell is logged or dropped and the link survives. NETINFO passes the state
  // check even while waiting, and link protocol 0 then makes its own processor drop it.
  const cell_row rows[] = {
      {"CREATE before the handshake", WAIT, CELL_CREATE, 4, true, 0,
       "Received unexpected cell command 1 in chan state opening / conn "
       "state waiting for V3+ handshake; closing the connection."},
      {"RELAY while handshaking", V3, CELL_RELAY, 4, true, 0,
       "Received unexpected cell command 3"},
      {"NETINFO before VERSIONS reaches its processor", WAIT, CELL_NETINFO,
       0, false, 0,
       "Received a NETINFO cell on non-versioned connection; dropping."},
      {"CREATE on an open link", OPEN, CELL_CREATE, 4, false, 1, nullptr},
      {"DESTROY on an open link", OPEN, CELL_DESTROY, 4, false, 1, nullptr},
      {"CREATED2 on an open link", OPEN, CELL_CREATED2, 4, false, 1, nullptr},
      {"PADDING is dropped", OPEN, CELL_PADDING, 4, false, 0, nullptr},
      {"a fixed VERSIONS is ignored", OPEN, CELL_VERSIONS, 4, false, 0,
       "Received unexpected VERSIONS cell on a channel using link protocol "
       "4; ignoring."},
      {"PADDING_NEGOTIATE below protocol 5", OPEN, CELL_PADDING_NEGOTIATE, 4,
       false, 0,
       "Received a PADDING_NEGOTIATE cell on v4 connection; dropping."},
      {"malformed PADDING_NEGOTIATE", OPEN, CELL_PADDING_NEGOTIATE, 5, false,
       0, "Received malformed PADDING_NEGOTIATE cell on v5 connection; "
          "dropping."},
      {"unknown command", OPEN, 13, 4, false, 0,
       "Cell of unknown type (13) received in channeltls.  Dropping."},
  };
  log_capture logs;
  for (const cell_row &row : rows) {
    SCOPED_TRACE(row.name);
    logs.clear();
    cells_handled = 0;
    or_connection_t *conn = add_link(row.state, row.link_proto);
    cell_t cell{};
    cell.command = row.command;
    cell.payload[0] = 1;  // padding negotiation version 1 is unknown
    // This count is global and is not reset between rows, so the row compares the difference.
    const uint64_t padding_before = stats_n_padding_cells_processed;
    channel_tls_handle_cell(&cell, conn);
    // The conversion to bool makes any nonzero mark compare equal to true.
    EXPECT_EQ(row.closes, bool(conn->base_.marked_for_close));
    EXPECT_EQ(row.handled, cells_handled);
    // PADDING leaves no log line and never reaches the handler, so this count is the only sign
    // that it was recognised.
    EXPECT_EQ(row.command == CELL_PADDING ? 1u : 0u,
              stats_n_padding_cells_processed - padding_before);
    // A null log means that the row makes no claim about logging, not that the routing must be
    // silent.
    if (row.log) {
      EXPECT_NE(nullptr, logs.find(row.log)) << row.log;
    }
  }
}

TEST_F(ChannelTls, CellsOnClosingOrOrphanedConnectionsAreDropped) {
  or_connection_t *conn = add_link(OR_CONN_STATE_OPEN);
  cell_t cell{};
  cell.command = CELL_CREATE;
  // The same CREATE on an open link is counted once in the table above, so zero here comes from
  // the close alone.
  connection_or_close_normally(conn, 0);
  channel_tls_handle_cell(&cell, conn);
  EXPECT_EQ(0, cells_handled);

  // Made without add_link, so no channel was ever attached to this connection.
  or_connection_t *orphan = TO_OR_CONN(add_or());
  log_capture logs;
  channel_tls_handle_cell(&cell, orphan);
  var_cell_t *var = var_cell_new(0);
  var->command = CELL_VPADDING;
  channel_tls_handle_var_cell(var, orphan);
  // The handler does not take over a variable cell; the caller still owns it and frees it.
  var_cell_free(var);
  EXPECT_NE(nullptr,
            logs.find("Got a cell_t on an OR connection with no channel"));
  EXPECT_NE(nullptr,
            logs.find("Got a var_cell_t on an OR connection with no channel"));
}

// One case for a variable cell. It needs the connection's state afterwards because such a cell can
// start the handshake. Closing only marks the connection, so the rows that close keep the state
// they began with.
struct var_row {
  const char *name;
  uint8_t state;
  uint8_t command;
  bool closes;
  uint8_t state_after;
  const char *log;
};

TEST_F(ChannelTls, VariableCellsAreRoutedByState) {
  constexpr uint8_t WAIT = OR_CONN_STATE_VERSIONS_WAIT;
  constexpr uint8_t V3 = OR_CONN_STATE_OR_HANDSHAKING_V3;
  constexpr uint8_t OPEN = OR_CONN_STATE_OPEN;
  // While waiting, VPADDING, AUTHORIZE and VERSIONS move the connection on to the v3 handshake,
  // but CERTS closes it. The VERSIONS row shows that the move does not depend on the cell being
  // accepted: add_link already set protocol 4, so the processor drops the cell, yet the state is
  // V3 afterwards.
  const var_row rows[] = {
      {"CERTS before VERSIONS", WAIT, CELL_CERTS, true, WAIT,
       "Received a cell with command 129 in unexpected orconn state "
       "\"waiting for V3+ handshake\" [4], channel state \"opening\" [1]; "
       "closing the connection."},
      {"VPADDING starts the v3 handshake", WAIT, CELL_VPADDING, false, V3,
       nullptr},
      {"AUTHORIZE starts the v3 handshake", WAIT, CELL_AUTHORIZE, false, V3,
       nullptr},
      {"VERSIONS reaches its processor", WAIT, CELL_VERSIONS, false, V3,
       "Received a VERSIONS cell on a connection with its version already "
       "set to 4; dropping"},
      {"VPADDING on an open link", OPEN, CELL_VPADDING, false, OPEN, nullptr},
      {"CERTS on an open link reaches its processor", OPEN, CELL_CERTS, true,
       OPEN, "We're not doing a v3 handshake!"},
      {"AUTHENTICATE reaches its processor", OPEN, CELL_AUTHENTICATE, true,
       OPEN, "Received a bad AUTHENTICATE cell on"},
      {"unknown variable cell", OPEN, 200, false, OPEN,
       "Variable-length cell of unknown type (200) received."},
  };
  log_capture logs;
  for (const var_row &row : rows) {
    SCOPED_TRACE(row.name);
    logs.clear();
    or_connection_t *conn = add_link(row.state);
    var_cell_t *cell = var_cell_new(4);
    cell->command = row.command;
    channel_tls_handle_var_cell(cell, conn);
    var_cell_free(cell);
    EXPECT_EQ(row.closes, bool(conn->base_.marked_for_close));
    EXPECT_EQ(row.state_after, conn->base_.state);
    // add_link only writes the state field, so a handshake state found here was created by the
    // routing itself.
    if (row.state_after == V3) {
      EXPECT_NE(nullptr, conn->handshake_state);
    }
    if (row.log) {
      EXPECT_NE(nullptr, logs.find(row.log)) << row.log;
    }
    // No variable cell in the table is passed up to the channel's handler, whatever the state.
    EXPECT_EQ(0, cells_handled);
  }
}

TEST_F(ChannelTls, ChannelStateMirrorsTheConnection) {
  or_connection_t *conn = add_link(OR_CONN_STATE_OR_HANDSHAKING_V3);
  channel_t *chan = chan_of(conn);
  EXPECT_EQ(CHANNEL_STATE_OPENING, chan->state);
  connection_or_change_state(conn, OR_CONN_STATE_OPEN);
  EXPECT_EQ(CHANNEL_STATE_OPEN, chan->state);
  EXPECT_TRUE(chan->has_been_open);
  // Leaving OPEN puts the channel in maintenance, not back in opening, which is only for a channel
  // that has not been open yet.
  connection_or_change_state(conn, OR_CONN_STATE_OR_HANDSHAKING_V3);
  EXPECT_EQ(CHANNEL_STATE_MAINT, chan->state);
  connection_or_change_state(conn, OR_CONN_STATE_OPEN);
  EXPECT_EQ(CHANNEL_STATE_OPEN, chan->state);

  // The connection's end: the channel closes and is freed after the turn.
  // A connection that reports OPEN meanwhile leaves it closing.
  const uint64_t id = chan->global_identifier;
  channel_close_from_lower_layer(chan);
  connection_or_change_state(conn, OR_CONN_STATE_OR_HANDSHAKING_V3);
  connection_or_change_state(conn, OR_CONN_STATE_OPEN);
  EXPECT_EQ(CHANNEL_STATE_CLOSING, chan->state);
  // This completes the close but keeps the memory, so the state can still be read.
  // channel_run_cleanup then frees the channel, and chan must not be touched after it; the lookup
  // uses the id saved earlier.
  channel_closed(chan);
  EXPECT_EQ(CHANNEL_STATE_CLOSED, chan->state);
  channel_run_cleanup();
  EXPECT_EQ(nullptr, channel_find_by_global_id(id));
  EXPECT_EQ(nullptr, conn->chan) << "freeing the channel detaches it";
}

// The steps share one link and depend on their order: the output buffer fills up across the
// writes, and the last part cuts the channel off from its connection for good.
TEST_F(ChannelTls, TransportMethods) {
  or_connection_t *conn = add_link(OR_CONN_STATE_OPEN);
  channel_t *chan = chan_of(conn);
  EXPECT_EQ(chan, channel_tls_to_base(channel_tls_from_base(chan)));
  const std::string described =
      "TLS channel (connection " +
      std::to_string(conn->base_.global_identifier) + ")";
  EXPECT_EQ(described, channel_describe_transport(chan));

  struct overhead_row {
    uint64_t cells, tls;
    double ratio;
  };
  // The estimate is TLS bytes over cell bytes, held between 1.0 and 2.0: 2500/1000 is cut to 2.0,
  // 900/1000 is raised to 1.0, and 1200/1000 stays 1.2. With no cell bytes flushed there is
  // nothing to divide by, and the answer is 1.0.
  const overhead_row overheads[] = {
      {1000, 2500, 2.0}, {1000, 900, 1.0}, {1000, 1200, 1.2}, {0, 500, 1.0}};
  for (const overhead_row &row : overheads) {
    SCOPED_TRACE(row.tls);
    conn->cell_bytes_flushed = row.cells;
    conn->tls_bytes_written = row.tls;
    EXPECT_DOUBLE_EQ(row.ratio, chan->get_overhead_estimate(chan));
  }

  // Packed cells: a narrow link takes 512 of the 514 bytes, the body as
  // the circuit queues packed it.
  packed_cell_t packed{};
  memset(packed.body, 'x', sizeof(packed.body));
  // A distinct first byte shows that the copy starts at the beginning of the body.
  packed.body[0] = 'a';
  EXPECT_EQ(0, chan->write_packed_cell(chan, &packed));
  EXPECT_EQ("a" + std::string(511, 'x'), buf_contents(conn->base_.outbuf));
  // The flag alone picks the size written. The second cell is appended to the first, so the buffer
  // holds 512 + 514 = 1026 bytes.
  chan->wide_circ_ids = 1;
  EXPECT_EQ(0, chan->write_packed_cell(chan, &packed));
  EXPECT_EQ(512u + 514u, buf_datalen(conn->base_.outbuf));
  EXPECT_TRUE(channel_has_queued_writes(chan));
  EXPECT_EQ(512u + 514u, chan->num_bytes_queued(chan));

  // Room under the high-water mark, in whole cells.
  buf_clear(conn->base_.outbuf);
  // One byte below the mark still counts as room for a whole cell, so the division rounds up. The
  // next byte reaches the mark and leaves room for none.
  std::string fill(size_t(or_conn_highwater) - 1, 'y');
  buf_add(conn->base_.outbuf, fill.data(), fill.size());
  EXPECT_EQ(1, channel_num_cells_writeable(chan));
  buf_add(conn->base_.outbuf, "y", 1);
  EXPECT_EQ(0, channel_num_cells_writeable(chan));

  vek_addr_t remote;
  EXPECT_EQ(1, channel_get_addr_if_possible(chan, &remote));
  EXPECT_TRUE(chan->matches_target(chan, &conn->base_.addr));
  char *name = nullptr;
  EXPECT_EQ(-1, chan->get_transport_name(chan, &name));

  log_capture logs;
  channel_dumpstats(LOG_NOTICE);
  EXPECT_NE(nullptr, logs.find("with transport " + described +
                               " is in state open (2)"));
  EXPECT_NE(nullptr, logs.find("says its remote address is [scrubbed], and "
                               "gives a canonical description of "
                               "\"[scrubbed]\""));
  // A leading "!" means that the mark is not set. The space before "incoming" matters below, since
  // "!incoming" would not match it.
  const captured_log_t *marks = logs.find("has these marks: ");
  ASSERT_NE(nullptr, marks);
  EXPECT_NE(std::string::npos,
            marks->msg.find("!bad_for_new_circs !canonical !client"));
  EXPECT_TRUE(marks->msg.ends_with(" incoming"));

  // Without its connection the channel answers "no".
  channel_tls_t *tlschan = conn->chan;
  // Called directly, this clears the pointers on both sides but leaves the channel's memory in
  // place, so chan and tlschan can still be used below.
  chan->free_fn(chan);
  EXPECT_EQ(nullptr, conn->chan);
  EXPECT_EQ(nullptr, tlschan->conn);
  EXPECT_STREQ("TLS channel (no connection)", channel_describe_transport(chan));
  EXPECT_STREQ("(No connection)", channel_describe_peer(chan));
  EXPECT_EQ(0, channel_get_addr_if_possible(chan, &remote));
  // The two write methods report failure differently: -1 for a packed cell, where 0 means success,
  // but 0 for a plain cell.
  EXPECT_EQ(-1, chan->write_packed_cell(chan, &packed));
  cell_t cell{};
  EXPECT_EQ(0, chan->write_cell(chan, &cell));
  EXPECT_FALSE(channel_has_queued_writes(chan));
  EXPECT_FALSE(channel_is_canonical(chan));
  channel_mark_for_close(chan);  // the close method ends it in error
  EXPECT_EQ(CHANNEL_STATE_ERROR, chan->state);
}

TEST_F(ChannelTls, IncomingChannelsMeetTheListener) {
  EXPECT_EQ(nullptr, channel_tls_get_listener());
  channel_listener_t *listener = channel_tls_start_listener();
  // Starting again returns the existing listener instead of making a second one.
  EXPECT_EQ(listener, channel_tls_start_listener());
  EXPECT_STREQ("TLS channel (listening)",
               channel_listener_describe_transport(listener));
  or_connection_t *conn = add_link(OR_CONN_STATE_OR_HANDSHAKING_V3);
  channel_t *chan = chan_of(conn);
  // Clearing the handler from add_link makes sure that the one found below was installed by the
  // listener's side.
  chan->cell_handler = nullptr;
  EXPECT_TRUE(channel_is_incoming(chan));
  EXPECT_EQ(chan, channel_find_by_global_id(chan->global_identifier));
  // The listener gets its callback before the channel is queued, so the channel is accepted during
  // the queue call and leaves it with command_process_cell as its handler.
  command_setup_listener(listener);
  channel_listener_queue_incoming(listener, chan);
  EXPECT_EQ(command_process_cell, channel_get_cell_handler(chan));
  EXPECT_EQ(1u, listener->n_accepted);

  channel_tls_free_all();
  EXPECT_EQ(nullptr, channel_tls_get_listener());
}

TEST_F(ChannelTls, AFailedLaunchLeavesNothingBehind) {
  // A relay that failed a moment ago is refused before any socket opens.
  vek_addr_t addr;
  ASSERT_EQ(AF_INET, vek_addr_parse(&addr, "192.0.2.7"));
  char digest[DIGEST_LEN];
  memset(digest, 'D', sizeof(digest));
  // This connection exists only to record a failure for the address, port and identity that the
  // launch will use. The record outlives it, so it can be freed before the launch.
  or_connection_t *failed = or_connection_new(CONN_TYPE_OR, AF_INET);
  vek_addr_copy(&failed->base_.addr, &addr);
  failed->base_.port = 9001;
  connection_or_set_identity_digest(failed, digest, nullptr);
  connection_or_connect_failed(failed, END_OR_CONN_REASON_REFUSED,
                               "refused");
  connection_t *failed_conn = OR_TO_CONN(failed);
  connection_free(failed_conn);
  // The refusal comes back at once as null, so the caller has no channel to watch or free.
  EXPECT_EQ(nullptr,
            channel_tls_connect(&addr, 9001, digest, nullptr, nullptr, 0));
  // The failure record is kept outside any connection, so it is cleared here to keep it from
  // refusing launches in later tests.
  connection_or_clear_connect_failures();
  EXPECT_EQ(nullptr, channel_find_by_remote_identity(digest, nullptr));
  log_capture logs;
  channel_dumpstats(LOG_NOTICE);
  // The dump covers every registered channel, so this also relies on TearDown having freed those
  // of earlier tests.
  EXPECT_NE(nullptr, logs.find("No channels to dump"));
}

}  // namespace
