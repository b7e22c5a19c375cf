// CERTS: judging the certificates the peer proves its identities with.
// The initiator learns the responder's identities here; the responder
// keeps the initiator's certificates for AUTHENTICATE.
#include <cstring>
#include <ctime>
#include <memory>

#include "app/config/config.h"
#include "core/mainloop/connection.h"
#include "core/or/channel/channel.h"
#include "core/or/channel/channel_st.h"
#include "core/or/channel/channeltls.h"
#include "core/or/channel/channeltls_handshake.h"
#include "core/or/channel/connection_or.h"
#include "core/or/channel/connection_or_netinfo.h"
#include "core/or/channel/link_handshake_internal.h"
#include "core/or/channel/link_handshake_parse.h"
#include "core/or/channel/or_connection_st.h"
#include "core/or/channel/or_handshake_state_st.h"
#include "core/proto/var_cell.h"
#include "feature/nodelist/dirinfo_type.h"
#include "feature/nodelist/dirlist.h"
#include "feature/nodelist/vekcert.h"
#include "feature/relay/routermode.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/owned_ptr.h"
#include "lib/tls/x509.h"
#include "quenlet/link_handshake.h"

namespace {

void reject(or_connection_t *conn, const char *why) {
  link_handshake_reject(conn, "CERTS", why);
}

// Why CELL may not be processed on CONN now, or null.
const char *certs_cell_refusal(const var_cell_t *cell,
                               const or_connection_t *conn) {
  const or_handshake_state_t *hs = conn->handshake_state;
  // The state comes first, since a handshake state is only expected during the v3 handshake, and
  // the null check must precede the tests on its fields.
  if (conn->base_.state != OR_CONN_STATE_OR_HANDSHAKING_V3)
    return "We're not doing a v3 handshake!";
  if (BUG(!hs))
    return "Handshake state not present.";
  if (conn->link_proto <= 2)
    return "We're not using link protocol >= 3";
  if (hs->received_certs_cell)
    return "We already got one";
  // The initiator sets this flag before its last checks, so once a chain was good no second CERTS
  // is taken, even if the peer id was then refused.
  if (hs->authenticated)
    return "We're already authenticated!";
  if (cell->payload_len < 1)
    return "It had no body";
  if (cell->circ_id)
    return "It had a nonzero circuit ID";
  return nullptr;
}

// The initiator has a good chain from the responder: the identities are
// proven (RSA_ID, and ED_ID when not null). Checks them against the ones
// we dialled and, as a client, finishes our side of the handshake.
void initiator_accepts(channel_tls_t *chan, const common_digests_t *rsa_id,
                       const ed25519_public_key_t *ed_id) {
  or_connection_t *conn = chan->conn;
  or_handshake_state_t *hs = conn->handshake_state;
  // The chain has been verified by now, but received_certs_cell stays unset until the peer id is
  // accepted too. An AUTH_CHALLENGE arriving before that is refused.
  hs->authenticated = 1;
  hs->authenticated_rsa = 1;
  std::unique_ptr<crypto_pk_t, free_with<crypto_pk_free_>> key(
      vek_tls_cert_get_key(hs->certs->id_cert));
  if (!key) {
    reject(conn, "Couldn't get RSA key from ID cert.");
    return;
  }
  memcpy(hs->authenticated_rsa_peer_id, rsa_id->d[DIGEST_SHA1], DIGEST_LEN);
  // The peer's RSA key goes into the choice of circuit-id half. The last argument is true only for
  // link protocol 3, as lower ones were refused on entry.
  channel_set_circid_type(channel_tls_to_base(chan), key.get(),
                          conn->link_proto < 4);
  key.reset();
  if (ed_id) {
    hs->authenticated_ed25519 = 1;
    ed25519_pubkey_copy(&hs->authenticated_ed25519_peer_id, ed_id);
  }
  log_debug(LD_HANDSHAKE,
            "calling client_learned_peer_id from process_certs_cell");
  // The proven identities are compared with the expected ones. A null Ed25519 argument says that
  // the peer proved only its RSA identity, which differs from passing the zeroed field.
  if (connection_or_client_learned_peer_id(
          conn, hs->authenticated_rsa_peer_id,
          ed_id ? &hs->authenticated_ed25519_peer_id : nullptr) < 0) {
    reject(conn, "Problem setting or checking peer id");
    return;
  }
  log_info(LD_HANDSHAKE,
           "Got some good certificates on %s: Authenticated it with RSA%s",
           connection_describe(OR_TO_CONN(conn)), ed_id ? " and Ed25519" : "");
  // This opens the way for AUTH_CHALLENGE. A public relay sends nothing yet: its NETINFO follows
  // from channel_tls_process_auth_challenge_cell(), after any AUTHENTICATE.
  hs->received_certs_cell = 1;
  // A client has nothing to prove: its NETINFO ends its side.
  if (!public_server_mode(get_options()) &&
      connection_or_send_netinfo(conn) < 0)
    link_handshake_send_failed(conn, "netinfo");
}

}  // namespace

