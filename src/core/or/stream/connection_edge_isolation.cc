// Stream isolation: whether a client stream may share an origin circuit
// with the streams already on it, and recording each attached stream's
// properties on the circuit.
#include <strings.h>

#include <cstring>

#include "core/mainloop/connection.h"
#include "core/or/circuit/circuit_st.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/circuit/circuituse.h"
#include "core/or/stream/connection_edge.h"
#include "core/or/stream/edge_connection_st.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "core/or/stream/socks_request_st.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"

namespace {

// Credentials compare equal when both are absent (an empty one counts as
// absent) or have the same length and bytes.
bool same_bytes(const char *a, size_t a_len, const char *b, size_t b_len) {
  // A null pointer counts as length 0 whatever length came with it, so a null username with length
  // 5 equals an empty one. The la == 0 test also keeps memcmp from being given a null pointer.
  const size_t la = a ? a_len : 0;
  const size_t lb = b ? b_len : 0;
  return la == lb && (la == 0 || !memcmp(a, b, la));
}

// The stream's destination as the application gave it; a stream that
// reached isolation without one gets a copy of its request's address.
const char *original_dest_of(const entry_connection_t *conn,
                             const char *where) {
  if (!conn->original_dest_address) {
    log_warn(LD_BUG, "Reached %s without having set "
                     "conn->original_dest_address", where);
    vek_assert_nonfatal_once(false);
    // The const is cast away to store the copy on the stream, so a later call finds the address
    // set and returns the same string. The stream owns it; callers must not free it.
    const_cast<entry_connection_t *>(conn)->original_dest_address =
        vek_strdup(conn->socks_request->address);
  }
  return conn->original_dest_address;
}

// The ISO_* kinds whose values differ between CONN and CIRC's record
// (ISO_STREAM is never among them).
uint8_t differing_kinds(const entry_connection_t *conn,
                        const origin_circuit_t *circ, const char *dest) {
  const socks_request_t *req = conn->socks_request;
  const connection_t *base = &conn->edge_.base_;
  uint8_t mixed = 0;
  if (req->port != circ->dest_port)
    mixed |= ISO_DESTPORT;
  // A circuit with no recorded address counts as different. Case is ignored, so "Example.com"
  // matches a recorded "example.com".
  if (!circ->dest_addr || strcasecmp(dest, circ->dest_addr))
    mixed |= ISO_DESTADDR;
  // Username and password share one bit: a difference in either is enough to set ISO_SOCKSAUTH.
  if (!same_bytes(req->username, req->username_len, circ->socks_username,
                  circ->socks_username_len) ||
      !same_bytes(req->passwd, req->passwd_len, circ->socks_password,
                  circ->socks_password_len))
    mixed |= ISO_SOCKSAUTH;
  if (req->listener_kind != circ->client_protocol ||
      req->version != circ->client_socks_version)
    mixed |= ISO_CLIENTPROTO;
  if (vek_addr_compare(&base->addr, &circ->client_addr, CMP_EXACT))
    mixed |= ISO_CLIENTADDR;
  if (conn->session_group != circ->session_group)
    mixed |= ISO_SESSIONGRP;
  if (conn->nym_epoch != circ->nym_epoch)
    mixed |= ISO_NYM_EPOCH;
  return mixed;
}

char *copy_credential(const char *bytes, size_t len, size_t *len_out) {
  // Null and zero-length credentials are both stored as null with length 0, the form same_bytes
  // treats as absent.
  if (!bytes || !len) {
    *len_out = 0;
    return nullptr;
  }
  *len_out = len;
  return static_cast<char *>(vek_memdup(bytes, len));
}

void record_first_stream(const entry_connection_t *conn,
                         origin_circuit_t *circ, const char *dest) {
  const socks_request_t *req = conn->socks_request;
  const connection_t *base = &conn->edge_.base_;
  circ->isolating_stream_id = base->global_identifier;
  circ->dest_port = req->port;
  vek_free(circ->dest_addr);
  circ->dest_addr = vek_strdup(dest);
  circ->client_protocol = req->listener_kind;
  circ->client_socks_version = req->version;
  vek_addr_copy(&circ->client_addr, &base->addr);
  circ->session_group = conn->session_group;
  circ->nym_epoch = conn->nym_epoch;
  circ->socks_username = copy_credential(req->username, req->username_len,
                                         &circ->socks_username_len);
  circ->socks_password = copy_credential(req->passwd, req->passwd_len,
                                         &circ->socks_password_len);
  // From here on the circuit is compared against these values; while the flag is clear,
  // connection_edge_compatible_with_circuit accepts any stream.
  circ->isolation_values_set = 1;
}

}  // namespace

bool connection_edge_compatible_with_circuit(const entry_connection_t *conn,
                                             const origin_circuit_t *circ) {
  if (!circ->isolation_values_set)
    return true;
  const uint8_t iso = conn->isolation_flags;
  // A mixed kind has already differed between streams here, so the recorded value speaks only for
  // the first of them. A stream that isolates on that kind is refused even if its own value
  // matches the record.
  if (iso & circ->iso_fields_mixed)
    return false;
  const char *dest =
      original_dest_of(conn, "connection_edge_compatible_with_circuit");
  if ((iso & ISO_STREAM) &&
      circ->isolating_stream_id != conn->edge_.base_.global_identifier)
    return false;
  // Differences matter only in kinds this stream isolates on: port 443 against a recorded 80 is
  // refused with ISO_DESTPORT set and accepted without it.
  return !(differing_kinds(conn, circ, dest) & iso);
}

// With dry_run the circuit is left untouched and the result is the mask of differing kinds, or -1
// when no stream has been recorded yet. A real update returns 0.
int connection_edge_update_circuit_isolation(const entry_connection_t *conn,
                                             origin_circuit_t *circ,
                                             int dry_run) {
  const char *dest =
      original_dest_of(conn, "connection_update_circuit_isolation");
  if (circ->isolation_values_set) {
    const uint8_t mixed = differing_kinds(conn, circ, dest);
    if (dry_run)
      return mixed;
    if (mixed & conn->isolation_flags) {
      log_warn(LD_BUG,
               "Updating a circuit with seemingly incompatible isolation "
               "flags.");
    }
    // The first stream's values stay; only the mask grows. After streams to ports 80 and 443,
    // ISO_DESTPORT is mixed for good, until the isolation is reset.
    circ->iso_fields_mixed |= mixed;
  } else {
    if (dry_run)
      return -1;
    record_first_stream(conn, circ, dest);
  }
  circuit_sync_isolation(circ);
  return 0;
}

// Clearing is refused, with a warning and no change, unless the circuit is open and its isolation
// is still unused. Forgetting the record of a used circuit would let unrelated streams join it.
void circuit_clear_isolation(origin_circuit_t *circ) {
  if (circ->isolation_used) {
    log_warn(LD_BUG, "Tried to clear the isolation status of a dirty "
                     "circuit");
    return;
  }
  if (circ->base_.state != CIRCUIT_STATE_OPEN) {
    log_warn(LD_BUG, "Tried to clear the isolation status of a non-open "
                     "circuit");
    return;
  }
  circuit_reset_isolation(circ);
  circuit_sync_isolation(circ);
}
