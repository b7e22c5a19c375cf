// Channels: links to peers, whatever transport carries them, and the
// listeners that accept incoming ones. The module owns every channel and
// listener in its lists. Main thread only.
//
// Not built yet: no channel or listener is ever made: the lists are
// empty, the statistics say so, there is nothing to free, and the
// per-channel calls below (reached only through a channel, which nothing
// has) do nothing. The channel lists, their states and the cell road
// arrive with the link protocol.
#pragma once

struct channel_t;

// Logs at SEVERITY (domain GENERAL) the counts and states of all channels;
// with none, "No channels to dump".
void channel_dumpstats(int severity);
// The same for channel listeners; with none, "No channel listeners to
// dump".
void channel_listener_dumpstats(int severity);
// Frees every channel and listener at exit.
void channel_free_all(void);

// CHAN's establishment was given up: it releases its claim on the entry
// guard it was opened for.
void channel_note_establishment_cancelled(channel_t *chan);
