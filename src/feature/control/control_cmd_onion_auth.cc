// The commands that add, remove and list the keys this client uses to
// reach onion services that require client authorization.
#include "feature/control/control_cmd_onion_auth.h"

#include <strings.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "feature/control/control_cmd.h"
#include "feature/control/control_cmd_args_st.h"
#include "feature/control/control_cmd_onion_args.h"
#include "feature/control/control_commands.h"
#include "feature/control/control_proto.h"
#include "feature/hs/hs_client.h"
#include "feature/hs/hs_common.h"
#include "lib/container/map.h"
#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/ctime/di_ops.h"
#include "lib/encoding/binascii.h"
#include "lib/encoding/confline.h"
#include "lib/err/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/string/util_string.h"

namespace {

// Parses the arguments of the client-authorization commands, passes the result to the
// onion-service client and turns its status into a control reply. Adding builds one credential
// step by step under a smart pointer, so an early error frees it, and hands it over only when
// every argument has been accepted. Viewing reads the client's own credential map and formats each
// entry as a line of text. The helpers that return false have already sent the error reply, so the
// handlers then simply return 0.
constexpr size_t CLIENT_AUTH_NAME_MAX = 16;

// Lets unique_ptr release a credential through its own free function instead of delete, which does
// not fit memory from vek_new_zero.
struct client_auth_deleter {
  void operator()(hs_client_service_authorization_t *c) const {
    client_service_authorization_free_(c);
  }
};
using client_auth_ptr =
    std::unique_ptr<hs_client_service_authorization_t, client_auth_deleter>;

// The address argument ADDRESS, checked; false after a 512 reply.
bool client_auth_address_ok(control_connection_t *conn, const char *address) {
  if (hs_address_is_valid(address))
    return true;
  control_printf_endreply(conn, 512, "Invalid v3 address %s",
                          control_cmd_quoted_name(address).c_str());
  return false;
}

// BLOB (base64) as exactly the 32 bytes of *KEY; false after a reply.
bool client_auth_decode_key(control_connection_t *conn, const char *blob,
                            curve25519_secret_key_t *key) {
  // A wrong length is refused like bad base64: the text must decode to the exact size of the key
  // field.
  if (!control_onion_decode_exact(blob, key->secret_key,
                                  sizeof(key->secret_key))) {
    control_write_endreply(conn, 512, "Failed to decode x25519 private key");
    return false;
  }
  // A key of all zero bytes decodes without error but is no usable private key, so it gets its own
  // code, 553 instead of 512.
  if (safe_mem_is_zero(key->secret_key, sizeof(key->secret_key))) {
    control_printf_endreply(conn, 553, "Invalid private key %s",
                            control_cmd_quoted_name(blob).c_str());
    return false;
  }
  return true;
}

// The key argument "x25519:BASE64" into *KEY
// (parse_private_key_from_control_port); false after a reply.
bool parse_private_key_from_control_port(control_connection_t *conn,
                                         const char *arg,
                                         curve25519_secret_key_t *key) {
  // KEY is filled directly by the lambda, because the split parts are gone once this call returns.
  // The type name is compared without regard to case.
  return control_onion_key_arg(
      conn, arg, [&](const char *type, const char *blob) {
        if (!strcasecmp(type, "x25519"))
          return client_auth_decode_key(conn, blob, key);
        control_printf_endreply(conn, 552, "Unrecognized key type %s",
                                control_cmd_quoted_name(type).c_str());
        return false;
      });
}

// The Flags value of ONION_CLIENT_AUTH_ADD into CREDS; false after a
// reply.
bool client_auth_flags(control_connection_t *conn, const char *value,
                       hs_client_service_authorization_t *creds) {
  return control_onion_parse_flags(conn, value, [creds](const char *item) {
    if (strcasecmp(item, "Permanent"))
      return false;
    // Sets a bit instead of assigning, so naming the flag twice changes nothing.
    creds->flags |= CLIENT_AUTH_FLAG_IS_PERMANENT;
    return true;
  });
}

// The keywords of ONION_CLIENT_AUTH_ADD into CREDS; false after a reply.
bool client_auth_keywords(control_connection_t *conn,
                          const control_cmd_args_t *args,
                          hs_client_service_authorization_t *creds) {
  // Keywords are handled in the order given, and the first bad one ends the command after its
  // reply.
  for (const config_line_t *line = args->kwargs; line; line = line->next) {
    if (!strcasecmpstart(line->key, "Flags")) {
      if (!client_auth_flags(conn, line->value, creds))
        return false;
    } else if (!strcasecmp(line->key, "ClientName")) {
      // Sixteen bytes are accepted and seventeen refused. strlen counts bytes, so a name with
      // multi-byte characters reaches the limit sooner.
      if (strlen(line->value) > CLIENT_AUTH_NAME_MAX) {
        control_printf_endreply(conn, 512, "ClientName longer than %d chars",
                                int(CLIENT_AUTH_NAME_MAX));
        return false;
      }
      // A second ClientName replaces the first, whose copy would otherwise leak. The new name is
      // copied because the credential lives on after the arguments.
      vek_free(creds->client_name);
      creds->client_name = vek_strdup(line->value);
    }
  }
  return true;
}

// The "CLIENT ..." line of one credential (encode_client_auth_cred_for_
// control_port).
std::string encode_client_auth_cred_for_control_port(
    const hs_client_service_authorization_t *creds) {
  const size_t len = sizeof(creds->enc_seckey.secret_key);
  // Ample room: 32 key bytes give 44 base64 characters and a terminator, 45 bytes out of 64.
  std::array<char, 64> key_b64{};
  const int n = base64_encode(key_b64.data(), key_b64.size(),
                              creds->enc_seckey.secret_key, len, 0);
  // An empty string tells client_auth_lines to leave this credential out; the others are still
  // listed.
  if (BUG(n < 0))
    return {};
  // Both the address and the encoded key are read as C strings here, so each must be terminated.
  std::string line = std::string("CLIENT ") + creds->onion_address +
                     " x25519:" + key_b64.data();
  memwipe(key_b64.data(), 0, key_b64.size());
  if (creds->flags & CLIENT_AUTH_FLAG_IS_PERMANENT)
    line += " Flags=Permanent";
  // The name is optional and is null when the client gave none.
  if (creds->client_name)
    line += std::string(" ClientName=") + creds->client_name;
  return line;
}

// The lines of every credential (or of ADDRESS's only), sorted.
std::vector<std::string> client_auth_lines(const char *address) {
  std::vector<std::string> lines;
  digest256map_t *map = get_hs_client_auths_map();
  // No map means that there are no credentials, which gives an empty list and not an error.
  if (!map)
    return lines;
  for (digest256map_iter_t *it = digest256map_iter_init(map);
       !digest256map_iter_done(it); it = digest256map_iter_next(map, it)) {
    const uint8_t *key = nullptr;
    void *value = nullptr;
    digest256map_iter_get(it, &key, &value);
    const auto *creds = static_cast<hs_client_service_authorization_t *>(value);
    // strcmp is nonzero for a different address, so only exact matches pass. A null ADDRESS lets
    // every credential through.
    if (address && strcmp(creds->onion_address, address))
      continue;
    std::string line = encode_client_auth_cred_for_control_port(creds);
    if (!line.empty())
      lines.push_back(std::move(line));
  }
  // The map's order depends on its hashing, so sorting gives a stable reply. As each line starts
  // with "CLIENT " and the address, the lines end up ordered by address.
  std::sort(lines.begin(), lines.end());
  return lines;
}

void client_auth_internal_error(control_connection_t *conn) {
  control_write_endreply(conn, 551, "Internal error");
}

}  // namespace

