// Extend info holds nothing that needs freeing yet (see the header).
#include "core/or/extend_info.h"

#include "core/or/extend_info_st.h"
#include "lib/malloc/malloc.h"

bool extend_info_has_orport(const extend_info_t *, const vek_addr_t *,
                            uint16_t) {
  return false;
}

void extend_info_free_(extend_info_t *info) { vek_free_(info); }
