// The exact bytes of each event form as a subscribed controller receives
// them.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cstring>
#include <functional>
#include <string>

#include "control_events_fixture.h"
#include "core/mainloop/connection.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/circuit/circuitstats.h"
#include "core/or/circuit/cpath_build_state_st.h"
#include "core/or/channel/or_connection_st.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "core/or/policy/port_cfg_st.h"
#include "core/or/reasons.h"
#include "core/or/stream/socks_request_st.h"
#include "core/or/circuit/circuit_st.h"
#include "core/or/conflux/conflux_st.h"
#include "feature/control/control_bootstrap.h"
#include "feature/control/control_fmt.h"
#include "feature/hs/hs_common.h"
#include "feature/hs/hs_ident.h"
#include "feature/nodelist/networkstatus_getinfo.h"
#include "feature/nodelist/routerstatus_st.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/encoding/confline.h"
#include "lib/encoding/time_fmt.h"
#include "lib/malloc/malloc.h"
#include "support/owned_strings.h"

namespace {

// 2023-11-14 22:13:20 UTC.
constexpr time_t kWhen = 1700000000;

// Works with check: raise runs once under the subscription in events, and the bytes delivered
// afterwards must equal expected. expected is a function rather than a string because part of the
// text can exist only after raise has run, such as the id of a link that raise itself creates.
struct format_row {
  const char *name;
  const char *events;            // the subscription
  std::function<void()> raise;   // raises the event(s)
  std::function<std::string()> expected;
};

}  // namespace

// The helpers below build circuits, streams and links, and TearDown releases them. A row may
// therefore leave its objects behind, which lets expected still read an id from them.
class ControlEventFormats : public ControlEventsTest {
 protected:
  // Streams and links go first, then circuits, and the base class last, because it tears down the
  // control connection and the event queue.
  void TearDown() override {
    // A link freed outside the connection array must have forgotten its
    // peer's identity.
    for (or_connection_t *c : orconns_)
      memset(c->identity_digest, 0, sizeof(c->identity_digest));
    // The links from orconn() are in this list too, through their base_ member, so the digest loop
    // has to come before it and orconns_ must not be freed separately.
    for (connection_t *c : owned_)
      connection_free_minimal(c);
    // The helper circuit() keeps no pointer to what it makes, so this call is what releases those
    // circuits.
    circuit_free_all();
    ControlEventsTest::TearDown();
  }

  // The caller picks the id, and purpose and creation time are fixed, so the event text can be
  // predicted in full.
  origin_circuit_t *circuit(uint32_t id) {
    origin_circuit_t *circ = origin_circuit_new();
    circ->base_.purpose = CIRCUIT_PURPOSE_C_GENERAL;
    circ->global_identifier = id;
    // kWhen is 2023-11-14 22:13:20 UTC and the second member is microseconds, which is printed as
    // TIME_CREATED=2023-11-14T22:13:20.123456.
    circ->base_.created_at = {kWhen, 123456};
    return circ;
  }

  // A SOCKS 5 stream from 127.0.0.1:5555 to example.com:80.
  entry_connection_t *stream(const char *source = "127.0.0.1") {
    entry_connection_t *c = entry_connection_new(CONN_TYPE_AP, AF_INET);
    strcpy(c->socks_request->address, "example.com");
    c->socks_request->port = 80;
    c->socks_request->version = 5;
    c->socks_request->listener_kind = CONN_TYPE_AP_LISTENER;
    c->edge_.base_.address = vek_strdup(source);
    c->edge_.base_.port = 5555;
    // These two flags are what the expected ISO_FIELDS=DESTPORT,CLIENTADDR comes from. A test that
    // wants another list overwrites them after the call.
    c->isolation_flags = ISO_DESTPORT | ISO_CLIENTADDR;
    c->session_group = -1;
    // From here on TearDown releases the stream, so a test must not free it itself.
    owned_.push_back(ENTRY_TO_CONN(c));
    return c;
  }
  // The identifier is assigned when the stream is created and not by the test, so expected text
  // has to read it from the object.
  static std::string id_of(const entry_connection_t *c) {
    return std::to_string(c->edge_.base_.global_identifier);
  }

