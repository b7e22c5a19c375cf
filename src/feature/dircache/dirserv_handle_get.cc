// Reading a request from a server directory connection, and the GET road:
// URL normalisation, the accepted encodings, and the URL table.
#include <strings.h>

#include <cstring>
#include <string_view>

#include "app/config/config.h"
#include "app/config/safelogging.h"
#include "core/or/conn_type.h"
#include "core/mainloop/connection.h"
#include "core/proto/http_parse.h"
#include "feature/dircache/dirserv.h"
#include "feature/dircache/dirserv_internal.h"
#include "feature/dircommon/dir_connection_st.h"
#include "lib/encoding/time_fmt.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/smartlist_core/smartlist_split.h"
#include "lib/log/escape.h"
#include "lib/string/printf.h"
#include "lib/string/util_string.h"

namespace {

// Requests at or above these sizes are refused.
constexpr size_t MAX_HEADERS_SIZE = 50000;
// Both limits are handed to connection_fetch_from_buf_http, and a request over either one makes
// directory_handle_command return -1 without writing a response.
constexpr size_t MAX_DIR_UL_SIZE = 16777215;

using get_handler_fn = int (*)(dir_connection_t *, const get_handler_args_t *);

// One row of the GET table. With is_prefix false the whole URL must equal string, so "/vek/"
// serves only the front page, while a prefix row such as "/vek/keys/" takes everything below it.
struct url_table_ent_t {
  const char *string;
  bool is_prefix;
  get_handler_fn handler;
};

// Searched in order; the first match wins.
constexpr url_table_ent_t url_table[] = {
    {"/vek/", false, handle_get_frontpage},
    {"/vek/status-vote/current/consensus", true, handle_get_current_consensus},
    {"/vek/status-vote/current/", true, handle_get_status_vote},
    {"/vek/status-vote/next/bandwidth", false, handle_get_next_bandwidth},
    {"/vek/status-vote/next/", true, handle_get_status_vote},
    {"/vek/micro/d/", true, handle_get_microdesc},
    {"/vek/server/", true, handle_get_descriptor},
    {"/vek/extra/", true, handle_get_descriptor},
    {"/vek/keys/", true, handle_get_keys},
    {"/vek/hs/3/", true, handle_get_hs_descriptor_v3},
    {"/vek/robots.txt", false, handle_get_robots},
    {"/vek/networkstatus-bridges", false, handle_get_networkstatus_bridges},
};

// Returns null when no row matches, which the caller turns into a 404. Since the scan stops at the
// first hit, a longer prefix has to stand before a shorter one that covers it:
// "/vek/status-vote/current/consensus" would otherwise go to handle_get_status_vote.
get_handler_fn find_get_handler(std::string_view url) {
  for (const url_table_ent_t &ent : url_table) {
    if (ent.is_prefix ? url.starts_with(ent.string) : url == ent.string)
      return ent.handler;
  }
  return nullptr;
}

// The methods named in an "Accept-Encoding" value, identity always among
// them.
unsigned parse_accept_encoding_header(const char *value) {
  // The identity bit is set before anything is parsed, so a missing header or a list of unknown
  // names still leaves one usable encoding.
  unsigned bits = 1u << NO_METHOD;
  if (!value)
    return bits;
  smartlist_t *names = smartlist_new();
  smartlist_split_string(names, value, ",", SPLIT_TRIM_SPACE | SPLIT_DROP_EMPTY,
                         0);
  for (const char *name : smartlist_items<const char>(names)) {
    compress_method_t method = compression_method_get_by_name(name);
    // Unknown names are skipped, so UNKNOWN_METHOD never becomes a shift count. For "gzip, foo"
    // only the bit of gzip joins the identity bit.
    if (method != UNKNOWN_METHOD)
      bits |= 1u << method;
  }
  smartlist_free_all(names);
  return bits;
}

time_t parse_if_modified_since(const char *headers) {
  char *value = http_get_header(headers, "If-Modified-Since: ");
  time_t when = 0;
  if (value) {
    struct tm tm;
    // A date that fails either step gives 0, the same as no header, so a malformed date makes the
    // request unconditional instead of failing it.
    if (parse_http_time(value, &tm) < 0 || vek_timegm(&tm, &when) < 0)
      when = 0;
    log_debug(LD_DIRSERV, "If-Modified-Since is '%s'.", value);
  }
  vek_free(value);
  return when;
}

// Builds the handler's arguments from the request head, then lets the URL table choose the
// handler, whose return value is passed on. A bad request line or an unknown URL is answered here
// and returns 0.
int directory_handle_get(dir_connection_t *conn, const char *headers) {
  log_debug(LD_DIRSERV, "Received GET command.");
  conn->base_.state = DIR_CONN_STATE_SERVER_WRITING;

  char *url = nullptr;
  if (parse_dir_request_url(headers, &url) < 0) {
    write_short_http_response(conn, 400, "Bad request");
    return 0;
  }
  get_handler_args_t args{};
  args.if_modified_since = parse_if_modified_since(headers);
  log_debug(LD_DIRSERV, "rewritten url as '%s'.", url);

  unsigned accepted = 0;
  size_t url_len = strlen(url);
  // A trailing ".z" is an older way to ask for zlib: "/vek/server/all.z" is looked up as
  // "/vek/server/all" with the ZLIB_METHOD bit set. It has to be cut off before the table lookup,
  // or the exact-match rows would miss.
  if (url_len >= 3 && !strcmp(url + url_len - 2, ".z")) {
    url[url_len - 2] = '\0';
    accepted |= 1u << ZLIB_METHOD;
  }
  char *accept_encoding = http_get_header(headers, "Accept-Encoding: ");
  accepted |= parse_accept_encoding_header(accept_encoding);
  vek_free(accept_encoding);
  // Masking with what this build supports comes last, so it also covers the bit set by ".z".
  accepted &= vek_compress_get_supported_method_bitmask();

  // args only borrows url and headers. The URL is freed as soon as the handler returns, so a
  // handler must copy whatever it needs for longer.
  args.url = url;
  args.compression_supported = accepted;
  args.headers = headers;
  int r = 0;
  if (get_handler_fn handler = find_get_handler(url))
    r = handler(conn, &args);
  else
    write_short_http_response(conn, 404, "Not found");
  vek_free(url);
  return r;
}

// The request's claimed origin ("Forwarded-For", else "X-Forwarded-For",
// as set by a front proxy) replaces the peer's address text when it is a
// public address.
void take_forwarded_address(dir_connection_t *conn, const char *headers) {
  char *fwd = http_get_header(headers, "Forwarded-For: ");
  if (!fwd)
    fwd = http_get_header(headers, "X-Forwarded-For: ");
  if (!fwd)
    return;
  vek_addr_t addr;
  if (vek_addr_parse(&addr, fwd) >= 0 && !vek_addr_is_internal(&addr, 0)) {
    vek_free(conn->base_.address);
    // The connection takes over fwd here, which is why this path returns without freeing it.
    conn->base_.address = fwd;
    return;
  }
  log_debug(LD_DIRSERV, "Ignoring local/internal IP %s", escaped(fwd));
  vek_free(fwd);
}

}  // namespace

