/*
 * Ignores the consensus passed in, so even null is accepted.
 */
#include "core/or/conflux_params.h"

void conflux_params_new_consensus(const networkstatus_t *) {}
