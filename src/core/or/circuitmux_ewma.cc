/*
 * Defines the EWMA policy record, which carries only a name; the option and cleanup hooks do
 * nothing.
 */
#include "core/or/circuitmux_ewma.h"

#include "core/or/circuitmux.h"

// A const global is local to its file by default in C++; the extern declaration in the header
// makes this one visible elsewhere.
const circuitmux_policy_t ewma_policy = {"EWMA"};

void cmux_ewma_set_options(const or_options_t *, const networkstatus_t *) {}

void circuitmux_ewma_free_all(void) {}
