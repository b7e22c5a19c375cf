// The link-handshake cells a relay builds, over a real TLS session pair on
// loopback: our VERSIONS bytes and transcript digest, CERTS from each side
// (judged by the certificate check the peer runs), AUTH_CHALLENGE, and
// AUTHENTICATE as the initiator signs it and as the responder expects it.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/mainloop/connection.h"
#include "core/or/channel/cell_st.h"
#include "core/or/conn_type.h"
#include "core/or/channel/connection_or.h"
#include "core/or/channel/link_handshake_parse.h"
#include "core/or/channel/or_connection_st.h"
#include "core/or/channel/or_handshake_state_st.h"
#include "core/proto/var_cell.h"
#include "feature/nodelist/vekcert.h"
#include "feature/relay/relay_handshake.h"
#include "feature/relay/router.h"
#include "feature/relay/routerkeys.h"
#include "lib/buf/buffers.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/tls/tls_test_util.h"
#include "lib/tls/vektls.h"
#include "lib/tls/x509.h"
#include "quenlet/link_handshake.h"
#include "support/log_capture.h"
#include "support/relay_keys_env.h"

namespace {

// Cells are produced by the relay's own senders into a connection's output buffer, then split into
// command and payload here with the header removed. The fixture joins two OR connections to the
// two ends of one finished TLS session, and what one end writes is parsed, sorted and judged as
// the other end would do it. Both connections keep running digests of the cells sent and received,
// so a test that builds AUTHENTICATE must first exchange CERTS and record the same cells on both
// sides. Each test gets fresh keys, session and connections.
struct wire_cell {
  uint8_t command;
  std::vector<uint8_t> payload;
};

// An OR connection in the v3 handshake over TLS (borrowed).
or_connection_t *handshaking_conn(vek_tls_t *tls, bool started_here) {
  or_connection_t *conn = or_connection_new(CONN_TYPE_OR, AF_INET);
  conn->tls = tls;
  conn->base_.state = OR_CONN_STATE_OR_HANDSHAKING_V3;
  connection_init_or_handshake_state(conn, started_here);
  return conn;
}

void free_conn(or_connection_t *conn) {
  conn->tls = nullptr;  // the session pair owns it
  connection_free_(OR_TO_CONN(conn));
}

// The variable-length cells (narrow headers) CONN has written, taken off
// its output buffer.
std::vector<wire_cell> written_var_cells(or_connection_t *conn) {
  size_t len = 0;
  char *bytes = buf_extract(conn->base_.outbuf, &len);
  // Emptied so that a later call on the same connection returns only the cells written since.
  buf_clear(conn->base_.outbuf);
  std::vector<wire_cell> out;
  // A header takes five bytes: two of circuit id, one of command and two of big-endian payload
  // length. For 00 00 07 00 06 the command is 7 and n is 6, so the next cell starts 11 bytes
  // further on.
  for (size_t pos = 0; pos + 5 <= len;) {
    const auto *p = reinterpret_cast<const uint8_t *>(bytes) + pos;
    const size_t n = size_t(p[3]) << 8 | p[4];
    EXPECT_EQ(0, p[0] | p[1]) << "circuit id";
    out.push_back({p[2], std::vector<uint8_t>(p + 5, p + 5 + n)});
    pos += 5 + n;
  }
  vek_free(bytes);
  return out;
}

// The connections borrow their TLS objects from the session pair, which is a member and so
// outlives the TearDown that frees them.
class RelayHandshakeCells : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(env.ok());
    // The session must be complete before any cell is built, because CERTS and AUTHENTICATE both
    // draw on its certificates.
    ASSERT_TRUE(pair.handshake());
    responder = handshaking_conn(pair.server, false);
    initiator = handshaking_conn(pair.client, true);
  }
  void TearDown() override {
    free_conn(responder);
    free_conn(initiator);
  }

  // FROM's CERTS cell, sorted as its peer (which started the connection
  // exactly when FROM did not) sorts it; the peer TO (may be null) records
  // it as received.
  or_handshake_certs_t *certs_of(or_connection_t *from,
                                 std::vector<int> *types = nullptr,
                                 or_connection_t *to = nullptr) {
    EXPECT_EQ(0, connection_or_send_certs_cell(from));
    std::vector<wire_cell> cells = written_var_cells(from);
    EXPECT_EQ(1u, cells.size());
    if (cells.size() != 1)
      return nullptr;
    EXPECT_EQ(CELL_CERTS, cells[0].command);
    if (to) {
      // Rebuilds the cell as the receiving end would hold it. Recording it as received keeps that
      // end's transcript in step with what the sender wrote, which AUTHENTICATE depends on.
      var_cell_t *cell = var_cell_new(uint16_t(cells[0].payload.size()));
      cell->command = CELL_CERTS;
      memcpy(cell->payload, cells[0].payload.data(), cells[0].payload.size());
      or_handshake_state_record_var_cell(to, to->handshake_state, cell, 1);
      var_cell_free(cell);
    }
    certs_cell_t *parsed = nullptr;
    // The parser returns the bytes it consumed, so equality also rules out trailing data in the
    // payload.
    EXPECT_EQ(ssize_t(cells[0].payload.size()),
              certs_cell_parse(&parsed, cells[0].payload.data(),
                               cells[0].payload.size()));
    // Types are listed in wire order, so the callers' expected lists check the order as well as
    // the set.
    if (types) {
      for (size_t i = 0; i < certs_cell_getlen_certs(parsed); ++i)
        types->push_back(certs_cell_get_certs(parsed, i)->cert_type);
    }
    const char *err = nullptr;
    or_handshake_certs_t *certs = certs_cell_sort_certs(parsed, "peer", &err);
    certs_cell_free(parsed);
    if (certs)
      certs->started_here = !from->handshake_state->started_here;
    // The caller owns the result, which is null if sorting refused the certificates.
    return certs;
  }

  relay_keys_env env;
  tls_test::session_pair pair;
  or_connection_t *responder = nullptr;
  or_connection_t *initiator = nullptr;
};

