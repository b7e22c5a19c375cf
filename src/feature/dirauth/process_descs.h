// Processing of descriptors uploaded to an authority: the approved-routers
// file that says which relays it accepts, rejects or flags. Main thread
// only.
//
// Not built yet: descriptor processing; no file is read, no relay is
// tested and no descriptor is refused (an own fingerprint is not kept;
// descriptors go straight to the router list).
#pragma once

#include <cstdint>
#include <ctime>

#include "feature/nodelist/routerlist.h"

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
// Tests the next slice of the router list at NOW. Now: idle.
void dirserv_test_reachability(time_t now);
// A bridge authority writes its "networkstatus-bridges" file at NOW. Now:
// nothing is written.
void bridgeauth_dump_bridge_status_to_file(time_t now);

// ---- What key start-up and descriptor downloads ask (least forms) ----
struct ed25519_public_key_t;
struct crypto_pk_t;
struct routerstatus_t;
struct vote_routerstatus_t;

// Adds the authority's own RSA identity (IDENTITY) and Ed25519 key (ED,
// may be null) to the approved list. 0 or -1. Now: 0, nothing is kept.
int dirserv_add_own_fingerprint(crypto_pk_t *identity,
                                const ed25519_public_key_t *ed);
// Judges and adds the parsed descriptor RI (always taken) from SOURCE,
// with a static message in *MSG. Now: added as router_add_to_routerlist
// adds it, unjudged.
router_add_result_t dirserv_add_descriptor(routerinfo_t *ri, const char **msg,
                                           const char *source);
// Whether the authority would refuse the relay of RS (VRS: its vote entry,
// may be null). Now: never.
bool dirserv_would_reject_router(const routerstatus_t *rs,
                                 const vote_routerstatus_t *vrs);
