// HTTP heads as text.
#include "core/proto/http_parse.h"

#include <cstring>
#include <string_view>

#include "lib/encoding/time_fmt.h"
#include "lib/err/util_bug.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/smartlist_core/smartlist_split.h"
#include "lib/string/compat_ctype.h"
#include "lib/string/scanf.h"
#include "lib/string/util_string.h"

namespace {

// The longest "Date" value an RFC 1123 date needs.
constexpr size_t HTTP_DATE_MAX_LEN = 29;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Line breaks are not blanks here, so parse_http_command cannot slip from the request line into
// the next one.
const char *skip_blanks(const char *s) {
  while (is_blank(*s))
    ++s;
  return s;
}

// The end of the word at S: the first whitespace, or null when the text
// ends first.
const char *word_end(const char *s) {
  while (*s && !vek_isspace(*s))
    ++s;
  return *s ? s : nullptr;
}

// A proxy is sent "http[s]://host/path"; only the path is ours.
std::string_view strip_scheme_and_host(std::string_view url) {
  if (url.size() <= 3 || !url.starts_with("http"))
    return url;
  std::string_view rest = url.substr(4);
  if (rest.starts_with('s'))
    rest.remove_prefix(1);
  if (rest.size() <= 2 || !rest.starts_with("://"))
    return url;
  rest.remove_prefix(3);
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos)
    return url;
  log_debug(LD_HTTP, "Skipping over 'http[s]://hostname/' string");
  return rest.substr(slash);
}

// The first line of LINES that starts with PREFIX, or null.
const char *find_line_with_prefix(const smartlist_t *lines,
                                  const char *prefix) {
  // Case counts here, unlike in http_get_header. The result points into LINES and must be used
  // before they are freed.
  for (const char *line : smartlist_items<const char>(lines)) {
    if (!strcmpstart(line, prefix))
      return line;
  }
  return nullptr;
}

// The reason phrase of STATUS_LINE: its third blank-separated part.
char *status_line_reason(const char *status_line) {
  smartlist_t *parts = smartlist_new();
  // At most three parts are made, so blanks inside the reason survive: "HTTP/1.0 404 Not found"
  // gives "Not found". With no third part the result is null.
  smartlist_split_string(parts, status_line, nullptr,
                         SPLIT_TRIM_SPACE | SPLIT_DROP_EMPTY, 3);
  char *reason = nullptr;
  if (smartlist_len(parts) >= 3)
    reason = vek_strdup(static_cast<const char *>(smartlist_get(parts, 2)));
  smartlist_free_all(parts);
  return reason;
}

time_t header_date(const smartlist_t *lines) {
  constexpr char name[] = "Date: ";
  const char *line = find_line_with_prefix(lines, name);
  if (!line)
    return 0;
  char value[HTTP_DATE_MAX_LEN + 1] = {};
  // strncpy writes no NUL when 29 or more characters follow the name; the zeroed last byte of the
  // buffer ends the text.
  strncpy(value, line + strlen(name), HTTP_DATE_MAX_LEN);
  time_t date = 0;
  if (parse_rfc1123_time(value, &date) < 0)
    return 0;
  return date;
}

// A missing header means NO_METHOD, while an unknown name is logged and returned as UNKNOWN_METHOD
// for the caller to handle.
compress_method_t header_compression(const smartlist_t *lines) {
  constexpr char name[] = "Content-Encoding: ";
  const char *line = find_line_with_prefix(lines, name);
  if (!line)
    return NO_METHOD;
  const char *value = line + strlen(name);
  const compress_method_t method = compression_method_get_by_name(value);
  if (method == UNKNOWN_METHOD) {
    log_info(LD_HTTP, "Unrecognized content encoding: %s. Trying to deal.",
             escaped(value));
  }
  return method;
}

}  // namespace

// The outputs are written only on success, as new strings that the caller must free; on -1 they
// are left untouched.
int parse_http_command(const char *headers, char **command_out,
                       char **url_out) {
  const char *method = skip_blanks(headers);
  const char *method_end = word_end(method);
  if (!method_end)
    return -1;
  const char *url = skip_blanks(method_end);
  const char *url_end = word_end(url);
  if (!url_end)
    return -1;
  const std::string_view path =
      strip_scheme_and_host({url, size_t(url_end - url)});
  unsigned minor = 0;
  char after = '\0';
  // Both conversions must succeed and the character after the minor number must be a carriage
  // return. "HTTP/1.1" at the very end of the text converts one item only and is refused.
  if (vek_sscanf(skip_blanks(url_end), "HTTP/1.%u%c", &minor, &after) != 2 ||
      after != '\r')
    return -1;
  *command_out = vek_strndup(method, size_t(method_end - method));
  *url_out = vek_strndup(path.data(), path.size());
  return 0;
}

// WHICH must hold the name with its colon and space, because the value is taken from right after
// it. The first matching line wins, in any case: "Host: " finds "host: a" and gives "a". An empty
// value gives an empty string, a missing header null; the caller frees the result.
char *http_get_header(const char *headers, const char *which) {
  for (const char *line = headers; line; line = strchr(line, '\n')) {
    if (*line == '\n')
      ++line;
    if (strcasecmpstart(line, which))
      continue;
    // A value ends with its line, whether or not a carriage return ends it.
    const char *value = line + strlen(which);
    return vek_strndup(value, strcspn(value, "\r\n"));
  }
  return nullptr;
}

int parse_http_response(const char *headers, int *code, time_t *date,
                        compress_method_t *compression, char **reason) {
  vek_assert(headers);
  vek_assert(code);
  const char *s = headers;
  while (vek_isspace(*s))
    ++s;
  unsigned minor = 0, status = 0;
  // Status codes 100 to 599 pass, with minor version 0 or 1. A failure returns before any output
  // is written.
  if (vek_sscanf(s, "HTTP/1.%u %u", &minor, &status) < 2 || minor > 1 ||
      status < 100 || status >= 600) {
    log_warn(LD_HTTP, "Failed to parse header %s", escaped(headers));
    return -1;
  }
  *code = int(status);

  smartlist_t *lines = smartlist_new();
  // Trimming also removes the carriage return at the end of each line, so header values compare
  // cleanly.
  smartlist_split_string(lines, s, "\n", SPLIT_TRIM_SPACE | SPLIT_DROP_EMPTY,
                         0);
  if (reason) {
    *reason = status_line_reason(
        static_cast<const char *>(smartlist_get(lines, 0)));
  }
  if (date)
    *date = header_date(lines);
  if (compression)
    *compression = header_compression(lines);
  smartlist_free_all(lines);
  return 0;
}
