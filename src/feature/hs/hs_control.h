// The onion-service side of the control port: turns service identity
// keys, directory-connection identifiers and directory entries into the
// plain values the HS_DESC and HS_DESC_CONTENT events carry, and raises
// those events; and gives the HSPOST and HSFETCH commands their back
// ends. Every pointer argument is required (fatal assertion) unless said
// otherwise. Main thread only.
#pragma once

#include <cstdint>

struct ed25519_public_key_t;
struct hs_ident_dir_conn_t;
struct routerstatus_t;
struct smartlist_t;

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

// HSPOST: uploads the descriptor text BODY of the service ONION_ADDRESS
// (56 characters, already checked) as it stands to each routerstatus_t of
// HSDIRS_RS in order, or, when HSDIRS_RS is null, to the directories
// responsible for its blinded key in the current time period. 0, or -1
// when the address or the descriptor's outer layer does not parse
// (nothing is uploaded then).
int hs_control_hspost_command(const char *body, const char *onion_address,
                              const smartlist_t *hsdirs_rs);
// HSFETCH: fetches the descriptor of ONION_IDENTITY_PK from each
// routerstatus_t of HSDIRS (may be null: the responsible directories),
// whatever the client's cache holds.
void hs_control_hsfetch_command(const ed25519_public_key_t *onion_identity_pk,
                                const smartlist_t *hsdirs);
