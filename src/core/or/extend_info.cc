// Extend info holds nothing that needs freeing yet (see the header).
#include "core/or/extend_info.h"

#include "core/or/extend_info_st.h"
#include "lib/malloc/malloc.h"

void extend_info_free_(extend_info_t *info) { vek_free_(info); }