  // The identity digest is left unset, so events name the link by address and port until a test
  // fills the digest in.
  or_connection_t *orconn() {
    or_connection_t *c = or_connection_new(CONN_TYPE_OR, AF_INET);
    c->base_.address = vek_strdup("127.0.0.1");
    c->base_.port = 9001;
    // Kept with its own type as well, so that TearDown can reach identity_digest and a row can
    // find the newest link with back().
    orconns_.push_back(c);
    owned_.push_back(&c->base_);
    return c;
  }

  // Runs one row from subscription to delivery. A failed ASSERT returns from this function alone,
  // so the calling loop still goes on to the next row.
  void check(const format_row &r) {
    SCOPED_TRACE(r.name);
    // SETEVENTS replaces the previous row's subscription instead of adding to it, so rows may
    // follow each other on one connection.
    ASSERT_EQ("250 OK\r\n", setevents(r.events));
    r.raise();
    // This compares the whole delivered output, so an extra event fails the row just as a missing
    // one does. It also drains the output, which leaves nothing over for the next row.
    EXPECT_EQ(r.expected(), delivered());
  }

  // Holds second pointers to links that are also in owned_; it does not own them.
  std::vector<or_connection_t *> orconns_;
  std::vector<connection_t *> owned_;  // outside the connection array
};

