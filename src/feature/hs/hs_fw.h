// The load-balancing front end of onion services: a front-end service
// whose descriptors list the introduction points of its back-end
// instances. Main thread only.
//
// Not built yet: no front end is configured, so there is nothing to free.
#pragma once

// Frees the front-end state (exit). Now: there is none.
void hs_fw_free_all(void);
