// The OR connection record: a relay link (type OR) or an Extended ORPort
// connection (type Extended OR) over TLS. The connection code allocates
// and frees it; the link code (core/or/channel/connection_or.h) drives it. Main
// thread only.
#pragma once

#include <cstdint>
#include <ctime>

#include "core/mainloop/connection_st.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/evloop/token_bucket.h"
#include "lib/net/address.h"

struct channel_tls_t;
struct or_handshake_state_t;
struct vek_tls_t;

// OR connection states (base_.state).
inline constexpr uint8_t OR_CONN_STATE_CONNECTING = 1;
inline constexpr uint8_t OR_CONN_STATE_PROXY_HANDSHAKING = 2;
inline constexpr uint8_t OR_CONN_STATE_TLS_HANDSHAKING = 3;
inline constexpr uint8_t OR_CONN_STATE_VERSIONS_WAIT = 4;
inline constexpr uint8_t OR_CONN_STATE_OR_HANDSHAKING_V3 = 5;
inline constexpr uint8_t OR_CONN_STATE_OPEN = 6;

// Extended OR connection states (base_.state): the authentication
// handshake, the command phase, and the final OKAY being flushed before
// the connection becomes an ordinary OR connection.
inline constexpr uint8_t EXT_OR_CONN_STATE_AUTH_WAIT_AUTH_TYPE = 1;
inline constexpr uint8_t EXT_OR_CONN_STATE_AUTH_WAIT_CLIENT_NONCE = 2;
inline constexpr uint8_t EXT_OR_CONN_STATE_AUTH_WAIT_CLIENT_HASH = 3;
inline constexpr uint8_t EXT_OR_CONN_STATE_OPEN = 4;
inline constexpr uint8_t EXT_OR_CONN_STATE_FLUSHING = 5;

struct or_connection_t {
  connection_t base_;
  // RSA identity digest of the peer; all zero while unknown.
  uint8_t identity_digest[DIGEST_LEN];
  uint8_t *ext_or_auth_hash;    // owned; Extended ORPort authentication
  char *ext_or_transport_name;  // owned; transport an Extended OR client named
  char *peer_nickname;          // owned; wiped when freed
  vek_tls_t *tls;               // owned; null until the TLS handshake
  int last_tls_error;           // TLS result that broke it; 0 when none
  channel_tls_t *chan;          // the TLS channel; null once detached
  // The node's advertised ORPort for the connection's family; unspecified
  // until known.
  vek_addr_port_t canonical_addr_port;
  unsigned is_canonical : 1;
  unsigned is_outgoing : 1;
  unsigned proxy_type : 3;
  unsigned wide_circ_ids : 1;
  unsigned used_for_origin_circuits : 1;
  unsigned tracked_for_dos_mitigation : 1;
  unsigned uses_pluggable_transport : 1;
  unsigned have_noted_bootstrap_problem : 1;  // its failure was reported
  uint16_t link_proto;    // negotiated link protocol; 0 before VERSIONS
  uint16_t idle_timeout;  // seconds the channel may stay idle
  or_handshake_state_t *handshake_state;  // owned; v3 handshake until OPEN
  time_t outbuf_last_empty_at;  // housekeeping's last sight of an empty outbuf
  token_bucket_rw_t bucket;     // per-connection read and write limits
  uint64_t cell_bytes_flushed;  // bytes moved from outbuf into TLS
  uint64_t tls_bytes_written;   // raw bytes TLS wrote to the socket
};

// Checked casts: another kind is a fatal assertion.
inline or_connection_t *TO_OR_CONN(connection_t *c) {
  return checked_connection_cast<or_connection_t, OR_CONNECTION_MAGIC>(c);
}
inline const or_connection_t *CONST_TO_OR_CONN(const connection_t *c) {
  return checked_connection_cast<or_connection_t, OR_CONNECTION_MAGIC>(c);
}
inline connection_t *OR_TO_CONN(or_connection_t *c) { return &c->base_; }