TEST_F(ControlEventFormats, CircuitsStreamsAndLinks) {
  const std::string created = "TIME_CREATED=2023-11-14T22:13:20.123456";
  entry_connection_t *s = stream();
  // The special source address marks a stream that did not come from a SOCKS client. Its row
  // expects no SOURCE_ADDR field.
  entry_connection_t *internal = stream(INTERNAL_STREAM_SOURCE_ADDR);
  // Follows from the values stream() sets: version 5, session group -1 and the two isolation
  // flags. The stream rows below all end with this text, so a change in stream() has to be made
  // here too.
  const std::string stream_fields =
      "CLIENT_PROTOCOL=SOCKS5 NYM_EPOCH=0 SESSION_GROUP=-1 "
      "ISO_FIELDS=DESTPORT,CLIENTADDR";
  const format_row rows[] = {
      {"circuit closed by the remote side", "CIRC",
       [&] {
         // With the remote flag set, the reason itself moves to REMOTE_REASON and REASON becomes
         // DESTROYED. The next row passes the same reason without the flag and gets a plain
         // REASON=FINISHED.
         control_event_circuit_status(
             circuit(7), CIRC_EVENT_CLOSED,
             END_CIRC_REASON_FINISHED | END_CIRC_REASON_FLAG_REMOTE);
       },
       [&] {
         return "650 CIRC 7 CLOSED PURPOSE=GENERAL " + created +
                " REASON=DESTROYED REMOTE_REASON=FINISHED\r\n";
       }},
      {"circuit failed here; launched without reason", "CIRC",
       [&] {
         origin_circuit_t *c = circuit(8);
         // Reason 0 on a launch adds no REASON field, so the line ends after TIME_CREATED.
         control_event_circuit_status(c, CIRC_EVENT_LAUNCHED, 0);
         control_event_circuit_status(c, CIRC_EVENT_FAILED,
                                      END_CIRC_REASON_FINISHED);
       },
       [&] {
         return "650 CIRC 8 LAUNCHED PURPOSE=GENERAL " + created +
                "\r\n650 CIRC 8 FAILED PURPOSE=GENERAL " + created +
                " REASON=FINISHED\r\n";
       }},
      {"cannibalized circuit", "CIRC_MINOR",
       [&] {
         origin_circuit_t *c = circuit(9);
         // Zeroed memory leaves the other build flags off, so BUILD_FLAGS lists just the two that
         // are set below.
         c->build_state = vek_new_zero<cpath_build_state_t>();
         c->build_state->is_internal = 1;
         c->build_state->need_capacity = 1;
         // One minute before kWhen, so 22:13:20 becomes 22:12:20. The 5 microseconds must be
         // padded to six digits, as .000005.
         const struct timeval old = {kWhen - 60, 5};
         // The purpose and time passed here are the old ones and appear in the OLD_ fields.
         // PURPOSE and TIME_CREATED still come from the circuit, which is already a general one.
         control_event_circuit_cannibalized(c, CIRCUIT_PURPOSE_C_INTRODUCING,
                                            &old);
       },
       [&] {
         return "650 CIRC_MINOR 9 CANNIBALIZED "
                "BUILD_FLAGS=IS_INTERNAL,NEED_CAPACITY PURPOSE=GENERAL " +
                created +
                " OLD_PURPOSE=HS_CLIENT_INTRO OLD_HS_STATE=HSCI_CONNECTING"
                " OLD_TIME_CREATED=2023-11-14T22:12:20.000005\r\n";
       }},
      {"new stream from a SOCKS client", "STREAM",
       [&] { control_event_stream_status(s, STREAM_EVENT_NEW, 0); },
       [&] {
         return "650 STREAM " + id_of(s) +
                " NEW 0 example.com:80 SOURCE_ADDR=127.0.0.1:5555 "
                "PURPOSE=USER " +
                stream_fields + "\r\n";
       }},
      {"resolve started by a local controller", "STREAM",
       [&] {
         control_event_stream_status(internal, STREAM_EVENT_NEW_RESOLVE, 0);
       },
       [&] {
         return "650 STREAM " + id_of(internal) +
                " NEWRESOLVE 0 example.com:80 PURPOSE=DNS_REQUEST " +
                stream_fields + "\r\n";
       }},
      {"remap from the exit; closing with a remote reason", "STREAM",
       [&] {
         // A remap names its source as EXIT and, unlike the NEW row, carries neither SOURCE_ADDR
         // nor PURPOSE.
         control_event_stream_status(s, STREAM_EVENT_REMAP,
                                     REMAP_STREAM_SOURCE_EXIT);
         // As with circuits, the remote flag moves DONE to REMOTE_REASON, and REASON becomes END.
         control_event_stream_status(
             s, STREAM_EVENT_CLOSED,
             END_STREAM_REASON_DONE | END_STREAM_REASON_FLAG_REMOTE);
         // The controller already heard this one.
         control_event_stream_status(
             s, STREAM_EVENT_CLOSED,
             END_STREAM_REASON_DONE |
                 END_STREAM_REASON_FLAG_ALREADY_SENT_CLOSED);
       },
       [&] {
         // Two lines for three calls: the close flagged as already sent must add nothing.
         return "650 STREAM " + id_of(s) +
                " REMAP 0 example.com:80 SOURCE=EXIT " + stream_fields +
                "\r\n650 STREAM " + id_of(s) +
                " CLOSED 0 example.com:80 REASON=END REMOTE_REASON=DONE " +
                stream_fields + "\r\n";
       }},
      {"link connected, then closed", "ORCONN",
       [&] {
         or_connection_t *c = orconn();
         control_event_or_conn_status(c, OR_CONN_EVENT_CONNECTED, 0);
         memset(c->identity_digest, 0xAB, sizeof(c->identity_digest));
         control_event_or_conn_status(c, OR_CONN_EVENT_CLOSED,
                                      END_OR_CONN_REASON_DONE);
       },
       [&] {
         // expected runs after raise, so back() is the link that this row has just created.
         // Calling it earlier would find an empty vector.
         const std::string id =
             std::to_string(orconns_.back()->base_.global_identifier);
         std::string hex;
         // The digest has 20 bytes of 0xAB, which makes 40 hex digits after the dollar sign.
         for (int i = 0; i < 20; ++i) hex += "AB";
         return "650 ORCONN 127.0.0.1:9001 CONNECTED ID=" + id +
                "\r\n650 ORCONN $" + hex +
                " CLOSED REASON=DONE ID=" + id + "\r\n";
       }},
  };
  for (const auto &r : rows)
    check(r);
}

