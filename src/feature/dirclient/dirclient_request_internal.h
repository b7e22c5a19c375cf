// The request record and the request writer, for the directory client's
// own files and its tests. Main thread only.
#pragma once

#include <cstdint>
#include <ctime>

#include "feature/dirclient/dirclient.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/net/address.h"

struct config_line_t;
struct dir_connection_t;
struct hs_ident_dir_conn_t;

struct directory_request_t {
  vek_addr_port_t or_addr_port;   // port 0 when unknown
  vek_addr_port_t dir_addr_port;  // port 0 when unknown
  char identity_digest[DIGEST_LEN];
  const routerstatus_t *routerstatus;  // borrowed; contact taken from it
  uint8_t dir_purpose;
  uint8_t router_purpose;
  dir_indirection_t indirection;
  const char *resource;  // borrowed
  const char *payload;   // borrowed
  size_t payload_len;
  time_t if_modified_since;  // 0 for none
  // Owned: extra headers, the most recently added first.
  config_line_t *additional_headers;
  circuit_guard_state_t *guard_state;  // handed on to the connection
  // Borrowed; copied onto the connection: the onion service an upload
  // (purpose 20) or a fetch (purpose 21) is for.
  const hs_ident_dir_conn_t *hs_ident;
};

// Writes REQ onto CONN's output as an HTTP/1.0 request (through the
// HTTPProxy when USE_PROXY and one is configured) and records the
// resource on CONN.
void directory_send_command(dir_connection_t *conn, bool use_proxy,
                            const directory_request_t *req);

// Adds the If-Modified-Since and diff headers of a consensus fetch of
// flavour RESOURCE (null means "ns") to REQ, from the consensus we hold.
void dir_consensus_request_set_additional_headers(directory_request_t *req,
                                                  const char *resource);

// When a consensus made at VALID_AFTER (fresh until FRESH_UNTIL, or 0 when
// unknown) is held: the If-Modified-Since time to send, and whether to ask
// for a diff from it (not older than AGE_LIMIT seconds at NOW).
struct consensus_ims_t {
  time_t if_modified_since;
  bool ask_for_diff;
};
consensus_ims_t dir_consensus_ims(time_t valid_after, time_t fresh_until,
                                  time_t now, time_t age_limit);

// Records a fetch asked of directory_get_from_dirserver while tests
// record (dirclient_fetches_for_testing).
void dirclient_note_fetch_for_testing(uint8_t dir_purpose,
                                      const char *resource);
