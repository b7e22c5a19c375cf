// Test helper for connections in the event loop: the event base and the
// post-loop events exist, a pass of the loop runs what is ready without
// waiting, and every connection a test leaves behind is freed through the
// close pass. Default options are installed (log lines read SafeLogging)
// and the process is awake, as a started one is.
// Every test also checks that it reported no bug unless it meant to.
#pragma once

#include <event2/event.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdint>
#include <vector>

#include "app/config/config.h"
#include "app/config/config_test_util.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/connection_st.h"
#include "core/mainloop/mainloop.h"
#include "core/or/conn_type.h"
#include "core/or/policy/policies.h"
#include "core/or/stream/edge_connection_st.h"
#include "core/or/stream/socks_request_st.h"
#include "feature/control/control_connection.h"
#include "feature/control/control_connection_st.h"
#include "lib/err/util_bug.h"
#include "lib/encoding/confline.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/net/address.h"
#include "lib/net/socket.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "feature/hibernate/hibernate.h"
#include "support/event_base.h"

class LoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    options_mgr_for_test();
    or_options_t *options = options_new();
    options_init(options);
    // The plain connections below are metrics connections from an
    // accepted address: input that is no whole request stays queued.
    config_line_append(&options->MetricsPortPolicy, "MetricsPortPolicy",
                       "accept 127.0.0.1");
    previous_options_ = options_swap_global(options);
    policies_parse_from_options(options);
    ensure_event_base();
    initialize_mainloop_events();
    consider_hibernation(time(nullptr));
    bugs_before_ = vek_bug_get_count();
  }
  void TearDown() override {
    for (auto *conn : smartlist_items<connection_t>(get_connection_array())) {
      if (conn->type == CONN_TYPE_AP && !conn->marked_for_close) {
        // The test stands in for the front end: the application was
        // answered and no END is owed.
        entry_connection_t *entry = TO_ENTRY_CONN(conn);
        entry->edge_.edge_has_sent_end = 1;
        entry->socks_request->has_finished = 1;
        if (!entry->edge_.end_reason)
          entry->edge_.end_reason = END_STREAM_REASON_DONE;
      }
      if (!conn->marked_for_close) connection_mark_for_close_internal(conn);
      conn->hold_open_until_flushed = 0;
    }
    mainloop_schedule_postloop_cleanup();
    for (int i = 0; i < 10 && smartlist_len(get_connection_array()); ++i)
      run_pass();
    EXPECT_EQ(0, smartlist_len(get_connection_array()));
    for (int fd : peers_) vek_close_socket(fd);
    EXPECT_EQ(expect_bug_, vek_bug_get_count() > bugs_before_);
    accounting_free_all();
    policies_free_all();
    or_options_t *mine = options_swap_global(previous_options_);
    or_options_free(mine);
  }

  // One pass of the loop: runs what is ready now, then returns.
  static void run_pass() {
    event_base_loop(vek_libevent_get_base(), EVLOOP_NONBLOCK);
  }

  // A plain connection, not yet in the array. It keeps input that is no
  // whole request queued up to 1024 bytes, then refuses it and closes.
  static connection_t *plain_conn(int family) {
    connection_t *conn = connection_new(CONN_TYPE_METRICS, family);
    vek_addr_parse(&conn->addr, "127.0.0.1");
    return conn;
  }

  // A connection that keeps any input short of a whole line queued, up to
  // a megabyte: a controller that has not yet authenticated. Not yet in
  // the array. For tests that read more than a plain connection holds.
  static connection_t *holding_conn(int family) {
    control_connection_t *conn = control_connection_new(family);
    conn->base_.state = CONTROL_CONN_STATE_NEEDAUTH;
    vek_addr_parse(&conn->base_.addr, "127.0.0.1");
    return &conn->base_;
  }

  using conn_maker = connection_t *(*)(int family);

  // A connection made by MAKE in the array on one end of a socket pair;
  // the test keeps the other end (*PEER_OUT, closed at the end).
  connection_t *socket_conn(int *peer_out = nullptr,
                            conn_maker make = plain_conn) {
    int fds[2];
    EXPECT_EQ(0, vek_socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    connection_t *conn = make(AF_UNIX);
    set_socket_nonblocking(fds[0]);  // as every connection's socket
    conn->s = fds[0];
    peers_.push_back(fds[1]);
    if (peer_out) *peer_out = fds[1];
    connection_add(conn);
    return conn;
  }

  // Two connections made by MAKE, linked in-process, both in the array.
  static void linked_pair(connection_t **a, connection_t **b,
                          conn_maker make = plain_conn) {
    *a = make(AF_UNSPEC);
    *b = make(AF_UNSPEC);
    connection_link_connections(*a, *b);
    connection_add(*a);
    connection_add(*b);
  }

  bool expect_bug_ = false;  // the test reports a bug on purpose

 private:
  or_options_t *previous_options_ = nullptr;
  uint64_t bugs_before_ = 0;
  std::vector<int> peers_;
};
