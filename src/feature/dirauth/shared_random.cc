#include "feature/dirauth/shared_random.h"

// No shared-random state exists before the protocol is built.
int sr_init(int save_to_disk) {
  (void)save_to_disk;
  return 0;
}

void sr_save_and_cleanup(void) {}

void sr_act_post_consensus(const networkstatus_t *) {}

char *sr_get_string_for_consensus(const smartlist_t *, int) { return nullptr; }
