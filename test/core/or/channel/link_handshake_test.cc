// The link handshake between two OR connections of this process, and
// against a scripted peer that changes or replaces the cells of one side:
// who sends what in which order, the identities each side learns, and
// every rejection with its reason.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/or/channel/cell_st.h"
#include "core/or/channel/channel.h"
#include "core/or/channel/channel_st.h"
#include "core/or/channel/channeltls.h"
#include "core/or/channel/connection_or.h"
#include "core/or/channel/or_connection_st.h"
#include "core/or/channel/or_handshake_state_st.h"
#include "feature/control/control_bootstrap.h"
#include "feature/relay/router.h"
#include "feature/relay/routerkeys.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "support/link_pair.h"
#include "support/log_capture.h"
#include "support/relay_keys_env.h"

namespace {

using namespace std::string_literals;

// Reducing cells to their command numbers lets a test compare a whole flight with one vector. A
// missing, extra or misplaced cell then fails, and both sequences are printed.
std::vector<int> commands(const std::vector<wire_cell_t> &cells) {
  std::vector<int> out;
  for (const wire_cell_t &c : cells)
    out.push_back(c.command);
  return out;
}

// Writes cells back to wire bytes, the counterpart of split_cells. WIDE applies from the second
// cell on, because the first is taken to be VERSIONS, which goes out before a version is agreed
// and so always has a 2-byte circuit id. A lone later cell passed here would therefore be written
// narrow.
std::string join(const std::vector<wire_cell_t> &cells, bool wide) {
  std::string out;
  for (size_t i = 0; i < cells.size(); ++i) {
    const wire_cell_t &c = cells[i];
    const bool w = wide && i > 0;
    // VERSIONS (7) and commands from 128 up carry a length field. The others have a fixed size and
    // no length.
    if (c.command == 7 || c.command >= 128) {
      out += var_cell_wire(c.command, c.payload, w, c.circ_id);
    } else {
      // An empty variable cell ends in its two zero length bytes. Cutting them leaves just the
      // circuit id and command that a fixed cell starts with. Nothing pads the payload here, so it
      // must already have its full 509 bytes.
      std::string fixed = var_cell_wire(c.command, "", w, c.circ_id);
      out += fixed.substr(0, fixed.size() - 2) + c.payload;
    }
  }
  return out;
}

// Fixture for links whose two ends both live in this process and share one set of relay keys. That
// is why our_rsa and the master key serve both as the identity to expect and as the identity to
// find on either side.
class LinkHandshake : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(env.ok());
    ASSERT_TRUE(link.ok());
    crypto_pk_get_digest(get_server_identity_key(),
                         reinterpret_cast<char *>(our_rsa));
  }
  // This process stops being a relay: its links are a client's.
  void be_client() { env.options()->ORPort_set = 0; }
  // The initiator starts, expecting our own identities.
  void start() { link.start(our_rsa, get_master_identity_key()); }
  // The connection state and the close mark are separate fields, so both are checked: a link
  // counts as open only if nothing has scheduled its closing.
  bool open(or_connection_t *conn) {
    return conn->base_.state == OR_CONN_STATE_OPEN &&
           !conn->base_.marked_for_close;
  }
  // The responder's first flight of cells (after the initiator's VERSIONS).
  std::vector<wire_cell_t> responder_flight() {
    // The flight is taken, not delivered, so the fixture's initiator still waits for it and a test
    // can alter the cells first. The result is VERSIONS, CERTS, AUTH_CHALLENGE and NETINFO, at
    // indexes 0 to 3. Most tests replay these cells into a new link_pair.
    start();
    link.deliver(link.initiator);
    return split_cells(link.take(link.responder), true);
  }

  // Members are constructed in this order and destroyed in reverse, so the keys and options exist
  // before the link is built and outlast it.
  relay_keys_env env;
  link_pair link;
  uint8_t our_rsa[DIGEST_LEN];
};