// Covers the fields that depend on what a circuit is attached to: a service identity, a
// proof-of-work effort, or a multipath set that is either pending or linked.
TEST_F(ControlEventFormats, OnionAndMultipathCircuitsSayWhatTheyServe) {
  const std::string created = "TIME_CREATED=2023-11-14T22:13:20.123456";
  ed25519_keypair_t service;
  // The key is new in each run, so the onion address cannot be a literal and expected reads it
  // from the buffer filled below.
  ASSERT_EQ(0, ed25519_keypair_generate(&service, 0));
  char onion[HS_SERVICE_ADDR_BUFLEN];
  hs_build_address(&service.pubkey, HS_VERSION_THREE, onion);
  uint8_t nonce[CONFLUX_NONCE_LEN];
  // Bytes 0 to 15 are A0 to AF and the rest are FF. CONFLUX_ID shows the first 16 bytes alone, so
  // an FF in the output would mean that too much of the nonce was printed.
  for (size_t i = 0; i < sizeof(nonce); ++i)
    nonce[i] = uint8_t(i < 16 ? 0xA0 + i : 0xFF);
  const std::string id = "A0A1A2A3A4A5A6A7A8A9AAABACADAEAF";
  // A linked set of one leg, hung on a circuit only while its event is
  // raised.
  conflux_t set{};
  memcpy(set.nonce, nonce, sizeof(nonce));
  // The list holds a pointer to a leg on the stack. It is the list alone that needs freeing at the
  // end of the test.
  set.legs = smartlist_new();
  conflux_leg_t leg{};
  smartlist_add(set.legs, &leg);
  // Builds a linked circuit, points the shared leg at it and raises BUILT. The set and the leg are
  // reused, so each call overwrites the circuit and the round-trip time of the one before.
  const auto raise_linked = [&](uint32_t circ_id, uint64_t rtt) {
    origin_circuit_t *c = circuit(circ_id);
    c->base_.purpose = CIRCUIT_PURPOSE_CONFLUX_LINKED;
    leg.circ = &c->base_;
    leg.rtt_usec = rtt;
    c->base_.conflux = &set;
    control_event_circuit_status(c, CIRC_EVENT_BUILT, 0);
    // The set is a local variable and is gone when TearDown frees the circuits, so the circuit
    // must not keep pointing to it. Clearing it this early works because the event text is already
    // formed inside the call above, before delivery.
    c->base_.conflux = nullptr;
  };
  const format_row rows[] = {
      {"a service's rendezvous circuit names the service", "CIRC",
       [&] {
         origin_circuit_t *c = circuit(20);
         c->base_.purpose = CIRCUIT_PURPOSE_S_REND_ACTIVE;
         // The identity supplies REND_QUERY, while the purpose set above supplies HS_STATE. The
         // general circuit in a later row has neither field.
         c->hs_ident = hs_ident_circuit_new(&service.pubkey);
         control_event_circuit_status(c, CIRC_EVENT_BUILT, 0);
       },
       [&] {
         return "650 CIRC 20 BUILT PURPOSE=HS_SERVICE_REND "
                "HS_STATE=HSSR_JOINED REND_QUERY=" +
                std::string(onion) + " " + created + "\r\n";
       }},
      {"a rendezvous circuit answering a proof of work gives its effort",
       "CIRC",
       [&] {
         origin_circuit_t *c = circuit(25);
         c->base_.purpose = CIRCUIT_PURPOSE_S_CONNECT_REND_POINT;
         c->hs_ident = hs_ident_circuit_new(&service.pubkey);
         // The largest 32-bit unsigned value, 2^32 - 1. Formatting it as signed would print -1.
         // The previous row leaves the effort unset and expects no HS_POW field.
         c->hs_pow_effort = 4294967295u;
         control_event_circuit_status(c, CIRC_EVENT_LAUNCHED, 0);
       },
       [&] {
         return "650 CIRC 25 LAUNCHED PURPOSE=HS_SERVICE_REND "
                "HS_STATE=HSSR_CONNECTING REND_QUERY=" +
                std::string(onion) + " " + created +
                " HS_POW=v1,4294967295\r\n";
       }},
      {"a general circuit names none", "CIRC",
       [&] { control_event_circuit_status(circuit(21), CIRC_EVENT_BUILT, 0); },
       [&] {
         return "650 CIRC 21 BUILT PURPOSE=GENERAL " + created + "\r\n";
       }},
      {"a leg being linked names its set", "CIRC",
       [&] {
         origin_circuit_t *c = circuit(22);
         c->base_.purpose = CIRCUIT_PURPOSE_CONFLUX_UNLINKED;
         // A leg still being linked has no set yet and carries its own heap copy of the nonce. Its
         // event therefore gives CONFLUX_ID but no CONFLUX_RTT.
         c->base_.conflux_pending_nonce =
             static_cast<uint8_t *>(vek_memdup(nonce, sizeof(nonce)));
         control_event_circuit_status(c, CIRC_EVENT_BUILT, 0);
         // The row frees its copy and clears the pointer, so that nothing stale is left when the
         // circuit itself is freed.
         vek_free(c->base_.conflux_pending_nonce);
         c->base_.conflux_pending_nonce = nullptr;
       },
       [&] {
         return "650 CIRC 22 BUILT PURPOSE=CONFLUX_UNLINKED " + created +
                " CONFLUX_ID=" + id + "\r\n";
       }},
      {"a linked leg adds its round-trip time", "CIRC",
       [&] { raise_linked(23, 5123); },
       [&] {
         return "650 CIRC 23 BUILT PURPOSE=CONFLUX_LINKED " + created +
                " CONFLUX_ID=" + id + " CONFLUX_RTT=5123\r\n";
       }},
      {"a linked leg not yet measured", "CIRC", [&] { raise_linked(24, 0); },
       [&] {
         // A round-trip time of 0 means not measured, so the field is left out rather than printed
         // as CONFLUX_RTT=0.
         return "650 CIRC 24 BUILT PURPOSE=CONFLUX_LINKED " + created +
                " CONFLUX_ID=" + id + "\r\n";
       }},
  };
  for (const auto &r : rows)
    check(r);
  // Must wait until the rows have run, because raise_linked hands this list to the event code
  // through the set.
  smartlist_free(set.legs);
}

