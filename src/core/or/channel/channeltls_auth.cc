// AUTH_CHALLENGE (the initiator decides whether to authenticate) and
// AUTHENTICATE (the responder learns the initiator's proven identities).
#include <cstring>
#include <memory>

#include "app/config/config.h"
#include "core/mainloop/connection.h"
#include "core/or/channel/channel.h"
#include "core/or/channel/channeltls.h"
#include "core/or/channel/channeltls_handshake.h"
#include "core/or/channel/connection_or.h"
#include "core/or/channel/connection_or_netinfo.h"
#include "core/or/channel/link_handshake_internal.h"
#include "core/or/channel/or_connection_st.h"
#include "core/or/channel/or_handshake_state_st.h"
#include "core/proto/var_cell.h"
#include "feature/nodelist/vekcert.h"
#include "feature/relay/relay_handshake.h"
#include "feature/relay/routermode.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/ctime/di_ops.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/owned_ptr.h"
#include "lib/tls/x509.h"
#include "quenlet/link_handshake.h"

namespace {

using var_cell_ptr = std::unique_ptr<var_cell_t, free_with<var_cell_free_>>;

// Why an AUTH_CHALLENGE may not be processed on CONN now, or null.
const char *auth_challenge_refusal(const var_cell_t *cell,
                                   const or_connection_t *conn) {
  const or_handshake_state_t *hs = conn->handshake_state;
  // The state is tested before the handshake state is looked at, since only a connection in the v3
  // handshake is required to have one. The tests on hs fields must stay after the null check.
  if (conn->base_.state != OR_CONN_STATE_OR_HANDSHAKING_V3)
    return "We're not currently doing a v3 handshake";
  if (conn->link_proto <= 2)
    return "We're not using link protocol >= 3";
  if (BUG(!hs))
    return "Handshake state not present.";
  if (!hs->started_here)
    return "We didn't originate this connection";
  if (hs->received_auth_challenge)
    return "We already received one";
  // The responder's identity is settled by CERTS, whose flag is set only after the peer id was
  // accepted. We therefore never prove who we are to a responder we have not yet checked.
  if (!hs->received_certs_cell)
    return "We haven't gotten a CERTS cell yet";
  if (cell->circ_id)
    return "It had a nonzero circuit ID";
  return nullptr;
}

// The method to answer with among those AC lists, or -1 for none.
int best_method(const auth_challenge_cell_t *ac) {
  // An int holds the 16-bit method so that -1 can mean none without clashing with a real value.
  // Unsupported methods are skipped, and a later one replaces the best so far only when it ranks
  // better, so the list order does not decide between unequal methods.
  int best = -1;
  for (size_t i = 0; i < auth_challenge_cell_getlen_methods(ac); ++i) {
    const uint16_t m = auth_challenge_cell_getconst_methods(ac, i);
    if (authchallenge_type_is_supported(m) &&
        (best == -1 || authchallenge_type_is_better(m, uint16_t(best))))
      best = m;
  }
  return best;
}

// Why an AUTHENTICATE may not be processed on CONN now, or null. Checks
// the cell's framing too.
const char *authenticate_refusal(const var_cell_t *cell,
                                 const or_connection_t *conn) {
  const or_handshake_state_t *hs = conn->handshake_state;
  if (conn->base_.state != OR_CONN_STATE_OR_HANDSHAKING_V3)
    return "We're not doing a v3 handshake";
  if (conn->link_proto <= 2)
    return "We're not using link protocol >= 3";
  if (BUG(!hs))
    return "Handshake state not present.";
  // Only the accepting side handles this cell; the initiator learned its peer's identity from
  // CERTS.
  if (hs->started_here)
    return "We originated this connection";
  if (hs->received_authenticate)
    return "We already got one!";
  if (hs->authenticated)
    return "The peer is already authenticated";
  if (!hs->received_certs_cell)
    return "We never got a certs cell";
  // The certificate is needed later, when responder_learns_identity() takes the RSA identity
  // digest and key from it.
  if (!hs->certs->id_cert)
    return "We never got an identity certificate";
  if (cell->payload_len < AUTH_HEADER_LEN)
    return "Cell was way too short";
  // Both header fields are big-endian 16-bit numbers: bytes 0 and 1 are the method, bytes 2 and 3
  // the authenticator's length. Bytes 00 03 01 60 give method 3 and length 352. The length test
  // above must come first, as it guarantees that these bytes exist.
  const uint16_t method = uint16_t(cell->payload[0] << 8 | cell->payload[1]);
  const size_t len = size_t(cell->payload[2]) << 8 | cell->payload[3];
  // The declared length may not run past the payload. Bytes left over after the authenticator are
  // allowed and not looked at.
  if (cell->payload_len < AUTH_HEADER_LEN + len)
    return "Authenticator was truncated";
  if (!authchallenge_type_is_supported(method))
    return "Authenticator type was not recognized";
  // Too short to hold any signed body.
  if (len <= 224)
    return "Authenticator was too short";
  return nullptr;
}

// Why the authenticator of CELL (after its header) does not prove the
// initiator's identities on CONN, or null.
const char *authenticator_refusal(const var_cell_t *cell,
                                  or_connection_t *conn) {
  // The header is decoded again without new checks, so this may run only after
  // authenticate_refusal() returned null. That also guarantees a length above 224, which keeps the
  // subtractions of 60 and 64 below from wrapping.
  const uint16_t method = uint16_t(cell->payload[0] << 8 | cell->payload[1]);
  const size_t len = size_t(cell->payload[2]) << 8 | cell->payload[3];
  const uint8_t *auth = cell->payload + AUTH_HEADER_LEN;
  // Our own view of the link is used to build the body the initiator should have sent, for the
  // method it named.
  var_cell_ptr expected(
      connection_or_compute_authenticate_cell_body(conn, method, nullptr, 1));
  if (!expected)
    return "Couldn't compute expected AUTHENTICATE cell body";
  // len counts the 64-byte signature but not the 4-byte header, while the computed cell counts the
  // header but no signature; the difference is 60. A len of 352 calls for a computed payload of
  // 292 bytes, 4 of header and 288 of body.
  if (expected->payload_len != len - 60)
    return "Expected AUTHENTICATE cell body len not as expected.";
  // Every field before the random bytes must be what we computed.
  if (vek_memneq(expected->payload + AUTH_HEADER_LEN, auth,
                 len - AUTH1_RAND_LEN - 64))
    return "Some field in the AUTHENTICATE cell body was not as expected";
  const or_handshake_certs_t *certs = conn->handshake_state->certs;
  // CERTS can be accepted on the RSA chain alone, so the Ed25519 certificates may still be absent
  // here. Without both of them the initiator cannot authenticate.
  if (!certs->ed_id_sign)
    return "We never got an Ed25519 identity certificate.";
  if (!certs->ed_sign_auth)
    return "We never got an Ed25519 authentication certificate.";
  // The signature is the last 64 bytes and covers everything before them, the random bytes
  // included, though those were left out of the comparison above. It is checked with the key that
  // ed_sign_auth certifies, not with the identity key itself.
  ed25519_signature_t sig;
  memcpy(sig.sig, auth + len - 64, sizeof(sig.sig));
  if (ed25519_checksig(&sig, auth, len - 64,
                       &certs->ed_sign_auth->signed_key) < 0)
    return "Ed25519 signature wasn't valid.";
  return nullptr;
}

// The initiator on CONN proved its identities: record them and set the
// connection's identity and the channel's circuit-id half.
void responder_learns_identity(channel_tls_t *chan, int method) {
  or_connection_t *conn = chan->conn;
  or_handshake_state_t *hs = conn->handshake_state;
  // These flags make a second AUTHENTICATE fail in authenticate_refusal(). They are set only after
  // both refusal checks have passed.
  hs->received_authenticate = 1;
  hs->authenticated = 1;
  hs->authenticated_rsa = 1;
  // The record of received cells served to check the authenticator, so recording stops here.
  hs->record_received_cells = 0;
  const or_handshake_certs_t *certs = hs->certs;
  hs->authenticated_ed25519 = 1;
  // The Ed25519 identity is the key that signed the ed_id_sign certificate, not the key that
  // certificate vouches for.
  ed25519_pubkey_copy(&hs->authenticated_ed25519_peer_id,
                      &certs->ed_id_sign->signing_key);
  const common_digests_t *ids = vek_x509_cert_get_id_digests(certs->id_cert);
  vek_assert(ids);
  memcpy(hs->authenticated_rsa_peer_id, ids->d[DIGEST_SHA1], DIGEST_LEN);
  std::unique_ptr<crypto_pk_t, free_with<crypto_pk_free_>> key(
      vek_tls_cert_get_key(certs->id_cert));
  // The last argument is true only on link protocol 3, since 2 and below were refused earlier.
  channel_set_circid_type(channel_tls_to_base(chan), key.get(),
                          conn->link_proto < 4);
  key.reset();
  const char *peer = connection_describe(OR_TO_CONN(conn));
  log_debug(LD_HANDSHAKE,
            "Calling connection_or_init_conn_from_address on %s  from %s, "
            "with%s ed25519 id.", peer, __func__, "");
  // The identities are passed from the handshake state, so both copies above must be made first.
  connection_or_init_conn_from_address(
      conn, &conn->base_.addr, conn->base_.port,
      reinterpret_cast<const char *>(hs->authenticated_rsa_peer_id),
      &hs->authenticated_ed25519_peer_id, 0);
  log_debug(LD_HANDSHAKE, "Got an AUTHENTICATE cell on %s, type %d: Looks good.",
            connection_describe(OR_TO_CONN(conn)), method);
}

}  // namespace