TEST_F(LinkHandshake, TwoRelaysOpenOnVersionFiveKnowingEachOther) {
  start();
  link.deliver(link.initiator);  // VERSIONS
  const std::string r_out = link.deliver(link.responder);
  EXPECT_EQ((std::vector<int>{7, 129, 130, 8}),
            commands(split_cells(r_out, true)));
  // The initiator sent CERTS after VERSIONS, then AUTHENTICATE and NETINFO.
  const std::string i_out = link.deliver(link.initiator);
  // split_cells expects a narrow first cell, but the initiator's VERSIONS was already delivered
  // above. The five bytes prepended are an empty VERSIONS (circuit id 0, command 7, length 0),
  // which keeps the wide cells after it aligned. It is erased again before comparing.
  std::vector<wire_cell_t> i_cells = split_cells("\0\0\7\0\0"s + i_out, true);
  i_cells.erase(i_cells.begin());
  EXPECT_EQ((std::vector<int>{129, 131, 8}), commands(i_cells));
  link.run();
  // Both ends run on the same keys, so the same expectations hold for each: the peer it learned is
  // ourselves, and it is a relay, not a client.
  for (or_connection_t *conn : {link.initiator, link.responder}) {
    SCOPED_TRACE(conn == link.initiator ? "initiator" : "responder");
    EXPECT_TRUE(open(conn));
    EXPECT_EQ(5, conn->link_proto);
    EXPECT_TRUE(conn->wide_circ_ids);
    EXPECT_EQ(nullptr, conn->handshake_state) << "freed when open";
    channel_t *chan = channel_tls_to_base(conn->chan);
    EXPECT_EQ(CHANNEL_STATE_OPEN, chan->state);
    EXPECT_EQ(0, memcmp(our_rsa, chan->identity_digest, DIGEST_LEN));
    EXPECT_TRUE(ed25519_pubkey_eq(get_master_identity_key(),
                                  &chan->ed25519_identity));
    EXPECT_FALSE(channel_is_client(chan));
    EXPECT_TRUE(chan->padding_negotiated);
  }
}

TEST_F(LinkHandshake, AClientSendsNoCertsAndStaysAnonymous) {
  // The options must change before the link starts, since they decide during the handshake whether
  // this side presents certificates.
  be_client();
  start();
  link.deliver(link.initiator);
  link.deliver(link.responder);
  // Right after the responder's CERTS: only NETINFO.
  const std::string i_out = link.deliver(link.initiator);
  // One wide fixed cell is 4 bytes of circuit id, 1 of command and 509 of body, 514 in all. Offset
  // 4 is thus the command and offsets 5 to 8 are the NETINFO timestamp. No VERSIONS has to be
  // prepended, as single bytes are read directly.
  ASSERT_EQ(514u, i_out.size());
  EXPECT_EQ(8, i_out[4]);
  EXPECT_EQ(std::string(4, '\0'), i_out.substr(5, 4)) << "no clock";
  log_capture logs;
  link.run();
  EXPECT_FALSE(logs.has("skewed time")) << "a client's clock is not judged";
  EXPECT_TRUE(open(link.initiator));
  EXPECT_TRUE(open(link.responder));
  channel_t *r = channel_tls_to_base(link.rchan);
  EXPECT_TRUE(channel_is_client(r));
  EXPECT_EQ(std::string(DIGEST_LEN, '\0'),
            std::string(r->identity_digest, DIGEST_LEN));
  // Authentication is one-sided here: the client has still verified the relay it dialled, although
  // the relay learned nothing about the client.
  EXPECT_EQ(0, memcmp(our_rsa, channel_tls_to_base(link.ichan)->identity_digest,
                      DIGEST_LEN));
}

// The bootstrap tracker, which hears of the link through its state
// messages, releases held-back directory progress after reporting the
// handshake phase; the link code itself reports nothing.
TEST_F(LinkHandshake, OpeningALinkLeavesHeldBackProgressToTheTracker) {
  be_client();
  // Bootstrap progress is state of the whole process, not of the link, so it is reset before the
  // test and again at its end to keep other tests from seeing it.
  control_event_bootstrap_reset();
  control_event_bootstrap(BOOTSTRAP_STATUS_STARTING, 0);
  control_event_boot_dir(BOOTSTRAP_STATUS_LOADING_STATUS, 0);
  // Capturing starts after the directory progress was reported, so the check below covers just the
  // messages logged while the link opens.
  log_capture logs;
  start();
  link.run();
  // Both ends must really be open, or the absence of the 30% message would prove nothing.
  ASSERT_TRUE(open(link.initiator));
  ASSERT_TRUE(open(link.responder));
  EXPECT_FALSE(logs.has("Bootstrapped 30%")) << logs.dump();
  control_event_bootstrap_reset();
}

