// Processing of descriptors uploaded to an authority: the approved-routers
// file that says which relays it accepts, rejects or flags. Main thread
// only.
//
// Not built yet: descriptor processing; no file is read and no relay is
// tested.
#pragma once

#include <cstdint>

struct ed25519_public_key_t;
struct vek_addr_t;

// Reloads the approved-routers file. 0 or -1. Now: 0.
int dirserv_load_fingerprint_file(void);
// A link to ADDR:OR_PORT proved the RSA identity DIGEST_RCVD (and the
// Ed25519 key ED_ID_RCVD, may be null): the relay is reachable. Now: no
// relay is tracked.
void dirserv_orconn_tls_done(const vek_addr_t *addr, uint16_t or_port,
                             const char *digest_rcvd,
                             const ed25519_public_key_t *ed_id_rcvd);
