// Handling relay messages by command. Not built yet: every message that
// reaches here is dropped.
#include "core/or/relay.h"

int connection_edge_process_ordered_relay_cell(const relay_msg_t *,
                                               circuit_t *,
                                               edge_connection_t *,
                                               crypt_path_t *) {
  return 0;
}
