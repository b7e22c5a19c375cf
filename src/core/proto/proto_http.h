// Taking one HTTP message (head, and body when asked) from the front of a
// byte buffer, and recognising a buffer that starts with an HTTP request.
// Nothing is consumed unless a whole message is returned. Any thread, one
// buffer per caller.
#pragma once

#include <cstddef>

struct buf_t;

// Takes the message at the front of BUF: the head runs to the first empty
// line; the body is the number of bytes its "Content-Length" announces, or
// everything buffered after the head when it announces none.
//
// Returns 1 with a complete message: the head (empty line included) goes
// to *HEADERS_OUT when given, the body to *BODY_OUT with its length in
// *BODY_USED (required with BODY_OUT) when given; both new, NUL-terminated
// and owned by the caller. The head is always consumed; the body only when
// BODY_OUT is given, so a caller that wants the head alone leaves what
// follows in BUF.
// Returns 0 while the head, or an announced body (unless FORCE_COMPLETE
// takes what is there), has not all arrived; nothing is consumed.
// Returns -1 when the head is not below MAX_HEADERLEN bytes, an asked-for
// body is not below MAX_BODYLEN bytes, or the Content-Length is bogus.
int fetch_from_buf_http(buf_t *buf, char **headers_out, size_t max_headerlen,
                        char **body_out, size_t *body_used,
                        size_t max_bodylen, int force_complete);

// True when BUF starts with an HTTP method ("GET ", "POST ", ...): a web
// browser or HTTP proxy client talking to a port of another protocol.
bool peek_buf_has_http_command(const buf_t *buf);
