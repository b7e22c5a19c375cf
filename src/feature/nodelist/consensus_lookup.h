// Read-only questions about consensus documents: the entry of a relay by
// identity or descriptor digest, the voters and their signatures, and an
// entry built from a descriptor. Entries are sorted by identity, so
// identity lookups are binary searches; descriptor-digest lookups build
// the document's desc_digest_map on first use. Main thread only.
#pragma once

#include "lib/crypt_ops/crypto_digest.h"

struct document_signature_t;
struct download_status_t;
struct networkstatus_t;
struct networkstatus_voter_info_t;
struct node_t;
struct routerinfo_t;
struct routerstatus_t;
struct smartlist_t;

// Smartlist search comparisons of a 20-byte identity against entries.
int compare_digest_to_routerstatus_entry(const void *key, const void **m);
int compare_digest_to_vote_routerstatus_entry(const void *key,
                                              const void **m);

// The entry with IDENTITY in consensus or vote NS, or NULL.
const routerstatus_t *networkstatus_vote_find_entry(
    const networkstatus_t *ns, const char *identity);
routerstatus_t *networkstatus_vote_find_mutable_entry(
    const networkstatus_t *ns, const char *identity);
// The index of that entry, or where it would go, with *FOUND_OUT.
int networkstatus_vote_find_entry_idx(const networkstatus_t *ns,
                                      const char *identity, int *found_out);

routerstatus_t *router_get_mutable_consensus_status_by_id(
    const char *identity);

// The entry whose descriptor digest starts with the 20 bytes of DIGEST in
// NS (NULL: the consensus circuits use), or NULL.
const routerstatus_t *router_get_consensus_status_by_descriptor_digest(
    const networkstatus_t *ns, const char *digest);
routerstatus_t *router_get_mutable_consensus_status_by_descriptor_digest(
    const networkstatus_t *ns, const char *digest);
// The download status of the "ns" entry naming descriptor DIGEST, or NULL.
download_status_t *router_get_dl_status_by_descriptor_digest(
    const char *digest);
// A new list of new 20-byte copies of every distinct descriptor digest of
// the "ns" consensus; NULL without one.
smartlist_t *router_get_descriptor_digests(void);

// The voter of NS (may be NULL) with IDENTITY, or NULL.
networkstatus_voter_info_t *networkstatus_get_voter_by_id(
    const networkstatus_t *ns, const char *identity);
// VOTER's first signature made with ALG, or NULL.
document_signature_t *networkstatus_get_voter_sig_by_alg(
    const networkstatus_voter_info_t *voter, digest_algorithm_t alg);

// Clears *RS_OUT and fills it from NODE's flags and RI's identity,
// digest, nickname, addresses and ports.
void set_routerstatus_from_routerinfo(routerstatus_t *rs_out,
                                      const node_t *node,
                                      const routerinfo_t *ri);
