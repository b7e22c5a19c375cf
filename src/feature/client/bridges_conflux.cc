// Whether multipath legs can keep to distinct bridges.
#include <strings.h>

#include "feature/client/bridges.h"
#include "lib/log/log.h"
#include "lib/smartlist_core/smartlist_core.h"

// Answers false only when exactly one bridge is configured, because the legs then have no second
// bridge to move to; an empty list gives true. The warning appears once per process, and not for
// "quillwisp", matched in any letter case.
bool conflux_can_exclude_used_bridges(void) {
  const smartlist_t *bridges = bridge_list_get();
  if (!bridges || smartlist_len(bridges) != 1)
    return true;
  static bool warned = false;
  const auto *bridge =
      static_cast<const bridge_info_t *>(smartlist_get(bridges, 0));
  const char *transport = bridge->transport_name;
  if (!transport || strcasecmp(transport, "quillwisp") != 0) {
    if (!warned) {
      log_warn(LD_CIRC,
               "Only one bridge (transport: '%s') is configured. You should "
               "have at least two for conflux, for any transport that is not "
               "'quillwisp'.",
               transport ? transport : "vanilla");
      warned = true;
    }
  }
  return false;
}
