// OR connections and TLS channels over real TLS on loopback, all in this
// process: links launched to our own ORPort for the identity it proves,
// the published states on both sides, the registries and the identity map,
// the incoming channel handed to the listener's callback, two links opened
// by the link handshake serving a circuit, cells both ways on links forced
// open (narrow and wide circuit ids), the refusals before the link is
// open, and closing one end freeing both channels at the end of the turn.
// Then a stock client: openssl s_client against the ORPort.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "core/or/relay/cell_queue.h"
#include "core/or/relay/packed_cell_st.h"
#include "core/or/channel/cell_st.h"
#include "core/or/channel/cell_wire.h"
#include "core/or/channel/channel.h"
#include "core/or/channel/channel_st.h"
#include "core/or/channel/channeltls.h"
#include "core/or/channel/connection_or.h"
#include "core/or/channel/or_connection_st.h"
#include "core/proto/var_cell.h"
#include "lib/tls/tls_test_util.h"
#include "support/child_pipe.h"
#include "support/log_capture.h"
#include "support/or_loopback.h"

namespace {

// The cells a channel's handler saw, by channel.
struct seen_cell_t {
  uint64_t chan;
  cell_t cell;
};
std::vector<seen_cell_t> seen;
void loopback_record_cell(channel_t *chan, cell_t *cell) {
  seen.push_back({chan->global_identifier, *cell});
}

// Incoming channels handed over by the TLS listener.
std::vector<channel_t *> handed_over;
void take_incoming(channel_listener_t *, channel_t *chan) {
  handed_over.push_back(chan);
  channel_set_cell_handlers(chan, loopback_record_cell);
}

channel_t *chan_of(or_connection_t *conn) {
  return conn ? channel_tls_to_base(conn->chan) : nullptr;
}


bool starts_with(const std::vector<uint8_t> &all,
                 const std::vector<uint8_t> &prefix) {
  return all.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), all.begin());
}

struct OrLinkLoopback : testing::Test {
  void SetUp() override {
    ASSERT_TRUE(lb.ok());
    seen.clear();
    handed_over.clear();
    // Our listener callback from the first accepted link on.
    channel_listener_set_listener_fn(channel_tls_start_listener(),
                                     take_incoming);
  }

  // Launches a link for DIGEST and runs the loop until both ends finished
  // TLS: ours waits in the v3 handshake, the accepted one for VERSIONS.
  // The two connections, or nulls.
  struct link_t {
    or_connection_t *ours = nullptr;
    or_connection_t *theirs = nullptr;
  };
  link_t connect_pair(const std::string &digest) {
    link_t link;
    channel_t *chan = lb.launch(digest.data());
    EXPECT_NE(nullptr, chan);
    if (!chan) return link;
    channel_set_cell_handlers(chan, loopback_record_cell);
    link.ours = channel_tls_from_base(chan)->conn;
    const size_t n_before = handed_over.size();
    EXPECT_TRUE(or_loopback::run_until([&] {
      return link.ours->base_.state == OR_CONN_STATE_OR_HANDSHAKING_V3 &&
             handed_over.size() > n_before &&
             channel_tls_from_base(handed_over.back())->conn &&
             channel_tls_from_base(handed_over.back())->conn->base_.state ==
                 OR_CONN_STATE_VERSIONS_WAIT;
    }));
    if (handed_over.size() > n_before)
      link.theirs = channel_tls_from_base(handed_over.back())->conn;
    return link;
  }

  // Test only: both ends open on link protocol PROTO without a link
  // handshake. The accepted end is set up from its address as the
  // handshake leaves a peer that proved no identity (its buckets too).
  // Our VERSIONS cell is already on its way, in the narrow form: both
  // ends open narrow first, so that the accepted end drops it as a
  // repeated VERSIONS, and only then take PROTO.
  static void force_open(const link_t &link, uint16_t proto) {
    connection_or_init_conn_from_address(
        link.theirs, &link.theirs->base_.addr, link.theirs->base_.port,
        std::string(20, '\0').data(), nullptr, 0);
    log_capture logs;
    for (or_connection_t *conn : {link.ours, link.theirs}) {
      conn->link_proto = 3;
      connection_or_change_state(conn, OR_CONN_STATE_OPEN);
    }
    EXPECT_TRUE(or_loopback::run_until(
        [&] { return logs.has("already set to 3; dropping"); }));
    for (or_connection_t *conn : {link.ours, link.theirs}) {
      conn->link_proto = proto;
      conn->wide_circ_ids = proto >= 4;
      chan_of(conn)->wide_circ_ids = proto >= 4;
    }
  }

  // Every link goes to our ORPort's own identity, which its certificates
  // prove.
  std::string ours_id() const { return std::string(lb.identity_digest(), 20); }

  or_loopback lb;
};

