// Subscriptions, the event queue and its delivery from the main loop, log
// messages as events and the bandwidth history, seen as the bytes a
// subscribed socket-pair control connection gets.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <thread>

#include "control_events_fixture.h"
#include "app/main/signals.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "feature/control/control_cmd.h"
#include "feature/control/control_events.h"
#include "feature/control/control_logmsg.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/err/log_levels.h"
#include "lib/malloc/malloc.h"
#include "lib/thread/threads.h"
#include "support/owned_strings.h"

// Drives the event code through SETEVENTS and direct calls to the raising functions, then compares
// what a controller receives. Most tests subscribe first, raise events, and let delivered() run
// the main loop, since raising normally just queues. Others check state that outlives an event:
// the subscription mask, the bandwidth history, the byte counters and the cached network liveness.
// The event mask is shared by these paths, so the order of subscribing and raising decides the
// result.
struct setevents_row {
  const char *name;
  const char *args;
  const char *reply;
  uint64_t mask;  // afterwards, starting from CIRC
};

TEST_F(ControlEventsTest, SeteventsSetsExactlyTheNamedEvents) {
  const uint64_t circ = EVENT_MASK_(EVENT_CIRC);
  const setevents_row rows[] = {
      {"two names, any case", "circ Stream", "250 OK\r\n",
       circ | EVENT_MASK_(EVENT_STREAM)},
      {"obsolete name skipped", "EXTENDED CIRC", "250 OK\r\n", circ},
      {"unknown name", "CIRC STREAM FOO",
       "552 Unrecognized event \"FOO\"\r\n", circ},
      {"no table row for transport logs", "PT_LOG",
       "552 Unrecognized event \"PT_LOG\"\r\n", circ},
      {"empty list silences", "", "250 OK\r\n", 0},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    // Resets the mask before each row, so a refused command can be seen to change nothing. For
    // CIRC STREAM FOO the mask stays at CIRC, which shows that STREAM was not applied before FOO
    // was refused.
    ASSERT_EQ("250 OK\r\n", setevents("CIRC"));
    EXPECT_EQ(r.reply, setevents(r.args));
    EXPECT_EQ(r.mask, conn->event_mask);
    // Holds because each non-empty mask in the table includes CIRC and this is the one subscribed
    // connection.
    EXPECT_EQ(r.mask != 0, control_event_is_interesting(EVENT_CIRC));
  }
}

TEST_F(ControlEventsTest, EventsArriveAfterTheReplyInQueueOrder) {
  // Raised before the subscription, so it must not turn up later in the delivered text.
  control_event_signal(SIGHUP);  // nobody listens: nothing is queued
  ASSERT_EQ("250 OK\r\n", setevents("SIGNAL"));
  EXPECT_EQ("", output());
  control_event_signal(SIGHUP);
  control_event_signal(SIGTERM);
  control_event_signal(SIGNEWNYM);
  // Nothing is written inside the raising call.
  EXPECT_EQ("", output() + received());
  EXPECT_EQ(
      "650 SIGNAL RELOAD\r\n650 SIGNAL HALT\r\n650 SIGNAL NEWNYM\r\n",
      delivered());
  // Delivery empties the queue, so a further pass sends nothing twice.
  EXPECT_EQ("", delivered());
}

TEST_F(ControlEventsTest, EventsFromAnotherThreadWaitForTheMainThreadFlush) {
  ASSERT_EQ("250 OK\r\n", setevents("SIGNAL"));
  std::thread worker([] { control_event_signal(SIGUSR1); });
  // Joining first makes sure that the worker's event is queued before the checks and ahead of
  // SIGINT.
  worker.join();
  EXPECT_EQ("", delivered());  // no flush was scheduled for it
  // An event from the main thread schedules the flush, which also takes the worker's older event,
  // so DUMP comes before SHUTDOWN.
  control_event_signal(SIGINT);
  EXPECT_EQ("650 SIGNAL DUMP\r\n650 SIGNAL SHUTDOWN\r\n", delivered());
}

