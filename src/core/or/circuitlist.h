// The global list of circuits and the (channel, circuit id) map; the list
// owns every circuit. Main thread only.
//
// Not built yet: no circuit is ever made: the list is empty, so marking,
// closing, dumping and freeing find nothing, and the (channel, circuit
// id) map keeps no DESTROY marks. Circuits arrive with the circuit
// subsystem.
#pragma once

#include <cstdint>

struct channel_t;
struct connection_t;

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
// A DESTROY for (CHAN, ID) was queued / written: the id stays reserved
// until then. Now: no circuit-id map, nothing to note.
void channel_note_destroy_pending(channel_t *chan, uint32_t id);
void channel_note_destroy_not_pending(channel_t *chan, uint32_t id);
