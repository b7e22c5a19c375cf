// SOCKS 4 and 4a requests: an IPv4 address, or (4a) a host name for us to
// resolve, and a user id that serves stream isolation. SOCKS 4 has no
// handshake before the request, and no error reply from the parser.
#include <cstdio>
#include <cstring>

#include "app/config/safelogging.h"
#include "core/or/stream/socks_request_st.h"
#include "core/proto/proto_socks.h"
#include "core/proto/proto_socks_internal.h"
#include "feature/client/addressmap.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/net/address.h"
#include "lib/net/hostname.h"
#include "quenlet/socks5.h"

namespace {

// Checks the parsed request and fills REQ. True when it is acceptable.
bool process_socks4_request(const socks4_client_request_t *msg,
                            socks_request_t *req, int log_socks_type,
                            int safe_socks) {
  req->command = socks4_client_request_get_command(msg);
  req->port = socks4_client_request_get_port(msg);
  const uint32_t dest_ip = socks4_client_request_get_addr(msg);
  if (dest_ip == 0 ||
      (req->port == 0 && req->command != SOCKS_COMMAND_RESOLVE)) {
    log_warn(LD_APP, "socks4: Port or DestIP is zero. Rejecting.");
    return false;
  }
  const char *user = socks4_client_request_get_username(msg);
  const size_t user_len = user ? strlen(user) : 0;
  if (user_len > SOCKS_MAX_MESSAGE_LEN) {
    log_warn(LD_APP, "Socks4 user name too long; rejecting.");
    return false;
  }
  if (user_len) {
    socks_request_set_username(req, user, user_len);
    req->auth_seen = 1;
  }
  const bool socks4a = dest_ip <= 255;
  if (socks4a) {
    const char *host = socks4_client_request_get_socks4a_addr_hostname(msg);
    if (BUG(!host))
      return false;
    if (strlen(host) >= MAX_SOCKS_ADDR_LEN) {
      log_warn(LD_APP, "socks4: Destaddr too long. Rejecting.");
      return false;
    }
    snprintf(req->address, sizeof(req->address), "%s", host);
  } else {
    snprintf(req->address, sizeof(req->address), "%s", fmt_addr32(dest_ip));
    if (!addressmap_have_mapping(req->address, 0)) {
      log_unsafe_socks_warning(4, req->address, req->port, safe_socks,
                               log_socks_type);
      if (safe_socks)
        return false;
    }
  }
  if (req->command != SOCKS_COMMAND_CONNECT &&
      req->command != SOCKS_COMMAND_RESOLVE) {
    log_warn(LD_APP, "socks4: command %d not recognized. Rejecting.",
             req->command);
    return false;
  }
  if (socks4a && log_socks_type) {
    log_notice(LD_APP,
               "Your application (using socks4a to port %d) instructed Vek "
               "to take care of the DNS resolution itself if necessary. "
               "This is good.",
               req->port);
  }
  if (!string_is_valid_dest(req->address)) {
    log_warn(LD_PROTOCOL,
             "Your application (using socks4 to port %d) gave Vek a "
             "malformed hostname: %s. Rejecting the connection.",
             req->port, escaped_safe_str_client(req->address));
    return false;
  }
  return true;
}

}  // namespace

socks_step_t parse_socks4_message(const uint8_t *data, size_t len,
                                  socks_request_t *req, int log_socks_type,
                                  int safe_socks) {
  if (len < 8)
    return SOCKS_STEP_TRUNCATED;
  req->version = 4;
  socks4_client_request_t *msg = nullptr;
  const ssize_t parsed = socks4_client_request_parse(&msg, data, len);
  socks_step_t step = SOCKS_STEP_INVALID;
  // Only a request that does not end within a whole pass is too long: one
  // that ends in its last byte parses alike in one write or byte by byte.
  if (parsed == -2 && len < SOCKS_MAX_PULLUP) {
    step = SOCKS_STEP_TRUNCATED;
  } else if (parsed < 0) {
    log_warn(LD_APP, "socks4: parsing failed - invalid request.");
  } else if (process_socks4_request(msg, req, log_socks_type, safe_socks)) {
    step = {SOCKS_RESULT_DONE, size_t(parsed)};
  }
  socks4_client_request_free(msg);
  return step;
}
