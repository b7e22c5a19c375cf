// Test helper: an authenticated control connection on a socket pair with
// the event queue ready; SETEVENTS through the command path, and what the
// main loop delivers at its next passes.
#pragma once

#include <string>

#include "control_conn_fixture.h"
#include "feature/control/control_events.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/thread/threads.h"

class ControlEventsTest : public ControlConnTest {
 protected:
  void SetUp() override {
    ControlConnTest::SetUp();
    set_main_thread();
    ASSERT_EQ(0, crypto_early_init());  // circuits draw random numbers
    control_initialize_event_queue();
    authenticate();
    stats_clear();
  }
  void TearDown() override {
    ControlConnTest::TearDown();
    control_events_free_all();
    set_cached_network_liveness(0);
  }
  // SETEVENTS with NAMES on C; its reply.
  std::string setevents(const std::string &names,
                        control_connection_t *c = nullptr) {
    feed("SETEVENTS" + (names.empty() ? "" : " " + names) + "\r\n", c);
    return output(c);
  }
  // What the main loop sends to C in its next passes.
  std::string delivered(control_connection_t *c = nullptr) {
    run_pass();
    run_pass();
    return output(c) + received(c);
  }
};

