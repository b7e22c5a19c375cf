// Internals shared by the client's files: the streams waiting for a
// descriptor, the current request key of a service and the usability of
// one introduction point. Main thread only.
#pragma once

#include "lib/crypt_ops/crypto_format.h"

struct ed25519_public_key_t;
struct entry_connection_t;
struct hs_desc_intro_point_t;
struct smartlist_t;

// A new list of the client streams waiting for a descriptor (state 6, not
// marked for close) of SERVICE_PK, or of any service when it is null.
smartlist_t *hs_client_find_waiting_streams(
    const ed25519_public_key_t *service_pk);
// CONN's descriptor is here: its timestamps start again now, it waits for
// a circuit (8) and joins the pending list.
void hs_client_stream_wait_for_circuit(entry_connection_t *conn);
// The request key of SERVICE_PK's descriptor in the current time period:
// its blinded key, 43 characters of unpadded base64 and a NUL.
struct hs_client_request_key_t {
  char b64[ED25519_BASE64_LEN + 1];
};
hs_client_request_key_t hs_client_current_request_key(
    const ed25519_public_key_t *service_pk);
// Whether the failure record of IP of SERVICE_PK (if any) leaves it usable.
bool hs_client_intro_point_is_usable(const ed25519_public_key_t *service_pk,
                                     const hs_desc_intro_point_t *ip);
