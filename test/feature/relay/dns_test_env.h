// Test fixture for the exit resolver: this process as an exit relay (with
// its keys and its own descriptor, which its exit policy answers come
// from) whose resolver file names the loopback DNS fixture, the last relay of a
// three-hop circuit carrying the exit streams, and the origin reading the
// RESOLVED and END messages those streams get. Clock: approx_time(), set
// by the tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <event2/event.h>

#include "core/mainloop/connection.h"
#include "core/or/conn_type.h"
#include "core/or/relay_road_fixture.h"
#include "feature/relay/dns.h"
#include "feature/relay/router.h"
#include "lib/encoding/confline.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/malloc/malloc.h"
#include "support/dns_fixture.h"
#include "support/event_base.h"
#include "support/own_descriptor_env.h"
#include "support/temp_dir.h"

// What the origin read for one stream.
struct stream_reply_t {
  uint8_t command;
  uint16_t stream_id;
  std::vector<uint8_t> body;
};

class ExitDns : public RelayRoad {
 protected:
  // Besides its built-in table the fixture knows names whose answers live
  // long (7200 s), or briefly (30 s) for A and long for AAAA.
  explicit ExitDns(std::vector<std::string> fixture_args = {
                       "--record", "short.test A 10.0.0.1 30",
                       "--record", "short.test AAAA 2001:db8::2 7200",
                       "--record", "long.test A 10.0.0.2 7200",
                       "--record", "long.test AAAA 2001:db8::3 7200"})
      : fixture_(std::move(fixture_args)) {}

  void SetUp() override {
    RelayRoad::SetUp();
    ensure_event_base();
    ASSERT_GT(fixture_.port(), 0);
    or_options_t *o = options_.get();
    o->ORPort_set = 1;
    o->ExitRelay = 1;
    o->ExitPolicyRejectPrivate = 0;
    o->ServerDNSDetectHijacking = 0;
    relay_.emplace("127.0.0.1:9001", "203.0.113.20");
    ASSERT_TRUE(relay_->ok());
    use_resolv_conf(dir_.put("resolv.conf", fixture_.nameserver_line()));
    ASSERT_EQ(0, dns_init());
    set_exit_policy({"accept *:*"});
  }
  void TearDown() override {
    dns_shutdown();
    dns_free_all();
    dns_reset_correctness_checks();
    // Streams left on the exit are freed by hand; those that began
    // connecting leave the connection array first.
    or_circuit_t *exit = relays_[kHops - 1];
    while (edge_connection_t *conn = exit->n_streams) {
      exit->n_streams = conn->next_stream;
      connection_t *base = &conn->base_;
      if (connection_in_array(base))
        connection_remove(base);
      connection_free(base);
    }
    relay_.reset();
    RelayRoad::TearDown();
  }

  // The exit answers streams by its descriptor: rebuilt after a change.
  void rebuild_descriptor() { ASSERT_EQ(1, relay_->build()); }

  // Installs LINES as ExitPolicy (the relay's policy is rebuilt).
  void set_exit_policy(const std::vector<std::string> &lines) {
    or_options_t *o = options_.get();
    config_free_lines(o->ExitPolicy);
    for (const std::string &line : lines)
      config_line_append(&o->ExitPolicy, "ExitPolicy", line.c_str());
    rebuild_descriptor();
  }
  void use_resolv_conf(const std::string &path) {
    or_options_t *o = options_.get();
    vek_free(o->ServerDNSResolvConfFile);
    o->ServerDNSResolvConfFile = vek_strdup(path.c_str());
  }

  // A new exit stream for ADDRESS:PORT on the last relay's circuit.
  edge_connection_t *exit_stream(const char *address, uint8_t purpose,
                                 uint32_t flags = 0, uint16_t port = 80,
                                 uint16_t stream_id = kStream) {
    edge_connection_t *conn = edge_connection_new(CONN_TYPE_EXIT, AF_INET);
    conn->base_.address = vek_strdup(address);
    conn->base_.port = port;
    conn->base_.purpose = purpose;
    conn->base_.state = EXIT_CONN_STATE_RESOLVEFAILED;
    conn->stream_id = stream_id;
    conn->begin_flags = flags;
    conn->package_window = conn->deliver_window = 500;
    conn->on_circuit = &relays_[kHops - 1]->base_;
    return conn;
  }

  // Runs the event loop until DONE holds or MS milliseconds passed.
  template <typename F>
  testing::AssertionResult run_until(F done, int ms = 5000) {
    return run_events_until(done, std::chrono::milliseconds(ms),
                            EVLOOP_ONCE | EVLOOP_NONBLOCK);
  }

  // Every message the origin received since the last call.
  std::vector<stream_reply_t> replies() {
    run_network(true);
    std::vector<stream_reply_t> out;
    for (cell_t &cell : at_origin_) {
      crypt_path_t *from = nullptr;
      relay_msg_t msg = open_at_origin(&cell, &from);
      out.push_back({msg.command, msg.stream_id,
                     std::vector<uint8_t>(msg.body, msg.body + msg.length)});
    }
    at_origin_.clear();
    return out;
  }
  // The replies once N have arrived (running the loop at most MS).
  std::vector<stream_reply_t> wait_replies(size_t n, int ms = 5000) {
    std::vector<stream_reply_t> got;
    run_until(
        [&] {
          for (stream_reply_t &r : replies())
            got.push_back(std::move(r));
          return got.size() >= n;
        },
        ms);
    return got;
  }

  dns_fixture fixture_;
  std::optional<own_descriptor_env> relay_;
  temp_dir dir_;
};
