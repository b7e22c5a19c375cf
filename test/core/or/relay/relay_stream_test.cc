// Stream relay messages: the dispatcher's drops, exits answering BEGIN,
// BEGIN_DIR and RESOLVE over the in-process three-hop road, a circuit
// window shared among streams, and a client stream's first reply.
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/mainloop/connection.h"
#include "core/or/conn_type.h"
#include "core/or/stream/connection_edge.h"
#include "core/or/stream/socks_request_st.h"
#include "feature/dirclient/dirclient.h"
#include "feature/hs/hs_circuitmap.h"
#include "feature/dircommon/dir_connection_st.h"
#include "core/or/relay/relay_not_open.h"
#include "feature/client/circpathbias.h"
#include "lib/encoding/confline.h"
#include "core/or/relay_road_fixture.h"
#include "support/event_base.h"

namespace {

// Exercises stream-level relay messages from both ends of a circuit. RelayDispatch hands messages
// straight to the dispatcher on bare circuits. StreamRoad works over three hops in two ways:
// ask_exit sends a request through the network to the last relay and opens the reply, while
// client_stream and reply_to build a waiting client stream and give it an answer directly,
// skipping the network. Most tests walk a table of cases on circuits that all rows share, so each
// row resets what an earlier one may have changed. Streams made by the helpers are collected in
// streams_ and freed in TearDown after the circuits have let go of them.
std::string u32_be(uint32_t v) {
  return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

// ---- The dispatcher on circuits that carry nothing further.

class RelayDispatch : public CircuitTest {
 protected:
  void SetUp() override {
    CircuitTest::SetUp();
    relay_ = new_relay();
    intro_ = new_relay(CIRCUIT_PURPOSE_INTRO_POINT);
    origin_ = new_origin();
    extend_info_t *ei = extend_info_new("hop", nullptr, nullptr, nullptr,
                                        nullptr, 0, nullptr);
    // The origin needs a hop, since the dispatcher is told which hop a message came from; the test
    // passes this one.
    cpath_append_hop(&origin_->cpath, ei);
    extend_info_free(ei);
    hs_circuitmap_init();
  }
  void TearDown() override {
    CircuitTest::TearDown();
    // The map goes last, so that it still exists while the base class tears down its own state.
    hs_circuitmap_free_all();
  }
  or_circuit_t *relay_ = nullptr;
  or_circuit_t *intro_ = nullptr;
  origin_circuit_t *origin_ = nullptr;
};

// Messages that make no sense where they arrive are dropped and the
// circuit stays; only the shapes that break the protocol close it.
TEST_F(RelayDispatch, MessagesInTheWrongPlace) {
  enum where_t { AT_RELAY, AT_ORIGIN, AT_INTRO };
  // The result and the closing are separate facts. END without a body returns a negative reason
  // but leaves the circuit unmarked for the caller to close; CONFLUX_LINK returns 0 although the
  // circuit is already marked; CONFLUX_SWITCH both fails and marks.
  struct drop_case_t {
    const char *name;
    where_t where;
    uint8_t command;
    uint16_t stream;
    std::string body;
    int result;
    bool closes;
    const char *log;  // may be null
  };
  // Where a body contains a NUL, its length is given explicitly, because a string built from the
  // bare literal would stop at that byte: "a:1\0" has to arrive as four bytes.
  const drop_case_t cases[] = {
      {"BEGIN at the origin", AT_ORIGIN, RELAY_COMMAND_BEGIN, 5,
       std::string("a:1\0", 4), 0, false,
       "Relay begin request unsupported at AP. Dropping."},
      {"RESOLVE at the origin", AT_ORIGIN, RELAY_COMMAND_RESOLVE, 5, "a", 0,
       false, "resolve request unsupported at AP; dropping."},
      {"RESOLVE at an introduction point", AT_INTRO, RELAY_COMMAND_RESOLVE, 5,
       "a", 0, false, "resolve request on circ with purpose 2; dropping"},
      {"DATA on stream 0", AT_RELAY, RELAY_COMMAND_DATA, 0, "x", 0, false,
       "Relay data cell with zero stream_id. Dropping."},
      {"DATA for no stream", AT_ORIGIN, RELAY_COMMAND_DATA, 5, "x", 0, false,
       "data cell dropped, unknown stream (streamid 5)."},
      {"END with reason 0 for no stream", AT_ORIGIN, RELAY_COMMAND_END, 5,
       std::string(1, '\0'), 0, false,
       "end cell (misc error) dropped, unknown stream."},
      {"END without a body", AT_RELAY, RELAY_COMMAND_END, 5, "",
       -END_CIRC_REASON_VEKPROTOCOL, false, nullptr},
      {"CONNECTED for no stream", AT_ORIGIN, RELAY_COMMAND_CONNECTED, 5, "", 0,
       false, "no conn attached anymore. Ignoring."},
      {"RESOLVED for no stream", AT_ORIGIN, RELAY_COMMAND_RESOLVED, 5, "", 0,
       false, "'resolved' received, no conn attached anymore. Ignoring."},
      {"SENDME for no stream", AT_RELAY, RELAY_COMMAND_SENDME, 5, "", 0,
       false, "SENDME cell dropped, unknown stream (streamid 5)."},
      {"XOFF for no stream", AT_ORIGIN, RELAY_COMMAND_XOFF, 5, "", 0, false,
       nullptr},
      {"unknown command", AT_RELAY, 17, 0, "", 0, false,
       "Received unknown relay command 17. Perhaps the other side is using "
       "a newer version of Vek? Dropping."},
      {"DROP is padding", AT_RELAY, RELAY_COMMAND_DROP, 0, "", 0, false,
       "Cell handled as circuit padding"},
      {"PADDING_NEGOTIATE is padding", AT_RELAY,
       RELAY_COMMAND_PADDING_NEGOTIATE, 0, "x", 0, false,
       "Cell handled as circuit padding"},
      {"onion-service command for a service, at a relay", AT_RELAY,
       RELAY_COMMAND_INTRODUCE2, 0, std::string(20, 'r'), 0, false,
       "Dropping cell (type 35) for wrong circuit type."},
      {"CONFLUX_LINK without multipath", AT_RELAY, RELAY_COMMAND_CONFLUX_LINK,
       0, "x", 0, true, nullptr},
      {"CONFLUX_SWITCH without multipath", AT_ORIGIN,
       RELAY_COMMAND_CONFLUX_SWITCH, 0, "x", -1, true, nullptr},
  };
  for (const drop_case_t &c : cases) {
    SCOPED_TRACE(c.name);
    log_capture logs;
    circuit_t *circ = c.where == AT_ORIGIN  ? &origin_->base_
                      : c.where == AT_INTRO ? &intro_->base_
                                            : &relay_->base_;
    // The rows share three circuits, so a mark left by an earlier row, such as CONFLUX_LINK's on
    // the relay, would otherwise count against the next one.
    circ->marked_for_close = 0;
    const relay_msg_t msg = relay_message_of(c.command, c.stream, c.body);
    // This entry point takes a message that is already decoded, so neither encryption nor
    // recognition plays a part. Only the origin has a hop to name; at a relay it is null.
    EXPECT_EQ(c.result, connection_edge_process_ordered_relay_cell(
                            &msg, circ, nullptr,
                            c.where == AT_ORIGIN ? origin_->cpath : nullptr));
    if (c.log) {
      EXPECT_TRUE(logs.has(c.log));
    }
    EXPECT_EQ(c.closes, bool(circ->marked_for_close));
    if (circ->marked_for_close) {
      EXPECT_EQ(END_CIRC_REASON_VEKPROTOCOL, circ->mark_orig_reason);
    }
  }
}

// ---- Streams over the three-hop road: the last relay is the exit.

class StreamRoad : public RelayRoad {
 protected:
  void SetUp() override {
    // A retried stream schedules an attach pass on the event loop.
    ensure_event_base();
    RelayRoad::SetUp();
    make_exit(options_.get());
  }
  // An exit to 127.0.0.1 that serves relays it does not know, with room
  // for every queued cell.
  static void make_exit(or_options_t *o) {
    // The limit is 2^40 bytes and the low threshold 3 * 2^38, three quarters of it, far above
    // anything a test queues.
    o->MaxMemInQueues_ = uint64_t(1) << 40;
    o->MaxMemInQueues_low_thresh = uint64_t(3) << 38;
    o->ORPort_set = 1;
    o->ExitRelay = 1;
    o->RefuseUnknownExits = 0;
    o->ExitPolicyRejectPrivate = 0;
    config_line_append(&o->ExitPolicy, "ExitPolicy", "accept 127.0.0.1:*");
    config_line_append(&o->ExitPolicy, "ExitPolicy", "reject *:*");
  }
  void TearDown() override {
    // Every list a helper may have put a stream on is emptied first. Freeing the streams before
    // that would leave the circuits pointing at freed memory when the base class tears them down.
    origin_->p_streams = nullptr;
    for (int i = 0; i < kHops; ++i) {
      relays_[i]->n_streams = nullptr;
      relays_[i]->resolving_streams = nullptr;
    }
    for (connection_t *conn : streams_)
      connection_free_minimal(conn);
    connection_free_all();
    RelayRoad::TearDown();
  }

  // Sends COMMAND with BODY from the origin to the exit and returns the
  // one reply that came back (command 0 when none).
  relay_msg_t ask_exit(uint8_t command, const std::string &body) {
    // Replies are cleared at the start of a call, not at the end: the returned message refers to
    // its body by pointer, so the opened cell is left in place. Read a reply before asking again.
    at_origin_.clear();
    EXPECT_EQ(0, relay_send_command_from_edge(kStream, &origin_->base_,
                                              command, body.data(),
                                              body.size(), hop(2)));
    // With true, cells reaching the origin are kept in at_origin_ for opening here instead of
    // going to its dispatcher.
    run_network(true);
    if (at_origin_.empty())
      return relay_msg_t{};
    EXPECT_EQ(1u, at_origin_.size());
    crypt_path_t *from = nullptr;
    const relay_msg_t msg = open_at_origin(&at_origin_[0], &from);
    EXPECT_EQ(hop(2), from);
    EXPECT_EQ(kStream, msg.stream_id);
    return msg;
  }

  // A stream of the exit in STATE, on LIST.
  edge_connection_t *exit_stream(uint8_t state, edge_connection_t **list) {
    // The caller's list decides how the circuit knows the stream: n_streams for one that is
    // connecting or open, resolving_streams for one still waiting on a lookup. The new stream
    // becomes the head of that list.
    edge_connection_t *conn = edge_connection_new(CONN_TYPE_EXIT, AF_INET);
    conn->base_.state = state;
    conn->base_.purpose = EXIT_PURPOSE_CONNECT;
    conn->stream_id = kStream;
    conn->on_circuit = &relays_[2]->base_;
    conn->package_window = conn->deliver_window = 500;
    conn->is_dns_request = 1;  // no socket and no events
    conn->next_stream = *list;
    *list = conn;
    streams_.push_back(&conn->base_);
    return conn;
  }

  // A client stream of the origin to the exit, in STATE, for a SOCKS
  // request of COMMAND to ADDRESS.
  entry_connection_t *client_stream(uint8_t state, uint16_t id,
                                    const char *address = "example.com",
                                    uint8_t command = SOCKS_COMMAND_CONNECT) {
    entry_connection_t *conn = entry_connection_new(CONN_TYPE_AP, AF_INET);
    edge_connection_t *edge = &conn->edge_;
    edge->base_.state = state;
    edge->stream_id = id;
    edge->on_circuit = &origin_->base_;
    // The last hop is this stream's exit, matching the hop that reply_to names as the sender.
    edge->cpath_layer = hop(2);
    edge->package_window = edge->deliver_window = 500;
    edge->is_dns_request = 1;
    conn->socks_request->command = command;
    // Only an open stream has already answered its SOCKS client. In other states the flag starts
    // false, so a test can see the reply being made.
    conn->socks_request->has_finished = state == AP_CONN_STATE_OPEN;
    snprintf(conn->socks_request->address,
             sizeof(conn->socks_request->address), "%s", address);
    conn->entry_cfg.ipv4_traffic = 1;
    // New streams go to the front, so the one created last is served first;
    // ReopenedWindowIsSharedAmongStreams builds its list backwards for this reason.
    edge->next_stream = origin_->p_streams;
    origin_->p_streams = edge;
    streams_.push_back(&edge->base_);
    return conn;
  }

  // Hands MSG for CONN to the origin's dispatcher, as from the exit.
  int reply_to(entry_connection_t *conn, const relay_msg_t &msg) {
    // The stream is passed in directly, so the dispatcher does not have to find it by id.
    return connection_edge_process_ordered_relay_cell(&msg, &origin_->base_,
                                                      &conn->edge_, hop(2));
  }

  // Holds the connections made by exit_stream and client_stream until TearDown frees them,
  // including those a test has detached from its circuit or marked for close.
  std::vector<connection_t *> streams_;
};

// Requests the exit refuses, each answered with END and its reason.
TEST_P(StreamRoad, RefusedRequestsAnswerEnd) {
  struct refusal_case_t {
    const char *name;
    uint8_t command;
    std::string body;
    // Changes one condition for the row: either the exit's options or the channel on which the
    // exit receives the request.
    void (*setup)(or_options_t *, channel_t *);
    uint8_t reason;
  };
  const auto none = [](or_options_t *, channel_t *) {};
  // begin_body supplies the terminating NUL that the first row deliberately lacks. Its second
  // argument carries the BEGIN flags: 0x2 rules out IPv4, and as the exit offers no IPv6, no
  // usable address remains and the answer is EXITPOLICY.
  const refusal_case_t cases[] = {
      {"no NUL", RELAY_COMMAND_BEGIN, "127.0.0.1:80", none,
       END_STREAM_REASON_VEKPROTOCOL},
      {"port 0", RELAY_COMMAND_BEGIN, begin_body("127.0.0.1:0"), none,
       END_STREAM_REASON_VEKPROTOCOL},
      {"port not a number", RELAY_COMMAND_BEGIN, begin_body("127.0.0.1:http"),
       none, END_STREAM_REASON_VEKPROTOCOL},
      {"empty host", RELAY_COMMAND_BEGIN, begin_body(":80"), none,
       END_STREAM_REASON_VEKPROTOCOL},
      {"IPv4 not acceptable without IPv6Exit", RELAY_COMMAND_BEGIN,
       begin_body("127.0.0.1:80", 0x2), none, END_STREAM_REASON_EXITPOLICY},
      {"not a relay", RELAY_COMMAND_BEGIN, begin_body("127.0.0.1:80"),
       [](or_options_t *o, channel_t *) { o->ORPort_set = 0; },
       END_STREAM_REASON_EXITPOLICY},
      {"first hop of a client", RELAY_COMMAND_BEGIN,
       begin_body("127.0.0.1:80"),
       [](or_options_t *, channel_t *prev) { prev->is_client = 1; },
       END_STREAM_REASON_VEKPROTOCOL},
      {"unknown relay when those are refused", RELAY_COMMAND_BEGIN,
       begin_body("127.0.0.1:80"),
       [](or_options_t *o, channel_t *) { o->RefuseUnknownExits = 1; },
       END_STREAM_REASON_MISC},
      {"outside the exit policy", RELAY_COMMAND_BEGIN,
       begin_body("127.0.0.2:80"), none, END_STREAM_REASON_EXITPOLICY},
      {"BEGIN_DIR without a directory cache", RELAY_COMMAND_BEGIN_DIR, "",
       [](or_options_t *o, channel_t *) { o->DirCache = 0; },
       END_STREAM_REASON_NOTDIRECTORY},
  };
  for (const refusal_case_t &c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets fresh options, so clearing ORPort_set in one row cannot make the next one fail
    // for the wrong reason. The channel outlives the row, so its client flag is reset by hand.
    scoped_options local;
    make_exit(local.get());
    down_[2]->is_client = 0;
    c.setup(local.get(), down_[2]);
    const relay_msg_t reply = ask_exit(c.command, c.body);
    EXPECT_EQ(RELAY_COMMAND_END, reply.command);
    // A refusal by the exit policy names the refused IPv4 address and a
    // TTL; one refused before any address was chosen names none.
    const bool names_address =
        std::string_view(c.name) == "outside the exit policy";
    // One reason byte, four of address and four of TTL make 9; a bare reason is 1. This is an
    // assertion that stops the test, because the address is read from the body below.
    ASSERT_EQ(names_address ? 9 : 1, reply.length);
    EXPECT_EQ(c.reason, reply.body[0]);
    if (names_address) {
      EXPECT_EQ(std::string("\x7f\x00\x00\x02", 4),
                std::string(reinterpret_cast<const char *>(reply.body) + 1, 4));
    }
    // A refusal must leave nothing behind: no half-made stream on the circuit, and the circuit
    // still usable for the next row.
    EXPECT_EQ(nullptr, relays_[2]->n_streams);
    EXPECT_FALSE(relays_[2]->base_.marked_for_close);
  }
  down_[2]->is_client = 0;
}

TEST_P(StreamRoad, ResolveOfALiteralIsAnsweredAtOnce) {
  // The length of 10 counts the nine characters of the address and the terminating NUL.
  const relay_msg_t reply =
      ask_exit(RELAY_COMMAND_RESOLVE, std::string("127.0.0.1\0", 10));
  EXPECT_EQ(RELAY_COMMAND_RESOLVED, reply.command);
  const std::string expected = std::string("\x04\x04\x7f\x00\x00\x01", 6) +
                               u32_be(60);
  EXPECT_EQ(expected, std::string(reinterpret_cast<const char *>(reply.body),
                                  reply.length));
  // A literal address needs no lookup, so no stream is left waiting on either list.
  EXPECT_EQ(nullptr, relays_[2]->n_streams);
  EXPECT_EQ(nullptr, relays_[2]->resolving_streams);
}

// Each BEGIN_DIR takes the next request id on its circuit and the
// previous hop's channel; BEGIN takes none.
TEST_P(StreamRoad, BeginDirTakesAFreshRequestId) {
  // Without a directory cache each BEGIN_DIR is refused, which shows that the id is taken before
  // the refusal. The BEGIN is refused by the exit policy, so no request here leaves a stream
  // behind.
  options_.get()->DirCache = 0;
  ask_exit(RELAY_COMMAND_BEGIN, begin_body("127.0.0.2:80"));
  EXPECT_EQ(0u, relays_[2]->base_.dirreq_id);
  ask_exit(RELAY_COMMAND_BEGIN_DIR, "");
  const uint64_t first = relays_[2]->base_.dirreq_id;
  // The starting id is not assumed, only that it is not 0; the following request must then get
  // exactly one more, on the circuit and the channel alike.
  EXPECT_NE(0u, first);
  EXPECT_EQ(first, down_[2]->dirreq_id);
  ask_exit(RELAY_COMMAND_BEGIN_DIR, "");
  EXPECT_EQ(first + 1, relays_[2]->base_.dirreq_id);
  EXPECT_EQ(first + 1, down_[2]->dirreq_id);
}

TEST_P(StreamRoad, SecondBeginForAKnownStreamIsDropped) {
  edge_connection_t *first =
      exit_stream(EXIT_CONN_STATE_OPEN, &relays_[2]->n_streams);
  log_capture logs;
  const relay_msg_t reply =
      ask_exit(RELAY_COMMAND_BEGIN, begin_body("127.0.0.2:80"));
  EXPECT_EQ(0, reply.command);
  EXPECT_TRUE(logs.has("Begin cell for known stream. Dropping."));
  // The first stream is still the head of the list and has no successor, so nothing was added.
  EXPECT_EQ(first, relays_[2]->n_streams);
  EXPECT_EQ(nullptr, first->next_stream);
  EXPECT_FALSE(first->base_.marked_for_close);
}

// DATA that overtakes the lookup is kept for the stream.
TEST_P(StreamRoad, OptimisticDataReachesAResolvingStream) {
  edge_connection_t *conn =
      exit_stream(EXIT_CONN_STATE_RESOLVING, &relays_[2]->resolving_streams);
  ask_exit(RELAY_COMMAND_DATA, "early bytes");
  // The 11 bytes wait in outbuf until there is a connection to write them to. They still count as
  // one delivered cell, taking the stream's window from 500 to 499.
  EXPECT_EQ(11u, connection_get_outbuf_len(&conn->base_));
  EXPECT_EQ(499, conn->deliver_window);
  EXPECT_FALSE(conn->base_.marked_for_close);
}

// An END for an exit stream still connecting closes only the stream.
TEST_P(StreamRoad, EndForAConnectingExitStreamClosesIt) {
  edge_connection_t *conn =
      exit_stream(EXIT_CONN_STATE_CONNECTING, &relays_[2]->n_streams);
  ask_exit(RELAY_COMMAND_END, std::string(1, char(END_STREAM_REASON_DONE)));
  EXPECT_TRUE(conn->base_.marked_for_close);
  // Counting the END as already sent keeps the exit from answering the client's END with one of
  // its own.
  EXPECT_TRUE(conn->edge_has_sent_end);
  // The remote flag is added to the reason to record that the other side ended the stream.
  EXPECT_EQ(END_STREAM_REASON_DONE | END_STREAM_REASON_FLAG_REMOTE,
            conn->end_reason);
  EXPECT_FALSE(relays_[2]->base_.marked_for_close);
}

// The client ends an open exit stream: the exit closes it once what it
// still holds for the server is written.
TEST_P(StreamRoad, EndForAnOpenExitStreamClosesItAfterFlushing) {
  edge_connection_t *conn =
      exit_stream(EXIT_CONN_STATE_OPEN, &relays_[2]->n_streams);
  ask_exit(RELAY_COMMAND_END, std::string(1, char(END_STREAM_REASON_DONE)));
  EXPECT_TRUE(conn->base_.marked_for_close);
  // An open stream may still hold bytes for the server, so the mark alone must not cut them off.
  EXPECT_TRUE(conn->base_.hold_open_until_flushed);
  EXPECT_EQ(END_STREAM_REASON_DONE | END_STREAM_REASON_FLAG_REMOTE,
            conn->end_reason);
  EXPECT_FALSE(relays_[2]->base_.marked_for_close);
}

// A reopened circuit window is shared among the streams with input: each
// gets its share in list order, until the window closes; a queue already
// at its high watermark leaves nothing to share.
TEST_P(StreamRoad, ReopenedWindowIsSharedAmongStreams) {
  struct share_case_t {
    const char *name;
    int window;
    int32_t highwatermark;
    std::vector<int> cells;  // per stream, in list order
  };
  // Ten cells over three streams is a share of 4, rounded up: the first two streams take 4 each
  // and the last gets the 2 that remain. With a watermark of 0 there is no room in the queue, so
  // nobody sends although the window is open.
  const share_case_t cases[] = {
      {"ten cells over three streams", 10, cell_queue_highwatermark,
       {4, 4, 2}},
      {"queue at its watermark", 10, 0, {0, 0, 0}},
  };
  const int32_t saved_high = cell_queue_highwatermark;
  for (const share_case_t &c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the previous row's streams from the circuit so that they take no share. Both rows use
    // window 10 and so the same ids, 101 to 103.
    origin_->p_streams = nullptr;
    std::vector<entry_connection_t *> streams;
    // Counting down and inserting at the front leaves both this vector and the circuit's list in
    // the order 101, 102, 103, so the results line up with the expected cells.
    for (uint16_t id = 3; id >= 1; --id) {
      streams.insert(streams.begin(),
                     client_stream(AP_CONN_STATE_OPEN, uint16_t(10 * c.window + id)));
      // 2490 bytes are exactly five full cells of 498 and slightly more than five of 488. Every
      // stream can fill its share of 4, so only the window limits it.
      const std::string input(5 * 498, 'd');
      buf_add(streams.front()->edge_.base_.inbuf, input.data(), input.size());
    }
    hop(2)->package_window = c.window;
    cell_queue_highwatermark = c.highwatermark;
    circuit_resume_edge_reading(&origin_->base_, hop(2));
    // The watermark is a global, so it is restored before any check; other tests would otherwise
    // run with this row's value.
    cell_queue_highwatermark = saved_high;
    std::vector<int> sent;
    for (entry_connection_t *conn : streams)
      sent.push_back(500 - conn->edge_.package_window);
    EXPECT_EQ(c.cells, sent);
    for (entry_connection_t *conn : streams)
      conn->edge_.base_.marked_for_close = 1;
  }
}

// ---- A client stream's first reply.

// END before CONNECTED: a retry on another circuit where the reason
// allows one, else the stream closes; DESTROY and VEKPROTOCOL close the
// circuit.
TEST_P(StreamRoad, EndBeforeConnected) {
  // RETRIED means the same stream goes back to waiting for a circuit. CLOSED ends the stream
  // alone. CIRCUIT_CLOSED is seen as a negative result, which asks the caller to close the
  // circuit.
  enum outcome_t { RETRIED, CLOSED, CIRCUIT_CLOSED };
  struct end_case_t {
    const char *name;
    std::string body;
    outcome_t outcome;
    uint16_t end_reason;  // for CLOSED
    const char *log;      // may be null
  };
  const std::string policy = std::string(1, char(END_STREAM_REASON_EXITPOLICY));
  // A complete EXITPOLICY body has 9 bytes: the reason, an IPv4 address and a TTL. The row with
  // six bytes after the reason yields no usable address, so the stream closes with a protocol
  // reason of its own, without the remote flag. The reason alone is valid and leads to a retry.
  const end_case_t cases[] = {
      {"DESTROY", std::string(1, char(END_STREAM_REASON_DESTROY)),
       CIRCUIT_CLOSED, 0, nullptr},
      {"TIMEOUT is never retried",
       std::string(1, char(END_STREAM_REASON_TIMEOUT)), CLOSED,
       END_STREAM_REASON_TIMEOUT | END_STREAM_REASON_FLAG_REMOTE,
       "Edge got end (gave up (timeout)) before we're connected."},
      {"INTERNAL is never retried",
       std::string(1, char(END_STREAM_REASON_INTERNAL)), CLOSED,
       END_STREAM_REASON_INTERNAL | END_STREAM_REASON_FLAG_REMOTE, nullptr},
      {"EXITPOLICY with an address and TTL",
       policy + "\x01\x02\x03\x04" + u32_be(300), RETRIED, 0,
       "Considering retrying."},
      {"EXITPOLICY with a short address", policy + "\x01\x02\x03\x04\x05\x06",
       CLOSED, END_STREAM_REASON_VEKPROTOCOL,
       "resolved to 0.0.0.0. Closing,"},
      {"EXITPOLICY without an address", policy, RETRIED, 0, nullptr},
      {"RESOURCELIMIT", std::string(1, char(END_STREAM_REASON_RESOURCELIMIT)),
       RETRIED, 0, nullptr},
  };
  uint16_t id = 40;
  for (const end_case_t &c : cases) {
    SCOPED_TRACE(c.name);
    log_capture logs;
    // Set again for each row so that the DESTROY row can show the change to failed.
    origin_->path_state = PATH_STATE_USE_ATTEMPTED;
    // A fresh id per row keeps a stream left on the circuit by an earlier row from being confused
    // with this one.
    entry_connection_t *conn = client_stream(AP_CONN_STATE_CONNECT_WAIT, ++id);
    const int r = reply_to(conn, relay_message_of(RELAY_COMMAND_END, id, c.body));
    connection_t *base = &conn->edge_.base_;
    switch (c.outcome) {
      case CIRCUIT_CLOSED:
        EXPECT_EQ(-END_CIRC_REASON_VEKPROTOCOL, r);
        EXPECT_EQ(PATH_STATE_USE_FAILED, origin_->path_state);
        break;
      case CLOSED:
        EXPECT_EQ(0, r);
        EXPECT_TRUE(base->marked_for_close);
        EXPECT_EQ(c.end_reason, conn->edge_.end_reason);
        break;
      case RETRIED:
        EXPECT_EQ(0, r);
        EXPECT_FALSE(base->marked_for_close);
        // Back in this state and off its circuit, the stream can be attached elsewhere; its client
        // has not been told of any failure.
        EXPECT_EQ(AP_CONN_STATE_CIRCUIT_WAIT, base->state);
        EXPECT_EQ(nullptr, conn->edge_.on_circuit);
        break;
    }
    if (c.log) {
      EXPECT_TRUE(logs.has(c.log));
    }
  }
  // The named address was refused for the rest of this circuit.
  EXPECT_NE(nullptr, origin_->prepend_policy);
}

// The third failure to resolve one address gives up on it.
TEST_P(StreamRoad, ThirdResolveFailureGivesUp) {
  const std::string failed(1, char(END_STREAM_REASON_RESOLVEFAILED));
  for (uint16_t attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    log_capture logs;
    // Each attempt is a new stream and shares only the address with the previous ones, so the
    // failures must be counted by address. The name is not used elsewhere in these tests, which
    // keeps the count at 1, 2, 3.
    entry_connection_t *conn = client_stream(AP_CONN_STATE_CONNECT_WAIT,
                                             uint16_t(60 + attempt),
                                             "gives-up.example");
    EXPECT_EQ(0, reply_to(conn, relay_message_of(RELAY_COMMAND_END, 60 + attempt,
                                        failed)));
    EXPECT_EQ(attempt == 3, bool(conn->edge_.base_.marked_for_close));
    // The log is captured anew for each attempt, so the message has to come with the third failure
    // and not before.
    EXPECT_EQ(attempt == 3,
              logs.has("at 3 different places. Giving up."));
  }
}

TEST_P(StreamRoad, ConnectedBeforeOpen) {
  // A row that neither opens nor sends an END, such as the stream still in RESOLVE_WAIT, expects
  // the message to be ignored and the stream left as it was.
  struct connected_case_t {
    const char *name;
    uint8_t state;
    std::string body;
    bool ipv6_traffic;
    bool opens;
    bool sends_end;
  };
  // Four zero bytes where an IPv4 address would be, type 6, the 16 bytes of 2001:db8::1 and a TTL
  // make 25 bytes. The pieces that hold NULs are built with explicit lengths.
  const std::string v6 = std::string(4, '\0') + "\x06" +
                         std::string("\x20\x01\x0d\xb8", 4) +
                         std::string(11, '\0') + "\x01" + u32_be(60);
  const connected_case_t cases[] = {
      {"empty", AP_CONN_STATE_CONNECT_WAIT, "", false, true, false},
      {"IPv4 with a TTL too large", AP_CONN_STATE_CONNECT_WAIT,
       "\x01\x02\x03\x04" + u32_be(1u << 31), false, true, false},
      {"IPv6 where it is allowed", AP_CONN_STATE_CONNECT_WAIT, v6, true, true,
       false},
      {"IPv6 where it is not allowed", AP_CONN_STATE_CONNECT_WAIT, v6, false,
       false, true},
      {"zero address of four bytes", AP_CONN_STATE_CONNECT_WAIT,
       std::string(4, '\0'), false, false, true},
      {"two bytes", AP_CONN_STATE_CONNECT_WAIT, "\x01\x02", false, false,
       true},
      {"not waiting for CONNECTED", AP_CONN_STATE_RESOLVE_WAIT, "", false,
       false, false},
  };
  uint16_t id = 80;
  for (const connected_case_t &c : cases) {
    SCOPED_TRACE(c.name);
    entry_connection_t *conn = client_stream(c.state, ++id);
    conn->entry_cfg.ipv6_traffic = c.ipv6_traffic;
    // Cells recorded for an earlier row must not count as this row's END.
    wire()[up_[0]].clear();
    EXPECT_EQ(0, reply_to(conn, relay_message_of(RELAY_COMMAND_CONNECTED, id, c.body)));
    const connection_t *base = &conn->edge_.base_;
    EXPECT_EQ(c.opens,
              base->state == AP_CONN_STATE_OPEN && !base->marked_for_close);
    // The SOCKS client gets its answer in both outcomes, success or refusal. Only an ignored
    // CONNECTED leaves it waiting.
    EXPECT_EQ(c.opens || c.sends_end,
              bool(conn->socks_request->has_finished));
    EXPECT_EQ(c.sends_end, bool(base->marked_for_close));
    EXPECT_EQ(c.sends_end, bool(conn->edge_.edge_has_sent_end));
    channel_flush_from_first_active_circuit(up_[0], 10);
    // A refusal sends exactly one cell, the END for the exit; an accepted or ignored CONNECTED
    // sends none.
    EXPECT_EQ(c.sends_end ? 1u : 0u, wire()[up_[0]].size());
    EXPECT_FALSE(origin_->base_.marked_for_close);
  }
}

// CONNECTED for a stream still on the pending list takes it off (with a
// warning), so no attach pass picks the open stream up again; for a
// tunnelled directory request it reports the bootstrap step by what the
// request fetches.
TEST_P(StreamRoad, ConnectedLeavesPendingListAndReportsDirectoryTunnels) {
  {
    log_capture logs;
    entry_connection_t *conn = client_stream(AP_CONN_STATE_CIRCUIT_WAIT, 120);
    connection_ap_mark_as_pending_circuit(conn);
    // The stream was put on the pending list in CIRCUIT_WAIT. Changing the state by hand leaves it
    // listed while it waits for CONNECTED, the mismatch that the warning reports.
    conn->edge_.base_.state = AP_CONN_STATE_CONNECT_WAIT;
    EXPECT_EQ(0, reply_to(conn, relay_message_of(RELAY_COMMAND_CONNECTED, 120, "")));
    EXPECT_TRUE(logs.has("was unexpectedly in circuit_wait."));
    EXPECT_FALSE(connection_ap_is_pending_circuit(conn));
    EXPECT_EQ(AP_CONN_STATE_OPEN, conn->edge_.base_.state);
  }
  uint16_t id = 130;
  for (const uint8_t purpose :
       {DIR_PURPOSE_FETCH_CONSENSUS, DIR_PURPOSE_FETCH_MICRODESC,
        DIR_PURPOSE_FETCH_CERTIFICATE}) {
    SCOPED_TRACE(int(purpose));
    log_capture logs;
    entry_connection_t *conn = client_stream(AP_CONN_STATE_CONNECT_WAIT, ++id);
    dir_connection_t *dir = dir_connection_new(AF_INET);
    dir->base_.purpose = purpose;
    // The link to the directory connection is what marks the client stream as a tunnelled request;
    // the purpose is read through it.
    conn->edge_.base_.linked_conn = &dir->base_;
    EXPECT_EQ(0, reply_to(conn, relay_message_of(RELAY_COMMAND_CONNECTED, id, "")));
    EXPECT_TRUE(logs.has("it is! " + std::to_string(purpose)));
    EXPECT_FALSE(logs.has("unexpectedly in circuit_wait"));
    // The directory connection is not in streams_, so it is freed here. The link is cut first,
    // because the client stream lives until TearDown and must not point at it.
    conn->edge_.base_.linked_conn = nullptr;
    connection_free_minimal(&dir->base_);
  }
}

// A plain test, not repeated per scheme: the parser gets a body that has already been taken out of
// its cell.
TEST(ResolvedCellParse, AnswersAndMalformedBodies) {
  scoped_options options;
  // errcode matters only for rows that parse; the 0 in the failing rows is a filler that is not
  // compared.
  struct parse_case_t {
    const char *name;
    std::string body;
    int result;
    size_t answers;
    int errcode;
  };
  const std::string v4 = std::string("\x04\x04\x7f\x00\x00\x01", 6) + u32_be(60);
  // The text has 24 characters, hence the length byte 0x18. It is kept in a separate literal
  // because the hex escape would otherwise take in the E of "Error" as another digit.
  const std::string transient =
      "\xf0\x18" + std::string("Error resolving hostname") + u32_be(60);
  const std::string name = std::string("\x00\x08", 2) + "web.test" + u32_be(60);
  // An error next to a usable answer is not reported, so the first row expects one answer and code
  // 0. The body cut to 7 bytes has the whole address but only one of the four TTL bytes. An
  // unknown type is stepped over by its length, so the address after it still counts.
  const parse_case_t cases[] = {
      {"IPv4, then a transient error", v4 + transient, 0, 1, 0},
      {"only an error", transient, 0, 0, RESOLVED_TYPE_ERROR_TRANSIENT},
      {"a host name", std::string(name.data(), name.size()), 0, 1, 0},
      {"one byte after the last answer", v4 + "\x04", -1, 0, 0},
      {"answer longer than the body", v4.substr(0, 7), -1, 0, 0},
      {"IPv4 of five bytes", std::string("\x04\x05\x7f\x00\x00\x01\x02", 7) +
                                 u32_be(60),
       -1, 0, 0},
      {"empty host name", std::string("\x00\x00", 2) + u32_be(60), -1, 0, 0},
      {"host name invalid for DNS",
       std::string("\x00\x04", 2) + "a b!" + u32_be(60), -1, 0, 0},
      {"unknown type skipped", std::string("\x09\x01z", 3) + u32_be(1) + v4,
       0, 1, 0},
      {"body of 499 bytes", std::string(499, '\x09'), -1, 0, 0},
  };
  for (const parse_case_t &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<address_ttl_t> answers;
    // A value that no row expects, so a successful parse that forgot to set the code would be
    // noticed.
    int errcode = -7;
    const relay_msg_t msg = relay_message_of(RELAY_COMMAND_RESOLVED, 1, c.body);
    EXPECT_EQ(c.result, resolved_cell_parse(&msg, &answers, &errcode));
    // Checked for failures too: the row with a trailing byte begins with a good IPv4 answer, yet
    // must return none. A malformed body yields nothing at all.
    EXPECT_EQ(c.answers, answers.size());
    if (c.result == 0) {
      EXPECT_EQ(c.errcode, errcode);
    }
  }
}

TEST_P(StreamRoad, ResolvedBeforeOpenAnswersAndCloses) {
  const std::string v4 = std::string("\x04\x04\x5d\xb8\xd8\x22", 6) + u32_be(60);
  entry_connection_t *ok = client_stream(AP_CONN_STATE_RESOLVE_WAIT, 91,
                                         "web.test", SOCKS_COMMAND_RESOLVE);
  EXPECT_EQ(0, reply_to(ok, relay_message_of(RELAY_COMMAND_RESOLVED, 91, v4)));
  EXPECT_TRUE(ok->socks_request->has_finished);
  // The bytes 5d b8 d8 22 are this address; it replaces the name that was asked for.
  EXPECT_STREQ("93.184.216.34", ok->socks_request->address);
  // The flag records that the client already has its answer, so that closing the stream does not
  // send a second one.
  EXPECT_EQ(END_STREAM_REASON_DONE |
                END_STREAM_REASON_FLAG_ALREADY_SOCKS_REPLIED,
            ok->edge_.end_reason);

  entry_connection_t *bad = client_stream(AP_CONN_STATE_RESOLVE_WAIT, 92,
                                          "web.test", SOCKS_COMMAND_RESOLVE);
  log_capture logs;
  // One byte after a complete answer makes the body malformed. The stream pays for it, but the
  // result is 0 and the circuit stays open.
  EXPECT_EQ(0, reply_to(bad, relay_message_of(RELAY_COMMAND_RESOLVED, 92, v4 + "x")));
  EXPECT_TRUE(logs.has("Dropping malformed 'resolved' cell"));
  EXPECT_TRUE(bad->edge_.base_.marked_for_close);
  EXPECT_EQ(END_STREAM_REASON_VEKPROTOCOL, bad->edge_.end_reason);
  EXPECT_FALSE(origin_->base_.marked_for_close);
}

// Runs the StreamRoad tests once per scheme. ResolvedCellParse and RelayDispatch take no parameter
// and run once.
INSTANTIATE_TEST_SUITE_P(Schemes, StreamRoad, ::testing::ValuesIn(kSchemes),
                         [](const auto &info) {
                           return std::string(info.param.name);
                         });

}  // namespace
