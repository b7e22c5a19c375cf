// Parsers of HTTP/1.x heads as received (NUL-terminated text, lines ending
// in CR LF): the request line, a header value, and the status line with
// the headers a directory client needs. They never touch a buffer or a
// connection. Any thread.
#pragma once

#include <ctime>

#include "lib/compress/compress.h"

// Splits the request line of HEADERS into a new method (*COMMAND_OUT) and
// a new URL (*URL_OUT), both owned by the caller. An absolute URL
// ("http://host/path", as sent to a proxy) keeps only its path. Returns 0,
// or -1 (nothing set) when the line is not "METHOD URL HTTP/1.n" ending in
// a carriage return.
int parse_http_command(const char *headers, char **command_out,
                       char **url_out);

// The value of the first line of HEADERS that starts with WHICH (compared
// without regard to case; WHICH includes the colon and one blank, e.g.
// "Host: "): a new copy of the rest of that line, or null when no line
// matches.
char *http_get_header(const char *headers, const char *which);

// Parses the status line of the response head HEADERS into *CODE (100 to
// 599) and, each when asked for (non-null): *REASON, the reason phrase
// (new text, or null when the line has none); *DATE, the "Date" header
// (0 when absent or unparseable); *COMPRESSION, the method named by
// "Content-Encoding" (NO_METHOD without one, UNKNOWN_METHOD for a name we
// do not know). Returns 0, or -1 with a warning when the status line is
// not "HTTP/1.0" or "HTTP/1.1" followed by a code in range.
int parse_http_response(const char *headers, int *code, time_t *date,
                        compress_method_t *compression, char **reason);
