// The peer of an OR connection and how it ends: identities learned by an
// initiator (adopted, accepted or refused with IDENTITY), a known identity
// never replaced, the idle timeout that comes with the canonical flag,
// badness, and the final status and broken-state record of a closing
// connection.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "core/mainloop/connection_fixture.h"
#include "core/or/channel/channel.h"
#include "core/or/channel/channeltls.h"
#include "core/or/sched/circuitmux.h"
#include "core/or/channel/connection_or.h"
#include "core/or/channel/or_connection_st.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "core/or/orconn_messages.h"
#include "support/log_capture.h"

namespace {

// Puts hand-made channels under fixture connections and drives the identity, canonical, badness
// and closing functions on them directly, without a network or a TLS session. Results are read
// from three places: the connection and channel fields, the messages collected in seen, and
// captured log lines. Since seen gathers everything published, tests clear it just before the step
// they check. A closing test must call begin_closing() before connection_or_about_to_close().
struct ConnectionOrPeer : orconn_messages_test, connection_fixture {
  // An outgoing link in STATE with a channel of its own.
  or_connection_t *link(uint8_t state) {
    or_connection_t *conn = TO_OR_CONN(add_or());
    conn->base_.state = state;
    conn->is_outgoing = 1;
    channel_tls_t &chan = channels.emplace_back();
    // Taken after the insertion, so the first link gets identifier 1 and later ones 2, 3 and so
    // on.
    chan.base_.global_identifier = channels.size();
    chan.base_.state = CHANNEL_STATE_OPENING;
    chan.base_.cmux = circuitmux_alloc();
    chan.base_.describe_peer = [](const channel_t *) { return "test peer"; };
    // Both directions are needed: closing goes from the connection to its channel, and the channel
    // code finds its connection here.
    chan.conn = conn;
    conn->chan = &chan;
    return conn;
  }
  static channel_t *chan_of(or_connection_t *conn) {
    return channel_tls_to_base(conn->chan);
  }
  // Closing always starts at the channel.
  static void begin_closing(or_connection_t *conn) {
    // The fields are written directly, so a test gets a channel already on its way out without
    // running the channel's own closing code.
    chan_of(conn)->state = CHANNEL_STATE_CLOSING;
    chan_of(conn)->reason_for_closing = CHANNEL_CLOSE_FROM_BELOW;
  }
  void TearDown() override {
    // Connections go first, while the channels they point to still exist. The circuitmuxes were
    // allocated by link(), so they are released here, one for each channel.
    connection_free_all();
    for (channel_tls_t &chan : channels)
      circuitmux_free(chan.base_.cmux);
    orconn_messages_test::TearDown();
  }

