/*
 * Stubs that leave channels unpadded: the calls ignore their arguments, the decision is to do
 * nothing, and a negotiation request returns 0.
 */
#include "core/or/channelpadding.h"

void channelpadding_new_consensus_params(const networkstatus_t *) {}

channelpadding_decision_t channelpadding_decide_to_pad_channel(channel_t *) {
  return PAD_DECISION_NONE;
}

void channelpadding_disable_padding_on_channel(channel_t *) {}
void channelpadding_reduce_padding_on_channel(channel_t *) {}
int channelpadding_update_padding_for_channel(
    channel_t *, const channelpadding_negotiate_t *) {
  return 0;
}
