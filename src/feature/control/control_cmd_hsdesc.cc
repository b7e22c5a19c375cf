// The commands that fetch and publish onion-service descriptors for a
// controller (HSFETCH, +HSPOST).
#include <strings.h>

#include "feature/control/control_cmd.h"
#include "feature/control/control_cmd_args_st.h"
#include "feature/control/control_commands.h"
#include "feature/control/control_proto.h"
#include "feature/hs/hs_common.h"
#include "feature/hs/hs_control.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/nodelist.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/encoding/confline.h"
#include "lib/smartlist_core/smartlist_core.h"

namespace {

// The routerstatus entries (borrowed) of every SERVER keyword of ARGS, in
// order, into *SERVERS_OUT (a new list, null when there is no SERVER).
// False after a 552 reply naming the first relay that is unknown or not in
// the consensus.
bool hsdesc_servers(control_connection_t *conn, const control_cmd_args_t *args,
                    smartlist_t **servers_out) {
  *servers_out = nullptr;
  for (const config_line_t *line = args->kwargs; line; line = line->next) {
    if (strcasecmp(line->key, "SERVER"))
      continue;
    const node_t *node = node_get_by_hex_id(line->value, 0);
    if (!node || !node->rs) {
      control_printf_endreply(conn, 552, "Server %s not found",
                              control_cmd_quoted_name(line->value).c_str());
      smartlist_free(*servers_out);
      return false;
    }
    if (!*servers_out)
      *servers_out = smartlist_new();
    smartlist_add(*servers_out, node->rs);
  }
  return true;
}

void hsdesc_free_servers(smartlist_t *servers) {
  if (servers)
    smartlist_free(servers);
}

}  // namespace

int handle_control_hsfetch(control_connection_t *conn,
                           const control_cmd_args_t *args) {
  const char *address = control_cmd_arg(args, 0);
  ed25519_public_key_t identity_pk;
  if (!hs_address_is_valid(address) ||
      hs_parse_address(address, &identity_pk, nullptr, nullptr) < 0) {
    control_printf_endreply(conn, 513, "Invalid argument %s",
                            control_cmd_quoted_name(address).c_str());
    return 0;
  }
  smartlist_t *servers = nullptr;
  if (!hsdesc_servers(conn, args, &servers))
    return 0;
  // The reply goes first so that the fetch's events follow it.
  send_control_done(conn);
  hs_control_hsfetch_command(&identity_pk, servers);
  hsdesc_free_servers(servers);
  return 0;
}

int handle_control_hspost(control_connection_t *conn,
                          const control_cmd_args_t *args) {
  smartlist_t *servers = nullptr;
  if (!hsdesc_servers(conn, args, &servers))
    return 0;
  const char *address = control_cmd_keyword(args, "HSADDRESS");
  if (!address) {
    control_write_endreply(conn, 512, "Missing 'HSADDRESS' argument");
  } else if (!hs_address_is_valid(address)) {
    control_write_endreply(conn, 512, "Malformed onion address");
  } else if (hs_control_hspost_command(args->cmddata, address, servers) < 0) {
    control_write_endreply(conn, 554, "Invalid descriptor");
  } else {
    send_control_done(conn);
  }
  hsdesc_free_servers(servers);
  return 0;
}
