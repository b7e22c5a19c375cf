// Link padding on channels: keeps idle links busy with padding cells on
// timers drawn from consensus parameters. Main thread only.
//
// Not built yet: no channel is padded, so the parameters have no reader
// and the decision is always not to pad; the padding timers arrive with
// the link protocol. The idle lifetime of channels is built.
#pragma once

#include <cstdint>

struct channel_t;
struct channelpadding_negotiate_t;
struct networkstatus_t;

// What the once-a-second decision did about a channel.
enum channelpadding_decision_t {
  PAD_DECISION_NONE = 0,               // will not pad
  PAD_DECISION_LATER = 1,              // not now; decide again next second
  PAD_DECISION_SCHEDULED = 2,          // a timer was armed
  PAD_DECISION_ALREADY_SCHEDULED = 3,  // a timer is already armed
  PAD_DECISION_SENT = 4,               // a padding cell went out at once
};

// Installs the channel-padding parameters of CONSENSUS (defaults when
// null). Now: nothing reads them, so nothing is stored.
void channelpadding_new_consensus_params(const networkstatus_t *consensus);
// Decides whether CHAN needs padding now. Now: PAD_DECISION_NONE.
channelpadding_decision_t channelpadding_decide_to_pad_channel(channel_t *chan);
// Turns padding off on CHAN, or reduces it, as the options ask. Now: no
// channel is padded, so nothing changes.
void channelpadding_disable_padding_on_channel(channel_t *chan);
void channelpadding_reduce_padding_on_channel(channel_t *chan);
// Applies the peer's padding request PAD to CHAN; 0, or -1 when it was
// refused. Now: no channel is padded, so the request is noted and
// ignored: 0.
int channelpadding_update_padding_for_channel(
    channel_t *chan, const channelpadding_negotiate_t *pad);
// Seconds an idle CHAN (may be null) is kept open: 45 to 75 minutes by
// default for a canonical link between public relays, 180 to 269 seconds
// otherwise; halved under ReducedConnectionPadding when
// CircuitsAvailableTimeout is 0.
unsigned int channelpadding_get_channel_idle_timeout(const channel_t *chan,
                                                     int is_canonical);
