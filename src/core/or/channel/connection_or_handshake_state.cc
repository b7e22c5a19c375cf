// The link-handshake state of an OR connection: creating and freeing it,
// feeding the cells of the handshake to its transcript digests, and
// sending our VERSIONS cell.
#include <cstring>

#include "core/mainloop/connection.h"
#include "core/or/channel/cell_st.h"
#include "core/or/channel/cell_wire.h"
#include "core/or/channel/connection_or.h"
#include "core/or/channel/or_connection_st.h"
#include "core/or/channel/or_handshake_state_st.h"
#include "core/proto/var_cell.h"
#include "feature/nodelist/vekcert.h"
#include "feature/relay/routerkeys.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"

namespace {

// The link protocol versions we speak, in the order our VERSIONS lists them.
constexpr uint16_t kLinkVersions[] = {3, 4, 5};

// The digest of cells in the direction INCOMING, made on first use; null
// when that direction is no longer recorded.
crypto_digest_t *digest_for(or_handshake_state_t *state, int incoming) {
  if (!(incoming ? state->record_received_cells : state->record_sent_cells))
    return nullptr;
  crypto_digest_t *&d =
      incoming ? state->received_cells_digest : state->sent_cells_digest;
  if (!d)
    d = crypto_digest256_new(DIGEST_SHA256);
  return d;
}

void add_bytes(crypto_digest_t *d, const uint8_t *bytes, size_t len) {
  crypto_digest_add_bytes(d, reinterpret_cast<const char *>(bytes), len);
}

}  // namespace

int connection_init_or_handshake_state(or_connection_t *conn,
                                       int started_here) {
  if (conn->handshake_state) {
    log_warn(LD_BUG, "Duplicate call to connection_init_or_handshake_state!");
    return 0;
  }
  auto *s = vek_new_zero<or_handshake_state_t>();
  s->started_here = started_here ? 1 : 0;
  s->record_sent_cells = 1;
  s->record_received_cells = 1;
  if (!started_here) {
    // The certificate we prove our link key with, as it is now: a key
    // rotation during the handshake must not change what we send.
    if (const vek_cert_t *link_cert = get_current_link_cert_cert())
      s->own_link_cert = vek_cert_dup(link_cert);
  }
  s->certs = or_handshake_certs_new();
  s->certs->started_here = s->started_here;
  conn->handshake_state = s;
  return 0;
}

void or_handshake_state_free_(or_handshake_state_t *state) {
  if (!state)
    return;
  crypto_digest_free(state->sent_cells_digest);
  crypto_digest_free(state->received_cells_digest);
  or_handshake_certs_free(state->certs);
  vek_cert_free(state->own_link_cert);
  memwipe(state, 0xBE, sizeof(*state));
  vek_free(state);
}

void or_handshake_state_record_cell(or_connection_t *conn,
                                    or_handshake_state_t *state,
                                    const cell_t *cell, int incoming) {
  crypto_digest_t *d = digest_for(state, incoming);
  if (!d)
    return;
  if (!incoming) {
    log_warn(LD_BUG, "We shouldn't be sending any non-variable-length cells "
                     "while making a handshake digest.  But we think we are "
                     "sending one with type %d.", int(cell->command));
  }
  uint8_t packed[CELL_MAX_NETWORK_SIZE];
  cell_pack(packed, cell, conn->wide_circ_ids);
  add_bytes(d, packed, get_cell_network_size(conn->wide_circ_ids));
  memwipe(packed, 0, sizeof(packed));
}

void or_handshake_state_record_var_cell(or_connection_t *conn,
                                        or_handshake_state_t *state,
                                        const var_cell_t *cell, int incoming) {
  crypto_digest_t *d = digest_for(state, incoming);
  if (!d)
    return;
  uint8_t header[VAR_CELL_MAX_HEADER_SIZE];
  const size_t n = var_cell_pack_header(cell, header, conn->wide_circ_ids);
  add_bytes(d, header, n);
  add_bytes(d, cell->payload, cell->payload_len);
  memwipe(header, 0, sizeof(header));
}

int connection_or_send_versions(or_connection_t *conn, int v3_plus) {
  vek_assert(conn->handshake_state);
  vek_assert(conn->handshake_state->sent_versions_at == 0);
  const size_t n_versions = v3_plus ? std::size(kLinkVersions) : 0;
  var_cell_t *cell = var_cell_new(uint16_t(2 * n_versions));
  cell->command = CELL_VERSIONS;
  for (size_t i = 0; i < n_versions; ++i) {
    cell->payload[2 * i] = uint8_t(kLinkVersions[i] >> 8);
    cell->payload[2 * i + 1] = uint8_t(kLinkVersions[i]);
  }
  connection_or_write_var_cell_to_buf(cell, conn);
  var_cell_free(cell);
  conn->handshake_state->sent_versions_at = time(nullptr);
  return 0;
}