int parse_dir_request_url(const char *headers, char **url_out) {
  char *command = nullptr;
  char *url = nullptr;
  if (parse_http_command(headers, &command, &url) < 0)
    return -1;
  vek_free(command);
  // Examples: "/" becomes "/vek/", "/keys/all" becomes "/vek/keys/all" and "keys/all" gets the
  // missing slash too. A URL already below "/vek/" is handed over without a copy; in both cases
  // the caller frees the result.
  if (strncmp(url, "/vek/", 5)) {
    vek_asprintf(url_out, "/vek%s%s", url[0] == '/' ? "" : "/", url);
    vek_free(url);
  } else {
    *url_out = url;
  }
  return 0;
}

// Takes one complete request from the input buffer and dispatches it on its method. It returns 0
// when the request was handled or is still incomplete, and -1 when the connection cannot go on.
int directory_handle_command(dir_connection_t *conn) {
  vek_assert(conn->base_.type == CONN_TYPE_DIR);
  if (conn->base_.marked_for_close)
    return 0;
  if (conn->base_.linked && connection_dir_is_gone(conn))
    return -1;

  char *headers = nullptr;
  char *body = nullptr;
  size_t body_len = 0;
  switch (connection_fetch_from_buf_http(&conn->base_, &headers,
                                         MAX_HEADERS_SIZE, &body, &body_len,
                                         MAX_DIR_UL_SIZE, 0)) {
    case -1:
      log_warn(LD_DIRSERV, "Request too large from %s to DirPort. Closing.",
               escaped_safe_str(conn->base_.address));
      return -1;
    // Nothing has been answered or changed at this point, so the function can simply be called
    // again when more bytes have arrived.
    case 0:
      log_debug(LD_DIRSERV, "command not all here yet.");
      return 0;
    default:
      break;
  }
  // This runs before the dispatch because the POST handlers pass the address text on with votes,
  // signatures and descriptors, and the log lines print it.
  take_forwarded_address(conn, headers);

  int r;
  if (!strncasecmp(headers, "GET", 3)) {
    r = directory_handle_get(conn, headers);
  } else if (!strncasecmp(headers, "POST", 4)) {
    r = directory_handle_post(conn, headers, body, body_len);
  } else {
    log_fn(get_protocol_warning_severity_level(), LD_PROTOCOL,
           "Got headers %s with unknown command. Closing.", escaped(headers));
    r = -1;
  }
  vek_free(headers);
  vek_free(body);
  return r;
}
