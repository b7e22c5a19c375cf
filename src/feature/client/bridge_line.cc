/*
 * Releases a parsed bridge line together with the transport name and SOCKS arguments it owns.
 */
#include "feature/client/bridge_line.h"

#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"

void bridge_line_free_(bridge_line_t *bridge_line) {
  if (!bridge_line)
    return;
  smartlist_free_all(bridge_line->socks_args);
  vek_free(bridge_line->transport_name);
  vek_free_(bridge_line);
}
