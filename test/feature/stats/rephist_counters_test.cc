// The relay's counters: DNS, overload marks and lines, the ntor overload
// assessment, handshakes, exit streams, connections, link protocols and
// padding counts.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include "core/or/conn_type.h"
#include "core/or/relay/relay_msg_st.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/stats/stats_env.h"
#include "support/log_capture.h"

namespace {

// Requests of both record types share one total. Errors are kept by code, and codes 6 and 64,
// which have no counter, must be dropped without disturbing the others.
TEST_F(stats_test, DnsErrorsCountOnlyKnownCodes) {
  rep_hist_note_dns_request(1);
  rep_hist_note_dns_request(28);
  for (uint8_t code : {0, 3, 3, 70, 6, 64, 71})
    rep_hist_note_dns_error(1, code);
  EXPECT_EQ(2u, rep_hist_get_n_dns_request());
  EXPECT_EQ(1u, rep_hist_get_n_dns_error(1, 0));
  EXPECT_EQ(2u, rep_hist_get_n_dns_error(1, 3));
  EXPECT_EQ(1u, rep_hist_get_n_dns_error(1, 70));
  EXPECT_EQ(0u, rep_hist_get_n_dns_error(1, 6));
  EXPECT_EQ(0u, rep_hist_get_n_dns_error(1, 64));
}

TEST_F(stats_test, OverloadLinesAgeOut) {
  options()->BandwidthRate = 76800;
  options()->BandwidthBurst = 153600;
  const time_t t0 = at("10:20:00");
  // Overload marks take their time from the approximate clock, rounded down to the hour, so 10:20
  // is published as 10:00.
  update_approx_time(t0);
  rep_hist_note_overload(OVERLOAD_GENERAL);
  rep_hist_note_overload(OVERLOAD_READ);
  rep_hist_note_overload(OVERLOAD_READ);  // same minute: one overload
  // More than a minute after the last counted read overload, so this one counts again and the
  // published read figure becomes 2.
  update_approx_time(t0 + 61);
  rep_hist_note_overload(OVERLOAD_READ);
  rep_hist_note_overload(OVERLOAD_WRITE);
  rep_hist_note_overload(OVERLOAD_FD_EXHAUSTED);
  // The plain counter takes each of the three read reports, unlike the published line, which
  // leaves out the repeat within a minute.
  EXPECT_EQ(3u, rep_hist_get_n_read_limit_reached());
  EXPECT_EQ(1u, rep_hist_get_n_write_limit_reached());

  struct row {
    const char *name;
    time_t later;  // after the 10:00 hour the marks were rounded to
    const char *general;
    const char *stats;
  };
  // The rate-limit line is dropped once its hour is 86400 s old, the other two at 72 * 3600 =
  // 259200 s; at one second less each is still there. The rate-limit line carries the configured
  // rate and burst, then 2 read and 1 write overloads.
  const row rows[] = {
      {"at once", 3600,
       "overload-general 1 2026-12-17 10:00:00\n",
       "overload-ratelimits 1 2026-12-17 10:00:00 76800 153600 2 1\n"
       "overload-fd-exhausted 1 2026-12-17 10:00:00\n"},
      {"just under a day", 86399, "overload-general 1 2026-12-17 10:00:00\n",
       "overload-ratelimits 1 2026-12-17 10:00:00 76800 153600 2 1\n"
       "overload-fd-exhausted 1 2026-12-17 10:00:00\n"},
      {"a day: the rate-limit line is gone", 86400,
       "overload-general 1 2026-12-17 10:00:00\n",
       "overload-fd-exhausted 1 2026-12-17 10:00:00\n"},
      {"just under 72 hours", 72 * 3600 - 1,
       "overload-general 1 2026-12-17 10:00:00\n",
       "overload-fd-exhausted 1 2026-12-17 10:00:00\n"},
      {"72 hours: all gone", 72 * 3600, "<null>", "<null>"},
  };
  // All rows look at the marks set above, so they are listed by rising age and the clock moves
  // forward from row to row.
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    update_approx_time(at("10:00:00") + r.later);
    EXPECT_EQ(r.general, text_of(rep_hist_get_overload_general_line()));
    EXPECT_EQ(r.stats, text_of(rep_hist_get_overload_stats_lines()));
  }
}

TEST_F(stats_test, TcpExhaustionIsAGeneralOverload) {
  // The last second of the hour is still rounded down to 10:00, not to the nearest hour.
  update_approx_time(at("10:59:59"));
  rep_hist_note_tcp_exhaustion();
  EXPECT_EQ(1u, rep_hist_get_n_tcp_exhaustion());
  EXPECT_EQ("overload-general 1 2026-12-17 10:00:00\n",
            text_of(rep_hist_get_overload_general_line()));
}

