// The commands that map addresses and start name lookups for a
// controller.
#include <strings.h>

#include <cstring>
#include <ctime>
#include <string>

#include "app/config/config.h"
#include "app/config/safelogging.h"
#include "core/or/relay/relay_msg_st.h"
#include "feature/client/addressmap.h"
#include "feature/client/dnsserv.h"
#include "feature/control/control_cmd.h"
#include "feature/control/control_cmd_args_st.h"
#include "feature/control/control_commands.h"
#include "feature/control/control_connection_st.h"
#include "feature/control/control_events.h"
#include "feature/control/control_proto.h"
#include "lib/encoding/confline.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/string/printf.h"
#include "lib/string/util_string.h"

namespace {

// The virtual-address kind a MAPADDRESS source of "." / "0.0.0.0" / "::"
// asks for, or -1 for an ordinary source.
int virtual_type_for(const char *from) {
  if (!strcmp(from, "."))
    return RESOLVED_TYPE_HOSTNAME;
  if (!strcmp(from, "0.0.0.0"))
    return RESOLVED_TYPE_IPV4;
  if (!strcmp(from, "::"))
    return RESOLVED_TYPE_IPV6;
  return -1;
}

// The reply line for one MAPADDRESS pair FROM=TO, with its code and
// separator ("250-", "451-" or "512-") in front.
std::string map_one_address(const char *from, const char *to) {
  // Just the validity check sees the target without its "*." prefix: for "*.example.com" it is
  // given "example.com". The registration and the replies below use TO as it came.
  const char *target = to;
  if (!strcmpstart(target, "*."))
    target += 2;
  if (address_is_invalid_destination(target, 1)) {
    log_warn(LD_CONTROL, "Skipping invalid argument '%s' in MapAddress msg",
             to);
    return std::string("512-syntax error: invalid address '") + to + "'";
  }
  const int type = virtual_type_for(from);
  if (type >= 0) {
    // The copy of TO is handed to the address map and not freed here. The address that comes back
    // is freed below, once it has been copied into the reply line.
    char *address = addressmap_register_virtual_address(type, vek_strdup(to));
    if (!address) {
      log_warn(LD_CONTROL,
               "Unable to allocate address for '%s' in MapAddress msg",
               safe_str_client_opts(nullptr, to));
      return std::string("451-resource exhausted: skipping '") + from + "=" +
             to + "'";
    }
    std::string line = std::string("250-") + address + "=" + to;
    vek_free(address);
    return line;
  }
  // MSG stays null unless the call sets it, so an empty text stands in for it: appending a null
  // pointer to a std::string is undefined.
  const char *msg = nullptr;
  if (addressmap_register_auto(from, to, 1, ADDRMAPSRC_CONTROLLER, &msg) < 0) {
    const char *why = msg ? msg : "";
    log_warn(LD_CONTROL,
             "Skipping invalid argument '%s=%s' in MapAddress msg: %s", from,
             to, why);
    return std::string("512-syntax error: invalid address mapping  '") + from +
           "=" + to + "': " + why;
  }
  return std::string("250-") + from + "=" + to;
}

}  // namespace

int handle_control_mapaddress(control_connection_t *conn,
                              const control_cmd_args_t *args) {
  // Besides answering the error, this guard ensures that the loop below runs at least once.
  // Without it LAST could be empty when its fourth character is overwritten.
  if (!args->kwargs) {
    control_write_endreply(conn, 512,
                           "syntax error: not enough arguments to mapaddress.");
    return 0;
  }
  std::string reply;
  std::string last;
  // LAST trails REPLY by one step, so that the final line can still be altered. With two pairs,
  // the first pass appends an empty string, the second appends line one, and line two is left in
  // LAST. A pair that fails yields its own 451 or 512 line and does not stop the others.
  for (const config_line_t *line = args->kwargs; line; line = line->next) {
    reply += last;
    last = map_one_address(line->key, line->value) + "\r\n";
  }
  // The last line ends the reply.
  last[3] = ' ';
  // Index 3 is the separator behind the three-digit code, so "250-a=b" has just become "250 a=b".
  reply += last;
  connection_write_str_to_buf(reply.c_str(), conn);
  return 0;
}

int handle_control_resolve(control_connection_t *conn,
                           const control_cmd_args_t *args) {
  // The results are delivered as ADDRMAP events and not in the reply. A missing subscription is
  // therefore logged, but the lookups still go ahead.
  if (!(conn->event_mask & EVENT_MASK_(EVENT_ADDRMAP)))
    log_warn(LD_CONTROL,
             "Controller asked us to resolve an address, but isn't listening "
             "for ADDRMAP events.  It probably won't see the answer.");
  const char *mode = control_cmd_keyword(args, "mode");
  const int reverse = mode && !strcasecmp(mode, "reverse");
  // Holds keys borrowed from ARGS, so the list is freed at the end but not its strings.
  smartlist_t *failed = smartlist_new();
  for (const config_line_t *line = args->kwargs; line; line = line->next) {
    // A pair with a value, such as mode=reverse, is an option. A bare address arrives as a key
    // with an empty value.
    if (*line->value)
      continue;
    if (dnsserv_launch_request(line->key, reverse, conn) < 0)
      smartlist_add(failed, line->key);
  }
  send_control_done(conn);
  const time_t now = time(nullptr);
  // The 250 has already been given, so a lookup that could not be launched is reported as an event
  // that maps the address to itself.
  for (const char *address : smartlist_items<const char>(failed))
    control_event_address_mapped(address, address, now, "internal", 0, 0);
  smartlist_free(failed);
  return 0;
}
