// Internal client streams: tunnels that carry this process's own
// directory requests, linked in memory to their directory connection.
#include <cstring>

#include "app/config/safelogging.h"
#include "core/mainloop/connection.h"
#include "core/or/conn_type.h"
#include "core/or/stream/connection_edge.h"
#include "core/or/stream/edge_connection_st.h"
#include "core/or/stream/socks_request_st.h"
#include "feature/control/control_events.h"
#include "feature/dirclient/dirclient.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/binascii.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "lib/string/util_string.h"
#include <cstdio>

// Fills in a socks request by hand, as if an application had asked to connect to address and port,
// so that the pending list can treat the tunnel like other client streams. digest must not be null
// when want_onehop is set. On success the stream is linked to partner but still has no circuit; a
// later pass over the pending list looks for one. A null return means connection_add failed and
// the new stream has already been freed.
entry_connection_t *connection_ap_make_link(
    connection_t *partner, const char *address, uint16_t port,
    const char *digest, int session_group, int isolation_flags,
    int use_begindir, int want_onehop) {
  log_info(LD_APP, "Making internal %s tunnel to %s:%d ...",
           want_onehop ? "direct" : "anonymized",
           safe_str_client_opts(nullptr, address), int(port));

  entry_connection_t *conn =
      entry_connection_new(CONN_TYPE_AP, partner->sock_family);
  connection_t *base = ENTRY_TO_CONN(conn);
  base->linked = 1;
  socks_request_t *req = conn->socks_request;
  // Version 0 matches neither SOCKS branch of connection_ap_handshake_socks_reply, so no SOCKS
  // bytes get mixed into the directory data.
  req->version = 0;
  req->has_finished = 0;
  snprintf(req->address, sizeof(req->address), "%s", address);
  req->port = port;
  req->command = SOCKS_COMMAND_CONNECT;
  req->listener_kind = CONN_TYPE_DIR_LISTENER;

  conn->use_begindir = use_begindir ? 1 : 0;
  conn->want_onehop = want_onehop ? 1 : 0;
  // An onion-service descriptor upload or fetch belongs to one responsible
  // directory: its anonymized tunnel must end there too, not at whichever
  // relay a path happened to end with.
  const bool for_hs_descriptor =
      partner->type == CONN_TYPE_DIR &&
      (partner->purpose == DIR_PURPOSE_UPLOAD_HSDESC ||
       partner->purpose == DIR_PURPOSE_FETCH_HSDESC);
  if (want_onehop)
    vek_assert(digest);
  if (want_onehop ||
      (for_hs_descriptor && digest && !vek_digest_is_zero(digest))) {
    // Room for the '$', the hex digits and the terminating NUL; conn keeps this buffer as its
    // chosen_exit_name.
    char *name = static_cast<char *>(vek_malloc(HEX_DIGEST_LEN + 2));
    name[0] = '$';
    base16_encode(name + 1, HEX_DIGEST_LEN + 1, digest, DIGEST_LEN);
    conn->chosen_exit_name = name;
  }
  conn->original_dest_address = vek_strdup(address);
  conn->session_group = session_group;
  conn->isolation_flags = uint8_t(isolation_flags);
  base->address = vek_strdup("(Vek_internal)");
  vek_addr_make_unspec(&base->addr);
  base->port = 0;

  connection_link_connections(partner, base);
  if (connection_add(base) < 0) {
    connection_free_(base);
    return nullptr;
  }
  // Must be set before the stream is marked as pending, because the marking function asserts this
  // state.
  base->state = AP_CONN_STATE_CIRCUIT_WAIT;
  control_event_stream_status(conn, STREAM_EVENT_NEW, 0);
  connection_ap_mark_as_pending_circuit(conn);
  log_info(LD_APP, "... application connection created and linked.");
  return conn;
}
