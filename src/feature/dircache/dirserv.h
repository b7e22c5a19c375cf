// The directory server: serving directory documents to clients. Main
// thread only.
//
// Not built yet: nothing is served, nothing is held; a request read on a
// directory connection closes it.
// Not built yet: directory_caches_dir_info leaves out advertised exits
// that refuse unknown exits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

struct cached_dir_t;
struct common_digests_t;
struct or_options_t;
struct dir_connection_t;
struct or_options_t;

// Whether this process caches directory information: BridgeRelay, or it
// serves directory documents. Now: without the advertised-exit case.
bool directory_caches_dir_info(const or_options_t *options);

// Reads and serves one request from server connection CONN's input: 0, or
// -1 to have the connection closed. Now: -1.
int directory_handle_command(dir_connection_t *conn);
// The consensus of FLAVOR_NAME this cache serves (borrowed), or null.
// Now: null.
cached_dir_t *dirserv_get_consensus(const char *flavor_name);

// Frees the server's state (exit). Now: nothing.
void dirserv_free_all(void);
// Refills the output of a directory connection serving spooled documents
// (state 6) as it drains. 0, or -1 on failure. Now: nothing is spooled; 0.
int connection_dirserv_flushed_some(dir_connection_t *conn);
// Frees every spooled document of CONN and its spool list. Now: nothing
// is spooled.
void dir_conn_clear_spool(dir_connection_t *conn);

// Whether this process caches directory information: BridgeRelay, or it
// serves directory documents. Now: without the advertised-exit case.
bool directory_caches_dir_info(const or_options_t *options);
// Whether it serves directory requests tunnelled through circuits
// (BEGIN_DIR): BridgeRelay, or it serves directory documents.
bool directory_permits_begindir_requests(const or_options_t *options);
// Whether it keeps certificates of authorities it does not know:
// BridgeRelay, or it serves directory documents.
bool directory_caches_unknown_auth_certs(const or_options_t *options);
// Keeps the consensus text CONSENSUS (LEN bytes) of FLAVOR_NAME to serve.
// Now: nothing is served.
void dirserv_set_cached_consensus_networkstatus(
    const char *consensus, size_t len, const char *flavor_name,
    const common_digests_t *digests, const uint8_t *sha3_as_signed,
    time_t published);
