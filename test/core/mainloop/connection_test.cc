// Connection records: names, descriptions and defaults; the buffer report;
// the clock-skew warning; the HTTP authenticator.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/mainloop/connection.h"
#include "core/mainloop/connection_st.h"
#include "core/or/conn_type.h"
#include "lib/buf/buffers.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "support/event_base.h"
#include "support/log_capture.h"

namespace {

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
      {10, 0, "unknown [10]", "uninitialized"},
      {21, 0, "unknown [21]",
       "unknown state [0] on unknown [unknown [21]] connection"},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.type_name);
    EXPECT_EQ(std::string(row.type_name), conn_type_to_string(row.type));
    EXPECT_EQ(std::string(row.state_name),
              conn_state_to_string(row.type, row.state));
  }
  EXPECT_TRUE(logs.has("unknown connection type 10"));
  EXPECT_TRUE(logs.has("unknown connection state 3 (type 7)"));
}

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
  EXPECT_EQ(listener->global_identifier + 1, metrics->global_identifier);
  EXPECT_EQ(-1, metrics->s);
  EXPECT_EQ(-1, metrics->conn_array_index);
  EXPECT_EQ("Metrics connection (uninitialized) with <unset>",
            std::string(connection_describe(metrics)));
  buf_add(metrics->outbuf, "abc", 3);
  EXPECT_EQ(3u, connection_get_outbuf_len(metrics));
  EXPECT_EQ(0u, connection_get_inbuf_len(listener));
  connection_free(listener);
  connection_free(metrics);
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
  buf_add(a->inbuf, "0123456789", 10);
  buf_add(b->outbuf, "01234", 5);
  connection_dump_buffer_mem_stats(LOG_NOTICE);
  EXPECT_TRUE(logs.has("In buffers for 2 connections: 15 used/"));
  EXPECT_TRUE(logs.has("  For 2 Metrics connections: 15 used/"));
  EXPECT_EQ(0, connection_remove(a));
  EXPECT_EQ(-1, connection_remove(a));
  EXPECT_EQ(0, b->conn_array_index);  // moved into the freed slot
  EXPECT_EQ(0, connection_remove(b));
  connection_free(a);
  connection_free(b);
}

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
    log_capture logs;
    clock_skew_warning(row.conn, row.skew, row.trusted, LD_GENERAL,
                       "consensus", row.conn ? "OR" : "CONSENSUS");
    EXPECT_TRUE(logs.has(row.severity, row.text)) << logs.dump();
  }
  connection_free(peer);
}

std::string repeat(const std::string &s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i)
    out += s;
  return out;
}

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
    ASSERT_NE(nullptr, auth);
    EXPECT_EQ(row.out, auth);
    vek_free(auth);
  }
}

}  // namespace