TEST_F(OrLinkLoopback, LaunchPublishesStatesAndHandsOverTheIncomingChannel) {
  const std::string digest = ours_id();
  const link_t link = connect_pair(digest);
  ASSERT_NE(nullptr, link.theirs);
  // The launch as it went, on both sides.
  EXPECT_TRUE(starts_with(or_loopback::states_of(link.ours->base_.global_identifier),
                          {OR_CONN_STATE_CONNECTING, OR_CONN_STATE_TLS_HANDSHAKING,
                           OR_CONN_STATE_OR_HANDSHAKING_V3}));
  EXPECT_TRUE(starts_with(or_loopback::states_of(link.theirs->base_.global_identifier),
                          {OR_CONN_STATE_TLS_HANDSHAKING,
                           OR_CONN_STATE_VERSIONS_WAIT}));
  // Each message names the connection's channel.
  for (const orconn_state_msg_t &m : or_loopback::states()) {
    if (m.gid == link.ours->base_.global_identifier) {
      EXPECT_EQ(chan_of(link.ours)->global_identifier, m.chan);
    }
  }
  channel_t *ours = chan_of(link.ours);
  channel_t *theirs = chan_of(link.theirs);
  EXPECT_EQ(CHANNEL_STATE_OPENING, ours->state);
  EXPECT_EQ(CHANNEL_STATE_OPENING, theirs->state);
  EXPECT_TRUE(channel_is_outgoing(ours));
  EXPECT_TRUE(channel_is_incoming(theirs));
  EXPECT_EQ(1u, handed_over.size());
  // Both registered; ours is filed under the identity it was launched
  // for, theirs (no identity learned) is not filed.
  EXPECT_EQ(ours, channel_find_by_global_id(ours->global_identifier));
  EXPECT_EQ(theirs, channel_find_by_global_id(theirs->global_identifier));
  EXPECT_EQ(ours, channel_find_by_remote_identity(digest.data(), nullptr));
  EXPECT_EQ(0, memcmp(link.ours->identity_digest, digest.data(), 20));
}

// Both ends of a link send small writes at once (a lone flow-control cell
// would otherwise wait for the acknowledgement of the one before).
TEST_F(OrLinkLoopback, BothEndsSendSmallWritesAtOnce) {
  const link_t link = connect_pair(ours_id());
  ASSERT_NE(nullptr, link.theirs);
  for (const or_connection_t *conn : {link.ours, link.theirs}) {
    int value = 0;
    socklen_t len = sizeof(value);
    ASSERT_EQ(0, getsockopt(conn->base_.s, IPPROTO_TCP, TCP_NODELAY, &value,
                            &len));
    EXPECT_NE(0, value) << (conn == link.ours ? "launched" : "accepted");
  }
}

TEST_F(OrLinkLoopback, TwoLinksUnderOneDigestNewestFirst) {
  const std::string digest = ours_id();
  vek_addr_t target;
  vek_addr_parse(&target, "127.0.0.1");
  const char *msg = nullptr;
  int launch = -1;
  const link_t first = connect_pair(digest);
  ASSERT_NE(nullptr, first.theirs);
  const uint64_t first_gid = chan_of(first.ours)->global_identifier;
  // Still opening toward this address: a circuit waits, and the
  // connection is kept for it.
  EXPECT_EQ(nullptr, channel_get_for_extend(digest.data(), nullptr, &target,
                                            nullptr, true, &msg, &launch));
  EXPECT_STREQ("Connection in progress; waiting.", msg);
  EXPECT_EQ(0, launch);
  EXPECT_TRUE(first.ours->used_for_origin_circuits);

  const link_t second = connect_pair(digest);
  ASSERT_NE(nullptr, second.theirs);
  channel_t *newest = channel_find_by_remote_identity(digest.data(), nullptr);
  EXPECT_EQ(chan_of(second.ours), newest);
  ASSERT_NE(nullptr, newest);
  channel_t *older = channel_next_with_rsa_identity(newest);
  EXPECT_EQ(first_gid, older ? older->global_identifier : 0);
  EXPECT_EQ(nullptr, older ? channel_next_with_rsa_identity(older) : nullptr);

  // The link handshake opens both; then either serves.
  const uint64_t second_gid = newest->global_identifier;
  const auto open = [](uint64_t gid) {
    channel_t *chan = channel_find_by_global_id(gid);
    return chan && chan->state == CHANNEL_STATE_OPEN;
  };
  ASSERT_TRUE(or_loopback::run_until(
      [&] { return open(first_gid) && open(second_gid); }));
  channel_t *got = channel_get_for_extend(digest.data(), nullptr, &target,
                                          nullptr, true, &msg, &launch);
  EXPECT_STREQ("Connection is fine; using it.", msg);
  EXPECT_EQ(0, launch);
  ASSERT_NE(nullptr, got);
  EXPECT_TRUE(got->global_identifier == first_gid ||
              got->global_identifier == second_gid);
}

