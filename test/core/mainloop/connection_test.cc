// Connection records: names, descriptions and defaults; the buffer report;
// the clock-skew warning; the HTTP authenticator.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/mainloop/connection.h"
#include "core/mainloop/connection_st.h"
#include "core/or/conn_type.h"
#include "core/or/stream/edge_connection_st.h"
#include "core/or/channel/or_connection_st.h"
#include "core/or/stream/socks_request_st.h"
#include "feature/control/control_connection_st.h"
#include "feature/dircommon/dir_connection_st.h"
#include "lib/buf/buffers.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "support/event_base.h"
#include "support/log_capture.h"

namespace {

// Unknown numbers must give readable text, not a failure. The fallback state text embeds the type
// name, so type 21 yields one "unknown" nested in another, while type 10 has no name but still
// reports state 0 as "uninitialized".
TEST(ConnectionNames, TypesAndStates) {
  log_capture logs;
  struct row_t {
    int type, state;
    const char *type_name, *state_name;
  };
  const row_t rows[] = {
      {4, 5, "OR", "handshaking (Vek, v3 handshake)"},
      {6, 0, "Socks listener", "ready"},
      {20, 0, "Metrics", "uninitialized"},
      {7, 3, "Socks", "unknown state [3] on unknown [Socks] connection"},
      {7, 13, "Socks", "waiting for HTTP CONNECT request"},
      {16, 5, "Extended OR", "flushing final OKAY"},
      {10, 0, "unknown [10]", "uninitialized"},
      {21, 0, "unknown [21]",
       "unknown state [0] on unknown [unknown [21]] connection"},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.type_name);
    // Wrapping one side in std::string makes the comparison look at the characters and not at the
    // pointers.
    EXPECT_EQ(std::string(row.type_name), conn_type_to_string(row.type));
    EXPECT_EQ(std::string(row.state_name),
              conn_state_to_string(row.type, row.state));
  }
  EXPECT_TRUE(logs.has("unknown connection type 10"));
  EXPECT_TRUE(logs.has("unknown connection state 3 (type 7)"));
}

// A listener gets its own record kind and no buffers, while a metrics connection uses the base
// record and has both.
TEST(ConnectionRecords, DefaultsByKind) {
  connection_t *listener = connection_new(CONN_TYPE_AP_LISTENER, AF_INET);
  connection_t *metrics = connection_new(CONN_TYPE_METRICS, AF_INET6);
  EXPECT_EQ(LISTENER_CONNECTION_MAGIC, listener->magic);
  EXPECT_EQ(nullptr, listener->inbuf);
  EXPECT_TRUE(connection_is_listener(listener));
  EXPECT_EQ(BASE_CONNECTION_MAGIC, metrics->magic);
  ASSERT_NE(nullptr, metrics->inbuf);
  ASSERT_NE(nullptr, metrics->outbuf);
  EXPECT_FALSE(connection_is_listener(metrics));
  // Identifiers are handed out in sequence, so this holds only while the two connection_new calls
  // above stay next to each other.
  EXPECT_EQ(listener->global_identifier + 1, metrics->global_identifier);
  // Here -1 means no socket and no place in the connection array yet.
  EXPECT_EQ(-1, metrics->s);
  EXPECT_EQ(-1, metrics->conn_array_index);
  EXPECT_EQ("Metrics connection (uninitialized) with <unset>",
            std::string(connection_describe(metrics)));
  buf_add(metrics->outbuf, "abc", 3);
  EXPECT_EQ(3u, connection_get_outbuf_len(metrics));
  // The listener has a null inbuf, and its length must read as 0.
  EXPECT_EQ(0u, connection_get_inbuf_len(listener));
  connection_free(listener);
  connection_free(metrics);
  // connection_free also clears the caller's variable, so it needs a variable it can assign to.
  EXPECT_EQ(nullptr, metrics);
}