// A trusted source's skew is a status event and a bootstrap problem; an
// untrusted one only logs.
TEST_F(ControlEventFormats, ClockSkewFromATrustedSource) {
  // Bootstrap progress and its warning count outlive a single test. Starting afresh is what makes
  // PROGRESS=0 and COUNT=1 predictable.
  control_event_bootstrap_reset();
  // Raised before the first SETEVENTS, so this step's own event is not part of what the rows
  // receive.
  control_event_bootstrap(BOOTSTRAP_STATUS_STARTING, 0);
  const format_row rows[] = {
      {"trusted, with no connection", "STATUS_GENERAL STATUS_CLIENT",
       [] {
         // One call raises two events, the general status first and then the bootstrap problem.
         // With no connection to describe, HOSTID and HOSTADDR are both "?".
         clock_skew_warning(nullptr, -7200, 1, LD_GENERAL, "consensus",
                            "CONSENSUS");
       },
       [] {
         return std::string(
             "650 STATUS_GENERAL WARN CLOCK_SKEW SKEW=-7200 "
             "SOURCE=CONSENSUS\r\n"
             "650 STATUS_CLIENT WARN BOOTSTRAP PROGRESS=0 TAG=starting "
             "SUMMARY=\"Starting\" WARNING=\"Clock skew -7200 in consensus "
             "from CONSENSUS\" REASON=CLOCK_SKEW COUNT=1 "
             "RECOMMENDATION=warn HOSTID=\"?\" HOSTADDR=\"?\"\r\n");
       }},
      {"untrusted: nothing for controllers", "STATUS_GENERAL STATUS_CLIENT",
       [] {
         clock_skew_warning(nullptr, 7200, 0, LD_GENERAL, "NETINFO cell",
                            "OR");
       },
       [] { return std::string(); }},
  };
  for (const auto &r : rows)
    check(r);
  EXPECT_TRUE(logs.has(LOG_WARN, "Received consensus with skewed time"));
  // Leaves no progress or warning count behind for tests that run later in the same process.
  control_event_bootstrap_reset();
}

