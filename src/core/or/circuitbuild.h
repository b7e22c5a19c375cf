// Building origin circuits hop by hop. Main thread only.
//
// Not built yet: no circuit is ever built, so none waits for a better
// guard or for a channel to open.
#pragma once

struct channel_t;

// Lets the circuits that waited for a better guard be used when no better
// guard can succeed any more. Now: no circuit waits.
void circuit_upgrade_circuits_from_guard_wait(void);
// CHAN opened (STATUS 1) or failed (0): the circuits waiting for it go on
// or close. Now: no circuit waits.
void circuit_n_chan_done(channel_t *chan, int status);
