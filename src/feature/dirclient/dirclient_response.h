// What a directory answers: at end of data a client directory connection
// takes its whole HTTP response, checks and decompresses the body, learns
// what the headers say about our address and clock, and hands the body to
// the handler of the request's purpose, which stores the documents and
// counts what was asked for and not received. Also the bookkeeping of a
// request that ended without an answer, and the bytes fetched per purpose.
// Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/compress/compress.h"

struct dir_connection_t;
struct smartlist_t;

// The answer handed to each purpose's handler; everything is borrowed
// from the connection's handling and lives for the handler's call.
struct response_handler_args_t {
  int status_code;
  const char *reason;   // "[no reason given]" when the status line has none
  const char *body;     // NUL-terminated; may be empty
  size_t body_len;
  const char *headers;  // the raw header block
};

// Headers and bodies longer than these are refused; an authority may
// receive bigger bodies (votes).
inline constexpr size_t DIR_RESPONSE_MAX_HEADERS = 50000;
inline constexpr size_t DIR_RESPONSE_MAX_BODY = 16777215;
inline constexpr size_t DIR_RESPONSE_MAX_BODY_AUTHORITY = 33554430;

// connection_dir_reached_eof (declared with the other connection
// callbacks in feature/dircommon/directory.h) is defined here: 0 when the
// answer was handled, else -1; the connection is marked for close in every
// case, and stays in "client reading" on failure, so that the close counts
// the request as failed.

// A client request on CONN closes without a handled answer: the directory
// is marked down (unless our entries are constrained or the request was
// for an onion service), and the fetch that failed is counted for retry.
void connection_dir_client_request_failed(dir_connection_t *conn);

// Logs the bytes fetched per purpose, before and after bootstrap finished.
void dirclient_dump_total_dls(void);

// Whether BODY (LEN bytes), fetched for DIR_PURPOSE, reads like what a
// directory sends uncompressed. An empty body is plausible; one of fewer
// than 32 bytes is not.
bool response_body_is_plausible(const char *body, size_t len,
                                int dir_purpose);

// Decompresses *BODY (*BODY_LEN bytes, owned) in place, replacing it with
// the decompressed text when it was compressed: by DECLARED (the
// Content-Encoding) or else by the method its first bytes show. SOURCE
// names the peer in log lines. An ANONYMOUS request accepts only
// identity, gzip and deflate; ALLOW_PARTIAL accepts a truncated stream.
// Returns 0, or -1 when the method is refused or a body that is not
// plausible could not be decompressed (the body is left as it was).
int dir_client_decompress_response_body(char **body, size_t *body_len,
                                        const char *source, int dir_purpose,
                                        compress_method_t declared,
                                        bool anonymous, bool allow_partial);

// Counts the failure, with HTTP STATUS_CODE, of the descriptor (or, with
// WAS_EXTRAINFO, extra-info) downloads named by FAILED: hexadecimal
// descriptor digests when DESCRIPTOR_DIGESTS, else identity fingerprints
// (bridges of ROUTER_PURPOSE 2 are then asked for directly).
void dir_routerdesc_download_failed(const smartlist_t *failed,
                                    int status_code, int router_purpose,
                                    bool was_extrainfo,
                                    bool descriptor_digests);
// Counts the failure, with STATUS_CODE, of the microdescriptors whose
// 32-byte digests are FAILED, asked of the directory with DIR_ID, and
// notes that directory as lacking microdescriptors (none when FAILED is
// empty).
void dir_microdesc_download_failed(const smartlist_t *failed,
                                   int status_code, const char *dir_id);
// Counts the failure of every certificate CONN (an authority-certificate
// fetch) asked for, with STATUS_CODE, and launches the downloads now due.
void connection_dir_download_cert_failed(dir_connection_t *conn,
                                         int status_code);
// Asks for the descriptors of the bridges whose hexadecimal fingerprints
// are DESCS, straight from each bridge.
void connection_dir_retry_bridges(const smartlist_t *descs);

// Tests: the bytes counted for DIR_PURPOSE before or after bootstrap.
uint64_t dirclient_total_dls_for_testing(int dir_purpose,
                                         bool after_bootstrap);
