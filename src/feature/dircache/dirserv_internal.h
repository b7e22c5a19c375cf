// Shared by the request handlers of the directory server: the arguments of
// a GET handler, the compression choices, and the response writers.
// Main thread only.
#pragma once

#include <ctime>

#include "lib/compress/compress.h"

struct dir_connection_t;

// What every GET handler receives.
struct get_handler_args_t {
  const char *url;  // normalised, without a trailing ".z"
  time_t if_modified_since;  // 0 when absent or unparseable
  unsigned compression_supported;  // a bit per compress_method_t
  const char *headers;  // the raw request head
};

// Cache lifetimes of responses, in seconds.
inline constexpr long FULL_DIR_CACHE_LIFETIME = 3600;
inline constexpr long ROUTERDESC_CACHE_LIFETIME = 2 * 86400;
inline constexpr long MICRODESC_CACHE_LIFETIME = 2 * 86400;

// The first method of the precompressed list (consensuses, diffs) in
// SUPPORTED, or NO_METHOD.
compress_method_t srv_meth_pref_precompressed_first(unsigned supported);
// The first method of the streaming list in SUPPORTED, or NO_METHOD.
compress_method_t srv_meth_pref_streaming_first(unsigned supported);
// Whether BITS accepts METHOD.
inline bool compression_method_accepted(unsigned bits,
                                        compress_method_t method) {
  return bits & (1u << method);
}

// A complete response without a body: "HTTP/1.0 STATUS REASON", a Date
// line when we run as a relay. A null REASON is a bug; "unspecified".
void write_short_http_response(dir_connection_t *conn, int status,
                               const char *reason_phrase);
// write_short_http_response in place of a spooled answer, whose spool is
// dropped. 0, for the handler to return.
int write_short_http_response_instead(dir_connection_t *conn, int status,
                                      const char *reason_phrase);
// "200 OK" and the headers of a response with a body: its LENGTH (-1:
// unknown), TYPE and ENCODING (each may be null), EXTRA_HEADERS (complete
// lines, may be null) and the cache LIFETIME (0: no-cache; negative:
// neither Expires nor Pragma).
void write_http_response_header_impl(dir_connection_t *conn, long length,
                                     const char *type, const char *encoding,
                                     const char *extra_headers, long lifetime);
// The same with "text/plain" and the name of METHOD as encoding.
void write_http_response_headers(dir_connection_t *conn, long length,
                                 compress_method_t method, long lifetime);
// A connection of which nothing can be answered anymore: marked for close,
// or a BEGIN_DIR link whose partner or circuit is gone or closing.
bool connection_dir_is_gone(const dir_connection_t *conn);
// Whether the global write bucket is too low to send SIZE bytes on CONN.
bool dirserv_write_is_low(const dir_connection_t *conn, size_t size);
// Installs on CONN a low-effort streaming compressor for METHOD (nothing
// for NO_METHOD).
void dirserv_start_compressing(dir_connection_t *conn,
                               compress_method_t method);

// The handlers of the GET table.
int handle_get_frontpage(dir_connection_t *conn, const get_handler_args_t *a);
int handle_get_current_consensus(dir_connection_t *conn,
                                 const get_handler_args_t *a);
int handle_get_status_vote(dir_connection_t *conn,
                           const get_handler_args_t *a);
int handle_get_next_bandwidth(dir_connection_t *conn,
                              const get_handler_args_t *a);
int handle_get_microdesc(dir_connection_t *conn, const get_handler_args_t *a);
int handle_get_descriptor(dir_connection_t *conn, const get_handler_args_t *a);
int handle_get_keys(dir_connection_t *conn, const get_handler_args_t *a);
int handle_get_hs_descriptor_v3(dir_connection_t *conn,
                                const get_handler_args_t *a);
// Onion-service descriptors (dirserv_hs.cc): the GET handler, and the
// upload to URL (starting "/vek/hs/") with BODY.
void post_hs_descriptor(dir_connection_t *conn, const char *url,
                        const char *body);
int handle_get_robots(dir_connection_t *conn, const get_handler_args_t *a);
int handle_get_networkstatus_bridges(dir_connection_t *conn,
                                     const get_handler_args_t *a);

// The POST road: serves the request of HEADERS with BODY (BODY_LEN bytes).
int directory_handle_post(dir_connection_t *conn, const char *headers,
                          const char *body, size_t body_len);
// Normalises the URL of the request line of HEADERS into *URL_OUT (new):
// "/vek" (and "/" when missing) in front of a URL outside "/vek/". 0, or
// -1 when the request line does not parse.
int parse_dir_request_url(const char *headers, char **url_out);
