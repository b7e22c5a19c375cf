#include "core/or/policies.h"

int validate_addr_policies(const or_options_t *options, char **msg) {
  (void)options;
  *msg = nullptr;
  return 0;
}

// No policy is kept before the stream subsystem applies them.
int policies_parse_from_options(const or_options_t *options) {
  (void)options;
  return 0;
}

void policies_free_all(void) {}
