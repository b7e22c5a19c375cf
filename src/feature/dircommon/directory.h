// Directory connections: the HTTP road shared by the directory client
// (fetching documents) and the directory server (serving them), as the
// connection code dispatches to it. Main thread only.
//
// Not built yet: the directory protocol; no directory connection is made,
// and accepted ones wait for a request that is never read. What exists is
// what the connection code calls: handlers that take no input (it stays
// queued) and close on end of file.
#pragma once

struct dir_connection_t;

// Input arrived / all output was flushed / the peer closed / an outgoing
// connect finished. Each returns 0, or -1 when the connection was closed.
int connection_dir_process_inbuf(dir_connection_t *conn);
int connection_dir_finished_flushing(dir_connection_t *conn);
int connection_dir_reached_eof(dir_connection_t *conn);
int connection_dir_finished_connecting(dir_connection_t *conn);
// Bookkeeping when a directory connection is about to close (failed
// downloads are noted for retry). Now: nothing is kept.
void connection_dir_about_to_close(dir_connection_t *conn);

// ---- placeholder: splitting a resource into digests ----
struct smartlist_t;
// Flags of dir_split_resource_into_fingerprints.
inline constexpr int DSR_HEX = 1;        // items are hexadecimal
inline constexpr int DSR_BASE64 = 2;     // items are base64, split at "-"
inline constexpr int DSR_DIGEST256 = 4;  // 32-byte digests
inline constexpr int DSR_SORT_UNIQ = 8;  // sorted, without duplicates
// Appends to FP_OUT the items of RESOURCE (owned by the caller), decoded
// to digests with DSR_HEX or DSR_BASE64 (items that do not decode are
// dropped). *COMPRESSED_OUT (may be null): the resource ended in ".z".
// Always 0.
int dir_split_resource_into_fingerprints(const char *resource,
                                         smartlist_t *fp_out,
                                         int *compressed_out, int flags);
