#include "core/or/channelpadding.h"

void channelpadding_new_consensus_params(const networkstatus_t *) {}
