/*
 * Takes publish/subscribe declarations from the builder to delivery: subsystems declare publishers
 * and subscribers through connectors, the builder checks the resulting graph, and finalising turns
 * it into a dispatcher that carries payloads from a binding to a receive function. The fixture
 * sets up one builder with two connectors; a test then declares, checks or finalises, and in the
 * good cases publishes and flushes. Two global counters record live payloads and deliveries, and
 * teardown requires the live count to be back at zero. Faulty graphs are judged by a -1 or null
 * result and by the exact text of the captured warnings.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "lib/dispatch/dispatch.h"
#include "lib/dispatch/dispatch_naming.h"
#include "lib/err/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/pubsub/pubsub_builder.h"
#include "lib/pubsub/pubsub_publish.h"
#include "lib/string/printf.h"
#include "support/log_capture.h"
#include "support/siphash_key.h"

namespace {

// Both counters are globals because the free and receive callbacks are plain functions with no
// argument for test state.
int n_live = 0;        // payloads not yet freed
int n_received = 0;    // messages delivered to recv
// SetUp registers this as the free function of type_, so the dispatcher releases payloads through
// it. Tests call it by hand when a failed publish has left the payload with them.
void free_payload(msg_aux_data_t d) {
  --n_live;
  vek_free_(d.ptr);
}
void recv(const msg_t *) { ++n_received; }
// Same body as recv but a different function, so that a message can get a second subscriber with a
// receiver of its own.
void recv2(const msg_t *) { ++n_received; }

// Each call has to be matched by exactly one free_payload, whether from the dispatcher or from the
// test; otherwise the count in TearDown is not zero.
msg_aux_data_t new_payload() {
  ++n_live;
  msg_aux_data_t d;
  d.ptr = vek_strdup("payload");
  return d;
}

// Each test names its own subsystems, channel, type and message, since the
// id spaces belong to the whole process.
class PubsubTest : public ::testing::Test {
 protected:
  // The order matters: connectors need the builder and the subsystem ids, and registering the type
  // needs a connector and the type id.
  void SetUp() override {
    test_install_siphash_key();
    // The test's own name keeps the ids apart: the channel of GraphErrors, for example, is called
    // "GraphErrors-chan".
    const std::string prefix =
        ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // The prefix is captured by value because name_ is called long after this local string is
    // gone.
    name_ = [prefix](const char *what) { return prefix + "-" + what; };
    sys_a_ = get_subsys_id(name_("a").c_str());
    sys_b_ = get_subsys_id(name_("b").c_str());
    chan_ = get_channel_id(name_("chan").c_str());
    chan2_ = get_channel_id(name_("chan2").c_str());
    type_ = get_msg_type_id(name_("type").c_str());
    type2_ = get_msg_type_id(name_("type2").c_str());
    msg_ = get_message_id(name_("msg").c_str());
    builder_ = pubsub_builder_new();
    con_a_ = pubsub_connector_for_subsystem(builder_, sys_a_);
    con_b_ = pubsub_connector_for_subsystem(builder_, sys_b_);
    // The counters outlive each fixture object, so they are reset here.
    n_live = n_received = 0;
    // One registration through con_a_ serves the whole builder. A second one with different
    // functions is refused, as InconsistentTypesAndTypeFunctions shows.
    const dispatch_typefns_t fns = {free_payload, nullptr};
    EXPECT_EQ(pubsub_connector_register_type_(con_a_, type_, &fns, "t.cc", 1),
              0);
  }
  // Bindings the tests publish through. They live in the fixture because
  // TearDown clears every binding the items still point to.
  pub_binding_t bindings_[2] = {};

  // The bindings are cleared while the items that point to them still exist, and the items go
  // last. A test that finalised arrives with a null builder_, and one that never did has a null d_
  // and items_.
  void TearDown() override {
    pubsub_connector_free(con_a_);
    pubsub_connector_free(con_b_);
    pubsub_builder_free(builder_);
    if (items_)
      pubsub_items_clear_bindings(items_);
    dispatch_free(d_);
    pubsub_items_free(items_);
    // Comes after dispatch_free, so a payload that was still queued passes only if the dispatcher
    // released it.
    EXPECT_EQ(n_live, 0);
  }

  // The file and line are mere labels that come back in the [file:line] part of a warning. Passing
  // different lines lets a test tell several declarations apart.
  int pub(pubsub_connector_t *con, pub_binding_t *b, uint32_t flags = 0,
          unsigned line = 10) {
    return pubsub_add_pub_(con, b, chan_, msg_, type_, flags, "pub.cc", line);
  }
  int sub(pubsub_connector_t *con, uint32_t flags = 0, unsigned line = 20,
          recv_fn_t fn = recv) {
    return pubsub_add_sub_(con, fn, chan_, msg_, type_, flags, "sub.cc", line);
  }
  // Closes the connectors and finalises, keeping the declarations.
  dispatch_t *finalize() {
    // Connectors are closed first because finalising with one still open is reported as a bug.
    pubsub_connector_free(con_a_);
    pubsub_connector_free(con_b_);
    d_ = pubsub_builder_finalize(builder_, &items_);
    // Finalising uses up the builder even when it returns null, so the pointer is dropped here to
    // keep TearDown from freeing it again.
    builder_ = nullptr;
    return d_;
  }
  // The dump line of a declaration.
  std::string dump(subsys_id_t sys, const char *kind, const char *flags,
                   unsigned flag_bits, const char *file, int line) const {
    char buf[512];
    vek_snprintf(buf, sizeof(buf),
                 "   %s %s: %s{%s} on %s (%s) <%u %u %u %u %x> [%s:%d]",
                 get_subsys_id_name(sys), kind, name_("msg").c_str(),
                 name_("type").c_str(), name_("chan").c_str(), flags,
                 unsigned(sys), unsigned(msg_), unsigned(type_),
                 unsigned(chan_), flag_bits, file, line);
    return buf;
  }
  // Summary warnings put the message name in quotes, while the dump lines print it bare.
  std::string quoted_msg() const { return "\"" + name_("msg") + "\""; }

  std::function<std::string(const char *)> name_;
  subsys_id_t sys_a_, sys_b_;
  channel_id_t chan_, chan2_;
  msg_type_id_t type_, type2_;
  message_id_t msg_;
  pubsub_builder_t *builder_ = nullptr;
  pubsub_connector_t *con_a_ = nullptr, *con_b_ = nullptr;
  // Stays null unless a test finalises with it, hence the check in TearDown before the bindings
  // are cleared.
  pubsub_items_t *items_ = nullptr;
  dispatch_t *d_ = nullptr;
};

TEST_F(PubsubTest, PublishedMessagesReachSubscribers) {
  pub_binding_t &binding = bindings_[0];
  EXPECT_EQ(pub(con_a_, &binding), 0);
  EXPECT_EQ(sub(con_b_), 0);
  // Declaring fills in the message template at once, but dispatch_ptr stays null until finalising
  // connects the binding to the dispatcher.
  EXPECT_EQ(binding.msg_template.sender, sys_a_);
  EXPECT_EQ(binding.msg_template.msg, msg_);
  EXPECT_EQ(binding.dispatch_ptr, nullptr);
  ASSERT_NE(finalize(), nullptr);
  EXPECT_EQ(binding.dispatch_ptr, d_);

  EXPECT_EQ(pubsub_pub_(&binding, new_payload()), 0);
  // Publishing only queues the message: the payload is still live here, and the flush both
  // delivers and frees it.
  EXPECT_EQ(n_live, 1);
  dispatch_flush(d_, chan_, 2147483647);
  EXPECT_EQ(n_received, 1);
  EXPECT_EQ(n_live, 0);

  // After the bindings are cleared a late publish is a bug, not a crash.
  pubsub_items_clear_bindings(items_);
  // The bug count may already be above zero from earlier tests, so only its growth is checked.
  const uint64_t bugs = vek_bug_get_count();
  // A publish through a cleared binding does not take the payload over, so the test still owns it
  // and has to free it.
  msg_aux_data_t kept = new_payload();
  EXPECT_EQ(pubsub_pub_(&binding, kept), -1);
  EXPECT_GT(vek_bug_get_count(), bugs);
  free_payload(kept);
}

TEST_F(PubsubTest, StubSubscriberPassesButReceivesNothing) {
  pub_binding_t &binding = bindings_[0];
  pub(con_a_, &binding);
  // A stub is enough to satisfy the rule that a published message needs a subscriber, so
  // finalising succeeds. With no receiver to wait for, the payload is freed inside the publish
  // call, before any flush.
  sub(con_b_, DISP_FLAG_STUB);
  ASSERT_NE(finalize(), nullptr);
  EXPECT_EQ(pubsub_pub_(&binding, new_payload()), 0);
  EXPECT_EQ(n_live, 0);  // freed at once
  dispatch_flush(d_, chan_, 10);
  EXPECT_EQ(n_received, 0);
}

TEST_F(PubsubTest, ExclusivePublisherAmongTwoFails) {
  pub_binding_t &b1 = bindings_[0], &b2 = bindings_[1];
  // One exclusive flag is enough: the second publisher does not carry it, and the pair is refused
  // all the same.
  pub(con_a_, &b1, DISP_FLAG_EXCL, 11);
  pub(con_b_, &b2, 0, 12);
  pubsub_connector_t *con_c =
      pubsub_connector_for_subsystem(builder_, get_subsys_id(name_("c").c_str()));
  // The subscriber sits in a third subsystem because one in a or b would also break the rule
  // against publishing and subscribing in the same subsystem, and add warnings to the count below.
  sub(con_c, 0, 21);
  pubsub_connector_free(con_c);
  log_capture lines;
  EXPECT_EQ(pubsub_builder_check(builder_), -1);
  EXPECT_EQ(lines.count_message(LOG_WARN,
                                "Message " + quoted_msg() +
                                    " has multiple publishers, but at least "
                                    "one is marked as exclusive."),
            1);
  EXPECT_EQ(lines.count_message(LOG_WARN,
                                dump(sys_a_, "PUB", "EXCL", 1, "pub.cc", 11)),
            1);
  EXPECT_EQ(
      lines.count_message(LOG_WARN, dump(sys_b_, "PUB", "", 0, "pub.cc", 12)),
      1);
  const subsys_id_t sys_c = get_subsys_id(name_("c").c_str());
  EXPECT_EQ(
      lines.count_message(LOG_WARN, dump(sys_c, "SUB", "", 0, "sub.cc", 21)),
      1);
  // Publishers are dumped before subscribers.
  const std::vector<std::string> warns = lines.texts(LOG_WARN);
  // The summary is at index 0, the publishers at 1 and 2, the subscriber at 3. ASSERT stops the
  // test before a shorter vector could be indexed out of range.
  ASSERT_EQ(warns.size(), 4u);
  EXPECT_EQ(warns[1], dump(sys_a_, "PUB", "EXCL", 1, "pub.cc", 11));
  EXPECT_EQ(warns[3], dump(sys_c, "SUB", "", 0, "sub.cc", 21));
}

TEST_F(PubsubTest, ExclusiveSubscriberAmongTwoFails) {
  pub_binding_t &b = bindings_[0];
  pub(con_a_, &b);
  // Being a stub does not exempt a subscriber from the exclusivity rule. EXCL alone dumps as bit
  // value 1, and together with STUB the value is 3.
  sub(con_b_, DISP_FLAG_EXCL | DISP_FLAG_STUB, 21);
  pubsub_connector_t *con_c =
      pubsub_connector_for_subsystem(builder_, get_subsys_id(name_("c").c_str()));
  sub(con_c, 0, 22, recv2);
  pubsub_connector_free(con_c);
  log_capture lines;
  EXPECT_EQ(pubsub_builder_check(builder_), -1);
  EXPECT_TRUE(
      lines.has_message(LOG_WARN, "Message " + quoted_msg() +
                                      " has multiple subscribers, but at least "
                                      "one is marked as exclusive."));
  EXPECT_TRUE(lines.has_message(
      LOG_WARN, dump(sys_b_, "SUB", "EXCL STUB", 3, "sub.cc", 21)));
}

TEST_F(PubsubTest, GraphErrors) {
  // Each row is a small graph with a single fault. An empty warning marks the same-subsystem case,
  // whose text also names the subsystem and is put together below.
  struct row {
    const char *name;
    bool pub_a, sub_a, sub_b;
    std::string warning;
  } rows[] = {
      {"publishers only", true, false, false,
       " has publishers, but no subscribers."},
      {"subscribers only", false, false, true,
       " has subscribers, but no publishers."},
      {"same subsystem", true, true, false, ""},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    // Finalising uses up a builder, so every row needs a fresh one; the fixture's builder_ is left
    // to TearDown.
    pubsub_builder_t *builder = pubsub_builder_new();
    pubsub_connector_t *a = pubsub_connector_for_subsystem(builder, sys_a_);
    pubsub_connector_t *b = pubsub_connector_for_subsystem(builder, sys_b_);
    pub_binding_t binding;
    if (r.pub_a)
      pub(a, &binding);
    if (r.sub_a)
      sub(a);
    if (r.sub_b)
      sub(b);
    pubsub_connector_free(a);
    pubsub_connector_free(b);
    log_capture lines;
    EXPECT_EQ(pubsub_builder_finalize(builder, nullptr), nullptr);
    const std::string expected =
        r.warning.empty() ? "Message " + quoted_msg() +
                                " is published and subscribed by the same "
                                "subsystem \"" + name_("a") + "\"."
                          : "Message " + quoted_msg() + r.warning;
    EXPECT_EQ(lines.count_message(LOG_WARN, expected), 1);
    // Only the line with the expected text has its domain checked; other captured lines may come
    // from elsewhere.
    for (const captured_log_t &l : lines.all()) {
      if (l.msg.find(expected) != std::string::npos) {
        EXPECT_EQ(l.domain, LD_MESG | LD_BUG);
      }
    }
  }
}

TEST_F(PubsubTest, UndeclaredMessageOnlyGetsAnInfoLine) {
  // Asking for the id is what makes the message known. With no declarations it is reported at info
  // level and the check still passes. Messages of other tests may be idle too, so the line is
  // counted by this test's name.
  const message_id_t idle = get_message_id(name_("idle").c_str());
  (void)idle;
  pub_binding_t &binding = bindings_[0];
  pub(con_a_, &binding);
  sub(con_b_);
  log_capture lines;
  EXPECT_EQ(pubsub_builder_check(builder_), 0);
  EXPECT_EQ(lines.count_message(LOG_INFO,
                                "Nobody is publishing or subscribing to "
                                "message \"" +
                                    name_("idle") + "\"."),
            1);
  EXPECT_TRUE(lines.texts(LOG_WARN).empty());
}

TEST_F(PubsubTest, SecondChannelConflictsAndFinalisingFails) {
  pub_binding_t &binding = bindings_[0];
  EXPECT_EQ(pub(con_a_, &binding), 0);
  // The conflicting channel is refused at once with -1, and the builder remembers the failure:
  // finalising later warns about the channels and about an earlier error.
  EXPECT_EQ(pubsub_add_sub_(con_b_, recv, chan2_, msg_, type_, 0, "sub.cc", 30),
            -1);
  // Starts after the declarations, so the counts below cover only what finalising logs.
  log_capture lines;
  EXPECT_EQ(finalize(), nullptr);
  EXPECT_EQ(binding.dispatch_ptr, nullptr);
  EXPECT_EQ(lines.count_message(LOG_WARN, "Message " + quoted_msg() +
                                              " is associated with multiple "
                                              "inconsistent channels."),
            1);
  EXPECT_EQ(lines.count_message(LOG_WARN,
                                "At least one error occurred previously "
                                "when configuring the dispatcher."),
            1);
}

TEST_F(PubsubTest, InconsistentTypesAndTypeFunctions) {
  pub_binding_t &binding = bindings_[0];
  pub(con_a_, &binding);
  EXPECT_EQ(pubsub_add_sub_(con_b_, recv, chan_, msg_, type2_, 0, "s.cc", 1),
            -1);
  // These functions differ from the ones SetUp registered for type_. The clash is found although
  // the registration comes through the other connector.
  const dispatch_typefns_t other = {nullptr, nullptr};
  EXPECT_EQ(pubsub_connector_register_type_(con_b_, type_, &other, "t.cc", 2),
            -1);
  log_capture lines;
  EXPECT_EQ(pubsub_builder_check(builder_), -1);
  EXPECT_TRUE(lines.has_message(LOG_WARN, "Message " + quoted_msg() +
                                              " is associated with multiple "
                                              "inconsistent message types."));
}

TEST_F(PubsubTest, OpenConnectorAtFinalisingIsABug) {
  pub_binding_t &binding = bindings_[0];
  pub(con_a_, &binding);
  sub(con_b_);
  pubsub_connector_free(con_b_);
  const uint64_t bugs = vek_bug_get_count();
  // Called directly because the fixture's finalize() would close con_a_ first. The open connector
  // raises the bug count but does not stop the dispatcher from being built.
  d_ = pubsub_builder_finalize(builder_, &items_);
  builder_ = nullptr;
  EXPECT_GT(vek_bug_get_count(), bugs);
  EXPECT_NE(d_, nullptr);
  // The builder is gone: the connector must not touch it any more.
  vek_free(con_a_);
}

TEST_F(PubsubTest, PublishingThroughABadTemplate) {
  pub_binding_t &binding = bindings_[0];
  pub(con_a_, &binding);
  sub(con_b_);
  ASSERT_NE(finalize(), nullptr);
  // The field that is wrong decides who owns the payload after the failure. With an unknown type
  // it stays with the caller; with a valid type but a bad message or channel, the publish fails
  // and frees it.
  struct row {
    const char *name;
    int field;  // 0 type, 1 message, 2 channel
    int result;
    int live_after;  // whether the payload is still the caller's
  } rows[] = {
      {"unknown type", 0, -1, 1},
      {"unknown message", 1, -1, 0},
      {"unknown channel", 2, -1, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    // Only a copy is spoiled, so each row starts from the good binding. The pointer array must
    // keep the order that row.field counts in.
    pub_binding_t bad = binding;
    uint16_t *fields[] = {&bad.msg_template.type, &bad.msg_template.msg,
                          &bad.msg_template.channel};
    *fields[r.field] = 60000;
    const uint64_t bugs = vek_bug_get_count();
    msg_aux_data_t p = new_payload();
    EXPECT_EQ(pubsub_pub_(&bad, p), r.result);
    EXPECT_GT(vek_bug_get_count(), bugs);
    EXPECT_EQ(n_live, r.live_after);
    // The counter tells who owns the payload: freeing without this test would free it twice in the
    // last two rows.
    if (n_live)
      free_payload(p);
  }
}

}  // namespace