TEST_F(RelayHandshakeCells, VersionsIsElevenBytesAndStartsTheTranscript) {
  ASSERT_EQ(0, connection_or_send_versions(initiator, 1));
  EXPECT_NE(0, initiator->handshake_state->sent_versions_at);
  size_t len = 0;
  char *bytes = buf_extract(initiator->base_.outbuf, &len);
  const std::string wire(bytes, len);
  vek_free(bytes);
  // The length is given because the literal contains zero bytes; without it the string would end
  // at the first one and be empty. The bytes are circuit id 0, command 7, length 6, then versions
  // 3, 4 and 5.
  EXPECT_EQ(std::string("\x00\x00\x07\x00\x06\x00\x03\x00\x04\x00\x05", 11),
            wire);
  char expected[DIGEST256_LEN], got[DIGEST256_LEN];
  // The digest covers the whole cell, header included, and not just its six payload bytes.
  crypto_digest256(expected, wire.data(), wire.size(), DIGEST_SHA256);
  crypto_digest_get_digest(initiator->handshake_state->sent_cells_digest, got,
                           sizeof(got));
  EXPECT_EQ(0, memcmp(expected, got, sizeof(got)));
  // Nothing has been received yet, so the digest for that direction has not been started.
  EXPECT_EQ(nullptr, initiator->handshake_state->received_cells_digest);
}

// The peer judging CERTS over its session PEER_TLS finds our identities.
void expect_proves_our_identities(or_handshake_certs_t *certs,
                                  vek_tls_t *peer_tls, time_t now) {
  // Both start as null, so an identity that the check does not establish is caught below.
  const ed25519_public_key_t *ed = nullptr;
  const common_digests_t *rsa = nullptr;
  or_handshake_certs_check_both(LOG_WARN, certs, peer_tls, now, &ed, &rsa);
  ASSERT_NE(nullptr, rsa);
  ASSERT_NE(nullptr, ed);
  EXPECT_TRUE(router_digest_is_me(rsa->d[DIGEST_SHA1]));
  EXPECT_TRUE(ed25519_pubkey_eq(get_master_identity_key(), ed));
}

