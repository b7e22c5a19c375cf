// What the connection code needs of OR connections before the link
// protocol exists.
#include "core/or/connection_or.h"

#include <cstring>

#include "core/mainloop/connection.h"
#include "core/or/conn_type.h"
#include "core/or/or_connection_st.h"
#include "lib/log/log.h"
#include "lib/smartlist_core/smartlist_foreach.h"

int connection_or_process_inbuf(or_connection_t *) { return 0; }
int connection_or_flushed_some(or_connection_t *) { return 0; }
int connection_or_finished_flushing(or_connection_t *) { return 0; }
int connection_or_finished_connecting(or_connection_t *) { return 0; }

int connection_or_reached_eof(or_connection_t *conn) {
  log_info(LD_OR, "OR connection reached EOF. Closing.");
  connection_or_close_for_error(conn, 1);
  return 0;
}

void connection_or_about_to_close(or_connection_t *) {}

namespace {

void mark_for_close(or_connection_t *conn, int flush) {
  connection_t *base = OR_TO_CONN(conn);
  connection_mark_for_close_internal(base);
  if (flush)
    base->hold_open_until_flushed = 1;
}

}  // namespace

void connection_or_close_normally(or_connection_t *conn, int flush) {
  mark_for_close(conn, flush);
}

void connection_or_close_for_error(or_connection_t *conn, int flush) {
  assert_connection_ok(OR_TO_CONN(conn), 0);
  mark_for_close(conn, flush);
}

void connection_or_clear_identity(or_connection_t *conn) {
  vek_assert(conn);
  memset(conn->identity_digest, 0, sizeof(conn->identity_digest));
}

void connection_or_clear_identity_map(void) {
  for (auto *conn : smartlist_items<connection_t>(get_connection_array())) {
    if (conn->type == CONN_TYPE_OR)
      connection_or_clear_identity(TO_OR_CONN(conn));
  }
}

void connection_or_set_canonical(or_connection_t *conn, int is_canonical) {
  conn->is_canonical = is_canonical ? 1 : 0;
}

const ed25519_public_key_t *connection_or_get_alleged_ed25519_id(
    const or_connection_t *) {
  return nullptr;
}

void or_handshake_state_free_(or_handshake_state_t *) {}

int connection_or_get_num_circuits(const or_connection_t *conn) {
  (void)conn;  // circuits need channels, which arrive with the link protocol
  return 0;
}

void connection_or_update_token_buckets(smartlist_t *, const or_options_t *) {}