void control_reply_client_auth_added(control_connection_t *conn, int status,
                                     const char *address) {
  // The address is quoted because it goes back to the client inside the reply text.
  const std::string quoted = control_cmd_quoted_name(address);
  switch (status) {
    case REGISTER_SUCCESS:
      send_control_done(conn);
      break;
    // The three success results have separate codes, so a client can tell a plain registration
    // (the done reply) from a replaced one (251) and from one that also decrypted a waiting
    // descriptor (252).
    case REGISTER_SUCCESS_ALREADY_EXISTS:
      control_write_endreply(conn, 251,
                             "Client for onion existed and replaced");
      break;
    case REGISTER_SUCCESS_AND_DECRYPTED:
      control_write_endreply(conn, 252,
                             "Registered client and decrypted desc");
      break;
    case REGISTER_FAIL_PERMANENT_STORAGE:
      control_printf_endreply(conn, 553, "Unable to store creds for %s",
                              quoted.c_str());
      break;
    case REGISTER_FAIL_BAD_ADDRESS:
      control_printf_endreply(conn, 512, "Invalid v3 address %s",
                              quoted.c_str());
      break;
    // A status outside the list still gets an answer; without one the client would wait for a
    // reply that never comes.
    default:
      vek_assert_nonfatal_unreached();
      client_auth_internal_error(conn);
  }
}

