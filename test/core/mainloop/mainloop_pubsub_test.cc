// Delivery through the main dispatcher: at once inside the publishing
// call, together after the loop pass, or never; unknown channels; a new
// builder replacing the old dispatcher; and the link and circuit messages
// as the delivery log shows them.
#include <event2/event.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/mainloop/mainloop_pubsub.h"
#include "core/or/circuit/ocirc_event.h"
#include "core/or/or_sys.h"
#include "core/or/channel/orconn_event.h"
#include "feature/control/btrack_sys.h"
#include "lib/dispatch/dispatch.h"
#include "lib/dispatch/dispatch_naming.h"
#include "lib/err/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/pubsub/pubsub_builder.h"
#include "support/event_base.h"
#include "support/log_capture.h"
#include "support/siphash_key.h"

namespace {

// What the test's receiver saw, in delivery order: message name and gid.
std::vector<std::string> received;

// Relies on the gid being the first field of each message record. The ocirc messages hold a 32-bit
// gid, so reading 64 bits there would mix in the field that follows.
std::string gid_of(const msg_t *m) {
  const std::string name = get_message_id_name(m->msg);
  if (name.starts_with("orconn"))  // both start with the 64-bit gid
    return std::to_string(*static_cast<const uint64_t *>(m->aux_data.ptr));
  return std::to_string(*static_cast<const uint32_t *>(m->aux_data.ptr));
}

// Subscribed to all five messages, so one vector shows the order across types as well as within
// one.
void receive(const msg_t *m) {
  received.push_back(std::string(get_message_id_name(m->msg)) + " " +
                     gid_of(m));
}

// The receiver subscribes by walking this table. A message left out of it would have no subscriber
// in the test's graph.
const pubsub_msg_names_t *const kAllMessages[] = {
    &orconn_state_msg_names, &orconn_status_msg_names,
    &ocirc_state_msg_names,  &ocirc_chan_msg_names,
    &ocirc_cevent_msg_names,
};

// Declarations through a connector of subsystem NAME.
template <typename Fn>
int declare(pubsub_builder_t *builder, const char *name, Fn fn) {
  pubsub_connector_t *con =
      pubsub_connector_for_subsystem(builder, get_subsys_id(name));
  // The result is kept so that the connector is freed on failure too.
  const int r = fn(con);
  pubsub_connector_free(con);
  return r;
}

// A builder with the link and circuit publishers of the "or" row and a
// test subsystem that receives every message.
pubsub_builder_t *builder_with_receiver() {
  // The caller hands the result to vek_mainloop_connect_pubsub and does not free it afterwards.
  pubsub_builder_t *builder = pubsub_builder_new();
  EXPECT_EQ(0, declare(builder, "or", sys_or.add_pubsub));
  EXPECT_EQ(0, declare(builder, "pubsub_test", [](pubsub_connector_t *con) {
              for (const pubsub_msg_names_t *names : kAllMessages) {
                // Stops at the first refused subscription, and the -1 then fails the expectation
                // around declare().
                if (pubsub_declare_sub(con, receive, *names) < 0)
                  return -1;
              }
              return 0;
            }));
  return builder;
}

// Makes the heap copy that the publish functions take over. Tests do not free it, even when
// publishing fails.
template <typename T>
T *record(T value) {
  T *m = vek_new_zero<T>();
  *m = value;
  return m;
}

// Each test gets a new dispatcher with its channel events connected, picks a delivery strategy,
// publishes, and reads what arrived in the shared vector. TearDown then compares the bug count
// with what the test said to expect.
class MainloopPubsub : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    test_install_siphash_key();
    ensure_event_base();
  }
  void SetUp() override {
    received.clear();
    ASSERT_EQ(0, vek_mainloop_connect_pubsub(builder_with_receiver()));
    // Must follow the dispatcher's creation and come before a strategy is set: without channel
    // events, setting one fails.
    vek_mainloop_connect_pubsub_events();
    // Taken after the connecting, so only bugs reported by the test body or by the disconnect
    // count.
    bugs_before_ = vek_bug_get_count();
  }
  void TearDown() override {
    vek_mainloop_disconnect_pubsub();
    // Works both ways: a test that expects a bug fails if none was reported, and the others fail
    // if one was.
    EXPECT_EQ(expect_bug_, vek_bug_get_count() > bugs_before_);
  }
  // Handles what is ready and returns without waiting, so it is also usable to show that nothing
  // happens.
  static void run_pass() {
    event_base_loop(vek_libevent_get_base(), EVLOOP_NONBLOCK);
  }

  // Set by tests that provoke a bug report on purpose.
  bool expect_bug_ = false;

 private:
  uint64_t bugs_before_ = 0;
};

