// Computing and sending the AUTHENTICATE cell of method 3: both ends'
// identities, digests of the cells each side sent, the responder's TLS
// certificate and keying material exported from the TLS session, signed by
// the initiator's Ed25519 authentication key.
#include <cstring>
#include <memory>
#include <string>

#include "app/config/config.h"
#include "core/or/channel/cell_st.h"
#include "core/or/channel/connection_or.h"
#include "core/or/channel/or_connection_st.h"
#include "core/or/channel/or_handshake_state_st.h"
#include "core/proto/var_cell.h"
#include "feature/nodelist/vekcert.h"
#include "feature/relay/relay_handshake.h"
#include "feature/relay/routerkeys.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/owned_ptr.h"
#include "lib/tls/tls_context.h"
#include "lib/tls/vektls.h"
#include "lib/tls/x509.h"
#include "quenlet/link_handshake.h"

namespace {

using auth1_ptr = std::unique_ptr<auth1_t, free_with<auth1_free_>>;
using var_cell_ptr = std::unique_ptr<var_cell_t, free_with<var_cell_free_>>;
using x509_ptr =
    std::unique_ptr<vek_x509_cert_t, free_with<vek_x509_cert_free_>>;

// The current value of DIGEST (an empty transcript when none was made).
void read_digest(const crypto_digest_t *digest, uint8_t *out) {
  std::unique_ptr<crypto_digest_t, free_with<crypto_digest_free_>> copy(
      digest ? crypto_digest_dup(digest) : crypto_digest256_new(DIGEST_SHA256));
  crypto_digest_get_digest(copy.get(), reinterpret_cast<char *>(out),
                           DIGEST256_LEN);
}

// cid and sid: SHA-256 digests of the initiator's and the responder's RSA
// identity keys. False when ours is unknown.
bool fill_rsa_ids(auth1_t *auth, const or_handshake_certs_t *certs,
                  bool server) {
  const vek_x509_cert_t *unused = nullptr, *my_id = nullptr;
  if (vek_tls_get_my_certs(server, &unused, &my_id) < 0)
    return false;
  vek_assert(my_id);
  vek_assert(certs->id_cert);
  const common_digests_t *mine = vek_x509_cert_get_id_digests(my_id);
  const common_digests_t *theirs = vek_x509_cert_get_id_digests(certs->id_cert);
  vek_assert(mine);
  vek_assert(theirs);
  memcpy(auth->cid, (server ? theirs : mine)->d[DIGEST_SHA256], 32);
  memcpy(auth->sid, (server ? mine : theirs)->d[DIGEST_SHA256], 32);
  return true;
}

// cid_ed and sid_ed: the two Ed25519 identities. False (logged) when the
// peer sent none.
bool fill_ed_ids(auth1_t *auth, const or_handshake_certs_t *certs,
                 bool server) {
  if (!certs->ed_id_sign) {
    log_warn(LD_OR, "Ed authenticate without Ed ID cert from peer.");
    return false;
  }
  const ed25519_public_key_t *mine = get_master_identity_key();
  if (BUG(!mine))
    return false;
  const ed25519_public_key_t *theirs = &certs->ed_id_sign->signing_key;
  memcpy(auth->cid_ed, (server ? theirs : mine)->pubkey, 32);
  memcpy(auth->sid_ed, (server ? mine : theirs)->pubkey, 32);
  return true;
}

// scert: SHA-256 of the responder's TLS certificate. False (logged) when
// the session does not show it.
bool fill_scert(auth1_t *auth, vek_tls_t *tls, bool server) {
  x509_ptr cert(server ? vek_tls_get_own_cert(tls)
                       : vek_tls_get_peer_cert(tls));
  if (!cert) {
    log_warn(LD_OR, "Unable to find cert when making %s data.",
             AUTH_METHOD3_LABEL);
    return false;
  }
  memcpy(auth->scert, vek_x509_cert_get_cert_digests(cert.get())->d[DIGEST_SHA256],
         32);
  return true;
}

// tlssecrets: keying material bound to cid. False (logged) on failure.
bool fill_tlssecrets(auth1_t *auth, vek_tls_t *tls) {
  const std::string label =
      std::string(AUTH_EXPORTER_LABEL_PREFIX) + AUTH_METHOD3_LABEL;
  const int r = vek_tls_export_key_material(tls, auth->tlssecrets, auth->cid,
                                            sizeof(auth->cid), label.c_str());
  if (r < 0) {
    if (r != -2)
      log_warn(LD_BUG, "TLS key export failed for unknown reason.");
    return false;
  }
  return true;
}

// Everything of the body but the signature, or null.
auth1_ptr make_unsigned_body(or_connection_t *conn, bool server) {
  const or_handshake_state_t *state = conn->handshake_state;
  auth1_ptr auth(auth1_new());
  memcpy(auth->type, AUTH_METHOD3_LABEL, sizeof(auth->type));
  if (!fill_rsa_ids(auth.get(), state->certs, server) ||
      !fill_ed_ids(auth.get(), state->certs, server))
    return nullptr;
  // Cells the responder sent, then cells the initiator sent.
  read_digest(server ? state->sent_cells_digest : state->received_cells_digest,
              auth->slog);
  read_digest(server ? state->received_cells_digest : state->sent_cells_digest,
              auth->clog);
  if (!fill_scert(auth.get(), conn->tls, server) ||
      !fill_tlssecrets(auth.get(), conn->tls))
    return nullptr;
  crypto_rand(reinterpret_cast<char *>(auth->rand), sizeof(auth->rand));
  return auth;
}

// The responder's expectation: the body as far as the end of the signed
// part, checked by parsing it back.
bool trim_to_signed_part(var_cell_t *cell, size_t encoded_len) {
  auth1_t *parsed = nullptr;
  const uint8_t *body = cell->payload + AUTH_HEADER_LEN;
  if (auth1_parse(&parsed, body, encoded_len) < 0) {
    log_warn(LD_BUG, "Unable to parse signed part of AUTH1 data that we just "
                     "encoded");
    return false;
  }
  auth1_ptr owned(parsed);
  const size_t signed_len = size_t(auth1_get_end_of_signed(parsed) - body);
  if (AUTH_HEADER_LEN + signed_len > cell->payload_len) {
    log_warn(LD_BUG, "Mismatched length when re-parsing AUTH1 data.");
    return false;
  }
  cell->payload_len = uint16_t(AUTH_HEADER_LEN + signed_len);
  return true;
}

// Signs the encoded body in CELL with SIGNING_KEY and encodes it again
// with the signature.
bool sign_body(var_cell_t *cell, auth1_t *auth, size_t signed_len,
               const ed25519_keypair_t *signing_key) {
  ed25519_signature_t sig;
  if (ed25519_sign(&sig, cell->payload + AUTH_HEADER_LEN, signed_len,
                   signing_key) < 0) {
    log_warn(LD_OR, "Unable to sign ed25519 authentication data");
    return false;
  }
  auth1_setlen_sig(auth, sizeof(sig.sig));
  memcpy(auth1_getarray_sig(auth), sig.sig, sizeof(sig.sig));
  const ssize_t len = auth1_encode(cell->payload + AUTH_HEADER_LEN,
                                   cell->payload_len - AUTH_HEADER_LEN, auth);
  if (len < 0) {
    log_warn(LD_OR, "Unable to encode signed AUTH1 data.");
    return false;
  }
  vek_assert(AUTH_HEADER_LEN + size_t(len) <= cell->payload_len);
  cell->payload_len = uint16_t(AUTH_HEADER_LEN + size_t(len));
  cell->payload[2] = uint8_t(len >> 8);
  cell->payload[3] = uint8_t(len);
  return true;
}

}  // namespace

