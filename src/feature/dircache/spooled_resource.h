// Response spooling: a directory server connection carries a list of small
// references to the documents it still has to send (its spool), refilled
// into the output each time the output drains, so that no response is
// built whole in memory. Descriptors and microdescriptors go out one at a
// time; a stored consensus or diff goes out in chunks straight from its
// mapped body. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "lib/crypt_ops/crypto_digest.h"

struct consensus_cache_entry_t;
struct dir_connection_t;
struct smartlist_t;

enum dir_spool_source_t : uint8_t {
  SPOOL_SERVER_BY_DIGEST = 1,  // router descriptor digest
  SPOOL_SERVER_BY_FP = 2,      // router identity digest
  SPOOL_EXTRA_BY_DIGEST = 3,   // extra-info digest
  SPOOL_EXTRA_BY_FP = 4,       // router identity digest
  SPOOL_MICRODESC = 5,         // microdescriptor SHA-256 digest
  SPOOL_CONSENSUS_CACHE_ENTRY = 7,  // a stored consensus or diff
};

// The output is refilled while it holds fewer bytes than this.
inline constexpr size_t DIRSERV_BUFFER_MIN = 16384;
// A stored object goes out this many bytes at a time.
inline constexpr size_t DIRSERV_CACHED_DIR_CHUNK_SIZE = 8192;

struct spooled_resource_t {
  // 1: the whole document is added in one go; 0: chunks of a stored entry.
  unsigned spool_eagerly : 1;
  unsigned source_kind : 7;  // a dir_spool_source_t
  uint8_t digest[DIGEST256_LEN];  // the key (20 or 32 significant bytes)
  // Kind 7: a held reference, and its mapped body (valid while held).
  consensus_cache_entry_t *consensus_cache_entry;
  const uint8_t *entry_body;
  size_t entry_len;
  size_t cached_dir_offset;  // bytes of the entry already sent
};

// A new eager item of SOURCE (kinds 1 to 5) keyed by the DIGESTLEN bytes of
// DIGEST (may be null). Kind 7 or a key above 32 bytes is fatal.
spooled_resource_t *spooled_resource_new(dir_spool_source_t source,
                                         const uint8_t *digest,
                                         size_t digestlen);
// A new chunked item holding a reference to ENTRY with its body mapped, or
// null when the body cannot be mapped.
spooled_resource_t *spooled_resource_new_from_cache_entry(
    consensus_cache_entry_t *entry);
// Drops the entry reference and frees SPOOLED (null accepted).
void spooled_resource_free_(spooled_resource_t *spooled);
inline void spooled_resource_free(spooled_resource_t *&spooled) {
  spooled_resource_free_(spooled);
  spooled = nullptr;
}

// The document of the eager item SPOOLED: 0 with *BODY_OUT (borrowed),
// *SIZE_OUT and, when given, *PUBLISHED_OUT; -1 when it is not found, or
// when CONN_IS_ENCRYPTED is false and it may not travel in the clear.
int spooled_resource_lookup_body(const spooled_resource_t *spooled,
                                 bool conn_is_encrypted,
                                 const uint8_t **body_out, size_t *size_out,
                                 time_t *published_out);

// Splits RESOURCE (see dir_split_resource_into_fingerprints; FLAGS must ask
// for hexadecimal or base64 digests) and appends one item of SOURCE per
// digest to SPOOL_OUT. *COMPRESSED_OUT (when given) tells whether ".z" was
// cut off. Returns the split's result.
int dir_split_resource_into_spoolable(const char *resource,
                                      dir_spool_source_t source,
                                      smartlist_t *spool_out,
                                      int *compressed_out, int flags);

// Builds in SPOOL_OUT the items of a descriptor (SOURCE 1 to 4) request for
// KEY: "all", "authority", "d/..." or "fp/...". 0, or -1 with *MSG_OUT
// (static text) for an unknown key or nothing to send.
int dirserv_get_routerdesc_spool(smartlist_t *spool_out, const char *key,
                                 dir_spool_source_t source,
                                 bool conn_is_encrypted,
                                 const char **msg_out);

// Drops from CONN's spool the items published before CUTOFF (counted in
// *N_EXPIRED_OUT) and those missing or empty; *SIZE_OUT estimates the
// response, halving documents when COMPRESSED (stored entries are sent as
// they are). Both outputs are optional.
void dirserv_spool_remove_missing_and_guess_size(dir_connection_t *conn,
                                                 time_t cutoff,
                                                 bool compressed,
                                                 size_t *size_out,
                                                 int *n_expired_out);
