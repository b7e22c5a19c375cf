// The onion-service descriptor caches: the directory's (descriptors that
// services upload to this relay as an onion-service directory, checked on
// their signed outer layer, counted when served, expired by their own
// lifetime and pruned least-downloaded first), the client's (descriptors
// fetched to reach services, decoded as far as the client's credentials
// allow, kept to the end of their time period), and the client's record of
// failed introduction points. One byte count covers both descriptor
// caches. Keys are 32-byte Ed25519 keys; null keys or strings are fatal.
// Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "feature/hs/hs_descriptor.h"

struct ed25519_public_key_t;
struct hs_ident_dir_conn_t;

// The consensus parameter "HSV3MaxDescriptorSize": a descriptor this many
// bytes long or longer is refused, by decoders and the encoder alike.
size_t hs_cache_get_max_descriptor_size(void);

// Creates the three caches (start-up; each must not exist yet), or frees
// every entry of them and zeroes the byte count (exit).
void hs_cache_init(void);
void hs_cache_free_all(void);

// ---- Directory side -------------------------------------------------------------

// Stores the uploaded DESC_STR when its outer layer verifies and no entry
// for its blinded key has a revision counter as high: 0, else -1. Prunes
// first when the caches are over their limit.
int hs_cache_store_as_dir(const char *desc_str);
// Looks up QUERY (a blinded key in 43-character base64) for VERSION (3,
// else fatal): 1 with the document in *DESC_OUT (may be null; borrowed
// until the cache changes), 0 when absent, -1 for an undecodable query.
int hs_cache_lookup_as_dir(uint32_t version, const char *query,
                           const char **desc_out);
// Counts one download of the descriptor for IDENT's blinded key.
void hs_cache_mark_dowloaded_as_dir(const hs_ident_dir_conn_t *ident);
// Drops the directory's entries whose lifetime has passed at NOW.
void hs_cache_clean_as_dir(time_t now);
// Frees directory entries, least downloaded first, until at least
// MIN_REMOVE_BYTES (non-zero) are freed or none is left; the bytes freed.
size_t hs_cache_handle_oom(size_t min_remove_bytes);

// ---- Memory -----------------------------------------------------------------------

// MaxHSDirCacheBytes, or a fifth of the effective MaxMemInQueues when 0.
size_t hs_cache_get_max_bytes(void);
size_t hs_cache_get_total_allocation(void);
// Saturate at the largest value and at 0 (each reported once).
void hs_cache_increment_allocation(size_t n);
void hs_cache_decrement_allocation(size_t n);

// ---- Client side -----------------------------------------------------------------

// Decodes DESC_STR for the service IDENTITY_PK and stores it; a descriptor
// locked by client authorization (-5, -6) is stored undecoded for later
// credentials. Returns the decode status.
hs_desc_decode_status_t hs_cache_store_as_client(
    const char *desc_str, const ed25519_public_key_t *identity_pk);
// The decoded descriptor (encoded document) of a usable entry for KEY, or
// null. Borrowed until the cache changes.
const hs_descriptor_t *hs_cache_lookup_as_client(
    const ed25519_public_key_t *key);
const char *hs_cache_lookup_encoded_as_client(const ed25519_public_key_t *key);
// Removes the usable entry for KEY (closing its intro circuits).
void hs_cache_remove_as_client(const ed25519_public_key_t *key);
// Removes every unusable entry at NOW.
void hs_cache_clean_as_client(time_t now);
// Removes every entry.
void hs_cache_purge_as_client(void);
// True when the usable undecoded entry of SERVICE_PK now decodes with the
// client's current credentials (it is then kept decoded).
bool hs_cache_client_new_auth_parse(const ed25519_public_key_t *service_pk);

// ---- Client intro-point failures ------------------------------------------------

enum rend_intro_point_failure_t {
  INTRO_POINT_FAILURE_GENERIC = 0,
  INTRO_POINT_FAILURE_TIMEOUT = 1,
  INTRO_POINT_FAILURE_UNREACHABLE = 2,
};

// Records of a failed intro point live this long after their first note.
inline constexpr time_t HS_CACHE_INTRO_STATE_MAX_AGE = 2 * 60;
// This many unreachable notes make an intro point unusable.
inline constexpr uint32_t MAX_INTRO_POINT_REACHABILITY_FAILURES = 5;

struct hs_cache_intro_state_t {
  time_t created_ts;
  unsigned error : 1;
  unsigned timed_out : 1;
  uint32_t unreachable_count;
};

void hs_cache_client_intro_state_note(const ed25519_public_key_t *service_pk,
                                      const ed25519_public_key_t *auth_key,
                                      rend_intro_point_failure_t failure);
const hs_cache_intro_state_t *hs_cache_client_intro_state_find(
    const ed25519_public_key_t *service_pk,
    const ed25519_public_key_t *auth_key);
// Drops records created at or before NOW - 120 s.
void hs_cache_client_intro_state_clean(time_t now);
void hs_cache_client_intro_state_purge(void);
