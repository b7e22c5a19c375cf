// The global list of circuits and the (channel, circuit id) map; the list
// owns every circuit. Main thread only.
//
// Not built yet: no circuit is ever made: the list is empty, so marking,
// closing, dumping and freeing find nothing. Circuits arrive with the
// circuit subsystem.
#pragma once

#include <cstdint>

struct connection_t;

// The package window a new circuit or hop starts with: the consensus
// parameter "circwindow" (100..1000, default 1000).
int32_t circuit_initial_package_window(void);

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