// Drops are compared with requests once per period, and the comparison is made when a new request
// arrives after the period has ended.
TEST_F(stats_test, NtorDropsAtTheThresholdMarkAGeneralOverload) {
  struct row {
    const char *name;
    int requests, drops;
    bool overload;
  };
  // 10 of 1000 is exactly 1 percent and already counts as an overload, while 9 of 1000 is 0.9
  // percent. With 999 requests no judgement is made, even though all of them were dropped.
  const row rows[] = {
      {"exactly one percent", 1000, 10, true},
      {"just below", 1000, 9, false},
      {"too few requests to judge", 999, 999, false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    // Starts the row with empty counters; the call after it sets the assessment up again with no
    // consensus at hand.
    rep_hist_free_all();
    rep_hist_consensus_has_changed(nullptr);
    const time_t t0 = at("00:30:00");
    update_approx_time(t0);
    // Alternates handshake types 2 and 3. Neither reaches 1000 alone, so the first row needs both
    // added together.
    for (int i = 0; i < r.requests; ++i)
      rep_hist_note_circuit_handshake_requested(i % 2 ? 2 : 3);
    for (int i = 0; i < r.drops; ++i)
      rep_hist_note_circuit_handshake_dropped(2);
    // In the row with 9 drops, counting this one would make 10 and report an overload.
    rep_hist_note_circuit_handshake_dropped(0);  // TAP drops do not count
    update_approx_time(t0 + 21600);
    log_capture logs;
    // This request sets off the assessment, six hours after the start, and is not part of what is
    // judged. If it were, the 999 requests of the last row would become 1000 and its drops would
    // count as an overload.
    rep_hist_note_circuit_handshake_requested(2);
    // Compares two truth values, so rows without an overload also check that the line is absent.
    EXPECT_EQ(r.overload,
              text_of(rep_hist_get_overload_general_line()) ==
                  "overload-general 1 2026-12-17 06:00:00\n");
    EXPECT_EQ(r.overload, logs.has(LOG_NOTICE, "General overload -> Ntor "
                                               "dropped (10) fraction "
                                               "1.0000% is above threshold "
                                               "of 1.0000%"));
  }
}

TEST_F(stats_test, NtorAssessmentFollowsTheConsensus) {
  networkstatus_set_param_for_testing("overload_onionskin_ntor_period_secs",
                                      60);
  networkstatus_set_param_for_testing("overload_onionskin_ntor_scale_percent",
                                      50000);  // half of them
  // The parameters are read here and kept, which is why they can be cleared straight afterwards
  // and still apply to the rest of the test.
  rep_hist_consensus_has_changed(nullptr);
  networkstatus_clear_params_for_testing();
  const time_t t0 = at("00:30:00");
  update_approx_time(t0);
  for (int i = 0; i < 1000; ++i)
    rep_hist_note_circuit_handshake_requested(2);
  // 499 of 1000 is 49.9 percent, just under the limit of half.
  for (int i = 0; i < 499; ++i)
    rep_hist_note_circuit_handshake_dropped(3);
  update_approx_time(t0 + 60);
  rep_hist_note_circuit_handshake_requested(2);
  EXPECT_EQ("<null>", text_of(rep_hist_get_overload_general_line()));
  for (int i = 0; i < 1000; ++i)
    rep_hist_note_circuit_handshake_requested(2);
  // Even with the request that closed the first period counted in, 501 of 1001 is 50.05 percent.
  // Had the first period's figures been carried over, it would be 1000 of 2001, or 49.98 percent,
  // and no overload.
  for (int i = 0; i < 501; ++i)
    rep_hist_note_circuit_handshake_dropped(3);
  update_approx_time(t0 + 120);
  rep_hist_note_circuit_handshake_requested(2);
  EXPECT_NE("<null>", text_of(rep_hist_get_overload_general_line()));
}

// Two sets of counts are kept for handshakes: those since the last heartbeat message, which
// logging sets back to zero, and totals, which stay.
TEST_F(stats_test, HandshakeCountsAndTheHeartbeatLine) {
  for (uint16_t t : {0, 2, 2, 3})
    rep_hist_note_circuit_handshake_requested(t);
  for (uint16_t t : {2, 3})
    rep_hist_note_circuit_handshake_assigned(t);
  log_capture logs;
  rep_hist_note_circuit_handshake_assigned(9);  // a bug: counts as type 3
  EXPECT_TRUE(logs.has("!(type > MAX_ONION_STAT_TYPE)")) << logs.dump();
  // Each pair in the message is assigned/requested. Type 3 shows 2/1 because the unknown type 9
  // was added to its one real assignment.
  rep_hist_log_circuit_handshake_stats(0);
  EXPECT_TRUE(logs.has_message(LOG_NOTICE,
                               "Circuit handshake stats since last time: 0/1 "
                               "TAP, 1/2 NDuv, 2/1 NDuv (v3)."))
      << logs.dump();
  EXPECT_EQ(0, rep_hist_get_circuit_handshake_requested(2));
  EXPECT_EQ(0, rep_hist_get_circuit_handshake_assigned(3));
  // The total still holds both assignments after the message has cleared the interval's counts.
  EXPECT_EQ(2u, rep_hist_get_circuit_n_handshake_assigned(3));
}

TEST_F(stats_test, ExitStreamsConnectionsAndLinkProtocols) {
  rep_hist_note_exit_stream(RELAY_COMMAND_BEGIN);
  rep_hist_note_exit_stream(RELAY_COMMAND_BEGIN_DIR);
  rep_hist_note_exit_stream(RELAY_COMMAND_BEGIN_DIR);
  EXPECT_EQ(1u, rep_hist_get_exit_stream_seen(RELAY_COMMAND_BEGIN));
  EXPECT_EQ(0u, rep_hist_get_exit_stream_seen(RELAY_COMMAND_RESOLVE));
  EXPECT_EQ(2u, rep_hist_get_exit_stream_seen(RELAY_COMMAND_BEGIN_DIR));

  rep_hist_note_conn_opened(true, CONN_TYPE_OR, AF_INET);
  rep_hist_note_conn_opened(true, CONN_TYPE_OR, AF_INET);
  rep_hist_note_conn_closed(true, CONN_TYPE_OR, AF_INET);
  rep_hist_note_conn_closed(false, CONN_TYPE_OR, AF_INET6);  // never below 0
  rep_hist_note_conn_opened(false, CONN_TYPE_DIR, AF_UNIX);  // ignored
  rep_hist_note_conn_rejected(CONN_TYPE_OR, AF_INET6);
  // Created connections add up and ignore closing, while opened ones are those currently open: two
  // opened less one closed leaves 1.
  EXPECT_EQ(2u, rep_hist_get_conn_created(true, CONN_TYPE_OR, AF_INET));
  EXPECT_EQ(1u, rep_hist_get_conn_opened(true, CONN_TYPE_OR, AF_INET));
  EXPECT_EQ(0u, rep_hist_get_conn_opened(false, CONN_TYPE_OR, AF_INET6));
  EXPECT_EQ(0u, rep_hist_get_conn_created(false, CONN_TYPE_DIR, AF_UNIX));
  EXPECT_EQ(1u, rep_hist_get_conn_rejected(CONN_TYPE_OR, AF_INET6));

  log_capture logs;
  // The second argument tells whether this side started the connection: 1 is logged as initiated,
  // 0 as received.
  rep_hist_note_negotiated_link_proto(5, 1);
  rep_hist_note_negotiated_link_proto(4, 0);
  // Version 6 has no counter. It causes a warning and must not show up in any of the pairs below.
  rep_hist_note_negotiated_link_proto(6, 1);
  EXPECT_TRUE(logs.has(LOG_WARN, "Can't log link protocol 6"));
  rep_hist_log_link_protocol_counts();
  EXPECT_TRUE(logs.has_message(
      LOG_NOTICE,
      "Since startup we initiated 0 and received 0 v1 connections; "
      "initiated 0 and received 0 v2 connections; initiated 0 and received "
      "0 v3 connections; initiated 0 and received 1 v4 connections; "
      "initiated 1 and received 0 v5 connections."))
      << logs.dump();
}

TEST_F(stats_test, PaddingCountsArePublishedBinned) {
  // One short of the bin size, so the total rounds up to 10000. If the single cells noted next
  // were added to the total as well, it would pass 10000 and be published as 20000.
  for (int i = 0; i < 9999; ++i)
    rep_hist_padding_count_write(PADDING_TYPE_TOTAL);
  rep_hist_padding_count_write(PADDING_TYPE_DROP);
  rep_hist_padding_count_write(PADDING_TYPE_ENABLED_CELL);
  rep_hist_padding_count_write(7);  // ignored
  // The highest number of timers is published, so the later, smaller 2 leaves the 3 in place.
  rep_hist_padding_count_timers(3);
  rep_hist_padding_count_timers(2);

  rep_hist_prep_published_padding_counts(at("12:00:00"));
  EXPECT_EQ("<null>", text_of(rep_hist_get_padding_count_lines()))
      << "no cell was read";

  rep_hist_padding_count_read(PADDING_TYPE_TOTAL);
  rep_hist_padding_count_read(PADDING_TYPE_CELL);
  // Publishing rounds each count up to a multiple of 10000, so a single cell shows as 10000, and
  // zero stays zero.
  rep_hist_prep_published_padding_counts(at("12:00:00"));
  EXPECT_EQ("padding-counts 2026-12-17 12:00:00 (86400 s) bin-size=10000 "
            "write-drop=10000 write-pad=0 write-total=10000 read-drop=0 "
            "read-pad=10000 read-total=10000 enabled-read-pad=0 "
            "enabled-read-total=0 enabled-write-pad=10000 "
            "enabled-write-total=0 max-chanpad-timers=3\n",
            text_of(rep_hist_get_padding_count_lines()));
  rep_hist_reset_padding_counts();
  EXPECT_NE("<null>", text_of(rep_hist_get_padding_count_lines()))
      << "the published counts stay until the next publication";
  EXPECT_EQ(1u, rep_hist_get_drop_cell_received_count());
}

}  // namespace
