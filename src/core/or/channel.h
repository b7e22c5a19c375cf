// Channels: links to peers, whatever transport carries them, and the
// listeners that accept incoming ones. The module owns every channel and
// listener in its lists. Main thread only.
//
// Not built yet: no channel or listener is ever made: the lists are
// empty, the statistics say so, the sweeps, the cleanup passes and the
// free find nothing, and the per-channel calls below (reached only
// through a channel, which nothing makes) do nothing but read the few
// fields the channel record has so far (core/or/channel_st.h). The
// channel lists, their states and the cell road arrive with the link
// protocol.
#pragma once

#include <ctime>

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
// The end-of-turn passes: free the channels and channel listeners that
// finished closing.
void channel_run_cleanup(void);
void channel_listener_run_cleanup(void);

// CHAN's establishment was given up: it releases its claim on the entry
// guard it was opened for.
void channel_note_establishment_cancelled(channel_t *chan);
// CHAN's connection output drained. Now: nothing (directory-request
// statistics are not kept yet).
void channel_notify_flushed(channel_t *chan);
// Closes CHAN because its transport failed.
void channel_close_for_error(channel_t *chan);
// Whether CHAN is closed or in error (closing it again does nothing).
bool channel_is_closed_or_error(const channel_t *chan);

// Circuits CHAN carries, in either direction.
int channel_num_circuits(const channel_t *chan);
// Whether no new circuits may be attached to CHAN.
bool channel_is_bad_for_new_circs(const channel_t *chan);

struct ed25519_public_key_t;

// The calls the OR-connection code makes on its channel. Now: the
// identities are stored, the bad mark is set, the rest does nothing.
// CHAN's transport closed underneath it (the channel moves to closing).
void channel_close_from_lower_layer(channel_t *chan);
// CHAN's transport is gone.
void channel_closed(channel_t *chan);
// CHAN's connection failed while being set up: its entry guard hears.
void channel_note_establishment_failure(channel_t *chan);
// CHAN moved data.
void channel_timestamp_active(channel_t *chan);
// No new circuits may be attached to CHAN from now on.
void channel_mark_bad_for_new_circs(channel_t *chan);
// Sets CHAN's peer identities (null: zeros) / zeroes its RSA identity.
void channel_set_identity_digest(channel_t *chan, const char *rsa_digest,
                                 const ed25519_public_key_t *ed_identity);
void channel_clear_identity_digest(channel_t *chan);
// Whether A is better than B for new circuits. Now: never.
bool channel_is_better(channel_t *a, channel_t *b);
// When CHAN last carried client traffic. Now: 0.
time_t channel_when_last_client(const channel_t *chan);
// Whether CHAN's peer is a client. Now: never.
bool channel_is_client(const channel_t *chan);

struct channel_listener_t;
// Hands the incoming CHAN to LISTENER. Now: nothing (there is no
// listener).
void channel_listener_queue_incoming(channel_listener_t *listener,
                                     channel_t *chan);