// A fixed cell of COMMAND on CIRC_ID whose payload starts with TAG.
cell_t make_cell(uint8_t command, uint32_t circ_id, uint8_t tag) {
  cell_t cell{};
  cell.command = command;
  cell.circ_id = circ_id;
  for (size_t i = 0; i < CELL_PAYLOAD_SIZE; ++i)
    cell.payload[i] = uint8_t(tag + i);
  return cell;
}

TEST_F(OrLinkLoopback, CellsBothWaysNarrowAndWide) {
  struct row_t {
    const char *name;
    uint16_t proto;
    uint32_t circ_id;
    uint64_t cell_size;
  } rows[] = {
      {"narrow circuit ids", 3, 0x8123, 512},
      {"wide circuit ids", 4, 0x81234567, 514},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    seen.clear();
    const link_t link = connect_pair(ours_id());
    ASSERT_NE(nullptr, link.theirs);
    force_open(link, row.proto);
    channel_t *ours = chan_of(link.ours);
    channel_t *theirs = chan_of(link.theirs);
    EXPECT_EQ(CHANNEL_STATE_OPEN, ours->state);
    EXPECT_EQ(CHANNEL_STATE_OPEN, theirs->state);

    // Ours to theirs: a fixed cell, a variable cell the transport drops,
    // and a fixed cell through the write side's packed path.
    const cell_t create = make_cell(CELL_CREATE, row.circ_id, 1);
    connection_or_write_cell_to_buf(&create, link.ours);
    var_cell_t *vpad = var_cell_new(17);
    vpad->command = CELL_VPADDING;
    connection_or_write_var_cell_to_buf(vpad, link.ours);
    var_cell_free(vpad);
    const cell_t relay = make_cell(CELL_RELAY, row.circ_id, 2);
    packed_cell_t *packed = packed_cell_new();
    cell_pack(reinterpret_cast<uint8_t *>(packed->body), &relay,
              ours->wide_circ_ids);
    EXPECT_EQ(0, channel_write_packed_cell(ours, packed));
    EXPECT_EQ(1u, ours->n_cells_xmitted);
    EXPECT_EQ(row.cell_size, ours->n_bytes_xmitted);
    // Theirs to ours: a variable cell of a kind nobody knows, then a
    // fixed cell.
    var_cell_t *unknown = var_cell_new(3);
    unknown->command = 200;
    connection_or_write_var_cell_to_buf(unknown, link.theirs);
    var_cell_free(unknown);
    const cell_t destroy = make_cell(CELL_DESTROY, row.circ_id, 3);
    connection_or_write_cell_to_buf(&destroy, link.theirs);

    log_capture logs;
    ASSERT_TRUE(or_loopback::run_until([] { return seen.size() == 3; }));
    or_loopback::run_passes(5);
    ASSERT_EQ(3u, seen.size());
    int to_theirs = 0;
    for (const seen_cell_t &s : seen) {
      const bool at_theirs = s.chan == theirs->global_identifier;
      to_theirs += at_theirs;
      const cell_t &want =
          at_theirs ? (s.cell.command == CELL_CREATE ? create : relay)
                    : destroy;
      EXPECT_EQ(want.command, s.cell.command);
      EXPECT_EQ(row.circ_id, s.cell.circ_id);
      EXPECT_EQ(0, memcmp(want.payload, s.cell.payload, CELL_PAYLOAD_SIZE));
    }
    EXPECT_EQ(2, to_theirs);
    // In the order written.
    std::vector<uint8_t> at_theirs;
    for (const seen_cell_t &s : seen)
      if (s.chan == theirs->global_identifier) at_theirs.push_back(s.cell.command);
    EXPECT_EQ((std::vector<uint8_t>{CELL_CREATE, CELL_RELAY}), at_theirs);
    EXPECT_EQ(2u, theirs->n_cells_recved);
    EXPECT_EQ(2 * row.cell_size, theirs->n_bytes_recved);
    EXPECT_EQ(1u, ours->n_cells_recved);
    EXPECT_EQ(row.cell_size, ours->n_bytes_recved);
    EXPECT_EQ(CHANNEL_STATE_OPEN, theirs->state);
    EXPECT_TRUE(logs.has("Variable-length cell of unknown type (200)"));
  }
}

TEST_F(OrLinkLoopback, CreateBeforeOpenCloses) {
  const link_t link = connect_pair(ours_id());
  ASSERT_NE(nullptr, link.theirs);
  const uint64_t theirs = chan_of(link.theirs)->global_identifier;
  log_capture logs;
  const cell_t create = make_cell(CELL_CREATE, 0x8001, 0);
  connection_or_write_cell_to_buf(&create, link.ours);
  EXPECT_TRUE(or_loopback::run_until(
      [&] { return channel_find_by_global_id(theirs) == nullptr; }));
  EXPECT_TRUE(logs.has("Received unexpected cell command 1"));
  EXPECT_TRUE(seen.empty());
}

