// Choosing a channel for a circuit, on fake channels filed in the
// identity map; the badness pass over the OR connections of TLS channels;
// the figures of the duplicate check.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "app/config/config.h"
#include "app/config/config_test_util.h"
#include "core/mainloop/connection_fixture.h"
#include "core/or/channel/channel.h"
#include "core/or/channel/channel_badness_internal.h"
#include "core/or/channel/channel_st.h"
#include "core/or/channel/channeltls.h"
#include "core/or/channel/connection_or.h"
#include "core/or/channel/or_connection_st.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "lib/tls/tls_context.h"
#include "lib/tls/tls_test_util.h"
#include "lib/tls/vektls.h"
#include "lib/wallclock/approx_time.h"
#include "support/log_capture.h"
#include "support/scoped_options.h"

namespace {

// Drives the choice of a channel and the badness pass with channels built by hand under one relay
// digest. In the lookup tests add() registers a fake channel and then writes the row's state into
// it, and channel_get_for_extend picks among those filed. link() does the same with real OR
// connections for channel_update_bad_for_new_circs, while the duplicate tests call the counting
// and reporting functions directly. Registered channels outlive a table row, so a row either
// cleans up after itself or moves to a fresh digest.
constexpr time_t NOW = 1000000;
constexpr time_t WEEK = 7 * 24 * 60 * 60;

// The fake transport: a peer at one address, canonical or not.
struct lookup_channel_t {
  // Must stay the first member, since lookup_of turns a pointer to it into a pointer to the whole
  // record.
  channel_t base_;
  vek_addr_t peer;
  int canonical;
};

// Valid only for channels made by ChannelLookup::add; a TLS channel has no peer or canonical field
// where this would look.
lookup_channel_t *lookup_of(channel_t *chan) {
  return reinterpret_cast<lookup_channel_t *>(chan);
}
// Reporting the end straight away lets channel_mark_for_close finish the channel in one call, so
// that the next channel_run_cleanup can free it.
void lookup_close(channel_t *chan) {
  // The fake has no transport to wait for.
  channel_closed(chan);
}
int fake_is_canonical(channel_t *chan) { return lookup_of(chan)->canonical; }
int fake_matches_target(channel_t *chan, const vek_addr_t *target) {
  return vek_addr_compare(&lookup_of(chan)->peer, target, CMP_EXACT) == 0;
}
const char *lookup_describe(channel_t *) { return "fake transport"; }
const char *lookup_describe_peer(const channel_t *) { return "fake peer"; }

// A negative result means the text did not parse, so the comparison yields 0 on success. The
// expectation does not stop the test: after a mistyped address the caller still gets a value back.
vek_addr_t addr_of(const char *text) {
  vek_addr_t addr;
  EXPECT_EQ(0, vek_addr_parse(&addr, text) < 0);
  return addr;
}

// What a channel in a lookup row looks like.
struct fake_spec_t {
  // The defaults describe a channel the lookup accepts: open, canonical, not bad and not from a
  // client. The tables change a property or two from there.
  channel_state_t state = CHANNEL_STATE_OPEN;
  const char *peer = "192.0.2.1";
  bool canonical = true;
  bool bad = false;
  bool client = false;
  char ed_byte = 0;  // 0: no Ed25519 identity
  time_t created = NOW;
  uint32_t circuits = 0;
};

// Every channel a test adds takes its identity from the digest member, so the lookups find them
// together; a test that wants a separate relay rewrites digest first. TearDown frees whatever is
// still registered.
struct ChannelLookup : testing::Test {
  static void SetUpTestSuite() { options_mgr_for_test(); }
  void SetUp() override {
    update_approx_time(NOW);
    memset(digest, 'R', sizeof(digest));
  }
  void TearDown() override { channel_free_all(); }