TEST_F(LinkHandshake, VersionsAgreeOnTheHighestCommonOne) {
  // Each payload is a list of 2-byte big-endian versions. For example, 2, 4, 6 settles on 4: 6 is
  // higher but not on our list. The pair 1, 2 shares nothing with us, and three bytes cannot be a
  // list of pairs at all. Explicit lengths are needed because the strings contain zero bytes.
  struct row {
    const char *name;
    std::string payload;
    int version;  // 0: closed
    const char *logged;
  } rows[] = {
      {"two, four and six", std::string("\0\2\0\4\0\6", 6), 4, nullptr},
      {"three only", std::string("\0\3", 2), 3, nullptr},
      {"one and two", std::string("\0\1\0\2", 4), 0,
       "Couldn't find a version in common between my version list and the "
       "list in the VERSIONS cell; closing connection."},
      {"odd length", std::string("\0\3\0", 3), 0,
       "Received a VERSION cell with odd payload length 3; closing "
       "connection."},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    // A connection settles its version once, so each row needs its own pair. The initiator is
    // never started; the responder gets the scripted VERSIONS directly.
    link_pair fresh;
    log_capture logs;
    fresh.give(fresh.responder, var_cell_wire(7, r.payload, false));
    or_connection_t *conn = fresh.responder;
    if (r.logged) {
      EXPECT_TRUE(logs.has(r.logged));
    }
    EXPECT_EQ(r.version == 0, bool(conn->base_.marked_for_close));
    if (!r.version)
      continue;
    EXPECT_EQ(r.version, conn->link_proto);
    // Version 4 is where circuit ids grow from 2 to 4 bytes, so the rows for 3 and 4 sit on either
    // side of that boundary.
    EXPECT_EQ(r.version >= 4, bool(conn->wide_circ_ids));
    // Our VERSIONS is narrow, the rest follows the version.
    const std::vector<wire_cell_t> out =
        split_cells(fresh.take(conn), r.version >= 4);
    EXPECT_EQ((std::vector<int>{7, 129, 130, 8}), commands(out));
    // A second VERSIONS is dropped and the link stays.
    fresh.give(conn, var_cell_wire(7, std::string("\0\5", 2),
                                   r.version >= 4));
    // The repeat must be framed with the width already agreed, otherwise the responder would read
    // its header at the wrong offsets and never recognise the command.
    EXPECT_TRUE(logs.has("Received a VERSIONS cell on a connection with its "
                         "version already set to"));
    EXPECT_FALSE(conn->base_.marked_for_close);
  }
}

// ---- CERTS from a scripted responder --------------------------------------

// The body of the certificate of TYPE in the CERTS body CERTS.
std::string cert_body(const std::string &certs, uint8_t type) {
  // A CERTS body is a count byte, then for each certificate a type byte, a 2-byte big-endian
  // length and the body. The walk checks no bounds, so it is meant for CERTS that our own side
  // produced. The first match wins, and a type that is absent gives the same empty string as an
  // empty body.
  for (size_t pos = 1, i = 0; i < uint8_t(certs[0]); ++i) {
    // The casts to uint8_t matter where char is signed: a length byte of 0xC8 would otherwise
    // become -56 instead of 200. With bytes 2 and 16 the length is 2 * 256 + 16 = 528.
    const size_t len =
        size_t(uint8_t(certs[pos + 1])) << 8 | uint8_t(certs[pos + 2]);
    if (uint8_t(certs[pos]) == type)
      return certs.substr(pos + 3, len);
    pos += 3 + len;
  }
  return "";
}

// The RSA-to-Ed25519 cross-certificate of CERTS with a signature of no
// bytes: its key (32 bytes), its expiry (4) and a zero length.
std::string cross_without_signature(const std::string &certs) {
  return cert_body(certs, 7).substr(0, 36) + std::string(1, '\0');
}

