/*
 * Exercises a message dispatcher from its naming and configuration up to sending, queueing and
 * delivery. A configuration binds messages to types, channels and receivers; dispatch_new turns it
 * into a dispatcher, after which the configuration can be freed. Sent messages wait in their
 * channel's queue until dispatch_flush hands them to the receivers. The main fixture writes alerts
 * and deliveries to one log and counts live payloads, so tests can check both the order of events
 * and who frees what.
 */
#include "lib/dispatch/dispatch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/dispatch/dispatch_cfg.h"
#include "lib/dispatch/dispatch_naming.h"
#include "lib/dispatch/dispatch_st.h"
#include "lib/err/util_bug.h"
#include "lib/malloc/malloc.h"
#include "support/log_capture.h"
#include "support/siphash_key.h"

namespace {

TEST(DispatchNamingTest, IdsAreStableAndDense) {
  test_install_siphash_key();
  // Ids last for the whole process and other tests may have added some, so counts are compared
  // with this starting value. The names used here must be new to the process.
  const size_t before = get_num_channel_ids();
  const channel_id_t a = get_channel_id("naming-test-a");
  EXPECT_EQ(get_channel_id("naming-test-a"), a);
  EXPECT_EQ(get_channel_id("naming-test-b"), a + 1);
  EXPECT_EQ(get_num_channel_ids(), before + 2);
  EXPECT_STREQ(get_channel_id_name(a), "naming-test-a");
  // An id without a name is printed as its number in braces.
  EXPECT_STREQ(get_channel_id_name(60000), "{60000}");
  // The four spaces are separate.
  const size_t subsys_before = get_num_subsys_ids();
  // The same text was already registered as a channel, yet it still gets a new id here.
  get_subsys_id("naming-test-a");
  EXPECT_EQ(get_num_subsys_ids(), subsys_before + 1);
  EXPECT_STREQ(get_msg_type_id_name(get_msg_type_id("naming-test-t")),
               "naming-test-t");
  EXPECT_STREQ(get_message_id_name(get_message_id("naming-test-m")),
               "naming-test-m");
}

TEST(DispatchNamingDeathTest, OverlongNameIsFatal) {
  test_install_siphash_key();
  const std::string name(129, 'n');
  EXPECT_DEATH(get_message_id(name.c_str()), "u != 0xffffffff");
}

void free_nothing(msg_aux_data_t) {}
// Returns a heap string that the caller has to free.
char *fmt_u64(msg_aux_data_t d) {
  return vek_strdup(std::to_string(d.u64).c_str());
}

TEST(DispatchCfgTest, ConflictingRecordsAreRefused) {
  dispatch_cfg_t *cfg = dcfg_new();
  EXPECT_EQ(dcfg_msg_set_type(cfg, 3, 1), 0);
  EXPECT_EQ(dcfg_msg_set_type(cfg, 3, 2), -1);
  // Repeating the first value still succeeds, which shows that the refused call did not overwrite
  // it.
  EXPECT_EQ(dcfg_msg_set_type(cfg, 3, 1), 0);
  EXPECT_EQ(dcfg_msg_set_chan(cfg, 3, 4), 0);
  EXPECT_EQ(dcfg_msg_set_chan(cfg, 3, 5), -1);
  const dispatch_typefns_t fns = {free_nothing, fmt_u64};
  // Differs from fns only in the formatter, so a comparison of the free function alone would miss
  // the conflict.
  const dispatch_typefns_t other_fmt = {free_nothing, nullptr};
  EXPECT_EQ(dcfg_type_set_fns(cfg, 1, &fns), 0);
  EXPECT_EQ(dcfg_type_set_fns(cfg, 1, &fns), 0);
  EXPECT_EQ(dcfg_type_set_fns(cfg, 1, &other_fmt), -1);
  dcfg_free(cfg);
  EXPECT_EQ(cfg, nullptr);
  dcfg_free_(nullptr);
}

// Messages get the highest id plus 2: a receiver for message 6 gives 8. Queues get the highest
// channel plus 1 but at least 2. Types get the highest message type plus 1, or the highest type
// with functions plus 2, whichever is larger: 5 gives 7.
TEST(DispatchNewTest, Sizes) {
  struct row {
    const char *name;
    int max_msg_with_type, max_msg_with_recv, chan, type, fns_type;
    size_t n_msgs, n_queues, n_types;
  } rows[] = {
      {"empty", -1, -1, -1, -1, -1, 1, 2, 1},
      {"only channel 0", 0, -1, 0, 0, -1, 2, 2, 1},
      {"channel 4", 2, -1, 4, 1, -1, 4, 5, 2},
      {"receivers beyond types", 1, 6, 1, 3, -1, 8, 2, 4},
      {"functions for a later type", 0, -1, 0, 0, 5, 2, 2, 7},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    dispatch_cfg_t *cfg = dcfg_new();
    // A value of -1 in a row means that this kind of record is left out.
    if (r.max_msg_with_type >= 0) {
      dcfg_msg_set_type(cfg, message_id_t(r.max_msg_with_type),
                        msg_type_id_t(r.type));
      dcfg_msg_set_chan(cfg, message_id_t(r.max_msg_with_type),
                        channel_id_t(r.chan));
    }
    if (r.max_msg_with_recv >= 0)
      dcfg_add_recv(cfg, message_id_t(r.max_msg_with_recv), 0,
                    [](const msg_t *) {});
    if (r.fns_type >= 0) {
      const dispatch_typefns_t fns = {free_nothing, nullptr};
      dcfg_type_set_fns(cfg, msg_type_id_t(r.fns_type), &fns);
    }
    dispatch_t *d = dispatch_new(cfg);
    dcfg_free(cfg);
    EXPECT_EQ(d->n_msgs, r.n_msgs);
    EXPECT_EQ(d->n_queues, r.n_queues);
    EXPECT_EQ(d->n_types, r.n_types);
    dispatch_free(d);
  }
}

// Messages of the fixture: 0 and 1 on channel 0, 2 on channel 1 (received),
// 3 on channel 1 (nobody receives it). Type 1 payloads are heap strings
// that the dispatcher frees; type 0 is the default type.
constexpr message_id_t MSG_A = 0, MSG_B = 1, MSG_C = 2, MSG_UNHEARD = 3;
constexpr channel_id_t CH0 = 0, CH1 = 1;
constexpr msg_type_id_t T_STR = 1;
constexpr subsys_id_t SYS_X = 0, SYS_Y = 1;

// The receivers and type functions are plain function pointers without a context argument, so they
// reach the current test through the static self_. Only one fixture may therefore be active at a
// time.
class DispatchTest : public ::testing::Test {
 public:  // reached from the receivers' lambdas
  void SetUp() override {
    test_install_siphash_key();
    self_ = this;
    dispatch_cfg_t *cfg = dcfg_new();
    const dispatch_typefns_t str_fns = {free_str, fmt_str};
    dcfg_type_set_fns(cfg, T_STR, &str_fns);
    declare(cfg, MSG_A, CH0);
    declare(cfg, MSG_B, CH0);
    declare(cfg, MSG_C, CH1);
    declare(cfg, MSG_UNHEARD, CH1);
    dcfg_add_recv(cfg, MSG_A, SYS_X, recv_x);
    dcfg_add_recv(cfg, MSG_A, SYS_Y, recv_y);
    dcfg_add_recv(cfg, MSG_B, SYS_Y, recv_y);
    dcfg_add_recv(cfg, MSG_C, SYS_X, recv_x);
    d_ = dispatch_new(cfg);
    dcfg_free(cfg);
    for (channel_id_t ch : {CH0, CH1})
      EXPECT_EQ(dispatch_set_alert_fn(d_, ch, alert, nullptr), 0);
  }
  void TearDown() override {
    // The dispatcher goes first, because freeing it releases payloads still queued; the count is
    // meaningful only afterwards. free_str uses self_, so that pointer is cleared last.
    dispatch_free(d_);
    EXPECT_EQ(n_live_, 0);
    self_ = nullptr;
  }

