#include "core/or/channelpadding.h"

void channelpadding_new_consensus_params(const networkstatus_t *) {}

channelpadding_decision_t channelpadding_decide_to_pad_channel(channel_t *) {
  return PAD_DECISION_NONE;
}