TEST_F(LinkHandshake, CertsFromTheResponderAreJudged) {
  const std::vector<wire_cell_t> flight = responder_flight();
  ASSERT_EQ(4u, flight.size());
  const std::string good = flight[1].payload;
  // CERTS with one more certificate of TYPE and BODY in front.
  auto with_extra = [&](uint8_t type, const std::string &body) {
    // The count has to grow with the added entry, or the parser would stop one short and leave out
    // the last genuine certificate. The extra goes directly after the count, so it is met before
    // the real one of the same type.
    std::string p = good;
    p[0] = char(uint8_t(p[0]) + 1);
    return p.substr(0, 1) + char(type) + char(body.size() >> 8) +
           char(body.size()) + body + p.substr(1);
  };
  // The identity certificate: the second entry, after type 1.
  const size_t len1 = size_t(uint8_t(good[2])) << 8 | uint8_t(good[3]);
  // The first entry starts after the count byte and takes 3 header bytes plus its body. With a
  // first certificate of 500 bytes the second entry starts at 504, and its own body at 507.
  const size_t at2 = 1 + 3 + len1;
  const size_t len2 =
      size_t(uint8_t(good[at2 + 1])) << 8 | uint8_t(good[at2 + 2]);
  const std::string id_cert = good.substr(at2 + 3, len2);
  // CERTS with the body of its certificate of TYPE replaced by BODY.
  auto with_body = [&](uint8_t type, const std::string &body) {
    // The count and the order of entries stay as they were; just the matching body and its length
    // change.
    std::string p = good.substr(0, 1);
    for (size_t pos = 1, i = 0; i < uint8_t(good[0]); ++i) {
      const size_t len =
          size_t(uint8_t(good[pos + 1])) << 8 | uint8_t(good[pos + 2]);
      const std::string b =
          uint8_t(good[pos]) == type ? body : good.substr(pos + 3, len);
      p += good.substr(pos, 1) + char(b.size() >> 8) + char(b.size()) + b;
      // The step uses the original length, because pos walks the unmodified body. Using the
      // replacement's size would lose the entry boundaries.
      pos += 3 + len;
    }
    return p;
  };
  // The malformed rows fail at different depths. An empty payload lacks even the count byte;
  // "\5\1" announces five entries but holds one more byte, so parsing fails; a count of zero
  // parses well and fails later for want of a chain.
  struct row {
    const char *name;
    std::string payload;
    uint32_t circ_id;
    const char *rejected;  // null: accepted
  } rows[] = {
      {"as sent", good, 0, nullptr},
      {"an unknown type", with_extra(9, "later"), 0, nullptr},
      {"an undecodable one", with_extra(3, "not DER"), 0, nullptr},
      {"an empty link certificate besides the real one", with_extra(1, ""),
       0, nullptr},
      {"an empty Ed25519 certificate besides the real one",
       with_extra(4, ""), 0, nullptr},
      // The Ed25519 chain binds the TLS certificate itself.
      {"an empty link certificate in place of the real one",
       with_body(1, ""), 0, nullptr},
      {"only an empty identity certificate", with_body(2, ""), 0,
       "Invalid certificate chain!"},
      {"an empty cross-certificate", with_body(7, ""), 0,
       "Invalid certificate chain!"},
      {"a cross-certificate without its signature",
       with_body(7, cross_without_signature(good)), 0,
       "Invalid certificate chain!"},
      {"no certificates", std::string(1, '\0'), 0, "Invalid certificate chain!"},
      {"two identity certificates", with_extra(2, id_cert), 0,
       "Duplicate x509 certificate"},
      {"empty", "", 0, "It had no body"},
      {"a circuit id", good, 7, "It had a nonzero circuit ID"},
      {"garbage", "\5\1", 0, "It couldn't be parsed."},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    link_pair fresh;
    fresh.start(our_rsa, get_master_identity_key());
    // The initiator's VERSIONS is thrown away, since the script plays the responder from here on.
    fresh.take(fresh.initiator);
    log_capture logs;
    // VERSIONS goes first in the same bytes, so the initiator has settled on wide circuit ids by
    // the time it reads the CERTS cell.
    fresh.give(fresh.initiator, join({flight[0]}, true) +
                                    var_cell_wire(129, r.payload, true,
                                                  r.circ_id));
    const or_handshake_state_t *hs = fresh.initiator->handshake_state;
    if (r.rejected) {
      EXPECT_TRUE(fresh.initiator->base_.marked_for_close);
      EXPECT_TRUE(logs.has(std::string("Received a bad CERTS cell on ") ))
          << r.rejected;
      EXPECT_TRUE(logs.has(r.rejected));
    } else {
      EXPECT_FALSE(fresh.initiator->base_.marked_for_close);
      // No NETINFO was given, so the link is not open yet and its handshake state can still be
      // inspected.
      ASSERT_NE(nullptr, hs);
      EXPECT_TRUE(hs->authenticated);
      EXPECT_TRUE(hs->authenticated_ed25519);
      // A second one is refused.
      fresh.give(fresh.initiator, var_cell_wire(129, good, true));
      EXPECT_TRUE(logs.has("We already got one"));
    }
  }
}

