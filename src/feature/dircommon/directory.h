// Directory connections: the HTTP road shared by the directory client
// (fetching documents) and the directory server (serving them), as the
// connection code dispatches to it. Main thread only.
//
// Not built yet: the directory protocol but for the client's answers; no
// directory connection is made, and accepted ones wait for a request that
// is never read. Input stays queued until end of data, when a client
// takes its answer (feature/dirclient/dirclient_response.h).
#pragma once

struct dir_connection_t;

// Input arrived / all output was flushed / the peer closed / an outgoing
// connect finished. Each returns 0, or -1 when the connection was closed.
int connection_dir_process_inbuf(dir_connection_t *conn);
int connection_dir_finished_flushing(dir_connection_t *conn);
// End of data: a client in state "client reading" handles its answer
// (defined in feature/dirclient/dirclient_response_eof.cc); the
// connection is marked for close in every case.
int connection_dir_reached_eof(dir_connection_t *conn);
int connection_dir_finished_connecting(dir_connection_t *conn);
// Bookkeeping when a directory connection is about to close (failed
// downloads are noted for retry). Now: nothing is kept.
void connection_dir_about_to_close(dir_connection_t *conn);

// ---- placeholder: resource lists ----
struct smartlist_t;
// Flags of dir_split_resource_into_fingerprints.
inline constexpr int DIR_SPLIT_HEX = 1;          // decode hexadecimal digests
inline constexpr int DIR_SPLIT_BASE64 = 2;       // base64, "-"-separated
inline constexpr int DIR_SPLIT_DIGEST256 = 4;    // 32-byte digests
inline constexpr int DIR_SPLIT_SORT_UNIQUE = 8;  // sorted, no duplicates
// Appends to FP_OUT the items of the "+"-joined RESOURCE (new, owned by
// the caller): decoded digests with DIR_SPLIT_HEX or DIR_SPLIT_BASE64
// (items that do not decode are dropped), else text. *COMPRESSED_OUT (may
// be null) tells whether the list ended in ".z". Returns 0.
int dir_split_resource_into_fingerprints(const char *resource,
                                         smartlist_t *fp_out,
                                         int *compressed_out, int flags);
// Appends to PAIRS_OUT the "+"-joined "identity-signing key" hexadecimal
// pairs of RESOURCE as new fp_pair_t, sorted and unique. Returns 0.
int dir_split_resource_into_fingerprint_pairs(const char *resource,
                                              smartlist_t *pairs_out);
// ---- end placeholder ----
