// PROTOCOLINFO, AUTHCHALLENGE and AUTHENTICATE.
#include "feature/control/control_auth.h"

#include <strings.h>

#include <climits>
#include <cstring>
#include <string>

#include "app/config/config.h"
#include "app/config/control_cookie.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "feature/control/control_cmd_args_st.h"
#include "feature/control/control_connection_st.h"
#include "feature/control/control_events.h"
#include "feature/control/control_hashed_passwords.h"
#include "feature/control/control_proto.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/crypt_ops/crypto_s2k.h"
#include "lib/ctime/di_ops.h"
#include "lib/encoding/binascii.h"
#include "lib/encoding/confline.h"
#include "lib/fs/path.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/string/parse_int.h"
#include "lib/version/vek_version.h"

namespace {

// The connections that passed AUTHENTICATE (borrowed); null when none.
smartlist_t *authenticated_connections = nullptr;

// A secret that wipes itself.
struct secret_bytes {
  std::string bytes;
  secret_bytes() = default;
  // Copying is deleted so that a secret cannot be duplicated by accident, for example by passing
  // it by value.
  secret_bytes(const secret_bytes &) = delete;
  secret_bytes &operator=(const secret_bytes &) = delete;
  // Runs on every way out of a handler, early rejections included, so no return path has to wipe
  // by hand.
  ~secret_bytes() { memwipe(bytes.data(), 0, bytes.size()); }
};

// Looks only at whether an option is set, not whether its value decodes. A malformed hash
// therefore still counts as configured and does not turn authentication off.
bool hashed_passwords_configured(const or_options_t *options) {
  return options->HashedControlPassword ||
         options->HashedControlSessionPassword;
}

bool raw_text_has_quote(const control_cmd_args_t *args) {
  // The parsed value no longer carries its quotes, so only the raw command text can tell a quoted
  // string from hex digits.
  return memchr(args->raw_body, '"', args->raw_body_len) != nullptr;
}

// The one key-less value of ARGS as bytes: the quoted string's contents,
// or the decoding of its hex digits. False for bad hex.
bool value_bytes(const control_cmd_args_t *args, secret_bytes *out) {
  // Callers must first have checked that there is exactly one value and that its key is empty.
  const char *value = args->kwargs->value;
  const size_t len = strlen(value);
  if (raw_text_has_quote(args)) {
    out->bytes.assign(value, len);
    return true;
  }
  // Two hex digits make one byte: "0aff" has length 4, gets a 2-byte buffer and must decode to 2
  // bytes. "abc" has length 3 and fails the parity test before any decoding.
  out->bytes.resize(len / 2);
  return len % 2 == 0 &&
         base16_decode(out->bytes.data(), out->bytes.size(), value, len) ==
             int(len / 2);
}

void close_connection(control_connection_t *conn) {
  connection_mark_for_close(&conn->base_);
}

void reject(control_connection_t *conn, int code, const char *text) {
  control_write_endreply(conn, code, text);
  close_connection(conn);
}

// Whether PASSWORD matches one of the decoded RECORDS.
bool password_matches(const smartlist_t *records, const secret_bytes &password) {
  char derived[DIGEST_LEN];
  bool match = false;
  for (const uint8_t *record : smartlist_items<const uint8_t>(records)) {
    // A record is an S2K specifier followed by the expected digest. The specifier holds the salt
    // and the iteration count, so the password has to be hashed afresh for each record.
    secret_to_key_rfc2440(derived, sizeof(derived), password.bytes.data(),
                          password.bytes.size(),
                          reinterpret_cast<const char *>(record));
    if (vek_memeq(derived, record + S2K_RFC2440_SPECIFIER_LEN, DIGEST_LEN)) {
      match = true;
      // Leaves the loop rather than the function, so that the derived key is wiped on a match as
      // well.
      break;
    }
  }
  memwipe(derived, 0, sizeof(derived));
  return match;
}

// HashedControlPassword and __HashedControlSessionPassword decoded into
// one list, or null when a value is malformed.
smartlist_t *configured_password_records(const or_options_t *options) {
  smartlist_t *records = decode_hashed_passwords(options->HashedControlPassword);
  smartlist_t *session =
      decode_hashed_passwords(options->HashedControlSessionPassword);
  // Both lists must decode: one malformed value in either option voids the passwords of both.
  if (records && session) {
    // The record pointers move to the joined list, which then owns them, so only the session list
    // itself is freed and not its records.
    smartlist_add_all(records, session);
    smartlist_free(session);
    return records;
  }
  // Either list may be null here. The one that did decode has its records wiped before they are
  // freed.
  for (smartlist_t *list : {records, session}) {
    if (!list)
      continue;
    for (uint8_t *record : smartlist_items<uint8_t>(list))
      memwipe(record, 0, HASHED_PASSWORD_LEN);
    smartlist_free_all(list);
  }
  return nullptr;
}

void free_password_records(smartlist_t *records) {
  for (uint8_t *record : smartlist_items<uint8_t>(records))
    memwipe(record, 0, HASHED_PASSWORD_LEN);
  smartlist_free_all(records);
}

// The answer to a pending SAFECOOKIE challenge: null on success, else the
// failure text.
const char *check_safecookie_response(control_connection_t *conn,
                                      const secret_bytes &response) {
  // The option is looked at again because it may have been switched off since the challenge was
  // issued.
  if (!get_options()->CookieAuthentication)
    return "Cookie authentication is disabled";
  // The length is settled before the comparison, which reads SAFECOOKIE_RESPONSE_LEN bytes of the
  // response whatever its size.
  if (response.bytes.size() != SAFECOOKIE_RESPONSE_LEN) {
    log_warn(LD_CONTROL,
             "Got safe cookie authentication response with wrong length "
             "(%d)",
             int(response.bytes.size()));
    return "Wrong length for safe cookie response.";
  }
  if (!vek_memeq(conn->safecookie_client_hash, response.bytes.data(),
                 SAFECOOKIE_RESPONSE_LEN)) {
    log_warn(LD_CONTROL, "Got incorrect safe cookie authentication response");
    return "Safe cookie response did not match expected value.";
  }
  // The expected response is wiped before its memory goes back to the allocator.
  memwipe(conn->safecookie_client_hash, 0, SAFECOOKIE_RESPONSE_LEN);
  vek_free(conn->safecookie_client_hash);
  return nullptr;
}

// The cookie or the configured passwords against PASSWORD: null on
// success, else the failure text.
const char *check_cookie_or_password(const secret_bytes &password,
                                     bool password_was_quoted) {
  const or_options_t *options = get_options();
  const bool use_cookie = options->CookieAuthentication;
  const bool use_passwords = hashed_passwords_configured(options);
  // With neither method configured any password is accepted, even an empty one. This is the case
  // PROTOCOLINFO announces as METHODS=NULL.
  if (!use_cookie && !use_passwords)
    return nullptr;
  if (use_cookie) {
    // A cookie never written matches nothing.
    const uint8_t *cookie = get_control_auth_cookie();
    // Guards the comparison below from reading past a short password, and later picks between the
    // two cookie failure texts.
    const bool right_length =
        password.bytes.size() == AUTHENTICATION_COOKIE_LEN;
    if (cookie && right_length &&
        vek_memeq(cookie, password.bytes.data(), AUTHENTICATION_COOKIE_LEN))
      return nullptr;
    // A cookie mismatch is final only when no passwords are configured; otherwise the same bytes
    // are tried as a password next.
    if (!use_passwords) {
      if (!right_length) {
        log_warn(LD_CONTROL,
                 "Got authentication cookie with wrong length (%d)",
                 int(password.bytes.size()));
        return "Wrong length on authentication cookie.";
      }
      log_warn(LD_CONTROL, "Got mismatched authentication cookie");
      return "Authentication cookie did not match expected value.";
    }
  }
  smartlist_t *records = configured_password_records(options);
  if (!records) {
    // Blames the configuration only when passwords are the sole method. With the cookie also
    // enabled, control falls through to the joint failure text at the end.
    if (!use_cookie) {
      log_warn(LD_BUG, "Couldn't decode HashedControlPassword: invalid base16");
      return "Couldn't decode HashedControlPassword value in configuration.";
    }
  } else {
    const bool match = password_matches(records, password);
    free_password_records(records);
    if (match)
      return nullptr;
    if (!use_cookie) {
      // The hint about quotes is for values sent without them: an unquoted abcd was decoded to the
      // two bytes ab and cd, not taken as four letters.
      return password_was_quoted
                 ? "Password did not match HashedControlPassword value from "
                   "configuration"
                 : "Password did not match HashedControlPassword value from "
                   "configuration. Maybe you tried a plain text password? If "
                   "so, the standard requires that you put it in double "
                   "quotes.";
    }
  }
  // Reached only when both methods are enabled and neither accepted the value, so the text names
  // both.
  log_warn(LD_CONTROL, "Bad password or authentication cookie on controller.");
  return "Password did not match HashedControlPassword *or* authentication "
         "cookie.";
}

void add_authenticated_connection(control_connection_t *conn) {
  if (!authenticated_connections)
    authenticated_connections = smartlist_new();
  smartlist_add(authenticated_connections, conn);
  // Only the step from none to one starts the statistics. It pairs with the stats_clear call made
  // when the list becomes empty again; further controllers in between change nothing.
  if (smartlist_len(authenticated_connections) == 1)
    stats_init();
}

// "METHODS=..." and, with the cookie, "COOKIEFILE=..." of PROTOCOLINFO.
std::string auth_methods_line(const or_options_t *options) {
  const bool cookies = options->CookieAuthentication;
  const bool passwords = hashed_passwords_configured(options);
  std::string methods;
  if (cookies)
    methods = "COOKIE,SAFECOOKIE";
  // The comma depends on what came before: both methods give "COOKIE,SAFECOOKIE,HASHEDPASSWORD",
  // passwords alone give "HASHEDPASSWORD".
  if (passwords)
    methods += cookies ? ",HASHEDPASSWORD" : "HASHEDPASSWORD";
  if (!cookies && !passwords)
    methods = "NULL";
  std::string line = "AUTH METHODS=" + methods;
  if (cookies) {
    char *fname = get_controller_cookie_file_name();
    // The path is made absolute because a controller may run in a different working directory,
    // where a relative name would point elsewhere.
    char *abs = make_path_absolute(fname);
    char *quoted = esc_for_log(abs);
    line += std::string(" COOKIEFILE=") + quoted;
    vek_free(quoted);
    vek_free(abs);
    vek_free(fname);
  }
  return line;
}

}  // namespace

