// The stream calls made after an options change and at exit; the streams
// they act on arrive with the stream code.
#include "core/or/connection_edge.h"

void connection_reapply_exit_policy(const config_line_t *changes) {
  (void)changes;
}

void connection_edge_free_all(void) {}

void connection_ap_expire_beginning(void) {}
