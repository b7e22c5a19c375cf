// Cell dispatch by command: the handlers the upper layer installs on
// channels. Main thread only.
//
// Not built yet: nothing is dispatched; the listener accepts nothing.
#pragma once

struct channel_listener_t;

// Installs on LISTENER the handler for incoming channels.
void command_setup_listener(channel_listener_t *listener);
