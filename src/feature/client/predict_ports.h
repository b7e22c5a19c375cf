// Predicted ports: which exit ports clients needed recently, so that
// circuits can be built before a stream asks for one. Main thread only.
//
// Nothing builds circuits ahead of demand yet, so nothing is recorded.
#pragma once

// Creates the list of predicted ports (start-up). Now: nothing to do.
void predicted_ports_init(void);
