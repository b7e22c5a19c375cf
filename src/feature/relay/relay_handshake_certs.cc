// Building and sending our CERTS and AUTH_CHALLENGE cells.
#include <cstring>
#include <memory>

#include "core/or/channel/cell_st.h"
#include "core/or/channel/connection_or.h"
#include "core/or/channel/or_connection_st.h"
#include "core/or/channel/or_handshake_state_st.h"
#include "core/proto/var_cell.h"
#include "feature/nodelist/vekcert.h"
#include "feature/relay/relay_handshake.h"
#include "feature/relay/routerkeys.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/owned_ptr.h"
#include "lib/tls/tls_context.h"
#include "lib/tls/vektls.h"
#include "lib/tls/x509.h"
#include "quenlet/link_handshake.h"

namespace {

// Certificate types of a CERTS cell.
constexpr uint8_t CERTTYPE_RSA1024_ID_LINK = 1;
constexpr uint8_t CERTTYPE_RSA1024_ID_ID = 2;
constexpr uint8_t CERTTYPE_RSA1024_ID_AUTH = 3;
constexpr uint8_t CERTTYPE_RSA1024_ID_EDID = 7;

using certs_cell_ptr = std::unique_ptr<certs_cell_t, free_with<certs_cell_free_>>;
using var_cell_ptr = std::unique_ptr<var_cell_t, free_with<var_cell_free_>>;
using x509_ptr = std::unique_ptr<vek_x509_cert_t, free_with<vek_x509_cert_free_>>;

// Adds LEN bytes at BODY as a certificate of TYPE; absent ones are skipped.
void add_cert_bytes(certs_cell_t *cell, uint8_t type, const uint8_t *body,
                    size_t len) {
  if (!body)
    return;
  // The length goes into a 16-bit field below, so a longer body would be cut short by the cast.
  vek_assert(len <= UINT16_MAX);
  certs_cell_cert_t *cert = certs_cell_cert_new();
  certs_cell_cert_set_cert_type(cert, type);
  // The declared length and the size of the body array are set separately and must agree, or the
  // encoded entry would not match its bytes.
  certs_cell_cert_set_cert_len(cert, uint16_t(len));
  certs_cell_cert_setlen_body(cert, len);
  memcpy(certs_cell_cert_getarray_body(cert), body, len);
  certs_cell_add_certs(cell, cert);
}

void add_x509(certs_cell_t *cell, uint8_t type, const vek_x509_cert_t *cert) {
  if (!cert)
    return;
  const uint8_t *der = nullptr;
  size_t len = 0;
  vek_x509_cert_get_der(cert, &der, &len);
  add_cert_bytes(cell, type, der, len);
}

// Ed25519 certificates carry their own type and encoding, which is why the constants above cover
// only the other kinds. A null certificate is left out of the cell.
void add_ed(certs_cell_t *cell, const vek_cert_t *cert) {
  if (cert)
    add_cert_bytes(cell, cert->cert_type, cert->encoded, cert->encoded_len);
}

// The certificates proving our identities on CONN, or null when our TLS
// context has none for this role.
certs_cell_ptr make_certs(or_connection_t *conn) {
  const or_handshake_state_t *state = conn->handshake_state;
  // The side that started the connection is the initiator; the other one answers as server.
  const bool server = !state->started_here;
  const vek_x509_cert_t *link_or_auth = nullptr, *id = nullptr;
  if (vek_tls_get_my_certs(server, &link_or_auth, &id) < 0)
    return nullptr;
  certs_cell_ptr cell(certs_cell_new());
  if (server) {
    // The responder takes the link certificate from this TLS session and not from link_or_auth, so
    // the cell shows the one this connection really uses.
    x509_ptr own(vek_tls_get_own_cert(conn->tls));
    if (!BUG(!own))
      add_x509(cell.get(), CERTTYPE_RSA1024_ID_LINK, own.get());
  } else {
    vek_assert(link_or_auth);
    add_x509(cell.get(), CERTTYPE_RSA1024_ID_AUTH, link_or_auth);
  }
  vek_assert(id);
  add_x509(cell.get(), CERTTYPE_RSA1024_ID_ID, id);
  add_ed(cell.get(), get_master_signing_key_cert());
  if (server) {
    (void)BUG(!state->own_link_cert);
    // A missing link certificate is reported just above, then skipped by add_ed, so the cell still
    // goes out without it.
    add_ed(cell.get(), state->own_link_cert);
  } else {
    add_ed(cell.get(), get_current_auth_key_cert());
  }
  size_t crosscert_len = 0;
  const uint8_t *crosscert = get_master_rsa_crosscert(&crosscert_len);
  add_cert_bytes(cell.get(), CERTTYPE_RSA1024_ID_EDID, crosscert,
                 crosscert_len);
  // The count is a field of its own and has to be set after the last certificate was added. With
  // all of them present it is 5 in either role: two X.509 certificates, two Ed25519 ones and the
  // cross-certificate.
  certs_cell_set_n_certs(cell.get(),
                         uint8_t(certs_cell_getlen_certs(cell.get())));
  return cell;
}

}  // namespace