TEST_F(OrLinkLoopback, PaddingNegotiateOnV4StaysOpen) {
  const link_t link = connect_pair(ours_id());
  ASSERT_NE(nullptr, link.theirs);
  force_open(link, 4);
  log_capture logs;
  const cell_t negotiate = make_cell(CELL_PADDING_NEGOTIATE, 0, 0);
  connection_or_write_cell_to_buf(&negotiate, link.ours);
  const cell_t relay = make_cell(CELL_RELAY, 0x80000001, 7);
  connection_or_write_cell_to_buf(&relay, link.ours);
  ASSERT_TRUE(or_loopback::run_until([] { return seen.size() == 1; }));
  EXPECT_TRUE(logs.has("Received a PADDING_NEGOTIATE cell on v4 connection; "
                       "dropping."));
  EXPECT_EQ(CELL_RELAY, seen[0].cell.command);
  EXPECT_EQ(CHANNEL_STATE_OPEN, chan_of(link.theirs)->state);
  EXPECT_FALSE(link.theirs->base_.marked_for_close);
}

TEST_F(OrLinkLoopback, ClosingOneEndFreesBothChannelsAfterTheTurn) {
  const link_t link = connect_pair(ours_id());
  ASSERT_NE(nullptr, link.theirs);
  force_open(link, 4);
  channel_t *ours = chan_of(link.ours);
  const uint64_t ours_gid = ours->global_identifier;
  const uint64_t theirs_gid = chan_of(link.theirs)->global_identifier;
  channel_mark_for_close(ours);
  EXPECT_EQ(CHANNEL_STATE_CLOSING, ours->state);
  // Still there until the end of the turn.
  EXPECT_EQ(ours, channel_find_by_global_id(ours_gid));
  EXPECT_TRUE(or_loopback::run_until([&] {
    return !channel_find_by_global_id(ours_gid) &&
           !channel_find_by_global_id(theirs_gid);
  }));
  EXPECT_TRUE(or_loopback::launched().empty());
  EXPECT_TRUE(or_loopback::accepted().empty());
}

// The stock client against the ORPort.
struct OrPortStockClient : OrLinkLoopback {
  void SetUp() override {
    if (!tls_test::have_openssl_tool()) GTEST_SKIP() << "no openssl tool";
    OrLinkLoopback::SetUp();
  }
  std::vector<std::string> s_client(std::vector<std::string> extra) {
    std::vector<std::string> args = {
        "openssl", "s_client", "-connect",
        "127.0.0.1:" + std::to_string(lb.port()), "-quiet"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  // The accepted connection once it reached STATE, or null.
  static or_connection_t *accepted_in(uint8_t state) {
    or_connection_t *found = nullptr;
    or_loopback::run_until([&] {
      for (or_connection_t *conn : or_loopback::accepted())
        if (conn->base_.state == state) found = conn;
      return found != nullptr;
    });
    return found;
  }
};

TEST_F(OrPortStockClient, CompletesTlsAndVersionsReachTheProcessor) {
  child_pipe client(s_client({}));
  ASSERT_TRUE(client.started());
  or_connection_t *conn = accepted_in(OR_CONN_STATE_VERSIONS_WAIT);
  ASSERT_NE(nullptr, conn) << client.output();
  const uint64_t gid = conn->base_.global_identifier;
  log_capture logs;
  // VERSIONS with a 2-byte circuit id: 3, 4 and 5.
  const std::string versions("\x00\x00\x07\x00\x06\x00\x03\x00\x04\x00\x05",
                             11);
  ASSERT_TRUE(client.send(versions));
  EXPECT_TRUE(or_loopback::run_until([&] {
    const auto states = or_loopback::states_of(gid);
    return std::find(states.begin(), states.end(),
                     OR_CONN_STATE_OR_HANDSHAKING_V3) != states.end() &&
           logs.has("Negotiated version 5");
  })) << client.output();
}

TEST_F(OrPortStockClient, OldTlsIsRefusedByTheServer) {
  child_pipe client(s_client({"-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"}));
  ASSERT_TRUE(client.started());
  EXPECT_TRUE(or_loopback::run_until([&] { return client.poll_exit() >= 0; }));
  EXPECT_NE(0, client.poll_exit());
  // The server answered with an alert: the refusal is not the client's.
  EXPECT_NE(std::string::npos, client.output().find("alert protocol version"))
      << client.output();
  or_loopback::run_passes(10);
  for (or_connection_t *conn : or_loopback::accepted())
    EXPECT_NE(OR_CONN_STATE_VERSIONS_WAIT, conn->base_.state);
}

}  // namespace
