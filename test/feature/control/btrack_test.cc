// The bootstrap tracker: sequences of OR-connection and circuit messages
// and the bootstrap phases they report, as the "Bootstrapped" log lines
// show them.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/or/circuit/ocirc_event.h"
#include "core/or/channel/orconn_event.h"
#include "feature/control/btrack.h"
#include "feature/control/control.h"
#include "feature/control/control_bootstrap.h"
#include "support/log_capture.h"
#include "support/scoped_options.h"

namespace {

// Hand-built connection and circuit messages go straight into the tracker's receiver functions,
// and the outcome is read back from captured log lines. The helpers state, launch and closed fill
// one message struct and pass it on; the fixture resets the bootstrap state, reports the start and
// then empties the log, so a test sees what its own messages caused. The table test repeats that
// set-up for every row. The two tests after it also look at the tracker's own log lines about
// connection records and best circuit events.
constexpr int PROXY_NONE = 0;
constexpr int PROXY_PT = 5;

// Published OR-connection states.
constexpr uint8_t CONNECTING = 1, PROXY_HANDSHAKING = 2, TLS = 3,
                  V3_HANDSHAKING = 5, OPEN = 6;

void state(uint64_t gid, uint64_t chan, uint8_t st, int proxy = PROXY_NONE) {
  orconn_state_msg_t m;
  m.gid = gid;
  m.chan = chan;
  m.proxy_type = proxy;
  m.state = st;
  bto_state_rcvr(&m);
}

// The fixed gid is unrelated to the one given to state(): the channel number ties a launch to its
// connection, as in launch(7, true) followed by state(3, 7, CONNECTING). Both the connection and
// the circuit receiver get the same message.
void launch(uint64_t chan, bool onehop) {
  ocirc_chan_msg_t m;
  m.gid = 1;
  m.chan = chan;
  m.onehop = onehop;
  bto_chan_rcvr(&m);
  btc_chan_rcvr(&m);
}

void closed(uint64_t gid) {
  orconn_status_msg_t m;
  m.gid = gid;
  m.status = 3;
  bto_status_rcvr(&m);
}

struct btrack_row {
  const char *name;
  std::function<void()> messages;
  std::vector<int> phases;  // reported, in order
};

class BootstrapTracking : public ::testing::Test {
 protected:
  void SetUp() override {
    control_event_bootstrap_reset();
    btrack_orconn_init();
    control_event_bootstrap(BOOTSTRAP_STATUS_STARTING, 0);
    // Cleared last, so that the line for the STARTING report is gone; otherwise the expected lists
    // would have to begin with 0.
    logs_.clear();
  }
  void TearDown() override {
    btrack_orconn_fini();
    btrack_circ_fini();
    control_free_all();
  }
  // The percentages of the "Bootstrapped" lines so far.
  std::vector<int> phases() const {
    std::vector<int> out;
    for (const captured_log_t &e : logs_.all()) {
      const size_t at = e.msg.find("Bootstrapped ");
      // 13 is the length of "Bootstrapped ", and stoi stops at the percent sign, so "Bootstrapped
      // 14% (" yields 14.
      if (at != std::string::npos)
        out.push_back(std::stoi(e.msg.substr(at + 13)));
    }
    return out;
  }

  scoped_options options_;
  log_capture logs_;
};

TEST_F(BootstrapTracking, MessageSequences) {
  const btrack_row rows[] = {
      {"through a pluggable transport",
       [] {
         launch(5, true);
         for (uint8_t st :
              {CONNECTING, PROXY_HANDSHAKING, TLS, V3_HANDSHAKING, OPEN})
           state(1, 5, st, PROXY_PT);
       },
       {1, 2, 10, 14, 15}},
      {"not reported before a circuit is launched over it",
       [] {
         // Both states arrive before the launch and stay silent. The launch then reports the
         // latest one, TLS, as 10; the earlier CONNECTING, which would be 5, is not made up for.
         state(1, 5, CONNECTING);
         state(1, 5, TLS);
         launch(5, true);
       },
       {10}},
      {"one-hop circuits only never reach the application phases",
       [] {
         launch(5, true);
         for (uint8_t st : {CONNECTING, TLS, V3_HANDSHAKING, OPEN})
           state(1, 5, st);
       },
       {5, 10, 14, 15}},
      {"a later multi-hop circuit reports its connection's state",
       [] {
         // The open connection counts as 15 while it carries a one-hop circuit. A multi-hop launch
         // on the same channel needs no new state message to move on to 90.
         launch(5, true);
         state(1, 5, OPEN);
         launch(5, false);
       },
       {15, 90}},
      {"a second connection reports nothing",
       [] {
         launch(5, true);
         state(1, 5, OPEN);
         launch(6, true);
         state(2, 6, CONNECTING);
         state(2, 6, OPEN);
       },
       {15}},
      {"directory progress waits for the first open link",
       [] {
         control_event_boot_dir(BOOTSTRAP_STATUS_REQUESTING_STATUS, 0);
         launch(5, true);
         state(1, 5, OPEN);
       },
       {15, 25}},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    // The framework sets the fixture up once per test, not per row. Tearing down first and setting
    // up again gives each row a fresh tracker and leaves one set-up for the final TearDown.
    TearDown();
    SetUp();
    r.messages();
    EXPECT_EQ(r.phases, phases());
  }
}

TEST_F(BootstrapTracking, ChannelFirstRecordLearnsItsGid) {
  // The launch comes before any state message, so the record starts with a channel alone; the
  // state message for channel 7 then supplies gid 3, by which closed() can find it.
  launch(7, true);
  state(3, 7, CONNECTING);
  EXPECT_EQ(std::vector<int>{5}, phases());
  closed(3);
  EXPECT_TRUE(logs_.has("ORCONN DELETE gid=3 status=3"));
  // The record is gone: the same gid closing again only logs.
  closed(3);
  EXPECT_TRUE(logs_.has(LOG_DEBUG, "tried to delete unregistered ORCONN gid=3"));
}

TEST_F(BootstrapTracking, CircuitBestsAreLoggedOnly) {
  ocirc_cevent_msg_t ev;
  ev.gid = 4;
  ev.evtype = 0;  // launched
  btc_cevent_rcvr(&ev);
  ev.evtype = 1;  // built
  btc_cevent_rcvr(&ev);
  ev.evtype = 2;  // extended ranks below built
  btc_cevent_rcvr(&ev);
  ocirc_state_msg_t st;
  st.gid = 4;
  st.state = 1;
  btc_state_rcvr(&st);
  // -1 is the best value before any message. Launched raises it to 0 and built to 1; the later 2
  // is no improvement, so no step from 1 to 2 is logged.
  EXPECT_TRUE(logs_.has("CIRC BEST_ANY evtype -1->0 gid=4"));
  EXPECT_TRUE(logs_.has("CIRC BEST_AP evtype 0->1 gid=4"));
  EXPECT_FALSE(logs_.has("evtype 1->2"));
  EXPECT_TRUE(logs_.has("CIRC BEST_ANY state -1->1 gid=4"));
  EXPECT_TRUE(phases().empty());
}

}  // namespace