TEST_F(RelayHandshakeCells, ResponderCertsProveBothIdentities) {
  std::vector<int> types;
  or_handshake_certs_t *certs = certs_of(responder, &types);
  ASSERT_NE(nullptr, certs);
  // Compare the initiator's list further down: it has 3 in place of 1 and 6 in place of 5, while
  // 2, 4 and 7 are common to both roles.
  EXPECT_EQ((std::vector<int>{1, 2, 4, 5, 7}), types);
  // Type 1 is the certificate this session presents; 4 the stored one.
  vek_x509_cert_t *own = vek_tls_get_own_cert(pair.server);
  EXPECT_EQ(tls_test::der_of(own), tls_test::der_of(certs->link_cert));
  vek_x509_cert_free(own);
  EXPECT_TRUE(vek_cert_eq(get_master_signing_key_cert(), certs->ed_id_sign));
  // Judged over the client's session, because the link certificate has to match the one that the
  // client saw in TLS.
  expect_proves_our_identities(certs, pair.client, env.now);
  or_handshake_certs_free(certs);
}

TEST_F(RelayHandshakeCells, InitiatorCertsProveBothIdentities) {
  std::vector<int> types;
  or_handshake_certs_t *certs = certs_of(initiator, &types);
  ASSERT_NE(nullptr, certs);
  EXPECT_EQ((std::vector<int>{3, 2, 4, 6, 7}), types);
  // The initiator proves itself with its authentication key, so this certificate must be the
  // current one: the responder checks the AUTHENTICATE signature with the key in it.
  EXPECT_TRUE(vek_cert_eq(get_current_auth_key_cert(), certs->ed_sign_auth));
  expect_proves_our_identities(certs, pair.server, env.now);
  or_handshake_certs_free(certs);
}

TEST_F(RelayHandshakeCells, AuthChallengeListsOnlyMethodThree) {
  ASSERT_EQ(0, connection_or_send_auth_challenge_cell(responder));
  // Sent twice so that the two challenges can be compared below.
  ASSERT_EQ(0, connection_or_send_auth_challenge_cell(responder));
  std::vector<wire_cell> cells = written_var_cells(responder);
  ASSERT_EQ(2u, cells.size());
  for (const wire_cell &c : cells) {
    EXPECT_EQ(CELL_AUTH_CHALLENGE, c.command);
    // 36 bytes are 32 of random challenge, two of method count and two for the single method. The
    // tail 0, 1, 0, 3 therefore reads as one method, number 3.
    ASSERT_EQ(36u, c.payload.size());
    EXPECT_EQ((std::vector<uint8_t>{0, 1, 0, 3}),
              std::vector<uint8_t>(c.payload.begin() + 32, c.payload.end()));
  }
  EXPECT_NE(cells[0].payload, cells[1].payload) << "fresh challenge each time";
  EXPECT_TRUE(authchallenge_type_is_supported(3));
  EXPECT_FALSE(authchallenge_type_is_supported(1));
  EXPECT_TRUE(authchallenge_type_is_better(3, 1));
  // Better is strict: a method does not beat itself, and the unsupported method 1 does not beat 3.
  EXPECT_FALSE(authchallenge_type_is_better(3, 3));
  EXPECT_FALSE(authchallenge_type_is_better(1, 3));
}

// Both ends saw the same cells: what the initiator sent is what the
// responder received, and the other way round.
void share_transcript(or_connection_t *initiator, or_connection_t *responder) {
  // One cell object serves both directions. Its payload byte is 3 for initiator to responder and 5
  // for the way back, so mixing up the sent and received digests would give different results. The
  // last argument is 0 for sent and 1 for received.
  var_cell_t *cell = var_cell_new(6);
  cell->command = CELL_VERSIONS;
  cell->payload[1] = 3;
  or_handshake_state_record_var_cell(initiator, initiator->handshake_state,
                                     cell, 0);
  or_handshake_state_record_var_cell(responder, responder->handshake_state,
                                     cell, 1);
  cell->payload[1] = 5;
  or_handshake_state_record_var_cell(responder, responder->handshake_state,
                                     cell, 0);
  or_handshake_state_record_var_cell(initiator, initiator->handshake_state,
                                     cell, 1);
  var_cell_free(cell);
}