  static void declare(dispatch_cfg_t *cfg, message_id_t m, channel_id_t ch) {
    dcfg_msg_set_type(cfg, m, T_STR);
    dcfg_msg_set_chan(cfg, m, ch);
  }
  // A payload the dispatcher must free exactly once.
  msg_aux_data_t payload(const char *text) {
    // Balanced by the decrement in free_str: a leak leaves the count above zero and a double free
    // takes it below.
    ++n_live_;
    msg_aux_data_t d;
    d.ptr = vek_strdup(text);
    return d;
  }
  int send(message_id_t m, channel_id_t ch, const char *text,
           subsys_id_t from = SYS_X) {
    return dispatch_send(d_, from, ch, m, T_STR, payload(text));
  }

  static void free_str(msg_aux_data_t d) {
    --self_->n_live_;
    vek_free_(d.ptr);
  }
  static char *fmt_str(msg_aux_data_t d) {
    return vek_strdup(static_cast<const char *>(d.ptr));
  }
  static void record(const char *who, const msg_t *m) {
    self_->log_.push_back(std::string(who) + ":" +
                          static_cast<const char *>(m->aux_data.ptr));
    // The hook runs after the log entry, so whatever it sends is logged behind the message that
    // triggered it.
    if (self_->on_recv_)
      self_->on_recv_(m);
  }
  static void recv_x(const msg_t *m) { record("x", m); }
  static void recv_y(const msg_t *m) { record("y", m); }
  static void alert(dispatch_t *, channel_id_t ch, void *) {
    self_->log_.push_back("alert" + std::to_string(ch));
  }

