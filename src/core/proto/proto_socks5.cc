// SOCKS 5: the greeting with its method list, the RFC 1929 user name and
// password sub-negotiation (credentials are never checked: they only keep
// streams apart), and the request. Which message comes next follows from
// what the request record has seen so far.
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "app/config/safelogging.h"
#include "core/or/stream/socks_request_st.h"
#include "core/proto/proto_socks.h"
#include "core/proto/proto_socks_internal.h"
#include "feature/client/addressmap.h"
#include "lib/log/log.h"
#include "lib/net/address.h"
#include "lib/net/hostname.h"
#include "lib/net/inaddr.h"
#include "quenlet/socks5.h"

namespace {

// RFC 1928's answer that none of the offered methods will do; the client must then close.
constexpr uint8_t NO_ACCEPTABLE_METHOD = 0xFF;

// SOCKS 5 reply codes the parser sends.
constexpr uint8_t SOCKS5_GENERAL_ERROR = 1;
// Sent when safe_socks refuses a request that has only an IP address.
constexpr uint8_t SOCKS5_NOT_ALLOWED = 2;
constexpr uint8_t SOCKS5_COMMAND_NOT_SUPPORTED = 7;
constexpr uint8_t SOCKS5_ADDRESS_TYPE_NOT_SUPPORTED = 8;

// Address types as RFC 1928 numbers them; it assigns no meaning to 2.
constexpr uint8_t ATYPE_IPV4 = 1;
constexpr uint8_t ATYPE_DOMAINNAME = 3;
constexpr uint8_t ATYPE_IPV6 = 4;

// A user name that asks for extended parameters: only version 0 (none) is
// known.
constexpr char EXTENDED_PARAMS_PREFIX[] = "<vekS0X>";
// The terminating NUL is not part of the prefix: 9 - 1 = 8 bytes.
constexpr size_t EXTENDED_PARAMS_PREFIX_LEN = sizeof(EXTENDED_PARAMS_PREFIX) - 1;

// The error reply is queued before the step is returned, so the caller can still send it before
// closing the stream.
socks_step_t invalid_with_error(socks_request_t *req, uint8_t code) {
  socks_request_set_socks5_error(req, code);
  return SOCKS_STEP_INVALID;
}

// Encodes the two-byte handshake answer REPLY after REQ's waiting replies.
// False, after the matching warning, when it cannot be encoded.
template <typename Reply>
bool append_reply(socks_request_t *req, const Reply *reply,
                  const char *(*check)(const Reply *),
                  ssize_t (*encode)(uint8_t *, size_t, const Reply *),
                  const char *check_warning, const char *encode_warning) {
  uint8_t out[2];
  if (const char *err = check(reply)) {
    log_warn(LD_APP, check_warning, err);
    return false;
  }
  // Both handshake answers are a version byte and one more byte, so any other encoded size counts
  // as failure.
  if (encode(out, sizeof(out), reply) != 2) {
    log_warn(LD_APP, "%s", encode_warning);
    return false;
  }
  return socks_reply_append(req, out, sizeof(out));
}

// User name and password win when both methods are offered, because credentials keep streams
// apart. Offered {0, 2}, the answer is 2, or 0 with prefer_no_auth; offered {2} alone, it is 2
// whatever the preference.
uint8_t choose_method(const socks5_client_version_t *msg,
                      const socks_request_t *req) {
  bool have_user_pass = false, have_no_auth = false;
  const size_t n = socks5_client_version_getlen_methods(msg);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t m = socks5_client_version_getconst_methods(msg, i);
    have_user_pass |= m == SOCKS_USER_PASS;
    have_no_auth |= m == SOCKS_NO_AUTH;
  }
  if (have_user_pass && !(have_no_auth && req->prefer_no_auth)) {
    log_debug(LD_APP, "socks5: accepted method 2 (username/password)");
    return SOCKS_USER_PASS;
  }
  if (have_no_auth) {
    log_debug(LD_APP, "socks5: accepted method 0 (no authentication)");
    return SOCKS_NO_AUTH;
  }
  log_warn(LD_APP,
           "socks5: offered methods don't include 'no auth' or "
           "username/password. Rejecting.");
  return NO_ACCEPTABLE_METHOD;
}

