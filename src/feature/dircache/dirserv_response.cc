// Writing responses: short status-only answers, the headers of answers
// with a body, and the checks every handler shares before answering.
#include <cstdio>

#include "app/config/config.h"
#include "app/config/resolve_addr.h"
#include "core/mainloop/bandwidth.h"
#include "core/mainloop/connection.h"
#include "core/or/circuit/circuit_st.h"
#include "core/or/conn_type.h"
#include "core/or/stream/edge_connection_st.h"
#include "feature/dircache/dirserv.h"
#include "feature/dircache/dirserv_internal.h"
#include "feature/dircommon/dir_connection_st.h"
#include "feature/relay/routermode.h"
#include "lib/buf/buffers.h"
#include "lib/encoding/time_fmt.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/wallclock/approx_time.h"

namespace {

// Preference lists, best first.
constexpr compress_method_t precompressed_pref[] = {
    LZMA_METHOD, ZSTD_METHOD, ZLIB_METHOD, GZIP_METHOD, NO_METHOD};
// LZMA is missing here, unlike in the list above, so it is used only for data compressed
// beforehand. A peer accepting LZMA and gzip gets LZMA from the first list and gzip from this one.
constexpr compress_method_t streaming_pref[] = {ZSTD_METHOD, ZLIB_METHOD,
                                                GZIP_METHOD, NO_METHOD};

// Walks the list in our order of preference; the order in which the peer named its encodings plays
// no part. The fallback after the loop gives the same result as the NO_METHOD entry that closes
// both lists.
template <size_t N>
compress_method_t first_accepted(const compress_method_t (&pref)[N],
                                 unsigned supported) {
  for (compress_method_t method : pref) {
    if (compression_method_accepted(supported, method))
      return method;
  }
  return NO_METHOD;
}

}  // namespace

compress_method_t srv_meth_pref_precompressed_first(unsigned supported) {
  return first_accepted(precompressed_pref, supported);
}

compress_method_t srv_meth_pref_streaming_first(unsigned supported) {
  return first_accepted(streaming_pref, supported);
}

void write_short_http_response(dir_connection_t *conn, int status,
                               const char *reason_phrase) {
  vek_assert_nonfatal_once(reason_phrase);
  if (!reason_phrase)
    reason_phrase = "unspecified";
  // The 16 extra bytes hold "Date: ", the line end and the terminating zero, 9 in all. The string
  // starts empty so that it can be printed even when no date is wanted.
  char date_line[RFC1123_TIME_LEN + 16] = "";
  if (server_mode(get_options())) {
    char date[RFC1123_TIME_LEN + 1];
    format_rfc1123_time(date, time(nullptr));
    snprintf(date_line, sizeof(date_line), "Date: %s\r\n", date);
  }
  buf_t *buf = buf_new_with_capacity(256);
  // The last line end closes the header block. Without a date the text is "HTTP/1.0 404 Not
  // found", its line end and an empty line; with one, the Date line stands in between.
  buf_add_printf(buf, "HTTP/1.0 %d %s\r\n%s\r\n", status, reason_phrase,
                 date_line);
  log_debug(LD_DIRSERV, "Wrote status 'HTTP/1.0 %d %s'", status,
            reason_phrase);
  connection_buf_add_buf(&conn->base_, buf);
  buf_free(buf);
}

int write_short_http_response_instead(dir_connection_t *conn, int status,
                                      const char *reason_phrase) {
  write_short_http_response(conn, status, reason_phrase);
  // Dropping the spool keeps the remains of the planned answer from being sent after the error
  // response.
  dir_conn_clear_spool(conn);
  return 0;
}

// Collects the header lines in one buffer and queues them together. The caller must write the body
// afterwards, and its size has to match length when one was given.
void write_http_response_header_impl(dir_connection_t *conn, long length,
                                     const char *type, const char *encoding,
                                     const char *extra_headers,
                                     long lifetime) {
  // Date and Expires are both computed from this one reading, so they differ by exactly lifetime:
  // with 1200, Expires is twenty minutes after Date.
  const time_t now = approx_time();
  char date[RFC1123_TIME_LEN + 1];
  buf_t *buf = buf_new_with_capacity(1024);
  format_rfc1123_time(date, now);
  buf_add_printf(buf, "HTTP/1.0 200 OK\r\nDate: %s\r\n", date);
  if (type)
    buf_add_printf(buf, "Content-Type: %s\r\n", type);
  // A peer on our own network learns nothing from its address; and a
  // loopback client must not take it for its public one.
  if (!is_local_to_resolve_addr(&conn->base_.addr))
    buf_add_printf(buf, "X-Your-Address-Is: %s\r\n", conn->base_.address);
  if (encoding)
    buf_add_printf(buf, "Content-Encoding: %s\r\n", encoding);
  // A length of 0 is still announced; only a negative one is left out. In HTTP/1.0 the peer then
  // reads the body until the connection closes.
  if (length >= 0)
    buf_add_printf(buf, "Content-Length: %ld\r\n", length);
  if (lifetime > 0) {
    // The date buffer can be reused because the Date line has already been printed into buf.
    format_rfc1123_time(date, now + lifetime);
    buf_add_printf(buf, "Expires: %s\r\n", date);
  } else if (lifetime == 0) {
    buf_add_printf(buf, "Pragma: no-cache\r\n");
  }
  // The text is added as it is, so each line in it must bring its own line end. Passing it through
  // "%s" keeps percent signs in it from being read as formats.
  if (extra_headers)
    buf_add_printf(buf, "%s", extra_headers);
  buf_add_printf(buf, "\r\n");
  connection_buf_add_buf(&conn->base_, buf);
  buf_free(buf);
}

void write_http_response_headers(dir_connection_t *conn, long length,
                                 compress_method_t method, long lifetime) {
  write_http_response_header_impl(conn, length, "text/plain",
                                  compression_method_get_name(method), nullptr,
                                  lifetime);
}

bool connection_dir_is_gone(const dir_connection_t *conn) {
  const connection_t *base = &conn->base_;
  if (base->marked_for_close)
    return true;
  // An unlinked connection has no partner or circuit to lose, so the mark tested above is all that
  // counts for it.
  if (!base->linked)
    return false;
  const connection_t *partner = base->linked_conn;
  // The type test must come before the cast below: exit and AP connections are edge connections,
  // and only those have an on_circuit field.
  if (!partner || partner->linked_closed || partner->marked_for_close ||
      (partner->type != CONN_TYPE_EXIT && partner->type != CONN_TYPE_AP))
    return true;
  const circuit_t *circ = CONST_TO_EDGE_CONN(partner)->on_circuit;
  return !circ || circ->marked_for_close;
}

bool dirserv_write_is_low(const dir_connection_t *conn, size_t size) {
  return connection_dir_is_global_write_low(&conn->base_, size);
}

void dirserv_start_compressing(dir_connection_t *conn,
                               compress_method_t method) {
  // Without a compressor the callers' data goes out unchanged, so they can call this for every
  // method without a test of their own.
  if (method == NO_METHOD)
    return;
  // A compressor left on the connection is freed before its pointer is overwritten. The callers
  // free the new one after their last piece of data.
  vek_compress_free(conn->compress_state);
  conn->compress_state = vek_compress_new(1, method, LOW_COMPRESSION);
}
