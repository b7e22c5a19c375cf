// No extend info exists yet.
#include "core/or/extend_info.h"

bool extend_info_has_orport(const extend_info_t *, const vek_addr_t *,
                            uint16_t) {
  return false;
}
