// The directory connection record (type Directory): an HTTP client
// fetching or uploading documents, or the server side answering a
// request. The connection code allocates and frees it; the directory code
// (feature/dircommon/directory.h) drives it. Main thread only.
#pragma once

#include "core/mainloop/connection_st.h"

struct circuit_guard_state_t;
struct hs_ident_dir_conn_t;
struct smartlist_t;
struct vek_compress_state_t;

// Directory connection states (base_.state).
inline constexpr uint8_t DIR_CONN_STATE_CONNECTING = 1;
inline constexpr uint8_t DIR_CONN_STATE_CLIENT_SENDING = 2;
inline constexpr uint8_t DIR_CONN_STATE_CLIENT_READING = 3;
inline constexpr uint8_t DIR_CONN_STATE_CLIENT_FINISHED = 4;
inline constexpr uint8_t DIR_CONN_STATE_SERVER_COMMAND_WAIT = 5;
inline constexpr uint8_t DIR_CONN_STATE_SERVER_WRITING = 6;

// Purposes (base_.purpose): 6..22; 16 serves requests.
inline constexpr uint8_t DIR_PURPOSE_MIN_ = 6;
inline constexpr uint8_t DIR_PURPOSE_SERVER = 16;
inline constexpr uint8_t DIR_PURPOSE_MAX_ = 22;

// ---- placeholder: client fields of the directory connection ----
struct dir_connection_t {
  connection_t base_;
  char *requested_resource;  // owned; what a client asked for
  // Client: not anonymized, so the peer's X-Your-Address-Is may teach us
  // our own address.
  unsigned dirconn_direct : 1;
  uint8_t router_purpose;  // client: purpose given to fetched descriptors
  smartlist_t *spool;  // owned; documents still to send (server side)
  vek_compress_state_t *compress_state;  // owned; streaming compression
  hs_ident_dir_conn_t *hs_ident;  // owned; onion-service descriptor fetches
  circuit_guard_state_t *guard_state;  // owned; a one-hop fetch's guard claim
  char identity_digest[20];  // client: RSA identity of the directory
  uint64_t dirreq_id;  // the tunnelled directory request it serves, or 0
  // Server: count the client in the statistics once the spool drains.
  unsigned should_count_geo_when_finished : 1;
};
// ---- end placeholder ----

// Checked casts: another kind is a fatal assertion.
inline dir_connection_t *TO_DIR_CONN(connection_t *c) {
  return checked_connection_cast<dir_connection_t, DIR_CONNECTION_MAGIC>(c);
}
inline const dir_connection_t *CONST_TO_DIR_CONN(const connection_t *c) {
  return checked_connection_cast<dir_connection_t, DIR_CONNECTION_MAGIC>(c);
}