int handle_control_protocolinfo(control_connection_t *conn,
                                const control_cmd_args_t *args) {
  conn->have_sent_protocolinfo = 1;
  // The number is checked but not used: "1" and "7" both pass, "x" and "-1" are refused, and with
  // no argument the loop does nothing.
  for (const char *version : smartlist_items<const char>(args->args)) {
    int ok = 0;
    vek_parse_long(version, 10, 0, LONG_MAX, &ok, nullptr);
    if (!ok) {
      control_printf_endreply(conn, 513, "No such version %s",
                              escaped(version));
      if (conn->base_.state != CONTROL_CONN_STATE_OPEN)
        close_connection(conn);
      return 0;
    }
  }
  control_write_midreply(conn, 250, "PROTOCOLINFO 1");
  control_write_midreply(conn, 250, auth_methods_line(get_options()).c_str());
  char *version = esc_for_log(get_version());
  control_printf_midreply(conn, 250, "VERSION Vek=%s", version);
  vek_free(version);
  send_control_done(conn);
  return 0;
}

int handle_control_authchallenge(control_connection_t *conn,
                                 const control_cmd_args_t *args) {
  // Needs at least one positional argument to be present by the time the handler runs.
  const char *method = static_cast<const char *>(smartlist_get(args->args, 0));
  if (strcasecmp(method, "SAFECOOKIE") != 0) {
    reject(conn, 513, "AUTHCHALLENGE only supports SAFECOOKIE authentication");
    return 0;
  }
  // The challenge depends on a cookie being available; the CookieAuthentication option is tested
  // when the response arrives.
  const uint8_t *cookie = get_control_auth_cookie();
  if (!cookie) {
    reject(conn, 515, "Cookie authentication is disabled");
    return 0;
  }
  // Exactly one value may follow the method name, the client nonce, so a null list and a second
  // entry are both refused.
  if (!args->kwargs || args->kwargs->next) {
    reject(conn, 512, "Wrong number of arguments for AUTHCHALLENGE");
    return 0;
  }
  if (args->kwargs->key[0]) {
    reject(conn, 512, "AUTHCHALLENGE does not accept keyword arguments.");
    return 0;
  }
  secret_bytes client_nonce;
  if (!value_bytes(args, &client_nonce)) {
    reject(conn, 513, "Invalid base16 client nonce");
    return 0;
  }
  uint8_t server_nonce[SAFECOOKIE_SERVER_NONCE_LEN];
  crypto_rand(reinterpret_cast<char *>(server_nonce), sizeof(server_nonce));

  // The message is cookie, client nonce, server nonce, in that order, and the controller must
  // build the same bytes to get matching hashes. The client nonce goes in whole: a 20-byte one
  // puts 20 bytes between the cookie and the 32 bytes of server nonce.
  secret_bytes message;
  message.bytes.assign(reinterpret_cast<const char *>(cookie),
                       AUTHENTICATION_COOKIE_LEN);
  message.bytes += client_nonce.bytes;
  message.bytes.append(reinterpret_cast<const char *>(server_nonce),
                       sizeof(server_nonce));
  char server_hash[DIGEST256_LEN];
  // The same message is hashed under two labels. This hash is sent and shows the controller that
  // the daemon knows the cookie; the other one is kept back as the expected response. Because the
  // labels differ, echoing the hash that was sent does not authenticate. The key length leaves out
  // the terminating NUL, 57 - 1 = 56 bytes.
  crypto_hmac_sha256(server_hash, SAFECOOKIE_SERVER_TO_CONTROLLER_CONSTANT,
                     sizeof(SAFECOOKIE_SERVER_TO_CONTROLLER_CONSTANT) - 1,
                     message.bytes.data(), message.bytes.size());
  // A repeated AUTHCHALLENGE replaces the earlier one, so only the response to the latest
  // challenge can match.
  if (conn->safecookie_client_hash)
    memwipe(conn->safecookie_client_hash, 0, SAFECOOKIE_RESPONSE_LEN);
  vek_free(conn->safecookie_client_hash);
  conn->safecookie_client_hash =
      static_cast<uint8_t *>(vek_malloc(SAFECOOKIE_RESPONSE_LEN));
  crypto_hmac_sha256(reinterpret_cast<char *>(conn->safecookie_client_hash),
                     SAFECOOKIE_CONTROLLER_TO_SERVER_CONSTANT,
                     sizeof(SAFECOOKIE_CONTROLLER_TO_SERVER_CONSTANT) - 1,
                     message.bytes.data(), message.bytes.size());

  // Two digits for each byte and a terminating NUL: 32 bytes need 2 * 32 + 1 = 65 characters.
  char hash_hex[2 * DIGEST256_LEN + 1];
  char nonce_hex[2 * SAFECOOKIE_SERVER_NONCE_LEN + 1];
  base16_encode(hash_hex, sizeof(hash_hex), server_hash, sizeof(server_hash));
  base16_encode(nonce_hex, sizeof(nonce_hex), server_nonce,
                sizeof(server_nonce));
  control_printf_endreply(conn, 250,
                          "AUTHCHALLENGE SERVERHASH=%s SERVERNONCE=%s",
                          hash_hex, nonce_hex);
  memwipe(server_hash, 0, sizeof(server_hash));
  return 0;
}

