// Processing of descriptors uploaded to an authority: each upload is
// screened (size, keys, key pinning, version, address policies,
// publication time, private addresses, the approved-routers file),
// answered with a result code and a message, and the accepted descriptors
// go to the router list. The approved-routers file ("approved-routers" in
// the data directory) says which relays the operator rejects, invalidates
// or marks; the module owns the list read from it. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "feature/nodelist/routerlist.h"

struct crypto_pk_t;
struct ed25519_public_key_t;
struct node_t;
struct routerinfo_t;
struct routerstatus_t;
struct vek_addr_t;
struct vote_routerstatus_t;

// The status bits of a relay (rtr_flags_t) and their approved-routers
// keywords ("!invalid", "!reject", ...).
using rtr_flags_t = uint32_t;
inline constexpr rtr_flags_t RTR_INVALID = 2;
inline constexpr rtr_flags_t RTR_REJECT = 4;
inline constexpr rtr_flags_t RTR_BADEXIT = 16;
inline constexpr rtr_flags_t RTR_MIDDLEONLY = 32;
inline constexpr rtr_flags_t RTR_STRIPGUARD = 64;
inline constexpr rtr_flags_t RTR_STRIPHSDIR = 128;
inline constexpr rtr_flags_t RTR_STRIPV2DIR = 256;
inline constexpr rtr_flags_t RTR_PINHSDIR = 512;

// The largest uploads an authority looks at.
inline constexpr size_t MAX_DESCRIPTOR_UPLOAD_SIZE = 20000;
inline constexpr size_t MAX_EXTRAINFO_UPLOAD_SIZE = 50000;
// How far a publication time may lie from ours.
inline constexpr time_t ROUTER_MAX_AGE_TO_PUBLISH = 86400;
inline constexpr time_t ROUTER_ALLOW_SKEW = 43200;

// ---- The approved-routers list ----------------------------------------

// Reloads the approved-routers file and reapplies it to every known relay
// (rejected ones leave the router list). A missing or unreadable file
// keeps the old list: 0. -1 when the file cannot be split into lines.
int dirserv_load_fingerprint_file(void);
// Adds the authority's own RSA identity (IDENTITY) and Ed25519 key (ED,
// may be null) to the list with no bits. 0 or -1 (logged).
int dirserv_add_own_fingerprint(crypto_pk_t *identity,
                                const ed25519_public_key_t *ed);
// Frees the list (exit).
void dirserv_free_fingerprint_list(void);

// ---- Judging relays -----------------------------------------------------

// The status bits of RI: the list's verdict, the version and address
// policies, then (for relays without bits) the ntor key and key-pinning
// checks, logged at SEVERITY. *MSG (MSG may be null) receives a static
// reason when the bits refuse or invalidate the relay.
rtr_flags_t dirserv_router_get_status(const routerinfo_t *ri, const char **msg,
                                      int severity);
// Whether the relay of RS (VRS: its vote entry, may be null) would now be
// refused.
bool dirserv_would_reject_router(const routerstatus_t *rs,
                                 const vote_routerstatus_t *vrs);
// 0 to take RI, with *VALID_OUT set when it counts as valid; -1 to refuse
// it with a static reason in *MSG. COMPLAIN: log refusals at notice when
// the relay has a contact.
int authdir_wants_to_reject_router(routerinfo_t *ri, const char **msg,
                                   int complain, int *valid_out);
// Copies AUTHSTATUS onto NODE's valid, bad-exit, middle-only, strip and
// pin marks.
void dirserv_set_node_flags_from_authoritative_status(node_t *node,
                                                      rtr_flags_t authstatus);

// ---- Uploads -------------------------------------------------------------

// Judges and adds the parsed descriptor RI (always taken) from SOURCE;
// *MSG receives a static message.
router_add_result_t dirserv_add_descriptor(routerinfo_t *ri, const char **msg,
                                           const char *source);
// Judges one upload of LEN bytes at DESC of PURPOSE from SOURCE: every
// descriptor and extra-info document in it. The smallest result of the
// batch, with its static message in *MSG (required).
router_add_result_t dirserv_add_multiple_descriptors(const char *desc,
                                                     size_t len,
                                                     uint8_t purpose,
                                                     const char *source,
                                                     const char **msg);

// 1 when LINE, the text after "package", is NAME VERSION URL DIGESTS
// with single spaces and DIGESTS of TYPE=VALUE entries; else 0.
int validate_recommended_package_line(const char *line);

// ---- Reachability (reachability.cc) -------------------------------------

// A link to ADDR:OR_PORT proved the RSA identity DIGEST_RCVD and the
// Ed25519 key ED_ID_RCVD (may be null): the relay may be reachable.
void dirserv_orconn_tls_done(const vek_addr_t *addr, uint16_t or_port,
                             const char *digest_rcvd,
                             const ed25519_public_key_t *ed_id_rcvd);
// 1 when RI_NEW, replacing RI_OLD (may be null), deserves a test now.
bool dirserv_should_launch_reachability_test(const routerinfo_t *ri_new,
                                             const routerinfo_t *ri_old);
// Opens the test connections to RI's ORPorts at NOW.
void dirserv_single_reachability_test(time_t now, routerinfo_t *ri);
// Tests the relays of this 10-second slot (one 128th of them) at NOW.
void dirserv_test_reachability(time_t now);
// A bridge authority writes its "networkstatus-bridges" file at NOW.
void bridgeauth_dump_bridge_status_to_file(time_t now);