TEST_F(ControlEventsTest, OnlyConnectionsSubscribedAtDeliveryGetTheEvent) {
  control_connection_t *other = new_conn();
  // Opens the second connection directly, without an AUTHENTICATE exchange.
  other->base_.state = CONTROL_CONN_STATE_OPEN;
  ASSERT_EQ("250 OK\r\n", setevents("SIGNAL"));
  ASSERT_EQ("250 OK\r\n", setevents("SIGNAL", other));
  control_event_signal(SIGHUP);
  // Both were subscribed when the event was queued. Dropping one before the flush shows that the
  // subscription is read at delivery.
  ASSERT_EQ("250 OK\r\n", setevents("", other));
  EXPECT_EQ("650 SIGNAL RELOAD\r\n", delivered());
  EXPECT_EQ("", output(other));
}

TEST_F(ControlEventsTest, UnknownSignalRaisesNothing) {
  ASSERT_EQ("250 OK\r\n", setevents("SIGNAL"));
  control_event_signal(77);
  EXPECT_EQ("", delivered());
  EXPECT_TRUE(logs.has("Unrecognized signal 77 in control_event_signal"));
  expect_bug_ = true;  // the warning is in the bug domain
}

TEST_F(ControlEventsTest, LogMessagesBecomeEventsOfTheirSeverityOnly) {
  ASSERT_EQ("250 OK\r\n", setevents("INFO ERR"));
  control_event_logmsg(LOG_WARN, LD_GENERAL, "a warning");
  // The inner line break becomes a space and the trailing line breaks and blanks are dropped, so
  // the message fits on one event line.
  control_event_logmsg(LOG_INFO, LD_NET, "line one\nline two\r\n  \n");
  control_event_logmsg(LOG_INFO, LD_NET, "plain");
  disable_control_logging();
  // Raised between disable and enable, this message is dropped, not held back until logging is
  // enabled again.
  control_event_logmsg(LOG_INFO, LD_NET, "while writing to a controller");
  enable_control_logging();
  EXPECT_EQ("650 INFO line one line two\r\n650 INFO plain\r\n", delivered());
  // An error is written out at once.
  control_event_logmsg(LOG_ERR, LD_GENERAL, "fatal");
  // Uses received() rather than delivered(): no main loop pass runs, so the bytes must have left
  // during the call itself.
  EXPECT_EQ("650 ERR fatal\r\n", received());
}

TEST_F(ControlEventsTest, BugWarningsBecomeGeneralStatusEvents) {
  ASSERT_EQ("250 OK\r\n", setevents("STATUS_GENERAL"));
  // A status event needs both the bug domain and a severity above info; the two calls below each
  // lack one of these. The quotes inside the message are escaped in REASON.
  control_event_logmsg(LOG_WARN, LD_BUG, "broken \"thing\"");
  control_event_logmsg(LOG_INFO, LD_BUG, "just info");
  control_event_logmsg(LOG_WARN, LD_GENERAL, "not a bug");
  EXPECT_EQ(
      "650 STATUS_GENERAL WARN BUG REASON=\"broken \\\"thing\\\"\"\r\n",
      delivered());
}

TEST_F(ControlEventsTest, HistoryKeepsTheLast300SecondsOldestFirst) {
  // 400 samples overflow the 300 places, so samples 0 to 99 are lost and 100 to 399 remain.
  for (uint32_t i = 0; i < 400; ++i)
    control_event_bandwidth_used(i, 2 * i);
  const std::string samples = take(get_bw_samples());
  EXPECT_EQ(0u, samples.find("100,200 101,202 "));
  // The text " 399,798" has 8 characters, so finding it at size - 8 proves that the newest sample
  // ends the string.
  EXPECT_EQ(samples.size() - 8, samples.rfind(" 399,798"));
  // 300 samples have 299 spaces between them.
  EXPECT_EQ(299, std::count(samples.begin(), samples.end(), ' '));
  stats_clear();
  EXPECT_EQ("", take(get_bw_samples()));
}

