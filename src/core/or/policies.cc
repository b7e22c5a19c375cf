#include "core/or/policies.h"

int validate_addr_policies(const or_options_t *options, char **msg) {
  (void)options;
  *msg = nullptr;
  return 0;
}