// What a stranger can send a relay: CERTS with certificates of no bytes.
// Each is skipped as undecodable, the chain then fails, and only this link
// closes.
TEST_F(LinkHandshake, EmptyCertificatesFromAStrangerCloseOnlyTheLink) {
  // Each entry is a type byte followed by a length of zero, so nothing follows the header.
  const std::string entry1("\1\0\0", 3), entry2("\2\0\0", 3),
      entry7("\7\0\0", 3);
  struct row {
    const char *name;
    std::string payload;
  } rows[] = {
      {"link and identity certificates", "\2" + entry1 + entry2},
      {"an identity certificate and a cross-certificate",
       "\2" + entry2 + entry7},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    link_pair fresh;
    fresh.start(our_rsa, get_master_identity_key());
    // Delivering VERSIONS settles the version first, which is why the CERTS cell below is sent
    // wide.
    fresh.deliver(fresh.initiator);  // the responder is handshaking
    log_capture logs;
    fresh.give(fresh.responder, var_cell_wire(129, r.payload, true));
    EXPECT_TRUE(fresh.responder->base_.marked_for_close);
    EXPECT_TRUE(logs.has("Received undecodable certificate in CERTS cell"));
    EXPECT_TRUE(logs.has("Received a bad CERTS cell on "));
    EXPECT_TRUE(logs.has("Invalid certificate chain!"));
    EXPECT_FALSE(open(fresh.initiator));
  }
}

// The entries of the CERTS body CERTS whose types are in KEEP.
std::string certs_only(const std::string &certs, std::vector<int> keep) {
  // Whole entries are copied, header included and in their original order, then the count is
  // rebuilt from those kept. Duplicates of a kept type all stay.
  std::string entries;
  int n = 0;
  for (size_t pos = 1, i = 0; i < uint8_t(certs[0]); ++i) {
    const size_t len = size_t(uint8_t(certs[pos + 1])) << 8 |
                       uint8_t(certs[pos + 2]);
    if (std::find(keep.begin(), keep.end(), uint8_t(certs[pos])) !=
        keep.end()) {
      entries += certs.substr(pos, 3 + len);
      ++n;
    }
    pos += 3 + len;
  }
  return char(n) + entries;
}

TEST_F(LinkHandshake, AResponderWithoutEd25519IdentityServesOnlyClients) {
  // The flight is recorded while this process is still a relay, so both rounds replay the same
  // cells and differ just in the role of the side that dials.
  std::vector<wire_cell_t> flight = responder_flight();
  // Types 1 and 2 are the RSA link and identity certificates. Without the others there is no
  // Ed25519 chain, but the RSA chain still holds.
  flight[1].payload = certs_only(flight[1].payload, {1, 2});
  for (bool relay : {true, false}) {
    SCOPED_TRACE(relay ? "a relay dials" : "a client dials");
    env.options()->ORPort_set = relay;
    link_pair fresh;
    // No Ed25519 identity is expected. Naming one would have the link refused for a mismatched
    // identity before the case under test is reached.
    fresh.start(our_rsa, nullptr);
    fresh.take(fresh.initiator);
    log_capture logs;
    fresh.give(fresh.initiator, join(flight, true));
    EXPECT_TRUE(logs.has("Got some good certificates on"));
    // A relay answers the AUTH_CHALLENGE, and its authenticator has to name the peer's Ed25519
    // identity, so it cannot be built and the link closes. A client never authenticates, so the
    // same flight opens its link.
    if (relay) {
      EXPECT_TRUE(fresh.initiator->base_.marked_for_close);
      EXPECT_TRUE(logs.has("Ed authenticate without Ed ID cert from peer."));
      EXPECT_TRUE(logs.has("Unable to compute authenticate cell!"));
      EXPECT_TRUE(logs.has("Couldn't send authenticate cell"));
    } else {
      EXPECT_TRUE(open(fresh.initiator));
      EXPECT_TRUE(ed25519_public_key_is_zero(
          &channel_tls_to_base(fresh.ichan)->ed25519_identity));
    }
  }
}

TEST_F(LinkHandshake, ARelayDialledUnderAnotherIdentityIsRefused) {
  const std::vector<wire_cell_t> flight = responder_flight();
  link_pair fresh;
  uint8_t wrong[DIGEST_LEN];
  memset(wrong, 0xCC, sizeof(wrong));
  fresh.start(wrong, nullptr);
  fresh.take(fresh.initiator);
  log_capture logs;
  // VERSIONS and CERTS are enough: the identity is compared as soon as the certificates check out,
  // without waiting for AUTH_CHALLENGE or NETINFO.
  fresh.give(fresh.initiator, join({flight[0], flight[1]}, true));
  EXPECT_TRUE(fresh.initiator->base_.marked_for_close);
  EXPECT_TRUE(logs.has("RSA + ed25519 identity keys were not as expected"));
  EXPECT_TRUE(logs.has("Problem setting or checking peer id"));
}

// ---- AUTH_CHALLENGE and AUTHENTICATE ---------------------------------------

