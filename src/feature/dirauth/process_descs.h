// Processing of descriptors uploaded to an authority: the approved-routers
// file that says which relays it accepts, rejects or flags. Main thread
// only.
//
// Not built yet: descriptor processing; no file is read, no relay is
// tested and no descriptor is refused.
#pragma once

#include <cstdint>
#include <ctime>

struct ed25519_public_key_t;
struct routerinfo_t;
struct vek_addr_t;

// Reloads the approved-routers file. 0 or -1. Now: 0.
int dirserv_load_fingerprint_file(void);
// A link to ADDR:OR_PORT proved the RSA identity DIGEST_RCVD (and the
// Ed25519 key ED_ID_RCVD, may be null): the relay is reachable. Now: no
// relay is tracked.
void dirserv_orconn_tls_done(const vek_addr_t *addr, uint16_t or_port,
                             const char *digest_rcvd,
                             const ed25519_public_key_t *ed_id_rcvd);

// Whether the authority refuses RI: non-zero with a static reason in
// *MSG. COMPLAIN: log the refusal loudly. *VALID_OUT: whether the relay
// counts as valid. Now: every descriptor is taken and valid.
int authdir_wants_to_reject_router(routerinfo_t *ri, const char **msg,
                                   int complain, int *valid_out);
// Whether RI_NEW, replacing RI_OLD, warrants a new reachability test.
// Now: never.
bool dirserv_should_launch_reachability_test(const routerinfo_t *ri_new,
                                             const routerinfo_t *ri_old);
// Opens one test connection to RI's ORPort at NOW. Now: none is opened.
void dirserv_single_reachability_test(time_t now, routerinfo_t *ri);