TEST(ConnectionRecords, BufferReportCountsPerType) {
  log_capture logs;
  connection_t *a = connection_new(CONN_TYPE_METRICS, AF_INET);
  connection_t *b = connection_new(CONN_TYPE_METRICS, AF_INET);
  a->linked = 1;  // in the array without a socket
  b->linked = 1;
  ensure_event_base();
  connection_add(a);
  connection_add(b);
  // One connection holds 10 bytes of input and the other 5 bytes of output. The report adds both
  // directions, giving 15 in the total and in the metrics line. The expected texts stop at the
  // slash, so what follows it is left unchecked.
  buf_add(a->inbuf, "0123456789", 10);
  buf_add(b->outbuf, "01234", 5);
  connection_dump_buffer_mem_stats(LOG_NOTICE);
  EXPECT_TRUE(logs.has("In buffers for 2 connections: 15 used/"));
  EXPECT_TRUE(logs.has("  For 2 Metrics connections: 15 used/"));
  EXPECT_EQ(0, connection_remove(a));
  // A second removal of the same connection must fail with -1, since it is no longer in the array.
  EXPECT_EQ(-1, connection_remove(a));
  // Removal fills the gap and updates the index of the connection that moved, so code must not
  // keep an array index across a removal.
  EXPECT_EQ(0, b->conn_array_index);  // moved into the freed slot
  EXPECT_EQ(0, connection_remove(b));
  connection_free(a);
  connection_free(b);
}

// The magic number tells which record type was allocated, and casts such as TO_ENTRY_CONN depend
// on that. Extended OR connections share the OR record, and a type without a record of its own,
// such as 10, falls back to the base one.
TEST(ConnectionRecords, EachTypeGetsItsKind) {
  struct row_t {
    const char *name;
    int type;
    uint32_t magic;
    bool buffers;
  };
  const row_t rows[] = {
      {"OR", CONN_TYPE_OR, OR_CONNECTION_MAGIC, true},
      {"Extended OR", CONN_TYPE_EXT_OR, OR_CONNECTION_MAGIC, true},
      {"exit", CONN_TYPE_EXIT, EDGE_CONNECTION_MAGIC, true},
      {"client stream", CONN_TYPE_AP, ENTRY_CONNECTION_MAGIC, true},
      {"directory", CONN_TYPE_DIR, DIR_CONNECTION_MAGIC, true},
      {"control", CONN_TYPE_CONTROL, CONTROL_CONNECTION_MAGIC, true},
      {"OR listener", CONN_TYPE_OR_LISTENER, LISTENER_CONNECTION_MAGIC, false},
      {"DNS listener", CONN_TYPE_AP_DNS_LISTENER, LISTENER_CONNECTION_MAGIC,
       false},
      {"unused type 10", 10, BASE_CONNECTION_MAGIC, true},
      {"metrics", CONN_TYPE_METRICS, BASE_CONNECTION_MAGIC, true},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    connection_t *conn = connection_new(row.type, AF_INET);
    EXPECT_EQ(row.magic, conn->magic);
    EXPECT_EQ(row.buffers, conn->inbuf != nullptr);
    EXPECT_EQ(row.buffers, conn->outbuf != nullptr);
    // Both list indexes must start at -1, since 0 would be a valid position.
    EXPECT_EQ(-1, conn->active_linked_list_index);
    EXPECT_EQ(-1, conn->closeable_list_index);
    connection_free(conn);
  }
  // Kind-specific defaults.
  connection_t *ext_or = connection_new(CONN_TYPE_EXT_OR, AF_INET);
  EXPECT_TRUE(ext_or->rate_limit_as_remote);
  connection_t *socks = connection_new(CONN_TYPE_AP, AF_INET6);
  ASSERT_NE(nullptr, TO_ENTRY_CONN(socks)->socks_request);
  // The address family given at creation sets the traffic flags: AF_INET6 allows IPv6 and leaves
  // IPv4 off.
  EXPECT_TRUE(TO_ENTRY_CONN(socks)->entry_cfg.ipv6_traffic);
  EXPECT_FALSE(TO_ENTRY_CONN(socks)->entry_cfg.ipv4_traffic);
  connection_free(ext_or);
  connection_free(socks);
}

