// The global list of circuits and the (channel, circuit id) map; the list
// owns every circuit. Main thread only.
//
// Not built yet: no circuit is ever made: the list is empty, so marking,
// closing, dumping and freeing find nothing. Circuits arrive with the
// circuit subsystem.
#pragma once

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
