// The fifth stage of validation: node families, policies, directory
// servers, bridges, transports, socket sizes, the authority schedule, onion
// services and the virtual address ranges.
#include <sys/socket.h>

#include "app/config/config_bridge.h"
#include "app/config/config_dirauth_lines.h"
#include "app/config/config_validate_internal.h"
#include "app/config/or_options_st.h"
#include "core/or/policy/policies.h"
#include "feature/client/addressmap.h"
#include "feature/dirauth/dirauth_config.h"
#include "feature/hs/hs_config.h"
#include "feature/relay/transport_config.h"
#include "lib/encoding/confline.h"
#include "lib/log/log.h"
#include "lib/smartlist_core/smartlist_core.h"

namespace {

constexpr uint64_t MIN_CONSTRAINED_SOCK_SIZE = 2048;
constexpr uint64_t MAX_CONSTRAINED_SOCK_SIZE = 262144;

// -1 when a NodeFamily line is not a router set. The client stage parsed
// every line into NodeFamily_ and left out (after the parser said why)
// each one that failed.
int validate_node_families(const or_options_t *options) {
  // Compares counts instead of parsing again: three lines with two sets in NodeFamily_ means one
  // failed. This needs the client stage to have filled NodeFamily_ first, and a null list counts
  // as no sets. No message is set here.
  int n_lines = 0;
  for (const config_line_t *l = options->NodeFamily; l; l = l->next)
    ++n_lines;
  const int n_sets = options->NodeFamily_ ? smartlist_len(options->NodeFamily_)
                                          : 0;
  return n_sets < n_lines ? -1 : 0;
}

// Bridge lines are checked even when UseBridges is off, so a malformed one is refused either way.
// Having no Bridge line is an error only with UseBridges.
int validate_bridges_and_transports(const or_options_t *options, char **msg) {
  if (options->UseBridges && !options->Bridge)
    return validation_error(
        msg, "If you set UseBridges, you must specify at least one bridge.");
  for (const config_line_t *l = options->Bridge; l; l = l->next) {
    bridge_line_t *bridge = parse_bridge_line(l->value);
    if (!bridge)
      return validation_error(
          msg, "Bridge line did not parse. See logs for details.");
    // The parsed bridge served only to prove that the line is well formed; nothing is stored in
    // the options.
    bridge_line_free(bridge);
  }
  for (const config_line_t *l = options->ClientTransportPlugin; l;
       l = l->next) {
    if (pt_parse_transport_line(options, l->value, 1, 0) < 0)
      return validation_error(
          msg, "Invalid client transport line. See logs for details.");
  }
  return 0;
}

// The size is looked at only when ConstrainedSockets is on. Both bounds are themselves allowed,
// and the value must be a multiple of 1024: 3072 passes, while 3000 is in range but fails.
int validate_constrained_sockets(const or_options_t *options, char **msg) {
  if (!options->ConstrainedSockets)
    return 0;
  const uint64_t size = options->ConstrainedSockSize;
  if (size < MIN_CONSTRAINED_SOCK_SIZE || size > MAX_CONSTRAINED_SOCK_SIZE ||
      size % 1024)
    return validation_errorf(
        msg,
        "ConstrainedSockSize is invalid.  Must be a value between %d and %d "
        "in 1024 byte increments.",
        int(MIN_CONSTRAINED_SOCK_SIZE), int(MAX_CONSTRAINED_SOCK_SIZE));
  return 0;
}

// Services are checked before client authorization, and each failure gets its own general message
// that points to the log for the cause.
int validate_onion_services(const or_options_t *options, char **msg) {
  if (hs_config_service_all(options, 1) < 0)
    return validation_error(
        msg, "Failed to configure rendezvous options. See logs for details.");
  if (hs_config_client_auth_all(options, 1) < 0)
    return validation_error(msg,
                            "Failed to configure client authorization for "
                            "hidden services. See logs for details.");
  return 0;
}

}  // namespace

// Rules run in the order written and the first failure ends the stage, so later rules can count on
// earlier ones having passed. A callee that takes msg supplies its own text;
// validate_node_families does not, so its failure returns -1 with msg untouched.
int validate_stage_lines(const or_options_t *old_options, or_options_t *options,
                         char **msg) {
  if (validate_node_families(options) < 0 ||
      validate_addr_policies(options, msg) < 0)
    return -1;
  // This only informs the user; neither option is changed here and validation goes on.
  if (options->UseDefaultFallbackDirs && options->FallbackDir)
    log_info(LD_CONFIG,
             "You have set UseDefaultFallbackDirs 1 and FallbackDir(s). "
             "Ignoring UseDefaultFallbackDirs, and using the FallbackDir(s) "
             "you have set.");
  // This check is not given msg, so the general message has to be added here.
  if (validate_dir_servers(options, old_options) < 0)
    return validation_error(msg,
                            "Directory authority/fallback line did not "
                            "parse. See logs for details.");
  if (validate_bridges_and_transports(options, msg) < 0 ||
      options_validate_server_transport(old_options, options, msg) < 0 ||
      validate_constrained_sockets(options, msg) < 0 ||
      options_validate_dirauth_schedule(old_options, options, msg) < 0 ||
      validate_onion_services(options, msg) < 0)
    return -1;
  // Each range is parsed for its own address family, IPv4 first, and a failure passes on whatever
  // message the parser left.
  if (parse_virtual_addr_network(options->VirtualAddrNetworkIPv4, AF_INET, 1,
                                 msg) < 0 ||
      parse_virtual_addr_network(options->VirtualAddrNetworkIPv6, AF_INET6, 1,
                                 msg) < 0)
    return -1;
  return 0;
}
