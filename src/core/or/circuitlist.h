// The global list of circuits and the (channel, circuit id) map; the list
// owns every circuit. Main thread only.
//
// Not built yet: no circuit is ever made: the list is empty, so marking,
// closing, dumping and freeing find nothing; the (channel, circuit id) map
// holds the ends its callers set, with placeholders for ids whose DESTROY
// is queued. Circuits arrive with the circuit subsystem.
#pragma once

#include <cstdint>

struct channel_t;
struct circuit_t;
struct connection_t;
struct or_circuit_t;

// Circuit end reasons, as DESTROY cells carry them.
inline constexpr int END_CIRC_REASON_INTERNAL = 2;

// Marks for close every origin circuit that has carried no stream.
void circuit_mark_all_unused_circs(void);
// Makes every origin circuit that has carried streams unusable for new
// ones.
void circuit_mark_all_dirty_circs_as_unusable(void);
// Logs at SEVERITY every circuit attached to CONN (borrowed).
void circuit_dump_by_conn(connection_t *conn, int severity);
// Frees every circuit at exit.
void circuit_free_all(void);
// Closes and frees every circuit marked for close (end of the loop turn).
void circuit_close_all_marked(void);
// Marks every circuit on CHAN for close with REASON (the channel closed).
void circuit_unlink_all_from_channel(channel_t *chan, int reason);

// The (channel, circuit id) map. Now: it holds what these calls put in;
// the one-entry cache and the destroy-pending flags arrive with the
// circuit subsystem.
// Moves CIRC's next-hop (previous-hop) end to (CHAN, ID), detaching it
// from the old channel's multiplexer and attaching it to the new one's;
// CHAN null detaches that end.
void circuit_set_n_circid_chan(circuit_t *circ, uint32_t id,
                               channel_t *chan);
void circuit_set_p_circid_chan(or_circuit_t *circ, uint32_t id,
                               channel_t *chan);
// The circuit holding (CHAN, ID), marked or not, or null.
circuit_t *circuit_get_by_circid_channel_even_if_marked(uint32_t id,
                                                        channel_t *chan);
// 1 when a circuit holds ID on CHAN, 2 when a placeholder does, else 0.
int circuit_id_in_use_on_channel(uint32_t id, channel_t *chan);
// Removes the placeholder on (CHAN, ID).
void channel_mark_circid_usable(channel_t *chan, uint32_t id);
// A DESTROY for (CHAN, ID) was queued / written. Now: with no circuit on
// the id, a placeholder keeps it taken until the DESTROY is written.
void channel_note_destroy_pending(channel_t *chan, uint32_t id);
void channel_note_destroy_not_pending(channel_t *chan, uint32_t id);

// Marks CIRC for close with REASON, recording the caller's LINE and FILE.
// Now: only the mark is recorded.
void circuit_mark_for_close_(circuit_t *circ, int reason, int line,
                             const char *file);
#define circuit_mark_for_close(circ, reason) \
  circuit_mark_for_close_((circ), (reason), __LINE__, VEK_SHORT_FILE_)
