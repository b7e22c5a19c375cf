// Link padding on channels: keeps idle links busy with padding cells on
// timers drawn from consensus parameters. Main thread only.
//
// Now no channel is padded, so the parameters have no reader; the padding
// timers arrive with the link protocol.
#pragma once

struct networkstatus_t;

// Installs the channel-padding parameters of CONSENSUS (defaults when
// null). Now: nothing reads them, so nothing is stored.
void channelpadding_new_consensus_params(const networkstatus_t *consensus);