// The limit is exclusive. Ten cells of 509 bytes make 5090, which is still accepted, and byte 5091
// tips the buffer over. Having something to flush is a separate condition that already holds at
// 5090.
TEST(ConnectionRecords, OutbufTooFullAboveTenCells) {
  connection_t *conn = connection_new(CONN_TYPE_METRICS, AF_INET);
  const std::string cells(5090, 'c');
  buf_add(conn->outbuf, cells.data(), cells.size());
  EXPECT_FALSE(connection_outbuf_too_full(conn));
  EXPECT_TRUE(connection_wants_to_flush(conn));
  buf_add(conn->outbuf, "c", 1);
  EXPECT_TRUE(connection_outbuf_too_full(conn));
  connection_free(conn);
}

// Open and connecting are not opposites: a control connection awaiting authentication and a
// metrics connection are neither. The state number has meaning only together with the type, as
// state 1 is connecting for OR but open for control.
TEST(ConnectionRecords, OpenAndConnectingStates) {
  struct row_t {
    const char *name;
    int type, state;
    bool open, connecting;
  };
  const row_t rows[] = {
      {"OR connecting", CONN_TYPE_OR, 1, false, true},
      {"OR open", CONN_TYPE_OR, 6, true, false},
      {"exit connecting", CONN_TYPE_EXIT, 2, false, true},
      {"exit open", CONN_TYPE_EXIT, 3, true, false},
      {"socks open", CONN_TYPE_AP, 11, true, false},
      {"directory connecting", CONN_TYPE_DIR, 1, false, true},
      {"control open", CONN_TYPE_CONTROL, 1, true, false},
      {"control needs auth", CONN_TYPE_CONTROL, 2, false, false},
      {"extended OR, any state", CONN_TYPE_EXT_OR, 2, true, false},
      {"metrics", CONN_TYPE_METRICS, 0, false, false},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    connection_t *conn = connection_new(row.type, AF_INET);
    conn->state = uint8_t(row.state);
    EXPECT_EQ(row.open, connection_state_is_open(conn));
    EXPECT_EQ(row.connecting, connection_state_is_connecting(conn));
    // Not in the array: moribund, whatever its state.
    EXPECT_TRUE(connection_is_moribund(conn));
    // The mark overrides the state, so even rows that were open or connecting a moment ago now
    // report false for both.
    conn->marked_for_close = 1;
    EXPECT_FALSE(connection_state_is_open(conn));
    EXPECT_FALSE(connection_state_is_connecting(conn));
    // The flag was set directly and not through connection_mark_for_close, so it is cleared the
    // same way before the connection is freed.
    conn->marked_for_close = 0;
    connection_free(conn);
  }
  EXPECT_FALSE(connection_is_moribund(nullptr));
}

TEST(ConnectionDescriptions, ClientsAreScrubbed) {
  // Safe logging is on by default: client addresses are hidden.
  connection_t *exit = connection_new(CONN_TYPE_EXIT, AF_INET);
  exit->state = 1;
  exit->address = vek_strdup("www.example.com");
  exit->port = 443;
  // The host name is replaced and the port 443 is left out too, so neither part of the destination
  // reaches the description.
  EXPECT_EQ("Exit connection (waiting for dest info) to [scrubbed] (DNS "
            "lookup pending)",
            std::string(connection_describe(exit)));
  connection_t *client = connection_new(CONN_TYPE_OR, AF_INET);
  client->state = 6;
  ASSERT_EQ(AF_INET, vek_addr_parse(&client->addr, "192.0.2.7"));
  client->port = 4444;
  // With an all-zero identity digest the peer counts as a client, so the address set above must
  // not show.
  EXPECT_EQ("[scrubbed]", std::string(connection_describe_peer(client)));
  // A relay (known identity) is named with its identities.
  memset(TO_OR_CONN(client)->identity_digest, 0xAB, DIGEST_LEN);
  // The digest is 20 bytes of 0xAB, so its hexadecimal form is "AB" twenty times, 40 characters in
  // all.
  std::string rsa_id;
  for (int i = 0; i < 20; ++i)
    rsa_id += "AB";
  const std::string relay = connection_describe(client);
  EXPECT_EQ(0u, relay.find("OR connection (open) with 192.0.2.7:4444 "
                           "ID=<none> RSA_ID=" + rsa_id))
      << relay;
  // The digest is zeroed again so that the connection is freed without an identity, as it was
  // created.
  memset(TO_OR_CONN(client)->identity_digest, 0, DIGEST_LEN);
  connection_free(exit);
  connection_free(client);
}