socks_step_t handle_methods(const uint8_t *data, size_t len,
                            socks_request_t *req) {
  socks5_client_version_t *msg = nullptr;
  const ssize_t parsed = socks5_client_version_parse(&msg, data, len);
  // The parser returns -2 when the input ends too early. That is waited for only while LEN is
  // within the message limit; beyond it the greeting is rejected below.
  if (parsed == -2 && len <= SOCKS_MAX_MESSAGE_LEN)
    return SOCKS_STEP_TRUNCATED;
  if (parsed < 0) {
    log_warn(LD_APP, "socks5: parsing failed - invalid version "
                     "id/method selection message.");
    return SOCKS_STEP_INVALID;
  }
  socks_step_t step = SOCKS_STEP_INVALID;
  // A greeting that lists no methods is refused without any answer.
  if (socks5_client_version_get_n_methods(msg) > 0) {
    const uint8_t method = choose_method(msg, req);
    // Method and version decide which handler parse_socks5_message picks for the next message, so
    // they are stored before this step ends.
    req->auth_method = method;
    req->version = 5;
    socks5_server_method_t *reply = socks5_server_method_new();
    socks5_server_method_set_version(reply, 5);
    socks5_server_method_set_method(reply, method);
    // The answer is queued even when no method fits, so the client learns why; the step then stays
    // INVALID and the stream is closed.
    if (append_reply(req, reply, socks5_server_method_check,
                     socks5_server_method_encode,
                     "socks5: method selection validation failed: %s",
                     "socks5: method selection encoding failed") &&
        method != NO_ACCEPTABLE_METHOD)
      step = {SOCKS_RESULT_MORE_EXPECTED, size_t(parsed)};
    socks5_server_method_free(reply);
  }
  socks5_client_version_free(msg);
  return step;
}

// Only "<vekS0X>0" of the extended-parameter names is known; any other
// such name asks for something we would not honour.
bool username_acceptable(const char *name, size_t len) {
  // An ordinary name such as "alice" passes. With the prefix, exactly 9 bytes ending in '0' are
  // needed: "<vekS0X>", "<vekS0X>1" and "<vekS0X>0a" are all refused.
  if (len < EXTENDED_PARAMS_PREFIX_LEN ||
      memcmp(name, EXTENDED_PARAMS_PREFIX, EXTENDED_PARAMS_PREFIX_LEN) != 0)
    return true;
  return len == EXTENDED_PARAMS_PREFIX_LEN + 1 &&
         name[EXTENDED_PARAMS_PREFIX_LEN] == '0';
}

socks_step_t handle_userpass(const uint8_t *data, size_t len,
                             socks_request_t *req) {
  socks5_client_userpass_auth_t *msg = nullptr;
  const ssize_t parsed = socks5_client_userpass_auth_parse(&msg, data, len);
  if (parsed == -2)
    return SOCKS_STEP_TRUNCATED;
  if (parsed < 0) {
    log_warn(LD_APP, "socks5: parsing failed - invalid user/pass "
                     "authentication message.");
    return SOCKS_STEP_INVALID;
  }
  socks_step_t step = SOCKS_STEP_INVALID;
  const char *user = socks5_client_userpass_auth_getconstarray_username(msg);
  const size_t user_len = socks5_client_userpass_auth_getlen_username(msg);
  const char *pass = socks5_client_userpass_auth_getconstarray_passwd(msg);
  const size_t pass_len = socks5_client_userpass_auth_getlen_passwd(msg);
  // A refused name gets no status answer: the step stays INVALID and nothing is stored in REQ.
  if (username_acceptable(user, user_len)) {
    // An empty name or password leaves its field as it was, but the negotiation still counts as
    // done.
    if (user_len)
      socks_request_set_username(req, user, user_len);
    if (pass_len)
      socks_request_set_passwd(req, pass, pass_len);
    // Without this mark a client using method 2 would be sent back here for its next message,
    // which is the request.
    req->auth_seen = 1;
    // Version is 5 only after a greeting was handled, so credentials sent first are rejected.
    // Method 0 is let through too, for clients that send credentials although none were asked for.
    if (req->version == 5 && (req->auth_method == SOCKS_NO_AUTH ||
                              req->auth_method == SOCKS_USER_PASS)) {
      socks5_server_userpass_auth_t *reply =
          socks5_server_userpass_auth_new();
      // The sub-negotiation has its own version, 1, and status 0 means success (RFC 1929).
      socks5_server_userpass_auth_set_version(reply, 1);
      socks5_server_userpass_auth_set_status(reply, 0);
      if (append_reply(req, reply, socks5_server_userpass_auth_check,
                       socks5_server_userpass_auth_encode,
                       "socks5: server userpass auth validation failed: %s",
                       "socks5: server userpass auth encoding failed"))
        step = {SOCKS_RESULT_MORE_EXPECTED, size_t(parsed)};
      socks5_server_userpass_auth_free(reply);
    }
  }
  socks5_client_userpass_auth_free(msg);
  return step;
}

// The destination of MSG as text in REQ->address.
void copy_destination(const socks5_client_request_t *msg,
                      socks_request_t *req) {
  switch (req->atype) {
    case ATYPE_IPV4:
      snprintf(req->address, sizeof(req->address), "%s",
               fmt_addr32(socks5_client_request_get_dest_addr_ipv4(msg)));
      break;
    case ATYPE_IPV6: {
      char text[INET6_ADDRSTRLEN] = {};
      vek_inet_ntop(AF_INET6,
                    socks5_client_request_getconstarray_dest_addr_ipv6(msg),
                    text, sizeof(text));
      // The brackets are part of the stored address: the checks in process_request and the address
      // map lookup see this form.
      snprintf(req->address, sizeof(req->address), "[%s]", text);
      break;
    }
    case ATYPE_DOMAINNAME: {
      const domainname_t *name =
          socks5_client_request_getconst_dest_addr_domainname(msg);
      // The name comes with a length and no terminator of its own, so the precision bounds the
      // read.
      snprintf(req->address, sizeof(req->address), "%.*s",
               int(domainname_getlen_name(name)),
               domainname_getconstarray_name(name));
      break;
    }
    // An unknown type empties the field, so no earlier address in REQ is taken for this one.
    default:
      req->address[0] = '\0';
      break;
  }
}

