// HTTP messages in byte buffers.
#include "core/proto/proto_http.h"

#include <climits>
#include <cstring>

#include "lib/buf/buffers.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/string/parse_int.h"
#include "lib/string/util_string.h"

namespace {

constexpr char CONTENT_LENGTH_HEADER[] = "\r\nContent-Length: ";

// Where the empty line after the head starts: >= 0 found, -2 still
// waiting, -1 too long (each logged at debug).
int find_end_of_headers(const buf_t *buf, size_t max_headerlen) {
  const int offset = buf_find_string_offset(buf, "\r\n\r\n", 4);
  if (offset < 0) {
    if (buf_datalen(buf) <= max_headerlen) {
      log_debug(LD_HTTP, "headers not all here yet.");
      return -2;
    }
    log_debug(LD_HTTP, "headers too long.");
    return -1;
  }
  if (size_t(offset) > max_headerlen) {
    log_debug(LD_HTTP, "headers too long.");
    return -1;
  }
  return offset;
}

// The announced body length of the head HEAD (HEADERLEN bytes): -1 when
// it announces none, -2 when the announcement is bogus.
long announced_content_length(const char *head, size_t headerlen) {
  const char *p = static_cast<const char *>(
      vek_memstr(head, headerlen, CONTENT_LENGTH_HEADER));
  if (!p)
    return -1;
  p += strlen(CONTENT_LENGTH_HEADER);
  const char *end = head + headerlen;
  const char *eol = static_cast<const char *>(memchr(p, '\n', size_t(end - p)));
  if (!eol)
    return -2;
  char *value = vek_strndup(p, size_t(eol - p));
  int ok = 0;
  char *rest = nullptr;
  const long len = vek_parse_long(value, 10, 0, INT_MAX, &ok, &rest);
  const bool only_blanks_follow = ok && *eat_whitespace(rest) == '\0';
  vek_free(value);
  return only_blanks_follow ? len : -2;
}

// Takes LEN bytes of BUF into a new NUL-terminated text.
char *take_text(buf_t *buf, size_t len) {
  char *out = static_cast<char *>(vek_malloc(len + 1));
  buf_get_bytes(buf, out, len);
  out[len] = '\0';
  return out;
}

}  // namespace

int fetch_from_buf_http(buf_t *buf, char **headers_out, size_t max_headerlen,
                        char **body_out, size_t *body_used,
                        size_t max_bodylen, int force_complete) {
  if (!buf_datalen(buf))
    return 0;
  const int offset = find_end_of_headers(buf, max_headerlen);
  if (offset < 0)
    return offset == -2 ? 0 : -1;

  const size_t headerlen = size_t(offset) + 4;
  const char *head = nullptr;
  size_t head_len = 0;
  buf_pullup(buf, headerlen, &head, &head_len);
  size_t bodylen = buf_datalen(buf) - headerlen;
  log_debug(LD_HTTP, "headerlen %d, bodylen %d.", int(headerlen),
            int(bodylen));

  if (headerlen >= max_headerlen) {
    log_warn(LD_HTTP, "headerlen %d larger than %d. Failing.", int(headerlen),
             int(max_headerlen) - 1);
    return -1;
  }
  // Only a body that is asked for has a limit: a caller that wants the
  // head alone leaves the rest where it is.
  if (body_out && bodylen >= max_bodylen) {
    log_warn(LD_HTTP, "bodylen %d larger than %d. Failing.", int(bodylen),
             int(max_bodylen) - 1);
    return -1;
  }

  const long contentlen = announced_content_length(head, headerlen);
  if (contentlen == -2) {
    log_warn(LD_PROTOCOL,
             "Content-Length is bogus; maybe someone is trying to crash us.");
    return -1;
  }
  if (contentlen >= 0) {
    log_debug(LD_HTTP, "Got a contentlen of %d.", int(contentlen));
    if (!force_complete && bodylen < size_t(contentlen)) {
      log_debug(LD_HTTP, "body not all here yet.");
      return 0;
    }
    if (bodylen > size_t(contentlen)) {
      bodylen = size_t(contentlen);
      log_debug(LD_HTTP, "bodylen reduced to %d.", int(bodylen));
    }
  }

  if (headers_out)
    *headers_out = take_text(buf, headerlen);
  else
    buf_drain(buf, headerlen);
  if (body_out) {
    vek_assert(body_used);
    *body_used = bodylen;
    *body_out = take_text(buf, bodylen);
  }
  return 1;
}

bool peek_buf_has_http_command(const buf_t *buf) {
  for (const char *method : {"CONNECT ", "DELETE ", "GET ", "POST ", "PUT "}) {
    if (buf_peek_startswith(buf, method))
      return true;
  }
  return false;
}