int handle_control_authenticate(control_connection_t *conn,
                                const control_cmd_args_t *args) {
  // Stays empty when the command has no argument, and the empty value then goes through the same
  // checks as any other.
  secret_bytes password;
  bool quoted = false;
  if (args->kwargs) {
    if (args->kwargs->next) {
      reject(conn, 512, "Too many arguments to AUTHENTICATE.");
      return 0;
    }
    if (args->kwargs->key[0]) {
      reject(conn, 512, "AUTHENTICATE does not accept keyword arguments.");
      return 0;
    }
    quoted = raw_text_has_quote(args);
    if (!value_bytes(args, &password)) {
      reject(conn, 551,
             "Invalid hexadecimal encoding.  Maybe you tried a plain text "
             "password?  If so, the standard requires that you put it in "
             "double quotes.");
      return 0;
    }
  }
  // A pending challenge decides the method: the value then counts only as a SAFECOOKIE response,
  // and neither the plain cookie nor a password is tried.
  const char *failure = conn->safecookie_client_hash
                            ? check_safecookie_response(conn, password)
                            : check_cookie_or_password(password, quoted);
  if (failure) {
    control_printf_endreply(conn, 515, "Authentication failed: %s", failure);
    close_connection(conn);
    return 0;
  }
  log_info(LD_CONTROL, "Authenticated control connection (%d)",
           conn->base_.s);
  send_control_done(conn);
  // Reached only after a successful check. This state is what marks the connection as
  // authenticated, for instance when PROTOCOLINFO decides whether a bad version closes it.
  conn->base_.state = CONTROL_CONN_STATE_OPEN;
  add_authenticated_connection(conn);
  return 0;
}

void control_remove_authenticated_connection(
    const control_connection_t *conn) {
  // The list exists only while it has members, so null means that nobody is authenticated and
  // there is nothing to remove.
  if (!authenticated_connections)
    return;
  smartlist_remove(authenticated_connections, conn);
  // With two controllers listed, the first to leave changes only the list; the second frees it and
  // clears the statistics.
  if (smartlist_len(authenticated_connections) == 0) {
    smartlist_free(authenticated_connections);
    stats_clear();
  }
}

void control_auth_free_all(void) {
  // Frees the list alone: the connections in it are borrowed and belong to others.
  smartlist_free(authenticated_connections);
}