  // A fake channel to the relay DIGEST, registered (so filed) and then put
  // in the state of SPEC.
  channel_t *add(const fake_spec_t &spec) {
    auto *fake =
        new (vek_malloc_zero(sizeof(lookup_channel_t))) lookup_channel_t{};
    channel_t *chan = &fake->base_;
    channel_init(chan);
    // Registered as OPENING whatever the row asks for, because filing depends on the state at that
    // moment. A channel that is already closing is not filed, and the row "only condemned" needs
    // one that is filed and closing.
    chan->state = CHANNEL_STATE_OPENING;
    chan->close = lookup_close;
    chan->describe_transport = lookup_describe;
    chan->describe_peer = lookup_describe_peer;
    chan->is_canonical = fake_is_canonical;
    chan->matches_target = fake_matches_target;
    fake->peer = addr_of(spec.peer);
    fake->canonical = spec.canonical;
    ed25519_public_key_t ed{};
    memset(ed.pubkey, spec.ed_byte, sizeof(ed.pubkey));
    // The key is one byte repeated, so 'E' and 'D' make two different identities; for 0 the
    // pointer is null and the channel has no Ed25519 key.
    channel_set_identity_digest(chan, digest, spec.ed_byte ? &ed : nullptr);
    channel_register(chan);
    // Straight to the row's state: the lookup reads nothing else that a
    // real state change would set.
    chan->state = spec.state;
    chan->is_bad_for_new_circs = spec.bad;
    chan->is_client = spec.client;
    chan->timestamp_created = spec.created;
    chan->num_n_circuits = spec.circuits;
    return chan;
  }

