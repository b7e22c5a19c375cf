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

#include <cstdint>

struct channel_t;
struct extend_info_t;
struct smartlist_t;
struct vek_addr_t;

enum channel_state_t : int {
  CHANNEL_STATE_CLOSED = 0,
  CHANNEL_STATE_OPENING = 1,
  CHANNEL_STATE_OPEN = 2,
  CHANNEL_STATE_MAINT = 3,
  CHANNEL_STATE_CLOSING = 4,
  CHANNEL_STATE_ERROR = 5,
};

enum channel_close_reason_t : int {
  CHANNEL_NOT_CLOSING = 0,
  CHANNEL_CLOSE_REQUESTED = 1,
  CHANNEL_CLOSE_FROM_BELOW = 2,
  CHANNEL_CLOSE_FOR_ERROR = 3,
};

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
// them to CIRCUITS_OUT. Now: the multiplexer keeps no list, so the
// circuits with an end on CHAN are found in the global circuit list.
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

// Queues a DESTROY for CIRC_ID with REASON on CHAN's multiplexer and notes
// the id as pending (a condemned channel, or id 0, only warns). 0.
int channel_send_destroy(uint32_t circ_id, channel_t *chan, int reason);
// Whether the remote address of CHAN is known; then it is in ADDR_OUT.
// Now: never known.
int channel_get_addr_if_possible(const channel_t *chan, vek_addr_t *addr_out);
// Whether CHAN leads to the relay of EXTEND_INFO. Now: false.
bool channel_matches_extend_info(channel_t *chan, extend_info_t *extend_info);
// Text naming CHAN's peer for logs, in a static buffer. Now: the
// channel's global identifier.
const char *channel_describe_peer(channel_t *chan);