TEST_F(ControlEventsTest, BwEventsCarryTheSecondsCounts) {
  ASSERT_EQ("250 OK\r\n", setevents("BW"));
  EXPECT_TRUE(control_any_per_second_event_enabled());
  control_event_bandwidth_used(1500, 20);
  EXPECT_EQ("650 BW 1500 20\r\n", delivered());
  // The new list replaces BW, so the per-second work is no longer wanted.
  ASSERT_EQ("250 OK\r\n", setevents("CIRC"));
  EXPECT_FALSE(control_any_per_second_event_enabled());
}

TEST_F(ControlEventsTest, CircuitCountersStartOverOnlyWhenNewlyEnabled) {
  origin_circuit_t *circ = origin_circuit_new();
  circ->base_.purpose = CIRCUIT_PURPOSE_C_GENERAL;
  circ->n_read_circ_bw = 5;
  circ->n_overhead_written_circ_bw = 7;
  ASSERT_EQ("250 OK\r\n", setevents("CIRC_BW"));
  // Subscribing to CIRC_BW clears counts gathered while nobody listened, so the first event does
  // not report old traffic.
  EXPECT_EQ(0u, circ->n_read_circ_bw);
  EXPECT_EQ(0u, circ->n_overhead_written_circ_bw);
  circ->n_read_circ_bw = 5;
  // CIRC_BW was already on, so adding BW must leave the running count alone.
  ASSERT_EQ("250 OK\r\n", setevents("CIRC_BW BW"));
  EXPECT_EQ(5u, circ->n_read_circ_bw);
  circuit_free_all();
}

TEST_F(ControlEventsTest, StreamCountersStartOverOnlyWhenNewlyEnabled) {
  int fds[2];
  ASSERT_EQ(0, vek_socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
  entry_connection_t *stream = entry_connection_new(CONN_TYPE_AP, AF_UNIX);
  set_socket_nonblocking(fds[0]);
  ENTRY_TO_CONN(stream)->s = fds[0];
  ENTRY_TO_CONN(stream)->state = AP_CONN_STATE_SOCKS_WAIT;
  // This stream goes into the connection array, where SETEVENTS can find it to clear its counters.
  connection_add(ENTRY_TO_CONN(stream));
  stream->edge_.n_read = 9;
  stream->edge_.n_written = 4;
  ASSERT_EQ("250 OK\r\n", setevents("STREAM_BW"));
  EXPECT_EQ(0u, stream->edge_.n_read);
  EXPECT_EQ(0u, stream->edge_.n_written);
  stream->edge_.n_read = 9;
  ASSERT_EQ("250 OK\r\n", setevents("STREAM_BW CIRC"));
  EXPECT_EQ(9u, stream->edge_.n_read);
  // Closes the far end alone, because fds[0] now belongs to the stream.
  vek_close_socket(fds[1]);
}

TEST_F(ControlEventsTest, NetworkLivenessOnlyOnChange) {
  ASSERT_EQ("250 OK\r\n", setevents("NETWORK_LIVENESS"));
  control_event_network_liveness_update(0);  // already down
  control_event_network_liveness_update(1);
  // Going from 1 to 5 is no change: positive values count as up, while 0 and -1 count as down.
  // Four updates therefore give two events.
  control_event_network_liveness_update(5);
  control_event_network_liveness_update(-1);
  EXPECT_EQ("650 NETWORK_LIVENESS UP\r\n650 NETWORK_LIVENESS DOWN\r\n",
            delivered());
  // The cache holds the reduced state, so the -1 passed above reads back as 0.
  EXPECT_EQ(0, get_cached_network_liveness());
  ASSERT_EQ("250 OK\r\n", setevents(""));
  control_event_network_liveness_update(1);  // nobody listens; still cached
  EXPECT_EQ(1, get_cached_network_liveness());
}