  scoped_options options;
  char digest[DIGEST_LEN];
};

// A lookup row: the channels (oldest filed first), the call, the outcome.
struct lookup_row_t {
  const char *name;
  std::vector<fake_spec_t> channels;
  const char *ipv4;  // targets; may be null
  const char *ipv6;
  char ed_byte;      // the Ed25519 identity asked for; 0 for none
  const char *msg;
  int launch;
  int chosen;  // index into CHANNELS of the channel returned; -1 for none
};

// The message and the launch flag go together: USE and WAIT come with launch 0, RELAUNCH and
// CONNECT with launch 1. Only USE returns a channel.
constexpr const char *USE = "Connection is fine; using it.";
constexpr const char *WAIT = "Connection in progress; waiting.";
constexpr const char *RELAUNCH =
    "Connections all too old, or too non-canonical.  Launching a new one.";
constexpr const char *CONNECT = "Not connected. Connecting.";

// Channels that came from a client, are closing or carry another Ed25519 key are passed over as if
// absent, which gives CONNECT. One still opening counts only if its peer matches a target, and
// then gives WAIT. One that is open but bad, or neither canonical nor at a target, gives RELAUNCH.
// A usable open channel beats all of these.
TEST_F(ChannelLookup, GetForExtendTable) {
  fake_spec_t open;
  fake_spec_t opening = open;
  opening.state = CHANNEL_STATE_OPENING;
  fake_spec_t closing = open;
  closing.state = CHANNEL_STATE_CLOSING;
  fake_spec_t client = open;
  client.client = true;
  fake_spec_t other_ed = open;
  other_ed.ed_byte = 'E';
  fake_spec_t bad = open;
  bad.bad = true;
  fake_spec_t noncanonical = open;
  noncanonical.canonical = false;
  // Still canonical, but that does not help a channel that is not open: only the address match
  // makes it worth waiting for.
  fake_spec_t opening_elsewhere = opening;
  opening_elsewhere.peer = "192.0.2.99";
  fake_spec_t noncanonical_v6 = noncanonical;
  noncanonical_v6.peer = "[2001:db8::1]";
  fake_spec_t noncanonical_elsewhere = noncanonical;
  noncanonical_elsewhere.peer = "192.0.2.99";
  // Differs from open only in age, and busy only in circuits, so each pair with open tests one
  // tie-breaker. Age is compared first; circuits matter when the ages are equal.
  fake_spec_t old = open;
  old.created = NOW - 100;
  fake_spec_t busy = open;
  busy.circuits = 3;
  fake_spec_t maint = open;
  maint.state = CHANNEL_STATE_MAINT;

  const lookup_row_t rows[] = {
      {"no channel", {}, "192.0.2.1", nullptr, 0, CONNECT, 1, -1},
      {"only from a client", {client}, "192.0.2.1", nullptr, 0, CONNECT, 1,
       -1},
      {"only condemned", {closing}, "192.0.2.1", nullptr, 0, CONNECT, 1, -1},
      {"only another Ed25519 identity", {other_ed}, "192.0.2.1", nullptr,
       'D', CONNECT, 1, -1},
      {"opening to the target", {opening}, "192.0.2.1", nullptr, 0, WAIT, 0,
       -1},
      {"maintenance counts as opening", {maint}, "192.0.2.1", nullptr, 0,
       WAIT, 0, -1},
      {"opening elsewhere does not count", {opening_elsewhere}, "192.0.2.1",
       nullptr, 0, CONNECT, 1, -1},
      {"open but bad", {bad}, "192.0.2.1", nullptr, 0, RELAUNCH, 1, -1},
      {"open, not canonical, elsewhere", {noncanonical_elsewhere},
       "192.0.2.1", nullptr, 0, RELAUNCH, 1, -1},
      {"non-canonical to the IPv6 target only", {noncanonical_v6},
       "192.0.2.1", "[2001:db8::1]", 0, USE, 0, 0},
      {"non-canonical to the IPv4 target", {noncanonical}, "192.0.2.1",
       nullptr, 0, USE, 0, 0},
      {"canonical elsewhere is used", {noncanonical_elsewhere, open},
       "192.0.2.77", nullptr, 0, USE, 0, 1},
      {"an open one beats waiting", {opening, open}, "192.0.2.1", nullptr, 0,
       USE, 0, 1},
      {"waiting beats relaunching", {bad, opening}, "192.0.2.1", nullptr, 0,
       WAIT, 0, -1},
      {"the older of two good ones", {old, open}, "192.0.2.1", nullptr, 0,
       USE, 0, 0},
      {"the older, filed last", {open, old}, "192.0.2.1", nullptr, 0, USE, 0,
       1},
      {"equal ages: more circuits", {open, busy}, "192.0.2.1", nullptr, 0,
       USE, 0, 1},
      {"the right Ed25519 identity", {other_ed, open}, "192.0.2.1", nullptr,
       'E', USE, 0, 0},
  };
  for (const lookup_row_t &row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<channel_t *> chans;
    // Each new channel is filed in front of the earlier ones, so the last one in a row is the
    // first the lookup meets. The rows {old, open} and {open, old} show that age decides and not
    // this position.
    for (const fake_spec_t &spec : row.channels) chans.push_back(add(spec));
    // Kept in variables because the call takes pointers; a missing target is passed as null and
    // not as an empty address.
    const vek_addr_t v4 = row.ipv4 ? addr_of(row.ipv4) : vek_addr_t{};
    const vek_addr_t v6 = row.ipv6 ? addr_of(row.ipv6) : vek_addr_t{};
    ed25519_public_key_t ed{};
    memset(ed.pubkey, row.ed_byte, sizeof(ed.pubkey));
    const char *msg = nullptr;
    // No row expects -1, nor a null message, so an output that the call leaves unset fails the
    // checks below.
    int launch = -1;
    channel_t *got = channel_get_for_extend(
        digest, row.ed_byte ? &ed : nullptr, row.ipv4 ? &v4 : nullptr,
        row.ipv6 ? &v6 : nullptr, false, &msg, &launch);
    EXPECT_STREQ(row.msg, msg);
    EXPECT_EQ(row.launch, launch);
    EXPECT_EQ(row.chosen < 0 ? nullptr : chans[row.chosen], got);
    // Put the channels out of the way of the next row.
    for (channel_t *chan : chans) {
      // Back to OPEN first, because channel_mark_for_close does nothing for a channel that is
      // already condemned. The closing channel of "only condemned" would otherwise stay registered
      // under the shared digest and be there in later rows.
      chan->state = CHANNEL_STATE_OPEN;
      channel_mark_for_close(chan);
    }
    // Frees the channels just closed; the pointers in chans and got must not be used after this.
    channel_run_cleanup();
  }
}

TEST_F(ChannelLookup, GetForExtendWithoutTargetsReportsABugOnce) {
  add(fake_spec_t{});
  // Declared outside the loop so that one capture sees both calls and can count their reports
  // together.
  log_capture logs;
  for (int i = 0; i < 2; ++i) {
    const char *msg = nullptr;
    int launch = -1;
    // No channel goes to a missing target, but the canonical one still
    // serves.
    EXPECT_NE(nullptr, channel_get_for_extend(digest, nullptr, nullptr,
                                              nullptr, false, &msg, &launch));
    EXPECT_STREQ(USE, msg);
  }
  // One report (with its backtrace) for both calls.
  EXPECT_EQ(1, logs.count("!target_ipv4 && !target_ipv6) failed."));
}

// The badness pass over real OR connections behind TLS channels.
struct ChannelBadness : ChannelLookup, connection_fixture {
  // Open connections have TLS objects.
  static void SetUpTestSuite() {
    // This static function hides the one of ChannelLookup, and the test framework calls only this
    // one, so the options have to be set up through an explicit call.
    ChannelLookup::SetUpTestSuite();
    tls_test::global_setup();
    // The context must exist before link() asks for a TLS object. The assertion ends the suite
    // set-up if it cannot be made.
    ASSERT_EQ(0, vek_tls_context_init(0, tls_test::identity_key(),
                                      tls_test::identity_key(), 86400));
  }
  static void TearDownTestSuite() { vek_tls_free_all(); }
  void TearDown() override {
    // Channels go before the connections beneath them. The base TearDown calls channel_free_all
    // once more, so that function has to accept an empty registry.
    channel_free_all();
    connection_free_all();
    ChannelLookup::TearDown();
  }
  // An OPEN OR connection to ADDRESS of the relay DIGEST with identity
  // ED_BYTE (0: none), made at CREATED, canonical or not, with its TLS
  // channel.
  // The rule reads the wall clock.
  or_connection_t *link(const char *address, bool canonical,
                        time_t created = time(nullptr), char ed_byte = 0) {
    or_connection_t *conn = TO_OR_CONN(add_or());
    conn->base_.addr = addr_of(address);
    conn->base_.created_at = created;
    conn->is_canonical = canonical;
    conn->tls = vek_tls_new(conn->base_.s, 1);
    channel_t *chan = channel_tls_handle_incoming(conn);
    ed25519_public_key_t ed{};
    memset(ed.pubkey, ed_byte, sizeof(ed.pubkey));
    channel_set_identity_digest(chan, digest, ed_byte ? &ed : nullptr);
    // The states are assigned and not reached by a handshake, so none of the actions of a real
    // opening run. The channel and its identity are in place by then.
    conn->base_.state = OR_CONN_STATE_OPEN;
    chan->state = CHANNEL_STATE_OPEN;
    // The same creation time goes to the connection and to the channel, so an age read from either
    // one agrees.
    chan->timestamp_created = created;
    return conn;
  }
  // Reads the mark on the channel behind the connection, which is where the badness pass leaves
  // its verdict.
  static bool bad(or_connection_t *conn) {
    return channel_is_bad_for_new_circs(channel_tls_to_base(conn->chan));
  }
};

// A lone connection has no rival to lose to, so only its age or the force argument can mark it:
// ten seconds old it stays good, and the same connection turns bad once the second argument is
// true.
TEST_F(ChannelBadness, SingleConnectionByAgeOrForce) {
  or_connection_t *fresh = link("192.0.2.1", false, time(nullptr) - 10);
  channel_update_bad_for_new_circs(digest, false);
  EXPECT_FALSE(bad(fresh));
  channel_update_bad_for_new_circs(digest, true);
  EXPECT_TRUE(bad(fresh));

  // A new digest keeps the connection above, already marked bad, out of this one's group.
  memset(digest, 'S', sizeof(digest));
  // One second past a week is too old, and being canonical does not save it.
  or_connection_t *old = link("192.0.2.2", true, time(nullptr) - WEEK - 1);
  // A null digest names no single relay, and the pass still reaches the connection filed here.
  channel_update_bad_for_new_circs(nullptr, false);
  EXPECT_TRUE(bad(old));
}

struct group_row_t {
  const char *name;
  struct member_t {
    const char *address;
    bool canonical;
    // Seconds before now, so the larger number is the older connection.
    time_t age;
    char ed_byte;
    bool bad_after;
  };
  std::vector<member_t> members;
};

// Inside a group a canonical connection beats a non-canonical one even when it is younger (5
// against 50 seconds). Two non-canonical ones compete only at the same address, and between equals
// the older stays. The Ed25519 key splits a relay's connections into groups: in the last row the
// canonical 'B' link, 500 seconds old, leaves the 'A' links alone, and the younger 'A' loses to
// its own sibling.
TEST_F(ChannelBadness, GroupTable) {
  const group_row_t rows[] = {
      {"canonical beats non-canonical",
       {{"192.0.2.1", true, 5, 0, false}, {"192.0.2.1", false, 50, 0, true}}},
      {"two non-canonical, different addresses",
       {{"192.0.2.1", false, 5, 0, false},
        {"192.0.2.2", false, 50, 0, false}}},
      {"two non-canonical, one address: the newer goes",
       {{"192.0.2.1", false, 5, 0, true}, {"192.0.2.1", false, 50, 0, false}}},
      {"two canonical: the newer goes",
       {{"192.0.2.1", true, 50, 0, false}, {"192.0.2.3", true, 5, 0, true}}},
      {"other Ed25519 identities are judged apart",
       {{"192.0.2.1", false, 5, 'A', false},
        {"192.0.2.1", false, 50, 'B', false}}},
      {"one Ed25519 identity is one group",
       {{"192.0.2.1", false, 5, 'A', true},
        {"192.0.2.1", false, 50, 'A', false},
        {"192.0.2.1", true, 500, 'B', false}}},
  };
  char next = 'a';
  for (const group_row_t &row : rows) {
    SCOPED_TRACE(row.name);
    // Connections of earlier rows stay until TearDown. A digest of its own, 'a', then 'b' and so
    // on, keeps each row's group apart from them, even though the pass below visits them again.
    memset(digest, next++, sizeof(digest));
    // Read once per row, so the members' ages differ by exactly the numbers in the table.
    const time_t now = time(nullptr);
    std::vector<or_connection_t *> conns;
    for (const auto &m : row.members)
      conns.push_back(link(m.address, m.canonical, now - m.age, m.ed_byte));
    channel_update_bad_for_new_circs(nullptr, false);
    for (size_t i = 0; i < conns.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(row.members[i].bad_after, bad(conns[i]));
    }
  }
}

// The rows fit one and a half connections for an ordinary relay and four for an authority: 26 *
// 1.5 = 39, and 24 * 1.5 + 2 * 4 = 44. The limit itself is still quiet and one more connection
// warns. With 25 relays even 100 connections are quiet.
TEST_F(ChannelLookup, DuplicateFiguresWarnOnlyPastTheTolerance) {
  struct row_t {
    const char *name;
    int n_relays, n_authorities, n_conns;
    bool warns;
  } rows[] = {
      {"25 relays never warn", 25, 0, 100, false},
      {"26 relays within tolerance", 26, 0, 39, false},
      {"26 relays past tolerance", 26, 0, 40, true},
      {"authorities tolerate four each", 26, 2, 44, false},
      {"authorities past tolerance", 26, 2, 45, true},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    channel_duplicate_counts_t counts;
    counts.n_relays = row.n_relays;
    counts.n_authorities = row.n_authorities;
    counts.n_relay_conns = row.n_conns;
    // A new capture for each row, so that a warning from the row before is not found again.
    log_capture logs;
    channel_report_duplicates(counts);
    EXPECT_EQ(row.warns, logs.has(LOG_NOTICE, "Your relay has a very large "
                                              "number of connections"));
    EXPECT_EQ(!row.warns, logs.has(LOG_INFO, "Performed connection pruning."));
  }
}

TEST_F(ChannelLookup, DuplicateCountsPerRelay) {
  channel_duplicate_counts_t counts;
  fake_spec_t open;
  fake_spec_t half = open;  // canonical here, not to the peer
  fake_spec_t opening = open;
  opening.state = CHANNEL_STATE_OPENING;
  fake_spec_t noncanonical = open;
  noncanonical.canonical = false;
  for (int i = 0; i < 5; ++i) add(i == 0 ? noncanonical : open);
  add(opening);
  // Runs before half is added, so the six channels filed so far count as canonical to the peer and
  // half does not.
  for (channel_t *chan = channel_find_by_remote_identity(digest, nullptr);
       chan; chan = channel_next_with_rsa_identity(chan))
    chan->is_canonical_to_peer = 1;
  channel_t *h = add(half);
  (void)h;
  channel_count_relay_channels(digest, channel_find_by_remote_identity(
                                           digest, nullptr),
                               &counts);
  EXPECT_EQ(1, counts.n_relays);
  EXPECT_EQ(0, counts.n_authorities);
  // Seven channels are filed under the digest, but the one still opening is left out.
  EXPECT_EQ(6, counts.n_relay_conns);
  // Four of the first five channels, and half; the non-canonical one is left out.
  EXPECT_EQ(5, counts.n_canonical_conns);
  EXPECT_EQ(1, counts.n_half_canonical);
  // These three figures count relays and not connections: one relay with six connections is past
  // 1, 2 and 4, and adds one to each.
  EXPECT_EQ(1, counts.n_gt_1);
  EXPECT_EQ(1, counts.n_gt_2);
  EXPECT_EQ(1, counts.n_gt_4);
  log_capture logs;
  channel_check_for_duplicates();  // no relay is known without a consensus
  EXPECT_TRUE(logs.has(LOG_INFO, "Found 0 connections to authorities, 0 "
                                 "connections to 0 relays."));
}

}  // namespace