var_cell_t *connection_or_compute_authenticate_cell_body(
    or_connection_t *conn, int method, const ed25519_keypair_t *signing_key,
    int server) {
  // Methods 1 and 2 are obsolete; nothing should ask for them.
  IF_BUG_ONCE(method == 1 || method == 2) { return nullptr; }
  vek_assert(method == AUTHTYPE_ED25519_SHA256_RFC5705);
  if (!server && BUG(!signing_key))
    return nullptr;
  auth1_ptr auth = make_unsigned_body(conn, server != 0);
  if (!auth)
    return nullptr;
  const ssize_t body_len = auth1_encoded_len(auth.get());
  vek_assert(body_len > 0);
  const size_t alloc =
      AUTH_HEADER_LEN + size_t(body_len) + (signing_key ? 64 : 0);
  var_cell_ptr cell(var_cell_new(uint16_t(alloc)));
  cell->command = CELL_AUTHENTICATE;
  cell->payload[0] = uint8_t(method >> 8);
  cell->payload[1] = uint8_t(method);
  const ssize_t len = auth1_encode(cell->payload + AUTH_HEADER_LEN,
                                   alloc - AUTH_HEADER_LEN, auth.get());
  if (len < 0) {
    log_warn(LD_OR, "Unable to encode signed part of AUTH1 data.");
    return nullptr;
  }
  if (server)
    return trim_to_signed_part(cell.get(), size_t(len)) ? cell.release()
                                                        : nullptr;
  if (!sign_body(cell.get(), auth.get(), size_t(len), signing_key))
    return nullptr;
  return cell.release();
}

int connection_or_send_authenticate_cell(or_connection_t *conn, int method) {
  if (method != AUTHTYPE_ED25519_SHA256_RFC5705) {
    log_warn(LD_BUG, "Tried to send authenticate cell with unknown "
                     "authentication type %d", method);
    return -1;
  }
  var_cell_ptr cell(connection_or_compute_authenticate_cell_body(
      conn, method, get_current_auth_keypair(), 0));
  if (!cell) {
    log_fn(get_protocol_warning_severity_level(), LD_OR,
           "Unable to compute authenticate cell!");
    return -1;
  }
  connection_or_write_var_cell_to_buf(cell.get(), conn);
  return 0;
}
