// The node list: the relays of the consensus joined with their
// descriptors. Main thread only.
//
// Not built yet: there are no nodes.
#pragma once

// Frees the node list (exit). Now: nothing.
void nodelist_free_all(void);
// Whether enough directory information is present to build circuits.
// Now: never, since there is no consensus.
bool router_have_minimum_dir_info(void);