int connection_or_send_certs_cell(or_connection_t *conn) {
  vek_assert(conn->base_.state == OR_CONN_STATE_OR_HANDSHAKING_V3);
  if (!conn->handshake_state)
    return -1;
  certs_cell_ptr certs = make_certs(conn);
  if (!certs)
    return -1;
  // The length is asked for first so that the buffer fits the encoding; payload_len is then set to
  // what was really written.
  const ssize_t alloc_len = certs_cell_encoded_len(certs.get());
  vek_assert(alloc_len >= 0 && alloc_len <= UINT16_MAX);
  var_cell_ptr cell(var_cell_new(uint16_t(alloc_len)));
  cell->command = CELL_CERTS;
  const ssize_t enc_len =
      certs_cell_encode(cell->payload, size_t(alloc_len), certs.get());
  vek_assert(enc_len > 0 && enc_len <= alloc_len);
  cell->payload_len = uint16_t(enc_len);
  connection_or_write_var_cell_to_buf(cell.get(), conn);
  return 0;
}

int connection_or_send_auth_challenge_cell(or_connection_t *conn) {
  vek_assert(conn->base_.state == OR_CONN_STATE_OR_HANDSHAKING_V3);
  if (!conn->handshake_state)
    return -1;
  std::unique_ptr<auth_challenge_cell_t, free_with<auth_challenge_cell_free_>>
      ac(auth_challenge_cell_new());
  // A fresh random challenge makes this handshake's transcript differ from others. It is not
  // stored here: the cell's bytes enter the sent-cells digest, which the AUTHENTICATE body covers.
  crypto_rand(reinterpret_cast<char *>(
                  auth_challenge_cell_getarray_challenge(ac.get())),
              AUTH_CHALLENGE_LEN);
  auth_challenge_cell_add_methods(ac.get(), AUTHTYPE_ED25519_SHA256_RFC5705);
  // The count must follow the list of methods; with the single method added above it is 1.
  auth_challenge_cell_set_n_methods(
      ac.get(), uint16_t(auth_challenge_cell_getlen_methods(ac.get())));
  const ssize_t needed = auth_challenge_cell_encoded_len(ac.get());
  vek_assert(needed > 0 && needed <= UINT16_MAX);
  var_cell_ptr cell(var_cell_new(uint16_t(needed)));
  cell->command = CELL_AUTH_CHALLENGE;
  const ssize_t enc_len =
      auth_challenge_cell_encode(cell->payload, size_t(needed), ac.get());
  // A length that differs is logged and the cell is dropped unsent, where the CERTS sender asserts
  // instead.
  if (enc_len != needed) {
    log_warn(LD_BUG, "Encoded auth challenge cell length not as expected");
    return -1;
  }
  connection_or_write_var_cell_to_buf(cell.get(), conn);
  return 0;
}

bool authchallenge_type_is_supported(uint16_t t) {
  return t == AUTHTYPE_ED25519_SHA256_RFC5705;
}

// A strict order, so equal methods are not better than each other: (3, 1) gives true, while (3, 3)
// and (1, 3) give false.
bool authchallenge_type_is_better(uint16_t a, uint16_t b) {
  return a == AUTHTYPE_ED25519_SHA256_RFC5705 &&
         b != AUTHTYPE_ED25519_SHA256_RFC5705;
}