TEST_F(RelayHandshakeCells, AuthenticateAsSignedMatchesWhatTheResponderExpects) {
  // The handshake state owns its certificates, so the old set is freed before the pointer is
  // replaced.
  or_handshake_certs_free(responder->handshake_state->certs);
  // Each side stores the other's certificates, and naming the recipient also records the cell
  // there. The two CERTS cells travel in opposite directions, so their relative order does not
  // affect either digest.
  responder->handshake_state->certs = certs_of(initiator, nullptr, responder);
  or_handshake_certs_free(initiator->handshake_state->certs);
  initiator->handshake_state->certs = certs_of(responder, nullptr, initiator);
  ASSERT_NE(nullptr, responder->handshake_state->certs);
  ASSERT_NE(nullptr, initiator->handshake_state->certs);
  share_transcript(initiator, responder);

  // The initiator signs with its authentication key. The responder below has no such key and
  // passes null, with the last argument 1 to build the body it expects.
  var_cell_t *sent = connection_or_compute_authenticate_cell_body(
      initiator, 3, get_current_auth_keypair(), 0);
  var_cell_t *expected =
      connection_or_compute_authenticate_cell_body(responder, 3, nullptr, 1);
  ASSERT_NE(nullptr, sent);
  ASSERT_NE(nullptr, expected);
  EXPECT_EQ(CELL_AUTHENTICATE, sent->command);
  ASSERT_EQ(AUTH_HEADER_LEN + AUTH1_LEN, sent->payload_len);
  // Method 3, then the length of what follows: 0x0160 is 352 bytes, after a four-byte header.
  EXPECT_EQ((std::vector<uint8_t>{0, 3, 1, 0x60}),
            std::vector<uint8_t>(sent->payload, sent->payload + 4));
  // The expected body has the four-byte header but no 64-byte signature, hence 60 less: 352 - 60 =
  // 292, which is 4 + 288.
  EXPECT_EQ(AUTH1_LEN - 60, expected->payload_len);
  EXPECT_EQ(0, memcmp(sent->payload + 4, AUTH_METHOD3_LABEL, 8));
  // Every field before the random bytes agrees; the random bytes do not.
  const size_t fixed = AUTH1_LEN - 88;
  // The 88 bytes left out are 24 random and 64 of signature, so 352 - 88 = 264 bytes must agree.
  // They depend on both transcripts and both certificate sets, so a mismatch in either shows up
  // here.
  EXPECT_EQ(0, memcmp(sent->payload + 4, expected->payload + 4, fixed));
  EXPECT_NE(0, memcmp(sent->payload + 4 + fixed, expected->payload + 4 + fixed,
                      AUTH1_RAND_LEN));
  ed25519_signature_t sig;
  memcpy(sig.sig, sent->payload + 4 + AUTH1_SIGNED_LEN, 64);
  // The signature covers the body after the header, up to the signature itself. It is checked with
  // the key from the certificate that the responder received, not with our own key pair.
  EXPECT_EQ(0, ed25519_checksig(
                   &sig, sent->payload + 4, AUTH1_SIGNED_LEN,
                   &responder->handshake_state->certs->ed_sign_auth->signed_key));
  var_cell_free(sent);
  var_cell_free(expected);
}

TEST_F(RelayHandshakeCells, AuthenticateNeedsThePeersEd25519Identity) {
  or_handshake_certs_free(initiator->handshake_state->certs);
  initiator->handshake_state->certs = certs_of(responder);
  ASSERT_NE(nullptr, initiator->handshake_state->certs);
  // Only this certificate is taken out of a set that sorted correctly, so the failure can be put
  // down to it alone.
  vek_cert_free(initiator->handshake_state->certs->ed_id_sign);
  log_capture logs;
  EXPECT_EQ(-1, connection_or_send_authenticate_cell(initiator, 3));
  EXPECT_TRUE(logs.has(LOG_WARN, "Ed authenticate without Ed ID cert from peer."));
  EXPECT_TRUE(logs.has("Unable to compute authenticate cell!"));
  // Method 1 is refused with its own message, which shows that the method is checked separately
  // from the certificates.
  EXPECT_EQ(-1, connection_or_send_authenticate_cell(initiator, 1));
  EXPECT_TRUE(logs.has(
      "Tried to send authenticate cell with unknown authentication type 1"));
  // Neither failed attempt may leave part of a cell in the output buffer.
  EXPECT_EQ(0u, buf_datalen(initiator->base_.outbuf));
}

}  // namespace
