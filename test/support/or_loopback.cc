/*
 * Plays both ends of an OR link in one process. The constructor wires up the event loop, message
 * delivery, TLS contexts and the ORPort; launch() then starts a channel to that port, and the
 * handshake advances only as run_until or run_passes turns the loop. State messages published on
 * the way reach record_state, which appends them to one file-wide vector that the static accessors
 * read. The destructor undoes the setup, connections first, because they still use the channels,
 * messages and TLS contexts.
 */
#include "support/or_loopback.h"

#include <event2/event.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/config/config.h"
#include "app/config/config_test_util.h"
#include "app/config/or_options_st.h"
#include "app/config/ports.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/connection_st.h"
#include "core/mainloop/mainloop.h"
#include "core/mainloop/mainloop_pubsub.h"
#include "core/or/channel/channel.h"
#include "core/or/channel/channeltls.h"
#include "core/or/conn_type.h"
#include "core/or/channel/connection_or.h"
#include "core/or/channel/or_connection_st.h"
#include "lib/encoding/confline.h"
#include "lib/dispatch/dispatch_naming.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/malloc/malloc.h"
#include "lib/pubsub/pubsub_builder.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/tls/tls_test_util.h"
#include "support/event_base.h"
#include "support/open_listeners.h"
#include "support/siphash_key.h"
#include "support/wait_until.h"

namespace {

// File-wide because the subscriber is a plain function with no fixture pointer. It outlives each
// fixture, so the constructor empties it.
std::vector<orconn_state_msg_t> recorded_states;

// One pass of the loop: what is ready runs once. A callback that stays
// active cannot keep the pass going (the loop ends after the iteration
// in which the zero timer fires).
void one_pass() {
  event_base *base = vek_libevent_get_base();
  const timeval zero = {0, 0};
  event_base_loopexit(base, &zero);
  event_base_loop(base, 0);
}

// Copies the message by value, so the record does not depend on how long aux_data lives.
void record_state(const msg_t *m) {
  recorded_states.push_back(
      *static_cast<const orconn_state_msg_t *>(m->aux_data.ptr));
}
void ignore_status(const msg_t *) {}

// The OR-connection code as publisher and the recorder as subscriber of
// the "orconn" messages.
pubsub_builder_t *orconn_builder() {
  // Each connector speaks for one subsystem, so the publisher and the subscriber each need their
  // own. The caller takes the returned builder.
  pubsub_builder_t *builder = pubsub_builder_new();
  pubsub_connector_t *con =
      pubsub_connector_for_subsystem(builder, get_subsys_id("or"));
  EXPECT_EQ(0, orconn_add_pubsub(con));
  pubsub_connector_free(con);
  con = pubsub_connector_for_subsystem(builder,
                                       get_subsys_id("or_loopback_test"));
  EXPECT_EQ(0, pubsub_declare_sub(con, record_state, orconn_state_msg_names));
  EXPECT_EQ(0, pubsub_declare_sub(con, ignore_status, orconn_status_msg_names));
  pubsub_connector_free(con);
  return builder;
}

// Options with one ORPort on 127.0.0.1 and no other port, parsed as the
// options module does. A bridge: the links it launches do not
// authenticate as a public relay's would, so no relay keys are needed.
or_options_t *orport_options() {
  or_options_t *options = options_new();
  options_init(options);
  options->BridgeRelay = 1;
  config_line_append(&options->ORPort_lines, "ORPort", "127.0.0.1:auto");
  config_line_append(&options->SocksPort_lines, "SocksPort", "0");
  char *msg = nullptr;
  int n_ports = 0;
  // The failure text is built within this statement, so msg may be freed right after it.
  EXPECT_EQ(0, parse_listener_ports(options, 0, &msg, &n_ports, nullptr))
      << (msg ? msg : "");
  vek_free(msg);
  return options;
}

std::vector<or_connection_t *> or_conns(bool outgoing) {
  std::vector<or_connection_t *> out;
  for (auto *conn : smartlist_items<connection_t>(get_connection_array())) {
    // A connection marked for close stays in the array until the loop gets to it, so it has to be
    // skipped here.
    if (conn->type != CONN_TYPE_OR || conn->marked_for_close) continue;
    or_connection_t *or_conn = TO_OR_CONN(conn);
    if (bool(or_conn->is_outgoing) == outgoing) out.push_back(or_conn);
  }
  return out;
}

}  // namespace