void channel_tls_process_auth_challenge_cell(var_cell_t *cell,
                                             channel_tls_t *chan) {
  vek_assert(cell);
  vek_assert(chan);
  or_connection_t *conn = chan->conn;
  vek_assert(conn);
  if (const char *why = auth_challenge_refusal(cell, conn)) {
    link_handshake_reject(conn, "AUTH_CHALLENGE", why);
    return;
  }
  auth_challenge_cell_t *ac = nullptr;
  if (auth_challenge_cell_parse(&ac, cell->payload, cell->payload_len) < 0) {
    link_handshake_reject(conn, "AUTH_CHALLENGE", "It was not well-formed.");
    return;
  }
  // The choice is made before the parsed cell is freed, and it is a plain number that outlives it.
  const int method = best_method(ac);
  auth_challenge_cell_free(ac);
  // The flag is set even if no method suits us or we are a client, so a second challenge is
  // refused in either case.
  conn->handshake_state->received_auth_challenge = 1;
  // A client sent its NETINFO after CERTS and proves nothing.
  if (!public_server_mode(get_options()))
    return;
  const char *peer = connection_describe(OR_TO_CONN(conn));
  // Having no common method is not an error: the relay stays unauthenticated on this link and
  // still goes on to send its NETINFO.
  if (method == -1) {
    log_info(LD_OR,
             "Got an AUTH_CHALLENGE cell on %s, but we don't know any of its "
             "authentication types. Not authenticating.", peer);
  } else {
    log_info(LD_OR,
             "Got an AUTH_CHALLENGE cell on %s: Sending authentication type %d",
             peer, method);
    if (connection_or_send_authenticate_cell(conn, method) < 0) {
      link_handshake_send_failed(conn, "authenticate");
      return;
    }
  }
  // A relay's NETINFO goes out here and not after CERTS, so that AUTHENTICATE, when there is one,
  // precedes it. If sending AUTHENTICATE failed, this point is not reached.
  if (connection_or_send_netinfo(conn) < 0)
    link_handshake_send_failed(conn, "netinfo");
}

void channel_tls_process_authenticate_cell(var_cell_t *cell,
                                           channel_tls_t *chan) {
  vek_assert(cell);
  vek_assert(chan);
  or_connection_t *conn = chan->conn;
  vek_assert(conn);
  // The second check reads the header and the certificates without testing them, so it runs only
  // when the first found nothing to refuse.
  const char *why = authenticate_refusal(cell, conn);
  if (!why)
    why = authenticator_refusal(cell, conn);
  if (why) {
    link_handshake_reject(conn, "AUTHENTICATE", why);
    return;
  }
  responder_learns_identity(chan, cell->payload[0] << 8 | cell->payload[1]);
}
