// The directory connection record (type Directory): an HTTP client
// fetching or uploading documents, or the server side answering a
// request. The connection code allocates and frees it; the directory code
// (feature/dircommon/directory.h) drives it. Main thread only.
#pragma once

#include "core/mainloop/connection_st.h"
#include "lib/crypt_ops/crypto_digest.h"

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

struct dir_connection_t {
  connection_t base_;
  // Client: the resource named in the request (a consensus flavour, a
  // digest list after "d/" or "fp/", an onion-service descriptor id), or
  // NULL. Owned.
  char *requested_resource;
  // Client: not anonymized, so the peer's "X-Your-Address-Is" may teach us
  // our own address.
  unsigned dirconn_direct : 1;
  // Client: purpose given to fetched descriptors (general or bridge).
  uint8_t router_purpose;
  // Server: spooled documents still to send, used from the back. Owned.
  smartlist_t *spool;
  // Server: streaming compressor applied to everything added to the
  // output. Owned.
  vek_compress_state_t *compress_state;
  // Client: the onion service of a descriptor fetch or upload; server: the
  // blinded key of a descriptor served. Owned.
  hs_ident_dir_conn_t *hs_ident;
  // Client: the directory-guard claim of a one-hop request. Owned.
  circuit_guard_state_t *guard_state;
  // Client: RSA identity digest of the directory contacted.
  char identity_digest[DIGEST_LEN];
  // Server: the tunnelled request this serves, for the directory-request
  // statistics; 0 on direct connections (they use the global identifier).
  uint64_t dirreq_id;
  // Server: count the client in the network-status statistics once the
  // spool is drained.
  unsigned should_count_geo_when_finished : 1;
};

// Checked casts: another kind is a fatal assertion.
inline dir_connection_t *TO_DIR_CONN(connection_t *c) {
  return checked_connection_cast<dir_connection_t, DIR_CONNECTION_MAGIC>(c);
}
inline const dir_connection_t *CONST_TO_DIR_CONN(const connection_t *c) {
  return checked_connection_cast<dir_connection_t, DIR_CONNECTION_MAGIC>(c);
}