void control_reply_client_auth_removed(control_connection_t *conn, int status,
                                       const char *address) {
  const std::string quoted = control_cmd_quoted_name(address);
  switch (status) {
    case REMOVAL_SUCCESS:
      send_control_done(conn);
      break;
    case REMOVAL_BAD_ADDRESS:
      control_printf_endreply(conn, 512, "Invalid v3 address %s",
                              quoted.c_str());
      break;
    // Not an error for the caller: the credentials are absent, as asked, so the reply is a 2xx
    // code.
    case REMOVAL_SUCCESS_NOT_FOUND:
      control_printf_endreply(conn, 251, "No credentials for %s",
                              quoted.c_str());
      break;
    default:
      vek_assert_nonfatal_unreached();
      client_auth_internal_error(conn);
  }
}

int handle_control_onion_client_auth_add(control_connection_t *conn,
                                         const control_cmd_args_t *args) {
  // The count is checked first because both the address and the key are read by position below.
  if (smartlist_len(args->args) < 2) {
    control_write_endreply(conn, 512,
                           "Incomplete ONION_CLIENT_AUTH_ADD command");
    return 0;
  }
  const char *address = control_cmd_arg(args, 0);
  if (!client_auth_address_ok(conn, address))
    return 0;
  // Zeroed memory matters: the flags start empty, the name starts null, and the address copied
  // below without its terminator still ends in a zero byte.
  client_auth_ptr creds(vek_new_zero<hs_client_service_authorization_t>());
  if (!parse_private_key_from_control_port(conn, control_cmd_arg(args, 1),
                                           &creds->enc_seckey))
    return 0;
  // Checked above: exactly HS_SERVICE_ADDR_LEN_BASE32 characters.
  memcpy(creds->onion_address, address, HS_SERVICE_ADDR_LEN_BASE32);
  if (!client_auth_keywords(conn, args, creds.get()))
    return 0;
  // release() gives the credential away whatever the status turns out to be, so it must not be
  // used afterwards. The reply therefore takes the address from the arguments.
  const int status = hs_client_register_auth_credentials(creds.release());
  control_reply_client_auth_added(conn, status, address);
  return 0;
}

int handle_control_onion_client_auth_remove(control_connection_t *conn,
                                            const control_cmd_args_t *args) {
  if (smartlist_len(args->args) < 1) {
    control_write_endreply(conn, 512,
                           "Incomplete ONION_CLIENT_AUTH_REMOVE command");
    return 0;
  }
  // The address is checked before the removal call, so a malformed one is answered without asking
  // the client code.
  const char *address = control_cmd_arg(args, 0);
  if (!client_auth_address_ok(conn, address))
    return 0;
  control_reply_client_auth_removed(
      conn, hs_client_remove_auth_credentials(address), address);
  return 0;
}

int handle_control_onion_client_auth_view(control_connection_t *conn,
                                          const control_cmd_args_t *args) {
  // The address is optional; null stands for all credentials from here on.
  const char *address =
      smartlist_len(args->args) > 0 ? control_cmd_arg(args, 0) : nullptr;
  if (address && !client_auth_address_ok(conn, address))
    return 0;
  // The heading is sent even if nothing matches, so an unknown but valid address gets the heading
  // and the closing line, not an error.
  if (address)
    control_printf_midreply(conn, 250, "ONION_CLIENT_AUTH_VIEW %s", address);
  else
    control_write_midreply(conn, 250, "ONION_CLIENT_AUTH_VIEW");
  for (const std::string &line : client_auth_lines(address))
    control_write_midreply(conn, 250, line.c_str());
  send_control_done(conn);
  return 0;
}
