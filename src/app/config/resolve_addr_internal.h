// Inside the address discovery (resolve_addr.cc): the usability check its
// methods share, and the record of host and daemon services it reaches, so
// that tests can fake interface addresses, the host name and name lookups
// without the network and observe every announcement. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

#include "lib/net/address.h"

struct or_options_t;

// Whether ADDR may be published as ours under OPTIONS. EXPLICIT_IP marks an
// address the operator wrote down (an Address literal or the ORPort's
// address). An internal address is refused (logged at SEVERITY) unless no
// descriptor is published and reachability is assumed, or custom directory
// authorities are configured and the address is explicit. Returns 0
// usable, -1 refused under the default authorities, -2 refused under
// custom ones.
int address_can_be_used(const vek_addr_t *addr, const or_options_t *options,
                        int severity, bool explicit_ip);

// What address discovery asks of the host and tells the rest of the daemon.
struct resolve_addr_env_t {
  const char *name;
  // An interface address of FAMILY: 0, or -1 when there is none.
  int (*interface_address)(int severity, sa_family_t family,
                           vek_addr_t *addr_out);
  // The host name into NAME (NAMELEN bytes): 0, or -1.
  int (*host_name)(char *name, size_t namelen);
  // NAME resolved for FAMILY: 0, 1 transient failure, -1 failure.
  int (*lookup)(const char *name, uint16_t family, vek_addr_t *addr_out);
  // Our address of some family changed (after the first one).
  void (*address_changed)(void);
  // A controller STATUS_SERVER event of SEVERITY whose body is TEXT.
  void (*server_status)(int severity, const char *text);
  // The suggested address changed the bridge lines' address.
  void (*bridge_lines_changed)(void);
};

// Makes ENV (borrowed; must outlive its use) what the module uses; null
// restores the system's services.
void resolve_addr_set_env_for_testing(const resolve_addr_env_t *env);
// Empties every slot and forgets the once-only hint, as at start-up.
void resolve_addr_clear_for_testing(void);
