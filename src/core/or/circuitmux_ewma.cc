#include "core/or/circuitmux_ewma.h"

void cmux_ewma_set_options(const or_options_t *, const networkstatus_t *) {}

void circuitmux_ewma_free_all(void) {}
