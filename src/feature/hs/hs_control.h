// The onion-service side of the control port: turns service identity
// keys, directory-connection identifiers and directory entries into the
// plain values the HS_DESC and HS_DESC_CONTENT events carry, and raises
// those events. Main thread only.
//
// Not built yet: no event is raised (every function returns at once), and
// the HSPOST and HSFETCH back ends are missing.
#pragma once

#include <cstdint>

struct ed25519_public_key_t;
struct hs_ident_dir_conn_t;
struct routerstatus_t;

// A client starts fetching the descriptor of IDENTITY_PK, whose blinded
// key is BASE64_BLINDED_PK, from the directory HSDIR_RS.
void hs_control_desc_event_requested(const ed25519_public_key_t *identity_pk,
                                     const char *base64_blinded_pk,
                                     const routerstatus_t *hsdir_rs);
// A fetch or an upload through the directory HSDIR_ID (20-byte identity
// digest) failed with the REASON word.
void hs_control_desc_event_failed(const hs_ident_dir_conn_t *ident,
                                  const char *hsdir_id, const char *reason);
// A client fetch through HSDIR_ID succeeded.
void hs_control_desc_event_received(const hs_ident_dir_conn_t *ident,
                                    const char *hsdir_id);
// A service built a descriptor for BLINDED_PK.
void hs_control_desc_event_created(const char *onion_address,
                                   const ed25519_public_key_t *blinded_pk);
// A service started one upload to HSDIR_ID at the 32-byte ring position
// HSDIR_INDEX.
void hs_control_desc_event_upload(const char *onion_address,
                                  const char *hsdir_id,
                                  const ed25519_public_key_t *blinded_pk,
                                  const uint8_t *hsdir_index);
// HSDIR_ID answered an upload with status 200.
void hs_control_desc_event_uploaded(const hs_ident_dir_conn_t *ident,
                                    const char *hsdir_id);
// A client fetch through HSDIR_ID ended with the descriptor text DESC
// (null: none).
void hs_control_desc_event_content(const hs_ident_dir_conn_t *ident,
                                   const char *hsdir_id, const char *desc);
