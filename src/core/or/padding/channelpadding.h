// Link padding on channels: when a channel that carries circuits has been
// silent for a randomized timeout of a few seconds, a PADDING cell goes
// out on it, so that flow records of the connection do not show its idle
// periods. The peer may switch padding off or change the timeout range
// with PADDING_NEGOTIATE. The module also says how long idle channels and
// unused pre-built circuits are kept. Decisions run once a second from the
// connection housekeeping; scheduled pads fire from the timer wheel.
// Per-channel state lives in channel_t; the consensus parameters are
// cached here. Main thread only.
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

// Caches the channel-padding parameters of CONSENSUS (null: the defaults,
// or the current parameters).
void channelpadding_new_consensus_params(const networkstatus_t *consensus);
// Decides whether CHAN needs padding now, arming a timer or sending a
// padding cell when it is due.
channelpadding_decision_t channelpadding_decide_to_pad_channel(channel_t *chan);
// Applies the peer's PADDING_NEGOTIATE body PAD to CHAN: 1 when applied,
// -1 when refused (logged, rate-limited).
int channelpadding_update_padding_for_channel(
    channel_t *chan, const channelpadding_negotiate_t *pad);
// Sends PADDING_NEGOTIATE START with the range LOW_MS..HIGH_MS / STOP, on
// links of protocol 5 or more only: 0 when the channel took the cell, -1
// otherwise.
int channelpadding_send_enable_command(channel_t *chan, uint16_t low_ms,
                                       uint16_t high_ms);
int channelpadding_send_disable_command(channel_t *chan);
// Turns padding off on CHAN and tells the peer.
void channelpadding_disable_padding_on_channel(channel_t *chan);
// Asks the peer to stop padding toward us and uses the reduced timeout
// range on CHAN.
void channelpadding_reduce_padding_on_channel(channel_t *chan);
// Seconds an idle CHAN (may be null) is kept open: 45 to 75 minutes by
// default for a canonical link between public relays, 180 to 269 seconds
// otherwise; halved under ReducedConnectionPadding when
// CircuitsAvailableTimeout is 0.
unsigned int channelpadding_get_channel_idle_timeout(const channel_t *chan,
                                                     int is_canonical);
// Seconds for which unused pre-built circuits are kept ready: T to 2T - 1
// with T from CircuitsAvailableTimeout or the consensus.
int channelpadding_get_circuits_available_timeout(void);
// The heartbeat's line on padding that came too late, if any.
void channelpadding_log_heartbeat(void);
