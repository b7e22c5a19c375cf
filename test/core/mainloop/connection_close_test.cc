// Marking connections for close and the close pass: holding open to
// flush (given up after 15 seconds), relay links that never opened, the
// mark's position, closing a socket at once, bulk marking, and interest
// switches on connections without events.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>

#include "core/or/channel/connection_or.h"
#include "core/or/stream/edge_connection_st.h"
#include "core/or/channel/or_connection_st.h"
#include "feature/control/control_connection_st.h"
#include "feature/dircommon/dir_connection_st.h"
#include "lib/buf/buffers.h"
#include "lib/malloc/malloc.h"
#include "lib/wallclock/approx_time.h"
#include "loop_fixture.h"
#include "support/log_capture.h"

namespace {

using ClosePass = LoopTest;
using Marking = LoopTest;
using Interest = LoopTest;

// The pointer is only compared, not followed, so a test can ask about a connection after the close
// pass has taken it away.
bool in_array(const connection_t *conn) {
  for (auto *c : smartlist_items<connection_t>(get_connection_array())) {
    if (c == conn) return true;
  }
  return false;
}

// An OR connection in STATE on socket S, in the array.
or_connection_t *or_conn_on_socket(int s, uint8_t state) {
  or_connection_t *or_conn = or_connection_new(CONN_TYPE_OR, AF_UNIX);
  connection_t *conn = OR_TO_CONN(or_conn);
  // The socket has to be in place before connection_add(), which aborts on a connection that has
  // neither a socket nor the linked flag.
  conn->s = s;
  conn->state = state;
  conn->address = vek_strdup("relay.example");
  connection_add(conn);
  return or_conn;
}

// Follows one held-open connection through its whole life: a partial flush, a pass without
// progress, the time limit on both sides of its boundary, and the final close. The cached clock is
// moved by hand, so nothing sleeps.
TEST_F(ClosePass, HeldOpenAgainstSilentPeerUntilFifteenSeconds) {
  log_capture logs;
  int peer = -1;
  connection_t *conn = socket_conn(&peer);
  // More than the socket pair holds: the peer never reads.
  const std::string data(4 << 20, 'q');
  // The 4 << 20 bytes are 4194304, put straight into the outbuf. This bypasses the normal write
  // calls, so write interest has to be switched on separately.
  buf_add(conn->outbuf, data.data(), data.size());
  connection_start_writing(conn);  // as every writer does
  connection_mark_for_close(conn);
  conn->hold_open_until_flushed = 1;
  run_pass();
  ASSERT_TRUE(in_array(conn));
  EXPECT_TRUE(logs.has("Holding conn (fd"));
  // Some bytes must have left and some must remain. An empty outbuf would let the pass close the
  // connection, and the time limit below would go untested.
  const size_t left = connection_get_outbuf_len(conn);
  EXPECT_GT(left, 0u);
  EXPECT_LT(left, data.size());
  run_pass();  // nothing more fits: still kept
  ASSERT_TRUE(in_array(conn));

  // The limit counts from the last time a write was allowed, not from the mark. At 14 seconds the
  // hold stays; at exactly 15 it is dropped, so the boundary is inclusive.
  const time_t last_write = conn->last_write_allowed_at;
  update_approx_time(last_write + 14);
  connection_expire_held_open();
  EXPECT_TRUE(conn->hold_open_until_flushed);
  update_approx_time(last_write + 15);
  // Expiry just clears the hold flag and logs. The connection stays in the array until the next
  // close pass, which then finds nothing to wait for.
  connection_expire_held_open();
  EXPECT_FALSE(conn->hold_open_until_flushed);
  EXPECT_TRUE(logs.has(LOG_NOTICE,
                       "Giving up on marked_for_close conn that's been "
                       "flushing for 15s (fd"));
  run_pass();
  EXPECT_FALSE(in_array(conn));
  EXPECT_TRUE(logs.has("We stalled too much while trying to write"));
}

// Seven bytes fit into the socket pair at once, so a single pass both flushes and closes, unlike
// the oversized outbuf in the test above.
TEST_F(ClosePass, HeldOpenConnectionClosesOnceDrained) {
  int peer = -1;
  connection_t *conn = socket_conn(&peer);
  buf_add(conn->outbuf, "goodbye", 7);
  connection_mark_for_close(conn);
  conn->hold_open_until_flushed = 1;
  run_pass();
  EXPECT_FALSE(in_array(conn));
  char got[16] = {0};
  // MSG_DONTWAIT makes missing data fail the test instead of blocking it. The zeroed 16-byte
  // buffer leaves a terminator after the 7 received bytes, so the next line can compare it as a
  // string.
  EXPECT_EQ(7, recv(peer, got, sizeof(got), MSG_DONTWAIT));
  EXPECT_EQ(std::string("goodbye"), got);
}

TEST_F(ClosePass, GivingUpIsQuietForExitsAndDirectoryAnswers) {
  struct row_t {
    const char *name;
    int type;
    uint8_t state, purpose;
    int severity;
  };
  // Exits and directory answers give up at info level; a directory fetch, which differs from an
  // answer in state and purpose but not in type, gives up at notice level.
  const row_t rows[] = {
      {"exit", CONN_TYPE_EXIT, 3, 1, LOG_INFO},
      {"directory answer", CONN_TYPE_DIR, 6, DIR_PURPOSE_SERVER, LOG_INFO},
      {"directory fetch", CONN_TYPE_DIR, 3, 7, LOG_NOTICE},
      {"metrics", CONN_TYPE_METRICS, 0, 0, LOG_NOTICE},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    log_capture logs;
    connection_t *conn = connection_new(row.type, AF_INET);
    conn->state = row.state;
    // The mask keeps the low five bits, so purposes up to 31 pass unchanged; 7 stays 7.
    conn->purpose = row.purpose & 0x1f;
    conn->linked = 1;  // no socket needed
    if (row.type == CONN_TYPE_EXIT)
      TO_EDGE_CONN(conn)->edge_has_sent_end = 1;  // its END went out
    connection_add(conn);
    connection_mark_for_close(conn);
    conn->hold_open_until_flushed = 1;
    // The time is taken from this connection's own last write, so the rows work even though
    // earlier rows have already moved the cached clock forward. Adding 15 lands exactly on the
    // limit.
    update_approx_time(conn->last_write_allowed_at + 15);
    connection_expire_held_open();
    EXPECT_TRUE(logs.has(row.severity, "Giving up on marked_for_close"));
    // With the hold flag cleared, this pass disposes of the row's connection before the next row
    // adds its own.
    run_pass();
  }
}

TEST_F(ClosePass, RelayLinkNotOpenIsNeverFlushed) {
  log_capture logs;
  int fds[2];
  ASSERT_EQ(0, vek_socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
  or_connection_t *or_conn =
      or_conn_on_socket(fds[0], OR_CONN_STATE_CONNECTING);
  buf_add(OR_TO_CONN(or_conn)->outbuf, "cells", 5);
  // The close call requests a flush, but the link is still connecting, so the pass drops the five
  // bytes and closes at once.
  connection_or_close_for_error(or_conn, 1);  // asks to flush
  run_pass();
  EXPECT_FALSE(in_array(OR_TO_CONN(or_conn)));
  EXPECT_TRUE(logs.has("We stalled too much while trying to write 5 bytes"));
  char got[8];
  // A result of 0 is end of file: the other end is closed and nothing was delivered. Flushed data
  // would give 5, and a socket still open would give -1.
  EXPECT_EQ(0, recv(fds[1], got, sizeof(got), MSG_DONTWAIT));  // closed
  // The close pass closed fds[0] along with its connection; fds[1] belongs to the test.
  vek_close_socket(fds[1]);
}

TEST_F(ClosePass, ConnectionThatLeftTheArrayIsFreedWithoutFlush) {
  connection_t *conn = socket_conn();
  buf_add(conn->outbuf, "unsent", 6);
  connection_mark_for_close(conn);
  conn->hold_open_until_flushed = 1;
  // The connection is marked and asks to be flushed, yet leaves the array before the pass runs, so
  // the pass has to cope with a marked connection that is no longer listed.
  EXPECT_EQ(0, connection_remove(conn));
  run_pass();
  EXPECT_EQ(0, smartlist_len(get_connection_array()));
}

TEST_F(Marking, LinePositionAndDuplicates) {
  log_capture logs;
  connection_t *conn = socket_conn();
  // The mark stores the caller's line number, and 65535, or (1 << 16) - 1, is the largest one
  // accepted.
  connection_mark_for_close_(conn, 65535, "first.cc");
  EXPECT_EQ(65535, conn->marked_for_close);
  // A second mark changes neither the line nor the file. It is reported with both positions, so
  // the first caller can be found.
  connection_mark_for_close_(conn, 12, "second.cc");
  expect_bug_ = true;
  EXPECT_EQ(65535, conn->marked_for_close);
  EXPECT_EQ(std::string("first.cc"), conn->mark_file);
  EXPECT_TRUE(
      logs.has("Duplicate call to connection_mark_for_close at "
               "second.cc:12 (first at first.cc:65535)"));
}

using MarkingDeathTest = LoopTest;

TEST_F(MarkingDeathTest, LineBeyondSixteenBitsIsFatal) {
  connection_t *conn = socket_conn();
  // EXPECT_DEATH runs its statement in a child process, so the connection here stays unmarked and
  // the second check starts from the same state as the first.
  EXPECT_DEATH(connection_mark_for_close_(conn, 70000, "x.cc"),
               "line < 1 << 16");
  EXPECT_DEATH(connection_mark_for_close_(conn, 0, "x.cc"), "line");
}

TEST_F(Marking, CloseImmediateOnLinkedConnectionTwice) {
  log_capture logs;
  connection_t *a, *b;
  linked_pair(&a, &b);
  buf_add(a->outbuf, "dropped", 7);
  // An immediate close drops the queued bytes and the events on the spot, but neither marks the
  // connection nor takes it out of the array.
  connection_close_immediate(a);
  EXPECT_TRUE(a->linked_closed);
  EXPECT_EQ(0u, connection_get_outbuf_len(a));
  EXPECT_EQ(nullptr, a->read_event);
  EXPECT_TRUE(in_array(a));  // the caller still marks it
  connection_close_immediate(a);
  expect_bug_ = true;
  EXPECT_TRUE(logs.has(LOG_ERR, "Attempt to close already-closed connection."));
  // Marking is still needed after an immediate close, because that is what hands the connection to
  // the close pass.
  connection_mark_for_close(a);
}

TEST_F(Marking, RelayLinkMarkedDirectlyGoesThroughItsChannelCode) {
  log_capture logs;
  int fds[2];
  ASSERT_EQ(0, vek_socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
  or_connection_t *or_conn = or_conn_on_socket(fds[0], 1);
  // The direct mark still takes effect; the warning reports the route and does not prevent the
  // close.
  connection_mark_for_close(OR_TO_CONN(or_conn));
  expect_bug_ = true;  // the warning is in the bug domain
  EXPECT_TRUE(OR_TO_CONN(or_conn)->marked_for_close);
  EXPECT_TRUE(logs.has(LOG_WARN,
                       "Something tried to close an "
                       "or_connection_t without going through "
                       "channels at "));
  vek_close_socket(fds[1]);
}

TEST_F(Marking, DisableNetworkSparesOnlyControl) {
  struct row_t {
    const char *name;
    int type;
    uint8_t state;
    bool marked;
  };
  const row_t rows[] = {
      {"control listener", CONN_TYPE_CONTROL_LISTENER, 0, false},
      {"control", CONN_TYPE_CONTROL, 1, false},
      {"socks listener", CONN_TYPE_AP_LISTENER, 0, true},
      {"client stream", CONN_TYPE_AP, 5, true},
      {"metrics", CONN_TYPE_METRICS, 0, true},
  };
  // Filled in row order, so conns[i] belongs to rows[i]. The end-reason check after the loop uses
  // conns[3] and relies on the client stream being the fourth row.
  std::vector<connection_t *> conns;
  for (const row_t &row : rows) {
    connection_t *conn = connection_new(row.type, AF_INET);
    conn->state = row.state;
    conn->linked = 1;
    connection_add(conn);
    conns.push_back(conn);
  }
  connection_mark_all_noncontrol_connections();
  for (size_t i = 0; i < conns.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    // marked_for_close holds a line number, so it is turned into a yes or no before the
    // comparison.
    EXPECT_EQ(rows[i].marked, conns[i]->marked_for_close != 0);
  }
  // Client streams are told why: the network went away.
  EXPECT_EQ(9, TO_EDGE_CONN(conns[3])->end_reason);
}

TEST_F(Marking, HibernationMarksListenersButControlOnes) {
  struct row_t {
    const char *name;
    int type;
    bool marked;
  };
  // The metrics connection is spared here because it is not a listener, whereas disabling the
  // network marks the same type.
  const row_t rows[] = {
      {"control listener", CONN_TYPE_CONTROL_LISTENER, false},
      {"OR listener", CONN_TYPE_OR_LISTENER, true},
      {"DNS listener", CONN_TYPE_AP_DNS_LISTENER, true},
      {"metrics connection", CONN_TYPE_METRICS, false},
  };
  std::vector<connection_t *> conns;
  for (const row_t &row : rows) {
    connection_t *conn = connection_new(row.type, AF_INET);
    conn->linked = 1;
    connection_add(conn);
    conns.push_back(conn);
  }
  connection_mark_all_noncontrol_listeners();
  for (size_t i = 0; i < conns.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(rows[i].marked, conns[i]->marked_for_close != 0);
  }
}

TEST_F(Interest, DnsRequestHasNoEventsAndOthersWarnWithout) {
  entry_connection_t *dns = entry_connection_new(CONN_TYPE_AP, AF_INET);
  // This flag is what makes missing events acceptable: the interest calls below do nothing and log
  // nothing.
  dns->edge_.is_dns_request = 1;
  connection_t *conn = ENTRY_TO_CONN(dns);
  conn->state = 5;
  connection_add(conn);
  log_capture logs;
  EXPECT_EQ(nullptr, conn->read_event);
  connection_start_reading(conn);
  connection_stop_writing(conn);
  EXPECT_EQ(0u, logs.size());
  EXPECT_FALSE(connection_is_reading(conn));

  connection_t *plain = socket_conn();
  // This leaves an ordinary connection without events, so the same kind of call that was silent
  // for the DNS request now warns with a backtrace.
  connection_close_immediate(plain);  // takes its events away
  connection_start_reading(plain);
  expect_bug_ = true;
  EXPECT_TRUE(logs.has("Event missing on connection"));
  EXPECT_TRUE(logs.has("Backtrace attached."));
  connection_mark_for_close(plain);
}

TEST_F(Interest, ReadingAndWritingFollowTheEvents) {
  connection_t *conn = socket_conn();
  connection_watch_events(conn, READ_EVENT | WRITE_EVENT);
  EXPECT_TRUE(connection_is_reading(conn));
  EXPECT_TRUE(connection_is_writing(conn));
  // The call replaces the whole set of watched events. Leaving out READ_EVENT therefore turns
  // reading off.
  connection_watch_events(conn, WRITE_EVENT);
  EXPECT_FALSE(connection_is_reading(conn));
  EXPECT_TRUE(connection_is_writing(conn));
  // Writable with nothing to write: the write handler stops writing.
  run_pass();
  EXPECT_FALSE(connection_is_writing(conn));
}

using ReadWrite = LoopTest;

TEST_F(ReadWrite, PeerHangUpDeliversInputThenCloses) {
  int peer = -1;
  connection_t *conn = socket_conn(&peer);
  conn->rate_limit_as_remote = 1;  // so the totals count it
  connection_bucket_init(get_options());
  connection_start_reading(conn);
  // The byte count is a running total, so the test compares the difference instead of an absolute
  // value.
  const uint64_t read_before = get_bytes_read();
  ASSERT_EQ(5, send(peer, "hello", 5, 0));
  run_pass();
  EXPECT_EQ(read_before + 5, get_bytes_read());
  EXPECT_EQ(5u, connection_get_inbuf_len(conn));  // the handler keeps it
  // Shutting down just the write side sends end of file while the peer's socket itself stays open.
  ASSERT_EQ(0, shutdown(peer, SHUT_WR));
  run_pass();
  // End of file: the handler closed it, and the callback freed it.
  EXPECT_FALSE(in_array(conn));
}

TEST_F(ReadWrite, MarkedConnectionStopsReadingAndOnlyFlushes) {
  int peer = -1;
  connection_t *conn = socket_conn(&peer);
  // The outbuf is far larger than the socket pair can take, so the connection is still flushing
  // when the peer's byte arrives.
  const std::string data(4 << 20, 'f');
  buf_add(conn->outbuf, data.data(), data.size());
  connection_watch_events(conn, READ_EVENT | WRITE_EVENT);
  connection_mark_for_close(conn);
  conn->hold_open_until_flushed = 1;
  run_pass();
  ASSERT_TRUE(in_array(conn));
  // This byte arrives after the mark. The next pass must leave it out of the inbuf and switch
  // reading off, without giving up the flush.
  ASSERT_EQ(1, send(peer, "x", 1, 0));
  run_pass();
  EXPECT_FALSE(connection_is_reading(conn));
  EXPECT_EQ(0u, connection_get_inbuf_len(conn));
  EXPECT_TRUE(in_array(conn));  // still flushing
}

using ConnectionArrayDeathTest = LoopTest;

TEST_F(ConnectionArrayDeathTest, SocketlessUnlinkedConnectionIsRefused) {
  connection_t *conn = connection_new(CONN_TYPE_METRICS, AF_INET);
  EXPECT_DEATH(connection_add(conn), "conn->linked");
  // The abort happened in the child process, so here the connection was never added to the array
  // and has to be freed directly.
  connection_free(conn);
}

}  // namespace