TEST_F(MainloopPubsub, ImmediateChannelDeliversInsideThePublish) {
  // The strategy belongs to the channel, so this one call covers both orconn_state and
  // orconn_status.
  ASSERT_EQ(0, vek_mainloop_set_delivery_strategy("orconn",
                                                  DELIVERY_IMMEDIATE));
  EXPECT_EQ(0, orconn_state_publish(record<orconn_state_msg_t>(
                   {.gid = 7, .chan = 9, .proxy_type = 0, .state = 2})));
  // Checked with no loop pass in between, so the delivery must have happened inside the publish
  // call.
  EXPECT_EQ(std::vector<std::string>{"orconn_state 7"}, received);
  EXPECT_EQ(0, orconn_status_publish(
                   record<orconn_status_msg_t>({.gid = 8, .status = 1})));
  EXPECT_EQ((std::vector<std::string>{"orconn_state 7", "orconn_status 8"}),
            received);
}

// Publishes three different message types on one channel, which shows that the order is kept
// across types.
TEST_F(MainloopPubsub, DeferredChannelDeliversTogetherAfterThePassInOrder) {
  ASSERT_EQ(0, vek_mainloop_set_delivery_strategy("ocirc",
                                                  DELIVERY_DEFERRED));
  ocirc_state_publish(record<ocirc_state_msg_t>({.gid = 1, .state = 0}));
  ocirc_cevent_publish(record<ocirc_cevent_msg_t>({.gid = 2, .evtype = 1}));
  ocirc_chan_publish(record<ocirc_chan_msg_t>({.gid = 3, .chan = 4}));
  EXPECT_TRUE(received.empty()) << "delivered before the pass ended";
  run_pass();
  EXPECT_EQ((std::vector<std::string>{"ocirc_state 1", "ocirc_cevent 2",
                                      "ocirc_chan 3"}),
            received);
  // A second pass finds the queue empty, so nothing is delivered twice.
  run_pass();
  EXPECT_EQ(3u, received.size()) << "each message once";
}

TEST_F(MainloopPubsub, ChannelWithoutDeliveryKeepsItsMessages) {
  ASSERT_EQ(0, vek_mainloop_set_delivery_strategy("ocirc", DELIVERY_NONE));
  ocirc_state_publish(record<ocirc_state_msg_t>({.gid = 5}));
  run_pass();
  EXPECT_TRUE(received.empty());
  // Queued messages are freed with the dispatcher (the sanitizer checks).
}

TEST_F(MainloopPubsub, StrategyForAnUndeclaredChannelIsABug) {
  log_capture logs;
  expect_bug_ = true;
  // Looking up an unknown name could register it as a side effect, and the count taken here would
  // reveal that.
  const size_t n_channels = get_num_channel_ids();
  EXPECT_EQ(-1, vek_mainloop_set_delivery_strategy("no_such_channel",
                                                   DELIVERY_IMMEDIATE));
  EXPECT_TRUE(logs.has("!(chan == ERROR_ID)"));
  EXPECT_EQ(n_channels, get_num_channel_ids()) << "no id made for the name";
}

// The call with value 7 returns 0 but leaves the earlier strategy in force. The message still
// arrives without a loop pass, which only immediate delivery gives.
TEST_F(MainloopPubsub, StrategyOutsideTheKnownValuesChangesNothing) {
  ASSERT_EQ(0, vek_mainloop_set_delivery_strategy("orconn",
                                                  DELIVERY_IMMEDIATE));
  EXPECT_EQ(0, vek_mainloop_set_delivery_strategy("orconn",
                                                  deliv_strategy_t(7)));
  orconn_status_publish(record<orconn_status_msg_t>({.gid = 3}));
  EXPECT_EQ(std::vector<std::string>{"orconn_status 3"}, received);
}

TEST_F(MainloopPubsub, NewBuilderReplacesTheDispatcherAndItsEvents) {
  ASSERT_EQ(0, vek_mainloop_set_delivery_strategy("orconn",
                                                  DELIVERY_DEFERRED));
  // Stays queued under deferred delivery, so there is a pending message when the dispatcher is
  // replaced.
  orconn_status_publish(record<orconn_status_msg_t>({.gid = 1}));
  // Connects over the live dispatcher with no disconnect before it. The old one must take its
  // queue and events with it.
  ASSERT_EQ(0, vek_mainloop_connect_pubsub(builder_with_receiver()));
  run_pass();  // the old channel event is gone with its queued message
  EXPECT_TRUE(received.empty());

  {
    log_capture logs;
    // Set only here, but TearDown looks at the whole test: it asks for at least one bug and does
    // not tell where it came from.
    expect_bug_ = true;
    EXPECT_EQ(-1, vek_mainloop_set_delivery_strategy("orconn",
                                                     DELIVERY_IMMEDIATE))
        << "no channel events until they are connected again";
  }
  vek_mainloop_connect_pubsub_events();
  // Chosen anew, because the deferred setting belonged to the dispatcher that was replaced.
  ASSERT_EQ(0, vek_mainloop_set_delivery_strategy("orconn",
                                                  DELIVERY_IMMEDIATE));
  orconn_status_publish(record<orconn_status_msg_t>({.gid = 2}));
  EXPECT_EQ(std::vector<std::string>{"orconn_status 2"}, received);
}

