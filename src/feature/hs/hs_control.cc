#include "feature/hs/hs_control.h"

void hs_control_desc_event_requested(const ed25519_public_key_t *,
                                     const char *, const routerstatus_t *) {}
void hs_control_desc_event_failed(const hs_ident_dir_conn_t *, const char *,
                                  const char *) {}
void hs_control_desc_event_received(const hs_ident_dir_conn_t *,
                                    const char *) {}
void hs_control_desc_event_created(const char *,
                                   const ed25519_public_key_t *) {}
void hs_control_desc_event_upload(const char *, const char *,
                                  const ed25519_public_key_t *,
                                  const uint8_t *) {}
void hs_control_desc_event_uploaded(const hs_ident_dir_conn_t *,
                                    const char *) {}
void hs_control_desc_event_content(const hs_ident_dir_conn_t *, const char *,
                                   const char *) {}