  // A deque, because connections hold pointers to its elements: emplace_back() on a deque leaves
  // earlier elements where they are, while a vector could move them.
  std::deque<channel_tls_t> channels;
};

// An RSA identity digest made of one repeated character, DIGEST_LEN bytes long, so that a mismatch
// is easy to see in a failed comparison.
std::string digest_of(char c) { return std::string(DIGEST_LEN, c); }

// A recognisable byte pattern and not a generated key; the tests only store and compare it.
ed25519_public_key_t ed_of(uint8_t b) {
  ed25519_public_key_t key;
  memset(key.pubkey, b, sizeof(key.pubkey));
  return key;
}

TEST_F(ConnectionOrPeer, LearnedIdentitiesAreAdoptedCheckedOrRefused) {
  const ed25519_public_key_t ed_a = ed_of(0xa1), ed_b = ed_of(0xb2);
  struct row {
    const char *name;
    char expected_rsa;  // 0: none expected
    const ed25519_public_key_t *expected_ed;
    char learned_rsa;
    const ed25519_public_key_t *learned_ed;
    int result;
    std::vector<std::string> statuses;
    // What the connection must report as its Ed25519 identity afterwards. A refusal leaves the
    // expected key in place: with ed_a expected and ed_b learned it is still ed_a. Null means none
    // is reported.
    const ed25519_public_key_t *ed_after;
  };
  // The check is one-sided for Ed25519: a key that was not asked for is accepted and adopted, but
  // an expected key that the peer does not show is refused, even when the RSA digest matches.
  const row rows[] = {
      {"nothing expected: adopted", 0, nullptr, 'R', &ed_a, 0, {}, &ed_a},
      {"both as expected", 'R', &ed_a, 'R', &ed_a, 0, {}, &ed_a},
      {"Ed25519 learned unasked: accepted", 'R', nullptr, 'R', &ed_a, 0, {},
       &ed_a},
      {"another RSA identity", 'R', nullptr, 'S', nullptr, -1,
       {"status 2 3"}, nullptr},
      {"Ed25519 expected, none learned", 'R', &ed_a, 'R', nullptr, -1,
       {"status 2 3"}, &ed_a},
      {"another Ed25519 identity", 'R', &ed_a, 'R', &ed_b, -1,
       {"status 2 3"}, &ed_a},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    log_capture logs;
    or_connection_t *conn = link(OR_CONN_STATE_OR_HANDSHAKING_V3);
    if (r.expected_rsa) {
      connection_or_set_identity_digest(conn, digest_of(r.expected_rsa).c_str(),
                                        r.expected_ed);
    }
    // Dropped so that only messages from learning the identity are compared with the row.
    seen.clear();
    const std::string learned = digest_of(r.learned_rsa);
    EXPECT_EQ(r.result, connection_or_client_learned_peer_id(
                            conn, reinterpret_cast<const uint8_t *>(learned.data()),
                            r.learned_ed));
    EXPECT_EQ(r.statuses, seen);
    if (r.result == 0) {
      EXPECT_EQ(learned, std::string(reinterpret_cast<char *>(
                                         conn->identity_digest),
                                     DIGEST_LEN));
    } else {
      EXPECT_TRUE(logs.has("identity keys were not as expected")) << logs.dump();
    }
    const ed25519_public_key_t *alleged =
        connection_or_get_alleged_ed25519_id(conn);
    if (r.ed_after) {
      ASSERT_NE(nullptr, alleged);
      EXPECT_TRUE(ed25519_pubkey_eq(r.ed_after, alleged));
    } else {
      EXPECT_EQ(nullptr, alleged);
    }
  }
}

TEST_F(ConnectionOrPeer, UnknownPeerIsNamedByItsDigestAndGetsAShortTimeout) {
  or_connection_t *conn = link(OR_CONN_STATE_OR_HANDSHAKING_V3);
  const std::string learned = digest_of('\xab');
  ASSERT_EQ(0, connection_or_client_learned_peer_id(
                   conn, reinterpret_cast<const uint8_t *>(learned.data()),
                   nullptr));
  EXPECT_EQ("$ABABABABABABABABABABABABABABABABABABABAB",
            std::string(conn->peer_nickname));
  // Not a canonical link between public relays: 180 to 269 seconds.
  for (int flag : {1, 0}) {
    // Reset before each pass, so a value in the range proves that this very call chose a timeout.
    conn->idle_timeout = 0;
    connection_or_set_canonical(conn, flag);
    EXPECT_EQ(flag, int(conn->is_canonical));
    EXPECT_GE(conn->idle_timeout, 180);
    EXPECT_LT(conn->idle_timeout, 270);
  }
}

TEST_F(ConnectionOrPeer, AKnownIdentityIsNeverReplaced) {
  or_connection_t *conn = link(OR_CONN_STATE_OR_HANDSHAKING_V3);
  connection_or_set_identity_digest(conn, digest_of('A').c_str(), nullptr);
  // The bug counter is cumulative, so the test compares it with its value before the second call.
  // That call must count a bug and still return, leaving 'A' in place.
  const uint64_t bugs = vek_bug_get_count();
  connection_or_set_identity_digest(conn, digest_of('B').c_str(), nullptr);
  EXPECT_GT(vek_bug_get_count(), bugs);
  EXPECT_EQ(digest_of('A'),
            std::string(reinterpret_cast<char *>(conn->identity_digest),
                        DIGEST_LEN));
  // The channel keeps an identity digest of its own, which must not drift from the connection's.
  EXPECT_EQ(digest_of('A'), std::string(chan_of(conn)->identity_digest,
                                        DIGEST_LEN));
}

TEST_F(ConnectionOrPeer, BadnessMarksOldOrForcedLinks) {
  const time_t now = time(nullptr);
  or_connection_t *fresh = link(OR_CONN_STATE_OPEN);
  fresh->base_.created_at = now;
  EXPECT_EQ(0, connection_or_single_set_badness_(now, fresh, 0));
  EXPECT_FALSE(channel_is_bad_for_new_circs(chan_of(fresh)));
  // The result tells whether the link was bad before the call, not after it: the forced call marks
  // the link and returns 0, and only the next one returns 1.
  EXPECT_EQ(0, connection_or_single_set_badness_(now, fresh, 1));
  EXPECT_TRUE(channel_is_bad_for_new_circs(chan_of(fresh)));
  EXPECT_EQ(1, connection_or_single_set_badness_(now, fresh, 1));

  or_connection_t *old = link(OR_CONN_STATE_OPEN);
  // 604800 seconds is one week. A link exactly that old is still good; at now + 1 its age is
  // 604801 and it is marked without force.
  old->base_.created_at = now - 604800;
  EXPECT_EQ(0, connection_or_single_set_badness_(now, old, 0));
  EXPECT_FALSE(channel_is_bad_for_new_circs(chan_of(old)));
  EXPECT_EQ(0, connection_or_single_set_badness_(now + 1, old, 0));
  EXPECT_TRUE(channel_is_bad_for_new_circs(chan_of(old)));
}

TEST_F(ConnectionOrPeer, ClosingReportsTheFinalStatus) {
  // The broken-state counts outlive a connection, so leftovers from another test would spoil the
  // exact count of 1 expected below.
  clear_broken_connection_map(0);
  // An open link whose peer was never known, closed without flushing.
  or_connection_t *open = link(OR_CONN_STATE_OPEN);
  seen.clear();
  begin_closing(open);
  connection_or_about_to_close(open);
  EXPECT_EQ((std::vector<std::string>{"status 3 1"}), seen);
  // Closing cuts the link's pointer to its channel; the channel itself stays in the deque until
  // TearDown.
  EXPECT_EQ(nullptr, open->chan);

  // Ours, dead while connecting: no status here, but its state counts.
  or_connection_t *connecting = link(OR_CONN_STATE_CONNECTING);
  begin_closing(connecting);
  seen.clear();
  connection_or_about_to_close(connecting);
  EXPECT_TRUE(seen.empty());
  // Capturing starts after the close, so the line found below comes from the report.
  log_capture logs;
  connection_or_report_broken_states(LOG_WARN, LD_HANDSHAKE);
  EXPECT_TRUE(logs.has(" 1 connections died in state connect()ing with SSL "
                       "state (No SSL object)"))
      << logs.dump();
  clear_broken_connection_map(0);
}

TEST_F(ConnectionOrPeer, EndOfFileClosesAfterFlushing) {
  or_connection_t *conn = link(OR_CONN_STATE_CONNECTING);
  log_capture logs;
  EXPECT_EQ(0, connection_or_reached_eof(conn));
  // The connection is only marked, not freed, so its flags can still be read here.
  EXPECT_TRUE(conn->base_.marked_for_close);
  EXPECT_TRUE(conn->base_.hold_open_until_flushed);
  EXPECT_TRUE(logs.has("OR connection reached EOF. Closing."));
}

}  // namespace