TEST_F(ControlEventFormats, DirectoryConfigurationAndStatusEvents) {
  char local[ISO_TIME_LEN + 1];
  // The first time in an ADDRMAP line is local, so it depends on the machine's time zone and is
  // computed here. EXPIRES is in UTC and can be a literal.
  format_local_iso_time(local, kWhen);
  routerstatus_t rs{};
  strcpy(rs.nickname, "relay1");
  config_line_t *changes = nullptr;
  config_line_append(&changes, "SocksPort", "9050");
  // An empty value is reported as the bare option name, 650-ExitNodes with no equals sign, which
  // tells it apart from a set option.
  config_line_append(&changes, "ExitNodes", "");
  circuit_build_times_t cbt;
  cbt.total_build_times = 10;
  cbt.timeout_ms = 60000;
  cbt.Xm = 1500;
  cbt.alpha = 1.5;
  cbt.close_ms = 120000;
  // Both rates come out as 0.250000: one timeout, and one close, over 3 + 1 = 4 circuits. Closed
  // circuits are not added to that total, since 1 in 5 would give 0.2.
  cbt.succeeded_count = 3;
  cbt.timeout_count = 1;
  cbt.closed_count = 1;
  const format_row rows[] = {
      {"permanent mapping", "ADDRMAP",
       [] {
         // An expiry of 0 gives NEVER and no EXPIRES field.
         control_event_address_mapped("a.example", "10.0.0.1", 0, nullptr, 0,
                                      0);
       },
       [] {
         return std::string(
             "650 ADDRMAP a.example 10.0.0.1 NEVER CACHED=\"NO\"\r\n");
       }},
      {"cached answer with an expiry", "ADDRMAP",
       [] {
         control_event_address_mapped("a.example", "10.0.0.1", kWhen, nullptr,
                                      1, 12);
       },
       [&] {
         return "650 ADDRMAP a.example 10.0.0.1 \"" + std::string(local) +
                "\" EXPIRES=\"2023-11-14 22:13:20\" CACHED=\"YES\" "
                "STREAMID=12\r\n";
       }},
      {"failed resolve", "ADDRMAP",
       [] {
         // The small expiry of 2 also gives NEVER instead of a date in 1970. The error text goes
         // in ahead of CACHED.
         control_event_address_mapped("b.example", "<error>", 2,
                                      "error=yes", 0, 0);
       },
       [] {
         return std::string("650 ADDRMAP b.example <error> NEVER error=yes "
                            "CACHED=\"NO\"\r\n");
       }},
      {"one consensus entry", "NS",
       [&] { control_event_networkstatus_changed_single(&rs); },
       [&] {
         // The entry comes from the GETINFO helper, so this row checks the event's framing and not
         // the content of the entry.
         std::string entry = take(networkstatus_getinfo_helper_single(&rs));
         std::string crlf;
         // The helper ends lines with a bare newline while the control protocol uses CRLF, so each
         // newline is widened here.
         for (char c : entry)
           crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
         // The plus sign opens a data block, which a line holding a single dot closes before the
         // final 650 OK.
         return "650+NS\r\n" + crlf + ".\r\n650 OK\r\n";
       }},
      {"an option set, one unset", "CONF_CHANGED",
       [&] { control_event_conf_changed(changes); },
       [] {
         return std::string(
             "650-CONF_CHANGED\r\n650-SocksPort=9050\r\n650-ExitNodes\r\n"
             "650 OK\r\n");
       }},
      {"timeouts reset", "BUILDTIMEOUT_SET",
       [&] {
         cbt_control_event_buildtimeout_set(&cbt,
                                            BUILDTIMEOUT_SET_EVENT_RESET);
       },
       [] {
         return std::string(
             "650 BUILDTIMEOUT_SET RESET TOTAL_TIMES=10 TIMEOUT_MS=60000 "
             "XM=1500 ALPHA=1.500000 CUTOFF_QUANTILE=1.000000 "
             "TIMEOUT_RATE=0.250000 CLOSE_MS=120000 CLOSE_RATE=0.250000\r\n");
       }},
      {"client status; a bad severity raises nothing", "STATUS_CLIENT",
       [] {
         control_event_client_status(LOG_NOTICE, "CIRCUIT_ESTABLISHED");
         // LOG_INFO is not a severity that status events accept, so the call logs a bug warning
         // and queues nothing.
         control_event_client_status(LOG_INFO, "NOT_SENT");
       },
       [] {
         return std::string(
             "650 STATUS_CLIENT NOTICE CIRCUIT_ESTABLISHED\r\n");
       }},
      {"guard unknown to the node list", "GUARD",
       [] {
         // The digest is 20 raw bytes, not hex. The temporary string lives until the call returns,
         // which is long enough because the text is formed inside it.
         control_event_guard("guard1", std::string(20, '\x01').c_str(), "UP");
       },
       [] {
         std::string hex;
         for (int i = 0; i < 20; ++i) hex += "01";
         return "650 GUARD ENTRY $" + hex + "~guard1 UP\r\n";
       }},
      {"transport launched", "TRANSPORT_LAUNCHED",
       [] {
         control_event_transport_launched("client", "obfs4", "127.0.0.1",
                                          4444);
       },
       [] {
         return std::string(
             "650 TRANSPORT_LAUNCHED client obfs4 127.0.0.1 4444\r\n");
       }},
  };
  for (const auto &r : rows)
    check(r);
  // The configuration row captures this list by reference, so it can be freed only after the loop.
  config_free_lines(changes);
  expect_bug_ = true;  // the bad severity is a bug warning
}