TEST_F(LinkHandshake, AChallengeWithoutOurMethodGetsNetinfoOnly) {
  std::vector<wire_cell_t> flight = responder_flight();
  ASSERT_EQ(130, flight[2].command);
  // The body is a 32-byte challenge, a 2-byte count of methods and 2 bytes for each method. This
  // keeps the challenge and offers a single method, number 1.
  flight[2].payload = flight[2].payload.substr(0, 32) + std::string("\0\1\0\1", 4);
  log_capture logs;
  link.give(link.initiator, join(flight, true));
  std::vector<wire_cell_t> out =
      split_cells("\0\0\7\0\0"s + link.take(link.initiator), true);
  out.erase(out.begin());
  // CERTS still goes out, but no AUTHENTICATE (131) follows it. The link opens all the same, as
  // the responder accepts peers that do not prove who they are.
  EXPECT_EQ((std::vector<int>{129, 8}), commands(out));
  EXPECT_TRUE(logs.has("but we don't know any of its authentication types. "
                       "Not authenticating."));
  EXPECT_TRUE(open(link.initiator));
}

TEST_F(LinkHandshake, AuthChallengeOutOfPlaceIsRefused) {
  const std::vector<wire_cell_t> flight = responder_flight();
  const std::string challenge = flight[2].payload;
  // Each row breaks one condition and leaves the rest in order, so the logged reason identifies
  // the check that fired. Cutting the challenge at 33 bytes leaves the 32 random bytes and half of
  // the method count.
  struct row {
    const char *name;
    bool to_responder;  // else to the initiator
    bool after_certs;
    std::string payload;
    uint32_t circ_id;
    const char *rejected;
  } rows[] = {
      {"to the side that accepted", true, false, challenge, 0,
       "We didn't originate this connection"},
      {"before CERTS", false, false, challenge, 0,
       "We haven't gotten a CERTS cell yet"},
      {"with a circuit id", false, true, challenge, 9,
       "It had a nonzero circuit ID"},
      {"not well-formed", false, true, challenge.substr(0, 33), 0,
       "It was not well-formed."},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    link_pair fresh;
    fresh.start(our_rsa, get_master_identity_key());
    or_connection_t *to = r.to_responder ? fresh.responder : fresh.initiator;
    // The responder only needs the initiator's VERSIONS to be handshaking. The initiator instead
    // gets scripted cells, with or without CERTS, to put it just before or just after the point
    // where a challenge is acceptable.
    if (r.to_responder) {
      fresh.deliver(fresh.initiator);  // the responder is handshaking
    } else {
      fresh.take(fresh.initiator);
      fresh.give(to, join(r.after_certs ? std::vector<wire_cell_t>{flight[0],
                                                                   flight[1]}
                                        : std::vector<wire_cell_t>{flight[0]},
                          true));
    }
    log_capture logs;
    fresh.give(to, var_cell_wire(130, r.payload, true, r.circ_id));
    EXPECT_TRUE(to->base_.marked_for_close);
    EXPECT_TRUE(logs.has("Received a bad AUTH_CHALLENGE cell on"));
    EXPECT_TRUE(logs.has(r.rejected));
  }
}

// The initiator's CERTS, AUTHENTICATE and NETINFO, written after a full
// flight from the responder.
std::vector<wire_cell_t> initiator_reply(link_pair &link) {
  // The caller must already have delivered the initiator's VERSIONS, or the responder has no
  // flight to send. The reply is taken and not delivered, so the responder sees nothing of it
  // until the test hands it over, possibly changed.
  link.deliver(link.responder);
  std::vector<wire_cell_t> out =
      split_cells("\0\0\7\0\0"s + link.take(link.initiator), true);
  out.erase(out.begin());
  return out;
}

