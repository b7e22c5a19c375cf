// Client streams on an origin circuit of three hops over in-memory
// channels: the cells they send (read back by peeling the relays' layers),
// stream ids, the pending list and the attach pass, attaching and
// detaching, and the edge handlers.
#include "core/or/relay_road_fixture.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "core/or/circuit/circuituse.h"
#include "core/or/conn_type.h"
#include "core/or/stream/connection_edge.h"
#include "core/or/circuit/cpath_build_state_st.h"
#include "core/or/policy/exit_policy.h"
#include "core/or/circuit/extend_info.h"
#include "core/or/circuit/extend_info_st.h"
#include "core/or/stream/half_edge_st.h"
#include "core/or/relay/relay_crypto_circuit.h"
#include "core/or/stream/socks_request_st.h"
#include "feature/client/addressmap.h"
#include "feature/dirclient/dirclient.h"
#include "feature/hs/hs_ident.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerinfo.h"
#include "feature/nodelist/routerinfo_st.h"
#include "lib/buf/buffers.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/binascii.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_split.h"
#include "support/addressmap_target.h"
#include "lib/wallclock/approx_time.h"
#include "support/event_base.h"

namespace {

// A relay message as the hop it was addressed to reads it.
struct sent_msg {
  // Index into relays_ of the hop whose layer made the cell readable, counted from 0 at the first
  // relay. A message meant for the exit of this three-hop circuit therefore has hop 2.
  int hop;
  uint8_t command;
  uint16_t stream_id;
  std::string body;
};

// The literal takes 21 bytes with its closing NUL, so it is copied with memcpy and DIGEST_LEN,
// which leaves the NUL out. The same bytes identify the last hop, the registered relay and the
// directory in the tunnel test.
constexpr char kExitId[] = "EXIT-IDENTITY-DIGEST";  // 20 bytes

// Adds to RelayRoad what the attach code looks at on a client circuit: an identity on the last hop
// and a build state naming that hop as the chosen exit. Tests make streams with new_stream(), hand
// them to the code under test and read the result back with sent(), which also empties the queue
// for the next step.
class ClientStreams : public RelayRoad {
 protected:
  void SetUp() override {
    RelayRoad::SetUp();
    ensure_event_base();
    memcpy(hop(2)->extend_info->identity_digest, kExitId, DIGEST_LEN);
    origin_->build_state = static_cast<cpath_build_state_t *>(
        vek_malloc_zero(sizeof(cpath_build_state_t)));
    // A separate copy of the last hop's extend info. A test may change it, as the one for failed
    // first hops does when it adds an ORPort, without touching the info in the circuit's path.
    origin_->build_state->chosen_exit = extend_info_dup(hop(2)->extend_info);
  }
  void TearDown() override {
    // The streams on this list are owned by the connection array, which is freed just below. The
    // circuit has to forget them first, or it would still point at freed streams when RelayRoad
    // tears it down.
    origin_->p_streams = nullptr;
    if (origin_->half_streams) {
      for (int i = 0; i < smartlist_len(origin_->half_streams); ++i)
        vek_free_(smartlist_get(origin_->half_streams, i));
      smartlist_free(origin_->half_streams);
    }
    connection_free_all();
    connection_edge_free_all();
    // The node list goes before exit_ri_, since the node made by exit_node() refers to that router
    // info.
    nodelist_free_all();
    if (exit_ri_)
      routerinfo_free_(exit_ri_);
    addressmap_free_all();
    RelayRoad::TearDown();
  }

  // A client stream of COMMAND to ADDRESS:PORT waiting for a circuit, in
  // the connection array.
  entry_connection_t *new_stream(uint8_t command = SOCKS_COMMAND_CONNECT,
                                 const char *address = "example.com",
                                 uint16_t port = 80) {
    // The stream is set to circuit wait but not put on the pending list. Tests that need it listed
    // call connection_ap_mark_as_pending_circuit() themselves, and tests that attach by hand skip
    // the list.
    entry_connection_t *conn = entry_connection_new(CONN_TYPE_AP, AF_INET);
    connection_t *base = ENTRY_TO_CONN(conn);
    base->linked = 1;  // no socket needed in the array
    connection_add(base);
    // The flag was needed for connection_add() alone. Left set, the stream would look like one end
    // of an internal pair, although it has no partner.
    base->linked = 0;
    base->state = AP_CONN_STATE_CIRCUIT_WAIT;
    base->created_at = approx_time();
    vek_addr_parse(&base->addr, "127.0.0.1");
    // A real address and a nonzero port make this an application's stream. The test of old streams
    // clears both to turn one into an internal stream, whose failure is logged at a lower
    // severity.
    base->port = 40000;
    conn->socks_request->command = command;
    snprintf(conn->socks_request->address,
             sizeof(conn->socks_request->address), "%s", address);
    conn->socks_request->port = port;
    conn->entry_cfg.ipv4_traffic = 1;
    conn->entry_cfg.dns_request = 1;  // as a listener allows by default
    return conn;
  }

  // Registers the exit as a relay whose IPv6 policy is POLICY.
  void exit_node(const char *ipv6_policy) {
    // The fixture keeps ownership. To register another relay in the same test, call
    // nodelist_free_all(), then free this one, in that order, as the loop of BeginBodyAndFlags
    // does.
    exit_ri_ =
        static_cast<routerinfo_t *>(vek_malloc_zero(sizeof(routerinfo_t)));
    memcpy(exit_ri_->cache_info.identity_digest, kExitId, DIGEST_LEN);
    exit_ri_->nickname = vek_strdup("exit");
    exit_ri_->platform = vek_strdup("Vek 0.1.0");
    vek_addr_parse(&exit_ri_->ipv4_addr, "192.0.2.7");
    vek_addr_make_null(&exit_ri_->ipv6_addr, AF_INET6);
    // Marks the router info as being in no router list. The zero left by vek_malloc_zero would
    // read as a valid first position.
    exit_ri_->cache_info.routerlist_index = -1;
    exit_ri_->ipv6_exit_policy = parse_short_policy(ipv6_policy);
    // A failing ASSERT in a helper returns from the helper and not from the test, so the caller
    // would go on with the failure already recorded.
    ASSERT_NE(nullptr, nodelist_set_routerinfo(exit_ri_, nullptr));
  }

  // The relay messages the origin queued toward its first hop, each read
  // at the hop that recognises it.
  std::vector<sent_msg> sent() {
    // Moves queued cells from the circuit to the channel, where wire() holds them. The limit of
    // 1000 is far above the handful of cells a test queues between two calls.
    channel_flush_from_first_active_circuit(up_[0], 1000);
    std::vector<sent_msg> out;
    // The cell is taken by value because each relay decrypts it in place. The relays' cipher state
    // moves on with every cell, so cells must be read once and in the order sent.
    for (cell_t cell : wire()[up_[0]]) {
      for (int i = 0; i < kHops; ++i) {
        bool recognized = false;
        EXPECT_EQ(0, relay_decrypt_cell(&relays_[i]->base_, &cell,
                                        CELL_DIRECTION_OUT, nullptr,
                                        &recognized));
        // Not addressed to this hop: one layer is off, and the next relay gets the same cell. The
        // loop stops at the hop that recognises it, so the ciphers of later relays do not move for
        // a cell they would not have received.
        if (!recognized)
          continue;
        relay_msg_t msg{};
        EXPECT_EQ(0, relay_msg_decode_cell_in_place(GetParam().format, &cell,
                                                    &msg));
        // The body is copied into a string because the message was decoded in place and its body
        // lies inside the local cell.
        out.push_back({i, msg.command, msg.stream_id,
                       std::string(reinterpret_cast<const char *>(msg.body),
                                   msg.length)});
        break;
      }
    }
    // Without this the next call would feed the same cells to relays whose ciphers have already
    // moved past them.
    wire()[up_[0]].clear();
    return out;
  }

