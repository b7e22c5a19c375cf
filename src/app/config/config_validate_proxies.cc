// The fourth stage of validation: outgoing proxies and control-port
// authentication.
#include <cstring>

#include "app/config/config_bridge.h"
#include "app/config/config_validate_internal.h"
#include "app/config/or_options_st.h"
#include "feature/control/control_hashed_passwords.h"
#include "lib/encoding/confline.h"
#include "lib/evloop/procmon.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/net/resolve.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"

namespace {

// The authenticator must be shorter than this, so 511 characters is the longest accepted.
constexpr size_t MAX_PROXY_AUTHENTICATOR_LEN = 512;
// SOCKS5 username/password authentication sends each field's length in a single byte, which caps a
// field at 255.
constexpr size_t MAX_SOCKS5_AUTH_FIELD_LEN = 255;

// One proxy option: resolved into its derived address and port, with a
// default port, and optionally followed by its authenticator's length
// check.
struct proxy_option_t {
  // Member pointers let a single function handle every row. The option string is input, while addr
  // and port name the derived fields that validation writes.
  char *or_options_t::*value;
  uint16_t default_port;
  vek_addr_t or_options_t::*addr;
  uint16_t or_options_t::*port;
  const char *error;
  // When this is null the length check is skipped and authenticator_error is not read, so both may
  // be null together, as in the SOCKS rows.
  char *or_options_t::*authenticator;  // may be null
  const char *authenticator_error;
};

constexpr proxy_option_t proxy_options[] = {
    {&or_options_t::HTTPProxy, 80, &or_options_t::HTTPProxyAddr_,
     &or_options_t::HTTPProxyPort_,
     "HTTPProxy failed to parse or resolve. Please fix.",
     &or_options_t::HTTPProxyAuthenticator,
     "HTTPProxyAuthenticator is too long (>= 512 chars)."},
    {&or_options_t::HTTPSProxy, 443, &or_options_t::HTTPSProxyAddr_,
     &or_options_t::HTTPSProxyPort_,
     "HTTPSProxy failed to parse or resolve. Please fix.",
     &or_options_t::HTTPSProxyAuthenticator,
     "HTTPSProxyAuthenticator is too long (>= 512 chars)."},
    {&or_options_t::Socks4Proxy, 1080, &or_options_t::Socks4ProxyAddr_,
     &or_options_t::Socks4ProxyPort_,
     "Socks4Proxy failed to parse or resolve. Please fix.", nullptr, nullptr},
    {&or_options_t::Socks5Proxy, 1080, &or_options_t::Socks5ProxyAddr_,
     &or_options_t::Socks5ProxyPort_,
     "Socks5Proxy failed to parse or resolve. Please fix.", nullptr, nullptr},
};

int validate_proxy_option(or_options_t *o, const proxy_option_t &p,
                          char **msg) {
  // An unset proxy leaves its derived address and port as they were.
  if (const char *value = o->*p.value) {
    // A reference, so both the lookup and the default below write straight into the options
    // object.
    uint16_t &port = o->*p.port;
    if (vek_addr_port_lookup(value, &(o->*p.addr), &port) < 0)
      return validation_error(msg, p.error);
    // Port 0 after a successful lookup is taken as no port given; Socks5Proxy then ends up with
    // 1080 and HTTPSProxy with 443.
    if (port == 0)
      port = p.default_port;
  }
  // Checked on its own, so an overlong authenticator is refused even when its proxy is not set.
  if (p.authenticator) {
    const char *auth = o->*p.authenticator;
    if (auth && strlen(auth) >= MAX_PROXY_AUTHENTICATOR_LEN)
      return validation_error(msg, p.authenticator_error);
  }
  return 0;
}

int validate_proxy_addresses(or_options_t *o, char **msg) {
  for (const proxy_option_t &p : proxy_options) {
    if (validate_proxy_option(o, p, msg) < 0)
      return -1;
  }
  // TCPProxy has no row in the table because its line has its own parser, which gets the whole
  // options object and msg.
  if (o->TCPProxy && parse_tcp_proxy_line(o->TCPProxy, o, msg) < 0)
    return -1;
  return 0;
}

int validate_proxy_choice(const or_options_t *o, char **msg) {
  // Each comparison adds 0 or 1. HTTPProxy is left out of the sum on purpose of the rule: it may
  // be combined with any one of these four, and when it stands alone it only causes the warning
  // below.
  const int n_proxies = (o->Socks4Proxy != nullptr) +
                        (o->Socks5Proxy != nullptr) +
                        (o->HTTPSProxy != nullptr) + (o->TCPProxy != nullptr);
  if (n_proxies > 1)
    return validation_error(msg,
                            "You have configured more than one proxy type. "
                            "(Socks4Proxy|Socks5Proxy|HTTPSProxy|TCPProxy)");
  if (n_proxies == 0 && o->HTTPProxy)
    log_warn(LD_CONFIG,
             "HTTPProxy configured, but no SOCKS proxy, HTTPS proxy, or any "
             "other TCP proxy configured. Watch out: this configuration will "
             "proxy unencrypted directory connections only.");
  return 0;
}

// The string must not be null, so callers test for that first. An empty string is refused, as is
// one of 256 characters.
bool auth_field_ok(const char *s) {
  const size_t len = strlen(s);
  return len >= 1 && len <= MAX_SOCKS5_AUTH_FIELD_LEN;
}

// Username and password must be given together or not at all. With a username, the password's
// presence is tested before its length because auth_field_ok reads the string.
int validate_socks5_auth(const or_options_t *o, char **msg) {
  if (o->Socks5ProxyUsername) {
    if (!auth_field_ok(o->Socks5ProxyUsername))
      return validation_error(
          msg, "Socks5ProxyUsername must be between 1 and 255 characters.");
    if (!o->Socks5ProxyPassword)
      return validation_error(msg,
                              "Socks5ProxyPassword must be included with "
                              "Socks5ProxyUsername.");
    if (!auth_field_ok(o->Socks5ProxyPassword))
      return validation_error(
          msg, "Socks5ProxyPassword must be between 1 and 255 characters.");
  } else if (o->Socks5ProxyPassword) {
    // Reached only without a username, so a lone password is refused here.
    return validation_error(
        msg, "Socks5ProxyPassword must be included with Socks5ProxyUsername.");
  }
  return 0;
}

// True when LINES is empty or every value decodes.
bool hashed_passwords_ok(const config_line_t *lines) {
  if (!lines)
    return true;
  // Decoding is done only to learn whether it succeeds. The caller owns the returned list and its
  // elements, so they are freed at once.
  smartlist_t *decoded = decode_hashed_passwords(lines);
  if (!decoded)
    return false;
  smartlist_free_all(decoded);
  return true;
}

// Malformed credentials and a bad process specifier are errors, whereas an open control channel
// without authentication only draws a warning. The setup stage must have filled state before this
// runs.
int validate_control_auth(const or_options_t *o,
                          const validation_state_t *state, char **msg) {
  if (!hashed_passwords_ok(o->HashedControlPassword))
    return validation_error(
        msg, "Bad HashedControlPassword: wrong length or bad encoding");
  if (!hashed_passwords_ok(o->HashedControlSessionPassword))
    return validation_error(
        msg, "Bad HashedControlSessionPassword: wrong length or bad encoding");
  if (o->OwningControllerProcess) {
    const char *why = nullptr;
    if (vek_validate_process_specifier(o->OwningControllerProcess, &why) < 0)
      return validation_errorf(msg, "Bad OwningControllerProcess: %s", why);
  }
  // Either an open port or a world-writable socket counts as open. If both apply, the message
  // names the port.
  const bool open_control =
      o->ControlPort_set || state->world_writable_control_socket;
  // Any one of the two password options or cookie authentication is enough to silence the warning.
  if (open_control && !o->HashedControlPassword &&
      !o->HashedControlSessionPassword && !o->CookieAuthentication)
    log_warn(LD_CONFIG,
             "Control%s is %s, but no authentication method has been "
             "configured.  This means that any program on your computer can "
             "reconfigure your Vek.  That's bad!  You should upgrade your Vek "
             "controller as soon as possible.",
             o->ControlPort_set ? "Port" : "Socket",
             o->ControlPort_set ? "open" : "world writable");
  if (o->CookieAuthFileGroupReadable && !o->CookieAuthFile)
    log_warn(LD_CONFIG,
             "CookieAuthFileGroupReadable is set, but will have no effect: "
             "you must specify an explicit CookieAuthFile to have it "
             "group-readable.");
  return 0;
}

}  // namespace

// Addresses are resolved first, which fills the derived proxy fields even if a later rule, such as
// the limit of one proxy type, then rejects the configuration.
int validate_stage_proxies(or_options_t *options,
                           const validation_state_t *state, char **msg) {
  if (validate_proxy_addresses(options, msg) < 0 ||
      validate_proxy_choice(options, msg) < 0 ||
      validate_socks5_auth(options, msg) < 0 ||
      validate_control_auth(options, state, msg) < 0)
    return -1;
  return 0;
}