  static DispatchTest *self_;
  dispatch_t *d_ = nullptr;
  int n_live_ = 0;
  std::vector<std::string> log_;
  void (*on_recv_)(const msg_t *) = nullptr;
};
DispatchTest *DispatchTest::self_ = nullptr;

using strings = std::vector<std::string>;

TEST_F(DispatchTest, QueuedMessagesAlertOnceAndFlushInOrder) {
  EXPECT_EQ(send(MSG_A, CH0, "1"), 0);
  EXPECT_EQ(send(MSG_B, CH0, "2"), 0);
  EXPECT_EQ(send(MSG_C, CH1, "3"), 0);
  // The second message on channel 0 raises no alert, since the queue already held one.
  EXPECT_EQ(log_, (strings{"alert0", "alert1"}));
  log_.clear();
  // The limit counts messages, not deliveries: one message reaches both receivers.
  dispatch_flush(d_, CH0, 1);
  EXPECT_EQ(log_, (strings{"x:1", "y:1"}));
  EXPECT_EQ(n_live_, 2);
  dispatch_flush(d_, CH0, 2147483647);
  dispatch_flush(d_, CH1, 2147483647);
  EXPECT_EQ(log_, (strings{"x:1", "y:1", "y:2", "x:3"}));
  EXPECT_EQ(n_live_, 0);
  // The queue is empty again: the next message alerts again.
  send(MSG_A, CH0, "4");
  EXPECT_EQ(log_.back(), "alert0");
}

TEST_F(DispatchTest, MessageWithoutReceiversIsFreedAtOnce) {
  EXPECT_EQ(send(MSG_UNHEARD, CH1, "lost"), 0);
  EXPECT_EQ(n_live_, 0);
  EXPECT_TRUE(log_.empty());  // no alert
}

TEST_F(DispatchTest, DisabledReceiverIsSkippedAndPayloadStillFreed) {
  // Entry 0 is SYS_X, which SetUp registered first for this message.
  d_->table[MSG_A]->rcv[0].enabled = false;
  send(MSG_A, CH0, "1");
  dispatch_flush(d_, CH0, 10);
  EXPECT_EQ(log_, (strings{"alert0", "y:1"}));
  EXPECT_EQ(n_live_, 0);
}

TEST_F(DispatchTest, MessagesQueuedDuringAFlushArriveInTheSameFlush) {
  on_recv_ = [](const msg_t *m) {
    // Only the text "first" triggers a reply, so "second" passes without adding another message.
    if (m->msg == MSG_B && std::string(static_cast<const char *>(
                               m->aux_data.ptr)) == "first")
      self_->send(MSG_A, CH0, "reply", SYS_Y);
  };
  send(MSG_B, CH0, "first");
  send(MSG_B, CH0, "second");
  // The limit of 3 covers the two queued messages and the reply sent during the flush.
  dispatch_flush(d_, CH0, 3);
  // A reply lands behind what was already queued, and no alert runs while
  // the queue is not empty.
  EXPECT_EQ(log_, (strings{"alert0", "y:first", "y:second", "x:reply",
                           "y:reply"}));
}

TEST_F(DispatchTest, MaximumBoundsAFlush) {
  send(MSG_A, CH0, "1");
  dispatch_flush(d_, CH0, 0);
  dispatch_flush(d_, CH0, -3);
  // Limits of zero and below deliver nothing, so the alert from sending stays the only entry.
  EXPECT_EQ(log_, strings{"alert0"});
  const uint64_t bugs = vek_bug_get_count();
  dispatch_flush(d_, 2, 10);  // no such channel
  EXPECT_GT(vek_bug_get_count(), bugs);
  EXPECT_EQ(n_live_, 1);  // still queued: freed with the dispatcher
}

TEST_F(DispatchTest, RefusedMessagesStayTheCallers) {
  struct row {
    const char *name;
    channel_id_t channel;
    message_id_t msg;
    msg_type_id_t type;
  } rows[] = {
      {"no such channel", 2, MSG_A, T_STR},
      {"no such message", CH0, 9, T_STR},
      {"wrong type", CH0, MSG_A, 0},
      {"wrong channel", CH1, MSG_A, T_STR},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    const uint64_t bugs = vek_bug_get_count();
    msg_t *m = vek_new_zero<msg_t>();
    m->channel = r.channel;
    m->msg = r.msg;
    m->type = r.type;
    m->aux_data = payload("kept");
    EXPECT_EQ(dispatch_send_msg(d_, m), -1);
    EXPECT_GT(vek_bug_get_count(), bugs);
    // A refused message is not freed by the dispatcher, so its payload is still live and the test
    // must release it.
    EXPECT_EQ(n_live_, 1);
    // The type selects the free function. Without this reset the row with type 0 would not reach
    // free_str and the count would stay at 1.
    m->type = T_STR;
    dispatch_free_msg(d_, m);
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(n_live_, 0);
  }
  EXPECT_EQ(dispatch_send_msg(nullptr, nullptr), -1);
  EXPECT_EQ(dispatch_send_msg(d_, nullptr), -1);
  EXPECT_EQ(dispatch_set_alert_fn(d_, 2, alert, nullptr), -1);
  // The empty payload was never counted, so a call to free_str for it would leave n_live_ at -1
  // and fail in TearDown.
  EXPECT_EQ(dispatch_send(d_, SYS_X, CH0, 9, T_STR, msg_aux_data_t{}), -1);
  EXPECT_TRUE(log_.empty());
}

TEST_F(DispatchTest, UncheckedMessageWithoutReceiversIsFreedByTheFlush) {
  msg_t *m = vek_new_zero<msg_t>();
  m->channel = CH1;
  m->msg = MSG_UNHEARD;
  m->type = T_STR;
  m->aux_data = payload("orphan");
  // Unlike dispatch_send, this call queues the message even though nobody receives it, so an alert
  // follows. The dispatcher now owns it.
  EXPECT_EQ(dispatch_send_msg(d_, m), 0);
  dispatch_flush(d_, CH1, 10);
  EXPECT_EQ(log_, strings{"alert1"});
  EXPECT_EQ(n_live_, 0);
}

TEST_F(DispatchTest, FreeingTheDispatcherFreesQueuedPayloads) {
  send(MSG_A, CH0, "1");
  send(MSG_C, CH1, "2");
  EXPECT_EQ(n_live_, 2);
  // TearDown frees d_ again, so this call has to leave the pointer null.
  dispatch_free(d_);
  EXPECT_EQ(n_live_, 0);
}

TEST_F(DispatchTest, FormatsPayloadsAndLogsAtDebug) {
  msg_t m = {};
  m.type = T_STR;
  msg_aux_data_t text;
  // A literal is enough because the message is only formatted here; it must not be sent, as
  // free_str would try to free it.
  text.ptr = const_cast<char *>("hello");
  m.aux_data = text;
  char *s = dispatch_fmt_msg_data(d_, &m);
  EXPECT_STREQ(s, "hello");
  vek_free(s);
  m.type = 0;
  s = dispatch_fmt_msg_data(d_, &m);
  // Type 0 has no formatter, so a placeholder is returned, again as a heap string.
  EXPECT_STREQ(s, "<>");
  vek_free(s);
  EXPECT_EQ(dispatch_fmt_msg_data(d_, nullptr), nullptr);

  log_capture lines;
  send(MSG_A, CH0, "p");
  dispatch_flush(d_, CH0, 1);
  EXPECT_EQ(lines.texts(LOG_DEBUG).size(), 4u);
  // The braces appear because subsystem 1 has no registered name; naming it elsewhere in the
  // process would change this text.
  EXPECT_EQ(lines.count_message(LOG_DEBUG, "  Delivering to {1}."), 1);
}

}  // namespace
