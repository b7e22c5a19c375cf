// The authority certificate store: every authority key certificate this
// process has, grouped by v3 identity, kept in "cached-certs" in the cache
// directory, pruned when expired or superseded, and fetched when missing
// (the newest of each configured authority without a current one, and the
// exact signing keys a consensus was signed with). Certificates are owned
// by the store; lookups hand out borrowed pointers valid until the next
// load, prune or authcert_free_all. Main thread only.
#pragma once

#include <ctime>

#include "feature/dirclient/download_status_st.h"

struct authority_cert_t;
struct networkstatus_t;
struct smartlist_t;

// Where loaded certificates come from.
enum trusted_dirs_certs_src_t {
  TRUSTED_DIRS_CERTS_SRC_SELF = 0,        // an authority's own, at start-up
  TRUSTED_DIRS_CERTS_SRC_FROM_STORE = 1,  // "cached-certs"
  TRUSTED_DIRS_CERTS_SRC_DL_BY_ID_DIGEST = 2,
  TRUSTED_DIRS_CERTS_SRC_DL_BY_ID_SK_DIGEST = 3,
  TRUSTED_DIRS_CERTS_SRC_FROM_VOTE = 4,
};

// Loads "cached-certs" (a missing file gives 0). 0, or -1 when a
// certificate failed to parse (those before it stay).
int trusted_dirs_reload_certs(void);
// Parses and adds every certificate of CONTENTS from SOURCE; FLUSH writes
// the file after a change. SOURCE_DIR: identity of the serving directory,
// or NULL. 0, or -1 when a certificate failed to parse.
int trusted_dirs_load_certs_from_string(const char *contents, int source,
                                        int flush, const char *source_dir);
// Writes "cached-certs" when the set changed since it was last written.
void trusted_dirs_flush_certs_to_disk(void);
// Drops expired and superseded certificates, then flushes.
void trusted_dirs_remove_old_certs(void);

// Lookups (borrowed, or NULL).
authority_cert_t *authority_cert_get_newest_by_id(const char *id_digest);
authority_cert_t *authority_cert_get_by_sk_digest(const char *sk_digest);
authority_cert_t *authority_cert_get_by_digests(const char *id_digest,
                                                const char *sk_digest);
// Appends every held certificate to CERTS_OUT (not NULL).
void authority_cert_get_all(smartlist_t *certs_out);

// Counts a failed download by identity (SK_DIGEST NULL) or by identity and
// signing key, with HTTP STATUS.
void authority_cert_dl_failed(const char *id_digest, const char *sk_digest,
                              int status);
// True when the download by identity failed at least twice.
int authority_cert_dl_looks_uncertain(const char *id_digest);
// True when CERT's signing key is on the built-in deny list.
int authority_cert_is_denylisted(const authority_cert_t *cert);

// Launches the downloads of missing certificates: the configured
// authorities without a current one and, with CONSENSUS, the signing keys
// it was signed with. DIR_HINT: identity of the directory that just served
// a consensus, or NULL.
void authority_certs_fetch_missing(networkstatus_t *consensus, time_t now,
                                   const char *dir_hint);

// Download state for the control port. Lists are new, of new 20-byte
// copies (vek_free each).
smartlist_t *list_authority_ids_with_downloads(void);
download_status_t *id_only_download_status_for_authority_id(
    const char *id_digest);
// NULL for an unknown identity; empty when it has no signing-key map.
smartlist_t *list_sk_digests_for_authority_id(const char *id_digest);
download_status_t *download_status_for_authority_id_and_sk(
    const char *id_digest, const char *sk_digest);

// Releases CERT with its text and keys; NULL is ignored.
void authority_cert_free_(authority_cert_t *cert);
inline void authority_cert_free(authority_cert_t *&cert) {
  authority_cert_free_(cert);
  cert = nullptr;
}
// Releases every certificate and the map (exit).
void authcert_free_all(void);
