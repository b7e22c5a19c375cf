// The node list: the relays of the consensus joined with their
// descriptors. Main thread only.
//
// Not built yet: there are no nodes.
#pragma once

// Frees the node list (exit). Now: nothing.
void nodelist_free_all(void);
