// Reachability results on an authority: which descriptors deserve a test
// at once, what a finished handshake proves (identities, address, family),
// and a bridge authority's status file.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/mainloop/connection.h"
#include "core/mainloop/mainloop.h"
#include "core/or/channel/channel.h"
#include "core/or/channel/connection_or.h"
#include "dirauth_fixture.h"
#include "feature/dirauth/voteflag.h"
#include "feature/dirauth/process_descs.h"
#include "feature/dirparse/routerparse.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerinfo.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/routerlist.h"
#include "feature/nodelist/vekcert.h"
#include "feature/stats/rephist.h"
#include "lib/encoding/time_fmt.h"
#include "lib/net/address.h"
#include "support/dirdocs/dirdocs_routerdesc.h"
#include "support/event_base.h"
#include "support/launched_connections.h"

namespace {

// Feeds parsed descriptors and pretended handshakes to the authority's reachability code and reads
// the outcome from node flags, the captured log and the stability history. parse() gives a
// routerinfo that the test owns and must free, while add() puts a relay in the router list and
// returns a node that the lists own. The slot counter and the uptime are process-wide, so a test
// that depends on one first finds its value or resets it. Private addresses are allowed because
// the generated relays sit on loopback.
struct Reachability : dirauth_fixture {
  void SetUp() override {
    dirauth_fixture::SetUp();
    options->DirAllowPrivateAddresses = 1;
    // The history is started and freed around each test, so the down-relay test can count its
    // records from zero.
    rep_hist_init();
  }
  void TearDown() override {
    routerlist_free_all();
    nodelist_free_all();
    rep_hist_free_all();
    dirauth_fixture::TearDown();
  }
  static dirdocs_routerdesc_fields fields() {
    dirdocs_routerdesc_fields f;
    f.platform = "Vek 0.4.9.18 on Linux";
    f.published = time(nullptr) - 600;
    // Gives the relay an IPv6 ORPort beside its IPv4 one, so that a handshake on ::1 has something
    // to match.
    f.or_address = "[::1]:9001";
    return f;
  }
  static routerinfo_t *parse(const std::string &text) {
    return router_parse_entry_from_string(text.c_str(), nullptr, 0, 0,
                                          nullptr, nullptr);
  }
  // A failed EXPECT does not stop the caller, so callers check the returned node for null
  // themselves.
  node_t *add(const dirdocs_relay_keys &keys) {
    const std::string desc = dirdocs_routerdesc(keys, fields());
    EXPECT_EQ(1, router_load_routers_from_string(desc.c_str(), nullptr,
                                                 SAVED_NOWHERE, nullptr, 0,
                                                 nullptr));
    return node_get_mutable_by_id(keys.id_digest().data());
  }
};

TEST_F(Reachability, WhichNewDescriptorsAreTestedAtOnce) {
  dirdocs_relay_keys keys;
  routerinfo_t *old_ri = parse(dirdocs_routerdesc(keys, fields()));
  ASSERT_NE(nullptr, old_ri);
  struct row {
    const char *name;
    void (*change)(dirdocs_routerdesc_fields *);
    bool with_old;
    bool old_hibernating;
    int test_reachability;
    bool expected;
  };
  // A test is due for a relay with no older descriptor, for a changed ORPort or IPv6 address, and
  // for one back from hibernation. New bandwidth alone is no reason, and with the option off even
  // a new relay is left out.
  const row rows[] = {
      {"new relay", [](auto *) {}, false, false, 1, true},
      {"only the bandwidth changed",
       [](auto *f) { f->bandwidth = "9000000 9000000 9000000"; }, true, false,
       1, false},
      {"ORPort changed", [](auto *f) { f->or_port = 9002; }, true, false, 1,
       true},
      {"IPv6 address changed", [](auto *f) { f->or_address = "[::2]:9001"; },
       true, false, 1, true},
      {"back from hibernation", [](auto *) {}, true, true, 1, true},
      {"tests off", [](auto *) {}, false, false, 0, false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    d_options->AuthDirTestReachability = r.test_reachability;
    dirdocs_routerdesc_fields f = fields();
    // One minute newer than old_ri, so the pair looks like an update. The later date does not call
    // for a test by itself, as the bandwidth row shows.
    f.published += 60;
    r.change(&f);
    routerinfo_t *new_ri = parse(dirdocs_routerdesc(keys, f));
    ASSERT_NE(nullptr, new_ri);
    // old_ri is shared by the rows, so the flag is written each time; a value left from one row
    // would carry into the next.
    old_ri->is_hibernating = r.old_hibernating;
    EXPECT_EQ(r.expected, dirserv_should_launch_reachability_test(
                              new_ri, r.with_old ? old_ri : nullptr));
    routerinfo_free(new_ri);
  }
  routerinfo_free(old_ri);
}

TEST_F(Reachability, HandshakeResults) {
  struct row {
    const char *name;
    const char *addr;
    uint16_t port;
    bool present_ed;
    int test_ed_keys;
    bool zero_expected_key;
    bool reached4, reached6;
    const char *log;
  };
  const row rows[] = {
      {"right identities and port", "127.0.0.1", 9001, true, 1, false, true,
       false, "to be reachable at 127.0.0.1:9001. Yay."},
      {"no Ed25519 identity", "127.0.0.1", 9001, false, 1, false, false,
       false, "did not present expected Ed25519 ID."},
      {"Ed25519 not asked for", "127.0.0.1", 9001, false, 0, false, true,
       false, "Yay."},
      {"another port", "127.0.0.1", 9009, true, 1, false, false, false,
       nullptr},
      {"IPv6 ORPort", "::1", 9001, true, 1, false, false, true, "Yay."},
      {"all-zero certified key", "127.0.0.1", 9001, true, 1, true, false,
       false, "did not present expected Ed25519 ID."},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    // Each row starts with empty lists and a new relay, so a reached flag from an earlier row
    // cannot pass for this one's.
    routerlist_free_all();
    nodelist_free_all();
    logs.clear();
    d_options->AuthDirTestEd25519LinkKeys = r.test_ed_keys;
    dirdocs_relay_keys keys;
    node_t *node = add(keys);
    ASSERT_NE(nullptr, node);
    // Copied from the key set and not from the node, so overwriting the node's certified key
    // changes the expected side alone and the two stop agreeing.
    ed25519_public_key_t presented = keys.master().pubkey;
    if (r.zero_expected_key)
      memset(node->ri->cache_info.signing_key_cert->signing_key.pubkey, 0,
             32);
    vek_addr_t addr;
    ASSERT_GE(vek_addr_parse(&addr, r.addr), 0);
    dirserv_orconn_tls_done(&addr, r.port, keys.id_digest().data(),
                            r.present_ed ? &presented : nullptr);
    EXPECT_EQ(r.reached4, bool(node->ipv4_reached));
    // The flag and the time of last contact must move together; a handshake that proves nothing
    // leaves both at zero.
    EXPECT_EQ(r.reached4, node->last_reachable != 0);
    EXPECT_EQ(r.reached6, bool(node->ipv6_reached));
    EXPECT_EQ(r.reached6, node->last_reachable6 != 0);
    // The row with another port names no log text, so its flags are the whole check.
    if (r.log) {
      EXPECT_TRUE(logs.has(r.log));
    }
  }
}

// The periodic run tests a relay only in the slot of its first identity
// byte modulo 128, so every relay once per 128 runs; with tests off the
// slot stands still. The test links really launch (to a loopback port
// nobody answers) and are closed at the end.
TEST_F(Reachability, EachRelayIsTestedOncePer128RunsInItsSlot) {
  ensure_event_base();
  std::vector<std::unique_ptr<dirdocs_relay_keys>> keys;
  std::vector<std::string> nicknames;
  for (int i = 0; i < 4; ++i) {
    keys.push_back(std::make_unique<dirdocs_relay_keys>());
    dirdocs_routerdesc_fields f = fields();
    // The relays share one address and port, so the nickname is what ties a log line to a relay.
    f.nickname = nicknames.emplace_back("slotrelay" + std::to_string(i));
    // Without an IPv6 ORPort, the IPv4 address is the one left to test, and tested_in_run looks
    // for that line.
    f.or_address = "";
    f.or_port = 1;  // nothing listens there
    const std::string desc = dirdocs_routerdesc(*keys.back(), f);
    ASSERT_EQ(1, router_load_routers_from_string(desc.c_str(), nullptr,
                                                 SAVED_NOWHERE, nullptr, 0,
                                                 nullptr));
  }
  // Reads the log for the run just made, so the log must be cleared before each run. The closing
  // full stop keeps port 1 from matching a longer port number.
  auto tested_in_run = [&](size_t relay) {
    const std::string line = "Testing reachability of " + nicknames[relay] +
                             " at 127.0.0.1:1.";
    return logs.has(line.c_str());
  };
  // Find the slot counter's current value: the run that tests relay 0.
  d_options->AuthDirTestReachability = 1;
  // The cast keeps a high byte positive where char is signed: 200 gives slot 72, while the same
  // byte read as -56 would give a negative remainder.
  const int slot0 = uint8_t(keys[0]->id_digest()[0]) % 128;
  int runs_before_slot0 = -1;
  // Earlier runs in the process may have moved the counter, so its start is unknown; 128 runs pass
  // through each slot once and must reach relay 0.
  for (int run = 0; run < 128 && runs_before_slot0 < 0; ++run) {
    logs.clear();
    dirserv_test_reachability(now);
    // Failures are cleared after each run so that one recorded for the shared address and port
    // does not carry over to the next launch.
    connection_or_clear_connect_failures();
    if (tested_in_run(0))
      runs_before_slot0 = run;
  }
  ASSERT_GE(runs_before_slot0, 0) << "relay 0 was never tested";
  // The counter now stands at slot0 + 1; follow it for 256 runs.
  std::vector<std::vector<int>> runs_tested(keys.size());
  for (int run = 0; run < 256; ++run) {
    logs.clear();
    // The slot this run should serve: with slot0 at 5, run 0 is slot 6 and run 127 is slot 5
    // again.
    const int slot = (slot0 + 1 + run) % 128;
    if (run == 100) {
      // Off: nothing is tested and the slot does not advance.
      d_options->AuthDirTestReachability = 0;
      // An extra call ahead of run 100's normal one. Had it moved the counter, later relays would
      // turn up one run early, and one in slot 20 would be recorded under 19.
      dirserv_test_reachability(now);
      d_options->AuthDirTestReachability = 1;
    }
    dirserv_test_reachability(now);
    connection_or_clear_connect_failures();
    for (size_t i = 0; i < keys.size(); ++i)
      if (tested_in_run(i))
        runs_tested[i].push_back(slot);
  }
  for (size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(nicknames[i]);
    const int slot = uint8_t(keys[i]->id_digest()[0]) % 128;
    // 256 runs are two full rounds, so each relay must appear exactly twice, both times under its
    // own slot.
    EXPECT_EQ((std::vector<int>{slot, slot}), runs_tested[i]);
  }
  // The links are closed first, so that the channel cleanup finds them already closed.
  close_launched_connections();
  channel_run_cleanup();
}

// Until the authority has run for TestingAuthDirTimeToLearnReachability, a
// relay it has not reached is not Running but the stability history is
// not told it went down; afterwards it is.
TEST_F(Reachability, DownRelaysAreRecordedOnlyAfterTheTimeToLearn) {
  d_options->AuthDirTestReachability = 1;
  d_options->TestingAuthDirTimeToLearnReachability = 60;
  // No handshake is ever reported for this relay, so it is not running at either check; what
  // differs is whether the history hears of it.
  node_t *node = add(dirdocs_relay_keys());
  ASSERT_NE(nullptr, node);
  auto records = [] {
    unsigned long bytes = 0;
    int n = 0;
    rep_hist_get_memory_usage(&bytes, &n);
    return n;
  };
  // Uptime starts again here and grows with the time updates: 30 seconds is short of the limit of
  // 60, and 61 is past it.
  reset_uptime();
  update_current_time(now);
  update_current_time(now + 30);
  ASSERT_FALSE(running_long_enough_to_decide_unreachable());
  dirserv_set_router_is_running(node->ri, now + 30);
  EXPECT_FALSE(node->is_running);
  EXPECT_EQ(0, records()) << "nothing recorded while learning";
  update_current_time(now + 61);
  ASSERT_TRUE(running_long_enough_to_decide_unreachable());
  dirserv_set_router_is_running(node->ri, now + 61);
  EXPECT_FALSE(node->is_running);
  EXPECT_EQ(1, records()) << "the relay's down period is recorded";
  // Uptime outlives the test, so it is reset for whatever runs next.
  reset_uptime();
}

TEST_F(Reachability, UnknownRelayIsIgnored) {
  vek_addr_t addr;
  ASSERT_GE(vek_addr_parse(&addr, "127.0.0.1"), 0);
  // An identity digest is 20 bytes and is passed without a length, so the string must be that
  // long.
  const std::string id(20, '\x42');
  dirserv_orconn_tls_done(&addr, 9001, id.data(), nullptr);
  // The handshake must not create a node for an identity the lists do not know.
  EXPECT_EQ(nullptr, node_get_by_id(id.data()));
}

TEST_F(Reachability, BridgeStatusFileWithoutOwnDescriptor) {
  bridgeauth_dump_bridge_status_to_file(now);
  const std::string text = slurp(dir.sub("networkstatus-bridges"));
  // The same time goes into the dump and into the expected header, so the published line can be
  // compared to the second.
  EXPECT_TRUE(text.starts_with("published " + iso_time_string(now) +
                               "\nflag-thresholds stable-uptime="))
      << text;
  // Without an own fingerprint that line is left out and the failure is logged, but the rest of
  // the file is still written.
  EXPECT_EQ(std::string::npos, text.find("fingerprint "));
  EXPECT_TRUE(logs.has("Error computing fingerprint for bridge status."));
}

}  // namespace