TEST_F(LinkHandshake, AuthenticateIsJudgedByTheResponder) {
  // The payload is a 2-byte method, a 2-byte length and the authenticator. Octal 340 is 224, so
  // that row is consistent but too short, while cutting to 300 bytes leaves a length that promises
  // more than is there. The slog starts at 4 + 8 + 4 * 32 = 140, after the header, the type tag
  // and four 32-byte hashes. Changing it spoils the signature too, yet the field mismatch is what
  // gets reported.
  struct row {
    const char *name;
    std::function<void(std::string &)> change;
    const char *rejected;  // null: accepted
  } rows[] = {
      {"as signed (its random part is its own)", [](std::string &) {},
       nullptr},
      {"224 bytes",
       [](std::string &p) { p = std::string("\0\3\0\340", 4) + p.substr(4, 224); },
       "Authenticator was too short"},
      {"one slog byte changed", [](std::string &p) { p[4 + 8 + 4 * 32] ^= 1; },
       "Some field in the AUTHENTICATE cell body was not as expected"},
      {"a bad signature", [](std::string &p) { p[p.size() - 1] ^= 1; },
       "Ed25519 signature wasn't valid."},
      {"truncated", [](std::string &p) { p.resize(300); },
       "Authenticator was truncated"},
      {"method 1", [](std::string &p) { p[1] = 1; },
       "Authenticator type was not recognized"},
      {"no header", [](std::string &p) { p = "\0\3"; },
       "Cell was way too short"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    link_pair fresh;
    fresh.start(our_rsa, get_master_identity_key());
    fresh.deliver(fresh.initiator);
    std::vector<wire_cell_t> reply = initiator_reply(fresh);
    ASSERT_EQ((std::vector<int>{129, 131, 8}), commands(reply));
    r.change(reply[1].payload);
    log_capture logs;
    // The empty VERSIONS is there to make join write the real cells wide, and its five bytes are
    // cut off again because the responder already has one. CERTS must precede AUTHENTICATE, which
    // is checked against it. NETINFO is held back so that the handshake state survives for the
    // checks below.
    fresh.give(fresh.responder,
               join({{7, 0, ""}, reply[0], reply[1]}, true).substr(5));
    const or_handshake_state_t *hs = fresh.responder->handshake_state;
    if (r.rejected) {
      EXPECT_TRUE(fresh.responder->base_.marked_for_close);
      EXPECT_TRUE(logs.has("Received a bad AUTHENTICATE cell on"));
      EXPECT_TRUE(logs.has(r.rejected));
      continue;
    }
    ASSERT_NE(nullptr, hs);
    EXPECT_TRUE(hs->authenticated);
    EXPECT_TRUE(hs->received_authenticate);
    // The transcript of received cells serves to check the authenticator, so recording stops once
    // that has been accepted.
    EXPECT_FALSE(hs->record_received_cells);
    EXPECT_EQ(0, memcmp(our_rsa, hs->authenticated_rsa_peer_id, DIGEST_LEN));
    EXPECT_TRUE(ed25519_pubkey_eq(get_master_identity_key(),
                                  &hs->authenticated_ed25519_peer_id));
  }
}

TEST_F(LinkHandshake, AuthenticateOnALinkWeDialledIsRefused) {
  std::vector<wire_cell_t> flight = responder_flight();
  link.give(link.initiator, join({flight[0], flight[1]}, true));
  log_capture logs;
  // The filler is as long as a real authenticator, 4 header bytes and 352 of body, but its content
  // is meaningless. The reason logged is the direction of the link, so the role is judged before
  // the content.
  link.give(link.initiator,
            var_cell_wire(131, std::string(4 + 352, '\1'), true));
  EXPECT_TRUE(link.initiator->base_.marked_for_close);
  EXPECT_TRUE(logs.has("We originated this connection"));
}

// ---- NETINFO ----------------------------------------------------------------

// NETINFO body: TIMESTAMP, the peer's view of our address (type, bytes)
// and our own addresses.
std::string netinfo_body(uint32_t timestamp, const std::string &other,
                         const std::vector<std::string> &mine) {
  std::string p;
  // The timestamp is written big-endian; each conversion to char keeps just the low 8 bits of the
  // shifted value.
  for (int shift : {24, 16, 8, 0})
    p += char(timestamp >> shift);
  p += other;
  p += char(mine.size());
  for (const std::string &a : mine)
    p += a;
  // The body is padded to the full fixed cell size here because join adds no padding of its own.
  p.resize(509, '\0');
  return p;
}
// Where the initiator dialled the responder (its connection's address),
// and the initiator's address as the responder sees it.
const std::string kResponderAddr("\4\4\xc0\0\2\1", 6);  // 192.0.2.1
const std::string kV4Us("\4\4\xc0\0\2\2", 6);          // 192.0.2.2

TEST_F(LinkHandshake, NetinfoFromTheResponder) {
  const uint32_t now = uint32_t(time(nullptr));
  // The limit lies between 3600 seconds, which is tolerated, and 3601, which is logged; neither
  // stops the link from opening. The clock is judged only soon after our VERSIONS, so 7200 seconds
  // pass unremarked at an age of 180. An own address of unknown type 5 is skipped and the next one
  // still counts, whereas type 4 with octal 20, or 16, bytes makes the whole cell unparsable.
  struct row {
    const char *name;
    std::string body;
    bool opens;
    bool canonical;
    const char *logged;
    const char *not_logged;
    time_t versions_age = 0;  // how long ago our VERSIONS went out
  } rows[] = {
      {"a skewed clock long after our VERSIONS",
       netinfo_body(now - 7200, kV4Us, {}), true, false, nullptr,
       "skewed time", 180},
      {"a clock 3601 seconds behind",
       netinfo_body(now - 3601, kV4Us, {}), true, false,
       "Received NETINFO cell with skewed time", nullptr},
      {"a clock 3600 seconds behind",
       netinfo_body(now - 3600, kV4Us, {}), true, false, nullptr,
       "skewed time"},
      {"canonical by the second address after a bad one",
       netinfo_body(now, kV4Us, {std::string("\5\4\1\2\3\4", 6),
                                 kResponderAddr}),
       true, true, "Bad address in netinfo cell; Skipping.", nullptr},
      {"an IPv4 address of 16 bytes",
       netinfo_body(now, std::string("\4\20", 2) + std::string(16, '\1'), {}),
       false, false, "Failed to parse NETINFO cell - closing connection.",
       nullptr},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    // The skew is read against the clock's whole seconds: a row whose
    // NETINFO was dated in one second and read in the next is one second
    // off its boundary, and is run again (a starved machine may tick
    // once, not every time).
    for (int attempt = 0;; ++attempt) {
      ASSERT_LT(attempt, 5) << "the clock ticked during every attempt";
      link_pair fresh;
      fresh.start(our_rsa, get_master_identity_key());
      fresh.deliver(fresh.initiator);
      std::vector<wire_cell_t> flight =
          split_cells(fresh.take(fresh.responder), true);
      ASSERT_EQ(8, flight[3].command);
      // Moving the send time back stands in for waiting. It must happen before NETINFO is given,
      // both because the age is read then and because the handshake state is freed when the link
      // opens.
      fresh.initiator->handshake_state->sent_versions_at -= r.versions_age;
      // The certificates first: their checks take the longest.
      const size_t head = join({flight[0], flight[1], flight[2]}, true).size();
      // The flight is encoded whole and cut at HEAD, since joining NETINFO alone would write it
      // narrow as a first cell. HEAD stays valid for the second half because just the last cell
      // changes.
      fresh.give(fresh.initiator, join(flight, true).substr(0, head));
      // The rows' times were taken at NOW: the body is moved forward to
      // the second it is sent in.
      std::string body = r.body;
      const uint32_t dated = uint32_t(uint8_t(body[0])) << 24 |
                             uint32_t(uint8_t(body[1])) << 16 |
                             uint32_t(uint8_t(body[2])) << 8 |
                             uint32_t(uint8_t(body[3]));
      const time_t sent_at = time(nullptr);
      // Shifting by the seconds elapsed keeps the intended skew. With NOW at 10000 the 3601 row is
      // dated 6399; sent at 10002 it becomes 6401, still 3601 behind.
      const uint32_t redated = dated + (uint32_t(sent_at) - now);
      for (int i = 0; i < 4; ++i)
        body[i] = char(redated >> (24 - 8 * i));
      flight[3].payload = body;
      log_capture logs;
      fresh.give(fresh.initiator, join(flight, true).substr(head));
      // This comes before the expectations, so an attempt that straddled a tick is dropped without
      // recording a failure.
      if (time(nullptr) != sent_at)
        continue;
      EXPECT_EQ(r.opens, open(fresh.initiator));
      EXPECT_EQ(r.canonical, bool(fresh.initiator->is_canonical));
      if (r.logged) {
        EXPECT_TRUE(logs.has(r.logged)) << r.logged;
      }
      if (r.not_logged) {
        EXPECT_FALSE(logs.has(r.not_logged)) << r.not_logged;
      }
      break;
    }
  }
}

TEST_F(LinkHandshake, NetinfoBeforeTheServerProvedItselfCloses) {
  const std::vector<wire_cell_t> flight = responder_flight();
  log_capture logs;
  link_pair fresh;
  fresh.start(our_rsa, get_master_identity_key());
  fresh.take(fresh.initiator);
  // With CERTS and AUTH_CHALLENGE left out, the version is agreed but the responder has proved no
  // identity. NETINFO is the cell that would open the link, so it has to be refused here.
  fresh.give(fresh.initiator, join({flight[0], flight[3]}, true));
  EXPECT_TRUE(fresh.initiator->base_.marked_for_close);
  EXPECT_TRUE(logs.has("Got a NETINFO cell from server, but no "
                       "authentication.  Closing the connection."));
}

}  // namespace