// One call of write_stream_target_to_buf: the first fields shape the stream, and expected is the
// text written, or null when the call must fail.
struct target_row {
  const char *name;
  const char *exit_name;  // chosen exit, or null
  bool onion;
  // The size the function is told. It must not exceed the 300 bytes of the real buffer in the
  // test.
  size_t buf_len;
  const char *expected;  // null: -1
};

TEST_F(ControlEventFormats, StreamTargets) {
  // A chosen exit wins over the onion suffix when both apply. In the last row example.com:80 has
  // 14 characters and needs 15 bytes with its terminator, so a size of 14 fails by exactly one.
  const target_row rows[] = {
      {"plain", nullptr, false, 300, "example.com:80"},
      {"chosen exit", "relay3", false, 300, "example.com.relay3.exit:80"},
      {"onion service", nullptr, true, 300, "example.com.onion:80"},
      {"a chosen exit is shown, never .onion", "relay3", true, 300,
       "example.com.relay3.exit:80"},
      {"too long for the buffer", nullptr, false, 14, nullptr},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    // A new stream for each row, because the exit name and the identity set below would otherwise
    // carry over.
    entry_connection_t *c = stream();
    if (r.exit_name)
      c->chosen_exit_name = vek_strdup(r.exit_name);
    if (r.onion) {
      const ed25519_public_key_t pk{};
      // The presence of an identity is what adds .onion. The name in front of it still comes from
      // the SOCKS request.
      c->edge_.hs_ident = hs_ident_edge_conn_new(&pk);
    }
    char buf[300];
    const int rv = write_stream_target_to_buf(c, buf, r.buf_len);
    if (r.expected) {
      EXPECT_EQ(0, rv);
      EXPECT_STREQ(r.expected, buf);
    } else {
      EXPECT_EQ(-1, rv);
    }
  }
  entry_connection_t *no_request = stream();
  socks_request_t *req = no_request->socks_request;
  // Detached for this one call, to show that a stream without a request gives -1 instead of being
  // dereferenced.
  no_request->socks_request = nullptr;
  char buf[64];
  EXPECT_EQ(-1, write_stream_target_to_buf(no_request, buf, sizeof(buf)));
  // Put back so that TearDown frees the stream with its request attached.
  no_request->socks_request = req;
}

TEST_F(ControlEventFormats, StreamFieldsQuoteCredentialsAndListIsolation) {
  entry_connection_t *c = stream();
  // With no flags the ISO_FIELDS key stays, followed by an empty list.
  c->isolation_flags = 0;
  EXPECT_EQ("CLIENT_PROTOCOL=SOCKS5 NYM_EPOCH=0 SESSION_GROUP=-1 ISO_FIELDS=",
            take(entry_connection_describe_status_for_controller(c)));
  // The space and the quote are deliberate: the name is sent as a quoted string with its inner
  // quote escaped. The length below counts the 5 raw bytes, without the escape.
  c->socks_request->username = vek_strdup("a b\"c");
  c->socks_request->username_len = 5;
  // One flag can give two names: ISO_SOCKSAUTH is listed as SOCKS_USERNAME,SOCKS_PASSWORD,
  // although no password is set here.
  c->isolation_flags = ISO_SOCKSAUTH | ISO_NYM_EPOCH;
  c->nym_epoch = 3;
  EXPECT_EQ(
      "SOCKS_USERNAME=\"a b\\\"c\" CLIENT_PROTOCOL=SOCKS5 NYM_EPOCH=3 "
      "SESSION_GROUP=-1 ISO_FIELDS=SOCKS_USERNAME,SOCKS_PASSWORD,NYM_EPOCH",
      take(entry_connection_describe_status_for_controller(c)));
}