void channel_tls_process_certs_cell(var_cell_t *cell, channel_tls_t *chan) {
  vek_assert(cell);
  vek_assert(chan);
  or_connection_t *conn = chan->conn;
  vek_assert(conn);
  if (const char *why = certs_cell_refusal(cell, conn)) {
    reject(conn, why);
    return;
  }
  certs_cell_t *parsed = nullptr;
  if (certs_cell_parse(&parsed, cell->payload, cell->payload_len) < 0) {
    reject(conn, "It couldn't be parsed.");
    return;
  }
  const char *err = nullptr;
  // Sorting gives a new certificate set, or null with the reason in err. The parsed cell is freed
  // right after, whichever it was.
  or_handshake_certs_t *sorted = certs_cell_sort_certs(
      parsed, connection_describe_peer(OR_TO_CONN(conn)), &err);
  certs_cell_free(parsed);
  if (!sorted) {
    reject(conn, err);
    return;
  }
  or_handshake_state_t *hs = conn->handshake_state;
  // The direction flag lives in the old set, so it is carried over before that set is freed. From
  // then on the handshake state owns the sorted one.
  sorted->started_here = hs->certs->started_here;
  or_handshake_certs_free(hs->certs);
  hs->certs = sorted;

  // A bad chain from an authority we dialled deserves the operator's eye.
  const bool dialled_authority =
      hs->started_here &&
      router_digest_is_trusted_dir_type(
          reinterpret_cast<const char *>(chan->base_.identity_digest),
          NO_DIRINFO);
  const int severity = dialled_authority
                           ? LOG_WARN
                           : get_protocol_warning_severity_level();
  const ed25519_public_key_t *ed_id = nullptr;
  const common_digests_t *rsa_id = nullptr;
  // Both pointers start as null and show the outcome. A null rsa_id means that the chain is bad,
  // while a null ed_id alone means that the peer is known by RSA only, which is accepted at this
  // step.
  or_handshake_certs_check_both(severity, hs->certs, conn->tls, time(nullptr),
                                &ed_id, &rsa_id);
  if (!rsa_id) {
    reject(conn, "Invalid certificate chain!");
    return;
  }
  // The same chain means different things by direction. For the initiator it settles the
  // responder's identity at once; the responder must still see proof that the peer holds the keys.
  if (hs->started_here) {
    initiator_accepts(chan, rsa_id, ed_id);
    return;
  }
  log_info(LD_HANDSHAKE,
           "Got some good RSA%s certificates on %s. Waiting for AUTHENTICATE.",
           ed_id ? " and Ed25519" : "", connection_describe(OR_TO_CONN(conn)));
  // The responder leaves the authenticated flags unset: only a valid AUTHENTICATE sets them, and
  // it is refused unless this flag is set.
  hs->received_certs_cell = 1;
}
