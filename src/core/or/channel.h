// Channels: links to peers, whatever transport carries them, and the
// listeners that accept incoming ones. The module owns every channel and
// listener in its lists. Main thread only.
//
// Not built yet: no channel or listener is ever made, so the lists are
// empty, the statistics say so, and the sweeps find nothing. The channel
// lists, their states and the cell road arrive with the link protocol.
#pragma once

struct channel_t;
struct smartlist_t;

// Logs at SEVERITY (domain GENERAL) the counts and states of all channels;
// with none, "No channels to dump".
void channel_dumpstats(int severity);
// The same for channel listeners; with none, "No channel listeners to
// dump".
void channel_listener_dumpstats(int severity);
// Frees every channel and listener at exit.
void channel_free_all(void);

// Marks the channels to the relay DIGEST (every relay when null) that are
// too old, or not canonical, as bad for new circuits; FORCE marks them
// all. Now: there are no channels.
void channel_update_bad_for_new_circs(const char *digest, bool force);
// Looks for several channels to the same relay and keeps the best one
// open for new circuits. Now: there are no channels.
void channel_check_for_duplicates(void);
// Detaches every circuit from the closing CHAN's multiplexer and appends
// them to CIRCUITS_OUT. Now: no channel carries circuits.
void channel_unlink_all_circuits(channel_t *chan, smartlist_t *circuits_out);