socks_step_t process_request(const socks5_client_request_t *msg,
                             socks_request_t *req, int log_socks_type,
                             int safe_socks) {
  // REQ is filled before anything is checked, so after a refusal it holds the refused values. Only
  // a DONE result makes them usable.
  req->command = socks5_client_request_get_command(msg);
  req->port = socks5_client_request_get_dest_port(msg);
  req->atype = socks5_client_request_get_atype(msg);
  copy_destination(msg, req);
  // BIND (2) and UDP ASSOCIATE (3) of RFC 1928 end here.
  if (req->command != SOCKS_COMMAND_CONNECT &&
      req->command != SOCKS_COMMAND_RESOLVE &&
      req->command != SOCKS_COMMAND_RESOLVE_PTR)
    return invalid_with_error(req, SOCKS5_COMMAND_NOT_SUPPORTED);
  // A reverse lookup needs an address. The text is tested, not the type, so an address sent as a
  // domain name is accepted if it parses.
  if (req->command == SOCKS_COMMAND_RESOLVE_PTR) {
    vek_addr_t addr;
    if (vek_addr_parse(&addr, req->address) < 0) {
      log_warn(LD_APP, "socks5 received RESOLVE_PTR command with a "
                       "malformed address. Rejecting.");
      return invalid_with_error(req, SOCKS5_ADDRESS_TYPE_NOT_SUPPORTED);
    }
  }
  if (!string_is_valid_dest(req->address)) {
    log_warn(LD_PROTOCOL,
             "Your application (using socks5 to port %d) gave Vek a "
             "malformed hostname: %s. Rejecting the connection.",
             req->port, escaped_safe_str_client(req->address));
    return invalid_with_error(req, SOCKS5_GENERAL_ERROR);
  }
  // A bare address suggests that the application resolved the name itself, outside Vek. A reverse
  // lookup has to carry one, and an address with a mapping is known to us, so neither draws the
  // warning.
  if ((req->atype == ATYPE_IPV4 || req->atype == ATYPE_IPV6) &&
      req->command != SOCKS_COMMAND_RESOLVE_PTR &&
      !addressmap_have_mapping(req->address, 0)) {
    log_unsafe_socks_warning(5, req->address, req->port, safe_socks,
                             log_socks_type);
    // Without safe_socks the warning is all that happens, and the request goes on.
    if (safe_socks)
      return invalid_with_error(req, SOCKS5_NOT_ALLOWED);
  }
  if (log_socks_type && req->atype == ATYPE_DOMAINNAME) {
    log_notice(LD_APP,
               "Your application (using socks5 to port %d) instructed Vek "
               "to take care of the DNS resolution itself if necessary. "
               "This is good.",
               req->port);
  }
  // The drain count is filled in by handle_request, which knows the parsed length.
  return {SOCKS_RESULT_DONE, 0};
}

socks_step_t handle_request(const uint8_t *data, size_t len,
                            socks_request_t *req, int log_socks_type,
                            int safe_socks) {
  socks5_client_request_t *msg = nullptr;
  const ssize_t parsed = socks5_client_request_parse(&msg, data, len);
  if (parsed == -2)
    return SOCKS_STEP_TRUNCATED;
  if (parsed < 0) {
    log_warn(LD_APP, "socks5: parsing failed - invalid client request");
    // Unlike a bad greeting or bad credentials, a malformed request is answered with an error
    // reply before the stream is closed.
    return invalid_with_error(req, SOCKS5_GENERAL_ERROR);
  }
  socks_step_t step = process_request(msg, req, log_socks_type, safe_socks);
  // Other results need no count, because the driver clears the buffer when a request is refused.
  if (step.result == SOCKS_RESULT_DONE)
    step.drain = size_t(parsed);
  socks5_client_request_free(msg);
  return step;
}

}  // namespace

socks_step_t parse_socks5_message(const uint8_t *data, size_t len,
                                  socks_request_t *req, int log_socks_type,
                                  int safe_socks) {
  // Credentials come next if method 2 was chosen, or if the client sends them unasked, shown by a
  // leading 1. Testing auth_seen first lets this happen once. With method 2 the order is greeting,
  // credentials, request; with method 0 normally greeting, request.
  if (!req->auth_seen &&
      (data[0] == 1 || req->auth_method == SOCKS_USER_PASS))
    return handle_userpass(data, len, req);
  // Version becomes 5 when the greeting is handled, so until then the message must be the
  // greeting.
  if (req->version != 5)
    return handle_methods(data, len, req);
  return handle_request(data, len, req, log_socks_type, safe_socks);
}
