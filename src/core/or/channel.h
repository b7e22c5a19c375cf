// Channels: links to peers, whatever transport carries them, and the
// listeners that accept incoming ones. The module owns every channel and
// listener in its lists. Main thread only.
//
// Now no channel or listener is ever made: the lists are empty, the
// statistics say so, and there is nothing to free. The channel lists,
// their states and the cell road arrive with the link protocol.
#pragma once

// Logs at SEVERITY (domain GENERAL) the counts and states of all channels;
// with none, "No channels to dump".
void channel_dumpstats(int severity);
// The same for channel listeners; with none, "No channel listeners to
// dump".
void channel_listener_dumpstats(int severity);
// Frees every channel and listener at exit.
void channel_free_all(void);