or_loopback::or_loopback() {
  tls_test::global_setup();
  test_install_siphash_key();
  options_mgr_for_test();
  ensure_event_base();
  initialize_mainloop_events();
  recorded_states.clear();
  EXPECT_EQ(0, vek_mainloop_connect_pubsub(orconn_builder()));
  vek_mainloop_connect_pubsub_events();
  // Immediate delivery records a state at the moment it is published, so a test sees the states in
  // the order they happened.
  EXPECT_EQ(0, vek_mainloop_set_delivery_strategy("orconn",
                                                  DELIVERY_IMMEDIATE));
  tls_ = std::make_unique<fresh_tls_contexts>();
  // Leaving here keeps port_ at 0, so ok() reports false.
  if (!tls_->ok()) {
    ADD_FAILURE() << "no TLS context";
    return;
  }
  // The listener code works from the global options, so ours must be installed before
  // retry_all_listeners. The old ones are kept for the destructor.
  previous_options_ = options_swap_global(orport_options());
  EXPECT_EQ(0, retry_all_listeners(nullptr, 0));
  const auto listeners = open_listeners(CONN_TYPE_OR_LISTENER);
  // The "auto" port is known only once the listener is open, so it is read back from there. With
  // no listener, or more than one, port_ stays 0 and ok() is false.
  if (listeners.size() == 1) port_ = listeners[0]->port;
}

or_loopback::~or_loopback() {
  for (auto *conn : smartlist_items<connection_t>(get_connection_array())) {
    if (conn->marked_for_close) continue;
    // A connection held open for unsent data could outlast the wait below, so the hold is dropped
    // before closing.
    conn->hold_open_until_flushed = 0;
    if (conn->type == CONN_TYPE_OR)
      connection_or_close_normally(TO_OR_CONN(conn), 0);
    else
      connection_mark_for_close(conn);
  }
  // Marking only requests the close; loop passes carry it out. The result is ignored, so a timeout
  // does not stop the rest of the teardown, and connection_free_all comes next for whatever is
  // left.
  run_until([] { return smartlist_len(get_connection_array()) == 0; });
  connection_free_all();
  channel_tls_free_all();
  channel_free_all();
  vek_mainloop_disconnect_pubsub();
  tls_.reset();
  config_ports_free_all();
  // The swap puts the earlier options back and returns ours, which are freed only once they are no
  // longer global.
  or_options_free_(options_swap_global(previous_options_));
}

or_options_t *or_loopback::options() { return get_options_mutable(); }

// Call it only when ok() holds: after a failed setup port_ is 0. The launch is only begun here;
// loop passes complete it.
channel_t *or_loopback::launch(const char *rsa_digest,
                               const ed25519_public_key_t *ed_id) {
  vek_addr_t addr;
  vek_addr_parse(&addr, "127.0.0.1");
  return channel_connect(&addr, port_, rsa_digest, ed_id, nullptr, false);
}

bool or_loopback::run_until(const std::function<bool()> &done,
                            int timeout_ms) {
  return static_cast<bool>(wait_until(
      "the awaited state of the link",
      [&] {
        // Testing first means a condition that already holds runs no pass; testing again after the
        // pass notices a change at once, without another wait.
        if (done())
          return true;
        one_pass();
        return done();
      },
      std::chrono::milliseconds(timeout_ms), std::chrono::milliseconds(1)));
}

void or_loopback::run_passes(int n) {
  for (int i = 0; i < n; ++i) one_pass();
}

std::vector<or_connection_t *> or_loopback::accepted() {
  return or_conns(false);
}

std::vector<or_connection_t *> or_loopback::launched() {
  return or_conns(true);
}

// Refers to the live record, not a snapshot: later passes may add to it and invalidate iterators,
// and clear_states empties it.
const std::vector<orconn_state_msg_t> &or_loopback::states() {
  return recorded_states;
}

// Keeps publication order and repeats. With (gid 7, state 2), (gid 8, state 2) and (gid 7, state
// 5) recorded, states_of(7) gives {2, 5}; an unknown gid gives an empty vector.
std::vector<uint8_t> or_loopback::states_of(uint64_t gid) {
  std::vector<uint8_t> out;
  for (const orconn_state_msg_t &m : recorded_states)
    if (m.gid == gid) out.push_back(m.state);
  return out;
}

void or_loopback::clear_states() { recorded_states.clear(); }
