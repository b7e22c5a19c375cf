// The POST road: uploads to a directory. Only authorities take relay
// documents, and onion-service directories descriptors (dirserv_hs.cc);
// everyone else refuses them with a reason.
#include <cstring>

#include "app/config/config.h"
#include "app/config/safelogging.h"
#include "core/mainloop/connection.h"
#include "core/proto/http_parse.h"
#include "feature/dirauth/authmode.h"
#include "feature/dirauth/dirvote.h"
#include "feature/dirauth/process_descs.h"
#include "feature/dircache/dirserv_internal.h"
#include "feature/dircommon/dir_connection_st.h"
#include "feature/dircommon/directory.h"
#include "feature/nodelist/routerinfo.h"
#include "feature/relay/routermode.h"
#include "lib/err/util_bug.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"

namespace {

// The status code comes from dirvote_add_vote on both paths; only the reason differs, being fixed
// text on success and msg on rejection. The result is 0 even for a rejected vote, since the peer
// has had its answer.
int post_vote(dir_connection_t *conn, const char *body) {
  const char *msg = "OK";
  int status = 0;
  if (dirvote_add_vote(body, time(nullptr), conn->base_.address, &msg,
                       &status)) {
    write_short_http_response(conn, status, "Vote stored");
    return 0;
  }
  // The rejection text goes into both the log and the status line, so it must not be null.
  vek_assert(msg);
  log_warn(LD_DIRSERV, "Rejected vote from %s (\"%s\").",
           escaped_safe_str(conn->base_.address), msg);
  write_short_http_response(conn, status, msg);
  return 0;
}

// Unlike post_vote, this picks the status itself: 400 for a negative result, else 200. msg starts
// as null and may stay so, hence the fallback text at each use.
int post_signatures(dir_connection_t *conn, const char *body) {
  const char *msg = nullptr;
  if (dirvote_add_signatures(body, conn->base_.address, &msg) < 0) {
    log_warn(LD_DIR, "Unable to store signatures posted by %s: %s",
             escaped_safe_str(conn->base_.address), msg ? msg : "???");
    write_short_http_response(conn, 400,
                              msg ? msg : "Unable to store signatures");
  } else {
    write_short_http_response(conn, 200, msg ? msg : "Signatures stored");
  }
  return 0;
}

// A relay's descriptors and extra-info documents.
int post_descriptors(dir_connection_t *conn, const char *headers,
                     const char *body, size_t body_len) {
  // The reason is only logged. It has no influence on whether the descriptors are accepted.
  char *why = http_get_header(headers, "X-Desc-Gen-Reason: ");
  log_info(LD_DIRSERV, "New descriptor post, because: %s",
           why ? why : "not specified");
  vek_free(why);
  // The purpose follows from this authority's own mode and not from the upload: a bridge authority
  // files everything as bridge descriptors.
  const uint8_t purpose = authdir_mode_bridge(get_options())
                              ? ROUTER_PURPOSE_BRIDGE
                              : ROUTER_PURPOSE_GENERAL;
  const char *msg = "[None]";
  const router_add_result_t r = dirserv_add_multiple_descriptors(
      body, body_len, purpose, conn->base_.address, &msg);
  vek_assert(msg);
  switch (r) {
    case ROUTER_ADDED:
      write_short_http_response(conn, 200, msg);
      break;
    // These results are not treated as errors of the relay: it gets a 200 with an extra header
    // saying the descriptor was not new. The arguments of -1 and null leave out the length, type,
    // encoding and cache lines.
    case ROUTER_NOT_NEW:
    case ROUTER_NOT_IN_CONSENSUS:
    case ROUTER_NOT_LISTED:
    case ROUTER_TOO_OLD:
    case ROUTER_CERTS_EXPIRED:
      write_http_response_header_impl(conn, -1, nullptr, nullptr,
                                      "X-Descriptor-Not-New: Yes\r\n", -1);
      break;
    default:
      log_info(LD_DIRSERV,
               "Rejected router descriptor or extra-info from %s (\"%s\").",
               conn->base_.address, msg);
      write_short_http_response(conn, 400, msg);
      break;
  }
  return 0;
}

}  // namespace

// Every path writes its own response or leaves that to a helper, and the result is always 0. The
// checks run from general to special: public relay, readable URL, onion-service upload, authority,
// and then the exact upload URL.
int directory_handle_post(dir_connection_t *conn, const char *headers,
                          const char *body, size_t body_len) {
  log_debug(LD_DIRSERV, "Received POST command.");
  conn->base_.state = DIR_CONN_STATE_SERVER_WRITING;
  const or_options_t *options = get_options();
  if (!public_server_mode(options)) {
    log_info(LD_DIR,
             "Rejected dir post request from %s since we're not a public "
             "relay.",
             escaped_safe_str(conn->base_.address));
    write_short_http_response(conn, 503, "Not acting as a public relay");
    return 0;
  }
  char *url = nullptr;
  if (parse_dir_request_url(headers, &url) < 0) {
    write_short_http_response(conn, 400, "Bad request");
    return 0;
  }
  log_debug(LD_DIRSERV, "rewritten url as '%s'.", escaped(url));

  // This test precedes the authority check because an onion-service directory need not be an
  // authority; in the other order its uploads would get the 400 below.
  if (!strncmp(url, "/vek/hs/", 8)) {
    post_hs_descriptor(conn, url, body);
  } else if (!authdir_mode(options)) {
    write_short_http_response(
        conn, 400,
        "Nonauthoritative directory does not accept posted server "
        "descriptors");
  } else if (!strcmp(url, "/vek/")) {
    post_descriptors(conn, headers, body, body_len);
  } else if (authdir_mode_v3(options) && !strcmp(url, "/vek/post/vote")) {
    post_vote(conn, body);
  } else if (authdir_mode_v3(options) &&
             !strcmp(url, "/vek/post/consensus-signature")) {
    post_signatures(conn, body);
  } else {
    write_short_http_response(conn, 404, "Not found");
  }
  // post_hs_descriptor was the only helper given the URL, and it has finished with it by now.
  vek_free(url);
  return 0;
}
