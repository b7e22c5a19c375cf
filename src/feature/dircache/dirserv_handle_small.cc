// The GET handlers that answer from configuration or a fixed text: the
// front page, robots.txt, the bandwidth file, votes, onion-service
// descriptors and the bridge network status.
#include <cstring>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "core/proto/http_parse.h"
#include "feature/dircache/dirserv_internal.h"
#include "feature/dircommon/dir_connection_st.h"
#include "feature/dircommon/directory.h"
#include "feature/dirauth/authmode.h"
#include "feature/nodelist/networkstatus_getinfo.h"
#include "feature/relay/relay_config.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/ctime/di_ops.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"

int handle_get_frontpage(dir_connection_t *conn, const get_handler_args_t *) {
  const char *frontpage = relay_get_dirportfrontpage();
  if (!frontpage) {
    write_short_http_response(conn, 404, "Not found");
    return 0;
  }
  size_t len = strlen(frontpage);
  write_http_response_header_impl(conn, long(len), "text/html", "identity",
                                  nullptr, 1200);
  connection_write_to_buf(frontpage, len, &conn->base_);
  return 0;
}

int handle_get_robots(dir_connection_t *conn, const get_handler_args_t *) {
  static constexpr char robots[] = "User-agent: *\r\nDisallow: /\r\n";
  constexpr size_t len = sizeof(robots) - 1;
  write_http_response_header_impl(conn, long(len), "text/plain", "identity",
                                  nullptr, 86400);
  connection_write_to_buf(robots, len, &conn->base_);
  return 0;
}

// No bandwidth file can be configured in this build.
int handle_get_next_bandwidth(dir_connection_t *conn,
                              const get_handler_args_t *) {
  log_debug(LD_DIRSERV, "Getting next bandwidth.");
  write_short_http_response(conn, 404, "Not found");
  return 0;
}

// Votes are served by authorities, which keep none here yet.
int handle_get_status_vote(dir_connection_t *conn,
                           const get_handler_args_t *) {
  write_short_http_response(conn, 404, "Not found");
  return 0;
}

// The onion-service directory keeps no descriptors here yet; what can be
// checked before a look-up is.
int handle_get_hs_descriptor_v3(dir_connection_t *conn,
                                const get_handler_args_t *) {
  if (connection_dir_is_gone(conn))
    return 0;
  if (!connection_dir_is_anonymous(conn)) {
    write_short_http_response(conn, 503,
                              "Rejecting single hop HS v3 descriptor request");
    return 0;
  }
  write_short_http_response(conn, 404, "Not found");
  return 0;
}

// Only a bridge authority with a password answers, and only over an
// encrypted link; anyone else gets no answer at all.
int handle_get_networkstatus_bridges(dir_connection_t *conn,
                                     const get_handler_args_t *args) {
  const or_options_t *options = get_options();
  if (!options->BridgeAuthoritativeDir || !options->BridgePassword_ ||
      !connection_dir_is_encrypted(conn))
    return 0;
  char *header = http_get_header(args->headers, "Authorization: Basic ");
  char digest[DIGEST256_LEN];
  bool authorised = false;
  if (header) {
    crypto_digest256(digest, header, strlen(header), DIGEST_SHA256);
    authorised = vek_memeq(digest, options->BridgePassword_, DIGEST256_LEN);
  }
  vek_free(header);
  if (!authorised) {
    write_short_http_response(conn, 404, "Not found");
    return 0;
  }
  char *status = networkstatus_getinfo_by_purpose("bridge", time(nullptr));
  size_t len = strlen(status);
  write_http_response_header_impl(conn, long(len), "text/plain", "identity",
                                  nullptr, 0);
  connection_write_to_buf(status, len, &conn->base_);
  vek_free(status);
  return 0;
}