// A listener has no data handlers, so reading and end of file return -1 and log an error with the
// type number, 3 for an OR listener. The flush notification returns 0 instead.
TEST(ConnectionDispatch, TypesWithoutHandlerAreBugs) {
  log_capture logs;
  connection_t *listener = connection_new(CONN_TYPE_OR_LISTENER, AF_INET);
  EXPECT_EQ(-1, connection_process_inbuf(listener, 1));
  EXPECT_EQ(-1, connection_reached_eof(listener));
  EXPECT_EQ(0, connection_flushed_some(listener));
  EXPECT_TRUE(logs.has(LOG_ERR, "got unexpected conn type 3."));
  connection_free(listener);
}

// A positive skew means our clock is ahead, a negative one that it is behind. The size is split
// into the two largest units: 7200 seconds become 2 hours, 0 minutes, and 90 seconds become 1
// minutes, 30 seconds. Trust decides the severity, and only an untrusted source adds the remark
// that the peer may be sending a wrong time.
TEST(ClockSkew, WarningNamesTheDirectionAndTheSource) {
  connection_t *peer = connection_new(CONN_TYPE_METRICS, AF_INET6);
  ASSERT_EQ(AF_INET6, vek_addr_parse(&peer->addr, "[2001:db8::1]"));
  peer->port = 9001;
  struct row_t {
    const char *name;
    const connection_t *conn;
    long skew;
    int trusted;
    int severity;
    const char *text;
  };
  const row_t rows[] = {
      {"our clock ahead, trusted, no connection", nullptr, 7200, 1, LOG_WARN,
       "Received consensus with skewed time (CONSENSUS): It seems that our "
       "clock is ahead by 2 hours, 0 minutes, or that theirs is behind. Vek "
       "requires an accurate clock to work: please check your time, "
       "timezone, and date settings."},
      {"our clock behind, untrusted peer", peer, -90, 0, LOG_INFO,
       "Received consensus with skewed time (OR:[2001:db8::1]:9001): It "
       "seems that our clock is behind by 1 minutes, 30 seconds, or that "
       "theirs is ahead, or they are sending us the wrong time. Vek"},
      {"trusted peer", peer, -90, 1, LOG_WARN,
       "theirs is ahead. Vek requires"},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    // A new capture for each row keeps a message from an earlier row from satisfying this one.
    log_capture logs;
    // With a connection, its address and port are appended to the source name, giving
    // "OR:[2001:db8::1]:9001". Without one the name stands alone.
    clock_skew_warning(row.conn, row.skew, row.trusted, LD_GENERAL,
                       "consensus", row.conn ? "OR" : "CONSENSUS");
    EXPECT_TRUE(logs.has(row.severity, row.text)) << logs.dump();
  }
  connection_free(peer);
}

// A count of zero or less gives an empty string.
std::string repeat(const std::string &s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i)
    out += s;
  return out;
}

// The long input shows that no line break is inserted. Its 100 bytes form 33 groups of three, each
// "YWFh", and one byte left over that becomes "YQ==", so the result is 33 x 4 + 4 = 136 characters
// on one line.
TEST(HttpAuthenticator, Base64WithoutLineBreaks) {
  struct row_t {
    const char *name;
    std::string in, out;
  };
  const row_t rows[] = {
      {"RFC 7617 example", "Aladdin:open sesame",
       "QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
      {"empty", "", ""},
      {"longer than one Base64 line", std::string(100, 'a'),
       repeat("YWFh", 33) + "YQ=="},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    char *auth = alloc_http_authenticator(row.in.c_str());
    // Empty input must give an empty string and not null.
    ASSERT_NE(nullptr, auth);
    EXPECT_EQ(row.out, auth);
    // The authenticator is a new allocation that belongs to the caller, so each row frees its own.
    vek_free(auth);
  }
}

}  // namespace
