// Inside link padding: the steps of a decision, for tests that drive them
// on a test clock without waiting for the timer wheel. Main thread only.
#pragma once

#include <cstdint>

struct channel_t;

// Milliseconds until CHAN's next pad, drawing its deadline from the
// timeout range when none is set: -2 padding disabled, -1 too far ahead
// to arm a timer, else 0 (now) up to 1099.
int64_t channelpadding_compute_time_until_pad_for_netflow(channel_t *chan);
// What the padding timer does when it fires for CHAN (may be null): sends
// the padding cell unless a cell went out or waits meanwhile.
void channelpadding_send_padding_cell_for_callback(channel_t *chan);
