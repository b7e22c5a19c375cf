// The directory server: answering HTTP requests for directory documents
// on the DirPort and over BEGIN_DIR, spooling large bodies as the output
// drains, and the in-memory copies of the current consensuses. Main
// thread only.
//
// Not built yet: votes and signatures are answered 404.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

struct cached_dir_t;
struct common_digests_t;
struct dir_connection_t;
struct or_options_t;

// Reads and serves one request from server connection CONN's input: 0, or
// -1 to have the connection closed (a request too large or of an unknown
// method; a BEGIN_DIR link already gone).
int directory_handle_command(dir_connection_t *conn);

// Refills the output of a directory connection serving spooled documents
// (state 6) as it drains, up to 16384 queued bytes; finishes the
// compressed stream when the spool empties. 0, or -1 on an inconsistent
// item.
int connection_dirserv_flushed_some(dir_connection_t *conn);
// Frees every spooled document of CONN (null accepted) and its spool list.
void dir_conn_clear_spool(dir_connection_t *conn);

// Whether this process caches directory information: BridgeRelay, it
// serves directory documents, or it is an advertised exit (its policy
// accepts something) that refuses unknown exits.
bool directory_caches_dir_info(const or_options_t *options);
// Whether it serves directory requests tunnelled through circuits
// (BEGIN_DIR): BridgeRelay, or it serves directory documents.
bool directory_permits_begindir_requests(const or_options_t *options);
// Whether it keeps certificates of authorities it does not know:
// BridgeRelay, or it serves directory documents.
bool directory_caches_unknown_auth_certs(const or_options_t *options);

// ---- Cached consensuses (cached_dir_st.h) ----

// A new record owning the NUL-terminated text S, with one reference and a
// deflate copy (empty, with a warning, if compression fails).
cached_dir_t *new_cached_dir(char *s, time_t published);
// Drops a reference to D (null accepted); the last one frees it.
void cached_dir_decref(cached_dir_t *d);
// Keeps a copy of the consensus text CONSENSUS (LEN bytes) of FLAVOR_NAME
// with its digests, replacing (and releasing) the flavour's previous one.
void dirserv_set_cached_consensus_networkstatus(
    const char *consensus, size_t len, const char *flavor_name,
    const common_digests_t *digests, const uint8_t *sha3_as_signed,
    time_t published);
// The consensus of FLAVOR_NAME this cache holds (borrowed), or null.
cached_dir_t *dirserv_get_consensus(const char *flavor_name);
// Releases every cached consensus (exit, tests).
void dirserv_free_all(void);