TEST_F(MainloopPubsub, PublishingWithoutADispatcherFreesTheRecord) {
  // TearDown disconnects a second time, so disconnecting must also work with no dispatcher
  // present.
  vek_mainloop_disconnect_pubsub();
  log_capture logs;
  expect_bug_ = true;
  EXPECT_EQ(-1, ocirc_state_publish(record<ocirc_state_msg_t>({.gid = 1})));
  EXPECT_TRUE(received.empty());
}

TEST_F(MainloopPubsub, DeliveryLogFormatsEachMessage) {
  struct row_t {
    const char *name;
    // A plain function pointer is enough because the lambdas capture nothing. Each call makes a
    // new record, as publishing uses it up.
    int (*publish)();
    const char *text;
  };
  // The values sit where a wrong conversion would show: gid 4000000000 does not fit a signed
  // 32-bit integer, the chan value is the largest 64-bit number, and reason -1 must keep its sign.
  // The reason 0x200 | 9 is 512 + 9, printed as 521.
  const row_t rows[] = {
      {"ocirc_state",
       [] {
         return ocirc_state_publish(record<ocirc_state_msg_t>(
             {.gid = 4000000000u, .state = 3, .onehop = true}));
       },
       "<gid=4000000000 state=3 onehop=1>"},
      {"ocirc_chan",
       [] {
         return ocirc_chan_publish(record<ocirc_chan_msg_t>(
             {.gid = 1, .chan = 18446744073709551615u, .onehop = false}));
       },
       "<gid=1 chan=18446744073709551615 onehop=0>"},
      {"ocirc_cevent",
       [] {
         return ocirc_cevent_publish(record<ocirc_cevent_msg_t>(
             {.gid = 2, .evtype = 4, .reason = 0x200 | 9, .onehop = false}));
       },
       "<gid=2 evtype=4 reason=521 onehop=0>"},
      {"orconn_state",
       [] {
         return orconn_state_publish(record<orconn_state_msg_t>(
             {.gid = 5, .chan = 6, .proxy_type = 3, .state = 255}));
       },
       "<gid=5 chan=6 proxy_type=3 state=255>"},
      {"orconn_status",
       [] {
         return orconn_status_publish(record<orconn_status_msg_t>(
             {.gid = 7, .status = 2, .reason = -1}));
       },
       "<gid=7 status=2 reason=-1>"},
  };
  // Both channels deliver at once, so the log line exists as soon as publish returns.
  ASSERT_EQ(0, vek_mainloop_set_delivery_strategy("orconn",
                                                  DELIVERY_IMMEDIATE));
  ASSERT_EQ(0, vek_mainloop_set_delivery_strategy("ocirc",
                                                  DELIVERY_IMMEDIATE));
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    log_capture logs;
    EXPECT_EQ(0, row.publish());
    EXPECT_TRUE(logs.has(std::string("Delivering: ") + row.name + " (" +
                         row.text + ")"))
        << logs.dump();
  }
}

// The daemon's own declarations: the "or" row publishes, the bootstrap
// tracker receives; the graph passes the builder's checks and both
// channels exist.
TEST(MainloopPubsubDaemon, OrAndTrackerRowsFormASoundGraph) {
  // Builds and finalizes the graph by hand, without the fixture, so the main dispatcher is not
  // involved.
  test_install_siphash_key();
  pubsub_builder_t *builder = pubsub_builder_new();
  EXPECT_EQ(0, declare(builder, "or", sys_or.add_pubsub));
  EXPECT_EQ(0, declare(builder, "btrack", sys_btrack.add_pubsub));
  pubsub_items_t *items = nullptr;
  // Gives back two objects: the dispatcher as the result and the items through the pointer. Both
  // must be freed here.
  dispatch_t *d = pubsub_builder_finalize(builder, &items);
  ASSERT_NE(nullptr, d);
  // Done while the dispatcher still exists, so that no publisher keeps a binding to freed memory.
  pubsub_items_clear_bindings(items);
  dispatch_free(d);
  pubsub_items_free(items);
}

}  // namespace
