// Test helper: default options and the main dispatcher with a subscriber
// that records every "orconn" message in order, "state <n>" or "status
// <event> <reason>", delivered inside the publishing call. Connections a
// test leaves behind are freed with the array.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/config/config.h"
#include "app/config/config_test_util.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/mainloop.h"
#include "core/mainloop/mainloop_pubsub.h"
#include "core/or/channel/orconn_event.h"
#include "lib/dispatch/dispatch.h"
#include "lib/dispatch/dispatch_naming.h"
#include "lib/pubsub/pubsub_builder.h"
#include "support/event_base.h"
#include "support/siphash_key.h"

// Messages published under "orconn" reach record_orconn_message, which appends one string for each
// to the shared vector seen, and tests compare against that vector. SetUp gives every test fresh
// options and a fresh dispatcher, and clears seen before connecting it. TearDown goes in the
// opposite direction: connections are freed while the dispatcher and the options still exist.
inline std::vector<std::string> seen;

inline void record_orconn_message(const msg_t *m) {
  const std::string name = get_message_id_name(m->msg);
  // Just two message names are subscribed, so whatever is not orconn_state is read as a status
  // message. A third subscription needs its own branch, or its aux_data would be cast to the wrong
  // type.
  if (name == "orconn_state") {
    const auto *s = static_cast<const orconn_state_msg_t *>(m->aux_data.ptr);
    seen.push_back("state " + std::to_string(s->state));
  } else {
    const auto *s = static_cast<const orconn_status_msg_t *>(m->aux_data.ptr);
    seen.push_back("status " + std::to_string(s->status) + " " +
                   std::to_string(s->reason));
  }
}

inline pubsub_builder_t *orconn_builder_with_recorder() {
  pubsub_builder_t *builder = pubsub_builder_new();
  pubsub_connector_t *con =
      pubsub_connector_for_subsystem(builder, get_subsys_id("or"));
  EXPECT_EQ(0, orconn_add_pubsub(con));
  pubsub_connector_free(con);
  // A connector speaks for one subsystem, so the recorder's subscriptions are declared through a
  // second one.
  con = pubsub_connector_for_subsystem(builder, get_subsys_id("orconn_test"));
  EXPECT_EQ(0, pubsub_declare_sub(con, record_orconn_message,
                                  orconn_state_msg_names));
  EXPECT_EQ(0, pubsub_declare_sub(con, record_orconn_message,
                                  orconn_status_msg_names));
  pubsub_connector_free(con);
  return builder;
}

struct orconn_messages_test : testing::Test {
  static void SetUpTestSuite() {
    test_install_siphash_key();
    ensure_event_base();
    initialize_mainloop_events();
    options_mgr_for_test();
  }
  void SetUp() override {
    or_options_t *options = options_new();
    options_init(options);
    or_options_t *previous = options_swap_global(options);
    or_options_free(previous);
    seen.clear();
    ASSERT_EQ(0, vek_mainloop_connect_pubsub(orconn_builder_with_recorder()));
    vek_mainloop_connect_pubsub_events();
    // The strategy is set on the connected dispatcher, which TearDown drops, so each test sets it
    // again.
    ASSERT_EQ(0, vek_mainloop_set_delivery_strategy("orconn",
                                                    DELIVERY_IMMEDIATE));
  }
  void TearDown() override {
    connection_free_all();
    vek_mainloop_disconnect_pubsub();
    // This hands back the object SetUp installed and leaves the global null.
    or_options_t *mine = options_swap_global(nullptr);
    or_options_free(mine);
  }
};