  // Set by exit_node() and null as long as no relay is registered. The fixture frees it, not the
  // node list.
  routerinfo_t *exit_ri_ = nullptr;
};

// Attaches a CONNECT stream to the circuit and checks the one BEGIN cell that results. The rows
// vary what the stream allows, what the exit's IPv6 policy takes at port 80, and the purpose of
// the circuit.
TEST_P(ClientStreams, BeginBodyAndFlags) {
  struct Case {
    const char *name;
    bool ipv4, ipv6, prefer_ipv6;
    const char *exit_ipv6_policy;  // null: the exit is not a known node
    uint8_t purpose;
    // The address and port expected at the start of the body. On the onion-service directory
    // circuit the address is left out and just ":80" remains, though the stream itself asks for
    // example.com.
    const char *target;
    // Read from the rows: 0x1 appears when the stream allows IPv6 and the exit takes it, 0x2 when
    // the stream does not allow IPv4, and 0x4 when IPv6 is preferred as well as usable. So
    // IPv6-only at a willing exit gives 0x1 + 0x2 = 0x3, and a dual port preferring IPv6 gives 0x1
    // + 0x4 = 0x5. The controller circuit sends 0 even for an IPv6-only stream.
    uint32_t flags;
    const char *warning;
  };
  const Case cases[] = {
      {"IPv4 port", true, false, false, "accept 1-65535",
       CIRCUIT_PURPOSE_C_GENERAL, "example.com:80", 0, nullptr},
      {"IPv6-only port, exit takes IPv6", false, true, false,
       "accept 1-65535", CIRCUIT_PURPOSE_C_GENERAL, "example.com:80", 0x3,
       nullptr},
      {"dual port preferring IPv6", true, true, true, "accept 1-65535",
       CIRCUIT_PURPOSE_C_GENERAL, "example.com:80", 0x5, nullptr},
      {"dual port", true, true, false, "accept 1-65535",
       CIRCUIT_PURPOSE_C_GENERAL, "example.com:80", 0x1, nullptr},
      {"dual port, exit refuses IPv6 there", true, true, true,
       "accept 443", CIRCUIT_PURPOSE_C_GENERAL, "example.com:80", 0, nullptr},
      {"IPv6-only port, exit refuses IPv6", false, true, false, "accept 443",
       CIRCUIT_PURPOSE_C_GENERAL, "example.com:80", 0x2,
       "neither IPv4 nor IPv6"},
      {"IPv6-only port, exit unknown", false, true, false, nullptr,
       CIRCUIT_PURPOSE_C_GENERAL, "example.com:80", 0x2,
       "neither IPv4 nor IPv6"},
      {"controller circuit", false, true, false, "accept 1-65535",
       CIRCUIT_PURPOSE_CONTROLLER, "example.com:80", 0, nullptr},
      {"onion-service directory circuit", true, false, false, nullptr,
       CIRCUIT_PURPOSE_C_HSDIR_FETCH, ":80", 0, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.exit_ipv6_policy)
      exit_node(c.exit_ipv6_policy);
    origin_->base_.purpose = c.purpose;
    // Attaching dirties the circuit, so it is put back to clean and all rows start alike.
    origin_->base_.dirty_since = 0;
    entry_connection_t *conn = new_stream();
    conn->entry_cfg.ipv4_traffic = c.ipv4;
    conn->entry_cfg.ipv6_traffic = c.ipv6;
    conn->entry_cfg.prefer_ipv6 = c.prefer_ipv6;

    log_capture logs;
    // A result of 1 means attached. The circuit is given by the test, so no search for a fitting
    // one takes place.
    ASSERT_EQ(1, connection_ap_handshake_attach_chosen_circuit(conn, origin_,
                                                               nullptr));
    const std::vector<sent_msg> msgs = sent();
    ASSERT_EQ(1u, msgs.size());
    EXPECT_EQ(2, msgs[0].hop);
    EXPECT_EQ(RELAY_COMMAND_BEGIN, msgs[0].command);
    EXPECT_NE(0, conn->edge_.stream_id);
    EXPECT_EQ(conn->edge_.stream_id, msgs[0].stream_id);
    EXPECT_EQ(begin_body(c.target, c.flags), msgs[0].body);
    EXPECT_EQ(AP_CONN_STATE_CONNECT_WAIT, ENTRY_TO_CONN(conn)->state);
    // Both flow-control windows start at 500 cells as the stream is attached, before any reply
    // from the exit.
    EXPECT_EQ(500, conn->edge_.package_window);
    EXPECT_EQ(500, conn->edge_.deliver_window);
    if (c.warning)
      EXPECT_TRUE(logs.has(LOG_WARN, c.warning));
    else
      EXPECT_FALSE(logs.has(LOG_WARN, "neither IPv4 nor IPv6"));
    // Unregisters the relay so that the next row can register one with another policy, and so that
    // a row with a null policy really meets an unknown exit. The row "IPv6-only port, exit
    // unknown" would otherwise see the policy of the row before it.
    nodelist_free_all();
    if (exit_ri_) {
      routerinfo_free_(exit_ri_);
      exit_ri_ = nullptr;
    }
  }
}

// Fills the whole 16-bit id space but for at most one id and checks that the search finds that
// one, or gives up cleanly when there is none. Ids of half-closed streams count as taken just like
// those of open ones.
TEST_P(ClientStreams, StreamIdsSkipUsedAndHalfClosedOnes) {
  struct Case {
    const char *name;
    int free_id;  // the one id neither in use nor half-closed; 0: none
  };
  for (const Case &c : {Case{"one id left", 777}, Case{"none left", 0}}) {
    SCOPED_TRACE(c.name);
    // One open stream holds id 1; half-closed records hold the others.
    entry_connection_t *holder = new_stream();
    // The holder is put on the circuit's list by hand, without attaching, so that it has exactly
    // id 1 and sends no cell.
    holder->edge_.stream_id = 1;
    holder->edge_.next_stream = nullptr;
    origin_->p_streams = &holder->edge_;
    origin_->half_streams = smartlist_new();
    // The counter is wider than the ids on purpose: a uint16_t is always <= 0xffff and the loop
    // would not end. With 777 left free it makes 65533 records, with none left free 65534.
    for (uint32_t id = 2; id <= 0xffff; ++id) {
      if (int(id) == c.free_id)
        continue;
      auto *half =
          static_cast<half_edge_t *>(vek_malloc_zero(sizeof(half_edge_t)));
      half->stream_id = uint16_t(id);
      smartlist_add(origin_->half_streams, half);
    }
    // Starts the search just past the free id, the worst place. For 777 it starts at 778, meets
    // used ids up to 65535, wraps round, and has to pass the open stream's id 1 and the records
    // from 2 to 776 before it arrives.
    origin_->next_stream_id = uint16_t(c.free_id + 1);
    origin_->unusable_for_new_streams = 0;

    entry_connection_t *conn = new_stream();
    log_capture logs;
    const int r = connection_ap_handshake_attach_chosen_circuit(conn, origin_,
                                                                nullptr);
    if (c.free_id) {
      EXPECT_EQ(1, r);
      EXPECT_EQ(c.free_id, conn->edge_.stream_id);
      EXPECT_FALSE(origin_->unusable_for_new_streams);
      EXPECT_EQ(1u, sent().size());
    } else {
      EXPECT_EQ(-1, r);
      EXPECT_TRUE(logs.has(LOG_WARN, "No unused stream IDs. Failing."));
      // With no id to give, the stream is closed and the circuit is barred from taking new
      // streams, so later streams are not sent to it in vain. No cell may leave, since a BEGIN
      // needs an id.
      EXPECT_NE(0, ENTRY_TO_CONN(conn)->marked_for_close);
      EXPECT_EQ(END_STREAM_REASON_INTERNAL, conn->edge_.end_reason);
      EXPECT_TRUE(origin_->unusable_for_new_streams);
      EXPECT_TRUE(sent().empty());
    }
    for (int i = 0; i < smartlist_len(origin_->half_streams); ++i)
      vek_free_(smartlist_get(origin_->half_streams, i));
    smartlist_free(origin_->half_streams);
    // The circuit lets go of the streams, but they stay in the connection array, and TearDown
    // frees them there.
    origin_->p_streams = nullptr;
  }
}

// Checks how a lookup request becomes the body of a RESOLVE cell. A plain name goes out as it is,
// an address to look up in reverse is first turned into its reverse name, and a name that is
// neither an address nor a reverse name is refused.
TEST_P(ClientStreams, ResolveBodies) {
  struct Case {
    const char *name;
    uint8_t command;
    const char *address;
    const char *body;  // null: refused
  };
  const Case cases[] = {
      {"name", SOCKS_COMMAND_RESOLVE, "example.com", "example.com"},
      {"reverse of IPv4", SOCKS_COMMAND_RESOLVE_PTR, "192.0.2.5",
       "5.2.0.192.in-addr.arpa"},
      {"reverse name given", SOCKS_COMMAND_RESOLVE_PTR,
       "5.2.0.192.in-addr.arpa", "5.2.0.192.in-addr.arpa"},
      {"reverse of IPv6", SOCKS_COMMAND_RESOLVE_PTR, "[2001:db8::1]",
       "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2."
       "ip6.arpa"},
      {"reverse of a host name", SOCKS_COMMAND_RESOLVE_PTR, "example.com",
       nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    entry_connection_t *conn = new_stream(c.command, c.address, 0);
    log_capture logs;
    const int r = connection_ap_handshake_attach_chosen_circuit(conn, origin_,
                                                                nullptr);
    const std::vector<sent_msg> msgs = sent();
    if (!c.body) {
      // The refusal closes the stream with an internal error before anything is queued, so the
      // circuit sees no trace of it.
      EXPECT_EQ(-1, r);
      EXPECT_TRUE(msgs.empty());
      EXPECT_TRUE(logs.has(LOG_WARN, "Rejecting ill-formed reverse lookup"));
      EXPECT_EQ(END_STREAM_REASON_INTERNAL, conn->edge_.end_reason);
      continue;
    }
    EXPECT_EQ(1, r);
    ASSERT_EQ(1u, msgs.size());
    EXPECT_EQ(RELAY_COMMAND_RESOLVE, msgs[0].command);
    // The closing NUL is part of the body: "example.com" is sent as 12 bytes. Comparing
    // std::strings keeps that byte in the check, where a C string comparison would stop before it.
    EXPECT_EQ(std::string(c.body) + '\0', msgs[0].body);
    EXPECT_EQ(AP_CONN_STATE_RESOLVE_WAIT, ENTRY_TO_CONN(conn)->state);
    // new_stream() set just the binary addr of the connection; the text in address has to agree
    // with it once the request is sent.
    EXPECT_STREQ("127.0.0.1", ENTRY_TO_CONN(conn)->address);
  }
}

// Attaches three streams in turn to the same circuit, without detaching, and checks the circuit's
// dirty time and the place of each stream on its list.
TEST_P(ClientStreams, AttachingSetsDirtinessAndLinksAtTheLastHop) {
  struct Case {
    const char *name;
    // Zero means the circuit was never used. A nonzero time is normally kept, so a circuit ages
    // from its first use and not from its latest.
    time_t dirty_before;
    bool keepalive_auth;
    time_t dirty_after;  // relative to now
  };
  const time_t now = approx_time();
  const Case cases[] = {
      {"clean circuit becomes dirty", 0, false, now},
      {"dirty circuit keeps its time", now - 50, false, now - 50},
      {"SOCKS credentials with keep-alive renew it", now - 50, true, now},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    origin_->base_.dirty_since = c.dirty_before;
    entry_connection_t *conn = new_stream();
    if (c.keepalive_auth) {
      // All three settings go together: isolation by SOCKS credentials, the keep-alive option, and
      // credentials actually given. For the last, a nonzero username length is enough here. Then
      // the time moves from now - 50 up to now.
      conn->isolation_flags = ISO_SOCKSAUTH;
      conn->entry_cfg.keep_alive_isolate_socks_auth = 1;
      conn->socks_request->username_len = 4;
    }
    // Null for the first row and the previous row's stream afterwards. This shows that new streams
    // go in at the head of the list and keep the rest behind them.
    edge_connection_t *old_head = origin_->p_streams;
    ASSERT_EQ(1, connection_ap_handshake_attach_chosen_circuit(conn, origin_,
                                                               nullptr));
    EXPECT_EQ(c.dirty_after, origin_->base_.dirty_since);
    EXPECT_EQ(&conn->edge_, origin_->p_streams);
    EXPECT_EQ(old_head, conn->edge_.next_stream);
    EXPECT_EQ(hop(2), conn->edge_.cpath_layer);
    EXPECT_TRUE(origin_->isolation_used);
    EXPECT_TRUE(conn->optimistic_data_allowed);
    // Discards the BEGIN cell so that the queue does not grow from row to row.
    sent();
  }
}

// Takes streams out of the singly linked list at the middle, the head and the end, and checks that
// the remaining links join up and that the detached stream no longer points to the circuit.
TEST_P(ClientStreams, DetachingKeepsTheListWhole) {
  entry_connection_t *a = new_stream(), *b = new_stream(), *c = new_stream();
  for (entry_connection_t *s : {a, b, c})
    ASSERT_EQ(1, connection_ap_handshake_attach_chosen_circuit(s, origin_,
                                                               nullptr));
  // The list is c, b, a: take the middle, then the head, then the last.
  circuit_detach_stream(&origin_->base_, &b->edge_);
  EXPECT_EQ(&c->edge_, origin_->p_streams);
  EXPECT_EQ(&a->edge_, c->edge_.next_stream);
  EXPECT_EQ(nullptr, b->edge_.on_circuit);
  EXPECT_EQ(nullptr, b->edge_.cpath_layer);
  circuit_detach_stream(&origin_->base_, &c->edge_);
  EXPECT_EQ(&a->edge_, origin_->p_streams);
  circuit_detach_stream(&origin_->base_, &a->edge_);
  EXPECT_EQ(nullptr, origin_->p_streams);

  log_capture logs;
  // The stream is already off the list and the list is empty. Detaching it again is reported in
  // the log and does nothing worse.
  circuit_detach_stream(&origin_->base_, &a->edge_);
  EXPECT_TRUE(logs.has(LOG_WARN, "Edge connection not in circuit's list."));
}

// Attaching a stream whose host matches TrackHostExits must record a mapping from that host to the
// exit in use, so that later requests for it go the same way. An entry with a leading dot covers
// the domain and the names below it; an entry without one matches just itself.
TEST_P(ClientStreams, TrackHostExitsRecordsTheExit) {
  struct Case {
    const char *name;
    const char *entry;
    const char *address;
    bool recorded;
  };
  const Case cases[] = {
      {"name in the domain", ".example.com", "www.example.com", true},
      {"the domain itself", ".example.com", "example.com", true},
      {"exact entry", "example.org", "example.org", true},
      {"other name", ".example.com", "example.net", false},
  };
  char hex[41];
  // 20 bytes become 40 hex digits, and the buffer has one more place for the NUL.
  base16_encode(hex, sizeof(hex), kExitId, DIGEST_LEN);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    or_options_t *options = options_.get();
    // The options own the list, so the old one is freed with its strings before a new one takes
    // its place.
    smartlist_free_all(options->TrackHostExits);
    options->TrackHostExits = smartlist_new();
    smartlist_add_strdup(options->TrackHostExits, c.entry);
    entry_connection_t *conn = new_stream(SOCKS_COMMAND_CONNECT, c.address);
    ASSERT_EQ(1, connection_ap_handshake_attach_chosen_circuit(conn, origin_,
                                                               nullptr));
    // Mappings live on from row to row. The rows use four different host names, so a mapping found
    // here cannot stem from an earlier row; a new row needs a host name of its own.
    const auto mapped = addressmap_target_of(c.address);
    if (c.recorded) {
      ASSERT_TRUE(mapped.has_value());
      // The target is the host, a dot, the exit's 40 hex digits and ".exit". The address thus
      // names both where to go and which relay to leave by.
      EXPECT_EQ(std::string(c.address) + "." + hex + ".exit", *mapped);
    } else {
      EXPECT_FALSE(mapped.has_value());
    }
    sent();
  }
}

// Covers the upkeep of the list of streams waiting for a circuit: a double entry, a missing entry,
// and streams that have waited too long when the attach pass reaches them.
TEST_P(ClientStreams, PendingListDiagnosticsAndOldStreams) {
  entry_connection_t *conn = new_stream();
  {
    log_capture logs;
    connection_ap_mark_as_pending_circuit(conn);
    // The second call finds the stream listed already. It warns and also names the place of the
    // first call, which is what one needs to find the caller at fault.
    connection_ap_mark_as_pending_circuit(conn);
    EXPECT_TRUE(logs.has(LOG_WARN,
                         "pending_entry_connections already contains"));
    EXPECT_TRUE(logs.has(LOG_WARN, "(Previously called from"));
  }
  {
    // A stream in state 8 missing from the list is put back by the rescan.
    log_capture logs;
    connection_ap_mark_as_non_pending_circuit(conn);
    connection_ap_rescan_and_attach_pending();
    EXPECT_TRUE(logs.has(LOG_WARN, "supposed to be in "
                                   "pending_entry_connections"));
  }
  // Takes the stream off again, so that the attach passes below deal with the old streams alone.
  connection_ap_mark_as_non_pending_circuit(conn);

  struct Case {
    const char *name;
    bool internal;
    int severity;
  };
  for (const Case &c : {Case{"application stream", false, LOG_NOTICE},
                        Case{"internal stream", true, LOG_INFO}}) {
    SCOPED_TRACE(c.name);
    entry_connection_t *old = new_stream();
    // Made to look 121 seconds old by moving its creation time back; the clock itself stays put.
    // The log line must show this same number.
    ENTRY_TO_CONN(old)->created_at = approx_time() - 121;
    if (c.internal) {
      // No client address and no port mark the stream as one the program opened for itself. Giving
      // up on it is of no interest to a user, hence LOG_INFO in place of LOG_NOTICE.
      vek_addr_make_unspec(&ENTRY_TO_CONN(old)->addr);
      ENTRY_TO_CONN(old)->port = 0;
    }
    connection_ap_mark_as_pending_circuit(old);
    log_capture logs;
    connection_ap_attach_pending(1);
    // (The destination is scrubbed under the default SafeLogging.)
    EXPECT_TRUE(logs.has(c.severity, "Tried for 121 seconds to get a "
                                     "connection to [scrubbed]:80. Giving "
                                     "up."));
    EXPECT_NE(0, ENTRY_TO_CONN(old)->marked_for_close);
    EXPECT_EQ(END_STREAM_REASON_CANT_ATTACH, old->edge_.end_reason);
  }
}

// An onion-service stream can be attached when a rendezvous circuit for the same service has been
// joined. The single circuit of the fixture plays a different part in each row, by its purpose and
// service identity, and connection_ap_handshake_attach_circuit() has to find it by itself.
TEST_P(ClientStreams, OnionServiceStreamWaitsForItsTwoCircuits) {
  // The service the stream is for, and another one.
  hs_ident_edge_conn_t stream_ident{};
  // The keys are filled with 7 and 8 merely to differ. Services are told apart by this key, so the
  // second one stands for a service the stream did not ask for.
  memset(stream_ident.identity_pk.pubkey, 7, ED25519_PUBKEY_LEN);
  hs_ident_circuit_t same_service{}, other_service{};
  same_service.identity_pk = stream_ident.identity_pk;
  memset(other_service.identity_pk.pubkey, 8, ED25519_PUBKEY_LEN);
  origin_->build_state->is_internal = 1;
  const time_t now = approx_time();
  struct Case {
    const char *name;
    uint8_t purpose;  // of the one open circuit
    bool same;        // it serves the stream's service
    time_t age;       // of the stream
    // With the puzzle flag a stream of 121 seconds is still attached, while the same row without
    // it fails, since solving a puzzle may take longer than the usual wait.
    bool puzzle;      // the service asks for a client puzzle
    // 1 means attached, 0 that the stream goes on waiting, and -1 that it is given up.
    int result;
    const char *log;
  };
  const Case cases[] = {
      {"joined rendezvous circuit", CIRCUIT_PURPOSE_C_REND_ACTIVE, true, 0,
       false, 1, "rend joined circ"},
      {"rendezvous circuit of another service", CIRCUIT_PURPOSE_C_REND_ACTIVE,
       false, 0, false, 0,
       "Intro 0 (id: 0) and rend circuit 0 (id: 0) circuits are not both "
       "ready. Stalling conn."},
      {"rendezvous circuit not joined yet", CIRCUIT_PURPOSE_C_REND_READY,
       true, 0, false, 0, "circuits are not both ready. Stalling conn."},
      {"introduction awaiting its ACK", CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT,
       true, 0, false, 0,
       "present and awaiting ACK. Rend circuit 0 (id: 0). Stalling."},
      {"given up after 121 seconds", CIRCUIT_PURPOSE_C_REND_ACTIVE, true, 121,
       false, -1, "Tried for 121 seconds"},
      {"kept by its client puzzle", CIRCUIT_PURPOSE_C_REND_ACTIVE, true, 121,
       true, 1, "rend joined circ"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    origin_->base_.purpose = c.purpose;
    origin_->base_.dirty_since = 0;
    // The circuit and the stream borrow identities that live on this function's stack. Both
    // pointers are cleared again below, before teardown could try to free them.
    origin_->hs_ident = c.same ? &same_service : &other_service;
    entry_connection_t *conn = new_stream(SOCKS_COMMAND_CONNECT,
                                          "service.onion");
    conn->edge_.hs_ident = &stream_ident;
    conn->hs_pow_exempt = c.puzzle;
    ENTRY_TO_CONN(conn)->created_at = now - c.age;

    log_capture logs;
    EXPECT_EQ(c.result, connection_ap_handshake_attach_circuit(conn));
    EXPECT_TRUE(logs.has(c.log)) << logs.dump();
    const std::vector<sent_msg> msgs = sent();
    if (c.result == 1) {
      ASSERT_EQ(1u, msgs.size());
      EXPECT_EQ(2, msgs[0].hop);
      EXPECT_EQ(RELAY_COMMAND_BEGIN, msgs[0].command);
      EXPECT_EQ(now, origin_->base_.dirty_since);
      EXPECT_EQ(&conn->edge_, origin_->p_streams);
    } else {
      EXPECT_TRUE(msgs.empty());
      // A stream that was not attached must leave the circuit clean; otherwise a circuit nobody
      // used would begin to age.
      EXPECT_EQ(0, origin_->base_.dirty_since);
    }
    conn->edge_.hs_ident = nullptr;
  }
  origin_->hs_ident = nullptr;
}

// The stream asks for a relay that no node list entry matches. If the exit was optional, the
// request is dropped and the stream waits for any fitting circuit; if it was mandatory, the
// attempt fails.
TEST_P(ClientStreams, RequestedExitThatIsUnknown) {
  struct Case {
    const char *name;
    bool optional;
    int result;
  };
  for (const Case &c :
       {Case{"optional", true, 0}, Case{"mandatory", false, -1}}) {
    SCOPED_TRACE(c.name);
    entry_connection_t *conn = new_stream();
    conn->chosen_exit_name = vek_strdup("nosuchrelay");
    conn->chosen_exit_optional = c.optional;
    log_capture logs;
    EXPECT_EQ(c.result, connection_ap_handshake_attach_circuit(conn));
    EXPECT_TRUE(logs.has(c.optional ? LOG_INFO : LOG_WARN,
                         "Requested exit point 'nosuchrelay' is not known."));
    // The name is gone exactly when it was optional. A mandatory name is kept, so the stream is
    // never quietly sent through another exit.
    EXPECT_EQ(c.optional, conn->chosen_exit_name == nullptr);
  }
}

// Gives five bytes of application data to an attached stream in different states. They are sent
// when the stream is open, or earlier when optimistic data is allowed; otherwise they wait in the
// input buffer.
TEST_P(ClientStreams, InputByState) {
  struct Case {
    const char *name;
    uint8_t state;
    bool optimistic;
    int result;
    uint8_t sent_command;  // 0: nothing sent
  };
  const Case cases[] = {
      {"waiting for a circuit", AP_CONN_STATE_CIRCUIT_WAIT, false, 0, 0},
      {"waiting for CONNECTED", AP_CONN_STATE_CONNECT_WAIT, false, 0, 0},
      {"optimistic data", AP_CONN_STATE_CONNECT_WAIT, true, 0,
       RELAY_COMMAND_DATA},
      {"open", AP_CONN_STATE_OPEN, false, 0, RELAY_COMMAND_DATA},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    entry_connection_t *conn = new_stream();
    ASSERT_EQ(1, connection_ap_handshake_attach_chosen_circuit(conn, origin_,
                                                               nullptr));
    sent();
    // State and permission are forced after attaching, because attaching itself moves the stream
    // to connect wait and allows optimistic data.
    ENTRY_TO_CONN(conn)->state = c.state;
    conn->optimistic_data_allowed = c.optimistic;
    buf_add(ENTRY_TO_CONN(conn)->inbuf, "hello", 5);
    EXPECT_EQ(c.result, connection_edge_process_inbuf(&conn->edge_, 1));
    const std::vector<sent_msg> msgs = sent();
    if (!c.sent_command) {
      EXPECT_TRUE(msgs.empty());
      // Data that arrives too early is no error: the result is 0 and all five bytes stay buffered
      // for later.
      EXPECT_EQ(5u, connection_get_inbuf_len(ENTRY_TO_CONN(conn)));
      continue;
    }
    ASSERT_EQ(1u, msgs.size());
    EXPECT_EQ(c.sent_command, msgs[0].command);
    EXPECT_EQ("hello", msgs[0].body);
  }
}

// Compares two ways for an attached stream to end: the application closes its side, which sends an
// END to the exit, and the circuit is lost, after which there is nowhere to send one.
TEST_P(ClientStreams, EndOfFileAndLostCircuit) {
  entry_connection_t *conn = new_stream();
  ASSERT_EQ(1, connection_ap_handshake_attach_chosen_circuit(conn, origin_,
                                                             nullptr));
  sent();
  EXPECT_EQ(0, connection_edge_reached_eof(&conn->edge_));
  const std::vector<sent_msg> msgs = sent();
  ASSERT_EQ(1u, msgs.size());
  EXPECT_EQ(RELAY_COMMAND_END, msgs[0].command);
  EXPECT_EQ(conn->edge_.stream_id, msgs[0].stream_id);
  // The END body is a single reason byte. The exit is told MISC, while the stream's own record
  // says DONE, so the true reason stays on this side.
  EXPECT_EQ(std::string(1, char(END_STREAM_REASON_MISC)), msgs[0].body);
  EXPECT_EQ(END_STREAM_REASON_DONE, conn->edge_.end_reason);
  EXPECT_TRUE(conn->socks_request->has_finished);
  EXPECT_NE(0, ENTRY_TO_CONN(conn)->marked_for_close);

  entry_connection_t *other = new_stream();
  ASSERT_EQ(1, connection_ap_handshake_attach_chosen_circuit(other, origin_,
                                                             nullptr));
  EXPECT_EQ(0, connection_edge_destroy(100, &other->edge_));
  // The flag added to the reason records that the closing has already been dealt with. Together
  // with edge_has_sent_end it keeps the later cleanup from trying to send an END on the lost
  // circuit.
  EXPECT_EQ(END_STREAM_REASON_DESTROY |
                END_STREAM_REASON_FLAG_ALREADY_SENT_CLOSED,
            other->edge_.end_reason);
  EXPECT_EQ(nullptr, other->edge_.on_circuit);
  EXPECT_NE(0, ENTRY_TO_CONN(other)->marked_for_close);
  EXPECT_TRUE(other->edge_.edge_has_sent_end);
  EXPECT_TRUE(other->socks_request->has_finished);

  // Closing leaves the circuit and warns about nothing. (The stream of
  // the lost circuit is dropped from its list by the circuit itself.)
  log_capture logs;
  for (entry_connection_t *s : {conn, other})
    connection_ap_about_to_close(s);
  EXPECT_FALSE(logs.has(LOG_WARN, ""));
  // The list was other, then conn, the newest in front. Closing conn takes it out from behind
  // other, which is why next_stream is null below. The other stream has lost its on_circuit
  // pointer, so it is still listed here, and TearDown clears the list.
  EXPECT_EQ(&other->edge_, origin_->p_streams);
  EXPECT_EQ(nullptr, other->edge_.next_stream);
}

// Runs the TEST_P tests of this suite once for each entry of kSchemes. GoogleTest gathers the
// tests before it expands them, so those defined further down are included as well.
INSTANTIATE_TEST_SUITE_P(Schemes, ClientStreams, ::testing::ValuesIn(kSchemes),
                         [](const auto &info) {
                           // The name becomes part of the test's name, so it may hold only
                           // letters, digits and underscores and must differ between schemes.
                           return std::string(info.param.name);
                         });

// A stream whose request has been read goes one of three ways: onto the pending list, straight
// onto a circuit the caller supplies, or into controller wait when LeaveStreamsUnattached is set.
TEST_P(ClientStreams, CompleteRequestsQueueAttachOrWaitForController) {
  struct Case {
    const char *name;
    bool leave_unattached;
    bool given_circuit;
    uint8_t state;
    bool pending;
  };
  const Case cases[] = {
      {"queued for a circuit", false, false, AP_CONN_STATE_CIRCUIT_WAIT,
       true},
      {"attached to the given circuit", false, true,
       AP_CONN_STATE_CONNECT_WAIT, false},
      {"held for the controller", true, false,
       AP_CONN_STATE_CONTROLLER_WAIT, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    options_.get()->LeaveStreamsUnattached = c.leave_unattached;
    entry_connection_t *conn = new_stream();
    ENTRY_TO_CONN(conn)->state = AP_CONN_STATE_SOCKS_WAIT;
    EXPECT_EQ(0, connection_ap_rewrite_and_attach_if_allowed(
                     conn, c.given_circuit ? origin_ : nullptr, nullptr));
    EXPECT_EQ(c.state, ENTRY_TO_CONN(conn)->state);
    EXPECT_EQ(c.given_circuit ? 1u : 0u, sent().size());
    // Only a listed stream is found missing when it leaves the list.
    log_capture logs;
    // Serves as a probe and a cleanup at once: it warns if the stream was listed and takes it off,
    // so no stream is left pending for the next row.
    connection_ap_warn_and_unmark_if_pending_circ(conn, "the test");
    EXPECT_EQ(c.pending, logs.has(LOG_WARN, "doing in "
                                            "pending_entry_connections in "
                                            "the test?"));
  }

  // A stream held in circuit wait by mistake leaves the list when held.
  options_.get()->LeaveStreamsUnattached = 0;
  entry_connection_t *conn = new_stream();
  // new_stream() leaves the stream in circuit wait, and now it is listed too. Moving it to
  // controller wait must undo both, or the attach pass could take a stream that the controller has
  // been promised.
  connection_ap_mark_as_pending_circuit(conn);
  log_capture logs;
  connection_entry_set_controller_wait(conn);
  EXPECT_TRUE(logs.has(LOG_WARN, "was unexpectedly in circuit_wait."));
  EXPECT_EQ(AP_CONN_STATE_CONTROLLER_WAIT, ENTRY_TO_CONN(conn)->state);
  logs.clear();
  connection_ap_warn_and_unmark_if_pending_circ(conn, "the test");
  EXPECT_FALSE(logs.has(LOG_WARN, ""));
}

// Checks two closing paths for streams without a circuit: the end of the application's input while
// on the pending list, and a second close of a stream that is already marked.
TEST_P(ClientStreams, ClosingAWaitingStream) {
  // The application goes away while its stream waits for a circuit.
  entry_connection_t *conn = new_stream();
  connection_ap_mark_as_pending_circuit(conn);
  log_capture logs;
  // With no circuit under the stream there is nobody to tell, so no END is queued; the stream is
  // simply marked with reason DONE.
  EXPECT_EQ(0, connection_edge_reached_eof(&conn->edge_));
  EXPECT_NE(0, ENTRY_TO_CONN(conn)->marked_for_close);
  EXPECT_EQ(END_STREAM_REASON_DONE, conn->edge_.end_reason);
  // This is the step that takes the stream off the pending list. Without it the list would keep a
  // pointer to a stream about to be freed.
  connection_ap_about_to_close(conn);
  EXPECT_FALSE(logs.has(LOG_WARN, ""));
  EXPECT_TRUE(sent().empty());
  // It left the list: a later pass does not see it.
  logs.clear();
  connection_ap_warn_and_unmark_if_pending_circ(conn, "the test");
  EXPECT_FALSE(logs.has(LOG_WARN, ""));

  // Closing an unattached stream twice keeps the first reason and answer.
  entry_connection_t *twice = new_stream();
  connection_mark_unattached_ap(twice, END_STREAM_REASON_CANT_ATTACH);
  logs.clear();
  // The second call warns and changes nothing. The reason stays CANT_ATTACH, since the application
  // has already had its one answer, as has_finished shows.
  connection_mark_unattached_ap(twice, END_STREAM_REASON_INTERNAL);
  EXPECT_TRUE(
      logs.has(LOG_WARN, "Duplicate call to connection_mark_for_close"));
  EXPECT_EQ(END_STREAM_REASON_CANT_ATTACH, twice->edge_.end_reason);
  EXPECT_TRUE(twice->socks_request->has_finished);
  EXPECT_TRUE(twice->edge_.edge_has_sent_end);
}

// Calls the handler for an emptied output buffer in several states. Those a client stream can be
// in are accepted quietly; a state of exit connections is refused with -1 and a warning.
TEST_P(ClientStreams, FlushingByState) {
  struct Case {
    const char *name;
    uint8_t state;
    int result;
  };
  const Case cases[] = {
      {"open", AP_CONN_STATE_OPEN, 0},
      {"waiting for a circuit", AP_CONN_STATE_CIRCUIT_WAIT, 0},
      {"SOCKS handshake", AP_CONN_STATE_SOCKS_WAIT, 0},
      {"HTTP CONNECT handshake", AP_CONN_STATE_HTTP_CONNECT_WAIT, 0},
      {"exit connecting", EXIT_CONN_STATE_CONNECTING, -1},
  };
  entry_connection_t *conn = new_stream();
  ASSERT_EQ(1, connection_ap_handshake_attach_chosen_circuit(conn, origin_,
                                                             nullptr));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ENTRY_TO_CONN(conn)->state = c.state;
    log_capture logs;
    EXPECT_EQ(c.result, connection_edge_finished_flushing(&conn->edge_));
    EXPECT_EQ(c.result < 0, logs.has(LOG_WARN, "Called in unexpected state"));
  }
  // The last row left a state that does not belong to a client stream. This restores the one
  // attaching had set, so that teardown meets a consistent stream.
  ENTRY_TO_CONN(conn)->state = AP_CONN_STATE_CONNECT_WAIT;
}

// The clock of the expiry pass, moved by hand.
class StreamExpiryClock {
 public:
  // Remembers the cached time as the zero point, so the steps of a test do not depend on when it
  // runs.
  StreamExpiryClock() : start_(approx_time()) {}
  // Puts the cached clock back to real time, also when an assertion ends the test early. Later
  // tests would otherwise start with the shifted time.
  ~StreamExpiryClock() { update_approx_time(time(nullptr)); }
  // Counts from the start and not from the last call, so the clock can also be moved back.
  void at(int seconds) { update_approx_time(start_ + seconds); }
  time_t start() const { return start_; }

 private:
  time_t start_;
};

// A stream that has sent BEGIN and hears nothing is taken off its circuit after a while and queued
// for another. The wait is 10 seconds for the first two attempts and 15 for the following ones,
// where the message also becomes a notice.
TEST_P(ClientStreams, StreamsWaitingForTheirExitRetryAfter10_10_15) {
  StreamExpiryClock clock;
  entry_connection_t *conn = new_stream();
  struct Step {
    const char *name;
    int quiet_until;  // seconds after attaching with no retry yet
    int retry_at;
    int severity;
  };
  const Step steps[] = {
      {"first retry", 9, 10, LOG_INFO},
      {"second retry", 9, 10, LOG_INFO},
      {"third retry", 14, 15, LOG_NOTICE},
      {"fourth retry", 14, 15, LOG_NOTICE},
  };
  // Seconds from the start to the current attempt. It runs 0, 10, 20, 35 and is 50 after the
  // fourth retry.
  int now = 0;
  for (const Step &step : steps) {
    SCOPED_TRACE(step.name);
    clock.at(now);
    // Each timeout sets this flag. Clearing it makes the check further down speak of this row's
    // timeout and not of an earlier one.
    origin_->unusable_for_new_streams = 0;
    ASSERT_EQ(1, connection_ap_handshake_attach_chosen_circuit(conn, origin_,
                                                               nullptr));
    ASSERT_EQ(RELAY_COMMAND_BEGIN, sent().at(0).command);
    clock.at(now + step.quiet_until);
    // One second before the limit the pass must change nothing: at 9 seconds for the first two
    // rows, at 14 for the others.
    connection_ap_expire_beginning();
    EXPECT_EQ(AP_CONN_STATE_CONNECT_WAIT, ENTRY_TO_CONN(conn)->state);
    EXPECT_TRUE(sent().empty());

    log_capture logs;
    clock.at(now + step.retry_at);
    connection_ap_expire_beginning();
    EXPECT_TRUE(logs.has(step.severity, "Retrying on a new circuit."));
    const std::vector<sent_msg> msgs = sent();
    ASSERT_EQ(1u, msgs.size());
    // The END tells the slow exit to drop the stream it may still be opening, since the stream is
    // about to be begun elsewhere.
    EXPECT_EQ(RELAY_COMMAND_END, msgs[0].command);
    EXPECT_EQ(AP_CONN_STATE_CIRCUIT_WAIT, ENTRY_TO_CONN(conn)->state);
    EXPECT_EQ(nullptr, conn->edge_.on_circuit);
    EXPECT_TRUE(origin_->unusable_for_new_streams);
    // The stream lives on: it may end once more on its next circuit.
    EXPECT_FALSE(conn->edge_.edge_has_sent_end);
    EXPECT_EQ(0, conn->edge_.end_reason);
    EXPECT_EQ(0, ENTRY_TO_CONN(conn)->marked_for_close);
    // The retry put the stream on the pending list. The next row attaches it by hand, so it has to
    // come off first.
    connection_ap_mark_as_non_pending_circuit(conn);
    now += step.retry_at;
  }
  EXPECT_EQ(4, conn->retry_count);

  // CircuitStreamTimeout replaces the schedule.
  options_.get()->CircuitStreamTimeout = 30;
  clock.at(now);
  ASSERT_EQ(1, connection_ap_handshake_attach_chosen_circuit(conn, origin_,
                                                             nullptr));
  sent();
  clock.at(now + 29);
  connection_ap_expire_beginning();
  EXPECT_EQ(AP_CONN_STATE_CONNECT_WAIT, ENTRY_TO_CONN(conn)->state);
  clock.at(now + 30);
  connection_ap_expire_beginning();
  EXPECT_EQ(AP_CONN_STATE_CIRCUIT_WAIT, ENTRY_TO_CONN(conn)->state);
  connection_ap_mark_as_non_pending_circuit(conn);
}

// Streams that have not reached a circuit are closed by the expiry pass at an age of 120 seconds,
// as the rows at 119 and 120 show. A stream flagged for a puzzle and one still in the HTTP CONNECT
// handshake are left alone even at 500.
TEST_P(ClientStreams, UnattachedStreamsGiveUpAfterSocksTimeout) {
  StreamExpiryClock clock;
  struct Case {
    const char *name;
    uint8_t state;
    bool pow_exempt;
    int age;
    bool closed;
  };
  const Case cases[] = {
      {"held for a controller, young", AP_CONN_STATE_CONTROLLER_WAIT, false,
       119, false},
      {"held for a controller", AP_CONN_STATE_CONTROLLER_WAIT, false, 120,
       true},
      {"waiting for a circuit", AP_CONN_STATE_CIRCUIT_WAIT, false, 120, true},
      {"waiting for a descriptor", AP_CONN_STATE_RENDDESC_WAIT, false, 500,
       true},
      {"onion service with a puzzle", AP_CONN_STATE_RENDDESC_WAIT, true, 500,
       false},
      {"HTTP CONNECT handshake", AP_CONN_STATE_HTTP_CONNECT_WAIT, false, 500,
       false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    entry_connection_t *conn = new_stream();
    ENTRY_TO_CONN(conn)->state = c.state;
    // The age is made by creating all streams at the start and moving the clock to c.age, so that
    // the limit is met to the second.
    ENTRY_TO_CONN(conn)->created_at = clock.start();
    conn->hs_pow_exempt = c.pow_exempt;
    clock.at(c.age);
    log_capture logs;
    connection_ap_expire_beginning();
    EXPECT_EQ(c.closed, ENTRY_TO_CONN(conn)->marked_for_close != 0);
    if (c.closed) {
      EXPECT_EQ(END_STREAM_REASON_TIMEOUT, conn->edge_.end_reason);
      EXPECT_TRUE(logs.has(LOG_NOTICE, "Giving up. (waiting for"));
      EXPECT_TRUE(conn->socks_request->has_finished);
    }
    if (c.state == AP_CONN_STATE_CIRCUIT_WAIT || c.closed)
      ENTRY_TO_CONN(conn)->state = AP_CONN_STATE_SOCKS_WAIT;
  }

  // A stream that sent BEGIN but lost its circuit closes.
  entry_connection_t *lost = new_stream();
  ENTRY_TO_CONN(lost)->state = AP_CONN_STATE_CONNECT_WAIT;
  // For a stream in connect wait the time counts from here and not from its creation. The clock
  // was last at 500 seconds, and at(10) sets it back to 10 after this moment, just enough for the
  // first limit.
  ENTRY_TO_CONN(lost)->last_read_allowed_at = clock.start();
  clock.at(10);
  log_capture logs;
  connection_ap_expire_beginning();
  EXPECT_TRUE(logs.has(LOG_INFO, "but lost its circ."));
  EXPECT_EQ(END_STREAM_REASON_TIMEOUT, lost->edge_.end_reason);
}

// When the first hop of a one-hop circuit cannot be reached, the streams that asked for exactly
// that relay have no other way and must close at once. The rows check that no others are closed
// with them.
TEST_P(ClientStreams, FailedFirstHopClosesItsOneHopStreams) {
  // Cut to 20 characters so that it fills a digest, as kExitId does.
  const char kOther[] = "OTHER-IDENTITY-DIGES";
  const std::string zero(DIGEST_LEN, '\0');
  char exit_hex[HEX_DIGEST_LEN + 1];
  base16_encode(exit_hex, sizeof(exit_hex), kExitId, DIGEST_LEN);
  const std::string exit_name = std::string("$") + exit_hex;
  char zero_hex[HEX_DIGEST_LEN + 1];
  base16_encode(zero_hex, sizeof(zero_hex), zero.data(), DIGEST_LEN);
  const std::string zero_name = std::string("$") + zero_hex;
  vek_addr_t bridge;
  vek_addr_parse(&bridge, "192.0.2.9");
  extend_info_add_orport(origin_->build_state->chosen_exit, &bridge, 9001);

  struct Case {
    const char *name;
    std::string chosen;
    bool one_hop;
    const char *address;
    uint16_t port;
    const char *failed;
    bool with_plan;
    bool closed;
  };
  const Case cases[] = {
      {"one-hop to the failed relay", exit_name, true, "example.com", 80,
       kExitId, false, true},
      {"one-hop to another relay", exit_name, true, "example.com", 80,
       kOther, false, false},
      {"not one-hop", exit_name, false, "example.com", 80, kExitId, false,
       false},
      {"address-only relay that was being built", zero_name, true,
       "192.0.2.9", 9001, zero.data(), true, true},
      {"address-only relay at another port", zero_name, true, "192.0.2.9",
       9002, zero.data(), true, false},
      {"address-only relay without a plan", zero_name, true, "192.0.2.9",
       9001, zero.data(), false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    entry_connection_t *conn = new_stream(SOCKS_COMMAND_CONNECT, c.address,
                                          c.port);
    conn->want_onehop = c.one_hop;
    // Allocated with vek_strdup because the stream owns its name and frees it.
    conn->chosen_exit_name = vek_strdup(c.chosen.c_str());
    log_capture logs;
    connection_ap_fail_onehop(c.failed,
                              c.with_plan ? origin_->build_state : nullptr);
    EXPECT_EQ(c.closed, ENTRY_TO_CONN(conn)->marked_for_close != 0);
    EXPECT_EQ(c.closed, logs.has(LOG_INFO, "because its first-hop attempt "
                                           "failed."));
    if (c.closed)
      EXPECT_EQ(END_STREAM_REASON_TIMEOUT, conn->edge_.end_reason);
    else
      ENTRY_TO_CONN(conn)->state = AP_CONN_STATE_SOCKS_WAIT;
  }
}

// An exit asked for by name has failed. Depending on how the name came about, the stream forgets
// it, uses up one attempt, or keeps it. A stream set free this way may go to other exits, so its
// port is then checked against the plaintext-port rules.
TEST_P(ClientStreams, UnreachableOptionalExitsAreDropped) {
  exit_node("accept 1-65535");
  char hex[HEX_DIGEST_LEN + 1];
  base16_encode(hex, sizeof(hex), kExitId, DIGEST_LEN);
  struct Case {
    const char *name;
    bool optional;
    // Attempts left for a tracked exit: 2 goes down to 1 and the name is kept, while 1 goes down
    // to 0 and the name is dropped. A value of 0 without the optional flag means the application
    // chose the exit, and nothing is changed.
    unsigned retries;
    uint16_t port;
    const char *reject_ports;
    bool name_kept;
    unsigned retries_left;
    // Expected where the name is dropped and the port is 23. While the name is kept, no warning is
    // given, since the stream does not yet turn to another exit.
    bool dangerous_port_warning;
    bool closed;
  };
  const Case cases[] = {
      {"enclave", true, 0, 80, "", false, 0, false, false},
      {"enclave on a plaintext port", true, 0, 23, "", false, 0, true,
       false},
      {"enclave on a refused port", true, 0, 23, "23", false, 0, true, true},
      {"tracked exit with attempts left", false, 2, 23, "", true, 1, false,
       false},
      {"tracked exit, last attempt", false, 1, 23, "", false, 0, true,
       false},
      {"exit chosen by the application", false, 0, 23, "", true, 0, false,
       false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    smartlist_free_all(options_.get()->RejectPlaintextPorts);
    options_.get()->RejectPlaintextPorts = smartlist_new();
    smartlist_split_string(options_.get()->RejectPlaintextPorts,
                           c.reject_ports, ",", SPLIT_TRIM_SPACE, 0);
    // Registered anew for each row, because the last attempt of a tracked exit deletes it. The
    // expiry lies far ahead, so a missing mapping can only mean that it was deleted.
    addressmap_register("tracked.test",
                        vek_strdup("tracked.test.exit.exit"), 2000000000,
                        ADDRMAPSRC_TRACKEXIT, 0, 0, 0);
    entry_connection_t *conn =
        new_stream(SOCKS_COMMAND_CONNECT, "tracked.test", c.port);
    // The relay is named once by its hex identity and once by the nickname exit_node() gave it.
    // Either has to lead to the node whose identity hop(2) carries.
    conn->chosen_exit_name = vek_strdup(c.optional ? hex : "exit");
    conn->chosen_exit_optional = c.optional;
    conn->chosen_exit_retries = c.retries;
    log_capture logs;
    circuit_discard_optional_exit_enclaves(hop(2)->extend_info);
    EXPECT_EQ(c.name_kept, conn->chosen_exit_name != nullptr);
    EXPECT_FALSE(conn->chosen_exit_optional);
    EXPECT_EQ(c.retries_left, conn->chosen_exit_retries);
    EXPECT_EQ(c.optional, logs.has(LOG_INFO, "Giving up on enclave exit"));
    EXPECT_EQ(c.dangerous_port_warning,
              logs.has(LOG_WARN, "Application request to port 23"));
    EXPECT_EQ(c.closed, ENTRY_TO_CONN(conn)->marked_for_close != 0);
    // The last attempt of a tracked exit forgets the binding.
    EXPECT_EQ(c.retries == 1, !addressmap_have_mapping("tracked.test", 0));
    // Losing the enclave does not by itself close a stream; here port 23 is among the refused
    // ports, and the reason is therefore the entry policy.
    if (c.closed)
      EXPECT_EQ(END_STREAM_REASON_ENTRYPOLICY, conn->edge_.end_reason);
    else
      ENTRY_TO_CONN(conn)->state = AP_CONN_STATE_SOCKS_WAIT;
  }
}

// Directory requests travel over a stream the program opens to itself, joined to the directory
// connection. Checks the pairing, the made-up SOCKS request, the isolation settings, and when the
// directory's identity is set as the chosen exit.
TEST_P(ClientStreams, InternalTunnelsForDirectoryRequests) {
  char hex[HEX_DIGEST_LEN + 1];
  base16_encode(hex, sizeof(hex), kExitId, DIGEST_LEN);
  struct Case {
    const char *name;
    bool one_hop;
    uint8_t dir_purpose;
    const char *digest;
    // Null if no relay is prescribed. A direct tunnel names the directory, and so do both
    // onion-service descriptor requests even when anonymized; a consensus fetch over an anonymized
    // tunnel leaves the exit open although a digest is given.
    const char *chosen;
    const char *log_line;
  };
  // The table stores pointers from c_str(), so this string has to be built first and outlive the
  // rows.
  const std::string dollar = std::string("$") + hex;
  const char unknown[DIGEST_LEN] = {};
  const Case cases[] = {
      {"direct", true, DIR_PURPOSE_FETCH_CONSENSUS, kExitId, dollar.c_str(),
       "Making internal direct tunnel to [scrubbed]:9030 ..."},
      {"anonymized", false, DIR_PURPOSE_FETCH_CONSENSUS, kExitId, nullptr,
       "Making internal anonymized tunnel to [scrubbed]:9030 ..."},
      // An onion-service descriptor goes to the directory named, over
      // anonymized tunnels too.
      {"descriptor upload", false, DIR_PURPOSE_UPLOAD_HSDESC, kExitId,
       dollar.c_str(),
       "Making internal anonymized tunnel to [scrubbed]:9030 ..."},
      {"descriptor fetch", false, DIR_PURPOSE_FETCH_HSDESC, kExitId,
       dollar.c_str(),
       "Making internal anonymized tunnel to [scrubbed]:9030 ..."},
      {"descriptor, directory unknown", false, DIR_PURPOSE_UPLOAD_HSDESC,
       unknown, nullptr,
       "Making internal anonymized tunnel to [scrubbed]:9030 ..."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    connection_t *partner = connection_new(CONN_TYPE_DIR, AF_INET);
    // Set before connection_add() because the directory connection has no socket of its own
    // either.
    partner->linked = 1;
    partner->purpose = c.dir_purpose;
    connection_add(partner);
    log_capture logs;
    entry_connection_t *conn = connection_ap_make_link(
        partner, "192.0.2.7", 9030, c.digest, 7, ISO_SESSIONGRP, 1, c.one_hop);
    ASSERT_NE(nullptr, conn);
    connection_t *base = ENTRY_TO_CONN(conn);
    EXPECT_TRUE(logs.has(LOG_INFO, c.log_line));
    EXPECT_TRUE(logs.has(LOG_INFO, "application connection created and "
                                   "linked."));
    // The two connections point at each other; each reaches its partner through this pointer, so
    // one without the other would be a half-made pair.
    EXPECT_EQ(partner, base->linked_conn);
    EXPECT_EQ(base, partner->linked_conn);
    EXPECT_TRUE(connection_in_array(base));
    EXPECT_EQ(AP_CONN_STATE_CIRCUIT_WAIT, base->state);
    EXPECT_STREQ("(Vek_internal)", base->address);
    EXPECT_EQ(0, base->port);
    EXPECT_EQ(0, conn->socks_request->version);
    EXPECT_EQ(SOCKS_COMMAND_CONNECT, conn->socks_request->command);
    EXPECT_EQ(CONN_TYPE_DIR_LISTENER, conn->socks_request->listener_kind);
    EXPECT_STREQ("192.0.2.7", conn->socks_request->address);
    EXPECT_STREQ("192.0.2.7", conn->original_dest_address);
    EXPECT_EQ(9030, conn->socks_request->port);
    EXPECT_TRUE(conn->use_begindir);
    EXPECT_EQ(c.one_hop, conn->want_onehop != 0);
    if (c.chosen)
      EXPECT_STREQ(c.chosen, conn->chosen_exit_name);
    else
      EXPECT_EQ(nullptr, conn->chosen_exit_name);
    EXPECT_EQ(7, conn->session_group);
    EXPECT_EQ(ISO_SESSIONGRP, conn->isolation_flags);
    // It waits on the pending list: taking it off there is quiet.
    logs.clear();
    connection_ap_mark_as_non_pending_circuit(conn);
    EXPECT_FALSE(logs.has(LOG_WARN, ""));
    base->state = AP_CONN_STATE_SOCKS_WAIT;
  }
}

using CircuitStreamRecords = CircuitTest;

// These tests use the plain CircuitTest fixture and so run once, without a relay scheme. Each cell
// adds its body length to the delivered count and the unused rest of the 498 bytes to the
// overhead: a body of 100 gives 100 and 398. A length above 498 changes neither count.
TEST_F(CircuitStreamRecords, ValidDataCountsBodyAndOverhead) {
  struct Case {
    const char *name;
    bool sending;
    uint16_t len;
    uint32_t delivered, overhead;
    const char *warning;
  };
  const Case cases[] = {
      {"full body sent", true, 498, 498, 0, nullptr},
      {"empty body sent", true, 0, 0, 498, nullptr},
      {"body read", false, 100, 100, 398, nullptr},
      {"too long to send", true, 499, 0, 0,
       "Wrong relay_body_len: 499 (should be at most 498)"},
      {"too long to read", false, 499, 0, 0, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A new circuit for each row, so that the expected numbers are totals from zero and not
    // differences.
    origin_circuit_t *circ = new_origin();
    log_capture logs;
    if (c.sending)
      circuit_sent_valid_data(circ, c.len);
    else
      circuit_read_valid_data(circ, c.len);
    EXPECT_EQ(c.delivered, c.sending ? circ->n_delivered_written_circ_bw
                                     : circ->n_delivered_read_circ_bw);
    EXPECT_EQ(c.overhead, c.sending ? circ->n_overhead_written_circ_bw
                                    : circ->n_overhead_read_circ_bw);
    // An impossible length trips a non-fatal assertion in both directions, but the warning naming
    // the length is expected on the sending side alone.
    EXPECT_EQ(c.len > 498, logs.has("Non-fatal assertion"));
    if (c.warning)
      EXPECT_TRUE(logs.has(LOG_WARN, c.warning));
    else
      EXPECT_FALSE(logs.has("Wrong relay_body_len"));
  }
  // Counters stop at their largest value.
  origin_circuit_t *circ = new_origin();
  // Adding 100 to a count 10 below the maximum would wrap round to 89; it has to stay at the
  // maximum. The overhead has room: UINT32_MAX - 1000 + 398 is UINT32_MAX - 602, which shows that
  // the two are limited separately.
  circ->n_delivered_read_circ_bw = UINT32_MAX - 10;
  circ->n_overhead_read_circ_bw = UINT32_MAX - 1000;
  circuit_read_valid_data(circ, 100);
  EXPECT_EQ(UINT32_MAX, circ->n_delivered_read_circ_bw);
  EXPECT_EQ(UINT32_MAX - 602, circ->n_overhead_read_circ_bw);
  // A null circuit is accepted and ignored; the test passes if the call returns.
  circuit_read_valid_data(nullptr, 10);
}

// The isolation values say which streams may share a circuit. Copying them must give the second
// circuit strings of its own, and a reset must return each field to its unset value.
TEST_F(CircuitStreamRecords, IsolationResetAndCopy) {
  origin_circuit_t *src = new_origin();
  src->isolation_values_set = 1;
  src->iso_fields_mixed = ISO_DESTPORT;
  src->isolating_stream_id = 42;
  src->client_protocol = CONN_TYPE_AP;
  src->client_socks_version = 5;
  src->dest_port = 443;
  vek_addr_parse(&src->client_addr, "127.0.0.1");
  src->dest_addr = vek_strdup("example.com");
  src->session_group = 7;
  src->nym_epoch = 3;
  // The credentials are counted bytes without a closing NUL, so the pointer means nothing without
  // the length beside it, and the checks below build strings from both.
  src->socks_username = static_cast<char *>(vek_memdup("user", 4));
  src->socks_username_len = 4;
  src->socks_password = static_cast<char *>(vek_memdup("secret", 6));
  src->socks_password_len = 6;

  origin_circuit_t *dst = new_origin();
  dst->isolation_used = 1;
  // An old value that the copy has to release and replace.
  dst->dest_addr = vek_strdup("stale.example");
  circuit_copy_isolation(dst, src);
  EXPECT_TRUE(dst->isolation_values_set);
  EXPECT_TRUE(dst->isolation_used);  // either circuit's
  EXPECT_EQ(ISO_DESTPORT, dst->iso_fields_mixed);
  EXPECT_EQ(42u, dst->isolating_stream_id);
  EXPECT_EQ(CONN_TYPE_AP, dst->client_protocol);
  EXPECT_EQ(5, dst->client_socks_version);
  EXPECT_EQ(443, dst->dest_port);
  EXPECT_EQ(0, vek_addr_compare(&dst->client_addr, &src->client_addr,
                                CMP_EXACT));
  EXPECT_STREQ("example.com", dst->dest_addr);
  // Equal text at a different address: each circuit frees its own string, and a shared pointer
  // would be freed twice.
  EXPECT_NE(src->dest_addr, dst->dest_addr);
  EXPECT_EQ(7, dst->session_group);
  EXPECT_EQ(3u, dst->nym_epoch);
  EXPECT_EQ("user", std::string(dst->socks_username, dst->socks_username_len));
  EXPECT_EQ("secret",
            std::string(dst->socks_password, dst->socks_password_len));

  // If the copy released the target's strings first, copying a circuit onto itself would destroy
  // the source before it was read. The host name must survive.
  circuit_copy_isolation(src, src);  // the same circuit: nothing changes
  EXPECT_STREQ("example.com", src->dest_addr);

  circuit_reset_isolation(dst);
  EXPECT_FALSE(dst->isolation_values_set);
  EXPECT_EQ(0u, dst->isolating_stream_id);
  EXPECT_EQ(0, dst->iso_fields_mixed);
  EXPECT_EQ(0, dst->dest_port);
  EXPECT_EQ(AF_UNSPEC, vek_addr_family(&dst->client_addr));
  EXPECT_EQ(nullptr, dst->dest_addr);
  // The unset session group is -1, not 0 as for the neighbouring numbers, so a circuit with no
  // group cannot be taken for one with group 0.
  EXPECT_EQ(-1, dst->session_group);
  EXPECT_EQ(nullptr, dst->socks_username);
  EXPECT_EQ(0u, dst->socks_username_len);
  EXPECT_EQ(nullptr, dst->socks_password);
  EXPECT_EQ(0u, dst->socks_password_len);
}

}  // namespace
